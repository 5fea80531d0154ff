// libiscsi's conformance suites against one target of each medium that is
// not a plain file image (that one runs the whole "ALL" family elsewhere)
// and against LUNs 0 and 1 of a super target over "volume" targets, as an
// administrator builds one: every medium answers the disk command set alike,
// and the server still serves after the run.
// SERVER_TEST_CU_ONLY=<suites> runs just those, verbosely.
#include "server_fixture.h"

#include "plugins/cdp_store.h"
#include "support/conformance_suites.h"

#include <ostream>

using namespace server_test;

namespace {

constexpr long long kMediumBytes = 64ll << 20;

// RESERVE(6), which waits on resets, runs on plain and super targets beside
// task management.
constexpr const char* kSuites = test_support::kDiskConformanceSuites;

enum class Medium { Vhd, Vhdx, CdpDisk, MemoryDisk, SuperTargetLun0, SuperTargetLun1 };

struct MediumCase {
    const char* name;
    Medium medium;
};

void PrintTo(const MediumCase& c, std::ostream* out) { *out << c.name; }

class MediumConformance : public ServerFixture, public ::testing::WithParamInterface<MediumCase> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-test-cu")) GTEST_FAIL() << "iscsi-test-cu is not installed";
    }
    void TearDown() override {
        CdpSetJournalCapacity(0);
        ServerFixture::TearDown();
    }

    // A target of the medium on a new image the unit makes itself, allowing
    // several initiators.
    void AddMediumTarget(const std::string& name, ULONG media, ULONG deviceType, const std::string& file = "medium.img",
                         long long bytes = kMediumBytes) {
        _ISCSI_TARGET record = TargetRecord(name, media, deviceType, dir_.path() + "/" + file, bytes);
        record.Params.ImageFile.CreateNew = 1;
        EXPECT_NE(nullptr, g_IscsiTargetServer.AddTarget(&record, 0))
            << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
    }

    // Starts the server with the medium's target; the URL of its unit.
    std::string Serve(Medium medium) {
        ConfigureServer();
        const std::string name = "iqn.2026-01.test.server:medium";
        std::string url = Url(name);
        switch (medium) {
        case Medium::Vhd: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::Vhdx: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::CdpDisk:
            // A journal the run fills many times over: the oldest history
            // goes, the disk itself answers every read and write.
            CdpSetJournalCapacity(4ull << 20);
            AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE);
            break;
        case Medium::MemoryDisk: AddMediumTarget(name, ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK); break;
        case Medium::SuperTargetLun0:
        case Medium::SuperTargetLun1: {
            // LUN 0 smaller than LUN 1: ranges must follow the addressed LUN.
            const std::string vol0 = "iqn.2026-01.test.server:vol0", vol1 = "iqn.2026-01.test.server:vol1";
            // Its LUNs are image targets of device type "volume", as an
            // administrator makes them for a super target.
            AddMediumTarget(vol0, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_VOLUME, "vol0.img", 16ll << 20);
            AddMediumTarget(vol1, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_VOLUME, "vol1.img");
            AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {vol0, vol1});
            url = LunUrl(kSuperName, medium == Medium::SuperTargetLun0 ? 0 : 1);
            break;
        }
        }
        StartServer();
        return url;
    }
};

}  // namespace

TEST_P(MediumConformance, PassesTheDiskAndIscsiSuites) {
    const std::string url = Serve(GetParam().medium);
    if (HasFailure()) return;
    ExpectCuSuitesPass(url, {kSuites}, 280);
    EXPECT_EQ(0, RunBounded("iscsi-inq " + url, 60).status) << "the server stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Media, MediumConformance,
                         ::testing::Values(MediumCase{"Vhd", Medium::Vhd}, MediumCase{"Vhdx", Medium::Vhdx},
                                           MediumCase{"CdpDisk", Medium::CdpDisk},
                                           MediumCase{"MemoryDisk", Medium::MemoryDisk},
                                           MediumCase{"SuperTargetLun0", Medium::SuperTargetLun0},
                                           MediumCase{"SuperTargetLun1", Medium::SuperTargetLun1}),
                         [](const ::testing::TestParamInfo<MediumCase>& i) { return std::string(i.param.name); });
