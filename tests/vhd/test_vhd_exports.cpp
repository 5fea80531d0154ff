// The library's further operations, bound by their plain names from the
// built libvhdimage.so as a tool binds them (dlopen and dlsym): a name the
// compiler mangled is not found. A few are called through the bound
// pointer and compared with the library's own answer, so each name is the
// operation it says.
#include "vhd/vhd_library.h"
#include "vhd_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Opens the built shared library for each test and looks its functions up by name. Bind turns a
// name into a typed function pointer, or null when the name is missing; one test walks the whole
// list below, the other binds nine operations and calls them. Results are checked against fixed
// values, a direct call to the same function, and the footer of a newly created fixed image. Bound
// pointers are good only until TearDown closes the library.
constexpr const char* kFurtherOperations[] = {
    "vhd_chain_depth", "vhd_change_parent", "vhd_hidden", "vhd_get_phys_size", "vhd_set_phys_size",
    "vhd_offset", "vhd_write_block",
    "vhd_batmap_test", "vhd_batmap_set", "vhd_batmap_clear", "vhd_bitmap_test", "vhd_bitmap_set",
    "vhd_bitmap_clear",
    "vhd_get_footer", "vhd_get_header", "vhd_read_header", "vhd_write_header", "vhd_get_bat", "vhd_put_bat",
    "vhd_put_batmap", "vhd_put_footer", "vhd_put_header", "vhd_seek", "vhd_position",
    "vhd_chs", "vhd_time", "vhd_time_to_string", "vhd_parent_locator_count",
    "vhd_read", "vhd_write", "vhd_test_file_fixed", "vhd_header_decode_parent",
    "vhd_validate_footer", "vhd_validate_header", "vhd_validate_batmap", "vhd_validate_batmap_header",
    "vhd_validate_platform_code", "vhd_checksum_footer", "vhd_checksum_header", "vhd_checksum_batmap",
    "libvhd_set_log_level",
};
// A forgotten comma would join two neighbouring names into one string; the count makes that a
// build error, and has to be changed with the list.
static_assert(std::size(kFurtherOperations) == 41);

class VhdLibraryExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the library's function references at once, so one that cannot be
        // resolved fails here and not in the middle of a test.
        library = ::dlopen(VHDIMAGE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library) << ::dlerror();
    }
    void TearDown() override
    {
        if (library != nullptr) ::dlclose(library);
    }
    template <class F>
    F Bind(const char* name)
    {
        // The compiler cannot check F against the real signature, so it must be matched by hand;
        // calling through a wrong type is undefined behaviour.
        return reinterpret_cast<F>(::dlsym(library, name));
    }
    void* library = nullptr;
};

TEST_F(VhdLibraryExports, EveryFurtherOperationIsBoundByItsName)
{
    for (const char* name : kFurtherOperations)
        EXPECT_NE(nullptr, ::dlsym(library, name)) << name << " is not exported by its plain name";
}

TEST_F(VhdLibraryExports, BoundOperationsAnswerAsTheLibrary)
{
    auto chs = Bind<uint32_t (*)(uint64_t)>("vhd_chs");
    auto time = Bind<uint32_t (*)(int64_t)>("vhd_time");
    auto platform = Bind<int (*)(uint32_t)>("vhd_validate_platform_code");
    auto batmapSet = Bind<void (*)(uint8_t*, uint32_t)>("vhd_batmap_set");
    auto batmapTest = Bind<int (*)(const uint8_t*, uint32_t)>("vhd_batmap_test");
    auto bitmapSet = Bind<void (*)(bool, uint8_t*, uint32_t)>("vhd_bitmap_set");
    auto bitmapClear = Bind<void (*)(bool, uint8_t*, uint32_t)>("vhd_bitmap_clear");
    auto checksumFooter = Bind<uint32_t (*)(const vhd_footer*)>("vhd_checksum_footer");
    auto validateFooter = Bind<int (*)(const vhd_footer*)>("vhd_validate_footer");
    // Calling a null pointer would crash the test program, so all nine are checked first.
    ASSERT_TRUE(chs && time && platform && batmapSet && batmapTest && bitmapSet && bitmapClear && checksumFooter &&
                validateFooter);

    EXPECT_EQ(vhd_chs(8ull << 20), chs(8ull << 20));
    EXPECT_EQ(0u, time(946684800)) << "the VHD epoch is 2000-01-01 UTC";
    EXPECT_EQ(0, platform(PLAT_CODE_MACX));
    EXPECT_EQ(-EINVAL, platform(0x12345678));

    uint8_t map[8] = {};
    // Bit 9 is in byte 1, second from the top: 0x80 >> 1 = 0x40.
    batmapSet(map, 9);
    EXPECT_EQ(0x40, map[1]) << "batmap bits run from the most significant bit";
    EXPECT_EQ(1, batmapTest(map, 9));
    EXPECT_EQ(0, batmapTest(map, 8));
    std::memset(map, 0, sizeof map);
    // Counted from the low end, bit 1 is 1 << 1 = 0x02; the other order would give 0x40.
    bitmapSet(true, map, 1);
    EXPECT_EQ(0x02, map[0]) << "tap v1 bitmaps run from the least significant bit";
    bitmapClear(true, map, 1);
    EXPECT_EQ(0, map[0]);

    // The footer of a new image validates through the bound names, and stops
    // validating when a byte under the checksum changes.
    TempDir dir{"vhd-exports"};
    const std::string path = dir.file("fixed.vhd");
    ASSERT_EQ(0, vhd_create(path.c_str(), 4ull << 20, HD_TYPE_FIXED, 0));
    vhd_image_context image{};
    ASSERT_EQ(0, vhd_open(&image, path.c_str(), VHD_OPEN_RDONLY));
    vhd_footer footer = image.footer;
    vhd_close(&image);
    EXPECT_EQ(footer.checksum, checksumFooter(&footer));
    EXPECT_EQ(0, validateFooter(&footer));
    // 4 MiB is 0x400000 and becomes 0x400200, so the byte sum rises by 2 while the stored checksum
    // stays.
    footer.curr_size += 512;
    EXPECT_EQ(-EINVAL, validateFooter(&footer));
}

}  // namespace
