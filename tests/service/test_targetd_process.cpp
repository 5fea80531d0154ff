// targetd as a process: its diagnostics, its start from an empty folder,
// and a managed life on loopback ports chosen by the test (seeded into the
// folder's store): targets added and switched over RemoteCall and seen by
// real initiators, a restart, the login gate, CHAP accounts, and an iSCSI
// or management port that is taken.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "targetd_process.h"

#include <algorithm>
#include <fstream>
#include <regex>

namespace {

using rpc_test::FreeLoopbackPort;
using rpc_test::RawConnection;
using targetd_test::FileExists;
using targetd_test::TargetdProcess;
using targetd_test::WaitFor;

int I(DWORD code)
{
    return static_cast<int>(code);
}

constexpr long long kDiskBytes = 64ll * 1024 * 1024;
constexpr const char* kTargetName = "iqn.2026-01.test.targetd:disk0";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- diagnostics ----

struct DiagnosticCase {
    const char* argument;
    const char* expected;  // a regular expression over the whole output
};

class TargetdDiagnostics : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(TargetdDiagnostics, PrintsAndExitsWithoutTheStore)
{
    TargetdProcess process;
    RunResult run = RunBounded("sh -c 'cd \"" + process.dir.path() + "\" && ./targetd " + GetParam().argument + "'", 60);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(GetParam().expected))) << run.output;
    EXPECT_FALSE(FileExists(process.dir.file("Users.db"))) << "a diagnostic never opens the store";
}

INSTANTIATE_TEST_SUITE_P(Words, TargetdDiagnostics,
    testing::Values(DiagnosticCase{"-PSN", "^\r\n$"},
        DiagnosticCase{"-type", "^sizeof\\(wchar_t\\)=4, len=5,5\r\nsizeof\\(long\\)=8\r\n(.*\r\n){8}"
                                "sizeof\\(MIRROR_DRIVE\\)=1072\r\nsizeof\\(ISCSI_APPLICATION\\)=1432\r\n"
                                "sizeof\\(FAIL_OVER\\)=1152\r\nsizeof\\(AUTO_SNAP\\)=1104\r\n"
                                "sizeof\\(PORTAL_PAIR\\)=24\r\n$"},
        DiagnosticCase{"-t1", "^Wait result=64\r\n$"},
        DiagnosticCase{"-t", "Thread end 110\r\n[\\s\\S]*int=4, long=8, long long=8\r\ntest completed,\r\n$"},
        DiagnosticCase{"ips", "lo IPV4 Address 127\\.0\\.0\\.1\n"}),
    // Each case is named by its argument's letters ("-t1" -> "t1").
    [](const testing::TestParamInfo<DiagnosticCase>& info) {
        std::string name;
        for (const char* c = info.param.argument; *c != 0; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

TEST(TargetdDiagnosticTypes, PrintsFifteenLines)
{
    TargetdProcess process;
    RunResult run = RunBounded("sh -c 'cd \"" + process.dir.path() + "\" && ./targetd -type'", 60);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(Lines(run.output).size(), 15u);
    EXPECT_NE(run.output.find("sizeof(CLIENTCONFIG)=696\r\n"), std::string::npos);
}

// ---- start from an empty folder ----

// The stored defaults bind every address on 3260 and 3261, so this start
// runs in a network namespace of its own where only its loopback exists.
TEST(TargetdDefaults, StartsFromAnEmptyFolderWithTheDefaultPorts)
{
    if (RunBounded("unshare -rn true", 20).status != 0) GTEST_FAIL() << "no network namespaces here";
    TargetdProcess process;
    const std::string script =
        "ip link set lo up || exit 90\n"
        "./targetd > targetd.out 2>&1 &\n"
        "pid=$!\n"
        "for i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/3261) 2>/dev/null && break; sleep 0.1; done\n"
        "exec 3<>/dev/tcp/127.0.0.1/3261 || { kill -9 $pid; exit 91; }\n"
        "printf '\\0\\0\\0\\0\\0\\0\\0\\0' >&3\n"
        "echo \"version: $(timeout 10 head -c 10 <&3 | od -An -tx1)\"\n"
        "exec 3<&-\n"
        "timeout 30 iscsi-ls iscsi://127.0.0.1:3260; echo \"iscsi-ls: $?\"\n"
        "kill -9 $pid; wait $pid\n"
        "exit 0\n";
    std::ofstream(process.dir.file("start.sh")) << script;
    RunResult run = RunBounded("sh -c 'cd \"" + process.dir.path() + "\" && unshare -rn bash start.sh'", 90);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("version:  00 00 00 00 04 00 38 2e 30 00"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("iscsi-ls: 0"), std::string::npos) << run.output;
    EXPECT_TRUE(FileExists(process.dir.file("Users.db")));
    EXPECT_TRUE(FileExists(process.dir.file("Quarvell.log")));
    EXPECT_NE(process.Log().find("Remote mangement service on port 3261 started."), std::string::npos);
}

// ---- a managed service on the test's ports ----

class TargetdService : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "libiscsi-bin is not installed";
        process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    }

    static bool HaveTools() { return RunBounded("sh -c 'command -v iscsi-ls && command -v iscsi-inq'", 10).status == 0; }

    void StartAndConnect(const std::vector<std::string>& arguments = {})
    {
        process.Start(arguments);
        ASSERT_TRUE(process.WaitListening()) << process.Log();
        ASSERT_EQ(I(client.ConnectTo("127.0.0.1", process.managementPort, "root", process.password.c_str(), 0)), 0);
    }

    MHANDLE AddFileTarget(const char* name, ULONG authMode = 0)
    {
        std::string file = process.dir.file(std::string(name).substr(std::string(name).rfind(':') + 1) + ".img");
        _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, file, kDiskBytes, authMode);
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    RunResult Inquiry(const std::string& login = "") { return RunBounded("iscsi-inq " + process.Url(kTargetName, login), 60); }
    RunResult List() { return RunBounded("iscsi-ls " + process.Portal(), 60); }

    TargetdProcess process;
    CRemoteCallClient client;
};

TEST_F(TargetdService, ManagedTargetIsServedSwitchedAndKeptOverARestart)
{
    // Extra arguments beside a diagnostic word start the service.
    StartAndConnect({"-PSN", "extra"});
    EXPECT_TRUE(FileExists(process.dir.file("Quarvell.log")));
    MHANDLE target = AddFileTarget(kTargetName);

    RunResult listed = List();
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(kTargetName), std::string::npos) << listed.output << process.Log();
    RunResult inquiry = Inquiry();
    EXPECT_EQ(inquiry.status, 0) << inquiry.output;

    ASSERT_EQ(I(client.SetTargetEnabled(target, 0)), 0);
    EXPECT_NE(Inquiry().status, 0) << "a disabled target is not served";
    ASSERT_EQ(I(client.SetTargetEnabled(target, 1)), 0);
    inquiry = Inquiry();
    EXPECT_EQ(inquiry.status, 0) << inquiry.output;

    // No orderly stop: the process is killed and started again.
    process.Kill();
    StartAndConnect({"-psn"});
    MHANDLE first = 0;
    ASSERT_EQ(I(client.FindNextTarget(0, &first)), 0);
    ASSERT_NE(first, 0u);
    _ISCSI_TARGET record{};
    ASSERT_EQ(I(client.GetTargetConfig(first, &record)), 0);
    EXPECT_STREQ(record.TargetName, kTargetName);
    EXPECT_EQ(record.bEnable, 1);
    inquiry = Inquiry();
    EXPECT_EQ(inquiry.status, 0) << inquiry.output;
}

// A stop asked by signal, as a service manager asks it: a line in the log
// and on standard error naming it, every target's files closed, exit 0;
// the targets are served again at the next start.
class TargetdStopSignal : public TargetdService, public testing::WithParamInterface<int> {};

TEST_P(TargetdStopSignal, LeavesALineClosesTheFilesAndExitsWithZero)
{
    const int signal = GetParam();
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    StartAndConnect();
    AddFileTarget(kTargetName);
    ASSERT_EQ(Inquiry().status, 0) << process.Log();
    ASSERT_EQ(::kill(process.pid, signal), 0);
    EXPECT_EQ(process.WaitExit(60000), 0) << process.Output() << process.Log();
    const std::string said = "targetd stops: " + name + " received";
    EXPECT_NE(process.Log().find(said), std::string::npos) << process.Log();
    EXPECT_NE(process.Output().find(said), std::string::npos) << process.Output();
    EXPECT_NE(process.Log().find("targetd stopped: every target's files are closed."), std::string::npos)
        << process.Log();
    StartAndConnect();
    RunResult inquiry = Inquiry();
    EXPECT_EQ(inquiry.status, 0) << "the target is served again after the stop\n" << inquiry.output << process.Log();
}

INSTANTIATE_TEST_SUITE_P(Signals, TargetdStopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A served file target grows: what it held reads back as written, and its
// new blocks take writes and read them back, over a new login.
TEST_F(TargetdService, GrownFileTargetKeepsItsDataAndServesItsNewBlocks)
{
    if (RunBounded("sh -c 'command -v qemu-io'", 10).status != 0) GTEST_FAIL() << "qemu-io is not installed";
    StartAndConnect();
    MHANDLE target = AddFileTarget(kTargetName);
    auto io = [&](const std::string& commands) {
        return RunBounded("qemu-io -f raw " + commands + " " + process.Url(kTargetName), 60);
    };
    RunResult before = io("-c 'write -P 0x11 1M 1M' -c 'read -P 0x11 1M 1M'");
    ASSERT_EQ(before.status, 0) << before.output;
    EXPECT_EQ(before.output.find("fail"), std::string::npos) << before.output;

    ASSERT_EQ(I(client.SetTargetCapacity(target, 2 * kDiskBytes)), 0) << process.Log();
    const std::string beyond = std::to_string(kDiskBytes + (1 << 20));
    RunResult after = io("-c 'read -P 0x11 1M 1M' -c 'write -P 0x22 " + beyond + " 64k' -c 'read -P 0x22 " + beyond +
                         " 64k'");
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.output.find("fail"), std::string::npos) << after.output;
}

// Targets seeded with paths relative to the data folder, as scripts/run
// seeds its store, are served with the folder as the only allowed one (as
// scripts/run starts the service): their paths are resolved as management
// resolves them, plain or starting with the folder's own name.
TEST_F(TargetdService, SeededRelativeImagePathsAreServedInsideTheAllowedFolder)
{
    if (RunBounded("sh -c 'command -v qemu-io'", 10).status != 0) GTEST_FAIL() << "qemu-io is not installed";
    const std::string folder = process.dir.path();
    const std::string folderName = folder.substr(folder.rfind('/') + 1);
    const std::string seed = std::string(TARGETD_PATH).substr(0, std::string(TARGETD_PATH).rfind('/')) + "/targetd_seed";
    struct Seeded {
        std::string name, path;
        char pattern;
    };
    const std::vector<Seeded> seeded = {{"iqn.2026-01.test.targetd:plain", "images/plain.img", 0x5a},
                                        {"iqn.2026-01.test.targetd:named", folderName + "/images/named.img", 0x3c}};
    ASSERT_EQ(::mkdir(process.dir.file("images").c_str(), 0700), 0);
    std::string arguments;
    for (const Seeded& target : seeded) {
        std::ofstream(process.dir.file("images/" + target.path.substr(target.path.rfind('/') + 1)), std::ios::binary)
            << std::string(1 << 20, target.pattern);
        arguments += " 'file," + target.name + "," + std::to_string(1 << 20) + "," + target.path + "'";
    }
    const RunResult seeding = RunBounded("sh -c \"cd '" + folder + "/..' && '" + seed + "' '" + folderName + "' " +
                                             std::to_string(process.iscsiPort) + " " +
                                             std::to_string(process.managementPort) + arguments + "\"", 60);
    ASSERT_EQ(seeding.status, 0) << seeding.output;
    ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", folder.c_str(), 1), 0);
    StartAndConnect();
    ::unsetenv("QUARVELL_ALLOWED_PATHS");
    for (const Seeded& target : seeded) {
        char read[64];
        std::snprintf(read, sizeof read, "-c 'read -P 0x%02x 0 64k'", static_cast<unsigned char>(target.pattern));
        const RunResult io = RunBounded("qemu-io -f raw " + std::string(read) + " " + process.Url(target.name), 60);
        EXPECT_EQ(io.status, 0) << target.path << ": " << io.output << process.Log();
        EXPECT_EQ(io.output.find("fail"), std::string::npos) << target.path << ": " << io.output;
    }
}

// A super target added the way a bare client adds one (ID 0 in the
// record) gets its stored ID, comes back after a restart, and is reached
// through the portal it was given, with all its LUNs.
TEST_F(TargetdService, SuperTargetAddedOverRemoteCallIsStoredAndServedThroughItsPortal)
{
    constexpr const char* kSuperName = "iqn.2026-01.test.targetd:super";
    const char* volumes[] = {"iqn.2026-01.test.targetd:vol0", "iqn.2026-01.test.targetd:vol1"};
    StartAndConnect();
    for (const char* volume : volumes) AddFileTarget(volume);

    _ISCSI_TARGET_EX record = targetd_test::MultiLunRecord(kSuperName, {volumes[0], volumes[1]});
    record.ID = 0;  // what a bare client sends: the service numbers it
    record.InheritTargetPortal = 0;
    record.Portal[0].ulNatAddress = htonl(INADDR_LOOPBACK);
    record.Portal[0].ulNatPort = process.iscsiPort;
    record.Portal[0].ulType = 1;  // a configured portal (type 0 entries are the host's own)
    MHANDLE super = 0;
    ASSERT_EQ(I(client.AddTargetEx(&super, &record)), 0) << process.Log();
    _ISCSI_TARGET_EX added{};
    ASSERT_EQ(I(client.GetTargetConfigEx(super, &added)), 0);
    ASSERT_NE(added.ID, 0u);
    ASSERT_NE(added.ID, 0xFFFFFFFFu);
    MHANDLE found = 0;
    ASSERT_EQ(I(client.GetMIdById(&found, 5, 0, added.ID)), 0);
    EXPECT_EQ(found, super);

    auto expectServed = [&](const char* when) {
        RunResult listed = RunBounded("iscsi-ls -s " + process.Portal(), 60);
        EXPECT_EQ(listed.status, 0) << when << "\n" << listed.output << process.Log();
        const size_t at = listed.output.find(std::string("Target:") + kSuperName);
        ASSERT_NE(at, std::string::npos) << when << "\n" << listed.output;
        const std::string own = listed.output.substr(at, listed.output.find("Target:", at + 1) - at);
        EXPECT_NE(own.find("127.0.0.1:" + std::to_string(process.iscsiPort)), std::string::npos) << own;
        EXPECT_NE(own.find("Lun:0"), std::string::npos) << when << "\n" << own;
        EXPECT_NE(own.find("Lun:1"), std::string::npos) << when << "\n" << own;
    };
    expectServed("after the add");

    // CHAP links of the new super target decide its logins at once: they
    // are kept under the ID it was just given.
    DWORD carol = 0;
    ASSERT_EQ(I(client.AddEditUser(kStoreNewRowId, "carol", "carolsecret12", 0, "", 0, &carol)), 0);
    ASSERT_EQ(I(client.LinkTargetExChapByID(super, carol, kChapLinkUser, 0)), 0);
    _ISCSI_TARGET asTarget{};
    ASSERT_EQ(I(client.GetTargetConfig(super, &asTarget)), 0);
    asTarget.ulAuthMode = 1;  // CHAP users only, its own rather than the server's
    asTarget.InheritAuthorization = 0;
    ASSERT_EQ(I(client.SetTargetConfig(super, &asTarget)), 0);
    RunResult chap = RunBounded("iscsi-inq " + process.Url(kSuperName, "carol%carolsecret12@"), 60);
    EXPECT_EQ(chap.status, 0) << chap.output << process.Log();
    EXPECT_NE(RunBounded("iscsi-inq " + process.Url(kSuperName), 60).status, 0) << "no CHAP, no login";
    asTarget.ulAuthMode = 0;
    asTarget.InheritAuthorization = 1;
    ASSERT_EQ(I(client.SetTargetConfig(super, &asTarget)), 0);

    process.Kill();
    StartAndConnect();
    found = 0;
    ASSERT_EQ(I(client.GetMIdById(&found, 5, 0, added.ID)), 0);
    ASSERT_NE(found, 0u);
    ASSERT_NE(found, ~0ull) << "the stored super target was not loaded again\n" << process.Log();
    _ISCSI_TARGET_EX loaded{};
    ASSERT_EQ(I(client.GetTargetConfigEx(found, &loaded)), 0);
    EXPECT_STREQ(loaded.TargetName, kSuperName);
    EXPECT_EQ(loaded.ID, added.ID);
    EXPECT_EQ(loaded.Enabled, 1);
    EXPECT_EQ(loaded.LunCount, 2u);
    expectServed("after the restart");
}

TEST_F(TargetdService, CommandsBeforeLoginAndWrongPasswords)
{
    StartAndConnect();
    {
        RawConnection raw(process.managementPort);
        ASSERT_TRUE(raw.connected);
        ASSERT_TRUE(raw.Send(RPC_FIND_NEXT_TARGET, std::vector<uint8_t>(8, 0)));
        EXPECT_TRUE(raw.ClosedByPeer()) << "a command before login ends the connection without a reply";
    }
    {
        RawConnection raw(process.managementPort);
        RpcWriter params;
        params.String("root");
        params.String("not-the-password");
        ASSERT_TRUE(raw.Send(RPC_CHECK_PASSWORD, params));
        EXPECT_EQ(raw.ReadResult(), 0);
        EXPECT_EQ(raw.ReadU32(), 0u);
        ASSERT_TRUE(raw.Send(RPC_GET_TARGET_CONFIG, std::vector<uint8_t>(8, 0)));
        EXPECT_TRUE(raw.ClosedByPeer()) << "a refused login opens nothing";
    }
    CRemoteCallClient refused;
    EXPECT_EQ(I(refused.ConnectTo("127.0.0.1", process.managementPort, "root", "not-the-password", 0)),
        RC_CLIENT_LOGIN_REFUSED);
    EXPECT_FALSE(refused.GetConnected());
    // The good connection is untouched by the others.
    DWORD features = 0;
    EXPECT_EQ(I(client.GetServerFeatureSet(&features)), 0);
    EXPECT_EQ(features, kRpcServerFeatureSet);
}

TEST_F(TargetdService, ChapAccountsAddedOverRemoteCallDecideLogins)
{
    StartAndConnect();
    MHANDLE target = AddFileTarget(kTargetName, 1);

    DWORD alice = 0, bob = 0, operators = 0;
    ASSERT_EQ(I(client.AddEditUser(kStoreNewRowId, "alice", "alicesecret12", 0, "", 0, &alice)), 0);
    ASSERT_EQ(I(client.AddEditUser(kStoreNewRowId, "bob", "bobsecret3456", 0, "", 0, &bob)), 0);
    ASSERT_EQ(I(client.AddEditGroup(kStoreNewRowId, "operators", 0, &operators)), 0);
    ASSERT_EQ(I(client.LinkUserGroup("bob", "operators")), 0);
    ASSERT_EQ(I(client.LinkTargetChapByID(target, alice, kChapLinkUser, 0)), 0);
    ASSERT_EQ(I(client.LinkTargetChap(target, "operators", kChapLinkGroup, 0)), 0);

    DWORD ids[8] = {};
    DWORD size = sizeof ids;
    ASSERT_EQ(I(client.GetTargetUsers(target, ids, &size)), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(ids[0], alice);

    RunResult direct = Inquiry("alice%alicesecret12@");
    EXPECT_EQ(direct.status, 0) << direct.output;
    RunResult viaGroup = Inquiry("bob%bobsecret3456@");
    EXPECT_EQ(viaGroup.status, 0) << viaGroup.output;
    EXPECT_NE(Inquiry().status, 0) << "no CHAP, no login";
    EXPECT_NE(Inquiry("alice%wrongsecret99@").status, 0);

    // Unlinking the group shuts bob out again.
    ASSERT_EQ(I(client.UnlinkTargetChap(target, "operators", kChapLinkGroup)), 0);
    EXPECT_NE(Inquiry("bob%bobsecret3456@").status, 0);
}

// A port that another socket holds when targetd starts: the service does
// not run on half-started, it ends at once with a failure status and one
// line that names the port.
struct TakenPortCase {
    const char* name;
    const char* words;  // how the line names the port
    bool management;
};

class TargetdTakenPort : public TargetdService, public testing::WithParamInterface<TakenPortCase> {};

TEST_P(TargetdTakenPort, EndsWithAFailureStatusAndNamesThePort)
{
    const TakenPortCase& c = GetParam();
    const uint16_t port = c.management ? process.managementPort : process.iscsiPort;
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    process.Start();
    const int status = process.WaitExit(5000);
    ::close(blocker);
    EXPECT_GT(status, 0) << "-1: still running, -2: ended by a signal\n" << process.Output() << process.Log();
    const std::string line =
        "targetd stops: it cannot listen on its " + std::string(c.words) + " port " + std::to_string(port) + ": ";
    const std::vector<std::string> said = Lines(process.Output());
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; }), 1)
        << process.Output();
    EXPECT_NE(process.Output().find(line + "Address already in use."), std::string::npos) << process.Output();
    EXPECT_NE(process.Log().find(line), std::string::npos) << process.Log();
}

INSTANTIATE_TEST_SUITE_P(Ports, TargetdTakenPort,
                         testing::Values(TakenPortCase{"Iscsi", "iSCSI", false},
                                         TakenPortCase{"Management", "management", true}),
                         [](const testing::TestParamInfo<TakenPortCase>& info) { return std::string(info.param.name); });

}  // namespace
// ---- memory of deleted targets ----

namespace {

// The resident size of a process in KiB, -1 when it cannot be read.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Ten VHD targets served to an initiator and then deleted, twice: the
// second time round most of what they took goes back to the system rather
// than staying with the process (the first round also pays what a process
// keeps once it has served at all: its allocator's arenas, caches, pages of
// code first run).
TEST_F(TargetdService, DeletedVhdTargetsGiveTheirMemoryBack)
{
    // Under AddressSanitizer freed memory waits in a quarantine and the
    // allocator keeps its pages; the child is told to do neither, so what is
    // measured is the program's own behaviour. Other builds ignore this.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr ? std::string(inherited) + ":" : std::string();
    options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:release_to_os_interval_ms=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    StartAndConnect();
    struct Round {
        long before, peak, after;
    };
    auto serveAndDelete = [&](int round) {
        Round r{ResidentKiB(process.pid), 0, 0};
        std::vector<MHANDLE> handles;
        for (int i = 0; i < 10; i++) {
            _ISCSI_TARGET record{};
            snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.targetd:vhd%d-%d", round, i);
            record.bEnable = 1;
            record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
            record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
            record.bMultipleInitiator = 1;
            record.DeviceSize = 1ll << 30;
            record.InheritTargetPortal = 1;
            record.Params.ImageFile.CreateNew = 1;
            snprintf(record.FileName, sizeof record.FileName, "%s",
                process.dir.file("disk" + std::to_string(round) + "-" + std::to_string(i) + ".vhd").c_str());
            MHANDLE handle = 0;
            EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
            RunResult inquiry = RunBounded("iscsi-inq " + process.Url(record.TargetName), 60);
            EXPECT_EQ(inquiry.status, 0) << inquiry.output;
            handles.push_back(handle);
        }
        r.peak = ResidentKiB(process.pid);
        for (MHANDLE handle : handles) EXPECT_EQ(I(client.DeleteTarget(handle)), 0);
        // A deleted target's threads may still be ending when the delete has
        // answered; their stacks go when they have.
        r.after = ResidentKiB(process.pid);
        for (int wait = 0; wait < 50 && r.after - r.before >= (r.peak - r.before) / 2; ++wait) {
            ::usleep(100 * 1000);
            r.after = ResidentKiB(process.pid);
        }
        return r;
    };
    const Round first = serveAndDelete(1);
    const Round second = serveAndDelete(2);
    std::printf("resident KiB: %ld, %ld, %ld; %ld, %ld\n", first.before, first.peak, first.after, second.peak,
                second.after);
    ASSERT_GT(second.peak, second.before);
    EXPECT_LT(second.after - second.before, (second.peak - second.before) / 2)
        << "first round: before " << first.before << " KiB, with the targets " << first.peak
        << " KiB, after deleting them " << first.after << " KiB; second round: with the targets " << second.peak
        << " KiB, after deleting them " << second.after << " KiB";
}

}  // namespace
