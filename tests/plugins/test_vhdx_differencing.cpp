// Differencing VHDX images: a child names its parent by a relative path and
// the parent's data write GUID. Reads fall through to the parent where the
// child holds nothing (whole blocks, or sectors by the chunk's sector
// bitmap); writes land in the child only; the parent file never changes.
// The children are made here from plain images, the parent locator and the
// has-parent flag written in by the layout's rules.
#include "plugins/vhdx_format.h"
#include "plugins/vhdx_image.h"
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

constexpr uint64_t kMi = 1024 * 1024;
constexpr uint64_t kDisk = 64 * kMi;
constexpr uint64_t kLocatorAt = 256 * 1024;  // within the metadata region, past the items made here

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> At(int fd, uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    EXPECT_EQ(static_cast<ssize_t>(length), pread(fd, out.data(), length, static_cast<off_t>(offset)));
    return out;
}

void Put(int fd, uint64_t offset, const std::vector<uint8_t>& data)
{
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
}

// The GUID's text form from its stored bytes.
std::string GuidText(const Guid& g)
{
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        snprintf(hex, sizeof hex, "%02X", g.b[order[i]]);
        out += hex;
    }
    return out;
}

// The current header's data write GUID.
Guid DataWriteGuid(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    Guid best{};
    uint64_t sequence = 0;
    for (uint64_t at : {kHeader1, kHeader2}) {
        std::vector<uint8_t> h = At(fd, at, kHeaderBytes);
        if (Le32(h.data()) != kSigHead || Le32(h.data() + kHdrChecksum) != Checksum(h.data(), h.size(), kHdrChecksum))
            continue;
        if (Le64(h.data() + kHdrSequence) >= sequence) {
            sequence = Le64(h.data() + kHdrSequence);
            best = GuidAt(h.data() + kHdrDataWrite);
        }
    }
    close(fd);
    return best;
}

std::vector<uint8_t> Utf16(const std::string& text)
{
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// Where a region of the file starts (from the first region table).
uint64_t RegionAt(int fd, const Guid& region)
{
    std::vector<uint8_t> t = At(fd, kRegion1, kRegionBytes);
    for (uint32_t i = 0; i < Le32(t.data() + 8); ++i)
        if (GuidAt(t.data() + 16 + i * 32) == region) return Le64(t.data() + 16 + i * 32 + 16);
    ADD_FAILURE() << "no such region";
    return 0;
}

// Turns the plain image at child into a differencing image of the parent
// at relative (from the child's folder) with that data write GUID.
void MakeChild(const std::string& child, const std::string& relative, const Guid& linkage)
{
    const int fd = open(child.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t metadata = RegionAt(fd, kMetadataRegion);
    std::vector<uint8_t> table = At(fd, metadata, 64 * 1024);
    const uint16_t count = Le16(table.data() + 10);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t* e = table.data() + 32 + i * 32;
        if (GuidAt(e) == kFileParameters) {
            std::vector<uint8_t> flags = At(fd, metadata + Le32(e + 16) + 4, 4);
            PutLe32(flags.data(), Le32(flags.data()) | 2);
            Put(fd, metadata + Le32(e + 16) + 4, flags);
        }
    }
    // The locator: type, reserved, count, then (key offset, value offset,
    // key length, value length) per entry and the UTF-16 texts.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"parent_linkage", "{" + GuidText(linkage) + "}"}, {"relative_path", relative}};
    std::vector<uint8_t> locator(20 + entries.size() * 12);
    memcpy(locator.data(), kVhdxLocatorType.b, 16);
    PutLe16(locator.data() + 18, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::vector<uint8_t> key = Utf16(entries[i].first), value = Utf16(entries[i].second);
        uint8_t* e = locator.data() + 20 + i * 12;
        PutLe32(e, static_cast<uint32_t>(locator.size()));
        PutLe16(e + 8, static_cast<uint16_t>(key.size()));
        locator.insert(locator.end(), key.begin(), key.end());
        e = locator.data() + 20 + i * 12;
        PutLe32(e + 4, static_cast<uint32_t>(locator.size()));
        PutLe16(e + 10, static_cast<uint16_t>(value.size()));
        locator.insert(locator.end(), value.begin(), value.end());
    }
    Put(fd, metadata + kLocatorAt, locator);
    uint8_t* e = table.data() + 32 + count * 32;
    memcpy(e, kParentLocator.b, 16);
    PutLe32(e + 16, static_cast<uint32_t>(kLocatorAt));
    PutLe32(e + 20, static_cast<uint32_t>(locator.size()));
    PutLe32(e + 24, 4);  // required
    PutLe16(table.data() + 10, static_cast<uint16_t>(count + 1));
    Put(fd, metadata, table);
    close(fd);
}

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
