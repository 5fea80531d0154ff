// The CDP store over real files: every earlier time reads as it was, the
// journal comes back on reopen, a full journal drops the oldest history
// (those times are refused, later ones stay exact), and a damaged journal
// header is refused.
#include "support/temp_dir.h"
#include "platform/winfileobj.h"
#include "plugins/cdp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using TempDir = test_support::TempDir;

constexpr uint64_t kDisk = 8 << 20;

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(offset);
    return v;
}

struct Store {
    Store(const std::string& dir)
        : classFile((dir + "/vol.cls").c_str(), 0, 0), dataFile((dir + "/vol.cdp").c_str(), 0, 0),
          cdp(nullptr, &classFile, &dataFile)
    {
    }
    CWinFile classFile, dataFile;
    CCDP cdp;
};

std::vector<uint8_t> ReadAt(CCDP& cdp, uint64_t offset, uint32_t length, ULONGLONG time, int expect = 0)
{
    std::vector<uint8_t> out(length, 0xEE);
    EXPECT_EQ(expect, cdp.VirtualRead(At(offset), length, out.data(), time));
    return out;
}

// Times strictly between writes.
ULONGLONG Mark()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ULONGLONG t = CCDP::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return t;
}

TEST(CdpStore, EveryEarlierTimeReadsAsItWasAndSurvivesAReopen)
{
    TempDir dir;
    std::vector<std::vector<uint8_t>> states;  // the first 64 KiB at each mark
    std::vector<ULONGLONG> marks;
    {
        Store s(dir.path());
        ASSERT_EQ(0, s.cdp.Initialize(At(kDisk)));
        std::vector<uint8_t> disk(65536, 0);
        for (int i = 0; i < 6; ++i) {
            marks.push_back(Mark());
            states.push_back(disk);
            // Overlapping writes of several sizes.
            std::vector<uint8_t> data(4096 * (i + 1), static_cast<uint8_t>(0x10 + i));
            const uint64_t offset = 512 * (i * 7 % 20);
            ASSERT_EQ(0, s.cdp.VirtualWrite(At(offset), static_cast<ULONG>(data.size()), data.data()));
            std::copy(data.begin(), data.end(), disk.begin() + offset);
        }
        marks.push_back(CDP_TIME_NOW);
        states.push_back(disk);
        for (size_t i = 0; i < marks.size(); ++i)
            EXPECT_EQ(states[i], ReadAt(s.cdp, 0, 65536, marks[i])) << "mark " << i;
        ASSERT_EQ(0, s.cdp.Flush());
    }
    Store again(dir.path());
    ASSERT_EQ(0, again.cdp.Initialize(At(kDisk)));
    for (size_t i = 0; i < marks.size(); ++i)
        EXPECT_EQ(states[i], ReadAt(again.cdp, 0, 65536, marks[i])) << "mark " << i << " after reopen";
    std::vector<uint8_t> one(512);
    EXPECT_EQ(-ERANGE, again.cdp.VirtualWrite(At(kDisk - 511), 512, one.data()));
    EXPECT_EQ(-ERANGE, again.cdp.VirtualRead(At(kDisk), 1, one.data(), CDP_TIME_NOW));
}

TEST(CdpStore, AFullJournalDropsTheOldestHistory)
{
    TempDir dir;
    CdpSetJournalCapacity(1 << 20);
    Store s(dir.path());
    ASSERT_EQ(0, s.cdp.Initialize(At(kDisk)));
    CdpSetJournalCapacity(0);
    const ULONGLONG start = Mark();
    std::vector<uint8_t> block(65536);
    ULONGLONG lastMark = 0;
    std::vector<uint8_t> atLastMark;
    // 40 x 64 KiB of history does not fit in 1 MiB: the ring wraps.
    for (int i = 0; i < 40; ++i) {
        if (i == 35) {
            lastMark = Mark();
            atLastMark = ReadAt(s.cdp, 0, 65536 * 8, CDP_TIME_NOW);
        }
        std::fill(block.begin(), block.end(), static_cast<uint8_t>(i + 1));
        ASSERT_EQ(0, s.cdp.VirtualWrite(At(65536 * (i % 8)), 65536, block.data()));
    }
    EXPECT_GT(s.cdp.HistoryStart(), start);
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(-ENODATA, s.cdp.VirtualRead(At(0), 512, buffer.data(), start));
    EXPECT_EQ(atLastMark, ReadAt(s.cdp, 0, 65536 * 8, lastMark));
    struct stat st;
    ASSERT_EQ(0, stat((dir.path() + "/vol.cls").c_str(), &st));
    EXPECT_LE(st.st_size, (1 << 20) + 4096);

    // The wrapped ring is found again.
    Store again(dir.path());
    ASSERT_EQ(0, again.cdp.Initialize(At(kDisk)));
    EXPECT_EQ(atLastMark, ReadAt(again.cdp, 0, 65536 * 8, lastMark));
    EXPECT_EQ(-ENODATA, again.cdp.VirtualRead(At(0), 512, buffer.data(), start));
}

// A ring that wraps while records of the lap before still lie past the
// head: those go first, and a time whose history was written over is
// refused, never read from another record's bytes.
TEST(CdpStore, AWrapDropsTheRecordsPastTheHeadFirst)
{
    TempDir dir;
    CdpSetJournalCapacity(1 << 20);
    Store s(dir.path());
    ASSERT_EQ(0, s.cdp.Initialize(At(kDisk)));
    CdpSetJournalCapacity(0);
    std::vector<uint8_t> small(65536);
    for (int i = 0; i < 15; ++i) {  // 15 records of 64 KiB nearly fill the ring
        std::fill(small.begin(), small.end(), static_cast<uint8_t>(i + 1));
        ASSERT_EQ(0, s.cdp.VirtualWrite(At(65536 * i), 65536, small.data()));
    }
    const ULONGLONG beforeLap = Mark();
    // Three 400 KiB records: the first and the third wrap to the ring's start.
    std::vector<uint8_t> large(400 << 10);
    const uint64_t offsets[] = {0, 1 << 20, 0};
    ULONGLONG beforeLast = 0;
    std::vector<uint8_t> atBeforeLast;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) {
            beforeLast = Mark();
            atBeforeLast = ReadAt(s.cdp, 0, 2 << 20, CDP_TIME_NOW);
        }
        std::fill(large.begin(), large.end(), static_cast<uint8_t>(0xA0 + i));
        ASSERT_EQ(0, s.cdp.VirtualWrite(At(offsets[i]), static_cast<ULONG>(large.size()), large.data()));
    }
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(-ENODATA, s.cdp.VirtualRead(At(0), 512, buffer.data(), beforeLap));
    EXPECT_EQ(atBeforeLast, ReadAt(s.cdp, 0, 2 << 20, beforeLast));

    Store again(dir.path());
    ASSERT_EQ(0, again.cdp.Initialize(At(kDisk)));
    EXPECT_EQ(-ENODATA, again.cdp.VirtualRead(At(0), 512, buffer.data(), beforeLap));
    EXPECT_EQ(atBeforeLast, ReadAt(again.cdp, 0, 2 << 20, beforeLast));
}

TEST(CdpStore, ADamagedJournalIsRefused)
{
    TempDir dir;
    {
        Store s(dir.path());
        ASSERT_EQ(0, s.cdp.Initialize(At(kDisk)));
    }
    {
        std::fstream f(dir.path() + "/vol.cls", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(9);
        f.put('\x7f');
    }
    Store again(dir.path());
    EXPECT_EQ(-EINVAL, again.cdp.Initialize(At(kDisk)));
}

}  // namespace
