// Interchange with qemu-img and qemu-io as independent peers: what we write
// they read, what they write we read, over ranges that cross block edges.
#include "vhd/vhd_exports.h"
#include "vhd/vhd_image.h"
#include "vhd_test_util.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20;
// Sixteen MiB is eight blocks of 2 MiB. No range may end past it, because Expected() fills a
// buffer of this size without a bounds check; the last range, 15 MiB plus 1 MiB, ends exactly on
// it.
constexpr uint64_t kImageSize = 16 * MiB;

// Offset and length must be multiples of 512: the tests divide both by 512 to get sector numbers
// for vhd_io_read and vhd_io_write, and a remainder would be dropped silently.
struct Range {
    uint64_t offset;
    uint32_t length;
    uint8_t byte;
};

// Byte ranges chosen to start, end and straddle 2 MiB block boundaries.
const Range kRanges[] = {
    {0, 64 * 1024, 0xA1},
    {2 * MiB - 4096, 8192, 0xA2},
    {4 * MiB - 512, 1024, 0xA3},
    {6 * MiB + 512, 3 * MiB, 0xA4},
    {15 * MiB, 1 * MiB, 0xA5},
};
// The fourth range ends at 9 MiB + 512 and the fifth starts at 15 MiB, so no range touches the
// block at 10 MiB and it has to read as zeros.
const Range kGap = {10 * MiB, 4096, 0x00};

class QemuPeer : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a machine without the tools
    // reports a failure and not a skipped test.
    void SetUp() override
    {
        if (!ToolAvailable("qemu-img") || !ToolAvailable("qemu-io"))
            GTEST_FAIL() << "qemu-img/qemu-io not installed";
    }

    static std::string Hex(uint64_t v)
    {
        char buf[32];
        snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
        return buf;
    }

    // The pattern option fills the range on a write and verifies it on a read, so one command line
    // serves both. The second range read back becomes "read -P 0xa2 2093056 8192". The output is
    // searched below, so out must not be null.
    static int QemuIo(const std::string& path, const std::string& op, const Range& r, std::string* out)
    {
        std::string cmd = op + " -P " + Hex(r.byte) + " " + std::to_string(r.offset) + " " + std::to_string(r.length);
        int rc = RunTool({"qemu-io", "-f", "vpc", "-c", cmd, path}, out);
        // The text is searched as well as the exit code, so a pattern mismatch that is only
        // printed still counts as a failure.
        if (out->find("failed") != std::string::npos || out->find("error") != std::string::npos)
            return -1;
        return rc;
    }

    static uint64_t QemuVirtualSize(const std::string& path)
    {
        std::string out;
        EXPECT_EQ(0, RunTool({"qemu-img", "info", "--output=json", "-f", "vpc", path}, &out)) << out;
        size_t at = out.find("\"virtual-size\":");
        // The key with its quotes and colon is 15 characters long, and stoull skips the blank
        // after it and stops at the first non-digit. A missing key gives 0, which matches none of
        // the sizes expected here.
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 15));
    }

    // qemu-img has no consistency check for this format; it must at least
    // not report a problem, and a full conversion must read every block.
    static void QemuCheckAndConvert(const std::string& path, const std::vector<uint8_t>& expected)
    {
        std::string out;
        int rc = RunTool({"qemu-img", "check", "-f", "vpc", path}, &out);
        // Exit code 63 is accepted only together with the message that the format has no checks;
        // any other non-zero code fails.
        EXPECT_TRUE(rc == 0 || (rc == 63 && out.find("does not support checks") != std::string::npos)) << out;
        std::string raw = path + ".raw";
        // A failed ASSERT leaves only this helper; the calling test goes on with its next image
        // type.
        ASSERT_EQ(0, RunTool({"qemu-img", "convert", "-f", "vpc", "-O", "raw", path, raw}, &out)) << out;
        EXPECT_EQ(expected.size(), FileSize(raw));
        EXPECT_TRUE(ReadBytes(raw, 0, expected.size()) == expected);
    }

    // The ranges do not overlap, so the order in which they are laid over the zeros does not
    // matter.
    static std::vector<uint8_t> Expected()
    {
        std::vector<uint8_t> image(kImageSize, 0);
        for (const Range& r : kRanges)
            memset(&image[r.offset], r.byte, r.length);
        return image;
    }
};

TEST_F(QemuPeer, QemuReadsWhatWeWrite)
{
    TempDir dir("qemu-reads");
    for (int type : {HD_TYPE_FIXED, HD_TYPE_DYNAMIC}) {
        std::string path = dir.file(type == HD_TYPE_FIXED ? "fixed.vhd" : "dynamic.vhd");
        CVhdFile* root = nullptr;
        ASSERT_EQ(0, Morv_Vhd_Create(&root, path.c_str(), kImageSize, type, 0));
        for (const Range& r : kRanges) {
            std::vector<uint8_t> data(r.length, r.byte);
            uint32_t done = 0;
            ASSERT_EQ(0, Morv_Vhd_Write(root, data.data(), r.offset, r.length, &done));
            EXPECT_EQ(r.length, done);
        }
        // The image is closed before any tool runs, as qemu opens the file from a process of its
        // own and respects the lock held on it.
        Morv_Vhd_Close(root);
        EXPECT_EQ(kImageSize, QemuVirtualSize(path)) << path;
        std::string out;
        for (const Range& r : kRanges)
            EXPECT_EQ(0, QemuIo(path, "read", r, &out)) << path << " @" << r.offset << ": " << out;
        EXPECT_EQ(0, QemuIo(path, "read", kGap, &out)) << out;
        QemuCheckAndConvert(path, Expected());
    }
}

TEST_F(QemuPeer, WeReadWhatQemuWrites)
{
    TempDir dir("we-read");
    std::string qemuMade = dir.file("qemu.vhd"), fixed = dir.file("fixed.vhd"), dynamic = dir.file("dynamic.vhd");
    std::string out;
    // With force_size=on qemu keeps the exact size asked for. Without it the size may be rounded
    // to a disk geometry and the curr_size check below would not hold.
    ASSERT_EQ(0, RunTool({"qemu-img", "create", "-f", "vpc", "-o", "subformat=dynamic,force_size=on", qemuMade,
                          std::to_string(kImageSize)}, &out)) << out;
    ASSERT_EQ(0, vhd_create(fixed.c_str(), kImageSize, HD_TYPE_FIXED, 0));
    ASSERT_EQ(0, vhd_create(dynamic.c_str(), kImageSize, HD_TYPE_DYNAMIC, 0));
    for (const std::string& path : {qemuMade, fixed, dynamic}) {
        for (const Range& r : kRanges)
            ASSERT_EQ(0, QemuIo(path, "write", r, &out)) << path << ": " << out;
        vhd_image_context ctx;
        ASSERT_EQ(0, vhd_open(&ctx, path.c_str(), 0)) << path;
        EXPECT_EQ(kImageSize, ctx.footer.curr_size);
        for (const Range& r : kRanges) {
            std::vector<uint8_t> got(r.length);
            // The library counts in 512-byte sectors: the range at 2 MiB - 4096 becomes sector
            // 4088 with a count of 16.
            ASSERT_EQ(0, vhd_io_read(&ctx, got.data(), r.offset / 512, r.length / 512)) << path;
            EXPECT_TRUE(got == std::vector<uint8_t>(r.length, r.byte)) << path << " @" << r.offset;
        }
        // Filling with 0xEE first means a read that leaves the buffer alone cannot pass for zeros.
        std::vector<uint8_t> gap(kGap.length, 0xEE);
        ASSERT_EQ(0, vhd_io_read(&ctx, gap.data(), kGap.offset / 512, kGap.length / 512));
        EXPECT_TRUE(gap == std::vector<uint8_t>(kGap.length, 0));
        // Still writable by us after qemu allocated blocks in it.
        Range mine = {12 * MiB - 512, 4096, 0xB7};
        std::vector<uint8_t> data(mine.length, mine.byte);
        // This write has one sector below 12 MiB and seven above. Neither block was touched by
        // kRanges, so a dynamic image has to allocate two new ones.
        ASSERT_EQ(0, vhd_io_write(&ctx, data.data(), mine.offset / 512, mine.length / 512)) << path;
        vhd_close(&ctx);
        EXPECT_EQ(0, QemuIo(path, "read", mine, &out)) << path << ": " << out;
        // Reading all ranges again shows that the blocks we added did not overwrite those qemu had
        // placed.
        for (const Range& r : kRanges)
            EXPECT_EQ(0, QemuIo(path, "read", r, &out)) << path << ": " << out;
    }
}

TEST_F(QemuPeer, QemuSizedImageOpensAtItsCurrentSize)
{
    TempDir dir("qemu-chs");
    std::string path = dir.file("chs.vhd"), out;
    ASSERT_EQ(0, RunTool({"qemu-img", "create", "-f", "vpc", "-o", "subformat=dynamic", path, "10M"}, &out)) << out;
    vhd_image_context ctx;
    ASSERT_EQ(0, vhd_open(&ctx, path.c_str(), 0));
    // No force_size here, so qemu may round 10M to a geometry; the size is compared with what qemu
    // reports, not with 10 MiB. It is copied out before the context is closed.
    const uint64_t size = ctx.footer.curr_size;
    // qemu honours the lock a writer holds: it looks once the image is closed.
    vhd_close(&ctx);
    EXPECT_EQ(QemuVirtualSize(path), size);
}

TEST_F(QemuPeer, ResizedImagesShowTheirNewSize)
{
    TempDir dir("resize");
    for (int type : {HD_TYPE_FIXED, HD_TYPE_DYNAMIC}) {
        std::string path = dir.file(type == HD_TYPE_FIXED ? "fixed.vhd" : "dynamic.vhd");
        CVhdFile* root = nullptr;
        ASSERT_EQ(0, Morv_Vhd_Create(&root, path.c_str(), 10 * MiB, type, 0));
        // The data fills the last 4096 bytes of the old size, right where the image gets extended,
        // so growing must leave it intact.
        Range r = {10 * MiB - 4096, 4096, 0xC3};
        std::vector<uint8_t> data(r.length, r.byte);
        uint32_t done = 0;
        ASSERT_EQ(0, Morv_Vhd_Write(root, data.data(), r.offset, r.length, &done));
        // Shrinking from 10 to 8 MiB is refused with -108, and the grow that follows shows the
        // image is still usable.
        EXPECT_EQ(-108, Morv_Vhd_SetSize(root, 8 * MiB));
        ASSERT_EQ(0, Morv_Vhd_SetSize(root, 14 * MiB));
        LARGE_INTEGER size;
        ASSERT_EQ(0, Morv_Vhd_GetSize(root, &size));
        EXPECT_EQ(static_cast<LONGLONG>(14 * MiB), size.QuadPart);
        if (type == HD_TYPE_DYNAMIC) {
            // 2041 GiB is just over the 2040 GiB a dynamic VHD can hold. The refusal must also
            // leave the size at 14 MiB, which qemu confirms below.
            EXPECT_EQ(-118, Morv_Vhd_SetSize(root, 2041ull << 30));
        }
        Morv_Vhd_Close(root);
        EXPECT_EQ(14 * MiB, QemuVirtualSize(path)) << path;
        std::string out;
        EXPECT_EQ(0, QemuIo(path, "read", r, &out)) << out;
        EXPECT_EQ(0, QemuIo(path, "read", Range{12 * MiB, 2 * MiB, 0}, &out)) << out;
    }
}

}  // namespace
