// A CD/DVD recorder target served on loopback, seen by real initiators
// (libiscsi tools). Every outside command is bounded by `timeout`.
#include "server_fixture.h"

#include <fstream>

using namespace server_test;

namespace {

constexpr const char* kRecorderName = "iqn.2026-01.test.server:recorder";
constexpr long long kDiscBytes = 64ll * 1024 * 1024;

class RecorderIntegration : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-inq")) GTEST_FAIL() << "libiscsi-bin is not installed";
    }

    // A CD-RW recorder whose image starts with stale bytes and is asked to
    // be created anew.
    CISCSITarget* AddRecorder() {
        image_ = dir_.path() + "/disc.iso";
        std::ofstream(image_, std::ios::binary) << std::string(4096, 'x');
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", kRecorderName);
        record.ID = 0xFFFFFFFFu;
        record.bEnable = 1;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_CDRW;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_CDROM;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kDiscBytes;
        record.InheritTargetPortal = 1;
        record.Params.VirtualOptical.CreateNew = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", image_.c_str());
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        return t;
    }

    std::string image_;
};

}  // namespace

TEST_F(RecorderIntegration, InitiatorSeesAnMmcDriveWithTheDiscCapacity) {
    ConfigureServer();
    CISCSITarget* t = AddRecorder();
    ASSERT_NE(nullptr, t);
    // The image was created anew once; the request does not stay in the record.
    EXPECT_EQ(0, t->GetTargetConfigPtr()->Params.VirtualOptical.CreateNew);
    std::ifstream in(image_, std::ios::binary | std::ios::ate);
    EXPECT_EQ(0, static_cast<long long>(in.tellg()));
    StartServer();

    RunResult inq = RunBounded("iscsi-inq " + Url(kRecorderName), 60);
    ASSERT_EQ(0, inq.status) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("Peripheral Device Type:MMC")) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("DVD-RAM RW250")) << inq.output;

    RunResult cap = RunBounded("iscsi-readcapacity16 " + Url(kRecorderName), 60);
    ASSERT_EQ(0, cap.status) << cap.output;
    EXPECT_EQ(2048, NumberAfter(cap.output, "LOGICAL BLOCK LENGTH IN BYTES:")) << cap.output;
    EXPECT_EQ(kDiscBytes, CapacityBytes(cap.output)) << cap.output;
}

TEST_F(RecorderIntegration, DiscReadsInItsBlocks) {
    if (!HaveProgram("iscsi-perf")) GTEST_FAIL() << "iscsi-perf is not installed";
    ConfigureServer();
    ASSERT_NE(nullptr, AddRecorder());
    StartServer();
    // iscsi-perf reads the disc until it is stopped; a failed read ends it
    // early with an error.
    RunResult perf = RunBounded("iscsi-perf -m 4 -b 8 " + Url(kRecorderName), 4);
    EXPECT_EQ(124, perf.status) << perf.output;
    EXPECT_NE(std::string::npos, perf.output.find("capacity is 32768 blocks")) << perf.output;
    EXPECT_NE(std::string::npos, perf.output.find("iops average")) << perf.output;
    EXPECT_EQ(std::string::npos, perf.output.find("ERROR")) << perf.output;
}

// qemu's iSCSI driver opens a device by its supported vital product data
// pages; a recorder that refused them could not be opened at all.
TEST_F(RecorderIntegration, QemuOpensTheRecorderAndReadsTheDisc) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    ConfigureServer();
    ASSERT_NE(nullptr, AddRecorder());
    StartServer();
    RunResult read = RunBounded("qemu-io -r -c 'read 0 4k' " + Url(kRecorderName), 60);
    EXPECT_EQ(0, read.status) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("read 4096/4096 bytes")) << read.output;
}
