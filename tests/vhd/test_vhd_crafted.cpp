// Images damaged or crafted to point outside themselves are refused
// without reading or writing out of bounds.
#include "vhd/vhd_image.h"
#include "vhd_test_util.h"
#include "support/case_names.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Creates small valid VHD images with the library, overwrites chosen bytes in the closed file,
// then opens it again and expects an error from the open or from the reads and writes that follow.
// EditFooter and EditHeader pass a record to the case's callback and write it back, normally with
// a fresh checksum, so that the changed field itself has to be caught. Table and batmap cases
// write at fixed offsets that depend on the layout vhd_create produces.
constexpr uint64_t MiB = 1ull << 20;

void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutBe64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint32_t Sum(const std::vector<uint8_t>& b)
{
    uint32_t s = 0;
    for (uint8_t c : b)
        s += c;
    return s;
}

// Recomputes a footer's checksum (512 bytes) or a header's (1024).
void FixChecksum(std::vector<uint8_t>& rec, size_t checksumAt)
{
    // The sum covers the checksum field too, so the field must be zero before the bytes are added
    // up.
    PutBe32(rec, checksumAt, 0);
    PutBe32(rec, checksumAt, ~Sum(rec));
}

// Rewrites both footers of a dynamic image (or the footer of a fixed one).
void EditFooter(const std::string& path, bool dynamic, const std::function<void(std::vector<uint8_t>&)>& edit,
                bool fixChecksum = true)
{
    uint64_t size = FileSize(path);
    std::vector<uint8_t> f = ReadBytes(path, size - 512, 512);
    edit(f);
    if (fixChecksum)
        FixChecksum(f, 64);
    WriteBytes(path, size - 512, f.data(), 512);
    // A dynamic image repeats the footer at offset 0; both copies are changed so that no good one
    // is left to fall back on.
    if (dynamic)
        WriteBytes(path, 0, f.data(), 512);
}

void EditHeader(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& edit)
{
    std::vector<uint8_t> h = ReadBytes(path, 512, 1024);
    edit(h);
    FixChecksum(h, 36);
    WriteBytes(path, 512, h.data(), 1024);
}

struct CraftCase {
    const char* what;
    int type;
    std::function<void(const std::string&)> damage;
};

class Crafted : public ::testing::TestWithParam<CraftCase> {};

// Each crafted image must fail to open, or open and then fail (or succeed)
// every read and write without touching memory or file areas it should not.
TEST_P(Crafted, RefusedSafely)
{
    const CraftCase& c = GetParam();
    TempDir dir("crafted");
    std::string path = dir.file("c.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 4 * MiB, c.type, 0));
    if (c.type == HD_TYPE_DYNAMIC) {
        vhd_image_context ctx;
        ASSERT_EQ(0, vhd_open(&ctx, path.c_str(), 0));
        auto data = Pattern(0, 512, 1);
        ASSERT_EQ(0, vhd_io_write(&ctx, data.data(), 0, 1));
        vhd_close(&ctx);
    }
    uint64_t before = FileSize(path);
    c.damage(path);
    vhd_image_context ctx;
    int err = vhd_open(&ctx, path.c_str(), 0);
    if (err == 0) {
        std::vector<uint8_t> buf(8 * 512);
        // In a dynamic image the read goes through BAT entry 0, allocated above, and the write
        // through entry 1: sector 4096 is byte 2 MiB, the start of block 1.
        int r = vhd_io_read(&ctx, buf.data(), 0, 8);
        int w = vhd_io_write(&ctx, buf.data(), 4096, 8);
        // At least one of the two must fail; if both succeed, the damage went unnoticed.
        EXPECT_TRUE(r != 0 || w != 0) << c.what << " read " << r << " write " << w;
        vhd_close(&ctx);
    } else {
        EXPECT_LT(err, 0) << c.what;
    }
    // Leaves room for one newly allocated 2 MiB block and its bitmap, so growth from following a
    // bad offset shows up.
    EXPECT_LE(FileSize(path), before + 2 * MiB + 8192) << c.what;
}

// The footer copy and the header come first, 512 + 1024 bytes; entries take 4 bytes each, so entry
// 1 is at 1540.
const uint32_t kBatAt = 1536;

INSTANTIATE_TEST_SUITE_P(Cases, Crafted, ::testing::Values(
    CraftCase{"footer checksums bad everywhere", HD_TYPE_DYNAMIC, [](const std::string& p) {
        // Flips part of the checksum field itself, so recomputation is off; FixChecksum would undo
        // the damage.
        EditFooter(p, true, [](std::vector<uint8_t>& f) { f[64] ^= 0xFF; }, false);
    }},
    CraftCase{"fixed footer checksum bad", HD_TYPE_FIXED, [](const std::string& p) {
        EditFooter(p, false, [](std::vector<uint8_t>& f) { f[64] ^= 0xFF; }, false);
    }},
    CraftCase{"fixed size beyond file", HD_TYPE_FIXED, [](const std::string& p) {
        EditFooter(p, false, [](std::vector<uint8_t>& f) { PutBe64(f, 48, 1ull << 50); });
    }},
    CraftCase{"huge current size", HD_TYPE_DYNAMIC, [](const std::string& p) {
        // 0xFFFFFFFFFFFFFE00 is the last multiple of 512 in 64 bits; one more sector wraps to 0.
        EditFooter(p, true, [](std::vector<uint8_t>& f) { PutBe64(f, 48, ~0ull - 511); });
    }},
    CraftCase{"header offset beyond file", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditFooter(p, true, [](std::vector<uint8_t>& f) { PutBe64(f, 16, 1ull << 40); });
    }},
    CraftCase{"table offset beyond file", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditHeader(p, [](std::vector<uint8_t>& h) { PutBe64(h, 16, 1ull << 40); });
    }},
    CraftCase{"huge table", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditHeader(p, [](std::vector<uint8_t>& h) { PutBe32(h, 28, 0xFFFFFFFF); });
    }},
    CraftCase{"block size zero", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditHeader(p, [](std::vector<uint8_t>& h) { PutBe32(h, 32, 0); });
    }},
    CraftCase{"block size not a power of two", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditHeader(p, [](std::vector<uint8_t>& h) { PutBe32(h, 32, 3 * 512); });
    }},
    CraftCase{"block size 2 GiB", HD_TYPE_DYNAMIC, [](const std::string& p) {
        EditHeader(p, [](std::vector<uint8_t>& h) { PutBe32(h, 32, 0x80000000u); });
    }},
    CraftCase{"BAT entry beyond the file", HD_TYPE_DYNAMIC, [](const std::string& p) {
        std::vector<uint8_t> e(4);
        PutBe32(e, 0, 0x7FFFFFF0);
        WriteBytes(p, kBatAt, e.data(), 4);
    }},
    CraftCase{"BAT entry over the header", HD_TYPE_DYNAMIC, [](const std::string& p) {
        std::vector<uint8_t> e(4);
        // Sector 1 is byte 512, so a write to block 1 that followed this entry would land on the
        // header.
        PutBe32(e, 0, 1);
        WriteBytes(p, kBatAt + 4, e.data(), 4);
    }},
    CraftCase{"batmap checksum bad", HD_TYPE_DYNAMIC, [](const std::string& p) {
        uint8_t x = 0x11;
        // The table's 0xFF000 entries end at 1536 + 4 * 0xFF000 = 4179456; the batmap header takes
        // 512 bytes there and the map follows. Byte 100 covers blocks 800 to 807, which this
        // two-block disk lacks, so the checksum is what exposes the change.
        WriteBytes(p, 4179968 + 100, &x, 1);
    }},
    CraftCase{"batmap size huge", HD_TYPE_DYNAMIC, [](const std::string& p) {
        std::vector<uint8_t> e(4);
        PutBe32(e, 0, 0x7FFFFFFF);
        WriteBytes(p, 4179456 + 16, e.data(), 4);
    }},
    CraftCase{"file cut short", HD_TYPE_DYNAMIC, [](const std::string& p) {
        std::filesystem::resize_file(p, 3000);
    }},
    CraftCase{"empty file", HD_TYPE_DYNAMIC, [](const std::string& p) {
        std::filesystem::resize_file(p, 0);
    }}),
    test_support::NameFromWhat());

// A differencing image whose locators point at itself, outside its folder,
// or far past its end must not loop, escape or overread.
TEST(CraftedLocators, RefusedSafely)
{
    TempDir dir("locators");
    std::string base = dir.file("disk.vhd"), child = dir.file("disk000.rhd");
    ASSERT_EQ(0, vhd_create(base.c_str(), 4 * MiB, HD_TYPE_DYNAMIC, 0));
    ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, base.c_str(), 0));
    // A zero offset or space leaves that header field as it was; the last two cases keep a usable
    // URL, so only the number is bad.
    struct { const char* what; std::string text; uint64_t offset; uint32_t space; } cases[] = {
        {"points at itself", "file://disk000.rhd", 0, 0},
        {"climbs out", "file://../disk.vhd", 0, 0},
        {"not a file url", "disk.vhd", 0, 0},
        {"offset beyond file", "file://disk.vhd", 1ull << 40, 0},
        {"space huge", "file://disk.vhd", 0, 0x7FFFFE00},
    };
    vhd_image_context ctx;
    ASSERT_EQ(0, vhd_open(&ctx, child.c_str(), 0));
    uint64_t firstText = ctx.header.loc[0].data_offset;
    vhd_close(&ctx);
    for (auto& c : cases) {
        std::vector<uint8_t> text(512, 0);
        memcpy(text.data(), c.text.data(), c.text.size());
        // All three locators get the same text, so trying another one does not help.
        for (int i = 0; i < 3; ++i)
            WriteBytes(child, firstText + 512 * i, text.data(), 512);
        EditHeader(child, [&](std::vector<uint8_t>& h) {
            for (int i = 0; i < 3; ++i) {
                // Entries are 24 bytes from 576: entry 1 starts at 600, with its space at 604 and
                // its offset at 616.
                size_t at = 576 + 24 * i;
                if (c.offset != 0)
                    PutBe64(h, at + 16, c.offset);
                if (c.space != 0)
                    PutBe32(h, at + 4, c.space);
            }
        });
        // The open must succeed and the read must fail: sector 0 was never written in the child,
        // so reading it is what needs the parent.
        ASSERT_EQ(0, vhd_open(&ctx, child.c_str(), 0)) << c.what;
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(-EINVAL, vhd_io_read(&ctx, buf.data(), 0, 1)) << c.what;
        vhd_close(&ctx);
        // A fresh child drops the header edits, which would otherwise carry into the next case.
        std::filesystem::remove(child);
        ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, base.c_str(), 0));
    }
}

}  // namespace
