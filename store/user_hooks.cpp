#include "store/user_hooks.h"

#include <mutex>

namespace {
std::mutex hooksMutex;

UserStoreHooks& hooksInForce() {
    static UserStoreHooks hooks;
    return hooks;
}
}  // namespace

void setUserStoreHooks(UserStoreHooks hooks) {
    std::lock_guard lock(hooksMutex);
    hooksInForce() = std::move(hooks);
}

UserStoreHooks userStoreHooks() {
    std::lock_guard lock(hooksMutex);
    return hooksInForce();
}
