// A disk's file cut short under a running targetd, and a disk whose file
// system fills: the initiator is told of each failure with the sense a
// real disk gives, and never reads lost data as zeros with GOOD status nor
// sees a write acknowledged that the file cannot keep.
#include "replication_services.h"
#include "support/raw_initiator.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::Count;
using replication_test::I;
using replication_test::Service;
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

std::vector<uint8_t> Cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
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
        MHANDLE handle = 0;
        ASSERT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
        session = std::make_unique<RawInitiator>(service.process.iscsiPort);
        ASSERT_TRUE(session->connected());
        ASSERT_TRUE(session->Login("Normal", kName)) << service.process.Log();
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
};

INSTANTIATE_TEST_SUITE_P(Cases, FileCutWhileServed, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A CDP disk's journal cut under it: writes are refused with a write
// error and do not grow the journal back, the data written before still
// read as written, and the line names the journal, not the data file.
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
    const ScsiAnswer first = Read(0);
    EXPECT_EQ(SenseText(first), "GOOD");
    EXPECT_TRUE(first.data == Pattern(0)) << "the data written before the cut";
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
        GTEST_SKIP() << "a small file system cannot be mounted here";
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

}  // namespace
