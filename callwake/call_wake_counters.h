// Counters of the call-wake service, for a metrics page to read: calls handled, devices
// alerted, the time from the alert to the callee's reachable contact, and outcomes.
#pragma once

#include <chrono>
#include <cstdint>

// How a call handled by the service ended.
enum class CallOutcome {
    Answered,    // the callee answered
    NoDevice,    // nothing to alert and nothing registered to ring (or the dial found none)
    Declined,    // a device declined or the callee was busy
    Timeout,     // no contact registered within the wake time
    CallerGone,  // the caller hung up, or the PBX went away
    NoAnswer,    // rung until the ring time ran out
};
inline constexpr int callOutcomeCount = 6;

struct CallWakeCounters {
    std::uint64_t callsHandled = 0;     // AGI connections that carried a call
    std::uint64_t callsRefused = 0;     // connections closed at once: over every limit, or not a call
    std::uint64_t callsOverLimit = 0;   // calls rung straight away because TANDREL_AGI_MAX_CALLS were waking
    std::uint64_t devicesAlerted = 0;   // devices offered a call (socket or push)
    std::uint64_t pushesSent = 0;       // PUSH_NOTIFY_DATA requests handed to the workers
    std::uint64_t wakes = 0;            // alerted calls whose callee registered a contact
    std::uint64_t wakeMicrosTotal = 0;  // sum of their times from alert to contact
    std::uint64_t wakeMicrosMax = 0;
    std::uint64_t outcomes[callOutcomeCount] = {};
    std::uint64_t callsActive = 0;      // calls in progress now
};

CallWakeCounters callWakeCounters();

void countCallHandled();
void countCallRefused();
void countCallOverLimit();
void countDevicesAlerted(int devices);
void countPushSent();
void countWake(std::chrono::steady_clock::duration alertToContact);
void countOutcome(CallOutcome outcome);
void countCallActive(int change);

// The text of an outcome as the channel variable carries it ("ANSWERED").
const char* callOutcomeName(CallOutcome outcome);
