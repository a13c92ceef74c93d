// The caller's IP address as handlers see it.
#pragma once

#include "core/error.h"
#include "net/http.h"

#include <optional>
#include <string>
#include <string_view>

// The client address for /api. X-Forwarded-For counts only when the TCP peer is one of
// the trusted proxies (settings().trustedProxies): its last comma-separated element, taken
// as it stands, when that parses as an IP address. Otherwise the peer's own address,
// with "::1" given as "127.0.0.1". Error "IP not found" when neither is an address.
Result<std::string> getIP(const HttpRequest& request);

// The host of the connection's own peer address (no port, no brackets); forwarding
// headers are never consulted.
std::string getIPAddress(const HttpRequest& request);

// The canonical text of an IPv4 or IPv6 address (IPv4-mapped IPv6 in dotted form), or
// nothing when the text is not an address. No zones, no leading zeros in IPv4.
std::optional<std::string> canonicalIP(std::string_view text);
