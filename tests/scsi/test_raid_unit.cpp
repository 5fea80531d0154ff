// The RAID logical unit: the disk command set over a software RAID set.
#include "test_raid_fixture.h"

#include "scsi/raid_unit.h"

#include <thread>

namespace {

// The unit holds a plain pointer to the set. The set is declared first, so it is destroyed after
// the unit, and the members in the base class outlive both.
class RaidUnit : public RaidFixture {
protected:
    void SetUp() override
    {
        MakeMembers(3);
        set = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(unit.Initialize(set.get()), 0);
    }
    UCHAR Run(TestSrb& t) { return unit.ScsiCommand(&t.srb); }

    std::unique_ptr<CSoftRaid> set;
    CRaidSCSIRef unit{nullptr};
    ScopedSession session;
};

TEST_F(RaidUnit, ReportsTheSetsCapacityIn512ByteBlocks)
{
    TestSrb t(session, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_DATA_IN, 8);
    ASSERT_EQ(Run(t), SCSI_CMD_DONE);
    // READ CAPACITY(10) answers with the address of the last block, not the number of blocks,
    // hence the minus one.
    EXPECT_EQ(GetBE32(t.data()), static_cast<ULONG>(set->GetCapacity() / 512 - 1));
    EXPECT_EQ(GetBE32(t.data() + 4), 512u);
    EXPECT_EQ(unit.GetDeviceSize(), set->GetCapacity());
}

TEST_F(RaidUnit, BlocksWrittenAreReadBackThroughTheSet)
{
    // Three blocks from LBA 7 straddle a row boundary (rows are 8 KiB).
    TestSrb write(session, Cdb16(0x8A, 7, 16), SRB_DATA_OUT, 16 * 512);
    FillPattern(write.data(), 16 * 512, 61);
    ASSERT_EQ(Run(write), SCSI_CMD_DONE);
    EXPECT_EQ(write.srb.DataTransferLength, 16u * 512);
    // Sixteen blocks from LBA 7 are bytes 3584 to 11775: nine blocks in the first row and seven in
    // the second. Reading with the 10-byte command checks that both command forms address the same
    // blocks.
    TestSrb read(session, Cdb10(0x28, 7, 16), SRB_DATA_IN, 16 * 512);
    ASSERT_EQ(Run(read), SCSI_CMD_DONE);
    EXPECT_EQ(memcmp(read.data(), write.data(), 16 * 512), 0);
    std::vector<UCHAR> direct(16 * 512);
    // Reading the set directly catches a wrong LBA-to-byte conversion, which would cancel out if
    // the unit both wrote and read with it.
    ASSERT_EQ(ReadAt(*set, 7 * 512, direct), 0);
    EXPECT_EQ(memcmp(direct.data(), write.data(), direct.size()), 0);

    TestSrb sync(session, Cdb10(0x35, 0, 0), SRB_NO_DATA, 0);
    EXPECT_EQ(Run(sync), SCSI_CMD_DONE);
    EXPECT_EQ(sync.status(), SCSISTAT_GOOD);
}

// Parity makes up for one absent member of three, not two. Sense key 3 is MEDIUM ERROR, and the
// write must report no bytes transferred.
TEST_F(RaidUnit, ASetThatCannotServeFailsTheCommandWithAMediumError)
{
    members[0]->SetAway(true);
    members[1]->SetAway(true);
    TestSrb write(session, Cdb16(0x8A, 0, 8), SRB_DATA_OUT, 8 * 512);
    EXPECT_EQ(Run(write), SCSI_CMD_FAILED);
    EXPECT_EQ(write.key(), 0x3);
    EXPECT_EQ(write.srb.DataTransferLength, 0u);
    TestSrb read(session, Cdb16(0x88, 0, 8), SRB_DATA_IN, 8 * 512);
    EXPECT_EQ(Run(read), SCSI_CMD_FAILED);
    EXPECT_EQ(read.key(), 0x3);
}

TEST_F(RaidUnit, ConcurrentWritersSharingRowsKeepEveryBlock)
{
    // Four writers, each its own blocks, interleaved inside the same rows:
    // a read-modify-write of one must never undo another's.
    constexpr int kWriters = 4;
    // 4 writers of 64 blocks give 256 blocks, or 16 rows of 16 blocks, with each writer owning
    // four blocks in every row.
    constexpr ULONG kRounds = 64;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            for (ULONG r = 0; r < kRounds; ++r) {
                // Writer 1 gets blocks 1, 5, 9 and so on, so no block has two writers and its
                // final content does not depend on timing.
                TestSrb t(session, Cdb16(0x8A, r * kWriters + w, 1), SRB_DATA_OUT, 512);
                memset(t.data(), 0x10 + w, 512);
                EXPECT_EQ(Run(t), SCSI_CMD_DONE);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    std::vector<UCHAR> back(kWriters * kRounds * 512);
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    // The block number gives the writer back: block 5 belongs to writer 1 and must begin with
    // 0x11.
    for (ULONG block = 0; block < kWriters * kRounds; ++block)
        ASSERT_EQ(back[block * 512], 0x10 + block % kWriters) << block;
}

}  // namespace
