// Snapshots of a target: a disk target on a new VHD image in a private
// folder takes snapshots, lists, describes, selects, reverts and deletes
// them, with its data checked through the target's block interface and its
// files read by qemu-img; the answers of names, handles and media that take
// no snapshots; and snapshot calls racing a disable.
#include "target_test_support.h"
#include "vhd_test_util.h"

#include "common/result_codes.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using target_test::FakeServer;

constexpr LONGLONG kDiskBytes = 8ll << 20;
constexpr ULONG kBlock = 4096;
constexpr MHANDLE kBase = 0;  // the parent that stands for the base image

// The byte offset of a block.
LARGE_INTEGER At(ULONG block) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(block) * kBlock;
    return offset;
}

_ISCSI_TARGET VhdRecord(const std::string& path) {
    _ISCSI_TARGET record = target_test::MemoryTargetRecord("iqn.2026-01.test.snapshots:vhd", kDiskBytes);
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
    strncpy(record.FileName, path.c_str(), sizeof record.FileName - 1);
    record.Params.ImageFile.CreateNew = 1;
    return record;
}

class TargetSnapshotsTest : public target_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        _ISCSI_TARGET record = VhdRecord(dir.file("disk.vhd"));
        target = std::make_unique<CISCSITarget>(&server, &record, nullptr);
        ASSERT_EQ(target->EnableTarget(), 0);
    }
    void TearDown() override {
        target.reset();
        StoreTest::TearDown();
    }

    // Writes a block of the seed's pattern at the block number; the data.
    std::vector<uint8_t> Write(ULONG block, uint32_t seed) {
        std::vector<uint8_t> data = target_test::Pattern(kBlock, seed);
        EXPECT_EQ(target->VirtualWrite(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    }
    std::vector<uint8_t> Read(ULONG block) {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(target->VirtualRead(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    }

    // Creates a snapshot (parent 0: of the current node) and answers its
    // handle, found in the tree by name.
    MHANDLE Create(MHANDLE parent, const char* name, ULONG goTo, const char* description = "") {
        EXPECT_EQ(target->CreateSnapshot(parent, name, description, goTo), 0) << name;
        std::vector<MHANDLE> pending{kBase};
        while (!pending.empty()) {
            const MHANDLE node = pending.back();
            pending.pop_back();
            for (const _SNAPSHOT_INFO& info : Children(node)) {
                if (strcmp(info.Name, name) == 0) return info.Handle;
                pending.push_back(info.Handle);
            }
        }
        ADD_FAILURE() << name << " is not in the tree";
        return 0;
    }

    // The two calls a caller makes: the size, then the records.
    std::vector<_SNAPSHOT_INFO> Children(MHANDLE parent) {
        ULONG size = 0;
        int rc = target->GetSnapshots(parent, nullptr, &size);
        if (size == 0) {
            EXPECT_EQ(rc, 0);
            return {};
        }
        EXPECT_EQ(rc, RC_BUFFER_TOO_SMALL);
        std::vector<_SNAPSHOT_INFO> list(size / sizeof(_SNAPSHOT_INFO));
        EXPECT_EQ(target->GetSnapshots(parent, list.data(), &size), 0);
        EXPECT_EQ(size, list.size() * sizeof(_SNAPSHOT_INFO));
        return list;
    }

    MHANDLE Current() {
        MHANDLE current = 0;
        target->GetCurrentSnapshot(&current);
        return current;
    }

    FakeServer server;
    std::unique_ptr<CISCSITarget> target;
};

TEST_F(TargetSnapshotsTest, RevertingTheCurrentSnapshotBringsItsDataBack) {
    const std::vector<uint8_t> before = Write(3, 1);
    const MHANDLE snap = Create(kBase, "before-upgrade", 1, "taken before the upgrade");
    EXPECT_EQ(Current(), snap);
    EXPECT_EQ(Read(3), before) << "a new snapshot starts with its parent's data";

    const std::vector<uint8_t> after = Write(3, 2);
    Write(100, 3);
    EXPECT_EQ(Read(3), after);

    EXPECT_EQ(target->RevertToSnapshot(snap), 0);
    EXPECT_EQ(Read(3), before);
    EXPECT_EQ(Read(100), std::vector<uint8_t>(kBlock, 0)) << "blocks first written after the snapshot are gone";
    EXPECT_EQ(Current(), snap) << "reverting keeps the snapshot current";

    _SNAPSHOT_INFO info{};
    ASSERT_EQ(target->GetSnapshot(snap, &info), 0);
    EXPECT_EQ(info.Handle, snap);
    EXPECT_STREQ(info.Name, "before-upgrade");
    EXPECT_STREQ(info.Desp, "taken before the upgrade");
    EXPECT_TRUE(std::filesystem::exists(dir.file("disk000.rhd")));
}

TEST_F(TargetSnapshotsTest, RevertingAnotherSnapshotFirstOnlySelectsIt) {
    // Two snapshots of the base image, each written while current.
    const MHANDLE first = Create(kBase, "first", 0);
    const MHANDLE second = Create(kBase, "second", 0);
    ASSERT_EQ(target->SetCurrentSnapshot(first), 0);
    const std::vector<uint8_t> inFirst = Write(7, 11);
    ASSERT_EQ(target->SetCurrentSnapshot(second), 0);
    const std::vector<uint8_t> inSecond = Write(7, 12);
    // Snapshot links: a snapshot that is not current is found by name and
    // read as it was taken, not as written while it was current.
    MHANDLE found = 0;
    ASSERT_EQ(target->GetSnapshotByName("first", &found), 0);
    EXPECT_EQ(found, first);
    std::vector<uint8_t> seen(kBlock);
    ASSERT_EQ(target->ReadSnapshot(first, At(7), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, std::vector<uint8_t>(kBlock, 0));

    EXPECT_EQ(target->RevertToSnapshot(first), 0);
    EXPECT_EQ(Current(), first);
    EXPECT_EQ(Read(7), inFirst) << "selected, not emptied";
    EXPECT_EQ(target->RevertToSnapshot(first), 0);
    EXPECT_EQ(Read(7), std::vector<uint8_t>(kBlock, 0)) << "the second call empties it";

    EXPECT_EQ(target->SetCurrentSnapshot(second), 0);
    EXPECT_EQ(Read(7), inSecond) << "the other snapshot kept its data";
}

// A snapshot link's view of a VHD snapshot taken the console's way (made
// current): the disk as taken, never the live data; its writes go to a
// layer of its own beside the snapshot's image, kept across a restart and
// removed with the snapshot, and the served disk never sees them.
TEST_F(TargetSnapshotsTest, ASnapshotLinkReadsTheSnapshotAsTakenAndKeepsItsWritesApart) {
    const std::vector<uint8_t> taken = Write(2, 41);
    const MHANDLE snap = Create(kBase, "s1", 1);
    const std::vector<uint8_t> live = Write(2, 42);
    std::vector<uint8_t> seen(kBlock);
    ASSERT_EQ(target->ReadSnapshot(snap, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, taken);

    std::vector<uint8_t> linked = target_test::Pattern(kBlock, 43);
    ASSERT_EQ(target->WriteSnapshot(snap, At(2), kBlock, linked.data()), 0);
    ASSERT_EQ(target->ReadSnapshot(snap, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, linked);
    ASSERT_EQ(target->ReadSnapshot(snap, At(3), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, std::vector<uint8_t>(kBlock, 0)) << "the rest of the copied block is the snapshot's";
    EXPECT_EQ(Read(2), live) << "the served disk is unchanged";
    ASSERT_EQ(target->RevertToSnapshot(snap), 0);
    EXPECT_EQ(Read(2), taken) << "a revert does not bring the link's writes in";

    _ISCSI_TARGET record = VhdRecord(dir.file("disk.vhd"));
    record.Params.ImageFile.CreateNew = 0;
    target.reset();
    target = std::make_unique<CISCSITarget>(&server, &record, nullptr);
    ASSERT_EQ(target->EnableTarget(), 0);
    MHANDLE reopened = 0;
    ASSERT_EQ(target->GetSnapshotByName("s1", &reopened), 0);
    ASSERT_EQ(target->ReadSnapshot(reopened, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, linked) << "the link's writes last across a restart";
    const std::string layer = dir.file("disk000.rhd.link.cdp");
    EXPECT_TRUE(std::filesystem::exists(layer));
    ASSERT_EQ(target->DeleteSnapshot(reopened), 0);
    EXPECT_FALSE(std::filesystem::exists(layer)) << "the link's writes go with the snapshot";
}

TEST_F(TargetSnapshotsTest, RevertByNameRevertsTheNamedSnapshotOnly) {
    const MHANDLE kept = Create(kBase, "kept", 0);
    const MHANDLE other = Create(kBase, "other", 0);
    ASSERT_EQ(target->SetCurrentSnapshot(kept), 0);
    const std::vector<uint8_t> inKept = Write(5, 21);
    ASSERT_EQ(target->SetCurrentSnapshot(other), 0);
    const std::vector<uint8_t> inOther = Write(5, 22);

    // "kept" is not current: it is selected and the current one's data stay.
    EXPECT_EQ(target->RevertToSnapshot("kept"), 0);
    EXPECT_EQ(Current(), kept);
    EXPECT_EQ(Read(5), inKept);
    EXPECT_EQ(target->RevertToSnapshot("nonexistent"), RC_NO_SNAPSHOT_OF_NAME);
    EXPECT_EQ(target->RevertToSnapshot(""), RC_NO_SNAPSHOT_OF_NAME);
    EXPECT_EQ(Current(), kept);
    EXPECT_EQ(target->RevertToSnapshot("kept"), 0);
    EXPECT_EQ(Read(5), std::vector<uint8_t>(kBlock, 0));
    ASSERT_EQ(target->SetCurrentSnapshot(other), 0);
    EXPECT_EQ(Read(5), inOther);
}

TEST_F(TargetSnapshotsTest, ListsTheTreeByParentAndCountsIt) {
    const MHANDLE a = Create(kBase, "a", 0);
    const MHANDLE b = Create(kBase, "b", 1);
    const MHANDLE c = Create(b, "c", 0);

    std::vector<_SNAPSHOT_INFO> top = Children(kBase);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].Handle, a);
    EXPECT_EQ(top[1].Handle, b);
    ASSERT_EQ(Children(b).size(), 1u);
    EXPECT_EQ(Children(b)[0].Handle, c);
    EXPECT_TRUE(Children(c).empty());

    // A buffer of one record is short for two: the size needed, nothing written.
    _SNAPSHOT_INFO one{};
    one.Handle = 77;
    ULONG size = sizeof one;
    EXPECT_EQ(target->GetSnapshots(kBase, &one, &size), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(_SNAPSHOT_INFO));
    EXPECT_EQ(one.Handle, 77u);

    ULONG count = 0;
    EXPECT_EQ(target->GetSnapshotCount(&count), 0);
    EXPECT_EQ(count, 3u);
    size = 0;
    EXPECT_EQ(target->GetSnapshots(0xBADull, nullptr, &size), -1) << "an unknown parent is no empty list";
}

TEST_F(TargetSnapshotsTest, StatusOfEachSnapshot) {
    const MHANDLE parent = Create(kBase, "parent", 0);
    const MHANDLE child = Create(parent, "child", 0);
    const MHANDLE sibling = Create(kBase, "sibling", 0);
    struct Case {
        const char* what;
        MHANDLE handle;
        BOOL deletable, revertible, active;
    };
    // The base image is current: still every status read answers 0. A node
    // with a child goes where an empty snapshot beside it takes its place.
    for (const Case& c : {Case{"with a child, beside an empty snapshot", parent, 1, 0, 0}, Case{"leaf", child, 1, 1, 0},
                          Case{"sibling, not current", sibling, 1, 1, 0}}) {
        SCOPED_TRACE(c.what);
        _SNAPSHOT_STAT stat;
        memset(&stat, 0xFF, sizeof stat);
        ASSERT_EQ(target->GetSnapshotStat(c.handle, &stat), 0);
        EXPECT_EQ(stat.CanBeDeleted, c.deletable);
        EXPECT_EQ(stat.CanRevertTo, c.revertible);
        EXPECT_EQ(stat.IsActive, c.active);
        EXPECT_EQ(stat.CanBeCommitted, 0);
        EXPECT_EQ(stat.YouAreHere, 0);
    }
    // The current snapshot with a sibling may not be deleted.
    ASSERT_EQ(target->SetCurrentSnapshot(sibling), 0);
    _SNAPSHOT_STAT stat{};
    ASSERT_EQ(target->GetSnapshotStat(sibling, &stat), 0);
    EXPECT_EQ(stat.IsActive, 1);
    EXPECT_EQ(stat.CanBeDeleted, 0);
    // A current sibling takes no other's place: the node with a child stays.
    ASSERT_EQ(target->GetSnapshotStat(parent, &stat), 0);
    EXPECT_EQ(stat.CanBeDeleted, 0);

    memset(&stat, 0xFF, sizeof stat);
    EXPECT_EQ(target->GetSnapshotStat(0xBADull, &stat), -1);
    EXPECT_EQ(stat.CanBeDeleted, 0);
    EXPECT_EQ(stat.CanRevertTo, 0);
    EXPECT_EQ(stat.IsActive, 0);
}

TEST_F(TargetSnapshotsTest, RenameAndDelete) {
    const MHANDLE first = Create(kBase, "first", 0);
    const MHANDLE current = Create(first, "current", 1);

    _SNAPSHOT_INFO info{};
    strcpy(info.Name, "renamed");
    strcpy(info.Desp, "a new description");
    EXPECT_EQ(target->SetSnapshotInfo(current, &info), 0);
    strcpy(info.Name, "first");
    EXPECT_EQ(target->SetSnapshotInfo(current, &info), RC_SNAPSHOT_NAME_EXISTS);
    ASSERT_EQ(target->GetSnapshot(current, &info), 0);
    EXPECT_STREQ(info.Name, "renamed");
    EXPECT_STREQ(info.Desp, "a new description");

    // The current snapshot is its parent's only child: deleting it makes
    // the parent current and removes its image.
    EXPECT_EQ(target->DeleteSnapshot(current), 0);
    EXPECT_EQ(Current(), first);
    EXPECT_FALSE(std::filesystem::exists(dir.file("disk001.rhd")));
    EXPECT_EQ(target->DeleteSnapshot(current), -1) << "a deleted handle names nothing";
    EXPECT_EQ(target->GetSnapshot(current, &info), -1);
    EXPECT_EQ(target->DeleteSnapshot("first"), -1) << "deleted by handle only";
    EXPECT_EQ(target->DeleteSnapshot(first), 0);
    EXPECT_TRUE(Children(kBase).empty());
}

TEST_F(TargetSnapshotsTest, RefusedNamesHandlesAndOperations) {
    const MHANDLE taken = Create(kBase, "taken", 0);
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"empty name (the base image's)", [&] { return target->CreateSnapshot(kBase, "", "", 0); }, -153},
        {"name in use", [&] { return target->CreateSnapshot(kBase, "taken", "", 0); }, -153},
        {"unknown parent", [&] { return target->CreateSnapshot(0xBADull, "new", "", 0); }, -1},
        {"select the base image", [&] { return target->SetCurrentSnapshot(kBase); }, -1},
        {"select an unknown handle", [&] { return target->SetCurrentSnapshot(0xBADull); }, -1},
        {"revert the base image", [&] { return target->RevertToSnapshot(kBase); }, -1},
        {"delete an unknown handle", [&] { return target->DeleteSnapshot(0xBADull); }, -1},
        {"commit a VHD snapshot", [&] { return target->CommitSnapshot(taken); }, RC_NO_SNAPSHOTS},
        {"look up an unknown name", [&] {
             MHANDLE found = 0;
             return target->GetSnapshotByName("never taken", &found);
         }, RC_NO_SNAPSHOT_OF_NAME},
        {"read an unknown handle", [&] {
             std::vector<uint8_t> data(512);
             return target->ReadSnapshot(0xBADull, At(0), 512, data.data());
         }, -1},
        {"write an unknown handle", [&] {
             std::vector<uint8_t> data(512);
             return target->WriteSnapshot(0xBADull, At(0), 512, data.data());
         }, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(Children(kBase).size(), 1u) << "nothing refused was created";
    // A long name is kept to the tree's 31 characters.
    const std::string longName(40, 'n');
    EXPECT_EQ(target->CreateSnapshot(kBase, longName.c_str(), "", 0), 0);
    EXPECT_EQ(Children(kBase).back().Name, longName.substr(0, 31));
}

TEST_F(TargetSnapshotsTest, TheChainFilesAreVhdImagesToQemu) {
    if (!ToolAvailable("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    Write(0, 31);
    const MHANDLE snap = Create(kBase, "q", 1);
    Write(0, 32);
    target.reset();  // closes the images

    for (const char* name : {"disk.vhd", "disk000.rhd"}) {
        SCOPED_TRACE(name);
        std::string out;
        ASSERT_EQ(RunTool({"qemu-img", "info", "--output=json", "-f", "vpc", dir.file(name)}, &out), 0) << out;
        EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(kDiskBytes)), std::string::npos) << out;
        // This format has no consistency check in qemu-img; it must still open.
        const int rc = RunTool({"qemu-img", "check", "-f", "vpc", dir.file(name)}, &out);
        EXPECT_TRUE(rc == 0 || (rc == 63 && out.find("does not support checks") != std::string::npos)) << out;
    }
    EXPECT_NE(snap, 0u);
}

// A VHD target whose data and snapshots outlive a disable: enabled again,
// it reopens the tree from its metadata with the same current snapshot.
TEST_F(TargetSnapshotsTest, TheTreeSurvivesADisable) {
    Create(kBase, "kept", 1);
    const std::vector<uint8_t> data = Write(9, 41);
    ASSERT_EQ(target->DisableTarget(0), 0);
    MHANDLE current = 0;
    EXPECT_EQ(target->GetCurrentSnapshot(&current), RC_NO_SNAPSHOTS) << "a disabled target has no unit";
    EXPECT_EQ(target->GetSnapshotEnabled(), 1u) << "the medium still takes snapshots";
    ASSERT_EQ(target->EnableTarget(), 0);
    std::vector<_SNAPSHOT_INFO> top = Children(kBase);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_STREQ(top[0].Name, "kept");
    EXPECT_EQ(Current(), top[0].Handle);
    EXPECT_EQ(Read(9), data);
}

// Snapshot calls while another thread disables and enables the target:
// they see the unit or -154, never a freed one.
TEST_F(TargetSnapshotsTest, CallsRacingADisableSeeTheUnitOrNone) {
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(target->DisableTarget(0), 0);
            EXPECT_EQ(target->EnableTarget(), 0);
        }
        done = true;
    });
    int calls = 0;
    while (!done && calls < 100000) {
        ULONG size = 0;
        const int rc = target->GetSnapshots(kBase, nullptr, &size);
        EXPECT_TRUE(rc == 0 || rc == RC_NO_SNAPSHOTS) << rc;
        MHANDLE current = 0;
        const int current_rc = target->GetCurrentSnapshot(&current);
        EXPECT_TRUE(current_rc == -1 || current_rc == RC_NO_SNAPSHOTS) << current_rc;
        ++calls;
    }
    toggler.join();
}

// ---- media that keep no snapshots, and the layered image ----

struct MediumCase {
    const char* name;
    ULONG media, device;
    bool enable;
    ULONG enabled;  // what GetSnapshotEnabled answers
};

void PrintTo(const MediumCase& c, std::ostream* out) { *out << c.name; }

class NoSnapshotMediaTest : public target_test::StoreTest, public testing::WithParamInterface<MediumCase> {};

TEST_P(NoSnapshotMediaTest, EveryOperationAnswers154) {
    const MediumCase& c = GetParam();
    FakeServer server;
    _ISCSI_TARGET record = VhdRecord(dir.file("m.vhd"));
    record.iScsiTargetMediaType = c.media;
    record.iScsiTargetDeviceType = c.device;
    CISCSITarget target(&server, &record, nullptr);
    if (c.enable) {
        ASSERT_EQ(target.EnableTarget(), 0);
    }
    EXPECT_EQ(target.GetSnapshotEnabled(), c.enabled);

    _SNAPSHOT_INFO info{};
    _SNAPSHOT_STAT stat{};
    MHANDLE handle = 0;
    ULONG value = 0;
    std::vector<uint8_t> data(512);
    const std::function<int()> calls[] = {
        [&] { return target.CreateSnapshot(0, "s", "", 1); },
        [&] { return target.GetSnapshots(0, nullptr, &value); },
        [&] { return target.GetSnapshot(1, &info); },
        [&] { return target.SetSnapshotInfo(1, &info); },
        [&] { return target.DeleteSnapshot(1); },
        [&] { return target.DeleteSnapshot("s"); },
        [&] { return target.GetSnapshotByName("s", &handle); },
        [&] { return target.SetCurrentSnapshot(1); },
        [&] { return target.GetCurrentSnapshot(&handle); },
        [&] { return target.CommitSnapshot(1); },
        [&] { return target.RevertToSnapshot(1); },
        [&] { return target.RevertToSnapshot("s"); },
        [&] { return target.GetSnapshotStat(1, &stat); },
        [&] { return target.GetSnapshotCount(&value); },
        [&] { return target.ReadSnapshot(1, At(0), 512, data.data()); },
        [&] { return target.WriteSnapshot(1, At(0), 512, data.data()); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), RC_NO_SNAPSHOTS) << c.name << ", call " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Media, NoSnapshotMediaTest,
    testing::Values(MediumCase{"MemoryDisk", ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, true, 0},
                    MediumCase{"DisabledVhdDisk", ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, false, 1},
                    MediumCase{"DisabledVhdxDisk", ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, false, 1},
                    MediumCase{"VhdCdrom", ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_CDROM, true, 0}),
    [](const testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

// A layered image keeps a tree like a VHD image: the target's handles
// name its nodes (0 the current one, all ones the base image), a snapshot
// taken and written to is reverted to its data, its status is reported,
// and the base image's data are read through its own handle.
TEST_F(TargetSnapshotsTest, LayeredImageSnapshotsThroughTheTarget) {
    _ISCSI_TARGET record = VhdRecord(dir.file("layered.img"));
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    CISCSITarget layered(&server, &record, nullptr);
    ASSERT_EQ(layered.EnableTarget(), 0);
    EXPECT_EQ(layered.GetSnapshotEnabled(), 1u);
    auto write = [&](ULONG block, uint32_t seed) {
        std::vector<uint8_t> data = target_test::Pattern(kBlock, seed);
        EXPECT_EQ(layered.VirtualWrite(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    };
    auto read = [&](ULONG block) {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(layered.VirtualRead(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    };

    const std::vector<uint8_t> before = write(2, 61);
    EXPECT_EQ(layered.CreateSnapshot(0xBADull, "s", "", 1), RC_UNKNOWN_HANDLE);
    ASSERT_EQ(layered.CreateSnapshot(~0ull, "s", "the first", 1), 0);
    MHANDLE snap = 0;
    ASSERT_EQ(layered.GetSnapshotByName("s", &snap), 0);
    MHANDLE current = 0;
    ASSERT_EQ(layered.GetCurrentSnapshot(&current), 0);
    EXPECT_EQ(current, snap);
    write(2, 62);
    write(9, 63);
    ASSERT_EQ(layered.RevertToSnapshot(snap), 0);
    EXPECT_EQ(read(2), before);
    EXPECT_EQ(read(9), std::vector<uint8_t>(kBlock, 0));

    _SNAPSHOT_STAT stat{};
    ASSERT_EQ(layered.GetSnapshotStat(snap, &stat), 0);
    EXPECT_EQ(stat.IsActive, 1);
    EXPECT_EQ(stat.CanBeDeleted, 1);
    EXPECT_EQ(stat.CanBeCommitted, 1);
    EXPECT_EQ(layered.GetSnapshotStat(0xBADull, &stat), RC_UNKNOWN_HANDLE);

    // The base image's own data through its handle; the snapshot's through
    // its handle is the disk as the snapshot was taken, not what was written
    // to the disk after it.
    write(2, 64);
    std::vector<uint8_t> back(kBlock);
    ASSERT_EQ(layered.ReadSnapshot(~0ull, At(2), kBlock, back.data()), 0);
    EXPECT_EQ(back, before);
    ASSERT_EQ(layered.ReadSnapshot(snap, At(2), kBlock, back.data()), 0);
    EXPECT_EQ(back, before);
    EXPECT_EQ(layered.ReadSnapshot(0xBADull, At(0), kBlock, back.data()), RC_UNKNOWN_HANDLE);

    ASSERT_EQ(layered.DeleteSnapshot(snap), 0);
    EXPECT_EQ(layered.GetSnapshotByName("s", &snap), RC_NO_SNAPSHOT_OF_NAME);
    EXPECT_EQ(read(2), before);
}

// A VHDX disk keeps a tree too: write, snapshot, write, revert reads the
// snapshot moment; the status, selection and deletion answer as for the
// other media; a snapshot is found by name and read and written through its
// handle; what VHDX snapshots do not offer answers -154; and
// the tree with its data comes back when the target is enabled again.
TEST_F(TargetSnapshotsTest, VhdxSnapshotsThroughTheTarget) {
    _ISCSI_TARGET record = VhdRecord(dir.file("disk.vhdx"));
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHDX;
    auto vhdx = std::make_unique<CISCSITarget>(&server, &record, nullptr);
    ASSERT_EQ(vhdx->EnableTarget(), 0);
    EXPECT_EQ(vhdx->GetSnapshotEnabled(), 1u);
    auto write = [&](ULONG block, uint32_t seed) {
        std::vector<uint8_t> data = target_test::Pattern(kBlock, seed);
        EXPECT_EQ(vhdx->VirtualWrite(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    };
    auto read = [&](ULONG block) {
        std::vector<uint8_t> data(kBlock, 0xEE);
        EXPECT_EQ(vhdx->VirtualRead(0, At(block), kBlock, data.data(), 0), 0);
        return data;
    };
    auto onlyChild = [&](MHANDLE parent) {
        _SNAPSHOT_INFO info[2]{};
        ULONG bytes = sizeof info;
        EXPECT_EQ(vhdx->GetSnapshots(parent, info, &bytes), 0);
        EXPECT_EQ(bytes, sizeof(_SNAPSHOT_INFO));
        return info[0];
    };

    const std::vector<uint8_t> before = write(2, 71);
    EXPECT_EQ(vhdx->CreateSnapshot(0xBADull, "s", "", 1), RC_UNKNOWN_HANDLE);
    ASSERT_EQ(vhdx->CreateSnapshot(~0ull, "s", "the first", 1), 0);
    const _SNAPSHOT_INFO first = onlyChild(kBase);
    EXPECT_STREQ(first.Name, "s");
    EXPECT_STREQ(first.Desp, "the first");
    const MHANDLE snap = first.Handle;
    MHANDLE current = 0;
    ASSERT_EQ(vhdx->GetCurrentSnapshot(&current), 0);
    EXPECT_EQ(current, snap);
    ULONG count = 0;
    ASSERT_EQ(vhdx->GetSnapshotCount(&count), 0);
    EXPECT_EQ(count, 1u);

    write(2, 72);
    write(9, 73);
    ASSERT_EQ(vhdx->RevertToSnapshot(snap), 0);
    EXPECT_EQ(read(2), before);
    EXPECT_EQ(read(9), std::vector<uint8_t>(kBlock, 0));

    _SNAPSHOT_STAT stat{};
    ASSERT_EQ(vhdx->GetSnapshotStat(snap, &stat), 0);
    EXPECT_EQ(stat.IsActive, 1);
    EXPECT_EQ(stat.CanBeDeleted, 1);
    EXPECT_EQ(stat.CanBeCommitted, 0);
    EXPECT_EQ(stat.CanRevertTo, 0);
    EXPECT_EQ(vhdx->GetSnapshotStat(0xBADull, &stat), RC_UNKNOWN_HANDLE);

    _SNAPSHOT_INFO info = first;
    snprintf(info.Name, sizeof info.Name, "renamed");
    ASSERT_EQ(vhdx->SetSnapshotInfo(snap, &info), 0);
    ASSERT_EQ(vhdx->GetSnapshot(snap, &info), 0);
    EXPECT_STREQ(info.Name, "renamed");

    MHANDLE named = 0;
    EXPECT_EQ(vhdx->CommitSnapshot(snap), RC_NO_SNAPSHOTS);
    ASSERT_EQ(vhdx->GetSnapshotByName("renamed", &named), 0);
    EXPECT_EQ(named, snap);
    // A snapshot is read and written through its handle; the base image
    // keeps its own data.
    std::vector<uint8_t> seen(kBlock);
    ASSERT_EQ(vhdx->ReadSnapshot(snap, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, before);
    const std::vector<uint8_t> linked = target_test::Pattern(kBlock, 75);
    std::vector<uint8_t> data(linked);
    ASSERT_EQ(vhdx->WriteSnapshot(snap, At(2), kBlock, data.data()), 0);
    ASSERT_EQ(vhdx->ReadSnapshot(snap, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, linked);
    EXPECT_EQ(read(2), before) << "a write through the snapshot leaves the served disk unchanged";
    ASSERT_EQ(vhdx->ReadSnapshot(~0ull, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, before) << "the base image is untouched";
    EXPECT_EQ(vhdx->WriteSnapshot(0xBADull, At(0), kBlock, data.data()), RC_UNKNOWN_HANDLE);

    // Reopened: the tree, the current snapshot and its data are back.
    const std::vector<uint8_t> later = write(3, 74);
    vhdx.reset();
    record.Params.ImageFile.CreateNew = 0;
    vhdx = std::make_unique<CISCSITarget>(&server, &record, nullptr);
    ASSERT_EQ(vhdx->EnableTarget(), 0);
    const MHANDLE reopened = onlyChild(kBase).Handle;
    EXPECT_STREQ(onlyChild(kBase).Name, "renamed");
    ASSERT_EQ(vhdx->GetCurrentSnapshot(&current), 0);
    EXPECT_EQ(current, reopened);
    EXPECT_EQ(read(3), later);
    ASSERT_EQ(vhdx->ReadSnapshot(reopened, At(2), kBlock, seen.data()), 0);
    EXPECT_EQ(seen, linked) << "what was written through the snapshot is kept across a restart";

    // The base image selected, the snapshot's writes are not in it.
    ASSERT_EQ(vhdx->SetCurrentSnapshot(~0ull), 0);
    EXPECT_EQ(read(3), std::vector<uint8_t>(kBlock, 0));
    ASSERT_EQ(vhdx->DeleteSnapshot(reopened), 0);
    ASSERT_EQ(vhdx->GetSnapshotCount(&count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(read(2), before);
}

}  // namespace

// A VHD target with snapshots keeps its size: its differencing images could
// not follow the base image. Without snapshots it grows.
TEST_F(TargetSnapshotsTest, ExpansionIsRefusedWhileSnapshotsExist) {
    const LONGLONG size = static_cast<LONGLONG>(target->GetTargetConfigPtr()->DeviceSize);
    LARGE_INTEGER bigger;
    bigger.QuadPart = size + 16 * 1024 * 1024;

    const MHANDLE snap = Create(kBase, "keep-size", 0);
    EXPECT_EQ(target->ExpandDeviceSize(target->GetTargetConfigPtr(), bigger), RC_EXPAND_HAS_SNAPSHOTS);
    EXPECT_EQ(static_cast<LONGLONG>(target->GetTargetConfigPtr()->DeviceSize), size);

    ASSERT_EQ(target->DeleteSnapshot(snap), 0);
    EXPECT_EQ(target->ExpandDeviceSize(target->GetTargetConfigPtr(), bigger), 0);
    EXPECT_EQ(static_cast<LONGLONG>(target->GetTargetConfigPtr()->DeviceSize), bigger.QuadPart);
}
