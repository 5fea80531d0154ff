// CDP targets and link targets over iSCSI: a CDP disk passes libiscsi's disk
// suites; a CDP link at a past time reads what a copy taken then holds and
// takes no writes; deleting its source leaves the link
// answering errors; a snapshot link reads a VHD snapshot that is not the
// one being served (offered write-protected), and writes into a layered
// image's snapshot without touching the data the source serves.
#include "server_fixture.h"

#include "plugins/cdp_store.h"
#include "scsi/logical_unit.h"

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
        if (!HaveProgram("qemu-img") || !HaveProgram("iscsi-test-cu")) GTEST_FAIL() << "test peers are not installed";
        CdpSetJournalCapacity(128ull << 20);
    }
    void TearDown() override {
        CdpSetJournalCapacity(0);
        ServerFixture::TearDown();
    }

    CISCSITarget* Add(_ISCSI_TARGET record) {
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        return t;
    }
    CISCSITarget* AddCdp() {
        return Add(TargetRecord(kCdpName, ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE,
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

    // Times the journal does not hold are refused in words: later than now,
    // or a Windows file time (100 ns units since 1601) taken for one.
    for (const ULONGLONG refused : {CCDP::Now() + 3600000000ull, 134100000000000000ull}) {
        _ISCSI_TARGET wrong = TargetRecord("iqn.2026-01.test.server:cdpwrong", ISCSI_TARGET_MEDIA_TYPE_CDP_LINK,
                                           ISCSI_TARGET_TYPE_DISK, kCdpName, 0);
        wrong.Params.CDPLink.Time = static_cast<LONGLONG>(refused);
        EXPECT_EQ(nullptr, g_IscsiTargetServer.AddTarget(&wrong, 0)) << refused;
    }
    EXPECT_NE(std::string::npos, ReadFile(dir_.path() + "/Quarvell.log").find("the CDP journal holds no data for that time"));

    const std::string linkName = "iqn.2026-01.test.server:cdplink";
    _ISCSI_TARGET link = TargetRecord(linkName, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, ISCSI_TARGET_TYPE_DISK, kCdpName, 0);
    link.Params.CDPLink.Time = static_cast<LONGLONG>(past);
    CISCSITarget* linked = Add(link);
    ASSERT_NE(nullptr, linked);
    const std::string seen = dir_.path() + "/seen.raw";
    RunResult copy = RunBounded("qemu-img convert -f raw -O raw " + Url(linkName) + " " + seen, 120);
    ASSERT_EQ(0, copy.status) << copy.output;
    EXPECT_TRUE(ReadFile(seen) == ReadFile(then)) << "the link does not read the disk as it was";

    // A CDP link's logins get virtual-write access; without a virtual-write
    // folder they are served read-only, so an initiator's write is refused
    // as write-protected.
    RunResult write = RunBounded("iscsi-test-cu --dataloss -V " + Url(linkName) + " -t ALL.Write10.Simple", 120);
    EXPECT_NE(std::string::npos, write.output.find("DATA PROTECTION(0x07)")) << write.output.substr(0, 3000);
    // The past itself cannot be changed: a write that reaches the unit
    // fails (the engine answers it as a medium error), and the source keeps
    // its data.
    std::vector<uint8_t> block(4096, 0x99);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    ULONG done = 0;
    ASSERT_NE(nullptr, linked->GetSCSIRef());
    EXPECT_EQ(SCSI_CMD_FAILED, linked->GetSCSIRef()->WriteDevice(at, 4096, block.data(), &done, nullptr, nullptr));
    RunResult kept = Io(kCdpName, "-r -c 'read -P 0x41 0 1M'");
    EXPECT_EQ(std::string::npos, kept.output.find("failed")) << kept.output;

    // The source goes; the link answers errors and the server stays up.
    ASSERT_EQ(0u, g_IscsiTargetServer.DeleteTarget(cdp));
    RunResult after = RunBounded("qemu-io -r -f raw -c 'read 0 64k' " + Url(linkName), 120);
    EXPECT_NE(std::string::npos, after.output.find("failed")) << after.output;
    EXPECT_EQ(0, RunBounded("iscsi-inq " + Url(linkName), 60).status);
}

TEST_F(CdpTargets, ASnapshotLinkReadsAVhdSnapshot) {
    ConfigureServer();
    const std::string vhdName = "iqn.2026-01.test.server:vhdsrc";
    _ISCSI_TARGET vhd = TargetRecord(vhdName, ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK,
                               dir_.path() + "/src.vhd", 16ll * 1024 * 1024);
    vhd.Params.ImageFile.CreateNew = 1;
    CISCSITarget* source = Add(vhd);
    ASSERT_NE(nullptr, source);
    StartServer();
    ASSERT_EQ(std::string::npos, Io(vhdName, "-c 'write -P 0x61 0 2M'").output.find("failed"));
    const std::string monday = dir_.path() + "/monday.raw";
    ASSERT_EQ(0, RunBounded("qemu-img convert -f raw -O raw " + Url(vhdName) + " " + monday, 120).status);
    ASSERT_EQ(0, source->CreateSnapshot(0, "monday", "", 1));
    ASSERT_EQ(std::string::npos, Io(vhdName, "-c 'write -P 0x62 0 1M'").output.find("failed"));
    // A snapshot of it becomes the one served; "monday" is still the disk
    // as it was taken.
    ASSERT_EQ(0, source->CreateSnapshot(0, "tuesday", "", 1));
    ASSERT_EQ(std::string::npos, Io(vhdName, "-c 'write -P 0x63 0 512k'").output.find("failed"));

    const std::string linkName = "iqn.2026-01.test.server:snaplink";
    _ISCSI_TARGET link = TargetRecord(linkName, ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, ISCSI_TARGET_TYPE_DISK, vhdName, 0);
    snprintf(link.VirtualWrite.VirtualWritePath, sizeof link.VirtualWrite.VirtualWritePath, "monday");
    ASSERT_NE(nullptr, Add(link));
    const std::string seen = dir_.path() + "/seen.raw";
    RunResult copy = RunBounded("qemu-img convert -f raw -O raw " + Url(linkName) + " " + seen, 120);
    ASSERT_EQ(0, copy.status) << copy.output;
    EXPECT_TRUE(ReadFile(seen) == ReadFile(monday)) << "the link does not read the snapshot as it was taken";
    // A write through the link is its own; the served disk does not change.
    RunResult write = Io(linkName, "-c 'write -P 1 0 4k'");
    EXPECT_EQ(std::string::npos, write.output.find("failed")) << write.output;
    RunResult served = Io(vhdName, "-c 'read -P 0x63 0 512k' -c 'read -P 0x62 512k 512k'");
    EXPECT_EQ(std::string::npos, served.output.find("fail")) << served.output;
}

TEST_F(CdpTargets, ASnapshotLinkWritesIntoALayeredImageSnapshot) {
    ConfigureServer();
    const std::string sourceName = "iqn.2026-01.test.server:layered";
    constexpr long long kBytes = 16ll * 1024 * 1024;
    _ISCSI_TARGET layered = TargetRecord(sourceName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK,
                                   dir_.path() + "/layered.img", kBytes);
    layered.Params.ImageFile.CreateNew = 1;
    CISCSITarget* source = Add(layered);
    ASSERT_NE(nullptr, source);
    StartServer();
    ASSERT_EQ(std::string::npos, Io(sourceName, "-c 'write -P 0x71 0 4M'").output.find("failed"));
    // Taken, not gone to: the source goes on serving its base data.
    ASSERT_EQ(0, source->CreateSnapshot(0, "scratch", "", 0));
    MHANDLE scratch = 0;
    ASSERT_EQ(0, source->GetSnapshotByName("scratch", &scratch));

    const std::string linkName = "iqn.2026-01.test.server:scratchlink";
    _ISCSI_TARGET link = TargetRecord(linkName, ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, ISCSI_TARGET_TYPE_DISK, sourceName, 0);
    snprintf(link.VirtualWrite.VirtualWritePath, sizeof link.VirtualWrite.VirtualWritePath, "scratch");
    CISCSITarget* linked = Add(link);
    ASSERT_NE(nullptr, linked);
    RunResult write = Io(linkName, "-c 'write -P 0x72 1M 1M'");
    ASSERT_EQ(std::string::npos, write.output.find("failed")) << write.output;
    ASSERT_NE(std::string::npos, write.output.find("wrote 1048576/1048576 bytes")) << write.output;

    // Read back through the source's snapshot as the link sees it: the
    // megabyte written, the snapshot's older data around it.
    std::vector<uint8_t> seen(3u << 20);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    ASSERT_EQ(0, source->ReadSnapshot(scratch, at, static_cast<ULONG>(seen.size()), seen.data(),
                                      linked->GetTargetConfigPtr()->ID));
    for (size_t mib = 0; mib < 3; ++mib) {
        const uint8_t expected = mib == 1 ? 0x72 : 0x71;
        EXPECT_EQ(std::vector<uint8_t>(1u << 20, expected),
                  std::vector<uint8_t>(seen.begin() + (mib << 20), seen.begin() + ((mib + 1) << 20)))
            << "MiB " << mib << " of the snapshot";
    }
    // The base data the source serves are untouched, and the link reads
    // its own write back.
    RunResult base = Io(sourceName, "-r -c 'read -P 0x71 0 4M'");
    EXPECT_EQ(std::string::npos, base.output.find("Pattern verification failed")) << base.output;
    EXPECT_EQ(std::string::npos, base.output.find("failed")) << base.output;
    RunResult again = Io(linkName, "-r -c 'read -P 0x72 1M 1M' -c 'read -P 0x71 0 1M'");
    EXPECT_EQ(std::string::npos, again.output.find("failed")) << again.output;
}
