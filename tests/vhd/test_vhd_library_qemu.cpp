// The library's further operations against qemu-img and qemu-io as
// independent peers, wherever their effect shows in a file: whole-block
// reads and writes against what qemu wrote and converts, the physical
// size, the hidden flag and header and footer round trips that qemu still
// opens, and a differencing image pointed at another parent.
#include "vhd/vhd_library.h"
#include "vhd_test_util.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kImageSize = 8 * MiB;
constexpr uint64_t kBlockBytes = 2 * MiB;

struct Image {
    vhd_image_context ctx{};
    ~Image() { vhd_close(&ctx); }
};

class LibraryAgainstQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing tool fails the test instead of skipping it, so a machine without the peers
        // cannot report success.
        if (!ToolAvailable("qemu-img") || !ToolAvailable("qemu-io"))
            GTEST_FAIL() << "qemu-img/qemu-io not installed";
    }

    static void Qemu(const std::vector<std::string>& argv)
    {
        std::string out;
        ASSERT_EQ(0, RunTool(argv, &out)) << out;
        // An exit status of 0 is not taken as enough: output that contains "failed" counts as an
        // error too. As this is a helper, a fatal failure returns from here and the calling test
        // carries on.
        ASSERT_EQ(std::string::npos, out.find("failed")) << out;
    }

    // What qemu reads from the whole image.
    std::vector<uint8_t> QemuConverted(const std::string& path)
    {
        const std::string raw = path + ".raw";
        // One test may convert the same image several times, so the raw file of the earlier round
        // is removed first. The first time there is none, which is why the result is ignored.
        std::remove(raw.c_str());
        std::string out;
        EXPECT_EQ(0, RunTool({"qemu-img", "convert", "-f", "vpc", "-O", "raw", path, raw}, &out)) << out;
        return ReadBytes(raw, 0, static_cast<size_t>(FileSize(raw)));
    }

    // Text as UTF-16 big-endian, the form of a header's Parent Unicode Name.
std::vector<uint8_t> Utf16Be(const std::u16string& text)
{
    std::vector<uint8_t> out;
    // A character beyond the basic plane arrives as two units, and both are written in order with
    // the high byte first, so surrogates pass through unchanged.
    for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit >> 8));
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
    }
    return out;
}

// A dynamic image qemu made and wrote: block 0 partly, block 2 whole.
    std::string QemuImage(const std::string& name)
    {
        const std::string path = dir.file(name);
        // force_size=on makes qemu keep the exact size asked for instead of rounding it to a disk
        // geometry. The tests rely on this when they compare the converted length with kImageSize.
        Qemu({"qemu-img", "create", "-f", "vpc", "-o", "subformat=dynamic,force_size=on", path,
              std::to_string(kImageSize)});
        Qemu({"qemu-io", "-f", "vpc", "-c", "write -P 0x5a 4096 64k", path});
        // Offset 4 MiB is the start of block 2 and 2 MiB is its full length. The write before it
        // touched sectors 8 to 135 of block 0, so blocks 1 and 3 stay unallocated.
        Qemu({"qemu-io", "-f", "vpc", "-c", "write -P 0xc3 4M 2M", path});
        return path;
    }

    TempDir dir{"library-qemu"};
};

TEST_F(LibraryAgainstQemu, WholeBlocksMatchWhatQemuConverts)
{
    const std::string path = QemuImage("blocks.vhd");
    const std::vector<uint8_t> raw = QemuConverted(path);
    ASSERT_EQ(kImageSize, raw.size());
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    std::vector<uint8_t> block(kBlockBytes);
    for (uint32_t b : {0u, 2u}) {
        ASSERT_EQ(0, vhd_read_block(&img.ctx, b, block.data())) << "block " << b;
        // Block b starts at b * 2 MiB of the raw disk. Block 0 was written in part, so the zeros
        // around its data are compared as well.
        EXPECT_TRUE(std::equal(block.begin(), block.end(), raw.begin() + b * kBlockBytes)) << "block " << b;
    }
    EXPECT_EQ(-EINVAL, vhd_read_block(&img.ctx, 1, block.data())) << "qemu allocated no block 1";

    // The whole block replaced in place: qemu reads the new data there and
    // the old data elsewhere.
    const std::vector<uint8_t> fresh = Pattern(0, kBlockBytes, 0x31);
    ASSERT_EQ(0, vhd_write_block(&img.ctx, 2, fresh.data()));
    vhd_close(&img.ctx);
    const std::vector<uint8_t> after = QemuConverted(path);
    ASSERT_EQ(kImageSize, after.size());
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), after.begin() + 2 * kBlockBytes));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kBlockBytes, raw.begin()));
}

TEST_F(LibraryAgainstQemu, PhysicalSizeMovesTheFooterQemuFinds)
{
    const std::string path = QemuImage("phys.vhd");
    const std::vector<uint8_t> before = QemuConverted(path);
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    uint64_t size = 0;
    ASSERT_EQ(0, vhd_get_phys_size(&img.ctx, &size));
    EXPECT_EQ(FileSize(path), size) << "qemu ends the file with the footer after the last block";
    // The file ends with the footer directly behind the last block. One sector less would put the
    // footer over that block's last sector.
    EXPECT_EQ(-EINVAL, vhd_set_phys_size(&img.ctx, size - 512)) << "would cut into the data";
    // Growing leaves a gap of 1 MiB between the data and the footer, which moves to the new end.
    // The same gap is what allows the later call to shrink the file back to its first size.
    ASSERT_EQ(0, vhd_set_phys_size(&img.ctx, size + MiB));
    EXPECT_EQ(size + MiB, FileSize(path));
    vhd_close(&img.ctx);
    EXPECT_EQ(before, QemuConverted(path)) << "the data are where they were";

    Image again;
    ASSERT_EQ(0, vhd_open(&again.ctx, path.c_str(), 0));
    ASSERT_EQ(0, vhd_set_phys_size(&again.ctx, size));
    EXPECT_EQ(size, FileSize(path)) << "back to its first size";
    vhd_close(&again.ctx);
    EXPECT_EQ(before, QemuConverted(path));
}

TEST_F(LibraryAgainstQemu, HeaderAndFooterRoundTripsKeepTheImage)
{
    const std::string path = QemuImage("records.vhd");
    const std::vector<uint8_t> before = QemuConverted(path);
    const std::vector<uint8_t> header = ReadBytes(path, 512, 1024);
    {
        Image img;
        ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
        vhd_header read{};
        ASSERT_EQ(0, vhd_read_header(&img.ctx, &read));
        EXPECT_EQ(0, memcmp(&read, &img.ctx.header, sizeof read));
        ASSERT_EQ(0, vhd_write_header(&img.ctx, &read));
        EXPECT_EQ(header, ReadBytes(path, 512, 1024)) << "a header written back is the same bytes";
        vhd_header broken = read;
        memcpy(broken.cookie, "notasprs", 8);
        // The header is checked before anything is written, so the 1024 bytes behind the footer
        // copy stay as they were.
        EXPECT_EQ(-EINVAL, vhd_write_header(&img.ctx, &broken));
        EXPECT_EQ(header, ReadBytes(path, 512, 1024)) << "a header that does not validate is not written";

        int hidden = -1;
        ASSERT_EQ(0, vhd_hidden(&img.ctx, &hidden));
        EXPECT_EQ(0, hidden);
        vhd_footer footer = img.ctx.footer;
        footer.hidden = 1;
        // The test changes the field and leaves the checksum alone. The checksum covers the whole
        // footer, so vhd_write_footer has to renew it for the image to validate when it is opened
        // again.
        ASSERT_EQ(0, vhd_write_footer(&img.ctx, &footer));
    }
    EXPECT_EQ(before, QemuConverted(path)) << "qemu still opens and reads the image";
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    int hidden = 0;
    ASSERT_EQ(0, vhd_hidden(&img.ctx, &hidden));
    EXPECT_EQ(1, hidden);
}

TEST_F(LibraryAgainstQemu, OldTapImagesKeepTheHiddenFlagInTheCopy)
{
    const std::string path = dir.file("tap.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), kImageSize, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    // The primary footer says visible, the copy at offset 0 hidden.
    vhd_footer footer = img.ctx.footer;
    footer.crtr_ver = 0x00010001;
    uint64_t end = 0;
    ASSERT_EQ(0, vhd_end_of_data(&img.ctx, &end));
    // The primary footer belongs at the end of the data, which is the place vhd_end_of_data
    // reports. It goes out while the flag is still 0; the same record is then marked hidden and
    // written to offset 0, so the two footers differ in that flag.
    ASSERT_EQ(0, vhd_write_footer_at(&img.ctx, &footer, end));
    footer.hidden = 1;
    ASSERT_EQ(0, vhd_write_footer_at(&img.ctx, &footer, 0));
    vhd_close(&img.ctx);
    std::string out;
    EXPECT_EQ(0, RunTool({"qemu-img", "info", "-f", "vpc", path}, &out)) << out;

    Image old;
    ASSERT_EQ(0, vhd_open(&old.ctx, path.c_str(), 0));
    EXPECT_EQ(0, old.ctx.footer.hidden);
    int hidden = 0;
    // The open took its footer from the end of the file, which says visible. With this creator
    // version vhd_hidden answers from the copy at offset 0, so a caller cannot rely on
    // footer.hidden for such an image.
    ASSERT_EQ(0, vhd_hidden(&old.ctx, &hidden));
    EXPECT_EQ(1, hidden);
}

// qemu reads no VHD backing chain (its vpc driver opens a differencing
// image without its parent), so the new parent's data are compared with
// what qemu reads from that parent itself.
TEST_F(LibraryAgainstQemu, ReparentedChildReadsTheNewParentsData)
{
    const std::string first = QemuImage("first.vhd");
    const std::string second = dir.file("second.vhd");
    Qemu({"qemu-img", "create", "-f", "vpc", "-o", "subformat=dynamic,force_size=on", second,
          std::to_string(kImageSize)});
    // The second parent holds one value from 0 to 6 MiB, different from both values in the first,
    // so data still taken from the old parent would show.
    Qemu({"qemu-io", "-f", "vpc", "-c", "write -P 0x77 0 6M", second});
    const std::string child = dir.file("child.vhd");
    ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, first.c_str(), 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, child.c_str(), 0));
    const std::vector<uint8_t> own = Pattern(0, 4096, 0x44);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, own.data(), 2048, 8));  // 1 MiB in

    ASSERT_EQ(0, vhd_change_parent(&img.ctx, second.c_str(), 0));
    int depth = 0;
    ASSERT_EQ(0, vhd_chain_depth(&img.ctx, &depth));
    EXPECT_EQ(2, depth);
    vhd_close(&img.ctx);

    Image reopened;
    ASSERT_EQ(0, vhd_open(&reopened.ctx, child.c_str(), 0));
    Image parent;
    // Opened read-only because qemu converts the same file further down while this context is
    // still open.
    ASSERT_EQ(0, vhd_open(&parent.ctx, second.c_str(), VHD_OPEN_RDONLY));
    EXPECT_EQ(0, memcmp(reopened.ctx.header.prt_uuid, parent.ctx.footer.uuid, 16)) << "the new parent's id";
    std::vector<uint8_t> seen(kImageSize);
    ASSERT_EQ(0, vhd_io_read(&reopened.ctx, seen.data(), 0, static_cast<uint32_t>(kImageSize / 512)));
    std::vector<uint8_t> expected = QemuConverted(second);
    ASSERT_EQ(kImageSize, expected.size());
    // The child's eight sectors start at sector 2048, which is byte 1 MiB, and are laid over the
    // parent's data. The last 2 MiB were written in neither image and have to read as zeros
    // through the chain.
    std::copy(own.begin(), own.end(), expected.begin() + MiB);
    EXPECT_TRUE(seen == expected) << "the child reads its own sectors over the new parent's";
    // qemu honours the lock a writer holds on the child: it looks once the child is closed.
    vhd_close(&reopened.ctx);
    std::string out;
    EXPECT_EQ(0, RunTool({"qemu-img", "info", "-f", "vpc", child}, &out)) << out;
}

// Other tools name a child's parent in its header as a "file://" location;
// the function a tool binds from the shipped library reads it back from a
// child of a qemu-made parent, written and read through the file.
TEST_F(LibraryAgainstQemu, HeaderParentNameDecodesThroughTheExportedFunction)
{
    using Decode = int (*)(const vhd_header*, char**);
    // The lookup goes by plain name through the libraries loaded in the process, as a tool would
    // do it. It finds the function if the library exports it under an unmangled name.
    auto decode = reinterpret_cast<Decode>(dlsym(RTLD_DEFAULT, "vhd_header_decode_parent"));
    ASSERT_NE(nullptr, decode) << "libvhdimage.so exports vhd_header_decode_parent";

    const std::string parent = QemuImage("parent.vhd");
    const std::string child = dir.file("child.vhd");
    ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, parent.c_str(), 0));
    struct Case {
        const char* what;
        std::u16string name;
        int expected;
        const char* location;
    };
    const Case cases[] = {
        {"a relative location", u"file://parent.vhd", 0, "parent.vhd"},
        {"an absolute path beyond the basic plane", u"file:///vol/\u00e9t\u00e9/\U0001F4BE.vhd", 0,
         "/vol/\u00e9t\u00e9/\U0001F4BE.vhd"},
        {"a name this library leaves empty", u"", -EINVAL, nullptr},
        {"a plain path without the scheme", u"parent.vhd", -EINVAL, nullptr},
        {"the scheme alone", u"file://", -EINVAL, nullptr},
        {"a lone surrogate", std::u16string(u"file://a") + char16_t(0xD800) + u"b", -EINVAL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Image img;
            ASSERT_EQ(0, vhd_open(&img.ctx, child.c_str(), 0));
            vhd_header header = img.ctx.header;
            // The cases reuse one child, so the field is cleared first; otherwise the end of a
            // longer name would remain behind a shorter one. The zeros also end the name.
            memset(header.prt_name, 0, sizeof(header.prt_name));
            const std::vector<uint8_t> bytes = Utf16Be(c.name);
            memcpy(header.prt_name, bytes.data(), bytes.size());
            // The write succeeds for the malformed names too, so header validation does not look
            // at them and the decoder has to reject them itself.
            ASSERT_EQ(0, vhd_write_header(&img.ctx, &header));
        }
        Image reopened;
        ASSERT_EQ(0, vhd_open(&reopened.ctx, child.c_str(), 0));
        // The pointer starts as a non-null value to show that a failed decode sets it to null. The
        // free at the end of the loop depends on that.
        char* location = reinterpret_cast<char*>(1);
        EXPECT_EQ(c.expected, decode(&reopened.ctx.header, &location));
        if (c.location != nullptr) {
            ASSERT_NE(nullptr, location);
            EXPECT_STREQ(c.location, location);
        } else {
            EXPECT_EQ(nullptr, location);
        }
        free(location);
    }
    std::string out;
    EXPECT_EQ(0, RunTool({"qemu-img", "info", "-f", "vpc", child}, &out)) << "qemu still opens the child: " << out;
}

}  // namespace
