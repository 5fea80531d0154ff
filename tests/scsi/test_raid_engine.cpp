// Software RAID set over member files: geometry and metadata, data through
// every layout, degraded service, rebuild and restripe.
#include "test_raid_fixture.h"

#include <cstring>

namespace {

// --- geometry and set-up ------------------------------------------------------------

TEST(RaidGeometry, GigabyteMembersWithSixtyFourKiBStripes)
{
    // A member gives up 0x30000 bytes before its data, 0x10000 of them for the map: 0x40000000 -
    // 0x30000 = 0x3FFD0000. One of three chunks in a row is parity, so the capacity is twice that,
    // 0x7FFA0000.
    RaidGeometry geometry;
    ASSERT_TRUE(ComputeRaidGeometry(0x40000000, 0x10000, 3, &geometry));
    EXPECT_EQ(geometry.mapSize, 0x10000u);
    EXPECT_EQ(geometry.memberDataSize, 0x3FFD0000);
    EXPECT_EQ(geometry.capacity, 0x7FFA0000);
    // Rows 0..3 of three members keep their parity on members 0, 2, 1, 0.
    const ULONG row = 2 * 0x10000;
    // A row holds two data chunks, so row r begins at logical byte r * 0x20000. The parity steps
    // down one member per row and wraps, which brings row 3 back to member 0.
    const ULONG expected[] = {0, 2, 1, 0};
    for (ULONG r = 0; r < 4; ++r)
        EXPECT_EQ(RaidParityMember(static_cast<LONGLONG>(r) * row, 0x10000, 3), expected[r]) << r;
}

TEST(RaidGeometry, UnusableStripesAndTinyMembersAreRefused)
{
    RaidGeometry geometry;
    // Zero, a size that is no multiple of 512, and 2 MiB, which is larger than the whole member of
    // 0x130000 bytes.
    for (ULONG stripe : {0u, 100u, 0x200000u})
        EXPECT_FALSE(ComputeRaidGeometry(kMemberBytes, stripe, 3, &geometry)) << stripe;
    // 0x30000 is exactly where the data would start, so not one stripe fits.
    EXPECT_FALSE(ComputeRaidGeometry(0x30000, kStripe, 3, &geometry));
}

class RaidSetUp : public RaidFixture {};

TEST_F(RaidSetUp, BadGeometryIsRefused)
{
    MakeMembers(3);
    auto zeroStripe = NewSet();
    // The last argument is 1 to create a set and 0 to open a stored one. Unusable geometry answers
    // -2, while a set with no members at all answers -1.
    EXPECT_EQ(zeroStripe->Initialize(0, RAID_TYPE_PARITY, 0, 1), -2);
    auto oddStripe = NewSet();
    EXPECT_EQ(oddStripe->Initialize(1000, RAID_TYPE_PARITY, 0, 1), -2);
    auto none = std::make_unique<CSoftRaid>(const_cast<char*>("t"), nullptr, 0);
    EXPECT_EQ(none->Initialize(kStripe, RAID_TYPE_PARITY, 0, 1), -1);
    // The same device twice would overwrite its own chunks.
    IDeviceImpl* twice[] = {members[0].get(), members[1].get(), members[0].get()};
    CSoftRaid duplicate(const_cast<char*>("t"), twice, 3);
    EXPECT_EQ(duplicate.Initialize(kStripe, RAID_TYPE_PARITY, 0, 1), -2);

    MakeMembers(3, 0x30000);  // nothing left for data
    auto tiny = NewSet();
    EXPECT_EQ(tiny->Initialize(kStripe, RAID_TYPE_PARITY, 0, 1), -2);
}

TEST_F(RaidSetUp, CreatedMetadataIsWrittenToEveryMember)
{
    MakeMembers(3);
    auto set = CreateSet(RAID_TYPE_PARITY);
    // With one member's worth of space going to parity, three members of 1 MiB data each give 2
    // MiB.
    EXPECT_EQ(set->GetCapacity(), 2 * (kMemberBytes - kMemberDataStart));
    BYTE serial[8];
    set->GetHardSerial(serial);
    // The serial fills all 8 bytes with no terminator, so it is compared by length and not as a
    // string.
    EXPECT_EQ(memcmp(serial, "MORVANTO", 8), 0);
    for (size_t i = 0; i < 3; ++i) {
        // The block is read from the member's file and not through the set, so the check covers
        // what is really stored. It is copied into the header to avoid reading a struct out of a
        // byte buffer.
        std::vector<UCHAR> block = ReadFileBytes(MemberPath(i), 0, 512);
        RAID_HEADER header;
        memcpy(&header, block.data(), sizeof(header));
        EXPECT_EQ(header.Version, 1);
        EXPECT_EQ(header.RaidType, RAID_TYPE_PARITY);
        EXPECT_EQ(header.MemberCount, 3);
        EXPECT_EQ(header.StripeSize, kStripe);
        EXPECT_STREQ(reinterpret_cast<const char*>(header.Signature), "MORVANTO RAID5");
        // The fixture gives member i the seed i + 1, and the first serial byte is the seed times
        // 16: 16, 32 and 48 for the three members.
        EXPECT_EQ(block[RAID_MEMBER_SERIAL_OFFSET], (i + 1) * 16);
        EXPECT_EQ(block[510], 0x55);
        EXPECT_EQ(block[511], 0xAA);
        // The device array lists every member's serial in order.
        std::vector<UCHAR> devices = ReadFileBytes(MemberPath(i), RAID_DEVICE_ARRAY_OFFSET, 24);
        for (size_t m = 0; m < 3; ++m)
            EXPECT_EQ(devices[8 * m], (m + 1) * 16);
    }
}

TEST_F(RaidSetUp, OpeningChecksSignatureAndMemberCount)
{
    MakeMembers(3);
    // The returned set is dropped at the end of this statement. It has to be gone before
    // OpenMembers destroys the member objects it was built over, and the resets further down keep
    // the same order.
    CreateSet(RAID_TYPE_PARITY);
    // One member short of the stored count: the last position is missing.
    OpenMembers(2);
    int rc = 0;
    auto shortSet = OpenSet(&rc);
    EXPECT_EQ(rc, 0);
    int first = 0, second = 0;
    ULONG detail = 0;
    EXPECT_EQ(shortSet->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    shortSet.reset();
    OpenMembers(1);
    auto tooShort = OpenSet(&rc);
    // With one member of three present, two chunks of each row are missing and single parity can
    // restore only one, so opening fails and does not merely degrade.
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(tooShort->GetRaidStatus(&detail), RAID_STATUS_FAILED);
    tooShort.reset();

    // Every member agreeing on a foreign signature.
    for (size_t i = 0; i < 3; ++i)
        WriteFileBytes(MemberPath(i), 8, "FOREIGN", 8);
    OpenMembers(3);
    auto foreign = OpenSet(&rc);
    EXPECT_EQ(rc, -3);
    foreign->GetFailedDeviceNumber(&first, &second);
    // The members agree with each other, so none of them is singled out as failed. The variable
    // still holds 0 from its declaration unless the call writes it, so -1 is a real answer.
    EXPECT_EQ(first, -1);
}

// --- data through every layout --------------------------------------------------------

struct LayoutCase {
    const char* name;
    UCHAR type;
    size_t members;
    // False only for plain striping. The tests below use it to choose between expecting the data
    // back and expecting an error.
    bool redundant;  // survives one member away
};

class RaidLayouts : public RaidFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RaidLayouts, ReadsBackWhatWasWritten)
{
    const LayoutCase& c = GetParam();
    MakeMembers(c.members);
    auto set = CreateSet(c.type);
    ASSERT_GT(set->GetCapacity(), 0);
    // Whole rows, a 512-byte write into the middle of a row, and a range
    // across row boundaries.
    std::vector<UCHAR> rows = Pattern(64 * 1024, 1);
    std::vector<UCHAR> small = Pattern(512, 2);
    // Neither 100000 nor 20000 is a multiple of 512, so both ends of this write are unaligned.
    // With three parity members a row holds 8192 data bytes, and bytes 100000 to 119999 touch rows
    // 12 to 14.
    std::vector<UCHAR> across = Pattern(20000, 3);
    ASSERT_EQ(WriteAt(*set, 0, rows), 0);
    ASSERT_EQ(WriteAt(*set, 1536, small), 0);
    ASSERT_EQ(WriteAt(*set, 100000, across), 0);
    // The small write lies inside the first chunk, from 1536 to 2047. The bytes around it must
    // keep the first pattern, so the expected data is that pattern with only those 512 bytes
    // replaced.
    std::vector<UCHAR> expected = rows;
    memcpy(expected.data() + 1536, small.data(), small.size());
    std::vector<UCHAR> back(expected.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, expected);
    std::vector<UCHAR> backAcross(across.size());
    ASSERT_EQ(ReadAt(*set, 100000, backAcross), 0);
    EXPECT_EQ(backAcross, across);

    // Past the capacity nothing is served.
    std::vector<UCHAR> tail(1024);
    // The range starts 512 bytes before the end and is 1024 long, so its first half would fit. The
    // request must fail as a whole and not be cut short.
    EXPECT_NE(ReadAt(*set, set->GetCapacity() - 512, tail), 0);
    EXPECT_NE(WriteAt(*set, set->GetCapacity() - 512, tail), 0);
}

TEST_P(RaidLayouts, OneMemberAwayReadsTheOriginalDataOrFails)
{
    const LayoutCase& c = GetParam();
    MakeMembers(c.members);
    auto set = CreateSet(c.type);
    std::vector<UCHAR> data = Pattern(96 * 1024, 7);
    ASSERT_EQ(WriteAt(*set, 4096, data), 0);
    // Taken away only after the write has finished, so the data is complete on the members and the
    // read has to work around the gap.
    members[1]->SetAway(true);
    std::vector<UCHAR> back(data.size());
    const int rc = ReadAt(*set, 4096, back);
    if (!c.redundant) {
        // Part of the range lives only on the missing member and nothing can recompute it, so an
        // error is the one right answer and the degraded writes below do not apply.
        EXPECT_NE(rc, 0);  // never data that is not there
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back, data);
    // Writes while degraded are kept too.
    std::vector<UCHAR> later = Pattern(12 * 1024, 8);
    // This range lies past the first write, which ends at byte 102400, so reading it back proves
    // the degraded write itself and not older data.
    ASSERT_EQ(WriteAt(*set, 200000, later), 0);
    std::vector<UCHAR> laterBack(later.size());
    ASSERT_EQ(ReadAt(*set, 200000, laterBack), 0);
    EXPECT_EQ(laterBack, later);
    ULONG detail = 0;
    if (c.type != RAID_TYPE_MIRROR) {
        EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
        // The detail is a bit mask by member position: member 1 away gives the value 2. For a
        // mirror only the status is checked.
        EXPECT_EQ(detail, 1u << 1);
    } else {
        EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    }
}

TEST_P(RaidLayouts, AMemberAnsweringReadsShortIsNeverReadAsData)
{
    const LayoutCase& c = GetParam();
    MakeMembers(c.members);
    auto set = CreateSet(c.type);
    std::vector<UCHAR> data = Pattern(96 * 1024, 9);
    ASSERT_EQ(WriteAt(*set, 4096, data), 0);
    // The member still reports success but transfers half the bytes and fills the rest with 0xEE.
    // The set can notice this only by comparing the transferred count with the length it asked
    // for.
    members[1]->SetShortReads(true);
    std::vector<UCHAR> back(data.size());
    const int rc = ReadAt(*set, 4096, back);
    if (c.redundant) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(back, data);
    } else {
        EXPECT_NE(rc, 0);
    }
    for (auto& member : members) member->SetShortReads(true);
    // With no member answering in full there is nothing left to rebuild from, so even the
    // redundant layouts must report an error.
    EXPECT_NE(ReadAt(*set, 4096, back), 0) << "every member short: the read fails";
}

// The lambda puts the case name into the test name, so a failure shows the layout, as in
// ReadsBackWhatWasWritten/Parity. Four parity members make rows of three data chunks, 12288 bytes,
// which catches arithmetic that works only for powers of two.
INSTANTIATE_TEST_SUITE_P(
    Levels, RaidLayouts,
    ::testing::Values(LayoutCase{"Parity", RAID_TYPE_PARITY, 3, true},
                      LayoutCase{"ParityFourMembers", RAID_TYPE_PARITY, 4, true},
                      LayoutCase{"ParityTolerant", RAID_TYPE_PARITY_TOLERANT, 4, true},
                      LayoutCase{"Mirror", RAID_TYPE_MIRROR, 2, true},
                      LayoutCase{"Stripe", RAID_TYPE_STRIPE, 3, false}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// --- the parity layout on the members ---------------------------------------------------

class RaidParity : public RaidFixture {};

TEST_F(RaidParity, RowsRotateTheirParityAcrossMembers)
{
    MakeMembers(3);
    auto set = CreateSet(RAID_TYPE_PARITY);
    std::vector<UCHAR> data = Pattern(2 * 2 * kStripe, 11);  // rows 0 and 1
    ASSERT_EQ(WriteAt(*set, 0, data), 0);
    // Reads one chunk straight from a member's file, past the set. Row 1, for example, begins at
    // 0x30000 + 4096 = 0x31000 on every member.
    auto chunk = [&](size_t member, ULONG row) {
        return ReadFileBytes(MemberPath(member), kMemberDataStart + row * kStripe, kStripe);
    };
    // Cuts logical chunk number index out of the written data; chunks 0 and 1 belong to row 0,
    // chunks 2 and 3 to row 1.
    auto part = [&](size_t index) {
        return std::vector<UCHAR>(data.begin() + index * kStripe, data.begin() + (index + 1) * kStripe);
    };
    // Row 0: parity on member 0, data on 1 and 2. Row 1: parity on 2, data
    // on 0 and 1.
    EXPECT_EQ(chunk(1, 0), part(0));
    EXPECT_EQ(chunk(2, 0), part(1));
    EXPECT_EQ(chunk(0, 1), part(2));
    EXPECT_EQ(chunk(1, 1), part(3));
    std::vector<UCHAR> parity0 = chunk(0, 0), parity1 = chunk(2, 1);
    for (ULONG i = 0; i < kStripe; ++i) {
        // Parity is the XOR of the row's two data chunks, which lie one stripe apart in the
        // logical data. ASSERT stops at the first wrong byte instead of reporting thousands.
        ASSERT_EQ(parity0[i], data[i] ^ data[kStripe + i]) << i;
        ASSERT_EQ(parity1[i], data[2 * kStripe + i] ^ data[3 * kStripe + i]) << i;
    }
}

TEST_F(RaidParity, AMemberWithADifferentHeaderIsTheFailedOne)
{
    MakeMembers(3);
    std::vector<UCHAR> data = Pattern(64 * 1024, 12);
    {
        // The inner scope closes the set before a member file is blanked, so the old set cannot
        // write to the new disk.
        auto set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*set, 0, data), 0);
    }
    // Member 1 is replaced by a blank disk: its metadata disagrees.
    MakeMemberFile(MemberPath(1), kMemberBytes);
    OpenMembers(3);
    auto set = OpenSet();
    ULONG detail = 0;
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    EXPECT_EQ(detail, 1u << 1);
    int first = 0, second = 0;
    set->GetFailedDeviceNumber(&first, &second);
    EXPECT_EQ(first, 1);
    // -1 stands for no second failed member, which is why the set is degraded and still readable.
    EXPECT_EQ(second, -1);
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, data);
    // Its journal cannot make a blank disk good, even after it went away and
    // came back: its return starts a rebuild, which does.
    members[1]->SetAway(true);
    // The wait comes before the member's return: a member that is back before a journal round has
    // run could look as if it had never left.
    EXPECT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetJournal(1)->GetNodeStatus() == 2; }));
    members[1]->SetAway(false);
    EXPECT_TRUE(DriveJournalsUntil(*set, 3, [&] { return set->GetRebuildProgress() == 100; }));
    // Progress at 100 alone does not show that the set is whole again, so the final status is
    // checked as well.
    EXPECT_EQ(WaitForRebuild(*set), RAID_STATUS_NORMAL);
    // With member 2 gone, row 0 needs the data chunk on member 1 and the parity on member 0. Had
    // the rebuild left wrong bytes on member 1, the comparison would show them.
    members[2]->SetAway(true);
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, data) << "rebuilt member 1 serves its part";
}

TEST_F(RaidParity, TwoMembersLostIsNeverServedAsData)
{
    MakeMembers(3);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
    }
    // First the loss is found while opening: two blank members leave only member 0 with the stored
    // metadata. The second half loses two members of a running set, where reads and writes must
    // fail instead.
    MakeMemberFile(MemberPath(1), kMemberBytes);
    MakeMemberFile(MemberPath(2), kMemberBytes);
    OpenMembers(3);
    int rc = 0;
    auto opened = OpenSet(&rc);
    EXPECT_NE(rc, 0);

    MakeMembers(3);
    auto set = CreateSet(RAID_TYPE_PARITY);
    std::vector<UCHAR> data = Pattern(16 * 1024, 13);
    ASSERT_EQ(WriteAt(*set, 0, data), 0);
    members[0]->SetAway(true);
    members[2]->SetAway(true);
    std::vector<UCHAR> back(data.size());
    EXPECT_NE(ReadAt(*set, 0, back), 0);
    // A write is refused too, as one remaining member cannot hold a row in a form that could be
    // read back.
    EXPECT_NE(WriteAt(*set, 0, data), 0);
    ULONG detail = 0;
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_FAILED);
}

// --- rebuild and restripe -----------------------------------------------------------------

class RaidRebuild : public RaidFixture {};

TEST_F(RaidRebuild, ANewMemberIsRebuiltFromTheOthers)
{
    MakeMembers(3);
    // 512 KiB fill 64 rows, so the replaced member has to get back both data and parity chunks as
    // the parity rotates.
    std::vector<UCHAR> data = Pattern(512 * 1024, 21);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*set, 0, data), 0);
    }
    MakeMemberFile(MemberPath(2), kMemberBytes);
    OpenMembers(3);
    auto set = OpenSet();
    // StartRebuild works in the background, so the result is known only after WaitForRebuild.
    // ReBuild, used in the tests below, gives its result when it returns.
    ASSERT_EQ(set->StartRebuild(), 0);
    EXPECT_EQ(WaitForRebuild(*set), RAID_STATUS_NORMAL);
    int first = 0, second = 0;
    set->GetFailedDeviceNumber(&first, &second);
    EXPECT_EQ(first, -1);
    // The rebuilt member now carries the data: another member may go.
    members[0]->SetAway(true);
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, data);
    set.reset();
    // The member comes back after the old set is gone and before the new one opens, so the new set
    // sees three present members and judges them by their stored metadata alone.
    members[0]->SetAway(false);
    auto reopened = OpenSet();
    ULONG detail = 0;
    EXPECT_EQ(reopened->GetRaidStatus(&detail), RAID_STATUS_NORMAL);
    EXPECT_EQ(reopened->ReBuild(-1), -1);  // nothing to rebuild
}

TEST_F(RaidRebuild, ARebuildThatCannotWriteKeepsTheMemberFailed)
{
    MakeMembers(3);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
    }
    MakeMemberFile(MemberPath(1), kMemberBytes);
    OpenMembers(3);
    auto set = OpenSet();
    // The target of the rebuild fails each request from here on. ReBuild must report that, and
    // member 1 must stay marked, or its blank chunks would later be served as data.
    members[1]->SetAway(true);
    EXPECT_NE(set->ReBuild(-1), 0);
    int first = 0, second = 0;
    set->GetFailedDeviceNumber(&first, &second);
    EXPECT_EQ(first, 1);
}

TEST_F(RaidRebuild, AnAddedMemberIsRestripedIn)
{
    MakeMembers(3);
    // Fills the set to its full 2 MiB, so all 512 data chunks have to survive the move. They took
    // 256 rows with two data chunks each and need only 171 with three.
    std::vector<UCHAR> data = Pattern(2 * (kMemberBytes - kMemberDataStart), 31);
    {
        auto set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*set, 0, data), 0);
    }
    MakeMemberFile(MemberPath(3), kMemberBytes);
    OpenMembers(4);
    auto set = OpenSet();
    ULONG detail = 0;
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_DEGRADED);
    // The set still runs with the stored count of three. The fourth member counts as failed, bit 3
    // or the value 8, until the restripe has taken it in.
    EXPECT_EQ(detail, 1u << 3);
    EXPECT_EQ(set->GetStoredMemberCount(), 3u);
    ASSERT_EQ(set->ReBuild(-1), 0);
    EXPECT_EQ(set->GetStoredMemberCount(), 4u);
    // The stored count, the capacity and the status change together: three data chunks per row now
    // give 3 MiB.
    EXPECT_EQ(set->GetCapacity(), 3 * (kMemberBytes - kMemberDataStart));
    EXPECT_EQ(set->GetRaidStatus(&detail), RAID_STATUS_NORMAL);
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_EQ(back, data);
    // The added member holds its chunks, and the metadata says so: after a
    // restart any one member may go.
    set.reset();
    for (size_t away = 0; away < 4; ++away) {
        // Set before the set is opened, so the remaining three members alone must supply both the
        // new member count and the data. The rounds only read, so a member left out of one is
        // still up to date in the next.
        members[away]->SetAway(true);
        auto reopened = OpenSet();
        EXPECT_EQ(reopened->GetStoredMemberCount(), 4u);
        std::vector<UCHAR> again(data.size());
        ASSERT_EQ(ReadAt(*reopened, 0, again), 0) << away;
        EXPECT_EQ(again, data) << away;
        // The set is closed before its member returns, so each round starts with a fresh set and
        // exactly one member missing.
        reopened.reset();
        members[away]->SetAway(false);
    }
}

}  // namespace
