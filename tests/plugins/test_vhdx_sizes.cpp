// The sizes a VHDX image is made or grown to: beyond the format's 64 TiB
// the answer is "out of range" (told in words with the limit), beyond what
// the image's block table covers it is the table's code, and a size that is
// no size at all is not valid.
#include "plugins/vhdx_image.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

constexpr uint64_t kMi = 1024 * 1024;
constexpr uint64_t kGi = 1024 * kMi;
constexpr uint64_t kTi = 1024 * kGi;

struct SizeCase {
    const char* name;
    uint64_t size;
    int created;  // MVhdX_Create's answer
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class VhdxMadeAtSize : public ::testing::TestWithParam<SizeCase> {
protected:
    test_support::TempDir dir{"vhdxsizes"};
};

TEST_P(VhdxMadeAtSize, IsMadeOrRefusedWithTheCodeOfWhyAndLeavesNoImage)
{
    const SizeCase& c = GetParam();
    const std::string path = dir.file("disk.vhdx");
    CVhdxImage* image = nullptr;
    EXPECT_EQ(c.created, MVhdX_Create(&image, path.c_str(), c.size, 3, 0));
    if (c.created != 0) {
        EXPECT_EQ(image, nullptr);
        return;
    }
    ASSERT_NE(image, nullptr);
    LARGE_INTEGER size;
    ASSERT_EQ(0, MVhdX_GetSize(image, &size));
    EXPECT_EQ(c.size, static_cast<uint64_t>(size.QuadPart));
    MVhdX_Close(image);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VhdxMadeAtSize,
                         ::testing::Values(SizeCase{"OneSector", 512, 0},
                                           SizeCase{"TheFormatsLimit", VHDX_MAX_DISK_SIZE, 0},
                                           SizeCase{"OneSectorBeyondTheLimit", VHDX_MAX_DISK_SIZE + 512, -ERANGE},
                                           SizeCase{"NineHundredFiftyThreeTiB", 953 * kTi, -ERANGE},
                                           SizeCase{"Nothing", 0, -EINVAL},
                                           SizeCase{"NotWholeSectors", 64 * kMi + 100, -EINVAL}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A small image made here grows as far as its block table reaches (one MiB
// of entries: 4064 GiB in 32 MiB blocks), and no further.
TEST(VhdxGrowth, ReachesItsTableThenTheFormatsLimit)
{
    test_support::TempDir dir("vhdxgrowth");
    const std::string path = dir.file("disk.vhdx");
    CVhdxImage* image = nullptr;
    ASSERT_EQ(0, MVhdX_Create(&image, path.c_str(), 64 * kMi, 3, 0));
    EXPECT_EQ(-ERANGE, MVhdX_SetSize(image, VHDX_MAX_DISK_SIZE + 512));
    EXPECT_EQ(VHDX_RC_NOT_ADDRESSABLE, MVhdX_SetSize(image, 4065 * kGi));
    EXPECT_EQ(0, MVhdX_SetSize(image, 4064 * kGi));
    LARGE_INTEGER size;
    ASSERT_EQ(0, MVhdX_GetSize(image, &size));
    EXPECT_EQ(4064 * kGi, static_cast<uint64_t>(size.QuadPart));
    MVhdX_Close(image);
}

}  // namespace
