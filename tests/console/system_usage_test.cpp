// The dashboard's figures: network rates between samples, the counters of
// /proc/net/dev, and this process's own CPU, memory and disk figures.
#include "console/system_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NetworkRatesTest, FirstSampleIsZeroThenBytesPerSecondInKiB) {
    std::optional<NetworkSample> sample;
    const auto start = Clock::now();
    NetworkRates first = networkRates(sample, {1000, 5000}, start);
    EXPECT_EQ(first.inKBs, 0);
    EXPECT_EQ(first.outKBs, 0);
    ASSERT_TRUE(sample);

    // 2048 bytes received and 4096 sent in 2 s.
    NetworkRates second = networkRates(sample, {3048, 9096}, start + 2s);
    EXPECT_DOUBLE_EQ(second.inKBs, 1.0);
    EXPECT_DOUBLE_EQ(second.outKBs, 2.0);
    EXPECT_EQ(sample->counters.received, 3048u);

    // No time since the sample: zeros, and the sample stays.
    NetworkRates still = networkRates(sample, {99999, 99999}, start + 2s);
    EXPECT_EQ(still.inKBs, 0);
    EXPECT_EQ(sample->counters.received, 3048u);

    // Counters that went back (an interface reset) count as no traffic, not as a huge rate.
    NetworkRates reset = networkRates(sample, {10, 10240 + 9096}, start + 3s);
    EXPECT_EQ(reset.inKBs, 0);
    EXPECT_DOUBLE_EQ(reset.outKBs, 10.0);
    EXPECT_EQ(sample->counters.received, 10u);
}

TEST(NetworkRatesTest, CountersAreSummedOverEveryInterface) {
    const std::string path = ::testing::TempDir() + "/netdev";
    std::ofstream(path) << "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
                           "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
                           "  eth0: 20000      20    0    0    0     0          0         0     5000      30    0    0    0     0       0          0\n";
    auto counters = readNetworkCounters(path);
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->received, 21000u);
    EXPECT_EQ(counters->sent, 6000u);

    std::ofstream(path) << "Inter-|   Receive\n face |bytes\n";
    EXPECT_FALSE(readNetworkCounters(path));
    EXPECT_FALSE(readNetworkCounters(path + "-missing"));
    std::remove(path.c_str());
}

TEST(SystemUsageTest, OwnProcessAndRootFileSystem) {
    // Busy for most of the window: the figure is that share of one CPU.
    std::atomic<bool> stop{false};
    std::thread busy([&] { while (!stop) {} });
    ProcessUsage usage = getTandrelUsage(300ms);
    stop = true;
    busy.join();
    EXPECT_EQ(usage.error, "");
    EXPECT_GT(usage.cpuPercent, 1);  // the machine may be busy: only "not nothing"
    EXPECT_GT(usage.memMB, 1.0f);

    DiskUsage disk = getDiskUsage("/");
    EXPECT_GT(disk.totalGB, 0);
    EXPECT_GE(disk.totalGB, disk.usedGB);
    EXPECT_GT(disk.usagePercent, 0);
    EXPECT_LE(disk.usagePercent, 100);
    DiskUsage missing = getDiskUsage("/no/such/mount");
    EXPECT_EQ(missing.totalGB, 0);
    EXPECT_EQ(missing.usagePercent, 0);
}
