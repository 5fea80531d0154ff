// VHDX targets over iSCSI: images qemu-img makes (fixed and dynamic) and an
// image the target makes itself take data from qemu over iSCSI; after the
// target lets go, qemu-img check finds no error and qemu reads back the
// same data.
#include "server_fixture.h"

#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct VhdxCase {
    const char* name;
    const char* qemuSubformat;  // null: the target makes the image
};

class VhdxTarget : public ServerFixture, public ::testing::WithParamInterface<VhdxCase> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    }
};

TEST_P(VhdxTarget, TakesQemuDataOverIscsiAndStaysAValidImage) {
    ConfigureServer();
    const std::string image = dir_.path() + "/served.vhdx";
    const std::string name = "iqn.2026-01.test.server:vhdx";
    if (GetParam().qemuSubformat != nullptr)
        ASSERT_EQ(0, RunBounded("qemu-img create -f vhdx -o subformat=" + std::string(GetParam().qemuSubformat) +
                                    " " + image + " 24M",
                                60)
                         .status);
    _ISCSI_TARGET record{};
    snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
    record.ID = 0xFFFFFFFFu;
    record.bEnable = 1;
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHDX;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record.bMultipleInitiator = 1;
    record.DeviceSize = 24ll * 1024 * 1024;
    record.InheritTargetPortal = 1;
    record.Params.ImageFile.CreateNew = GetParam().qemuSubformat == nullptr ? 1 : 0;
    snprintf(record.FileName, sizeof record.FileName, "%s", image.c_str());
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

}  // namespace
