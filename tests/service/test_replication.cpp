// Replication between two targetd processes on loopback, each in a folder of
// its own with its own ports: a mirror application created over RemoteCall
// through the console's client carries host writes to the partner's target
// (compared byte for byte with cmp), survives a restart, brings the partner
// level with a full synchronisation and compares both sides, and
// applications whose partner cannot serve them are refused without a row.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "scsi/unit_seams.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"
#include "partner/partner_initiator.h"
#include "replication_services.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::FlipByte;
using replication_test::HaveTools;
using replication_test::I;
using replication_test::OverlappingWriters;
using replication_test::PairTo;
using replication_test::MirrorTo;
using replication_test::kPartnerSecret;
using replication_test::kPartnerUser;
using replication_test::Service;
using replication_test::SnapshotsEveryMinuteTo;
using replication_test::WaitLevel;
using targetd_test::TargetdProcess;
using targetd_test::WaitFor;

constexpr long long kDiskBytes = 64ll * 1024 * 1024;
constexpr const char* kLocalName = "iqn.2026-01.test.replication:local";
constexpr const char* kPartnerName = "iqn.2026-01.test.replication:partner";

void UseChap(_ISCSI_APPLICATION* app)
{
    MIRROR_DRIVE& mirror = app->Params.MirrorDrive;
    mirror.iSCSI.IsChap = 1;
    snprintf(mirror.iSCSI.UserName, sizeof mirror.iSCSI.UserName, "%s", kPartnerUser);
    snprintf(mirror.iSCSI.Password, sizeof mirror.iSCSI.Password, "%s", kPartnerSecret);
}

class Replication : public testing::Test {
protected:
    void TearDown() override
    {
        // A partner left stopped by a failed assertion is let go first.
        if (partner.process.pid > 0) ::kill(partner.process.pid, SIGCONT);
    }

    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        local.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        partner.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_NO_FATAL_FAILURE(local.Start());
    }

    // Writes bytes of random data to the local target through qemu-img.
    void WriteRandom(long long bytes)
    {
        const std::string source = local.process.dir.file("source.raw");
        ASSERT_EQ(RunBounded("head -c " + std::to_string(bytes) + " /dev/urandom > '" + source + "'", 60).status, 0);
        RunResult convert = RunBounded(
            "qemu-img convert -n -f raw -O raw '" + source + "' " + local.process.Url(kLocalName), 300);
        ASSERT_EQ(convert.status, 0) << convert.output << local.process.Log();
    }

    // Waits (bounded) until the application's run ends; its final state.
    DWORD WaitRunEnd(MHANDLE target, MHANDLE app, DWORD* param, bool* sawRunning = nullptr)
    {
        DWORD status = 0;
        WaitFor([&] {
            if (local.client.GetApplicationSyncStatus(target, app, &status, param) != 0) return false;
            if (status == 1 || status == 2) {
                if (sawRunning != nullptr) *sawRunning = true;
                EXPECT_LE(*param, 100u) << "progress is a percentage";
            }
            return status != 1 && status != 2;
        }, 120000);
        return status;
    }

    // WRITE SAME (write -z) and UNMAP (discard) through qemu-io: commands
    // whose own data are not what lands on the medium.
    void ZeroAndDiscard()
    {
        RunResult zero = RunBounded("qemu-io -f raw -c 'write -z 1M 3M' -c 'write -z -u 6M 2M' -c 'discard 9M 1M' " +
                                        local.process.Url(kLocalName), 120);
        ASSERT_EQ(zero.status, 0) << zero.output;
    }

    RunResult Compare()
    {
        return RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partner.Image(kPartnerName) + "'", 60);
    }

    Service local;
    Service partner;
};

TEST_F(Replication, MirrorCarriesHostWritesToThePartnerAndResumesAfterARestart)
{
    MHANDLE target = local.AddFileTarget(kLocalName, kDiskBytes);
    partner.AddFileTarget(kPartnerName, kDiskBytes);
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    ASSERT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), 0) << local.process.Log();
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(local.Applications(target), std::vector<MHANDLE>{handle});

    _ISCSI_APPLICATION read{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &read)), 0);
    EXPECT_EQ(read.Type, static_cast<ULONG>(ISCSI_APPLICATION_TYPE_MIRROR));
    EXPECT_STREQ(read.Params.MirrorDrive.iSCSI.TargetName, kPartnerName);
    EXPECT_EQ(read.Status, 3u) << "the partner is logged on";

    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes));
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    // Sessions writing the same blocks at once: the partner ends as the
    // local image, whatever order each side took the writes in.
    RunResult overlapping = OverlappingWriters(local.process.Url(kLocalName));
    ASSERT_EQ(overlapping.status, 0) << overlapping.output;
    EXPECT_TRUE(WaitFor([&] {
        _ISCSI_APPLICATION status{};
        return local.client.GetApplicationConfig(target, handle, &status) == 0 && status.Status == 3;
    }, 15000));
    same = Compare();
    EXPECT_EQ(same.status, 0) << "after overlapping writes: " << same.output;
    ASSERT_NO_FATAL_FAILURE(ZeroAndDiscard());
    same = Compare();
    EXPECT_EQ(same.status, 0) << "zeroed ranges reach the partner whole: " << same.output;

    // kill -9 and a new start: the stored application is created again and
    // the target enables with it.
    local.process.Kill();
    ASSERT_NO_FATAL_FAILURE(local.Start());
    MHANDLE again = 0;
    ASSERT_EQ(I(local.client.FindNextTarget(0, &again)), 0);
    _ISCSI_TARGET record{};
    ASSERT_EQ(I(local.client.GetTargetConfig(again, &record)), 0);
    EXPECT_EQ(record.bEnable, 1) << local.process.Log();
    ASSERT_EQ(local.Applications(again).size(), 1u) << local.process.Log();
    EXPECT_TRUE(WaitFor([&] {
        _ISCSI_APPLICATION status{};
        return local.client.GetApplicationConfig(again, local.Applications(again)[0], &status) == 0 &&
               status.Status == 3;
    }, 15000));
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;

    ASSERT_EQ(I(local.client.DeleteApplication(again, local.Applications(again)[0])), 0);
    EXPECT_TRUE(local.Applications(again).empty());
}

TEST_F(Replication, FullSynchronisationMakesThePartnerEqualAndVerificationFindsTheDifferingChunk)
{
    // Not a whole number of 256 KiB chunks: the last one is short.
    constexpr long long kOddBytes = 40ll * 1024 * 1024 + 12 * 1024;
    MHANDLE target = local.AddFileTarget(kLocalName, kOddBytes);
    MHANDLE partnerTarget = partner.AddFileTarget(kPartnerName, kOddBytes);
    DWORD user = 0;
    ASSERT_EQ(I(partner.client.AddEditUser(kStoreNewRowId, kPartnerUser, kPartnerSecret, 0, "", 0, &user)), 0);
    ASSERT_EQ(I(partner.client.LinkTargetChapByID(partnerTarget, user, kChapLinkUser, 0)), 0);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kOddBytes));  // before the mirror: the partner differs

    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    UseChap(&app);
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    _ISCSI_APPLICATION read{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &read)), 0);
    EXPECT_STREQ(read.Params.MirrorDrive.iSCSI.UserName, kPartnerUser);
    EXPECT_EQ(read.Params.MirrorDrive.iSCSI.Password[0], 0) << "the partner password is never answered";
    EXPECT_NE(Compare().status, 0);

    ASSERT_EQ(I(local.client.StartApplicationSync(target, handle, 1, nullptr, nullptr)), 0) << local.process.Log();
    DWORD param = 0;
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 3u) << param << local.process.Log();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;

    ASSERT_EQ(I(local.client.StartApplicationVerify(target, handle)), 0);
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 5u) << param << local.process.Log();

    // One byte flipped on the partner, in the chunk at 5 MiB.
    constexpr long long kFlipAt = 5ll * 1024 * 1024 + 4097;
    FlipByte(partner.Image(kPartnerName), kFlipAt);
    ASSERT_EQ(I(local.client.StartApplicationVerify(target, handle)), 0);
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 6u) << "differences fail the verification";
    LARGE_INTEGER offset{}, length{};
    ASSERT_EQ(I(local.client.GetApplicationDifferData(target, handle, 0, &offset, &length)), 0);
    EXPECT_EQ(offset.QuadPart, kFlipAt / (256 * 1024) * (256 * 1024));
    EXPECT_EQ(length.QuadPart, 256 * 1024);

    // A partial range copies exactly that range: the flipped byte lies in it.
    LARGE_INTEGER from{}, bytes{};
    from.QuadPart = 5ll * 1024 * 1024;
    bytes.QuadPart = 1024 * 1024;
    ASSERT_EQ(I(local.client.StartApplicationSync(target, handle, 1, &from, &bytes)), 0);
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 3u);
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;

    // A cancelled run answers "failed" with the cancel code; a run that ended
    // before the cancel arrived is tried again (bounded).
    bool cancelled = false;
    for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
        ASSERT_EQ(I(local.client.StartApplicationSync(target, handle, 1, nullptr, nullptr)), 0);
        ASSERT_EQ(I(local.client.CancelApplicationSync(target, handle)), 0);
        const DWORD status = WaitRunEnd(target, handle, &param);
        if (status == 4) {
            EXPECT_EQ(static_cast<int>(param), -121);
            cancelled = true;
        } else {
            EXPECT_EQ(status, 3u);
        }
    }
    EXPECT_TRUE(cancelled);
    ASSERT_EQ(I(local.client.SetApplicationSyncStatus(target, handle, 0)), 0);
    DWORD status = 9;
    ASSERT_EQ(I(local.client.GetApplicationSyncStatus(target, handle, &status, &param)), 0);
    EXPECT_EQ(status, 0u) << "a reset engine has no state";
}

TEST_F(Replication, AsynchronousReplicationCatchesUpAfterAStoppedPartnerAndAKilledSource)
{
    MHANDLE target = local.AddFileTarget(kLocalName, kDiskBytes);
    partner.AddFileTarget(kPartnerName, kDiskBytes);
    const std::string work = local.process.dir.file("journal");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    snprintf(app.Params.MirrorDrive.WorkPath, sizeof app.Params.MirrorDrive.WorkPath, "%s", work.c_str());
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();

    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    ASSERT_NO_FATAL_FAILURE(ZeroAndDiscard());
    ASSERT_TRUE(WaitLevel(local, target, handle, 60000)) << local.process.Log();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;

    // The partner stops: writes are still taken (into the journal), and
    // after it continues it is caught up from the journal alone.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    _ISCSI_APPLICATION status{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &status)), 0);
    EXPECT_NE(status.Status, 3u) << "the stopped partner cannot have the new writes";
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    EXPECT_TRUE(WaitLevel(local, target, handle, 120000)) << local.process.Log();
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    DWORD sync = 9, param = 0;
    ASSERT_EQ(I(local.client.GetApplicationSyncStatus(target, handle, &sync, &param)), 0);
    EXPECT_EQ(sync, 0u) << "no full copy ran";

    // The source is killed with records still in its journal; its next
    // start ships them.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    local.process.Kill();
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    ASSERT_NO_FATAL_FAILURE(local.Start());
    MHANDLE again = 0, app2 = 0;
    ASSERT_EQ(I(local.client.FindNextTarget(0, &again)), 0);
    ASSERT_EQ(I(local.client.FindNextApplication(again, 0, &app2)), 0);
    ASSERT_NE(app2, 0u) << local.process.Log();
    EXPECT_TRUE(WaitLevel(local, again, app2, 120000)) << local.process.Log();
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
}

class ScheduledSnapshots : public Replication {
protected:
    // A VHD target on the partner and a local target of the image's own
    // size holding random data.
    void MakeTargets(long long bytes)
    {
        partnerTarget = partner.AddVhdTarget(kPartnerName, bytes);
        _ISCSI_TARGET vhd{};
        ASSERT_EQ(I(partner.client.GetTargetConfig(partnerTarget, &vhd)), 0);
        ASSERT_GT(vhd.DeviceSize, 0);
        target = local.AddFileTarget(kLocalName, vhd.DeviceSize);
        ASSERT_NO_FATAL_FAILURE(WriteRandom(vhd.DeviceSize));
    }
    void Schedule()
    {
        _ISCSI_APPLICATION app = SnapshotsEveryMinuteTo(partner, kPartnerName);
        ASSERT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), 0);
        ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    }
    // Waits (bounded) for a snapshot beyond the first `before`.
    bool WaitSnapshot(DWORD before = 0)
    {
        DWORD count = 0;
        // A bound, not an expectation: a run's copy under a loaded
        // sanitizer build takes a minute or more.
        return WaitFor(
            [&] { return partner.client.GetSnapshotCount(partnerTarget, &count) == 0 && count > before; }, 240000);
    }
    // cmp of the partner target's data, read over iSCSI, with a file.
    RunResult PartnerEquals(const std::string& file)
    {
        const std::string copy = partner.process.dir.file("readback.raw");
        RunResult read = RunBounded(
            "qemu-img convert -f raw -O raw " + partner.process.Url(kPartnerName) + " '" + copy + "'", 300);
        if (read.status != 0) return read;
        return RunBounded("cmp '" + copy + "' '" + file + "'", 60);
    }

    MHANDLE partnerTarget = 0;
    MHANDLE target = 0;
    MHANDLE handle = 0;
};

TEST_F(ScheduledSnapshots, OnThePartnerHoldsTheDataOfItsMoment)
{
    ASSERT_NO_FATAL_FAILURE(MakeTargets(kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Schedule());
    EXPECT_TRUE(WaitSnapshot()) << local.process.Log();
    // The partner reads back what the local target held at that moment.
    RunResult same = PartnerEquals(local.process.dir.file("source.raw"));
    EXPECT_EQ(same.status, 0) << same.output;
}

// A schedule on a 64 MiB target keeping 3, its minute shortened to a few
// seconds: after six runs the partner holds the three newest scheduled
// snapshots (the oldest went as each new one came), an administrator's own
// snapshot there is left alone, and the newest reads the source's data
// through a snapshot link on the partner.
class KeptScheduledSnapshots : public ScheduledSnapshots {
protected:
    static constexpr long long kBytes = 64ll << 20;
    void SetUp() override
    {
        ASSERT_EQ(::setenv("QUARVELL_SCHEDULE_MINUTE_SECONDS", "4", 1), 0);
        ScheduledSnapshots::SetUp();
        ::unsetenv("QUARVELL_SCHEDULE_MINUTE_SECONDS");
    }
    // A snapshot link on the partner over its target's snapshot.
    void AddPartnerLink(const char* name, const std::string& snapshot)
    {
        _ISCSI_TARGET link{};
        snprintf(link.TargetName, sizeof link.TargetName, "%s", name);
        snprintf(link.FileName, sizeof link.FileName, "%s", kPartnerName);
        snprintf(link.VirtualWrite.VirtualWritePath, sizeof link.VirtualWrite.VirtualWritePath, "%s",
                 snapshot.c_str());
        link.bEnable = 1;
        link.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK;
        link.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        link.bMultipleInitiator = 1;
        link.InheritTargetPortal = 1;
        MHANDLE linkHandle = 0;
        ASSERT_EQ(I(partner.client.AddTarget(&linkHandle, &link)), 0) << partner.process.Log();
    }
    // The partner's snapshots, depth first.
    std::vector<_SNAPSHOT_INFO> PartnerSnapshots()
    {
        std::vector<_SNAPSHOT_INFO> all;
        std::vector<MHANDLE> pending{0};
        while (!pending.empty() && all.size() < 1000) {
            const MHANDLE node = pending.back();
            pending.pop_back();
            std::vector<_SNAPSHOT_INFO> list(64);
            DWORD bytes = static_cast<DWORD>(list.size() * sizeof(_SNAPSHOT_INFO));
            if (partner.client.GetSnapshots(partnerTarget, node, list.data(), &bytes) != 0) break;
            for (DWORD i = 0; i < bytes / sizeof(_SNAPSHOT_INFO); ++i) {
                all.push_back(list[i]);
                pending.push_back(list[i].Handle);
            }
        }
        return all;
    }
};

TEST_F(KeptScheduledSnapshots, SixRunsLeaveTheThreeNewestAndTheNewestReadsTheSource)
{
    partnerTarget = partner.AddFileTarget(kPartnerName, kBytes);
    target = local.AddFileTarget(kLocalName, kBytes);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kBytes));
    // An administrator's snapshot on the partner, under the schedule's.
    ASSERT_EQ(I(partner.client.CreateSnapshot(partnerTarget, 0, const_cast<char*>("mine"),
                                              const_cast<char*>("taken by hand"), 1)),
              0);
    _ISCSI_APPLICATION app = SnapshotsEveryMinuteTo(partner, kPartnerName);
    app.Params.AutoSnapshot.SnapshotsKept = 3;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &stored)), 0);
    EXPECT_EQ(stored.Params.AutoSnapshot.SnapshotsKept, 3u);

    const std::string done = "completed successfully";
    EXPECT_TRUE(WaitFor([&] { return replication_test::Count(local.process.Log(), done) >= 6; }, 400000)) << local.process.Log();
    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    const size_t runs = replication_test::Count(local.process.Log(), done);
    EXPECT_GE(runs, 6u);
    EXPECT_GE(replication_test::Count(local.process.Log(), "deleted: the schedule keeps 3"), runs - 3) << local.process.Log();

    std::vector<std::string> scheduled;
    bool mine = false;
    for (const _SNAPSHOT_INFO& info : PartnerSnapshots()) {
        if (std::string(info.Desp) == "Synchronized Completed.") scheduled.push_back(info.Name);
        mine = mine || std::string(info.Name) == "mine";
    }
    EXPECT_EQ(scheduled.size(), 3u) << partner.process.Log();
    EXPECT_TRUE(mine) << "a snapshot the schedule did not take stays";
    ASSERT_FALSE(scheduled.empty());
    const std::string newest = *std::max_element(scheduled.begin(), scheduled.end());

    // Each snapshot's layer on the partner's disk (st_blocks): the layer
    // above the snapshot taken by hand holds the first copy; a scheduled
    // run of an unchanged disk adds next to nothing.
    struct stat st {};
    size_t small = 0, large = 0;
    for (int n = 1; n < 32; ++n) {
        const std::string layer = partner.Image(kPartnerName) + ".snap" + std::to_string(n) + ".cdp";
        if (::stat(layer.c_str(), &st) != 0) continue;
        const long long onDisk = static_cast<long long>(st.st_blocks) * 512;
        std::printf("partner layer %s: %lld bytes, %lld KiB on disk\n", layer.c_str(),
                    static_cast<long long>(st.st_size), onDisk / 1024);
        ++(onDisk < (1 << 20) ? small : large);
    }
    EXPECT_GE(small, 3u) << "the scheduled snapshots of an unchanged disk each take less than 1 MiB";
    EXPECT_LE(large, 1u) << "only the first copy takes the disk's size";

    ASSERT_NO_FATAL_FAILURE(AddPartnerLink("iqn.2026-01.test.replication:newest", newest));
    const std::string copy = partner.process.dir.file("newest.raw");
    RunResult read = RunBounded("qemu-img convert -f raw -O raw " +
                                    partner.process.Url("iqn.2026-01.test.replication:newest") + " '" + copy + "'",
                                300);
    ASSERT_EQ(read.status, 0) << read.output;
    RunResult same = RunBounded("cmp '" + copy + "' '" + local.process.dir.file("source.raw") + "'", 60);
    EXPECT_EQ(same.status, 0) << "the newest snapshot lacks the source's data: " << same.output;
}

// A snapshot link on the partner over a scheduled snapshot goes with the
// snapshot when the schedule deletes it there (by vendor command, as a
// delete through management takes its links): no target is left over a
// snapshot that is gone.
TEST_F(KeptScheduledSnapshots, ASnapshotTheScheduleDeletesTakesItsLinkOnThePartnerAlong)
{
    partnerTarget = partner.AddFileTarget(kPartnerName, kBytes);
    target = local.AddFileTarget(kLocalName, kBytes);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kBytes));
    _ISCSI_APPLICATION app = SnapshotsEveryMinuteTo(partner, kPartnerName);
    app.Params.AutoSnapshot.SnapshotsKept = 1;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    const auto scheduled = [&] {
        std::vector<std::string> names;
        for (const _SNAPSHOT_INFO& info : PartnerSnapshots())
            if (std::string(info.Desp) == "Synchronized Completed.") names.push_back(info.Name);
        return names;
    };
    ASSERT_TRUE(WaitFor([&] { return !scheduled().empty(); }, 240000)) << local.process.Log();
    const std::string first = scheduled().front();

    constexpr const char* kLinkName = "iqn.2026-01.test.replication:first";
    ASSERT_NO_FATAL_FAILURE(AddPartnerLink(kLinkName, first));
    RunResult read = RunBounded("iscsi-inq " + partner.process.Url(kLinkName), 60);
    ASSERT_EQ(read.status, 0) << read.output;

    // The partner's targets by name.
    const auto partnerTargets = [&] {
        std::vector<std::string> names;
        MHANDLE at = 0, next = 0;
        for (int n = 0; n < 100 && partner.client.FindNextTarget(at, &next) == 0 && next != 0; ++n, at = next) {
            _ISCSI_TARGET record{};
            if (partner.client.GetTargetConfig(next, &record) == 0) names.push_back(record.TargetName);
        }
        return names;
    };
    const std::vector<std::string> before = partnerTargets();
    ASSERT_EQ(std::count(before.begin(), before.end(), std::string(kLinkName)), 1);

    // The next run takes a newer snapshot and deletes the first.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> names = scheduled();
            return !names.empty() && std::find(names.begin(), names.end(), first) == names.end();
        },
        240000))
        << local.process.Log();
    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> names = partnerTargets();
            return std::find(names.begin(), names.end(), std::string(kLinkName)) == names.end();
        },
        60000))
        << partner.process.Log();
    EXPECT_GE(replication_test::Count(partner.process.Log(), "deleted with its source"), 1u) << partner.process.Log();
    // No other link over the partner's target serves a snapshot that is gone.
    for (const std::string& name : partnerTargets())
        EXPECT_TRUE(name == kPartnerName) << name << " is left on the partner";
}

// A schedule keeping 3, its minute a few seconds, to a partner target of
// each medium that keeps snapshots, with or without a snapshot an
// administrator took there first without going to it; the source changes
// 1 MiB between runs. After nine runs the partner holds exactly three
// scheduled snapshots (each prune removed the files of the one it deleted),
// its folder stays well under the size of three whole copies, and the
// newest read through a snapshot link on the partner is the source.
struct PartnerMedium {
    const char* name;
    ULONG media;  // 0: a layered image (a file target)
    bool byHand;
};

class KeptOnEachMedium : public KeptScheduledSnapshots, public testing::WithParamInterface<PartnerMedium> {
protected:
    static constexpr long long kDisk = 32ll << 20;
    static constexpr int kRuns = 9;

    void MakePartnerTarget()
    {
        const PartnerMedium& medium = GetParam();
        if (medium.media == 0) {
            partnerTarget = partner.AddFileTarget(kPartnerName, kDisk);
        } else if (medium.media == ISCSI_TARGET_MEDIA_TYPE_VHD) {
            partnerTarget = partner.AddVhdTarget(kPartnerName, kDisk);
        } else {
            _ISCSI_TARGET record = targetd_test::NewImageTargetRecord(
                kPartnerName, medium.media, partner.process.dir.file("partner.vhdx"), kDisk);
            ASSERT_EQ(I(partner.client.AddTarget(&partnerTarget, &record)), 0) << partner.process.Log();
        }
        ASSERT_NE(partnerTarget, 0u);
    }
    // The files of the partner's snapshots: VHD differencing images and
    // the layers of layered and VHDX images (not the links' layers).
    size_t SnapshotFiles()
    {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(partner.process.dir.path())) {
            const std::string name = entry.path().filename().string();
            const bool rhd = name.size() > 4 && name.compare(name.size() - 4, 4, ".rhd") == 0;
            const size_t snap = name.find(".snap");
            const bool layer = snap != std::string::npos && name.find(".link") == std::string::npos &&
                               name.compare(name.size() - 4, 4, ".cdp") == 0;
            n += rhd || layer ? 1 : 0;
        }
        return n;
    }
    // Bytes the partner target's files (its image, snapshots and their
    // records, all named after the image) take on disk.
    long long FolderBytes()
    {
        long long bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(partner.process.dir.path())) {
            struct stat st {};
            if (entry.path().filename().string().rfind("partner", 0) != 0) continue;
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            bytes += static_cast<long long>(st.st_blocks) * 512;
            std::printf("  %s: %lld KiB on disk\n", entry.path().filename().c_str(),
                        static_cast<long long>(st.st_blocks) / 2);
        }
        return bytes;
    }
};

TEST_P(KeptOnEachMedium, NineRunsKeepThreeThatCostWhatChangedAndTheNewestReadsTheSource)
{
    ASSERT_NO_FATAL_FAILURE(MakePartnerTarget());
    target = local.AddFileTarget(kLocalName, kDisk);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDisk));
    if (GetParam().byHand) {
        ASSERT_EQ(I(partner.client.CreateSnapshot(partnerTarget, 0, const_cast<char*>("mine"),
                                                  const_cast<char*>("taken by hand"), 0)),
                  0)
            << partner.process.Log();
    }
    _ISCSI_APPLICATION app = SnapshotsEveryMinuteTo(partner, kPartnerName);
    app.Params.AutoSnapshot.SnapshotsKept = 3;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();

    // After each run a MiB of the source changes, a different one each time.
    const std::string done = "completed successfully";
    for (int run = 1; run <= kRuns; ++run) {
        ASSERT_TRUE(WaitFor([&] { return replication_test::Count(local.process.Log(), done) >= size_t(run); },
                            240000))
            << "run " << run << "\n" << local.process.Log();
        if (run == kRuns) break;
        const std::string write = "write -P " + std::to_string(0x10 + run) + " " + std::to_string(run * 3) + "M 1M";
        RunResult changed = RunBounded("qemu-io -f raw -c '" + write + "' " + local.process.Url(kLocalName), 120);
        ASSERT_EQ(changed.status, 0) << changed.output;
    }
    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    // A run that started before the delete has ended when the partner's list is read.
    EXPECT_EQ(replication_test::Count(local.process.Log(), "could not be deleted"), 0u) << local.process.Log();
    EXPECT_EQ(replication_test::Count(local.process.Log(), "snapshot creation failed"), 0u) << local.process.Log();

    std::vector<std::string> scheduled;
    bool mine = false;
    for (const _SNAPSHOT_INFO& info : PartnerSnapshots()) {
        if (std::string(info.Desp) == "Synchronized Completed.") scheduled.push_back(info.Name);
        mine = mine || std::string(info.Name) == "mine";
        EXPECT_EQ(std::string(info.Name).find_first_of("\r\n"), std::string::npos) << "a name is one line";
    }
    EXPECT_EQ(scheduled.size(), 3u) << partner.process.Log();
    EXPECT_EQ(mine, GetParam().byHand) << "the administrator's snapshot stays";
    EXPECT_EQ(SnapshotFiles(), scheduled.size() + (mine ? 1 : 0)) << "no file of a deleted snapshot is left";
    const long long bytes = FolderBytes();
    std::printf("%s: partner target's files %lld KiB on disk for a %lld KiB disk\n", GetParam().name, bytes / 1024,
                kDisk / 1024);
    EXPECT_LT(bytes, kDisk * 5 / 2) << "each run stores what changed, not the whole disk";

    ASSERT_FALSE(scheduled.empty());
    const std::string newest = *std::max_element(scheduled.begin(), scheduled.end());
    ASSERT_NO_FATAL_FAILURE(AddPartnerLink("iqn.2026-01.test.replication:newest", newest));
    const std::string copy = local.process.dir.file("newest.raw");
    RunResult read = RunBounded("qemu-img convert -f raw -O raw " +
                                    partner.process.Url("iqn.2026-01.test.replication:newest") + " '" + copy + "'",
                                300);
    ASSERT_EQ(read.status, 0) << read.output;
    RunResult same = RunBounded("cmp '" + copy + "' '" + local.Image(kLocalName) + "'", 60);
    EXPECT_EQ(same.status, 0) << "the newest snapshot is not the source: " << same.output;
}

INSTANTIATE_TEST_SUITE_P(
    Partners, KeptOnEachMedium,
    testing::Values(PartnerMedium{"Layered", 0, false}, PartnerMedium{"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, false},
                    PartnerMedium{"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, false},
                    PartnerMedium{"LayeredBesideOneByHand", 0, true},
                    PartnerMedium{"VhdBesideOneByHand", ISCSI_TARGET_MEDIA_TYPE_VHD, true},
                    PartnerMedium{"VhdxBesideOneByHand", ISCSI_TARGET_MEDIA_TYPE_VHDX, true}),
    [](const testing::TestParamInfo<PartnerMedium>& info) { return std::string(info.param.name); });

// The number kept, changed while the schedule runs, holds from its next
// run on: no restart of the source is needed.
TEST_F(KeptScheduledSnapshots, AChangedNumberKeptAppliesAtTheNextRun)
{
    partnerTarget = partner.AddFileTarget(kPartnerName, kBytes);
    target = local.AddFileTarget(kLocalName, kBytes);
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kBytes));
    _ISCSI_APPLICATION app = SnapshotsEveryMinuteTo(partner, kPartnerName);
    app.Params.AutoSnapshot.SnapshotsKept = 3;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    const auto scheduled = [&] {
        size_t n = 0;
        for (const _SNAPSHOT_INFO& info : PartnerSnapshots())
            n += std::string(info.Desp) == "Synchronized Completed." ? 1 : 0;
        return n;
    };
    const std::string done = "completed successfully";
    ASSERT_TRUE(WaitFor([&] { return replication_test::Count(local.process.Log(), done) >= 4; }, 240000))
        << local.process.Log();
    EXPECT_EQ(scheduled(), 3u);

    _ISCSI_APPLICATION changed{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &changed)), 0);
    changed.Params.AutoSnapshot.SnapshotsKept = 1;
    ASSERT_EQ(I(local.client.SetApplicationConfig(target, handle, &changed)), 0) << local.process.Log();
    const size_t runs = replication_test::Count(local.process.Log(), done);
    ASSERT_TRUE(WaitFor([&] { return replication_test::Count(local.process.Log(), done) >= runs + 2; }, 240000))
        << local.process.Log();
    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    EXPECT_EQ(scheduled(), 1u) << local.process.Log();
    EXPECT_GE(replication_test::Count(local.process.Log(), "deleted: the schedule keeps 1"), 1u);
}

// A write made while the run copies, into a part it has already copied,
// is in the snapshot: the partner is held (SIGSTOP) with the copy under way,
// the write is made, and after SIGCONT the snapshot holds the local target
// as it is at the end.
TEST_F(ScheduledSnapshots, HoldWritesMadeWhileTheRunCopies)
{
    ASSERT_NO_FATAL_FAILURE(MakeTargets(2 * kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Schedule());
    // Polled closely: the copy of 128 MiB may take under a second. A run that
    // ended before it could be held is followed by the next one, a minute on.
    DWORD status = 0, progress = 0, snapshotsBefore = 0;
    bool held = false;
    for (int run = 0; run < 2 && !held; ++run) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            seen = local.client.GetApplicationSyncStatus(target, handle, &status, &progress) == 0 && status == 1 &&
                   progress >= 10;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!seen) continue;
        // Runs before this one have made their snapshots.
        ASSERT_EQ(I(partner.client.GetSnapshotCount(partnerTarget, &snapshotsBefore)), 0);
        ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        held = local.client.GetApplicationSyncStatus(target, handle, &status, &progress) == 0 && status == 1;
        if (!held) {
            ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
        }
    }
    ASSERT_TRUE(held) << "no run could be held while it copied";
    ASSERT_GE(progress, 5u) << "the first chunks are copied";

    // Into the first MiB, which the run has copied.
    auto write = std::async(std::launch::async, [&] {
        return RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 1M' " + local.process.Url(kLocalName), 120);
    });
    const std::string image = local.Image(kLocalName);
    EXPECT_TRUE(WaitFor([&] {
        std::ifstream in(image, std::ios::binary);
        std::string head(1 << 20, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return head == std::string(1 << 20, '\x5a');
    }, 30000)) << "the write lands locally while the partner is held";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    RunResult written = write.get();
    ASSERT_EQ(written.status, 0) << written.output;

    EXPECT_TRUE(WaitSnapshot(snapshotsBefore)) << local.process.Log();
    RunResult same = PartnerEquals(image);
    EXPECT_EQ(same.status, 0) << "the snapshot lacks the write made during its copy: " << same.output;
}

// A super target's application: its volume's writes reach the partner, and
// the stored application comes back with the super target after a restart.
TEST_F(Replication, SuperTargetMirrorCarriesItsVolumesWritesAndResumes)
{
    constexpr const char* kSuperName = "iqn.2026-01.test.replication:super";
    local.AddFileTarget(kLocalName, kDiskBytes / 2);  // the volume of LUN 0
    partner.AddFileTarget(kPartnerName, kDiskBytes / 2);
    _ISCSI_TARGET_EX super = targetd_test::MultiLunRecord(kSuperName, {kLocalName});
    super.InheritAuthorization = 0;
    MHANDLE superHandle = 0;
    ASSERT_EQ(I(local.client.AddTargetEx(&superHandle, &super)), 0) << local.process.Log();

    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kSuperName, &app)), 0) << local.process.Log();
    EXPECT_EQ(local.Applications(superHandle), std::vector<MHANDLE>{handle});
    // The console finds a super target's application by its stored ID, or by its live handle.
    _ISCSI_APPLICATION created{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(superHandle, handle, &created)), 0);
    MHANDLE found = 0;
    ASSERT_EQ(I(local.client.GetMIdById(&found, MID_APPLICATION, 0, created.ID)), 0);
    EXPECT_EQ(found, handle);
    ASSERT_EQ(I(local.client.GetMIdById(&found, MID_APPLICATION, 0, handle)), 0);
    EXPECT_EQ(found, handle);

    const std::string source = local.process.dir.file("source.raw");
    const std::string url = "iscsi://127.0.0.1:" + std::to_string(local.process.iscsiPort) + "/" + kSuperName + "/0";
    auto write = [&] {
        ASSERT_EQ(RunBounded("head -c " + std::to_string(kDiskBytes / 2) + " /dev/urandom > '" + source + "'", 60).status, 0);
        RunResult convert = RunBounded("qemu-img convert -n -f raw -O raw '" + source + "' " + url, 300);
        ASSERT_EQ(convert.status, 0) << convert.output << local.process.Log();
    };
    ASSERT_NO_FATAL_FAILURE(write());
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;

    local.process.Kill();
    ASSERT_NO_FATAL_FAILURE(local.Start());
    MHANDLE again = 0;
    ASSERT_EQ(I(local.client.FindNextTargetEx(0, &again)), 0);
    ASSERT_EQ(local.Applications(again).size(), 1u) << local.process.Log();
    ASSERT_EQ(I(local.client.GetMIdById(&found, MID_APPLICATION, 0, created.ID)), 0);
    EXPECT_EQ(found, local.Applications(again)[0]) << "the stored application keeps its ID";
    _ISCSI_APPLICATION read{};
    EXPECT_TRUE(WaitFor([&] {
        return local.client.GetApplicationConfig(again, local.Applications(again)[0], &read) == 0 && read.Status == 3;
    }, 15000));
    ASSERT_NO_FATAL_FAILURE(write());
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    ASSERT_EQ(I(local.client.DeleteApplication(again, local.Applications(again)[0])), 0);
    EXPECT_TRUE(local.Applications(again).empty());
}

// The partner's vendor commands need a session that authenticated as a user
// linked read-write to the target; the partner name alone gets the ordinary
// rights. The snapshot commands go by the session's access kind.
TEST_F(Replication, PartnerCommandsNeedTheAuthenticatedPartnerAndSnapshotCommandsGoByAccess)
{
    constexpr const char* kOpenName = "iqn.2026-01.test.replication:open";
    partner.AddFileTarget(kOpenName, kDiskBytes / 4);
    MHANDLE vhd = partner.AddVhdTarget(kPartnerName, kDiskBytes / 4);
    _ISCSI_TARGET record{};
    ASSERT_EQ(I(partner.client.GetTargetConfig(vhd, &record)), 0);
    record.ulAuthMode = 1;  // CHAP users only
    ASSERT_EQ(I(partner.client.SetTargetConfig(vhd, &record)), 0);
    DWORD writer = 0, reader = 0;
    ASSERT_EQ(I(partner.client.AddEditUser(kStoreNewRowId, "writer", "writer-secret-16", 0, "", 0, &writer)), 0);
    ASSERT_EQ(I(partner.client.AddEditUser(kStoreNewRowId, "reader", "reader-secret-16", 0, "", 0, &reader)), 0);
    ASSERT_EQ(I(partner.client.LinkTargetChapByID(vhd, writer, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)), 0);
    ASSERT_EQ(I(partner.client.LinkTargetChapByID(vhd, reader, kChapLinkUser, ISCSI_ACCESS_READ_ONLY)), 0);

    const ULONG loopback = htonl(INADDR_LOOPBACK);
    const int port = partner.process.iscsiPort;
    {
        SCOPED_TRACE("the partner name without CHAP");
        CISCSIInitiator impostor(nullptr, nullptr);
        ASSERT_EQ(impostor.Logon(0, loopback, port, kOpenName, "", "", 1), 0);
        int state = 0;
        EXPECT_NE(impostor.iScsiSyncCheckState(0, &state), 0);
        _SCSI_CDB_SYNC_DEVICE_PARAM block{};
        memcpy(block.SyncSignature, SCSI_SYNC_SIGNATURE, sizeof block.SyncSignature);
        EXPECT_NE(impostor.iScsiSyncDeviceParam(0, &block), 0);
        impostor.Logout();
    }
    {
        SCOPED_TRACE("a read-write CHAP user");
        CISCSIInitiator rw(nullptr, nullptr);
        ASSERT_EQ(rw.Logon(0, loopback, port, kPartnerName, "writer", "writer-secret-16", 1), 0);
        int state = -1;
        EXPECT_EQ(rw.iScsiSyncCheckState(0, &state), 0) << "linked read-write: the authenticated partner";
        EXPECT_EQ(rw.CreateSnapshot(0, "first", "made in-band", 1), 0);
        _SNAPSHOT_INFO list[4] = {};
        ULONG bytes = sizeof list;
        EXPECT_EQ(rw.GetSnapshots(0, list, &bytes), 0);
        EXPECT_EQ(bytes, sizeof(_SNAPSHOT_INFO));
        EXPECT_STREQ(list[0].Name, "first");
        EXPECT_EQ(rw.RevertToSnapshot(), 0);
        rw.Logout();
    }
    {
        SCOPED_TRACE("a read-only CHAP user");
        CISCSIInitiator ro(nullptr, nullptr);
        ASSERT_EQ(ro.Logon(0, loopback, port, kPartnerName, "reader", "reader-secret-16", 1), 0);
        int state = 0;
        EXPECT_NE(ro.iScsiSyncCheckState(0, &state), 0) << "read-only is not the partner";
        _SNAPSHOT_INFO list[4] = {};
        ULONG bytes = sizeof list;
        EXPECT_EQ(ro.GetSnapshots(0, list, &bytes), 0) << "queries are for every client";
        EXPECT_NE(ro.RevertToSnapshot(), 0);
        EXPECT_NE(ro.CreateSnapshot(0, "second", "", 0), 0);
        ro.Logout();
    }
    DWORD count = 0;
    ASSERT_EQ(I(partner.client.GetSnapshotCount(vhd, &count)), 0);
    EXPECT_EQ(count, 1u);
}

// A mirror to a file on this host; a change the device cannot take leaves
// the old configuration live and stored.
TEST_F(Replication, FileMirrorKeepsItsConfigurationWhenAChangeFails)
{
    MHANDLE target = local.AddFileTarget(kLocalName, kDiskBytes / 4);
    const std::string mirrorFile = local.process.dir.file("mirror-copy.img");
    _ISCSI_APPLICATION app{};
    app.Type = ISCSI_APPLICATION_TYPE_MIRROR;
    snprintf(app.Params.MirrorDrive.FileMirror.FileName, sizeof app.Params.MirrorDrive.FileMirror.FileName, "%s",
             mirrorFile.c_str());
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + mirrorFile + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;

    _ISCSI_APPLICATION changed = app;
    snprintf(changed.Params.MirrorDrive.FileMirror.FileName, sizeof changed.Params.MirrorDrive.FileMirror.FileName,
             "%s", local.process.dir.file("no-such-folder/copy.img").c_str());
    EXPECT_NE(I(local.client.SetApplicationConfig(target, handle, &changed)), 0);
    _ISCSI_APPLICATION read{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, handle, &read)), 0);
    EXPECT_STREQ(read.Params.MirrorDrive.FileMirror.FileName, mirrorFile.c_str());
    // Still the mirror it was: new writes reach the old file.
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kDiskBytes / 4));
    same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + mirrorFile + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;

    local.process.Kill();
    ASSERT_NO_FATAL_FAILURE(local.Start());
    MHANDLE again = 0, reloaded = 0;
    ASSERT_EQ(I(local.client.FindNextTarget(0, &again)), 0);
    ASSERT_EQ(I(local.client.FindNextApplication(again, 0, &reloaded)), 0);
    ASSERT_EQ(I(local.client.GetApplicationConfig(again, reloaded, &read)), 0);
    EXPECT_STREQ(read.Params.MirrorDrive.FileMirror.FileName, mirrorFile.c_str()) << "the store kept the old one";
}

TEST_F(Replication, PartnerCheckFailuresAreRefusedWithoutARow)
{
    MHANDLE target = local.AddFileTarget(kLocalName, kDiskBytes);
    partner.AddFileTarget("iqn.2026-01.test.replication:larger", 2 * kDiskBytes);
    partner.AddFileTarget("iqn.2026-01.test.replication:smaller", kDiskBytes / 2);
    struct Case {
        const char* label;
        const char* partnerTarget;
        uint16_t port;
        int check;
    };
    const Case cases[] = {
        {"unreachable partner", kPartnerName, FreeLoopbackPort(), PELLARIX_ERR_CHECK_APP_LOGIN_ERROR},
        {"no such partner target", "iqn.2026-01.test.replication:none", partner.process.iscsiPort,
         PELLARIX_ERR_CHECK_APP_LOGIN_ERROR},
        {"larger partner", "iqn.2026-01.test.replication:larger", partner.process.iscsiPort,
         PELLARIX_ERR_CHECK_APP_TARGET_LARGER},
        {"smaller partner", "iqn.2026-01.test.replication:smaller", partner.process.iscsiPort,
         PELLARIX_ERR_CHECK_APP_TARGET_SMALLER},
    };
    for (const Case& c : cases) {
        _ISCSI_APPLICATION app = MirrorTo(partner, c.partnerTarget);
        app.Params.MirrorDrive.iSCSI.Port = c.port;
        EXPECT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), c.check) << c.label;
    }
    // A mirror whose partner does not answer is not created.
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Params.MirrorDrive.iSCSI.Port = FreeLoopbackPort();
    MHANDLE handle = 0;
    EXPECT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), PELLARIX_ERR_CHECK_APP_LOGIN_ERROR);
    EXPECT_TRUE(local.Applications(target).empty());
    // An unknown type and a disabled target are refused too.
    app.Type = 7;
    EXPECT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), RC_UNSUPPORTED_APPLICATION_TYPE);
    EXPECT_EQ(I(local.client.CreateApplication(&handle, "iqn.2026-01.test.replication:absent", &app)),
              RC_UNKNOWN_HANDLE);
    EXPECT_TRUE(local.Applications(target).empty());

    // Nothing was stored: a restart lists no application either.
    local.process.Kill();
    ASSERT_NO_FATAL_FAILURE(local.Start());
    MHANDLE again = 0;
    ASSERT_EQ(I(local.client.FindNextTarget(0, &again)), 0);
    EXPECT_TRUE(local.Applications(again).empty());
}


// An application of each kind to the partner target, logging in as user
// with secret; port 0 is the partner's own.
_ISCSI_APPLICATION ApplicationTo(const Service& partner, DWORD type, const char* partnerTarget, int port,
                                 const char* secret)
{
    _ISCSI_APPLICATION app = MirrorTo(partner, partnerTarget);
    app.Type = type;
    if (port != 0) app.Params.MirrorDrive.iSCSI.Port = port;
    UseChap(&app);
    snprintf(app.Params.MirrorDrive.iSCSI.Password, sizeof app.Params.MirrorDrive.iSCSI.Password, "%s", secret);
    if (type != ISCSI_APPLICATION_TYPE_CLUSTER) return app;
    app = PairTo(partner, partnerTarget, "", kDiskBytes, kPartnerUser, secret);
    if (port != 0) app.Params.FailOver.iSCSI.PortalPairs[0].Port = port;
    return app;
}

// A partner target that refuses the CHAP login ("authentication failure")
// is told apart from a partner that is not reached, for every kind: the
// first needs the secret or the partner target's login rule mended, the
// second a partner that runs and answers.
TEST_F(Replication, APartnerTargetThatRefusesTheChapLoginIsToldApartFromOneNotReached)
{
    constexpr const char* kInheritingName = "iqn.2026-01.test.replication:inheriting";
    const MHANDLE target = local.AddFileTarget(kLocalName, kDiskBytes);
    DWORD user = 0;
    ASSERT_EQ(I(partner.client.AddEditUser(kStoreNewRowId, kPartnerUser, kPartnerSecret, 0, "", 0, &user)), 0);
    for (const char* name : {kPartnerName, kInheritingName}) {
        // "Anyone may log in" on both; the second takes the server's users,
        // which do not name the pair's user (its own link is not looked at).
        _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, partner.Image(name), kDiskBytes);
        record.InheritAuthorization = name == kInheritingName ? 1 : 0;
        MHANDLE handle = 0;
        ASSERT_EQ(I(partner.client.AddTarget(&handle, &record)), 0) << partner.process.Log();
        ASSERT_EQ(I(partner.client.LinkTargetChapByID(handle, user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)), 0);
    }
    struct Kind {
        const char* label;
        DWORD type;
    };
    const Kind kinds[] = {{"mirror", ISCSI_APPLICATION_TYPE_MIRROR},
                          {"asynchronous replication", ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION},
                          {"failover pair", ISCSI_APPLICATION_TYPE_CLUSTER}};
    struct Case {
        const char* label;
        const char* partnerTarget;
        int port;
        const char* secret;
        int code;
    };
    const Case cases[] = {
        {"the pair's account", kPartnerName, 0, kPartnerSecret, 0},
        {"nothing listens on the port", kPartnerName, FreeLoopbackPort(), kPartnerSecret,
         PELLARIX_ERR_CHECK_APP_LOGIN_ERROR},
        {"a wrong secret", kPartnerName, 0, "wrong-secret-16ch", RC_PARTNER_LOGIN_REFUSED},
        {"a rule that names other users", kInheritingName, 0, kPartnerSecret, RC_PARTNER_LOGIN_REFUSED},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.label) + ", " + c.label);
            _ISCSI_APPLICATION app = ApplicationTo(partner, kind.type, c.partnerTarget, c.port, c.secret);
            EXPECT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), c.code) << partner.process.Log();
        }
        // 221 alone, as a client that skips the pre-check sends it (a
        // failover pair is made then and logs on later, as before).
        if (kind.type == ISCSI_APPLICATION_TYPE_CLUSTER) continue;
        SCOPED_TRACE(kind.label);
        _ISCSI_APPLICATION app = ApplicationTo(partner, kind.type, kPartnerName, 0, "wrong-secret-16ch");
        MHANDLE handle = 0;
        EXPECT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), RC_PARTNER_LOGIN_REFUSED);
        EXPECT_TRUE(local.Applications(target).empty());
    }
    // A stopped partner takes the connection but never answers the login.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(kind.label) + ", a stopped partner");
        _ISCSI_APPLICATION app = ApplicationTo(partner, kind.type, kPartnerName, 0, kPartnerSecret);
        EXPECT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), PELLARIX_ERR_CHECK_APP_LOGIN_ERROR);
    }
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
}

// The partner keeps its own record of the source that writes to each of its
// targets: a second server's application to the same partner target is
// refused before anything is copied, also after the partner restarts, and
// is taken once the first application is deleted.
// The partner target takes one initiator at a time, or several: either way
// the second source is told of the claim, not of a refused login.
class OneSourcePerPartnerTarget : public Replication, public testing::WithParamInterface<bool> {};

TEST_P(OneSourcePerPartnerTarget, APartnerTargetTakesTheCopyOfOneSourceServerOnly)
{
    constexpr long long kBytes = 8ll * 1024 * 1024;
    constexpr const char* kOtherName = "iqn.2026-01.test.replication:other";
    Service other;
    other.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(other.Start());
    MHANDLE target = local.AddFileTarget(kLocalName, kBytes);
    _ISCSI_TARGET partnerRecord = targetd_test::FileTargetRecord(kPartnerName, partner.Image(kPartnerName), kBytes);
    partnerRecord.bMultipleInitiator = GetParam() ? 1 : 0;
    MHANDLE partnerTarget = 0;
    ASSERT_EQ(I(partner.client.AddTarget(&partnerTarget, &partnerRecord)), 0);
    other.AddFileTarget(kOtherName, kBytes);
    ASSERT_EQ(RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 8M' " + other.process.Url(kOtherName), 60).status, 0);

    _ISCSI_APPLICATION first = MirrorTo(partner, kPartnerName);
    MHANDLE mirror = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&mirror, kLocalName, &first)), 0) << local.process.Log();
    ASSERT_NO_FATAL_FAILURE(WriteRandom(kBytes));
    ASSERT_EQ(Compare().status, 0);

    // Each kind of application the other server could point at it.
    auto refusedEverywhere = [&](const char* when) {
        for (ULONG type : {ISCSI_APPLICATION_TYPE_MIRROR, ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION}) {
            _ISCSI_APPLICATION second = MirrorTo(partner, kPartnerName);
            second.Type = type;
            MHANDLE handle = 0;
            EXPECT_EQ(I(other.client.CheckApplicationCreate(kOtherName, &second)), RC_PARTNER_TARGET_CLAIMED)
                << when << ", type " << type;
            EXPECT_EQ(I(other.client.CreateApplication(&handle, kOtherName, &second)), RC_PARTNER_TARGET_CLAIMED)
                << when << ", type " << type << other.process.Log();
        }
        MHANDLE otherTarget = 0;
        ASSERT_EQ(I(other.client.FindNextTarget(0, &otherTarget)), 0);
        EXPECT_TRUE(other.Applications(otherTarget).empty()) << when;
        RunResult same = Compare();
        EXPECT_EQ(same.status, 0) << when << ": the partner holds the first source's data: " << same.output;
    };
    refusedEverywhere("first source working");
    EXPECT_NE(partner.process.Log().find("it receives the copy of another source"), std::string::npos);
    // The refused server's log names the source that holds the partner
    // target, as the partner's answer told it.
    EXPECT_NE(other.process.Log().find("it receives the copy of the source at 127.0.0.1"), std::string::npos)
        << other.process.Log();

    partner.process.Kill();
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    refusedEverywhere("after the partner's restart");

    // The first source's application goes: its claim with it.
    ASSERT_EQ(I(local.client.DeleteApplication(target, mirror)), 0);
    _ISCSI_APPLICATION second = MirrorTo(partner, kPartnerName);
    EXPECT_TRUE(WaitFor([&] { return other.client.CheckApplicationCreate(kOtherName, &second) == 0; }, 15000))
        << partner.process.Log();
    MHANDLE taken = 0;
    ASSERT_EQ(I(other.client.CreateApplication(&taken, kOtherName, &second)), 0) << other.process.Log();
    // Now the first server is the one refused.
    EXPECT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &first)), RC_PARTNER_TARGET_CLAIMED);
}

INSTANTIATE_TEST_SUITE_P(InitiatorsAllowed, OneSourcePerPartnerTarget, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Several" : "One");
                         });


// A partner whose record of sources is damaged while it is stopped cannot
// tell who holds its target: every source is refused there, in words, and
// the file stays as it is for the administrator to mend or move aside.
TEST_F(Replication, ADamagedPartnerSourcesFileKeepsRefusingTheSecondSource)
{
    constexpr long long kBytes = 8ll * 1024 * 1024;
    constexpr const char* kOtherName = "iqn.2026-01.test.replication:other";
    Service other;
    other.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(other.Start());
    local.AddFileTarget(kLocalName, kBytes);
    partner.AddFileTarget(kPartnerName, kBytes);
    other.AddFileTarget(kOtherName, kBytes);
    _ISCSI_APPLICATION first = MirrorTo(partner, kPartnerName);
    MHANDLE mirror = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&mirror, kLocalName, &first)), 0) << local.process.Log();
    const std::string records = partner.process.dir.file("PartnerSources");
    ASSERT_TRUE(WaitFor([&] { return targetd_test::FileExists(records); }, 15000)) << partner.process.Log();

    partner.process.Kill();
    std::string garbage(300, '\0');
    std::mt19937 random(300);
    for (char& c : garbage) c = static_cast<char>(random());
    std::ofstream(records, std::ios::binary | std::ios::trunc) << garbage;
    ASSERT_NO_FATAL_FAILURE(partner.Start());

    for (int round = 0; round < 2; ++round) {
        _ISCSI_APPLICATION second = MirrorTo(partner, kPartnerName);
        MHANDLE handle = 0;
        EXPECT_EQ(I(other.client.CheckApplicationCreate(kOtherName, &second)), RC_PARTNER_TARGET_CLAIMED) << round;
        EXPECT_EQ(I(other.client.CreateApplication(&handle, kOtherName, &second)), RC_PARTNER_TARGET_CLAIMED)
            << round << other.process.Log();
    }
    const std::string log = partner.process.Log();
    EXPECT_NE(log.find(records + " is damaged at line 1"), std::string::npos) << log;
    EXPECT_NE(log.find("the source that copies to it is not known"), std::string::npos) << log;
    EXPECT_EQ(targetd_test::ReadText(records), garbage) << "the damaged file is left as it is";
}


// Verification of a mirror whose partner session logs in with or without
// CHAP (without it, the partner refuses the checksum command and the
// blocks are read and compared here): equal images verify clean, one byte
// flipped on the partner is reported with a range that holds it, and a
// partner stopped during the run ends it with a code of its own, never as
// a difference.
struct VerifyCase {
    const char* name;
    bool chap;
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class VerificationTellsTheTruth : public Replication, public testing::WithParamInterface<VerifyCase> {};

TEST_P(VerificationTellsTheTruth, EqualIsCleanAFlipIsFoundAndAStoppedPartnerIsNoDifference)
{
    // Large enough that a stop lands while the run goes.
    constexpr long long kBytes = 256ll * 1024 * 1024;
    MHANDLE target = local.AddFileTarget(kLocalName, kBytes);
    MHANDLE partnerTarget = partner.AddFileTarget(kPartnerName, kBytes);
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    if (GetParam().chap) {
        DWORD user = 0;
        ASSERT_EQ(I(partner.client.AddEditUser(kStoreNewRowId, kPartnerUser, kPartnerSecret, 0, "", 0, &user)), 0);
        ASSERT_EQ(I(partner.client.LinkTargetChapByID(partnerTarget, user, kChapLinkUser, 0)), 0);
        UseChap(&app);
    }
    // Both sides start empty; the data come through the mirror.
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    ASSERT_TRUE(WaitLevel(local, target, handle, 30000)) << local.process.Log();
    ASSERT_NO_FATAL_FAILURE(WriteRandom(4ll * 1024 * 1024));
    DWORD param = 0;
    RunResult same = Compare();
    ASSERT_EQ(same.status, 0) << same.output;

    ASSERT_EQ(I(local.client.StartApplicationVerify(target, handle)), 0) << local.process.Log();
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 5u) << static_cast<int>(param) << local.process.Log();
    if (!GetParam().chap) {
        EXPECT_NE(local.process.Log().find("compares by reading"), std::string::npos) << local.process.Log();
    }

    constexpr long long kFlipAt = 100ll * 1024 * 1024 + 12345;
    FlipByte(partner.Image(kPartnerName), kFlipAt);
    ASSERT_EQ(I(local.client.StartApplicationVerify(target, handle)), 0);
    EXPECT_EQ(WaitRunEnd(target, handle, &param), 6u);
    EXPECT_EQ(static_cast<int>(param), RC_VERIFY_FOUND_DIFFERENCES);
    LARGE_INTEGER offset{}, length{};
    ASSERT_EQ(I(local.client.GetApplicationDifferData(target, handle, 0, &offset, &length)), 0);
    EXPECT_LE(offset.QuadPart, kFlipAt);
    EXPECT_GT(offset.QuadPart + length.QuadPart, kFlipAt);

    // The partner stops once the run is under way (a run that ended first
    // is started again, a bounded number of times).
    bool stopped = false;
    for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
        ASSERT_EQ(I(local.client.StartApplicationVerify(target, handle)), 0);
        DWORD now = 0, progress = 0;
        if (local.client.GetApplicationSyncStatus(target, handle, &now, &progress) == 0 && now == 2 && progress < 90) {
            ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
            stopped = true;
        }
        if (!stopped) WaitRunEnd(target, handle, &param);
    }
    ASSERT_TRUE(stopped) << "every run ended before the partner could be stopped";
    const DWORD end = WaitRunEnd(target, handle, &param);
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    EXPECT_EQ(end, 6u);
    EXPECT_EQ(static_cast<int>(param), RC_VERIFY_PARTNER_LOST) << local.process.Log();
    EXPECT_NE(static_cast<int>(param), RC_VERIFY_FOUND_DIFFERENCES);
    const std::string log = local.process.Log();
    EXPECT_NE(log.find("stopped answering"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(PartnerLogins, VerificationTellsTheTruth,
                         testing::Values(VerifyCase{"WithChap", true}, VerifyCase{"WithoutChap", false}),
                         [](const testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

// EXTENDED COPY sent to a plain target with a mirrored target of the same
// server as its destination: the copy's writes reach the mirror's partner.
TEST_F(Replication, ExtendedCopyIntoAMirroredTargetLandsOnThePartner)
{
    constexpr const char* kSourceName = "iqn.2026-01.test.replication:source";
    constexpr long long kBytes = 16ll * 1024 * 1024;
    constexpr uint16_t kBlocks = 2048;  // 1 MiB
    constexpr uint64_t kDestinationLba = 4096;
    MHANDLE source = local.AddFileTarget(kSourceName, kBytes);
    MHANDLE target = local.AddFileTarget(kLocalName, kBytes);
    partner.AddFileTarget(kPartnerName, kBytes);
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    MHANDLE handle = 0;
    ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    ASSERT_TRUE(WaitLevel(local, target, handle, 30000)) << local.process.Log();
    RunResult fill = RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 1M' " +
                                    local.process.Url(kSourceName), 60);
    ASSERT_EQ(fill.status, 0) << fill.output;

    _ISCSI_TARGET from{}, to{};
    ASSERT_EQ(I(local.client.GetTargetConfig(source, &from)), 0);
    ASSERT_EQ(I(local.client.GetTargetConfig(target, &to)), 0);
    // A LID1 list: both targets by their serials, one block-to-block segment.
    std::vector<uint8_t> list(16 + 64 + 28, 0);
    auto put = [&](size_t at, uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value >>= 8) list[at + i] = static_cast<uint8_t>(value);
    };
    put(2, 64, 2);
    put(8, 28, 4);
    const uint8_t naa[8] = {0x60, 0x51, 0x5A, 0x24, 0x00, 0x03, 0x60, 0x63};
    const UCHAR* serials[2] = {from.HardSerial, to.HardSerial};
    for (int i = 0; i < 2; ++i) {
        list[16 + 32 * i] = 0xE4;
        memcpy(&list[16 + 32 * i + 8], naa, 8);
        memcpy(&list[16 + 32 * i + 16], serials[i], 8);
    }
    list[80] = 0x02;
    put(82, 24, 2);
    put(86, 1, 2);
    put(90, kBlocks, 2);
    put(92, 0, 8);
    put(100, kDestinationLba, 8);
    uint8_t cdb[16] = {0x83};
    cdb[13] = static_cast<uint8_t>(list.size());

    // Sent to the source, which writes into the mirrored target.
    iscsi_session session;
    iscsi_session_init(&session, "iqn.2026-01.test.replication:copier");
    ASSERT_EQ(iscsi_login(&session, 0, htonl(INADDR_LOOPBACK), local.process.iscsiPort, kSourceName, "", ""), 0);
    uint32_t done = 0;
    const int rc = iscsi_scsi_command(&session, 0, cdb, list.data(), static_cast<uint32_t>(list.size()), nullptr,
                                      nullptr, &done);
    iscsi_logout(&session);
    iscsi_session_terminate(&session);
    ASSERT_EQ(rc, 0) << local.process.Log();

    RunResult landed = RunBounded("cmp -n 1048576 -i 0:" + std::to_string(kDestinationLba * 512) + " '" +
                                      local.Image(kSourceName) + "' '" + partner.Image(kPartnerName) + "'", 30);
    EXPECT_EQ(landed.status, 0) << landed.output;
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
}

}  // namespace
