// libiscsi's conformance suites against one target of each medium and
// against LUN 1 of a super target: every medium answers the disk command
// set alike, and the server still serves after the run.
// SERVER_TEST_CU_ONLY=<suite> (ALL for the whole suite) runs just that.
#include "server_fixture.h"

#include "plugins/CCDP.h"

using namespace server_test;

namespace {

constexpr long long kMediumBytes = 64ll << 20;

enum class Medium { Vhd, Vhdx, CdpDisk, MemoryDisk, SuperTargetLun1 };

struct MediumCase {
    const char* name;
    Medium medium;
};

class MediumConformance : public ServerFixture, public ::testing::WithParamInterface<MediumCase> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-test-cu")) GTEST_SKIP() << "iscsi-test-cu is not installed";
    }

    // A disk target of the medium, allowing several initiators, on a new
    // backing file (an image the unit makes itself).
    CISCSITarget* AddMediumTarget(const std::string& name, ULONG media, ULONG deviceType) {
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
        record.ID = 0xFFFFFFFFu;
        record.bEnable = 1;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = deviceType;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kMediumBytes;
        record.InheritTargetPortal = 1;
        record.Params.ImageFile.CreateNew = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s/%s", dir_.path().c_str(),
                 name.substr(name.rfind(':') + 1).c_str());
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        return t;
    }

    // Starts the server with the medium's target; the URL of the unit.
    std::string Serve(Medium medium) {
        ConfigureServer();
        const std::string name = "iqn.2026-01.test.server:medium";
        std::string url = Url(name);
        switch (medium) {
        case Medium::Vhd: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::Vhdx: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::CdpDisk: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE); break;
        case Medium::MemoryDisk: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::SuperTargetLun1:
            AddFileTarget("iqn.2026-01.test.server:vol0", 16ll << 20);
            AddFileTarget("iqn.2026-01.test.server:vol1", kMediumBytes);
            AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN,
                           {"iqn.2026-01.test.server:vol0", "iqn.2026-01.test.server:vol1"});
            url = LunUrl(kSuperName, 1);
            break;
        }
        StartServer();
        return url;
    }
};

}  // namespace

TEST_P(MediumConformance, DiskSuitesPass) {
    const std::string url = Serve(GetParam().medium);
    if (HasFailure()) return;
    const char* suites[] = {"ALL.iSCSIResiduals", "ALL.iSCSIDataSnInvalid", "ALL.Read6", "ALL.Read10",
                            "ALL.Write10", "ALL.Read16", "ALL.Write16", "ALL.Prefetch10", "ALL.Sanitize"};
    ExpectCuSuitesPass(url, {std::begin(suites), std::end(suites)}, 280);
    EXPECT_EQ(0, RunBounded("iscsi-inq " + url, 60).status) << "the server stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Media, MediumConformance,
                         ::testing::Values(MediumCase{"Vhd", Medium::Vhd}, MediumCase{"Vhdx", Medium::Vhdx},
                                           MediumCase{"CdpDisk", Medium::CdpDisk},
                                           MediumCase{"MemoryDisk", Medium::MemoryDisk},
                                           MediumCase{"SuperTargetLun1", Medium::SuperTargetLun1}),
                         [](const ::testing::TestParamInfo<MediumCase>& i) { return std::string(i.param.name); });
