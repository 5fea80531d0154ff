// Creation, opening, sector I/O and resizing of fixed, dynamic and
// differencing images through the format library.
#include "vhd/vhd_image.h"
#include "vhd_test_util.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct Image {
    // The destructor passes the context to vhd_close whatever came before, so vhd_close has to
    // accept a context whose open failed and one that a test has already closed itself. A test
    // that needs the file released earlier calls vhd_close directly or ends an inner scope.
    vhd_image_context ctx{};
    ~Image() { vhd_close(&ctx); }
};

std::vector<uint8_t> ReadSectors(vhd_image_context* ctx, uint64_t sector, uint32_t count, int* err)
{
    // The buffer starts as zeros, so a failed read can look like a read of unwritten sectors. The
    // result handed out through err tells the two apart.
    std::vector<uint8_t> out(static_cast<size_t>(count) * 512);
    *err = vhd_io_read(ctx, out.data(), sector, count);
    return out;
}

TEST(VhdImage, NewDynamicImageLayout)
{
    TempDir dir("layout");
    std::string path = dir.file("one.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 1, HD_TYPE_DYNAMIC, 0));
    // The size adds up from the front: footer copy 512, header 1024, a block table of 1044480
    // four-byte entries (4177920), a batmap header of 512 and a map with one bit per entry
    // (130560). That is 4310528, the end of data checked below, and the primary footer brings it
    // to 4311040. The table has its full length even for this one-block image, which is why the
    // tests of larger images can use the same offsets.
    EXPECT_EQ(4311040u, FileSize(path));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    // One byte was asked for, and creation raises that to a whole block of 2 MiB, or 4096 sectors.
    // A bitmap with one bit per sector then takes 512 bytes, a single sector.
    EXPECT_EQ(2 * MiB, img.ctx.footer.curr_size);
    EXPECT_EQ(VHD_MAX_BAT_ENTRIES, img.ctx.header.max_bat_size);
    EXPECT_EQ(4096u, img.ctx.spb);
    EXPECT_EQ(1u, img.ctx.bm_secs);
    uint64_t eod = 0;
    ASSERT_EQ(0, vhd_end_of_data(&img.ctx, &eod));
    EXPECT_EQ(4310528u, eod);
    int err = 0;
    auto data = ReadSectors(&img.ctx, 0, 8, &err);
    EXPECT_EQ(0, err);
    EXPECT_EQ(std::vector<uint8_t>(8 * 512, 0), data);
    EXPECT_EQ(-ERANGE, vhd_io_read(&img.ctx, data.data(), 4096, 1));
}

TEST(VhdImage, FirstWritePlacesAlignedBlock)
{
    TempDir dir("firstwrite");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 10 * MiB, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    auto pattern = Pattern(0, 512, 3);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, pattern.data(), 0, 1));
    // The data end at sector 4310528 / 512 = 8419. With one bitmap sector the block's data would
    // start at 8420; they move up to the next multiple of eight, 8424, and the bitmap sits
    // directly before them. The table entry names the bitmap sector, not the first data sector.
    // The file ends at (8424 + 4096 + 1) * 512 = 6410752.
    EXPECT_EQ(8423u, img.ctx.bat.bat[0]);
    EXPECT_EQ(6410752u, FileSize(path));
    auto bitmap = ReadBytes(path, 8423ull * 512, 2);
    EXPECT_EQ(0x80, bitmap[0]);
    EXPECT_EQ(0x00, bitmap[1]);
    EXPECT_EQ(pattern, ReadBytes(path, 8424ull * 512, 512));
    // Primary footer and the copy at 0 agree.
    EXPECT_EQ(ReadBytes(path, 0, 512), ReadBytes(path, 6410240, 512));
}

// A block added where an earlier crash left a written but unnamed block
// behind the data: the new block's unwritten sectors are zeros in the file,
// not the old block's bytes, whatever reader ignores the bitmap.
TEST(VhdImage, NewBlockOverSpaceLeftByACrashIsZeroed)
{
    TempDir dir("leftover");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 10 * MiB, HD_TYPE_DYNAMIC, 0));
    const uint64_t dataEnd = 4310528;
    // The junk replaces the primary footer and runs to byte 4310528 + 2097152 + 8192 = 6415872,
    // past the new block's end at 6410240, so the whole place of the block holds 0xEE before the
    // write.
    std::vector<uint8_t> junk(2 * MiB + 8192, 0xEE);
    WriteBytes(path, dataEnd, junk.data(), junk.size());
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));  // from the footer copy at offset 0
    auto pattern = Pattern(0, 512, 5);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, pattern.data(), 1, 1));
    ASSERT_EQ(8423u, img.ctx.bat.bat[0]);
    EXPECT_EQ(std::vector<uint8_t>(512, 0), ReadBytes(path, 8424ull * 512, 512));
    EXPECT_EQ(pattern, ReadBytes(path, 8425ull * 512, 512));
    // These are sectors 2 to 4095 of the block. They are taken straight from the file, because a
    // read through the library would follow the bitmap and could return zeros over leftover bytes.
    EXPECT_EQ(std::vector<uint8_t>(2 * MiB - 1024, 0), ReadBytes(path, 8426ull * 512, 2 * MiB - 1024));
}

TEST(VhdImage, ReadsAndWritesAcrossBlocks)
{
    TempDir dir("across");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 16 * MiB, HD_TYPE_DYNAMIC, 0));
    // Blocks hold 4096 sectors, so 4090 to 4101 spans blocks 0 and 1, and 8191 with 8192 joins
    // blocks 1 and 2. The fifth case, 12287 to 16384, takes one sector of block 2, the whole of
    // block 3 and one of block 4, partly over the fourth case's data. The last ends at 30000 +
    // 2768 = 32768, the end of the image.
    struct { uint64_t sector; uint32_t count; } cases[] = {
        {4090, 12}, {0, 1}, {8191, 2}, {12000, 4096}, {4096 * 3 - 1, 4098}, {30000, 2768},
    };
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    uint8_t seed = 1;
    for (auto& c : cases) {
        auto data = Pattern(c.sector * 512, c.count * 512ull, seed++);
        ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), c.sector, c.count)) << c.sector;
        int err = 0;
        EXPECT_EQ(data, ReadSectors(&img.ctx, c.sector, c.count, &err)) << c.sector;
        EXPECT_EQ(0, err);
    }
    vhd_close(&img.ctx);
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    int err = 0;
    auto later = ReadSectors(&img.ctx, 30000, 2768, &err);
    // The seed starts at 1 and rises once per case, so the sixth case wrote with 6. Reading it
    // after a reopen shows that the table entries and bitmaps reached the file.
    EXPECT_EQ(Pattern(30000 * 512ull, 2768 * 512ull, 6), later);
    // Sectors 4000..4095 of unwritten space read as zero beside written ones.
    auto mixed = ReadSectors(&img.ctx, 4000, 200, &err);
    EXPECT_EQ(0, err);
    // The first case began at sector 4090, so the first 4090 - 4000 = 90 sectors of this read are
    // unwritten although their block is allocated.
    EXPECT_EQ(std::vector<uint8_t>(90 * 512, 0), std::vector<uint8_t>(mixed.begin(), mixed.begin() + 90 * 512));
}

TEST(VhdImage, FullBlockSetsBatmapBit)
{
    TempDir dir("batmap");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 4 * MiB, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    auto data = Pattern(0, 2 * MiB, 9);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), 0, 4096));
    // The map follows the block table, which ends at 1536 + 4177920 = 4179456, and the 512-byte
    // batmap header. Block 0 is the top bit of the first byte.
    auto map = ReadBytes(path, 4179968, 1);
    EXPECT_EQ(0x80, map[0]);
    vhd_close(&img.ctx);
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    ASSERT_EQ(0, vhd_get_batmap(&img.ctx));
    EXPECT_TRUE(vhd_batmap_test(img.ctx.batmap.map, 0));
}

TEST(VhdImage, FixedImageCreateWriteGrow)
{
    TempDir dir("fixed");
    std::string path = dir.file("f.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 10 * MiB, HD_TYPE_FIXED, 0));
    EXPECT_EQ(10 * MiB + 512, FileSize(path));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    auto data = Pattern(4096, 8192, 4);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), 8, 16));
    ASSERT_EQ(0, vhd_set_virt_size(&img.ctx, 12 * MiB));
    EXPECT_EQ(12 * MiB + 512, FileSize(path));
    EXPECT_EQ(12 * MiB, img.ctx.footer.curr_size);
    EXPECT_EQ(12 * MiB, img.ctx.footer.orig_size);
    vhd_close(&img.ctx);
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    int err = 0;
    EXPECT_EQ(data, ReadSectors(&img.ctx, 8, 16, &err));
    // Sector 20480 is where the footer lay before the image grew. It now belongs to the disk, so
    // the old footer must have been cleared and not left behind as disk content.
    EXPECT_EQ(std::vector<uint8_t>(512, 0), ReadSectors(&img.ctx, 10 * MiB / 512, 1, &err));
}

TEST(VhdImage, DynamicGrowKeepsOriginalSize)
{
    TempDir dir("grow");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 10 * MiB, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    ASSERT_EQ(0, vhd_set_virt_size(&img.ctx, 11 * MiB));
    // 11 MiB is five and a half blocks. The call succeeds but keeps the five whole blocks, so a
    // result of 0 does not prove that the size asked for was reached.
    EXPECT_EQ(10 * MiB, img.ctx.footer.curr_size);
    ASSERT_EQ(0, vhd_set_virt_size(&img.ctx, 12 * MiB));
    vhd_close(&img.ctx);
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    EXPECT_EQ(12 * MiB, img.ctx.footer.curr_size);
    EXPECT_EQ(10 * MiB, img.ctx.footer.orig_size);
}

TEST(VhdImage, CreationArguments)
{
    TempDir dir("args");
    std::string path = dir.file("x.vhd");
    // A differencing image needs a parent and is made by vhd_snapshot instead. After each refusal
    // the path must still not exist, so a failed call leaves no partial file.
    EXPECT_EQ(-EINVAL, vhd_create(path.c_str(), MiB, HD_TYPE_DIFF, 0));
    EXPECT_EQ(-EINVAL, vhd_create(path.c_str(), MiB, 7, 0));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(-ENOENT, vhd_snapshot(path.c_str(), 0, dir.file("missing.vhd").c_str(), 0));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The block table's 1044480 entries of 2 MiB cover 2040 GiB, so one GiB more cannot be
    // addressed.
    EXPECT_EQ(-ERANGE, vhd_create(path.c_str(), 2041ull << 30, HD_TYPE_DYNAMIC, 0));
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string longPath(1000, 'a');
    vhd_image_context ctx;
    EXPECT_EQ(-ENAMETOOLONG, vhd_open(&ctx, longPath.c_str(), 0));
}

TEST(VhdImage, DamagedPrimaryFooterFallsBackToCopy)
{
    TempDir dir("fallback");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 4 * MiB, HD_TYPE_DYNAMIC, 0));
    uint64_t size = FileSize(path);
    uint8_t junk[64];
    memset(junk, 0x5A, sizeof(junk));
    WriteBytes(path, size - 512, junk, sizeof(junk));
    Image img;
    EXPECT_EQ(-EINVAL, vhd_open(&img.ctx, path.c_str(), VHD_OPEN_STRICT));
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    auto data = Pattern(0, 512, 1);
    // This first write to block 0 appends the block and puts a sound footer behind it, built from
    // the context that was loaded through the copy. That is what lets the strict open below
    // succeed.
    ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), 3, 1));
    vhd_close(&img.ctx);
    EXPECT_EQ(0, vhd_open(&img.ctx, path.c_str(), VHD_OPEN_STRICT));
}

TEST(VhdImage, DifferencingChainReadsNearestImage)
{
    TempDir dir("chain");
    std::string base = dir.file("disk.vhd"), mid = dir.file("disk000.rhd"), top = dir.file("disk001.rhd");
    ASSERT_EQ(0, vhd_create(base.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    Image b;
    ASSERT_EQ(0, vhd_open(&b.ctx, base.c_str(), 0));
    auto baseData = Pattern(0, 16 * 512, 1);
    ASSERT_EQ(0, vhd_io_write(&b.ctx, baseData.data(), 4090, 16));
    ASSERT_EQ(0, vhd_snapshot(mid.c_str(), 0, base.c_str(), 0));
    ASSERT_EQ(0, vhd_snapshot(top.c_str(), 0, mid.c_str(), 0));
    Image m;
    ASSERT_EQ(0, vhd_open(&m.ctx, mid.c_str(), 0));
    EXPECT_EQ(8 * MiB, m.ctx.footer.curr_size);
    char* location = nullptr;
    ASSERT_EQ(0, vhd_parent_locator_read(&m.ctx, &m.ctx.header.loc[0], &location));
    EXPECT_STREQ("disk.vhd", location);
    free(location);
    EXPECT_EQ(512u, m.ctx.header.loc[1].data_space);
    EXPECT_EQ(15u, m.ctx.header.loc[2].data_len);
    auto midData = Pattern(0, 4 * 512, 2);
    ASSERT_EQ(0, vhd_io_write(&m.ctx, midData.data(), 4094, 4));
    Image t;
    ASSERT_EQ(0, vhd_open(&t.ctx, top.c_str(), 0));
    auto topData = Pattern(0, 512, 3);
    ASSERT_EQ(0, vhd_io_write(&t.ctx, topData.data(), 4097, 1));
    int err = 0;
    auto got = ReadSectors(&t.ctx, 4088, 20, &err);
    ASSERT_EQ(0, err);
    // A sector's index here is its number less 4088: the base's 4090 goes to 2, the middle image's
    // 4094 to 6 and the top's 4097 to 9. Copying from the farthest image to the nearest lets the
    // nearer one win, as the chain must. Sectors 4088, 4089, 4106 and 4107 are in no image and
    // stay zero.
    std::vector<uint8_t> want(20 * 512, 0);
    memcpy(&want[2 * 512], baseData.data(), 16 * 512);
    memcpy(&want[6 * 512], midData.data(), 4 * 512);
    memcpy(&want[9 * 512], topData.data(), 512);
    EXPECT_EQ(want, got);
    // The parent file gone: own sectors still read, parent sectors do not.
    vhd_close(&b.ctx);
    std::filesystem::remove(base);
    vhd_close(&m.ctx);
    std::filesystem::remove(mid);
    EXPECT_EQ(0, vhd_io_read(&t.ctx, got.data(), 4097, 1));
    // Sector 4096 was written to the middle image and 4097 to the top. One sector that needs the
    // missing parent fails the whole call, even though the other is at hand.
    EXPECT_EQ(-EINVAL, vhd_io_read(&t.ctx, got.data(), 4096, 2));
}

TEST(VhdImage, FooterOneByteShortIsFound)
{
    TempDir dir("short");
    std::string path = dir.file("f.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 2 * MiB, HD_TYPE_FIXED, 0));
    // A fixed image starts with disk data at offset 0 and has no footer copy there, so the 511
    // bytes left at the end have to be enough.
    std::filesystem::resize_file(path, 2 * MiB + 511);
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    EXPECT_EQ(2 * MiB, img.ctx.footer.curr_size);
}

// A dynamic image whose last block ends its data, with the footer behind
// it whole, one byte short (a form other writers leave), or cut away. An
// image that opens reads every sector of that block and takes a new block;
// one whose footer is gone is cut short and does not open, rather than open
// and fail the reads of its last sector.
struct FooterEndCase {
    const char* what;
    uint64_t cut;  // bytes cut from the end of the file
    bool opens;
};

void PrintTo(const FooterEndCase& c, std::ostream* out) { *out << c.what; }

class DynamicImageEnd : public ::testing::TestWithParam<FooterEndCase> {};

TEST_P(DynamicImageEnd, OpensWholeOrNotAtAll)
{
    const FooterEndCase& c = GetParam();
    TempDir dir("footerend");
    std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    // Block 0 written in part (read through its bitmap), block 1 whole
    // (through the batmap); block 1 is the file's last.
    const auto head = Pattern(512, 3 * 512, 1), whole = Pattern(2 * MiB, 2 * MiB, 2);
    {
        Image img;
        ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
        ASSERT_EQ(0, vhd_io_write(&img.ctx, head.data(), 1, 3));
        ASSERT_EQ(0, vhd_io_write(&img.ctx, whole.data(), 4096, 4096));
    }
    std::filesystem::resize_file(path, FileSize(path) - c.cut);
    Image img;
    const int opened = vhd_open(&img.ctx, path.c_str(), 0);
    if (!c.opens) {
        // Removing 512 bytes takes exactly the footer; both blocks are complete and the copy at
        // offset 0 is intact. The open must fail all the same, unlike in
        // DamagedPrimaryFooterFallsBackToCopy, where the file kept its length.
        EXPECT_EQ(-ENODATA, opened);
        return;
    }
    ASSERT_EQ(0, opened);
    int err = 0;
    EXPECT_TRUE(whole == ReadSectors(&img.ctx, 4096, 4096, &err)) << "the last block";
    EXPECT_EQ(0, err);
    // This sector borders the footer. In the file that is one byte short, the last 512 bytes begin
    // on this sector's final byte, so the end of the data cannot be found by simply stepping back
    // 512.
    EXPECT_TRUE(std::vector<uint8_t>(whole.end() - 512, whole.end()) == ReadSectors(&img.ctx, 8191, 1, &err))
        << "the last sector";
    EXPECT_EQ(0, err);
    EXPECT_TRUE(head == ReadSectors(&img.ctx, 1, 3, &err)) << "the first block";
    EXPECT_EQ(0, err);
    const auto later = Pattern(6 * MiB, 512, 3);
    // Sector 12288 opens block 3, which is not allocated, so a block is added behind block 1 where
    // the old footer was. Reading block 1 again after the reopen shows that the two do not
    // overlap.
    ASSERT_EQ(0, vhd_io_write(&img.ctx, later.data(), 3 * 4096, 1));
    vhd_close(&img.ctx);
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    EXPECT_TRUE(whole == ReadSectors(&img.ctx, 4096, 4096, &err)) << "the last block, reopened";
    EXPECT_TRUE(later == ReadSectors(&img.ctx, 3 * 4096, 1, &err)) << "the new block";
    EXPECT_EQ(0, err);
}

INSTANTIATE_TEST_SUITE_P(Footer, DynamicImageEnd,
                         ::testing::Values(FooterEndCase{"whole", 0, true},
                                           FooterEndCase{"one byte short", 1, true},
                                           FooterEndCase{"cut away", 512, false}),
                         [](const ::testing::TestParamInfo<FooterEndCase>& info) {
                             // GoogleTest takes letters, digits and underscores in these names, so
                             // "one byte short" becomes "one_byte_short".
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST(VhdImage, DifferencingOverFixedParentRefusesParentReads)
{
    TempDir dir("fixedparent");
    std::string base = dir.file("disk.vhd"), child = dir.file("disk000.rhd");
    ASSERT_EQ(0, vhd_create(base.c_str(), 4 * MiB, HD_TYPE_FIXED, 0));
    ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, base.c_str(), 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, child.c_str(), 0));
    auto data = Pattern(0, 512, 5);
    ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), 10, 1));
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(0, vhd_io_read(&img.ctx, buf.data(), 10, 1));
    // Sector 10 is the child's own, but 11 would have to come from the fixed parent. The snapshot
    // and the open both succeeded, so the refusal appears at this read.
    EXPECT_EQ(-EINVAL, vhd_io_read(&img.ctx, buf.data(), 10, 2));
}

TEST(VhdImage, RelativePaths)
{
    TempDir dir("rel");
    std::filesystem::create_directories(dir.file("a/b"));
    std::string from = dir.file("a/b/child.rhd"), same = dir.file("a/b/p.vhd"), up = dir.file("a/p.vhd");
    for (const std::string& f : {from, same, up})
        std::ofstream(f) << "x";
    int err = 0;
    // The result is relative to the folder that holds the first argument, not to that file itself.
    // It is an allocated string that the caller frees.
    char* r = relative_path_to(from.c_str(), same.c_str(), &err);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("p.vhd", r);
    free(r);
    r = relative_path_to(from.c_str(), up.c_str(), &err);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("../p.vhd", r);
    free(r);
}

}  // namespace
