/*
 * Answers the liveness, readiness and metrics requests and supplies the gauges that describe
 * connections, registrations and the database pool. registerHealthRoutes ties the handlers to
 * their paths and hands over the gauges as functions, so values are read when asked for and not
 * stored here. Readiness is worked out anew on each request from the database and the PBX link.
 * The one piece of state kept here is the list of peers admitted to the metrics, which
 * loadMetricsPeers fills and metricsPage consults.
 */
#include "startup/health.h"

#include "ami/session.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/state.h"
#include "hub/ws_hub.h"
#include "net/connection_slot.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "onboarding/joinrequest_peers.h"
#include "store/db.h"
#include "store/registered.h"

#include <cstdlib>

namespace {

constexpr std::string_view defaultMetricsPeers = "127.0.0.1, ::1";

// Created on first use and never deleted, so no destructor takes the list away at exit from a
// thread that may still be reading it.
PeerList& metricsPeers() {
    static PeerList* peers = new PeerList;
    return *peers;
}

// The no-store header keeps a cache on the way from answering a probe with an earlier state.
void plainText(HttpResponse& response, int status, std::string body) {
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    response.body = std::move(body);
}

// Probes answer GET and HEAD only, like any static resource.
bool methodAllowed(const HttpRequest& request, HttpResponse& response) {
    // On any other method the 405 is already filled in when this gives false, so the handler must
    // simply return. HTTP requires the Allow header with that status.
    if (request.method == "GET" || request.method == "HEAD") return true;
    plainText(response, 405, "method not allowed\n");
    response.setHeader("Allow", "GET, HEAD");
    return false;
}

void healthzPage(const HttpRequest& request, HttpResponse& response) {
    if (!methodAllowed(request, response)) return;
    plainText(response, 200, "ok\n");
}

void readyzPage(const HttpRequest& request, HttpResponse& response) {
    if (!methodAllowed(request, response)) return;
    // The list of failed parts doubles as the body: with both down, the answer is 503 with
    // "database" and "pbx" on a line each.
    std::string down = unreadyParts();
    if (down.empty()) plainText(response, 200, "ready\n");
    else plainText(response, 503, down);
}

void metricsPage(const HttpRequest& request, HttpResponse& response) {
    // Checked before the method, so a peer outside the list gets the bare 403 whatever it sends.
    if (!peerAdmitted(metricsPeers(), request.remoteAddress)) {
        Log(DEBUG, "/metrics: peer not admitted:", request.remoteAddress);
        response.status = 403;
        return;
    }
    if (!methodAllowed(request, response)) return;
    response.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    response.body = metricsText();
}

// Rows with an empty Remote_Addr are left out here but counted by registrations(), so this figure
// is at most that one when both see the same rows. The shared lock is held for the whole walk.
size_t appsRegistered() {
    auto lock = lockStateShared();
    size_t live = 0;
    for (const WSRegister& r : registeredRowsLocked())
        if (!r.Remote_Addr.empty()) ++live;
    return live;
}

size_t registrations() {
    auto lock = lockStateShared();
    return registeredRowsLocked().size();
}

}  // namespace

Result<> loadMetricsPeers() {
    const char* raw = std::getenv("TANDREL_METRICS_PEERS");
    // A variable that is set but empty counts as unset and gives the loopback default.
    std::string_view text = raw && *raw ? std::string_view(raw) : defaultMetricsPeers;
    auto parsed = parsePeerList(text);
    if (!parsed) return fail("TANDREL_METRICS_PEERS: " + parsed.error().message);
    // Replaced only after the text has parsed, so an error leaves the earlier list in force. No
    // lock guards the list, so load it before requests are served.
    metricsPeers() = std::move(*parsed);
    return {};
}

// Both parts are asked even when the first is down, so one answer names everything that fails.
std::string unreadyParts() {
    std::string down;
    if (!dbPing()) down += "database\n";
    if (!amiLinkUp()) down += "pbx\n";
    return down;
}

void registerHealthRoutes() {
    registerRoute(routepath::healthz, healthzPage);
    registerRoute(routepath::readyz, readyzPage);
    registerRoute(routepath::metrics, metricsPage);

    addMetricGauge("tandrel_open_connections", "Open HTTPS connections, WebSocket apps included",
                   [] { return static_cast<double>(openConnectionCount()); });
    addMetricGauge("tandrel_websocket_connections", "Open WebSocket app connections",
                   [] { return static_cast<double>(allClients().size()); });
    addMetricGauge("tandrel_apps_registered", "Device registrations with a live connection",
                   [] { return static_cast<double>(appsRegistered()); });
    addMetricGauge("tandrel_registrations", "Device registrations in memory",
                   [] { return static_cast<double>(registrations()); });
    addMetricGauge("tandrel_db_connections_open", "Database connections open (idle or in use)",
                   [] { return static_cast<double>(dbPoolUse().open); });
    addMetricGauge("tandrel_db_connections_in_use", "Database connections running a statement", [] {
        // One reading serves both figures, so they belong together. With 5 open and 2 idle the
        // gauge shows 3; min() keeps it at 0 should idle ever exceed open.
        DbPoolUse use = dbPoolUse();
        return static_cast<double>(use.open - std::min(use.open, use.idle));
    });
    addMetricGauge("tandrel_db_connections_max", "Most database connections allowed",
                   [] { return static_cast<double>(dbPoolUse().max); });
}
