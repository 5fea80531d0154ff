// VHDX targets over iSCSI: images qemu-img makes (fixed and dynamic) and an
// image the target makes itself take data from qemu over iSCSI; after the
// target lets go, qemu-img check finds no error and qemu reads back the
// same data. A snapshot taken between writes is reverted to over iSCSI.
#include "server_fixture.h"

#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A VHDX disk target of 24 MiB on image; created anew or opened.
_ISCSI_TARGET VhdxRecord(const std::string& name, const std::string& image, bool create) {
    _ISCSI_TARGET record{};
    snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
    record.ID = 0xFFFFFFFFu;
    record.bEnable = 1;
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHDX;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record.bMultipleInitiator = 1;
    record.DeviceSize = 24ll * 1024 * 1024;
    record.InheritTargetPortal = 1;
    record.Params.ImageFile.CreateNew = create ? 1 : 0;
    snprintf(record.FileName, sizeof record.FileName, "%s", image.c_str());
    return record;
}

struct VhdxCase {
    const char* name;
    const char* qemuSubformat;  // null: the target makes the image
};

class VhdxTarget : public ServerFixture, public ::testing::WithParamInterface<VhdxCase> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    }
};

TEST_P(VhdxTarget, TakesQemuDataOverIscsiAndStaysAValidImage) {
    ConfigureServer();
    const std::string image = dir_.path() + "/served.vhdx";
    const std::string name = "iqn.2026-01.test.server:vhdx";
    if (GetParam().qemuSubformat != nullptr) {
        ASSERT_EQ(0, RunBounded("qemu-img create -f vhdx -o subformat=" + std::string(GetParam().qemuSubformat) +
                                    " " + image + " 24M",
                                60)
                         .status);
    }
    _ISCSI_TARGET record = VhdxRecord(name, image, GetParam().qemuSubformat == nullptr);
    CISCSITarget* target = g_IscsiTargetServer.AddTarget(&record, 0);
    ASSERT_NE(nullptr, target) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
    StartServer();

    std::string source;
    ASSERT_NO_FATAL_FAILURE(WriteRandomAndCompare(Url(name), 24, &source));
    g_IscsiTargetServer.StopServer(1);
    ASSERT_EQ(0, target->DisableTarget(0));

    RunResult check = RunBounded("qemu-img check -f vhdx " + image, 60);
    EXPECT_EQ(0, check.status) << check.output;
    const std::string back = dir_.path() + "/back.raw";
    RunResult extract = RunBounded("qemu-img convert -f vhdx -O raw " + image + " " + back, 120);
    ASSERT_EQ(0, extract.status) << extract.output;
    EXPECT_TRUE(ReadFile(source) == ReadFile(back)) << "the image holds other data than was written";
}

INSTANTIATE_TEST_SUITE_P(Images, VhdxTarget,
                         ::testing::Values(VhdxCase{"QemuDynamic", "dynamic"}, VhdxCase{"QemuFixed", "fixed"},
                                           VhdxCase{"MadeByTheTarget", nullptr}),
                         [](const ::testing::TestParamInfo<VhdxCase>& i) { return std::string(i.param.name); });

// Written, snapshot, written over, reverted: qemu-io reads the data of the
// snapshot moment over iSCSI, and the VHDX file itself still holds them
// for qemu-img once the target lets go.
class VhdxSnapshotTarget : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-io") || !HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-io is not installed";
    }
    RunResult Io(const std::string& commands) {
        return RunBounded("qemu-io -f raw " + commands + " " + Url(kName), 120);
    }
    const std::string kName = "iqn.2026-01.test.server:vhdx-snapshots";
};

TEST_F(VhdxSnapshotTarget, RevertOverIscsiGivesBackTheSnapshotMoment) {
    ConfigureServer();
    const std::string image = dir_.path() + "/snap.vhdx";
    _ISCSI_TARGET record = VhdxRecord(kName, image, true);
    CISCSITarget* target = g_IscsiTargetServer.AddTarget(&record, 0);
    ASSERT_NE(nullptr, target) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
    StartServer();
    RunResult first = Io("-c 'write -P 0x11 0 1M' -c 'write -P 0x12 8M 64k'");
    ASSERT_EQ(std::string::npos, first.output.find("failed")) << first.output;

    ASSERT_EQ(0, target->CreateSnapshot(0, "before", "taken over iSCSI", 1));
    MHANDLE snap = 0;
    ASSERT_EQ(0, target->GetCurrentSnapshot(&snap));
    RunResult over = Io("-c 'write -P 0x22 0 1M' -c 'write -P 0x23 12M 64k' -c 'read -P 0x22 0 1M'");
    ASSERT_EQ(std::string::npos, over.output.find("failed")) << over.output;

    ASSERT_EQ(0, target->RevertToSnapshot(snap));
    RunResult back = Io("-c 'read -P 0x11 0 1M' -c 'read -P 0x12 8M 64k' -c 'read -P 0 12M 64k'");
    EXPECT_EQ(std::string::npos, back.output.find("failed")) << back.output;
    EXPECT_NE(std::string::npos, back.output.find("read 1048576/1048576")) << back.output;

    // The later writes went to the snapshot's layer, never into the image.
    RunResult later = Io("-c 'write -P 0x33 0 64k'");
    ASSERT_EQ(std::string::npos, later.output.find("failed")) << later.output;
    g_IscsiTargetServer.StopServer(1);
    ASSERT_EQ(0, target->DisableTarget(0));
    RunResult check = RunBounded("qemu-img check -f vhdx " + image, 60);
    EXPECT_EQ(0, check.status) << check.output;
    RunResult base = RunBounded("qemu-io -f vhdx -c 'read -P 0x11 0 1M' -c 'read -P 0 12M 64k' " + image, 60);
    EXPECT_EQ(std::string::npos, base.output.find("failed")) << base.output;
    EXPECT_NE(std::string::npos, base.output.find("read 1048576/1048576")) << base.output;
}

}  // namespace
