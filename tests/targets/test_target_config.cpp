// Configuration changes of a target that the store refuses, and the size
// rule of per-client private disks.
#include "configdb/store.h"
#include "target_test_support.h"

using namespace target_test;

namespace {

class TargetConfigTest : public StoreTest {
protected:
    // Runs one statement on the target's store, as a broken file would.
    static void Exec(const char* sql) {
        // Held until the function returns, so both the open check and the statement run under the
        // store's lock.
        StoreLock lock;
        CheckDbOpen();
        g_db.execDML(sql);
    }
};

// With the table renamed away, saving the change must fail. The same change then succeeds once the
// table is back, which shows that the refusal came from the store and not from the change itself.
TEST_F(TargetConfigTest, AChangeTheStoreRefusesIsReported) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:refused", 1 << 20);
    CISCSITarget target(&server, &record, nullptr);
    ASSERT_EQ(target.SaveTarget(), 0);
    _ISCSI_TARGET change;
    target.GetTargetConfig(&change);
    change.bReportReadonly = 1;
    Exec("alter table Targets rename to TargetsAway");
    EXPECT_NE(target.SetTargetConfig(&change), 0);
    Exec("alter table TargetsAway rename to Targets");
    EXPECT_EQ(target.SetTargetConfig(&change), 0);
}

// The cases share one target and run in order, each starting from the size the last one left. 1
// MiB is accepted as equal at first, but refused once the disk has grown to 2 MiB.
TEST_F(TargetConfigTest, PrivateDisksOnlyGrow) {
    FakeServer server;
    _ISCSI_TARGET record = MemoryTargetRecord("iqn.2024-01.test:private", 1 << 20);
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    CISCSITarget target(&server, &record, nullptr);
    struct Case {
        LONGLONG size;
        int result;
        LONGLONG after;
    } cases[] = {
        {1 << 19, RC_SIZE_SMALLER, 1 << 20},
        {1 << 20, 0, 1 << 20},
        {1 << 21, 0, 1 << 21},
        {1 << 20, RC_SIZE_SMALLER, 1 << 21},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER size;
        size.QuadPart = c.size;
        EXPECT_EQ(target.ExpandDeviceSize(&record, size), c.result) << c.size;
        _ISCSI_TARGET now;
        target.GetTargetConfig(&now);
        // Read back from the target, to show that a refused size leaves the old one in place.
        EXPECT_EQ(now.DeviceSize, c.after) << c.size;
    }
}

}  // namespace
