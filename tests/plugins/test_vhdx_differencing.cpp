// Differencing VHDX images: a child names its parent by a relative path and
// the parent's data write GUID. Reads fall through to the parent where the
// child holds nothing (whole blocks, or sectors by the chunk's sector
// bitmap); writes land in the child only; the parent file never changes.
// The children are made here from plain images, the parent locator and the
// has-parent flag written in by the layout's rules.
#include "plugins/vhdx_format.h"
#include "plugins/vhdx_image.h"
#include "plugins/vhdx_test_child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vhdx;
using namespace vhdx_test;

constexpr uint64_t kMi = 1024 * 1024;
constexpr uint64_t kDisk = 64 * kMi;

std::vector<uint8_t> Pattern(size_t length, unsigned seed)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed * 13 + i * 5 + (i >> 10));
    return out;
}

class VhdxDifferencing : public ::testing::Test {
protected:
    void SetUp() override
    {
        CVhdxImage* image = nullptr;
        ASSERT_EQ(0, MVhdX_Create(&image, parent.c_str(), kDisk, 3, 0));
        expected.assign(kDisk, 0);
        WriteInto(image, 0, Pattern(2 * kMi, 1));
        WriteInto(image, 40 * kMi, Pattern(kMi, 2));
        ASSERT_EQ(0, MVhdX_Close(image));
        ASSERT_EQ(0, MVhdX_Create(&image, child.c_str(), kDisk, 3, 0));
        ASSERT_EQ(0, MVhdX_Close(image));
        parentBytes = ReadFile(parent);
    }
    void TearDown() override
    {
        if (image != nullptr) MVhdX_Close(image);
    }
    void WriteInto(CVhdxImage* target, uint64_t offset, const std::vector<uint8_t>& data)
    {
        uint32_t done = 0;
        ASSERT_EQ(0, MVhdX_Write(target, data.data(), offset, static_cast<uint32_t>(data.size()), &done));
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(offset));
    }
    void ExpectDisk()
    {
        std::vector<uint8_t> all(kDisk);
        uint32_t done = 0;
        ASSERT_EQ(0, MVhdX_Read(image, all.data(), 0, static_cast<uint32_t>(kDisk), &done));
        EXPECT_TRUE(all == expected) << "the child reads other data than expected";
    }

    test_support::TempDir dir;
    std::string parent = dir.file("parent.vhdx");
    std::string child = dir.file("child.vhdx");
    std::string parentBytes;
    std::vector<uint8_t> expected;
    CVhdxImage* image = nullptr;
};

// Reads fall through; writes inside blocks the parent holds and blocks it
// does not land in the child, across a reopen; the parent stays as it was.
TEST_F(VhdxDifferencing, ReadsFallThroughAndWritesStayInTheChild)
{
    ASSERT_NO_FATAL_FAILURE(MakeChild(child, ".\\parent.vhdx", DataWriteGuid(parent)));
    ASSERT_EQ(0, MVhdX_Open(&image, child.c_str()));
    ExpectDisk();
    WriteInto(image, kMi + 4096, Pattern(8192, 3));  // inside the parent's data
    WriteInto(image, 50 * kMi, Pattern(4096, 4));    // a block only the child holds
    ExpectDisk();
    ASSERT_EQ(0, MVhdX_Close(image));
    image = nullptr;
    ASSERT_EQ(0, MVhdX_Open(&image, child.c_str()));
    ExpectDisk();
    EXPECT_EQ(-EINVAL, MVhdX_SetSize(image, 2 * kDisk));
    EXPECT_TRUE(ReadFile(parent) == parentBytes) << "the parent changed";
}

// A block the child holds in part: the sectors its bitmap marks come from
// the child, the others from the parent; a write makes the block whole.
TEST_F(VhdxDifferencing, SectorBitmapChoosesTheSourcePerSector)
{
    ASSERT_NO_FATAL_FAILURE(MakeChild(child, "parent.vhdx", DataWriteGuid(parent)));
    {
        const int fd = open(child.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint64_t bat = RegionAt(fd, kBatRegion);
        const uint64_t end = (static_cast<uint64_t>(lseek(fd, 0, SEEK_END)) + kMi - 1) / kMi * kMi;
        // Block 0 at the end of the file holding 0x77, the chunk's bitmap
        // after it with the first 8 sectors present.
        Put(fd, end, std::vector<uint8_t>(32 * kMi, 0x77));
        std::vector<uint8_t> bitmap(kMi, 0);
        bitmap[0] = 0xFF;
        Put(fd, end + 32 * kMi, bitmap);
        const uint64_t chunkRatio = (uint64_t(1) << 23) * 512 / (32 * kMi);
        std::vector<uint8_t> entry(8);
        PutLe64(entry.data(), end | kBlockPartiallyPresent);
        Put(fd, bat, entry);
        PutLe64(entry.data(), (end + 32 * kMi) | 6);
        Put(fd, bat + chunkRatio * 8, entry);
        close(fd);
    }
    std::fill(expected.begin(), expected.begin() + 4096, 0x77);
    ASSERT_EQ(0, MVhdX_Open(&image, child.c_str()));
    ExpectDisk();
    WriteInto(image, 3 * kMi, Pattern(4096, 5));
    ExpectDisk();
    ASSERT_EQ(0, MVhdX_Close(image));
    image = nullptr;
    ASSERT_EQ(0, MVhdX_Open(&image, child.c_str()));
    ExpectDisk();
    EXPECT_TRUE(ReadFile(parent) == parentBytes) << "the parent changed";
}

// Opening the parent for writing (as serving it does) keeps its children
// valid; its first write gives it a new data write GUID, and the children
// made on the old data are refused from then on.
TEST_F(VhdxDifferencing, ParentKeepsItsChildrenUntilItsDataChange)
{
    ASSERT_NO_FATAL_FAILURE(MakeChild(child, "parent.vhdx", DataWriteGuid(parent)));
    CVhdxImage* served = nullptr;
    ASSERT_EQ(0, MVhdX_Open(&served, parent.c_str()));
    std::vector<uint8_t> some(4096);
    uint32_t done = 0;
    ASSERT_EQ(0, MVhdX_Read(served, some.data(), 0, 4096, &done));
    ASSERT_EQ(0, MVhdX_Close(served));
    ASSERT_EQ(0, MVhdX_Open(&image, child.c_str())) << "opened and read, the parent's data are the same";
    ExpectDisk();
    ASSERT_EQ(0, MVhdX_Close(image));
    image = nullptr;

    ASSERT_EQ(0, MVhdX_Open(&served, parent.c_str()));
    WriteInto(served, 0, Pattern(4096, 9));
    ASSERT_EQ(0, MVhdX_Close(served));
    EXPECT_EQ(-EINVAL, MVhdX_Open(&image, child.c_str())) << "the parent's data changed";
    image = nullptr;
}

// A parent that is missing, changed since (another data write GUID), or
// named by an absolute path refuses the child.
TEST_F(VhdxDifferencing, AChildWithoutItsParentIsRefused)
{
    Guid other = DataWriteGuid(parent);
    other.b[0] ^= 1;
    struct Case {
        const char* relative;
        Guid linkage;
        int expected;
    };
    for (const Case& c : {Case{"gone.vhdx", DataWriteGuid(parent), -ENOENT}, Case{"parent.vhdx", other, -EINVAL},
                          Case{"/tmp/parent.vhdx", DataWriteGuid(parent), -EINVAL}}) {
        ASSERT_EQ(0, MVhdX_Create(&image, child.c_str(), kDisk, 3, 0));
        ASSERT_EQ(0, MVhdX_Close(image));
        image = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeChild(child, c.relative, c.linkage));
        EXPECT_EQ(c.expected, MVhdX_Open(&image, child.c_str())) << c.relative;
        image = nullptr;
    }
}

}  // namespace
