// Enable and disable of a target with the unit its medium selects, the
// option word handed to the unit, configuration changes and the device
// interfaces.
#include "targets/target_units.h"
#include "target_test_support.h"

#include "common/result_codes.h"
#include "configdb/targets_table.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace target_test;

namespace {

// Takes targets from a bare record to a unit that serves data and back. The plain tests check the
// two functions that work on a record alone, the choice of unit and the option word; those on this
// fixture enable whole targets, which writes their records to the store. State is then read from
// three places that must agree: the unit pointer, the target's own configuration and the record
// LoadTarget brings back.
class LifecycleTest : public StoreTest {};

// The medium is weighed together with the device type: tape on a memory medium still gives the
// disk unit, while tape on a disk or file medium gives the tape unit. The last five rows, an
// unknown medium among them, give no unit.
TEST(TargetUnitsTest, MediumAndDeviceTypeSelectTheUnit) {
    struct Case {
        ULONG media, device;
        TargetUnitKind kind;
    } cases[] = {
        {ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_TAPE, TARGET_UNIT_DISK},
        {ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_TAPE, TARGET_UNIT_TAPE},
        {ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_DISK},
        {ISCSI_TARGET_MEDIA_TYPE_CDROM, ISCSI_TARGET_TYPE_CDROM, TARGET_UNIT_DISK},
        {ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_TAPE, TARGET_UNIT_TAPE},
        {ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_CDP_LINK},
        {ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, ISCSI_TARGET_TYPE_ADVANCE, TARGET_UNIT_SNAP_LINK},
        {ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_ADVANCE, TARGET_UNIT_CDP},
        {ISCSI_TARGET_MEDIA_TYPE_DVDRW, ISCSI_TARGET_TYPE_CDROM, TARGET_UNIT_CDRW},
        {ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_DISK},
        {ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_NONE},
        {ISCSI_TARGET_MEDIA_TYPE_MIRROR, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_NONE},
        {ISCSI_TARGET_MEDIA_TYPE_TAPE, ISCSI_TARGET_TYPE_TAPE, TARGET_UNIT_NONE},
        {ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_NONE},
        {0x12345, ISCSI_TARGET_TYPE_DISK, TARGET_UNIT_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelectTargetUnitKind(c.media, c.device), c.kind) << std::hex << c.media << " " << c.device;
}

// The expected word is ten separate bits, together 0x746B0002, and is compared whole, so a stray
// extra bit fails the test as surely as a missing one.
TEST(TargetUnitsTest, OptionWordAndOneShotCreation) {
    _ISCSI_TARGET t = MemoryTargetRecord("x", 1 << 20);
    t.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    t.bReportReadonly = 1;
    t.Params.ImageFile.FileSystem = ISCSI_TARGET_FS_FAT32;
    t.Params.ImageFile.CreateNew = 1;
    t.Params.ImageFile.UseSparse = 1;
    t.Params.ImageFile.CreateFlags = 0x1000F;
    bool consumed = false;
    EXPECT_EQ(BuildTargetUnitOptions(&t, &consumed),
              0x200000u | 2u | 0x80000u | 0x20000u | 0x40000000u | 0x4000000u | 0x20000000u | 0x10000000u |
                  0x400000u | 0x10000u);
    EXPECT_TRUE(consumed);
    EXPECT_EQ(t.Params.ImageFile.CreateNew, 0);
    // The same record is used again: with CreateNew cleared by the first call, the creation bit
    // 0x20000 must be gone, or each start would make the image anew.
    EXPECT_EQ(BuildTargetUnitOptions(&t, &consumed) & 0x20000u, 0u);
    // The variable still held true from the first call, so the function has to write false itself
    // and not just leave the flag alone.
    EXPECT_FALSE(consumed);

    _ISCSI_TARGET p = MemoryTargetRecord("p", 1 << 20);
    p.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION;
    // 3 includes the bit of 2, yet it yields 0x800000 alone and 2 yields 0x1000000, so the two
    // options exclude each other.
    p.Params.PartitionToDisk.MakeBootRecordFlags = 3;
    EXPECT_EQ(BuildTargetUnitOptions(&p, &consumed), 0x800000u);
    p.Params.PartitionToDisk.MakeBootRecordFlags = 2;
    EXPECT_EQ(BuildTargetUnitOptions(&p, &consumed), 0x1000000u);

    _ISCSI_TARGET d = MemoryTargetRecord("d", 1 << 20);
    d.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_DISK;
    d.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_TAPE;
    // With a disk medium served as tape, the one-shot request sits in Params.Raw[0]. It asks for
    // the same 0x20000 bit and is likewise reset to 0 once consumed.
    d.Params.Raw[0] = 1;
    EXPECT_EQ(BuildTargetUnitOptions(&d, &consumed), 0x20000u);
    EXPECT_TRUE(consumed);
    EXPECT_EQ(d.Params.Raw[0], 0);
}

TEST_F(LifecycleTest, MemoryTargetEnablesOnceAndDisables) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:mem", 4 << 20);
    CISCSITarget target(&server, &record, nullptr);
    EXPECT_EQ(target.GetEnabled(), 0u);
    EXPECT_EQ(target.GetSCSIRef(), nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    // Kept to compare after the second enable: an equal pointer shows that the running unit was
    // not replaced.
    CSCSIRef* unit = target.GetSCSIRef();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(target.GetCapacity(), 4 << 20);
    EXPECT_EQ(target.EnableTarget(), 0);
    EXPECT_EQ(target.GetSCSIRef(), unit) << "a second enable builds nothing";
    EXPECT_EQ(target.GetRuntimeProperties(nullptr) & TARGET_RUNTIME_ENABLED, TARGET_RUNTIME_ENABLED);
    _ISCSI_TARGET read;
    target.GetTargetConfig(&read);
    EXPECT_EQ(read.bEnable, 1);
    EXPECT_NE(read.ID, 0xFFFFFFFFu) << "enabling stored the record";

    // The argument 1 also records the target as disabled, in its configuration and in the store.
    // With 0 the stored record keeps bEnable at 1, as the reload test further down relies on.
    ASSERT_EQ(target.DisableTarget(1), 0);
    EXPECT_EQ(target.GetSCSIRef(), nullptr);
    EXPECT_EQ(target.GetEnabled(), 0u);
    target.GetTargetConfig(&read);
    EXPECT_EQ(read.bEnable, 0);
    // Disabling a target that is already disabled succeeds and changes nothing that a caller must
    // handle.
    EXPECT_EQ(target.DisableTarget(1), 0);

    _ISCSI_TARGET stored;
    // Only the ID is filled in, so the name compared below can have come from nowhere but the
    // store.
    memset(&stored, 0, sizeof stored);
    stored.ID = read.ID;
    ASSERT_EQ(LoadTarget(&stored), 0);
    EXPECT_EQ(stored.bEnable, 0);
    EXPECT_STREQ(stored.TargetName, "iqn.2024-01.test:mem");
}

// A copy from another target's session borrows the unit: a disable waits for
// it to come back instead of freeing the unit under the copy, and lends it to
// nobody new meanwhile.
TEST_F(LifecycleTest, DisableWaitsForABorrowedUnit) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:lent", 4 << 20);
    CISCSITarget target(&server, &record, nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    ASSERT_TRUE(target.BorrowUnit());
    // -1 means the disable has not returned yet; its success code 0 could not be told from a zero
    // start value.
    std::atomic<int> disabled{-1};
    // The disable blocks until the unit is returned, so it needs its own thread; called here, it
    // would wait for a ReturnUnit that this thread could no longer make.
    std::thread disabler([&] { disabled = target.DisableTarget(0); });
    // Waits at most 1000 x 10 ms, about 10 seconds, for the disable to reach its stopping state.
    // The checks below mean nothing before that.
    for (int i = 0; i < 1000 && target.IsStopping() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(target.IsStopping(), 0u);
    EXPECT_FALSE(target.BorrowUnit()) << "a stopping target lends its unit to no new copy";
    // Gives a disable that wrongly ignored the loan time to finish and overwrite the -1.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(disabled.load(), -1) << "the disable went on while the unit was lent";
    EXPECT_NE(target.GetSCSIRef(), nullptr);
    // Must come before the join, which would otherwise wait for a disable that cannot end.
    target.ReturnUnit();
    disabler.join();
    EXPECT_EQ(disabled.load(), 0);
    EXPECT_EQ(target.GetSCSIRef(), nullptr);
    EXPECT_FALSE(target.BorrowUnit()) << "a disabled target has no unit to lend";
}

// A target added disabled with a request to create its image: the request
// is spent when the image is made, and a later start from the store keeps
// the data instead of making the image again.
TEST_F(LifecycleTest, ACreatedImageSurvivesAReloadFromTheStore) {
    FakeServer server;
    const std::string file = dir.path() + "/created.img";
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:created", 1 << 20);
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    strncpy(record.FileName, file.c_str(), sizeof record.FileName - 1);
    record.Params.ImageFile.CreateNew = 1;
    std::vector<uint8_t> data(4096);
    // Neighbouring bytes differ (1, 8, 15, and at i = 37 the value 260 wraps to 4), so a freshly
    // made image cannot pass for this data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    LARGE_INTEGER offset;
    offset.QuadPart = 8192;
    DWORD id = 0;
    {
        CISCSITarget target(&server, &record, nullptr);
        // Saving first puts CreateNew = 1 into the store, so the enable has to write the cleared
        // request back there. Without this step a missing write could go unnoticed.
        ASSERT_EQ(target.SaveTarget(), 0);  // stored disabled, request and all
        id = target.GetTargetConfigPtr()->ID;
        ASSERT_EQ(target.EnableTarget(), 0);
        ASSERT_EQ(target.VirtualWrite(0, offset, static_cast<ULONG>(data.size()), data.data(), 0), 0);
        // The 0 leaves the stored record enabled, as after a shutdown and not a disable by the
        // user. The block then ends and destroys this target before another opens the same image.
        ASSERT_EQ(target.DisableTarget(0), 0);
    }
    _ISCSI_TARGET stored;
    memset(&stored, 0, sizeof stored);
    stored.ID = id;
    ASSERT_EQ(LoadTarget(&stored), 0);
    EXPECT_EQ(stored.Params.ImageFile.CreateNew, 0);
    EXPECT_EQ(stored.bEnable, 1);
    // Built from the stored record, so the request as the store now holds it decides whether the
    // data survive.
    CISCSITarget reloaded(&server, &stored, nullptr);
    ASSERT_EQ(reloaded.EnableTarget(), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(reloaded.VirtualRead(0, offset, static_cast<ULONG>(back.size()), back.data(), 0), 0);
    EXPECT_EQ(back, data) << "the image was made again";
    EXPECT_EQ(reloaded.DisableTarget(0), 0);
}

// Two targets whose SSD caches share one folder: each gets files named from
// its own stored ID (a target being added is stored first for that). A
// persistent cache refuses files tagged for another target on its own
// (the SSD cache's tests kill a process to leave such files).
TEST_F(LifecycleTest, EachTargetOfAFolderHasItsOwnSsdCache) {
    FakeServer server;
    const std::string cacheFolder = dir.path() + "/ssd";
    ASSERT_EQ(::mkdir(cacheFolder.c_str(), 0700), 0);
    auto record = [&](const char* name) {
        _ISCSI_TARGET r = MemoryTargetRecord(name, 1 << 20);
        r.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        // name + 14 skips "iqn.2024-01.t:", so the first target's image is first.img in the test
        // folder.
        snprintf(r.FileName, sizeof r.FileName, "%s/%s.img", dir.path().c_str(), name + 14);
        r.Params.ImageFile.CreateNew = 1;
        r.SSDCache.EnableCache = 1;
        r.SSDCache.CacheSize = 1 << 20;
        r.SSDCache.Granularity = 65536;
        // A cache that cannot be used fails the start, so a shared one shows.
        r.SSDCache.Flags = 0x1;
        snprintf(r.SSDCache.Perfix, sizeof r.SSDCache.Perfix, "%s", cacheFolder.c_str());
        return r;
    };
    _ISCSI_TARGET firstRecord = record("iqn.2024-01.t:first"), secondRecord = record("iqn.2024-01.t:second");
    CISCSITarget first(&server, &firstRecord, nullptr);
    CISCSITarget second(&server, &secondRecord, nullptr);
    ASSERT_EQ(first.EnableTarget(), 0);
    // The first target is still enabled here, so both caches are in use in the one folder at the
    // same time.
    ASSERT_EQ(second.EnableTarget(), 0);
    const ULONG firstId = first.GetTargetConfigPtr()->ID, secondId = second.GetTargetConfigPtr()->ID;
    ASSERT_NE(firstId, 0xFFFFFFFFu) << "stored before its cache was named";
    ASSERT_NE(firstId, secondId);
    // The file name carries the ID in decimal: a target stored as 7 would have ssdcache_7_0.idx.
    // Two targets still at the unstored ID 0xFFFFFFFF would ask for the same file.
    for (ULONG id : {firstId, secondId}) {
        struct stat st;
        EXPECT_EQ(::stat((cacheFolder + "/ssdcache_" + std::to_string(id) + "_0.idx").c_str(), &st), 0) << id;
    }
    ASSERT_EQ(first.DisableTarget(0), 0);
    ASSERT_EQ(second.DisableTarget(0), 0);
}

// Having no unit for a medium is not an error: enable and disable both answer 0, and it is the
// calls that need a unit, reads and CommitChange, that answer -1.
TEST_F(LifecycleTest, MediaWithoutUnitEnableWithoutOne) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:mirror", 1 << 20);
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MIRROR;
    CISCSITarget target(&server, &record, nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    EXPECT_EQ(target.GetSCSIRef(), nullptr);
    char buffer[512];
    ASYNC_CONTEXT ctx = {};
    LARGE_INTEGER zero = {};
    EXPECT_EQ(target.DeviceRead(zero, sizeof buffer, buffer, &ctx), -1);
    EXPECT_EQ(target.VirtualRead(0, zero, sizeof buffer, buffer, 0), -1);
    EXPECT_EQ(target.CommitChange(), -1);
    EXPECT_EQ(target.DisableTarget(0), 0);
}

// Unlike the mirror medium, these media do select a unit, but it cannot be opened, so the enable
// must fail and leave no half-started target behind.
TEST_F(LifecycleTest, UnavailableUnitsLeaveTheTargetDisabled) {
    struct Case {
        ULONG media, device;
    } cases[] = {
        {ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK},
        {ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_TAPE},
        {ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_CDROM},
    };
    for (const Case& c : cases) {
        FakeServer server;
        _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:none", 1 << 20);
        record.iScsiTargetMediaType = c.media;
        record.iScsiTargetDeviceType = c.device;
        // Starts as enabled so that the last check proves the failed enable reset the flag; from 0
        // it would pass by itself.
        record.bEnable = 1;
        strcpy(record.FileName, "/nonexistent/image");
        CISCSITarget target(&server, &record, nullptr);
        EXPECT_NE(target.EnableTarget(), 0) << std::hex << c.media;
        EXPECT_EQ(target.GetEnabled(), 0u);
        EXPECT_EQ(target.GetSCSIRef(), nullptr);
        EXPECT_EQ(target.GetTargetConfigPtr()->bEnable, 0);
    }
}

TEST_F(LifecycleTest, DisableWithoutServerForgetsTheClients) {
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:clients", 1 << 20);
    // Without a server there is nobody else to end the sessions, so the disable has to empty the
    // client list itself.
    CISCSITarget target(nullptr, &record, nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    LoggedInSession a, b;
    _CLIENTCONFIG client = {};
    target.AddClient(&client, &a.session);
    // The same client configuration is added with a second session and the count becomes 2:
    // entries are counted by session, not by client.
    target.AddClient(&client, &b.session);
    EXPECT_EQ(target.GetClientCount(), 2u);
    EXPECT_EQ(target.SetAttached(1, &record), RC_CLIENTS_LOGGED_IN);
    EXPECT_EQ(target.DisableTarget(0), 0);
    EXPECT_EQ(target.GetClientCount(), 0u);
}

// A change is applied field by field, not all or nothing. Even when the SSD cache is refused with
// an error, the new name and the Cache setting stay in force, while DeviceSize is ignored and
// remains 1048576.
TEST_F(LifecycleTest, SetTargetConfigTakesWhatMayChange) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:cfg", 1 << 20);
    CISCSITarget target(&server, &record, nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    _ISCSI_TARGET change;
    // Starting from the current configuration keeps every field not set below equal to what the
    // target already has.
    target.GetTargetConfig(&change);
    strcpy(change.TargetName, "iqn.2024-01.test:renamed");
    strcpy(change.FileName, "/elsewhere");
    change.Cache.EnableCache = 1;
    change.SSDCache.EnableCache = 1;
    change.SSDCache.CacheSize = 99;
    change.DeviceSize = 12345;
    EXPECT_EQ(target.SetTargetConfig(&change), RC_SSD_CACHE_UNSUPPORTED);
    _ISCSI_TARGET now;
    target.GetTargetConfig(&now);
    EXPECT_STREQ(now.TargetName, "iqn.2024-01.test:renamed");
    EXPECT_EQ(now.Cache.EnableCache, 1);
    EXPECT_EQ(now.SSDCache.EnableCache, 0);
    EXPECT_EQ(now.DeviceSize, 1 << 20);

    change.SSDCache.EnableCache = 0;
    // The answer 0 does not mean that everything was taken: the file name is passed over without
    // an error while the target is enabled, and the same change sets it once the target is
    // disabled.
    EXPECT_EQ(target.SetTargetConfig(&change), 0);
    target.GetTargetConfig(&now);
    EXPECT_STREQ(now.FileName, "") << "the file of an enabled target stays";
    ASSERT_EQ(target.DisableTarget(0), 0);
    EXPECT_EQ(target.SetTargetConfig(&change), 0);
    target.GetTargetConfig(&now);
    EXPECT_STREQ(now.FileName, "/elsewhere");
}

TEST_F(LifecycleTest, DeviceInterfacesAndExpansion) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:dev", 1 << 20);
    record.HardSerial[0] = 0x42;
    CISCSITarget target(&server, &record, nullptr);
    ASSERT_EQ(target.EnableTarget(), 0);
    BYTE serial[8];
    EXPECT_EQ(target.GetHardSerial(serial), 0);
    EXPECT_EQ(serial[0], 0x42);
    // Refused even for the very serial the target just reported, so the serial cannot be set
    // through this interface.
    EXPECT_EQ(target.SetHardSerial(serial), -1);
    EXPECT_EQ(target.GetLunCount(), 1u);
    EXPECT_EQ(target.IsRdmaEnabled(), 1);
    // The LUN is not checked here: 3 gives the target itself although it counts one LUN.
    // VirtualWrite does check, and refuses LUN 1.
    EXPECT_EQ(target.GetDeviceImplByLun(3), static_cast<IDeviceImpl*>(&target));
    std::vector<uint8_t> data = Pattern(4096, 1), back(4096);
    LARGE_INTEGER o;
    o.QuadPart = 8192;
    EXPECT_EQ(target.VirtualWrite(1, o, 4096, data.data(), 0), -1);
    ASSERT_EQ(target.VirtualWrite(0, o, 4096, data.data(), 0), 0);
    ASYNC_CONTEXT ctx = {};
    // Reads through the asynchronous interface what VirtualWrite stored, which shows that both
    // reach the same unit.
    EXPECT_EQ(target.DeviceRead(o, 4096, back.data(), &ctx), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(ctx.BytesTransferred, 4096u);
    // A caller waiting on an event hears of a transfer served at once too.
    HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASYNC_CONTEXT waited = {};
    waited.CompletionEvent = done;
    EXPECT_EQ(target.DeviceWrite(o, 4096, data.data(), &waited), 0);
    // The event was created unsignalled, so the wait ends well only if the write signalled it; the
    // 5 seconds keep a lost signal from hanging the test.
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(waited.IoStatus, 0u);
    CloseHandle(done);

    _ISCSI_SERVER_CONFIG config = {};
    config.Flags = 1;
    // Flags = 1 in the server configuration turns RDMA off, while the target above, given no
    // configuration, has it on. This target is not enabled, so the answer does not depend on a
    // unit.
    CISCSITarget noRdma(&server, &record, &config);
    EXPECT_EQ(noRdma.IsRdmaEnabled(), 0);
}

}  // namespace
