// The HTTPS listener with the route table.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <functional>

// Loads the certificate and key from config["cert_dir"], binds the port and serves
// the routes on background threads. An error means the listener could not start.
Result<> startWSServerTLS();

// Runs a short job that never blocks on one of the listener's I/O threads;
// ioThreadCount() of them run at once.
void postToIoThreads(std::function<void()> job);
int ioThreadCount();

// The port the most recent listener bound (useful when settings().httpsPort is 0).
unsigned short httpsListeningPort();

// How long a connection may take for the TLS handshake and for each request header,
// also while idle between requests. 30 seconds unless changed.
void setHttpHeaderTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds httpHeaderTimeout();

// Largest request body accepted; larger ones are answered 413.
inline constexpr std::uint64_t httpBodyLimit = 32ull * 1024 * 1024;
