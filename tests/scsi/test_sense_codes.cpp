// The sense table and how a failure is written into the request block and
// kept in the session for REQUEST SENSE.
#include "unit_fixture.h"

namespace {

// A row number of g_ucSenseCodes and what a failure reported with that row must look like.
struct SenseRow {
    ULONG row;
    UCHAR status, key, asc, ascq;
};

class SenseTable : public ::testing::TestWithParam<SenseRow> {};

TEST_P(SenseTable, SetsStatusAndFixedFormatSense)
{
    const SenseRow& expected = GetParam();
    ScopedSession session;
    TestSrb t(session, {0x00}, SRB_NO_DATA, 0);
    // Code names failures by row number, so a row moved within the table would change what each
    // later row reports. The cases below pin rows 0 to 26 without a gap.
    SetSrbSenseCode(&t.srb, expected.row);
    EXPECT_EQ(expected.status, t.status());
    EXPECT_EQ(0x70, t.srb.Sense[0]);
    EXPECT_EQ(expected.key, t.srb.Sense[2]);
    // The additional sense length counts the bytes after byte 7: six more end at byte 13, the
    // ASCQ, the last byte the table fills.
    EXPECT_EQ(6, t.srb.Sense[7]);
    EXPECT_EQ(expected.asc, t.asc());
    EXPECT_EQ(expected.ascq, t.ascq());
    // The same first byte is expected in each row, even in row 9, the one whose status is not
    // CHECK CONDITION (0x02).
    EXPECT_EQ(0x84, g_ucSenseCodes[expected.row][0]);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SenseTable,
    ::testing::Values(SenseRow{0, 0x02, 0x5, 0x20, 0x00}, SenseRow{1, 0x02, 0x2, 0x04, 0x03},
                      SenseRow{2, 0x02, 0x2, 0x3A, 0x00}, SenseRow{3, 0x02, 0x3, 0x10, 0x00},
                      SenseRow{4, 0x02, 0x5, 0x24, 0x00}, SenseRow{5, 0x02, 0x5, 0x21, 0x00},
                      SenseRow{6, 0x02, 0x5, 0x55, 0x04}, SenseRow{7, 0x02, 0x7, 0x27, 0x00},
                      SenseRow{8, 0x02, 0x5, 0x1A, 0x00}, SenseRow{9, 0x18, 0x0, 0x00, 0x00},
                      SenseRow{10, 0x02, 0x5, 0x2A, 0x04}, SenseRow{11, 0x02, 0x5, 0x26, 0x00},
                      SenseRow{12, 0x02, 0x5, 0x64, 0x00}, SenseRow{13, 0x02, 0x2, 0x04, 0x04},
                      SenseRow{14, 0x02, 0x6, 0x28, 0x00}, SenseRow{15, 0x02, 0x5, 0x30, 0x02},
                      SenseRow{16, 0x02, 0x8, 0x3B, 0x00}, SenseRow{17, 0x02, 0xE, 0x1D, 0x00},
                      SenseRow{18, 0x02, 0xA, 0x00, 0x00}, SenseRow{19, 0x02, 0x5, 0x26, 0x06},
                      SenseRow{20, 0x02, 0x5, 0x26, 0x07}, SenseRow{21, 0x02, 0x5, 0x00, 0x00},
                      SenseRow{22, 0x02, 0xB, 0x47, 0x05}, SenseRow{23, 0x02, 0x7, 0x27, 0x07},
                      SenseRow{24, 0x02, 0x2, 0x04, 0x0B}, SenseRow{25, 0x02, 0x3, 0x11, 0x00},
                      SenseRow{26, 0x02, 0x3, 0x0C, 0x00}),
    [](const ::testing::TestParamInfo<SenseRow>& info) { return "Row" + std::to_string(info.param.row); });

TEST(SetSrbSenseCode, WritesOnlyTheRoomTheBlockGives)
{
    ScopedSession session;
    TestSrb none(session, {0x00}, SRB_NO_DATA, 0);
    // No room for sense. The status must still be set, while nothing is written to the buffer and
    // the session records a length of 0.
    none.srb.SenseInfoLength = 0;
    SetSrbSenseCode(&none.srb, SENSE_LBA_OUT_OF_RANGE);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, none.status());
    EXPECT_EQ(0, none.srb.Sense[0]);
    EXPECT_EQ(0u, TestSessionSenseLength(session));

    TestSrb short13(session, {0x00}, SRB_NO_DATA, 0);
    // Thirteen bytes cover indexes 0 to 12, so the ASC at 12 is the last byte written.
    short13.srb.SenseInfoLength = 13;
    SetSrbSenseCode(&short13.srb, SENSE_LBA_OUT_OF_RANGE);
    EXPECT_EQ(0x70, short13.srb.Sense[0]);
    EXPECT_EQ(0x21, short13.srb.Sense[12]);
    EXPECT_EQ(0, short13.srb.Sense[13]);  // ASC fits, ASCQ does not
    // The session keeps the length that was really written. Each failure replaces the one before,
    // so this value goes from 0 to 13 and then to 32.
    EXPECT_EQ(13u, TestSessionSenseLength(session));

    TestSrb full(session, {0x00}, SRB_NO_DATA, 0);
    SetSrbSenseCode(&full.srb, SENSE_MEDIUM_ERROR);
    EXPECT_EQ(32u, TestSessionSenseLength(session));
}

TEST(SetSrbSenseCode, ARowPastTheTableReportsNotReady)
{
    ScopedSession session;
    TestSrb t(session, {0x00}, SRB_NO_DATA, 0);
    // The row indexes the table directly, so a number past its end must be replaced before use;
    // the answer is the sense key for not ready.
    SetSrbSenseCode(&t.srb, SENSE_ROW_COUNT + 3);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
    EXPECT_EQ(0x2, t.key());
    EXPECT_EQ(0x04, t.asc());
}

}  // namespace
