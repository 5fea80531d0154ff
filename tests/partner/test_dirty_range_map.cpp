// The dirty-range record of the replication devices: what a second opening
// of the file finds (as the next start after a kill of the process would),
// the copy's claim against host writes under way, and the clearing of
// copied chunks.
#include "support/temp_dir.h"
#include "partner/dirty_range_map.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr ULONGLONG kChunk = CDirtyRangeMap::kChunkBytes;
constexpr ULONGLONG kLunBytes = 64 * kChunk;

class DirtyRangeMap : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(map.Open(Path(), kLunBytes, 2, true), 0); }

    std::string Path() const { return dir.path() + "/mirror-1.ranges"; }

    // The chunks a new opening of the file finds, as (LUN, offset) pairs.
    std::vector<std::pair<ULONG, ULONGLONG>> FoundOnReopen(ULONGLONG lunBytes = kLunBytes)
    {
        CDirtyRangeMap again;
        EXPECT_EQ(again.Open(Path(), lunBytes, 2, false), 0);
        std::vector<std::pair<ULONG, ULONGLONG>> found;
        ULONG lun = 0;
        ULONGLONG offset = 0;
        for (; again.NextDirty(&lun, &offset) && found.size() < 1000; offset += kChunk) found.emplace_back(lun, offset);
        return found;
    }

    test_support::TempDir dir{"dirty-range-map"};
    CDirtyRangeMap map;
};

using Chunks = std::vector<std::pair<ULONG, ULONGLONG>>;

TEST_F(DirtyRangeMap, AWriteUnderWayIsFoundAgainUntilItEndedAndWasFlushed)
{
    bool toPartner = false;
    ASSERT_TRUE(map.Begin(0, kChunk + 512, kChunk, false, &toPartner));
    EXPECT_TRUE(toPartner) << "a clean range goes to the partner itself";
    EXPECT_EQ(map.DirtyBytes(), 0u);
    // The process dies here: both chunks the write touches are in the file.
    EXPECT_EQ(FoundOnReopen(), (Chunks{{0, kChunk}, {0, 2 * kChunk}}));
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), (Chunks{{0, kChunk}, {0, 2 * kChunk}})) << "a write under way is kept";
    map.End(0, kChunk + 512, kChunk);
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), Chunks{});
}

TEST_F(DirtyRangeMap, ARangeThePartnerMissedIsCopiedWithEveryLaterWriteThatTouchesIt)
{
    ASSERT_TRUE(map.MarkDirty(1, 3 * kChunk, 4096));
    bool toPartner = true;
    // A later write over the missed chunk and its neighbour: all of it waits for the copy.
    ASSERT_TRUE(map.Begin(1, 3 * kChunk, 2 * kChunk, false, &toPartner));
    EXPECT_FALSE(toPartner);
    EXPECT_EQ(map.DirtyBytes(), 2 * kChunk);
    // A degraded mirror records even a clean range for the copy.
    ASSERT_TRUE(map.Begin(0, 0, 4096, true, &toPartner));
    EXPECT_FALSE(toPartner);
    map.End(1, 3 * kChunk, 2 * kChunk);
    map.End(0, 0, 4096);
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), (Chunks{{0, 0}, {1, 3 * kChunk}, {1, 4 * kChunk}}));
}

TEST_F(DirtyRangeMap, ACopyClaimsOnlyARecordedChunkNoWriteHolds)
{
    bool toPartner = false;
    ASSERT_TRUE(map.MarkDirty(0, 5 * kChunk, kChunk));
    ASSERT_TRUE(map.Begin(0, 5 * kChunk, 4096, false, &toPartner));
    EXPECT_FALSE(map.Claim(0, 5 * kChunk)) << "a host write is under way on it";
    EXPECT_FALSE(map.Claim(0, 6 * kChunk)) << "nothing recorded there";
    map.End(0, 5 * kChunk, 4096);
    ASSERT_TRUE(map.Claim(0, 5 * kChunk));
    EXPECT_EQ(map.DirtyBytes(), 0u);
    EXPECT_TRUE(map.AnyUncopied()) << "the chunk is not on the partner until its copy ends";
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), (Chunks{{0, 5 * kChunk}})) << "a copy under way keeps its chunk on disk";
    map.Release(0, 5 * kChunk, false);
    EXPECT_EQ(map.DirtyBytes(), kChunk) << "a failed copy puts the chunk back";
    EXPECT_TRUE(map.AnyUncopied());
    ASSERT_TRUE(map.Claim(0, 5 * kChunk));
    ASSERT_TRUE(map.Begin(0, 5 * kChunk, 4096, false, &toPartner));
    map.Release(0, 5 * kChunk, true);
    EXPECT_FALSE(map.AnyUncopied()) << "a host write still on the chunk is no copy";
    map.End(0, 5 * kChunk, 4096);
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), Chunks{});
}

// The asynchronous journal takes a write's own data only while no other
// write or copy of its chunks was under way since it began; otherwise it
// reads the range back.
TEST_F(DirtyRangeMap, AWriteIsTheSoleWriterOnlyWhileNothingElseHeldItsChunksSinceItBegan)
{
    bool toPartner = false;
    ASSERT_TRUE(map.Begin(0, 2 * kChunk, 2 * kChunk, false, &toPartner));
    EXPECT_TRUE(map.SoleWriter(0, 2 * kChunk, 2 * kChunk));
    ASSERT_TRUE(map.Begin(0, 3 * kChunk + 4096, 4096, false, &toPartner));
    EXPECT_FALSE(map.SoleWriter(0, 2 * kChunk, 2 * kChunk)) << "a second write shares a chunk";
    EXPECT_FALSE(map.SoleWriter(1, 2 * kChunk, 4096)) << "another LUN's chunk is not under way at all";
    map.End(0, 3 * kChunk + 4096, 4096);
    EXPECT_FALSE(map.SoleWriter(0, 2 * kChunk, 2 * kChunk))
        << "the second write may have written the chunk after the first, though it has ended";
    map.End(0, 2 * kChunk, 2 * kChunk);
    ASSERT_TRUE(map.Begin(0, 2 * kChunk, 4096, false, &toPartner));
    EXPECT_TRUE(map.SoleWriter(0, 2 * kChunk, 4096)) << "once the chunk was idle, a new write has it alone";
    map.End(0, 2 * kChunk, 4096);
    ASSERT_TRUE(map.MarkDirty(0, 9 * kChunk, kChunk));
    ASSERT_TRUE(map.Claim(0, 9 * kChunk));
    ASSERT_TRUE(map.Begin(0, 9 * kChunk, 4096, false, &toPartner));
    EXPECT_FALSE(map.SoleWriter(0, 9 * kChunk, 4096)) << "a copy holds the chunk";
    map.End(0, 9 * kChunk, 4096);
    map.Release(0, 9 * kChunk, true);
    EXPECT_FALSE(map.SoleWriter(0, kLunBytes, 4096)) << "past the end nothing is recorded";
}

TEST_F(DirtyRangeMap, AFileItCannotReadMakesEveryChunkOfEveryLunWaitAndAFreshOneNone)
{
    ASSERT_TRUE(map.MarkDirty(0, 0, 4096));
    map.Close();
    // Opened for another size, the old bits say nothing: everything is copied.
    EXPECT_EQ(FoundOnReopen(2 * kChunk), (Chunks{{0, 0}, {0, kChunk}, {1, 0}, {1, kChunk}}));
    CDirtyRangeMap fresh;
    ASSERT_EQ(fresh.Open(Path(), 2 * kChunk, 2, true), 0);
    EXPECT_EQ(fresh.DirtyBytes(), 0u);
    struct stat info;
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DirtyRangeMap, TheAlertFlagOutlivesTheProcess)
{
    EXPECT_FALSE(map.Flag());
    map.SetFlag(true);
    CDirtyRangeMap again;
    ASSERT_EQ(again.Open(Path(), kLunBytes, 2, false), 0);
    EXPECT_TRUE(again.Flag());
}

TEST_F(DirtyRangeMap, ARangePastTheEndIsNeverCountedAsRecorded)
{
    bool toPartner = false;
    EXPECT_TRUE(map.Begin(0, kLunBytes, 4096, false, &toPartner));
    EXPECT_TRUE(toPartner) << "it goes to the partner itself";
    EXPECT_FALSE(map.Begin(0, kLunBytes, 4096, true, &toPartner)) << "it cannot wait for a copy";
    EXPECT_FALSE(map.MarkDirty(CDirtyRangeMap::kMaxLuns, 0, 4096));
    EXPECT_EQ(map.DirtyBytes(), 0u);
}

// The chunks of a range that need a copy, counted on either side of the
// map's byte boundaries, on each LUN, and not past the LUN's end.
TEST_F(DirtyRangeMap, CountsTheChunksOfARangeThatNeedACopy)
{
    for (ULONGLONG chunk : {0ull, 7ull, 8ull, 9ull, 63ull}) ASSERT_TRUE(map.MarkDirty(0, chunk * kChunk, 4096));
    ASSERT_TRUE(map.MarkDirty(1, 5 * kChunk, 1));
    struct Case {
        const char* what;
        ULONG lun;
        ULONGLONG offset, length, chunks;
    } const cases[] = {
        {"the whole first LUN", 0, 0, kLunBytes, 5},
        {"across a byte boundary", 0, 3 * kChunk, 10 * kChunk, 3},
        {"one byte inside a chunk", 0, 7 * kChunk + 100, 1, 1},
        {"a range of clean chunks", 0, 10 * kChunk, 50 * kChunk, 0},
        {"running past the LUN's end", 0, 60 * kChunk, 10 * kChunk, 1},
        {"the second LUN", 1, 0, kLunBytes, 1},
        {"past the LUN's end", 0, kLunBytes, kChunk, 0},
        {"nothing", 0, 0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(map.DirtyBytesIn(c.lun, c.offset, c.length), c.chunks * kChunk) << c.what;
    EXPECT_EQ(map.DirtyBytes(), 6 * kChunk);
}

// Host writes on four threads, a copy and the once-a-second clearing all at
// once: once the writes end and the copy has taken everything, nothing is
// left recorded, on disk or in memory.
TEST_F(DirtyRangeMap, WritesACopyAndTheClearingRunTogether)
{
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (ULONG t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (ULONGLONG i = 0; i < 2000; ++i) {
                const ULONGLONG offset = ((i * 7 + t * 13) % 64) * kChunk + 512;
                bool toPartner = false;
                ASSERT_TRUE(map.Begin(t % 2, offset, 8192, i % 3 == 0, &toPartner));
                if (toPartner && i % 5 == 0) map.MarkDirty(t % 2, offset, 8192);  // its partner write failed
                map.End(t % 2, offset, 8192);
            }
        });
    const auto copyAll = [&] {
        ULONG lun = 0;
        ULONGLONG offset = 0;
        for (; map.NextDirty(&lun, &offset); offset += kChunk)
            if (map.Claim(lun, offset)) map.Release(lun, offset, true);
    };
    std::thread copier([&] {
        while (writing.load()) {
            copyAll();
            map.Flush();
        }
    });
    for (std::thread& writer : writers) writer.join();
    writing = false;
    copier.join();
    copyAll();
    EXPECT_EQ(map.DirtyBytes(), 0u);
    EXPECT_FALSE(map.AnyUncopied()) << "every claim was released";
    map.Flush();
    EXPECT_EQ(FoundOnReopen(), Chunks{});
}

// The chunks' state is kept in parts under locks of their own: small
// writes all over a large LUN, writes that span every part at once, the
// copy and the clearing run together without waiting on each other for
// good, and end with nothing left recorded.
TEST_F(DirtyRangeMap, SmallAndDiskWideWritesACopyAndTheClearingRunTogether)
{
    constexpr ULONGLONG kChunks = 1024;
    CDirtyRangeMap wide;
    ASSERT_EQ(wide.Open(dir.path() + "/wide.ranges", kChunks * kChunk, 1, true), 0);
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (ULONG t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (ULONGLONG i = 0; i < 1500; ++i) {
                // One writer in four covers 600 chunks, more than the parts.
                const bool large = t == 0 && i % 10 == 0;
                const ULONGLONG offset = large ? (i % 400) * kChunk : ((i * 131 + t * 977) % kChunks) * kChunk + 512;
                const ULONGLONG length = large ? 600 * kChunk : 8192;
                bool toPartner = false;
                ASSERT_TRUE(wide.Begin(0, offset, length, i % 7 == 0, &toPartner));
                if (toPartner && i % 5 == 0) wide.MarkDirty(0, offset, length);
                wide.End(0, offset, length);
            }
        });
    const auto copyAll = [&] {
        ULONG lun = 0;
        ULONGLONG offset = 0;
        for (; wide.NextDirty(&lun, &offset); offset += kChunk)
            if (wide.Claim(lun, offset)) wide.Release(lun, offset, true);
    };
    std::thread copier([&] {
        while (writing.load()) {
            copyAll();
            wide.Flush();
        }
    });
    for (std::thread& writer : writers) writer.join();
    writing = false;
    copier.join();
    copyAll();
    EXPECT_EQ(wide.DirtyBytes(), 0u);
    wide.Flush();
    CDirtyRangeMap again;
    ASSERT_EQ(again.Open(dir.path() + "/wide.ranges", kChunks * kChunk, 1, false), 0);
    EXPECT_EQ(again.DirtyBytes(), 0u) << "a chunk stayed recorded on disk";
}

// The record keeps its chunks in shards of 64 chunks (each with a lock of
// its own): writes that straddle a shard's edge hold, record and clear the
// chunks on both sides of it, while writers, a copy and the clearing run.
TEST_F(DirtyRangeMap, WritesAcrossTheEdgesOfItsShardsAreKeptAndClearedOnBothSides)
{
    constexpr ULONGLONG kBigLun = 256 * kChunk;
    ASSERT_EQ(map.Open(Path(), kBigLun, 2, true), 0);
    bool toPartner = false;
    ASSERT_TRUE(map.Begin(1, 64 * kChunk - 4096, 8192, false, &toPartner));
    map.Flush();
    EXPECT_EQ(FoundOnReopen(kBigLun), (Chunks{{1, 63 * kChunk}, {1, 64 * kChunk}})) << "a write under way is kept";
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (ULONG t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (ULONGLONG i = 0; i < 1000; ++i) {
                const ULONGLONG edge = (1 + (i + t) % 3) * 64 * kChunk;
                bool partner = false;
                ASSERT_TRUE(map.Begin(t % 2, edge - 4096, 8192, i % 4 == 0, &partner));
                map.End(t % 2, edge - 4096, 8192);
            }
        });
    std::thread copier([&] {
        while (writing.load()) {
            ULONG lun = 0;
            ULONGLONG offset = 0;
            for (; map.NextDirty(&lun, &offset); offset += kChunk)
                if (map.Claim(lun, offset)) map.Release(lun, offset, true);
            map.Flush();
        }
    });
    for (std::thread& writer : writers) writer.join();
    writing = false;
    copier.join();
    map.End(1, 64 * kChunk - 4096, 8192);
    ULONG lun = 0;
    ULONGLONG offset = 0;
    for (; map.NextDirty(&lun, &offset); offset += kChunk)
        if (map.Claim(lun, offset)) map.Release(lun, offset, true);
    EXPECT_EQ(map.DirtyBytes(), 0u);
    map.Flush();
    EXPECT_EQ(FoundOnReopen(kBigLun), Chunks{});
}

// Writes on a thousand chunks that share one lock at once, ended in a
// scattered order: each chunk stays held until its own write ends, and no
// other is let go with it.
TEST_F(DirtyRangeMap, ManyChunksHeldAtOnceAreEachLetGoOnlyByTheirOwnWrite)
{
    // Chunk groups of 64 take turns over 16 locks: 1024 chunks of this LUN share the first.
    constexpr ULONGLONG kGroups = 16, kLunChunks = kGroups * 16 * 64;
    CDirtyRangeMap many;
    ASSERT_EQ(many.Open(dir.path() + "/many.ranges", kLunChunks * kChunk, 1, true), 0);
    std::vector<ULONGLONG> chunks;
    for (ULONGLONG group = 0; group < kGroups; ++group)
        for (ULONGLONG i = 0; i < 64; ++i) chunks.push_back(group * 16 * 64 + i);
    bool toPartner = false;
    for (ULONGLONG chunk : chunks) ASSERT_TRUE(many.Begin(0, chunk * kChunk, 4096, false, &toPartner));
    // Every third chunk in a scattered order stays held; the rest end.
    std::vector<bool> held(chunks.size());
    for (size_t n = 0; n < chunks.size(); ++n) {
        const size_t k = n * 389 % chunks.size();  // 389 is prime to 1024: each chunk once
        held[k] = k % 3 == 0;
        if (!held[k]) many.End(0, chunks[k] * kChunk, 4096);
    }
    ASSERT_TRUE(many.MarkDirty(0, 0, kLunChunks * kChunk));
    for (size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(many.SoleWriter(0, chunks[k] * kChunk, 4096), held[k]) << "chunk " << chunks[k];
        EXPECT_EQ(many.Claim(0, chunks[k] * kChunk), !held[k]) << "chunk " << chunks[k];
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (held[k]) many.End(0, chunks[k] * kChunk, 4096);
        else many.Release(0, chunks[k] * kChunk, true);
    }
    for (size_t k = 0; k < chunks.size(); k += 3)
        EXPECT_TRUE(many.Claim(0, chunks[k] * kChunk)) << "chunk " << chunks[k] << " is free once its write ended";
}

TEST_F(DirtyRangeMap, WithoutItsFileEveryWriteIsRefused)
{
    CDirtyRangeMap closed;
    bool toPartner = true;
    EXPECT_FALSE(closed.Begin(0, 0, 4096, false, &toPartner));
    EXPECT_FALSE(closed.MarkDirty(0, 0, 4096));
}

}  // namespace
