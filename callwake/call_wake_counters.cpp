/*
 * Keeps the service's counts as atomics in one process-wide object, so the count functions can be
 * called from any thread without a lock. callWakeCounters() copies them one by one into a plain
 * struct, so a snapshot taken during traffic may mix values from slightly different moments.
 */
#include "callwake/call_wake_counters.h"

#include <atomic>

namespace {
struct Counters {
    std::atomic<std::uint64_t> callsHandled{0}, callsRefused{0}, callsOverLimit{0}, devicesAlerted{0},
        pushesSent{0}, wakes{0}, wakeMicrosTotal{0}, wakeMicrosMax{0};
    std::atomic<std::uint64_t> outcomes[callOutcomeCount] = {};
    std::atomic<long long> active{0};
};

// Created on first use and not deleted, so counting still works while static objects are destroyed
// at exit.
Counters& counters() {
    static Counters* c = new Counters;
    return *c;
}
}  // namespace

CallWakeCounters callWakeCounters() {
    Counters& c = counters();
    CallWakeCounters out;
    out.callsHandled = c.callsHandled.load();
    out.callsRefused = c.callsRefused.load();
    out.callsOverLimit = c.callsOverLimit.load();
    out.devicesAlerted = c.devicesAlerted.load();
    out.pushesSent = c.pushesSent.load();
    out.wakes = c.wakes.load();
    out.wakeMicrosTotal = c.wakeMicrosTotal.load();
    out.wakeMicrosMax = c.wakeMicrosMax.load();
    for (int i = 0; i < callOutcomeCount; ++i) out.outcomes[i] = c.outcomes[i].load();
    long long active = c.active.load();
    // A negative count is shown as 0; cast directly, -1 would become 18446744073709551615.
    out.callsActive = active > 0 ? static_cast<std::uint64_t>(active) : 0;
    return out;
}

void countCallHandled() { ++counters().callsHandled; }
void countCallRefused() { ++counters().callsRefused; }
void countCallOverLimit() { ++counters().callsOverLimit; }
void countDevicesAlerted(int devices) { counters().devicesAlerted += static_cast<std::uint64_t>(devices); }
void countPushSent() { ++counters().pushesSent; }

void countWake(std::chrono::steady_clock::duration alertToContact) {
    Counters& c = counters();
    auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(alertToContact).count());
    ++c.wakes;
    c.wakeMicrosTotal += micros;
    std::uint64_t seen = c.wakeMicrosMax.load();
    // A failed exchange reloads seen, so the loop retries only while this time is still the
    // longest. With 500 against a stored 300, if another thread stores 700 first, seen becomes 700
    // and the loop stops.
    while (micros > seen && !c.wakeMicrosMax.compare_exchange_weak(seen, micros)) {
    }
}

// The enum value is the array index, so callOutcomeCount must grow with the enum.
void countOutcome(CallOutcome outcome) { ++counters().outcomes[static_cast<int>(outcome)]; }
void countCallActive(int change) { counters().active += change; }

const char* callOutcomeName(CallOutcome outcome) {
    switch (outcome) {
    case CallOutcome::Answered: return "ANSWERED";
    case CallOutcome::NoDevice: return "NO_DEVICE";
    case CallOutcome::Declined: return "DECLINED";
    case CallOutcome::Timeout: return "TIMEOUT";
    case CallOutcome::CallerGone: return "CALLER_GONE";
    case CallOutcome::NoAnswer: return "NO_ANSWER";
    }
    return "UNKNOWN";
}
