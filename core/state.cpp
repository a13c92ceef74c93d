#include "core/state.h"

std::shared_mutex& stateMutex() {
    static std::shared_mutex mutex;
    return mutex;
}

CoreState& coreState() {
    static CoreState state;
    return state;
}

std::string configValue(const std::string& key) {
    auto lock = lockStateShared();
    const auto& config = coreState().config;
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
}
