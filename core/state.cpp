#include "core/state.h"

std::shared_mutex& stateMutex() {
    // Never destroyed: worker jobs may still take it while the process exits.
    static auto* mutex = new std::shared_mutex;
    return *mutex;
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
