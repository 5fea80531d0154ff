// The snapshot tree of a VHDX image: snapshots hold the disk as it was,
// reverting drops what was written since, the tree and the data of every
// snapshot survive closing and reopening the image, and the tree's rules
// (names, deletion of leaves only, no growth while snapshots exist) hold.
#include "common/result_codes.h"
#include "plugins/vhdx_image.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMi = 1024 * 1024;
constexpr uint32_t kBlock = 64 * 1024;
constexpr MHANDLE kBase = ~0ull;

std::vector<uint8_t> Pattern(unsigned seed)
{
    std::vector<uint8_t> out(kBlock);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed * 29 + i * 7 + (i >> 9));
    return out;
}

class VhdxSnapshots : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, MVhdX_Create(&image, path.c_str(), 32 * kMi, 3, 0)); }
    void TearDown() override
    {
        if (image != nullptr) MVhdX_Close(image);
    }
    std::vector<uint8_t> Write(uint64_t block, unsigned seed)
    {
        std::vector<uint8_t> data = Pattern(seed);
        uint32_t done = 0;
        EXPECT_EQ(0, MVhdX_Write(image, data.data(), block * kBlock, kBlock, &done));
        return data;
    }
    std::vector<uint8_t> Read(uint64_t block)
    {
        std::vector<uint8_t> data(kBlock, 0xEE);
        uint32_t done = 0;
        EXPECT_EQ(0, MVhdX_Read(image, data.data(), block * kBlock, kBlock, &done));
        return data;
    }
    void Reopen()
    {
        ASSERT_EQ(0, MVhdX_Close(image));
        image = nullptr;
        ASSERT_EQ(0, MVhdX_Open(&image, path.c_str()));
    }
    // The children of parent, by name.
    std::vector<_SNAPSHOT_INFO> Children(MHANDLE parent)
    {
        ULONG bytes = 0;
        int rc = MVhdX_GetSnapshots(image, parent, nullptr, &bytes);
        if (rc != 0) {
            EXPECT_EQ(0u, bytes);
            return {};
        }
        std::vector<_SNAPSHOT_INFO> out(bytes / sizeof(_SNAPSHOT_INFO));
        EXPECT_GT(MVhdX_GetSnapshots(image, parent, out.data(), &bytes), 0);
        return out;
    }
    MHANDLE Current()
    {
        MHANDLE handle = 0;
        EXPECT_EQ(0, MVhdX_GetCurrentSnapshot(image, &handle));
        return handle;
    }

    test_support::TempDir dir;
    std::string path = dir.file("disk.vhdx");
    CVhdxImage* image = nullptr;
};

// Write, snapshot, write, revert: the disk reads as at the snapshot, the
// base image keeps its own data, and all of it survives a reopen.
TEST_F(VhdxSnapshots, RevertGoesBackToTheSnapshotMomentAcrossAReopen)
{
    const std::vector<uint8_t> before = Write(2, 1);
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, kBase, "s1", "first", 1));
    const std::vector<_SNAPSHOT_INFO> top = Children(0);
    ASSERT_EQ(1u, top.size());
    EXPECT_STREQ("s1", top[0].Name);
    EXPECT_EQ(top[0].Handle, Current());

    const std::vector<uint8_t> after = Write(2, 2);
    Write(40, 3);  // a block the snapshot's parent never held
    EXPECT_EQ(after, Read(2));
    Reopen();
    EXPECT_EQ(after, Read(2));
    const MHANDLE s1 = Children(0).at(0).Handle;
    EXPECT_EQ(s1, Current());

    ASSERT_EQ(0, MVhdX_RevertToSnapshot(image));
    EXPECT_EQ(before, Read(2));
    EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), Read(40));
    Reopen();
    EXPECT_EQ(before, Read(2));
    EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), Read(40));

    // Writes under the snapshot never reach the base image.
    Write(2, 4);
    ASSERT_EQ(0, MVhdX_SetCurrentSnapshot(image, kBase));
    EXPECT_EQ(before, Read(2));
}

// A tree two deep: lists per parent, info read and changed, leaves and a
// chain's middle deleted (never the base), unknown handles refused, names
// unique.
TEST_F(VhdxSnapshots, TreeRulesHold)
{
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, kBase, "a", "", 0));
    const MHANDLE a = Children(0).at(0).Handle;
    EXPECT_EQ(RC_SNAPSHOT_NAME_EXISTS, MVhdX_CreateSnapshot(image, a, "a", "", 0));
    EXPECT_EQ(RC_UNKNOWN_HANDLE, MVhdX_CreateSnapshot(image, 0xBAD0ull, "x", "", 0));
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, a, "b", "", 1));
    const std::vector<_SNAPSHOT_INFO> under = Children(a);
    ASSERT_EQ(1u, under.size());
    const MHANDLE b = under[0].Handle;
    EXPECT_EQ(b, Current());

    // A chain's middle (its parent's only child, with one child) may go: its
    // layer is folded into its parent, so what remains reads as before.
    ULONG deletable = 9;
    ASSERT_EQ(0, MVhdX_CanBeDeleted(image, a, &deletable));
    EXPECT_EQ(1u, deletable);
    ASSERT_EQ(0, MVhdX_CanBeDeleted(image, b, &deletable));
    EXPECT_EQ(1u, deletable);
    EXPECT_EQ(RC_UNKNOWN_HANDLE, MVhdX_CanBeDeleted(image, 0xBAD0ull, &deletable));
    EXPECT_NE(0, MVhdX_DeleteSnapshot(image, kBase));

    _SNAPSHOT_INFO info{};
    ASSERT_EQ(0, MVhdX_GetSnapshot(image, b, &info));
    EXPECT_STREQ("b", info.Name);
    snprintf(info.Name, sizeof info.Name, "renamed");
    snprintf(info.Desp, sizeof info.Desp, "new words");
    ASSERT_EQ(0, MVhdX_SetSnapshot(image, b, &info));
    Reopen();
    const MHANDLE a2 = Children(0).at(0).Handle;
    const std::vector<_SNAPSHOT_INFO> again = Children(a2);
    ASSERT_EQ(1u, again.size());
    EXPECT_STREQ("renamed", again[0].Name);
    EXPECT_STREQ("new words", again[0].Desp);

    // Deleting the current leaf makes its parent current.
    ASSERT_EQ(0, MVhdX_DeleteSnapshot(image, again[0].Handle));
    EXPECT_EQ(a2, Current());
    EXPECT_TRUE(Children(a2).empty());
}

// A snapshot's layer cut short (or emptied) after a flush made its blocks
// whole: the image does not open, rather than read the blocks written
// since the snapshot as they were before it.
TEST_F(VhdxSnapshots, ALayerCutShortAfterAFlushKeepsTheImageFromOpening)
{
    Write(0, 1);
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, 0, "s", "", 1));
    Write(0, 2);
    Write(7, 3);
    ASSERT_EQ(0, MVhdX_Flush(image));
    ASSERT_EQ(0, MVhdX_Close(image));
    image = nullptr;
    const std::string layer = path + ".snap1.cdp";
    struct stat st;
    ASSERT_EQ(0, ::stat(layer.c_str(), &st));
    for (off_t cut : {st.st_size - 1, off_t(4096), off_t(0)}) {
        ASSERT_EQ(0, ::truncate(layer.c_str(), cut));
        EXPECT_EQ(-ENODATA, MVhdX_Open(&image, path.c_str())) << "the layer cut to " << cut << " bytes";
        if (image != nullptr) MVhdX_Close(image);
        image = nullptr;
    }
    // A header that does not check is a damaged layer, said as such.
    const std::string garbage(8192, 'X');
    FILE* out = std::fopen(layer.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(garbage.size(), std::fwrite(garbage.data(), 1, garbage.size(), out));
    std::fclose(out);
    EXPECT_EQ(-EINVAL, MVhdX_Open(&image, path.c_str()));
}

// The disk keeps its size while snapshots exist; a new image forgets the
// old tree.
TEST_F(VhdxSnapshots, GrowthWaitsForTheTreeAndANewImageForgetsIt)
{
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, 0, "s", "", 1));
    EXPECT_EQ(RC_EXPAND_HAS_SNAPSHOTS, MVhdX_SetSize(image, 64 * kMi));
    ASSERT_EQ(0, MVhdX_DeleteSnapshot(image, Current()));
    ASSERT_EQ(0, MVhdX_SetSize(image, 64 * kMi));
    ASSERT_EQ(0, MVhdX_CreateSnapshot(image, 0, "s", "", 1));
    ASSERT_EQ(0, MVhdX_Close(image));
    image = nullptr;
    ASSERT_EQ(0, MVhdX_Create(&image, path.c_str(), 32 * kMi, 3, 0));
    EXPECT_TRUE(Children(0).empty());
}

}  // namespace
