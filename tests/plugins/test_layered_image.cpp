// The layered image's snapshot tree: snapshots keep their data while the
// current node is written, revert empties a node, commit writes a leaf into
// its parent, delete removes a leaf; the tree and every node's data come
// back when the image is opened again, and a damaged tree file is refused.
#include "support/temp_dir.h"
#include "common/result_codes.h"
#include "plugins/layered_image.h"
#include "platform/mapped_file.h"
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using TempDir = test_support::TempDir;

constexpr ULONGLONG kSize = 4 << 20;
constexpr ULONG kBlock = 4096;

LARGE_INTEGER At(uint64_t block)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(block * kBlock);
    return v;
}

std::vector<uint8_t> Pattern(unsigned seed)
{
    std::vector<uint8_t> out(kBlock);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed * 29 + i * 7);
    return out;
}

class LayeredImage : public ::testing::Test {
protected:
    void SetUp() override { Open(XIMAGE_OPTION_CREATE); }
    void Open(ULONG options)
    {
        image = std::make_unique<CXImage>(nullptr, nullptr, nullptr);
        ASSERT_EQ(0u, image->Initialize(path.c_str(), kSize, 0, options, nullptr));
        if (options & XIMAGE_OPTION_CREATE) {
            ASSERT_EQ(0u, image->ExpandSize(At(kSize / kBlock)));
        }
    }
    std::vector<uint8_t> Write(uint64_t block, unsigned seed)
    {
        std::vector<uint8_t> data = Pattern(seed);
        ULONG done = 0;
        EXPECT_EQ(0u, image->Write(At(block), kBlock, data.data(), &done, nullptr, 0, nullptr));
        return data;
    }
    std::vector<uint8_t> Read(uint64_t block)
    {
        std::vector<uint8_t> data(kBlock, 0xEE);
        ULONG done = 0;
        EXPECT_EQ(0u, image->Read(At(block), kBlock, data.data(), &done, nullptr, 0, nullptr));
        return data;
    }
    std::vector<uint8_t> NodeRead(CXImage* node, uint64_t block)
    {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(0, node->VirtualRead(At(block), kBlock, data.data(), 0));
        return data;
    }
    // The child of parent with that name.
    CXImage* Child(CXImage* parent, const char* name)
    {
        ULONG size = 0;
        if (parent->GetSnapshots(nullptr, &size) != 0) return nullptr;
        std::vector<_SNAPSHOT_INFO> list(size / sizeof(_SNAPSHOT_INFO));
        EXPECT_NE(0, parent->GetSnapshots(list.data(), &size));
        for (const _SNAPSHOT_INFO& info : list)
            if (std::string(info.Name) == name) return reinterpret_cast<CXImage*>(static_cast<uintptr_t>(info.Handle));
        return nullptr;
    }

    TempDir dir;
    std::string path = dir.file("layered.img");
    std::unique_ptr<CXImage> image;
};

TEST_F(LayeredImage, SnapshotWriteRevertGivesTheSnapshotsDataBack)
{
    const std::vector<uint8_t> before = Write(3, 1);
    ASSERT_EQ(0, image->CreateSnapshot("s1", "first", 1));
    CXImage* s1 = Child(image.get(), "s1");
    ASSERT_NE(nullptr, s1);
    EXPECT_EQ(s1, image->GetCurrentNode());
    EXPECT_EQ(before, Read(3));
    const std::vector<uint8_t> after = Write(3, 2);
    Write(200, 3);
    EXPECT_EQ(after, Read(3));
    EXPECT_EQ(before, NodeRead(image.get(), 3)) << "the base keeps the snapshot's data";

    ASSERT_EQ(0, s1->RevertSnapshot());
    EXPECT_EQ(before, Read(3));
    EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), Read(200));
    EXPECT_EQ(PELLARIX_ERR_UNKNOW, image->RevertSnapshot()) << "the base image has nothing to go back to";
}

// A snapshot link's view: the disk as the snapshot was taken, though the
// snapshot has been the node written since; writes through the view are
// its own, and neither the served disk nor a revert ever shows them. They
// last across a reopen and go with the snapshot.
TEST_F(LayeredImage, ASnapshotsViewIsTheDiskAsTakenWithItsOwnWrites)
{
    const std::vector<uint8_t> taken = Write(3, 1);
    ASSERT_EQ(0, image->CreateSnapshot("s1", "", 1));
    CXImage* s1 = Child(image.get(), "s1");
    ASSERT_NE(nullptr, s1);
    const std::vector<uint8_t> served = Write(3, 2);
    const auto viewRead = [&](uint64_t block) {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(0, s1->ReadView(At(block), kBlock, data.data()));
        return data;
    };
    EXPECT_EQ(taken, viewRead(3));
    EXPECT_EQ(served, Read(3));

    const std::vector<uint8_t> linked = Pattern(9);
    ASSERT_EQ(0, s1->WriteView(At(3), kBlock, linked.data()));
    EXPECT_EQ(linked, viewRead(3));
    EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), viewRead(4));
    EXPECT_EQ(served, Read(3)) << "the served disk is unchanged";
    EXPECT_EQ(served, NodeRead(s1, 3)) << "the snapshot's own data are unchanged";
    ASSERT_EQ(0, s1->RevertSnapshot());
    EXPECT_EQ(taken, Read(3)) << "a revert goes back to the disk as taken, without the view's writes";
    std::vector<uint8_t> root(kBlock);
    ASSERT_EQ(0, image->ReadView(At(3), kBlock, root.data()));
    EXPECT_EQ(taken, root) << "the base image's view is the base image";

    ASSERT_EQ(0u, image->Flush());
    image.reset();
    Open(0);
    s1 = Child(image.get(), "s1");
    ASSERT_NE(nullptr, s1);
    EXPECT_EQ(linked, viewRead(3));
    const std::string viewFile = path + ".snap1.link.cdp";
    struct stat st;
    ASSERT_EQ(0, stat(viewFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, image->DeleteNode(s1));
    EXPECT_NE(0, stat(viewFile.c_str(), &st)) << "the view's writes go with the snapshot";
}

// Each link has a view of its own (its layer named by the link's stored
// ID); a store made before that kept one shared layer, which the first link
// to open its view takes over whole. A link's deletion removes its layer
// only; the snapshot's deletion removes them all.
TEST_F(LayeredImage, EachLinkKeepsItsOwnWritesAndTheFirstTakesOverTheOldSharedLayer)
{
    const std::vector<uint8_t> taken = Write(3, 1);
    ASSERT_EQ(0, image->CreateSnapshot("s1", "", 0));
    const std::vector<uint8_t> old = Pattern(5);
    ASSERT_EQ(0, Child(image.get(), "s1")->WriteView(At(3), kBlock, old.data()));  // the shared layer
    const std::string shared = path + ".snap1.link.cdp", first = path + ".snap1.link7.cdp",
                      second = path + ".snap1.link8.cdp";
    ASSERT_TRUE(std::filesystem::exists(shared));
    ASSERT_EQ(0u, image->Flush());
    image.reset();
    Open(0);
    CXImage* s1 = Child(image.get(), "s1");
    ASSERT_NE(nullptr, s1);
    const auto viewRead = [&](uint32_t link, uint64_t block) {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(0, s1->ReadView(At(block), kBlock, data.data(), link));
        return data;
    };
    EXPECT_EQ(old, viewRead(7, 3)) << "the first link reads what was written before";
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(shared)) << "taken over, not copied";
    EXPECT_EQ(taken, viewRead(8, 3)) << "a second link reads the snapshot as taken";

    const std::vector<uint8_t> mine = Pattern(6), yours = Pattern(7);
    ASSERT_EQ(0, s1->WriteView(At(3), kBlock, mine.data(), 7));
    ASSERT_EQ(0, s1->WriteView(At(3), kBlock, yours.data(), 8));
    EXPECT_EQ(mine, viewRead(7, 3));
    EXPECT_EQ(yours, viewRead(8, 3));
    EXPECT_EQ(taken, NodeRead(image.get(), 3)) << "the snapshot's data are unchanged";

    ASSERT_EQ(0, s1->DropView(7));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(taken, viewRead(7, 3)) << "a dropped link's writes are gone";
    EXPECT_EQ(yours, viewRead(8, 3)) << "the other link keeps its own";
    ASSERT_EQ(0, image->DeleteNode(s1));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second)) << "every link's writes go with the snapshot";
}

TEST_F(LayeredImage, TreeOfSnapshotsSelectDeleteAndNames)
{
    const std::vector<uint8_t> base = Write(1, 1);
    ASSERT_EQ(0, image->CreateSnapshot("a", "", 1));
    CXImage* a = Child(image.get(), "a");
    const std::vector<uint8_t> inA = Write(1, 2);
    ASSERT_EQ(0, image->CreateSnapshot("b", "", 0));  // a second child of the base, not selected
    CXImage* b = Child(image.get(), "b");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(a, image->GetCurrentNode());
    EXPECT_EQ(RC_SNAPSHOT_NAME_EXISTS, a->CreateSnapshot("b", "", 1));
    EXPECT_EQ(RC_SNAPSHOT_NAME_EXISTS, a->CreateSnapshot("", "", 1));

    ASSERT_EQ(0, image->SetCurrentNode(b));
    EXPECT_EQ(base, Read(1));
    const std::vector<uint8_t> inB = Write(1, 3);
    ASSERT_EQ(0, image->SetCurrentNode(a));
    EXPECT_EQ(inA, Read(1));
    EXPECT_EQ(inB, NodeRead(b, 1));

    EXPECT_EQ(0, a->CanBeDeleted()) << "current, with a sibling";
    EXPECT_EQ(1, b->CanBeDeleted());
    EXPECT_EQ(0, a->CanBeCommited()) << "its parent has another child";
    ASSERT_EQ(0, image->DeleteNode(b));
    EXPECT_EQ(0, image->CheckNodeValid(b));
    EXPECT_EQ(nullptr, Child(image.get(), "b"));
    EXPECT_EQ(PELLARIX_ERR_UNKNOW, image->DeleteNode(b));

    _SNAPSHOT_INFO info{};
    snprintf(info.Name, sizeof info.Name, "renamed");
    snprintf(info.Desp, sizeof info.Desp, "after the upgrade");
    ASSERT_EQ(0, a->SetSnapshotInfo(&info));
    ASSERT_EQ(0, a->GetSnapshotInfo(&info));
    EXPECT_STREQ("renamed", info.Name);
    EXPECT_STREQ("after the upgrade", info.Desp);

    // Deleting the current leaf makes its parent current.
    ASSERT_EQ(0, image->DeleteNode(a));
    EXPECT_EQ(image.get(), image->GetCurrentNode());
    EXPECT_EQ(base, Read(1));
}

// Reads come through a mapping of the file. When someone else cuts the file
// short under it, a read of the lost part fails (its data are not zeros),
// twice over, instead of killing the process; a write there fails too, and
// leaves the file as short as it was rather than growing it with holes.
TEST_F(LayeredImage, AFileCutShortUnderTheImageFailsThereAndIsNotGrownBack)
{
    std::vector<uint8_t> written = Write(10, 7);
    EXPECT_EQ(written, Read(10));
    ASSERT_EQ(0, ::truncate(path.c_str(), 0));
    std::vector<uint8_t> data(kBlock, 0);
    ULONG done = 0;
    for (uint64_t block : {10, 11, 10}) {
        EXPECT_EQ(ULONG(kMediumFileCut), image->Read(At(block), kBlock, data.data(), &done, nullptr, 0, nullptr))
            << "block " << block;
        EXPECT_EQ(0u, done);
    }
    written = Pattern(8);
    EXPECT_EQ(ULONG(kMediumFileCut), image->Write(At(10), kBlock, written.data(), &done, nullptr, 0, nullptr));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0, st.st_size) << "the refused write did not grow the file";
}

TEST_F(LayeredImage, CommitWritesALeafIntoItsParent)
{
    Write(5, 1);
    ASSERT_EQ(0, image->CreateSnapshot("c", "", 1));
    CXImage* c = Child(image.get(), "c");
    ASSERT_EQ(1, c->CanBeCommited());
    const std::vector<uint8_t> changed = Write(5, 2);
    ASSERT_EQ(0, c->CommitSnapshot());
    EXPECT_EQ(image.get(), image->GetCurrentNode());
    EXPECT_EQ(0, image->CheckNodeValid(c));
    EXPECT_EQ(changed, NodeRead(image.get(), 5));
    EXPECT_EQ(PELLARIX_ERR_UNKNOW, image->CommitSnapshot());
    LARGE_INTEGER bigger = At(2 * kSize / kBlock);
    EXPECT_EQ(0u, image->ExpandSize(bigger)) << "no snapshots left: the image grows";
}

// A schedule's chain s1 -> s2 -> s3: deleting its oldest snapshot folds
// that layer into the base, and every snapshot left (and the served disk)
// reads as before, also after a reopen; a node with a sibling keeps its place.
TEST_F(LayeredImage, DeletingTheOldestOfAChainKeepsWhatTheOthersRead)
{
    Write(2, 1);
    ASSERT_EQ(0, image->CreateSnapshot("s1", "", 1));
    const std::vector<uint8_t> atS2 = Write(2, 2);
    Write(3, 9);
    ASSERT_EQ(0, image->GetCurrentNode()->CreateSnapshot("s2", "", 1));
    const std::vector<uint8_t> atS3 = Write(2, 3);
    ASSERT_EQ(0, image->GetCurrentNode()->CreateSnapshot("s3", "", 1));
    const std::vector<uint8_t> now = Write(2, 4);
    CXImage* s1 = Child(image.get(), "s1");
    CXImage* s2 = Child(s1, "s2");
    ASSERT_NE(nullptr, s2);
    const std::vector<uint8_t> block3 = NodeRead(s2, 3);

    ASSERT_EQ(1, s1->CanBeDeleted());
    ASSERT_EQ(0, image->DeleteNode(s1));
    EXPECT_EQ(0, image->CheckNodeValid(s1));
    for (int reopened = 0; reopened < 2; ++reopened) {
        SCOPED_TRACE(reopened ? "after a reopen" : "at once");
        s2 = Child(image.get(), "s2");
        ASSERT_NE(nullptr, s2) << "s2 is the base's child now";
        CXImage* s3 = Child(s2, "s3");
        ASSERT_NE(nullptr, s3);
        std::vector<uint8_t> view(kBlock);
        ASSERT_EQ(0, s2->ReadView(At(2), kBlock, view.data()));
        EXPECT_EQ(atS2, view) << "s2 reads the disk as it was taken";
        ASSERT_EQ(0, s3->ReadView(At(2), kBlock, view.data()));
        EXPECT_EQ(atS3, view);
        EXPECT_EQ(block3, NodeRead(s2, 3));
        EXPECT_EQ(now, Read(2));
        ASSERT_EQ(0u, image->Flush());
        image.reset();
        Open(0);
    }
    EXPECT_FALSE(std::ifstream(path + ".snap1.cdp").good()) << "the oldest layer's file is gone";

    // A node with a sibling is not folded: its parent's other child reads the
    // parent. A sibling taken without going to it, empty and childless, reads
    // what the deleted node's snapshot read: the deleted node's layer stays
    // under the sibling's name, and the sibling's own node goes.
    s2 = Child(image.get(), "s2");
    std::vector<uint8_t> asTaken(kBlock), s3AsTaken(kBlock);
    ASSERT_EQ(0, s2->ReadView(At(2), kBlock, asTaken.data()));
    ASSERT_EQ(0, Child(s2, "s3")->ReadView(At(2), kBlock, s3AsTaken.data()));
    ASSERT_EQ(0, image->CreateSnapshot("side", "taken by hand", 0));
    EXPECT_EQ(1, s2->CanBeDeleted());
    ASSERT_EQ(0, image->DeleteNode(s2));
    for (int reopened = 0; reopened < 2; ++reopened) {
        SCOPED_TRACE(reopened ? "after a reopen" : "at once");
        EXPECT_EQ(nullptr, Child(image.get(), "s2"));
        CXImage* side = Child(image.get(), "side");
        ASSERT_NE(nullptr, side);
        _SNAPSHOT_INFO info{};
        ASSERT_EQ(0, side->GetSnapshotInfo(&info));
        EXPECT_STREQ("taken by hand", info.Desp);
        std::vector<uint8_t> view(kBlock);
        ASSERT_EQ(0, side->ReadView(At(2), kBlock, view.data()));
        EXPECT_EQ(asTaken, view) << "the sibling still reads the base";
        CXImage* s3 = Child(side, "s3");
        ASSERT_NE(nullptr, s3) << "the deleted node's children stay under it";
        ASSERT_EQ(0, s3->ReadView(At(2), kBlock, view.data()));
        EXPECT_EQ(s3AsTaken, view);
        EXPECT_EQ(now, Read(2));
        ASSERT_EQ(0u, image->Flush());
        image.reset();
        Open(0);
    }
    int layers = 0;
    for (int n = 1; n < 8; ++n) layers += std::ifstream(path + ".snap" + std::to_string(n) + ".cdp").good() ? 1 : 0;
    EXPECT_EQ(2, layers) << "one layer file went with the deleted snapshot, the other with the sibling's node";

    // A sibling that holds data of its own is no stand-in: nothing is deleted.
    CXImage* side = Child(image.get(), "side");
    ASSERT_NE(nullptr, side);
    CXImage* s3 = Child(side, "s3");
    ASSERT_EQ(0, s3->CreateSnapshot("s4", "", 1));
    ASSERT_EQ(0, s3->CreateSnapshot("written", "", 0));
    CXImage* written = Child(s3, "written");
    ASSERT_EQ(0, image->SetCurrentNode(written));
    Write(5, 7);
    ASSERT_EQ(0, image->SetCurrentNode(Child(s3, "s4")));
    CXImage* s4 = Child(s3, "s4");
    ASSERT_EQ(0, s4->CreateSnapshot("s5", "", 1));
    EXPECT_EQ(0, s4->CanBeDeleted());
    EXPECT_EQ(PELLARIX_ERR_UNKNOW, s3->DeleteNode(s4));
    EXPECT_NE(nullptr, Child(s3, "s4"));
}

TEST_F(LayeredImage, TheTreeAndItsDataComeBackOnReopen)
{
    const std::vector<uint8_t> base = Write(7, 1);
    ASSERT_EQ(0, image->CreateSnapshot("keep", "kept across a restart", 1));
    const std::vector<uint8_t> inKeep = Write(7, 2);
    EXPECT_EQ(static_cast<ULONG>(RC_EXPAND_HAS_SNAPSHOTS), image->ExpandSize(At(2 * kSize / kBlock)));
    ASSERT_EQ(0u, image->Flush());
    image.reset();

    Open(0);
    CXImage* keep = Child(image.get(), "keep");
    ASSERT_NE(nullptr, keep);
    EXPECT_EQ(keep, image->GetCurrentNode());
    EXPECT_EQ(inKeep, Read(7));
    EXPECT_EQ(base, NodeRead(image.get(), 7));
    _SNAPSHOT_INFO info{};
    ASSERT_EQ(0, keep->GetSnapshotInfo(&info));
    EXPECT_STREQ("kept across a restart", info.Desp);
    image.reset();

    // A new image forgets the tree.
    Open(XIMAGE_OPTION_CREATE);
    EXPECT_EQ(image.get(), image->GetCurrentNode());
    EXPECT_EQ(nullptr, Child(image.get(), "keep"));
}

// A layer file as earlier versions wrote it, made here byte by byte: slots
// in the order blocks were first written, a block written into a second
// slot (the later one holds it), and a last slot cut short. It reads as
// before, and a new block goes over the slot cut short.
TEST_F(LayeredImage, ALayerFileWrittenBeforeReadsAsItDid)
{
    constexpr uint32_t kLayerBlock = 64 * 1024;
    const std::vector<uint8_t> base = Write(0, 1);
    ASSERT_EQ(0, image->CreateSnapshot("old", "", 1));
    image.reset();

    auto le = [](uint8_t* p, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::vector<uint8_t> file(4096, 0);
    memcpy(file.data(), "QVWSTOR1", 8);
    le(file.data() + 8, 1, 4);
    le(file.data() + 12, kLayerBlock, 4);
    le(file.data() + 16, kSize, 8);
    le(file.data() + 24, crc32c(file.data(), 24, CRC32C_START, nullptr), 4);
    auto slot = [&](uint64_t block, uint8_t fill, bool whole) {
        std::vector<uint8_t> bytes(kLayerBlock + 16, fill);
        le(bytes.data() + kLayerBlock, block, 8);
        le(bytes.data() + kLayerBlock + 8, 0x4B425756, 4);
        le(bytes.data() + kLayerBlock + 12, crc32c(bytes.data() + kLayerBlock, 12, CRC32C_START, nullptr), 4);
        file.insert(file.end(), bytes.begin(), whole ? bytes.end() : bytes.begin() + kLayerBlock / 2);
    };
    slot(3, 0xA3, true);
    slot(1, 0xB1, true);
    slot(3, 0xC3, true);
    slot(7, 0xD7, false);
    {
        std::ofstream out(path + ".snap1.cdp", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    auto blockOf = [](uint64_t layerBlock) { return layerBlock * kLayerBlock / kBlock; };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as written before" : "after a new block went over the slot cut short");
        Open(0);
        EXPECT_EQ(std::vector<uint8_t>(kBlock, 0xC3), Read(blockOf(3)));
        EXPECT_EQ(std::vector<uint8_t>(kBlock, 0xB1), Read(blockOf(1) + 2));
        EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), Read(blockOf(7))) << "the slot cut short holds nothing";
        EXPECT_EQ(base, Read(0));
        if (round == 0) {
            const std::vector<uint8_t> fresh = Write(blockOf(5), 9);
            EXPECT_EQ(fresh, Read(blockOf(5)));
            struct stat st {};
            ASSERT_EQ(0, ::stat((path + ".snap1.cdp").c_str(), &st));
            EXPECT_EQ(static_cast<off_t>(4096 + 4 * (kLayerBlock + 16)), st.st_size) << "written over the slot cut short";
        }
        image.reset();
    }
}

TEST_F(LayeredImage, ADamagedTreeIsRefused)
{
    ASSERT_EQ(0, image->CreateSnapshot("s", "", 1));
    image.reset();
    const char* damaged[] = {"not a tree\n", "QXTREE 1\ncurrent 7\n", "QXTREE 1\ncurrent 0\nnode 1 5 73 -\n",
                             "QXTREE 1\ncurrent 0\nnode 3 0 73 -\n", "QXTREE 1\ncurrent 1\nnode 1 0 zz -\n"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        std::ofstream(path + ".tree", std::ios::trunc) << text;
        CXImage again(nullptr, nullptr, nullptr);
        EXPECT_EQ(static_cast<ULONG>(-EINVAL), again.Initialize(path.c_str(), kSize, 0, 0, nullptr));
    }
}

}  // namespace

namespace {

// Blocks the file system gave the image file.
long long AllocatedBytes(const std::string& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<long long>(info.st_blocks) * 512 : -1;
}

class LayeredImageAllocation : public ::testing::TestWithParam<bool> {};

// A new image asked for without sparse files owns all its blocks at once;
// a sparse one owns next to none.
TEST_P(LayeredImageAllocation, NewImageIsSparseOnlyWhenAskedFor)
{
    const bool sparse = GetParam();
    TempDir dir;
    std::string file = dir.file("alloc.img");
    CXImage image(nullptr, nullptr, nullptr);
    ULONG options = XIMAGE_OPTION_CREATE | (sparse ? XIMAGE_OPTION_SPARSE : 0);
    ASSERT_EQ(0u, image.Initialize(file.c_str(), kSize, 0, options, nullptr));
    ASSERT_EQ(0u, image.ExpandSize(At(kSize / kBlock)));
    EXPECT_EQ(kSize, image.GetSize());
    if (sparse)
        EXPECT_LT(AllocatedBytes(file), static_cast<long long>(kSize / 2));
    else
        EXPECT_GE(AllocatedBytes(file), static_cast<long long>(kSize));
}

INSTANTIATE_TEST_SUITE_P(Files, LayeredImageAllocation, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sparse" : "Allocated"; });

// A snapshot of a 64 MiB image takes space for what was written after it:
// nothing when nothing was, nothing when the whole disk was written again
// as it was (a scheduled snapshot's copy), one layer block for a change.
TEST(LayeredImageSpace, ASnapshotTakesSpaceOnlyForWhatChangedAfterIt)
{
    constexpr ULONGLONG kDisk = 64ull << 20;
    constexpr ULONG kPiece = 1 << 20;
    constexpr long long kMiB = 1 << 20;
    TempDir dir;
    const std::string file = dir.file("space.img");
    CXImage image(nullptr, nullptr, nullptr);
    ASSERT_EQ(0u, image.Initialize(file.c_str(), kDisk, 0, XIMAGE_OPTION_CREATE, nullptr));
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(kDisk);
    ASSERT_EQ(0u, image.ExpandSize(size));
    auto piece = [](uint64_t at, unsigned seed) {
        std::vector<uint8_t> out(kPiece);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + (at + i) / 4096 * 13 + i);
        return out;
    };
    auto writeAll = [&](unsigned seed) {
        for (uint64_t at = 0; at < kDisk; at += kPiece) {
            std::vector<uint8_t> data = piece(at, seed);
            LARGE_INTEGER offset;
            offset.QuadPart = static_cast<LONGLONG>(at);
            ULONG done = 0;
            ASSERT_EQ(0u, image.Write(offset, kPiece, data.data(), &done, nullptr, 0, nullptr));
        }
    };
    writeAll(1);
    ASSERT_EQ(0, image.CreateSnapshot("first", "", 1));
    CXImage* first = image.GetCurrentNode();
    const std::string layer = file + ".snap1.cdp";
    EXPECT_LT(AllocatedBytes(layer), kMiB) << "nothing written after it";
    EXPECT_LT(first->SpaceUsed(), static_cast<ULONGLONG>(kMiB));

    writeAll(1);
    EXPECT_LT(AllocatedBytes(layer), kMiB) << "the disk written again as it was";

    std::vector<uint8_t> changed(4096, 0x5A);
    LARGE_INTEGER at;
    at.QuadPart = 40 * kMiB + 8192;
    ULONG done = 0;
    ASSERT_EQ(0u, image.Write(at, 4096, changed.data(), &done, nullptr, 0, nullptr));
    EXPECT_GE(first->SpaceUsed(), 64u * 1024);
    EXPECT_LT(first->SpaceUsed(), static_cast<ULONGLONG>(kMiB));
    EXPECT_EQ(0u, image.SpaceUsed()) << "the base image is no snapshot";

    // The current node reads the change over the disk as written; the base
    // image is the snapshot as taken.
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(0u, image.Read(at, 4096, got.data(), &done, nullptr, 0, nullptr));
    EXPECT_EQ(changed, got);
    std::vector<uint8_t> whole(kPiece);
    at.QuadPart = 40 * kMiB;
    ASSERT_EQ(0, image.VirtualRead(at, kPiece, whole.data(), 0));
    EXPECT_EQ(piece(40 * kMiB, 1), whole);
    ASSERT_EQ(0u, image.Read(at, kPiece, whole.data(), &done, nullptr, 0, nullptr));
    std::vector<uint8_t> expected = piece(40 * kMiB, 1);
    std::copy(changed.begin(), changed.end(), expected.begin() + 8192);
    EXPECT_EQ(expected, whole);
}

}  // namespace
