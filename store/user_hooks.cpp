/*
 * Holds the one set of store hooks in a guarded slot, built on first use and replaced whole.
 */
#include "store/user_hooks.h"

#include "core/guarded_slot.h"

namespace {
GuardedSlot<UserStoreHooks>& hooksInForce() {
    static GuardedSlot<UserStoreHooks> hooks;
    return hooks;
}
}  // namespace

void setUserStoreHooks(UserStoreHooks hooks) { hooksInForce().set(std::move(hooks)); }

UserStoreHooks userStoreHooks() { return hooksInForce().get(); }
