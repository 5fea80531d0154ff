// The virtual-write client's copy-on-write store over a memory base: the
// client sees its own writes over the base, the base never changes, the
// quota refuses a write whole, kept stores come back at the next login and
// the others go, and a store is held by one session at a time.
#include "support/temp_dir.h"
#include "common/result_codes.h"
#include "plugins/snapshot_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TempDir = test_support::TempDir;

constexpr uint64_t kDevice = (1 << 20) + 1536;  // not a whole number of 4 KiB blocks

// The shared unit the store reads where the client has written nothing.
class MemoryBase : public ISnapshotImpl {
public:
    MemoryBase() : bytes(kDevice)
    {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        if (uint64_t(offset.QuadPart) + length > bytes.size()) return RC_WIN32_READ_FAULT;
        memcpy(buffer, bytes.data() + offset.QuadPart, length);
        return 0;
    }
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return VirtualRead(offset, length, buffer, 0);
    }
    int VirtualWrite(LARGE_INTEGER, ULONG, void*, ULONG) override
    {
        ++writes;  // the store must never write its base
        return -1;
    }
    std::vector<uint8_t> bytes;
    int writes = 0;
};

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(offset);
    return v;
}

std::vector<uint8_t> Fill(size_t length, uint8_t seed)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
}

class SnapshotStore : public ::testing::Test {
protected:
    std::unique_ptr<CSnapshot> Open(bool keep, LONGLONG quota = 0, ULONG blockSize = 4096, ULONG* rc = nullptr)
    {
        auto store = std::make_unique<CSnapshot>(&base);
        ULONG result = store->Initialize(kDevice, prefix.c_str(), blockSize, keep, quota);
        if (rc != nullptr) {
            *rc = result;
        } else {
            EXPECT_EQ(0u, result);
        }
        return result == 0 ? std::move(store) : nullptr;
    }
    std::vector<uint8_t> Read(CSnapshot* store, uint64_t offset, size_t length)
    {
        std::vector<uint8_t> out(length);
        EXPECT_EQ(0, store->VirtualRead(At(offset), static_cast<ULONG>(length), out.data()));
        return out;
    }
    std::vector<uint8_t> Base(uint64_t offset, size_t length)
    {
        return std::vector<uint8_t>(base.bytes.begin() + offset, base.bytes.begin() + offset + length);
    }

    TempDir dir;
    std::string prefix = dir.file("dump_7F000001");
    MemoryBase base;
};

TEST_F(SnapshotStore, ClientSeesItsWritesOverAnUnchangedBase)
{
    const std::vector<uint8_t> before = base.bytes;
    auto store = Open(false);
    // Unaligned, across three blocks: the parts of the blocks around it come
    // from the base.
    std::vector<uint8_t> data = Fill(9000, 5);
    ASSERT_EQ(0, store->VirtualWrite(At(4096 + 100), 9000, data.data()));
    std::vector<uint8_t> expected = Base(0, 20000);
    memcpy(expected.data() + 4196, data.data(), data.size());
    EXPECT_EQ(expected, Read(store.get(), 0, 20000));
    // The last, short block of the device.
    std::vector<uint8_t> tail = Fill(512, 9);
    ASSERT_EQ(0, store->VirtualWrite(At(kDevice - 512), 512, tail.data()));
    EXPECT_EQ(tail, Read(store.get(), kDevice - 512, 512));
    EXPECT_EQ(Base(kDevice - 1536, 1024), Read(store.get(), kDevice - 1536, 1024));
    EXPECT_EQ(4u * 4096, store->UsedBytes());

    std::vector<uint8_t> outside(512);
    EXPECT_EQ(RC_WIN32_INVALID_PARAMETER, store->VirtualWrite(At(kDevice - 511), 512, outside.data()));
    EXPECT_EQ(RC_WIN32_INVALID_PARAMETER, store->VirtualRead(At(kDevice), 1, outside.data()));
    EXPECT_EQ(before, base.bytes);
    EXPECT_EQ(0, base.writes);
}

TEST_F(SnapshotStore, QuotaRefusesAWriteWholeAndChangesNothing)
{
    auto store = Open(false, 3 * 4096);
    std::vector<uint8_t> first = Fill(2 * 4096, 1);
    ASSERT_EQ(0, store->VirtualWrite(At(0), 2 * 4096, first.data()));
    const std::vector<uint8_t> seen = Read(store.get(), 0, 64 * 1024);
    struct stat before;
    ASSERT_EQ(0, stat(store->FilePath().c_str(), &before));

    // Needs two new blocks where one is left: nothing of it is taken.
    std::vector<uint8_t> over = Fill(2 * 4096, 2);
    EXPECT_EQ(RC_WIN32_DISK_FULL, store->VirtualWrite(At(4096 * 4), 2 * 4096, over.data()));
    EXPECT_EQ(seen, Read(store.get(), 0, 64 * 1024));
    struct stat after;
    ASSERT_EQ(0, stat(store->FilePath().c_str(), &after));
    EXPECT_EQ(before.st_size, after.st_size);

    // Blocks the store holds are still written, and the last free block.
    std::vector<uint8_t> again = Fill(4096, 3);
    EXPECT_EQ(0, store->VirtualWrite(At(0), 4096, again.data()));
    EXPECT_EQ(0, store->VirtualWrite(At(4096 * 9), 4096, again.data()));
    EXPECT_EQ(RC_WIN32_DISK_FULL, store->VirtualWrite(At(4096 * 10), 1, again.data()));
    EXPECT_EQ(again, Read(store.get(), 4096 * 9, 4096));
    EXPECT_EQ(0, base.writes);
}

TEST_F(SnapshotStore, AKeptStoreComesBackAndAnotherStartsEmpty)
{
    std::vector<uint8_t> data = Fill(4096, 4);
    {
        auto kept = Open(true);
        ASSERT_EQ(0, kept->VirtualWrite(At(8192), 4096, data.data()));
        ASSERT_EQ(0, kept->Flush());
    }
    {
        auto again = Open(true);
        EXPECT_EQ(data, Read(again.get(), 8192, 4096));
        EXPECT_EQ(4096u, again->UsedBytes());
    }
    std::string path = prefix + ".cdp";
    {
        auto fresh = Open(false);
        EXPECT_EQ(Base(8192, 4096), Read(fresh.get(), 8192, 4096));
        EXPECT_EQ(0u, fresh->UsedBytes());
    }
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "a store that is not kept stays behind";
}

TEST_F(SnapshotStore, AWriteCutShortAtTheEndIsDroppedOnReopen)
{
    std::vector<uint8_t> data = Fill(4096, 6);
    std::string path;
    {
        auto kept = Open(true);
        ASSERT_EQ(0, kept->VirtualWrite(At(0), 4096, data.data()));
        ASSERT_EQ(0, kept->VirtualWrite(At(4096), 4096, data.data()));
        path = kept->FilePath();
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size - 5));  // the second slot's tag is cut
    auto again = Open(true);
    EXPECT_EQ(data, Read(again.get(), 0, 4096));
    EXPECT_EQ(Base(4096, 4096), Read(again.get(), 4096, 4096));
    std::vector<uint8_t> other = Fill(4096, 7);
    ASSERT_EQ(0, again->VirtualWrite(At(4096 * 3), 4096, other.data()));
    EXPECT_EQ(other, Read(again.get(), 4096 * 3, 4096));
    EXPECT_EQ(data, Read(again.get(), 0, 4096));
}

// A kept store cut short after a flush made its slots whole: refused as cut
// short, never opened with the lost blocks reading as the base. Slots
// written after the last flush may still be lost to a crash and are
// dropped as before.
struct CutCase {
    const char* name;
    bool flushAfterSecond;
    off_t (*cutTo)(off_t size);
    ULONG opened;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class KeptStoreCut : public SnapshotStore, public ::testing::WithParamInterface<CutCase> {};

TEST_P(KeptStoreCut, IsRefusedWhereItLostFlushedBlocks)
{
    const CutCase& c = GetParam();
    const std::vector<uint8_t> first = Fill(4096, 11), second = Fill(4096, 12);
    std::string path;
    {
        auto kept = Open(true);
        ASSERT_EQ(0, kept->VirtualWrite(At(0), 4096, first.data()));
        ASSERT_EQ(0, kept->Flush());
        ASSERT_EQ(0, kept->VirtualWrite(At(4096 * 5), 4096, second.data()));
        if (c.flushAfterSecond) {
            ASSERT_EQ(0, kept->Flush());
        }
        path = kept->FilePath();
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), c.cutTo(st.st_size)));
    ULONG rc = 0;
    auto again = Open(true, 0, 4096, &rc);
    EXPECT_EQ(c.opened, rc);
    if (again == nullptr) return;
    EXPECT_EQ(first, Read(again.get(), 0, 4096));
    EXPECT_EQ(Base(4096 * 5, 4096), Read(again.get(), 4096 * 5, 4096)) << "the slot written after the flush";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, KeptStoreCut,
    ::testing::Values(CutCase{"UnflushedSlotCut", false, [](off_t size) { return size - 4096 - 16; }, 0u},
                      CutCase{"FlushedSlotCut", true, [](off_t size) { return size - 4096 - 16; }, ULONG(ENODATA)},
                      CutCase{"FlushedSlotsCutToTheHeader", true, [](off_t) { return off_t(4096); }, ULONG(ENODATA)},
                      CutCase{"CutInsideTheHeader", false, [](off_t) { return off_t(2048); }, ULONG(ENODATA)},
                      CutCase{"FlushedTagCut", true, [](off_t size) { return size - 5; }, ULONG(ENODATA)}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Emptied (a snapshot reverted), the store forgets the slots its flushes
// counted: a store that then holds fewer opens.
TEST_F(SnapshotStore, ADiscardedStoreOpensWithTheSlotsItHoldsSince)
{
    const std::vector<uint8_t> data = Fill(4096, 13);
    {
        auto kept = Open(true);
        for (uint64_t block = 0; block < 4; ++block) ASSERT_EQ(0, kept->VirtualWrite(At(block * 4096), 4096, data.data()));
        ASSERT_EQ(0, kept->Flush());
        ASSERT_EQ(0, kept->Discard());
        ASSERT_EQ(0, kept->VirtualWrite(At(4096 * 7), 4096, data.data()));
        ASSERT_EQ(0, kept->Flush());
    }
    auto again = Open(true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(data, Read(again.get(), 4096 * 7, 4096));
    EXPECT_EQ(Base(0, 4096), Read(again.get(), 0, 4096));
}

// Cut while open: the blocks it lost fail to read, and no write (over a
// block it held, or of a new block) grows the file back, which would make
// the lost blocks read as zeros.
TEST_F(SnapshotStore, AStoreCutWhileOpenIsNotGrownBackByWrites)
{
    const std::vector<uint8_t> data = Fill(4096, 14);
    auto kept = Open(true);
    for (uint64_t block = 0; block < 3; ++block) ASSERT_EQ(0, kept->VirtualWrite(At(block * 4096), 4096, data.data()));
    ASSERT_EQ(0, truncate(kept->FilePath().c_str(), 4096));
    struct Attempt {
        const char* what;
        uint64_t offset;
    } attempts[] = {{"over the last block it held", 2 * 4096 + 512}, {"of a new block", 9 * 4096}};
    for (const Attempt& a : attempts) {
        EXPECT_EQ(RC_WIN32_WRITE_FAULT, kept->VirtualWrite(At(a.offset), 512, data.data())) << a.what;
        struct stat st;
        ASSERT_EQ(0, stat(kept->FilePath().c_str(), &st));
        EXPECT_EQ(4096, st.st_size) << a.what;
        std::vector<uint8_t> out(4096);
        EXPECT_EQ(RC_WIN32_READ_FAULT, kept->VirtualRead(At(0), 4096, out.data())) << "after a write " << a.what;
    }
}

TEST_F(SnapshotStore, OneSessionAtATimeAndBadSettingsRefused)
{
    auto held = Open(true);
    ULONG rc = 0;
    EXPECT_EQ(nullptr, Open(true, 0, 4096, &rc));
    EXPECT_EQ(static_cast<ULONG>(EBUSY), rc);
    held.reset();

    struct Bad {
        ULONG blockSize;
    } bad[] = {{0}, {1000}, {2u << 20}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.blockSize);
        EXPECT_EQ(nullptr, Open(true, 0, b.blockSize, &rc));
        EXPECT_EQ(static_cast<ULONG>(RC_WIN32_INVALID_PARAMETER), rc);
    }
    // A kept store made with another block size is not read as this one,
    // and stays as it was.
    struct stat before;
    ASSERT_EQ(0, stat((prefix + ".cdp").c_str(), &before));
    EXPECT_EQ(nullptr, Open(true, 0, 8192, &rc));
    EXPECT_EQ(static_cast<ULONG>(RC_WIN32_INVALID_PARAMETER), rc);
    struct stat after;
    ASSERT_EQ(0, stat((prefix + ".cdp").c_str(), &after));
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(0600u, after.st_mode & 0777);
}

TEST_F(SnapshotStore, ALinkInPlaceOfTheStoreIsNotFollowed)
{
    std::string victim = dir.file("victim");
    ASSERT_EQ(0, close(open(victim.c_str(), O_CREAT | O_WRONLY, 0600)));
    ASSERT_EQ(0, symlink(victim.c_str(), (prefix + ".cdp").c_str()));
    ULONG rc = 0;
    EXPECT_EQ(nullptr, Open(false, 0, 4096, &rc));
    EXPECT_EQ(static_cast<ULONG>(ELOOP), rc);
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

}  // namespace
