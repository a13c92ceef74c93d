/*
 * Builds the settings from environment variables over the struct's defaults and holds the ones in
 * force. Loading stops at the first bad value with its error and leaves the settings in force
 * alone; a loaded result takes effect through setCallWakeSettings().
 */
#include "callwake/call_wake_settings.h"

#include "core/settings.h"

#include <cstdlib>

namespace {
// Has no lock of its own, so it must be set before other threads read it.
CallWakeSettings current;

}  // namespace

Result<CallWakeSettings> loadCallWakeSettingsFromEnvironment() {
    CallWakeSettings s;
    // An empty variable counts as unset and keeps the default.
    if (const char* addr = std::getenv("TANDREL_AGI_ADDR"); addr && *addr) s.agiAddr = addr;
    auto maxCalls = envNumber("TANDREL_AGI_MAX_CALLS", s.maxCalls, 0, 100000);
    if (!maxCalls) return std::unexpected(maxCalls.error());
    s.maxCalls = *maxCalls;
    // A day is longer than any caller waits.
    auto wake = envNumber("TANDREL_CALL_WAKE_TIMEOUT_S", static_cast<int>(s.wakeTimeout.count()), 1, 86400);
    if (!wake) return std::unexpected(wake.error());
    s.wakeTimeout = std::chrono::seconds(*wake);
    auto ring = envNumber("TANDREL_CALL_RING_TIMEOUT_S", static_cast<int>(s.ringTimeout.count()), 1, 86400);
    if (!ring) return std::unexpected(ring.error());
    s.ringTimeout = std::chrono::seconds(*ring);
    auto keep = envNumber("TANDREL_CALL_ENDED_KEEP_S", static_cast<int>(s.endedRetention.count()), 1, 86400);
    if (!keep) return std::unexpected(keep.error());
    s.endedRetention = std::chrono::seconds(*keep);
    if (const char* ending = std::getenv("TANDREL_CALL_END"); ending && *ending) {
        std::string_view text(ending);
        // The match is exact: "Hangup" is an error, not a fallback to the default.
        if (text == "hangup") s.ending = CallEnding::Hangup;
        else if (text == "dialplan") s.ending = CallEnding::Dialplan;
        else return fail("TANDREL_CALL_END must be hangup or dialplan");
    }
    return s;
}

const CallWakeSettings& callWakeSettings() { return current; }
void setCallWakeSettings(CallWakeSettings value) { current = std::move(value); }
