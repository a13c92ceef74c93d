// The route table of the HTTPS listener: which handler answers which path, the
// request-logging wrapper and the CORS header.
#pragma once

#include "net/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fills the route table with every path of the service, in its fixed order. A path
// whose handler has not been registered answers 501 "not implemented". Handlers
// registered before the call stay in place; calling it again changes nothing.
void setupRoutes();

// Puts a handler on a path of the table (a path not in the table is added as a further
// exact path). "/join-approve" keeps its request logging whatever handler it gets.
void registerRoute(const std::string& path, HttpHandler handler);

// Gives a table path a request-body limit of its own instead of the listener's
// httpBodyLimit (a larger body is answered 413 before it is read).
void setRouteBodyLimit(const std::string& path, std::uint64_t bytes);
// The body limit of the entry that serves a request path, nothing when it has none.
std::optional<std::uint64_t> routeBodyLimit(std::string_view path);

// Where a route's handlers run. The client API has a pool of its own, so that however
// much of it waits, console pages, onboarding and the hub's messages never queue
// behind it (core/workers.h).
enum class RouteLane { General, ClientApi };
// The lane of the entry that serves a request path.
RouteLane routeLaneFor(std::string_view path);

// Gives a client API route a first stage, which the listener runs on the I/O thread for
// a small body that is not a form (see net/server.cpp): it must answer only from
// memory (no database, PBX, cloud or child, no lock held but briefly) and give the rest
// of any other request to the route's workers.
void registerFirstStage(const std::string& path, HttpFirstStage stage);
// The first stage of the entry that serves a request path, empty when it has none.
HttpFirstStage routeFirstStageFor(std::string_view path);

// The handler registered on a table path, empty when the path is not in the table.
HttpHandler registeredHandler(const std::string& path);

// The table entry that serves a request path: the exact path when the table has it,
// "/static/" for the path and everything below it, otherwise "/".
std::string routePatternFor(std::string_view path);

// The handler that serves a request path (never empty once setupRoutes has run).
HttpHandler routeHandlerFor(std::string_view path);

// The table paths in order.
std::vector<std::string> routePaths();

// Answers 501 with the plain-text line "not implemented".
void notImplemented(const HttpRequest& request, HttpResponse& response);

// Writes "📥 METHOD PATH" to standard output, then runs the handler.
HttpHandler logRequests(HttpHandler handler);

// Sets Access-Control-Allow-Origin to "*" and nothing else.
void enableCors(HttpResponse& response);
