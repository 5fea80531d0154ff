// The snapshot tree through the exported functions: creation, listing,
// current node, revert, rename, deletion and reopening from metadata.
#include "vhd/vhd_exports.h"
#include "vhd/vhd_image.h"
#include "support/file_checks.h"
#include "vhd_test_util.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <atomic>
#include <thread>

namespace {

constexpr uint64_t MiB = 1ull << 20;

// A file that cannot be opened gives an empty string, so a missing metadata file shows up as text
// not found.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too. It matches
// plain text: "<Snapshot" would also count a longer tag that begins that way.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Snapshots : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and disk calls dir.file(), so dir
    // has to stay first.
    TempDir dir{"snapshots"};
    std::string disk = dir.file("disk.vhd");
    // The fixture owns this handle and TearDown closes it. A test that closes it itself must set
    // it to null, or it would be closed twice.
    CVhdFile* root = nullptr;

    void SetUp() override { ASSERT_EQ(0, Morv_Vhd_Create(&root, disk.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0)); }
    void TearDown() override
    {
        if (root != nullptr)
            Morv_Vhd_Close(root);
    }

    // Afterwards the tree is what the metadata on disk says. Node handles from before belong to
    // the closed tree, so tests fetch them again through Children() or Current(). If the open
    // fails, only this helper returns early.
    void Reopen()
    {
        Morv_Vhd_Close(root);
        root = nullptr;
        ASSERT_EQ(0, Morv_Vhd_Open(&root, disk.c_str()));
    }

    // The first call passes no buffer and only learns the size in bytes; the second fills the
    // records and must return 1. Node 0 stands for the top of the tree, and a node without
    // children gives an empty vector.
    std::vector<_SNAPSHOT_INFO> Children(MHANDLE node)
    {
        uint32_t size = 0;
        Morv_Vhd_GetSnapshots(root, node, nullptr, &size);
        std::vector<_SNAPSHOT_INFO> out(size / sizeof(_SNAPSHOT_INFO));
        if (size != 0) {
            EXPECT_EQ(1, Morv_Vhd_GetSnapshots(root, node, out.data(), &size));
        }
        return out;
    }

    // Offsets must be multiples of 512, as the library refuses others with -2. A whole 4096 bytes
    // are written, so two offsets closer than that would overlap.
    void WriteByte(uint64_t offset, uint8_t byte)
    {
        std::vector<uint8_t> data(4096, byte);
        uint32_t done = 0;
        ASSERT_EQ(0, Morv_Vhd_Write(root, data.data(), offset, 4096, &done));
    }

    // Only the first of the 4096 bytes is returned. The 0xEE filling keeps a read that delivered
    // nothing from looking like a zero, and the check is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    uint8_t ReadByte(uint64_t offset)
    {
        std::vector<uint8_t> data(4096, 0xEE);
        uint32_t done = 0;
        EXPECT_EQ(0, Morv_Vhd_Read(root, data.data(), offset, 4096, &done));
        return data[0];
    }

    // The return code is ignored on purpose: with no snapshot current the call returns -1 and
    // still stores the root's handle, which is the root pointer itself.
    MHANDLE Current()
    {
        MHANDLE h = 0;
        Morv_Vhd_GetCurrentSnapshot(root, &h);
        return h;
    }
};

TEST_F(Snapshots, FreshImageAnswers)
{
    uint32_t size = 0;
    // An empty list is a success: the return is 1 and the size is 0, even without a buffer.
    EXPECT_EQ(1, Morv_Vhd_GetSnapshots(root, 0, nullptr, &size));
    EXPECT_EQ(0u, size);
    MHANDLE h = 0;
    EXPECT_EQ(-1, Morv_Vhd_GetCurrentSnapshot(root, &h));
    EXPECT_EQ(reinterpret_cast<MHANDLE>(root), h);
    EXPECT_EQ(-1, Morv_Vhd_SetCurrentSnapshot(root, reinterpret_cast<MHANDLE>(root)));
    // An empty name gets -153, the same code as a name already in use.
    EXPECT_EQ(-153, Morv_Vhd_CreateSnapshot(root, 0, "", "", 0));
    EXPECT_EQ(-1, Morv_Vhd_RevertToSnapshot(root));
    std::vector<uint8_t> data(4096, 1);
    uint32_t done = 7;
    // Neither 1000 nor 100 is a multiple of 512, so both calls are refused. The counter keeps its
    // 7, so it says nothing after a refused call.
    EXPECT_EQ(-2, Morv_Vhd_Write(root, data.data(), 1000, 4096, &done));
    EXPECT_EQ(-2, Morv_Vhd_Read(root, data.data(), 100, 512, &done));
    EXPECT_EQ(7u, done);
    _SNAPSHOT_INFO info{};
    EXPECT_EQ(-1, Morv_Vhd_GetSnapshot(root, 0x1234, &info));
    EXPECT_EQ(-1, Morv_Vhd_DeleteSnapshot(root, 0x1234));
}

TEST_F(Snapshots, TwoSnapshotsSurviveReopen)
{
    // Only the current node (0) or a descendant can be named, so both are
    // taken while the root is current and the first is selected after.
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "first", "one", 0));
    ASSERT_EQ(-1, Morv_Vhd_CreateSnapshot(root, reinterpret_cast<MHANDLE>(root), "second", "two", 0));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "second", "two", 0));
    ASSERT_EQ(0, Morv_Vhd_SetCurrentSnapshot(root, Children(0)[0].Handle));
    // The current node is now "first", yet the name of its sibling is still refused, so uniqueness
    // is not limited to the children of one node.
    EXPECT_EQ(-153, Morv_Vhd_CreateSnapshot(root, 0, "second", "", 0));
    EXPECT_TRUE(std::filesystem::exists(dir.file("disk000.rhd")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("disk001.rhd")));
    std::string xml = Slurp(dir.file("disk.xml"));
    EXPECT_EQ(2u, Count(xml, "<Snapshot"));
    EXPECT_NE(std::string::npos, xml.find("CurrentSnapshot=\"first\""));
    // 1064 bytes hold one record and the tree has two, so the call returns 0 and raises size to
    // the 2128 bytes needed.
    uint32_t size = 1064;
    std::vector<_SNAPSHOT_INFO> small(1);
    EXPECT_EQ(0, Morv_Vhd_GetSnapshots(root, 0, small.data(), &size));
    EXPECT_EQ(2128u, size);
    Reopen();
    auto kids = Children(0);
    ASSERT_EQ(2u, kids.size());
    EXPECT_STREQ("first", kids[0].Name);
    EXPECT_STREQ("two", kids[1].Desp);
    EXPECT_EQ(kids[0].Handle, Current());
}

TEST_F(Snapshots, RevertDiscardsWritesSinceSnapshot)
{
    WriteByte(0, 0x11);
    WriteByte(4 * MiB, 0x22);
    // The last argument 1 makes the new snapshot current, so later writes go to its layer. Offset
    // 0 then reads 0x33 from that layer, while 4 MiB, not written since, still comes from the
    // parent as 0x22.
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "s1", "", 1));
    WriteByte(0, 0x33);
    EXPECT_EQ(0x33, ReadByte(0));
    EXPECT_EQ(0x22, ReadByte(4 * MiB));
    ASSERT_EQ(0, Morv_Vhd_RevertToSnapshot(root));
    EXPECT_EQ(0x11, ReadByte(0));
    EXPECT_EQ(0x22, ReadByte(4 * MiB));
    // This block was never written in any layer, so it reads as zeros and not as data of a
    // neighbour.
    EXPECT_EQ(0, ReadByte(2 * MiB));
}

TEST_F(Snapshots, NestedSnapshotRecordedBesideItsParent)
{
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "a", "", 1));
    MHANDLE a = Current();
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, a, "b", "", 1));
    // The record of a child is kept in the metadata file next to its parent's image: b is listed
    // in disk000.xml because a lives in disk000.rhd. A reopen therefore has to follow the chain of
    // files.
    EXPECT_NE(std::string::npos, Slurp(dir.file("disk000.xml")).find("Name=\"b\""));
    WriteByte(8192, 0x44);
    Reopen();
    EXPECT_EQ(0x44, ReadByte(8192));
    auto top = Children(0);
    ASSERT_EQ(1u, top.size());
    auto nested = Children(top[0].Handle);
    ASSERT_EQ(1u, nested.size());
    EXPECT_EQ(nested[0].Handle, Current());
}

TEST_F(Snapshots, ExistingSnapshotFileIsSkipped)
{
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the snapshot looks for a free number.
    std::ofstream(dir.file("disk000.rhd")) << "left over";
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "x", "", 0));
    EXPECT_NE(std::string::npos, Slurp(dir.file("disk.xml")).find("disk001.rhd"));
}

TEST_F(Snapshots, DeleteAndCanBeDeleted)
{
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "only", "", 1));
    MHANDLE only = Current();
    int can = -1;
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, only, &can));
    EXPECT_EQ(1, can);
    // Deleting the current snapshot is allowed here because it has neither children nor siblings;
    // the root becomes current again, and the metadata records that as an empty CurrentSnapshot.
    ASSERT_EQ(0, Morv_Vhd_DeleteSnapshot(root, only));
    EXPECT_EQ(reinterpret_cast<MHANDLE>(root), Current());
    EXPECT_FALSE(std::filesystem::exists(dir.file("disk000.rhd")));
    // The handle is stale by now and must be answered with -1, like any unknown one.
    EXPECT_EQ(-1, Morv_Vhd_DeleteSnapshot(root, only));
    EXPECT_NE(std::string::npos, Slurp(dir.file("disk.xml")).find("CurrentSnapshot=\"\""));

    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "c1", "", 0));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "c2", "", 0));
    auto kids = Children(0);
    ASSERT_EQ(2u, kids.size());
    MHANDLE c1 = kids[0].Handle;
    ASSERT_EQ(0, Morv_Vhd_SetCurrentSnapshot(root, c1));
    // Unlike "only" above, c1 is current and has a sibling, and this time the answer is 0. c2 is a
    // leaf that is not current and may go.
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, c1, &can));
    EXPECT_EQ(0, can);
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, kids[1].Handle, &can));
    EXPECT_EQ(1, can);
    EXPECT_EQ(-1, Morv_Vhd_CanBeDeleted(root, reinterpret_cast<MHANDLE>(root), &can));
    // can held 1 from the call before, so the 0 shows that it is cleared even when the call fails.
    EXPECT_EQ(0, can);
}

// The oldest of a chain (a schedule's) goes with its file; every snapshot
// under it reads as before, also after a reopen, and the served data stays.
TEST_F(Snapshots, DeletingANodeWithChildrenKeepsWhatTheOthersRead)
{
    // Offset 0 ends up different in each layer: 0xA1 in the root, 0xB2 in p's and 0xC3 in q's,
    // with 0xB3 at 4 MiB in p's alone. Deleting p must lose neither 0xB2 nor 0xB3, since q was
    // taken on top of them.
    WriteByte(0, 0xA1);
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "p", "", 1));
    MHANDLE p = Current();
    WriteByte(0, 0xB2);
    WriteByte(4 * MiB, 0xB3);
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, p, "q", "", 1));
    WriteByte(0, 0xC3);
    int can = 0;
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, p, &can));
    EXPECT_EQ(1, can);
    ASSERT_EQ(0, Morv_Vhd_DeleteSnapshot(root, p));
    // The first pass checks the tree in memory and ends with a reopen, so the second checks the
    // same facts as loaded from the metadata.
    for (int reopened = 0; reopened < 2; ++reopened) {
        SCOPED_TRACE(reopened ? "after a reopen" : "at once");
        auto kids = Children(0);
        ASSERT_EQ(1u, kids.size());
        EXPECT_STREQ("q", kids[0].Name);
        EXPECT_EQ(kids[0].Handle, Current()) << "the current node stays";
        EXPECT_EQ(0xC3, ReadByte(0));
        MHANDLE asTaken = 0;
        char file[512];
        // q's own layer already holds the 0xC3 written after it was taken. The view hands back the
        // node to read for the state at the time of the snapshot.
        ASSERT_EQ(0, Morv_Vhd_GetSnapshotView(root, kids[0].Handle, &asTaken, file, sizeof file));
        std::vector<uint8_t> data(4096);
        uint32_t done = 0;
        ASSERT_EQ(0, Morv_Vhd_ReadSnapshot(root, asTaken, data.data(), 0, 4096, &done));
        EXPECT_EQ(0xB2, data[0]) << "q reads the disk as it was taken";
        ASSERT_EQ(0, Morv_Vhd_ReadSnapshot(root, asTaken, data.data(), 4 * MiB, 4096, &done));
        EXPECT_EQ(0xB3, data[0]);
        Reopen();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("disk000.rhd"))) << "the deleted snapshot's file is gone";
    EXPECT_TRUE(std::filesystem::exists(dir.file("disk001.rhd")));

    // A node whose parent is current is not folded: the served data would change.
    MHANDLE q = Children(0)[0].Handle;
    // This builds the chain q, r, t and then goes back to q, so r has a child and its parent is
    // current. The refused delete must leave both links in place, which the two child counts
    // check.
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, q, "r", "", 1));
    const MHANDLE r = Current();
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, r, "t", "", 1));
    ASSERT_EQ(0, Morv_Vhd_SetCurrentSnapshot(root, q));
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, r, &can));
    EXPECT_EQ(0, can);
    EXPECT_NE(0, Morv_Vhd_DeleteSnapshot(root, r));
    EXPECT_EQ(1u, Children(q).size());
    EXPECT_EQ(1u, Children(r).size());
}

// A snapshot taken without going to it shares its parent with the chain: the
// chain's oldest then goes by taking that snapshot's name, which read the
// same data; a sibling with data of its own is no stand-in.
TEST_F(Snapshots, DeletingANodeBesideAnEmptySnapshotTakesItsName)
{
    WriteByte(0, 0xA1);
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "by hand", "taken by hand", 0));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "s1", "", 1));
    MHANDLE s1 = Current();
    WriteByte(0, 0xB2);
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, s1, "s2", "", 1));
    WriteByte(0, 0xC3);
    // s1 cannot be folded into the root, because "by hand" still needs the 0xA1 there. Instead
    // s1's data stays in a node that now carries the name "by hand", and s2 remains below it.
    ASSERT_EQ(0, Morv_Vhd_DeleteSnapshot(root, s1));
    for (int reopened = 0; reopened < 2; ++reopened) {
        SCOPED_TRACE(reopened ? "after a reopen" : "at once");
        auto kids = Children(0);
        ASSERT_EQ(1u, kids.size());
        EXPECT_STREQ("by hand", kids[0].Name);
        EXPECT_STREQ("taken by hand", kids[0].Desp);
        std::vector<uint8_t> data(4096);
        uint32_t done = 0;
        ASSERT_EQ(0, Morv_Vhd_ReadSnapshot(root, reinterpret_cast<MHANDLE>(root), data.data(), 0, 4096, &done));
        EXPECT_EQ(0xA1, data[0]) << "the snapshot taken by hand reads as it was taken";
        auto under = Children(kids[0].Handle);
        ASSERT_EQ(1u, under.size());
        EXPECT_STREQ("s2", under[0].Name);
        // A node's own data is the state its children were taken from, so s2 as taken is read
        // through its parent: 0xB2. In the same way "by hand" as taken is read through the root
        // above.
        ASSERT_EQ(0, Morv_Vhd_ReadSnapshot(root, kids[0].Handle, data.data(), 0, 4096, &done));
        EXPECT_EQ(0xB2, data[0]) << "s2 reads as it was taken";
        EXPECT_EQ(0xC3, ReadByte(0));
        Reopen();
    }
    // Three snapshots made three files and one must be gone. The sum leaves open which of them was
    // removed.
    EXPECT_EQ(2, static_cast<int>(std::filesystem::exists(dir.file("disk000.rhd"))) +
                     static_cast<int>(std::filesystem::exists(dir.file("disk001.rhd"))) +
                     static_cast<int>(std::filesystem::exists(dir.file("disk002.rhd"))));

    MHANDLE byHand = Children(0)[0].Handle;
    MHANDLE s2 = Children(byHand)[0].Handle;
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, s2, "s3", "", 1));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, s2, "written", "", 0));
    MHANDLE written = 0;
    // The handle is looked up by name, so the test does not depend on the order in which siblings
    // are listed.
    for (const _SNAPSHOT_INFO& info : Children(s2))
        if (std::string(info.Name) == "written") written = info.Handle;
    const MHANDLE s3 = Current();
    // Writing 0xD4 while "written" is current gives that sibling data of its own. Going back to s3
    // before s4 is taken puts s4 under s3, so s3 has both a child and a sibling that cannot lend
    // it its name.
    ASSERT_EQ(0, Morv_Vhd_SetCurrentSnapshot(root, written));
    WriteByte(0, 0xD4);
    ASSERT_EQ(0, Morv_Vhd_SetCurrentSnapshot(root, s3));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, s3, "s4", "", 1));
    // can starts at 1 so that the 0 expected below has to come from the call.
    int can = 1;
    ASSERT_EQ(0, Morv_Vhd_CanBeDeleted(root, s3, &can));
    EXPECT_EQ(0, can);
    EXPECT_NE(0, Morv_Vhd_DeleteSnapshot(root, s3));
    EXPECT_EQ(1u, Children(s3).size());
}

// A whole copy written again over a snapshot takes a block only where the
// data changed, and the snapshot's own file starts small.
TEST_F(Snapshots, AWriteThatChangesNothingTakesNoBlock)
{
    std::vector<uint8_t> disk(8 * MiB);
    // i * 7 alone repeats every 256 bytes; adding i / 4096 makes each 4096-byte page differ from
    // the one before it.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    uint32_t done = 0;
    ASSERT_EQ(0, Morv_Vhd_Write(root, disk.data(), 0, static_cast<uint32_t>(disk.size()), &done));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "s", "", 1));
    const auto before = std::filesystem::file_size(dir.file("disk000.rhd"));
    EXPECT_LT(before, 64u * 1024) << "a new snapshot's table covers the disk, not a reserve for growing";
    // Only one byte differs from what the parent holds, so of the eight 1 MiB writes below just
    // the one at 5 MiB changes anything.
    disk[5 * MiB] ^= 0xFF;
    for (size_t at = 0; at < disk.size(); at += MiB)
        ASSERT_EQ(0, Morv_Vhd_Write(root, disk.data() + at, at, MiB, &done));
    const auto after = std::filesystem::file_size(dir.file("disk000.rhd"));
    // The limit is one 2 MiB block plus 64 KiB of slack, so a second allocated block would break
    // it. The sizes are unsigned: a file that shrank would wrap to a huge number and fail as well.
    EXPECT_LE(after - before, 2 * MiB + 64 * 1024) << "one block for the one changed byte";
    std::vector<uint8_t> back(disk.size());
    ASSERT_EQ(0, Morv_Vhd_Read(root, back.data(), 0, static_cast<uint32_t>(back.size()), &done));
    EXPECT_TRUE(back == disk);
}

TEST_F(Snapshots, RenamingTheCurrentNodeKeepsItCurrent)
{
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "other", "", 0));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "old", "d", 1));
    _SNAPSHOT_INFO info{};
    ASSERT_EQ(0, Morv_Vhd_GetSnapshot(root, Current(), &info));
    strcpy(info.Name, "other");
    // The name belongs to a sibling, so the rename is refused; the same record with a free name is
    // accepted right after.
    EXPECT_EQ(-153, Morv_Vhd_SetSnapshot(root, Current(), &info));
    strcpy(info.Name, "new");
    strcpy(info.Desp, "renamed");
    ASSERT_EQ(0, Morv_Vhd_SetSnapshot(root, Current(), &info));
    Reopen();
    // The metadata names the current node by its name, so a rename has to change that entry
    // together with the record. If it lagged behind, the reopen would find an unknown current node
    // and be refused.
    ASSERT_EQ(0, Morv_Vhd_GetSnapshot(root, Current(), &info));
    EXPECT_STREQ("new", info.Name);
    EXPECT_STREQ("renamed", info.Desp);
}

TEST_F(Snapshots, CreateOverExistingImageForgetsTree)
{
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "gone", "", 1));
    Morv_Vhd_Close(root);
    root = nullptr;
    ASSERT_EQ(0, Morv_Vhd_Create(&root, disk.c_str(), 8 * MiB, HD_TYPE_DYNAMIC, 0));
    EXPECT_EQ(0u, Children(0).size());
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "next", "", 0));
    // The new image starts with an empty tree, but disk000.rhd of the old one still occupies its
    // number, so the next layer becomes disk001.rhd.
    EXPECT_NE(std::string::npos, Slurp(dir.file("disk.xml")).find("disk001.rhd"));
}

// Metadata naming images elsewhere, the image itself, or an unknown current
// node is refused.
TEST_F(Snapshots, CraftedMetadataIsRefused)
{
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "s", "", 1));
    Morv_Vhd_Close(root);
    root = nullptr;
    // Beside this test's folder, not in it.
    std::filesystem::path own(dir.path());
    // The name is derived from this test's own folder to avoid clashes in the shared parent. The
    // file is a valid image, so only its place can be the reason for refusing it, and it is
    // removed by hand at the end.
    std::string outside = (own.parent_path() / (own.filename().string() + "-outside.vhd")).string();
    ASSERT_EQ(0, vhd_create(outside.c_str(), MiB, HD_TYPE_DYNAMIC, 0));
    std::string good = Slurp(dir.file("disk.xml"));
    std::string snap = dir.file("disk000.rhd");
    struct { const char* what; std::string from, to; } cases[] = {
        {"image outside the folder", snap, outside},
        {"the root itself", snap, disk},
        {"missing image", snap, dir.file("nothere.rhd")},
        {"unknown current", "CurrentSnapshot=\"s\"", "CurrentSnapshot=\"zz\""},
    };
    for (auto& c : cases) {
        std::string xml = good;
        size_t at = xml.find(c.from);
        // Without this check a text that is not in the metadata would leave the file unchanged and
        // the case would test nothing. Each case starts again from the good text, so only one
        // thing is wrong at a time.
        ASSERT_NE(std::string::npos, at) << c.what;
        xml.replace(at, c.from.size(), c.to);
        std::ofstream(dir.file("disk.xml")) << xml;
        CVhdFile* r = nullptr;
        EXPECT_EQ(-152, Morv_Vhd_Open(&r, disk.c_str())) << c.what;
        EXPECT_EQ(nullptr, r);
    }
    // Opening with the original text again shows that the edits caused the refusals and that the
    // failed opens did no harm to the images. It also gives TearDown a handle to close.
    std::ofstream(dir.file("disk.xml")) << good;
    ASSERT_EQ(0, Morv_Vhd_Open(&root, disk.c_str()));
    std::filesystem::remove(outside);
}

// Every layer made here is the server's from the moment it exists: another
// process is refused the new image, a snapshot layer (made current or not)
// and a layer made again by a revert.
TEST_F(Snapshots, EveryLayerMadeHereIsHeldAgainstAnotherProcess)
{
    EXPECT_TRUE(test_support::LockRefused(disk, F_WRLCK));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "kept", "", 0));
    ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, "current", "", 1));
    std::vector<std::string> layers;
    // The layers are found by their extension, so the test does not rely on how they are numbered.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".rhd") layers.push_back(entry.path().string());
    ASSERT_EQ(layers.size(), 2u);
    for (const std::string& layer : layers) EXPECT_TRUE(test_support::LockRefused(layer, F_WRLCK)) << layer;
    // The revert makes the current layer again, and a lock held on the earlier file would not
    // cover a new one, so both layers are probed once more.
    ASSERT_EQ(0, Morv_Vhd_RevertToSnapshot(root));
    for (const std::string& layer : layers)
        EXPECT_TRUE(test_support::LockRefused(layer, F_WRLCK)) << layer << " after the revert";
    Morv_Vhd_Close(root);
    root = nullptr;
    // Once the root is closed the same probe succeeds, which shows that the refusals came from
    // this handle.
    for (const std::string& layer : layers) EXPECT_FALSE(test_support::LockRefused(layer, F_WRLCK)) << layer << " once closed";
}

}  // namespace

namespace {

// Reads and writes from two threads while the tree changes under them:
// every call completes and sees a consistent node (no use of a destroyed
// node); counts are fixed, nothing is timed.
TEST_F(Snapshots, IoDuringTreeChanges)
{
    std::atomic<int> failures{0};
    // Each worker cycles through eight 8192-byte slots, a window of 64 KiB, and the two windows
    // start 3 MiB apart, so they never overlap. The data read back is not compared, because a
    // revert may discard it between the write and the read; only the return codes count.
    auto worker = [&](uint64_t base, uint8_t byte) {
        std::vector<uint8_t> data(8192, byte), back(8192);
        for (int i = 0; i < 60; ++i) {
            uint32_t done = 0;
            uint64_t at = base + static_cast<uint64_t>(i % 8) * 8192;
            if (Morv_Vhd_Write(root, data.data(), at, 8192, &done) != 0 ||
                Morv_Vhd_Read(root, back.data(), at, 8192, &done) != 0)
                ++failures;
        }
    };
    std::thread a(worker, 0, 0x5A), b(worker, 3 * MiB, 0xA5);
    // Parent 0 means the current node and each snapshot becomes current, so the chain grows six
    // deep. The reverts at i = 1, 3 and 5 replace the layer the workers are writing to.
    for (int i = 0; i < 6; ++i) {
        std::string name = "t" + std::to_string(i);
        ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, name.c_str(), "", 1));
        if (i % 2 == 1) {
            ASSERT_EQ(0, Morv_Vhd_RevertToSnapshot(root));
        }
    }
    // Both threads use root, so they must have ended before TearDown closes it, and only then is
    // the failure count final.
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace

// Names and descriptions come back from the tree's records byte for byte:
// line breaks, control bytes and UTF-8 text alike.
TEST_F(Snapshots, NamesAndDescriptionsComeBackExactlyAfterAReopen)
{
    struct Case {
        const char* name;
        const char* description;
    };
    // These are texts that XML handling tends to alter: a parser turns carriage returns into line
    // feeds, XML 1.0 does not allow most control bytes, and text that already looks like an entity
    // must not be decoded once too often.
    const Case cases[] = {
        {"line\r\nbreak", "first line\r\nsecond\rthird\nfourth"},
        {"ctl\x03\x01\x1f", "bell\x07 escape\x1b tab\t"},
        {"caf\xc3\xa9 \xe2\x82\xac", "na\xc3\xafve \xf0\x9f\x93\xb8 snapshot"},
        {"amp&lt;<\"'>", "&#x03; stays text"},
    };
    // Each snapshot is taken under the current one and becomes current, so the four form a chain
    // and their records are spread over several metadata files.
    for (const Case& c : cases) ASSERT_EQ(0, Morv_Vhd_CreateSnapshot(root, 0, c.name, c.description, 1)) << c.name;
    Reopen();
    std::vector<std::pair<std::string, std::string>> found;
    // Every level has exactly one child, so following the first one visits the snapshots in the
    // order they were made and stops at the leaf.
    for (MHANDLE node = 0;;) {
        auto kids = Children(node);
        if (kids.empty()) break;
        found.emplace_back(kids[0].Name, kids[0].Desp);
        node = kids[0].Handle;
    }
    // This has to be fatal: the loop below uses the index of found for cases too, and a longer
    // list would read past its end.
    ASSERT_EQ(std::size(cases), found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(cases[i].name, found[i].first);
        EXPECT_EQ(cases[i].description, found[i].second);
    }
}
