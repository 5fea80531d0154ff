// Replication through the loss of a side: two targetd processes on
// loopback, host writes through qemu-io, the partner killed (-9) or stopped
// (SIGSTOP) during the writes, the source itself killed during asynchronous
// replication. Every host write succeeds, the application says it is
// degraded and how much it still has to copy, and once the pair settles the
// two images are equal (cmp) without a full synchronisation; a frozen
// partner holds no host write long and is never read as WORKING; a full
// copy to a partner whose disk is full backs off and goes on once there is
// room. Alert mails reach an aiosmtpd sink once each way. A copy asked
// while the mirror moves away from a frozen partner answers at once.
//
// Writes a frozen partner still held from before its connections were cut
// never land over the newer data the source copies once it is back.
//
// REPLICATION_TRIALS (default 1) repeats each trial; REPLICATION_STALL_SECONDS
// (default 6) is how long a stopped partner stays stopped;
// REPLICATION_STALE_TRIALS (default 2) repeats the trial of held writes.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "link_cutter.h"
#include "replication_services.h"
#include "support/smtp_sink.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::Count;
using replication_test::HaveTools;
using replication_test::I;
using replication_test::MirrorTo;
using replication_test::Service;
using replication_test::Setting;
using replication_test::WriteSeconds;
using targetd_test::WaitFor;

constexpr long long kDiskBytes = 32ll * 1024 * 1024;
constexpr const char* kLocalName = "iqn.2026-01.test.outage:local";
constexpr const char* kPartnerName = "iqn.2026-01.test.outage:partner";
constexpr ULONG kWorking = 3;
constexpr ULONG kDegraded = 5;
// The journal bound the asynchronous trials run with, in MiB.
constexpr int kJournalBoundMiB = 2;

int Trials() { return Setting("REPLICATION_TRIALS", 1); }

// The target on a third server that a mirror moves to.
constexpr const char* kNewName = "iqn.2026-01.test.outage:new";

void StartMoveTarget(Service& other)
{
    other.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(other.Start());
    ASSERT_NE(other.AddFileTarget(kNewName, kDiskBytes), 0u) << other.process.Log();
}

// The mirror's parameters moved to the target `name`, on the partner's
// iSCSI port `port` (0: the same partner).
_ISCSI_APPLICATION MovedTo(_ISCSI_APPLICATION app, const char* name, int port = 0)
{
    snprintf(app.Params.MirrorDrive.iSCSI.TargetName, sizeof app.Params.MirrorDrive.iSCSI.TargetName, "%s", name);
    if (port != 0) app.Params.MirrorDrive.iSCSI.Port = port;
    return app;
}

class ReplicationOutage : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        // The processes take the journal bound from the environment.
        setenv("QUARVELL_REPLICATION_JOURNAL_MB", std::to_string(kJournalBoundMiB).c_str(), 1);
        local.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        partner.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_NO_FATAL_FAILURE(local.Start());
        target = local.AddFileTarget(kLocalName, kDiskBytes);
        partner.AddFileTarget(kPartnerName, kDiskBytes);
    }

    void TearDown() override
    {
        if (partner.process.pid > 0) ::kill(partner.process.pid, SIGCONT);
        unsetenv("QUARVELL_REPLICATION_JOURNAL_MB");
    }

    void Create(_ISCSI_APPLICATION app)
    {
        ASSERT_EQ(I(local.client.CheckApplicationCreate(kLocalName, &app)), 0) << local.process.Log();
        ASSERT_EQ(I(local.client.CreateApplication(&handle, kLocalName, &app)), 0) << local.process.Log();
    }

    // The local service again after a kill, with its target and application.
    void RestartLocal()
    {
        local.process.Kill();
        ASSERT_NO_FATAL_FAILURE(local.Start());
        target = handle = 0;
        ASSERT_EQ(I(local.client.FindNextTarget(0, &target)), 0);
        ASSERT_EQ(I(local.client.FindNextApplication(target, 0, &handle)), 0);
        ASSERT_NE(handle, 0u) << local.process.Log();
    }

    _ISCSI_APPLICATION State()
    {
        _ISCSI_APPLICATION record{};
        EXPECT_EQ(I(local.client.GetApplicationConfig(target, handle, &record)), 0);
        return record;
    }

    bool WaitState(ULONG status, int ms)
    {
        return WaitFor([&] { return State().Status == status; }, ms);
    }

    // qemu-io writes of 64 KiB with the byte pattern, count of them spread
    // over the disk from the first offset, pauseMs apart; its output, and
    // whether every write was taken.
    static std::string WriteCommands(int pattern, int count, long long first, int pauseMs = 0)
    {
        std::string commands;
        for (int i = 0; i < count; ++i) {
            const long long at = (first + i * 192ll * 1024) % (kDiskBytes - 65536);
            commands += " -c 'write -P " + std::to_string(pattern) + " " + std::to_string(at / 512 * 512) + " 64k'";
            if (pauseMs > 0) commands += " -c 'sleep " + std::to_string(pauseMs) + "'";
        }
        return commands;
    }

    RunResult Write(int pattern, int count, long long first, int seconds = 300, int pauseMs = 0)
    {
        return RunBounded(
            "qemu-io -f raw" + WriteCommands(pattern, count, first, pauseMs) + " " + local.process.Url(kLocalName),
            seconds);
    }

    // qemu-img bench's writes through one session: count of them, size
    // bytes each, step bytes apart from first (wrapping at the disk's end),
    // depth of them in flight at once, filled with the pattern.
    RunResult Bench(int pattern, int count, long long size, long long step, long long first, int depth,
                    int seconds = 300)
    {
        return RunBounded("qemu-img bench -f raw -w -c " + std::to_string(count) + " -d " + std::to_string(depth) +
                              " -s " + std::to_string(size) + " -S " + std::to_string(step) + " -o " +
                              std::to_string(first) + " --pattern=" + std::to_string(pattern) + " " +
                              local.process.Url(kLocalName),
                          seconds);
    }

    // A write stream during which event() happens, after a short start. A
    // stream whose target is killed is ended by its bound (qemu-io would
    // wait for the target to return).
    RunResult WriteDuring(int pattern, const std::function<void()>& event, int count = 160, int seconds = 300)
    {
        auto stream = std::async(std::launch::async, [&] { return Write(pattern, count, pattern * 4096ll, seconds); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        event();
        return stream.get();
    }

    static void ExpectEveryWriteTaken(const RunResult& written, const std::string& log)
    {
        EXPECT_EQ(written.status, 0) << written.output << log;
        EXPECT_EQ(written.output.find("failed"), std::string::npos) << written.output;
    }

    // Waits (bounded) until the partner's image holds the pattern at the
    // byte at: the hosts' writes reach it. A partner stopped before the
    // mirror's first host write holds that write far longer than the
    // DEGRADED wait, a fault of its own: the cases about writes in flight
    // stop it once writes are flowing.
    bool PartnerHolds(long long at, int pattern)
    {
        return WaitFor(
            [&] {
                std::ifstream image(partner.Image(kPartnerName), std::ios::binary);
                image.seekg(at);
                return image.get() == pattern;
            },
            30000);
    }

    // cmp of the two images; when they differ, the output also says which
    // 64 KiB chunks differ and what each side holds at the first byte of each.
    RunResult Compare()
    {
        const std::string images = "'" + local.Image(kLocalName) + "' '" + partner.Image(kPartnerName) + "'";
        RunResult same = RunBounded("cmp " + images, 60);
        if (same.status != 0)
            same.output += RunBounded("cmp -l " + images + " | awk '{c=int(($1-1)/65536); if (!(c in n)) "
                                      "{o[++k]=c; f[c]=$2\" \"$3} n[c]++} END {for (i=1;i<=k&&i<=20;i++) "
                                      "print \"chunk\", o[i], n[o[i]], \"bytes differ, first local/partner (octal)\", "
                                      "f[o[i]]; print k, \"chunks differ\"}'",
                                      60)
                               .output;
        return same;
    }

    // The replication devices' own files under the local service's folder.
    std::string DeviceFiles()
    {
        return RunBounded("find '" + local.process.dir.path() + "' -name 'mirror-*.ranges' -o -name 'deferred-*'", 30)
            .output;
    }

    void ExpectNoFullSynchronisation()
    {
        DWORD sync = 9, param = 0;
        ASSERT_EQ(I(local.client.GetApplicationSyncStatus(target, handle, &sync, &param)), 0);
        EXPECT_EQ(sync, 0u) << "no full synchronisation ran";
    }

    Service local;
    Service partner;
    MHANDLE target = 0;
    MHANDLE handle = 0;
};

// The bytes the last catch-up of the mirror reports as copied.
long long CopiedBytes(const std::string& log)
{
    static const std::regex line("is synchronous again: ([0-9]+) bytes copied");
    long long last = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        last = std::stoll((*it)[1].str());
    return last;
}

// What the last copy of an asynchronous replication's ranges reports: the
// bytes copied and the bytes of journal records it made needless.
struct RangeCopy {
    long long copied = -1;
    long long unsent = -1;
};

RangeCopy LastRangeCopy(const std::string& log)
{
    static const std::regex line("ranges are on the partner \\(([0-9]+) bytes copied; ([0-9]+) bytes of journal");
    RangeCopy last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        last = {std::stoll((*it)[1].str()), std::stoll((*it)[2].str())};
    return last;
}

TEST_F(ReplicationOutage, MirrorOutlivesAKilledPartnerAndItsOwnKillAndCatchesUpWithoutAFullCopy)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    test_support::SmtpSink sink(local.process.dir.file("sink.out"));
    ASSERT_TRUE(sink.WaitAccepting(15000)) << sink.Output();
    const uint16_t smtpPort = sink.Port();
    ASSERT_NO_FATAL_FAILURE(local.MailTo(smtpPort));
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;

    ExpectEveryWriteTaken(WriteDuring(0x11, [&] { partner.process.Kill(); }), local.process.Log());
    ExpectEveryWriteTaken(Write(0x22, 40, 7 << 20), local.process.Log());
    _ISCSI_APPLICATION state = State();
    EXPECT_EQ(state.Status, kDegraded);
    EXPECT_GT(state.PendingKiB, 0u) << "the writes the partner lacks are counted";

    // The node itself dies while degraded; what it recorded is still there.
    ASSERT_NO_FATAL_FAILURE(RestartLocal());
    ExpectEveryWriteTaken(Write(0x33, 20, 3 << 20), local.process.Log());
    state = State();
    EXPECT_EQ(state.Status, kDegraded);
    EXPECT_GT(state.PendingKiB, 0u);

    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    EXPECT_EQ(State().PendingKiB, 0u);
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    ExpectNoFullSynchronisation();
    // The state says WORKING once nothing is recorded; the line follows the
    // record's flush to the disk.
    long long copied = -1;
    WaitFor([&] { return (copied = CopiedBytes(local.process.Log())) >= 0; }, 30000);
    EXPECT_GT(copied, 0) << local.process.Log();
    EXPECT_LT(copied, kDiskBytes) << "only the recorded chunks were copied";
    // The lines say what the partner's code means and how long the copy
    // took to the millisecond (a quick one is not "0 seconds").
    const std::string log = local.process.Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("does not take writes \\(error -?[0-9]+: [a-z][^)]")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("recorded\\) in [0-9]+\\.[0-9]{3} seconds, without"))) << log;

    // Mails leave in order: once the marker is in, a second alert would be.
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("mirror synchronous again") != std::string::npos; }, 60000))
        << sink.Output() << local.process.Log();
    ASSERT_EQ(I(local.client.SmtpSentNotifyMail("Closing marker", "after the alerts")), 0);
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("Subject: Closing marker") != std::string::npos; }, 60000));
    const std::string mail = sink.Output();
    EXPECT_EQ(Count(mail, "Subject: Quarvell X Alert: mirror degraded"), 1u) << mail;
    EXPECT_EQ(Count(mail, "Subject: Quarvell X: mirror synchronous again"), 1u) << mail;
    EXPECT_NE(mail.find("Target IQN: " + std::string(kLocalName)), std::string::npos) << mail;
}

TEST_F(ReplicationOutage, MirrorPartnerKilledOrStoppedDuringWritesEndsEqual)
{
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    const int stall = Setting("REPLICATION_STALL_SECONDS", 6);
    for (int trial = 0; trial < Trials(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A partner stopped longer than a host write waits for it, while the
        // stream is still writing.
        ExpectEveryWriteTaken(WriteDuring(0x40 + trial, [&] { ::kill(partner.process.pid, SIGSTOP); }, 640),
                              local.process.Log());
        std::this_thread::sleep_for(std::chrono::seconds(stall));
        EXPECT_EQ(State().Status, kDegraded);
        ::kill(partner.process.pid, SIGCONT);
        ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
        RunResult same = Compare();
        EXPECT_EQ(same.status, 0) << "after a stall: " << same.output << local.process.Log() << partner.process.Log();

        ExpectEveryWriteTaken(WriteDuring(0x80 + trial, [&] { partner.process.Kill(); }), local.process.Log());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
        same = Compare();
        EXPECT_EQ(same.status, 0) << "after a kill: " << same.output << local.process.Log() << partner.process.Log();
    }
    ExpectNoFullSynchronisation();

    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    EXPECT_TRUE(WaitFor([&] { return DeviceFiles().empty(); }, 30000)) << DeviceFiles();
}

// Several sessions keep many writes in flight at once, each 64 KiB write
// overlapping the fifteen before it in its own session and the other
// sessions' writes of the same blocks: whatever order the two sides took
// them in, they end equal, without a full synchronisation.
TEST_F(ReplicationOutage, MirrorManyOverlappingWritesInFlightFromSeveralSessionsEndEqual)
{
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    constexpr int kSessions = 4;
    std::vector<std::future<RunResult>> hosts;
    for (int host = 0; host < kSessions; ++host)
        hosts.push_back(std::async(std::launch::async, [this, host] {
            return Bench(0x31 + host, 2000, 65536, 4096, host * 4096ll, 32);
        }));
    for (std::future<RunResult>& host : hosts) ExpectEveryWriteTaken(host.get(), local.process.Log());
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    ExpectNoFullSynchronisation();
}

// A partner frozen (SIGSTOP) with many writes in flight on several
// sessions: every host write is answered while it stays frozen (those out
// on it end once the mirror says DEGRADED, the later ones are only
// recorded), and once it continues the images end equal.
TEST_F(ReplicationOutage, MirrorPartnerFrozenWithWritesInFlightAnswersThemAllAndEndsEqual)
{
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    // Long past the DEGRADED wait (3 s) and what the writes left take: 9 s
    // alone, 77 s once among the whole suite's first cases under ASan.
    constexpr auto kFrozen = std::chrono::seconds(150);
    std::vector<std::future<RunResult>> hosts;
    for (int host = 0; host < 2; ++host)
        hosts.push_back(std::async(std::launch::async, [this, host] {
            return Bench(0x41 + host, 200000, 4096, 4096, host * 16ll * 1024 * 1024, 32);
        }));
    ASSERT_TRUE(PartnerHolds(0, 0x41)) << "no write reached the partner";
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_EQ(hosts[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the writes were over before the partner froze";
    for (std::future<RunResult>& host : hosts) {
        EXPECT_EQ(host.wait_until(frozen + kFrozen), std::future_status::ready)
            << "a host write waits for the frozen partner";
        ExpectEveryWriteTaken(host.get(), local.process.Log());
    }
    EXPECT_EQ(State().Status, kDegraded);
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    ExpectNoFullSynchronisation();
}

// The source killed (-9) with many writes in flight: once it is back and
// has caught up, the images are equal, and the writes answered before the
// ones in flight are there.
TEST_F(ReplicationOutage, MirrorSourceKilledWithWritesInFlightLosesNoAnsweredWrite)
{
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    constexpr long long kAnswered = 8ll << 20;
    ExpectEveryWriteTaken(Bench(0x51, static_cast<int>(kAnswered / 65536), 65536, 65536, 0, 32),
                          local.process.Log());
    // The rest of the disk, 64 KiB writes 512 bytes apart, until the kill.
    auto stream = std::async(std::launch::async, [this] {
        return Bench(0x52, static_cast<int>((kDiskBytes - kAnswered - 65536) / 512), 65536, 512, kAnswered, 32, 120);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the writes were over before the kill";
    ASSERT_NO_FATAL_FAILURE(RestartLocal());
    stream.get();
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
    const RunResult answered = RunBounded("qemu-io -f raw -c 'read -P 81 0 " + std::to_string(kAnswered) + "' " +
                                              local.process.Url(kLocalName), 60);
    EXPECT_EQ(answered.status, 0) << answered.output;
    EXPECT_EQ(answered.output.find("failed"), std::string::npos) << answered.output;
    ExpectNoFullSynchronisation();
}

// A partner frozen (SIGSTOP) while hosts write, busily or now and then: no
// write waits much longer than the time after which the mirror says
// DEGRADED, and from then on, while the partner stays frozen, no reading of
// the state says WORKING or PENDING. Once it continues the images end equal.
struct FrozenCase {
    const char* name;
    int hosts;
    int pauseMs;  // between one host's writes
};

void PrintTo(const FrozenCase& c, std::ostream* out) { *out << c.name; }

class FrozenPartner : public ReplicationOutage, public testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenPartner, HoldsNoWriteLongAndIsNeverReadAsWorking)
{
    const FrozenCase& c = GetParam();
    // The mirror's wait before it says DEGRADED, and what the test allows on
    // top for a loaded machine.
    constexpr int kDegradedAfterMs = 3000;
    constexpr double kLongestWriteSeconds = 5.0;
    constexpr int kFrozenMs = 10000;
    // The hosts write until after the partner continues.
    const int writes = (kFrozenMs + 3000) / c.pauseMs;
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;

    std::vector<std::future<RunResult>> hosts;
    for (int host = 0; host < c.hosts; ++host)
        hosts.push_back(std::async(std::launch::async, [this, host, writes, &c] {
            return Write(0x21 + host, writes, host * 8ll * 1024 * 1024, 120, c.pauseMs);
        }));
    ASSERT_TRUE(PartnerHolds(0, 0x21)) << "no write reached the partner";
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kDegradedAfterMs + 1000));
    std::map<ULONG, int> readings;
    while (std::chrono::steady_clock::now() - frozen < std::chrono::milliseconds(kFrozenMs)) {
        ++readings[State().Status];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(partner.process.pid, SIGCONT);
    std::string seen;
    for (const auto& [state, count] : readings) seen += " state " + std::to_string(state) + ": " + std::to_string(count);
    EXPECT_EQ(readings.size(), 1u) << "the readings while the partner is frozen:" << seen;
    EXPECT_GT(readings[kDegraded], 0) << local.process.Log();

    for (std::future<RunResult>& host : hosts) {
        const RunResult written = host.get();
        ExpectEveryWriteTaken(written, local.process.Log());
        const std::vector<double> seconds = WriteSeconds(written.output);
        EXPECT_EQ(seconds.size(), static_cast<size_t>(writes)) << written.output;
        const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
        EXPECT_LE(longest, kLongestWriteSeconds) << "the longest write waited this long";
        printf("host writes: longest %.2f s\n", longest);
    }
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, FrozenPartner,
                         testing::Values(FrozenCase{"FourBusyHosts", 4, 100}, FrozenCase{"OneQuietHost", 1, 700}),
                         [](const testing::TestParamInfo<FrozenCase>& info) { return std::string(info.param.name); });

// The moments a frozen partner (SIGSTOP) once held host writes far past
// the DEGRADED wait: while hosts write, before the mirror's first host
// write since it started (the partner froze while idle), and while the
// administrator repairs the mirror. Hosts write 4 KiB at queue depth 32
// throughout: no write waits over 3.5 s and none stays unanswered, the
// mirror reads DEGRADED within 4 s of the freeze, and once the partner
// continues the images end equal. A move to another target of the partner
// is cut by the freeze during the full copy it starts. In place of the
// freeze, the link to the partner may drop every packet without a reset
// (a forwarder of the test's own), for longer than a partner command's
// time-out.
enum class FreezeAt { Writing, BeforeFirstWrite, Repair, Move };

struct FreezeCase {
    const char* name;
    FreezeAt at;
    bool silentLink = false;
};

void PrintTo(const FreezeCase& c, std::ostream* out) { *out << c.name; }

class FrozenMirror : public ReplicationOutage, public testing::WithParamInterface<FreezeCase> {
protected:
    // rounds of 32 writes of 4 KiB in flight at once, pauseMs apart, from
    // the first offset on; qemu-io reports each write's own time.
    RunResult WriteRounds(int pattern, int rounds, int pauseMs, long long first)
    {
        return RunBounded(replication_test::QueueDepthRounds(local.process.Url(kLocalName), pattern, rounds, kDepth,
                                                             pauseMs, first, kDiskBytes),
                          180);
    }

    static constexpr int kDepth = 32;
    static constexpr const char* kMovedName = "iqn.2026-01.test.outage:moved";
};

TEST_P(FrozenMirror, AnswersEveryHostWriteWithinTheDegradedWait)
{
    const FreezeCase& c = GetParam();
    constexpr double kLongestWriteSeconds = 3.5;
    constexpr auto kDegradedWithin = std::chrono::seconds(4);
    const auto kFrozen = std::chrono::seconds(c.silentLink ? 12 : 6);
    // The hosts write until about when the partner continues.
    constexpr int kRounds = 50;
    const int kPauseMs = c.silentLink ? 300 : 150;
    std::unique_ptr<link_test::LinkCutter> link;
    _ISCSI_APPLICATION mirror = MirrorTo(partner, kPartnerName);
    if (c.silentLink) {
        link = std::make_unique<link_test::LinkCutter>(static_cast<uint16_t>(partner.process.iscsiPort));
        ASSERT_NE(link->port, 0);
        mirror.Params.MirrorDrive.iSCSI.Port = link->port;
    }
    ASSERT_NO_FATAL_FAILURE(Create(mirror));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    auto freeze = [&] {
        if (link)
            link->Silence();
        else
            EXPECT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        return std::chrono::steady_clock::now();
    };
    std::chrono::steady_clock::time_point frozen;
    if (c.at == FreezeAt::BeforeFirstWrite) {
        // Idle long enough that the mirror asks the quiet partner whether
        // it still answers, as it does after a second without writes.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        frozen = freeze();
    }
    auto host = std::async(std::launch::async, [this, kPauseMs] { return WriteRounds(0x61, kRounds, kPauseMs, 0); });
    std::future<DWORD> repair;
    CRemoteCallClient admin;  // a second management connection: the repair holds its call long
    const char* copyOn = kPartnerName;
    if (c.at == FreezeAt::Move) {
        ASSERT_TRUE(PartnerHolds(0, 0x61)) << "no write reached the partner";
        copyOn = kMovedName;
        ASSERT_NE(partner.AddFileTarget(kMovedName, kDiskBytes), 0u) << partner.process.Log();
        _ISCSI_APPLICATION moved = MovedTo(State(), kMovedName);
        // Answered once the full copy to the new target has started.
        ASSERT_EQ(I(local.client.SetApplicationConfig(target, handle, &moved)), 0) << local.process.Log();
        frozen = freeze();
    } else if (c.at != FreezeAt::BeforeFirstWrite) {
        ASSERT_TRUE(PartnerHolds(0, 0x61)) << "no write reached the partner";
        frozen = freeze();
    }
    if (c.at == FreezeAt::Repair) {
        ASSERT_EQ(I(admin.ConnectTo("127.0.0.1", local.process.managementPort, "root", local.process.password.c_str(), 0)),
                  0);
        repair = std::async(std::launch::async, [&] { return admin.RepareAppConnection(target, handle); });
    }
    ASSERT_EQ(host.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the writes were over before the partner froze";
    const bool degraded = WaitFor([&] { return State().Status == kDegraded; }, 10000);
    const auto degradedAfter = std::chrono::steady_clock::now() - frozen;
    std::this_thread::sleep_until(frozen + kFrozen);
    if (link)
        link->Join();
    else
        ::kill(partner.process.pid, SIGCONT);
    EXPECT_TRUE(degraded) << "the mirror did not read DEGRADED while its partner was frozen";
    EXPECT_LE(degradedAfter, kDegradedWithin) << "DEGRADED only after this many ms: "
                                              << std::chrono::duration_cast<std::chrono::milliseconds>(degradedAfter).count();

    const RunResult written = host.get();
    ExpectEveryWriteTaken(written, local.process.Log());
    const std::vector<double> seconds = WriteSeconds(written.output);
    EXPECT_EQ(seconds.size(), static_cast<size_t>(kRounds * kDepth)) << "writes left unanswered";
    const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    EXPECT_LE(longest, kLongestWriteSeconds) << "the longest host write waited this long";
    printf("host writes: %zu, longest %.2f s; DEGRADED %lld ms after the freeze\n", seconds.size(), longest,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(degradedAfter).count()));
    if (repair.valid()) repair.get();  // it ends once the partner answers its logon
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partner.Image(copyOn) + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;
}

INSTANTIATE_TEST_SUITE_P(Mirror, FrozenMirror,
                         testing::Values(FreezeCase{"WhileHostsWrite", FreezeAt::Writing},
                                         FreezeCase{"BeforeTheFirstWriteSinceStart", FreezeAt::BeforeFirstWrite},
                                         FreezeCase{"DuringARepair", FreezeAt::Repair},
                                         FreezeCase{"DuringTheCopyOfAMove", FreezeAt::Move},
                                         FreezeCase{"WhileTheLinkIsSilent", FreezeAt::Writing, true}),
                         [](const testing::TestParamInfo<FreezeCase>& info) { return std::string(info.param.name); });

// One target's application waits on its partner's logon (the partner is
// frozen): an application of another target is created and changed
// meanwhile within a second each, without waiting for it.
TEST_F(ReplicationOutage, AnApplicationChangeNeverWaitsOnAnotherTargetsPartner)
{
    constexpr const char* kOtherName = "iqn.2026-01.test.outage:other";
    constexpr auto kAnswerWithin = std::chrono::seconds(1);
    const MHANDLE other = local.AddFileTarget(kOtherName, kDiskBytes);
    ASSERT_NE(other, 0u) << local.process.Log();
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    CRemoteCallClient waiting;
    ASSERT_EQ(I(waiting.ConnectTo("127.0.0.1", local.process.managementPort, "root", local.process.password.c_str(), 0)),
              0);
    auto blocked = std::async(std::launch::async, [&] {
        _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
        MHANDLE made = 0;
        return waiting.CreateApplication(&made, kLocalName, &app);
    });
    // The first request is well into its partner's logon.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the creation to a frozen partner did not wait for it";

    _ISCSI_APPLICATION toFile{};
    toFile.ID = kRpcNoId;
    toFile.Type = ISCSI_APPLICATION_TYPE_MIRROR;
    MIRROR_DRIVE& drive = toFile.Params.MirrorDrive;
    snprintf(drive.FileMirror.FileName, sizeof drive.FileMirror.FileName, "%s",
             local.process.dir.file("other-copy.img").c_str());
    MHANDLE app = 0;
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(I(local.client.CreateApplication(&app, kOtherName, &toFile)), 0) << local.process.Log();
    EXPECT_LE(std::chrono::steady_clock::now() - began, kAnswerWithin) << "a creation on another target waited";

    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(other, app, &stored)), 0);
    snprintf(stored.Params.MirrorDrive.FileMirror.FileName, sizeof stored.Params.MirrorDrive.FileMirror.FileName, "%s",
             local.process.dir.file("other-copy-2.img").c_str());
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(I(local.client.SetApplicationConfig(other, app, &stored)), 0) << local.process.Log();
    EXPECT_LE(std::chrono::steady_clock::now() - began, kAnswerWithin) << "a change on another target waited";

    // A replication to the partner target still being taken is refused at
    // once: the first request holds it while it logs on.
    _ISCSI_APPLICATION same = MirrorTo(partner, kPartnerName);
    same.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    MHANDLE refused = 0;
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(I(local.client.CreateApplication(&refused, kOtherName, &same)), RC_PARTNER_TARGET_IN_USE);
    EXPECT_LE(std::chrono::steady_clock::now() - began, kAnswerWithin);
    ::kill(partner.process.pid, SIGCONT);
    blocked.get();
}

// A mirror moves to another target of its partner's server, which is
// frozen: while the move waits on the new partner's logon, the target's
// state is read within a second each time; the move ends once the partner
// continues.
TEST_F(ReplicationOutage, TheStateIsReadWhileAMoveWaitsOnTheNewPartnersLogon)
{
    constexpr const char* kMovedName = "iqn.2026-01.test.outage:moved";
    constexpr auto kReadWithin = std::chrono::seconds(1);
    constexpr auto kFrozen = std::chrono::seconds(4);
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    ASSERT_NE(partner.AddFileTarget(kMovedName, kDiskBytes), 0u) << partner.process.Log();
    _ISCSI_APPLICATION moved = MovedTo(State(), kMovedName);
    CRemoteCallClient admin;
    ASSERT_EQ(I(admin.ConnectTo("127.0.0.1", local.process.managementPort, "root", local.process.password.c_str(), 0)),
              0);
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    auto move = std::async(std::launch::async, [&] { return admin.SetApplicationConfig(target, handle, &moved); });
    int reads = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    while (std::chrono::steady_clock::now() - frozen < kFrozen &&
           move.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
        const auto began = std::chrono::steady_clock::now();
        _ISCSI_APPLICATION read{};
        EXPECT_EQ(I(local.client.GetApplicationConfig(target, handle, &read)), 0);
        longest = std::max(longest, std::chrono::steady_clock::now() - began);
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool waited = move.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    ::kill(partner.process.pid, SIGCONT);
    EXPECT_TRUE(waited) << "the move did not wait for the frozen partner";
    EXPECT_GE(reads, 10);
    EXPECT_LE(longest, kReadWithin) << "a state read waited on the move's logon";
    EXPECT_EQ(I(move.get()), 0) << local.process.Log();
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partner.Image(kMovedName) + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;
    printf("%d state reads during the move, longest %lld ms\n", reads,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

// A mirror moves to a third server's target while its partner is frozen
// (SIGSTOP) with host writes out on it: the move waits for those writes,
// up to the DEGRADED wait, before it ends. A copy asked of the same
// application meanwhile answers within a second, in words, that the
// application moves (it waited for the whole move before); the move ends
// well and the new partner gets the whole target.
TEST_F(ReplicationOutage, ACopyAskedWhileTheMirrorMovesAwayFromAFrozenPartnerAnswersAtOnce)
{
    constexpr auto kAnswerWithin = std::chrono::seconds(1);
    Service other;
    ASSERT_NO_FATAL_FAILURE(StartMoveTarget(other));
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    // Rounds close together, and the move asked 200 ms after the freeze: by
    // then a write is out on the frozen partner (the host was now and then
    // idle through a swap that took a few ms, and the move had nothing to
    // wait for).
    auto host = std::async(std::launch::async, [this] {
        return RunBounded(
            replication_test::QueueDepthRounds(local.process.Url(kLocalName), 0x61, 60, 32, 20, 0, kDiskBytes), 180);
    });
    ASSERT_TRUE(PartnerHolds(0, 0x61)) << "no write reached the partner";
    _ISCSI_APPLICATION moved = MovedTo(State(), kNewName, other.process.iscsiPort);
    CRemoteCallClient admin;  // the move holds its call while it waits
    ASSERT_EQ(I(admin.ConnectTo("127.0.0.1", local.process.managementPort, "root", local.process.password.c_str(), 0)),
              0);
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto move = std::async(std::launch::async, [&] { return I(admin.SetApplicationConfig(target, handle, &moved)); });
    // The new parameters are in once the new partner passed its check; the
    // device then logs on to it and waits for the old partner's writes.
    const bool swapped = WaitFor(
        [&] { return std::string(State().Params.MirrorDrive.iSCSI.TargetName) == kNewName; }, 10000);
    const auto asked = std::chrono::steady_clock::now();
    const int copy = I(local.client.StartApplicationSync(target, handle, 1, nullptr, nullptr));
    const auto took = std::chrono::steady_clock::now() - asked;
    const bool moving = move.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(swapped) << local.process.Log();
    EXPECT_TRUE(moving) << "the move had ended before the copy was asked";
    EXPECT_EQ(copy, RC_PARTNER_MOVING) << local.process.Log();
    EXPECT_LE(took, kAnswerWithin) << "the copy's start waited "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                   << " ms on the move";
    EXPECT_EQ(move.get(), 0) << local.process.Log();
    ExpectEveryWriteTaken(host.get(), local.process.Log());
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + other.Image(kNewName) + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;
    printf("the copy asked during the move answered in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A verification still logging on to a frozen partner when the mirror moves
// to a third server's target is dropped once its logon ends: it answers in
// words that the application moved and compares nothing with the old
// partner; the move ends well and the new partner gets the whole target.
TEST_F(ReplicationOutage, AVerificationLoggingOnWhenTheMirrorMovesIsDropped)
{
    Service other;
    ASSERT_NO_FATAL_FAILURE(StartMoveTarget(other));
    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kPartnerName)));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status;
    // The creation's first quick run holds the engine until it ends: a
    // verification asked meanwhile would not log on at all.
    ASSERT_TRUE(WaitFor([&] { return local.process.Log().find(replication_test::kFirstSyncEnded) != std::string::npos; },
                        30000))
        << local.process.Log();
    CRemoteCallClient verifier, admin;  // each holds its call while it waits
    for (CRemoteCallClient* client : {&verifier, &admin})
        ASSERT_EQ(I(client->ConnectTo("127.0.0.1", local.process.managementPort, "root",
                                      local.process.password.c_str(), 0)),
                  0);
    // Its logon waits on the frozen partner. Now and then a verification is
    // answered before the freeze holds it (it then runs and ends): it is
    // let end and asked again, a few times at most.
    std::future<int> verify;
    bool loggingOn = false;
    for (int attempt = 0; attempt < 3 && !loggingOn; ++attempt) {
        const size_t endsBefore = replication_test::Count(local.process.Log(), replication_test::kVerificationEnded);
        ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        verify = std::async(std::launch::async, [&] { return I(verifier.StartApplicationVerify(target, handle)); });
        loggingOn = verify.wait_for(std::chrono::seconds(1)) == std::future_status::timeout;
        if (loggingOn) break;
        const int answered = verify.get();
        ::kill(partner.process.pid, SIGCONT);
        printf("attempt %d: the verification answered %d before the freeze held it; asked again once it ends\n",
               attempt + 1, answered);
        ASSERT_TRUE(WaitFor([&] { return replication_test::Count(local.process.Log(), replication_test::kVerificationEnded) > endsBefore; },
                            60000))
            << local.process.Log();
    }
    _ISCSI_APPLICATION moved = MovedTo(State(), kNewName, other.process.iscsiPort);
    auto move = std::async(std::launch::async, [&] { return I(admin.SetApplicationConfig(target, handle, &moved)); });
    const bool swapped = WaitFor(
        [&] { return std::string(State().Params.MirrorDrive.iSCSI.TargetName) == kNewName; }, 10000);
    // The old partner answers the logon only now, after the move came in.
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(loggingOn) << "three verifications were answered before the partner was asked" << local.process.Log();
    ASSERT_TRUE(swapped) << local.process.Log();
    EXPECT_EQ(verify.get(), RC_PARTNER_MOVING) << local.process.Log();
    EXPECT_EQ(move.get(), 0) << local.process.Log();
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    const RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + other.Image(kNewName) + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;
}

// A tmpfs of the test's own (it runs as root), unmounted when it goes.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, int mebibytes) : folder_(folder)
    {
        ::mkdir(folder.c_str(), 0700);
        mounted_ = RunBounded("mount -t tmpfs -o size=" + std::to_string(mebibytes) + "m tmpfs '" + folder + "'", 30)
                       .status == 0;
    }
    ~SmallDisk()
    {
        // Lazily: the partner may still hold its image open.
        if (mounted_) RunBounded("umount -l '" + folder_ + "'", 30);
    }
    bool Mounted() const { return mounted_; }
    bool Grow(int mebibytes)
    {
        return RunBounded("mount -o remount,size=" + std::to_string(mebibytes) + "m '" + folder_ + "'", 30).status == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// The partner's image lies on a disk smaller than the target: the full copy
// is refused for want of space part way. The source says so in words (its
// log, the run's code and one alert mail), tries again less and less often
// instead of every second, and once the disk has grown the copy goes on by
// itself and the images end equal.
TEST_F(ReplicationOutage, AFullCopyToAPartnerWhoseDiskIsFullWaitsLongerEachTimeAndGoesOnOnceThereIsRoom)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    constexpr const char* kSmallName = "iqn.2026-01.test.outage:small";
    SmallDisk disk(partner.process.dir.file("small"), 8);
    if (!disk.Mounted()) GTEST_FAIL() << "a tmpfs cannot be mounted here (the test needs root)";
    const std::string partnerImage = partner.process.dir.file("small/small.img");
    _ISCSI_TARGET record = targetd_test::FileTargetRecord(kSmallName, partnerImage, kDiskBytes);
    MHANDLE small = 0;
    ASSERT_EQ(I(partner.client.AddTarget(&small, &record)), 0) << partner.process.Log();
    test_support::SmtpSink sink(local.process.dir.file("sink.out"));
    ASSERT_TRUE(sink.WaitAccepting(15000)) << sink.Output();
    ASSERT_NO_FATAL_FAILURE(local.MailTo(sink.Port()));
    // Data over the whole target, so that the copy needs the whole disk.
    const RunResult filled = RunBounded(
        "qemu-io -f raw -c 'write -P 0x5c 0 " + std::to_string(kDiskBytes) + "' " + local.process.Url(kLocalName), 120);
    ASSERT_EQ(filled.status, 0) << filled.output;

    ASSERT_NO_FATAL_FAILURE(Create(MirrorTo(partner, kSmallName)));
    LARGE_INTEGER from{}, length{};
    ASSERT_EQ(I(local.client.StartApplicationSync(target, handle, TRUE, &from, &length)), 0) << local.process.Log();
    const std::string words = ReplicationResultWords(RC_PARTNER_DISK_FULL);
    ASSERT_EQ(words.rfind("the partner's disk is full", 0), 0u) << words;
    ASSERT_TRUE(WaitFor([&] { return local.process.Log().find(words) != std::string::npos; }, 60000))
        << local.process.Log();
    const auto refused = std::chrono::steady_clock::now();
    DWORD sync = 0, param = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            return local.client.GetApplicationSyncStatus(target, handle, &sync, &param) == 0 && sync == 4 &&
                   I(param) == RC_PARTNER_DISK_FULL;
        },
        10000))
        << sync << " " << I(param);

    // A retry every second would be some 20 tries by now.
    std::this_thread::sleep_for(std::chrono::seconds(20) - (std::chrono::steady_clock::now() - refused));
    const size_t tries = Count(local.process.Log(), "Fully synchronizing application to target");
    EXPECT_GE(tries, 2u) << local.process.Log();
    EXPECT_LE(tries, 6u) << "tries back off: " << local.process.Log();
    printf("copies tried in the 20 s after the first refusal for space: %zu\n", tries);
    EXPECT_NE(partner.process.Log().find("no space is left"), std::string::npos) << partner.process.Log();

    // Room again: the copy goes on by itself and ends equal.
    ASSERT_TRUE(disk.Grow(64));
    ASSERT_TRUE(WaitFor(
        [&] { return local.client.GetApplicationSyncStatus(target, handle, &sync, &param) == 0 && sync == 3; },
        120000))
        << sync << " " << I(param) << local.process.Log();
    const RunResult same = RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partnerImage + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;

    ASSERT_EQ(I(local.client.SmtpSentNotifyMail("Closing marker", "after the alerts")), 0);
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("Subject: Closing marker") != std::string::npos; }, 60000));
    EXPECT_EQ(Count(sink.Output(), "Subject: Quarvell X Alert: the partner's disk is full"), 1u) << sink.Output();
}

TEST_F(ReplicationOutage, AsynchronousReplicationConvergesAfterTheSourceIsKilledAndKeepsItsJournalBounded)
{
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    ASSERT_NO_FATAL_FAILURE(Create(app));
    const auto journal = [&] {
        return RunBounded("find '" + local.process.dir.path() + "' -name 'deferred-*.journal' -printf '%s'", 30)
            .output;
    };
    ASSERT_FALSE(journal().empty()) << "the journal is in a folder of the application's own";
    const long long bound = (kJournalBoundMiB << 20) + 4096;

    for (int trial = 0; trial < Trials(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        WriteDuring(0x20 + trial, [&] { local.process.Kill(); }, 400, 8);
        ASSERT_NO_FATAL_FAILURE(RestartLocal());
        ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
        RunResult same = Compare();
        EXPECT_EQ(same.status, 0) << "after a kill of the source: " << same.output;
    }

    // The partner away for more writes than the journal holds: the journal
    // stops at its bound and the rest is copied as ranges.
    ::kill(partner.process.pid, SIGSTOP);
    ExpectEveryWriteTaken(Write(0x66, 120, 0), local.process.Log());
    EXPECT_LE(std::stoll(journal()), bound);
    EXPECT_GT(State().PendingKiB, 0u);
    EXPECT_LE(State().PendingKiB, static_cast<ULONG>(kDiskBytes / 1024)) << "what is left is never more than the disk";
    EXPECT_TRUE(WaitState(kDegraded, 20000)) << "a partner that does not answer: " << State().Status;
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    EXPECT_EQ(Compare().status, 0);
    EXPECT_NE(local.process.Log().find("journal reached its bound"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return std::stoll(journal()) == 4096; }, 30000)) << "cut back once in sync: " << journal();
    ExpectNoFullSynchronisation();

    ASSERT_EQ(I(local.client.DeleteApplication(target, handle)), 0);
    EXPECT_TRUE(WaitFor([&] { return DeviceFiles().empty(); }, 30000)) << DeviceFiles();
    EXPECT_EQ(RunBounded("find '" + local.process.dir.path() + "/applications' -mindepth 1", 30).output, "")
        << "the application's own folder goes with it";
}

// An asynchronous replication's "partner away" alert waits for the
// threshold: brief kills of the partner raise none (each once alerted at
// the first look about every other time), a partner away past it raises one,
// and its return another.
class AsyncPartnerAlert : public ReplicationOutage {
protected:
    static constexpr int kThresholdSeconds = 10;
    void SetUp() override
    {
        setenv("QUARVELL_REPLICATION_ALERT_SECONDS", std::to_string(kThresholdSeconds).c_str(), 1);
        ReplicationOutage::SetUp();
    }
    void TearDown() override
    {
        ReplicationOutage::TearDown();
        unsetenv("QUARVELL_REPLICATION_ALERT_SECONDS");
    }
    size_t Alerts(const char* subject) { return Count(local.process.Log(), subject); }
};

TEST_F(AsyncPartnerAlert, ComesOnlyOnceThePartnerStayedAwayForTheThreshold)
{
    constexpr const char* kAway = "Replication alert \"Quarvell X Alert: replication partner away\"";
    constexpr const char* kBack = "Replication alert \"Quarvell X: replication partner back\"";
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    ASSERT_NO_FATAL_FAILURE(Create(app));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status << local.process.Log();

    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE("brief kill " + std::to_string(kill));
        partner.process.Kill();
        ASSERT_TRUE(WaitState(kDegraded, 20000)) << State().Status;
        // The source has seen the partner away for a second or two: far
        // short of the threshold.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(Alerts(kAway), 0u) << local.process.Log();
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();
        // Back for a second: the source looks at its partner twice a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    partner.process.Kill();
    ASSERT_TRUE(WaitState(kDegraded, 20000)) << State().Status;
    EXPECT_TRUE(WaitFor([&] { return Alerts(kAway) == 1; }, (kThresholdSeconds + 20) * 1000)) << local.process.Log();
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();
    EXPECT_TRUE(WaitFor([&] { return Alerts(kBack) == 1; }, 30000)) << local.process.Log();
    EXPECT_EQ(Alerts(kAway), 1u) << local.process.Log();
}

// An administrator's view of the asynchronous replication's alerts: a
// partner frozen for less than the threshold mails nothing, one frozen or
// killed past it mails once when away and once when back, and each mail
// says which server, target and partner it is about and when it happened.
TEST_F(AsyncPartnerAlert, MailsOnceAwayAndOnceBackThroughARealSmtpServer)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    test_support::SmtpSink sink(local.process.dir.file("sink.out"));
    ASSERT_TRUE(sink.WaitAccepting(15000)) << sink.Output();
    ASSERT_NO_FATAL_FAILURE(local.MailTo(sink.Port()));
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    ASSERT_NO_FATAL_FAILURE(Create(app));
    ASSERT_TRUE(WaitState(kWorking, 30000)) << State().Status << local.process.Log();
    const auto mails = [&](const char* subject) { return Count(sink.Output(), subject); };
    constexpr const char* kAway = "Subject: Quarvell X Alert: replication partner away";
    constexpr const char* kBack = "Subject: Quarvell X: replication partner back";

    // Frozen for half the threshold while a host writes: no mail.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    ExpectEveryWriteTaken(Write(0x41, 10, 0, 120, 100), local.process.Log());
    std::this_thread::sleep_for(std::chrono::seconds(kThresholdSeconds / 2 - 1));
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();

    // Frozen for twice the threshold while a host writes: one mail away, one back.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    ExpectEveryWriteTaken(Write(0x42, 10, 0, 120, 100), local.process.Log());
    EXPECT_TRUE(WaitFor([&] { return mails(kAway) == 1; }, (kThresholdSeconds + 30) * 1000)) << sink.Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();
    EXPECT_TRUE(WaitFor([&] { return mails(kBack) == 1; }, 60000)) << sink.Output();

    // Killed past the threshold and started again: the same pair once more.
    partner.process.Kill();
    EXPECT_TRUE(WaitFor([&] { return mails(kAway) == 2; }, (kThresholdSeconds + 30) * 1000)) << sink.Output();
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();
    EXPECT_TRUE(WaitFor([&] { return mails(kBack) == 2; }, 60000)) << sink.Output();

    ASSERT_EQ(I(local.client.SmtpSentNotifyMail("Closing marker", "after the alerts")), 0);
    ASSERT_TRUE(WaitFor([&] { return sink.Output().find("Subject: Closing marker") != std::string::npos; }, 60000));
    const std::string mail = sink.Output();
    EXPECT_EQ(mails(kAway), 2u) << mail;
    EXPECT_EQ(mails(kBack), 2u) << mail;
    EXPECT_EQ(Count(mail, "\nTime: "), 4u) << mail;
    EXPECT_EQ(Count(mail, "\nPartner: " + std::string(kPartnerName) + " on 127.0.0.1 port "), 4u) << mail;
}

// The partner away while the host writes a region past the journal's bound
// and then writes it again: every range is then copied from the local
// image, and the journal's older records of the same ranges are not sent
// as well. Each range goes to the partner once, and the sides end equal.
TEST_F(ReplicationOutage, AtItsJournalBoundAsynchronousReplicationSendsEachRangeOnce)
{
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    ASSERT_NO_FATAL_FAILURE(Create(app));
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();

    constexpr int kWrites = 48;  // 64 KiB each, on chunks of their own: more than the journal holds
    ::kill(partner.process.pid, SIGSTOP);
    ExpectEveryWriteTaken(Write(0x71, kWrites, 0), local.process.Log());
    ExpectEveryWriteTaken(Write(0x72, kWrites, 0), local.process.Log());
    ::kill(partner.process.pid, SIGCONT);
    ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
    EXPECT_EQ(Compare().status, 0);
    ExpectNoFullSynchronisation();

    const RangeCopy copy = LastRangeCopy(local.process.Log());
    EXPECT_EQ(copy.copied, kWrites * 65536ll) << "every range written was copied once";
    // The journal held its bound's worth of 64 KiB records; some of them
    // may have been on their way when the partner stopped: at most one
    // shipped batch, 1 MiB of them (a whole batch was, on a busy machine,
    // when the shipper first looked after the partner stopped).
    const long long journalRecords = (kJournalBoundMiB << 20) / (65536 + 24);
    const long long batchRecords = (1 << 20) / (65536 + 24);
    EXPECT_GE(copy.unsent, (journalRecords - batchRecords) * 65536) << local.process.Log();
}

// Writes the partner had already been sent when it froze (SIGSTOP) sit in
// its socket, or in the source's unsent queue of the connection the source
// cut. Hosts hammer a few 64 KiB chunks with changing patterns through the
// freeze; the partner continues, the hosts stop, and once the source has
// logged on again and copied what it recorded, the images end equal, also
// a while later: none of the old connections' writes lands over newer data.
struct StaleCase {
    const char* name;
    ULONG type;
};

void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

class StaleWrites : public ReplicationOutage, public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleWrites, OfAStoppedPartnerNeverLandOverTheNewerCopy)
{
    constexpr int kWriters = 4;
    // Past the source's cut (3 s) and one reconnect attempt (5 s), whose
    // login then waits in the frozen partner's socket too.
    constexpr auto kFrozen = std::chrono::seconds(9);
    _ISCSI_APPLICATION app = MirrorTo(partner, kPartnerName);
    app.Type = GetParam().type;
    ASSERT_NO_FATAL_FAILURE(Create(app));
    ASSERT_TRUE(WaitState(kWorking, 60000)) << State().Status << local.process.Log();
    const int trials = Setting("REPLICATION_STALE_TRIALS", 2);
    int differed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string stop = local.process.dir.file("stop" + std::to_string(trial));
        std::vector<std::future<RunResult>> writers;
        for (int w = 0; w < kWriters; ++w) {
            const std::string script = local.process.dir.file("writer" + std::to_string(w) + ".sh");
            replication_test::WriteSmallRegionWriter(script, w, local.process.Url(kLocalName), stop);
            writers.push_back(std::async(std::launch::async, [script] { return RunBounded("sh '" + script + "'", 120); }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(kFrozen);
        // The hosts end the writes they have begun after the partner is back.
        ::kill(partner.process.pid, SIGCONT);
        std::ofstream(stop).put('x');
        for (std::future<RunResult>& writer : writers) ExpectEveryWriteTaken(writer.get(), local.process.Log());
        ASSERT_TRUE(WaitState(kWorking, 120000)) << State().Status << local.process.Log();
        RunResult same = Compare();
        // Equal now, and still equal a while later: nothing of the old
        // connections lands after the catch-up.
        if (same.status == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            same = Compare();
        }
        if (same.status != 0) ++differed;
        EXPECT_EQ(same.status, 0) << same.output;
        if (same.status != 0) {
            // Equal again from here on, for the next trial.
            local.WriteRandom(kLocalName, 256 * 1024);
            ASSERT_TRUE(WaitState(kWorking, 120000));
            ASSERT_EQ(Compare().status, 0);
        }
    }
    printf("trials whose images differed: %d of %d\n", differed, trials);
}

INSTANTIATE_TEST_SUITE_P(Replication, StaleWrites,
                         testing::Values(StaleCase{"Mirror", ISCSI_APPLICATION_TYPE_MIRROR},
                                         StaleCase{"Asynchronous", ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION}),
                         [](const testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

}  // namespace
