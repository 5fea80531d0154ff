// Super targets: the record's volumes as LUNs (binding, holes, failures),
// lifecycle answers, and the RAID set over volume targets.
#include "targets/super_target.h"
#include "target_test_support.h"

#include "common/result_codes.h"
#include "scsi/soft_raid.h"

#include <map>
#include <memory>

using namespace target_test;

namespace {

// Each member is 4 MiB (4194304 bytes), and the RAID test leans on this: the capacity of its
// three-member set must fall strictly between one member's 4 MiB and the 12 MiB of all three,
// since parity takes part of the room.
constexpr LONGLONG kVolumeBytes = 4ll << 20;

// Volume targets over memory disks, found by name as the server finds them.
class SuperTargetTest : public StoreTest {
protected:
    // Super targets are destroyed first because an enabled one still refers to volumes that it got
    // from Find as raw pointers. The base class takes down the store only when no target is left.
    void TearDown() override {
        superTargets.clear();
        volumes.clear();
        StoreTest::TearDown();
    }

    // The map owns the volume, so the returned pointer holds only until that name is erased or the
    // map is cleared. A volume added with enabled false can still be found by name, which is how
    // the tests tell a disabled volume from a missing one.
    CISCSITarget* AddVolume(const std::string& name, bool enabled = true, LONGLONG bytes = kVolumeBytes) {
        _ISCSI_TARGET record = MemoryTargetRecord(name.c_str(), bytes);
        // The size is read before the insertion, so the first volume gets 1, the second 2, and so
        // on. This keeps the serials of one test's volumes apart.
        record.HardSerial[0] = static_cast<BYTE>(volumes.size() + 1);
        auto target = std::make_unique<CISCSITarget>(&server, &record, nullptr);
        if (enabled) {
            EXPECT_EQ(0, target->EnableTarget()) << name;
        }
        // The pointer is taken before the move, which leaves target empty.
        CISCSITarget* raw = target.get();
        volumes[name] = std::move(target);
        return raw;
    }

    // Static, so that it fits the finder's plain function pointer; the fixture comes back through
    // self. The map's own lookup is case-sensitive, so the entries are scanned with strcasecmp
    // instead. Disabled volumes are returned too, which leaves it to the super target to turn them
    // down.
    static CISCSITarget* Find(void* self, const char* name) {
        auto& all = static_cast<SuperTargetTest*>(self)->volumes;
        for (auto& [key, target] : all)
            if (strcasecmp(key.c_str(), name) == 0) return target.get();
        return nullptr;
    }

    // Builds the record and the object but does not enable it, so each test picks the load
    // argument itself. The vector holds unique_ptrs, so pointers handed out earlier stay valid
    // when it grows.
    CISCSITargetEx* MakeSuperTarget(ULONG type, const std::vector<std::string>& names, ULONG createNew = 0) {
        _ISCSI_TARGET_EX record;
        memset(&record, 0, sizeof record);
        snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test:super%zu", superTargets.size());
        record.ID = 0xFFFFFFFFu;
        record.ConfigurationType = type;
        record.DeviceCount = static_cast<ULONG>(names.size());
        record.LunCount = record.DeviceCount;
        record.bMultipleInitiator = 1;
        record.Params.Raid.BlockSize = 4096;
        record.Params.Raid.CreateNew = createNew;
        // The names go into MultiLun for RAID sets too: RaidSetOverVolumes has its members bound
        // from this same array.
        for (size_t i = 0; i < names.size() && i < ISCSI_TARGET_EX_MAX_DEVICES; ++i)
            snprintf(record.Params.MultiLun.VolumeNames[i], RECORD_NAME_LENGTH, "%s", names[i].c_str());
        SuperTargetVolumeFinder finder;
        finder.Find = &SuperTargetTest::Find;
        finder.Context = this;
        superTargets.push_back(std::make_unique<CISCSITargetEx>(&record, &server, nullptr, finder));
        return superTargets.back().get();
    }

    // Gives the masked bit, not 0 or 1, so callers compare it with zero only.
    static ULONG Attached(CISCSITarget* volume) {
        return volume->GetRuntimeProperties(nullptr) & TARGET_RUNTIME_ATTACHED;
    }

    // Declared first and so destroyed last: volumes and super targets are both built with a
    // pointer to it.
    FakeServer server;
    std::map<std::string, std::unique_ptr<CISCSITarget>> volumes;
    std::vector<std::unique_ptr<CISCSITargetEx>> superTargets;
};

// A load of 1 means start-up, where holes are tolerated as long as one volume binds; 0 means a
// request, where one absent or disabled volume fails the whole enable. LUNs are packed but the
// mask keeps record positions: with "a" missing, "b" becomes LUN 0 and "c" LUN 1, while bit 0 of
// the mask marks the hole.
TEST_F(SuperTargetTest, RecordVolumesBecomeLuns) {
    struct Case {
        const char* what;
        std::vector<std::string> present;   // enabled volumes
        std::vector<std::string> disabled;  // volumes that exist, disabled
        ULONG load;
        int result;
        std::vector<std::string> luns;  // names in LUN order after the enable
        ULONG mask;
        int status;
    } cases[] = {
        {"all bound", {"a", "b", "c"}, {}, 0, 0, {"a", "b", "c"}, 0, 0},
        {"first missing at start-up", {"b", "c"}, {}, 1, 0, {"b", "c"}, 0b001, 3},
        {"middle disabled at start-up", {"a", "c"}, {"b"}, 1, 0, {"a", "c"}, 0b010, 3},
        {"missing on request", {"a", "c"}, {}, 0, RC_NO_VOLUME_BOUND, {}, 0, 0},
        {"disabled on request", {"a", "c"}, {"b"}, 0, RC_NO_VOLUME_BOUND, {}, 0, 0},
        {"none at start-up", {}, {}, 1, RC_NO_VOLUME_BOUND, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Same order as in TearDown. The cases reuse the names a, b and c, so nothing of the
        // previous case may remain.
        superTargets.clear();
        volumes.clear();
        for (const std::string& n : c.present) AddVolume(n);
        for (const std::string& n : c.disabled) AddVolume(n, false);
        CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a", "b", "c"});
        EXPECT_EQ(c.result, st->EnableTargetEx(c.load));
        if (c.result != 0) {
            EXPECT_EQ(0u, st->GetEnabled());
            // A failed enable must also let go of the volumes it did find, such as "a" and "c"
            // when "b" is missing.
            for (auto& [name, volume] : volumes) EXPECT_EQ(0u, Attached(volume.get())) << name;
            continue;
        }
        ASSERT_EQ(c.luns.size(), st->GetLunCount());
        for (ULONG lun = 0; lun < c.luns.size(); ++lun) {
            CISCSITarget* volume = volumes[c.luns[lun]].get();
            EXPECT_EQ(volume, st->GetTargetByLun(lun)) << lun;
            EXPECT_EQ(static_cast<IDeviceImpl*>(volume), st->GetDeviceImplByLun(lun)) << lun;
            EXPECT_NE(0u, Attached(volume));
        }
        // The first LUN past the bound ones, then one past the limit of 16, must both give null.
        EXPECT_EQ(nullptr, st->GetTargetByLun(static_cast<ULONG>(c.luns.size())));
        EXPECT_EQ(nullptr, st->GetDeviceImplByLun(16));
        ULONG mask = 0;
        EXPECT_EQ(c.status, st->GetLunStatus(&mask));
        EXPECT_EQ(c.mask, st->GetLunFailureMask());
        EXPECT_EQ(1u, st->GetLogonAble());
    }
}

// Both volumes are read at the offset written through LUN 1, so a write sent to the wrong volume,
// or to both, shows up. The volumes are read directly, bypassing the super target.
TEST_F(SuperTargetTest, LunIoReachesTheVolumeOfThatLun) {
    AddVolume("a");
    AddVolume("b");
    CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a", "b"});
    ASSERT_EQ(0, st->EnableTargetEx(0));
    std::vector<uint8_t> data = Pattern(4096, 7), back(4096), other(4096, 0xEE);
    LARGE_INTEGER at;
    at.QuadPart = 8192;
    ASSERT_EQ(0, st->VirtualWrite(1, at, 4096, data.data(), 0));
    ASSERT_EQ(0, volumes["b"]->VirtualRead(0, at, 4096, back.data(), 0));
    EXPECT_EQ(data, back);
    ASSERT_EQ(0, volumes["a"]->VirtualRead(0, at, 4096, other.data(), 0));
    EXPECT_NE(data, other);
    // With two LUNs bound, 2 is the first invalid number; 16 lies past the device limit.
    EXPECT_EQ(-1, st->VirtualRead(2, at, 4096, back.data(), 0));
    EXPECT_EQ(-1, st->VirtualRead(16, at, 4096, back.data(), 0));
}

// The steps build on each other: the second super target is refused while the first holds "a", and
// can be enabled only after the first is disabled.
TEST_F(SuperTargetTest, LifecycleAnswers) {
    CISCSITarget* a = AddVolume("a");
    CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a"});
    EXPECT_EQ(RC_NOT_ENABLED, st->DisableTargetEx(0));
    EXPECT_EQ(0u, st->GetLogonAble());
    ASSERT_EQ(0, st->EnableTargetEx(0));
    EXPECT_EQ(RC_ALREADY_ENABLED, st->EnableTargetEx(0));
    // A volume serves one super target at a time.
    CISCSITargetEx* second = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a"});
    EXPECT_EQ(RC_VOLUME_ALREADY_ATTACHED, second->EnableTargetEx(0));
    BYTE serial[8] = {}, expected[8] = {};
    ASSERT_EQ(0, st->GetHardSerial(serial));
    a->GetHardSerial(expected);
    EXPECT_EQ(0, memcmp(serial, expected, 8));
    EXPECT_EQ(nullptr, st->GetSessionByLun(16));
    EXPECT_EQ(0, st->DisableTargetEx(0));
    EXPECT_EQ(0u, Attached(a));
    EXPECT_EQ(0, second->EnableTargetEx(0));
    // The first super target is disabled by now and has no volume to take a serial from.
    EXPECT_EQ(-1, st->GetHardSerial(serial));
}

// No volume exists here and the first super target is never enabled, so the renames act on the
// record alone. Names match without regard to case: renaming "a" changes entries 0 and 2 ("A") and
// leaves "b" as it was.
TEST_F(SuperTargetTest, RecordLimitsAndVolumeRenames) {
    CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a", "b", "A"});
    EXPECT_EQ(RC_TARGET_UNAVAILABLE, st->ModifyVolumeName("zzz", "c"));
    EXPECT_EQ(0, st->ModifyVolumeName("a", "renamed"));
    EXPECT_STREQ("renamed", st->GetTargetConfigExPtr()->Params.MultiLun.VolumeNames[0]);
    EXPECT_STREQ("b", st->GetTargetConfigExPtr()->Params.MultiLun.VolumeNames[1]);
    EXPECT_STREQ("renamed", st->GetTargetConfigExPtr()->Params.MultiLun.VolumeNames[2]);

    _ISCSI_TARGET_EX wide;
    memset(&wide, 0, sizeof wide);
    // Both counts exceed 16 and differ from each other, so each has to be cut to 16 by itself.
    wide.DeviceCount = 40;
    wide.LunCount = 30;
    CISCSITargetEx big(&wide, &server, nullptr, SuperTargetVolumeFinder{});
    EXPECT_EQ(16u, big.GetTargetConfigExPtr()->DeviceCount);
    EXPECT_EQ(16u, big.GetLunCount());
    // Remote members with no address: the set cannot be opened over them,
    // a clean failure with nothing enabled.
    _ISCSI_TARGET_EX remote;
    memset(&remote, 0, sizeof remote);
    remote.ConfigurationType = TARGET_CONFIGURATION_TYPE_DATACENTER;
    remote.DeviceCount = 2;
    CISCSITargetEx dc(&remote, &server, nullptr, SuperTargetVolumeFinder{});
    EXPECT_NE(0, dc.EnableTargetEx(0));
    EXPECT_EQ(0u, dc.GetEnabled());
    EXPECT_EQ(nullptr, dc.GetRaidSet());
}

TEST_F(SuperTargetTest, PerformanceAveragesOverTheConfiguredDevices) {
    AddVolume("a");
    AddVolume("b");
    AddVolume("c");
    CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {"a", "b", "c", "missing"});
    // Start-up mode is needed, since the unbound "missing" would make a request fail.
    ASSERT_EQ(0, st->EnableTargetEx(1));
    // Preset to nonzero, so the zeros below prove that each counter was written.
    ULONG v[6] = {1, 1, 1, 1, 1, 1};
    st->GetPerformance(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (ULONG x : v) EXPECT_EQ(0u, x);  // idle volumes
    ULONG w[6] = {9, 9, 9, 9, 9, 9};
    st->DisableTargetEx(0);
    st->GetPerformance(&w[0], &w[1], &w[2], &w[3], &w[4], &w[5]);
    for (ULONG x : w) EXPECT_EQ(9u, x);  // nothing written while disabled
}

// The set is created once, then reopened with a member gone. The first enable clears CreateNew,
// and the final read depends on that: creating the set anew would not keep the bytes written
// before.
TEST_F(SuperTargetTest, RaidSetOverVolumes) {
    AddVolume("r0");
    AddVolume("r1");
    AddVolume("r2");
    CISCSITargetEx* st = MakeSuperTarget(TARGET_CONFIGURATION_TYPE_RAID, {"r0", "r1", "r2"}, 1);
    ASSERT_EQ(0, st->EnableTargetEx(0));
    // The three members appear to initiators as one LUN, although GetTargetByLun still addresses
    // the members by position.
    EXPECT_EQ(1u, st->GetLunCount());
    EXPECT_EQ(0u, st->GetTargetConfigExPtr()->Params.Raid.CreateNew);
    ASSERT_NE(nullptr, st->GetRaidSet());
    EXPECT_GT(st->GetCapacity(), kVolumeBytes);
    EXPECT_LT(st->GetCapacity(), 3 * kVolumeBytes);
    EXPECT_EQ(0, st->GetLunStatus(nullptr));
    EXPECT_NE(nullptr, st->GetSnapshotImplByLun(0));

    // Bytes written through LUN 0 come back through the set and LUN 0.
    std::vector<uint8_t> data = Pattern(16384, 3), back(16384), viaSet(16384);
    LARGE_INTEGER at;
    at.QuadPart = 65536;
    ASSERT_EQ(0, st->VirtualWrite(0, at, 16384, data.data(), 0));
    ASSERT_EQ(0, st->VirtualRead(0, at, 16384, back.data(), 0));
    EXPECT_EQ(data, back);
    ASSERT_EQ(0, st->DeviceRead(at, 16384, viaSet.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(data, viaSet);
    // Member 1 exists, but LUN 1 does not.
    EXPECT_EQ(-1, st->VirtualRead(1, at, 512, back.data(), 0));

    // At start-up a missing member leaves a hole at its position.
    ASSERT_EQ(0, st->DisableTargetEx(0));
    // Only safe after the disable, since the enabled set refers to this volume.
    volumes.erase("r1");
    EXPECT_EQ(RC_NO_VOLUME_BOUND, st->EnableTargetEx(0));
    // The set runs degraded over the two members left, rebuilding the
    // missing one's data from parity.
    ASSERT_EQ(0, st->EnableTargetEx(1));
    EXPECT_EQ(0b010u, st->GetLunFailureMask());
    // Members are not packed as multi-LUN volumes are: "r2" stays at 2 and position 1 is null,
    // because a member's place decides which part of the data it holds.
    EXPECT_EQ(volumes["r0"].get(), st->GetTargetByLun(0));
    EXPECT_EQ(nullptr, st->GetTargetByLun(1));
    EXPECT_EQ(volumes["r2"].get(), st->GetTargetByLun(2));
    EXPECT_EQ(3, st->GetLunStatus(nullptr));
    // The buffer still holds the right bytes from the earlier read; without clearing it, a read
    // that filled in nothing would pass.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(0, st->VirtualRead(0, at, 16384, back.data(), 0));
    EXPECT_EQ(data, back);
}

}  // namespace
