// The HTTPS listener with the route table.
#pragma once

#include "core/error.h"
#include "core/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Loads the certificate and key from config["cert_dir"], binds the port and serves
// the routes on background threads. An error means the listener could not start.
Result<> startWSServerTLS();
// A clean stop: the listener takes no new connection; open ones go on being served.
void stopAcceptingConnections();

// Runs a short job that never blocks on one of the listener's I/O threads;
// ioThreadCount() of them run at once.
void postToIoThreads(std::function<void()> job);
int ioThreadCount();

namespace boost::asio { class io_context; }
// The listener's I/O context, its threads started: other listeners of this process (the
// call-wake service) run their connections on the same threads.
boost::asio::io_context& ioThreadsContext();

// The port the most recent listener bound (useful when settings().httpsPort is 0).
unsigned short httpsListeningPort();

// The time limits of each phase of a connection and the caps on open connections.
// startWSServerTLS takes them from settings() (defaults and their reasons below);
// setHttpLimits changes them afterwards: new phases and new connections see the change.
struct HttpLimits {
    // The TLS handshake, and the TLS close at the end (10 s: a phone on a poor link
    // finishes it in a few round trips; a peer that sends nothing gives its slot back soon).
    std::chrono::milliseconds handshake{};
    // Each request header, also an idle keep-alive connection waiting for its next
    // request (30 s: a browser reuses a connection within seconds).
    std::chrono::milliseconds header{};
    // The whole request body from the end of its header (60 s: carries the largest body
    // a route takes, an upload of 10 MiB, over a link of about 1.5 Mbit/s).
    std::chrono::milliseconds body{};
    // The route's handler on the worker pool (120 s: the slowest wait on the PBX or the
    // cloud, whose own limits are shorter). An overrun is answered 503 and the connection
    // closed; the handler finishes on its worker and its answer is dropped.
    std::chrono::milliseconds handler{};
    // Writing one whole response (60 s: the largest static file to a slow phone).
    std::chrono::milliseconds write{};
    // Open TLS connections, HTTP and WebSocket alike; a WebSocket counts until the hub
    // frees its TLS session (20,000: the hub's 10,000+ apps and the console beside them;
    // lowered at start-up when the descriptor limit cannot hold it, see descriptor_limit.h).
    int maxConnections = 0;
    // Open connections from one TCP peer address, never an X-Forwarded-For one (12,000:
    // an office or a mobile carrier puts thousands of apps behind one NAT address, a
    // reverse proxy puts everyone on 127.0.0.1 and the loopback benchmark holds 10,000;
    // one misbehaving address still leaves 8,000 slots to the rest). Lower it when every
    // client has an address of its own.
    int maxConnectionsPerAddress = 0;
    // Of those, the ones that have not become WebSockets: in the TLS handshake, reading a
    // request, waiting for a handler or idle between requests (1,000: the apps behind one
    // NAT hold WebSockets, and only brief API calls beside them; two addresses that open
    // bare connections and never speak TLS hold 2,000 slots for 10 s, not all of them).
    int maxHttpConnectionsPerAddress = 0;
};
HttpLimits httpLimitsFrom(const Settings& settings);
void setHttpLimits(const HttpLimits& limits);
HttpLimits httpLimits();

// Largest request body of a route without a limit of its own (64 KiB: the console's
// forms and logins are a few KB; routes that take more, the uploads, the user forms with
// a photo, /api and onboarding, set their own with setRouteBodyLimit). Larger ones are
// answered 413 before they are read.
inline constexpr std::uint64_t httpBodyLimit = 64 * 1024;
