/*
 * Publishes the call-wake counters as gauges. Registration stores a callback for each gauge, and
 * the callback takes a fresh snapshot from callWakeCounters() whenever it is read, so registering
 * once is enough and no values are kept here.
 */
#include "callwake/call_wake_metrics.h"

#include "callwake/call_wake_counters.h"
#include "core/metrics.h"

#include <cctype>
#include <string>

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lowerCase(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The member pointer says which counter to read, and it is captured by value because the callback
// outlives this call.
void addCounterGauge(const char* name, const char* help, std::uint64_t CallWakeCounters::* field) {
    addMetricGauge(name, help, [field] { return static_cast<double>(callWakeCounters().*field); });
}

}  // namespace

void registerCallWakeMetrics() {
    addCounterGauge("tandrel_calls_handled", "Calls the call-wake service handled since start", &CallWakeCounters::callsHandled);
    addCounterGauge("tandrel_calls_refused", "AGI connections closed at once (over every limit, or not a call)",
                    &CallWakeCounters::callsRefused);
    addCounterGauge("tandrel_calls_over_limit", "Calls rung without alerting because TANDREL_AGI_MAX_CALLS were waking",
                    &CallWakeCounters::callsOverLimit);
    addCounterGauge("tandrel_calls_in_progress", "Calls the call-wake service holds now", &CallWakeCounters::callsActive);
    addCounterGauge("tandrel_call_devices_alerted", "Devices offered a call, on their connection or by push",
                    &CallWakeCounters::devicesAlerted);
    addCounterGauge("tandrel_call_pushes_sent", "Call pushes handed to the cloud relay", &CallWakeCounters::pushesSent);
    addCounterGauge("tandrel_calls_woken", "Alerted calls whose callee registered a contact", &CallWakeCounters::wakes);
    // Times are counted in microseconds and shown in seconds: 2500000 becomes 2.5.
    addMetricGauge("tandrel_call_wake_seconds_total", "Sum of the times from alert to the callee's contact",
                   [] { return static_cast<double>(callWakeCounters().wakeMicrosTotal) / 1e6; });
    addMetricGauge("tandrel_call_wake_seconds_max", "Longest time from alert to the callee's contact",
                   [] { return static_cast<double>(callWakeCounters().wakeMicrosMax) / 1e6; });
    // Each outcome's name gives its gauge name, so NO_ANSWER becomes
    // tandrel_call_outcome_no_answer. The index is captured by value, as the loop variable is gone
    // when the gauge is read.
    for (int i = 0; i < callOutcomeCount; ++i) {
        auto outcome = static_cast<CallOutcome>(i);
        addMetricGauge("tandrel_call_outcome_" + lowerCase(callOutcomeName(outcome)),
                       std::string("Calls that ended ") + callOutcomeName(outcome),
                       [i] { return static_cast<double>(callWakeCounters().outcomes[i]); });
    }
}
