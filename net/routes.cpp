// The route table. The paths of the service are listed here in their fixed order (the
// few not listed join before "/static/" when their owners register them); the
// subsystems put their handlers on it with registerRoute before the listener starts.
// The paths themselves are spelled once, in net/route_paths.h.
#include "net/routes.h"

#include "core/log.h"
#include "net/route_paths.h"
#include "net/static_files.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace {

struct Route {
    Route(std::string path, HttpHandler handler = nullptr, bool logged = false, RouteLane lane = RouteLane::General)
        : path(std::move(path)), handler(std::move(handler)), logged(logged), lane(lane) {}
    std::string path;
    HttpHandler handler;  // as registered; empty until the owner registers one
    bool logged = false;  // wrapped by logRequests
    RouteLane lane = RouteLane::General;
    HttpHandler serving;  // what requests run: the handler, wrapped, or notImplemented
    HttpFirstStage firstStage;  // run on the I/O thread before the handler's lane, when set
    std::uint64_t bodyLimit = 0;  // 0: the listener's httpBodyLimit
};

struct RouteTable {
    std::shared_mutex mutex;
    std::vector<Route> routes;
    bool setUp = false;
};

// Never destroyed: I/O threads may still look routes up while the process exits.
RouteTable& table() {
    static RouteTable* instance = new RouteTable;
    return *instance;
}

// Owner of each path in comments: the handler that later work registers there.
const std::vector<Route>& defaultRoutes() {
    static const std::vector<Route> routes = {
        {routepath::login, nullptr},                    // loginPage
        {routepath::logout, nullptr},                   // logoutPage
        {routepath::about, nullptr},                    // aboutPage
        {routepath::users, nullptr},                    // usersPage
        {routepath::addUser, nullptr},                  // addUserPage
        {routepath::editUser, nullptr},                 // editUserPage
        {routepath::deleteUser, nullptr},               // deleteUserPage
        {routepath::extensions, nullptr},               // extensionsPageHandler
        {routepath::addExtension, nullptr},             // addExtensionPage
        {routepath::reload, nullptr},                   // reloadHandler
        {routepath::editExtension, nullptr},            // editExtensionPage
        {routepath::deleteExtension, nullptr},          // deleteExtensionPage
        {routepath::userExtensions, nullptr},           // userExtensionsPage
        {routepath::addUserExtension, nullptr},         // addUserExtensionPage
        {routepath::editUserExtension, nullptr},        // editUserExtensionPage
        {routepath::deleteUserExtension, nullptr},      // deleteUserExtensionPage
        {routepath::settings, nullptr},                 // settingsPage
        {routepath::join, nullptr},                     // joinPage
        {routepath::joinApprove, nullptr, true},        // handleApproveJoinRequest
        {routepath::joinDeny, nullptr},                 // handleDenyJoinRequest
        {routepath::newJoinRequest, nullptr},           // newJoinRequestDb
        {routepath::removeJoinRequest, nullptr},        // handelerRemoveJoinRequest
        {routepath::getJoinRequest, nullptr},           // getRequestToJoinDb
        {routepath::joinRequests, nullptr},             // joinRequestsPage
        {routepath::deleteJoin, nullptr},               // deleteJoin
        {routepath::joinAction, nullptr},               // approveOrDenyJoinRequestHandler
        {routepath::api, nullptr, false, RouteLane::ClientApi},  // apiPage
        {routepath::logo, nullptr},                     // logoPage
        {routepath::upload, nullptr},                   // uploadFile
        {routepath::uploadExtensionAvatar, nullptr},    // uploadFileExtensionAvatar
        {routepath::ws, nullptr},                       // wsEndpoint (upgrades go to the WebSocket hub)
        {routepath::checkin, nullptr},                  // checkinPage
        {routepath::checkout, nullptr},                 // checkoutPage
        {routepath::dashboardStatus, nullptr},          // statusAPI
        {routepath::usernamesta, nullptr},              // usernamestaAPI
        {routepath::settingsTestEmail, nullptr},        // testEmailHandler
        {routepath::staticFiles, serveStaticFiles},
        {routepath::root, nullptr},                     // dashboardPage
    };
    return routes;
}

HttpHandler wrap(const Route& route, HttpHandler handler) {
    if (!handler) handler = notImplemented;
    return route.logged ? logRequests(std::move(handler)) : std::move(handler);
}

// Caller holds the table lock exclusively.
void fillDefaults(RouteTable& t) {
    if (t.setUp) return;
    for (const Route& route : defaultRoutes()) {
        auto existing = std::find_if(t.routes.begin(), t.routes.end(), [&](const Route& r) { return r.path == route.path; });
        if (existing != t.routes.end()) continue;
        Route entry = route;
        entry.serving = wrap(route, route.handler);
        t.routes.push_back(std::move(entry));
    }
    t.setUp = true;
}

// What `read` takes from the entry that serves a request path, `otherwise` when no
// entry does.
template <class Value, class Read>
Value readServingEntry(std::string_view path, Value otherwise, Read read) {
    std::string pattern = routePatternFor(path);
    RouteTable& t = table();
    std::shared_lock lock(t.mutex);
    for (const Route& route : t.routes)
        if (route.path == pattern) return read(route);
    return otherwise;
}

}  // namespace

void setupRoutes() {
    Log(DEBUG, "setupRoutes: start");
    {
        RouteTable& t = table();
        std::unique_lock lock(t.mutex);
        fillDefaults(t);
    }
    Log(DEBUG, "setupRoutes: done");
}

void registerRoute(const std::string& path, HttpHandler handler) {
    RouteTable& t = table();
    std::unique_lock lock(t.mutex);
    fillDefaults(t);
    for (Route& route : t.routes) {
        if (route.path == path) {
            route.serving = wrap(route, handler);
            route.handler = std::move(handler);
            return;
        }
    }
    // A new exact path goes before the prefix and catch-all entries.
    Route route(path, handler);
    route.serving = wrap(route, std::move(handler));
    auto position = std::find_if(t.routes.begin(), t.routes.end(), [](const Route& r) {
        return r.path == routepath::staticFiles || r.path == routepath::root;
    });
    t.routes.insert(position, std::move(route));
}

void setRouteBodyLimit(const std::string& path, std::uint64_t bytes) {
    RouteTable& t = table();
    std::unique_lock lock(t.mutex);
    fillDefaults(t);
    for (Route& route : t.routes)
        if (route.path == path) route.bodyLimit = bytes;
}

std::optional<std::uint64_t> routeBodyLimit(std::string_view path) {
    return readServingEntry(path, std::optional<std::uint64_t>(), [](const Route& route) {
        return route.bodyLimit > 0 ? std::optional(route.bodyLimit) : std::nullopt;
    });
}

void registerFirstStage(const std::string& path, HttpFirstStage stage) {
    RouteTable& t = table();
    std::unique_lock lock(t.mutex);
    fillDefaults(t);
    for (Route& route : t.routes)
        if (route.path == path) route.firstStage = stage;
}

HttpFirstStage routeFirstStageFor(std::string_view path) {
    return readServingEntry(path, HttpFirstStage(), [](const Route& route) { return route.firstStage; });
}

RouteLane routeLaneFor(std::string_view path) {
    return readServingEntry(path, RouteLane::General, [](const Route& route) { return route.lane; });
}

HttpHandler registeredHandler(const std::string& path) {
    RouteTable& t = table();
    std::shared_lock lock(t.mutex);
    for (const Route& route : t.routes)
        if (route.path == path) return route.handler;
    return {};
}

std::string routePatternFor(std::string_view path) {
    RouteTable& t = table();
    std::shared_lock lock(t.mutex);
    for (const Route& route : t.routes)
        if (route.path != routepath::root && route.path != routepath::staticFiles && route.path == path)
            return route.path;
    if (path.starts_with(routepath::staticFiles)) return routepath::staticFiles;
    return routepath::root;
}

HttpHandler routeHandlerFor(std::string_view path) {
    return readServingEntry(path, HttpHandler(notImplemented), [](const Route& route) { return route.serving; });
}

std::vector<std::string> routePaths() {
    RouteTable& t = table();
    std::shared_lock lock(t.mutex);
    std::vector<std::string> paths;
    for (const Route& route : t.routes) paths.push_back(route.path);
    return paths;
}

void notImplemented(const HttpRequest&, HttpResponse& response) { httpError(response, "not implemented", 501); }

HttpHandler logRequests(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
        writeStdoutLine("📥 " + request.method + " " + request.path);
        handler(request, response);
    };
}

void enableCors(HttpResponse& response) { response.setHeader("Access-Control-Allow-Origin", "*"); }
