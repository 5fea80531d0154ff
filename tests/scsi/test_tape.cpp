// The virtual tape unit through request blocks: the image it creates, records
// and file marks written and read back, spacing and positions, fixed blocks,
// the drive's pages, refusals, and image files with damaged or crafted
// headers and maps.
#include "unit_fixture.h"

#include "scsi/tape_unit.h"
#include "scsi/tape_image.h"
#include "support/case_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

constexpr LONGLONG kTapeBytes = 4ll << 20;  // 8192 blocks: small maps, quick to create

// A tape unit with the target record it keeps a pointer to.
struct TapeUnit {
    // The unit holds a raw pointer to this record, so the record is declared first: members are
    // destroyed in reverse order, and the unit is gone before the record it may still use.
    _ISCSI_TARGET record{};
    std::unique_ptr<CTapeSCSIRef> unit = std::make_unique<CTapeSCSIRef>(nullptr);
    // Kept as a value and not asserted here, so a test can build a unit it expects to be refused
    // and look at the code. Zero is success.
    ULONG initResult = 0;

    TapeUnit(const std::string& path, LONGLONG size, ULONG options)
    {
        snprintf(record.TargetName, sizeof(record.TargetName), "iqn.2026-01.test:tape");
        snprintf(record.FileName, sizeof(record.FileName), "%s", path.c_str());
        record.DeviceSize = size;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_TAPE;
        // These eight bytes come back as sixteen hex digits, "0123456789ABCDEF", in the serial
        // number page that TapePages checks.
        const UCHAR serial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        memcpy(record.HardSerial, serial, sizeof(serial));
        LARGE_INTEGER wanted;
        wanted.QuadPart = size;
        initResult = unit->Initialize(&record, 0, 0, path.c_str(), &wanted, ISCSI_TARGET_TYPE_TAPE,
                                      ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, 0, options, nullptr);
    }
};

// One command's request block and the unit's answer.
struct Command {
    // The accessors below read the request block each time they are called, so they show its state
    // after the latest call that used it, not a snapshot taken when the command ended.
    std::unique_ptr<TestSrb> t;
    UCHAR answer = 0;

    UCHAR status() const { return t->status(); }
    UCHAR key() const { return t->key(); }
    UCHAR asc() const { return t->asc(); }
    UCHAR ascq() const { return t->ascq(); }
    // Starts as the size of the buffer offered and is lowered by the unit to what it moved: a
    // sense request offering 32 bytes ends with 29 here.
    ULONG length() const { return t->srb.DataTransferLength; }
    // Bytes 3 to 6 of fixed-format sense, big-endian and unsigned. A negative residue therefore
    // shows as two's complement, -1 as 0xFFFFFFFF. It carries meaning only when valid() is true.
    ULONG info() const { return GetBE32(t->srb.Sense + 3); }
    bool valid() const { return (t->srb.Sense[0] & 0x80) != 0; }
    // Byte 2 of the sense packs three flags above the sense key in the low four bits: file mark
    // 0x80, end of medium 0x40, incorrect length 0x20.
    bool fileMark() const { return (t->srb.Sense[2] & 0x80) != 0; }
    bool endOfMedium() const { return (t->srb.Sense[2] & 0x40) != 0; }
    bool ili() const { return (t->srb.Sense[2] & 0x20) != 0; }
    const UCHAR* data() const { return t->buffer.data(); }
};

// Builds a six-byte CDB with a 24-bit big-endian count in bytes 2 to 4. The mask turns a negative
// count into 24-bit two's complement: -1 arrives as 0xFFFFFFFF and is sent as FF FF FF, which
// SPACE reads as one step back.
std::vector<UCHAR> Cdb6Count(UCHAR op, UCHAR byte1, ULONG count)
{
    std::vector<UCHAR> cdb = {op, byte1, 0, 0, 0, 0};
    PutBE24(cdb.data() + 2, count & 0xFFFFFF);
    return cdb;
}

// The same length and seed give the same bytes, so a test may rebuild a record for comparison
// instead of keeping it. Different seeds tell records apart.
std::vector<UCHAR> Pattern(size_t length, ULONG seed)
{
    std::vector<UCHAR> bytes(length);
    FillPattern(bytes.data(), length, seed);
    return bytes;
}

// Reads the header from the file and not from the unit, so changes the unit still holds in memory
// do not show. A file shorter than the header leaves zeros in the rest.
TAPE_HEADER ReadHeader(const std::string& path)
{
    TAPE_HEADER header{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&header), sizeof(header));
    return header;
}

// Patches the image in place: without O_CREAT or O_TRUNC the other bytes and the file size stay,
// unless the write runs past the end. A failed ASSERT returns from this helper only, not from the
// calling test.
void WriteAt(const std::string& path, off_t offset, const void* bytes, size_t length)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(length), ::pwrite(fd, bytes, length, offset));
    ::close(fd);
}

std::vector<UCHAR> ReadAt(const std::string& path, off_t offset, size_t length)
{
    // The filler is neither zero nor a map value the tests expect, so a failed open cannot pass
    // for a cleared map.
    std::vector<UCHAR> bytes(length, 0xEE);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        EXPECT_EQ(static_cast<ssize_t>(length), ::pread(fd, bytes.data(), length, offset));
        ::close(fd);
    }
    return bytes;
}

// An empty file is the starting point from which the unit lays out a new tape. O_TRUNC drops what
// an earlier use of the path left.
void CreateEmptyFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

class Tape : public ::testing::Test {
protected:
    // Only the file is made here. Each test opens the unit itself, since some need another size, a
    // prepared image or a unit that fails to start.
    void SetUp() override { CreateEmptyFile(m_path); }

    void Open(ULONG options = 0, LONGLONG size = kTapeBytes)
    {
        m_tape = std::make_unique<TapeUnit>(m_path, size, options);
        ASSERT_EQ(0u, m_tape->initResult);
    }
    // Destroying the unit writes its header.
    void Close() { m_tape.reset(); }
    // Close has to come first. Open builds the new unit before the assignment destroys the old
    // one, so the new unit would load a header that the old one had not yet written, and the old
    // one would then write over it.
    void Reopen()
    {
        Close();
        Open();
    }

    // Sends one CDB through the unit. The length given here is the size of the data buffer and is
    // independent of the count in the CDB, which lets tests make the two disagree. Without a
    // session the fixture's own is used.
    Command Run(const std::vector<UCHAR>& cdb, UCHAR dataIn, ULONG length,
                const std::vector<UCHAR>& out = {}, iscsi_session* session = nullptr)
    {
        Command c;
        c.t = std::make_unique<TestSrb>(session != nullptr ? session : m_session.get(), cdb,
                                        dataIn, length);
        if (!out.empty())
            memcpy(c.t->data(), out.data(), out.size());
        c.answer = m_tape->unit->ScsiCommand(&c.t->srb);
        return c;
    }

    // Variable mode: the count is in bytes and the whole buffer becomes one record of that length.
    Command WriteRecord(const std::vector<UCHAR>& bytes)
    {
        return Run(Cdb6Count(0x0A, 0, static_cast<ULONG>(bytes.size())), SRB_DATA_OUT,
                   static_cast<ULONG>(bytes.size()), bytes);
    }
    // Byte 1 bit 0 is FIXED, so the CDB counts blocks while the transfer length stays in bytes.
    // The buffer must hold blocks times the length set by SelectBlockLength.
    Command WriteFixed(const std::vector<UCHAR>& bytes, ULONG blocks)
    {
        return Run(Cdb6Count(0x0A, 0x01, blocks), SRB_DATA_OUT, static_cast<ULONG>(bytes.size()),
                   bytes);
    }
    // In variable mode the count is also the buffer size. Fixed reads count blocks and must give
    // the byte size in the last argument: five blocks of 1024 are Read(5, 0x01, 5120). Zero there
    // means the same as requested.
    Command Read(ULONG requested, UCHAR flags = 0, ULONG expected = 0)
    {
        return Run(Cdb6Count(0x08, flags, requested), SRB_DATA_IN,
                   expected != 0 ? expected : requested);
    }
    Command FileMarks(ULONG count) { return Run(Cdb6Count(0x10, 0, count), SRB_NO_DATA, 0); }
    // Code 0 spaces over blocks, 1 over file marks, 3 to the end of data, where the count is
    // ignored. A negative count goes towards the beginning.
    Command Space(UCHAR code, LONG count)
    {
        return Run(Cdb6Count(0x11, code, static_cast<ULONG>(count)), SRB_NO_DATA, 0);
    }
    Command Rewind() { return Run({0x01, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0); }
    // LOCATE(10) carries the address big-endian in bytes 3 to 6, in the same 512-byte units that
    // Position returns.
    Command Locate(ULONG block)
    {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x2B;
        PutBE32(cdb.data() + 3, block);
        return Run(cdb, SRB_NO_DATA, 0);
    }
    // READ POSITION returns 20 bytes with the current block number in bytes 4 to 7. It does not
    // move the tape, so tests may call it between any two steps.
    ULONG Position()
    {
        Command c = Run({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_DATA_IN, 20);
        EXPECT_EQ(SCSISTAT_GOOD, c.status());
        EXPECT_EQ(20u, c.length());
        return GetBE32(c.data() + 4);
    }
    // The MODE SELECT(6) list is a 4-byte header, whose byte 3 gives the descriptor length 8, and
    // one block descriptor. The block length fills the descriptor's last three bytes, 9 to 11 of
    // the list. Zero would mean variable records.
    Command SelectBlockLength(ULONG length)
    {
        std::vector<UCHAR> list(12, 0);
        list[3] = 8;
        PutBE24(list.data() + 4 + 5, length);
        return Run({0x15, 0x10, 0, 0, 12, 0}, SRB_DATA_OUT, 12, list);
    }

    // Reads the next variable record and checks it holds these bytes.
    void ExpectRecord(const std::vector<UCHAR>& bytes)
    {
        // Asks for exactly the expected size, so a longer or shorter record on the tape ends in a
        // check condition and fails here instead of matching in part.
        Command c = Read(static_cast<ULONG>(bytes.size()));
        ASSERT_EQ(SCSISTAT_GOOD, c.status());
        ASSERT_EQ(bytes.size(), c.length());
        EXPECT_EQ(0, memcmp(bytes.data(), c.data(), bytes.size()));
    }
    // Meeting a mark moves no data but passes it, so the next read starts behind it. The sense key
    // stays zero; only the flag and the qualifier tell a mark from other conditions.
    void ExpectFileMark()
    {
        Command c = Read(65536);
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status());
        EXPECT_TRUE(c.fileMark());
        EXPECT_EQ(0x00, c.key());
        EXPECT_EQ(0x01, c.ascq());
        EXPECT_EQ(0u, c.length());
    }
    // The file mark flag must be clear, since a mark also ends a read without data. The position
    // stays at the end, so spacing back from here starts behind the last record or mark.
    void ExpectEndOfData()
    {
        Command c = Read(65536);
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status());
        EXPECT_EQ(0x8, c.key()) << "BLANK CHECK";
        EXPECT_FALSE(c.fileMark());
        EXPECT_EQ(0u, c.length());
    }

    // Declaration order matters: the path is built from the directory, and the unit comes last so
    // that it is destroyed first. Its destructor writes the header, which needs the image file to
    // be there still.
    TempDir m_dir{"tape"};
    std::string m_path = m_dir.file("tape.img");
    ScopedSession m_session;
    std::unique_ptr<TapeUnit> m_tape;
};

}  // namespace

// ---- the image ---------------------------------------------------------

TEST_F(Tape, NewGigabyteTapeHasItsMapsBeforeTheDataAndNoData)
{
    Open(0, 1ll << 30);
    TAPE_HEADER h = ReadHeader(m_path);
    EXPECT_EQ(0, memcmp(h.TapeSignature, "Morvanto", 8));
    EXPECT_EQ(0, memcmp(h.TapeVersion, "1.0", 4));
    // 1 GiB in 512-byte blocks is 0x200000. Each of the two byte maps takes one byte per block, so
    // the record map starts at 1024 + 0x200000 = 0x200400 and ends at 0x400400. Four bytes of
    // record length per block add 0x800000, giving 0xC00400, and the data starts at the next
    // multiple of 64 KiB, 0xC10000.
    EXPECT_EQ(0x200000u, h.BlockCount);
    EXPECT_EQ(1024u, h.FileMarkMapOffset);
    EXPECT_EQ(0x200400u, h.RecordMapOffset);
    EXPECT_EQ(0xC10000u, h.DataOffset);
    EXPECT_EQ(0u, h.EndOfData);
    EXPECT_EQ(0u, h.BlockLength);
    EXPECT_EQ(0, memcmp(h.TapeMark, "QZ", 2));
    EXPECT_TRUE(TapeHeaderCrcMatches(h));
    struct stat st;
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_EQ(0xC10000, st.st_size) << "maps written as zeros up to the data";

    Command c = Read(4096);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status());
    EXPECT_EQ(0x8, c.key());
    EXPECT_EQ(0u, c.info());
    EXPECT_EQ(0u, c.length());
}

TEST_F(Tape, TooLargeATapeIsRefusedRatherThanWrappingItsMaps)
{
    // Past about 341 GiB the data offset no longer fits 32 bits.
    TapeUnit big(m_path, 400ll << 30, 0);
    // The maps need six bytes per block. 400 GiB are 838860800 blocks, so the maps alone take
    // 5033164800 bytes, more than the 4294967295 a 32-bit offset can hold. The unit is built
    // directly because Open would assert success.
    EXPECT_NE(0u, big.initResult);
    struct stat st;
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_EQ(0, st.st_size) << "nothing written";
}

TEST_F(Tape, RecordMapsAndEndOfDataAreKeptInTheImage)
{
    Open();
    auto record = Pattern(1000, 1);
    ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(record).status());
    ASSERT_EQ(SCSISTAT_GOOD, FileMarks(1).status());
    // The end of data is checked in the header on disk, which is certain to be current only once
    // the unit is destroyed.
    Close();

    TAPE_HEADER h = ReadHeader(m_path);
    ASSERT_TRUE(TapeHeaderCrcMatches(h));
    TapeLayout layout;
    ASSERT_TRUE(TapeLoadLayout(&h, &layout));
    ASSERT_NE(0u, layout.lengthMap);
    std::vector<UCHAR> records = ReadAt(m_path, layout.recordMap, 3);
    std::vector<UCHAR> marks = ReadAt(m_path, layout.fileMarkMap, 3);
    std::vector<UCHAR> lengths = ReadAt(m_path, layout.lengthMap, 12);
    // 1000 bytes fill two blocks, so the record owns entries 0 and 1 and the mark gets entry 2 of
    // its own map. The length is stored once, at the record's first block; with one block for the
    // mark the data end at 3 * 512 = 1536.
    EXPECT_EQ((std::vector<UCHAR>{1, 3, 0}), records);
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 2}), marks) << "the mark takes the block after the record";
    EXPECT_EQ(1000u, GetBE32(lengths.data()));
    EXPECT_EQ(0u, GetBE32(lengths.data() + 4));
    EXPECT_EQ(1536u, h.EndOfData) << "data end after the mark";
    EXPECT_EQ(record, ReadAt(m_path, h.DataOffset, 1000));

    // The image now has a valid header, so this Open loads the tape instead of making a new one.
    Open();
    ExpectRecord(record);
    ExpectFileMark();
    ExpectEndOfData();
}

// ---- records, file marks and positions ---------------------------------

TEST_F(Tape, FilesOfRecordsReadBackAndSpaceByFileMarks)
{
    Open();
    // The sizes cover a record that ends inside a block, one of several whole blocks and one of
    // exactly one block. The 70000 bytes of the second file go past 64 KiB.
    const std::vector<std::vector<UCHAR>> first = {Pattern(1000, 1), Pattern(4096, 2),
                                                   Pattern(512, 3)};
    const auto second = Pattern(70000, 4);
    for (const auto& r : first)
        ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(r).status());
    ASSERT_EQ(SCSISTAT_GOOD, FileMarks(1).status());
    ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(second).status());
    ASSERT_EQ(SCSISTAT_GOOD, FileMarks(1).status());

    ASSERT_EQ(SCSISTAT_GOOD, Rewind().status());
    EXPECT_EQ(0u, Position());
    for (const auto& r : first)
        ExpectRecord(r);
    ExpectFileMark();
    ExpectRecord(second);
    ExpectFileMark();
    ExpectEndOfData();

    // Forward over one mark lands on the second file, over two at the end.
    Rewind();
    ASSERT_EQ(SCSISTAT_GOOD, Space(1, 1).status());
    ExpectRecord(second);
    Rewind();
    ASSERT_EQ(SCSISTAT_GOOD, Space(1, 2).status());
    ExpectEndOfData();
    // Back over one mark stops before it: the next read meets it.
    ASSERT_EQ(SCSISTAT_GOOD, Space(1, -1).status());
    ExpectFileMark();
    ExpectEndOfData();
}

TEST_F(Tape, AppendingAtTheEndOfDataKeepsTheFilesBeforeIt)
{
    Open();
    const auto a = Pattern(3000, 1), b = Pattern(2048, 2), c = Pattern(100, 3);
    WriteRecord(a);
    FileMarks(1);
    WriteRecord(b);
    FileMarks(1);
    Rewind();
    // Without this step the write would land on block 0, where Rewind left the tape, and cut off
    // both files.
    ASSERT_EQ(SCSISTAT_GOOD, Space(3, 0).status());
    ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(c).status());
    FileMarks(1);
    Rewind();
    ExpectRecord(a);
    ExpectFileMark();
    ExpectRecord(b);
    ExpectFileMark();
    ExpectRecord(c);
    ExpectFileMark();
    ExpectEndOfData();
}

TEST_F(Tape, OverwritingMidTapeEndsTheDataThere)
{
    Open();
    WriteRecord(Pattern(4096, 1));
    FileMarks(1);
    WriteRecord(Pattern(4096, 2));
    FileMarks(1);
    Rewind();
    // Same size as the record it replaces, so the old mark sits in the very block that follows it.
    // If the write left that map entry in place, the next read would meet the old mark instead of
    // the end of data.
    const auto fresh = Pattern(4096, 9);
    ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(fresh).status());
    Rewind();
    ExpectRecord(fresh);
    // The old mark after it is no longer on the tape.
    ExpectEndOfData();
    Rewind();
    // Spacing looks for marks on its own path, so it is checked apart from reading: it too must
    // stop at the new end and not find the old mark or the one after the second record.
    Command s = Space(1, 1);
    EXPECT_EQ(0x8, s.key());
    EXPECT_EQ(0x3B, s.asc());
}

TEST_F(Tape, PositionsAreBlocksOfTheNextRecordAndLocateReturnsToThem)
{
    Open();
    const auto a = Pattern(1000, 1), b = Pattern(600, 2);
    WriteRecord(a);
    const ULONG second = Position();
    EXPECT_EQ(2u, second) << "a record starts a block; 1000 bytes fill two";
    WriteRecord(b);
    EXPECT_EQ(4u, Position());
    ASSERT_EQ(SCSISTAT_GOOD, Locate(second).status());
    ExpectRecord(b);
    Locate(0);
    ExpectRecord(a);

    // SPACE over blocks counts 512-byte units and stops at the beginning.
    Locate(2);
    // Five blocks back from block 2 stop at 0 with good status. Spacing back over file marks that
    // are not there reports the beginning of the tape instead, as
    // SpacingPastTheMarksReportsWhereItStopped shows.
    ASSERT_EQ(SCSISTAT_GOOD, Space(0, -5).status());
    EXPECT_EQ(0u, Position());
    Space(0, 2);
    EXPECT_EQ(2u, Position());
}

struct LengthCase {
    ULONG requested;
    UCHAR flags;  // SILI
    UCHAR status;
    // Bytes that reach the buffer: the smaller of the request and the record.
    ULONG moved;
    bool ili;
    // Compared only when the status is not good, as a good command carries no sense. The zeros in
    // the good cases are placeholders.
    ULONG information;
};

// The text is used for failure messages and, through PrintToString, for the test name. Names must
// be unique within a suite, so two cases may not share both the request and the SILI flag.
void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << "asking " << c.requested << (c.flags ? " with SILI" : "");
}

class TapeRecordLength : public Tape, public ::testing::WithParamInterface<LengthCase> {};

// The information field is the requested length minus the record's length,
// negative when the record is longer, as initiators compute what they got.
TEST_P(TapeRecordLength, ShortAndLongReadsOfAThousandByteRecord)
{
    const LengthCase& p = GetParam();
    Open();
    const auto record = Pattern(1000, 5);
    const auto next = Pattern(300, 6);
    WriteRecord(record);
    WriteRecord(next);
    Rewind();
    Command c = Read(p.requested, p.flags);
    EXPECT_EQ(p.status, c.status());
    EXPECT_EQ(p.moved, c.length());
    EXPECT_EQ(0, memcmp(record.data(), c.data(), p.moved));
    if (p.status != SCSISTAT_GOOD) {
        EXPECT_EQ(p.ili, c.ili());
        EXPECT_TRUE(c.valid());
        // For 4096 asked of 1000 this is 3096. For 100 asked it is 100 - 1000 = -900, which
        // appears as 0xFFFFFC7C in the unsigned field. With SILI neither mismatch is reported.
        EXPECT_EQ(p.information, c.info());
    }
    // Whatever was asked, the whole record is passed.
    ExpectRecord(next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapeRecordLength,
    ::testing::Values(LengthCase{1000, 0, SCSISTAT_GOOD, 1000, false, 0},
                      LengthCase{4096, 0, SCSISTAT_CHECK_CONDITION, 1000, true, 3096},
                      LengthCase{4096, 0x02, SCSISTAT_GOOD, 1000, false, 0},
                      LengthCase{100, 0, SCSISTAT_CHECK_CONDITION, 100, true,
                                 static_cast<ULONG>(-900)},
                      LengthCase{100, 0x02, SCSISTAT_GOOD, 100, false, 0}),
    [](const ::testing::TestParamInfo<LengthCase>& info) {
        return test_support::IdentifierName(::testing::PrintToString(info.param));
    });

TEST_F(Tape, SpacingPastTheMarksReportsWhereItStopped)
{
    Open();
    WriteRecord(Pattern(512, 1));
    FileMarks(1);
    Rewind();
    // One mark is crossed and the other two are missing, so the residue is 3 - 1 = 2 and the tape
    // is left at the end of data, not back where it started.
    Command forward = Space(1, 3);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, forward.status());
    EXPECT_EQ(0x8, forward.key());
    EXPECT_EQ(0x3B, forward.asc());
    EXPECT_EQ(2u, forward.info()) << "two marks left to space";
    ExpectEndOfData();

    Rewind();
    Command back = Space(1, -1);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, back.status());
    EXPECT_EQ(0x0, back.key());
    EXPECT_EQ(0x00, back.asc());
    EXPECT_EQ(0x04, back.ascq()) << "beginning of partition";
    EXPECT_TRUE(back.endOfMedium());
    // The residue keeps the sign of the request: none of the one step back was done, so it is -1.
    EXPECT_EQ(0xFFFFFFFFu, back.info());
    EXPECT_EQ(0u, Position());
}

TEST_F(Tape, AMarkAtTheStartOfTheTapeIsMetAndSpacedOver)
{
    Open();
    FileMarks(1);
    const auto record = Pattern(800, 1);
    WriteRecord(record);
    Rewind();
    ExpectFileMark();
    ExpectRecord(record);
    // From block 3, behind the mark and the two blocks of the record, the search has to go down to
    // entry 0 inclusive. Stopping one entry early would miss this mark and report the beginning of
    // the tape.
    ASSERT_EQ(SCSISTAT_GOOD, Space(1, -1).status());
    EXPECT_EQ(0u, Position());
}

TEST_F(Tape, RewindAndLoadReturnToTheStartAndKeepTheSizeInTheSense)
{
    Open();
    WriteRecord(Pattern(2048, 1));
    for (UCHAR op : {UCHAR{0x01}, UCHAR{0x1B}}) {
        ASSERT_NE(0u, Position());
        Command c = Run({op, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
        EXPECT_EQ(SCSISTAT_GOOD, c.status());
        EXPECT_EQ(0u, Position());
        Command sense = Run({0x03, 0, 0, 0, 32, 0}, SRB_DATA_IN, 32);
        ASSERT_EQ(29u, sense.length());
        // Bytes 25 to 28 hold the tape size in units of 4096 bytes, here 4 MiB / 4096 = 1024. They
        // must survive the return to the start.
        EXPECT_EQ(static_cast<ULONG>(kTapeBytes / 4096), GetBE32(sense.data() + 25));
        // Moves off the start again, so the next opcode in the loop has something to undo and the
        // position check at its top holds.
        Space(3, 0);
    }
}

// ---- fixed blocks ------------------------------------------------------

TEST_F(Tape, FixedBlocksStopAtAMarkAndContinuePastIt)
{
    Open();
    ASSERT_EQ(SCSISTAT_GOOD, SelectBlockLength(1000).status());
    Command sense = Run({0x1A, 0, 0x00, 0, 255, 0}, SRB_DATA_IN, 255);
    ASSERT_GE(sense.length(), 12u);
    EXPECT_EQ(1024u, GetBE24(sense.data() + 4 + 5)) << "rounded up to 512";

    const auto first = Pattern(3 * 1024, 1), second = Pattern(2 * 1024, 2);
    ASSERT_EQ(SCSISTAT_GOOD, WriteFixed(first, 3).status());
    FileMarks(1);
    ASSERT_EQ(SCSISTAT_GOOD, WriteFixed(second, 2).status());
    Rewind();

    // Five blocks are asked for but the mark follows the third. Three blocks, 3072 bytes, are
    // delivered together with the check condition, and the mark is passed, so the next read starts
    // at the second file.
    Command c = Read(5, 0x01, 5 * 1024);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status());
    EXPECT_TRUE(c.fileMark());
    EXPECT_EQ(2u, c.info()) << "residue in blocks";
    ASSERT_EQ(first.size(), c.length());
    EXPECT_EQ(0, memcmp(first.data(), c.data(), first.size()));

    c = Read(2, 0x01, 2 * 1024);
    EXPECT_EQ(SCSISTAT_GOOD, c.status());
    ASSERT_EQ(second.size(), c.length());
    EXPECT_EQ(0, memcmp(second.data(), c.data(), second.size()));

    c = Read(1, 0x01, 1024);
    EXPECT_EQ(0x8, c.key());
    // Nothing was left to read, so the residue is the whole request of one block.
    EXPECT_EQ(1u, c.info());

    // The block length is part of the tape.
    Reopen();
    // A fresh unit answers without a new MODE SELECT, so the length can only have come from the
    // image.
    sense = Run({0x1A, 0x00, 0x00, 0, 255, 0}, SRB_DATA_IN, 255);
    EXPECT_EQ(1024u, GetBE24(sense.data() + 4 + 5));
    EXPECT_EQ(1024u, ReadHeader(m_path).BlockLength);
}

// ---- identification and pages -------------------------------------------

struct PageCase {
    std::vector<UCHAR> cdb;
    std::vector<UCHAR> head;  // the answer starts with these bytes
    // The length of the full answer, which may run beyond the bytes compared in head.
    ULONG length;
};

class TapePages : public Tape, public ::testing::WithParamInterface<PageCase> {};

TEST_P(TapePages, AnswerAsADltDrive)
{
    Open();
    const PageCase& p = GetParam();
    Command c = Run(p.cdb, SRB_DATA_IN, 255);
    ASSERT_EQ(SCSISTAT_GOOD, c.status());
    EXPECT_EQ(p.length, c.length());
    ASSERT_GE(c.length(), p.head.size());
    EXPECT_EQ(p.head, std::vector<UCHAR>(c.data(), c.data() + p.head.size()));
}

// The length fields leave themselves out: MODE SENSE(6) gives 79 for 80 bytes, MODE SENSE(10)
// gives 30 for 32. The serial page is 4 + 16 = 20 bytes; the identification page is 4 + 4 + 24 =
// 32, with the vendor's 8 characters ahead of the 16 serial digits. READ BLOCK LIMITS answers at
// most 0x040000 and at least 0x0200 bytes.
INSTANTIATE_TEST_SUITE_P(
    Pages, TapePages,
    ::testing::Values(
        // INQUIRY: sequential access, removable, "QUANTUM " "DLT7000".
        PageCase{{0x12, 0, 0, 0, 255, 0},
                 {0x01, 0x80, 0x05, 0x02, 0x1F, 0, 0, 0x12, 'Q', 'U', 'A', 'N', 'T', 'U', 'M',
                  ' ', 'D', 'L', 'T', '7', '0', '0', '0', ' '},
                 36},
        PageCase{{0x12, 1, 0x00, 0, 255, 0}, {0x01, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}, 7},
        PageCase{{0x12, 1, 0x80, 0, 255, 0},
                 {0x01, 0x80, 0x00, 0x10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                  'B', 'C', 'D', 'E', 'F'},
                 20},
        PageCase{{0x12, 1, 0x83, 0, 255, 0},
                 {0x01, 0x83, 0x00, 0x1C, 0x02, 0x01, 0x00, 0x18, 'Q', 'U', 'A', 'N', 'T', 'U',
                  'M', ' ', '0', '1'},
                 32},
        // MODE SENSE(6) of all pages with a descriptor: 4 + 8 + 68 bytes.
        PageCase{{0x1A, 0, 0x3F, 0, 255, 0}, {79, 0, 0, 8, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x0A}, 80},
        PageCase{{0x1A, 0x08, 0x0F, 0, 255, 0}, {21, 0, 0, 0, 0x0F, 0x0E, 0xC0, 0x80}, 22},
        PageCase{{0x5A, 0, 0x10, 0, 0, 0, 0, 0, 255, 0},
                 {0, 30, 0, 0, 0, 0, 0, 8, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x0E},
                 32},
        PageCase{{0x05, 0, 0, 0, 0, 0}, {0x00, 0x04, 0x00, 0x00, 0x02, 0x00}, 6},
        PageCase{{0x4D, 0, 0x00, 0, 0, 0, 0, 0, 255, 0}, {0, 0, 0, 2, 0, 0x2E}, 6},
        PageCase{{0x4D, 0, 0x2E, 0, 0, 0, 0, 0, 255, 0}, {0x2E, 0, 0, 0}, 4}),
    [](const ::testing::TestParamInfo<PageCase>& info) {
        const std::vector<UCHAR>& cdb = info.param.cdb;
        std::string name = test_support::HexName("Opcode", cdb[0]);
        // Standard INQUIRY has page byte 0, just like the list of vital pages, so it needs a name
        // of its own to keep the two apart.
        if (cdb[0] == 0x12 && (cdb[1] & 1) == 0) return name + "Standard";
        if (cdb[0] == 0x05) return name;  // READ BLOCK LIMITS names no page
        // MODE SENSE and LOG SENSE keep control bits above their page code.
        const bool controlBits = cdb[0] == 0x1A || cdb[0] == 0x5A || cdb[0] == 0x4D;
        // INQUIRY uses the whole byte as page code. Masking it too would turn pages 0x80 and 0x83
        // into 0x00 and 0x03, and the first would then collide with page 0.
        return name + test_support::HexName("Page", controlBits ? cdb[2] & 0x3F : cdb[2]);
    });

// ---- refusals ----------------------------------------------------------

struct RefusalCase {
    // Gives both the test name and the failure text, so it must be unique in the suite.
    const char* what;
    std::vector<UCHAR> cdb;
    UCHAR dataIn;
    ULONG length;
    UCHAR key;
    UCHAR asc;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.what;
}

class TapeRefusal : public Tape, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TapeRefusal, EndsWithItsSenseAndMovesNothing)
{
    Open();
    // A record at the start gives a wrongly accepted read something to return and a wrongly
    // accepted SPACE something to move over, so the zero length and zero position below prove a
    // refusal.
    WriteRecord(Pattern(1000, 1));
    Rewind();
    const RefusalCase& p = GetParam();
    Command c = Run(p.cdb, p.dataIn, p.length);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status()) << p.what;
    EXPECT_EQ(p.key, c.key()) << p.what;
    EXPECT_EQ(p.asc, c.asc()) << p.what;
    EXPECT_EQ(0u, c.length()) << p.what;
    EXPECT_EQ(0u, Position()) << p.what;
}

// The last two cases set the CDB count against the buffer: the read asks for 0x100000 = 1048576
// bytes with room for 4096, the write announces 0x1000 = 4096 bytes and sends 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeRefusal,
    ::testing::Values(
        RefusalCase{"READ with FIXED and SILI", {0x08, 0x03, 0, 0, 1, 0}, SRB_DATA_IN, 65536, 0x5, 0x24},
        RefusalCase{"SPACE of no marks", {0x11, 0x01, 0, 0, 0, 0}, SRB_NO_DATA, 0, 0x5, 0x24},
        RefusalCase{"SPACE of set marks", {0x11, 0x04, 0, 0, 1, 0}, SRB_NO_DATA, 0, 0x5, 0x24},
        RefusalCase{"INQUIRY page without EVPD", {0x12, 0, 0x80, 0, 255, 0}, SRB_DATA_IN, 255, 0x5, 0x24},
        RefusalCase{"unknown VPD page", {0x12, 1, 0xB0, 0, 255, 0}, SRB_DATA_IN, 255, 0x5, 0x24},
        RefusalCase{"unknown log page", {0x4D, 0, 0x31, 0, 0, 0, 0, 0, 255, 0}, SRB_DATA_IN, 255, 0x5, 0x24},
        RefusalCase{"a variable read longer than its buffer", {0x08, 0, 0x10, 0, 0, 0}, SRB_DATA_IN, 4096, 0x5, 0x24},
        RefusalCase{"a write longer than the data sent", {0x0A, 0, 0, 0x10, 0, 0}, SRB_DATA_OUT, 512, 0x5, 0x24}),
    test_support::NameFromWhat());

TEST_F(Tape, ReadOnlyClientsCannotChangeTheTape)
{
    Open();
    WriteRecord(Pattern(1000, 1));
    Rewind();
    // Virtual write access is refused in the same way as read-only access: the tape keeps no
    // private copy of a session's writes.
    for (int access : {ISCSI_ACCESS_READ_ONLY, ISCSI_ACCESS_VIRTUAL_WRITE}) {
        ScopedSession reader("iqn.2026-01.test:reader", access);
        for (const auto& cdb : {Cdb6Count(0x0A, 0, 512), Cdb6Count(0x10, 0, 1),
                                std::vector<UCHAR>{0x19, 0, 0, 0, 0, 0}}) {
            Command c = Run(cdb, cdb[0] == 0x0A ? SRB_DATA_OUT : SRB_NO_DATA,
                            cdb[0] == 0x0A ? 512 : 0, Pattern(512, 2), reader);
            EXPECT_EQ(0x7, c.key()) << "write protected, opcode " << int(cdb[0]);
        }
    }
    // The tape was rewound before the loop and is not rewound here, so this also shows that the
    // refused commands did not move it. A write let through would have replaced this record at
    // block 0.
    ExpectRecord(Pattern(1000, 1));
}

TEST_F(Tape, WritingPastTheCapacityOverflowsTheVolumeAndWritesNothing)
{
    Open(0, 64 * 1024);  // 128 blocks
    const auto fits = Pattern(60 * 1024, 1);
    ASSERT_EQ(SCSISTAT_GOOD, WriteRecord(fits).status());
    // The first record takes 120 of the 128 blocks. This one needs 16 and only 8 are left, so it
    // is refused as a whole and the information field holds all of its 8192 bytes.
    Command c = WriteRecord(Pattern(8 * 1024, 2));
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, c.status());
    EXPECT_EQ(0xD, c.key()) << "VOLUME OVERFLOW";
    EXPECT_TRUE(c.endOfMedium());
    EXPECT_EQ(8u * 1024, c.info());
    // Nine marks need nine blocks and eight are left. The request must write none of them: had it
    // written the eight that fit, the next command would find no room.
    Command marks = FileMarks(9);
    EXPECT_EQ(0xD, marks.key());
    ASSERT_EQ(SCSISTAT_GOOD, FileMarks(8).status()) << "the last blocks still take marks";
    Rewind();
    ExpectRecord(fits);
}

TEST_F(Tape, EraseEmptiesTheTape)
{
    Open();
    WriteRecord(Pattern(1000, 1));
    FileMarks(2);
    // Sent from behind the marks without rewinding first. The whole tape is emptied all the same,
    // not just the part after the current position.
    ASSERT_EQ(SCSISTAT_GOOD, Run({0x19, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0).status());
    Rewind();
    ExpectEndOfData();
    Close();
    TAPE_HEADER h = ReadHeader(m_path);
    EXPECT_EQ(0u, h.EndOfData);
    // The record held blocks 0 and 1 and the two marks blocks 2 and 3, so these four entries
    // include both marks that had to be cleared.
    EXPECT_EQ(std::vector<UCHAR>(4, 0), ReadAt(m_path, h.FileMarkMapOffset, 4));
}

TEST_F(Tape, AfterWriteStepLeavesTapeWritesAlone)
{
    // The target runs it after every write; a tape CDB carries no block range.
    Open();
    Command c = WriteRecord(Pattern(1024, 1));
    ASSERT_EQ(SCSISTAT_GOOD, c.status());
    // Gets the same request block the write has just finished with. The checks after it read that
    // block again, to show that status and length are still those of the write.
    EXPECT_TRUE(m_tape->unit->WriteComplete(&c.t->srb));
    EXPECT_EQ(SCSISTAT_GOOD, c.status());
    EXPECT_EQ(1024u, c.length());
}

// ---- damaged and crafted images ------------------------------------------

TEST_F(Tape, ADataImageWithoutHeaderBecomesANewTape)
{
    // Bytes without the tape signature count as no tape at all. An image that keeps the signature
    // but has a bad header is refused instead, see TapeCraftedHeader.
    auto junk = Pattern(4096, 7);
    WriteAt(m_path, 0, junk.data(), junk.size());
    Open();
    // Read while the unit is still open: a new tape gets its header at creation, not only when the
    // unit is destroyed.
    TAPE_HEADER h = ReadHeader(m_path);
    EXPECT_TRUE(TapeHeaderCrcMatches(h));
    EXPECT_EQ(0u, h.EndOfData);
    ExpectEndOfData();
}

struct CraftCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*craft)(TAPE_HEADER*);
    // Recomputes the CRC after the change, so the header passes that check and the test reaches
    // the checks on the layout itself. Without it, only the CRC is tested.
    bool reseal;
};

void PrintTo(const CraftCase& c, std::ostream* os)
{
    *os << c.what;
}

class TapeCraftedHeader : public Tape, public ::testing::WithParamInterface<CraftCase> {};

// A header that is damaged, or sealed but describing impossible maps, is
// refused and the image left as it is.
TEST_P(TapeCraftedHeader, IsRefusedAndNotOverwritten)
{
    Open();
    WriteRecord(Pattern(1000, 1));
    Close();
    TAPE_HEADER h = ReadHeader(m_path);
    GetParam().craft(&h);
    if (GetParam().reseal)
        TapeSealHeader(&h);
    WriteAt(m_path, 0, &h, sizeof(h));
    // Taken after the crafted header is written, since that damaged state is what has to stay.
    const std::vector<UCHAR> before = ReadAt(m_path, 0, 512);

    TapeUnit tape(m_path, kTapeBytes, 0);
    EXPECT_EQ(static_cast<ULONG>(-1), tape.initResult) << GetParam().what;
    // Destroying a unit normally writes its header. Doing it before the comparison makes sure that
    // a unit which failed to start does not write one either.
    tape.unit.reset();
    EXPECT_EQ(before, ReadAt(m_path, 0, 512)) << GetParam().what;
}

// Each lambda breaks one rule of an otherwise valid header. The end of data, for instance, is set
// to 8192 * 512 + 1 = 4194305, one byte past the capacity, and the block length 100 is no multiple
// of 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeCraftedHeader,
    ::testing::Values(
        CraftCase{"wrong CRC", [](TAPE_HEADER* h) { h->EndOfData = 5; }, false},
        CraftCase{"maps overlap", [](TAPE_HEADER* h) { h->RecordMapOffset = h->FileMarkMapOffset; }, true},
        CraftCase{"maps over the header", [](TAPE_HEADER* h) { h->FileMarkMapOffset = 0; }, true},
        CraftCase{"data inside the maps", [](TAPE_HEADER* h) { h->DataOffset = h->RecordMapOffset; }, true},
        CraftCase{"more blocks than the maps hold", [](TAPE_HEADER* h) { h->BlockCount = 0xFFFFFFFFu; }, true},
        CraftCase{"end of data past the capacity",
                  [](TAPE_HEADER* h) { h->EndOfData = static_cast<ULONGLONG>(h->BlockCount) * 512 + 1; }, true},
        CraftCase{"odd block length", [](TAPE_HEADER* h) { h->BlockLength = 100; }, true}),
    test_support::NameFromWhat());

TEST_F(Tape, AnOlderHeaderWithoutRecordMapOffsetLoads)
{
    Open();
    const auto record = Pattern(700, 1);
    WriteRecord(record);
    Close();
    TAPE_HEADER h = ReadHeader(m_path);
    // Zero here means the field was not filled in, and the tape still loads. A zero file mark map
    // offset is refused, as the crafted headers show.
    h.RecordMapOffset = 0;
    TapeSealHeader(&h);
    WriteAt(m_path, 0, &h, sizeof(h));
    Open();
    ExpectRecord(record);
}

TEST_F(Tape, CraftedRecordLengthsNeverReadPastTheDataOrTheBuffer)
{
    Open();
    WriteRecord(Pattern(1000, 1));
    WriteRecord(Pattern(1000, 2));
    Close();
    TAPE_HEADER h = ReadHeader(m_path);
    TapeLayout layout;
    ASSERT_TRUE(TapeLoadLayout(&h, &layout));
    // The length field of the first record becomes 0xFFFFFFFF, which reads the same in either byte
    // order. Maps carry no checksum that would give the change away, so the header needs no new
    // seal.
    const UCHAR huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    WriteAt(m_path, layout.lengthMap, huge, sizeof(huge));

    Open();
    // SILI keeps the mismatch between the 65536 bytes asked for and what comes back from ending
    // the read in a check condition.
    Command c = Read(65536, 0x02);
    EXPECT_EQ(SCSISTAT_GOOD, c.status());
    // Two records of two blocks each put the end at 2048. The false length swallows the second
    // record but goes no further, so the next read is at the end of data.
    EXPECT_EQ(h.EndOfData, c.length()) << "cut at the end of data";
    ExpectEndOfData();

    // A read asking for more than its buffer holds is refused, not copied.
    Rewind();
    // 16777215 bytes are asked for with a buffer of 4096. The refusal must come from comparing the
    // request with the buffer, before the record's false length counts.
    Command big = Read(0xFFFFFF, 0, 4096);
    EXPECT_EQ(0x5, big.key());
}
