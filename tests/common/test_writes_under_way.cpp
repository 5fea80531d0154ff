// The record of host writes under way: which writes count as overlapping,
// and that resending marked ranges leaves a partner equal to the local
// image however the two sides ordered the writes.
#include "common/writes_under_way.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

struct OverlapCase {
    const char* name;
    ULONG lun;
    ULONGLONG offset;
    ULONGLONG length;
    bool overlaps;
};

class WritesUnderWayOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(WritesUnderWayOverlap, AgainstAWriteOfBlocks8To15)
{
    const OverlapCase& c = GetParam();
    CWritesUnderWay writes;
    EXPECT_FALSE(writes.Begin(0, 8 * 512, 8 * 512));
    EXPECT_EQ(writes.Begin(c.lun, c.offset, c.length), c.overlaps);
    EXPECT_EQ(writes.Overlapped(0, 8 * 512, 8 * 512), c.overlaps) << "the earlier write is marked as well";
    int resends = 0;
    EXPECT_EQ(writes.Finish(0, 8 * 512, 8 * 512, [&] { return ++resends, 0; }), 0);
    EXPECT_EQ(resends, c.overlaps ? 1 : 0);
    // Once both end, the same ranges no longer overlap anything.
    writes.End(c.lun, c.offset, c.length);
    EXPECT_FALSE(writes.Begin(c.lun, c.offset, c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, WritesUnderWayOverlap,
    testing::Values(OverlapCase{"SameBlocks", 0, 8 * 512, 8 * 512, true},
                    OverlapCase{"OneSharedBlockBefore", 0, 0, 9 * 512, true},
                    OverlapCase{"OneSharedBlockAfter", 0, 15 * 512, 4 * 512, true},
                    OverlapCase{"NeighbourBefore", 0, 0, 8 * 512, false},
                    OverlapCase{"NeighbourAfter", 0, 16 * 512, 8 * 512, false},
                    OverlapCase{"SameBlocksOfAnotherLun", 1, 8 * 512, 8 * 512, false}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// The striped record (a lock per 1 MiB region, regions sharing stripes in
// turn) against a write that straddles the boundary of regions 0 and 1.
class StripedWritesUnderWayOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(StripedWritesUnderWayOverlap, AgainstAWriteAcrossARegionBoundary)
{
    constexpr ULONGLONG kMiB = 1024 * 1024;
    const OverlapCase& c = GetParam();
    CStripedWritesUnderWay writes;
    EXPECT_FALSE(writes.Begin(0, kMiB - 4096, 8192));
    EXPECT_EQ(writes.Begin(c.lun, c.offset, c.length), c.overlaps);
    EXPECT_EQ(writes.Overlapped(0, kMiB - 4096, 8192), c.overlaps) << "the earlier write is marked as well";
    // A write that met none ends at once; one that did stays for its resend.
    EXPECT_EQ(writes.EndIfAlone(0, kMiB - 4096, 8192), !c.overlaps);
    int resends = 0;
    EXPECT_EQ(writes.Finish(0, kMiB - 4096, 8192, [&] { return ++resends, 0; }), 0);
    EXPECT_EQ(resends, c.overlaps ? 1 : 0);
    writes.End(c.lun, c.offset, c.length);
    EXPECT_FALSE(writes.Begin(c.lun, c.offset, c.length)) << "both ended: nothing is left under way";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, StripedWritesUnderWayOverlap,
    testing::Values(OverlapCase{"ItsTailInTheNextRegion", 0, 1024 * 1024, 512, true},
                    OverlapCase{"ItsHeadInTheFirstRegion", 0, 1024 * 1024 - 512, 512, true},
                    OverlapCase{"TheWholeDiskAtOnce", 0, 0, 64ull * 1024 * 1024, true},
                    OverlapCase{"NeighbourAfterInTheNextRegion", 0, 1024 * 1024 + 4096, 4096, false},
                    OverlapCase{"ARegionOfTheSameStripeFurtherOn", 0, 56ull * 1024 * 1024, 4096, false},  // region 56 hashes as region 1 does
                    OverlapCase{"SameBlocksOfAnotherLun", 1, 1024 * 1024 - 4096, 8192, false}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// A write entered while another thread waited for the record's lock is
// younger than the time that thread read before it: it must not look
// expired to it. Each thread enters a write of its own block twice; the
// second must meet the first. Sixteen threads on one lock, so that many
// wait, or are preempted, between their look at the clock and the lock.
TEST(WritesUnderWay, AWriteEnteredWhileAnotherWaitedForTheLockIsNotForgotten)
{
    constexpr int kThreads = 16, kRounds = 5000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    CWritesUnderWay writes;
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const ULONGLONG offset = static_cast<ULONGLONG>(t) * 4096;
            for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
                writes.Begin(0, offset, 4096);
                if (!writes.Begin(0, offset, 4096)) ++lost;
                writes.End(0, offset, 4096);
                writes.End(0, offset, 4096);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lost.load(), 0) << "writes under way were dropped as if a minute old";
}

TEST(WritesUnderWay, ResendsLeaveThePartnerEqualWhateverOrderTheSidesTookTheWritesIn)
{
    // Eight writers over 64 blocks; each writes locally, then its own data
    // to the partner, pausing at random between the steps, then finishes.
    // Every trial ends with all eight writing the whole range at once, so
    // the last write locally and the last on the partner seldom coincide.
    constexpr size_t kBlock = 512, kBlocks = 64, kThreads = 8;
    std::vector<unsigned char> local(kBlock * kBlocks), partner(kBlock * kBlocks);
    std::mutex localLock, partnerLock;
    CWritesUnderWay writes;
    auto pause = [](std::mt19937& random) { std::this_thread::sleep_for(std::chrono::microseconds(random() % 300)); };
    auto write = [&](std::mt19937& random, size_t offset, size_t length, unsigned char fill) {
        writes.Begin(0, offset, length);
        pause(random);
        {
            std::lock_guard<std::mutex> guard(localLock);
            memset(local.data() + offset, fill, length);
        }
        pause(random);
        {
            std::lock_guard<std::mutex> guard(partnerLock);
            memset(partner.data() + offset, fill, length);
        }
        writes.Finish(0, offset, length, [&] {
            std::vector<unsigned char> now(length);
            {
                std::lock_guard<std::mutex> guard(localLock);
                memcpy(now.data(), local.data() + offset, length);
            }
            pause(random);
            std::lock_guard<std::mutex> guard(partnerLock);
            memcpy(partner.data() + offset, now.data(), length);
            return 0;
        });
    };
    for (int trial = 0; trial < 8; ++trial) {
        std::barrier allWritten(static_cast<std::ptrdiff_t>(kThreads));
        std::vector<std::thread> writers;
        for (size_t t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(trial * 100 + t));
                for (int i = 0; i < 20; ++i) {
                    const size_t blocks = 1 + random() % 8, first = random() % (kBlocks - blocks + 1);
                    write(random, first * kBlock, blocks * kBlock, static_cast<unsigned char>(t * 31 + i));
                }
                allWritten.arrive_and_wait();
                write(random, 0, kBlock * kBlocks, static_cast<unsigned char>(200 + t));
            });
        }
        for (std::thread& writer : writers) writer.join();
        EXPECT_TRUE(local == partner) << "trial " << trial;
    }
}

}  // namespace
