// The SSD cache: misses fetched in runs past the caches, write-through and
// write-back writes, write-back blocks kept when the device refuses them, a
// failing cache file falling back to the device, a persistent index that
// survives a killed process, set-up failing only for a required cache, and
// units with the cache answering what units without it answer.
#include "cache_fixture.h"

#include "platform/pagering.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The cache's block size in most tests; offsets and lengths below are multiples or fractions of
// it.
constexpr ULONG kBlock = 4096;

// A cache of `blocks` blocks over a device of 32 blocks, its files in a
// folder of its own.
struct SsdFixture {
    // The order matters: the cache is built from a path in dir and a pointer to device, so it must
    // be constructed after both and destroyed before them.
    TempDir dir;
    MemoryDevice device{32 * kBlock};
    CSSDCache cache;

    SsdFixture(ULONG flags, ULONG blocks = 8)
        : cache(&device, dir.file("ssdcache_0_0").c_str(), LONGLONG(blocks) * kBlock, 0, kBlock,
                flags)
    {
        // An EXPECT, because gtest's fatal assertions return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(0, cache.Initialize());
    }
    int Read(ULONGLONG offset, ULONG length, std::vector<UCHAR>* out)
    {
        // Cleared first, so bytes left from an earlier read cannot pass for a result.
        out->assign(length, 0);
        return cache.VirtualRead(At(offset), length, out->data(), 0);
    }
    // For reads that must succeed; tests that expect a failure use the overload returning the
    // code.
    std::vector<UCHAR> Read(ULONGLONG offset, ULONG length)
    {
        std::vector<UCHAR> out;
        EXPECT_EQ(0, Read(offset, length, &out));
        return out;
    }
    int Write(ULONGLONG offset, const std::vector<UCHAR>& data, ULONG flags = 0)
    {
        // VirtualWrite takes a pointer to non-const data, so the cast lets tests pass constant
        // patterns.
        return cache.VirtualWrite(At(offset), static_cast<ULONG>(data.size()),
                                  const_cast<UCHAR*>(data.data()), flags);
    }
};

TEST(SsdCacheFiles, SlotsAndFileSizesFollowTheSettings)
{
    constexpr LONGLONG kGiB = 1ll << 30;
    struct Case {
        ULONG flags;
        ULONGLONG slots;
        ULONGLONG dataBytes;
    };
    // One GiB in blocks of 64 KiB gives 16384 slots. The persistent and write-back layouts add 640
    // MiB, which is 10240 slots more, 26624 in all.
    const Case cases[] = {{0, 16384, kGiB},
                          {SSD_CACHE_PERSISTENT_INDEX, 26624, kGiB + (640ll << 20)},
                          {SSD_CACHE_WRITE_BACK, 26624, kGiB + (640ll << 20)}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.slots, CSSDCache::SlotCount(kGiB, 65536, c.flags)) << c.flags;
        EXPECT_EQ(c.dataBytes, CSSDCache::DataFileBytes(kGiB, 65536, c.flags)) << c.flags;
    }
    // The files of a persistent cache have exactly those sizes.
    TempDir dir;
    MemoryDevice device(kBlock);
    CSSDCache cache(&device, dir.file("ssdcache_0_0").c_str(), kGiB, 0, 65536,
                    SSD_CACHE_PERSISTENT_INDEX);
    ASSERT_EQ(0, cache.Initialize());
    EXPECT_EQ(kGiB + (640ll << 20), std::filesystem::file_size(cache.DataPath()));
    EXPECT_EQ(dpage_ring_size(16, 26624), std::filesystem::file_size(cache.IndexPath()));
}

TEST(SsdCache, AMissOfFourNeighboursIsOneDeviceReadPastTheCaches)
{
    SsdFixture f(0);
    // Bytes 100 to 16283 touch blocks 0 to 3 without covering the first or the last. The device
    // still sees one read of four whole blocks, 16384 bytes from offset 0.
    EXPECT_EQ(f.device.Bytes(100, 4 * kBlock - 200), f.Read(100, 4 * kBlock - 200));
    std::vector<DeviceCall> calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].offset);
    EXPECT_EQ(4 * kBlock, calls[0].length);
    EXPECT_EQ(VIRTUAL_IO_BYPASS_CACHE, calls[0].flags);
    // This includes the first and last 100 bytes, which the first read did not ask for, so whole
    // blocks must have been stored.
    EXPECT_EQ(f.device.Bytes(0, 4 * kBlock), f.Read(0, 4 * kBlock));
    EXPECT_TRUE(f.device.TakeCalls().empty());
}

TEST(SsdCache, WriteThroughRefreshesHeldBlocksAndLeavesOthersUncached)
{
    SsdFixture f(0);
    f.Read(0, kBlock);  // block 0 is held, block 1 is not
    f.device.TakeCalls();
    std::vector<UCHAR> data = Pattern(1000, 5);
    // Bytes 3596 to 4595: the last 500 of block 0 and the first 500 of block 1. The caller's flag
    // 0x4 has to reach the device next to the bypass flag.
    ASSERT_EQ(0, f.Write(kBlock - 500, data, 0x4));
    std::vector<DeviceCall> calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].write);
    EXPECT_EQ(0x4 | VIRTUAL_IO_BYPASS_CACHE, calls[0].flags);
    EXPECT_EQ(f.device.Bytes(kBlock - 500, 1000), data);

    // Block 0 is answered without a device call and matches the device, so its held copy took in
    // the new bytes.
    EXPECT_EQ(f.device.Bytes(0, kBlock), f.Read(0, kBlock));
    EXPECT_TRUE(f.device.TakeCalls().empty());
    // Block 1 was written but not held before, and a write-through write does not bring it in.
    EXPECT_EQ(1u, f.cache.CachedBlocks());
}

TEST(SsdCache, WriteBackKeepsAPartWrittenBlockUntilCommit)
{
    SsdFixture f(SSD_CACHE_WRITE_BACK);
    std::vector<UCHAR> before = f.device.Bytes(2 * kBlock, kBlock);
    std::vector<UCHAR> data = Pattern(kBlock / 2, 8);
    // The write covers bytes 1024 to 3071 of block 2, so the cache needs the block's other bytes
    // before it can hold it whole.
    ASSERT_EQ(0, f.Write(2 * kBlock + kBlock / 4, data));
    std::vector<DeviceCall> calls = f.device.TakeCalls();
    ASSERT_EQ(1u, calls.size());  // the rest of the block, read first
    EXPECT_FALSE(calls[0].write);
    EXPECT_EQ(2 * kBlock, calls[0].offset);
    // Write-back: the device keeps the old content until the commit.
    EXPECT_EQ(before, f.device.Bytes(2 * kBlock, kBlock));

    std::vector<UCHAR> merged = before;
    std::copy(data.begin(), data.end(), merged.begin() + kBlock / 4);
    EXPECT_EQ(merged, f.Read(2 * kBlock, kBlock));
    EXPECT_TRUE(f.device.TakeCalls().empty());

    ASSERT_EQ(0, f.cache.CommitCache());
    EXPECT_EQ(merged, f.device.Bytes(2 * kBlock, kBlock));
    // A commit also empties the cache, so later reads start from the device again.
    EXPECT_EQ(0u, f.cache.CachedBlocks());
}

TEST(SsdCache, WriteBackBlocksReachTheDeviceWhenEvicted)
{
    SsdFixture f(SSD_CACHE_WRITE_BACK, 2);
    std::vector<std::vector<UCHAR>> blocks;
    for (ULONG b = 0; b < 3; ++b) {
        blocks.push_back(Pattern(kBlock, 20 + b));
        ASSERT_EQ(0, f.Write(b * kBlock, blocks.back()));
    }
    // Two slots hold blocks 0 and 1, so writing block 2 pushes out block 0, the oldest. Its data
    // must be on the device by then, while block 2 lives only in the cache.
    EXPECT_EQ(blocks[0], f.device.Bytes(0, kBlock));
    EXPECT_NE(blocks[2], f.device.Bytes(2 * kBlock, kBlock));
    // These reads evict blocks in their turn, so each block has to come back right whether it is
    // held or already written back.
    for (ULONG b = 0; b < 3; ++b)
        EXPECT_EQ(blocks[b], f.Read(b * kBlock, kBlock)) << b;
}

TEST(SsdCache, ABlockEvictedByItsOwnRequestIsReadWithItsWrittenBytes)
{
    SsdFixture f(SSD_CACHE_WRITE_BACK, 2);
    std::vector<UCHAR> one = Pattern(kBlock, 11);
    ASSERT_EQ(0, f.Write(1 * kBlock, one));
    ASSERT_EQ(0, f.Write(2 * kBlock, Pattern(kBlock, 12)));
    // Looking up block 0 evicts block 1, which the same read wants next.
    std::vector<UCHAR> got = f.Read(0, 2 * kBlock);
    // Block 1's written bytes were not on the device when the read began. An answer composed from
    // the device's content of that moment would return the old ones.
    EXPECT_EQ(f.device.Bytes(0, kBlock), std::vector<UCHAR>(got.begin(), got.begin() + kBlock));
    EXPECT_EQ(one, std::vector<UCHAR>(got.begin() + kBlock, got.end()));
}

TEST(SsdCache, AWriteBackTheDeviceRefusesStaysQueuedAndNothingStaleIsRead)
{
    SsdFixture f(SSD_CACHE_WRITE_BACK, 2);
    std::vector<UCHAR> first = Pattern(kBlock, 31);
    ASSERT_EQ(0, f.Write(0, first));
    ASSERT_EQ(0, f.Write(kBlock, Pattern(kBlock, 32)));
    f.device.failWrites = true;
    // The new block needs block 0's slot, but block 0 cannot be written back, so the request
    // fails.
    EXPECT_NE(0, f.Write(2 * kBlock, Pattern(kBlock, 33)));  // evicts block 0
    std::vector<UCHAR> out;
    EXPECT_NE(0, f.Read(0, kBlock, &out));  // the device's old bytes are never served
    f.device.failWrites = false;
    // Once the device accepts writes again, the queued block is neither lost nor replaced by old
    // data, and the next line finds it on the device.
    EXPECT_EQ(first, f.Read(0, kBlock));
    EXPECT_EQ(first, f.device.Bytes(0, kBlock));
}

TEST(SsdCache, ACacheFileThatFailsFallsBackToTheDeviceOnlyWhenThatIsSafe)
{
    struct Case {
        const char* name;
        ULONG flags;
        bool served;
    };
    const Case cases[] = {{"WriteThrough", 0, true}, {"WriteBack", SSD_CACHE_WRITE_BACK, false}};
    for (const Case& c : cases) {
        SsdFixture f(c.flags);
        std::vector<UCHAR> data = Pattern(2 * kBlock, 40);
        ASSERT_EQ(0, f.Write(0, data)) << c.name;
        // In write-through mode the write alone leaves the blocks uncached, so this read is what
        // puts them into the file that is about to be cut.
        f.Read(0, 2 * kBlock);
        ASSERT_EQ(0, truncate(f.cache.DataPath().c_str(), 0)) << c.name;  // the cache disk lost it
        std::vector<UCHAR> out;
        int rc = f.Read(0, 2 * kBlock, &out);
        // Write-through data is on the device as well, so the fallback gives the right bytes. In
        // write-back mode the device's copy is out of date and an error is the only honest answer.
        if (c.served) {
            EXPECT_EQ(0, rc) << c.name;
            EXPECT_EQ(data, out) << c.name;
        } else {
            EXPECT_NE(0, rc) << c.name;  // write-back data lived only there
        }
    }
}

TEST(SsdCache, ZeroRangeClearsHeldCopies)
{
    SsdFixture f(SSD_CACHE_WRITE_BACK);
    std::vector<UCHAR> data = Pattern(kBlock, 50);
    ASSERT_EQ(0, f.Write(3 * kBlock, data));
    // Bytes 14336 to 22527: the second half of block 3, block 4 and half of block 5. Only block 3
    // is held, and it must keep its first half.
    f.cache.ZeroRange(At(3 * kBlock + kBlock / 2), 2 * kBlock);
    std::vector<UCHAR> expected = data;
    std::fill(expected.begin() + kBlock / 2, expected.end(), 0);
    EXPECT_EQ(expected, f.Read(3 * kBlock, kBlock));
    // The commit writes the held block out, so a copy that had missed the zeroing would bring the
    // old bytes back to the device.
    ASSERT_EQ(0, f.cache.CommitCache());
    EXPECT_EQ(expected, f.device.Bytes(3 * kBlock, kBlock));
}

// ---- units with an SSD cache ----

struct SsdUnitCase {
    const char* name;
    ULONG flags;
    bool ram;
};

class SsdCachedUnit : public ::testing::TestWithParam<SsdUnitCase> {};

TEST_P(SsdCachedUnit, AnswersWhatAnUncachedUnitAnswers)
{
    TempDir dir;
    // A value-initialised setting leaves the RAM cache out. Its blocks are a quarter of the
    // 16384-byte SSD blocks, so in the combined case the two layers do not line up one to one.
    _ISCSI_CACHE ram = GetParam().ram ? RamCache(4096, 8 * 4096) : _ISCSI_CACHE{};
    ExpectSameAsUncached(ram, SsdCache(dir.path(), 16384, 16 * 16384, GetParam().flags), dir);
}

INSTANTIATE_TEST_SUITE_P(
    Caches, SsdCachedUnit,
    ::testing::Values(SsdUnitCase{"WriteThrough", 0, false},
                      SsdUnitCase{"WriteBack", SSD_CACHE_WRITE_BACK, false},
                      SsdUnitCase{"PersistentWriteThrough", SSD_CACHE_PERSISTENT_INDEX, false},
                      SsdUnitCase{"PersistentWriteBack",
                                  SSD_CACHE_PERSISTENT_INDEX | SSD_CACHE_WRITE_BACK, false},
                      SsdUnitCase{"RamOverWriteBack", SSD_CACHE_WRITE_BACK, true}),
    [](const ::testing::TestParamInfo<SsdUnitCase>& i) { return std::string(i.param.name); });

TEST(SsdCachedUnitZeroing, WriteSameUnmapClearsCachedWriteBackBlocksAndTheImage)
{
    TempDir dir;
    std::string image = dir.file("layered.img");
    WriteWholeFile(image, Pattern(256 * 512, 3));
    std::vector<UCHAR> expected;
    {
        CachedUnit unit(image, RamCache(4096, 8 * 4096),
                        SsdCache(dir.path(), 4096, 16 * 4096, SSD_CACHE_WRITE_BACK),
                        "iqn.2026-01.test:layered", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE);
        ASSERT_EQ(0u, unit.initResult);
        ScopedSession session;
        expected = Pattern(64 * 512, 60);
        ASSERT_TRUE(WriteBlocks(unit.unit.get(), session, 0, expected));
        std::vector<UCHAR> got;
        // Reads all 32768 bytes back, as much as the RAM cache can hold, so both layers are in use
        // before the command that must clear them.
        ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 0, 64, &got));
        // WRITE SAME(16) with the unmap bit, for 16 blocks from LBA 8: bytes 4096 to 12287, which
        // are cache blocks 1 and 2.
        TestSrb same(session, Cdb16(0x93, 8, 16, 0x08), SRB_DATA_OUT, 512);
        ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&same.srb));
        std::fill(expected.begin() + 8 * 512, expected.begin() + 24 * 512, 0);
        ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 0, 64, &got));
        EXPECT_EQ(expected, got);
    }
    // Read only after the unit has closed, because until then written blocks may still be in the
    // write-back cache.
    std::vector<UCHAR> file = ReadWholeFile(image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
}

// ---- the cache files across starts ----

ULONGLONG IndexEntries(const std::string& indexPath)
{
    std::vector<UCHAR> image = ReadWholeFile(indexPath);
    // A file too short for a header counts as having no entries, which keeps the cast below within
    // the data.
    if (image.size() < sizeof(dpage_ring_header))
        return 0;
    return reinterpret_cast<const dpage_ring_header*>(image.data())->used_count;
}

constexpr ULONG kPersistentWriteBack = SSD_CACHE_PERSISTENT_INDEX | SSD_CACHE_WRITE_BACK;

TEST(SsdCacheFiles, APersistentCacheSurvivesAKilledProcessAndIsEmptyAfterAnOrderlyClose)
{
    TempDir dir;
    std::string disk = dir.file("disk.img");
    std::vector<UCHAR> initial = Pattern(256 * 512, 1);
    WriteWholeFile(disk, initial);
    _ISCSI_SSD_CACHE ssd = SsdCache(dir.path(), 4096, 16 * 4096, kPersistentWriteBack);
    std::string index = dir.file("ssdcache_0_0.idx");
    std::vector<UCHAR> written = Pattern(16 * 512, 70);

    // A real process is needed: destroying the unit in this one would close the cache in good
    // order, which is the other half of the test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes into the cache, then dies without closing anything.
        CachedUnit unit(disk, {}, ssd);
        ScopedSession session;
        bool ok = unit.initResult == 0 && WriteBlocks(unit.unit.get(), session, 32, written);
        // _exit runs no destructors, so the unit is never closed. The exit code is the only way to
        // tell the parent whether the write worked.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // The child must be gone before the files are opened again, or its hold on them would disturb
    // the steps below.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(initial, ReadWholeFile(disk));  // the write lives only in the cache
    EXPECT_GT(IndexEntries(index), 0u);

    // Another target naming the same files must not be served their blocks.
    {
        CachedUnit other(disk, {}, ssd, "iqn.2026-01.test:other");
        EXPECT_NE(0u, other.initResult);
    }
    {
        // The same default target name as in the child, so the blocks it left are taken over. LBA
        // 32 and 16 blocks are bytes 16384 to 24575, or cache blocks 4 and 5.
        CachedUnit unit(disk, {}, ssd);
        ASSERT_EQ(0u, unit.initResult);
        ScopedSession session;
        std::vector<UCHAR> got;
        ASSERT_TRUE(ReadBlocks(unit.unit.get(), session, 32, 16, &got));
        EXPECT_EQ(written, got);
    }
    std::vector<UCHAR> expected = initial;
    std::copy(written.begin(), written.end(), expected.begin() + 32 * 512);
    // The unit was closed at the end of the block above, which wrote the cached data to the disk
    // and left the index without entries.
    EXPECT_EQ(expected, ReadWholeFile(disk));
    EXPECT_EQ(0u, IndexEntries(index));
    CachedUnit again(disk, {}, ssd);
    EXPECT_EQ(0u, again.initResult);
}

TEST(SsdCacheFiles, SetUpFailsOnlyWhenTheCacheIsRequired)
{
    struct Case {
        const char* name;
        ULONG flags;
        bool required;
    };
    // Only the persistent write-back cache is required here, since its files may hold data that
    // the device lacks from an earlier run.
    const Case cases[] = {{"Optional", SSD_CACHE_WRITE_BACK, false},
                          {"Required", kPersistentWriteBack, true}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string disk = dir.file("disk.img");
        WriteWholeFile(disk, Pattern(64 * 512, 2));
        // A folder that does not exist, and files another unit holds.
        CachedUnit missing(disk, {}, SsdCache(dir.file("absent"), 4096, 8 * 4096, c.flags));
        // Stays open through the loop below, so the cache files remain taken when the second unit
        // asks for them.
        CachedUnit holder(disk, {}, SsdCache(dir.path(), 4096, 8 * 4096, kPersistentWriteBack));
        ASSERT_EQ(0u, holder.initResult) << c.name;
        CachedUnit second(disk, {}, SsdCache(dir.path(), 4096, 8 * 4096, c.flags));
        for (CachedUnit* unit : {&missing, &second}) {
            EXPECT_EQ(c.required, unit->initResult != 0) << c.name;
            if (c.required)
                continue;
            // Without its cache the unit writes straight to the device.
            ScopedSession session;
            std::vector<UCHAR> data = Pattern(512, 80);
            ASSERT_TRUE(WriteBlocks(unit->unit.get(), session, 60, data)) << c.name;
            // Read while the unit is still open, so the data must have reached the disk without a
            // flush on close.
            std::vector<UCHAR> file = ReadWholeFile(disk);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 60 * 512)) << c.name;
        }
    }
}

TEST(SsdCacheFiles, AnIndexMadeForOtherSettingsIsRefusedAndLeftAsItIs)
{
    TempDir dir;
    std::string disk = dir.file("disk.img");
    WriteWholeFile(disk, Pattern(64 * 512, 2));
    { CachedUnit first(disk, {}, SsdCache(dir.path(), 4096, 8 * 4096, kPersistentWriteBack)); }
    std::string index = dir.file("ssdcache_0_0.idx");
    // The first unit was closed at the end of its block, so this is the index at rest.
    std::vector<UCHAR> before = ReadWholeFile(index);
    // Sixteen blocks instead of eight, in the same folder and for the same target, so the size is
    // the only difference.
    CachedUnit resized(disk, {}, SsdCache(dir.path(), 4096, 16 * 4096, kPersistentWriteBack));
    EXPECT_NE(0u, resized.initResult);
    // A refusal must not alter the file: the index still belongs to the settings it was made with.
    EXPECT_EQ(before, ReadWholeFile(index));
}

}  // namespace
