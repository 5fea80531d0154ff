// The member journal of a software RAID set: its file, recording, replay and
// thread; and a set whose member missed writes, at run time and across a
// restart.
#include "test_raid_fixture.h"

#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace {

// An array that serves reads with zeros and remembers what it was asked.
class RecordingArray : public IStorageImpl {
public:
    int VirtualRead(LARGE_INTEGER, ULONG length, void* buffer) override
    {
        memset(buffer, 0, length);
        return 0;
    }
    int VirtualWrite(LARGE_INTEGER, ULONG, void*) override { return 0; }
    // The request is listed before the failure check, so a refused write shows in the list too.
    // That is how a retried replay can be seen as the same range twice.
    int WritePartner(LARGE_INTEGER offset, ULONG length, void*) override
    {
        std::lock_guard<std::mutex> hold(lock);
        replayed.emplace_back(offset.QuadPart, length);
        if (failWrites > 0) {
            --failWrites;
            return 29;
        }
        return 0;
    }
    int EnableDevice(ULONG enable, void*) override
    {
        std::lock_guard<std::mutex> hold(lock);
        enables.push_back(enable);
        return 0;
    }
    // Hands out a copy taken under the lock, because the journal's thread may still be adding
    // entries while the test compares.
    std::vector<std::pair<LONGLONG, ULONG>> Replayed()
    {
        std::lock_guard<std::mutex> hold(lock);
        return replayed;
    }
    std::vector<ULONG> Enables()
    {
        std::lock_guard<std::mutex> hold(lock);
        return enables;
    }

    std::mutex lock;
    std::vector<std::pair<LONGLONG, ULONG>> replayed;
    std::vector<ULONG> enables;
    // How many of the next WritePartner calls fail; each failure takes one off, so 1 means fail
    // once and then work.
    int failWrites = 0;
};

// A member that is only ever asked whether it is there.
class SwitchMember : public IDeviceImpl {
public:
    // Atomic because the test flips it while the journal's thread may be asking CheckStatus.
    std::atomic<bool> away{false};
    int CheckStatus() override { return away.load() ? -1 : 0; }
    LONGLONG GetCapacity() override { return kMemberBytes; }
    int GetHardSerial(BYTE* serial) override
    {
        memset(serial, 0x5A, 8);
        return 0;
    }
    int SetHardSerial(BYTE*) override { return -1; }
    // Reads and writes are refused, so a replay can only succeed by going through the array's
    // WritePartner and not straight to the member.
    int DeviceRead(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }
    int DeviceWrite(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }
};

LARGE_INTEGER At(LONGLONG value)
{
    LARGE_INTEGER at;
    at.QuadPart = value;
    return at;
}

// The journal keeps plain pointers to the array and the member. Both are declared before it, so
// they are destroyed after it and outlive its thread.
class RaidJournal : public ::testing::Test {
protected:
    TempDir dir{"raid-journal"};
    RecordingArray array;
    SwitchMember member;
    std::unique_ptr<CRaidFailoverHelper> journal =
        std::make_unique<CRaidFailoverHelper>(&array, &member);

    std::string Name() const { return dir.file("member"); }
    std::string Path() const { return Name() + ".lck"; }
    // Takes the name without the ".lck" suffix, which the journal adds itself. The name is widened
    // one char at a time, which is right for ASCII paths only.
    int Open(ULONG blockSize = 4096)
    {
        std::string name = Name();
        std::u16string wide(name.begin(), name.end());
        return journal->Initialize(At(kMemberBytes), wide.c_str(), blockSize);
    }
    // Gives -1 when the file cannot be examined, so a missing journal is not taken for an empty
    // one.
    LONGLONG FileSize() const
    {
        struct stat st {};
        return ::stat(Path().c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(RaidJournal, AFreshJournalHasItsHeaderAndNoRecords)
{
    ASSERT_EQ(Open(), 0);
    // The header has the first 64 KiB to itself; records are appended from 0x10000 on, so this
    // size means there are none.
    EXPECT_EQ(FileSize(), 0x10000);
    std::vector<UCHAR> head = ReadFileBytes(Path(), 0, 16);
    RAID_JOURNAL_HEADER header;
    memcpy(&header, head.data(), sizeof(header));
    EXPECT_EQ(header.JournalVersion, 256u);
    EXPECT_EQ(memcmp(header.JournalTag, RAID_JOURNAL_TAG, 8), 0);
    EXPECT_EQ(header.JournalBlockSize, 4096u);
    EXPECT_EQ(journal->GetNodeStatus(), RAID_NODE_IN_SERVICE);
    EXPECT_FALSE(journal->IsDataDrity());
}

TEST_F(RaidJournal, AnExistingHeaderGivesTheBlockSizeOnlyWhenItIsUsable)
{
    // Each pair is the stored size and the size in use after opening with 4096. 8192 is kept over
    // the caller's value, while 0, 1000 and 16 MiB give way to it. The tag is left zero in all
    // four, so a blank tag does not stop a usable size from being taken.
    const std::pair<ULONG, ULONG> cases[] = {{1000, 4096}, {0, 4096}, {8192, 8192}, {0x1000000, 4096}};
    for (const auto& [stored, expected] : cases) {
        RAID_JOURNAL_HEADER header{RAID_JOURNAL_VERSION, {}, stored};
        MakeMemberFile(Path(), 0x10000);
        WriteFileBytes(Path(), 0, &header, sizeof(header));
        journal = std::make_unique<CRaidFailoverHelper>(&array, &member);
        ASSERT_EQ(Open(4096), 0);
        EXPECT_EQ(journal->GetBlockSize(), expected) << stored;
    }
}

TEST_F(RaidJournal, MarksAreWidenedToWholeBlocks)
{
    ASSERT_EQ(Open(), 0);
    // Bytes 1000 to 1099 lie inside block 0, so the mark costs one 12-byte record.
    ASSERT_EQ(journal->FailoverWriteMark(0, At(1000), 100), 0);
    EXPECT_EQ(FileSize(), 0x10000 + 12);
    std::vector<UCHAR> record = ReadFileBytes(Path(), 0x10000, 12);
    const UCHAR expected[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(record.data(), expected, 12), 0);
    // A row of two 64 KiB chunks is 32 blocks.
    ASSERT_EQ(journal->FailoverWriteMark(0, At(0), 0x20000), 0);
    // 0x20000 / 4096 is 32 records of 12 bytes, 384 in all. Block 0 was marked above and is
    // recorded again: marking appends and does not look for duplicates.
    EXPECT_EQ(FileSize(), 0x10000 + 12 + 384);
    // This entry point does no widening: offset 100 is not a multiple of 4096, so it is refused.
    EXPECT_EQ(journal->WriteMarkAlign(0, At(100), 4096), -1);
    // A block number its record cannot hold would name another block.
    EXPECT_NE(journal->FailoverWriteMark(0, At(0x100000000000LL), 4096), 0);
    // The mark just refused was for block 0x100000000000 / 4096 = 2^32, one more than 32 bits can
    // hold. The earlier marks still stand.
    EXPECT_TRUE(journal->IsDataDrity());
}

TEST_F(RaidJournal, ReplayJoinsRunsOfBlocksUpTo128KiB)
{
    struct Case {
        std::vector<ULONG> blocks;
        std::vector<std::pair<LONGLONG, ULONG>> ranges;
    };
    // Blocks 5 and 7 stay two writes, because joining them would also write block 6, which was not
    // marked. Blocks 0 to 40 are 41 blocks: 32 fill the first 128 KiB write and the other 9 go in
    // a second.
    const Case cases[] = {
        {{}, {}},
        {{5, 7}, {{5 * 4096, 4096}, {7 * 4096, 4096}}},
        {{}, {{0, 0x20000}, {0x20000, 9 * 4096}}},  // blocks 0 to 40
    };
    int index = 0;
    for (Case c : cases) {
        if (index == 2)
            for (ULONG b = 0; b <= 40; ++b)
                c.blocks.push_back(b);
        // The previous case's journal is closed before its file is removed, so each case starts
        // with an empty record area.
        journal = std::make_unique<CRaidFailoverHelper>(&array, &member);
        ::unlink(Path().c_str());
        ASSERT_EQ(Open(), 0);
        for (ULONG block : c.blocks)
            ASSERT_EQ(journal->FailoverWriteMark(0, At(static_cast<LONGLONG>(block) * 4096), 4096), 0);
        array.replayed.clear();
        // With nothing recorded this still succeeds, and the array sees no write.
        EXPECT_EQ(journal->CommitToParent(), 0);
        EXPECT_EQ(array.Replayed(), c.ranges) << index;
        EXPECT_FALSE(journal->IsDataDrity());
        ++index;
    }
}

// Records may be dropped only once the array has taken their data. After the refused write the
// journal stays dirty, and the second commit sends block 2 (offset 8192) again.
TEST_F(RaidJournal, AFailedReplayIsTakenAgain)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(journal->FailoverWriteMark(0, At(8192), 4096), 0);
    array.failWrites = 1;
    EXPECT_NE(journal->CommitToParent(), 0);
    EXPECT_TRUE(journal->IsDataDrity());
    EXPECT_EQ(journal->CommitToParent(), 0);
    const std::vector<std::pair<LONGLONG, ULONG>> twice = {{8192, 4096}, {8192, 4096}};
    EXPECT_EQ(array.Replayed(), twice);
    EXPECT_FALSE(journal->IsDataDrity());
}

TEST_F(RaidJournal, TheThreadTakesTheMemberAwayAndGivesItBackReplayed)
{
    ASSERT_EQ(Open(), 0);
    // Wakes the thread and looks again every 10 ms, for about 4 seconds at most. It returns the
    // last status seen, so a timeout shows up as a failed comparison in the caller.
    auto settle = [&](ULONG status) {
        for (int round = 0; round < 400 && journal->GetNodeStatus() != status; ++round) {
            journal->WakeUp();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return journal->GetNodeStatus();
    };
    member.away = true;
    EXPECT_EQ(settle(RAID_NODE_AWAY), RAID_NODE_AWAY);
    // Recorded while the member is away. The three blocks come back as one joined write of 12288
    // bytes when it returns.
    ASSERT_EQ(journal->FailoverWriteMark(0, At(0), 3 * 4096), 0);
    member.away = false;
    EXPECT_EQ(settle(RAID_NODE_IN_SERVICE), RAID_NODE_IN_SERVICE);
    const std::vector<std::pair<LONGLONG, ULONG>> replay = {{0, 3 * 4096}};
    EXPECT_EQ(array.Replayed(), replay);
    // One disable and one enable, although the thread was woken many times: the array is told of
    // changes, not of every check.
    const std::vector<ULONG> enables = {0, 1};
    EXPECT_EQ(array.Enables(), enables);
    // The records are cut off after the replay and only the header area remains.
    EXPECT_EQ(FileSize(), 0x10000);
}

// --- a set whose member missed writes ----------------------------------------------------

class RaidJournalReplay : public RaidFixture {};

TEST_F(RaidJournalReplay, WritesMissedWhileAwayReachTheMemberWhenItReturns)
{
    MakeMembers(3);
    auto set = CreateSet(RAID_TYPE_PARITY);
    std::vector<UCHAR> before = Pattern(256 * 1024, 41);
    ASSERT_EQ(WriteAt(*set, 0, before), 0);
    members[2]->SetAway(true);
    ULONG detail = 0;
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRaidStatus(&detail) == RAID_STATUS_DEGRADED; }));
    std::vector<UCHAR> after = Pattern(100 * 1024, 42);
    // Bytes 5000 to 107399 begin and end inside a row, so the missed writes include partly covered
    // rows as well as whole ones.
    ASSERT_EQ(WriteAt(*set, 5000, after), 0);
    EXPECT_TRUE(set->GetJournal(2)->IsDataDrity());
    members[2]->SetAway(false);
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRaidStatus(&detail) == RAID_STATUS_NORMAL; }));
    EXPECT_FALSE(set->GetJournal(2)->IsDataDrity());
    // Member 2 holds the writes it missed: without member 0 they still read.
    std::vector<UCHAR> expected = before;
    memcpy(expected.data() + 5000, after.data(), after.size());
    // Member 0's chunks must now be worked out from members 1 and 2, so any old chunk left on
    // member 2 would spoil the result.
    members[0]->SetAway(true);
    std::vector<UCHAR> back(expected.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, expected);
}

TEST_F(RaidJournalReplay, ACrashWhileAMemberIsAwayIsReplayedAtTheNextStart)
{
    MakeMembers(3);
    std::vector<UCHAR> before = Pattern(256 * 1024, 51);
    std::vector<UCHAR> after = Pattern(64 * 1024, 52);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*set, 0, before), 0);
        members[1]->SetAway(true);
        // The member fails the write itself: it is taken away and the row
        // recorded in its journal.
        ASSERT_EQ(WriteAt(*set, 32 * 1024, after), 0);
        EXPECT_TRUE(set->GetJournal(1)->IsDataDrity());
    }  // the service ends here, member 1 still away
    OpenMembers(3);  // member 1 is back, holding the old rows
    auto set = OpenSet();
    std::vector<UCHAR> expected = before;
    memcpy(expected.data() + 32 * 1024, after.data(), after.size());
    // Before any journal round, member 1 is left out of every read.
    ULONG detail = 0;
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    // The detail is a bit mask with one bit per member, so member 1 alone gives 2.
    EXPECT_EQ(detail, 1u << 1);
    std::vector<UCHAR> back(expected.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, expected);
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRaidStatus(&detail) == RAID_STATUS_NORMAL; }));
    // With member 2 gone, reads depend on member 1, which shows that the replay really brought its
    // old rows up to date.
    members[2]->SetAway(true);
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, expected);
}

TEST_F(RaidJournalReplay, AMemberThatNeedsARebuildIsRebuiltWhenItAnswersAgain)
{
    MakeMembers(3);
    std::vector<UCHAR> before = Pattern(128 * 1024, 61);
    std::vector<UCHAR> after = Pattern(128 * 1024, 62);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*set, 0, before), 0);
    }
    OpenMembers(3);
    // Not there when the set opens: its metadata cannot be read, so its
    // journal cannot vouch for it.
    members[1]->SetAway(true);
    auto set = OpenSet();
    ULONG detail = 0;
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    // The write below has to come after the journal has noticed the absence, so that member 1
    // misses it and still holds the old pattern.
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetJournal(1)->GetNodeStatus() == RAID_NODE_AWAY; }));
    ASSERT_EQ(WriteAt(*set, 0, after), 0);
    members[1]->SetAway(false);
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRebuildProgress() == 100; }));
    EXPECT_EQ(WaitForRebuild(*set), RAID_STATUS_NORMAL);
    // Reads now need member 1. If it had been let back in without a rebuild, its old rows would
    // give something other than the second pattern.
    members[0]->SetAway(true);
    std::vector<UCHAR> back(after.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, after) << "member 1 holds the rebuilt rows";
}

TEST_F(RaidJournalReplay, AMemberBackOnABlankDiskIsRebuiltNotReplayed)
{
    MakeMembers(3);
    std::vector<UCHAR> data = Pattern(128 * 1024, 63);
    auto set = CreateSet(RAID_TYPE_PARITY);
    ASSERT_EQ(WriteAt(*set, 0, data), 0);
    members[1]->SetAway(true);
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetJournal(1)->GetNodeStatus() == RAID_NODE_AWAY; }));
    // One full row: two data chunks, the third member holding parity. It is the only row written
    // while member 1 is away.
    std::vector<UCHAR> row = Pattern(kStripe * 2, 64);
    ASSERT_EQ(WriteAt(*set, 0, row), 0);
    memcpy(data.data(), row.data(), row.size());
    // Its disk was replaced while it was away: the journal holds one row,
    // the member lacks them all.
    MakeMemberFile(MemberPath(1), kMemberBytes);
    members[1]->SetAway(false);
    // A replay would restore just that row and leave the other 15 of the 16 rows blank on member
    // 1, so waiting for the rebuild is what tells the two apart.
    ASSERT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRebuildProgress() == 100; }));
    EXPECT_EQ(WaitForRebuild(*set), RAID_STATUS_NORMAL);
    members[0]->SetAway(true);
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
