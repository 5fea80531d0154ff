// The disk command set's answers apart from data transfers: identification,
// capacity, mode pages, sense, LUNs, management-in and the simple commands.
#include "unit_fixture.h"

#include "scsi/unit_seams.h"
#include "support/case_names.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 8 MiB is 16384 blocks of 512 bytes, so the last valid LBA is 16383. The range, capacity and mode
// page checks below derive their numbers from this size.
constexpr LONGLONG kUnitBytes = 8 << 20;

// Each test gets a fresh in-memory unit and session, because the framework builds a new fixture
// object per test; sense or data left by one test can't reach the next. A test builds a TestSrb
// from a CDB, direction and buffer length, passes it to Run, then reads the outcome from the same
// object: status, sense code, transferred length and data.
class DiskCommands : public ::testing::Test {
protected:
    // The hook table is process-wide and one test points it at a local variable. Resetting it
    // here, which happens even after a failed ASSERT, keeps later tests from calling through a
    // pointer to a dead stack frame.
    void TearDown() override { SetScsiUnitHooks(nullptr); }
    UCHAR Run(TestSrb& t) { return (*m_unit)->ScsiCommand(&t.srb); }
    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    ScopedSession m_session;
};

TEST_F(DiskCommands, StandardInquiryOfADiskUnit)
{
    // Bytes 3 and 4 of the INQUIRY CDB are the allocation length, 96 here, which is exactly the
    // size of the full answer.
    TestSrb t(m_session, {0x12, 0, 0, 0, 96, 0}, SRB_DATA_IN, 96);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    const UCHAR* d = t.data();
    EXPECT_EQ(96u, t.srb.DataTransferLength);
    EXPECT_EQ(0, t.srb.SenseInfoLength);
    // Byte 4 is the additional length and counts what follows it: 0x5B is 91, and 91 + 5 gives the
    // 96 bytes transferred. It has to change together with the answer's size. Bit 0x08 of byte 5
    // is 3PC, which AdvertisedFeatures ties to EXTENDED COPY.
    const UCHAR head[8] = {0x00, 0x00, 0x05, 0x12, 0x5B, 0x08, 0x10, 0x12};
    EXPECT_EQ(0, memcmp(d, head, 8));
    EXPECT_EQ(0, memcmp(d + 8, "Morvanto", 8));
    EXPECT_EQ(0, memcmp(d + 16, "iSCSI Adapter   ", 16));
    EXPECT_EQ(0, memcmp(d + 32, "0200", 4));
    // Three two-byte version descriptors, high byte first, starting at byte 58.
    const UCHAR versions[6] = {0x03, 0x20, 0x04, 0xC0, 0x09, 0x60};
    EXPECT_EQ(0, memcmp(d + 58, versions, 6));
}

TEST_F(DiskCommands, StandardInquiryFollowsTheAllocationLength)
{
    TestSrb five(m_session, {0x12, 0, 0, 0, 5, 0}, SRB_DATA_IN, 5);
    ASSERT_EQ(SCSI_CMD_DONE, Run(five));
    EXPECT_EQ(5u, five.srb.DataTransferLength);
    EXPECT_EQ(0, five.data()[5]);  // no 3PC bit below 6 bytes

    // 36 bytes hold just the 8-byte header, vendor (8), product (16) and revision (4), so the
    // version descriptors at byte 58 are cut off.
    TestSrb short36(m_session, {0x12, 0, 0, 0, 36, 0}, SRB_DATA_IN, 36);
    ASSERT_EQ(SCSI_CMD_DONE, Run(short36));
    EXPECT_EQ(36u, short36.srb.DataTransferLength);
    EXPECT_EQ(0, short36.data()[58]);

    // The allocation length is two bytes: 0x0100 is 256, not 0.
    TestSrb wide(m_session, {0x12, 0, 0, 0x01, 0x00, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, Run(wide));
    // The transfer is the smaller of the allocation length and the answer itself: 256 bytes are
    // allowed, 96 are sent.
    EXPECT_EQ(96u, wide.srb.DataTransferLength);
}

TEST_F(DiskCommands, InquiryErrors)
{
    // A page code is valid only when the EVPD bit, bit 0 of byte 1, is set. With it clear, page
    // 0x80 gives sense code 0x24, invalid field in CDB.
    TestSrb pageWithoutEvpd(m_session, {0x12, 0, 0x80, 0, 96, 0}, SRB_DATA_IN, 96);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(pageWithoutEvpd));
    EXPECT_EQ(0x24, pageWithoutEvpd.asc());
    // Here EVPD is set but the page doesn't exist, which ends in the same sense code by another
    // route.
    TestSrb unknownPage(m_session, {0x12, 1, 0x99, 0, 255, 0}, SRB_DATA_IN, 255);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(unknownPage));
    EXPECT_EQ(0x24, unknownPage.asc());
}

TEST(InquiryOtherTypes, TapeNamesAndCdromAnswersItsVpdPages)
{
    TempDir dir;
    std::string file = dir.file("tape.img");
    // The tape unit is opened on an existing but empty file; that is enough for it to initialise
    // and identify itself.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    TestUnit tape(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_TAPE, file, 0);
    ASSERT_EQ(0u, tape.initResult);
    ScopedSession session;
    TestSrb t(session, {0x12, 0, 0, 0, 96, 0}, SRB_DATA_IN, 96);
    ASSERT_EQ(SCSI_CMD_DONE, tape->ScsiCommand(&t.srb));
    EXPECT_EQ(36u, t.srb.DataTransferLength);
    // Bit 0x80 of byte 1 marks removable media.
    EXPECT_EQ(0x80, t.data()[1]);
    EXPECT_EQ(0, memcmp(t.data() + 8, "MSFT    ", 8));
    EXPECT_EQ(0, memcmp(t.data() + 16, "Virtual Tape    ", 16));

    std::string iso = dir.file("disc.iso");
    {
        // Four CD sectors of 2048 bytes. The inner block closes the file before the unit opens it,
        // so the image already has its full size by then.
        std::vector<UCHAR> bytes(4 * 2048, 0x11);
        int fd = open(iso.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
        close(fd);
    }
    TestUnit cd(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_CDROM, iso, 0);
    ASSERT_EQ(0u, cd.initResult);
    // A CD/DVD unit lists and answers the pages that name it, as a disk
    // does, each headed by its device type; the disk's block pages are not its.
    TestSrb vpd(session, {0x12, 1, 0x00, 0, 255, 0}, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&vpd.srb));
    const std::vector<UCHAR> listed(vpd.data(), vpd.data() + vpd.srb.DataTransferLength);
    // Byte 0 is device type 5 (CD/DVD), byte 3 counts the 3 page codes that follow. Comparing the
    // whole vector also catches an extra page, which a prefix check would let through.
    EXPECT_EQ(listed, (std::vector<UCHAR>{0x05, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
    for (UCHAR page : {0x80, 0x83}) {
        TestSrb answered(session, {0x12, 1, page, 0, 255, 0}, SRB_DATA_IN, 255);
        ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&answered.srb)) << int(page);
        EXPECT_EQ(0x05, answered.data()[0]);
        EXPECT_EQ(page, answered.data()[1]);
        // The first 4 bytes are only the page header, so a longer transfer proves the page has
        // content.
        EXPECT_GT(answered.srb.DataTransferLength, 4u);
    }
    TestSrb blockLimits(session, {0x12, 1, 0xB0, 0, 255, 0}, SRB_DATA_IN, 255);
    EXPECT_EQ(SCSI_CMD_FAILED, cd->ScsiCommand(&blockLimits.srb));
    EXPECT_EQ(0x24, blockLimits.asc());
}

// One VPD page and its expected answer. The length is that of the whole transfer, while head may
// be just a prefix: page 0x86 is 64 bytes long but only its first 12 are compared.
struct VpdCase {
    UCHAR page;
    ULONG length;
    std::vector<UCHAR> head;
};

class VpdPages : public DiskCommands, public ::testing::WithParamInterface<VpdCase> {};

TEST_P(VpdPages, AnswerTheirPage)
{
    const VpdCase& c = GetParam();
    // The allocation length 0x0100 is 256, more than the longest page in the table, so the
    // transferred length is the page's own and not a cut.
    TestSrb t(m_session, {0x12, 1, c.page, 0x01, 0x00, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    EXPECT_EQ(c.length, t.srb.DataTransferLength);
    EXPECT_EQ(0, memcmp(t.data(), c.head.data(), c.head.size())) << std::hex << int(c.page);
}

// Bytes 2 and 3 of each page hold the length after the 4-byte header, so they must agree with the
// length column: 0x3C is 60, and 60 + 4 is 64. In page 0xB2, byte 5 is 0xE4: 0x80, 0x40 and 0x20
// announce UNMAP, WRITE SAME(16) and WRITE SAME(10) unmapping, and 0x04 says unmapped blocks read
// as zeros.
INSTANTIATE_TEST_SUITE_P(
    Pages, VpdPages,
    ::testing::Values(
        VpdCase{0x00, 12, {0x00, 0x00, 0x00, 0x08, 0x00, 0x80, 0x83, 0x86, 0x8F, 0xB0, 0xB1, 0xB2}},
        VpdCase{0x80, 20, {0x00, 0x80, 0x00, 0x10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
        VpdCase{0x86, 64, {0x00, 0x86, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x80, 0x00}},
        VpdCase{0xB1, 64, {0x00, 0xB1, 0x00, 0x3C, 0, 0, 0, 0, 0x01}},
        VpdCase{0xB2, 8, {0x00, 0xB2, 0x00, 0x04, 0x00, 0xE4, 0x02, 0x00}}),
    [](const ::testing::TestParamInfo<VpdCase>& info) { return test_support::HexName("Page", info.param.page); });

TEST_F(DiskCommands, BlockLimitsAdvertiseWhatTheUnitEnforces)
{
    TestSrb t(m_session, {0x12, 1, 0xB0, 0, 64, 0}, SRB_DATA_IN, 64);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    const UCHAR* d = t.data();
    EXPECT_EQ(64u, t.srb.DataTransferLength);
    // Byte 4 bit 0 says WRITE SAME with a block count of zero is not accepted; byte 5 limits
    // COMPARE AND WRITE to one block.
    EXPECT_EQ(0x01, d[4]);
    EXPECT_EQ(0x01, d[5]);
    // The page counts in blocks, hence the division by 512 of a limit the unit keeps in bytes.
    EXPECT_EQ(SCSI_MAX_TRANSFER_BYTES / 512, GetBE32(d + 8));
    EXPECT_EQ(UNMAP_MAX_LBA_COUNT, GetBE32(d + 20));
    EXPECT_EQ(UNMAP_MAX_DESCRIPTORS, GetBE32(d + 24));
    // The longest WRITE SAME, in blocks: 0x200000 blocks of 512 bytes are 1 GiB.
    EXPECT_EQ(0x200000u, GetBE64(d + 36));

    // One block more than advertised is refused, on a medium that has it.
    std::unique_ptr<TestUnit> large = MemoryUnit(2ll * SCSI_MAX_TRANSFER_BYTES);
    // The medium is twice the limit, so a read from LBA 0 of one block too many still lies inside
    // it. That way the refusal can only come from the length check, with 0x24, and not from the
    // range check, which answers 0x21.
    ULONG blocks = SCSI_MAX_TRANSFER_BYTES / 512 + 1;
    TestSrb read(m_session, Cdb16(0x88, 0, blocks), SRB_DATA_IN, blocks * 512);
    EXPECT_EQ(SCSI_CMD_FAILED, (*large)->ScsiCommand(&read.srb));
    EXPECT_EQ(0x24, read.asc());
}

TEST_F(DiskCommands, DeviceIdentificationCarriesSerialAndName)
{
    TestUnit named(ISCSI_TARGET_MEDIA_TYPE_MEMORY, 0, "", 1 << 20, 0, "iqn.x");
    TestSrb t(m_session, {0x12, 1, 0x83, 0x01, 0x00, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, named->ScsiCommand(&t.srb));
    const UCHAR* d = t.data();
    // The length follows from the name: 2 * 5 + 99 = 109 for "iqn.x". The page length at byte 2
    // leaves out the 4-byte header, giving 105.
    ASSERT_EQ(109u, t.srb.DataTransferLength);
    EXPECT_EQ(105, GetBE16(d + 2));
    const UCHAR serial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0, memcmp(d + 8, serial, 8));
    EXPECT_EQ(0x5A, d[22]);
    EXPECT_EQ(0, memcmp(d + 40, "Morvanto0123456789ABCDEF", 24));
    EXPECT_EQ(0x53, d[88]);
    // The designator length includes the terminating NUL, so five characters give 6. The
    // comparison below covers that NUL as well.
    EXPECT_EQ(6, d[91]);
    EXPECT_EQ(0, memcmp(d + 92, "iqn.x\0", 6));
    // The next descriptor starts at 92 + 6 = 98, so this is its second byte and its length is at
    // 101. Its 7 bytes from 102 end at 109, the end of the page.
    EXPECT_EQ(0xA8, d[99]);
    EXPECT_EQ(7, d[101]);
}

TEST_F(DiskCommands, DeviceIdentificationLengthIsWholeForLongNames)
{
    std::string name = "iqn.2026-01.com.example:" + std::string(200, 'n');
    TestUnit named(ISCSI_TARGET_MEDIA_TYPE_MEMORY, 0, "", 1 << 20, 0, name.c_str());
    TestSrb t(m_session, {0x12, 1, 0x83, 0x04, 0x00, 0}, SRB_DATA_IN, 1024);
    ASSERT_EQ(SCSI_CMD_DONE, named->ScsiCommand(&t.srb));
    // The name occurs twice in the page, the other 99 bytes are fixed. With 24 + 200 = 224
    // characters the total is 547 and the page length 543, or 0x021F, which fits only when both
    // bytes of the length field are written.
    ULONG total = 2 * static_cast<ULONG>(name.size()) + 99;
    EXPECT_EQ(total, t.srb.DataTransferLength);
    EXPECT_EQ(total - 4, GetBE16(t.data() + 2));
}

TEST(ReadCapacity, LargeMediaReportTheCappedAndTheExactLastBlock)
{
    TempDir dir;
    std::string file = dir.file("big.img");
    // Just past what a 32-bit block address can express: the last block is 0x100000009.
    ULONGLONG blocks = (1ull << 32) + 10;
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    // Extending the file with ftruncate writes no data, so on a file system with sparse files this
    // medium of over 2 TiB takes almost no space.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(blocks * 512)));
    close(fd);
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, file, 0);
    ASSERT_EQ(0u, unit.initResult);
    ScopedSession session;
    TestSrb ten(session, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_DATA_IN, 8);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&ten.srb));
    // READ CAPACITY(10) has only 32 bits for the last block. All ones tells the initiator to ask
    // with the 16-byte form; a plain truncation would report block 9.
    EXPECT_EQ(0xFFFFFFFFu, GetBE32(ten.data()));
    EXPECT_EQ(512u, GetBE32(ten.data() + 4));
    // Service action 0x10 of opcode 0x9E is READ CAPACITY(16); its allocation length is in bytes
    // 10 to 13.
    TestSrb sixteen(session, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                    SRB_DATA_IN, 32);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&sixteen.srb));
    EXPECT_EQ(32u, sixteen.srb.DataTransferLength);
    EXPECT_EQ(blocks - 1, GetBE64(sixteen.data()));
    EXPECT_EQ(512u, GetBE32(sixteen.data() + 8));
    // 0x80 says the unit is thinly provisioned, 0x40 that unmapped blocks read as zeros.
    // ProvisioningBitsFollowTheServedCommands holds both against VPD page 0xB2.
    EXPECT_EQ(0xC0, sixteen.data()[14]);
    // Allocation length 0 asks for nothing, with no buffer: not an error.
    TestSrb none(session, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    none.srb.Data = nullptr;
    none.srb.DataBuffer = nullptr;
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&none.srb));
    EXPECT_EQ(SCSISTAT_GOOD, none.status());
    EXPECT_EQ(0u, none.srb.DataTransferLength);
}

// What INQUIRY, the VPD pages and READ CAPACITY(16) advertise agrees with
// what REPORT SUPPORTED OPERATION CODES lists and with what the unit does.
class AdvertisedFeatures : public DiskCommands {
protected:
    // REPORT SUPPORTED OPERATION CODES for one command, with its service
    // action when it has one: support 3 when served, 1 when not.
    bool Supported(UCHAR opcode, int serviceAction = -1)
    {
        // The reporting option has to match the command: 1 for an opcode without service actions,
        // 2 for one with them. OneCommandReportingRefusesTheWrongForm shows that the wrong form is
        // refused, so a caller must pass the service action whenever the opcode has one.
        UCHAR option = serviceAction < 0 ? 0x01 : 0x02;
        UCHAR action = static_cast<UCHAR>(serviceAction < 0 ? 0 : serviceAction);
        TestSrb t(m_session, {0xA3, 0x0C, option, opcode, 0, action, 0, 0, 0x01, 0x00, 0, 0},
                  SRB_DATA_IN, 256);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        UCHAR support = t.data()[1] & 0x07;
        // Some other support value fails the test here and then counts as not served. These
        // helpers use EXPECT because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(support == 3 || support == 1) << std::hex << int(opcode);
        return support == 3;
    }
    std::vector<UCHAR> Vpd(UCHAR page)
    {
        TestSrb t(m_session, {0x12, 1, page, 0x01, 0x00, 0}, SRB_DATA_IN, 256);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t)) << std::hex << int(page);
        // The copy ends at the transferred length, so the vector's size is the page's length and
        // callers can check it.
        return std::vector<UCHAR>(t.data(), t.data() + t.srb.DataTransferLength);
    }
    // Fills blocks with a non-zero pattern, unmaps them with a WRITE SAME
    // CDB and answers whether they read back as zeros.
    bool UnmapReadsZeros(const std::vector<UCHAR>& writeSame, ULONGLONG lba, ULONG count)
    {
        // The pattern matters: blocks never written might read as zeros anyway, and the check
        // would then pass without an unmap.
        TestSrb fill(m_session, Cdb16(0x8A, lba, count), SRB_DATA_OUT, count * 512);
        FillPattern(fill.data(), count * 512, 9);
        EXPECT_EQ(SCSI_CMD_DONE, Run(fill));
        // WRITE SAME carries a single block of data whatever its count, hence 512 bytes here
        // against count * 512 for the fill and the read.
        TestSrb unmap(m_session, writeSame, SRB_DATA_OUT, 512);
        // A refused command gives false, the same as blocks that don't read back as zeros. The
        // callers only get here when the unit has advertised the command.
        if (Run(unmap) != SCSI_CMD_DONE)
            return false;
        TestSrb read(m_session, Cdb16(0x88, lba, count), SRB_DATA_IN, count * 512);
        EXPECT_EQ(SCSI_CMD_DONE, Run(read));
        return std::vector<UCHAR>(read.data(), read.data() + count * 512) ==
               std::vector<UCHAR>(count * 512, 0);
    }
};

TEST_F(AdvertisedFeatures, CopyOffloadOnlyWithExtendedCopy)
{
    // The test compares the places where copy offload shows up with each other and not with a
    // fixed answer, so it holds whether or not the unit serves EXTENDED COPY.
    bool extendedCopy = Supported(0x83, 0x00);
    EXPECT_EQ(extendedCopy, Supported(0x84, 0x03));  // RECEIVE COPY RESULTS goes with it

    TestSrb standard(m_session, {0x12, 0, 0, 0, 96, 0}, SRB_DATA_IN, 96);
    ASSERT_EQ(SCSI_CMD_DONE, Run(standard));
    EXPECT_EQ(extendedCopy, (standard.data()[5] & 0x08) != 0);  // 3PC

    std::vector<UCHAR> pages = Vpd(0x00);
    ASSERT_GE(pages.size(), 4u);
    // The page codes start after the 4-byte header; searching from the start could match a header
    // byte instead.
    bool listsCopyPage = std::find(pages.begin() + 4, pages.end(), 0x8F) != pages.end();
    EXPECT_EQ(extendedCopy, listsCopyPage);

    if (!extendedCopy) {
        for (UCHAR op : {UCHAR(0x83), UCHAR(0x84)}) {
            TestSrb t(m_session, {op}, SRB_DATA_OUT, 64);
            Run(t);
            EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
            // 0x20 is invalid command operation code: an opcode that isn't served has to be
            // refused as such, not as a bad field.
            EXPECT_EQ(0x20, t.asc()) << std::hex << int(op);
        }
    }
}

TEST_F(AdvertisedFeatures, ProvisioningBitsFollowTheServedCommands)
{
    bool unmapCommand = Supported(0x42);
    bool writeSame16 = Supported(0x93);
    bool writeSame10 = Supported(0x41);

    std::vector<UCHAR> provisioning = Vpd(0xB2);
    ASSERT_EQ(8u, provisioning.size());
    bool lbpu = (provisioning[5] & 0x80) != 0;
    bool lbpws = (provisioning[5] & 0x40) != 0;
    bool lbpws10 = (provisioning[5] & 0x20) != 0;
    // The zeros promise is a three-bit field, so the mask takes in all of 0x1C: 0xE4 & 0x1C is
    // 0x04, which counts as set.
    bool lbprz = (provisioning[5] & 0x1C) != 0;
    EXPECT_EQ(unmapCommand, lbpu);
    // This is a one-way rule. WRITE SAME may be served without offering to unmap, but the unmap
    // bit must not be set for a command the unit refuses.
    EXPECT_TRUE(!lbpws || writeSame16);
    EXPECT_TRUE(!lbpws10 || writeSame10);
    // Thresholds are reported through log pages the unit refuses.
    EXPECT_EQ(0, provisioning[4]);
    EXPECT_FALSE(Supported(0x4D));

    std::vector<UCHAR> limits = Vpd(0xB0);
    ASSERT_EQ(64u, limits.size());
    // A limit of zero means UNMAP isn't available, so both limits must be non-zero exactly when
    // the command is served.
    EXPECT_EQ(unmapCommand, GetBE32(limits.data() + 20) != 0);  // maximum unmap LBA count
    EXPECT_EQ(unmapCommand, GetBE32(limits.data() + 24) != 0);  // maximum descriptors

    TestSrb capacity(m_session, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                     SRB_DATA_IN, 32);
    ASSERT_EQ(SCSI_CMD_DONE, Run(capacity));
    bool lbpme = (capacity.data()[14] & 0x80) != 0;
    // READ CAPACITY(16) has one bit for provisioning as a whole, and it must be set if at least
    // one of the three ways to unmap is offered.
    EXPECT_EQ(lbpu || lbpws || lbpws10, lbpme);
    EXPECT_EQ(lbprz, (capacity.data()[14] & 0x40) != 0);

    if (!unmapCommand) {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x42;
        // The parameter list would be an 8-byte header and one 16-byte block descriptor.
        cdb[8] = 24;
        TestSrb t(m_session, cdb, SRB_DATA_OUT, 24);
        Run(t);
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
        EXPECT_EQ(0x20, t.asc());
    }
    // What the page promises for WRITE SAME with the UNMAP bit holds.
    if (lbpws) {
        // 0x08 is the UNMAP bit of WRITE SAME. The 10-byte form below uses LBA 300 instead of 100,
        // so the two runs don't touch the same blocks.
        EXPECT_EQ(lbprz, UnmapReadsZeros(Cdb16(0x93, 100, 8, 0x08), 100, 8));
    }
    if (lbpws10) {
        EXPECT_EQ(lbprz, UnmapReadsZeros(Cdb10(0x41, 300, 8, 0x08), 300, 8));
    }
}

TEST_F(DiskCommands, ReadCapacityAndGetLbaStatus)
{
    ULONGLONG blocks = kUnitBytes / 512;
    TestSrb ten(m_session, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_DATA_IN, 8);
    ASSERT_EQ(SCSI_CMD_DONE, Run(ten));
    EXPECT_EQ(blocks - 1, GetBE32(ten.data()));

    std::vector<UCHAR> status(16, 0);
    status[0] = 0x9E;
    status[1] = 0x12;
    // The start is LBA 16381, three blocks before the end of the medium, so the descriptor must
    // report a run of exactly 3.
    PutBE64(status.data() + 2, blocks - 3);
    PutBE32(status.data() + 10, 24);
    TestSrb lba(m_session, status, SRB_DATA_IN, 24);
    ASSERT_EQ(SCSI_CMD_DONE, Run(lba));
    EXPECT_EQ(24u, lba.srb.DataTransferLength);
    // The length field leaves out its own 4 bytes: 24 - 4 is 20, or 0x14.
    EXPECT_EQ(0x14u, GetBE32(lba.data()));
    EXPECT_EQ(blocks - 3, GetBE64(lba.data() + 8));
    EXPECT_EQ(3u, GetBE32(lba.data() + 16));

    // The block count is the first address past the end (16384), so this tests the exact boundary
    // and gives 0x21, LBA out of range.
    PutBE64(status.data() + 2, blocks);
    TestSrb beyond(m_session, status, SRB_DATA_IN, 24);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(beyond));
    EXPECT_EQ(0x21, beyond.asc());

    TestSrb other(m_session, {0x9E, 0x11}, SRB_DATA_IN, 32);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(other));
    EXPECT_EQ(0x24, other.asc());
}

TEST(ReadCapacity, AUnitWithoutBlockSizeIsRefusedWithSense)
{
    CSCSIRef unit(nullptr);  // never initialised: no block size
    ScopedSession session;
    for (UCHAR op : {UCHAR(0x25), UCHAR(0x9E), UCHAR(0x1A)}) {
        // One CDB layout serves all three commands: byte 1 is the service action that 0x9E needs,
        // and byte 2 asks MODE SENSE (0x1A) for all pages.
        TestSrb t(session, {op, UCHAR(op == 0x9E ? 0x10 : 0), 0x3F, 0, 0xFF}, SRB_DATA_IN, 32);
        EXPECT_EQ(SCSI_CMD_FAILED, unit.ScsiCommand(&t.srb)) << int(op);
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
        // 0x3A is medium not present. The transferred length must also drop from the 32 bytes
        // asked for to 0.
        EXPECT_EQ(0x3A, t.asc());
        EXPECT_EQ(0u, t.srb.DataTransferLength);
    }
}

TEST_F(DiskCommands, ModeSenseSixPages)
{
    // Bit 0x08 of byte 1 asks for no block descriptor, so the answer is the 4-byte header and the
    // 20-byte page. Byte 0 leaves itself out and reads 23.
    TestSrb caching(m_session, {0x1A, 0x08, 0x08, 0, 0xFF, 0}, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSI_CMD_DONE, Run(caching));
    EXPECT_EQ(24u, caching.srb.DataTransferLength);
    EXPECT_EQ(23, caching.data()[0]);
    EXPECT_EQ(0, caching.data()[3]);
    EXPECT_EQ(0x08, caching.data()[4]);
    EXPECT_EQ(0x05, caching.data()[6]);  // WCE (page-cache writes), RCD

    // The same 24 bytes in a different make-up: header (4), block descriptor (8) and control page
    // (12). The page therefore starts at byte 12 instead of 4.
    TestSrb withDescriptor(m_session, {0x1A, 0, 0x0A, 0, 0xFF, 0}, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSI_CMD_DONE, Run(withDescriptor));
    EXPECT_EQ(24u, withDescriptor.srb.DataTransferLength);
    EXPECT_EQ(8, withDescriptor.data()[3]);
    EXPECT_EQ(kUnitBytes / 512, GetBE32(withDescriptor.data() + 4));
    EXPECT_EQ(512u, GetBE24(withDescriptor.data() + 9));
    EXPECT_EQ(0x0A, withDescriptor.data()[12]);

    TestSrb all(m_session, {0x1A, 0x08, 0x3F, 0, 0xFF, 0}, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSI_CMD_DONE, Run(all));
    // 03 (24), 04 (24), 08 (20), 0A (12), 1C (12) after the 4-byte header.
    EXPECT_EQ(96u, all.srb.DataTransferLength);
    EXPECT_EQ(0x03, all.data()[4]);
    EXPECT_EQ(0x40, all.data()[4 + 11]);  // sectors a track
    EXPECT_EQ(0x04, all.data()[28]);
    // The second page starts at 4 + 24 = 28 and its cylinder count at 30. A cylinder is taken as
    // 4096 blocks, so 16384 blocks make 4.
    EXPECT_EQ(kUnitBytes / 512 / 4096, GetBE24(all.data() + 30));
    EXPECT_EQ(0x1C, all.data()[84]);

    TestSrb cut(m_session, {0x1A, 0x08, 0x3F, 0, 10, 0}, SRB_DATA_IN, 10);
    ASSERT_EQ(SCSI_CMD_DONE, Run(cut));
    EXPECT_EQ(10u, cut.srb.DataTransferLength);
    // A cut answer still reports its full length, 96 - 1, so the initiator can see how much to ask
    // for next time.
    EXPECT_EQ(95, cut.data()[0]);
}

TEST_F(DiskCommands, ModeSenseRefusesPagesItDoesNotHave)
{
    TestSrb six(m_session, {0x1A, 0, 0x07, 0, 0xFF, 0}, SRB_DATA_IN, 255);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(six));
    EXPECT_EQ(0x24, six.asc());
    EXPECT_EQ(0u, six.srb.DataTransferLength);
    TestSrb disconnect(m_session, {0x1A, 0, 0x02, 0, 0xFF, 0}, SRB_DATA_IN, 255);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(disconnect));
    // The two forms differ in their pages: 0x1C is part of the six-byte answer in
    // ModeSenseSixPages, but the ten-byte command refuses it.
    TestSrb ten(m_session, {0x5A, 0, 0x1C, 0, 0, 0, 0, 0x02, 0x00, 0}, SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(ten));
    EXPECT_EQ(0x24, ten.asc());
}

TEST_F(DiskCommands, ModeSenseTenPages)
{
    TestSrb both(m_session, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0x02, 0x00, 0}, SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_DONE, Run(both));
    // An 8-byte header, caching page (20) and control page (12). No block descriptor is added
    // although the CDB doesn't turn it off, so the first page starts at byte 8. The length field
    // is two bytes and leaves both out: 38.
    EXPECT_EQ(40u, both.srb.DataTransferLength);
    EXPECT_EQ(38, both.data()[1]);
    EXPECT_EQ(0x08, both.data()[8]);
    EXPECT_EQ(0x0A, both.data()[28]);
    // The header and the control page need 20 bytes; the allocation length 0x0010 cuts them to 16.
    TestSrb control(m_session, {0x5A, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x10, 0}, SRB_DATA_IN, 16);
    ASSERT_EQ(SCSI_CMD_DONE, Run(control));
    EXPECT_EQ(16u, control.srb.DataTransferLength);
}

TEST_F(DiskCommands, RequestSenseReturnsTheLastFailureOnce)
{
    // LBA 16384 is one past the last block, so the read fails and leaves sense behind for the next
    // command to fetch.
    TestSrb bad(m_session, Cdb10(0x28, kUnitBytes / 512, 1), SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_FAILED, Run(bad));
    TestSrb sense(m_session, {0x03, 0, 0, 0, 252, 0}, SRB_DATA_IN, 252);
    ASSERT_EQ(SCSI_CMD_DONE, Run(sense));
    EXPECT_EQ(32u, sense.srb.DataTransferLength);
    EXPECT_EQ(0x70, sense.data()[0]);
    // Sense key 5 is illegal request, and byte 12 repeats the 0x21 of the failed read.
    EXPECT_EQ(0x05, sense.data()[2]);
    EXPECT_EQ(0x21, sense.data()[12]);

    TestSrb again(m_session, {0x03, 0, 0, 0, 252, 0}, SRB_DATA_IN, 252);
    ASSERT_EQ(SCSI_CMD_DONE, Run(again));
    // Fetching the sense clears it. The second answer is the bare 18-byte fixed format with key 0,
    // no sense; its byte 7 counts the 10 bytes after the first 8.
    EXPECT_EQ(18u, again.srb.DataTransferLength);
    EXPECT_EQ(0x70, again.data()[0]);
    EXPECT_EQ(10, again.data()[7]);
    EXPECT_EQ(0, again.data()[2]);
}

TEST_F(DiskCommands, ReportLunsOfAPlainTargetIsLunZero)
{
    TestSrb t(m_session, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    // An 8-byte header and one 8-byte entry; the list length in the header counts the entries
    // only.
    EXPECT_EQ(16u, t.srb.DataTransferLength);
    EXPECT_EQ(8u, GetBE32(t.data()));
    EXPECT_EQ(0u, GetBE64(t.data() + 8));
}

TEST_F(DiskCommands, ReportLunsWritesTheWholeListLength)
{
    ScsiUnitHooks hooks{};
    // 40 LUNs make a list of 320 bytes, or 0x140, which no longer fits in one byte and so shows
    // that the upper bytes of the length are written too.
    hooks.SuperTargetLunCount = [](CISCSITargetEx*) -> ULONG { return 40; };
    SetScsiUnitHooks(&hooks);
    // The hook ignores its argument, so a made-up non-null pointer is enough to stand for the
    // target.
    SetTestSessionTargetEx(m_session, reinterpret_cast<CISCSITargetEx*>(0x1000));
    TestSrb t(m_session, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    EXPECT_EQ(328u, t.srb.DataTransferLength);
    EXPECT_EQ(320u, GetBE32(t.data()));
    // The LUN number is in the second byte of its 8-byte entry. Entry 39 starts at 8 + 312 = 320.
    EXPECT_EQ(39, t.data()[8 + 8 * 39 + 1]);
    TestSrb cut(m_session, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, SRB_DATA_IN, 16);
    ASSERT_EQ(SCSI_CMD_DONE, Run(cut));
    EXPECT_EQ(16u, cut.srb.DataTransferLength);
    // Only one entry fits after the header, yet the list length still covers all 40.
    EXPECT_EQ(320u, GetBE32(cut.data()));
}

TEST_F(DiskCommands, MaintenanceInAnswersTargetPortGroupsAndOpcodes)
{
    TestSrb rtpg(m_session, {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, Run(rtpg));
    EXPECT_EQ(16u, rtpg.srb.DataTransferLength);
    // The length leaves out its own 4 bytes: 16 - 4 is 12.
    EXPECT_EQ(12u, GetBE32(rtpg.data()));
    EXPECT_EQ(0xCF, rtpg.data()[5]);

    TestSrb one(m_session, {0xA3, 0x0C, 0x01, 0x28, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, Run(one));
    EXPECT_EQ(0x03, one.data()[1] & 0x07);
    // For a single command, bytes 2 and 3 give the size of its CDB and the CDB usage map follows
    // from byte 4, starting with the opcode itself.
    EXPECT_EQ(10, GetBE16(one.data() + 2));
    EXPECT_EQ(0x28, one.data()[4]);

    TestSrb refused(m_session, {0xA3, 0x0C, 0x01, 0xA8, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, SRB_DATA_IN, 256);
    // Asking about a command the unit doesn't serve is a valid question: the query succeeds and
    // the answer is support 1.
    ASSERT_EQ(SCSI_CMD_DONE, Run(refused));
    EXPECT_EQ(0x01, refused.data()[1] & 0x07);

    TestSrb all(m_session, {0xA3, 0x0C, 0x00, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0}, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(all));
    ULONG listed = GetBE32(all.data());
    EXPECT_EQ(listed + 4, all.srb.DataTransferLength);
    // Without timeouts, each command takes an 8-byte descriptor, so the list must be a multiple of
    // 8.
    EXPECT_EQ(0u, listed % 8);

    TestSrb other(m_session, {0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, SRB_DATA_IN, 256);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(other));
    EXPECT_EQ(0x24, other.asc());
}

TEST_F(DiskCommands, OneCommandReportingRefusesTheWrongForm)
{
    // Reporting options 1 names a command without a service action, 2 one
    // with; the other form of a known operation code is an invalid field.
    struct Case {
        UCHAR options, opcode;
        USHORT serviceAction;
        bool refused;
        // Read only when the query is not refused; the refused rows leave it at 0.
        UCHAR support;
    } cases[] = {
        {0x01, 0x28, 0, false, 3},  {0x02, 0x28, 0, true, 0},     {0x01, 0x9E, 0, true, 0},
        {0x02, 0x9E, 0x10, false, 3}, {0x02, 0x9E, 0x11, false, 1}, {0x01, 0xA8, 0, false, 1},
    };
    // The rows keep two outcomes apart. A wrong form for a known opcode fails with 0x24, while an
    // unknown opcode (0xA8) or an unknown action of a known one (0x9E with 0x11) succeeds and
    // reports support 1.
    for (const Case& c : cases) {
        TestSrb t(m_session,
                  {0xA3, 0x0C, c.options, c.opcode, UCHAR(c.serviceAction >> 8), UCHAR(c.serviceAction), 0, 0,
                   0x01, 0x00, 0, 0},
                  SRB_DATA_IN, 256);
        if (c.refused) {
            EXPECT_EQ(SCSI_CMD_FAILED, Run(t)) << std::hex << int(c.options) << " " << int(c.opcode);
            EXPECT_EQ(0x24, t.asc());
        } else {
            EXPECT_EQ(SCSI_CMD_DONE, Run(t)) << std::hex << int(c.options) << " " << int(c.opcode);
            EXPECT_EQ(c.support, t.data()[1] & 0x07);
        }
    }
}

TEST_F(DiskCommands, TimeoutsDescriptorsFollowEveryCommandWhenAskedFor)
{
    // Bit 0x80 of byte 2 asks for timeouts and combines with the reporting option, here 1.
    TestSrb one(m_session, {0xA3, 0x0C, 0x81, 0x28, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, Run(one));
    EXPECT_EQ(0x80, one.data()[1] & 0x80);  // CTDP
    EXPECT_EQ(4u + 10 + 12, one.srb.DataTransferLength);
    // The timeouts descriptor follows the 4-byte header and the 10-byte usage map. Its length of
    // 10 leaves out the length field, so it takes 12 bytes in all.
    EXPECT_EQ(10, GetBE16(one.data() + 4 + 10));

    TestSrb plain(m_session, {0xA3, 0x0C, 0x00, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0}, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(plain));
    TestSrb all(m_session, {0xA3, 0x0C, 0x80, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0}, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(all));
    const ULONG commands = GetBE32(plain.data()) / 8;
    // Each entry grows from 8 to 20 bytes with its 12-byte timeouts descriptor. This has to be an
    // ASSERT, because the loop below steps through the list 20 bytes at a time.
    ASSERT_EQ(commands * 20, GetBE32(all.data()));
    for (ULONG i = 0; i < commands; ++i) {
        const UCHAR* d = all.data() + 4 + 20 * i;
        EXPECT_EQ(0x02, d[5] & 0x02) << i;            // CTDP
        EXPECT_EQ(10, GetBE16(d + 8)) << i;           // timeouts descriptor length
    }
}

struct SimpleCase {
    std::vector<UCHAR> cdb;
    ULONG expectedLength;
};

class SimpleCommands : public DiskCommands, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(SimpleCommands, SucceedWithoutData)
{
    // 77 is a marker no command would set itself: finding it afterwards means the length was left
    // alone, while 0 means it was cleared.
    TestSrb t(m_session, GetParam().cdb, SRB_NO_DATA, 77);
    EXPECT_EQ(SCSI_CMD_DONE, Run(t));
    EXPECT_EQ(SCSISTAT_GOOD, t.status());
    EXPECT_EQ(GetParam().expectedLength, t.srb.DataTransferLength);
}

// TEST UNIT READY and READ BLOCK LIMITS leave the length; the others clear it.
INSTANTIATE_TEST_SUITE_P(
    Codes, SimpleCommands,
    ::testing::Values(SimpleCase{{0x00}, 77}, SimpleCase{{0x01}, 0}, SimpleCase{{0x04}, 0},
                      SimpleCase{{0x05}, 77}, SimpleCase{{0x0B}, 0}, SimpleCase{{0x1B}, 0},
                      SimpleCase{{0x1D}, 0}, SimpleCase{{0x1E}, 0}, SimpleCase{{0x2B}, 0},
                      SimpleCase{{0x55}, 0}, SimpleCase{{0x15, 0, 0, 0, 0, 0}, 0}),
    [](const ::testing::TestParamInfo<SimpleCase>& info) {
        // The test name comes from the opcode alone and names must be unique, so an opcode can be
        // listed only once.
        return test_support::HexName("Opcode", info.param.cdb[0]);
    });

TEST_F(DiskCommands, PrefetchChecksItsRange)
{
    ULONG blocks = kUnitBytes / 512;
    // Blocks 16382 and 16383 end exactly at the end of the medium; the next request starts at the
    // same place and runs one block over.
    TestSrb inside(m_session, Cdb10(0x34, blocks - 2, 2), SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(inside));
    TestSrb outside(m_session, Cdb10(0x34, blocks - 2, 3), SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(outside));
    EXPECT_EQ(0x21, outside.asc());
}

TEST(CdromImage, AnswersTocConfigurationAndKey)
{
    TempDir dir;
    std::string iso = dir.file("disc.iso");
    int fd = open(iso.c_str(), O_CREAT | O_WRONLY, 0600);
    // Sixteen empty sectors of 2048 bytes are enough, since these commands describe the disc and
    // don't read its contents.
    ASSERT_EQ(0, ftruncate(fd, 16 * 2048));
    close(fd);
    TestUnit cd(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_CDROM, iso, 0);
    ASSERT_EQ(0u, cd.initResult);
    ScopedSession session;
    // The top two bits of the last CDB byte select the table of contents format: 0x40 is format 1,
    // which is answered, and 0x80 below is format 2, which is refused.
    TestSrb toc(session, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x40}, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&toc.srb));
    EXPECT_EQ(32u, toc.srb.DataTransferLength);
    EXPECT_EQ(0x0A, toc.data()[1]);
    TestSrb badToc(session, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x80}, SRB_DATA_IN, 255);
    EXPECT_EQ(SCSI_CMD_FAILED, cd->ScsiCommand(&badToc.srb));

    TestSrb config(session, {0x46, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, SRB_DATA_IN, 1024);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&config.srb));
    EXPECT_EQ(268u, config.srb.DataTransferLength);
    EXPECT_EQ(0x170u, GetBE32(config.data()));
    EXPECT_EQ(0x10, config.data()[7]);

    // Bytes 2 and 3 are the feature to start from, 0x0108. The 8-byte header comes first, so the
    // feature's own number is found at byte 8.
    TestSrb one(session, {0x46, 0, 0x01, 0x08, 0, 0, 0, 0x04, 0x00, 0}, SRB_DATA_IN, 1024);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&one.srb));
    EXPECT_EQ(20u, one.srb.DataTransferLength);
    EXPECT_EQ(12u, GetBE32(one.data()));
    EXPECT_EQ(0x0108, GetBE16(one.data() + 8));

    TestSrb key(session, {0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, SRB_DATA_IN, 8);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&key.srb));
    EXPECT_EQ(0x25, key.data()[4]);

    TestSrb cdPages(session, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0x02, 0x00, 0}, SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&cdPages.srb));
    EXPECT_EQ(172u, cdPages.srb.DataTransferLength);
    // The two-byte length leaves itself out, as on the disk, but the CD/DVD unit answers the same
    // all-pages request with its own set: 172 bytes instead of 40.
    EXPECT_EQ(170, GetBE16(cdPages.data()));
    EXPECT_EQ(0x41, cdPages.data()[2]);
}

}  // namespace
