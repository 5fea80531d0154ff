// Set-up of a unit by medium and the unit services over each back end:
// sizes, growth, flushes, the media this build does not carry, and the I/O
// worker of super-target volumes.
#include "unit_fixture.h"

#include "platform/winthread.h"
#include "plugins/layered_image.h"
#include "support/cut_on_growth.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<UCHAR> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
}

void MakeFile(const std::string& path, size_t bytes, ULONG seed)
{
    std::vector<UCHAR> data(bytes);
    FillPattern(data.data(), bytes, seed);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(bytes));
}

LARGE_INTEGER Bytes(LONGLONG value)
{
    LARGE_INTEGER v;
    v.QuadPart = value;
    return v;
}

TEST(UnitSetUp, LayeredImageIsCreatedAtTheGivenSizeAndGrows)
{
    TempDir dir;
    std::string path = dir.file("disk.img");
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, path, 1 << 20,
                  UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit.initResult);
    ASSERT_NE(nullptr, unit->GetImageRef());
    EXPECT_EQ(1 << 20, unit->GetDeviceSize());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1 << 20, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EXPECT_EQ(static_cast<ULONG>(RC_SIZE_SMALLER), unit->ExpandDeviceSize(Bytes(4096)));
    EXPECT_EQ(0u, unit->ExpandDeviceSize(Bytes(1 << 20)));
    EXPECT_EQ(0u, unit->ExpandDeviceSize(Bytes(2 << 20)));
    EXPECT_EQ(2 << 20, unit->GetDeviceSize());

    ScopedSession session;
    TestSrb write(session, Cdb16(0x8A, (2 << 20) / 512 - 1, 1, 0x08), SRB_DATA_OUT, 512);
    FillPattern(write.data(), 512, 3);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb));  // FUA
    TestSrb sync(session, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&sync.srb));
    std::vector<UCHAR> file = ReadFileBytes(path);
    ASSERT_EQ(static_cast<size_t>(2 << 20), file.size());
    EXPECT_EQ(0, memcmp(file.data() + file.size() - 512, write.data(), 512));
}

TEST(UnitSetUp, AnExistingImageKeepsItsSizeAndAMissingOneFails)
{
    TempDir dir;
    std::string path = dir.file("existing.img");
    MakeFile(path, 65536, 1);
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, path, 1 << 20);
    ASSERT_EQ(0u, unit.initResult);
    EXPECT_EQ(65536, unit->GetDeviceSize());

    TestUnit missing(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK,
                     dir.file("absent.img"), 1 << 20);
    EXPECT_EQ(static_cast<ULONG>(-ENOENT), missing.initResult);
}

struct FileMediumCase {
    const char* name;
    ULONG media;
};

class FileMedia : public ::testing::TestWithParam<FileMediumCase> {};

TEST_P(FileMedia, ServeTheFileAndWriteThrough)
{
    TempDir dir;
    std::string path = dir.file("medium.img");
    MakeFile(path, 1 << 20, 5);
    TestUnit unit(GetParam().media, ISCSI_TARGET_TYPE_DISK, path, 0);
    ASSERT_EQ(0u, unit.initResult);
    EXPECT_EQ(1 << 20, unit->GetDeviceSize());
    EXPECT_EQ(512u, unit->GetBlockSize());

    ScopedSession session;
    TestSrb write(session, Cdb10(0x2A, 20, 4), SRB_DATA_OUT, 2048);
    FillPattern(write.data(), 2048, 77);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb));
    TestSrb sync(session, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&sync.srb));
    std::vector<UCHAR> file = ReadFileBytes(path);
    EXPECT_EQ(0, memcmp(file.data() + 20 * 512, write.data(), 2048));

    TestSrb outside(session, Cdb10(0x28, (1 << 20) / 512, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, unit->ScsiCommand(&outside.srb));
    EXPECT_EQ(0x21, outside.asc());
}

INSTANTIATE_TEST_SUITE_P(Media, FileMedia,
                         ::testing::Values(FileMediumCase{"Disk", ISCSI_TARGET_MEDIA_TYPE_DISK},
                                           FileMediumCase{"Partition",
                                                          ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION}),
                         [](const ::testing::TestParamInfo<FileMediumCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(UnitSetUp, VhdxImagesAreMadeGrownAndReopened)
{
    TempDir dir;
    const std::string path = dir.file("image.vhdx");
    std::vector<UCHAR> written;
    {
        TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, path, 1 << 20,
                      UNIT_OPTION_CREATE);
        ASSERT_EQ(0u, unit.initResult);
        EXPECT_EQ(1 << 20, unit->GetDeviceSize());
        EXPECT_EQ(static_cast<ULONG>(RC_SIZE_SMALLER), unit->ExpandDeviceSize(Bytes(4096)));
        ASSERT_EQ(0u, unit->ExpandDeviceSize(Bytes(3 << 20)));
        EXPECT_EQ(3 << 20, unit->GetDeviceSize());
        ScopedSession session;
        TestSrb write(session, Cdb16(0x8A, (3 << 20) / 512 - 2, 2, 0x08), SRB_DATA_OUT, 1024);  // FUA
        FillPattern(write.data(), 1024, 8);
        ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb));
        written.assign(write.data(), write.data() + 1024);
    }
    TestUnit reopened(ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, path, 0);
    ASSERT_EQ(0u, reopened.initResult);
    EXPECT_EQ(3 << 20, reopened->GetDeviceSize());
    ScopedSession session;
    TestSrb read(session, Cdb16(0x88, (3 << 20) / 512 - 2, 2), SRB_DATA_IN, 1024);
    ASSERT_EQ(SCSI_CMD_DONE, reopened->ScsiCommand(&read.srb));
    EXPECT_EQ(0, memcmp(read.data(), written.data(), 1024));

    std::ofstream(dir.file("plain.vhdx")) << "not an image";
    TestUnit damaged(ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, dir.file("plain.vhdx"), 0);
    EXPECT_EQ(static_cast<ULONG>(-EINVAL), damaged.initResult);
}

// An image file cut inside its second block while the unit serves it, or
// while it is closed (its table then points past the file's end): the lost
// part fails with an unrecovered read error and no data, the rest of the
// block and the first block still read, and a write into the lost block
// does not grow the file back (its lost part would read as zeros).
struct CutImageCase {
    const char* name;
    ULONG media;
    const char* file;
    LONGLONG block;   // the format's block size as the unit makes it
    LONGLONG tail;     // bytes cut off the file's end
    size_t lostFrom;   // the first of the written pieces the cut takes
    bool whileClosed;  // cut with the unit closed, then opened again
};

class CutImages : public ::testing::TestWithParam<CutImageCase> {};

// A piece read at lba of a unit that has seen its file cut while serving
// it: what was written there, or an unrecovered read error with no data
// (the medium may serve nothing more of the file), never anything else.
void ExpectWrittenOrUnreadable(CSCSIRef* unit, ScopedSession& session, ULONGLONG lba, ULONG piece,
                               const std::vector<UCHAR>& expected)
{
    TestSrb read(session, Cdb16(0x88, lba, piece / 512), SRB_DATA_IN, piece);
    if (unit->ScsiCommand(&read.srb) == SCSI_CMD_DONE) {
        EXPECT_EQ(expected, std::vector<UCHAR>(read.data(), read.data() + piece)) << "lba " << lba;
        return;
    }
    EXPECT_EQ(0x3, read.key()) << "lba " << lba;
    EXPECT_EQ(0x11, read.asc()) << "lba " << lba;
    EXPECT_EQ(0u, read.srb.DataTransferLength) << "lba " << lba;
}

TEST_P(CutImages, ReadsOfTheLostPartFailAndTheRestStillReads)
{
    const CutImageCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.file);
    auto unit = std::make_unique<TestUnit>(c.media, ISCSI_TARGET_TYPE_DISK, path, 2 * c.block, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    ScopedSession session;
    const ULONG piece = 65536, blocks = piece / 512;
    // The first block's start, the second block's start and its end.
    const ULONGLONG lbas[] = {0, ULONGLONG(c.block) / 512, ULONGLONG(2 * c.block - piece) / 512};
    std::vector<std::vector<UCHAR>> written;
    for (size_t i = 0; i < 3; ++i) {
        TestSrb write(session, Cdb16(0x8A, lbas[i], blocks, 0x08), SRB_DATA_OUT, piece);
        FillPattern(write.data(), piece, static_cast<ULONG>(i + 1));
        ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&write.srb));
        written.emplace_back(write.data(), write.data() + piece);
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    if (c.whileClosed)
        unit.reset();
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size - c.tail));
    if (c.whileClosed) {
        unit = std::make_unique<TestUnit>(c.media, ISCSI_TARGET_TYPE_DISK, path, 0);
        // Refusing the cut file when it is opened is as good as this.
        if (unit->initResult != 0)
            return;
    }

    for (size_t i = 0; i < c.lostFrom; ++i) {
        if (!c.whileClosed) {
            ExpectWrittenOrUnreadable(unit->unit.get(), session, lbas[i], piece, written[i]);
            continue;
        }
        TestSrb read(session, Cdb16(0x88, lbas[i], blocks), SRB_DATA_IN, piece);
        EXPECT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&read.srb)) << "piece " << i;
        EXPECT_EQ(written[i], std::vector<UCHAR>(read.data(), read.data() + piece)) << "piece " << i;
    }
    // Read twice: the mapped page and the file's own read alike fail.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = c.lostFrom; i < 3; ++i) {
            TestSrb lost(session, Cdb16(0x88, lbas[i], blocks), SRB_DATA_IN, piece);
            EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&lost.srb)) << "piece " << i;
            EXPECT_EQ(SCSISTAT_CHECK_CONDITION, lost.status());
            EXPECT_EQ(0x3, lost.key());
            EXPECT_EQ(0x11, lost.asc());
            EXPECT_EQ(0u, lost.srb.DataTransferLength);
        }
    }
    TestSrb write(session, Cdb16(0x8A, lbas[2], 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&write.srb));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(st.st_size - c.tail, after.st_size) << "the cut file is not grown back";
    TestSrb again(session, Cdb16(0x88, lbas[2], blocks), SRB_DATA_IN, piece);
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&again.srb)) << "the lost part still fails after the write";
}

INSTANTIATE_TEST_SUITE_P(Formats, CutImages,
                         ::testing::Values(
                             // Half the last block's data and the footer.
                             CutImageCase{"VhdInsideABlockWhileServed", ISCSI_TARGET_MEDIA_TYPE_VHD, "cut.vhd",
                                          2 << 20, (1 << 20) + 512, 2, false},
                             CutImageCase{"VhdInsideABlockWhileClosed", ISCSI_TARGET_MEDIA_TYPE_VHD, "cut.vhd",
                                          2 << 20, (1 << 20) + 512, 2, true},
                             // The last block's bitmap too: its table entry points past the end.
                             CutImageCase{"VhdTablePastTheEndWhileClosed", ISCSI_TARGET_MEDIA_TYPE_VHD, "cut.vhd",
                                          2 << 20, (2 << 20) + 1024, 1, true},
                             CutImageCase{"VhdxInsideABlockWhileServed", ISCSI_TARGET_MEDIA_TYPE_VHDX, "cut.vhdx",
                                          32 << 20, 16 << 20, 2, false},
                             CutImageCase{"VhdxTablePastTheEndWhileClosed", ISCSI_TARGET_MEDIA_TYPE_VHDX, "cut.vhdx",
                                          32 << 20, 32 << 20, 1, true}),
                         [](const ::testing::TestParamInfo<CutImageCase>& i) { return std::string(i.param.name); });

std::string CutCaseName(const ::testing::TestParamInfo<CutImageCase>& i)
{
    return i.param.name;
}

// A unit over a new image of two blocks in the case's format, and a session.
class CutImageUnit : public ::testing::TestWithParam<CutImageCase> {
protected:
    static constexpr ULONG piece = 65536, blocks = piece / 512;
    const CutImageCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.file);
    TestUnit unit{c.media, ISCSI_TARGET_TYPE_DISK, path, 2 * c.block, UNIT_OPTION_CREATE};
    ScopedSession session;

    // A piece read at lba fails with an unrecovered read error and no data.
    void ExpectLost(ULONGLONG lba)
    {
        TestSrb read(session, Cdb16(0x88, lba, blocks), SRB_DATA_IN, piece);
        EXPECT_EQ(SCSI_CMD_FAILED, unit->ScsiCommand(&read.srb)) << "lba " << lba << " is not zeros";
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, read.status());
        EXPECT_EQ(0x3, read.key());
        EXPECT_EQ(0x11, read.asc());
        EXPECT_EQ(0x0, read.ascq());
        EXPECT_EQ(0u, read.srb.DataTransferLength);
    }
    // A piece read at lba holds `expected`.
    void ExpectKept(ULONGLONG lba, const std::vector<UCHAR>& expected)
    {
        TestSrb read(session, Cdb16(0x88, lba, blocks), SRB_DATA_IN, piece);
        EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&read.srb)) << "lba " << lba;
        EXPECT_EQ(expected, std::vector<UCHAR>(read.data(), read.data() + piece)) << "lba " << lba;
    }
};

// A snapshot reads what it does not hold from the image below it: that
// image cut short fails those reads with an unrecovered read error and no
// data, never zeros, while what the snapshot holds still reads. (A VHD
// parent's block is taken only whole, so its first half fails too.)
class CutBelowSnapshot : public CutImageUnit {};

TEST_P(CutBelowSnapshot, ReadsThroughTheCutImageFail)
{
    ASSERT_EQ(0u, unit.initResult);
    const ULONGLONG lbas[] = {0, ULONGLONG(c.block) / 512, ULONGLONG(2 * c.block - piece) / 512};
    std::vector<std::vector<UCHAR>> written(3);
    auto write = [&](size_t i, ULONG seed) {
        TestSrb srb(session, Cdb16(0x8A, lbas[i], blocks), SRB_DATA_OUT, piece);
        FillPattern(srb.data(), piece, seed);
        ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&srb.srb)) << "piece " << i;
        written[i].assign(srb.data(), srb.data() + piece);
    };
    for (size_t i = 0; i < 3; ++i)
        write(i, static_cast<ULONG>(i + 1));
    ASSERT_EQ(0, unit->CreateSnapshot(0, "below", "", 1));
    write(0, 4);  // the snapshot holds this piece
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size - c.tail));

    // The snapshot's own piece reads; what the image below holds may be
    // refused once the cut is seen.
    ExpectKept(lbas[0], written[0]);
    for (size_t i = 1; i < 3; ++i) {
        if (i < c.lostFrom)
            ExpectWrittenOrUnreadable(unit.unit.get(), session, lbas[i], piece, written[i]);
        else
            ExpectLost(lbas[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CutBelowSnapshot,
                         ::testing::Values(CutImageCase{"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, "base.vhd", 2 << 20,
                                                        (1 << 20) + 512, 1, false},
                                           CutImageCase{"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "base.vhdx", 32 << 20,
                                                        16 << 20, 2, false}),
                         CutCaseName);

// A new block grows the file on purpose (a VHD moves its footer behind it,
// a VHDX extends the file). A cut that lands just after that growth took
// the block's place and the end of the block before it: the write fails
// with a write error, the file is not grown back over the cut, and the
// lost piece still fails to read rather than read as zeros. (Neither
// format can tell this cut from one just before the growth, and each serves
// nothing more of the file.)
class CutWhileAddingABlock : public CutImageUnit {};

TEST_P(CutWhileAddingABlock, TheWriteFailsAndTheFileIsNotGrownBack)
{
    ASSERT_EQ(0u, unit.initResult);
    // The first block's start and its end, then the second block's start.
    const ULONGLONG lbas[] = {0, ULONGLONG(c.block - piece) / 512, ULONGLONG(c.block) / 512};
    std::vector<UCHAR> first;
    for (size_t i = 0; i < 2; ++i) {
        TestSrb write(session, Cdb16(0x8A, lbas[i], blocks), SRB_DATA_OUT, piece);
        FillPattern(write.data(), piece, static_cast<ULONG>(i + 1));
        ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb)) << "piece " << i;
        if (i == 0)
            first.assign(write.data(), write.data() + piece);
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const off_t cutTo = st.st_size - c.tail;

    test_support::CutAfterNextGrowth(path, static_cast<uint64_t>(cutTo));
    TestSrb grow(session, Cdb16(0x8A, lbas[2], blocks), SRB_DATA_OUT, piece);
    FillPattern(grow.data(), piece, 3);
    EXPECT_EQ(SCSI_CMD_FAILED, unit->ScsiCommand(&grow.srb)) << "a write the file lost is not acknowledged";
    ASSERT_TRUE(test_support::CutWasMade()) << "the new block did not grow the file";
    EXPECT_EQ(0x3, grow.key());
    EXPECT_EQ(0x0C, grow.asc());
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(cutTo, st.st_size) << "the cut file is not grown back";
    if (c.lostFrom > 0)
        ExpectKept(lbas[0], first);
    else
        ExpectLost(lbas[0]);
    ExpectLost(lbas[1]);
}

INSTANTIATE_TEST_SUITE_P(Formats, CutWhileAddingABlock,
                         ::testing::Values(CutImageCase{"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, "grow.vhd", 2 << 20,
                                                        (1 << 20) + 512, 0, false},
                                           CutImageCase{"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "grow.vhdx", 32 << 20,
                                                        16 << 20, 0, false}),
                         CutCaseName);

// A cut that lands between a new VHD block's size check and the footer's
// move behind it: the move grew the file over the cut, and what the file
// lost is not known. The write fails, nothing of the image is served any
// more, and the file is left so that no open takes it for a whole image.
TEST(CutWhileAddingABlock, AVhdCutJustBeforeItsGrowthIsServedNoMore)
{
    TempDir dir;
    const std::string path = dir.file("grow.vhd");
    auto unit = std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path, 4 << 20,
                                           UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    ScopedSession session;
    const ULONG piece = 65536, blocks = piece / 512;
    TestSrb first(session, Cdb16(0x8A, 0, blocks), SRB_DATA_OUT, piece);
    FillPattern(first.data(), piece, 1);
    ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&first.srb));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));

    // Half of block 0 and the footer.
    test_support::CutBeforeNextWrite(path, static_cast<uint64_t>(st.st_size - (1 << 20) - 512));
    TestSrb grow(session, Cdb16(0x8A, (2 << 20) / 512, blocks), SRB_DATA_OUT, piece);
    FillPattern(grow.data(), piece, 2);
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&grow.srb)) << "a write the file lost is not acknowledged";
    ASSERT_TRUE(test_support::CutWasMade()) << "the new block did not write to the file";
    EXPECT_EQ(0x3, grow.key());
    EXPECT_EQ(0x0C, grow.asc());
    for (const ULONGLONG lba : {ULONGLONG(0), ULONGLONG((1 << 20) - piece) / 512}) {
        TestSrb read(session, Cdb16(0x88, lba, blocks), SRB_DATA_IN, piece);
        EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&read.srb)) << "lba " << lba;
        EXPECT_EQ(0x11, read.asc()) << "lba " << lba;
        EXPECT_EQ(0u, read.srb.DataTransferLength) << "lba " << lba;
    }
    unit.reset();
    TestUnit reopened(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path, 0);
    EXPECT_NE(0u, reopened.initResult) << "the file is not opened as a whole image";
}

// A cut that lands just before a new VHDX block's growth: before the byte
// the growth appends where the file ends (it lands at the cut, and the
// file is left as cut), or after it, before the ftruncate that grew the
// file back over the cut (the byte is gone; what the file lost is not
// known, so nothing of the image is served any more and the file is cut
// back short of its last block). The write fails either way, no read of
// the lost part gives zeros, and no open takes the file for a whole image.
struct GrowthCutCase {
    const char* name;
    void (*arm)(const std::string& path, uint64_t cutTo);
    bool servedNoMore;
};

class VhdxCutJustBeforeItsGrowth : public ::testing::TestWithParam<GrowthCutCase> {};

TEST_P(VhdxCutJustBeforeItsGrowth, TheWriteFailsAndTheLostBlockNeverReadsAsZeros)
{
    const GrowthCutCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("grow.vhdx");
    constexpr LONGLONG kBlock = 32 << 20;
    auto unit = std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, path, 2 * kBlock,
                                           UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    ScopedSession session;
    const ULONG piece = 65536, blocks = piece / 512;
    // The first block's start and its end.
    const ULONGLONG lbas[] = {0, ULONGLONG(kBlock - piece) / 512};
    std::vector<std::vector<UCHAR>> written;
    for (const ULONGLONG lba : lbas) {
        TestSrb write(session, Cdb16(0x8A, lba, blocks), SRB_DATA_OUT, piece);
        FillPattern(write.data(), piece, static_cast<ULONG>(written.size() + 1));
        ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&write.srb)) << "lba " << lba;
        written.emplace_back(write.data(), write.data() + piece);
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const off_t whole = st.st_size;

    // The first block's second half.
    c.arm(path, static_cast<uint64_t>(whole - kBlock / 2));
    TestSrb grow(session, Cdb16(0x8A, ULONGLONG(kBlock) / 512, blocks), SRB_DATA_OUT, piece);
    FillPattern(grow.data(), piece, 3);
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&grow.srb)) << "a write the file lost is not acknowledged";
    ASSERT_TRUE(test_support::CutWasMade()) << "the new block did not grow the file";
    EXPECT_EQ(0x3, grow.key());
    EXPECT_EQ(0x0C, grow.asc());
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LT(st.st_size, whole) << "the cut file is not left grown back over the cut";
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 2; ++i) {
            TestSrb read(session, Cdb16(0x88, lbas[i], blocks), SRB_DATA_IN, piece);
            const ULONG done = (*unit)->ScsiCommand(&read.srb);
            if (i == 0 && !c.servedNoMore && done == SCSI_CMD_DONE) {
                EXPECT_EQ(written[0], std::vector<UCHAR>(read.data(), read.data() + piece));
                continue;
            }
            EXPECT_EQ(SCSI_CMD_FAILED, done) << "lba " << lbas[i] << " is not zeros";
            EXPECT_EQ(0x3, read.key()) << "lba " << lbas[i];
            EXPECT_EQ(0x11, read.asc()) << "lba " << lbas[i];
            EXPECT_EQ(0u, read.srb.DataTransferLength) << "lba " << lbas[i];
        }
    }
    unit.reset();
    TestUnit reopened(ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, path, 0);
    EXPECT_NE(0u, reopened.initResult) << "the file is not opened as a whole image";
}

INSTANTIATE_TEST_SUITE_P(Moments, VhdxCutJustBeforeItsGrowth,
                         ::testing::Values(GrowthCutCase{"BeforeTheAppend", test_support::CutBeforeNextAppend, false},
                                           GrowthCutCase{"BeforeTheFtruncate", test_support::CutBeforeNextGrowth,
                                                         true}),
                         [](const ::testing::TestParamInfo<GrowthCutCase>& i) { return std::string(i.param.name); });

TEST(UnitSetUp, BadPathsAndMissingFilesFail)
{
    std::string longPath(400, 'a');
    TestUnit tooLong(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, longPath, 0);
    EXPECT_EQ(static_cast<ULONG>(-ENAMETOOLONG), tooLong.initResult);
    TempDir dir;
    TestUnit missing(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, dir.file("none"), 0);
    EXPECT_EQ(static_cast<ULONG>(-ENOENT), missing.initResult);
    TestUnit missingPartition(ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION, ISCSI_TARGET_TYPE_DISK,
                              dir.file("none"), 0);
    EXPECT_NE(0u, missingPartition.initResult);
}

TEST(UnitSetUp, ARequiredSsdCacheThatCannotLoadStopsTheSetUp)
{
    TempDir dir;
    std::string path = dir.file("disk.img");
    MakeFile(path, 65536, 1);
    auto make = [&](ULONG flags) {
        auto unit = std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_DISK, 0, "", 0);
        unit->record.SSDCache.EnableCache = TRUE;
        unit->record.SSDCache.Flags = flags;
        unit->unit = std::make_unique<CSCSIRef>(nullptr);
        LARGE_INTEGER size = Bytes(0);
        return unit->unit->Initialize(&unit->record, 0, 0, path.c_str(), &size, 0,
                                      ISCSI_TARGET_MEDIA_TYPE_DISK, 0, 0, nullptr);
    };
    EXPECT_EQ(0u, make(0));
    EXPECT_NE(0u, make(1));
}

TEST(UnitSetUp, MemoryDiskServices)
{
    auto unit = MemoryUnit(1 << 20);
    ASSERT_EQ(0u, unit->initResult);
    void* base = nullptr;
    size_t size = 0;
    EXPECT_TRUE((*unit)->GetMemDiskBase(&base, &size));
    EXPECT_EQ(static_cast<size_t>(1 << 20), size);
    EXPECT_FALSE((*unit)->GetMemDiskBase(nullptr, &size));
    EXPECT_EQ(static_cast<ULONG>(RC_NOT_APPLICABLE), (*unit)->CommitChange());
    EXPECT_EQ(static_cast<ULONG>(RC_NOT_APPLICABLE), (*unit)->ExpandDeviceSize(Bytes(2 << 20)));
    EXPECT_EQ(static_cast<ULONG>(RC_SIZE_SMALLER), (*unit)->ExpandDeviceSize(Bytes(4096)));
    EXPECT_EQ(0u, (*unit)->FlushPendingWrites());
    EXPECT_EQ(static_cast<ULONG>(RC_NO_SSD_CACHE), (*unit)->CommitCache());
}

TEST(UnitSetUp, BlockSizeFollowsTheDeviceType)
{
    TempDir dir;
    std::string path = dir.file("x.img");
    MakeFile(path, 65536, 1);
    struct Case {
        ULONG type, blockSize;
    };
    // A volume (26) is served as a disk.
    for (Case c : {Case{0, 512}, Case{5, 2048}, Case{1, 65536}, Case{26, 512}, Case{240, 512}}) {
        TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_DISK, c.type, path, 0);
        EXPECT_EQ(c.blockSize, unit->GetBlockSize()) << c.type;
    }
    TestUnit volume(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_VOLUME, path, 0);
    EXPECT_EQ(static_cast<ULONG>(ISCSI_TARGET_TYPE_DISK), volume->GetDeviceType());
    TestUnit cdp(ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE, path, 0);
    EXPECT_EQ(0u, cdp.initResult);
    EXPECT_EQ(static_cast<ULONG>(ISCSI_TARGET_TYPE_DISK), cdp->GetDeviceType());
}

TEST(UnitWorker, QueuedTransfersCompleteThroughTheirEvents)
{
    TempDir dir;
    std::string path = dir.file("volume.img");
    MakeFile(path, 1 << 20, 9);
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, path, 0);
    ASSERT_EQ(0u, unit.initResult);
    unit->StartRaid();
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);

    std::vector<UCHAR> data(8192);
    FillPattern(data.data(), data.size(), 123);
    ULONG done = 0, status = 99;
    ASSERT_EQ(SCSI_CMD_PENDING,
              unit->WriteDevice(Bytes(65536), 8192, data.data(), &done, event, &status));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(8192u, done);

    std::vector<UCHAR> back(8192, 0);
    status = 99;
    ASSERT_EQ(SCSI_CMD_PENDING,
              unit->ReadDevice(Bytes(65536), 8192, back.data(), &done, event, &status));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(data, back);

    status = 0;
    ASSERT_EQ(SCSI_CMD_PENDING,
              unit->ReadDevice(Bytes(1 << 20), 512, back.data(), &done, event, &status));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    EXPECT_EQ(0u, status);  // a file shorter than the unit reads zeros
    CloseHandle(event);
}

TEST(UnitWorker, IsNotStartedForIndividualImages)
{
    TempDir dir;
    std::string path = dir.file("individual.img");
    MakeFile(path, 65536, 1);
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE, ISCSI_TARGET_TYPE_DISK, path, 0);
    ASSERT_EQ(0u, unit.initResult);
    unit->StartRaid();
    std::vector<UCHAR> back(512);
    ULONG done = 0, status = 99;
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ReadDevice(Bytes(0), 512, back.data(), &done, event, &status));
    EXPECT_EQ(0u, status);
    CloseHandle(event);
}

TEST(UnitServices, LbaToMsfAndCdbLengths)
{
    int m, s, f;
    EXPECT_TRUE(CSCSIRef::LbaToMsf(0, m, s, f));
    EXPECT_EQ(0, m);
    EXPECT_EQ(2, s);
    EXPECT_EQ(0, f);
    EXPECT_FALSE(CSCSIRef::LbaToMsf(-45151, m, s, f));
    EXPECT_EQ(-1, m);
    EXPECT_FALSE(CSCSIRef::LbaToMsf(404850, m, s, f));
    EXPECT_TRUE(CSCSIRef::LbaToMsf(-151, m, s, f));
    EXPECT_EQ(99, m);
    EXPECT_EQ(6, CSCSIRef::GetCdbLength(0x12));
    EXPECT_EQ(10, CSCSIRef::GetCdbLength(0x28));
    EXPECT_EQ(16, CSCSIRef::GetCdbLength(0x88));
    EXPECT_EQ(12, CSCSIRef::GetCdbLength(0xA8));
}

}  // namespace
