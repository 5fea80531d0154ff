// VHDX images against qemu-img: images qemu makes (fixed and dynamic) are
// read and written here and stay valid for qemu; images made and grown here
// are valid for qemu with the data written; a log left in an image is
// replayed on open, a damaged log entry is not.
#include "support/run_bounded.h"
#include "support/temp_dir.h"
#include "plugins/vhdx_format.h"
#include "plugins/vhdx_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using TempDir = test_support::TempDir;
using namespace vhdx;

constexpr uint64_t kMi = 1024 * 1024;

// A file that cannot be opened gives an empty string, not an error; in ExpectQemuSees that shows
// up as a mismatch.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each byte is seed * 37 + i * 11 + (i >> 12), cut to 8 bits. The i * 11 part repeats every 256
// bytes, so the page number is added to tell 4 KiB pages apart: with seed 1, byte 0 is 37 and byte
// 4096 is 38. The whole pattern repeats after 1 MiB.
std::vector<uint8_t> Pattern(size_t length, unsigned seed)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 12));
    return out;
}

// Writes here, and into the expected raw copy.
void WriteBoth(CVhdxImage* image, std::string* raw, uint64_t offset, size_t length, unsigned seed)
{
    std::vector<uint8_t> data = Pattern(length, seed);
    uint32_t done = 0;
    // A failed ASSERT leaves only this helper: raw stays unchanged and the calling test runs on.
    ASSERT_EQ(0, MVhdX_Write(image, data.data(), offset, static_cast<uint32_t>(length), &done));
    EXPECT_EQ(length, done);
    // Replaces length bytes by as many, so raw keeps its size as long as the range lies inside it.
    // An offset past its end throws, so raw must be grown before a write into a grown area.
    raw->replace(offset, length, reinterpret_cast<const char*>(data.data()), length);
}

// Callers close the image first. The convert writes out the whole virtual disk, so the comparison
// covers the disk's size and the areas nobody wrote, which must be zero, as well as the data.
void ExpectQemuSees(const TempDir& dir, const std::string& image, const std::string& raw)
{
    RunResult check = RunBounded("qemu-img check -f vhdx " + image, 60);
    EXPECT_EQ(0, check.status) << check.output;
    const std::string back = dir.file("back.raw");
    RunResult convert = RunBounded("qemu-img convert -f vhdx -O raw " + image + " " + back, 120);
    ASSERT_EQ(0, convert.status) << convert.output;
    EXPECT_TRUE(ReadFile(back) == raw) << "qemu reads other data than was written";
}

class VhdxQemu : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a machine without qemu-img
        // reports a failure and not a skip.
        if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    }
    TempDir dir;
};

// A qemu image: the data qemu wrote are read here, the data written here
// (inside and across blocks, into blocks qemu left unallocated) read back
// here and through qemu.
TEST_P(VhdxQemu, ImagesQemuMakesAreReadAndWritten)
{
    const std::string path = dir.file("qemu.vhdx");
    const uint64_t size = 64 * kMi;
    ASSERT_EQ(0, RunBounded(std::string("qemu-img create -f vhdx -o subformat=") + GetParam() + " " + path + " 64M",
                            60).status);
    ASSERT_EQ(0, RunBounded("qemu-io -f vhdx -c 'write -P 0x5a 1M 3M' " + path, 60).status);
    std::string raw(size, '\0');
    raw.replace(kMi, 3 * kMi, std::string(3 * kMi, '\x5a'));

    CVhdxImage* image = nullptr;
    ASSERT_EQ(0, MVhdX_Open(&image, path.c_str()));
    LARGE_INTEGER bytes;
    ASSERT_EQ(0, MVhdX_GetSize(image, &bytes));
    EXPECT_EQ(static_cast<LONGLONG>(size), bytes.QuadPart);
    std::vector<uint8_t> seen(3 * kMi);
    uint32_t done = 0;
    ASSERT_EQ(0, MVhdX_Read(image, seen.data(), kMi, 3 * kMi, &done));
    EXPECT_EQ(0, memcmp(seen.data(), raw.data() + kMi, seen.size()));

    // Aligned to 512 bytes but not to 4 KiB, and inside the 1 to 4 MiB range that qemu filled, so
    // the bytes around it must keep 0x5a.
    WriteBoth(image, &raw, 2 * kMi + 512, 4096, 1);
    // Runs from 31 to 33 MiB; 32 MiB is a block boundary for any power-of-two block size up to 32
    // MiB.
    WriteBoth(image, &raw, 31 * kMi, 2 * kMi, 2);     // across blocks
    WriteBoth(image, &raw, size - 512, 512, 3);        // the last sector
    WriteBoth(image, &raw, 40 * kMi + 4096, 65536, 4);
    std::vector<uint8_t> back(2 * kMi);
    ASSERT_EQ(0, MVhdX_Read(image, back.data(), 31 * kMi, 2 * kMi, &done));
    EXPECT_EQ(0, memcmp(back.data(), raw.data() + 31 * kMi, back.size()));
    std::vector<uint8_t> sector(512);
    // 1000 is no multiple of 512. This write and the next, which starts just at the disk's end,
    // are left out of raw, so the qemu comparison also shows that they changed nothing.
    EXPECT_EQ(VHDX_RC_UNALIGNED, MVhdX_Write(image, sector.data(), 1000, 512, &done));
    EXPECT_EQ(-ERANGE, MVhdX_Write(image, sector.data(), size, 512, &done));
    EXPECT_EQ(0u, done);
    ASSERT_EQ(0, MVhdX_Close(image));
    ExpectQemuSees(dir, path, raw);
}

// Made and grown here: qemu finds a valid image of the new size holding the
// data.
TEST_P(VhdxQemu, ImagesMadeAndGrownHereAreValidForQemu)
{
    const bool fixed = std::string(GetParam()) == "fixed";
    const std::string path = dir.file("made.vhdx");
    const uint64_t size = 40 * kMi;
    CVhdxImage* image = nullptr;
    ASSERT_EQ(0, MVhdX_Create(&image, path.c_str(), size, fixed ? 2 : 3, 0));
    std::string raw(size, '\0');
    WriteBoth(image, &raw, 0, 8192, 5);
    WriteBoth(image, &raw, 33 * kMi - 4096, 8192, 6);
    EXPECT_EQ(VHDX_RC_SIZE_SMALLER, MVhdX_SetSize(image, size - kMi));
    ASSERT_EQ(0, MVhdX_SetSize(image, 100 * kMi));
    // The added 60 MiB must read as zeros. This has to come before the write at 99 MiB, which lies
    // beyond the old 40 MiB string.
    raw.resize(100 * kMi, '\0');
    WriteBoth(image, &raw, 99 * kMi, kMi, 7);
    ASSERT_EQ(0, MVhdX_Close(image));
    RunResult info = RunBounded("qemu-img info -f vhdx " + path, 60);
    EXPECT_NE(std::string::npos, info.output.find("virtual size: 100 MiB")) << info.output;
    ExpectQemuSees(dir, path, raw);

    // Opened again here: the size and the data stay.
    ASSERT_EQ(0, MVhdX_Open(&image, path.c_str()));
    LARGE_INTEGER bytes;
    ASSERT_EQ(0, MVhdX_GetSize(image, &bytes));
    EXPECT_EQ(static_cast<LONGLONG>(100 * kMi), bytes.QuadPart);
    std::vector<uint8_t> back(kMi);
    uint32_t done = 0;
    ASSERT_EQ(0, MVhdX_Read(image, back.data(), 99 * kMi, kMi, &done));
    EXPECT_EQ(0, memcmp(back.data(), raw.data() + 99 * kMi, kMi));
    MVhdX_Close(image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VhdxQemu, ::testing::Values("dynamic", "fixed"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A log entry that writes one 4 KiB sector of the first payload block,
// placed in the image's log with the header naming it.
class VhdxLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
        // A fixed image has its blocks allocated, so FirstBlock finds a real offset;
        // block_state_zero=off has qemu mark them present and not zero, so that a sector replayed
        // into the file shows up in reads.
        ASSERT_EQ(0, RunBounded("qemu-img create -f vhdx -o subformat=fixed,block_state_zero=off " + path + " 16M", 60).status);
        file = ReadFile(path);
        bytes = reinterpret_cast<uint8_t*>(file.data());
    }

    // The current header and its offset.
    uint64_t CurrentHeader()
    {
        // The header with the higher sequence number counts, the first one on a tie. Signatures
        // and checksums are not looked at.
        uint64_t a = Le64(bytes + kHeader1 + kHdrSequence), b = Le64(bytes + kHeader2 + kHdrSequence);
        return a >= b ? kHeader1 : kHeader2;
    }

    // The file offset of payload block 0 (from the BAT region).
    uint64_t FirstBlock()
    {
        // The entry count is at byte 8 and the 32-byte entries start at byte 16, so the second is
        // at 48. The first BAT entry holds state bits below the block's offset, which the mask
        // drops. Without a BAT region the result is 0, which the test refuses.
        const uint8_t* t = bytes + kRegion1;
        for (uint32_t i = 0; i < Le32(t + 8); ++i) {
            const uint8_t* e = t + 16 + i * 32;
            if (GuidAt(e) == kBatRegion) return Le64(bytes + Le64(e + 16)) & kOffsetMask;
        }
        return 0;
    }

    // Builds a two-sector entry, a header sector with one descriptor and then one data sector, and
    // rewrites the file with it. sector must hold kLogSector bytes; target is an offset in the
    // file, not on the virtual disk.
    void PlaceEntry(const std::vector<uint8_t>& sector, uint64_t target, bool damage)
    {
        const uint64_t current = CurrentHeader();
        // The new header goes into the slot not in use and gets the current sequence number plus
        // one, which makes it the current one: with header 1 at 5, header 2 is written with 6.
        uint8_t* header = bytes + (current == kHeader1 ? kHeader2 : kHeader1);
        memcpy(header, bytes + current, kHeaderBytes);
        PutLe64(header + kHdrSequence, Le64(bytes + current + kHdrSequence) + 1);
        const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        memcpy(header + kHdrLogGuid, guid, 16);
        // Computed after the sequence and log GUID are set, since the checksum copied from the old
        // header no longer fits.
        PutLe32(header + kHdrChecksum, Checksum(header, kHeaderBytes, kHdrChecksum));
        // The halves differ (1 and 5), so a reader that swaps them when checking the data sector
        // would not match.
        const uint64_t sequence = 0x100000005ull;
        uint8_t* e = bytes + Le64(header + kHdrLogOffset);
        memset(e, 0, 2 * kLogSector);
        PutLe32(e, kSigLoge);
        PutLe32(e + 8, 2 * kLogSector);
        PutLe32(e + 12, 0);  // the tail: this entry
        PutLe64(e + 16, sequence);
        PutLe32(e + 24, 1);
        memcpy(e + 32, guid, 16);
        PutLe64(e + 48, file.size());
        PutLe64(e + 56, file.size());
        uint8_t* d = e + kLogHeaderBytes;
        PutLe32(d, kSigDesc);
        // The data sector gives its first 8 and last 4 bytes to the signature and the sequence
        // halves, so the descriptor carries the bytes displaced there: 8 + 4084 + 4 = 4096. Replay
        // has to join the three parts.
        memcpy(d + 4, sector.data() + kLogSector - 4, 4);
        memcpy(d + 8, sector.data(), 8);
        PutLe64(d + 16, target);
        PutLe64(d + 24, sequence);
        uint8_t* s = e + kLogSector;
        PutLe32(s, kSigData);
        PutLe32(s + 4, static_cast<uint32_t>(sequence >> 32));
        memcpy(s + 8, sector.data() + 8, kLogSector - 12);
        PutLe32(s + kLogSector - 4, static_cast<uint32_t>(sequence));
        PutLe32(e + 4, Checksum(e, 2 * kLogSector, 4));
        // Flipped after the checksum was taken, in a byte of the payload, so that only the
        // checksum tells the entry is bad.
        if (damage) s[100] ^= 1;
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before the test opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(file.data(), file.size());
    }

    // Declared before path, whose initializer uses it.
    TempDir dir;
    std::string path = dir.file("logged.vhdx");
    std::string file;
    // Points into file's buffer, so it must be set again whenever file is assigned.
    uint8_t* bytes = nullptr;
};

TEST_F(VhdxLog, ALoggedWriteIsReplayedOnOpenAndADamagedOneIsNot)
{
    const std::vector<uint8_t> sector = Pattern(kLogSector, 9);
    for (bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "damaged" : "whole");
        // Each round needs a fresh image, as opening the last one cleared its log.
        SetUp();
        const uint64_t block = FirstBlock();
        ASSERT_NE(0u, block);
        // Block 0 starts the virtual disk, so file offset block + 8192 is what a read at 8192
        // returns.
        PlaceEntry(sector, block + 8192, damage);
        CVhdxImage* image = nullptr;
        // The open succeeds in both rounds: a damaged entry is passed over, not reported, and the
        // sector keeps its zeros.
        ASSERT_EQ(0, MVhdX_Open(&image, path.c_str()));
        std::vector<uint8_t> seen(kLogSector);
        uint32_t done = 0;
        ASSERT_EQ(0, MVhdX_Read(image, seen.data(), 8192, kLogSector, &done));
        if (damage)
            EXPECT_EQ(std::vector<uint8_t>(kLogSector, 0), seen);
        else
            EXPECT_EQ(sector, seen);
        ASSERT_EQ(0, MVhdX_Close(image));
        // The log is done with: the current header names none, and qemu
        // agrees with what is read here.
        file = ReadFile(path);
        bytes = reinterpret_cast<uint8_t*>(file.data());
        EXPECT_TRUE(GuidAt(bytes + CurrentHeader() + kHdrLogGuid).IsZero());
        std::string raw(16 * kMi, '\0');
        if (!damage) raw.replace(8192, kLogSector, reinterpret_cast<const char*>(sector.data()), kLogSector);
        ExpectQemuSees(dir, path, raw);
    }
}

TEST(VhdxDamaged, FilesThatAreNotVhdxAreRefused)
{
    TempDir dir;
    const std::string path = dir.file("plain.vhdx");
    std::ofstream(path, std::ios::binary) << std::string(4 * kMi, 'x');
    CVhdxImage* image = nullptr;
    EXPECT_EQ(-EINVAL, MVhdX_Open(&image, path.c_str()));
    // A refused open leaves the pointer null, so there is nothing to close.
    EXPECT_EQ(nullptr, image);
    EXPECT_EQ(-ENOENT, MVhdX_Open(&image, dir.file("absent.vhdx").c_str()));
}

}  // namespace
