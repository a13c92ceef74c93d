// The metric families, kept in one registry and written by prometheus-cpp's text
// serializer. The HTTP side is ours (startup/health.cpp on the one listener); the
// library's own HTTP server is not used.
#include "core/metrics.h"

#include <malloc.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From a millisecond to half a minute: a ping answers in microseconds, a PBX or cloud
// wait takes seconds, the handler limit is two minutes.
const Histogram::BucketBoundaries latencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,   5,     10, 30};

// Keeps the distinct values of one label within metricLabelValuesLimit.
class LabelValues {
public:
    // Gives the label to record under: the value itself while there is room, otherwise "other".
    // Values are never removed, so the first 128 distinct ones keep their own series for the life
    // of the process and the 129th is folded. The lookup and the insertion share one lock, so two
    // threads cannot both take the last place.
    std::string admit(std::string_view value) {
        std::lock_guard lock(mutex_);
        auto found = seen_.find(value);
        // Checked before the limit, so a known value keeps its name once the set is full.
        if (found != seen_.end()) return *found;
        if (seen_.size() >= metricLabelValuesLimit) return "other";
        return *seen_.emplace(value).first;
    }

private:
    std::mutex mutex_;
    // std::less<> lets find compare a string_view directly, without building a string for each
    // lookup.
    std::set<std::string, std::less<>> seen_;
};

// Pairs a registered gauge with the function that supplies its value. The pointer is not owned:
// the gauge belongs to its family in the registry, which lives as long as the process.
struct ScrapeGauge {
    Gauge* gauge;
    std::function<double()> read;
};

// Members are initialised in the order declared, so the registry must stay first: the references
// below are bound to families it owns. A family with labels starts without series and gains one at
// the first Add for a label set; those with Add({}) have their single series from the start and
// show 0 before anything happens.
struct Metrics {
    prometheus::Registry registry;
    Family<Counter>& wsMessages = prometheus::BuildCounter()
                                      .Name("tandrel_ws_messages_total")
                                      .Help("WebSocket messages handled, by type")
                                      .Register(registry);
    Family<Histogram>& wsSeconds = prometheus::BuildHistogram()
                                       .Name("tandrel_ws_message_seconds")
                                       .Help("Time from a WebSocket message's arrival to the end of its handler")
                                       .Register(registry);
    // One set serves both the counter and the histogram of this group, so a type has the same
    // label in each.
    LabelValues wsTypes;
    Family<Counter>& apiRequests = prometheus::BuildCounter()
                                       .Name("tandrel_api_requests_total")
                                       .Help("Client API requests, by type")
                                       .Register(registry);
    Family<Histogram>& apiSeconds = prometheus::BuildHistogram()
                                        .Name("tandrel_api_request_seconds")
                                        .Help("Time to answer a client API request")
                                        .Register(registry);
    LabelValues apiTypes;
    Family<Counter>& amiActions =
        prometheus::BuildCounter().Name("tandrel_ami_actions_total").Help("AMI actions sent, by outcome").Register(registry);
    LabelValues amiActionNames;
    Family<Counter>& amiEvents =
        prometheus::BuildCounter().Name("tandrel_ami_events_total").Help("AMI events received").Register(registry);
    LabelValues amiEventNames;
    Gauge& pbxLinkUp = prometheus::BuildGauge()
                           .Name("tandrel_pbx_link_up")
                           .Help("1 while the AMI session is logged in")
                           .Register(registry)
                           .Add({});
    Counter& pbxReconnects = prometheus::BuildCounter()
                                 .Name("tandrel_pbx_reconnects_total")
                                 .Help("AMI reconnections after a network failure")
                                 .Register(registry)
                                 .Add({});
    Family<Counter>& cloudRelay = prometheus::BuildCounter()
                                      .Name("tandrel_cloud_requests_total")
                                      .Help("Requests to the cloud service, by outcome")
                                      .Register(registry);
    LabelValues cloudRequests;
    Histogram& dbSeconds = prometheus::BuildHistogram()
                               .Name("tandrel_db_statement_seconds")
                               .Help("Time of a database statement, the wait for a pool connection included")
                               .Register(registry)
                               .Add({}, latencyBuckets);
    Counter& dbErrors = prometheus::BuildCounter()
                            .Name("tandrel_db_statement_errors_total")
                            .Help("Database statements that failed")
                            .Register(registry)
                            .Add({});
    Gauge& heapBytes = prometheus::BuildGauge()
                           .Name("tandrel_heap_bytes")
                           .Help("Bytes of the heap in use (malloc's own count)")
                           .Register(registry)
                           .Add({});
    Gauge& openFds = prometheus::BuildGauge()
                         .Name("tandrel_open_fds")
                         .Help("Open file descriptors of the process")
                         .Register(registry)
                         .Add({});
    // Guards only the list below; the prometheus objects do their own locking.
    std::mutex gaugesMutex;
    std::vector<ScrapeGauge> gauges;
};

// Never destroyed: workers may still record while the process exits.
Metrics& metrics() {
    // Initialisation of a local static is thread-safe, so whichever thread records first builds
    // the registry and the others wait for it.
    static Metrics* instance = new Metrics;
    return *instance;
}

// Counts the entries of /proc/self/fd. An error on opening or advancing ends the loop through `ec`
// instead of throwing, and a count of nothing gives 0.
double openDescriptorCount() {
    std::error_code ec;
    double count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count > 0 ? count - 1 : 0;  // the iterator's own descriptor
}

}  // namespace

// The clock is steady, so a change of the system time cannot make a duration negative or too long.
double secondsSince(MetricClock::time_point start) {
    return std::chrono::duration<double>(MetricClock::now() - start).count();
}

void observeWsMessage(std::string_view type, double seconds) {
    Metrics& m = metrics();
    // Admitted once and used for both families, which keeps the count and the timing under the
    // same label.
    std::string label = m.wsTypes.admit(type);
    m.wsMessages.Add({{"type", label}}).Increment();
    // Add returns the existing series when the labels are already known, so the buckets matter
    // only on first use. A time of 0.003 s falls in the bucket that ends at 0.005.
    m.wsSeconds.Add({{"type", label}}, latencyBuckets).Observe(seconds);
}

void observeApiRequest(std::string_view type, double seconds) {
    Metrics& m = metrics();
    std::string label = m.apiTypes.admit(type);
    m.apiRequests.Add({{"type", label}}).Increment();
    m.apiSeconds.Add({{"type", label}}, latencyBuckets).Observe(seconds);
}

void countAmiAction(std::string_view action, bool ok) {
    Metrics& m = metrics();
    // Only the action name needs admitting, as the outcome has two values. With 128 names and
    // "other" that makes at most 258 series.
    m.amiActions.Add({{"action", m.amiActionNames.admit(action)}, {"outcome", ok ? "ok" : "failed"}}).Increment();
}

void countAmiEvent(std::string_view event) {
    Metrics& m = metrics();
    m.amiEvents.Add({{"event", m.amiEventNames.admit(event)}}).Increment();
}

void setPbxLinkUp(bool up) { metrics().pbxLinkUp.Set(up ? 1 : 0); }
void countPbxReconnect() { metrics().pbxReconnects.Increment(); }

void countCloudRelay(std::string_view request, std::string_view outcome) {
    Metrics& m = metrics();
    // The outcome goes in as given, without a limit, so callers must pass one of a few fixed
    // words.
    m.cloudRelay.Add({{"request", m.cloudRequests.admit(request)}, {"outcome", std::string(outcome)}}).Increment();
}

void observeDbStatement(double seconds, bool ok) {
    Metrics& m = metrics();
    // Failed statements are timed too, so the error counter can be read as a share of this
    // histogram's count.
    m.dbSeconds.Observe(seconds);
    if (!ok) m.dbErrors.Increment();
}

// `read` is kept for the life of the process and called at each scrape, so whatever it captures
// must live as long.
void addMetricGauge(std::string name, std::string help, std::function<double()> read) {
    Metrics& m = metrics();
    Gauge& gauge = prometheus::BuildGauge().Name(std::move(name)).Help(std::move(help)).Register(m.registry).Add({});
    // Registration is finished before the lock is taken; a scrape in between shows the gauge at 0.
    std::lock_guard lock(m.gaugesMutex);
    m.gauges.push_back({&gauge, std::move(read)});
}

// Refreshes the gauges first and collects afterwards, so the text holds the values read for this
// scrape. Counters and histograms need no refresh, as they are updated when something is recorded.
std::string metricsText() {
    Metrics& m = metrics();
    std::vector<ScrapeGauge> gauges;
    {
        std::lock_guard lock(m.gaugesMutex);
        // The list is copied so that the callbacks run with the mutex released. A slow one then
        // holds up no registration, and one that calls addMetricGauge does not deadlock.
        gauges = m.gauges;
    }
    for (ScrapeGauge& g : gauges) g.gauge->Set(g.read());
    struct mallinfo2 heap = mallinfo2();
    // malloc counts blocks from its arenas and blocks it mapped separately in different fields;
    // large allocations would be left out without the second.
    m.heapBytes.Set(static_cast<double>(heap.uordblks + heap.hblkhd));
    m.openFds.Set(openDescriptorCount());
    return prometheus::TextSerializer().Serialize(m.registry.Collect());
}
