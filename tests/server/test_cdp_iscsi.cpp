// CDP targets and link targets over iSCSI: a CDP disk passes libiscsi's disk
// suites; a CDP link at a past time reads what a copy taken then holds and
// refuses writes with DATA PROTECT; deleting its source leaves the link
// answering errors; a snapshot link reads a VHD snapshot that is not the
// one being served.
#include "server_fixture.h"

#include "plugins/CCDP.h"

#include <fstream>
#include <iterator>
#include <thread>

using namespace server_test;

namespace {

constexpr const char* kCdpName = "iqn.2026-01.test.server:cdp";
constexpr long long kCdpBytes = 64ll * 1024 * 1024;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CdpTargets : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-img") || !HaveProgram("iscsi-test-cu")) GTEST_SKIP() << "test peers are not installed";
        CdpSetJournalCapacity(128ull << 20);
    }
    void TearDown() override {
        CdpSetJournalCapacity(0);
        ServerFixture::TearDown();
    }

    static _ISCSI_TARGET Record(const std::string& name, ULONG media, ULONG device, const std::string& file,
                                long long bytes) {
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
        record.ID = 0xFFFFFFFFu;
        record.bEnable = 1;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = device;
        record.bMultipleInitiator = 1;
        record.DeviceSize = bytes;
        record.InheritTargetPortal = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
        return record;
    }
    CISCSITarget* Add(_ISCSI_TARGET record) {
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        return t;
    }
    CISCSITarget* AddCdp() {
        return Add(Record(kCdpName, ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE,
                          dir_.path() + "/vol.cdp", kCdpBytes));
    }
    RunResult Io(const std::string& name, const std::string& commands) {
        return RunBounded("qemu-io -f raw " + commands + " " + Url(name), 120);
    }
};

}  // namespace

TEST_F(CdpTargets, ACdpDiskPassesTheDiskSuites) {
    ConfigureServer();
    ASSERT_NE(nullptr, AddCdp());
    StartServer();
    for (const char* file : {"/vol.cdp", "/vol.cls"}) {  // the journal sits beside the data file
        struct stat st;
        ASSERT_EQ(0, stat((dir_.path() + file).c_str(), &st)) << file;
        EXPECT_EQ(0600u, st.st_mode & 0777) << file;
    }
    const char* suites[] = {"ALL.Inquiry",  "ALL.ReadCapacity10", "ALL.ReadCapacity16", "ALL.TestUnitReady",
                            "ALL.Read6",    "ALL.Read10",         "ALL.Read16",         "ALL.Write10",
                            "ALL.Write16",  "ALL.Verify10",       "ALL.Verify16",       "ALL.WriteVerify10",
                            "ALL.WriteSame10", "ALL.WriteSame16.Simple", "ALL.CompareAndWrite",
                            "ALL.ModeSense6"};
    ExpectCuSuitesPass(Url(kCdpName), {std::begin(suites), std::end(suites)}, 300);
}

TEST_F(CdpTargets, ALinkReadsThePastRefusesWritesAndOutlivesItsSource) {
    ConfigureServer();
    CISCSITarget* cdp = AddCdp();
    ASSERT_NE(nullptr, cdp);
    StartServer();
    ASSERT_EQ(std::string::npos, Io(kCdpName, "-c 'write -P 0x41 0 4M' -c 'write -P 0x42 10M 1M'").output.find("failed"));
    const std::string then = dir_.path() + "/then.raw";
    ASSERT_EQ(0, RunBounded("qemu-img convert -f raw -O raw " + Url(kCdpName) + " " + then, 120).status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const ULONGLONG past = CCDP::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::string::npos, Io(kCdpName, "-c 'write -P 0x51 1M 4M' -c 'write -P 0x52 30M 1M'").output.find("failed"));

    const std::string linkName = "iqn.2026-01.test.server:cdplink";
    _ISCSI_TARGET link = Record(linkName, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, ISCSI_TARGET_TYPE_DISK, kCdpName, 0);
    link.Params.CDPLink.Time = static_cast<LONGLONG>(past);
    CISCSITarget* linked = Add(link);
    ASSERT_NE(nullptr, linked);
    const std::string seen = dir_.path() + "/seen.raw";
    RunResult copy = RunBounded("qemu-img convert -f raw -O raw " + Url(linkName) + " " + seen, 120);
    ASSERT_EQ(0, copy.status) << copy.output;
    EXPECT_TRUE(ReadFile(seen) == ReadFile(then)) << "the link does not read the disk as it was";

    RunResult write = RunBounded("iscsi-test-cu --dataloss -V " + Url(linkName) + " -t ALL.Write10.Simple", 120);
    EXPECT_NE(std::string::npos, write.output.find("DATA PROTECTION(0x07)")) << write.output.substr(0, 3000);

    // The source goes; the link answers errors and the server stays up.
    ASSERT_EQ(0u, g_IscsiTargetServer.DeleteTarget(cdp));
    RunResult after = RunBounded("qemu-io -r -f raw -c 'read 0 64k' " + Url(linkName), 120);
    EXPECT_NE(std::string::npos, after.output.find("failed")) << after.output;
    EXPECT_EQ(0, RunBounded("iscsi-inq " + Url(linkName), 60).status);
}

TEST_F(CdpTargets, ASnapshotLinkReadsAVhdSnapshot) {
    ConfigureServer();
    const std::string vhdName = "iqn.2026-01.test.server:vhdsrc";
    _ISCSI_TARGET vhd = Record(vhdName, ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK,
                               dir_.path() + "/src.vhd", 16ll * 1024 * 1024);
    vhd.Params.ImageFile.CreateNew = 1;
    CISCSITarget* source = Add(vhd);
    ASSERT_NE(nullptr, source);
    StartServer();
    ASSERT_EQ(0, source->CreateSnapshot(0, "monday", "", 1));
    ASSERT_EQ(std::string::npos, Io(vhdName, "-c 'write -P 0x61 0 2M'").output.find("failed"));
    const std::string monday = dir_.path() + "/monday.raw";
    ASSERT_EQ(0, RunBounded("qemu-img convert -f raw -O raw " + Url(vhdName) + " " + monday, 120).status);
    // A snapshot of it becomes the one served; "monday" keeps its data.
    ASSERT_EQ(0, source->CreateSnapshot(0, "tuesday", "", 1));
    ASSERT_EQ(std::string::npos, Io(vhdName, "-c 'write -P 0x62 0 1M'").output.find("failed"));

    const std::string linkName = "iqn.2026-01.test.server:snaplink";
    _ISCSI_TARGET link = Record(linkName, ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, ISCSI_TARGET_TYPE_DISK, vhdName, 0);
    snprintf(link.VirtualWrite.VirtualWritePath, sizeof link.VirtualWrite.VirtualWritePath, "monday");
    ASSERT_NE(nullptr, Add(link));
    const std::string seen = dir_.path() + "/seen.raw";
    RunResult copy = RunBounded("qemu-img convert -f raw -O raw " + Url(linkName) + " " + seen, 120);
    ASSERT_EQ(0, copy.status) << copy.output;
    EXPECT_TRUE(ReadFile(seen) == ReadFile(monday)) << "the link does not read the snapshot's data";
    // The view is offered write-protected; writing is refused.
    RunResult write = Io(linkName, "-c 'write -P 1 0 4k'");
    EXPECT_NE(std::string::npos, write.output.find("write protected")) << write.output;
}
