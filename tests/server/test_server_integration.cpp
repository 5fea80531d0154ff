// The server against real initiators (libiscsi tools, qemu-img) on loopback,
// backed by files. Every outside command is bounded by `timeout`.
#include "server_fixture.h"

#include <fstream>
#include <iostream>
#include <iterator>

using namespace server_test;

namespace {

// Fixture for the tests that run outside initiators. A missing iscsi-inq is a fatal failure in
// SetUp, so GoogleTest does not run the test body and the gap shows as a failure instead of a
// skip.
class Integration : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-inq")) GTEST_FAIL() << "libiscsi-bin is not installed";
    }
};

// Reads in binary mode so the bytes can be compared exactly. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Integration, ListsTargetsWithPortalsAndSizes) {
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes);
    AddFileTarget("iqn.2026-01.test.server:disk1", 16ll * 1024 * 1024);
    StartServer();
    RunResult r = RunBounded("iscsi-ls -s " + Portal(), 60);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(std::string("Target:") + kTargetName)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Target:iqn.2026-01.test.server:disk1")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("127.0.0.1:" + std::to_string(port_))) << r.output;
    // iscsi-ls reports the last LBA times the block size, in whole MiB.
    auto lsSize = [](long long bytes) { return "Size:" + std::to_string((bytes - 512) / (1024 * 1024)) + "M"; };
    // For the 16 MiB disk this is (16777216 - 512) / 1048576, which integer division makes 15, so
    // "Size:15M" is expected rather than 16M.
    EXPECT_NE(std::string::npos, r.output.find(lsSize(kDiskBytes))) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(lsSize(16ll * 1024 * 1024))) << r.output;
}

// The device type comes from INQUIRY and the size from READ CAPACITY(16), so two separate answers
// are held against one record.
TEST_F(Integration, InquiryAndCapacityMatchTheRecord) {
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes);
    StartServer();
    RunResult inq = RunBounded("iscsi-inq " + Url(kTargetName), 60);
    ASSERT_EQ(0, inq.status) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("Peripheral Device Type:DIRECT_ACCESS")) << inq.output;
    RunResult cap = RunBounded("iscsi-readcapacity16 " + Url(kTargetName), 60);
    ASSERT_EQ(0, cap.status) << cap.output;
    EXPECT_EQ(kDiskBytes, CapacityBytes(cap.output)) << cap.output;
}

TEST_F(Integration, QemuConvertAndCompare) {
    if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    ConfigureServer();
    AddFileTarget(kTargetName, 64ll * 1024 * 1024);
    StartServer();
    std::string source;
    // A fatal assertion inside a helper only returns from that helper. This wrapper ends the test
    // too, so a failed write is not followed by a comparison of incomplete data.
    ASSERT_NO_FATAL_FAILURE(WriteRandomAndCompare(Url(kTargetName), 64, &source));
    g_IscsiTargetServer.StopServer(1);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 64 MiB strings. The server
    // is stopped first, so no session is writing to the file while it is read.
    EXPECT_TRUE(ReadFile(source) == ReadFile(files_[0])) << "the backing file differs from the data written";
}

// One account serves five logins: right secret, wrong secret, no credentials, and mutual CHAP with
// the right and the wrong target secret. The target is added with 1 as its third argument, the
// value used here for CHAP, while the filter tests pass 2.
TEST_F(Integration, ChapOneWayAndMutual) {
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes, 1);
    CISCSITarget* t = g_IscsiTargetServer.FindTargetByName(kTargetName);
    ASSERT_NE(nullptr, t);
    // The first secret proves the initiator to the target, and the second proves the target to the
    // initiator. A one-way login still succeeds with a target secret stored, because the initiator
    // has to ask for that second proof.
    ASSERT_EQ(0, addedituser(kStoreNewRowId, "alice", "alicesecret12", 1, "targetsecret34"));
    ASSERT_EQ(0, linktargetchap(t->GetTargetConfigPtr()->ID, "alice", kChapLinkUser, 0));
    StartServer();
    RunResult good = RunBounded("iscsi-inq " + Url(kTargetName, "alice%alicesecret12@"), 60);
    EXPECT_EQ(0, good.status) << good.output;
    RunResult bad = RunBounded("iscsi-inq " + Url(kTargetName, "alice%wrongsecret99@"), 60);
    EXPECT_NE(0, bad.status) << bad.output;
    RunResult none = RunBounded("iscsi-inq " + Url(kTargetName), 60);
    EXPECT_NE(0, none.status) << none.output;
    RunResult mutual = RunBounded("env LIBISCSI_CHAP_TARGET_USERNAME=alice LIBISCSI_CHAP_TARGET_PASSWORD=targetsecret34 iscsi-inq " +
                               Url(kTargetName, "alice%alicesecret12@"),
                           60);
    EXPECT_EQ(0, mutual.status) << mutual.output;
    // The initiator's own secret is right here, so the failure comes from the initiator not
    // accepting the target's answer.
    RunResult mutualWrong = RunBounded("env LIBISCSI_CHAP_TARGET_USERNAME=alice LIBISCSI_CHAP_TARGET_PASSWORD=notthesecret iscsi-inq " +
                                    Url(kTargetName, "alice%alicesecret12@"),
                                60);
    EXPECT_NE(0, mutualWrong.status) << mutualWrong.output;
}

// The Guest account exists and is linked to the target, so a login without credentials is refused
// although such an account is present.
TEST_F(Integration, GuestAccountDoesNotOpenUnauthenticatedLogins) {
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes, 1);
    CISCSITarget* t = g_IscsiTargetServer.FindTargetByName(kTargetName);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, addedituser(kStoreNewRowId, "Guest", "guestsecret12", 0, ""));
    ASSERT_EQ(0, linktargetchap(t->GetTargetConfigPtr()->ID, "Guest", kChapLinkUser, 0));
    StartServer();
    RunResult none = RunBounded("iscsi-inq " + Url(kTargetName), 60);
    EXPECT_NE(0, none.status) << none.output;
}

TEST_F(Integration, RefuseFilterBlocksIPv4WhileIPv6LogsIn) {
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes, 2);
    CISCSITarget* t = g_IscsiTargetServer.FindTargetByName(kTargetName);
    ASSERT_NE(nullptr, t);
    _CLIENTCONFIG refuse{};
    refuse.ID = 0xFFFFFFFFu;
    refuse.AF_Family = STORED_AF_INET;
    // Filter addresses are kept in network byte order, hence htonl on the loopback constant.
    refuse.IPV4.IPAddress = htonl(INADDR_LOOPBACK);
    refuse.bAccess = ISCSI_ACCESS_REFUSE;
    ASSERT_EQ(0, addeditfilter(t->GetTargetConfigPtr()->ID, &refuse));
    _CLIENTCONFIG allow{};
    allow.ID = 0xFFFFFFFFu;
    allow.AF_Family = STORED_AF_INET6;
    netaddr::inet_pton(STORED_AF_INET6, "::1", allow.IPV6.IPAddress);
    allow.bAccess = ISCSI_ACCESS_READ_WRITE;
    ASSERT_EQ(0, addeditfilter(t->GetTargetConfigPtr()->ID, &allow));
    StartServer();
    RunResult v4 = RunBounded("iscsi-inq " + Url(kTargetName), 60);
    EXPECT_NE(0, v4.status) << v4.output;
    g_IscsiTargetServer.StopServer(1);
    // The restart moves the portal to IPv6 loopback. The target and its two filters are not added
    // again, so the second login is judged by the same filters as the first.
    ConfigureServer(true);
    StartServer();
    RunResult v6 = RunBounded("iscsi-inq " + Url(kTargetName, "", true), 60);
    EXPECT_EQ(0, v6.status) << v6.output;
}

TEST_F(Integration, ReadOnlyClientGetsDataProtect) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    ConfigureServer();
    // Whether write protection is reported (bReportReadonly) changes only
    // MODE SENSE: a read-only client's write is refused either way.
    const std::string names[] = {kTargetName, "iqn.2026-01.test.server:unreported"};
    // Index 0 gets the target with write protection reported and index 1 the one without. Each
    // needs its own filter, since a filter belongs to one target ID.
    for (ULONG report = 0; report < 2; ++report) {
        CISCSITarget* t = AddFileTarget(names[report], kDiskBytes, 2, 1, report == 0 ? 1 : 0);
        ASSERT_NE(nullptr, t);
        _CLIENTCONFIG ro{};
        ro.ID = 0xFFFFFFFFu;
        ro.AF_Family = STORED_AF_INET;
        ro.IPV4.IPAddress = htonl(INADDR_LOOPBACK);
        ro.bAccess = ISCSI_ACCESS_READ_ONLY;
        ASSERT_EQ(0, addeditfilter(t->GetTargetConfigPtr()->ID, &ro));
    }
    StartServer();
    for (const std::string& name : names) {
        RunResult read = RunBounded("qemu-io -f raw -c 'read 0 4k' " + Url(name), 60);
        EXPECT_EQ(std::string::npos, read.output.find("error")) << read.output;
        // The --dataloss option lets the tool run tests that write. The expected text is the sense
        // key for write protection, which tells this refusal from a failed login or a bad address;
        // the read before it shows that the client does get in.
        RunResult write = RunBounded("iscsi-test-cu --dataloss -V " + Url(name) + " -t ALL.Write10.Simple", 120);
        EXPECT_NE(std::string::npos, write.output.find("DATA PROTECTION(0x07)")) << name << "\n" << write.output;
    }
}

TEST_F(Integration, DisablingTargetDropsSession) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    ConfigureServer();
    CISCSITarget* t = AddFileTarget(kTargetName, kDiskBytes);
    ASSERT_NE(nullptr, t);
    StartServer();
    // A session that stays: qemu-io waits on its standard input.
    std::string fifo = dir_.path() + "/hold";
    // The FIFO must exist before the command starts, because the shell opens it as standard input.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string command = "timeout -k 5 60 qemu-io -f raw " + Url(kTargetName) + " < " + fifo + " > /dev/null 2>&1 &";
    ASSERT_EQ(0, std::system(command.c_str()));
    // Opening for writing blocks until the background shell opens the reading end. The descriptor
    // then stays open without sending anything, so qemu-io waits for input. Closing it before the
    // checks would end qemu-io by itself, and the session would vanish without the target being
    // disabled.
    int holder = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    // The session must be counted before the target is disabled, or there would be nothing to
    // drop.
    ASSERT_TRUE(WaitFor([&] { return t->GetClientCount() == 1; }, 20000));
    ASSERT_EQ(0, t->DisableTarget(0));
    EXPECT_TRUE(WaitFor([&] { return g_IscsiTargetServer.GetConnectionCount() == 0; }, 10000));
    EXPECT_EQ(0u, t->GetClientCount());
    ::close(holder);
}

TEST_F(Integration, KilledInitiatorReturnsDescriptors) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    ConfigureServer();
    CISCSITarget* t = AddFileTarget(kTargetName, kDiskBytes);
    ASSERT_NE(nullptr, t);
    StartServer();
    // One session first, so every lazily made resource exists already.
    ASSERT_EQ(0, RunBounded("iscsi-inq " + Url(kTargetName), 60).status);
    // The baseline is taken only after the warm-up connection is gone. Its descriptors would
    // otherwise raise the baseline and could hide a leak of the same size.
    ASSERT_TRUE(WaitFor([&] { return g_IscsiTargetServer.GetConnectionCount() == 0; }, 10000));
    const int baseline = OpenDescriptorCount();
    std::string fifo = dir_.path() + "/hold";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    pid_t child = fork();
    if (child == 0) {
        // This open waits for the parent to open the writing end. The parent does so after the
        // fork, so the child holds no copy of that end which could keep the input open.
        int in = ::open(fifo.c_str(), O_RDONLY);
        dup2(in, 0);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("timeout", "timeout", "60", "qemu-io", "-f", "raw", Url(kTargetName).c_str(), nullptr);
        // Reached only if exec fails. _exit skips the exit handlers and stream buffers copied from
        // the parent, which must not run or be flushed twice.
        _exit(127);
    }
    int holder = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(WaitFor([&] { return t->GetClientCount() == 1; }, 20000));
    ::kill(child, SIGKILL);
    // timeout's child (qemu-io) dies with its pipe; kill the group to be sure.
    RunBounded("pkill -9 -P " + std::to_string(child), 5);
    // Reaps the killed child so that it does not remain as a zombie.
    waitpid(child, nullptr, 0);
    RunBounded("sh -c 'sleep 0'", 5);
    ::close(holder);
    EXPECT_TRUE(WaitFor([&] { return t->GetClientCount() == 0; }, 15000));
    // The FIFO's writing end was opened after the baseline, so it has to be closed before this
    // count. The test accepts fewer descriptors than the baseline, since only growth would mean
    // that something was kept.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptorCount() <= baseline; }, 15000))
        << "descriptors: " << OpenDescriptorCount() << " baseline " << baseline;
}

// The whole suite, on a target that takes several initiators: every test
// passes, and the server still serves afterwards.
TEST_F(Integration, IscsiTestCuSuites) {
    if (!HaveProgram("iscsi-test-cu")) GTEST_FAIL() << "iscsi-test-cu is not installed";
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes);
    StartServer();
    RunResult r = RunBounded("iscsi-test-cu --dataloss " + Url(kTargetName) + " -t ALL", 280);
    // The full log is written before any check, so it is there to read whatever the outcome.
    std::ofstream(std::string(TEST_BINARY_DIR) + "/iscsi-test-cu-all.log") << r.output;
    // 124 is the status `timeout` returns when the time ran out, here after 280 seconds. It is
    // checked apart from other failures because the output is then incomplete.
    EXPECT_NE(124, r.status) << "the run did not finish";
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(0, FailedCuTests(r.output)) << r.output;
    // A skipped test does not count as failed, so the log is searched for proof that this one ran.
    EXPECT_NE(std::string::npos, r.output.find("Test: Unmap ...passed")) << "WriteSame.Unmap did not run";
    // A fresh login after the suite shows that the server survived it.
    EXPECT_EQ(0, RunBounded("iscsi-inq " + Url(kTargetName), 60).status);
}

// Reads and writes up to the advertised 32 MiB run as one command each,
// through the unit in pieces; one block more is refused before any data.
TEST_F(Integration, LongTransfersUpToTheAdvertisedLimit) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    ConfigureServer();
    AddFileTarget(kTargetName, kDiskBytes);
    StartServer();
    // Page 176 is 0xB0, the Block Limits page. Its 65536 blocks of 512 bytes make the 32 MiB
    // limit.
    RunResult limits = RunBounded("iscsi-inq -e 1 -c 176 " + Url(kTargetName), 60);
    EXPECT_NE(std::string::npos, limits.output.find("maximum transfer length:65536")) << limits.output;
    // Patterns that differ per 32 MiB, one request each way.
    RunResult io = RunBounded("qemu-io -f raw -c 'write -P 0x5a 4096 32M' -c 'read -P 0x5a 4096 32M' "
                              "-c 'write -P 0xa5 36M 32M' -c 'read -P 0xa5 36M 32M' -c 'read -P 0x5a 4096 32M' " +
                                  Url(kTargetName),
                              240);
    EXPECT_EQ(0, io.status) << io.output;
    EXPECT_EQ(std::string::npos, io.output.find("Pattern verification failed")) << io.output;
    EXPECT_EQ(std::string::npos, io.output.find("error")) << io.output;

    RawInitiator in(port_);
    ASSERT_TRUE(in.connected());
    ASSERT_TRUE(in.Login("Normal", kTargetName));
    // One block over the limit: 33554432 / 512 + 1 = 65537.
    const uint32_t blocks = SCSI_MAX_TRANSFER_BYTES / 512 + 1;
    // READ(16) and then WRITE(16), both on one session, so the second also shows that the first
    // refusal left the connection usable.
    for (uint8_t opcode : {uint8_t{0x88}, uint8_t{0x8A}}) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = 0x01;
        // 0x81 is the final bit with the simple task attribute. Adding the read or write bit gives
        // 0xC1 for the read and 0xA1 for the write.
        bhs[1] = static_cast<uint8_t>(0x81 | (opcode == 0x88 ? 0x40 : 0x20));
        const uint32_t itt = in.NextItt();
        pdu_set_be32(bhs + 16, itt);
        // The expected length in bytes agrees with the block count in the CDB, so the refusal
        // cannot come from a mismatch between the two.
        pdu_set_be32(bhs + 20, blocks * 512);
        pdu_set_be32(bhs + 24, in.NextCmdSn());
        pdu_set_be32(bhs + 28, in.ExpStatSn());
        bhs[32] = opcode;
        // Bytes 10 to 13 of a 16-byte CDB hold the transfer length. The block address stays zero,
        // so the range starts inside the disk.
        pdu_set_be32(bhs + 32 + 10, blocks);
        ASSERT_TRUE(in.Send(bhs));
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(in.Receive(rsp, &data)) << std::hex << int(opcode);
        // 0x21 is a SCSI Response. As the first answer, it shows that the write drew no R2T and
        // the read no Data-In.
        EXPECT_EQ(0x21, rsp[0]) << "no R2T nor data for a command over the limit";
        EXPECT_EQ(0x02, rsp[3]);
        // The data segment starts with a two-byte sense length, so each sense offset below is
        // shifted by 2. Fourteen sense bytes are enough to reach the additional code.
        ASSERT_GE(data.size(), 2u + 14);
        // Sense key 5 is ILLEGAL REQUEST, and the additional code 0x24 below is an invalid field
        // in the CDB.
        EXPECT_EQ(0x05, data[2 + 2] & 0x0F);
        EXPECT_EQ(0x24, data[2 + 12]);
    }
}

TEST_F(Integration, VhdTargetTakesQemuDataAndStaysAValidImage) {
    if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    ConfigureServer();
    const long long bytes = 8ll * 1024 * 1024;
    const std::string name = "iqn.2026-01.test.server:vhd";
    const std::string image = dir_.path() + "/served.vhd";
    // A new dynamic image, made by the unit itself on enable.
    _ISCSI_TARGET record{};
    snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
    record.ID = 0xFFFFFFFFu;
    record.bEnable = 1;
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record.bMultipleInitiator = 1;
    record.DeviceSize = bytes;
    record.InheritTargetPortal = 1;
    // Nothing creates the file beforehand; this flag has the unit make it at the size given in
    // DeviceSize.
    record.Params.ImageFile.CreateNew = 1;
    snprintf(record.FileName, sizeof record.FileName, "%s", image.c_str());
    CISCSITarget* target = g_IscsiTargetServer.AddTarget(&record, 0);
    ASSERT_NE(nullptr, target) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
    StartServer();

    std::string source;
    ASSERT_NO_FATAL_FAILURE(WriteRandomAndCompare(Url(name), 8, &source));
    // The target closes the image; qemu then reads the file as a VHD of its own.
    g_IscsiTargetServer.StopServer(1);
    // Stopping the server ends the sessions, and disabling the target then closes its unit. Both
    // come before qemu-img opens the same file directly.
    ASSERT_EQ(0, target->DisableTarget(0));
    // "vpc" is qemu's name for the VHD format. Naming it avoids format probing, so a file without
    // a valid VHD structure fails here.
    RunResult info = RunBounded("qemu-img info -f vpc " + image, 60);
    ASSERT_EQ(0, info.status) << info.output;
    EXPECT_NE(std::string::npos, info.output.find("virtual size: 8 MiB")) << info.output;
    const std::string back = dir_.path() + "/back.raw";
    // A dynamic image holds headers and a block table besides the data, so it is expanded to a
    // flat copy before being compared with the source byte for byte.
    RunResult extract = RunBounded("qemu-img convert -f vpc -O raw " + image + " " + back, 120);
    ASSERT_EQ(0, extract.status) << extract.output;
    EXPECT_TRUE(ReadFile(source) == ReadFile(back)) << "the image holds other data than was written";
}
