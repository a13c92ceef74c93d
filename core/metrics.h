// What the server counts for /metrics (Prometheus text format). Callers record through
// these functions; the client library stays behind core/metrics.cpp.
//
// Labels that come from outside (message and request types, AMI event names) are only
// ever the names the server knows: each family takes at most metricLabelValuesLimit
// distinct values and counts any further one as "other", so a peer cannot grow the
// output without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

inline constexpr std::size_t metricLabelValuesLimit = 128;

using MetricClock = std::chrono::steady_clock;
double secondsSince(MetricClock::time_point start);

// ---- what the subsystems record ----

// A WebSocket message of a known type, from its arrival to the end of its handler.
void observeWsMessage(std::string_view type, double seconds);
// A client API request: its type ("invalid" when none could be read) and its time.
void observeApiRequest(std::string_view type, double seconds);
// An AMI action we sent and whether the PBX took it; an event the PBX sent.
void countAmiAction(std::string_view action, bool ok);
void countAmiEvent(std::string_view event);
// The PBX link: logged in or down, and each reconnection that brought it back.
void setPbxLinkUp(bool up);
void countPbxReconnect();
// A request to the cloud service ("push", "mail", ...) and its outcome ("ok", "failed").
void countCloudRelay(std::string_view request, std::string_view outcome);
// A database statement and its time; failed ones are counted apart.
void observeDbStatement(double seconds, bool ok);
// The call-wake service's counters are read at each scrape (callwake/call_wake_metrics.h).

// Records the time from its making to its end under a label that may change meanwhile
// (a request is "invalid" until its type is known). The label must outlive it.
class TimedObservation {
public:
    TimedObservation(void (*observe)(std::string_view, double), std::string_view label,
                     MetricClock::time_point started = MetricClock::now())
        : observe_(observe), label_(label), started_(started) {}
    ~TimedObservation() {
        if (observe_) observe_(label_, secondsSince(started_));
    }
    TimedObservation(const TimedObservation&) = delete;
    TimedObservation& operator=(const TimedObservation&) = delete;
    void relabel(std::string_view label) { label_ = label; }
    // For work that goes on elsewhere: that part observes from started() on, this one not.
    MetricClock::time_point started() const { return started_; }
    void handOver() { observe_ = nullptr; }

private:
    void (*observe_)(std::string_view, double);
    std::string_view label_;
    MetricClock::time_point started_;
};

// ---- read at each scrape ----

// A value that is read when /metrics is asked for (connections by kind, apps registered,
// database pool use...): `read` runs on the scrape's worker, without any lock held.
void addMetricGauge(std::string name, std::string help, std::function<double()> read);

// The whole exposition, with the process's heap and descriptor use.
std::string metricsText();
