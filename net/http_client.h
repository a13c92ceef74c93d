// Outgoing HTTP(S) requests (cloud service, IP lookup). Certificates are always
// verified; TANDREL_CA_FILE adds a CA bundle to trust. Blocking: call from a worker
// or from start-up, never from an I/O thread.
#pragma once

#include "core/error.h"

#include <chrono>
#include <string>

struct HttpReply {
    long status = 0;
    std::string body;
};

// POSTs a JSON body with content type "application/json". A transport failure (no
// connection, TLS failure, time-out) is an error; any HTTP status is a reply.
Result<HttpReply> httpPostJson(const std::string& url, const std::string& body);

// GETs a URL.
Result<HttpReply> httpGet(const std::string& url);

// How long a request may wait: to connect, and in all. A hung peer must not block
// start-up forever.
struct HttpTimeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds total{30000};
};

// This server's public address as the IP-lookup service (TANDREL_IPLOOKUP_URL) sees it:
// its JSON reply's "query", accepted only as an IPv4 or IPv6 address literal. Empty when
// the lookup fails or the reply is anything else.
std::string getip2();

// Replaces the limits for every later request (tests shorten them).
void setHttpTimeouts(HttpTimeouts value);
HttpTimeouts httpTimeouts();
