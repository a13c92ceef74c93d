// /healthz, /readyz and /metrics on the one HTTPS listener, for systemd, load balancers
// and Prometheus. None needs a login and none is logged at the default level.
#pragma once

#include "core/error.h"

// Reads TANDREL_METRICS_PEERS (addresses or CIDR ranges separated by commas, default
// loopback): the connections that may read /metrics, by their own peer address
// (forwarding headers never count). An unusable value is an error.
Result<> loadMetricsPeers();

// Puts the three handlers on the route table and the gauges read at each scrape
// (connections, apps, registrations, the database pool). Before the listener starts.
void registerHealthRoutes();

// What /readyz asks: the database answers and the PBX link is logged in. Empty when
// ready, otherwise the parts that are down ("database", "pbx"), one per line.
std::string unreadyParts();
