// Two targetd processes on loopback, a source and a partner server with two
// targets: a mirror, an asynchronous replication or a failover node moved to
// the partner's other target copies the whole source there while host writes
// go on, reads PENDING (FAILOVERING for a pair) until the new partner is
// equal byte for byte, and sends nothing more to the old one; a quick
// synchronisation after a verification found differences copies them; a
// second run asked while one is under way is refused in words; and no reading, taken every 50 ms, calls the partner synchronised while
// anything is left to copy, on either node of a pair restarted mid-copy.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "console/rest/applications_handler.h"
#include "link_cutter.h"
#include "replication_services.h"
#include "support/conformance_suites.h"
#include "support/run_bounded.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::Describe;
using replication_test::FlipByte;
using replication_test::HaveTools;
using replication_test::I;
using replication_test::MirrorTo;
using replication_test::kPartnerSecret;
using replication_test::kPartnerUser;
using replication_test::PairTo;
using replication_test::Reading;
using replication_test::Service;
using targetd_test::WaitFor;

constexpr long long kDiskBytes = 64ll * 1024 * 1024;
constexpr const char* kLocalName = "iqn.2026-01.test.move:local";
constexpr const char* kOldName = "iqn.2026-01.test.move:old";
constexpr const char* kNewName = "iqn.2026-01.test.move:new";
constexpr DWORD kPending = 2, kWorking = 3, kFailovering = 4;
constexpr DWORD kSyncRunning = 1, kSyncDone = 3, kVerifyDone = 5, kVerifyFailed = 6;
constexpr auto kSampleEvery = std::chrono::milliseconds(50);

enum class Kind { Mirror, Async, Pair };

struct KindCase {
    Kind kind;
    const char* name;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

// What is wrong with a reading that calls the partner synchronised while
// something is still to copy ("" when nothing). The state and the amount
// come in one answer; the run's status in another, so it is weighed only
// when no host writes add to the amount between the two.
std::string Contradiction(const Reading& r, bool withRun = true)
{
    if (r.pendingKiB == 0) return "";
    if (r.status == kWorking) return "WORKING with " + std::to_string(r.pendingKiB) + " KiB to copy";
    if (withRun && (r.sync == kSyncDone || r.sync == kVerifyDone))
        return "sync status " + std::to_string(r.sync) + " with " + std::to_string(r.pendingKiB) + " KiB to copy";
    return "";
}

class ReplicaMove : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        local.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        partner.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_NO_FATAL_FAILURE(local.Start());
        target = local.AddFileTarget(kLocalName, kDiskBytes);
        oldTarget = partner.AddFileTarget(kOldName, kDiskBytes);
        newTarget = partner.AddFileTarget(kNewName, kDiskBytes);
        ASSERT_NE(target, 0u);
        ASSERT_NE(oldTarget, 0u);
        ASSERT_NE(newTarget, 0u);
        if (kind == Kind::Pair) {
            // A pair's sessions log in with the partner account, both ways.
            ASSERT_NO_FATAL_FAILURE(local.LinkPartnerAccount({target}, kPartnerUser, kPartnerSecret));
            ASSERT_NO_FATAL_FAILURE(partner.LinkPartnerAccount({oldTarget, newTarget}, kPartnerUser, kPartnerSecret));
        }
    }

    void TearDown() override
    {
        if (partner.process.pid > 0) ::kill(partner.process.pid, SIGCONT);
        for (Service* service : {&local, &partner}) EXPECT_EQ(service->SanitizerReport(), "");
    }

    std::string Work(Service& service)
    {
        const std::string work = service.process.dir.file("work");
        ::mkdir(work.c_str(), 0700);
        return work;
    }

    // The source's application to the partner's target partnerName; a
    // mirror or an asynchronous replication asks for a full first copy
    // when full (a pair is asked once it works).
    void Create(const char* partnerName, bool full)
    {
        _ISCSI_APPLICATION mine{};
        // A pair works only once the partner target has its own node.
        if (kind == Kind::Pair && partnerApp == 0) {
            ASSERT_NO_FATAL_FAILURE(PartnerNode(partnerName));
        }
        if (kind == Kind::Pair) {
            mine = PairTo(partner, partnerName, Work(local), kDiskBytes, kPartnerUser, kPartnerSecret);
            if (toPartner) mine.Params.FailOver.iSCSI.PortalPairs[0].Port = toPartner->port;
        } else {
            mine = MirrorTo(partner, partnerName);
            mine.Status = full ? 2 : 0;
            if (kind == Kind::Async) {
                mine.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
                snprintf(mine.Params.MirrorDrive.WorkPath, sizeof mine.Params.MirrorDrive.WorkPath, "%s",
                         Work(local).c_str());
            }
        }
        ASSERT_EQ(I(local.client.CreateApplication(&app, kLocalName, &mine)), 0) << local.process.Log();
        ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 90000)) << Describe({Read()})
                                                                                << local.process.Log();
        if (kind == Kind::Pair && full) {
            // Right after the pair comes up its copy session may still be
            // logging in: the request is made again, bounded.
            int asked = -1;
            ASSERT_TRUE(WaitFor(
                [&] { return (asked = I(local.client.StartApplicationSync(target, app, 1, nullptr, nullptr))) == 0; },
                90000))
                << asked << local.process.Log();
        }
    }

    Reading Read() { return local.Read(target, app); }

    // The partner target partnerName's failover node, naming the local target.
    void PartnerNode(const char* partnerName)
    {
        _ISCSI_APPLICATION theirs = PairTo(local, kLocalName, Work(partner), kDiskBytes, kPartnerUser, kPartnerSecret);
        ASSERT_EQ(I(partner.client.CreateApplication(&partnerApp, partnerName, &theirs)), 0) << partner.process.Log();
    }

    // Readings every 50 ms until one is WORKING with nothing to copy and no
    // run under way (bounded by ms); false on time-out.
    bool SampleUntilLevel(std::vector<Reading>* readings, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            readings->push_back(Read());
            const Reading& r = readings->back();
            if (r.status == kWorking && r.pendingKiB == 0 && r.sync != kSyncRunning) return true;
            std::this_thread::sleep_for(kSampleEvery);
        }
        return false;
    }

    static void ExpectNoContradiction(const std::vector<Reading>& readings, const std::string& node,
                                      bool withRun = true)
    {
        for (const Reading& r : readings) {
            const std::string wrong = Contradiction(r, withRun);
            EXPECT_EQ(wrong, "") << node << ": " << Describe(readings);
            if (!wrong.empty()) return;
        }
    }

    std::string Hash(const std::string& path)
    {
        const RunResult sum = RunBounded("sha1sum '" + path + "'", 60);
        EXPECT_EQ(sum.status, 0) << sum.output;
        return sum.output.substr(0, sum.output.find(' '));
    }

    RunResult Compare(const char* partnerName)
    {
        return RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partner.Image(partnerName) + "'", 60);
    }

    Kind kind = Kind::Mirror;
    // A pair's sessions to the partner through a link the test can cut.
    std::unique_ptr<link_test::LinkCutter> toPartner;
    Service local;
    Service partner;
    MHANDLE target = 0, oldTarget = 0, newTarget = 0;
    MHANDLE app = 0;
    MHANDLE partnerApp = 0;  // the partner's failover node (a pair)
};

class EachKind : public ReplicaMove, public testing::WithParamInterface<KindCase> {
protected:
    void SetUp() override
    {
        kind = GetParam().kind;
        ReplicaMove::SetUp();
    }
};

TEST_P(EachKind, AMoveToAnotherPartnerTargetCopiesTheWholeTargetThereAndNothingMoreToTheOldOne)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, false));
    ASSERT_NE(Compare(kNewName).status, 0) << "the new partner starts empty";

    // Host writes go on through the move: 4 KiB, 8 in flight, over the disk.
    std::future<RunResult> writer = std::async(std::launch::async, [&] {
        return RunBounded("qemu-img bench -f raw -t none -w -d 8 -s 4096 -c 24000 --pattern=90 " +
                              local.process.Url(kLocalName),
                          240);
    });
    // They reach the old partner before the move.
    const std::string before = Hash(partner.Image(kOldName));
    ASSERT_TRUE(WaitFor([&] { return Hash(partner.Image(kOldName)) != before; }, 60000)) << local.process.Log();
    // A pair's node stands by (PENDING, no host writes) from the end of its
    // copy to the new partner until that partner's node claims its target:
    // its writes end before the move, and the copy is the move's own.
    if (kind == Kind::Pair) writer.wait();

    _ISCSI_APPLICATION moved{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, app, &moved)), 0);
    if (kind == Kind::Pair)
        snprintf(moved.Params.FailOver.iSCSI.TargetName, sizeof moved.Params.FailOver.iSCSI.TargetName, "%s", kNewName);
    else
        snprintf(moved.Params.MirrorDrive.iSCSI.TargetName, sizeof moved.Params.MirrorDrive.iSCSI.TargetName, "%s",
                 kNewName);
    ASSERT_EQ(I(local.client.SetApplicationConfig(target, app, &moved)), 0) << local.process.Log();
    // The partner held at once, so that the copy cannot end meanwhile: the
    // move reads as a copy under way, with what is left to copy.
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
    std::vector<Reading> readings;
    for (int i = 0; i < 5; ++i) {
        readings.push_back(Read());
        std::this_thread::sleep_for(kSampleEvery);
    }
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    if (kind == Kind::Pair) {
        // The new partner target gets its node once the old node, deleted,
        // let the local target go (until then the local target is its).
        ASSERT_EQ(I(partner.client.DeleteApplication(oldTarget, partnerApp)), 0) << partner.process.Log();
        ASSERT_TRUE(WaitFor([&] { return local.process.Log().find("no longer copies to target") != std::string::npos; },
                            30000))
            << local.process.Log();
        partnerApp = 0;
        ASSERT_NO_FATAL_FAILURE(PartnerNode(kNewName));
    }
    const DWORD copying = kind == Kind::Pair ? kFailovering : kPending;
    for (const Reading& r : readings) {
        // A pair's node whose new partner target has no node yet stands by.
        EXPECT_TRUE(r.status == copying || (kind == Kind::Pair && r.status == kPending)) << Describe(readings);
        EXPECT_GT(r.pendingKiB, 0u) << Describe(readings);
    }
    const std::string oldAtMove = Hash(partner.Image(kOldName));

    // From then on never a working replica with data due: while the writes
    // go on, and after them until the copy has ended.
    while (writer.wait_for(kSampleEvery) != std::future_status::ready) readings.push_back(Read());
    const RunResult wrote = writer.get();
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    ExpectNoContradiction(readings, "source under writes", false);
    const size_t underWrites = readings.size();
    std::vector<Reading> after;
    ASSERT_TRUE(SampleUntilLevel(&after, 240000)) << Describe(after) << local.process.Log();
    ExpectNoContradiction(after, "source");
    readings.insert(readings.end(), after.begin(), after.end());
    size_t copyingReadings = 0;
    for (const Reading& r : readings) copyingReadings += r.status == copying && r.pendingKiB > 0 ? 1 : 0;
    std::cout << GetParam().name << ": " << readings.size() << " readings (" << underWrites << " under writes), "
              << copyingReadings << " of them copying with KiB left\n";

    const RunResult same = Compare(kNewName);
    EXPECT_EQ(same.status, 0) << "WORKING with the new partner differing: " << same.output << Describe(readings)
                              << local.process.Log();
    EXPECT_EQ(Hash(partner.Image(kOldName)), oldAtMove) << "a host write reached the old partner after the move";
    EXPECT_EQ(readings.back().sync, kSyncDone) << Describe(readings);
    EXPECT_NE(local.process.Log().find("moved to another partner: the whole target is copied"), std::string::npos)
        << local.process.Log();
}

TEST_P(EachKind, AQuickSynchronisationAfterAVerificationFoundDifferencesCopiesThem)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, true));
    // The full first copy, read every 50 ms as the quick one below.
    std::vector<Reading> readings;
    ASSERT_TRUE(SampleUntilLevel(&readings, 240000)) << Describe(readings) << local.process.Log();
    ExpectNoContradiction(readings, "source, full copy");
    ASSERT_EQ(Compare(kOldName).status, 0) << Describe(readings) << local.process.Log();

    // Two bytes of the partner changed behind the source's back, far apart.
    ASSERT_NO_FATAL_FAILURE(FlipByte(partner.Image(kOldName), 5ll * 1024 * 1024 + 4097));
    ASSERT_NO_FATAL_FAILURE(FlipByte(partner.Image(kOldName), 41ll * 1024 * 1024 + 1));
    ASSERT_EQ(I(local.client.StartApplicationVerify(target, app)), 0) << local.process.Log();
    Reading verified;
    ASSERT_TRUE(WaitFor(
        [&] {
            verified = Read();
            return verified.sync != kSyncRunning && verified.sync != 2;
        },
        120000));
    ASSERT_EQ(verified.sync, kVerifyFailed) << Describe({verified});
    ASSERT_EQ(static_cast<int>(verified.param), RC_VERIFY_FOUND_DIFFERENCES) << Describe({verified});

    ASSERT_EQ(I(local.client.StartApplicationSync(target, app, 0, nullptr, nullptr)), 0) << local.process.Log();
    readings.clear();
    ASSERT_TRUE(SampleUntilLevel(&readings, 120000)) << Describe(readings) << local.process.Log();
    ExpectNoContradiction(readings, "source");
    const RunResult same = Compare(kOldName);
    EXPECT_EQ(same.status, 0) << "the quick synchronisation left the differences: " << same.output
                              << Describe(readings) << local.process.Log();
    EXPECT_EQ(readings.back().sync, kSyncDone) << Describe(readings);
}

// A write whose data end inside a block (200 bytes of a 512-byte block, the
// initiator sending less than its CDB names) is answered with its residual
// and reaches the partner as the whole blocks it touched; aborted tasks and
// LUN resets leave nothing behind either. The task-management cases run a
// few times over: an answer in the wrong place shows in some runs only.
TEST_P(EachKind, TheResidualAndTaskManagementSuitesPassAndThePartnerEndsEqual)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, true));
    std::vector<Reading> readings;
    ASSERT_TRUE(SampleUntilLevel(&readings, 240000)) << Describe(readings) << local.process.Log();
    ExpectCuSuitesPass(local.process.Url(kLocalName),
                       {"ALL.iSCSIResiduals", "ALL.iSCSITMF", "ALL.iSCSITMF", "ALL.iSCSITMF", "ALL.iSCSITMF"}, 120);
    readings.clear();
    ASSERT_TRUE(SampleUntilLevel(&readings, 120000)) << Describe(readings) << local.process.Log();
    const RunResult same = Compare(kOldName);
    EXPECT_EQ(same.status, 0) << same.output << local.process.Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind,
                         testing::Values(KindCase{Kind::Mirror, "Mirror"}, KindCase{Kind::Async, "Async"},
                                         KindCase{Kind::Pair, "FailoverNode"}),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// A mirrored target, whose host writes are answered once the partner's
// answer comes, answers libiscsi's disk suites as a plain one does
// (residuals, task management, reservations, the copy and write-same
// commands whose inner writes are mirrored), and once the run's writes are
// copied the partner holds what the source holds.
TEST_F(ReplicaMove, AMirrorPassesTheDiskSuitesAndThePartnerEndsEqual)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, true));
    std::vector<Reading> readings;
    ASSERT_TRUE(SampleUntilLevel(&readings, 240000)) << Describe(readings) << local.process.Log();
    ExpectCuSuitesPass(local.process.Url(kLocalName), {test_support::kDiskConformanceSuites}, 280);
    readings.clear();
    ASSERT_TRUE(SampleUntilLevel(&readings, 120000)) << Describe(readings) << local.process.Log();
    const RunResult same = Compare(kOldName);
    EXPECT_EQ(same.status, 0) << same.output << local.process.Log();
}

// A move is checked as a new application's partner is: one the checks
// refuse is answered with their reason, and the mirror keeps its partner.
TEST_F(ReplicaMove, AMoveToAPartnerTheChecksRefuseIsRefusedAndTheMirrorKeepsItsPartner)
{
    constexpr const char* kSmallName = "iqn.2026-01.test.move:small";
    ASSERT_NE(partner.AddFileTarget(kSmallName, kDiskBytes / 2), 0u);
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, false));
    struct Case {
        const char* what;
        const char* partnerTarget;
        int expected;
    };
    const Case cases[] = {
        {"a smaller partner target", kSmallName, PELLARIX_ERR_CHECK_APP_TARGET_SMALLER},
        {"a partner target that is not there", "iqn.2026-01.test.move:absent", PELLARIX_ERR_CHECK_APP_LOGIN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _ISCSI_APPLICATION moved{};
        ASSERT_EQ(I(local.client.GetApplicationConfig(target, app, &moved)), 0);
        snprintf(moved.Params.MirrorDrive.iSCSI.TargetName, sizeof moved.Params.MirrorDrive.iSCSI.TargetName, "%s",
                 c.partnerTarget);
        EXPECT_EQ(I(local.client.SetApplicationConfig(target, app, &moved)), c.expected) << local.process.Log();
        _ISCSI_APPLICATION kept{};
        ASSERT_EQ(I(local.client.GetApplicationConfig(target, app, &kept)), 0);
        EXPECT_STREQ(kept.Params.MirrorDrive.iSCSI.TargetName, kOldName);
        EXPECT_EQ(kept.Status, kWorking);
        // A host write still lands on the old partner.
        const RunResult wrote =
            RunBounded("qemu-io -f raw -c 'write -P 0x33 0 1M' " + local.process.Url(kLocalName), 60);
        ASSERT_EQ(wrote.status, 0) << wrote.output;
        const RunResult same = RunBounded(
            "cmp -n 1048576 '" + local.Image(kLocalName) + "' '" + partner.Image(kOldName) + "'", 60);
        EXPECT_EQ(same.status, 0) << same.output;
    }
}

// The partner target a mirror moved away from takes another source from
// then on; the one it moved to is claimed by the mirror's source.
TEST_F(ReplicaMove, AMoveReleasesTheOldPartnerTargetAndClaimsTheNewOne)
{
    constexpr const char* kOtherName = "iqn.2026-01.test.move:other";
    ASSERT_NE(local.AddFileTarget(kOtherName, kDiskBytes), 0u);
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, false));
    _ISCSI_APPLICATION toOld = MirrorTo(partner, kOldName), toNew = MirrorTo(partner, kNewName);
    ASSERT_NE(I(local.client.CheckApplicationCreate(kOtherName, &toOld)), 0) << "the old target is claimed first";

    _ISCSI_APPLICATION moved{};
    ASSERT_EQ(I(local.client.GetApplicationConfig(target, app, &moved)), 0);
    snprintf(moved.Params.MirrorDrive.iSCSI.TargetName, sizeof moved.Params.MirrorDrive.iSCSI.TargetName, "%s",
             kNewName);
    ASSERT_EQ(I(local.client.SetApplicationConfig(target, app, &moved)), 0) << local.process.Log();
    std::vector<Reading> readings;
    ASSERT_TRUE(SampleUntilLevel(&readings, 120000)) << Describe(readings) << local.process.Log();

    EXPECT_NE(I(local.client.CheckApplicationCreate(kOtherName, &toNew)), 0) << local.process.Log();
    // The old target's claim (held by the mirror's source, another source
    // than this target) is released in the background.
    int asked = -1;
    EXPECT_TRUE(WaitFor([&] { return (asked = I(local.client.CheckApplicationCreate(kOtherName, &toOld))) == 0; },
                        60000))
        << asked << local.process.Log() << partner.process.Log();
}

// A synchronisation (full or quick) or a verification asked while a run
// holds the engine is refused with words that say so, in the event log
// and in the console's answer; the run under way goes on to its end.
TEST_F(ReplicaMove, ASecondRunAskedWhileOneIsUnderWayIsRefusedInWordsAndTheFirstEnds)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, false));
    const std::string words = ResultWords(RC_RUN_UNDER_WAY, ResultContext::Replication);
    EXPECT_EQ(ApplicationCommandWords(local.client, RC_RUN_UNDER_WAY), words);

    struct Second {
        const char* what;
        std::function<int()> ask;
    };
    const Second seconds[] = {
        {"a full synchronisation", [&] { return I(local.client.StartApplicationSync(target, app, 1, nullptr, nullptr)); }},
        {"a quick synchronisation", [&] { return I(local.client.StartApplicationSync(target, app, 0, nullptr, nullptr)); }},
        {"a verification", [&] { return I(local.client.StartApplicationVerify(target, app)); }},
    };
    struct First {
        const char* what;
        DWORD running;
        std::function<int()> start;
    };
    const First firsts[] = {
        {"a full synchronisation", kSyncRunning, seconds[0].ask},
        {"a verification", 2, seconds[2].ask},
    };
    for (const First& first : firsts) {
        SCOPED_TRACE("under way: " + std::string(first.what));
        // The partner held right after the start, so that the run cannot end
        // meanwhile; one that ended first on this fast loopback is started
        // again, a bounded number of times.
        Reading held;
        for (int attempt = 0; attempt < 10 && held.sync != first.running; ++attempt) {
            ASSERT_EQ(first.start(), 0) << local.process.Log();
            ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
            held = Read();
            if (held.sync != first.running) {
                ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
                ASSERT_TRUE(WaitFor([&] { return Read().sync != first.running; }, 120000)) << local.process.Log();
            }
        }
        ASSERT_EQ(held.sync, first.running) << Describe({held});
        for (const Second& second : seconds)
            EXPECT_EQ(second.ask(), RC_RUN_UNDER_WAY) << second.what << local.process.Log();
        EXPECT_EQ(Read().sync, first.running) << "a refused request touched the run under way";
        ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
        ASSERT_TRUE(WaitFor([&] { return Read().sync != first.running; }, 120000)) << local.process.Log();
    }
    EXPECT_EQ(Read().sync, kVerifyDone) << local.process.Log();
    EXPECT_EQ(Compare(kOldName).status, 0) << local.process.Log();
    EXPECT_NE(local.process.Log().find("Application sync start failed: " + words + "."), std::string::npos)
        << local.process.Log();
    EXPECT_EQ(local.process.Log().find("Application sync start failed: " +
                                       ResultWords(PELLARIX_ERR_UNKNOW, ResultContext::Replication)),
              std::string::npos)
        << local.process.Log();
}

// Both nodes of a pair, the source killed mid-copy and started again
// while it cannot reach its partner (the partner still reaches it).
class PairRestart : public ReplicaMove {
protected:
    void SetUp() override
    {
        kind = Kind::Pair;
        ReplicaMove::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        toPartner = std::make_unique<link_test::LinkCutter>(static_cast<uint16_t>(partner.process.iscsiPort));
        ASSERT_NE(toPartner->port, 0);
    }
};

TEST_F(PairRestart, TheStandbyNodeNeverReadsWorkingWhileItsPartnerStillCopies)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(PartnerNode(kOldName));
    ASSERT_NO_FATAL_FAILURE(Create(kOldName, false));
    auto standby = [&] { return partner.Read(oldTarget, partnerApp); };

    // A full copy that the standby has seen under way (it stands by,
    // PENDING); a copy that ended first on this fast loopback is asked for
    // again, a bounded number of times.
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        int asked = -1;
        ASSERT_TRUE(WaitFor(
            [&] { return (asked = I(local.client.StartApplicationSync(target, app, 1, nullptr, nullptr))) == 0; },
            90000))
            << asked << local.process.Log();
        WaitFor(
            [&] {
                caught = standby().status == kPending;
                return caught || Read().sync != kSyncRunning;
            },
            60000);
        // The partner held so that the copy cannot end.
        if (caught) {
            ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        }
        if (caught && Read().sync != kSyncRunning) {
            caught = false;
            ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
        }
    }
    ASSERT_TRUE(caught) << "the standby never stood by during a copy" << partner.process.Log();

    // The source killed and started again; its way to the partner is cut
    // (it cannot go on with the copy), the partner's way to it is not.
    local.process.Kill();
    toPartner->Cut();
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    ASSERT_NO_FATAL_FAILURE(local.Start());
    ASSERT_TRUE(local.WaitOnlyApplication(&target, &app)) << local.process.Log();

    // The standby is read first: its WORKING with the source still holding
    // data to copy, read after it, is a standby serving older data. The
    // source stays cut off for kCutReadings (longer than the standby's
    // sessions take to come back to the restarted source), then the
    // readings go on until the copy has ended.
    constexpr size_t kCutReadings = 300;
    std::vector<Reading> standbyReadings, sourceReadings;
    std::string wrong;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        standbyReadings.push_back(standby());
        sourceReadings.push_back(Read());
        if (wrong.empty() && standbyReadings.back().status == kWorking && sourceReadings.back().pendingKiB > 0)
            wrong = "the standby read WORKING with " + std::to_string(sourceReadings.back().pendingKiB) +
                    " KiB still to copy to it (reading " + std::to_string(sourceReadings.size()) + ")";
        if (sourceReadings.size() == kCutReadings) toPartner->Join();
        const Reading& r = sourceReadings.back();
        ended = sourceReadings.size() > kCutReadings && r.status == kWorking && r.pendingKiB == 0 && r.sync != kSyncRunning;
        if (!ended) std::this_thread::sleep_for(kSampleEvery);
    }
    ASSERT_TRUE(ended) << Describe(sourceReadings) << local.process.Log();
    EXPECT_EQ(wrong, "") << "standby: " << Describe(standbyReadings) << "\nsource: " << Describe(sourceReadings)
                         << partner.process.Log();
    ExpectNoContradiction(sourceReadings, "source");
    ExpectNoContradiction(standbyReadings, "standby");
    std::cout << "pair restart: " << sourceReadings.size() << " readings of each node\n";
    const RunResult same = Compare(kOldName);
    EXPECT_EQ(same.status, 0) << same.output << Describe(sourceReadings) << local.process.Log();
    EXPECT_TRUE(WaitFor([&] { return standby().status == kWorking; }, 60000))
        << "the standby serves again once the copy has ended: " << Describe({standby()});
}

}  // namespace
