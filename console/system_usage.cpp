/*
 * Takes each figure afresh from the kernel, but measures rates in two different ways. CPU use
 * compares two readings made inside one call, so that call sleeps between them, while network
 * rates compare the current counters with the sample an earlier call left behind. The last
 * finished process figures and the last network sample are therefore shared state, each under its
 * own mutex. A failed process reading returns an error text; failed network and disk readings
 * return zeros.
 */
#include "console/system_usage.h"

#include "core/files.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The whole text must be one decimal number: empty text, "12a" or a value too large for the type
// gives false.
bool readNumber(const std::string& text, unsigned long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Utime plus stime of /proc/self/stat, in clock ticks. The fields are counted after the
// closing parenthesis of the command name, which may itself hold blanks or ")".
std::optional<unsigned long long> processCpuTicks(std::string& error) {
    auto stat = readWholeFile("/proc/self/stat");
    if (!stat) {
        error = stat.error().message;
        return std::nullopt;
    }
    // Searching from the end matters: in "7 (a) b) S 1" the first ")" lies inside the name and
    // would shift every later field.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        error = "unreadable /proc/self/stat";
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    bool read = true;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) read = readNumber(field, utime);
        if (index == 15) read = read && readNumber(field, stime);
    }
    // A line with fewer than 15 fields leaves the stream failed, so it is refused here instead of
    // counting as zero ticks.
    if (!fields || !read) {
        error = "unreadable /proc/self/stat";
        return std::nullopt;
    }
    return utime + stime;
}

std::optional<unsigned long long> residentBytes(std::string& error) {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) {
        error = "unreadable /proc/self/statm";
        return std::nullopt;
    }
    // The kernel counts in pages: 2560 resident pages of 4096 bytes are 10485760 bytes, or 10 MiB.
    return resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

std::mutex latestUsageMutex;
ProcessUsage latestUsage;
std::atomic<int> processSamplesRunning{0};

std::mutex networkSampleMutex;
std::optional<NetworkSample> networkSample;

}  // namespace

ProcessUsage getTandrelUsage(std::chrono::milliseconds window) {
    ProcessUsage usage;
    std::string error;
    const auto startWall = std::chrono::steady_clock::now();
    auto startTicks = processCpuTicks(error);
    if (!startTicks) return ProcessUsage{.error = error};
    std::this_thread::sleep_for(window);
    auto endTicks = processCpuTicks(error);
    // The elapsed time is measured because the sleep may last longer than the window asked for.
    const auto endWall = std::chrono::steady_clock::now();
    auto resident = residentBytes(error);
    if (!endTicks || !resident) return ProcessUsage{.error = error};

    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpuSeconds = static_cast<double>(*endTicks - *startTicks) / ticksPerSecond;
    const double wallSeconds = std::chrono::duration<double>(endWall - startWall).count();
    // With 100 ticks per second, 25 ticks over 0.5 s give 50; several busy threads can push it
    // above 100.
    usage.cpuPercent = wallSeconds > 0 ? cpuSeconds / wallSeconds * 100 : 0;
    usage.memMB = static_cast<float>(*resident) / 1024.0f / 1024.0f;
    return usage;
}

ProcessUsage sharedTandrelUsage() {
    // fetch_add returns the count before this call, so 0 to 3 may sample and a fifth caller gets
    // 4, takes its own increment back and answers from the stored figures.
    if (processSamplesRunning.fetch_add(1) >= maxConcurrentProcessSamples) {
        processSamplesRunning.fetch_sub(1);
        std::lock_guard lock(latestUsageMutex);
        return latestUsage;
    }
    ProcessUsage usage = getTandrelUsage();
    processSamplesRunning.fetch_sub(1);
    std::lock_guard lock(latestUsageMutex);
    latestUsage = usage;
    return usage;
}

std::optional<NetworkCounters> readNetworkCounters(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    NetworkCounters total;
    bool any = false;
    // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."; two header lines.
    while (std::getline(in, line)) {
        // The header lines hold no colon and drop out here. Cutting at the colon also works when
        // the first number follows it without a blank.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        unsigned long long values[9] = {};
        int read = 0;
        while (read < 9 && fields >> values[read]) ++read;
        if (read < 9) continue;
        total.received += values[0];
        total.sent += values[8];
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

NetworkRates networkRates(std::optional<NetworkSample>& previous, const NetworkCounters& current,
                          std::chrono::steady_clock::time_point now) {
    if (!previous) {
        previous = NetworkSample{current, now};
        return {};
    }
    const double seconds = std::chrono::duration<double>(now - previous->taken).count();
    if (seconds <= 0) return {};
    auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
        // The counters are unsigned, so subtracting a larger earlier value would wrap to a huge
        // rate. A growth of 204800 bytes in 2 s gives 100.
        return now < before ? 0.0 : static_cast<double>(now - before) / 1024.0 / seconds;
    };
    NetworkRates rates{rate(current.received, previous->counters.received), rate(current.sent, previous->counters.sent)};
    previous = NetworkSample{current, now};
    return rates;
}

NetworkRates getNetworkUsage() {
    // Held from reading the counters to storing them, so that a slower request cannot replace a
    // newer sample with an older one.
    std::lock_guard lock(networkSampleMutex);
    auto counters = readNetworkCounters();
    if (!counters) return {};
    return networkRates(networkSample, *counters, std::chrono::steady_clock::now());
}

DiskUsage getDiskUsage(const std::string& mount) {
    struct statvfs stats {};
    if (::statvfs(mount.c_str(), &stats) != 0) return {};
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    const double blockSize = static_cast<double>(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
    const double total = static_cast<double>(stats.f_blocks) * blockSize;
    const double used = static_cast<double>(stats.f_blocks - stats.f_bfree) * blockSize;
    const double available = static_cast<double>(stats.f_bavail) * blockSize;
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    DiskUsage usage{used / gib, total / gib, 0};
    // Blocks reserved for the superuser are left out of the divisor: with 100 blocks, 10 free and
    // 5 of them available, use is 90 / 95, about 94.7 percent. A file system without blocks stays
    // at 0.
    if (used + available > 0) usage.usagePercent = used / (used + available) * 100;
    return usage;
}
