// Transfer rates and latencies of a unit's I/O counters, on a test clock.
#include "scsi/performance_stat.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Shared by the tests as the only source of time, in milliseconds: each test sets its own start
// and moves it by hand, so no result depends on real waiting.
DWORD g_now = 0;
DWORD TestClock()
{
    return g_now;
}

struct Rates {
    ULONG recentRead, recentWrite, totalRead, totalWrite, readLatency, writeLatency;
};

Rates Query(CPerformanceStat& stat)
{
    Rates r{};
    stat.GetPerformance(&r.recentRead, &r.recentWrite, &r.totalRead, &r.totalWrite,
                        &r.readLatency, &r.writeLatency);
    return r;
}

TEST(PerformanceStat, TotalRateIsBytesOverTimeSinceCreation)
{
    g_now = 1000000;
    CPerformanceStat stat(5, TestClock);
    stat.TestReadBegin(10000000);
    stat.TestWriteBegin(5000000);
    g_now += 10000;
    Rates r = Query(stat);
    // 10,000,000 bytes over 10,000 ms make 1,000,000 bytes per second.
    EXPECT_EQ(1000000u, r.totalRead);
    EXPECT_EQ(500000u, r.totalWrite);
}

TEST(PerformanceStat, RecentRateHalvesOneQuietSecondLater)
{
    g_now = 2000000;
    CPerformanceStat stat(5, TestClock);
    stat.TestReadBegin(4000000);
    g_now += 2000;
    Rates first = Query(stat);
    EXPECT_EQ(2000000u, first.recentRead);
    g_now += 1000;
    Rates second = Query(stat);
    // A plain average over all three seconds would give 1,333,333, so the expected 1,000,000 shows
    // that the recent rate falls in its own way.
    EXPECT_EQ(first.recentRead / 2, second.recentRead);
}

// Bytes moved long ago are not a rate of now, however long nobody looked.
TEST(PerformanceStat, RecentRateIsZeroAfterAQuietWindowAndTotalsKeepTheBytes)
{
    g_now = 2500000;
    CPerformanceStat stat(5, TestClock);
    stat.TestReadBegin(11000000);
    stat.TestWriteBegin(3000000);
    // Eight minutes are 480 seconds, so the read total becomes 11,000,000 / 480 = 22,916 with the
    // fraction dropped.
    g_now += 8 * 60 * 1000;
    Rates idle = Query(stat);
    EXPECT_EQ(0u, idle.recentRead);
    EXPECT_EQ(0u, idle.recentWrite);
    EXPECT_EQ(11000000u / (8 * 60), idle.totalRead);
    // A command within the window counts again.
    stat.TestWriteBegin(2000000);
    g_now += 1000;
    Rates busy = Query(stat);
    EXPECT_EQ(0u, busy.recentRead);
    EXPECT_GT(busy.recentWrite, 0u);
}

TEST(PerformanceStat, AQueryAtCreationReportsZeroRates)
{
    g_now = 3000000;
    CPerformanceStat stat(5, TestClock);
    stat.TestReadBegin(4096);
    // The clock has not moved since creation, so the elapsed time is zero. The rates must come out
    // as 0 and not divide by it.
    Rates r = Query(stat);
    EXPECT_EQ(0u, r.totalRead);
    EXPECT_EQ(0u, r.recentRead);
}

TEST(PerformanceStat, LatencyAveragesEachEndWithThePrevious)
{
    g_now = 4000000;
    CPerformanceStat stat(5, TestClock);
    stat.TestWriteBegin(512);
    g_now += 40;
    stat.TestWriteEnd(512);
    stat.TestWriteBegin(512);
    g_now += 20;
    stat.TestWriteEnd(512);
    // A plain mean of 40 and 20 would be 30; the 20 proves the running halving that starts from 0.
    EXPECT_EQ(20u, Query(stat).writeLatency);  // (20 + 20) / 2 after (0 + 40) / 2
}

TEST(PerformanceStat, CountsFromSeveralThreadsAddUp)
{
    g_now = 5000000;
    CPerformanceStat stat(5, TestClock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The threads leave the clock alone, as it is a plain variable. 4 x 1000 x 1000 bytes
            // over one second make 4,000,000, and one lost update would lower that.
            for (int i = 0; i < 1000; ++i)
                stat.TestReadBegin(1000);
        });
    for (auto& thread : threads)
        thread.join();
    g_now += 1000;
    EXPECT_EQ(4000000u, Query(stat).totalRead);
}

}  // namespace
