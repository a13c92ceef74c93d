// The live figures of the console's dashboard: this process's CPU and memory, the
// host's network throughput and the use of the root file system, read from /proc and
// statvfs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct ProcessUsage {
    double cpuPercent = 0;  // of one CPU over the sampling window
    float memMB = 0;        // resident, MiB
    std::string error;      // why the figures are missing, empty when they are not
};

// Reads this process's CPU time twice, `window` apart (the caller's thread sleeps
// meanwhile), and its resident memory.
ProcessUsage getTandrelUsage(std::chrono::milliseconds window = std::chrono::milliseconds(500));

// getTandrelUsage for the status requests: at most `maxConcurrentProcessSamples` of them
// wait out a CPU window at once (the status page needs no session, and each window holds
// a worker for half a second); the others answer at once with the latest finished figures.
inline constexpr int maxConcurrentProcessSamples = 4;
ProcessUsage sharedTandrelUsage();

struct NetworkCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The host's byte counters summed over every interface of /proc/net/dev; nothing when
// the file cannot be read or lists no interface.
std::optional<NetworkCounters> readNetworkCounters(const std::string& path = "/proc/net/dev");

struct NetworkRates {
    double inKBs = 0;
    double outKBs = 0;
};

// The previous sample the rates are measured from, shared by every status request.
struct NetworkSample {
    NetworkCounters counters;
    std::chrono::steady_clock::time_point taken;
};

// The rates since `previous` (KiB per second), updating it to `now`: zeros and a fresh
// sample when there was none; zeros and the old sample kept when no time has passed.
// A counter below the stored one (reset, or an interface gone) counts as no traffic.
NetworkRates networkRates(std::optional<NetworkSample>& previous, const NetworkCounters& current,
                          std::chrono::steady_clock::time_point now);

// The rates since the last call of any request; zeros when the counters cannot be read.
NetworkRates getNetworkUsage();

struct DiskUsage {
    double usedGB = 0;
    double totalGB = 0;
    double usagePercent = 0;
};

// Use of the file system mounted at `mount`; zeros when its statistics cannot be read.
DiskUsage getDiskUsage(const std::string& mount = "/");
