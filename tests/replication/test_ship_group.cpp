// The group of journal records shipped to the partner together: records
// that follow each other on a LUN become one partner write carrying their
// bytes in order, and no two writes of a group may meet, since the partner
// takes them in any order.
#include "replication/ship_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr ULONG kBlock = 4096;

struct Record {
    ULONG lun;
    ULONGLONG offset;
    std::vector<unsigned char> data;
};

Record MakeRecord(ULONG lun, ULONGLONG offset, ULONG length, unsigned char fill)
{
    return {lun, offset, std::vector<unsigned char>(length, fill)};
}

CShipGroup::Add Take(CShipGroup& group, const Record& r)
{
    return group.Take(r.lun, r.offset, static_cast<ULONG>(r.data.size()), r.data.data());
}

// The bytes a write carries, as the fill value of each block.
std::string Blocks(const CMirrorPartner::Piece& w)
{
    std::string fills;
    const auto* bytes = static_cast<const unsigned char*>(w.data);
    for (ULONG at = 0; at < w.length; at += kBlock) fills += static_cast<char>(bytes[at]);
    return fills;
}

TEST(ShipGroup, RecordsThatFollowEachOtherOnALunBecomeOneWriteOfTheirBytesInOrder)
{
    // Two hosts writing in sequence on LUN 0, interleaved in the journal,
    // one on LUN 1 at the same offsets, and a record after a gap.
    const std::vector<Record> records = {
        MakeRecord(0, 0, kBlock, 'a'),          MakeRecord(0, 100 * kBlock, kBlock, 'x'),
        MakeRecord(1, 0, kBlock, 'L'),          MakeRecord(0, kBlock, 2 * kBlock, 'b'),
        MakeRecord(0, 101 * kBlock, kBlock, 'y'), MakeRecord(0, 3 * kBlock, kBlock, 'c'),
        MakeRecord(1, kBlock, kBlock, 'M'),     MakeRecord(0, 5 * kBlock, kBlock, 'g'),
    };
    CShipGroup group;
    for (const Record& r : records) ASSERT_EQ(Take(group, r), CShipGroup::Add::Added);

    const std::vector<CMirrorPartner::Piece>& writes = group.Writes();
    ASSERT_EQ(writes.size(), 4u);
    struct Expected {
        ULONG lun;
        ULONGLONG offset;
        std::string blocks;
    };
    const Expected expected[] = {{0, 0, "abbc"}, {0, 100 * kBlock, "xy"}, {1, 0, "LM"}, {0, 5 * kBlock, "g"}};
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].lun, expected[i].lun);
        EXPECT_EQ(writes[i].offset, expected[i].offset);
        EXPECT_EQ(writes[i].length, expected[i].blocks.size() * kBlock);
        EXPECT_EQ(Blocks(writes[i]), expected[i].blocks);
    }
    ASSERT_EQ(group.Spans().size(), 4u);
    EXPECT_EQ(group.Spans()[0].offset, 0u);
    EXPECT_EQ(group.Spans()[0].length, 4u * kBlock);
}

TEST(ShipGroup, ARecordMeetingAnyPartOfAWriteWaitsForTheNextGroup)
{
    CShipGroup group;
    const Record first = MakeRecord(0, 0, kBlock, 'a');
    const Record second = MakeRecord(0, kBlock, kBlock, 'b');
    ASSERT_EQ(Take(group, first), CShipGroup::Add::Added);
    ASSERT_EQ(Take(group, second), CShipGroup::Add::Added);
    // The newer data of the second part's block must not go beside its older record.
    EXPECT_EQ(Take(group, MakeRecord(0, kBlock + 512, 512, 'n')), CShipGroup::Add::Overlaps);
    EXPECT_EQ(Take(group, MakeRecord(0, 0, 2 * kBlock, 'n')), CShipGroup::Add::Overlaps);
    EXPECT_EQ(Take(group, MakeRecord(1, kBlock, kBlock, 'o')), CShipGroup::Add::Added);

    group.Clear();
    EXPECT_TRUE(group.Empty());
    EXPECT_EQ(Take(group, MakeRecord(0, kBlock, kBlock, 'n')), CShipGroup::Add::Added);
}

TEST(ShipGroup, IsFullAtItsWritesButAWriteStillGrowsUpToItsLargestSize)
{
    CShipGroup group;
    std::vector<Record> records;
    for (size_t i = 0; i < CShipGroup::kMaxWrites; ++i) records.push_back(MakeRecord(0, i * 1000 * kBlock, kBlock, 'a'));
    for (const Record& r : records) ASSERT_EQ(Take(group, r), CShipGroup::Add::Added);
    EXPECT_EQ(Take(group, MakeRecord(0, 999 * kBlock, kBlock, 'z')), CShipGroup::Add::Full);

    // The first write grows by following records until it holds the most one write may.
    const ULONG big = static_cast<ULONG>(CShipGroup::kMaxWriteBytes / 4);
    const Record grow[] = {MakeRecord(0, kBlock, big, 'b'), MakeRecord(0, kBlock + big, big, 'c'),
                           MakeRecord(0, kBlock + 2 * big, 2 * big - kBlock, 'd')};
    for (const Record& r : grow) ASSERT_EQ(Take(group, r), CShipGroup::Add::Added);
    EXPECT_EQ(Take(group, MakeRecord(0, 4 * big, kBlock, 'e')), CShipGroup::Add::Full);
    EXPECT_EQ(group.Writes()[0].length, CShipGroup::kMaxWriteBytes);
}

}  // namespace
