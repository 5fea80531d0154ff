// Record layout, checksums, validation and geometry of the VHD format.
#include "vhd/vhd_format.h"
#include "support/case_names.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks the in-memory side of the format: encoding and decoding of records, checksums,
// validation, disk geometry and bitmap bit order. SampleFooter and SampleHeader build records that
// validate, and the validation tests change them and compare the answer. The checksum is filled in
// last, since it covers the other fields, and must be made again after a change, or a refusal
// could come from the stale sum and not from the changed field.
vhd_footer SampleFooter()
{
    vhd_footer f{};
    memcpy(f.cookie, "conectix", 8);
    f.features = 2;
    f.ff_version = VHD_FF_VERSION;
    f.data_offset = 512;
    memcpy(f.crtr_app, "tap", 4);
    f.crtr_ver = VHD_CREATOR_VERSION;
    f.orig_size = f.curr_size = 10 << 20;
    f.type = HD_TYPE_DYNAMIC;
    f.checksum = vhd_checksum_footer(&f);
    return f;
}

vhd_header SampleHeader()
{
    vhd_header h{};
    memcpy(h.cookie, "cxsparse", 8);
    h.data_offset = VHD_NO_OFFSET;
    h.table_offset = 1536;
    h.hdr_ver = VHD_HEADER_VERSION;
    h.max_bat_size = VHD_MAX_BAT_ENTRIES;
    h.block_size = VHD_BLOCK_SIZE;
    h.checksum = vhd_checksum_header(&h);
    return h;
}

TEST(VhdFormat, FooterFieldsAreBigEndianAtTheirOffsets)
{
    vhd_footer f = SampleFooter();
    uint8_t raw[512];
    vhd_footer_out(&f, raw);
    EXPECT_EQ(0, memcmp(raw, "conectix", 8));
    EXPECT_EQ(raw[23], 0x00);
    EXPECT_EQ(raw[22], 0x02);  // data offset 512, big-endian u64 at 16
    EXPECT_EQ(raw[63], HD_TYPE_DYNAMIC);
    EXPECT_EQ(0, memcmp(raw + 28, "tap\0", 4));
    vhd_footer back;
    vhd_footer_in(raw, &back);
    // The decoded struct starts uninitialised and is compared whole, so vhd_footer_in must set
    // every byte, reserved ones included.
    EXPECT_EQ(0, memcmp(&back, &f, sizeof(f)));
    EXPECT_EQ(0, vhd_validate_footer(&back));
}

TEST(VhdFormat, HeaderRoundTripsAndValidates)
{
    vhd_header h = SampleHeader();
    uint8_t raw[1024];
    vhd_header_out(&h, raw);
    EXPECT_EQ(raw[30], 0xF0);  // max table entries 0x000FF000 at 28
    vhd_header back;
    vhd_header_in(raw, &back);
    EXPECT_EQ(0, vhd_validate_header(&back));
}

struct FooterCase {
    const char* what;
    uint32_t crtrVer;
    uint8_t hidden;
    // True keeps the correct sum taken while hidden was 0; false spoils it.
    bool checksumWithoutHidden;
    int expected;
};

class FooterValidation : public ::testing::TestWithParam<FooterCase> {};

TEST_P(FooterValidation, AcceptsOrRefuses)
{
    const FooterCase& c = GetParam();
    vhd_footer f = SampleFooter();
    f.crtr_ver = c.crtrVer;
    f.hidden = 0;
    f.checksum = vhd_checksum_footer(&f);
    // Puts the sum off by 256, more than a hidden flag of 1 can account for.
    if (!c.checksumWithoutHidden)
        f.checksum ^= 0x100;
    // Set after the sum was taken, so a hidden flag of 1 leaves the stored checksum off by one.
    // The cases expect that to pass for creator versions 0.1 and 1.1 and to fail for 1.3.
    f.hidden = c.hidden;
    EXPECT_EQ(c.expected, vhd_validate_footer(&f)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FooterValidation,
    ::testing::Values(FooterCase{"plain good", VHD_CREATOR_VERSION, 0, true, 0},
                      FooterCase{"bad checksum", VHD_CREATOR_VERSION, 0, false, -EINVAL},
                      FooterCase{"hidden tap 1.1", 0x00010001, 1, true, 0},
                      FooterCase{"hidden tap 0.1", 0x00000001, 1, true, 0},
                      FooterCase{"hidden tap 1.3 refused", 0x00010003, 1, true, -EINVAL},
                      FooterCase{"hidden tap 1.1 wrong sum", 0x00010001, 1, false, -EINVAL}),
    test_support::NameFromWhat());

TEST(VhdFormat, CookieAndHeaderRules)
{
    vhd_footer f = SampleFooter();
    memcpy(f.cookie, "conectiX", 8);
    f.checksum = vhd_checksum_footer(&f);
    EXPECT_EQ(-EINVAL, vhd_validate_footer(&f));

    struct { const char* what; void (*mutate)(vhd_header&); int expected; } cases[] = {
        {"good", [](vhd_header&) {}, 0},
        {"Mac in fifth locator", [](vhd_header& h) { h.loc[4].code = PLAT_CODE_MAC; }, 0},
        {"unknown code", [](vhd_header& h) { h.loc[2].code = 0x41424344; }, -EINVAL},
        {"bad version", [](vhd_header& h) { h.hdr_ver = 0x00020000; }, -EINVAL},
        {"bad data offset", [](vhd_header& h) { h.data_offset = 0; }, -EINVAL},
        {"bad cookie", [](vhd_header& h) { h.cookie[0] = 'X'; }, -EINVAL},
    };
    for (auto& c : cases) {
        vhd_header h = SampleHeader();
        c.mutate(h);
        h.checksum = vhd_checksum_header(&h);
        EXPECT_EQ(c.expected, vhd_validate_header(&h)) << c.what;
    }
    vhd_header h = SampleHeader();
    h.checksum += 1;
    EXPECT_EQ(-EINVAL, vhd_validate_header(&h));
}

TEST(VhdFormat, Geometry)
{
    // The product may fall short of the disk: 100 MiB is 204800 sectors, and 1003 * 12 * 17 =
    // 204612. 136899993600 bytes is exactly 65535 * 16 * 255 sectors, the largest geometry, so 4
    // TiB gives the same answer.
    struct { uint64_t size; uint32_t cyl, heads, spt; } cases[] = {
        {100ull << 20, 1003, 12, 17},
        {136899993600ull, 65535, 16, 255},
        {4ull << 40, 65535, 16, 255},
        {2ull << 20, 60, 4, 17},
    };
    for (auto& c : cases) {
        // Cylinders take the upper 16 bits, heads and sectors per track 8 each, so 65535 and 255
        // are the most their fields hold.
        uint32_t g = vhd_chs(c.size);
        EXPECT_EQ(c.cyl, g >> 16) << c.size;
        EXPECT_EQ(c.heads, (g >> 8) & 0xFF) << c.size;
        EXPECT_EQ(c.spt, g & 0xFF) << c.size;
    }
}

TEST(VhdFormat, BatmapChecksumAndBitOrders)
{
    uint8_t map[512] = {};
    vhd_batmap_header h{};
    memcpy(h.cookie, "tdbatmap", 8);
    h.batmap_size = 1;
    h.batmap_version = VHD_BATMAP_VERSION;
    map[3] = 0xF0;
    h.checksum = vhd_checksum_batmap(&h, map);
    EXPECT_EQ(0, vhd_validate_batmap(&h, map));
    // The byte sum rises from 240 to 241 and no longer fits the stored checksum.
    map[4] = 1;
    EXPECT_EQ(-EINVAL, vhd_validate_batmap(&h, map));
    h.batmap_version = 0x00010001;  // signed byte sums
    map[4] = 0;
    // As a signed byte 0xF0 is -16, so the expected value is ~(-16) = 15; unsigned bytes would
    // give ~240.
    EXPECT_EQ(~static_cast<uint32_t>(-16), vhd_checksum_batmap(&h, map));

    uint8_t bits[8] = {};
    vhd_bitmap_set(false, bits, 9);
    EXPECT_EQ(0x40, bits[1]);
    memset(bits, 0, sizeof(bits));
    vhd_bitmap_set(true, bits, 9);
    EXPECT_EQ(0x02, bits[1]);
    // Bit 32 is the low bit of byte 4; in the other order it would be 0x80 there, so the last
    // check finds it clear.
    vhd_bitmap_set(true, bits, 32);
    EXPECT_EQ(0x01, bits[4]);
    EXPECT_TRUE(vhd_bitmap_test(true, bits, 32));
    EXPECT_FALSE(vhd_bitmap_test(false, bits, 32));
}

}  // namespace
