// The RAM read cache: blocks read once are served from memory, writes
// refresh only blocks already held, nothing stale survives a failed back
// end, and a unit with the cache answers exactly what a unit without it does.
#include "cache_fixture.h"

#include "scsi/read_cache.h"

namespace {

constexpr ULONG kBlock = 65536;

// A cache of `blocks` blocks over a device of 16 blocks.
struct RamFixture {
    MemoryDevice device{16 * kBlock};
    CLRUCache cache;

    explicit RamFixture(ULONG blocks = 8) : cache(&device, LONGLONG(blocks) * kBlock, 0, kBlock)
    {
        EXPECT_EQ(0, cache.Initialize());
    }
    std::vector<UCHAR> Read(ULONGLONG offset, ULONG length)
    {
        std::vector<UCHAR> out(length);
        EXPECT_EQ(0, cache.VirtualRead(At(offset), length, out.data(), 0));
        return out;
    }
};

TEST(RamCache, AReadAcrossTwoBlocksFetchesBothInOneRequestThenServesThemFromMemory)
{
    RamFixture f;
    ULONGLONG offset = kBlock - 2048;
    EXPECT_EQ(f.device.Bytes(offset, 4096), f.Read(offset, 4096));
    std::vector<DeviceCall> calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_FALSE(calls[0].write);
    EXPECT_EQ(0u, calls[0].offset);
    EXPECT_EQ(2 * kBlock, calls[0].length);
    EXPECT_EQ(2u, f.cache.CachedBlocks());

    EXPECT_EQ(f.device.Bytes(offset, 4096), f.Read(offset, 4096));
    EXPECT_TRUE(f.device.TakeCalls().empty());
}

TEST(RamCache, AWriteRefreshesHeldBlocksAndNeverBringsOneIn)
{
    RamFixture f;
    f.Read(0, 4096);  // block 0 is held, block 1 is not
    f.device.TakeCalls();
    std::vector<UCHAR> data = Pattern(1000, 42);
    ASSERT_EQ(0, f.cache.VirtualWrite(At(kBlock - 500), 1000, data.data(), 0));
    std::vector<DeviceCall> calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].write);
    EXPECT_EQ(kBlock - 500, calls[0].offset);
    EXPECT_EQ(1u, f.cache.CachedBlocks());

    std::vector<UCHAR> head = f.Read(kBlock - 500, 500);
    EXPECT_TRUE(f.device.TakeCalls().empty());  // served from the refreshed copy
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_EQ(data, f.Read(kBlock - 500, 1000));
    calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());  // block 1 only
    EXPECT_EQ(kBlock, calls[0].offset);
}

TEST(RamCache, TheLeastRecentlyUsedBlockIsEvicted)
{
    RamFixture f(2);
    for (ULONG block : {0, 1, 2})
        f.Read(block * kBlock, 512);
    f.device.TakeCalls();
    f.Read(1 * kBlock, 512);
    f.Read(2 * kBlock, 512);
    EXPECT_TRUE(f.device.TakeCalls().empty());
    f.Read(0, 512);
    EXPECT_EQ(1u, f.device.TakeCalls().size());
    EXPECT_EQ(2u, f.cache.CachedBlocks());
}

TEST(RamCache, RequestsItCannotHoldGoStraightToTheBackEnd)
{
    struct Case {
        const char* name;
        ULONGLONG offset;
        ULONG length;
        ULONGLONG limit;
    };
    const Case cases[] = {
        {"MoreBlocksThanTheCache", 0, 3 * kBlock, 0},
        {"ABlockReachingPastTheDevice", 3 * kBlock, 512, 3 * kBlock + 100},
    };
    for (const Case& c : cases) {
        RamFixture f(2);
        f.cache.SetDeviceLimit(c.limit);
        EXPECT_EQ(f.device.Bytes(c.offset, c.length), f.Read(c.offset, c.length)) << c.name;
        std::vector<DeviceCall> calls = f.device.TakeCalls();
        ASSERT_EQ(1u, calls.size()) << c.name;
        EXPECT_EQ(c.offset, calls[0].offset) << c.name;
        EXPECT_EQ(c.length, calls[0].length) << c.name;
        EXPECT_EQ(0u, f.cache.CachedBlocks()) << c.name;
    }
}

TEST(RamCache, ZeroRangeClearsExactlyThatRangeOfHeldCopies)
{
    RamFixture f;
    std::vector<UCHAR> before = f.Read(3 * kBlock, kBlock);
    f.device.TakeCalls();
    // Half of block 3 and some of block 4, which is not held.
    f.cache.ZeroRange(At(3 * kBlock + kBlock / 2), kBlock);
    std::vector<UCHAR> after = f.Read(3 * kBlock, kBlock);
    EXPECT_TRUE(f.device.TakeCalls().empty());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kBlock / 2, before.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + kBlock / 2, after.end(), [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(1u, f.cache.CachedBlocks());
}

TEST(RamCache, AFailedReadCachesNothing)
{
    RamFixture f;
    f.device.failReads = true;
    std::vector<UCHAR> out(4096);
    EXPECT_NE(0, f.cache.VirtualRead(At(0), 4096, out.data(), 0));
    f.device.failReads = false;
    EXPECT_EQ(f.device.Bytes(0, 4096), f.Read(0, 4096));
    EXPECT_EQ(2u, f.device.TakeCalls().size());  // the failed read and its retry
}

TEST(RamCache, AFailedWriteDropsTheCopySoReadsShowWhatTheDeviceHolds)
{
    RamFixture f;
    f.Read(0, 4096);
    f.device.failWrites = true;
    std::vector<UCHAR> data = Pattern(4096, 9);
    EXPECT_NE(0, f.cache.VirtualWrite(At(0), 4096, data.data(), 0));
    f.device.failWrites = false;
    f.device.TakeCalls();
    EXPECT_EQ(f.device.Bytes(0, 4096), f.Read(0, 4096));
    EXPECT_EQ(1u, f.device.TakeCalls().size());
}

TEST(RamCache, SettingsThatGiveNoWholeBlockAreRefused)
{
    MemoryDevice device(kBlock);
    const std::pair<LONGLONG, ULONG> settings[] = {{1000, 4096}, {65536, 0}, {0, 512}};
    for (auto [size, granularity] : settings) {
        CLRUCache cache(&device, size, 0, granularity);
        EXPECT_EQ(EINVAL, cache.Initialize()) << size << "/" << granularity;
    }
}

// A file-backed unit with a RAM cache answers what an uncached unit answers,
// four threads mixing reads and writes, with small blocks and with blocks
// that several threads' stripes share.
struct RamUnitCase {
    const char* name;
    ULONG granularity;
    LONGLONG bytes;
};

class RamCachedUnit : public ::testing::TestWithParam<RamUnitCase> {};

TEST_P(RamCachedUnit, AnswersWhatAnUncachedUnitAnswers)
{
    TempDir dir;
    ExpectSameAsUncached(RamCache(GetParam().granularity, GetParam().bytes), {}, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Caches, RamCachedUnit,
    ::testing::Values(RamUnitCase{"SmallBlocksEvicting", 4096, 16 * 4096},
                      RamUnitCase{"SharedBlocks", 65536, 8 * 65536}),
    [](const ::testing::TestParamInfo<RamUnitCase>& i) { return std::string(i.param.name); });

// A snapshot switch changes what the device reads back beneath the cache:
// after a revert the unit answers the snapshot's data, not the cached copy
// of what was written since.
TEST(RamCachedUnit, RevertingASnapshotServesTheSnapshotsData)
{
    TempDir dir;
    const std::string path = dir.file("cached.vhd");
    {
        TestUnit made(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path, 2 << 20, UNIT_OPTION_CREATE);
        ASSERT_EQ(0u, made.initResult);
    }
    CachedUnit unit(path, RamCache(4096, 16 * 4096), {}, "iqn.2026-01.test:cached",
                    ISCSI_TARGET_MEDIA_TYPE_VHD);
    ASSERT_EQ(0u, unit.initResult);
    ScopedSession session;
    std::vector<UCHAR> base(8 * 512), changed(8 * 512), read;
    FillPattern(base.data(), base.size(), 1);
    FillPattern(changed.data(), changed.size(), 2);
    ASSERT_TRUE(WriteBlocks(unit.unit.get(), session, 0, base));
    ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 0, 8, &read));  // now held by the cache
    ASSERT_EQ(0, unit->CreateSnapshot(0, "before", "", 1));
    ASSERT_TRUE(WriteBlocks(unit.unit.get(), session, 0, changed));
    ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 0, 8, &read));
    EXPECT_EQ(changed, read);
    ASSERT_EQ(0, unit->RevertToSnapshot());
    ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 0, 8, &read));
    EXPECT_EQ(base, read);
}

}  // namespace
