// The library's further operations that work on files without a peer:
// chain depth, records dropped and re-read, the file-position transfers,
// the bit clears, block offsets and the small helpers.
#include "vhd/vhd_library.h"
#include "vhd_test_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct Image {
    vhd_image_context ctx{};
    ~Image() { vhd_close(&ctx); }
};

// A dynamic base, a differencing child over it and a grandchild over that.
class VhdChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: vhd_snapshot needs its parent's file to exist, and reports -ENOENT
        // otherwise. A failed assertion here keeps the test body from running on half a chain.
        ASSERT_EQ(0, vhd_create(base.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
        ASSERT_EQ(0, vhd_snapshot(child.c_str(), 0, base.c_str(), 0));
        ASSERT_EQ(0, vhd_snapshot(grandchild.c_str(), 0, child.c_str(), 0));
    }
    // This member has to stay first, because members are initialised in the order of declaration
    // and the three paths below are built from it.
    TempDir dir{"chain"};
    std::string base = dir.file("base.vhd");
    std::string child = dir.file("child.vhd");
    std::string grandchild = dir.file("grandchild.vhd");
};

TEST_F(VhdChain, DepthCountsEveryImageDownToTheBase)
{
    const struct {
        const std::string* path;
        int depth;
    } cases[] = {{&base, 1}, {&child, 2}, {&grandchild, 3}};
    for (const auto& c : cases) {
        Image img;
        ASSERT_EQ(0, vhd_open(&img.ctx, c.path->c_str(), VHD_OPEN_RDONLY)) << *c.path;
        int depth = 0;
        EXPECT_EQ(0, vhd_chain_depth(&img.ctx, &depth)) << *c.path;
        EXPECT_EQ(c.depth, depth) << *c.path;
    }
}

TEST_F(VhdChain, DepthFailsWithTheErrorOfAMissingParent)
{
    ASSERT_EQ(0, std::remove(base.c_str()));
    Image img;
    // Opening the grandchild succeeds although the base is gone, so an open does not vouch for the
    // whole chain. The break shows when vhd_chain_depth walks down to it, and the preset -1
    // reveals whether a partial count was stored.
    ASSERT_EQ(0, vhd_open(&img.ctx, grandchild.c_str(), VHD_OPEN_RDONLY));
    int depth = -1;
    EXPECT_LT(vhd_chain_depth(&img.ctx, &depth), 0);
    EXPECT_EQ(-1, depth) << "nothing is reported for a broken chain";
}

TEST_F(VhdChain, ChangeParentRefusesWhatCannotBeAParent)
{
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, child.c_str(), 0));
    // The child's full contents are kept from before the refused calls, so that a change to its
    // header, locators or footer would show in the comparison at the end.
    const std::vector<uint8_t> before = ReadBytes(child, 0, static_cast<size_t>(FileSize(child)));
    EXPECT_EQ(-EINVAL, vhd_change_parent(&img.ctx, dir.path().c_str(), 0)) << "a folder";
    EXPECT_EQ(-ENOENT, vhd_change_parent(&img.ctx, dir.file("none.vhd").c_str(), 0));
    Image plain;
    ASSERT_EQ(0, vhd_open(&plain.ctx, base.c_str(), 0));
    EXPECT_EQ(-EINVAL, vhd_change_parent(&plain.ctx, child.c_str(), 0)) << "not a differencing image";
    EXPECT_EQ(before, ReadBytes(child, 0, before.size())) << "a refused change writes nothing";
}

TEST_F(VhdChain, ChangeParentWithTheClearFlagLeavesNoParentId)
{
    const std::string other = dir.file("other.vhd");
    ASSERT_EQ(0, vhd_create(other.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    {
        Image img;
        ASSERT_EQ(0, vhd_open(&img.ctx, child.c_str(), 0));
        ASSERT_EQ(0, vhd_change_parent(&img.ctx, other.c_str(), 1));
    }
    Image reopened;
    ASSERT_EQ(0, vhd_open(&reopened.ctx, child.c_str(), 0));
    // With the last argument of vhd_change_parent set to 1 the 16 bytes of parent id are zero, yet
    // the parent's location is still recorded and can be read back. With 0 the id is that of the
    // new parent.
    EXPECT_EQ(std::vector<uint8_t>(16, 0),
              std::vector<uint8_t>(reopened.ctx.header.prt_uuid, reopened.ctx.header.prt_uuid + 16));
    char* parent = nullptr;
    ASSERT_EQ(0, vhd_parent_locator_get(&reopened.ctx, &parent));
    EXPECT_STREQ(other.c_str(), parent);
    free(parent);
}

// A read through two parents takes each sector from the nearest image that
// holds it, across a block boundary; a parent cut short fails the reads of
// the block it lost and still serves the others.
TEST_F(VhdChain, ReadsThroughParentsTakeEachSectorFromTheNearestImage)
{
    constexpr uint64_t kSpb = 2 * MiB / VHD_SECTOR_SIZE;
    // Each call opens and closes the image, so the next write or read starts from what is in the
    // file. A failed assertion leaves just this lambda, and the test goes on after it.
    const auto write = [](const std::string& path, uint64_t sector, uint32_t count, uint8_t seed) {
        Image img;
        ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0)) << path;
        const std::vector<uint8_t> data = Pattern(sector * VHD_SECTOR_SIZE, count * VHD_SECTOR_SIZE, seed);
        ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), sector, count)) << path;
    };
    write(base, kSpb - 6, 20, 1);
    write(child, kSpb + 4, 4, 2);
    // Written last, so its block lies at the end of the base's file.
    write(base, 3 * kSpb + 10, 8, 3);

    std::vector<uint8_t> expected(40 * VHD_SECTOR_SIZE, 0);
    const auto place = [&](uint64_t sector, uint32_t count, uint8_t seed) {
        const std::vector<uint8_t> data = Pattern(sector * VHD_SECTOR_SIZE, count * VHD_SECTOR_SIZE, seed);
        // The expected buffer starts at sector kSpb - 16 = 4080, so the base's sectors from 4090
        // land at index 10 and the child's from 4100 at index 20. The child is placed second and
        // overwrites the base's copy, which gives the nearer image precedence.
        std::copy(data.begin(), data.end(), expected.begin() + (sector - (kSpb - 16)) * VHD_SECTOR_SIZE);
    };
    place(kSpb - 6, 20, 1);
    place(kSpb + 4, 4, 2);
    const auto read = [&](uint64_t sector, uint32_t count, std::vector<uint8_t>* out) {
        Image img;
        EXPECT_EQ(0, vhd_open(&img.ctx, grandchild.c_str(), VHD_OPEN_RDONLY));
        // The fill of 0xEE makes a sector that the read leaves untouched differ from the zeros
        // expected where no image holds data. The image is opened afresh on each call, so nothing
        // loaded before the base is cut can hide the loss.
        out->assign(count * VHD_SECTOR_SIZE, 0xEE);
        return vhd_io_read(&img.ctx, out->data(), sector, count);
    };
    std::vector<uint8_t> got;
    ASSERT_EQ(0, read(kSpb - 16, 40, &got));
    EXPECT_TRUE(got == expected) << "the sectors across the boundary";
    ASSERT_EQ(0, read(3 * kSpb + 10, 8, &got));
    EXPECT_TRUE(got == Pattern((3 * kSpb + 10) * VHD_SECTOR_SIZE, 8 * VHD_SECTOR_SIZE, 3));

    ASSERT_EQ(0, truncate(base.c_str(), static_cast<off_t>(FileSize(base) - MiB)));
    // The cut removes the base's 512-byte footer and 1 MiB less 512 bytes of block 3, its last
    // block. Sectors 10 to 17 of that block are still inside the file, yet the read fails: a block
    // that is not whole counts as lost altogether. Blocks 0 and 1 lie before the cut and must
    // still be served although the footer behind them is gone.
    EXPECT_EQ(-ENODATA, read(3 * kSpb + 10, 8, &got)) << "the block the base lost";
    ASSERT_EQ(0, read(kSpb - 16, 40, &got)) << "the blocks the base still holds";
    EXPECT_TRUE(got == expected);
}

TEST(VhdLibrary, RecordsDroppedAreReadAgain)
{
    TempDir dir("records");
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 4 * MiB, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    const vhd_footer footer = img.ctx.footer;
    const vhd_header header = img.ctx.header;
    ASSERT_EQ(0, vhd_get_bat(&img.ctx));
    ASSERT_NE(nullptr, img.ctx.bat.bat);

    vhd_put_footer(&img.ctx);
    vhd_put_header(&img.ctx);
    vhd_put_bat(&img.ctx);
    vhd_put_batmap(&img.ctx);
    EXPECT_EQ(nullptr, img.ctx.bat.bat);
    EXPECT_EQ(nullptr, img.ctx.batmap.map);
    EXPECT_NE(0, vhd_validate_footer(&img.ctx.footer)) << "a cleared record does not validate";
    // The records are fetched again in the order in which the format links them: the footer gives
    // the place of the header, and the header that of the block table. The copies saved at the top
    // prove that the file yields the same records as the open did.
    ASSERT_EQ(0, vhd_get_footer(&img.ctx));
    EXPECT_EQ(0, memcmp(&footer, &img.ctx.footer, sizeof footer));
    ASSERT_EQ(0, vhd_get_header(&img.ctx));
    EXPECT_EQ(0, memcmp(&header, &img.ctx.header, sizeof header));
    EXPECT_EQ(0, vhd_get_bat(&img.ctx));
    EXPECT_EQ(VHD_BAT_UNUSED, img.ctx.bat.bat[0]);
}

TEST(VhdLibrary, OffsetsOfVirtualSectors)
{
    TempDir dir("offsets");
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    const std::vector<uint8_t> data = Pattern(0, 512, 9);
    const uint32_t sector = 4096 + 17;  // block 1
    ASSERT_EQ(0, vhd_io_write(&img.ctx, data.data(), sector, 1));
    uint32_t at = 0;
    ASSERT_EQ(0, vhd_offset(&img.ctx, sector, &at));
    // The offset is counted in sectors of the file and points at the data, past the block's
    // bitmap. Block 1 is the first one allocated, so its data start at sector 8424 and virtual
    // sector 4113, the 17th after the block's first, is found at 8441.
    EXPECT_EQ(data, ReadBytes(path, static_cast<uint64_t>(at) * 512, 512));
    // An unallocated block is no error here: the call returns 0 and hands back the marker. A
    // caller must test for it before using the value as an offset. vhd_read_block reports the same
    // state as -EINVAL.
    EXPECT_EQ(0, vhd_offset(&img.ctx, 0, &at));
    EXPECT_EQ(VHD_BAT_UNUSED, at) << "block 0 is not allocated";
    // This is the first sector past the block table. With 1044480 entries the product is
    // 4278190080, which still fits in 32 bits.
    EXPECT_EQ(-ERANGE, vhd_offset(&img.ctx, VHD_MAX_BAT_ENTRIES * 4096u, &at));

    std::vector<uint8_t> block(2 * MiB);
    EXPECT_EQ(-EINVAL, vhd_read_block(&img.ctx, 0, block.data())) << "not allocated";
    EXPECT_EQ(-ERANGE, vhd_read_block(&img.ctx, VHD_MAX_BAT_ENTRIES, block.data()));
    // vhd_write_block replaces a block that is already allocated and does not add one;
    // vhd_io_write is the call that allocates.
    EXPECT_EQ(-EINVAL, vhd_write_block(&img.ctx, 2, block.data())) << "not allocated";

    const std::string fixed = dir.file("f.vhd");
    ASSERT_EQ(0, vhd_create(fixed.c_str(), 2 * MiB, HD_TYPE_FIXED, 0));
    Image flat;
    ASSERT_EQ(0, vhd_open(&flat.ctx, fixed.c_str(), 0));
    // A fixed image has no block table, so the calls that work by block refuse it.
    EXPECT_EQ(-EINVAL, vhd_offset(&flat.ctx, 0, &at));
    EXPECT_EQ(-EINVAL, vhd_read_block(&flat.ctx, 0, block.data()));
}

// A block the file no longer holds whole (cut inside it) is neither read
// as zeros nor written back past the cut, which would grow the file over
// its lost sectors; a whole block still reads as written.
TEST(VhdLibrary, WholeBlocksOfAFileCutShortFailAndDoNotGrowIt)
{
    TempDir dir("cutblock");
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    std::vector<uint8_t> whole = Pattern(0, 2 * MiB, 3);
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    for (uint32_t b = 0; b < 2; ++b)
        ASSERT_EQ(0, vhd_io_write(&img.ctx, whole.data(), b * 4096u, 4096)) << "block " << b;
    // Cut while open: half of block 1 and the footer.
    const uint64_t cutTo = FileSize(path) - MiB - 512;
    // Block 1 keeps 1 MiB, 2048 of its 4096 sectors. The image stays open, so its loaded table
    // still names block 1, and the calls below have to compare the block's end with the present
    // length of the file.
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(cutTo)));

    std::vector<uint8_t> block(2 * MiB, 0xEE);
    EXPECT_EQ(0, vhd_read_block(&img.ctx, 0, block.data()));
    EXPECT_EQ(whole, block) << "the block the cut left";
    EXPECT_EQ(-ENODATA, vhd_read_block(&img.ctx, 1, block.data())) << "half of it is lost";
    EXPECT_EQ(-ENODATA, vhd_write_block(&img.ctx, 1, whole.data()));
    EXPECT_EQ(cutTo, FileSize(path)) << "not grown back";
}

TEST(VhdLibrary, TransfersAtTheFilePosition)
{
    TempDir dir("position");
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 2 * MiB, HD_TYPE_FIXED, 0));
    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    const std::vector<uint8_t> data = Pattern(0, 1536, 4);
    ASSERT_EQ(0, vhd_seek(&img.ctx, 4096, SEEK_SET));
    EXPECT_EQ(4096, vhd_position(&img.ctx));
    ASSERT_EQ(0, vhd_write(&img.ctx, data.data(), data.size()));
    EXPECT_EQ(4096 + 1536, vhd_position(&img.ctx));
    ASSERT_EQ(0, vhd_seek(&img.ctx, -1536, SEEK_CUR));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(0, vhd_read(&img.ctx, back.data(), back.size()));
    EXPECT_EQ(data, back);
    // Half of the footer is left: a read of 512 bytes from there is short.
    ASSERT_EQ(0, vhd_seek(&img.ctx, -256, SEEK_END));
    EXPECT_EQ(static_cast<int64_t>(2 * MiB + 256), vhd_position(&img.ctx));
    // The position is 256 bytes before the end of the file, so half of the request is there. A
    // short transfer is an error: vhd_read returns 0 or a negative value, not a count of bytes.
    EXPECT_LT(vhd_read(&img.ctx, back.data(), 512), 0);
}

TEST(VhdLibrary, BitClearsUndoTheirSets)
{
    struct Case {
        const char* name;
        void (*set)(uint8_t*, uint32_t);
        void (*clear)(uint8_t*, uint32_t);
        int (*test)(const uint8_t*, uint32_t);
    };
    // The bitmap calls take a flag first, so lambdas without captures wrap them into the signature
    // that the batmap calls already have. Each kind is tested with its own set, clear and test, so
    // this checks that the three agree and not where a bit lies in its byte.
    const Case cases[] = {
        {"batmap", vhd_batmap_set, vhd_batmap_clear, vhd_batmap_test},
        {"bitmap", [](uint8_t* m, uint32_t b) { vhd_bitmap_set(false, m, b); },
         [](uint8_t* m, uint32_t b) { vhd_bitmap_clear(false, m, b); },
         [](const uint8_t* m, uint32_t b) { return vhd_bitmap_test(false, m, b); }},
        {"tap v1 bitmap", [](uint8_t* m, uint32_t b) { vhd_bitmap_set(true, m, b); },
         [](uint8_t* m, uint32_t b) { vhd_bitmap_clear(true, m, b); },
         [](const uint8_t* m, uint32_t b) { return vhd_bitmap_test(true, m, b); }},
    };
    for (const Case& c : cases) {
        uint8_t map[8];
        memset(map, 0xFF, sizeof map);
        // The bits cover both ends of the first byte (0 and 7), the inside of the second (9), the
        // end of the first four bytes (31) and the start of the sixth (40).
        for (uint32_t bit : {0u, 7u, 9u, 31u, 40u}) {
            c.clear(map, bit);
            EXPECT_EQ(0, c.test(map, bit)) << c.name << " bit " << bit;
            c.set(map, bit);
            EXPECT_EQ(1, c.test(map, bit)) << c.name << " bit " << bit;
            c.clear(map, bit);
        }
        int cleared = 0;
        // The map began with all 64 bits set and each named bit was left cleared. A clear that
        // also hit a neighbour would raise the count above five, and a set that spilled over would
        // lower it.
        for (uint32_t bit = 0; bit < 64; ++bit) cleared += c.test(map, bit) == 0;
        EXPECT_EQ(5, cleared) << c.name << ": only the bits named were cleared";
    }
}

TEST(VhdLibrary, SmallHelpers)
{
    TempDir dir("helpers");
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 2 * MiB, HD_TYPE_DYNAMIC, 0));
    int isBlock = -1;
    EXPECT_EQ(0, vhd_test_file_fixed(path.c_str(), &isBlock));
    EXPECT_EQ(0, isBlock);
    // The loop device is not present on every system, so this part runs where it exists. F_OK asks
    // for existence alone and needs no right to open the device.
    if (access("/dev/loop0", F_OK) == 0) {
        EXPECT_EQ(0, vhd_test_file_fixed("/dev/loop0", &isBlock));
        EXPECT_EQ(1, isBlock);
    }
    EXPECT_EQ(-ENOENT, vhd_test_file_fixed(dir.file("none").c_str(), &isBlock));

    Image img;
    ASSERT_EQ(0, vhd_open(&img.ctx, path.c_str(), 0));
    EXPECT_EQ(8, vhd_parent_locator_count(&img.ctx));
    libvhd_set_log_level(3);

    // 2000-01-01 plus a day, in local time: a year 2000 text, no newline.
    char text[32];
    memset(text, 'x', sizeof text);
    // The extra day keeps the year at 2000 in every time zone, since local time differs from UTC
    // by less than 24 hours. The length of 24 is that of a ctime text such as "Sun Jan  2 00:00:00
    // 2000" without its newline.
    vhd_time_to_string(86400, text);
    EXPECT_EQ(nullptr, strchr(text, '\n'));
    EXPECT_NE(nullptr, strstr(text, "2000")) << text;
    EXPECT_EQ(24u, strlen(text)) << text;
}

}  // namespace
