// A failover pair of two targetd processes on loopback, each the other's
// partner, created over RemoteCall through the console's client: host writes
// to one node reach the other (cmp of the backing files), also when a task
// management function arrives in one read with the write; with the partner
// stopped the serving node keeps serving and fails over, and the files end
// equal once the partner continues; a node that comes back behind its
// partner stands by and refuses every data-changing command with the
// standby sense. A qemu-img writer at QD32 goes on (or resumes on the
// survivor) through a kill -9 or a stop of either node, whichever way the
// names hash, and the images end equal. A standby node serves reads from its partner and, when the
// partner is gone, fails and mails one alert; a recovery cut by kill -9
// resumes from the queue after a restart; reservations taken on one node are
// read on the other. With the link between the nodes cut (a forwarder of
// the test's own) while hosts write to both, the pair splits: neither node
// says WORKING, both keep their data, over a restart too, until the
// administrator chooses; choices that contradict each other, made on both
// nodes at once or a moment apart, keep both images until a consistent one;
// writes on one side only heal by themselves, and the node without writes
// never reads WORKING while the other serves alone; a refused choice is not
// kept and a switched one decides only after the wait. Images both nodes
// found differing are mended from either node, also after restarts; a
// node whose partner moved its pair elsewhere leaves the pair at once.
// Writes a stopped partner
// still held from before its sessions were cut never land over the newer
// data (FAILOVER_STALE_TRIALS, default 2, repeats that trial).
// A frozen partner or a cut link (reset, or dropping packets silently)
// holds no host write over 3.5 s and leaves none unanswered, also with
// hosts on both nodes; the serving node reads FAILOVERING within 4 s, also
// while a host's reservation change waits on the frozen partner; a partner
// frozen 3.2 s and let run 0.1 s, again and again, holds no host write over
// the pair's 3 s promise. A
// verification's start or a split choice waiting on a frozen partner holds
// back no change, other start, state read or host command. Writes A sent
// into a link that then fell silent (or was cut) while hosts on both nodes
// wrote the same chunks never land on B once it is back: the split keeps
// B's data whole on both nodes. A slow partner (a link that holds its
// bytes in bursts or delays each by a second, or a partner process given a
// small share of a processor) with hosts on both nodes is waited for: the
// pair stays WORKING, nothing is kept aside, and the images end equal.
#include "common/partner_records.h"
#include "common/result_codes.h"
#include "common/smtp_records.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"
#include "link_cutter.h"
#include "replication_services.h"
#include "support/raw_initiator.h"
#include "support/smtp_sink.h"
#include "takeover/failover_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::HaveTools;
using replication_test::Count;
using replication_test::I;
using replication_test::OverlappingWriters;
using replication_test::Service;
using targetd_test::WaitFor;

constexpr long long kDiskBytes = 16ll * 1024 * 1024;
constexpr const char* kPartnerUser = "failover";
constexpr const char* kPartnerSecret = "failover-secret-16";

constexpr const char* kOtherSecret = "another-secret-16";
constexpr const char* kHostName = "iqn.2026-01.test.failover:host";

// Application states as RemoteCall reports them.
constexpr DWORD kFail = 1, kPending = 2, kWorking = 3, kFailovering = 4, kSplit = 6;

// One node of the pair: its service, its target and its application.
struct Node {
    Service service;
    std::string name;
    MHANDLE target = 0;
    MHANDLE app = 0;
    DWORD user = 0;  // the account the partner logs in with

    _ISCSI_APPLICATION Read()
    {
        _ISCSI_APPLICATION read{};
        return service.client.GetApplicationConfig(target, app, &read) == 0 ? read : _ISCSI_APPLICATION{};
    }
    DWORD Status() { return Read().Status; }
    std::string Image() const { return service.Image(name.c_str()); }
};

class FailoverPair : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        // A's name hashes lower than B's (it would win the tie-break of a
        // reservation-only ambiguity), unless a case asks for the reverse.
        std::string first = "iqn.2026-01.test.failover:first", second = "iqn.2026-01.test.failover:second";
        if ((FailOverShouldYieldPrOnlyService(first.c_str(), second.c_str()) != FALSE) != aHashesHigher_)
            std::swap(first, second);
        a.name = first;
        b.name = second;
        a.service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        b.service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(a.service.Start());
        ASSERT_NO_FATAL_FAILURE(b.service.Start());
        ASSERT_NO_FATAL_FAILURE(AddTarget(a));
        ASSERT_NO_FATAL_FAILURE(AddTarget(b));
        if (throughLinks_) {
            // Each node reaches the other only through a link the test can cut.
            toB_ = std::make_unique<link_test::LinkCutter>(static_cast<uint16_t>(b.service.process.iscsiPort));
            toA_ = std::make_unique<link_test::LinkCutter>(static_cast<uint16_t>(a.service.process.iscsiPort));
            ASSERT_NE(toB_->port, 0);
            ASSERT_NE(toA_->port, 0);
        }
        ASSERT_NO_FATAL_FAILURE(CreatePairApplication(a, b, false, throughLinks_ ? toB_->port : 0));
        ASSERT_NO_FATAL_FAILURE(CreatePairApplication(b, a, false, throughLinks_ ? toA_->port : 0));
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 60000))
            << a.Status() << " " << b.Status() << a.service.process.Log() << b.service.process.Log();
        // The cases' own starts and faults come after each node's first
        // synchronisation, which logs on to the other node.
        for (Node* node : {&a, &b})
            ASSERT_TRUE(WaitFor(
                [&] { return node->service.process.Log().find(replication_test::kFirstSyncEnded) != std::string::npos; },
                60000))
                << node->name << node->service.process.Log();
    }

    void TearDown() override
    {
        // A sanitizer report of either node (sanitized builds) fails the test.
        for (Node* node : {&a, &b}) {
            const std::string out = targetd_test::ReadText(node->service.process.dir.file("targetd.out"));
            const size_t at = out.find("ERROR: AddressSanitizer");
            if (at != std::string::npos) ADD_FAILURE() << node->name << out.substr(at > 2000 ? at - 2000 : 0, 12000);
        }
        // A node left stopped by a failed assertion is let go first.
        for (Node* node : {&a, &b})
            if (node->service.process.pid > 0) ::kill(node->service.process.pid, SIGCONT);
    }

    // The node's target and the CHAP account its partner logs in with,
    // linked read-write so that the partner commands are served to it.
    void AddTarget(Node& node)
    {
        node.target = node.service.AddFileTarget(node.name.c_str(), kDiskBytes);
        ASSERT_NE(node.target, 0u);
        ASSERT_EQ(
            I(node.service.client.AddEditUser(kStoreNewRowId, kPartnerUser, kPartnerSecret, 0, "", 0, &node.user)),
            0);
        ASSERT_EQ(
            I(node.service.client.LinkTargetChapByID(node.target, node.user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)),
            0);
    }

    // The secret the partner must log in to this node with; another one
    // keeps the partner out once its session ends.
    void SetPartnerSecret(Node& node, const char* secret)
    {
        DWORD id = 0;
        ASSERT_EQ(I(node.service.client.AddEditUser(node.user, kPartnerUser, secret, 0, "", 0, &id)), 0);
    }

    // kill -9 and a new start on the same store; the target and its
    // application are found again once loaded.
    void Restart(Node& node)
    {
        node.service.process.Kill();
        ASSERT_NO_FATAL_FAILURE(node.service.Start());
        ASSERT_TRUE(WaitFor(
            [&] {
                MHANDLE target = 0;
                if (node.service.client.FindNextTarget(0, &target) != 0 || target == 0) return false;
                const std::vector<MHANDLE> apps = node.service.Applications(target);
                if (apps.size() != 1) return false;
                node.target = target;
                node.app = apps[0];
                return true;
            },
            60000))
            << node.service.process.Log();
    }

    // An ordinary host's login to the node's target: 0 or the failure.
    static int LoginHost(iscsi_session* host, const Node& node)
    {
        iscsi_session_init(host, kHostName);
        host->transport = "tcp";
        return iscsi_login(host, 0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(node.service.process.iscsiPort),
                           node.name.c_str(), "", "");
    }

    static constexpr uint64_t kHostKey = 0x1122334455667788;

    // PERSISTENT RESERVE OUT, REGISTER: the nexus's key goes from held to
    // next (0 takes it off). 0 or the failure.
    static int RegisterKey(iscsi_session* host, uint64_t held = 0, uint64_t next = kHostKey)
    {
        const uint8_t registerCdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
        uint8_t parameters[24] = {};
        for (int i = 0; i < 8; ++i) {
            parameters[i] = static_cast<uint8_t>(held >> (56 - 8 * i));
            parameters[8 + i] = static_cast<uint8_t>(next >> (56 - 8 * i));
        }
        uint32_t done = 0;
        return iscsi_scsi_command(host, 0, registerCdb, parameters, sizeof parameters, nullptr, nullptr, &done);
    }

    // PERSISTENT RESERVE IN, READ KEYS on the node: generation, list
    // length, keys. 0 or the failure.
    static int ReadKeys(const Node& node, std::vector<uint8_t>* keys)
    {
        iscsi_session other;
        int rc = LoginHost(&other, node);
        if (rc == 0) {
            const uint8_t readCdb[10] = {0x5E, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
            keys->assign(256, 0);
            uint32_t length = static_cast<uint32_t>(keys->size());
            uint32_t got = 0;
            rc = iscsi_scsi_command(&other, 0, readCdb, nullptr, 0, keys->data(), &length, &got);
            keys->resize(length);
            iscsi_logout(&other);
        }
        iscsi_session_terminate(&other);
        return rc;
    }

    // The whole disk read by an ordinary host login: 0 or the failure.
    int ReadDisk(Node& node, std::string* data)
    {
        iscsi_session host;
        int rc = LoginHost(&host, node);
        if (rc == 0) {
            // 1 MiB a command, as a host's requests come.
            constexpr uint32_t kBlocks = 2048;
            data->assign(kDiskBytes, '\0');
            for (uint32_t lba = 0; rc == 0 && lba < kDiskBytes / 512; lba += kBlocks)
                rc = iscsi_scsi_read10_ex(&host, 0, data->data() + lba * 512ull, lba, kBlocks);
            iscsi_logout(&host);
        }
        iscsi_session_terminate(&host);
        return rc;
    }

    // serviceFolder: no work path given, the service makes one.
    // port: the partner's iSCSI port as this node reaches it (0: its own).
    void CreatePairApplication(Node& self, Node& partner, bool serviceFolder = false, int port = 0)
    {
        _ISCSI_APPLICATION app{};
        app.ID = kRpcNoId;
        app.Type = ISCSI_APPLICATION_TYPE_CLUSTER;
        FAIL_OVER& pair = app.Params.FailOver;
        pair.DeviceSize = kDiskBytes;
        snprintf(pair.iSCSI.TargetName, sizeof pair.iSCSI.TargetName, "%s", partner.name.c_str());
        pair.iSCSI.IsChap = 1;
        snprintf(pair.iSCSI.UserName, sizeof pair.iSCSI.UserName, "%s", kPartnerUser);
        snprintf(pair.iSCSI.Password, sizeof pair.iSCSI.Password, "%s", kPartnerSecret);
        pair.iSCSI.PortalPairs[0].Host = htonl(INADDR_LOOPBACK);
        pair.iSCSI.PortalPairs[0].Port = port != 0 ? port : partner.service.process.iscsiPort;
        if (!serviceFolder)
            snprintf(pair.WorkPath, sizeof pair.WorkPath, "%s", self.service.process.dir.file("failover-work").c_str());
        ASSERT_EQ(I(self.service.client.CheckApplicationCreate(self.name.c_str(), &app)), 0)
            << self.service.process.Log();
        ASSERT_EQ(I(self.service.client.CreateApplication(&self.app, self.name.c_str(), &app)), 0)
            << self.service.process.Log();
        ASSERT_NE(self.app, 0u);
        _ISCSI_APPLICATION read{};
        ASSERT_EQ(I(self.service.client.GetApplicationConfig(self.target, self.app, &read)), 0);
        EXPECT_EQ(read.Type, static_cast<ULONG>(ISCSI_APPLICATION_TYPE_CLUSTER));
        EXPECT_EQ(read.Params.FailOver.iSCSI.Password[0], 0) << "the partner password is never answered";
    }

    // Random data over the whole of the node's target, through qemu-img.
    RunResult WriteRandom(Node& node)
    {
        const std::string source = node.service.process.dir.file("source.raw");
        RunResult made = RunBounded("head -c " + std::to_string(kDiskBytes) + " /dev/urandom > '" + source + "'", 60);
        if (made.status != 0) return made;
        return RunBounded("qemu-img convert -n -f raw -O raw '" + source + "' " + node.service.process.Url(node.name),
                          300);
    }

    // One pattern over a range of the node's target, through qemu-io.
    RunResult WritePattern(Node& node, const char* range, int pattern)
    {
        return RunBounded("qemu-io -f raw -c 'write -P " + std::to_string(pattern) + " " + range + "' " +
                              node.service.process.Url(node.name),
                          300);
    }

    // WritePattern, with reading() called every 100 ms while it runs.
    RunResult WritePatternReading(Node& node, const char* range, int pattern, const std::function<void()>& reading)
    {
        std::atomic<bool> writing{true};
        RunResult written;
        std::thread writer([&] {
            written = WritePattern(node, range, pattern);
            writing = false;
        });
        while (writing) {
            reading();
            ::usleep(100 * 1000);
        }
        writer.join();
        return written;
    }

    // A host's 4 KiB writes of `pattern` at queue depth kHostDepth on the
    // node, `rounds` rounds `pauseMs` apart from byte `first` on.
    static constexpr int kHostDepth = 32;
    static RunResult HostWrites(Node& node, int pattern, int rounds, int pauseMs, long long first = 0)
    {
        return RunBounded(replication_test::QueueDepthRounds(node.service.process.Url(node.name), pattern, rounds,
                                                             kHostDepth, pauseMs, first, kDiskBytes),
                          180);
    }
    static std::future<RunResult> StartHostWrites(Node& node, int pattern, int rounds, int pauseMs,
                                                  long long first = 0)
    {
        return std::async(std::launch::async,
                          [&node, pattern, rounds, pauseMs, first] { return HostWrites(node, pattern, rounds, pauseMs, first); });
    }
    // Whether the node's image holds `pattern` at byte `at`.
    static bool ImageHolds(const Node& node, long long at, int pattern)
    {
        std::ifstream image(node.Image(), std::ios::binary);
        image.seekg(at);
        return image.get() == pattern;
    }

    RunResult Compare() { return RunBounded("cmp '" + a.Image() + "' '" + b.Image() + "'", 60); }

    // The node's run status once its synchronisation or verification ended
    // (or the last one read after the bound), with its parameter.
    static DWORD RunEnd(Node& node, DWORD* param)
    {
        DWORD status = 0;
        WaitFor(
            [&] {
                return node.service.client.GetApplicationSyncStatus(node.target, node.app, &status, param) == 0 &&
                       status != 1 && status != 2;
            },
            120000);
        return status;
    }

    Node a;
    Node b;
    bool aHashesHigher_ = false;
    bool throughLinks_ = false;
    std::unique_ptr<link_test::LinkCutter> toB_, toA_;
};

TEST_F(FailoverPair, WritesReachThePartnerAndAStoppedPartnerIsCaughtUpAfterFailover)
{
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << "host writes reach the partner: " << same.output;
    RunResult overlapping = OverlappingWriters(a.service.process.Url(a.name));
    ASSERT_EQ(overlapping.status, 0) << overlapping.output;
    same = Compare();
    EXPECT_EQ(same.status, 0) << "after sessions wrote the same blocks at once: "
                              << replication_test::DifferingBlocks(a.Image(), b.Image());

    // B stops: A keeps taking writes and fails over, its status read over
    // RemoteCall while it changes.
    ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
    std::set<DWORD> seen;
    const RunResult stoppedWrite = WritePatternReading(a, "4M 1M", 0x3C, [&] { seen.insert(a.Status()); });
    EXPECT_EQ(stoppedWrite.status, 0) << "A keeps serving: " << stoppedWrite.output << a.service.process.Log();
    EXPECT_TRUE(WaitFor([&] { return a.Status() == kFailovering; }, 30000)) << a.Status() << a.service.process.Log();
    seen.insert(a.Status());
    EXPECT_TRUE(seen.count(kFailovering) == 1) << "states seen: " << seen.size();
    EXPECT_EQ(seen.count(kPending), 0u) << "the tie-break's winner never stands by";
    EXPECT_NE(Compare().status, 0) << "the stopped partner cannot have the new writes";
    EXPECT_GE(a.Read().PendingKiB, 1024u) << "the 1 MiB queued for the partner shows as pending";

    // B continues: A copies what it queued and both end equal.
    ASSERT_EQ(::kill(b.service.process.pid, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return a.Status() == kWorking; }, 120000)) << a.Status() << a.service.process.Log();
    same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << a.service.process.Log();
    EXPECT_NE(a.service.process.Log().find("changed to working state because the partner server was recovered"),
              std::string::npos)
        << "the recovery is logged";
}

// Hosts hammer a few 64 KiB chunks of A with changing patterns while B is
// stopped (SIGSTOP) past A's cut of its sessions; the writes A had already
// sent sit in B's socket. Once B continues and the hosts stop, the pair
// says WORKING with equal images, also a while later: none of the old
// connections' writes lands over the newer data A's queue brought.
TEST_F(FailoverPair, WritesAStoppedPartnerStillHeldNeverLandOverTheNewerData)
{
    constexpr int kWriters = 4;
    constexpr auto kStopped = std::chrono::seconds(12);
    const int trials = replication_test::Setting("FAILOVER_STALE_TRIALS", 2);
    int differed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string stop = a.service.process.dir.file("stop" + std::to_string(trial));
        std::vector<std::thread> writers;
        std::vector<RunResult> written(kWriters);
        for (int w = 0; w < kWriters; ++w) {
            const std::string script = a.service.process.dir.file("writer" + std::to_string(w) + ".sh");
            replication_test::WriteSmallRegionWriter(script, w, a.service.process.Url(a.name), stop);
            writers.emplace_back([&written, w, script] { written[w] = RunBounded("sh '" + script + "'", 120); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(kStopped);
        // The hosts end the writes they have begun after B is back.
        ::kill(b.service.process.pid, SIGCONT);
        std::ofstream(stop).put('x');
        for (std::thread& writer : writers) writer.join();
        for (const RunResult& w : written) EXPECT_EQ(w.status, 0) << w.output;
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
            << a.Status() << " " << b.Status() << a.service.process.Log() << b.service.process.Log();
        RunResult same = Compare();
        // Equal now, and still equal a while later.
        if (same.status == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            same = Compare();
        }
        if (same.status != 0) ++differed;
        EXPECT_EQ(same.status, 0) << replication_test::DifferingBlocks(a.Image(), b.Image());
        if (same.status != 0) break;
    }
    printf("trials whose images differed: %d of %d\n", differed, trials);
}

// A task management function that arrives in one read with the write it
// reaches: the node's receive thread runs the write, whose partner send it
// would put off until it reads no more, then the function, which waits for
// the write. The write leaves first: it is answered good before the
// function's answer (which then finds no task to abort) and the partner
// holds it, or it is aborted without an answer; the partner session is
// never cut for a write that waited behind the function.
TEST_F(FailoverPair, ATaskManagementFunctionRightBehindAWriteLetsTheWriteReachThePartnerFirst)
{
    using test_support::RawInitiator;
    struct Case {
        const char* function;
        uint8_t code;                  // task management function
        std::vector<uint8_t> answers;  // the responses the standard allows
    };
    const Case cases[] = {
        {"ABORT TASK", 1, {0, 1}},
        {"ABORT TASK SET", 2, {0}},
        {"LOGICAL UNIT RESET", 5, {0}},
    };
    // The write of 8 blocks at lba, the function and a NOP-Out in one send;
    // the write's status (-1: none) and the function's response, read up
    // to the NOP-In, which comes after everything due before it.
    struct Seen {
        int writeStatus = -1;
        int functionResponse = -1;
        bool writeAfterFunction = false;
    };
    auto exchange = [](RawInitiator& host, const Case& c, uint32_t lba, const std::string& data, Seen* seen) {
        uint8_t write[RawInitiator::kBhsBytes] = {};
        write[0] = ISCSI_OP_SCSI_CMD;
        write[1] = 0x80 | 0x20 | 0x01;  // final, write, simple task
        const uint32_t writeItt = host.NextItt();
        const uint32_t writeCmdSn = host.NextCmdSn();
        RawInitiator::SetBe32(write + 16, writeItt);
        RawInitiator::SetBe32(write + 20, static_cast<uint32_t>(data.size()));
        RawInitiator::SetBe32(write + 24, writeCmdSn);
        RawInitiator::SetBe32(write + 28, host.ExpStatSn());
        write[32] = 0x2A;  // WRITE(10)
        RawInitiator::SetBe32(write + 34, lba);
        write[40] = static_cast<uint8_t>(data.size() / 512);
        uint8_t function[RawInitiator::kBhsBytes] = {};
        function[0] = ISCSI_OP_TASK_MGMT | ISCSI_OP_IMMEDIATE;
        function[1] = 0x80 | c.code;
        RawInitiator::SetBe32(function + 16, host.NextItt());
        RawInitiator::SetBe32(function + 20, c.code == 1 ? writeItt : 0xFFFFFFFFu);
        RawInitiator::SetBe32(function + 24, writeCmdSn + 1);
        RawInitiator::SetBe32(function + 28, host.ExpStatSn());
        RawInitiator::SetBe32(function + 32, writeCmdSn);
        uint8_t ping[RawInitiator::kBhsBytes] = {};
        ping[0] = ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE;
        ping[1] = 0x80;
        RawInitiator::SetBe32(ping + 16, host.NextItt());
        RawInitiator::SetBe32(ping + 20, 0xFFFFFFFFu);
        RawInitiator::SetBe32(ping + 24, writeCmdSn + 1);
        std::vector<uint8_t> wire;
        RawInitiator::Frame(wire, write, data);
        RawInitiator::Frame(wire, function);
        RawInitiator::Frame(wire, ping);
        ASSERT_TRUE(host.SendFramed(wire));
        for (;;) {
            uint8_t rsp[RawInitiator::kBhsBytes];
            std::string body;
            ASSERT_TRUE(host.Receive(rsp, &body)) << "the connection ended or went quiet";
            const uint8_t op = rsp[0] & 0x3F;
            if (op == ISCSI_OP_SCSI_RSP && RawInitiator::GetBe32(rsp + 16) == writeItt) {
                seen->writeStatus = rsp[3];
                seen->writeAfterFunction = seen->functionResponse >= 0;
            } else if (op == ISCSI_OP_TASK_MGMT_RSP) {
                seen->functionResponse = rsp[2];
            } else if (op == ISCSI_OP_NOP_IN) {
                return;
            }
        }
    };
    // Each connection's writes keep to a partner session of its own: a few
    // connections, one after another, reach every session.
    constexpr int kConnections = 6;
    uint32_t lba = 64;
    for (int connection = 0; connection < kConnections; ++connection) {
        RawInitiator host(static_cast<uint16_t>(a.service.process.iscsiPort));
        ASSERT_TRUE(host.connected());
        ASSERT_TRUE(host.Login("Normal", a.name)) << a.service.process.Log();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.function) + " on connection " + std::to_string(connection));
            const std::string data(4096, static_cast<char>('a' + connection * 4 + c.code));
            Seen seen;
            ASSERT_NO_FATAL_FAILURE(exchange(host, c, lba, data, &seen)) << a.service.process.Log();
            EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), seen.functionResponse), c.answers.end())
                << "function response " << seen.functionResponse;
            EXPECT_FALSE(seen.writeAfterFunction) << "the write's answer came after the function's";
            if (c.code == 1) {
                EXPECT_EQ(seen.writeStatus, seen.functionResponse == 0 ? -1 : 0)
                    << "a write is either answered good before an abort that then finds no task, or aborted "
                       "without an answer";
            }
            if (seen.writeStatus == 0) {
                EXPECT_TRUE(targetd_test::ReadText(b.Image()).substr(lba * 512ull, data.size()) == data)
                    << "a write answered good is on the partner";
            }
            lba += 64;
        }
    }
    const std::string log = a.service.process.Log();
    EXPECT_EQ(log.find("replicated write timed out"), std::string::npos)
        << "a write waited behind the function until its partner session was cut:\n" << log;
    EXPECT_EQ(a.Status(), kWorking);
}

// A standby node's refusal, seen from an ordinary host login: the command
// fails and REQUEST SENSE tells NOT READY, target port in standby state.
struct StandbyCase {
    const char* label;
    std::vector<uint8_t> cdb;
    uint32_t dataBytes;
};

TEST_F(FailoverPair, StandbyNodeRefusesDataChangingCommandsWithTheStandbySense)
{
    // B comes back while A holds writes that B lacks and cannot copy them
    // (B's partner account has another secret): B stands by.
    ASSERT_NO_FATAL_FAILURE(SetPartnerSecret(b, kOtherSecret));
    b.service.process.Kill();
    RunResult written = WritePattern(a, "4M 1M", 0x3C);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kFailovering; }, 30000)) << a.Status();
    ASSERT_NO_FATAL_FAILURE(Restart(b));
    ASSERT_TRUE(WaitFor([&] { return b.Status() == kPending; }, 60000)) << b.Status() << b.service.process.Log();

    iscsi_session host;
    ASSERT_EQ(LoginHost(&host, b), 0);
    const StandbyCase cases[] = {
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512},
        {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, 512},
        {"WRITE SAME(16)", {0x93, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0}, 512},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24},
        {"COMPARE AND WRITE", {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, 1024},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0},
    };
    const std::vector<uint8_t> data(1024, 0x5A);
    for (const StandbyCase& c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t cdb[16] = {};
        memcpy(cdb, c.cdb.data(), c.cdb.size());
        uint32_t done = 0;
        EXPECT_NE(iscsi_scsi_command(&host, 0, cdb, c.dataBytes ? data.data() : nullptr, c.dataBytes, nullptr, nullptr,
                                     &done),
                  0);
        uint8_t sense[32] = {};
        uint32_t length = sizeof sense;
        const uint8_t requestSense[16] = {0x03, 0, 0, 0, sizeof sense, 0};
        ASSERT_EQ(iscsi_scsi_command(&host, 0, requestSense, nullptr, 0, sense, &length, &done), 0);
        ASSERT_GE(length, 14u);
        EXPECT_EQ(sense[2] & 0x0F, 0x2) << "NOT READY";
        EXPECT_EQ(sense[12], 0x04);
        EXPECT_EQ(sense[13], 0x0B) << "target port in standby state";
    }
    iscsi_logout(&host);
    iscsi_session_terminate(&host);
    EXPECT_EQ(b.Status(), kPending) << "a standby node stays standby while its partner holds newer data";
}

// B comes back while A still holds writes that B lacks and cannot copy them
// (B's partner account has another secret): B stands by and serves its
// reads from A. With A gone the next read fails, B fails (status 1) and
// mails one alert however many reads fail.
TEST_F(FailoverPair, StandbyNodeReadsFromItsPartnerAndAlertsOnceWhenThePartnerIsGone)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output;
    ASSERT_NO_FATAL_FAILURE(SetPartnerSecret(b, kOtherSecret));
    b.service.process.Kill();
    written = WritePattern(a, "4M 1M", 0x3C);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kFailovering; }, 30000)) << a.Status();

    ASSERT_NO_FATAL_FAILURE(Restart(b));
    ASSERT_TRUE(WaitFor([&] { return b.Status() == kPending; }, 60000)) << b.Status() << b.service.process.Log();
    EXPECT_NE(Compare().status, 0) << "B's own copy lacks A's last writes";
    std::string served;
    ASSERT_EQ(ReadDisk(b, &served), 0) << b.service.process.Log();
    EXPECT_TRUE(served == targetd_test::ReadText(a.Image())) << "B's reads are A's data";

    test_support::SmtpSink sink(b.service.process.dir.file("sink.out"));
    ASSERT_TRUE(sink.WaitAccepting(15000)) << sink.Output();
    const uint16_t smtpPort = sink.Port();
    ASSERT_NO_FATAL_FAILURE(b.service.MailTo(smtpPort));

    a.service.process.Kill();
    for (int i = 0; i < 3; ++i) EXPECT_NE(ReadDisk(b, &served), 0) << "read " << i << " has no source left";
    EXPECT_TRUE(WaitFor([&] { return b.Status() == kFail; }, 30000)) << b.Status();
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("Subject: Quarvell X Alert") != std::string::npos; }, 60000))
        << sink.Output() << b.service.process.Log();
    // Mails leave in order: once this one is in, any second alert would be.
    ASSERT_EQ(I(b.service.client.SmtpSentNotifyMail("Closing marker", "after the alerts")), 0);
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("Subject: Closing marker") != std::string::npos; }, 60000))
        << sink.Output();
    const std::string mail = sink.Output();
    EXPECT_EQ(Count(mail, "Subject: Quarvell X Alert"), 1u) << mail;
    EXPECT_NE(mail.find("Target IQN: " + b.name), std::string::npos) << mail;
    EXPECT_NE(mail.find("Partner Target IQN: " + a.name), std::string::npos) << mail;
}

// A queues the whole disk while B is away, then copies it over once B lets
// it in again; each time B's disk starts changing A is killed (-9) and
// started again. Each start resumes from what the queue still holds, and
// the files end equal.
TEST_F(FailoverPair, RecoveryCutByKillResumesFromTheQueueAfterRestart)
{
    ASSERT_NO_FATAL_FAILURE(SetPartnerSecret(b, kOtherSecret));
    b.service.process.Kill();
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kFailovering; }, 30000)) << a.Status();
    ASSERT_NO_FATAL_FAILURE(Restart(b));
    ASSERT_NE(Compare().status, 0);

    // A gets in at its next logon and starts copying.
    ASSERT_NO_FATAL_FAILURE(SetPartnerSecret(b, kPartnerSecret));
    for (int trial = 0; trial < 2; ++trial) {
        // Cut the copy once it reaches B (or after the bound, when nothing
        // was left to copy).
        const std::string before = targetd_test::ReadText(b.Image());
        WaitFor([&] { return targetd_test::ReadText(b.Image()) != before; }, 3000);
        ASSERT_NO_FATAL_FAILURE(Restart(a));
    }
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
        << a.Status() << " " << b.Status() << a.service.process.Log();
    EXPECT_TRUE(b.service.process.Running()) << b.service.process.Log();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << a.service.process.Log();
}

// sync-app and verify-app on a failover pair, as on a mirror: a clean
// verification, a byte flipped on B found, a full synchronisation that
// answers 0 and makes the images equal, and a clean verification again.
TEST_F(FailoverPair, SynchronisationAndVerificationWorkAsForAMirror)
{
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_EQ(Compare().status, 0);
    auto runEnd = [&](DWORD* param) { return RunEnd(a, param); };
    DWORD param = 0;
    ASSERT_EQ(I(a.service.client.StartApplicationVerify(a.target, a.app)), 0) << a.service.process.Log();
    EXPECT_EQ(runEnd(&param), 5u) << "verification done, clean: " << static_cast<int>(param) << a.service.process.Log();

    constexpr long long kFlipAt = 5ll * 1024 * 1024 + 4097;
    {
        std::fstream image(b.Image(), std::ios::in | std::ios::out | std::ios::binary);
        image.seekg(kFlipAt);
        const char byte = static_cast<char>(image.get() ^ 0xFF);
        image.seekp(kFlipAt);
        image.put(byte);
    }
    ASSERT_NE(Compare().status, 0);
    ASSERT_EQ(I(a.service.client.StartApplicationVerify(a.target, a.app)), 0);
    EXPECT_EQ(runEnd(&param), 6u) << "a difference fails the verification";
    EXPECT_EQ(static_cast<int>(param), RC_VERIFY_FOUND_DIFFERENCES);

    ASSERT_EQ(I(a.service.client.StartApplicationSync(a.target, a.app, 1, nullptr, nullptr)), 0)
        << a.service.process.Log();
    EXPECT_EQ(runEnd(&param), 3u) << static_cast<int>(param) << a.service.process.Log();
    EXPECT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 30000))
        << "both work again once the copy ended: " << a.Status() << " " << b.Status();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    ASSERT_EQ(I(a.service.client.StartApplicationVerify(a.target, a.app)), 0);
    EXPECT_EQ(runEnd(&param), 5u) << static_cast<int>(param);
    EXPECT_EQ(a.service.process.Log().find("Application sync start failed"), std::string::npos)
        << "the first copy at creation started too: " << a.service.process.Log();
}

// B freezes (SIGSTOP) while a verification's start on A logs on to it.
// That start once held A's start lock through its logon, and a change of
// the same application, a second start and so a state read behind them
// waited for it. Each answers within a second (the second start says a
// run is under way); once B continues, the first start answers, its run
// ends equal and both nodes read WORKING.
TEST_F(FailoverPair, AStartLoggingOnToAFrozenPartnerHoldsBackNoChangeNorStart)
{
    constexpr auto kAnswerWithin = std::chrono::seconds(1);
    // Long enough for the start to be into its logon, short of its time-out.
    constexpr auto kIntoLogon = std::chrono::milliseconds(1500);
    CRemoteCallClient starter;
    ASSERT_EQ(I(starter.ConnectTo("127.0.0.1", a.service.process.managementPort, "root",
                                  a.service.process.password.c_str(), 0)),
              0);
    const _ISCSI_APPLICATION unchanged = a.Read();
    ASSERT_EQ(unchanged.Type, static_cast<DWORD>(ISCSI_APPLICATION_TYPE_CLUSTER));
    ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
    auto first = std::async(std::launch::async, [&] { return I(starter.StartApplicationVerify(a.target, a.app)); });
    if (first.wait_for(kIntoLogon) != std::future_status::timeout) {
        ::kill(b.service.process.pid, SIGCONT);
        FAIL() << "the verification's start did not wait on the frozen partner: it answered " << first.get()
               << a.service.process.Log();
    }
    struct Asked {
        const char* what;
        std::function<int()> ask;
        int expected;
    };
    const Asked asked[] = {
        {"the state read",
         [&] {
             _ISCSI_APPLICATION read{};
             return I(a.service.client.GetApplicationConfig(a.target, a.app, &read));
         },
         0},
        {"a change of the same application",
         [&] {
             _ISCSI_APPLICATION change = unchanged;
             return I(a.service.client.SetApplicationConfig(a.target, a.app, &change));
         },
         0},
        {"a second verification", [&] { return I(a.service.client.StartApplicationVerify(a.target, a.app)); },
         RC_RUN_UNDER_WAY},
    };
    long long longestMs = 0;
    for (const Asked& q : asked) {
        const auto began = std::chrono::steady_clock::now();
        const int answer = q.ask();
        const auto took = std::chrono::steady_clock::now() - began;
        const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        longestMs = std::max(longestMs, tookMs);
        EXPECT_EQ(answer, q.expected) << q.what << ": " << ResultWords(answer, ResultContext::Replication);
        EXPECT_LE(took, kAnswerWithin) << q.what << " waited " << tookMs << " ms on the start's logon";
    }
    printf("while the start logged on: the longest of the other answers took %lld ms\n", longestMs);
    const bool startStillWaiting = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    ::kill(b.service.process.pid, SIGCONT);
    EXPECT_TRUE(startStillWaiting) << "the first start ended before the others were asked: they proved nothing";
    const int started = first.get();
    ASSERT_EQ(started, 0) << ResultWords(started, ResultContext::Replication) << a.service.process.Log();
    DWORD param = 0;
    EXPECT_EQ(RunEnd(a, &param), 5u) << "the verification ends equal: " << static_cast<int>(param)
                                     << a.service.process.Log();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 60000))
        << a.Status() << " " << b.Status() << a.service.process.Log() << b.service.process.Log();
    EXPECT_EQ(Compare().status, 0);
}

// Both nodes verify over images that differ (at once, then one after the
// other): neither reads WORKING, neither stands by, and a quick
// synchronisation from the node the administrator picks (B, then A after a
// restart of both) runs, ends equal and both read WORKING. No request is
// refused as if the other node copied while nothing copies.
TEST_F(FailoverPair, ImagesFoundDifferingByBothNodesAreMendedFromEitherNodeAlsoAfterRestarts)
{
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_EQ(Compare().status, 0);
    auto logs = [&] { return a.service.process.Log() + b.service.process.Log(); };
    auto verify = [&](Node& node) {
        DWORD param = 0;
        EXPECT_EQ(I(node.service.client.StartApplicationVerify(node.target, node.app)), 0) << logs();
        EXPECT_EQ(RunEnd(node, &param), 6u) << node.name << " " << static_cast<int>(param) << logs();
        EXPECT_EQ(static_cast<int>(param), RC_VERIFY_FOUND_DIFFERENCES) << node.name;
    };
    // A few readings of both: neither says WORKING, neither stands by.
    auto expectBothServeUnequal = [&](const char* when) {
        for (int i = 0; i < 8; ++i) {
            for (Node* node : {&a, &b}) {
                const DWORD status = node->Status();
                EXPECT_TRUE(status == kFailovering) << when << ": " << node->name << " reads " << status << logs();
            }
            ::usleep(250 * 1000);
        }
    };
    auto mendFrom = [&](Node& node) {
        int asked = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(asked = I(node.service.client.StartApplicationSync(node.target, node.app, 0, nullptr, nullptr)), 0)
            << node.name << ": " << ReplicationResultWords(asked) << logs();
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
            << a.Status() << " " << b.Status() << logs();
        DWORD status = 0, param = 0;
        ASSERT_EQ(I(node.service.client.GetApplicationSyncStatus(node.target, node.app, &status, &param)), 0);
        EXPECT_EQ(status, 3u) << static_cast<int>(param) << logs();
        const RunResult same = Compare();
        EXPECT_EQ(same.status, 0) << "mended from " << node.name << ": " << same.output << logs();
        printf("mended from %s in %lld ms\n", node.name.c_str(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));
    };

    // At once, then mended from B.
    replication_test::FlipByte(b.Image(), 5ll * 1024 * 1024 + 4097);
    std::thread onA([&] { verify(a); });
    verify(b);
    onA.join();
    expectBothServeUnequal("both verified at once");
    ASSERT_NO_FATAL_FAILURE(mendFrom(b));

    // One after the other, both restarted, then mended from A.
    replication_test::FlipByte(a.Image(), 11ll * 1024 * 1024 + 7);
    verify(a);
    verify(b);
    ASSERT_NO_FATAL_FAILURE(Restart(a));
    ASSERT_NO_FATAL_FAILURE(Restart(b));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kFailovering && b.Status() == kFailovering; }, 60000))
        << a.Status() << " " << b.Status() << logs();
    expectBothServeUnequal("both restarted after their verifications");
    ASSERT_NO_FATAL_FAILURE(mendFrom(a));
}

// What one node's verification found is the pair's: both nodes read
// FAILOVERING with the verification's difference (6, -140) until a
// synchronisation mends it, and the mend, from either node and whichever
// node verified, clears it on both within a few seconds.
TEST_F(FailoverPair, AVerificationOnOneNodeIsKnownToBothAndAMendClearsItOnBoth)
{
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_EQ(Compare().status, 0);
    auto logs = [&] { return a.service.process.Log() + b.service.process.Log(); };
    auto differs = [](Node& node) {
        DWORD status = 0, param = 0;
        return node.service.client.GetApplicationSyncStatus(node.target, node.app, &status, &param) == 0 &&
               status == 6 && static_cast<int>(param) == RC_VERIFY_FOUND_DIFFERENCES;
    };
    struct Round {
        const char* name;
        Node* verifies[2];
        Node* mends;
    };
    const Round rounds[] = {
        {"A verifies, B mends", {&a, nullptr}, &b},
        {"B verifies, B mends", {&b, nullptr}, &b},
        {"both verify, A mends", {&a, &b}, &a},
    };
    long long at = 3ll * 1024 * 1024 + 11;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        replication_test::FlipByte(b.Image(), at);
        at += 2ll * 1024 * 1024;
        for (Node* node : round.verifies) {
            if (node == nullptr) continue;
            DWORD param = 0;
            ASSERT_EQ(I(node->service.client.StartApplicationVerify(node->target, node->app)), 0) << logs();
            ASSERT_EQ(RunEnd(*node, &param), 6u) << node->name << " " << static_cast<int>(param) << logs();
        }
        // Both know within a state period or two, and keep saying so.
        ASSERT_TRUE(WaitFor([&] { return differs(a) && differs(b); }, 5000)) << logs();
        for (int i = 0; i < 8; ++i) {
            for (Node* node : {&a, &b}) {
                EXPECT_EQ(node->Status(), kFailovering) << node->name << logs();
                EXPECT_TRUE(differs(*node)) << node->name;
            }
            ::usleep(250 * 1000);
        }
        ASSERT_EQ(I(round.mends->service.client.StartApplicationSync(round.mends->target, round.mends->app, 0,
                                                                    nullptr, nullptr)),
                  0)
            << logs();
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
            << a.Status() << " " << b.Status() << logs();
        EXPECT_TRUE(WaitFor([&] { return !differs(a) && !differs(b); }, 5000))
            << "A " << differs(a) << ", B " << differs(b) << logs();
        const RunResult same = Compare();
        ASSERT_EQ(same.status, 0) << same.output << logs();
    }
}

// A synchronisation asked on the node that did not verify goes from
// synchronising to its own outcome: read every 50 ms from its answer to its
// end it is never a failure (neither the verification's difference nor
// another run's failure), and the node that verified reads it as its last
// run (synchronised) once the copy reached it.
TEST_F(FailoverPair, ASynchronisationAskedOnTheOtherNodeNeverReadsAFailureOnItsWay)
{
    RunResult written = WriteRandom(a);
    ASSERT_EQ(written.status, 0) << written.output << a.service.process.Log();
    ASSERT_EQ(Compare().status, 0);
    auto logs = [&] { return a.service.process.Log() + b.service.process.Log(); };
    auto sync = [](Node& node, DWORD* param) {
        DWORD status = 0;
        *param = 0;
        return node.service.client.GetApplicationSyncStatus(node.target, node.app, &status, param) == 0 ? status
                                                                                                         : 0xFFu;
    };
    struct Round {
        const char* name;
        Node* verifies;
        Node* mends;
    };
    const Round rounds[] = {{"A verifies, B mends", &a, &b}, {"B verifies, A mends", &b, &a}};
    long long at = 7ll * 1024 * 1024 + 3;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        replication_test::FlipByte(b.Image(), at);
        at += 2ll * 1024 * 1024;
        DWORD param = 0;
        ASSERT_EQ(I(round.verifies->service.client.StartApplicationVerify(round.verifies->target, round.verifies->app)),
                  0)
            << logs();
        ASSERT_EQ(RunEnd(*round.verifies, &param), 6u) << static_cast<int>(param) << logs();
        ASSERT_TRUE(WaitFor([&] { return sync(*round.mends, &param) == 6 && a.Status() == kFailovering; }, 5000))
            << logs();

        ASSERT_EQ(I(round.mends->service.client.StartApplicationSync(round.mends->target, round.mends->app, 0, nullptr,
                                                                    nullptr)),
                  0)
            << logs();
        std::string readings;
        DWORD last = 0, shown = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            const DWORD status = sync(*round.mends, &param);
            if (status != shown) readings += std::to_string(status) + "/" + std::to_string(static_cast<int>(param)) + " ";
            shown = status;
            EXPECT_TRUE(status == 1 || status == 3) << "the run read " << status << "/" << static_cast<int>(param)
                                                    << " on its way: " << readings;
            last = status;
            if (status != 1) break;
            ::usleep(50 * 1000);
        }
        EXPECT_EQ(last, 3u) << readings << logs();
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
            << a.Status() << " " << b.Status() << logs();
        EXPECT_TRUE(WaitFor([&] { return sync(*round.verifies, &param) == 3; }, 5000))
            << "the node that verified reads " << sync(*round.verifies, &param) << "/" << static_cast<int>(param)
            << logs();
        EXPECT_EQ(sync(*round.mends, &param), 3u) << "the outcome stays";
        const RunResult same = Compare();
        ASSERT_EQ(same.status, 0) << same.output << logs();
    }
}

// A's pair moves to another target of B's server. From the move's answer
// on, B's node, whose partner let its target go, never reads WORKING while A
// takes a write B lacks; it says it is no longer paired and refuses host
// writes, also after a restart; its application deleted later leaves A,
// paired elsewhere, as it is.
TEST_F(FailoverPair, TheOldPartnerNodeLeavesThePairOnceTheMoveIsAnswered)
{
    const std::string third = "iqn.2026-01.test.failover:third";
    const MHANDLE thirdTarget = b.service.AddFileTarget(third.c_str(), kDiskBytes);
    ASSERT_NE(thirdTarget, 0u);
    ASSERT_EQ(I(b.service.client.LinkTargetChapByID(thirdTarget, b.user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)),
              0);
    _ISCSI_APPLICATION moved{};
    ASSERT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &moved)), 0);
    snprintf(moved.Params.FailOver.iSCSI.TargetName, sizeof moved.Params.FailOver.iSCSI.TargetName, "%s",
             third.c_str());
    ASSERT_EQ(I(a.service.client.SetApplicationConfig(a.target, a.app, &moved)), 0) << a.service.process.Log();

    // The third target has no failover application: A, moved to it, has
    // no pair and never reads WORKING (it stands by and takes no write);
    // B, left, reads FAIL throughout.
    std::set<DWORD> seen, seenOnA;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const RunResult written = WritePatternReading(a, "4M 1M", 0x5C, [&] {
        seen.insert(b.Status());
        seenOnA.insert(a.Status());
    });
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(b.Status());
        seenOnA.insert(a.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_NE(written.status, 0) << "a node whose partner has no application takes no write" << written.output;
    EXPECT_EQ(seenOnA.count(kWorking), 0u) << a.service.process.Log();
    EXPECT_EQ(a.Status(), kPending) << a.service.process.Log();
    EXPECT_EQ(seen, std::set<DWORD>{kFail}) << b.service.process.Log();
    EXPECT_NE(b.service.process.Log().find("is no longer paired"), std::string::npos) << b.service.process.Log();

    auto writeRefused = [&] {
        iscsi_session host;
        EXPECT_EQ(LoginHost(&host, b), 0);
        const uint8_t cdb[16] = {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0};
        const std::vector<uint8_t> data(512, 0x11);
        uint32_t done = 0;
        const int rc = iscsi_scsi_command(&host, 0, cdb, data.data(), 512, nullptr, nullptr, &done);
        iscsi_logout(&host);
        iscsi_session_terminate(&host);
        return rc != 0;
    };
    EXPECT_TRUE(writeRefused()) << "a node no longer paired takes no host write";

    ASSERT_NO_FATAL_FAILURE(Restart(b));
    seen.clear();
    for (int i = 0; i < 30; ++i) {
        seen.insert(b.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(seen, std::set<DWORD>{kFail}) << "after a restart too" << b.service.process.Log();
    EXPECT_TRUE(writeRefused()) << "after a restart too";

    // The old node's application deleted lets A's target go: A, paired
    // elsewhere now, goes on.
    ASSERT_EQ(I(b.service.client.DeleteApplication(b.target, b.app)), 0) << b.service.process.Log();
    seen.clear();
    for (int i = 0; i < 30; ++i) {
        seen.insert(a.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(seen.count(kFail), 0u) << a.service.process.Log();
    EXPECT_EQ(a.service.process.Log().find("is no longer paired"), std::string::npos) << a.service.process.Log();
}

// A's pair moves away from B (to another target of B's server), then back
// to B, whose application still names A: B, left in between, pairs again
// (also after a restart while left). At no reading does one node say
// WORKING while the other is left; the pair ends WORKING on both, B takes
// host writes, and the images are equal.
class FailoverPairMoveBack : public FailoverPair, public testing::WithParamInterface<bool> {};

TEST_P(FailoverPairMoveBack, TheNodeMovedAwayFromAndBackToPairsAgain)
{
    const bool restartWhileLeft = GetParam();
    const std::string third = "iqn.2026-01.test.failover:third";
    const MHANDLE thirdTarget = b.service.AddFileTarget(third.c_str(), kDiskBytes);
    ASSERT_NE(thirdTarget, 0u);
    ASSERT_EQ(I(b.service.client.LinkTargetChapByID(thirdTarget, b.user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)),
              0);
    auto logs = [&] { return a.service.process.Log() + b.service.process.Log(); };
    auto moveTo = [&](const std::string& name) {
        _ISCSI_APPLICATION moved{};
        ASSERT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &moved)), 0);
        snprintf(moved.Params.FailOver.iSCSI.TargetName, sizeof moved.Params.FailOver.iSCSI.TargetName, "%s",
                 name.c_str());
        ASSERT_EQ(I(a.service.client.SetApplicationConfig(a.target, a.app, &moved)), 0) << logs();
    };
    ASSERT_NO_FATAL_FAILURE(moveTo(third));
    ASSERT_TRUE(WaitFor([&] { return b.service.process.Log().find("is no longer paired") != std::string::npos; },
                        10000))
        << logs();
    // The third target has no failover application: A has no pair there and takes no write.
    RunResult written = WritePatternReading(a, "2M 1M", 0x4D, [] {});
    ASSERT_NE(written.status, 0) << written.output;
    EXPECT_EQ(a.Status(), kPending) << logs();
    if (restartWhileLeft) {
        ASSERT_NO_FATAL_FAILURE(Restart(b));
    }
    ASSERT_EQ(b.Status(), kFail);
    EXPECT_NE(b.Read().SplitChoices & APPLICATION_PAIR_LEFT, 0u) << "the record says the node was left";

    ASSERT_NO_FATAL_FAILURE(moveTo(b.name));
    std::vector<std::pair<DWORD, DWORD>> readings;
    const bool paired = WaitFor(
        [&] {
            readings.emplace_back(a.Status(), b.Status());
            return readings.back().first == kWorking && readings.back().second == kWorking;
        },
        120000);
    std::string seen;
    for (const auto& [x, y] : readings) seen += std::to_string(x) + "/" + std::to_string(y) + " ";
    ASSERT_TRUE(paired) << seen << logs();
    for (const auto& [x, y] : readings)
        EXPECT_FALSE(x == kWorking && y == kFail) << "A reads WORKING while B refuses hosts: " << seen;
    EXPECT_NE(b.service.process.Log().find("is paired again"), std::string::npos) << logs();
    EXPECT_EQ(b.Read().SplitChoices & APPLICATION_PAIR_LEFT, 0u);
    written = WritePatternReading(b, "6M 1M", 0x4E, [] {});
    EXPECT_EQ(written.status, 0) << written.output << logs();
    EXPECT_TRUE(WaitFor([&] { return Compare().status == 0; }, 30000)) << Compare().output << logs();
}

INSTANTIATE_TEST_SUITE_P(MoveBack, FailoverPairMoveBack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "RestartedWhileLeft" : "Running");
                         });

// B's pair made only after A claimed B's target hears of no claim: when
// A's pair moves away, B still learns that it was left.
TEST_F(FailoverPair, ANodeWhosePairWasMadeAfterThePartnersClaimStillHearsThatItWasLeft)
{
    auto claims = [&] {
        const std::string log = b.service.process.Log(), line = "receives the copy of the source";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    ASSERT_EQ(I(b.service.client.DeleteApplication(b.target, b.app)), 0) << b.service.process.Log();
    ASSERT_EQ(I(a.service.client.DeleteApplication(a.target, a.app)), 0) << a.service.process.Log();
    const size_t before = claims();
    ASSERT_NO_FATAL_FAILURE(CreatePairApplication(a, b));
    ASSERT_TRUE(WaitFor([&] { return claims() > before; }, 30000)) << b.service.process.Log();
    ASSERT_NO_FATAL_FAILURE(CreatePairApplication(b, a));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 60000))
        << a.Status() << " " << b.Status() << b.service.process.Log();

    const std::string third = "iqn.2026-01.test.failover:third";
    const MHANDLE thirdTarget = b.service.AddFileTarget(third.c_str(), kDiskBytes);
    ASSERT_NE(thirdTarget, 0u);
    ASSERT_EQ(I(b.service.client.LinkTargetChapByID(thirdTarget, b.user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)),
              0);
    _ISCSI_APPLICATION moved{};
    ASSERT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &moved)), 0);
    snprintf(moved.Params.FailOver.iSCSI.TargetName, sizeof moved.Params.FailOver.iSCSI.TargetName, "%s",
             third.c_str());
    ASSERT_EQ(I(a.service.client.SetApplicationConfig(a.target, a.app, &moved)), 0) << a.service.process.Log();
    EXPECT_TRUE(WaitFor([&] { return b.service.process.Log().find("is no longer paired") != std::string::npos; },
                        10000))
        << b.service.process.Log();
    EXPECT_EQ(b.Status(), kFail);
}

// A's pair moves to a third server while B, its old partner node, does
// not answer (frozen with SIGSTOP, or killed): the move answers at once
// without waiting for B, and once B answers again (continued, or started
// again) it still learns that it was left: it reads FAIL and says it is no
// longer paired.
enum class OldNodeAway { Frozen, Killed };

struct OldNodeCase {
    const char* name;
    OldNodeAway away;
};

void PrintTo(const OldNodeCase& c, std::ostream* out) { *out << c.name; }

class FailoverPairMove : public FailoverPair, public testing::WithParamInterface<OldNodeCase> {};

TEST_P(FailoverPairMove, AMoveAwayFromANodeThatDoesNotAnswerAnswersAtOnceAndTheNodeLearnsItWasLeftLater)
{
    constexpr auto kAnswerWithin = std::chrono::seconds(3);
    constexpr auto kAway = std::chrono::seconds(5);
    const OldNodeAway away = GetParam().away;
    Node c;
    c.name = "iqn.2026-01.test.failover:third";
    c.service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(c.service.Start());
    ASSERT_NO_FATAL_FAILURE(AddTarget(c));
    _ISCSI_APPLICATION moved{};
    ASSERT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &moved)), 0);
    snprintf(moved.Params.FailOver.iSCSI.TargetName, sizeof moved.Params.FailOver.iSCSI.TargetName, "%s",
             c.name.c_str());
    moved.Params.FailOver.iSCSI.PortalPairs[0].Port = c.service.process.iscsiPort;

    if (away == OldNodeAway::Frozen)
        ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
    else
        b.service.process.Kill();
    const auto gone = std::chrono::steady_clock::now();
    const int answer = I(a.service.client.SetApplicationConfig(a.target, a.app, &moved));
    const auto took = std::chrono::steady_clock::now() - gone;
    std::this_thread::sleep_until(gone + kAway);
    if (away == OldNodeAway::Frozen)
        ::kill(b.service.process.pid, SIGCONT);
    else
        ASSERT_NO_FATAL_FAILURE(Restart(b));
    ASSERT_EQ(answer, 0) << a.service.process.Log();
    EXPECT_LE(took, kAnswerWithin) << "the move waited "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                   << " ms for the old node";
    EXPECT_TRUE(WaitFor([&] { return b.service.process.Log().find("is no longer paired") != std::string::npos; },
                        60000))
        << a.service.process.Log() << b.service.process.Log();
    EXPECT_TRUE(WaitFor([&] { return b.Status() == kFail; }, 10000)) << b.Status() << b.service.process.Log();
    // A killed node refused the first try: A tells it once it is back (the
    // node, started again, may have learned it on its own before then).
    if (away == OldNodeAway::Killed) {
        EXPECT_TRUE(WaitFor(
            [&] {
                return a.service.process.Log().find("which did not answer before, now knows") != std::string::npos;
            },
            30000))
            << a.service.process.Log();
    }
    printf("the move answered in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(OldNode, FailoverPairMove,
                         testing::Values(OldNodeCase{"Frozen", OldNodeAway::Frozen},
                                         OldNodeCase{"Killed", OldNodeAway::Killed}),
                         [](const testing::TestParamInfo<OldNodeCase>& info) { return std::string(info.param.name); });

// Deleting a pair's application removes the files its device made: the
// queue (.lck), its side file (.cfg) and the record of writes under way,
// and a work folder the service made; a folder the administrator named
// stays.
TEST_F(FailoverPair, DeletingTheApplicationRemovesItsFiles)
{
    namespace fs = std::filesystem;
    auto files = [](const std::string& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
        return names;
    };
    const std::string named = a.service.process.dir.file("failover-work");
    ASSERT_GE(files(named).size(), 3u) << "the queue, its side file and the record";
    ASSERT_EQ(I(a.service.client.DeleteApplication(a.target, a.app)), 0) << a.service.process.Log();
    EXPECT_TRUE(fs::is_directory(named));
    EXPECT_TRUE(files(named).empty()) << files(named).front();

    ASSERT_EQ(I(b.service.client.DeleteApplication(b.target, b.app)), 0) << b.service.process.Log();
    ASSERT_NO_FATAL_FAILURE(CreatePairApplication(b, a, true));
    _ISCSI_APPLICATION read{};
    ASSERT_EQ(I(b.service.client.GetApplicationConfig(b.target, b.app, &read)), 0);
    const std::string made = read.Params.FailOver.WorkPath;
    ASSERT_NE(made.find("/applications/"), std::string::npos) << made;
    ASSERT_TRUE(WaitFor([&] { return files(made).size() >= 3; }, 10000)) << made;
    ASSERT_EQ(I(b.service.client.DeleteApplication(b.target, b.app)), 0) << b.service.process.Log();
    EXPECT_FALSE(fs::exists(made)) << "the folder the service made goes with the application";
}

// A partner account that may only read B's target is refused by the
// pre-check in words: B would refuse every state and reservation command.
TEST_F(FailoverPair, APartnerAccountWithoutReadWriteAccessIsRefusedAndItsRefusalsAreLoggedWithACount)
{
    DWORD reader = 0;
    ASSERT_EQ(I(b.service.client.AddEditUser(kStoreNewRowId, "reader", kOtherSecret, 0, "", 0, &reader)), 0);
    ASSERT_EQ(I(b.service.client.LinkTargetChapByID(b.target, reader, kChapLinkUser, ISCSI_ACCESS_READ_ONLY)), 0);
    _ISCSI_APPLICATION app{};
    ASSERT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &app)), 0);
    app.ID = kRpcNoId;
    snprintf(app.Params.FailOver.iSCSI.UserName, sizeof app.Params.FailOver.iSCSI.UserName, "reader");
    snprintf(app.Params.FailOver.iSCSI.Password, sizeof app.Params.FailOver.iSCSI.Password, "%s", kOtherSecret);
    // A target keeps one failover pair: the working one goes first.
    ASSERT_EQ(I(a.service.client.DeleteApplication(a.target, a.app)), 0);
    EXPECT_EQ(I(a.service.client.CheckApplicationCreate(a.name.c_str(), &app)), RC_FAILOVER_NEEDS_PARTNER_ACCOUNT)
        << a.service.process.Log();

    // A client that skips the pre-check gets a pair that cannot work: B
    // refuses its state command at every step, and the log says so with a
    // count instead of a line (or ten) every step.
    ASSERT_EQ(I(a.service.client.CreateApplication(&a.app, a.name.c_str(), &app)), 0) << a.service.process.Log();
    const size_t before = a.service.process.Log().size();
    // The first refusal may be slow on a busy machine; the rate is measured
    // over the ten seconds after it.
    ASSERT_TRUE(WaitFor([&] {
        return a.service.process.Log().find("sync_pr_key_request failed", before) != std::string::npos;
    }, 120000)) << a.service.process.Log().substr(before);
    const size_t first = a.service.process.Log().size();
    ::usleep(10 * 1000 * 1000);
    const std::string log = a.service.process.Log().substr(first);
    EXPECT_TRUE(WaitFor([&] { return a.Status() == kFail; }, 60000)) << a.Status();
    EXPECT_LE(Count(log, "sync_pr_key_request"), 6u) << log;
    EXPECT_LE(Count(log, "\n"), 40u) << "ten seconds of a refusing partner: " << log;
}

// A registration made by a host on A is listed by READ KEYS on B.
TEST_F(FailoverPair, ReservationKeysRegisteredOnOneNodeAreReadOnTheOther)
{
    iscsi_session host;
    ASSERT_EQ(LoginHost(&host, a), 0);
    EXPECT_EQ(RegisterKey(&host), 0);
    iscsi_logout(&host);
    iscsi_session_terminate(&host);

    std::vector<uint8_t> keys;
    ASSERT_TRUE(WaitFor([&] { return ReadKeys(b, &keys) == 0 && keys.size() >= 16 && keys[7] == 8; }, 30000))
        << keys.size() << a.service.process.Log() << b.service.process.Log();
    const std::vector<uint8_t> expected = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), keys.begin() + 8)) << "the key registered on A";
}

// A host registers a key on A while B is frozen (SIGSTOP): A's push of
// its reservation state waits on B (three tries of 8 s) without the pair's
// state lock. That lock once stayed held for the whole push, and every host
// command on A waited behind it, as did the state thread. Hosts write 4 KiB
// at queue depth 32 to A meanwhile: no write waits over 3.5 s and none
// stays unanswered, A reads FAILOVERING within 4 s of the freeze, and once
// B continues the key is read on B and the images end equal.
TEST_F(FailoverPair, HostWritesGoOnWhileAReservationChangeWaitsOnAFrozenPartner)
{
    constexpr double kLongestWriteSeconds = 3.5;
    constexpr auto kFailoveringWithin = std::chrono::seconds(4);
    constexpr auto kFrozen = std::chrono::seconds(6);
    constexpr int kRounds = 30, kDepth = kHostDepth, kPauseMs = 150;
    auto writeRounds = [&](int pattern) { return HostWrites(a, pattern, kRounds, kPauseMs); };
    // The pair carries writes before the freeze.
    const RunResult before = writeRounds(0x60);
    ASSERT_EQ(before.status, 0) << before.output << a.service.process.Log();
    iscsi_session registrar;
    ASSERT_EQ(LoginHost(&registrar, a), 0);
    // A's push waits on B only while A's sessions to B are up; a freeze
    // that meets them being set up again (a write of theirs cut under load)
    // is answered at once. Then the key goes, and B is frozen once more.
    constexpr int kFreezes = 3;
    std::chrono::steady_clock::time_point frozen;
    std::future<int> registered;
    for (int freeze = 1;; ++freeze) {
        ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
        frozen = std::chrono::steady_clock::now();
        registered = std::async(std::launch::async, [&] { return RegisterKey(&registrar); });
        if (registered.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout)
            break;
        const int answer = registered.get();
        ::kill(b.service.process.pid, SIGCONT);
        ASSERT_LT(freeze, kFreezes) << "the registration did not wait on the frozen partner in " << kFreezes
                                    << " freezes, the last answered " << answer << a.service.process.Log();
        printf("freeze %d: the registration was answered at once (%d); freezing again\n", freeze, answer);
        ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 60000))
            << a.Status() << " " << b.Status() << a.service.process.Log();
        if (answer == 0) {
            ASSERT_EQ(RegisterKey(&registrar, kHostKey, 0), 0) << "the key taken off again";
        }
    }
    auto host = std::async(std::launch::async, [&] { return writeRounds(0x61); });
    const bool failovering = WaitFor([&] { return a.Status() == kFailovering; }, 10000);
    const auto failoveringAfter = std::chrono::steady_clock::now() - frozen;
    std::this_thread::sleep_until(frozen + kFrozen);
    ::kill(b.service.process.pid, SIGCONT);
    const long long failoveringMs = std::chrono::duration_cast<std::chrono::milliseconds>(failoveringAfter).count();
    EXPECT_TRUE(failovering) << "A did not read FAILOVERING while its partner was frozen";
    EXPECT_LE(failoveringAfter, kFailoveringWithin) << "FAILOVERING only after this many ms: " << failoveringMs;

    const RunResult written = host.get();
    EXPECT_EQ(written.status, 0) << written.output << a.service.process.Log();
    EXPECT_EQ(written.output.find("failed"), std::string::npos) << written.output;
    const std::vector<double> seconds = replication_test::WriteSeconds(written.output);
    EXPECT_EQ(seconds.size(), static_cast<size_t>(kRounds * kDepth)) << "writes left unanswered";
    const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    EXPECT_LE(longest, kLongestWriteSeconds) << "the longest host write waited this long";
    EXPECT_EQ(registered.get(), 0) << "the registration itself is the host's, taken on A";
    iscsi_logout(&registrar);
    iscsi_session_terminate(&registrar);
    printf("host writes: %zu, longest %.2f s; FAILOVERING %lld ms after the freeze\n", seconds.size(), longest,
           failoveringMs);
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
        << a.Status() << " " << b.Status() << a.service.process.Log() << b.service.process.Log();
    std::vector<uint8_t> keys;
    EXPECT_TRUE(WaitFor([&] { return ReadKeys(b, &keys) == 0 && keys.size() >= 16 && keys[7] == 8; }, 30000))
        << "the key registered on A while B was frozen" << b.service.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
}

// ---- reservation changes from both nodes at once ----

// Two hosts, each logged in to its own node under its own name, change
// reservations at the same moment. The pair orders every change on one
// node and applies it on both, so neither node's change replaces the
// other's: after each simultaneous registration both nodes list both keys,
// each host can RESERVE on its own node, and after each simultaneous
// unregistration neither lists any, also a moment later (no key comes
// back). The same holds with the partner frozen for a moment while both
// hosts' changes wait on it.
class FailoverReservations : public FailoverPair {
protected:
    static constexpr int kRounds = 20;
    static constexpr int kFrozenRounds = 4;
    static constexpr auto kFreeze = std::chrono::milliseconds(1500);

    struct Host {
        Node* node = nullptr;
        std::string name;
        iscsi_session session;
        bool loggedIn = false;
    };

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FailoverPair::SetUp());
        hosts_[0].node = &a;
        hosts_[0].name = "iqn.2026-01.test.failover:host-a";
        hosts_[1].node = &b;
        hosts_[1].name = "iqn.2026-01.test.failover:host-b";
        for (Host& host : hosts_) {
            iscsi_session_init(&host.session, host.name.c_str());
            host.session.transport = "tcp";
            ASSERT_EQ(iscsi_login(&host.session, 0, htonl(INADDR_LOOPBACK),
                                  static_cast<uint16_t>(host.node->service.process.iscsiPort),
                                  host.node->name.c_str(), "", ""),
                      0);
            host.loggedIn = true;
        }
    }

    void TearDown() override
    {
        for (Host& host : hosts_) {
            if (host.loggedIn) iscsi_logout(&host.session);
            iscsi_session_terminate(&host.session);
        }
        FailoverPair::TearDown();
    }

    // PERSISTENT RESERVE OUT with the reservation key and the service
    // action key: its SCSI status (0 GOOD, 0x18 RESERVATION CONFLICT), or
    // -1 when no status came.
    static int ReserveOut(Host& host, uint8_t action, uint8_t type, uint64_t key, uint64_t actionKey)
    {
        const uint8_t cdb[10] = {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
        uint8_t parameters[24] = {};
        for (int i = 0; i < 8; ++i) {
            parameters[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
            parameters[8 + i] = static_cast<uint8_t>(actionKey >> (56 - 8 * i));
        }
        uint32_t done = 0;
        uint8_t status = 0xFF;
        const int rc = iscsi_scsi_command_status(&host.session, 0, cdb, parameters, sizeof parameters, nullptr,
                                                 nullptr, &done, &status);
        return rc == 0 ? 0 : status != 0xFF ? status : -1;
    }

    // The keys READ KEYS lists on the node; false when it could not be read.
    static bool KeysOn(const Node& node, std::set<uint64_t>* keys)
    {
        std::vector<uint8_t> answer;
        if (ReadKeys(node, &answer) != 0 || answer.size() < 8) return false;
        const uint32_t length = static_cast<uint32_t>(answer[4]) << 24 | answer[5] << 16 | answer[6] << 8 | answer[7];
        keys->clear();
        for (uint32_t at = 8; at + 8 <= 8 + length && at + 8 <= answer.size(); at += 8) {
            uint64_t key = 0;
            for (int i = 0; i < 8; ++i) key = key << 8 | answer[at + i];
            keys->insert(key);
        }
        return true;
    }

    // Both hosts' change at once (each on its own node): their statuses.
    // With freeze, node B is stopped while both are out and let go after it.
    std::pair<int, int> AtOnce(const std::function<int(Host&)>& change, bool freeze)
    {
        if (freeze) ::kill(b.service.process.pid, SIGSTOP);
        auto onA = std::async(std::launch::async, [&] { return change(hosts_[0]); });
        auto onB = std::async(std::launch::async, [&] { return change(hosts_[1]); });
        if (freeze) {
            std::this_thread::sleep_for(kFreeze);
            ::kill(b.service.process.pid, SIGCONT);
        }
        return {onA.get(), onB.get()};
    }

    // Whether both nodes list exactly `expected` within the bound, and still
    // do a moment later.
    bool BothList(const std::set<uint64_t>& expected, std::string* seen)
    {
        std::set<uint64_t> onA, onB;
        auto listed = [&] {
            return KeysOn(a, &onA) && KeysOn(b, &onB) && onA == expected && onB == expected;
        };
        const bool settled = WaitFor(listed, 5000);
        if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool held = settled && listed();
        *seen = "A lists " + std::to_string(onA.size()) + " key(s), B " + std::to_string(onB.size());
        return held;
    }

    // Rounds of registration, a RESERVE and RELEASE by each host on its own
    // node, and unregistration; the rounds whose every step held.
    int Rounds(int rounds, bool freeze, std::string* failures)
    {
        int passed = 0;
        for (int round = 0; round < rounds; ++round) {
            const uint64_t keys[2] = {0xA0000000ull + round, 0xB0000000ull + round};
            std::string why;
            const auto registered = AtOnce(
                [&](Host& host) { return ReserveOut(host, 0x00, 0, 0, keys[&host - hosts_]); }, freeze);
            bool ok = registered.first == 0 && registered.second == 0;
            if (!ok) why += " register " + std::to_string(registered.first) + "/" + std::to_string(registered.second);
            std::string seen;
            if (ok && !BothList({keys[0], keys[1]}, &seen)) {
                ok = false;
                why += " after registering: " + seen;
            }
            // Each host answered GOOD holds its key on its own node: it may
            // reserve (WRITE EXCLUSIVE) and release again.
            for (int i = 0; ok && i < 2; ++i) {
                const int reserved = ReserveOut(hosts_[i], 0x01, 0x01, keys[i], 0);
                const int released = ReserveOut(hosts_[i], 0x02, 0x01, keys[i], 0);
                if (reserved != 0 || released != 0) {
                    ok = false;
                    why += " host " + std::to_string(i) + " reserve " + std::to_string(reserved) + " release " +
                           std::to_string(released);
                }
            }
            const auto unregistered = AtOnce(
                [&](Host& host) { return ReserveOut(host, 0x00, 0, keys[&host - hosts_], 0); }, freeze);
            if (unregistered.first != 0 || unregistered.second != 0) {
                ok = false;
                why += " unregister " + std::to_string(unregistered.first) + "/" +
                       std::to_string(unregistered.second);
            }
            if (!BothList({}, &seen)) {
                ok = false;
                why += " after unregistering: " + seen;
            }
            if (ok) ++passed;
            else *failures += "round " + std::to_string(round) + ":" + why + "\n";
        }
        return passed;
    }

    Host hosts_[2];
};

TEST_F(FailoverReservations, SimultaneousChangesOnBothNodesEndTheSameOnBoth)
{
    std::string failures;
    const int passed = Rounds(kRounds, false, &failures);
    printf("simultaneous registrations and unregistrations on both nodes: %d/%d rounds held\n", passed, kRounds);
    EXPECT_EQ(passed, kRounds) << failures << a.service.process.Log() << b.service.process.Log();
    EXPECT_EQ(a.Status(), kWorking);
    EXPECT_EQ(b.Status(), kWorking);
}

TEST_F(FailoverReservations, ChangesWaitingOnAMomentarilyFrozenPartnerAreNeitherLostNorBack)
{
    std::string failures;
    const int passed = Rounds(kFrozenRounds, true, &failures);
    printf("the same with B frozen %lld ms in each change: %d/%d rounds held\n",
           static_cast<long long>(kFreeze.count()), passed, kFrozenRounds);
    EXPECT_EQ(passed, kFrozenRounds) << failures << a.service.process.Log() << b.service.process.Log();
}

// libiscsi's reservation suites, run against the node whose changes go to
// its partner as requests and then against the ordering node: each passes
// as on a lone target, and both nodes end listing the same keys.
TEST_F(FailoverReservations, LibiscsiReservationSuitesPassOnEitherNode)
{
    if (RunBounded("sh -c 'command -v iscsi-test-cu'", 10).status != 0) GTEST_FAIL() << "libiscsi-bin is not installed";
    const std::vector<std::string> suites = {"ALL.PrinReadKeys",  "ALL.PrinServiceactionRange", "ALL.PrinReportCapabilities",
                                             "ALL.ProutRegister", "ALL.ProutReserve",           "ALL.ProutClear",
                                             "ALL.ProutPreempt"};
    for (Node* node : {&b, &a}) {
        SCOPED_TRACE(node->name);
        ExpectCuSuitesPass(node->service.process.Url(node->name), suites, 240);
        std::set<uint64_t> onA, onB;
        EXPECT_TRUE(WaitFor([&] { return KeysOn(a, &onA) && KeysOn(b, &onB) && onA == onB; }, 5000))
            << onA.size() << " key(s) on A, " << onB.size() << " on B";
    }
    EXPECT_EQ(a.Status(), kWorking);
    EXPECT_EQ(b.Status(), kWorking);
}

// With the link between the nodes cut, each host registers on its own
// node: the ordering node keeps its change for the partner, the other
// applies its own alone. Once the link is back, the other node's whole
// state reaches the ordering one, which applies its own later change again
// over it: both nodes list both keys (neither replaced the other's), and
// after both unregister, neither.
class FailoverReservationsApart : public FailoverReservations {
protected:
    FailoverReservationsApart() { throughLinks_ = true; }
};

TEST_F(FailoverReservationsApart, ChangesMadeApartAreMergedOnceThePairJoins)
{
    constexpr uint64_t kOnA = 0xA1, kOnB = 0xB1;
    toB_->Cut();
    toA_->Cut();
    EXPECT_EQ(ReserveOut(hosts_[0], 0x00, 0, 0, kOnA), 0);
    EXPECT_EQ(ReserveOut(hosts_[1], 0x00, 0, 0, kOnB), 0);
    toB_->Join();
    toA_->Join();
    std::string seen;
    EXPECT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 60000))
        << a.Status() << " " << b.Status();
    std::set<uint64_t> onA, onB;
    EXPECT_TRUE(WaitFor([&] { return KeysOn(a, &onA) && KeysOn(b, &onB) && onA == onB && onA.size() == 2; }, 30000))
        << onA.size() << " key(s) on A, " << onB.size() << " on B" << a.service.process.Log()
        << b.service.process.Log();
    EXPECT_EQ(onA, (std::set<uint64_t>{kOnA, kOnB}));
    const auto unregistered = AtOnce([&](Host& host) { return ReserveOut(host, 0x00, 0, &host == hosts_ ? kOnA : kOnB, 0); },
                                     false);
    EXPECT_EQ(unregistered, std::make_pair(0, 0));
    EXPECT_TRUE(BothList({}, &seen)) << seen;
}

// ---- a host writer through the loss of either node ----

enum class Fault { PartnerKilled, PartnerStopped, ActiveKilled };

// Both nodes reach each other through links of the test's own.
class FailoverLinkCut : public FailoverPair {
protected:
    FailoverLinkCut() { throughLinks_ = true; }

    void CutLinks()
    {
        toB_->Cut();
        toA_->Cut();
    }
    // Both ways dropped without a reset: sends block, reads wait.
    void SilenceLinks()
    {
        toB_->Silence();
        toA_->Silence();
    }
    void JoinLinks()
    {
        toB_->Join();
        toA_->Join();
    }

    // Whether the first 8 MiB of the node's image hold one pattern byte.
    static bool RangeHolds(const Node& node, int pattern)
    {
        std::ifstream in(node.Image(), std::ios::binary);
        std::string data(8 << 20, '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        return in.gcount() == static_cast<std::streamsize>(data.size()) &&
               std::all_of(data.begin(), data.end(), [&](char c) { return static_cast<unsigned char>(c) == pattern; });
    }

    std::string Logs() { return a.service.process.Log() + b.service.process.Log(); }

    // A host writing kHostDepth-deep rounds to one node, from byte first on.
    struct Writer {
        Node* node;
        int pattern;
        long long first;
        std::future<RunResult> run;
    };
    // Waits for the writer's end: it wrote all its rounds, each write
    // answered and none failed. The longest write's seconds.
    double ExpectAnswered(Writer& w, int rounds)
    {
        const RunResult written = w.run.get();
        const char* where = w.node == &a ? "A" : "B";
        EXPECT_EQ(written.status, 0) << where << ": " << written.output << Logs();
        EXPECT_EQ(written.output.find("failed"), std::string::npos) << where << ": " << written.output;
        const std::vector<double> seconds = replication_test::WriteSeconds(written.output);
        EXPECT_EQ(seconds.size(), static_cast<size_t>(rounds * kHostDepth)) << where << ": writes left unanswered";
        const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
        printf("host writes on %s: %zu, longest %.2f s\n", where, seconds.size(), longest);
        return longest;
    }

    // Polls (bounded) until both nodes say state, and with equal the images
    // compare equal; every state seen goes into *seen.
    bool WaitBoth(DWORD state, int ms, std::set<DWORD>* seen, bool equal = false)
    {
        return WaitFor(
            [&] {
                const DWORD sa = a.Status(), sb = b.Status();
                seen->insert(sa);
                seen->insert(sb);
                return sa == state && sb == state && (!equal || Compare().status == 0);
            },
            ms);
    }

    // The link is cut, the hosts write the first 8 MiB with the patterns
    // given (0: no write on that node) and each writing node queues; the
    // link comes back.
    void WriteApart(int patternA, int patternB)
    {
        CutLinks();
        for (auto [node, pattern] : {std::pair<Node*, int>{&a, patternA}, {&b, patternB}}) {
            if (pattern == 0) continue;
            const RunResult written = WritePattern(*node, "0 8M", pattern);
            ASSERT_EQ(written.status, 0) << node->name << " serves while apart: " << written.output << Logs();
            ASSERT_TRUE(WaitFor([&] { return node->Status() == kFailovering; }, 60000))
                << node->Status() << Logs();
        }
        JoinLinks();
    }
};

// A host writes one pattern to A and another to B while the link is cut:
// once it is back the pair says SPLIT on both nodes (never WORKING), each
// keeps its own data, a restart keeps the split, and the administrator's
// choice of A makes B take A's data; the pair then works, equal.
TEST_F(FailoverLinkCut, WritesOnBothSidesSplitThePairUntilTheAdministratorChooses)
{
    ASSERT_NO_FATAL_FAILURE(WriteApart(0x5A, 0xA5));
    std::set<DWORD> seen;
    ASSERT_TRUE(WaitBoth(kSplit, 90000, &seen))
        << a.Status() << " " << b.Status() << Logs();
    EXPECT_EQ(seen.count(kWorking), 0u) << "no node says WORKING while both hold writes the other lacks";
    // Neither queue was copied over the other, a while later too.
    ::usleep(3000 * 1000);
    EXPECT_EQ(a.Status(), kSplit);
    EXPECT_EQ(b.Status(), kSplit);
    EXPECT_TRUE(RangeHolds(a, 0x5A)) << "A keeps its data";
    EXPECT_TRUE(RangeHolds(b, 0xA5)) << "B keeps its data";
    const std::string words = ReplicationResultWords(RC_FAILOVER_SPLIT);
    EXPECT_NE(a.service.process.Log().find("changed to split state: " + words), std::string::npos) << Logs();
    EXPECT_NE(b.service.process.Log().find("changed to split state: " + words), std::string::npos) << Logs();

    // The split is kept over a restart of B.
    ASSERT_NO_FATAL_FAILURE(Restart(b));
    EXPECT_TRUE(WaitFor([&] { return b.Status() == kSplit; }, 30000)) << b.Status() << Logs();
    ::usleep(2000 * 1000);
    EXPECT_EQ(b.Status(), kSplit) << Logs();
    EXPECT_EQ(a.Status(), kSplit) << Logs();
    EXPECT_TRUE(RangeHolds(b, 0xA5)) << "B still keeps its data";

    // The administrator keeps A's data: B takes a full copy of it.
    ASSERT_EQ(I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, TRUE)), 0) << Logs();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 180000))
        << a.Status() << " " << b.Status() << Logs();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
    EXPECT_TRUE(RangeHolds(b, 0x5A)) << "B holds the chosen side's data";
    EXPECT_EQ(I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, TRUE)), RC_FAILOVER_NOT_SPLIT);
}

// The same split, mailed to the administrator and ended from B's side: B
// gives its data up and A's copy replaces it.
TEST_F(FailoverLinkCut, ASplitSideThatGivesItsDataUpTakesThePartnersCopy)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    test_support::SmtpSink sink(b.service.process.dir.file("sink.out"));
    ASSERT_TRUE(sink.WaitAccepting(15000)) << sink.Output();
    const uint16_t smtpPort = sink.Port();
    ASSERT_NO_FATAL_FAILURE(b.service.MailTo(smtpPort));

    ASSERT_NO_FATAL_FAILURE(WriteApart(0x3C, 0xC3));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kSplit && b.Status() == kSplit; }, 90000))
        << a.Status() << " " << b.Status() << Logs();
    EXPECT_TRUE(WaitFor([&] { return sink.Output().find("the failover pair is split") != std::string::npos; }, 60000))
        << sink.Output() << b.service.process.Log();
    ASSERT_EQ(I(b.service.client.ChooseApplicationSplitSide(b.target, b.app, FALSE)), 0) << Logs();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 180000))
        << a.Status() << " " << b.Status() << Logs();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
    EXPECT_TRUE(RangeHolds(a, 0x3C)) << "the data that stays is A's";
}

// Writes on A only while the link is cut: A's queue brings B up to date by
// itself and the pair never says SPLIT.
TEST_F(FailoverLinkCut, WritesOnOneSideOnlyHealByThemselves)
{
    ASSERT_NO_FATAL_FAILURE(WriteApart(0x77, 0));
    std::set<DWORD> seen;
    ASSERT_TRUE(WaitBoth(kWorking, 120000, &seen, true))
        << a.Status() << " " << b.Status() << Logs();
    EXPECT_EQ(seen.count(kSplit), 0u);
    EXPECT_TRUE(RangeHolds(b, 0x77)) << "B took A's writes";
}

// The link is cut and a host writes to A only. B, which takes no writes,
// never reads WORKING while A serves alone holding writes B lacks (it reads
// FAILOVERING: it cannot tell what A takes), and once the link is back it reads WORKING only when
// A holds nothing B lacks: every reading is B's first, then A's, so a B
// WORKING beside an A with data still queued is a B that said WORKING
// early. The pair ends WORKING and equal.
TEST_F(FailoverLinkCut, ANodeWithoutWritesNeverReadsWorkingWhileItsPartnerServesAlone)
{
    struct Sample {
        DWORD b, a;
        ULONG aPendingKiB;
        bool joined;
    };
    std::vector<Sample> samples;
    bool joined = false;
    auto sample = [&] {
        Sample s{b.Status(), 0, 0, joined};
        const _ISCSI_APPLICATION readA = a.Read();
        s.a = readA.Status;
        s.aPendingKiB = readA.PendingKiB;
        samples.push_back(s);
        return s;
    };
    CutLinks();
    const RunResult written = WritePatternReading(a, "0 8M", 0x6E, [&] { sample(); });
    ASSERT_EQ(written.status, 0) << "A serves alone: " << written.output << Logs();
    ASSERT_TRUE(WaitFor([&] { return sample().a == kFailovering; }, 60000)) << Logs();
    // B alone a while longer, its partner's writes out of its reach.
    for (int i = 0; i < 30; ++i) {
        sample();
        ::usleep(100 * 1000);
    }
    JoinLinks();
    joined = true;
    ASSERT_TRUE(WaitFor(
        [&] {
            const Sample s = sample();
            return s.a == kWorking && s.b == kWorking && Compare().status == 0;
        },
        120000))
        << a.Status() << " " << b.Status() << Logs();
    size_t apart = 0, early = 0, bFailingOver = 0;
    std::string wrong;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const size_t before = early;
        // A serves alone holding writes B lacks.
        const bool aheadOfB = s.a == kFailovering && s.aPendingKiB != 0;
        if (!s.joined && aheadOfB) {
            ++apart;
            if (s.b == kWorking) ++early;
            if (s.b == kFailovering) ++bFailingOver;
        }
        if (s.joined && s.b == kWorking && s.aPendingKiB != 0) ++early;
        if (early != before || (!s.joined && aheadOfB && s.b != kFailovering))
            wrong += " [reading " + std::to_string(i) + (s.joined ? " joined" : " cut") + ": B " +
                     std::to_string(s.b) + ", A " + std::to_string(s.a) + " with " + std::to_string(s.aPendingKiB) +
                     " KiB]";
    }
    printf("readings: %zu, %zu while A served alone with writes B lacked (B FAILOVERING in %zu), B WORKING early "
           "in %zu\n",
           samples.size(), apart, bFailingOver, early);
    EXPECT_GT(apart, 0u);
    EXPECT_EQ(early, 0u) << "B read WORKING while A held writes B lacked:" << wrong << Logs();
    EXPECT_EQ(bFailingOver, apart) << "B reads FAILOVERING while it cannot reach A:" << wrong;
    EXPECT_NE(b.service.process.Log().find("because the partner cannot be reached"), std::string::npos) << Logs();
    EXPECT_TRUE(RangeHolds(b, 0x6E)) << "B took A's writes";
}

// Two administrators answer a split at nearly the same moment, one on each
// node, with choices that contradict each other: both keep their own data,
// or both keep the partner's. The pair must stay SPLIT with each image as
// it is (nothing copied, no WORKING), the later choice and its repetition
// are answered with the other node's choice in words and not kept (each
// node shows only the choices that stand), and a later consistent choice
// ends the split with the kept side's data on both.
struct ChoiceCase {
    const char* name;
    bool keepLocal;  // the choice made on both nodes
    int gapMs;       // B's choice this long after A's (0: at once)
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class FailoverSplitChoices : public FailoverLinkCut, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(FailoverSplitChoices, ContradictingChoicesKeepBothImagesUntilAConsistentOne)
{
    const ChoiceCase& c = GetParam();
    constexpr int kPatternA = 0x4B, kPatternB = 0xB4;
    ASSERT_NO_FATAL_FAILURE(WriteApart(kPatternA, kPatternB));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kSplit && b.Status() == kSplit; }, 90000))
        << a.Status() << " " << b.Status() << Logs();

    const BOOL keep = c.keepLocal ? TRUE : FALSE;
    std::atomic<int> answerA{1};
    std::thread onA([&] { answerA = I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, keep)); });
    if (c.gapMs > 0) {
        onA.join();
        ::usleep(c.gapMs * 1000);
    }
    const int answerB = I(b.service.client.ChooseApplicationSplitSide(b.target, b.app, keep));
    if (onA.joinable()) onA.join();
    const int contradiction = c.keepLocal ? RC_FAILOVER_BOTH_KEEP_OWN : RC_FAILOVER_BOTH_GIVE_UP;
    if (c.gapMs > 0) {
        EXPECT_EQ(answerA.load(), 0) << Logs();
        EXPECT_EQ(answerB, contradiction) << "the later choice sees the earlier one" << Logs();
    } else {
        // Of two choices at once, the one asked second sees the other.
        EXPECT_TRUE(answerA.load() == contradiction || answerB == contradiction)
            << answerA.load() << " " << answerB << Logs();
        for (const int answer : {answerA.load(), answerB}) EXPECT_TRUE(answer == 0 || answer == contradiction) << answer;
    }

    // Longer than a node waits before it follows the other's choice: both
    // stay split over their own data throughout.
    std::set<DWORD> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(a.Status());
        seen.insert(b.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(seen, std::set<DWORD>{kSplit}) << Logs();
    EXPECT_TRUE(RangeHolds(a, kPatternA)) << "A keeps its data";
    EXPECT_TRUE(RangeHolds(b, kPatternB)) << "B keeps its data";
    // Each node shows the choices that stand: a refused one is not kept.
    const ULONG each = c.keepLocal ? 1u : 2u;
    const ULONG standsA = answerA.load() == 0 ? each : 0, standsB = answerB == 0 ? each : 0;
    for (auto [node, own, other] : {std::tuple<Node*, ULONG, ULONG>{&a, standsA, standsB}, {&b, standsB, standsA}}) {
        _ISCSI_APPLICATION read{};
        ASSERT_EQ(I(node->service.client.GetApplicationConfig(node->target, node->app, &read)), 0);
        EXPECT_EQ(read.SplitChoices, own | other << 8) << node->name << Logs();
    }
    // The refused choice asked again is refused again (when both were
    // refused at once, neither stands and a repetition would be taken).
    if (standsA != standsB) {
        Node& refused = standsA == 0 ? a : b;
        EXPECT_EQ(I(refused.service.client.ChooseApplicationSplitSide(refused.target, refused.app, keep)),
                  contradiction);
    }
    const std::string words = ReplicationResultWords(contradiction);
    EXPECT_EQ(words.rfind("the other node chose", 0), 0u) << words;
    EXPECT_NE(Logs().find("stays split: " + words), std::string::npos) << Logs();

    // A consistent choice that keeps A's data: B gives its own up when both
    // kept their own, A keeps its own when both kept the other's.
    Node& changing = c.keepLocal ? b : a;
    ASSERT_EQ(I(changing.service.client.ChooseApplicationSplitSide(changing.target, changing.app, !keep)), 0)
        << Logs();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 180000))
        << a.Status() << " " << b.Status() << Logs();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
    EXPECT_TRUE(RangeHolds(a, kPatternA) && RangeHolds(b, kPatternA)) << "both hold A's data";
}

// Both administrators keep their own node's data, B a moment after A and
// refused; then A's administrator switches to B's data. A refused choice
// stands nowhere (B shows none of its own, A none of B's), no node follows
// the choice B's administrator contradicted, and A's new choice decides,
// but only after the wait in which B's administrator could still object:
// B then follows it, A takes B's copy. Each word the nodes gave was true
// when given: the choice was "waiting for the other node", and no line
// spoke of the other node's choice before anyone chose.
TEST_F(FailoverLinkCut, BothKeepTheirOwnThenOneSwitchesAndTheSwitchDecidesAfterTheWait)
{
    constexpr int kPatternA = 0x2D, kPatternB = 0xD2;
    ASSERT_NO_FATAL_FAILURE(WriteApart(kPatternA, kPatternB));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kSplit && b.Status() == kSplit; }, 90000))
        << a.Status() << " " << b.Status() << Logs();
    // Beyond the wait before a node follows the other, with no choice made.
    ::usleep(4000 * 1000);
    const std::string beforeChoices = Logs();
    EXPECT_EQ(beforeChoices.find("the other node chose"), std::string::npos) << beforeChoices;

    ASSERT_EQ(I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, TRUE)), 0) << Logs();
    EXPECT_NE(a.service.process.Log().find("the administrator chose this node's data; waiting for the other node to "
                                           "agree"),
              std::string::npos)
        << a.service.process.Log();
    ::usleep(100 * 1000);
    EXPECT_EQ(I(b.service.client.ChooseApplicationSplitSide(b.target, b.app, TRUE)), RC_FAILOVER_BOTH_KEEP_OWN)
        << Logs();
    // Longer than the wait: nobody follows the contradicted choice.
    std::set<DWORD> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(a.Status());
        seen.insert(b.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(seen, std::set<DWORD>{kSplit}) << Logs();
    for (auto [node, choices] : {std::pair<Node*, ULONG>{&a, 1u}, {&b, 1u << 8}}) {
        _ISCSI_APPLICATION read{};
        ASSERT_EQ(I(node->service.client.GetApplicationConfig(node->target, node->app, &read)), 0);
        EXPECT_EQ(read.SplitChoices, choices) << node->name << " shows only A's choice" << Logs();
    }

    // A switches to B's data: nothing happens within the wait, then B follows.
    ASSERT_EQ(I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, FALSE)), 0) << Logs();
    const auto switched = std::chrono::steady_clock::now();
    seen.clear();
    while (std::chrono::steady_clock::now() - switched < std::chrono::milliseconds(2000)) {
        seen.insert(a.Status());
        seen.insert(b.Status());
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(seen, std::set<DWORD>{kSplit}) << "resolved within the wait" << Logs();
    EXPECT_TRUE(RangeHolds(a, kPatternA)) << "A keeps its data within the wait";
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 180000))
        << a.Status() << " " << b.Status() << Logs();
    const long long resolvedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched).count();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
    EXPECT_TRUE(RangeHolds(a, kPatternB) && RangeHolds(b, kPatternB)) << "both hold B's data";
    const std::string logB = b.service.process.Log();
    EXPECT_NE(logB.find("the other node chose to keep this node's data; this node follows that choice"),
              std::string::npos)
        << logB;
    EXPECT_NE(logB.find("the other node's choice stood unopposed; this node follows it"), std::string::npos) << logB;
    printf("the pair worked again %lld ms after A's switch\n", resolvedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FailoverSplitChoices,
    testing::Values(ChoiceCase{"BothKeepTheirOwnAtOnce", true, 0}, ChoiceCase{"BothKeepTheirOwn100msApart", true, 100},
                    ChoiceCase{"BothKeepTheirOwn200msApart", true, 200},
                    ChoiceCase{"BothKeepThePartnersAtOnce", false, 0},
                    ChoiceCase{"BothKeepThePartners100msApart", false, 100},
                    ChoiceCase{"BothKeepThePartners200msApart", false, 200}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A split pair's administrator keeps A's data just as B freezes (SIGSTOP):
// the choice asks B's state, and once held A's state lock and its target's
// lock while it waited. A host writes 4 KiB at queue depth 32 to A
// throughout, A's state is read every 100 ms, and another host registers a
// reservation key on A while the choice waits: no write waits over 3.5 s,
// and neither a read nor the registration over 1 s. Once B continues the
// choice stands, B follows it, and the pair works with the images equal.
TEST_F(FailoverLinkCut, AChoiceWaitingOnAFrozenPartnerHoldsNoHostCommandNorStateRead)
{
    constexpr double kLongestWriteSeconds = 3.5;
    constexpr auto kAnswerWithin = std::chrono::seconds(1);
    // The registration goes once the choice has waited this long.
    constexpr auto kRegisterAfter = std::chrono::milliseconds(1500);
    constexpr auto kFrozen = std::chrono::seconds(6);
    constexpr int kRounds = 50, kDepth = kHostDepth, kPauseMs = 150;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    ASSERT_NO_FATAL_FAILURE(WriteApart(0x5A, 0xA5));
    std::set<DWORD> seen;
    ASSERT_TRUE(WaitBoth(kSplit, 90000, &seen)) << a.Status() << " " << b.Status() << Logs();
    iscsi_session registrar;
    ASSERT_EQ(LoginHost(&registrar, a), 0);
    auto host = StartHostWrites(a, 0x61, kRounds, kPauseMs);
    ASSERT_TRUE(WaitFor([&] { return ImageHolds(a, 0, 0x61); }, 30000)) << "the host's writes did not begin" << Logs();
    CRemoteCallClient chooser;
    ASSERT_EQ(I(chooser.ConnectTo("127.0.0.1", a.service.process.managementPort, "root",
                                  a.service.process.password.c_str(), 0)),
              0);
    ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
    const auto frozen = Clock::now();
    Clock::time_point chosenAt;
    auto choice = std::async(std::launch::async, [&] {
        const int answer = I(chooser.ChooseApplicationSplitSide(a.target, a.app, TRUE));
        chosenAt = Clock::now();
        return answer;
    });
    int reads = 0, registered = -1;
    auto longestRead = Clock::duration::zero(), registration = Clock::duration::zero();
    bool choiceWaitedAtRegistration = false;
    while (Clock::now() - frozen < kFrozen) {
        auto began = Clock::now();
        _ISCSI_APPLICATION read{};
        EXPECT_EQ(I(a.service.client.GetApplicationConfig(a.target, a.app, &read)), 0);
        longestRead = std::max(longestRead, Clock::now() - began);
        ++reads;
        if (registered == -1 && Clock::now() - frozen >= kRegisterAfter) {
            choiceWaitedAtRegistration = choice.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
            began = Clock::now();
            registered = RegisterKey(&registrar);
            registration = Clock::now() - began;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool hostStillWriting = host.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    ::kill(b.service.process.pid, SIGCONT);
    const int chosen = choice.get();
    EXPECT_GE(chosenAt - frozen, kAnswerWithin)
        << "the choice answered after " << ms(chosenAt - frozen)
        << " ms: it did not wait on the frozen partner, so nothing was held up to be seen";
    EXPECT_TRUE(choiceWaitedAtRegistration) << "the registration came after the choice had answered";
    EXPECT_TRUE(hostStillWriting) << "the writes were over before the partner continued";
    EXPECT_EQ(chosen, 0) << ResultWords(chosen, ResultContext::Replication) << Logs();

    const RunResult written = host.get();
    EXPECT_EQ(written.status, 0) << written.output << Logs();
    EXPECT_EQ(written.output.find("failed"), std::string::npos) << written.output;
    const std::vector<double> seconds = replication_test::WriteSeconds(written.output);
    EXPECT_EQ(seconds.size(), static_cast<size_t>(kRounds * kDepth)) << "writes left unanswered";
    const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    EXPECT_LE(longest, kLongestWriteSeconds) << "the longest host write waited this long";
    EXPECT_GE(reads, 10);
    EXPECT_LE(longestRead, kAnswerWithin) << "a state read waited " << ms(longestRead) << " ms on the choice";
    EXPECT_EQ(registered, 0) << "the host's registration on A";
    EXPECT_LE(registration, kAnswerWithin) << "the registration waited " << ms(registration) << " ms on the choice";
    iscsi_logout(&registrar);
    iscsi_session_terminate(&registrar);
    printf("the choice answered %lld ms after the freeze; host writes: %zu, longest %.2f s; %d state reads, longest "
           "%lld ms; the registration %lld ms\n",
           ms(chosenAt - frozen), seconds.size(), longest, reads, ms(longestRead), ms(registration));
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 180000))
        << a.Status() << " " << b.Status() << Logs();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
}

struct FaultCase {
    Fault fault;
    bool activeHashesHigher;  // the writer's node A wins or loses a tie-break
};

std::string FaultCaseName(const testing::TestParamInfo<FaultCase>& info)
{
    const Fault fault = info.param.fault;
    const char* name = fault == Fault::PartnerKilled    ? "PartnerKilled"
                       : fault == Fault::PartnerStopped ? "PartnerStopped"
                                                        : "ActiveKilled";
    return std::string(name) + (info.param.activeHashesHigher ? "_ActiveHashesHigher" : "_ActiveHashesLower");
}

class FailoverFault : public FailoverPair, public testing::WithParamInterface<FaultCase> {
protected:
    // The stream lasts about this long at the pair's own rate, well past
    // the fault 2 s in.
    static constexpr long long kStreamMs = 6000;
    // Longer than a replicated write's time-out, so the stop is noticed by it.
    static constexpr int kStopMs = 12000;

    FailoverFault() { aHashesHigher_ = GetParam().activeHashesHigher; }

    // A host's 4 KiB writes of one pattern at queue depth 32.
    static RunResult Bench(Node& node, int count, int pattern, int seconds)
    {
        return RunBounded("qemu-img bench -f raw -t none -w -d 32 -s 4096 -c " + std::to_string(count) +
                              " --pattern=" + std::to_string(pattern) + " " + node.service.process.Url(node.name),
                          seconds);
    }

    std::string Logs() { return a.service.process.Log() + b.service.process.Log(); }

    // Writes enough for kStreamMs, from a short run measured first (the
    // sanitized build writes several times slower than the optimised one).
    static int StreamWrites(Node& node)
    {
        constexpr int kProbe = 2000;
        const auto start = std::chrono::steady_clock::now();
        const RunResult probe = Bench(node, kProbe, 9, 120);
        const long long ms = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(probe.status, 0) << probe.output;
        return static_cast<int>(std::clamp<long long>(kProbe * kStreamMs / ms, kProbe, 1000000));
    }
};

// A qemu-img writer on A; 2 s into its stream B is killed, B is stopped
// for 12 s, or A is killed (the host then writes to B). Once both are back
// the pair says WORKING only with the two images equal.
TEST_P(FailoverFault, HostWritesGoOnAndTheImagesEndEqual)
{
    const Fault fault = GetParam().fault;
    const int writes = StreamWrites(a);
    RunResult first;
    // A killed A leaves its writer retrying: it is bounded to end soon after.
    const int bound = fault == Fault::ActiveKilled ? 8 : 180;
    const auto start = std::chrono::steady_clock::now();
    long long writerMs = 0;
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::thread writer([&] {
        // The stream is sized by a probe; should the machine run faster by
        // then, the stream goes again, so that the fault comes during it.
        do first = Bench(a, writes, 1, bound);
        while (fault != Fault::ActiveKilled && first.status == 0 && elapsedMs() < 2500);
        writerMs = elapsedMs();
    });
    ::usleep(2000 * 1000);
    if (fault == Fault::PartnerKilled) b.service.process.Kill();
    if (fault == Fault::ActiveKilled) a.service.process.Kill();
    auto back = std::chrono::steady_clock::now();
    if (fault == Fault::PartnerStopped) {
        EXPECT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
        ::usleep(kStopMs * 1000);
        ::kill(b.service.process.pid, SIGCONT);
        back = std::chrono::steady_clock::now();
    }
    writer.join();
    RunResult resumed;
    if (fault == Fault::ActiveKilled) {
        resumed = Bench(b, writes / 4, 2, 180);
        EXPECT_EQ(resumed.status, 0) << "the host resumes on B: " << resumed.output << b.service.process.Log();
        ASSERT_NO_FATAL_FAILURE(Restart(a));
    } else {
        EXPECT_EQ(first.status, 0) << "A keeps serving: " << first.output << a.service.process.Log();
        EXPECT_GT(writerMs, 2000) << "the fault came during the stream";
        if (fault == Fault::PartnerKilled) {
            ASSERT_NO_FATAL_FAILURE(Restart(b));
        }
    }
    if (fault != Fault::PartnerStopped) back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
        << a.Status() << " " << b.Status() << Logs();
    const long long catchUpMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << "both WORKING: " << same.output << Logs();
    // The host's writer that must not fail: A's, or B's once A is killed.
    const int hostStatus = fault == Fault::ActiveKilled ? resumed.status : first.status;
    printf("trial: writer on A %lld ms; host writer status %d; catch-up after both were back %lld ms; images %s\n",
           writerMs, hostStatus, catchUpMs, same.status == 0 ? "equal" : "different");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailoverFault,
                         testing::Values(FaultCase{Fault::PartnerKilled, false}, FaultCase{Fault::PartnerKilled, true},
                                         FaultCase{Fault::PartnerStopped, false},
                                         FaultCase{Fault::PartnerStopped, true},
                                         FaultCase{Fault::ActiveKilled, false}, FaultCase{Fault::ActiveKilled, true}),
                         FaultCaseName);

// ---- host writes while the partner does not answer ----

// A frozen partner (SIGSTOP) or a cut link once held a pair's host writes
// over 8 s, and the pair read WORKING all that while; with the link cut a
// write was sometimes never answered until the link returned. A host writes
// 4 KiB at queue depth 32 to A throughout: no write waits over 3.5 s and
// none stays unanswered, A reads FAILOVERING within 4 s of the fault, and
// once the partner continues (the link is back) the images end equal. A
// link that drops its packets without a reset (LinkSilent) is kept silent
// longer than any partner command's time-out.
enum class Silence { PartnerFrozen, LinkCut, LinkSilent };

// A fault of the partner's, named, and how long it lasts.
template <class Kind>
struct SpellCase {
    const char* name;
    Kind kind;
    int seconds;
};

template <class Kind>
void PrintTo(const SpellCase<Kind>& c, std::ostream* out)
{
    *out << c.name;
}
template <class Kind>
std::string SpellCaseName(const testing::TestParamInfo<SpellCase<Kind>>& info)
{
    return info.param.name;
}

using SilenceCase = SpellCase<Silence>;

class SilentPartner : public FailoverLinkCut, public testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentPartner, AnswersEveryHostWriteWithinTheFailoverWait)
{
    constexpr double kLongestWriteSeconds = 3.5;
    constexpr auto kFailoveringWithin = std::chrono::seconds(4);
    const auto silentFor = std::chrono::seconds(GetParam().seconds);
    // The host writes until about when the partner answers again (rounds
    // further apart for a longer silence: qemu-io's command stays short).
    constexpr int kRounds = 50, kDepth = kHostDepth;
    const int kPauseMs = 25 * GetParam().seconds;
    const bool frozen = GetParam().kind == Silence::PartnerFrozen;
    auto host = StartHostWrites(a, 0x61, kRounds, kPauseMs);
    ASSERT_TRUE(WaitFor([&] { return ImageHolds(b, 0, 0x61); }, 30000)) << "no write reached the partner" << Logs();
    if (frozen)
        ASSERT_EQ(::kill(b.service.process.pid, SIGSTOP), 0);
    else if (GetParam().kind == Silence::LinkSilent)
        SilenceLinks();
    else
        CutLinks();
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_EQ(host.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the writes were over before the partner fell silent";
    const bool failovering = WaitFor([&] { return a.Status() == kFailovering; }, 10000);
    const auto failoveringAfter = std::chrono::steady_clock::now() - silent;
    std::this_thread::sleep_until(silent + silentFor);
    if (frozen)
        ::kill(b.service.process.pid, SIGCONT);
    else
        JoinLinks();
    const long long failoveringMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(failoveringAfter).count();
    EXPECT_TRUE(failovering) << "A did not read FAILOVERING while its partner was silent";
    EXPECT_LE(failoveringAfter, kFailoveringWithin) << "FAILOVERING only after this many ms: " << failoveringMs;

    const RunResult written = host.get();
    EXPECT_EQ(written.status, 0) << written.output << Logs();
    EXPECT_EQ(written.output.find("failed"), std::string::npos) << written.output;
    const std::vector<double> seconds = replication_test::WriteSeconds(written.output);
    EXPECT_EQ(seconds.size(), static_cast<size_t>(kRounds * kDepth)) << "writes left unanswered";
    const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    EXPECT_LE(longest, kLongestWriteSeconds) << "the longest host write waited this long";
    printf("host writes: %zu, longest %.2f s; FAILOVERING %lld ms after the partner fell silent\n", seconds.size(),
           longest, failoveringMs);
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
        << a.Status() << " " << b.Status() << Logs();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output << Logs();
}

INSTANTIATE_TEST_SUITE_P(Pair, SilentPartner,
                         testing::Values(SilenceCase{"PartnerFrozen", Silence::PartnerFrozen, 6},
                                         SilenceCase{"LinkCut", Silence::LinkCut, 6},
                                         SilenceCase{"LinkSilent", Silence::LinkSilent, 15}),
                         SpellCaseName<Silence>);

// A partner that wakes now and then: B frozen 3.2 s and let run 0.1 s, again
// and again for 30 s, while hosts write 4 KiB at queue depth 32 to A. Each
// moment's answer once reset the clock by which A judged B silent, and a
// recovery write then waited its own full time-out: host writes took up to
// 6.6 s. No host write may wait longer than the pair's promise
// (PARTNER_ANSWER_WAIT_MS), give or take the measuring slack below; once B
// runs again the pair works and the images end equal.
TEST_F(FailoverPair, APartnerThatWakesNowAndThenHoldsNoHostWriteOverThePromise)
{
    constexpr auto kFrozen = std::chrono::milliseconds(3200), kRunning = std::chrono::milliseconds(100);
    constexpr auto kCycling = std::chrono::seconds(30);
    // qemu-io times each write from its own submission: its scheduling, the
    // loopback's and the sanitizer's on a busy two-core machine come on top
    // of the server's answer.
    constexpr double kMeasuringSlack = 0.3;
    const double bound = PARTNER_ANSWER_WAIT_MS / 1000.0 + kMeasuringSlack;
    constexpr int kSessions = 2, kRounds = 10, kPauseMs = 50;

    std::atomic<bool> writing{true};
    std::vector<RunResult> runs[kSessions];
    std::vector<std::thread> writers;
    for (int s = 0; s < kSessions; ++s)
        writers.emplace_back([&, s] {
            while (writing) runs[s].push_back(HostWrites(a, 0x51 + s, kRounds, kPauseMs, s * (kDiskBytes / 2)));
        });
    ASSERT_TRUE(WaitFor([&] { return ImageHolds(b, 0, 0x51); }, 30000)) << "no write reached the partner";
    const pid_t partner = b.service.process.pid;
    int cycles = 0;
    std::string signalFailure;
    for (const auto end = std::chrono::steady_clock::now() + kCycling; std::chrono::steady_clock::now() < end;
         ++cycles) {
        if (::kill(partner, SIGSTOP) != 0) {
            signalFailure = "could not stop the partner: " + std::string(strerror(errno));
            break;
        }
        std::this_thread::sleep_for(kFrozen);
        if (::kill(partner, SIGCONT) != 0) {
            signalFailure = "could not let the partner run: " + std::string(strerror(errno));
            break;
        }
        std::this_thread::sleep_for(kRunning);
    }
    ::kill(partner, SIGCONT);
    writing = false;
    for (std::thread& writer : writers) writer.join();
    ASSERT_TRUE(signalFailure.empty()) << signalFailure;

    size_t writes = 0, over = 0;
    double longest = 0;
    for (const std::vector<RunResult>& session : runs)
        for (const RunResult& run : session) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
            const std::vector<double> seconds = replication_test::WriteSeconds(run.output);
            EXPECT_EQ(seconds.size(), static_cast<size_t>(kRounds * kHostDepth)) << "writes left unanswered";
            writes += seconds.size();
            for (double s : seconds) {
                longest = std::max(longest, s);
                over += s > PARTNER_ANSWER_WAIT_MS / 1000.0 ? 1 : 0;
            }
        }
    const std::string log = a.service.process.Log();
    printf("%d cycles; host writes: %zu, over %.1f s: %zu, longest %.2f s; A's recovery began %zu times, its "
           "recovery writes failed %zu times\n",
           cycles, writes, PARTNER_ANSWER_WAIT_MS / 1000.0, over, longest, Count(log, "dirty queue commit start"),
           Count(log, "recovery write failed"));
    EXPECT_LE(longest, bound) << "the longest host write waited this long" << a.service.process.Log();
    ASSERT_TRUE(WaitFor([&] { return a.Status() == kWorking && b.Status() == kWorking; }, 120000))
        << a.Status() << " " << b.Status() << a.service.process.Log() << b.service.process.Log();
    EXPECT_TRUE(WaitFor([&] { return Compare().status == 0; }, 30000)) << Compare().output;
}

// Hosts on both nodes write 4 KiB at queue depth 32 (two sessions each)
// while the link between the nodes drops every packet without a reset for
// longer than any partner command's time-out: no host write on either node
// waits over 3.5 s or stays unanswered, and both read FAILOVERING within
// 4 s. Once the link is back, both took writes apart: the pair splits, the
// administrator keeps A's data, and the pair works with equal images.
TEST_F(FailoverLinkCut, HostsOnBothNodesAreAnsweredWhileTheLinkIsSilent)
{
    constexpr double kLongestWriteSeconds = 3.5;
    constexpr auto kFailoveringWithin = std::chrono::seconds(4);
    constexpr auto kSilent = std::chrono::seconds(12);
    constexpr int kSessions = 2, kRounds = 50, kPauseMs = 300;
    std::vector<Writer> writers;
    for (int i = 0; i < 2 * kSessions; ++i)
        writers.push_back({i < kSessions ? &a : &b, 0x41 + i, i * (kDiskBytes / 4), {}});
    for (Writer& w : writers) w.run = StartHostWrites(*w.node, w.pattern, kRounds, kPauseMs, w.first);
    // Each node's first writes reached the other.
    ASSERT_TRUE(WaitFor([&] { return ImageHolds(b, writers[0].first, 0x41) &&
                                     ImageHolds(a, writers[kSessions].first, 0x41 + kSessions); },
                        30000))
        << "no write reached the partner" << Logs();
    SilenceLinks();
    const auto silent = std::chrono::steady_clock::now();
    for (Writer& w : writers)
        ASSERT_EQ(w.run.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the writes were over before the link fell silent";
    std::chrono::steady_clock::duration failoveringAfter[2] = {};
    const bool failovering = WaitFor(
        [&] {
            for (int n = 0; n < 2; ++n)
                if (failoveringAfter[n] == std::chrono::steady_clock::duration{} &&
                    (n == 0 ? a : b).Status() == kFailovering)
                    failoveringAfter[n] = std::chrono::steady_clock::now() - silent;
            return failoveringAfter[0] != std::chrono::steady_clock::duration{} &&
                   failoveringAfter[1] != std::chrono::steady_clock::duration{};
        },
        10000);
    std::this_thread::sleep_until(silent + kSilent);
    JoinLinks();
    EXPECT_TRUE(failovering) << "both nodes did not read FAILOVERING while the link was silent";
    for (int n = 0; n < 2; ++n)
        EXPECT_LE(failoveringAfter[n], kFailoveringWithin)
            << (n == 0 ? "A" : "B") << " read FAILOVERING only after this many ms: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(failoveringAfter[n]).count();

    for (Writer& w : writers)
        EXPECT_LE(ExpectAnswered(w, kRounds), kLongestWriteSeconds)
            << (w.node == &a ? "A" : "B") << ": the longest host write waited this long";
    printf("FAILOVERING %lld ms (A) and %lld ms (B) after the link fell silent\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(failoveringAfter[0]).count()),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(failoveringAfter[1]).count()));
    std::set<DWORD> seen;
    ASSERT_TRUE(WaitBoth(kSplit, 90000, &seen)) << a.Status() << " " << b.Status() << Logs();
    ASSERT_EQ(I(a.service.client.ChooseApplicationSplitSide(a.target, a.app, TRUE)), 0) << Logs();
    ASSERT_TRUE(WaitBoth(kWorking, 180000, &seen, true)) << a.Status() << " " << b.Status() << Logs();
}

// ---- writes held in a link that fell silent ----

// Hosts on both nodes hammer the same few 64 KiB chunks with a new pattern
// for every write while the link between the nodes drops every packet
// without a reset (or is cut) for longer than any partner command's
// time-out. The writes A had already sent into a silent link wait there;
// B, which served alone meanwhile, must never apply them once the link is
// back. The pair splits, the administrator keeps B's data, and both images
// end equal to what B held when its hosts stopped, now and 3 s later.
enum class LinkFault { Silent, Cut };

struct LinkFaultCase {
    const char* name;
    LinkFault fault;
};

void PrintTo(const LinkFaultCase& c, std::ostream* out) { *out << c.name; }

class StaleWritesOverASplit : public FailoverLinkCut, public testing::WithParamInterface<LinkFaultCase> {};

TEST_P(StaleWritesOverASplit, WritesSentBeforeTheLinkFellNeverLandOnTheSideThatIsKept)
{
    constexpr int kWritersPerNode = 2;
    constexpr auto kApart = std::chrono::seconds(12);
    const int trials = replication_test::Setting("FAILOVER_STALE_TRIALS", 1);
    // The new pair's first synchronisation has ended: while it runs, the
    // node it copies to stands by and refuses its hosts' writes.
    for (Node* node : {&a, &b}) {
        DWORD param = 0;
        const DWORD run = RunEnd(*node, &param);
        ASSERT_NE(run, 1u) << node->name << " is still synchronising" << Logs();
        ASSERT_NE(run, 2u) << node->name << " is still synchronising" << Logs();
    }
    int differed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::set<DWORD> seen;
        ASSERT_TRUE(WaitBoth(kWorking, 60000, &seen)) << a.Status() << " " << b.Status() << Logs();
        const std::string stop = a.service.process.dir.file("split-stop" + std::to_string(trial));
        std::vector<std::thread> writers;
        std::vector<RunResult> written(2 * kWritersPerNode);
        // Writer numbers pick the chunks and patterns: A's and B's share the chunks.
        for (int w = 0; w < 2 * kWritersPerNode; ++w) {
            Node& node = w < kWritersPerNode ? a : b;
            const std::string script = node.service.process.dir.file("split-writer" + std::to_string(w) + ".sh");
            replication_test::WriteSmallRegionWriter(script, w, node.service.process.Url(node.name), stop);
            writers.emplace_back([&written, w, script] { written[w] = RunBounded("sh '" + script + "'", 120); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (GetParam().fault == LinkFault::Silent)
            SilenceLinks();
        else
            CutLinks();
        const auto apart = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] { return a.Status() == kFailovering && b.Status() == kFailovering; }, 30000))
            << a.Status() << " " << b.Status() << Logs();
        std::this_thread::sleep_until(apart + kApart);
        std::ofstream(stop).put('x');
        for (std::thread& writer : writers) writer.join();
        for (const RunResult& w : written) EXPECT_EQ(w.status, 0) << w.output;
        // What B holds once its hosts stopped is the data that must stay.
        const std::string kept = b.service.process.dir.file("kept" + std::to_string(trial) + ".raw");
        const RunResult copied = RunBounded("cp '" + b.Image() + "' '" + kept + "'", 60);
        ASSERT_EQ(copied.status, 0) << copied.output;
        JoinLinks();

        ASSERT_TRUE(WaitBoth(kSplit, 90000, &seen)) << a.Status() << " " << b.Status() << Logs();
        ASSERT_EQ(I(b.service.client.ChooseApplicationSplitSide(b.target, b.app, TRUE)), 0) << Logs();
        ASSERT_TRUE(WaitBoth(kWorking, 180000, &seen, true)) << a.Status() << " " << b.Status() << Logs();
        auto keptOn = [&](const Node& node) {
            return RunBounded("cmp '" + kept + "' '" + node.Image() + "'", 60).status == 0;
        };
        bool same = Compare().status == 0 && keptOn(b) && keptOn(a);
        // Equal now, and still equal a while later.
        if (same) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            same = Compare().status == 0 && keptOn(b) && keptOn(a);
        }
        if (!same) ++differed;
        EXPECT_TRUE(same) << "B's data against what B held: " << replication_test::DifferingBlocks(kept, b.Image())
                          << "; A against B: " << replication_test::DifferingBlocks(a.Image(), b.Image()) << Logs();
        if (!same) break;
    }
    printf("trials whose images differed from B's data: %d of %d\n", differed, trials);
}

INSTANTIATE_TEST_SUITE_P(Link, StaleWritesOverASplit,
                         testing::Values(LinkFaultCase{"Silent", LinkFault::Silent},
                                         LinkFaultCase{"Cut", LinkFault::Cut}),
                         [](const testing::TestParamInfo<LinkFaultCase>& info) { return std::string(info.param.name); });

}  // namespace

// ---- a slow partner ----

// A partner that answers within the silence wait, however slowly, is slow,
// not lost: a link holding every byte 600 ms of every 750 ms, or each byte
// 1 s, once split a pair whose hosts wrote to both nodes (a 250 ms state
// check cut the session its writes were out on, and a node serving alone
// then ended the partner's sessions quiet for 500 ms); a partner process
// that got a small share of a processor did the same. With hosts writing
// to both nodes throughout, neither node reads anything but WORKING, no
// write is kept aside ("did not take") and no partner session is ended,
// every host write is answered (through a link that delays each byte,
// within two round trips), and the images end equal.
enum class Slowness { HeldBursts, SteadyDelay, Throttled };

using SlowCase = SpellCase<Slowness>;

class SlowPartner : public FailoverLinkCut, public testing::WithParamInterface<SlowCase> {
protected:
    // B runs kRunMs of every kCycleMs (stopped with SIGSTOP the rest), a
    // small share of one processor, until stop; false (with words) when a
    // signal could not be sent.
    bool Throttle(const std::atomic<bool>& stop, std::string* failure)
    {
        constexpr int kRunMs = 30, kCycleMs = 600;
        const pid_t pid = b.service.process.pid;
        while (!stop) {
            if (::kill(pid, SIGSTOP) != 0) {
                *failure = "could not stop the partner process to throttle it: " + std::string(strerror(errno));
                return false;
            }
            ::usleep((kCycleMs - kRunMs) * 1000);
            if (::kill(pid, SIGCONT) != 0) {
                *failure = "could not let the throttled partner process run: " + std::string(strerror(errno));
                return false;
            }
            ::usleep(kRunMs * 1000);
        }
        return true;
    }
};

TEST_P(SlowPartner, NeitherSplitsNorFailsOverAndTheImagesEndEqual)
{
    const SlowCase& slow = GetParam();
    constexpr int kDelayMs = 1000;
    // Each node's host writes throughout the slow spell and a little past it.
    constexpr int kPauseMs = 1000;
    const int rounds = slow.seconds + 5;
    std::vector<Writer> writers;
    writers.push_back({&a, 0x31, 0, {}});
    writers.push_back({&b, 0x32, kDiskBytes / 2, {}});
    for (Writer& w : writers) w.run = StartHostWrites(*w.node, w.pattern, rounds, kPauseMs, w.first);
    ASSERT_TRUE(WaitFor([&] { return ImageHolds(b, 0, 0x31) && ImageHolds(a, kDiskBytes / 2, 0x32); }, 30000))
        << "no write reached the partner" << Logs();
    // A change to FAILOVERING between two readings is logged.
    constexpr const char* kServesAlone = "changed to synchronizing state";
    const size_t servedAlone = Count(Logs(), kServesAlone);

    std::atomic<bool> stopThrottle{false};
    std::string throttleFailure;
    std::thread throttle;
    if (slow.kind == Slowness::HeldBursts) {
        toA_->HoldEvery(600, 750);
        toB_->HoldEvery(600, 750);
    } else if (slow.kind == Slowness::SteadyDelay) {
        toA_->DelayEach(kDelayMs);
        toB_->DelayEach(kDelayMs);
    } else {
        throttle = std::thread([&] { Throttle(stopThrottle, &throttleFailure); });
    }
    // Every state either node reads while the partner is slow, and a while after.
    std::set<DWORD> seenA, seenB;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(slow.seconds);
    while (std::chrono::steady_clock::now() < end) {
        seenA.insert(a.Status());
        seenB.insert(b.Status());
        ::usleep(200 * 1000);
    }
    toA_->Unslow();
    toB_->Unslow();
    stopThrottle = true;
    if (throttle.joinable()) throttle.join();
    ::kill(b.service.process.pid, SIGCONT);
    ASSERT_TRUE(throttleFailure.empty()) << throttleFailure;

    // A link that delays each byte kDelayMs each way: a host write waits
    // for its own round trip and at most one state check's (it once waited
    // for a check's, then another's, then its own). The slack is the test's
    // own: a host connection's queue of 32 on a busy two-core machine, and
    // the forwarder's polling.
    constexpr double kRoundTrip = 2 * kDelayMs / 1000.0, kSlack = 1.0;
    for (Writer& w : writers) {
        const double longest = ExpectAnswered(w, rounds);
        if (slow.kind == Slowness::SteadyDelay) {
            EXPECT_LE(longest, 2 * kRoundTrip + kSlack) << "a host write on a partner slow by " << kRoundTrip
                                                    << " s a round trip waited this long";
        }
    }
    seenA.insert(a.Status());
    seenB.insert(b.Status());
    EXPECT_EQ(seenA, std::set<DWORD>{kWorking}) << "A read other states than WORKING" << Logs();
    EXPECT_EQ(seenB, std::set<DWORD>{kWorking}) << "B read other states than WORKING" << Logs();
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, kServesAlone), servedAlone) << "a node served alone for a while" << logs;
    EXPECT_EQ(logs.find("did not take"), std::string::npos) << "a write was kept aside" << logs;
    EXPECT_EQ(logs.find("brought nothing for"), std::string::npos) << "a partner session was ended" << logs;
    EXPECT_EQ(logs.find("could not reach each other"), std::string::npos) << "a split was recorded" << logs;
    // The last writes settle on both nodes.
    EXPECT_TRUE(WaitFor([&] { return Compare().status == 0; }, 30000)) << Compare().output << Logs();
}

INSTANTIATE_TEST_SUITE_P(Pair, SlowPartner,
                         testing::Values(SlowCase{"HeldBursts", Slowness::HeldBursts, 20},
                                         SlowCase{"SteadyDelay", Slowness::SteadyDelay, 20},
                                         SlowCase{"Throttled", Slowness::Throttled, 30}),
                         SpellCaseName<Slowness>);
