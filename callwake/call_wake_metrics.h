// The call-wake service's counters on /metrics: calls handled and in progress, devices
// alerted, wake times and outcomes, read from callWakeCounters() at each scrape.
#pragma once

void registerCallWakeMetrics();
