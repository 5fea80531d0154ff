// The CD/DVD recorder unit through request blocks: the disc's state from
// blank to written and back, what the drive reports about it, the writes and
// reads of its image, the auto-loader, and the refusals.
#include "unit_fixture.h"

#include "platform/platform.h"
#include "scsi/recorder_unit.h"
#include "scsi/recorder_images.h"
#include "scsi/unit_seams.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Signed 64-bit, so a block count times kBlock is worked out in 64 bits and compares directly with
// GetWrittenSize and FileBytes.
constexpr LONGLONG kBlock = 2048;
// 734003200 bytes, which is 358400 blocks of 2048; most of the expected block counts below derive
// from that number.
constexpr LONGLONG k700MiB = 700ll * 1024 * 1024;

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to let a test compare the
    // whole list.
    std::sort(names.begin(), names.end());
    return names;
}

// TRUE when text has the shape of pattern, where '#' stands for any digit.
bool HasShape(const std::string& text, const std::string& pattern)
{
    // The loop indexes pattern by text's positions, so unequal lengths have to be turned away
    // first.
    if (text.size() != pattern.size())
        return false;
    // The cast keeps isdigit defined for characters above 0x7F, which can be negative as plain
    // char.
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// A missing file gives -1, so a check for 0 bytes proves that the file exists and is empty.
LONGLONG FileBytes(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Replaces whatever the file held. Zero bytes gives an empty chunk and no pass through the loop,
// which leaves an empty file. The stream closes on return, so the contents are in place before a
// recorder opens the image.
void MakeFile(const std::string& path, LONGLONG bytes, UCHAR fill = 0x5A)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The chunk is at most 1 MiB, so a large image does not need a buffer of its own size. The
    // last write is cut to what is left.
    std::vector<char> chunk(static_cast<size_t>(std::min<LONGLONG>(bytes, 1 << 20)), static_cast<char>(fill));
    for (LONGLONG left = bytes; left > 0; left -= static_cast<LONGLONG>(chunk.size()))
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<LONGLONG>(left, chunk.size())));
}

// Starts from twelve zero bytes, sets the opcode, then overwrites the listed positions. Positions
// are not checked and must lie below 12.
std::vector<UCHAR> Cdb12(UCHAR op, std::initializer_list<std::pair<int, UCHAR>> bytes)
{
    std::vector<UCHAR> cdb(12, 0);
    cdb[0] = op;
    for (const auto& [at, value] : bytes)
        cdb[at] = value;
    return cdb;
}

// A CDB whose allocation length sits big-endian at `at`.
std::vector<UCHAR> WithAllocation(std::vector<UCHAR> cdb, int at, USHORT length)
{
    // cdb is the function's own copy, so a shared CDB passed in stays as it was. Both at and at +
    // 1 must lie inside it.
    PutBE16(cdb.data() + at, length);
    return cdb;
}

// A recorder over an image in its own folder, with the record it keeps.
class Recorder {
public:
    // Fills the target record first, then hands it to Initialize together with the image path and
    // the capacity. The outcome is stored instead of asserted, because one test expects the set-up
    // to fail.
    Recorder(ULONG media, const std::string& image, LONGLONG capacity, ULONG flags = 0,
             ULONG createNew = 0)
    {
        snprintf(record.TargetName, sizeof(record.TargetName), "iqn.2026-01.test:recorder");
        snprintf(record.FileName, sizeof(record.FileName), "%s", image.c_str());
        record.DeviceSize = capacity;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_CDROM;
        record.Params.VirtualOptical.CreateFlags = flags;
        record.Params.VirtualOptical.CreateNew = createNew;
        LARGE_INTEGER size;
        size.QuadPart = capacity;
        initResult = unit->Initialize(&record, 0, 0, image.c_str(), &size, ISCSI_TARGET_TYPE_CDROM,
                                      media, 0, 0, nullptr);
    }
    // Reaches the unit itself. Through a unique_ptr to a Recorder, r-> gives the wrapper's fields,
    // and (*r)-> gives the unit's methods.
    CCDRWSCSIRef* operator->() { return unit.get(); }

    // Declared before unit, so it is destroyed after it: Initialize receives this record's
    // address, and the record outlives the unit.
    _ISCSI_TARGET record{};
    std::unique_ptr<CCDRWSCSIRef> unit = std::make_unique<CCDRWSCSIRef>(nullptr);
    ULONG initResult = 0;
};

// Each test loads a recorder with Load, sends CDBs through Run or Write, and judges the returned
// Answer with ExpectGood, ExpectSense or direct byte checks.
class RecorderTest : public ::testing::Test {
protected:
    // An image file of `bytes` bytes and a recorder on it.
    std::unique_ptr<Recorder> Load(ULONG media, LONGLONG bytes = 0, LONGLONG capacity = k700MiB,
                                   const std::string& name = "disc.iso")
    {
        // Truncates an earlier image of the same name. A test that keeps one recorder alive while
        // loading another must therefore give the second its own file name.
        MakeFile(m_dir.file(name), bytes);
        auto recorder = std::make_unique<Recorder>(media, m_dir.file(name), capacity);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(0u, recorder->initResult);
        return recorder;
    }

    // Owns the request block, so the data and sense stay readable after the command. length() is
    // the transfer length the unit left behind; indexing is not bounded by it, so bytes past the
    // answer can be read by mistake.
    struct Answer {
        UCHAR result;
        std::unique_ptr<TestSrb> srb;
        UCHAR operator[](size_t i) const { return srb->buffer[i]; }
        ULONG length() const { return srb->srb.DataTransferLength; }
        const UCHAR* data() const { return srb->buffer.data(); }
    };

    // length is the transfer size the initiator expects and is separate from the allocation length
    // inside the CDB. Without a session argument the command comes from the fixture's own client.
    Answer Run(Recorder& r, const std::vector<UCHAR>& cdb, UCHAR dataIn = SRB_DATA_IN,
               ULONG length = 4096, iscsi_session* session = nullptr)
    {
        Answer a;
        a.srb = std::make_unique<TestSrb>(session != nullptr ? session : m_session.get(), cdb,
                                          dataIn, length);
        a.result = r->ScsiCommand(&a.srb->srb);
        return a;
    }

    Answer Write(Recorder& r, const std::vector<UCHAR>& cdb, const std::vector<UCHAR>& data)
    {
        Answer a;
        a.srb = std::make_unique<TestSrb>(m_session.get(), cdb, SRB_DATA_OUT,
                                          static_cast<ULONG>(data.size()));
        // The data must be in the buffer before ScsiCommand runs. The transfer length equals the
        // data's size, so empty data makes a request of length 0.
        memcpy(a.srb->buffer.data(), data.data(), data.size());
        a.result = r->ScsiCommand(&a.srb->srb);
        return a;
    }

    static std::vector<UCHAR> Pattern(size_t bytes, ULONG seed)
    {
        std::vector<UCHAR> data(bytes);
        FillPattern(data.data(), bytes, seed);
        return data;
    }

    // A refusal must also transfer no data. The return value is left to the caller, since a
    // refused command can come back as SCSI_CMD_DONE (a DVD structure asked of a CD) or as
    // SCSI_CMD_FAILED (a change without write access).
    static void ExpectSense(const Answer& a, UCHAR key, UCHAR asc, UCHAR ascq = 0)
    {
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, a.srb->status());
        EXPECT_EQ(key, a.srb->key());
        EXPECT_EQ(asc, a.srb->asc());
        EXPECT_EQ(ascq, a.srb->ascq());
        EXPECT_EQ(0u, a.length());
    }

    static void ExpectGood(const Answer& a)
    {
        EXPECT_EQ(SCSI_CMD_DONE, a.result);
        EXPECT_EQ(SCSISTAT_GOOD, a.srb->status());
    }

    // READ DISC INFORMATION, READ TRACK INFORMATION and READ TOC keep their allocation length in
    // bytes 7 and 8. With 0xFFFF there, the CDB does not shorten the answer.
    const std::vector<UCHAR> kDiscInfo = WithAllocation(Cdb10(0x51, 0, 0), 7, 0xFFFF);
    const std::vector<UCHAR> kTrackInfo = WithAllocation(Cdb10(0x52, 1, 0), 7, 0xFFFF);
    const std::vector<UCHAR> kToc = WithAllocation(Cdb10(0x43, 0, 0), 7, 0xFFFF);

    // Must stay above m_image, whose initialiser calls it. m_image is the path that Load uses when
    // no name is given.
    TempDir m_dir{"recorder"};
    std::string m_image = m_dir.file("disc.iso");
    ScopedSession m_session;
};

TEST_F(RecorderTest, BlankDiscIsReportedBlank)
{
    struct Case {
        ULONG media;
        // Expected bytes 5 and 6 of the track information. Bit 0x40 of byte 6 marks a blank track:
        // once written, 0x71 becomes 0x31 on CD-RW and 0x41 becomes 0x01 on DVD-RW.
        UCHAR track5, track6;
    } cases[] = {
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, 0x05, 0x71},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 0x04, 0x41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        auto r = Load(c.media);
        Answer disc = Run(*r, kDiscInfo);
        ExpectGood(disc);
        ASSERT_EQ(42u, disc.length());
        EXPECT_EQ(0x10, disc[2]);  // erasable, empty disc
        EXPECT_EQ(0x00, disc[7]);
        EXPECT_EQ(0xFF, disc[8]);
        Answer track = Run(*r, kTrackInfo);
        ExpectGood(track);
        ASSERT_EQ(36u, track.length());
        EXPECT_EQ(c.track5, track[5]);
        EXPECT_EQ(c.track6, track[6]);
        // A blank disc has no table of contents, so READ TOC is refused as an illegal request
        // (5/24) instead of answered with an empty list.
        ExpectSense(Run(*r, kToc), 0x5, 0x24);
    }
    // A blank CD-RW of 700 MiB ends where its capacity does, as MSF 79:40:50.
    auto cd = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    Answer disc = Run(*cd, kDiscInfo);
    // 358400 blocks plus the 150-frame offset of MSF addresses is 358550 frames. At 75 frames a
    // second that is 4780 seconds and 50 frames, or 79 minutes, 40 seconds, 50 frames.
    EXPECT_EQ(79, disc[17]);
    EXPECT_EQ(40, disc[18]);
    EXPECT_EQ(50, disc[19]);
    Answer track = Run(*cd, kTrackInfo);
    // Bytes 16 to 19 hold the free blocks and bytes 24 to 27 the track size. On a blank CD-RW both
    // are the full 358400.
    EXPECT_EQ(static_cast<ULONG>(k700MiB / kBlock), GetBE32(track.data() + 16));
    EXPECT_EQ(static_cast<ULONG>(k700MiB / kBlock), GetBE32(track.data() + 24));
}

TEST_F(RecorderTest, WrittenTrackIsReportedAndReadsBack)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    std::vector<UCHAR> data = Pattern(16 * kBlock, 3);
    ExpectGood(Write(*r, Cdb10(0x2A, 100, 16), data));
    // The written size runs to the end of the highest block written, 100 + 16 = 116, so the gap of
    // 100 untouched blocks counts too.
    EXPECT_EQ(116 * kBlock, (*r)->GetWrittenSize());
    ExpectGood(Run(*r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0));  // close session

    Answer disc = Run(*r, kDiscInfo);
    EXPECT_EQ(0x1E, disc[2]);  // complete session, complete disc
    EXPECT_EQ(0x80, disc[7]);
    EXPECT_EQ(0x00, disc[8]);
    Answer track = Run(*r, kTrackInfo);
    EXPECT_EQ(0x31, track[6]);
    // The gap is not free either: 358400 - 116 leaves 358284 blocks.
    EXPECT_EQ(static_cast<ULONG>((k700MiB - 116 * kBlock) / kBlock), GetBE32(track.data() + 16));
    Answer toc = Run(*r, kToc);
    ExpectGood(toc);
    ASSERT_EQ(32u, toc.length());
    EXPECT_EQ(0x12, toc[1]);

    Answer read = Run(*r, Cdb10(0x28, 100, 16), SRB_DATA_IN, 16 * kBlock);
    ExpectGood(read);
    ASSERT_EQ(data.size(), read.length());
    EXPECT_EQ(0, memcmp(data.data(), read.data(), data.size()));
    // The blocks went to the image at their 2048-byte offsets.
    EXPECT_EQ(116 * kBlock, FileBytes(m_image));
    // Reads the file through a separate stream while the recorder still has it open, so the check
    // doesn't depend on the unit's own read path.
    std::ifstream image(m_image, std::ios::binary);
    std::vector<char> onDisk(data.size());
    image.seekg(100 * kBlock);
    image.read(onDisk.data(), static_cast<std::streamsize>(onDisk.size()));
    EXPECT_EQ(0, memcmp(data.data(), onDisk.data(), data.size()));

    // DVD-RW media count the track in written blocks.
    auto dvd = Load(ISCSI_TARGET_MEDIA_TYPE_DVDRW, 0, k700MiB, "dvd.iso");
    ExpectGood(Write(*dvd, Cdb10(0x2A, 100, 16), data));
    Answer dvdTrack = Run(*dvd, kTrackInfo);
    EXPECT_EQ(0x01, dvdTrack[6]);
    // The track size here is 116, where a blank CD-RW shows its whole capacity in the same field.
    EXPECT_EQ(116u, GetBE32(dvdTrack.data() + 24));
}

TEST_F(RecorderTest, TransfersOutsideTheDiscAreRefused)
{
    const LONGLONG capacity = 1000 * kBlock;
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW, 0, capacity);
    ExpectGood(Write(*r, Cdb10(0x2A, 0, 1), Pattern(kBlock, 1)));

    // Inside the disc, blocks never written read as zeros.
    Answer unwritten = Run(*r, Cdb10(0x28, 500, 2), SRB_DATA_IN, 2 * kBlock);
    // The limit for reads is the disc's capacity, not the written size: block 500 is readable
    // although one block has been written.
    ExpectGood(unwritten);
    EXPECT_EQ(std::vector<UCHAR>(2 * kBlock, 0),
              std::vector<UCHAR>(unwritten.data(), unwritten.data() + 2 * kBlock));

    // Past the disc: a read reports the track mode, a write the range.
    ExpectSense(Run(*r, Cdb10(0x28, 999, 2), SRB_DATA_IN, 2 * kBlock), 0x5, 0x64);
    // Blocks 999 and 1000 are asked for on a disc that ends at 999. One block too many refuses the
    // whole transfer, including the part that would fit.
    ExpectSense(Write(*r, Cdb10(0x2A, 999, 2), Pattern(2 * kBlock, 2)), 0x5, 0x21);
    // A 64-bit LBA whose low half looks like a lead-in address stays out of
    // range; it is not folded onto the disc.
    ExpectSense(Write(*r, Cdb16(0x8A, 0x00000001FFFFFF6Aull, 1), Pattern(kBlock, 3)), 0x5, 0x21);
    // 0xFFFFFF6A is -150 as a signed 32-bit number, an address that a 10-byte write does map onto
    // the disc. The unchanged size shows that neither refused write was recorded.
    EXPECT_EQ(kBlock, (*r)->GetWrittenSize());

    // A write that carries no blocks records nothing.
    ExpectGood(Write(*r, Cdb10(0x2A, 700, 0), {}));
    // Taking the end of the range as written would have moved the size to 700 blocks, although no
    // data arrived.
    EXPECT_EQ(kBlock, (*r)->GetWrittenSize());
}

TEST_F(RecorderTest, CdLeadInAddressesMapOntoTheDisc)
{
    // The capacity of 450000 blocks is 100 minutes of 75 frames a second. It has to be this large
    // for block 449999, the target of the last case, to be on the disc.
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW, 0, 450000 * kBlock);
    struct Case {
        std::vector<UCHAR> cdb;
        // The block expected is the address plus 150, modulo 450000: -150 gives 0, and -151 gives
        // -1, which wraps to 449999. The 16-byte CDB carries the address sign-extended to 64 bits,
        // the 10-byte one as 32 bits.
        ULONG block;
    } cases[] = {
        {Cdb16(0x8A, static_cast<ULONGLONG>(-150), 1), 0},
        {Cdb10(0x2A, static_cast<ULONG>(-150), 1), 0},
        {Cdb16(0x8A, static_cast<ULONGLONG>(-151), 1), 449999},
    };
    ULONG seed = 10;
    for (const Case& c : cases) {
        // Each case has its own seed, because the first two both write block 0 and the second must
        // not pass on the data of the first.
        std::vector<UCHAR> data = Pattern(kBlock, ++seed);
        ExpectGood(Write(*r, c.cdb, data));
        Answer read = Run(*r, Cdb10(0x28, c.block, 1), SRB_DATA_IN, kBlock);
        ExpectGood(read);
        EXPECT_EQ(0, memcmp(data.data(), read.data(), kBlock)) << c.block;
    }
    // The last case wrote the final block, so the written size is now the whole disc.
    EXPECT_EQ(450000 * kBlock, (*r)->GetWrittenSize());
}

TEST_F(RecorderTest, FormatUnitReportsProgressThenAFormattedDisc)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    // With a parameter list, as burning software sends it: the list is taken.
    Answer format = Write(*r, {0x04, 0x11, 0, 0, 0, 0}, std::vector<UCHAR>(12, 0));
    ExpectGood(format);
    // The transfer length counts the 12 parameter bytes taken from the initiator.
    EXPECT_EQ(12u, format.length());
    // Progress advances with each TEST UNIT READY and not with time, so the test needs no waiting:
    // five polls answer "not ready, format in progress" (2/04/04) and the sixth is good.
    for (int i = 0; i < 5; ++i)
        ExpectSense(Run(*r, {0x00}, SRB_NO_DATA, 0), 0x2, 0x04, 0x04);
    ExpectGood(Run(*r, {0x00}, SRB_NO_DATA, 0));
    Answer disc = Run(*r, kDiscInfo);
    EXPECT_EQ(0x1E, disc[2]);
    // The low two bits, 3, say that a background format is complete. The disc counts as complete
    // although no block was written.
    EXPECT_EQ(0x83, disc[7]);
}

TEST_F(RecorderTest, BlankAndEraseEmptyTheDisc)
{
    struct Case {
        std::vector<UCHAR> cdb;
        LONGLONG imageAfter;  // BLANK cuts the image, ERASE leaves its bytes
    } cases[] = {
        {Cdb12(0xA1, {}), 0},
        {Cdb10(0x2C, 0, 0), 8 * kBlock},
    };
    for (const Case& c : cases) {
        // Loading inside the loop rebuilds the eight-block image, which the BLANK of the previous
        // pass has cut to nothing.
        auto r = Load(ISCSI_TARGET_MEDIA_TYPE_DVDRW, 8 * kBlock);
        EXPECT_EQ(0x1E, Run(*r, kDiscInfo)[2]);  // an image with data is a written disc
        ExpectGood(Run(*r, c.cdb, SRB_NO_DATA, 0));
        // After ERASE the file still has its 16384 bytes, so the empty state can't be derived from
        // the file size at this point.
        EXPECT_EQ(0x10, Run(*r, kDiscInfo)[2]);
        ExpectSense(Run(*r, kToc), 0x5, 0x24);
        EXPECT_EQ(c.imageAfter, FileBytes(m_image));
    }
}

TEST_F(RecorderTest, ClientsWithoutWriteAccessCannotChangeTheDisc)
{
    ScopedSession readOnly("iqn.2026-01.test:reader", ISCSI_ACCESS_READ_ONLY);
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW, 8 * kBlock);
    const std::vector<UCHAR> changes[] = {Cdb12(0xA1, {}), Cdb10(0x2C, 0, 0), {0x04, 0, 0, 0, 0, 0},
                                          Cdb10(0x2A, 0, 1)};
    for (const std::vector<UCHAR>& cdb : changes) {
        // Sent without any data: the missing write access alone has to refuse the command, with
        // DATA PROTECT, write protected (7/27).
        Answer a = Run(*r, cdb, SRB_NO_DATA, 0, readOnly);
        EXPECT_EQ(SCSI_CMD_FAILED, a.result) << std::hex << int(cdb[0]);
        EXPECT_EQ(0x7, a.srb->key());
        EXPECT_EQ(0x27, a.srb->asc());
    }
    EXPECT_EQ(8 * kBlock, FileBytes(m_image));
    // Reading the state stays open to the read-only client, and the disc is still a written one.
    EXPECT_EQ(0x1E, Run(*r, kDiscInfo, SRB_DATA_IN, 4096, readOnly)[2]);
}

TEST_F(RecorderTest, MediaChangeIsReportedForFivePolls)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    // Builds a polled GET EVENT STATUS NOTIFICATION with room for 8 bytes. Bit n of classes asks
    // for event class n, so 0x02 is answered as class 1 and 0x10 as class 4.
    const auto gesn = [](UCHAR classes) {
        return WithAllocation({0x4A, 0x01, 0, 0, classes, 0, 0, 0, 0, 0}, 7, 8);
    };
    Answer none = Run(*r, gesn(0x00));
    // With no class asked for, the answer is the 4-byte header alone: bit 0x80 says no event, and
    // 0x5E is the mask of supported classes, bits 1, 2, 3, 4 and 6.
    ASSERT_EQ(4u, none.length());
    EXPECT_EQ(0x80, none[2]);
    EXPECT_EQ(0x5E, none[3]);

    ExpectGood(Run(*r, {0x1B, 0, 0, 0, 0x02, 0}, SRB_NO_DATA, 0));  // eject
    // Polls 0 to 4 carry the change and use it up. The two further polls check that it stays gone.
    for (int poll = 0; poll < 7; ++poll) {
        Answer a = Run(*r, gesn(0x02));
        ASSERT_EQ(8u, a.length());
        EXPECT_EQ(1, a[2]);
        UCHAR expected = poll < 5 ? 0x02 : 0x00;
        EXPECT_EQ(expected, a[4]) << poll;
        EXPECT_EQ(poll < 5 ? 0x01 : 0x00, a[7]) << poll;
    }
    // A class other than operational change carries no event.
    ExpectGood(Run(*r, {0x1B, 0, 0, 0, 0x02, 0}, SRB_NO_DATA, 0));
    Answer media = Run(*r, gesn(0x10));
    EXPECT_EQ(4, media[2]);
    // The second eject has raised a new operational change, but it must not leak into the answer
    // for class 4.
    EXPECT_EQ(0, media[4]);
}

TEST_F(RecorderTest, ConfigurationListsProfilesAndFeatures)
{
    struct Case {
        ULONG media;
        // 0 asks for the features from start on, 1 for the current ones, 2 for the one feature at
        // start. 3 is not defined and gets a good status with no data.
        UCHAR requestType;
        USHORT start;
        // Every answer that has data begins with an 8-byte header. Feature 0 alone is 8 + 4 + 14
        // profiles of 4 bytes = 68, feature 0x0108 is 8 + 12 = 20, and the unknown 0x0999 leaves
        // the bare header of 8.
        ULONG length;
        USHORT profile;
    } cases[] = {
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, 0, 0, 372, 0x000A},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, 1, 0, 192, 0x000A},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 1, 0, 224, 0x001A},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 2, 0, 68, 0x001A},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 2, 0x0108, 20, 0x001A},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 2, 0x0999, 8, 0x001A},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.media << " rt " << int(c.requestType) << " " << c.start);
        auto r = Load(c.media);
        std::vector<UCHAR> cdb = WithAllocation(Cdb10(0x46, 0, 0), 7, 0xFFFF);
        cdb[1] = c.requestType;
        PutBE16(cdb.data() + 2, c.start);
        Answer a = Run(*r, cdb);
        ExpectGood(a);
        ASSERT_EQ(c.length, a.length());
        // The reserved request type returns no header, so there are no fields to check.
        if (c.length == 0)
            continue;
        // The length field doesn't count its own four bytes: an answer of 372 bytes says 368.
        EXPECT_EQ(c.length - 4, GetBE32(a.data()));
        EXPECT_EQ(c.profile, GetBE16(a.data() + 6));
    }
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    std::vector<UCHAR> cdb = WithAllocation(Cdb10(0x46, 0, 0), 7, 0xFFFF);
    cdb[1] = 2;
    PutBE16(cdb.data() + 2, 0x0108);
    Answer serial = Run(*r, cdb);
    // Two bytes of feature code, a flags byte, the length 8 and then eight bytes of serial number.
    // They follow the 8-byte header.
    const UCHAR expected[12] = {0x01, 0x08, 0x03, 0x08, 0x34, 0x38, 0x38, 0x3A, 0x44, 0x35, 0x4B, 0x30};
    EXPECT_EQ(0, memcmp(expected, serial.data() + 8, sizeof(expected)));
    // In the profile list only CD-RW is current on CD-RW media.
    cdb[1] = 2;
    PutBE16(cdb.data() + 2, 0);
    Answer profiles = Run(*r, cdb);
    // The first profile stands at 12, after the 8-byte header and the 4-byte feature descriptor.
    // Each entry is a 2-byte profile number followed by a byte that is 1 for the current profile.
    for (ULONG at = 12; at < 68; at += 4)
        EXPECT_EQ(GetBE16(profiles.data() + at) == 0x000A ? 1 : 0, profiles[at + 2]) << at;
}

TEST_F(RecorderTest, AnswersAreCutToWhatTheInitiatorAsked)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    // The CDB's allocation length bounds the answer; the header still
    // tells the whole length.
    Answer config = Run(*r, WithAllocation(Cdb10(0x46, 0, 0), 7, 8));
    ExpectGood(config);
    EXPECT_EQ(8u, config.length());
    // 368 is the full 372 less the field itself, though 8 bytes were sent. An initiator can read
    // the size this way and then ask again with enough room.
    EXPECT_EQ(368u, GetBE32(config.data()));
    EXPECT_EQ(2u, Run(*r, WithAllocation(Cdb10(0x51, 0, 0), 7, 2)).length());
    // An allocation length of 0 is no error; it yields an empty answer.
    EXPECT_EQ(0u, Run(*r, Cdb10(0x5C, 0, 0)).length());
    // So does the length the initiator expects.
    EXPECT_EQ(20u, Run(*r, WithAllocation(Cdb10(0x52, 1, 0), 7, 0xFFFF), SRB_DATA_IN, 20).length());
    // Without a data buffer nothing is copied.
    TestSrb noBuffer(m_session, kDiscInfo, SRB_DATA_IN, 42);
    // Cleared after construction, so the request still claims 42 bytes while it has no buffer. The
    // unit must fail it and set the length to 0.
    noBuffer.srb.Data = nullptr;
    EXPECT_EQ(SCSI_CMD_FAILED, (*r)->ScsiCommand(&noBuffer.srb));
    EXPECT_EQ(0u, noBuffer.srb.DataTransferLength);
}

TEST_F(RecorderTest, FixedReportsHaveTheirLengths)
{
    struct Case {
        ULONG media;
        std::vector<UCHAR> cdb;
        ULONG length;
        // Bytes 0 and 1, a big-endian length in the DVD structures and the buffer capacity. Format
        // 0x00 gives 0x0802 = 2050, the 2052 bytes sent less the field itself. Formats 0x30 and
        // 0xFF state 258 and 46 but still transfer 2052. The buffer capacity gives 0x0A = 12 - 2.
        UCHAR first, second;
    } cases[] = {
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, WithAllocation(Cdb10(0x23, 0, 0), 7, 0xFFFF), 28, 0x00, 0x00},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, WithAllocation(Cdb10(0x23, 0, 0), 7, 0xFFFF), 20, 0x00, 0x00},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, WithAllocation(Cdb12(0xAD, {{7, 0x00}}), 8, 0xFFFF), 2052, 0x08, 0x02},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, WithAllocation(Cdb12(0xAD, {{7, 0x30}}), 8, 0xFFFF), 2052, 0x01, 0x02},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, WithAllocation(Cdb12(0xAD, {{7, 0xFF}}), 8, 0xFFFF), 2052, 0x00, 0x2E},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, Cdb12(0xAC, {{1, 0x10}}), 24, 0x00, 0x00},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, Cdb12(0xAC, {{10, 0x03}}), 96, 0x00, 0x00},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, Cdb12(0xAC, {}), 8, 0x00, 0x00},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, WithAllocation(Cdb10(0x5C, 0, 0), 7, 0xFFFF), 12, 0x00, 0x0A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.cdb[0]) << " " << int(c.cdb[7]));
        auto r = Load(c.media);
        Answer a = Run(*r, c.cdb);
        ExpectGood(a);
        ASSERT_EQ(c.length, a.length());
        EXPECT_EQ(c.first, a[0]);
        EXPECT_EQ(c.second, a[1]);
    }
    // A 700 MiB disc in 2048-byte blocks, as the CD-RW capacity list shows it.
    auto cd = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    Answer caps = Run(*cd, WithAllocation(Cdb10(0x23, 0, 0), 7, 0xFFFF));
    // The first descriptor follows a 4-byte list header: the block count in bytes 4 to 7, a type
    // byte at 8, then the block length in three bytes.
    EXPECT_EQ(static_cast<ULONG>(k700MiB / kBlock), GetBE32(caps.data() + 4));
    EXPECT_EQ(0x01, caps[8]);
    EXPECT_EQ(0x000800u, GetBE24(caps.data() + 9));
    // DVD structures: none of CD media, and no unknown format.
    Answer onCd = Run(*cd, WithAllocation(Cdb12(0xAD, {}), 8, 0xFFFF));
    // The refusal travels in the status and sense; the command itself still counts as done.
    EXPECT_EQ(SCSI_CMD_DONE, onCd.result);
    ExpectSense(onCd, 0x5, 0x30, 0x02);
    auto dvd = Load(ISCSI_TARGET_MEDIA_TYPE_DVDRW, 0, k700MiB, "dvd.iso");
    ExpectSense(Run(*dvd, WithAllocation(Cdb12(0xAD, {{7, 0x42}}), 8, 0xFFFF)), 0x5, 0x24);
}

TEST_F(RecorderTest, InquiryShowsTheDrive)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_DVDRW);
    Answer a = Run(*r, {0x12, 0, 0, 0, 36, 0});
    ExpectGood(a);
    ASSERT_EQ(36u, a.length());
    EXPECT_EQ(ISCSI_TARGET_TYPE_CDROM, a[0]);
    EXPECT_EQ(0x80, a[1]);  // removable
    // INQUIRY strings have a fixed width, are padded with spaces and have no terminator, so the
    // lengths 16 and 4 are given explicitly.
    EXPECT_EQ("DVD-RAM RW250   ", std::string(reinterpret_cast<const char*>(a.data()) + 16, 16));
    EXPECT_EQ("2.50", std::string(reinterpret_cast<const char*>(a.data()) + 32, 4));
    // The recorder answers the pages an initiator opens a device by (the
    // serial number and identification), not a disk's block pages.
    Answer serial = Run(*r, {0x12, 1, 0x80, 0, 255, 0});
    ExpectGood(serial);
    EXPECT_EQ(0x80, serial[1]);
    EXPECT_EQ(20u, serial.length());
    ExpectSense(Run(*r, {0x12, 1, 0xB2, 0, 255, 0}), 0x5, 0x24);
}

TEST_F(RecorderTest, DriveCommandsOfTheEngineServeTheRecorder)
{
    auto r = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW);
    // Capabilities and mechanical status of a writer.
    Answer page = Run(*r, WithAllocation({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0}, 7, 0xFFFF));
    ExpectGood(page);
    // An 8-byte mode header, then the page: 2 bytes plus its stated length 0x36 = 54 make 64. With
    // no block descriptor between them, the page starts at byte 8.
    ASSERT_EQ(64u, page.length());
    EXPECT_EQ(0x2A, page[8]);
    EXPECT_EQ(0x36, page[9]);
    ExpectGood(Run(*r, {0x1E, 0, 0, 0, 0x01, 0}, SRB_NO_DATA, 0));  // prevent removal
    Answer capacity = Run(*r, Cdb10(0x25, 0, 0));
    ExpectGood(capacity);
    // READ CAPACITY returns the address of the last block, 358399, and not the count. It reflects
    // the disc's capacity even though nothing has been written.
    EXPECT_EQ(static_cast<ULONG>(k700MiB / kBlock - 1), GetBE32(capacity.data()));
    EXPECT_EQ(static_cast<ULONG>(kBlock), GetBE32(capacity.data() + 4));
}

TEST_F(RecorderTest, CraftedImagesAreReadWithinTheDisc)
{
    // An image longer than the disc: a full disc with no free blocks, and
    // nothing past the capacity is served.
    const LONGLONG capacity = 64 * kBlock;
    auto full = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW, 80 * kBlock, capacity);
    Answer track = Run(*full, kTrackInfo);
    // 64 blocks of capacity less 80 of image would be negative and turn into a huge unsigned
    // count; the free space stops at 0.
    EXPECT_EQ(0u, GetBE32(track.data() + 16));
    EXPECT_EQ(64u, GetBE32(track.data() + 24));
    // Block 64 exists in the image file, yet the capacity ends at 63, the block read next.
    ExpectSense(Run(*full, Cdb10(0x28, 64, 1), SRB_DATA_IN, kBlock), 0x5, 0x64);
    ExpectGood(Run(*full, Cdb10(0x28, 63, 1), SRB_DATA_IN, kBlock));

    // An image that ends inside a block: the rest of it reads as zeros.
    full.reset();
    // The previous recorder is released first because Load truncates and refills the same
    // disc.iso.
    auto partial = Load(ISCSI_TARGET_MEDIA_TYPE_DVDRW, kBlock + 100, capacity);
    EXPECT_EQ(kBlock + 100, (*partial)->GetWrittenSize());
    Answer read = Run(*partial, Cdb10(0x28, 1, 1), SRB_DATA_IN, kBlock);
    ExpectGood(read);
    // The image has 2148 bytes, so block 1 holds 100 of them: offsets 0 to 99 carry the fill byte
    // and the zeros begin at 100.
    EXPECT_EQ(0x5A, read[99]);
    EXPECT_EQ(0x00, read[100]);
    // The track counts whole blocks, 2148 / 2048 = 1, while the written size keeps the exact
    // bytes.
    EXPECT_EQ(1u, GetBE32(Run(*partial, kTrackInfo).data() + 24));

    // A record without a capacity serves no blocks at all.
    partial.reset();
    auto none = Load(ISCSI_TARGET_MEDIA_TYPE_CDRW, 4 * kBlock, -5);
    // A negative capacity is taken as 0, so even block 0 is refused although the image contains
    // it.
    EXPECT_EQ(0, (*none)->GetDeviceSize());
    ExpectSense(Run(*none, Cdb10(0x28, 0, 1), SRB_DATA_IN, kBlock), 0x5, 0x64);
}

TEST_F(RecorderTest, CreateNewStartsFromAnEmptyImage)
{
    MakeFile(m_image, 4 * kBlock);
    // Built directly, since Load has no way to set the create-new field passed here as the last
    // argument.
    Recorder r(ISCSI_TARGET_MEDIA_TYPE_CDRW, m_image, k700MiB, 0, 1);
    ASSERT_EQ(0u, r.initResult);
    EXPECT_EQ(0, FileBytes(m_image));
    EXPECT_EQ(0x10, Run(r, kDiscInfo)[2]);
    // A missing image without it fails the set-up.
    Recorder missing(ISCSI_TARGET_MEDIA_TYPE_CDRW, m_dir.file("none.iso"), k700MiB);
    EXPECT_NE(0u, missing.initResult);
}

TEST(RecorderImages, NamesFollowTheLocalTime)
{
    struct tm when = {};
    // struct tm counts years from 1900 and months from 0, so 11 is December. The hour stays 0,
    // which shows that the name pads it: 00, 40, 51 become 004051.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 12;
    when.tm_min = 40;
    when.tm_sec = 51;
    char path[MAX_PATH];
    ASSERT_TRUE(FormatAutoLoaderImagePath("/data/isos/", when, path, sizeof(path)));
    EXPECT_STREQ("/data/isos/2026-12-12 004051.iso", path);
    ASSERT_TRUE(FormatAutoLoaderImagePath("/data/isos", when, path, sizeof(path)));
    EXPECT_STREQ("/data/isos/2026-12-12 004051.iso", path);
    // 250 characters, a separator and the 21 of the file name come to 272, which has to exceed
    // MAX_PATH here. Such a path is refused, not cut short.
    EXPECT_FALSE(FormatAutoLoaderImagePath(std::string(250, 'a').c_str(), when, path, sizeof(path)));

    char name[RECORD_NAME_LENGTH];
    FormatPublishedDiscName("host name_1", when, name, sizeof(name));
    // The space and the underscore in the host name both turn into hyphens, as does the gap
    // between date and time.
    EXPECT_STREQ("iqn.2006-03.com.morvanto:host-name-1.2026-12-12-004051", name);
}

TEST(RecorderImages, AnExistingImageIsNeverTruncated)
{
    TempDir dir("recorder");
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char taken[MAX_PATH];
    ASSERT_TRUE(FormatAutoLoaderImagePath(dir.path().c_str(), local, taken, sizeof(taken)));
    // Occupies the very name that the same second would produce. CreateAutoLoaderImage gets the
    // same now, so it must settle on another name and leave these 4096 bytes alone.
    MakeFile(taken, 4096);
    char path[MAX_PATH];
    struct tm used;
    HANDLE image = CreateAutoLoaderImage(dir.path().c_str(), now, path, sizeof(path), &used);
    ASSERT_NE(INVALID_HANDLE_VALUE, image);
    CloseHandle(image);
    EXPECT_STRNE(taken, path);
    EXPECT_EQ(4096, FileBytes(taken));
    EXPECT_EQ(0, FileBytes(path));
}

class AutoLoaderTest : public RecorderTest {
protected:
    // Also runs after a test that stopped at a failed ASSERT, so hooks do not carry over into the
    // next test.
    void TearDown() override { SetScsiUnitHooks(nullptr); }

    // Takes the place of the AddTarget hook. It is static because the hook is a plain function
    // pointer, which is why its results go into static vectors. It keeps a copy of each record and
    // reports success.
    static int RecordPublished(MHANDLE* handle, _ISCSI_TARGET* record, DWORD length)
    {
        s_published.push_back(*record);
        s_lengths.push_back(length);
        *handle = 1;
        return 0;
    }

    // Passes a folder where Load passes a file; with the auto-loader flag the unit creates its own
    // image inside it.
    std::unique_ptr<Recorder> LoadIn(ULONG flags)
    {
        auto r = std::make_unique<Recorder>(ISCSI_TARGET_MEDIA_TYPE_CDRW, m_dir.path(), k700MiB, flags);
        EXPECT_EQ(0u, r->initResult);
        return r;
    }

    void Eject(Recorder& r) { ExpectGood(Run(r, {0x1B, 0, 0, 0, 0x02, 0}, SRB_NO_DATA, 0)); }

    // Shared by all tests of the class, so a test that inspects them clears them first.
    static inline std::vector<_ISCSI_TARGET> s_published;
    static inline std::vector<DWORD> s_lengths;
};

TEST_F(AutoLoaderTest, EmptyImageGoesWithTheUnit)
{
    auto r = LoadIn(RECORDER_FLAG_AUTO_LOADER);
    std::vector<std::string> files = FilesIn(m_dir.path());
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(HasShape(files[0], "####-##-## ######.iso")) << files[0];
    EXPECT_EQ(0x10, Run(*r, kDiscInfo)[2]);
    // Destroying the unit deletes the image, because nothing was written to it.
    r.reset();
    EXPECT_TRUE(FilesIn(m_dir.path()).empty());
}

TEST_F(AutoLoaderTest, EjectLoadsAFreshDiscAndPublishesTheWrittenOne)
{
    s_published.clear();
    s_lengths.clear();
    ScsiUnitHooks hooks{};
    hooks.AddTarget = RecordPublished;
    SetScsiUnitHooks(&hooks);

    auto r = LoadIn(RECORDER_FLAG_AUTO_LOADER | RECORDER_FLAG_PUBLISH_EJECTED);
    // A copy, because the eject further down makes the unit move on to another image path.
    std::string first = (*r)->GetImagePath();
    // Ejecting a blank disc changes nothing.
    Eject(*r);
    EXPECT_EQ(first, (*r)->GetImagePath());
    EXPECT_TRUE(s_published.empty());

    std::vector<UCHAR> data = Pattern(4 * kBlock, 9);
    ExpectGood(Write(*r, Cdb10(0x2A, 0, 4), data));
    Eject(*r);
    std::string second = (*r)->GetImagePath();
    // The names have a resolution of one second, and this test can reach the eject within the
    // second that named the first image. The paths must differ even then.
    EXPECT_NE(first, second);
    EXPECT_EQ(0, FileBytes(second));
    EXPECT_EQ(4 * kBlock, FileBytes(first));
    EXPECT_EQ(0x10, Run(*r, kDiscInfo)[2]);
    ExpectSense(Run(*r, kToc), 0x5, 0x24);

    ASSERT_EQ(1u, s_published.size());
    const _ISCSI_TARGET& disc = s_published[0];
    EXPECT_EQ(sizeof(_ISCSI_TARGET), s_lengths[0]);
    EXPECT_EQ(first, disc.FileName);
    // The written disc is offered as a CD-ROM over an image file, not as another recorder.
    EXPECT_EQ(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, disc.iScsiTargetMediaType);
    EXPECT_EQ(ISCSI_TARGET_TYPE_CDROM, disc.iScsiTargetDeviceType);
    EXPECT_EQ(1, disc.bEnable);
    EXPECT_EQ(1, disc.InheritAuthorization);
    EXPECT_EQ(1, disc.InheritTargetPortal);
    // The host's name sits between the prefix and the eject time.
    std::string name = disc.TargetName;
    const std::string prefix = std::string(RECORDER_PUBLISHED_NAME_PREFIX) + ":";
    // 18 is the length of the time suffix, a dot, ten characters of date, a hyphen and six digits.
    // Strictly greater means that the host part is not empty.
    ASSERT_GT(name.size(), prefix.size() + 18) << name;
    EXPECT_EQ(prefix, name.substr(0, prefix.size())) << name;
    EXPECT_TRUE(HasShape(name.substr(name.size() - 18), ".####-##-##-######")) << name;
    EXPECT_EQ(std::string::npos, name.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:"))
        << name;

    // The fresh disc takes the next burn; the burnt one stays in the folder
    // when the unit goes, the empty one does not.
    r.reset();
    EXPECT_EQ(std::vector<std::string>{std::filesystem::path(first).filename().string()},
              FilesIn(m_dir.path()));
}

// Two threads keep reading blocks 0 to 3 while the main thread burns and ejects 20 discs. A read
// may meet a blank or a burnt disc and must succeed on both.
TEST_F(AutoLoaderTest, ReadersNeverSeeTheImageReplaced)
{
    auto r = LoadIn(RECORDER_FLAG_AUTO_LOADER);
    constexpr int kReads = 3000;
    constexpr int kBurns = 20;
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            // Each reader has its own session, so the two threads meet in the recorder and not in
            // a shared client.
            ScopedSession session("iqn.2026-01.test:reader");
            for (int n = 0; n < kReads; ++n) {
                TestSrb read(session, Cdb10(0x28, 0, 4), SRB_DATA_IN, 4 * kBlock);
                // Failures are counted and judged by the main thread after the join. The data is
                // not compared, since it depends on which disc is loaded at that moment.
                if ((*r)->ScsiCommand(&read.srb) != SCSI_CMD_DONE)
                    failures.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    for (int burn = 0; burn < kBurns; ++burn) {
        // Each disc change lands among the readers' commands.
        for (int spin = 0; spin < 100000 && reads.load() < burn * 2 * kReads / kBurns; ++spin)
            std::this_thread::yield();
        // The wait above paces the burns at 300 reads each, so burn 10 waits for 3000 of the 6000
        // reads. Its limit on yields keeps a stall from hanging the test. The write is needed
        // because ejecting a blank disc changes nothing.
        ExpectGood(Write(*r, Cdb10(0x2A, 0, 4), Pattern(4 * kBlock, burn)));
        Eject(*r);
    }
    // The threads use locals of this function by reference, so they have to finish before it
    // returns and before failures is judged.
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(0, failures.load());
    // 20 burnt images plus the empty one now loaded. The unit is still alive here; its end would
    // remove the empty image.
    EXPECT_EQ(static_cast<size_t>(kBurns + 1), FilesIn(m_dir.path()).size());
}

}  // namespace
