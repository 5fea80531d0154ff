// A disk's file cut short under a running targetd, and a disk whose file
// system fills: the initiator is told of each failure with the sense a
// real disk gives, and never reads lost data as zeros with GOOD status nor
// sees a write acknowledged that the file cannot keep.
#include "replication_services.h"
#include "support/cdb.h"
#include "support/raw_initiator.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <random>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::Count;
using replication_test::I;
using replication_test::Service;
using test_support::Cdb10;
using test_support::RawInitiator;
using test_support::ScsiAnswer;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint8_t kCheckCondition = 0x02;

enum class Medium { Image, DiskFile, Vhd, Vhdx, Cdp, Tape };

const char* FileName(Medium medium)
{
    switch (medium) {
    case Medium::Image: return "disk.img";
    case Medium::DiskFile: return "device.img";
    case Medium::Vhd: return "disk.vhd";
    case Medium::Vhdx: return "disk.vhdx";
    case Medium::Cdp: return "cdp.img";
    case Medium::Tape: return "tape.img";
    }
    return "";
}

// A disk of that medium on a file in `folder`; the image file is made here,
// sparse, the others by the server.
_ISCSI_TARGET DiskRecord(Medium medium, const std::string& name, const std::string& file, long long bytes)
{
    switch (medium) {
    case Medium::Image:
        return targetd_test::FileTargetRecord(name, file, bytes);
    case Medium::DiskFile: {
        // A disk device served from a regular file, which takes the file's size.
        _ISCSI_TARGET disk = targetd_test::FileTargetRecord(name, file, bytes);
        disk.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_DISK;
        return disk;
    }
    case Medium::Vhd:
        return targetd_test::NewImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_VHD, file, bytes);
    case Medium::Vhdx:
        return targetd_test::NewImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_VHDX, file, bytes);
    case Medium::Cdp: {
        _ISCSI_TARGET cdp = targetd_test::ImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_CDP, file, bytes);
        cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
        cdp.Params.CDP.CreateNew = 1;
        cdp.Params.CDP.UseSparse = 1;
        return cdp;
    }
    case Medium::Tape: {
        _ISCSI_TARGET tape = targetd_test::FileTargetRecord(name, file, 0);
        tape.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_TAPE;
        tape.DeviceSize = bytes;
        return tape;
    }
    }
    return {};
}

// The chunk's bytes: its number in every byte, never zero.
std::string Pattern(long long offset)
{
    return std::string(kChunk, static_cast<char>(1 + (offset / kChunk) % 250));
}

// "key/ASC/ASCQ" of an answer's fixed-format sense, "GOOD" for none.
std::string SenseText(const ScsiAnswer& answer)
{
    if (!answer.complete) return "no answer";
    if (answer.status == 0) return "GOOD";
    if (answer.status != kCheckCondition || answer.sense.size() < 14) return "status " + std::to_string(answer.status);
    char text[16];
    snprintf(text, sizeof text, "%X/%02X/%02X", answer.sense[2] & 0x0F, uint8_t(answer.sense[12]),
             uint8_t(answer.sense[13]));
    return text;
}

// One served disk and a session to it.
class ServedDisk : public testing::Test {
protected:
    void StartWith(Medium medium, const std::string& file, long long bytes)
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(service.Start());
        tape = medium == Medium::Tape;
        _ISCSI_TARGET record = DiskRecord(medium, kName, file, bytes);
        ASSERT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    void LogIn()
    {
        session = std::make_unique<RawInitiator>(service.process.iscsiPort);
        ASSERT_TRUE(session->connected());
        ASSERT_TRUE(session->Login("Normal", kName)) << service.process.Log();
    }
    // The target's serving state as management says it, with its words.
    DWORD Serving(std::string* words)
    {
        DWORD state = 99;
        EXPECT_EQ(I(service.client.GetTargetServing(handle, &state, words)), 0);
        return state;
    }
    // Whether the RemoteCall listing shows it enabled.
    BOOL Listed()
    {
        _ISCSI_TARGET record{};
        EXPECT_EQ(I(service.client.GetTargetConfig(handle, &record)), 0);
        return record.bEnable;
    }
    ScsiAnswer Read(long long offset, uint32_t bytes = kChunk)
    {
        return session->Command(Cdb10(0x28, uint32_t(offset / kBlock), uint16_t(bytes / kBlock)), bytes, false);
    }
    // A tape writes one record where it stands (WRITE(6), variable length).
    ScsiAnswer Write(long long offset, const std::string& data)
    {
        const auto bytes = uint32_t(data.size());
        if (tape)
            return session->Command({0x0A, 0, uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes), 0}, bytes,
                                    true, data);
        return session->Command(Cdb10(0x2A, uint32_t(offset / kBlock), uint16_t(data.size() / kBlock)),
                                uint32_t(data.size()), true, data);
    }

    static constexpr const char* kName = "iqn.2026-01.test.cut:disk";
    Service service;
    MHANDLE handle = 0;
    std::unique_ptr<RawInitiator> session;
    bool tape = false;
};

// ---- a file cut short while served ----

struct CutCase {
    const char* name;
    Medium medium;
    long long (*cutTo)(long long fileBytes);
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

long long To4KiB(long long) { return 4096; }
long long ToHalf(long long bytes) { return bytes / 2; }
long long ToNothing(long long) { return 0; }
// Cuts inside the file's last 4 KiB page: the page stays, its tail reads as zeros.
long long Short512(long long bytes) { return bytes - 512; }
long long Short2048(long long bytes) { return bytes - 2048; }
long long Short4095(long long bytes) { return bytes - 4095; }

class FileCutWhileServed : public ServedDisk, public testing::WithParamInterface<CutCase> {};

TEST_P(FileCutWhileServed, LostBlocksFailToReadAndWritesThereAreNotAcknowledged)
{
    const CutCase& c = GetParam();
    // The disk's first and last 2 MiB are written: in every format the
    // last ones lie in the file's second half (a VHDX block is 32 MiB).
    constexpr long long kDiskBytes = 48ll << 20, kEnds = 2ll << 20;
    std::vector<long long> written;
    for (long long at = 0; at < kEnds; at += kChunk) written.push_back(at);
    for (long long at = kDiskBytes - kEnds; at < kDiskBytes; at += kChunk) written.push_back(at);
    const std::string file = service.process.dir.file(FileName(c.medium));
    ASSERT_NO_FATAL_FAILURE(StartWith(c.medium, file, kDiskBytes));
    for (long long at : written)
        ASSERT_EQ(SenseText(Write(at, Pattern(at))), "GOOD") << "byte " << at << "\n" << service.process.Log();

    struct stat whole;
    ASSERT_EQ(::stat(file.c_str(), &whole), 0);
    const long long cut = c.cutTo(whole.st_size);
    ASSERT_EQ(::truncate(file.c_str(), cut), 0);

    // Every chunk reads back as written or fails as an unreadable block.
    int good = 0, failed = 0;
    for (long long at : written) {
        const ScsiAnswer answer = Read(at);
        const std::string sense = SenseText(answer);
        if (sense == "GOOD") {
            ++good;
            EXPECT_TRUE(answer.data == Pattern(at)) << "a GOOD read of lost data at byte " << at;
        } else {
            ++failed;
            EXPECT_EQ(sense, "3/11/00") << "byte " << at;
        }
    }
    EXPECT_GT(failed, 0) << good << " chunks read GOOD after the file was cut to " << cut << " bytes";
    // The last chunk of the disk lies past the cut in every format here.
    const long long last = kDiskBytes - kChunk;
    const std::string refused = SenseText(Write(last, Pattern(last)));
    EXPECT_EQ(refused, "3/0C/00") << "a write past the cut, a write error";
    EXPECT_NE(SenseText(Read(last)), "GOOD");
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, cut) << "the refused write did not grow the file back";
    // The file is named in words, once while the failures go on.
    const std::string log = service.process.Log();
    const size_t lines = Count(log, file);
    EXPECT_GT(lines, 0u) << log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SenseText(Read(last)), "3/11/00");
    EXPECT_EQ(Count(service.process.Log(), file), lines) << service.process.Log();
}

const CutCase kCutCases[] = {
    {"ImageTo4KiB", Medium::Image, To4KiB},   {"ImageToHalf", Medium::Image, ToHalf},
    {"ImageToNothing", Medium::Image, ToNothing}, {"DiskFileTo4KiB", Medium::DiskFile, To4KiB},
    {"DiskFileToHalf", Medium::DiskFile, ToHalf}, {"DiskFileToNothing", Medium::DiskFile, ToNothing},
    {"VhdTo4KiB", Medium::Vhd, To4KiB},
    {"VhdToHalf", Medium::Vhd, ToHalf},       {"VhdToNothing", Medium::Vhd, ToNothing},
    {"VhdxTo4KiB", Medium::Vhdx, To4KiB},     {"VhdxToHalf", Medium::Vhdx, ToHalf},
    {"VhdxToNothing", Medium::Vhdx, ToNothing}, {"CdpDataTo4KiB", Medium::Cdp, To4KiB},
    {"CdpDataToHalf", Medium::Cdp, ToHalf},   {"CdpDataToNothing", Medium::Cdp, ToNothing},
    // The disk's last bytes are the file's last bytes on these media.
    {"ImageShortBy512", Medium::Image, Short512},       {"ImageShortBy2048", Medium::Image, Short2048},
    {"ImageShortBy4095", Medium::Image, Short4095},     {"DiskFileShortBy512", Medium::DiskFile, Short512},
    {"DiskFileShortBy2048", Medium::DiskFile, Short2048}, {"DiskFileShortBy4095", Medium::DiskFile, Short4095},
    {"CdpDataShortBy512", Medium::Cdp, Short512},       {"CdpDataShortBy2048", Medium::Cdp, Short2048},
    {"CdpDataShortBy4095", Medium::Cdp, Short4095},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileCutWhileServed, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// The file's first chunk as it lies on disk ("" when it cannot be read).
std::string FirstChunkOf(const std::string& file)
{
    std::string held(kChunk, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::pread(fd, held.data(), kChunk, 0) == kChunk;
    if (fd >= 0) ::close(fd);
    return read ? held : std::string();
}

// A cut inside the file's last page (1 to 4095 bytes): once a read or write
// meets it, the target is served no more, not even where the file still
// holds its data, until it is started again; nothing is lost from the part
// it holds.
struct LastPageCut {
    Medium medium;
    long long bytes;
};

std::string LastPageCutName(const testing::TestParamInfo<LastPageCut>& info)
{
    static const char* const names[] = {"Image", "DiskFile", "Vhd", "Vhdx", "Cdp", "Tape"};
    return std::string(names[static_cast<int>(info.param.medium)]) + "ShortBy" + std::to_string(info.param.bytes);
}

class CutInsideTheLastPage : public ServedDisk, public testing::WithParamInterface<LastPageCut> {};

TEST_P(CutInsideTheLastPage, StopsTheWholeTargetBeingServed)
{
    const LastPageCut& c = GetParam();
    // Whole VHDX blocks (32 MiB), so that the disk's last bytes end the file.
    constexpr long long kDiskBytes = 64ll << 20;
    const long long last = kDiskBytes - kChunk;
    const std::string file = service.process.dir.file(FileName(c.medium));
    ASSERT_NO_FATAL_FAILURE(StartWith(c.medium, file, kDiskBytes));
    // The last chunk written last: its data end the file in every format.
    for (long long at : {0ll, last})
        ASSERT_EQ(SenseText(Write(at, Pattern(at))), "GOOD") << "byte " << at << "\n" << service.process.Log();
    struct stat whole;
    ASSERT_EQ(::stat(file.c_str(), &whole), 0);
    ASSERT_EQ(::truncate(file.c_str(), whole.st_size - c.bytes), 0);
    std::string words;
    // Until a transfer meets the cut, what lies below the file's last page
    // is served as before (these files end with the disk, on a page).
    const bool rawEnd = c.medium == Medium::Image || c.medium == Medium::DiskFile || c.medium == Medium::Cdp;
    if (rawEnd) {
        EXPECT_EQ(SenseText(Write(kChunk, Pattern(kChunk))), "GOOD") << "below the last page";
        const ScsiAnswer first = Read(0);
        EXPECT_EQ(SenseText(first), "GOOD");
        EXPECT_TRUE(first.data == Pattern(0)) << "its data";
        EXPECT_EQ(Serving(&words), static_cast<DWORD>(TARGET_SERVING_SERVED)) << words;
        EXPECT_EQ(Listed(), 1);
    }

    // Reads and writes that meet the cut: the last chunk, and a new block
    // (which a VHD puts where its footer stood).
    int met = 0;
    for (int round = 0; round < 2; ++round) {
        met += SenseText(Read(last)) != "GOOD";
        met += SenseText(Write(last, Pattern(last))) != "GOOD";
        met += SenseText(Write(kDiskBytes / 2, Pattern(kDiskBytes / 2))) != "GOOD";
    }
    ASSERT_GT(met, 0) << "the cut was met\n" << service.process.Log();
    EXPECT_EQ(SenseText(Read(0)), "3/11/00") << "the part the file still holds is not served either";
    EXPECT_EQ(SenseText(Write(kChunk, Pattern(kChunk))), "3/0C/00") << "nor written";
    const std::string log = service.process.Log();
    EXPECT_NE(log.find("is no longer served: " + file + " was cut short while served"), std::string::npos)
        << log;
    // Management says so from the same fact: not enabled in the listing,
    // stopped, with the file named.
    EXPECT_EQ(Serving(&words), static_cast<DWORD>(TARGET_SERVING_STOPPED));
    EXPECT_NE(words.find("its file " + file + " was cut short while it was served"), std::string::npos) << words;
    EXPECT_EQ(Listed(), 0) << "not listed as enabled";
    // The data it held before the cut are still in the file.
    if (c.medium == Medium::Image || c.medium == Medium::DiskFile || c.medium == Medium::Cdp) {
        EXPECT_TRUE(FirstChunkOf(file) == Pattern(0)) << "the first chunk is kept";
    }
}

std::vector<LastPageCut> LastPageCuts()
{
    std::vector<LastPageCut> cases;
    for (Medium medium : {Medium::Image, Medium::DiskFile, Medium::Vhd, Medium::Vhdx, Medium::Cdp})
        for (long long bytes : {1ll, 512ll, 2048ll, 4095ll}) cases.push_back({medium, bytes});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutInsideTheLastPage, testing::ValuesIn(LastPageCuts()), LastPageCutName);

// A target stopped by a cut is started anew by an enable: refused while
// its file is still short, served again with its data once it is whole.
TEST_F(ServedDisk, AnEnableStartsACutTargetAnewOnceItsFileIsWhole)
{
    constexpr long long kDiskBytes = 8ll << 20;
    const std::string file = service.process.dir.file(FileName(Medium::Image));
    ASSERT_NO_FATAL_FAILURE(StartWith(Medium::Image, file, kDiskBytes));
    ASSERT_EQ(SenseText(Write(0, Pattern(0))), "GOOD") << service.process.Log();
    // Its last two pages go: the next read anywhere meets the cut.
    ASSERT_EQ(::truncate(file.c_str(), kDiskBytes - 8192), 0);
    EXPECT_EQ(SenseText(Read(0)), "3/11/00") << "the cut is met";
    std::string words;
    ASSERT_EQ(Serving(&words), static_cast<DWORD>(TARGET_SERVING_STOPPED)) << words;
    session.reset();

    EXPECT_NE(I(service.client.SetTargetEnabled(handle, 1)), 0) << "its file is still short";
    EXPECT_EQ(Serving(&words), static_cast<DWORD>(TARGET_SERVING_NOT_ENABLED)) << words;
    EXPECT_EQ(Listed(), 0);
    ASSERT_EQ(::truncate(file.c_str(), kDiskBytes), 0);
    EXPECT_EQ(I(service.client.SetTargetEnabled(handle, 1)), 0) << service.process.Log();
    EXPECT_EQ(Serving(&words), static_cast<DWORD>(TARGET_SERVING_SERVED)) << words;
    EXPECT_EQ(Listed(), 1);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    const ScsiAnswer first = Read(0);
    EXPECT_EQ(SenseText(first), "GOOD") << service.process.Log();
    EXPECT_TRUE(first.data == Pattern(0)) << "the data written before the cut";
}

// A CDP disk's journal cut under it: writes are refused with a write
// error and do not grow the journal back, the disk is served no more (the
// data written before stay in its data file), and the line names the
// journal, not the data file.
TEST_F(ServedDisk, ACdpJournalCutWhileServedRefusesWritesAndIsNamed)
{
    constexpr long long kDiskBytes = 8ll << 20;
    const std::string data = service.process.dir.file(FileName(Medium::Cdp));
    const std::string journal = data.substr(0, data.size() - 3) + "cls";
    ASSERT_NO_FATAL_FAILURE(StartWith(Medium::Cdp, data, kDiskBytes));
    ASSERT_EQ(SenseText(Write(0, Pattern(0))), "GOOD") << service.process.Log();
    ASSERT_EQ(::truncate(journal.c_str(), 4096), 0);

    EXPECT_EQ(SenseText(Write(kChunk, Pattern(kChunk))), "3/0C/00");
    struct stat after;
    ASSERT_EQ(::stat(journal.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 4096) << "the refused write did not grow the journal back";
    // The disk is served no more once its journal was cut, though the data
    // written before stay in the data file.
    EXPECT_EQ(SenseText(Read(0)), "3/11/00");
    EXPECT_TRUE(FirstChunkOf(data) == Pattern(0)) << "the data written before the cut";
    std::string log;
    EXPECT_TRUE(targetd_test::WaitFor(
        [&] { return (log = service.process.Log()).find(journal + " was cut short while served") != std::string::npos; },
        10000)) << log;
    EXPECT_EQ(log.find(data + " was cut short"), std::string::npos) << log;
}

// ---- a full disk ----

class DiskFull : public ServedDisk, public testing::WithParamInterface<Medium> {
protected:
    void TearDown() override
    {
        session.reset();
        service.process.Kill();
        if (!small.empty()) ::umount2(small.c_str(), MNT_DETACH);
    }
    std::string small;
};

TEST_P(DiskFull, WritesPastTheFreeSpaceAnswerSpaceAllocationFailed)
{
    constexpr long long kDiskBytes = 32ll << 20;
    small = service.process.dir.file("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) {
        small.clear();
        GTEST_FAIL() << "a small file system cannot be mounted here";
    }
    ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), small + "/" + FileName(GetParam()), kDiskBytes));
    std::string refused;
    long long at = 0;
    for (; at < kDiskBytes && refused.empty(); at += kChunk) {
        const std::string sense = SenseText(Write(at, Pattern(at)));
        if (sense != "GOOD") refused = sense;
    }
    EXPECT_EQ(refused, "7/27/07") << "at byte " << at << "\n" << service.process.Log();
    EXPECT_NE(service.process.Log().find("no space is left"), std::string::npos) << service.process.Log();
}

std::string MediumName(const testing::TestParamInfo<Medium>& info)
{
    switch (info.param) {
    case Medium::Image: return "Image";
    case Medium::DiskFile: return "DiskFile";
    case Medium::Vhd: return "Vhd";
    case Medium::Vhdx: return "Vhdx";
    case Medium::Cdp: return "Cdp";
    case Medium::Tape: return "Tape";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Media, DiskFull, testing::Values(Medium::Image, Medium::DiskFile, Medium::Vhd, Medium::Vhdx, Medium::Cdp,
                                                          Medium::Tape),
                         MediumName);

// ---- a file cut while two sessions read and write it ----

// Each run serves a new small disk on its own file, fills it, lets one
// session write and another read for a while, cuts the file from outside
// and goes on. Every byte of a GOOD read must be one that a write to that
// chunk put there (acknowledged before the read was sent, or in flight
// during it), never a zero; a write acknowledged after the cut must stay
// readable and, on a flat file, be in the file.
enum class Cut { ToNothing, ToHalf, ShortOfEnd };

struct LoadCase {
    Medium medium;
    Cut cut;
};

std::string LoadCaseName(const testing::TestParamInfo<LoadCase>& info)
{
    const char* cut = info.param.cut == Cut::ToNothing ? "ToNothing" : info.param.cut == Cut::ToHalf ? "ToHalf" : "ShortOfEnd";
    return MediumName({info.param.medium, 0}) + cut;
}

class CutUnderLoad : public testing::TestWithParam<LoadCase> {
protected:
    static constexpr uint32_t kPiece = 4096;
    static constexpr long long kDiskBytes = 4ll << 20;
    static constexpr int kPieces = int(kDiskBytes / kPiece);
    static constexpr int kRuns = 7;  // of each kind of cut, on each medium
    static constexpr auto kBeforeCut = std::chrono::milliseconds(400);
    static constexpr auto kAfterCut = std::chrono::milliseconds(600);

    // The byte every position of a piece holds after its version-th write: never zero.
    static uint8_t Byte(int piece, uint32_t version) { return uint8_t(1 + (piece * 7u + version) % 251u); }

    struct Tally {
        long long goodReads = 0, failedReads = 0, ackedWrites = 0, refusedWrites = 0, ackedAfterCut = 0;
        long long zeroReads = 0, staleReads = 0, wrongReads = 0, lostWrites = 0, otherSense = 0, grown = 0;
        // Acknowledged after the cut, then refused by a medium that had seen
        // the cut since (it serves nothing more of the file).
        long long unreadable = 0;
        long long regrownShort = 0;  // files grown back by a write that raced the cut, short of their last page
        std::string first;  // the first fault seen, in words
        void Fault(long long& counter, const std::string& words)
        {
            ++counter;
            if (first.empty()) first = words;
        }
    };

    // The disk's file is flat (a disk offset is the same file offset).
    static bool Flat(Medium medium) { return medium == Medium::Image || medium == Medium::DiskFile || medium == Medium::Cdp; }

    void Run(int run, Tally& tally);

    Service service;
};

void CutUnderLoad::Run(int run, Tally& tally)
{
    const Medium medium = GetParam().medium;
    const std::string name = "iqn.2026-01.test.cut:load" + std::to_string(run);
    const std::string file = service.process.dir.file("run" + std::to_string(run) + "-" + FileName(medium));
    _ISCSI_TARGET record = DiskRecord(medium, name, file, kDiskBytes);
    MHANDLE handle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
    RawInitiator writer(service.process.iscsiPort), reader(service.process.iscsiPort);
    writer.SetInitiatorName("iqn.2026-01.test.cut:writer");
    reader.SetInitiatorName("iqn.2026-01.test.cut:reader");
    ASSERT_TRUE(writer.connected() && reader.connected());
    ASSERT_TRUE(writer.Login("Normal", name)) << service.process.Log();
    ASSERT_TRUE(reader.Login("Normal", name)) << service.process.Log();

    // issued: the version of the last write sent to a piece; acked: of the last
    // one acknowledged (written only by the writer's thread).
    std::vector<std::atomic<uint32_t>> issued(kPieces), acked(kPieces);
    std::vector<uint32_t> ackedAfterCut(kPieces, 0);
    std::vector<bool> refused(kPieces, false);
    auto write = [&](int piece, uint32_t version) {
        const long long at = (long long)piece * kPiece;
        return writer.Command(Cdb10(0x2A, uint32_t(at / kBlock), kPiece / kBlock), kPiece, true,
                              std::string(kPiece, char(Byte(piece, version))));
    };
    // Filled 64 KiB at a time, each piece with its first version.
    constexpr int kFill = 16;
    for (int first = 0; first < kPieces; first += kFill) {
        std::string data;
        for (int piece = first; piece < first + kFill; ++piece) {
            issued[piece] = acked[piece] = 1;
            data += std::string(kPiece, char(Byte(piece, 1)));
        }
        const ScsiAnswer answer = writer.Command(Cdb10(0x2A, uint32_t(first * (kPiece / kBlock)), kFill * kPiece / kBlock),
                                                 kFill * kPiece, true, data);
        ASSERT_EQ(SenseText(answer), "GOOD") << "piece " << first << "\n" << service.process.Log();
    }
    struct stat whole;
    ASSERT_EQ(::stat(file.c_str(), &whole), 0);
    // Cuts short of the end fall within the file's last 4 KiB page.
    const long long shortBy[] = {512, 2048, 4095};
    const long long cut = GetParam().cut == Cut::ToNothing ? 0
                          : GetParam().cut == Cut::ToHalf  ? whole.st_size / 2
                                                           : whole.st_size - shortBy[run % 3];

    std::atomic<bool> stop{false}, cutDone{false};
    std::mutex tallyLock;
    // Half the requests go to the disk's last 16 pieces (where the file's last
    // page is on a flat file), the rest anywhere.
    auto pick = [](std::mt19937& random) {
        return random() % 2 ? kPieces - 1 - int(random() % 16) : int(random() % kPieces);
    };
    std::thread writing([&] {
        std::mt19937 random(run * 2 + 1);
        while (!stop) {
            const int piece = pick(random);
            const bool afterCut = cutDone;
            const uint32_t version = ++issued[piece];
            const ScsiAnswer answer = write(piece, version);
            const std::string sense = SenseText(answer);
            std::lock_guard<std::mutex> hold(tallyLock);
            if (sense == "GOOD") {
                ++tally.ackedWrites;
                acked[piece] = version;
                refused[piece] = false;
                if (afterCut) {
                    ++tally.ackedAfterCut;
                    ackedAfterCut[piece] = version;
                }
            } else {
                ++tally.refusedWrites;
                refused[piece] = true;  // what it left there is undefined now
                if (sense != "3/0C/00") tally.Fault(tally.otherSense, "a write answered " + sense);
            }
        }
    });
    std::thread reading([&] {
        std::mt19937 random(run * 2 + 2);
        while (!stop) {
            const int piece = pick(random);
            const long long at = (long long)piece * kPiece;
            const bool afterCut = cutDone;
            const uint32_t from = acked[piece];
            const ScsiAnswer answer = reader.Command(Cdb10(0x28, uint32_t(at / kBlock), kPiece / kBlock), kPiece, false);
            const uint32_t to = issued[piece];
            const std::string sense = SenseText(answer);
            std::lock_guard<std::mutex> hold(tallyLock);
            if (sense != "GOOD") {
                ++tally.failedReads;
                if (sense != "3/11/00") tally.Fault(tally.otherSense, "a read answered " + sense);
                continue;
            }
            ++tally.goodReads;
            const std::string where = " at byte " + std::to_string(at) + " of run " + std::to_string(run) +
                                      " (cut to " + std::to_string(cut) + ")";
            if (answer.data.size() != kPiece) {
                tally.Fault(tally.wrongReads, "a GOOD read of " + std::to_string(answer.data.size()) + " bytes" + where);
                continue;
            }
            if (afterCut && Flat(medium) && at + kPiece > cut) {
                tally.Fault(tally.staleReads, "a GOOD read past the cut, sent after it" + where);
                continue;
            }
            for (char c : answer.data) {
                const auto byte = uint8_t(c);
                bool known = false;
                for (uint32_t v = from; v <= to && !known; ++v) known = byte == Byte(piece, v);
                if (!known) {
                    if (byte == 0)
                        tally.Fault(tally.zeroReads, "a GOOD read with zeros" + where);
                    else
                        tally.Fault(tally.wrongReads, "a GOOD read with a byte no write put there" + where);
                    break;
                }
            }
        }
    });
    std::this_thread::sleep_for(kBeforeCut);
    const int cutRc = ::truncate(file.c_str(), cut);
    cutDone = true;
    std::this_thread::sleep_for(kAfterCut);
    stop = true;
    writing.join();
    reading.join();
    ASSERT_EQ(cutRc, 0) << file;

    // A write that raced the cut may have grown the file back, but only
    // short of its last page (the writes there go through the mapping, which
    // never grows it): the file never looks whole again.
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    const long long lastPage = (whole.st_size - 1) & ~4095ll;
    if (after.st_size > cut && after.st_size <= lastPage)
        ++tally.regrownShort;
    else if (after.st_size != cut)
        tally.Fault(tally.grown, "run " + std::to_string(run) + " left its file " + std::to_string(after.st_size) +
                                     " bytes long after it was cut to " + std::to_string(cut));
    // Every write acknowledged after the cut is still there.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    for (int piece = 0; piece < kPieces; ++piece) {
        if (ackedAfterCut[piece] == 0 || ackedAfterCut[piece] != acked[piece] || refused[piece]) continue;
        const long long at = (long long)piece * kPiece;
        const std::string want(kPiece, char(Byte(piece, acked[piece])));
        const std::string where = " at byte " + std::to_string(at) + " of run " + std::to_string(run) + " (cut to " +
                                  std::to_string(cut) + ")";
        const ScsiAnswer answer = reader.Command(Cdb10(0x28, uint32_t(at / kBlock), kPiece / kBlock), kPiece, false);
        const std::string sense = SenseText(answer);
        if (sense == "GOOD" ? answer.data != want : sense != "3/11/00") {
            tally.Fault(tally.lostWrites, "a write acknowledged after the cut reads " + sense + where);
            continue;
        }
        if (!Flat(medium)) {
            if (sense != "GOOD") ++tally.unreadable;
            continue;
        }
        std::string held(kPiece, '\0');
        if (::pread(fd, held.data(), kPiece, at) != kPiece || held != want)
            tally.Fault(tally.lostWrites, "a write acknowledged after the cut is not in the file" + where);
    }
    ::close(fd);
}

TEST_P(CutUnderLoad, GoodReadsHoldWrittenBytesAndAcknowledgedWritesStay)
{
    service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(service.Start());
    Tally tally;
    for (int run = 0; run < kRuns; ++run) ASSERT_NO_FATAL_FAILURE(Run(run, tally));
    printf("%s: %d runs, %lld GOOD reads, %lld failed reads, %lld acknowledged writes (%lld after the cut), "
           "%lld refused writes; %lld zero, %lld stale, %lld wrong reads, %lld lost writes, %lld files grown back; "
           "%lld acknowledged after the cut then refused, %lld grown back short of the last page\n",
           LoadCaseName({GetParam(), 0}).c_str(), kRuns, tally.goodReads, tally.failedReads, tally.ackedWrites,
           tally.ackedAfterCut, tally.refusedWrites, tally.zeroReads, tally.staleReads, tally.wrongReads,
           tally.lostWrites, tally.grown, tally.unreadable, tally.regrownShort);
    EXPECT_EQ(tally.zeroReads + tally.staleReads + tally.wrongReads + tally.lostWrites + tally.otherSense + tally.grown, 0)
        << "first: " << tally.first;
    if (GetParam().cut == Cut::ToNothing) {
        EXPECT_GT(tally.failedReads, 0) << "the cuts were seen";
    }
}

std::vector<LoadCase> LoadCases()
{
    std::vector<LoadCase> cases;
    for (Medium medium : {Medium::Image, Medium::DiskFile, Medium::Vhd, Medium::Vhdx, Medium::Cdp})
        for (Cut cut : {Cut::ToNothing, Cut::ToHalf, Cut::ShortOfEnd}) cases.push_back({medium, cut});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Media, CutUnderLoad, testing::ValuesIn(LoadCases()), LoadCaseName);

}  // namespace
