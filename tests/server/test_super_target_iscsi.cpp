// Super targets served over iSCSI on loopback: discovery, each LUN answering
// as its volume, data landing in the LUN's own volume, and the RAID set.
// Every outside command is bounded by `timeout`.
#include "server_fixture.h"

#include "common/result_codes.h"

#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

constexpr const char* kVolume0 = "iqn.2026-01.test.server:vol0";
constexpr const char* kVolume1 = "iqn.2026-01.test.server:vol1";
constexpr long long kVolume0Bytes = 16ll << 20;
constexpr long long kVolume1Bytes = 24ll << 20;

const std::vector<uint8_t> kReserve6 = {0x16, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kRead10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
constexpr uint8_t kGood = 0x00, kConflict = 0x18;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SuperTargetIscsi : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-inq")) GTEST_FAIL() << "libiscsi-bin is not installed";
    }
    // One command without data (or a read of `length` bytes) on a raw
    // session, addressed to a LUN; the SCSI status, 0xFF when none came.
    // With `out`, a write of those bytes as immediate data; with `in`, the
    // Data-In bytes read.
    static uint8_t Command(RawInitiator& ini, uint8_t lun, const std::vector<uint8_t>& cdb, uint32_t length,
                           const std::string& out = "", std::string* in = nullptr) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_SCSI_CMD;
        bhs[1] = 0x80 | (!out.empty() ? 0x20 : length > 0 ? 0x40 : 0x00);
        bhs[9] = lun;
        pdu_set_be32(bhs + 16, ini.NextItt());
        pdu_set_be32(bhs + 20, out.empty() ? length : static_cast<uint32_t>(out.size()));
        pdu_set_be32(bhs + 24, ini.NextCmdSn());
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
        memcpy(bhs + 32, cdb.data(), cdb.size());
        if (!ini.Send(bhs, out)) return 0xFF;
        if (in != nullptr) in->clear();
        for (int pdus = 0; pdus < 64; ++pdus) {
            uint8_t rsp[ISCSI_BHS_SIZE];
            std::string data;
            if (!ini.Receive(rsp, &data)) return 0xFF;
            const uint8_t op = rsp[0] & 0x3F;
            if (op == ISCSI_OP_DATA_IN && in != nullptr) in->append(data);
            if (op == ISCSI_OP_DATA_IN && (rsp[1] & 0x01)) return rsp[3];
            if (op == ISCSI_OP_SCSI_RSP) return rsp[3];
        }
        return 0xFF;
    }

    // The server started with a super target whose LUNs 0 and 1 are two
    // file volumes.
    void ServeTwoLuns() {
        ConfigureServer();
        AddFileTarget(kVolume0, kVolume0Bytes);
        AddFileTarget(kVolume1, kVolume1Bytes);
        ASSERT_NE(nullptr, AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1}));
        StartServer();
    }

    // The server started with a new RAID super target over three file
    // members (r0, r1, r2), served as its LUN 0.
    void ServeRaidOfThree() {
        ConfigureServer();
        const char* members[] = {"iqn.2026-01.test.server:r0", "iqn.2026-01.test.server:r1",
                                 "iqn.2026-01.test.server:r2"};
        for (const char* member : members) AddFileTarget(member, kVolume0Bytes);
        ASSERT_NE(nullptr, AddSuperTarget(TARGET_CONFIGURATION_TYPE_RAID, {members[0], members[1], members[2]}, 0, 1));
        StartServer();
    }

    // One immediate task-management request for a LUN; its response code,
    // 0xFF when none came.
    static uint8_t TaskFunction(RawInitiator& ini, uint8_t function, uint8_t lun) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_TASK_MGMT | ISCSI_OP_IMMEDIATE;
        bhs[1] = 0x80 | function;
        bhs[9] = lun;
        pdu_set_be32(bhs + 16, ini.NextItt());
        pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
        const uint32_t cmdSn = ini.NextCmdSn();
        pdu_set_be32(bhs + 24, cmdSn);
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
        pdu_set_be32(bhs + 32, cmdSn);
        if (!ini.Send(bhs)) return 0xFF;
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string in;
        if (!ini.Receive(rsp, &in) || (rsp[0] & 0x3F) != ISCSI_OP_TASK_MGMT_RSP) return 0xFF;
        return rsp[2];
    }
};

}  // namespace

TEST_F(SuperTargetIscsi, LunsAnswerAsTheirVolumes) {
    ConfigureServer();
    CISCSITarget* volumes[2] = {AddFileTarget(kVolume0, kVolume0Bytes), AddFileTarget(kVolume1, kVolume1Bytes)};
    ASSERT_TRUE(volumes[0] != nullptr && volumes[1] != nullptr);
    StartServer();
    // What each volume answers on its own, before it is bound.
    std::string volumeInquiry[2];
    const char* names[2] = {kVolume0, kVolume1};
    for (int i = 0; i < 2; ++i) {
        RunResult r = RunBounded("iscsi-inq " + Url(names[i]), 60);
        ASSERT_EQ(0, r.status) << r.output;
        volumeInquiry[i] = r.output;
    }
    // A volume with an initiator logged in is not bound: the probes' sessions
    // end on the server a moment after the probes exit.
    ASSERT_TRUE(WaitFor([&] { return volumes[0]->GetClientCount() == 0 && volumes[1]->GetClientCount() == 0; }, 15000));
    ASSERT_NE(nullptr, AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1}));

    RunResult ls = RunBounded("iscsi-ls -s " + Portal(), 60);
    ASSERT_EQ(0, ls.status) << ls.output;
    EXPECT_NE(std::string::npos, ls.output.find(std::string("Target:") + kSuperName)) << ls.output;
    EXPECT_NE(std::string::npos, ls.output.find("Lun:0")) << ls.output;
    EXPECT_NE(std::string::npos, ls.output.find("Lun:1")) << ls.output;
    EXPECT_EQ(std::string::npos, ls.output.find("Lun:2")) << ls.output;

    const long long sizes[2] = {kVolume0Bytes, kVolume1Bytes};
    for (int lun = 0; lun < 2; ++lun) {
        SCOPED_TRACE(lun);
        RunResult inq = RunBounded("iscsi-inq " + LunUrl(kSuperName, lun), 60);
        ASSERT_EQ(0, inq.status) << inq.output;
        EXPECT_EQ(volumeInquiry[lun], inq.output);
        RunResult cap = RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, lun), 60);
        ASSERT_EQ(0, cap.status) << cap.output;
        EXPECT_EQ(sizes[lun], CapacityBytes(cap.output)) << cap.output;
    }
    // A LUN past the volumes is not there.
    EXPECT_NE(0, RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 2), 60).status);
    // A bound volume cannot be deleted from under the super target.
    CISCSITarget* volume = g_IscsiTargetServer.FindTargetByName(kVolume1);
    ASSERT_NE(nullptr, volume);
    EXPECT_EQ(static_cast<ULONG>(RC_VOLUME_ALREADY_ATTACHED), g_IscsiTargetServer.DeleteTarget(volume));
    EXPECT_EQ(volume, g_IscsiTargetServer.FindTargetByName(kVolume1));
}

TEST_F(SuperTargetIscsi, LoadedFromTheStoreAtStartUp) {
    ConfigureServer();
    AddFileTarget(kVolume0, kVolume0Bytes);
    AddFileTarget(kVolume1, kVolume1Bytes);
    CISCSITargetEx* added = AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1});
    ASSERT_NE(nullptr, added);
    const DWORD id = added->GetTargetConfigExPtr()->ID;
    EXPECT_NE(0xFFFFFFFFu, id);
    // Forget it in memory only, then load the stored super targets again.
    added->DisableTargetEx(0);
    g_IscsiTargetServer.DeleteNode(SERVER_LIST_TARGET_EXS, added);
    ASSERT_EQ(nullptr, g_IscsiTargetServer.FindTargetExByName(kSuperName));
    g_IscsiTargetServer.LoadTargetExs();
    CISCSITargetEx* loaded = g_IscsiTargetServer.FindTargetExByName(kSuperName);
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(id, loaded->GetTargetConfigExPtr()->ID);
    EXPECT_EQ(1u, loaded->GetEnabled());
    EXPECT_EQ(2u, loaded->GetLunCount());
    StartServer();
    RunResult cap = RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 1), 60);
    ASSERT_EQ(0, cap.status) << cap.output;
    EXPECT_EQ(kVolume1Bytes, CapacityBytes(cap.output));
}

TEST_F(SuperTargetIscsi, QemuRoundTripLandsInTheSecondVolume) {
    if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    ConfigureServer();
    AddFileTarget(kVolume0, kVolume0Bytes);
    AddFileTarget(kVolume1, kVolume1Bytes);
    ASSERT_NE(nullptr, AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1}));
    StartServer();
    std::string source;
    ASSERT_NO_FATAL_FAILURE(WriteRandomAndCompare(LunUrl(kSuperName, 1), 24, &source));
    g_IscsiTargetServer.StopServer(1);
    EXPECT_TRUE(ReadFile(source) == ReadFile(files_[1])) << "the second volume's file differs from the data written";
    EXPECT_TRUE(ReadFile(files_[0]) == std::string(kVolume0Bytes, '\0')) << "the first volume was written";
}

TEST_F(SuperTargetIscsi, AccessRulesHoldForTheSuperTarget) {
    ConfigureServer();
    AddFileTarget(kVolume0, kVolume0Bytes);
    // CHAP users only, and none is linked: nobody gets in.
    ASSERT_NE(nullptr, AddSuperTarget(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0}, 1));
    StartServer();
    EXPECT_NE(0, RunBounded("iscsi-inq " + LunUrl(kSuperName, 0), 60).status);
    RunResult ls = RunBounded("iscsi-ls " + Portal(), 60);
    EXPECT_EQ(std::string::npos, ls.output.find(kSuperName)) << ls.output;
}

TEST_F(SuperTargetIscsi, RaidSetServesOneLun) {
    if (!HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-img is not installed";
    ConfigureServer();
    AddFileTarget("iqn.2026-01.test.server:r0", kVolume0Bytes);
    AddFileTarget("iqn.2026-01.test.server:r1", kVolume0Bytes);
    AddFileTarget("iqn.2026-01.test.server:r2", kVolume0Bytes);
    CISCSITargetEx* st = AddSuperTarget(
        TARGET_CONFIGURATION_TYPE_RAID,
        {"iqn.2026-01.test.server:r0", "iqn.2026-01.test.server:r1", "iqn.2026-01.test.server:r2"}, 0, 1);
    ASSERT_NE(nullptr, st);
    const long long capacity = st->GetCapacity();
    ASSERT_GT(capacity, kVolume0Bytes);
    StartServer();
    RunResult cap = RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 0), 60);
    ASSERT_EQ(0, cap.status) << cap.output;
    EXPECT_EQ(capacity, CapacityBytes(cap.output)) << cap.output;
    EXPECT_NE(0, RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 1), 60).status);

    const std::string source = dir_.path() + "/random.raw";
    ASSERT_EQ(0, RunBounded("dd if=/dev/urandom of=" + source + " bs=1M count=4 status=none", 60).status);
    RunResult convert =
        RunBounded("qemu-img convert -n -f raw -O raw " + source + " " + LunUrl(kSuperName, 0), 240);
    ASSERT_EQ(0, convert.status) << convert.output;
    // Read back the first 4 MiB of the set.
    const std::string back = dir_.path() + "/back.raw";
    RunResult read = RunBounded("qemu-img dd -f raw -O raw bs=1M count=4 if=" + LunUrl(kSuperName, 0) +
                                    " of=" + back, 240);
    ASSERT_EQ(0, read.status) << read.output;
    EXPECT_TRUE(ReadFile(source) == ReadFile(back)) << "the set answered other data than written";
}

// A member of a RAID set is served only through the set: a login to the
// member itself is refused (a write there would break the set's parity)
// while the set serves data.
TEST_F(SuperTargetIscsi, MemberOfARaidSetRefusesLoginsOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(ServeRaidOfThree());
    EXPECT_EQ(0, RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 0), 60).status);
    for (const char* member : {"iqn.2026-01.test.server:r0", "iqn.2026-01.test.server:r2"}) {
        RunResult refused = RunBounded("iscsi-inq " + LunUrl(member, 0), 60);
        EXPECT_NE(0, refused.status) << member << "\n" << refused.output;
    }
    EXPECT_EQ(0, RunBounded("iscsi-readcapacity16 " + LunUrl(kSuperName, 0), 60).status);
}

TEST_F(SuperTargetIscsi, ReservationOnALunEndsWithItsSession) {
    ASSERT_NO_FATAL_FAILURE(ServeTwoLuns());
    RawInitiator other(port_);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.Login("Normal", kSuperName));
    {
        RawInitiator holder(port_);
        ASSERT_TRUE(holder.connected());
        ASSERT_TRUE(holder.Login("Normal", kSuperName));
        ASSERT_EQ(kGood, Command(holder, 1, kReserve6, 0));
        EXPECT_EQ(kGood, Command(holder, 1, kRead10, 512));
        EXPECT_EQ(kConflict, Command(other, 1, kRead10, 512));
        EXPECT_EQ(kGood, Command(other, 0, kRead10, 512));  // only LUN 1 is reserved
    }
    // The holder's connection is gone: its reservation goes with it.
    EXPECT_TRUE(WaitFor([&] { return Command(other, 1, kRead10, 512) == kGood; }, 10000));
}

namespace {

// Task-management functions and their responses (RFC 7143 11.5, 11.6).
constexpr uint8_t kAbortTaskSet = 2, kClearTaskSet = 4, kLunReset = 5, kTargetWarmReset = 6, kTargetColdReset = 7;
constexpr uint8_t kComplete = 0, kNoLun = 2;

struct TaskCase {
    const char* name;
    uint8_t function;
    uint8_t lun;
    uint8_t response;
};

}  // namespace

TEST_F(SuperTargetIscsi, TaskManagementReachesTheLunsItNames) {
    ASSERT_NO_FATAL_FAILURE(ServeTwoLuns());
    const TaskCase cases[] = {
        {"abort task set, LUN 1", kAbortTaskSet, 1, kComplete},
        {"clear task set, LUN 0", kClearTaskSet, 0, kComplete},
        {"LUN reset, LUN 1", kLunReset, 1, kComplete},
        {"LUN reset past the volumes", kLunReset, 2, kNoLun},
        {"abort task set past the volumes", kAbortTaskSet, 15, kNoLun},
        // A target reset names no LUN: whatever its LUN field holds.
        {"warm reset", kTargetWarmReset, 7, kComplete},
        {"cold reset", kTargetColdReset, 0, kComplete},
    };
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.connected());
    ASSERT_TRUE(ini.Login("Normal", kSuperName));
    for (const TaskCase& c : cases) EXPECT_EQ(c.response, TaskFunction(ini, c.function, c.lun)) << c.name;
}

TEST_F(SuperTargetIscsi, LunResetEndsTheSpc2ReservationOfThatLunOnly) {
    ASSERT_NO_FATAL_FAILURE(ServeTwoLuns());
    RawInitiator holder(port_), other(port_);
    ASSERT_TRUE(holder.Login("Normal", kSuperName));
    ASSERT_TRUE(other.Login("Normal", kSuperName));
    ASSERT_EQ(kGood, Command(holder, 0, kReserve6, 0));
    ASSERT_EQ(kGood, Command(holder, 1, kReserve6, 0));
    ASSERT_EQ(kComplete, TaskFunction(other, kLunReset, 1));
    EXPECT_EQ(kGood, Command(other, 1, kRead10, 512));
    EXPECT_EQ(kConflict, Command(other, 0, kRead10, 512)) << "LUN 0 keeps its reservation";
}

TEST_F(SuperTargetIscsi, PersistentReservationsAreKeptPerLun) {
    ASSERT_NO_FATAL_FAILURE(ServeTwoLuns());
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kSuperName, RawInitiator::Keys({"ImmediateData=Yes"})));
    // PERSISTENT RESERVE OUT: REGISTER key 0x1234, then RESERVE write exclusive.
    std::string parameters(24, '\0');
    parameters[15] = 0x34;
    parameters[14] = 0x12;
    ASSERT_EQ(0x00, Command(ini, 1, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, 0, parameters));
    std::string reserve(24, '\0');
    reserve[7] = 0x34;
    reserve[6] = 0x12;
    ASSERT_EQ(0x00, Command(ini, 1, {0x5F, 0x01, 0x01, 0, 0, 0, 0, 0, 24, 0}, 0, reserve));
    // PERSISTENT RESERVE IN: READ KEYS and READ RESERVATION; the additional
    // length (bytes 4 to 7) counts 8 bytes a key, 16 for the reservation.
    const std::vector<uint8_t> readKeys = {0x5E, 0x00, 0, 0, 0, 0, 0, 0, 64, 0};
    const std::vector<uint8_t> readReservation = {0x5E, 0x01, 0, 0, 0, 0, 0, 0, 64, 0};
    const struct {
        uint8_t lun;
        uint8_t keyBytes;
        uint8_t reservationBytes;
    } expected[] = {{1, 8, 16}, {0, 0, 0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.lun));
        std::string in;
        ASSERT_EQ(0x00, Command(ini, e.lun, readKeys, 64, "", &in));
        ASSERT_GE(in.size(), 8u);
        EXPECT_EQ(e.keyBytes, static_cast<uint8_t>(in[7]));
        ASSERT_EQ(0x00, Command(ini, e.lun, readReservation, 64, "", &in));
        ASSERT_GE(in.size(), 8u);
        EXPECT_EQ(e.reservationBytes, static_cast<uint8_t>(in[7]));
    }
}

// The same iscsi-test-cu suites of task management and reservations, run on
// a plain target and on a super target's LUN, pass alike.
namespace {

enum class Served { PlainTarget, SuperTargetLun, RaidSuperTarget };

class TaskManagementSuites : public SuperTargetIscsi, public ::testing::WithParamInterface<Served> {
protected:
    void SetUp() override {
        SuperTargetIscsi::SetUp();
        if (IsSkipped()) return;
        if (!HaveProgram("iscsi-test-cu")) GTEST_FAIL() << "iscsi-test-cu is not installed";
    }
};

std::string ServedName(const ::testing::TestParamInfo<Served>& info) {
    switch (info.param) {
    case Served::PlainTarget: return "PlainTarget";
    case Served::SuperTargetLun: return "SuperTargetLun";
    case Served::RaidSuperTarget: return "RaidSuperTarget";
    }
    return "Unknown";
}

}  // namespace

TEST_P(TaskManagementSuites, PassAsOnAPlainTarget) {
    std::string url;
    switch (GetParam()) {
    case Served::PlainTarget:
        ConfigureServer();
        AddFileTarget(kVolume1, kVolume1Bytes);
        StartServer();
        url = Url(kVolume1);
        break;
    case Served::SuperTargetLun:
        // LUN 1: the LUN field of every request and task must be followed.
        ASSERT_NO_FATAL_FAILURE(ServeTwoLuns());
        url = LunUrl(kSuperName, 1);
        break;
    case Served::RaidSuperTarget:
        ASSERT_NO_FATAL_FAILURE(ServeRaidOfThree());
        url = LunUrl(kSuperName, 0);
        break;
    }
    const char* suites[] = {"ALL.iSCSITMF",         "ALL.Reserve6",          "ALL.PrinReadKeys",
                            "ALL.PrinServiceactionRange", "ALL.PrinReportCapabilities", "ALL.ProutRegister",
                            "ALL.ProutReserve",     "ALL.ProutClear",        "ALL.ProutPreempt"};
    ExpectCuSuitesPass(url, {std::begin(suites), std::end(suites)}, 240);
}

INSTANTIATE_TEST_SUITE_P(Served, TaskManagementSuites,
                         ::testing::Values(Served::PlainTarget, Served::SuperTargetLun, Served::RaidSuperTarget),
                         ServedName);

namespace {

const char* kVwUser = "vwuser%vwusersecret1@";
const char* kPlainUser = "plain%plainsecret12@";

// A super target whose virtual-write user keeps its stores in the test's
// folder, and a read-write user; both by CHAP on the super target itself.
class SuperTargetVirtualWrite : public SuperTargetIscsi {
protected:
    void SetUp() override {
        SuperTargetIscsi::SetUp();
        if (!IsSkipped() && (!HaveProgram("qemu-io") || !HaveProgram("qemu-img")))
            GTEST_FAIL() << "qemu-utils is not installed";
    }

    // Fills the start of a volume's file with random data before it is
    // served, and keeps a copy of the whole file beside it.
    std::string SeedVolume(const std::string& name, long long bytes) {
        const std::string file = dir_.path() + "/" + name.substr(name.rfind(':') + 1) + ".img";
        EXPECT_EQ(0, RunBounded("dd if=/dev/urandom of=" + file + " bs=1M count=4 status=none", 60).status);
        EXPECT_EQ(0, ::truncate(file.c_str(), bytes));
        EXPECT_EQ(0, RunBounded("cp " + file + " " + file + ".orig", 60).status);
        return file;
    }

    void Serve(ULONG type, const std::vector<std::string>& volumes, ULONG createNew) {
        _ISCSI_VIRTUAL_WRITE vw{};
        vw.VirtualWriteMode = 1;  // kept past the session
        snprintf(vw.VirtualWritePath, sizeof vw.VirtualWritePath, "%s", dir_.path().c_str());
        CISCSITargetEx* st = AddSuperTarget(type, volumes, 1, createNew, &vw);
        ASSERT_NE(nullptr, st);
        const DWORD id = st->GetTargetConfigExPtr()->ID;
        ASSERT_EQ(0, addedituser(kStoreNewRowId, "vwuser", "vwusersecret1", 0, ""));
        ASSERT_EQ(0, linktargetexchap(id, "vwuser", kChapLinkUser, ISCSI_ACCESS_VIRTUAL_WRITE));
        ASSERT_EQ(0, addedituser(kStoreNewRowId, "plain", "plainsecret12", 0, ""));
        ASSERT_EQ(0, linktargetexchap(id, "plain", kChapLinkUser, ISCSI_ACCESS_READ_WRITE));
        StartServer();
    }

    RunResult Io(const char* user, int lun, const std::string& commands) {
        return RunBounded("qemu-io -f raw " + commands + " " + LunUrl(kSuperName, lun, user), 120);
    }

    // The first `mib` MiB of a LUN as the user sees them.
    std::string Seen(const char* user, int lun, int mib) {
        const std::string copy = dir_.path() + "/seen.raw";
        ::unlink(copy.c_str());
        RunResult r = RunBounded("qemu-img dd -f raw -O raw bs=1M count=" + std::to_string(mib) +
                                     " if=" + LunUrl(kSuperName, lun, user) + " of=" + copy, 120);
        EXPECT_EQ(0, r.status) << r.output;
        return ReadFile(copy);
    }
};

}  // namespace

TEST_F(SuperTargetVirtualWrite, EachLunHasItsOwnStoreAndTheVolumesStayByteIdentical) {
    ConfigureServer();
    const std::string vol0 = SeedVolume(kVolume0, kVolume0Bytes);
    const std::string vol1 = SeedVolume(kVolume1, kVolume1Bytes);
    AddFileTarget(kVolume0, kVolume0Bytes);
    AddFileTarget(kVolume1, kVolume1Bytes);
    ASSERT_NO_FATAL_FAILURE(Serve(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1}, 0));

    RunResult write = Io(kVwUser, 1, "-c 'write -P 0xab 4096 1M' -c 'read -P 0xab 4096 1M'");
    ASSERT_EQ(std::string::npos, write.output.find("failed")) << write.output;
    EXPECT_NE(std::string::npos, write.output.find("read 1048576/1048576")) << write.output;
    // The same range of LUN 0, written next, lands in LUN 0's store only.
    RunResult other = Io(kVwUser, 0, "-c 'write -P 0xcd 4096 1M'");
    ASSERT_EQ(std::string::npos, other.output.find("failed")) << other.output;
    RunResult again = Io(kVwUser, 1, "-c 'read -P 0xab 4096 1M'");
    EXPECT_EQ(std::string::npos, again.output.find("failed")) << again.output;
    // Outside the written range the client reads its volume.
    const std::string orig1 = ReadFile(vol1 + ".orig");
    const std::string seen = Seen(kVwUser, 1, 4);
    ASSERT_EQ(4u << 20, seen.size());
    EXPECT_TRUE(seen.compare(0, 4096, orig1, 0, 4096) == 0);
    EXPECT_TRUE(seen.compare(4096 + (1 << 20), std::string::npos, orig1, 4096 + (1 << 20),
                             (4u << 20) - 4096 - (1 << 20)) == 0);
    // Another initiator sees the volume as it was.
    EXPECT_TRUE(Seen(kPlainUser, 1, 4) == orig1.substr(0, 4u << 20)) << "the read-write user does not see the base";

    g_IscsiTargetServer.StopServer(1);
    EXPECT_TRUE(ReadFile(vol1) == orig1) << "the LUN 1 volume changed";
    EXPECT_TRUE(ReadFile(vol0) == ReadFile(vol0 + ".orig")) << "the LUN 0 volume changed";
    for (const char* store : {"/dump_vwuser_lun0.cdp", "/dump_vwuser_lun1.cdp"}) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat((dir_.path() + store).c_str(), &st)) << store << " is missing";
        EXPECT_EQ(0600u, st.st_mode & 0777) << store;
    }
}

TEST_F(SuperTargetVirtualWrite, RaidSetHasOneStoreAndItsMembersStayByteIdentical) {
    ConfigureServer();
    const std::vector<std::string> names = {"iqn.2026-01.test.server:r0", "iqn.2026-01.test.server:r1",
                                            "iqn.2026-01.test.server:r2"};
    for (const std::string& name : names) AddFileTarget(name, kVolume0Bytes);
    ASSERT_NO_FATAL_FAILURE(Serve(TARGET_CONFIGURATION_TYPE_RAID, names, 1));
    // The set is made: its members' files are the base from here on.
    std::vector<std::string> members;
    for (const std::string& name : names) {
        members.push_back(dir_.path() + "/" + name.substr(name.rfind(':') + 1) + ".img");
        ASSERT_EQ(0, RunBounded("cp " + members.back() + " " + members.back() + ".orig", 60).status);
    }
    const std::string base = Seen(kPlainUser, 0, 4);

    RunResult write = Io(kVwUser, 0, "-c 'write -P 0x5a 0 2M' -c 'read -P 0x5a 0 2M'");
    ASSERT_EQ(std::string::npos, write.output.find("failed")) << write.output;
    EXPECT_NE(std::string::npos, write.output.find("read 2097152/2097152")) << write.output;
    EXPECT_TRUE(Seen(kPlainUser, 0, 4) == base) << "the read-write user does not see the base";

    g_IscsiTargetServer.StopServer(1);
    for (const std::string& member : members)
        EXPECT_TRUE(ReadFile(member) == ReadFile(member + ".orig")) << member << " changed";
    EXPECT_EQ(0, ::access((dir_.path() + "/dump_vwuser.cdp").c_str(), F_OK)) << "the set's store is missing";
}

TEST_F(SuperTargetVirtualWrite, AStoreThatCannotBeMadeLeavesTheWholeLoginReadOnly) {
    ConfigureServer();
    const std::string vol0 = SeedVolume(kVolume0, kVolume0Bytes);
    AddFileTarget(kVolume0, kVolume0Bytes);
    AddFileTarget(kVolume1, kVolume1Bytes);
    // LUN 1's store name is a link: it is never followed, so LUN 0's store
    // is dropped too and the client reads the volumes without writing.
    const std::string elsewhere = dir_.path() + "/elsewhere.cdp";
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (dir_.path() + "/dump_vwuser_lun1.cdp").c_str()));
    ASSERT_NO_FATAL_FAILURE(Serve(TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, {kVolume0, kVolume1}, 0));

    RunResult write = Io(kVwUser, 0, "-c 'write -P 0xab 0 64k'");
    EXPECT_NE(std::string::npos, write.output.find("write failed")) << write.output;
    const std::string orig0 = ReadFile(vol0 + ".orig");
    EXPECT_TRUE(Seen(kVwUser, 0, 4) == orig0.substr(0, 4u << 20)) << "the client does not read its volume";
    g_IscsiTargetServer.StopServer(1);
    EXPECT_TRUE(ReadFile(vol0) == orig0) << "the LUN 0 volume changed";
    EXPECT_NE(0, ::access(elsewhere.c_str(), F_OK)) << "the link was followed";
}
