// The operator's settings of the call-wake service, read once from the environment at
// start-up (README, Settings).
#pragma once

#include "core/error.h"

#include <chrono>
#include <string>

// What the service does once a call's outcome is known and the caller is still there.
enum class CallEnding {
    Hangup,    // ends the call with the cause that fits (busy, no answer, unavailable)
    Dialplan,  // returns to the dialplan's next priority (voicemail, a queue)
};

struct CallWakeSettings {
    std::string agiAddr = "127.0.0.1:8181";         // TANDREL_AGI_ADDR
    int maxCalls = 1000;                            // TANDREL_AGI_MAX_CALLS
    std::chrono::seconds wakeTimeout{30};           // TANDREL_CALL_WAKE_TIMEOUT_S
    std::chrono::seconds ringTimeout{30};           // TANDREL_CALL_RING_TIMEOUT_S
    CallEnding ending = CallEnding::Hangup;         // TANDREL_CALL_END ("hangup", "dialplan")
    // How long an ended call stays in the table with its `incomingcalls` entries: a
    // device woken late still hears how it ended.
    std::chrono::seconds endedRetention{120};       // TANDREL_CALL_ENDED_KEEP_S
};

Result<CallWakeSettings> loadCallWakeSettingsFromEnvironment();

// The settings in force; set once by startCallWake before any call arrives.
const CallWakeSettings& callWakeSettings();
void setCallWakeSettings(CallWakeSettings value);
