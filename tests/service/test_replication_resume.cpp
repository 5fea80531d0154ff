// Full copies that a kill -9 of the source (or of a mirror's partner) cut
// short, for a mirror, an asynchronous replication and a failover pair:
// after the restart the copy goes on by itself and the images end equal,
// and no status read in between calls the partner synchronised while data
// are still to copy. And an
// asynchronous replication under a QD32 writer with a healthy partner never
// reads DEGRADED.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "replication/full_copy_record.h"
#include "replication_services.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::HaveTools;
using replication_test::I;
using replication_test::Describe;
using replication_test::MirrorTo;
using replication_test::kPartnerSecret;
using replication_test::kPartnerUser;
using replication_test::PairTo;
using replication_test::Reading;
using replication_test::Service;
using targetd_test::WaitFor;

constexpr long long kDiskBytes = 128ll * 1024 * 1024;
constexpr const char* kLocalName = "iqn.2026-01.test.resume:local";
constexpr const char* kPartnerName = "iqn.2026-01.test.resume:partner";
constexpr DWORD kWorking = 3;
constexpr DWORD kDegraded = 5;
constexpr DWORD kSyncRunning = 1;
constexpr DWORD kSyncDone = 3;

enum class Kind { Mirror, Async, Pair };

struct ResumeCase {
    Kind kind;
    bool partnerKilled;  // else the source
    const char* name;
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class FullCopyResume : public testing::TestWithParam<ResumeCase> {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        local.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        partner.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
        ASSERT_NO_FATAL_FAILURE(local.Start());
        target = local.AddFileTarget(kLocalName, kDiskBytes);
        partnerTarget = partner.AddFileTarget(kPartnerName, kDiskBytes);
        ASSERT_NE(target, 0u);
        ASSERT_NE(partnerTarget, 0u);
    }

    void TearDown() override
    {
        if (partner.process.pid > 0) ::kill(partner.process.pid, SIGCONT);
    }

    Reading Read() { return local.Read(target, app); }

    RunResult Compare()
    {
        return RunBounded("cmp '" + local.Image(kLocalName) + "' '" + partner.Image(kPartnerName) + "'", 60);
    }

    // How far the source's stored record of its full copy says the partner
    // holds the unit, as a restart reads it; 0 while there is none.
    ULONGLONG StoredCopyDone()
    {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(local.process.dir.path(), error), end;
             !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("fullcopy-", 0) != 0 || !name.ends_with(".progress")) continue;
            CFullCopyRecord record;
            record.Open(it->path().string());
            ULONGLONG start = 0, stop = 0, done = 0;
            return record.Get(&start, &stop, &done) ? done : 0;
        }
        return 0;
    }

    // The application's copy is under way, past a tenth, and its record
    // holds a stored step: every reading until then says the partner is not
    // synchronised. The percentage counts every piece copied while the
    // record stores only the run of pieces the partner holds from the
    // start, which a piece still on its way holds back.
    void WaitCopyUnderWay()
    {
        std::vector<Reading> readings;
        const bool underWay = WaitFor(
            [&] {
                readings.push_back(Read());
                const Reading& r = readings.back();
                EXPECT_NE(r.status, kWorking) << "WORKING during the copy: " << Describe(readings);
                return r.sync == kSyncRunning && r.param >= 10 && StoredCopyDone() > 0;
            },
            120000);
        ASSERT_TRUE(underWay) << Describe(readings) << " stored " << StoredCopyDone() << "\n" << local.process.Log();
    }

    // A failover pair of the two targets, both nodes working.
    void CreatePair(const std::string& work)
    {
        ASSERT_NO_FATAL_FAILURE(local.LinkPartnerAccount({target}, kPartnerUser, kPartnerSecret));
        ASSERT_NO_FATAL_FAILURE(partner.LinkPartnerAccount({partnerTarget}, kPartnerUser, kPartnerSecret));
        _ISCSI_APPLICATION mine = PairTo(partner, kPartnerName, work, kDiskBytes, kPartnerUser, kPartnerSecret);
        ASSERT_EQ(I(local.client.CreateApplication(&app, kLocalName, &mine)), 0) << local.process.Log();
        const std::string otherWork = partner.process.dir.file("work");
        ASSERT_EQ(::mkdir(otherWork.c_str(), 0700), 0);
        _ISCSI_APPLICATION theirs = PairTo(local, kLocalName, otherWork, kDiskBytes, kPartnerUser, kPartnerSecret);
        ASSERT_EQ(I(partner.client.CreateApplication(&partnerApp, kPartnerName, &theirs)), 0) << partner.process.Log();
        ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 60000)) << local.process.Log();
    }

    // The partner is killed with the copy under way and started again. The
    // source is read while the partner is down, so the copy cannot have
    // ended before that first reading however fast it resumes.
    void KillPartnerMidCopy(std::vector<Reading>* readings)
    {
        const Reading before = Read();
        partner.process.Kill();
        EXPECT_EQ(before.sync, kSyncRunning) << "the copy ended before the kill: " << before.param;
        readings->push_back(Read());
        ASSERT_NO_FATAL_FAILURE(partner.Start());
    }

    // The source is killed with the copy under way (the partner held, so it
    // cannot end meanwhile) and started again; its first reading is taken
    // while the partner is still held.
    void KillSourceMidCopy(std::vector<Reading>* readings)
    {
        ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);
        const Reading before = Read();
        EXPECT_EQ(before.sync, kSyncRunning) << "the copy ended before the kill: " << before.param;
        storedBeforeKill = StoredCopyDone();
        local.process.Kill();
        ASSERT_NO_FATAL_FAILURE(local.Start());
        const bool listed = local.WaitOnlyApplication(&target, &app);
        if (listed) readings->push_back(Read());
        ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
        ASSERT_TRUE(listed) << local.process.Log();
    }

    Service local;
    Service partner;
    MHANDLE target = 0;
    MHANDLE partnerTarget = 0;
    MHANDLE app = 0;
    MHANDLE partnerApp = 0;  // a pair's application on the partner
    // The source's stored step just before it was killed.
    ULONGLONG storedBeforeKill = 0;
};

TEST_P(FullCopyResume, GoesOnByItselfAfterAKillAndNeverSaysWorkingBeforeItEnds)
{
    const Kind kind = GetParam().kind;
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    ASSERT_NE(Compare().status, 0) << "the partner starts empty";
    const std::string work = local.process.dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);

    if (kind == Kind::Pair) {
        // The pair is made first, its two sides differing; then a full copy
        // is asked for, as sync-app --full does.
        ASSERT_NO_FATAL_FAILURE(CreatePair(work));
        // Right after the pair comes up its copy connection may still be
        // logging in (a busy machine): the request is made again, bounded.
        int asked = -1;
        ASSERT_TRUE(WaitFor([&] { return (asked = I(local.client.StartApplicationSync(target, app, 1, nullptr, nullptr))) == 0; },
                            90000))
            << asked << local.process.Log();
    } else {
        // The first copy of a new application, asked for at its creation.
        _ISCSI_APPLICATION mine = MirrorTo(partner, kPartnerName);
        mine.Status = 2;
        if (kind == Kind::Async) {
            mine.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
            snprintf(mine.Params.MirrorDrive.WorkPath, sizeof mine.Params.MirrorDrive.WorkPath, "%s", work.c_str());
        }
        ASSERT_EQ(I(local.client.CreateApplication(&app, kLocalName, &mine)), 0) << local.process.Log();
    }
    ASSERT_NO_FATAL_FAILURE(WaitCopyUnderWay());
    // Until the copy has ended, nothing says WORKING; the first WORKING
    // finds the two images equal.
    std::vector<Reading> readings;
    if (GetParam().partnerKilled)
        ASSERT_NO_FATAL_FAILURE(KillPartnerMidCopy(&readings));
    else
        ASSERT_NO_FATAL_FAILURE(KillSourceMidCopy(&readings));
    ASSERT_FALSE(readings.empty());
    bool sawPending = false, working = false;
    const auto ends = [&](const Reading& r) {
        if (r.status != kWorking) {
            sawPending = sawPending || r.pendingKiB > 0;
            return false;
        }
        working = true;
        return true;
    };
    bool ended = ends(readings.front());
    if (!ended) ended = WaitFor([&] { return ends(readings.emplace_back(Read())); }, 240000);
    ASSERT_TRUE(ended) << Describe(readings) << local.process.Log();
    EXPECT_TRUE(working);
    const Reading last = readings.back();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << "WORKING with the partner differing: " << same.output << Describe(readings)
                              << local.process.Log();
    EXPECT_EQ(last.pendingKiB, 0u) << Describe(readings);
    // The run's state is read before the status: a copy that ended between
    // the two calls is told as running there, and as done from then on.
    const Reading after = Read();
    EXPECT_EQ(after.sync, kSyncDone) << "the copy that ended was the resumed one: " << Describe(readings) << " then "
                                     << Describe({after});
    EXPECT_TRUE(sawPending) << "the source told what was left to copy after the kill: " << Describe(readings);
    const std::string log = local.process.Log();
    const size_t resumed = log.find("The full copy to the partner goes on from");
    ASSERT_NE(resumed, std::string::npos) << log;
    const std::string line = log.substr(resumed, log.find('\n', resumed) - resumed);
    std::cout << GetParam().name << ": " << line << " (" << readings.size() << " readings until WORKING)\n";
    // From where it was, not from the start.
    const ULONGLONG from = std::stoull(line.substr(line.find("from ") + 5));
    EXPECT_GT(from, 0u) << line;
    EXPECT_GE(from, storedBeforeKill) << line;
    EXPECT_EQ(readings.front().status == kWorking, false) << Describe(readings);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullCopyResume,
                         testing::Values(ResumeCase{Kind::Mirror, false, "MirrorSourceKilled"},
                                         ResumeCase{Kind::Async, false, "AsyncSourceKilled"},
                                         ResumeCase{Kind::Pair, false, "FailoverPairSourceKilled"},
                                         ResumeCase{Kind::Mirror, true, "MirrorPartnerKilled"}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// Each node of a pair asked for a full copy at the same moment, their images
// differing (the partner's file changed behind the pair's back): a pair
// copies one way at a time, so at least one request is refused in words
// (both may be: one is asked again), and once both nodes work again their
// images are equal. Three rounds.
using CopyAskedOnBothNodes = FullCopyResume;

TEST_F(CopyAskedOnBothNodes, RunsOneWayOnlyAndLeavesThePairEqual)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    const std::string work = local.process.dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(CreatePair(work));
    ASSERT_TRUE(WaitFor([&] { return partner.Read(partnerTarget, partnerApp).status == kWorking; }, 60000))
        << partner.process.Log();
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            const RunResult changed = RunBounded("dd if=/dev/urandom of='" + partner.Image(kPartnerName) +
                                                     "' bs=1M count=" + std::to_string(kDiskBytes >> 20) +
                                                     " conv=notrunc status=none",
                                                 60);
            ASSERT_EQ(changed.status, 0) << changed.output;
        }
        ASSERT_NE(Compare().status, 0) << "round " << round << ": the sides differ before the requests";
        // Right after the pair comes up its copy session may still be
        // logging in: a request is made again until it is taken or refused.
        const auto ask = [](Service& node, MHANDLE t, MHANDLE a, std::shared_future<void> go) {
            go.wait();
            int rc = -1;
            WaitFor([&] { return (rc = I(node.client.StartApplicationSync(t, a, 1, nullptr, nullptr))) == 0 ||
                                 rc == RC_FAILOVER_PARTNER_COPIES; },
                    90000);
            return rc;
        };
        std::promise<void> go;
        const std::shared_future<void> together = go.get_future().share();
        std::future<int> mine = std::async(std::launch::async, ask, std::ref(local), target, app, together);
        std::future<int> theirs = std::async(std::launch::async, ask, std::ref(partner), partnerTarget, partnerApp, together);
        go.set_value();
        const int rcMine = mine.get(), rcTheirs = theirs.get();
        for (int rc : {rcMine, rcTheirs}) EXPECT_TRUE(rc == 0 || rc == RC_FAILOVER_PARTNER_COPIES) << rc;
        EXPECT_TRUE(rcMine == RC_FAILOVER_PARTNER_COPIES || rcTheirs == RC_FAILOVER_PARTNER_COPIES)
            << "round " << round << ": both nodes copied to each other at once";
        // Both refused (each saw the other's request): the administrator asks again on one node.
        if (rcMine != 0 && rcTheirs != 0) {
            int again = -1;
            EXPECT_TRUE(WaitFor(
                [&] { return (again = I(local.client.StartApplicationSync(target, app, 1, nullptr, nullptr))) == 0; },
                90000))
                << again;
        }

        std::vector<Reading> readings, theirReadings;
        ASSERT_TRUE(WaitFor(
            [&] {
                readings.push_back(Read());
                theirReadings.push_back(partner.Read(partnerTarget, partnerApp));
                for (const Reading& r : {readings.back(), theirReadings.back()})
                    if (r.status != kWorking || r.pendingKiB != 0 || r.sync == kSyncRunning) return false;
                return true;
            },
            240000))
            << Describe(readings) << "\n" << Describe(theirReadings);
        const RunResult same = Compare();
        EXPECT_EQ(same.status, 0) << "round " << round << ": both nodes WORKING with differing images: "
                                  << same.output;
    }
    const std::string refused = "Application sync start failed: the other node of the failover pair is copying";
    EXPECT_NE((local.process.Log() + partner.process.Log()).find(refused), std::string::npos);
}

// A first copy cut short by a partner that stops answering (SIGSTOP) while
// hosts write all over the disk, ahead of the copy too: those chunks are
// both recorded for the partner and in the part the copy has still to do.
// What is left to copy, read all along, is never more than the disk; once
// the partner continues the images end equal.
using LeftToCopy = FullCopyResume;

TEST_P(LeftToCopy, IsNeverMoreThanTheDiskWhenWritesLandAheadOfACutCopy)
{
    ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kDiskBytes));
    _ISCSI_APPLICATION mine = MirrorTo(partner, kPartnerName);
    mine.Status = 2;
    if (GetParam().kind == Kind::Async) {
        const std::string work = local.process.dir.file("work");
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        mine.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
        snprintf(mine.Params.MirrorDrive.WorkPath, sizeof mine.Params.MirrorDrive.WorkPath, "%s", work.c_str());
    }
    ASSERT_EQ(I(local.client.CreateApplication(&app, kLocalName, &mine)), 0) << local.process.Log();
    ASSERT_NO_FATAL_FAILURE(WaitCopyUnderWay());
    ASSERT_EQ(::kill(partner.process.pid, SIGSTOP), 0);

    // A 4 KiB write in every 64 KiB of the disk, sixteen times over (an
    // asynchronous journal then holds as much as the disk).
    std::future<RunResult> writer = std::async(std::launch::async, [&] {
        return RunBounded("qemu-img bench -f raw -t none -w -d 8 -s 4096 -S 65536 -c " +
                              std::to_string(kDiskBytes / 65536 * 16) + " --pattern=7 " + local.process.Url(kLocalName),
                          180);
    });
    std::vector<Reading> readings;
    while (writer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) readings.push_back(Read());
    const RunResult wrote = writer.get();
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    for (int i = 0; i < 10; ++i) {
        readings.push_back(Read());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(::kill(partner.process.pid, SIGCONT), 0);
    for (const Reading& r : readings) {
        EXPECT_LE(r.pendingKiB, kDiskBytes / 1024) << Describe(readings);
        EXPECT_GT(r.pendingKiB, 0u) << Describe(readings);
        if (r.pendingKiB > kDiskBytes / 1024 || r.pendingKiB == 0) break;
    }

    ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 240000)) << Describe({Read()}) << local.process.Log();
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << "WORKING with the partner differing: " << same.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftToCopy,
                         testing::Values(ResumeCase{Kind::Mirror, false, "Mirror"},
                                         ResumeCase{Kind::Async, false, "Async"}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// A QD32 writer on an asynchronous replication whose partner is healthy: the
// status is read every 0.2 s while it writes, and never reads DEGRADED.
class AsyncUnderLoad : public FullCopyResume {
protected:
    void CreateAsync()
    {
        const std::string work = local.process.dir.file("work");
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        _ISCSI_APPLICATION mine = MirrorTo(partner, kPartnerName);
        mine.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
        snprintf(mine.Params.MirrorDrive.WorkPath, sizeof mine.Params.MirrorDrive.WorkPath, "%s", work.c_str());
        ASSERT_EQ(I(local.client.CreateApplication(&app, kLocalName, &mine)), 0) << local.process.Log();
        ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 60000)) << local.process.Log();
    }

    // Eight QD32 sessions at once, each with its own byte pattern, all from
    // the start of the disk at one of three strides: the sessions of a
    // stride write the same blocks at about the same moment, and the
    // strides cross one another. Each session's run, ended at the bound.
    std::vector<std::future<RunResult>> EightSessionsOnTheSameBlocks(int firstPattern, int writesEach, int seconds)
    {
        std::vector<std::future<RunResult>> sessions;
        for (int i = 0; i < 8; ++i)
            sessions.push_back(std::async(std::launch::async, [this, i, firstPattern, writesEach, seconds] {
                return RunBounded("qemu-img bench -f raw -t none -w -d 32 -s 4096 -S " +
                                      std::to_string(4096 * (1 + i % 3)) + " -c " + std::to_string(writesEach) + " --pattern=" +
                                      std::to_string(firstPattern + i) + " " + local.process.Url(kLocalName),
                                  seconds);
            }));
        return sessions;
    }
};

TEST_F(AsyncUnderLoad, AHealthyPartnerIsNeverDegraded)
{
    ASSERT_NO_FATAL_FAILURE(CreateAsync());

    constexpr int kRuns = 2;
    for (int run = 0; run < kRuns; ++run) {
        std::future<RunResult> writer = std::async(std::launch::async, [&] {
            return RunBounded("qemu-img bench -f raw -t none -w -d 32 -s 4096 -c 60000 --pattern=" +
                                  std::to_string(run + 1) + " " + local.process.Url(kLocalName),
                              180);
        });
        std::vector<Reading> readings;
        while (writer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) readings.push_back(Read());
        const RunResult wrote = writer.get();
        ASSERT_EQ(wrote.status, 0) << wrote.output;
        size_t degraded = 0;
        for (const Reading& r : readings) degraded += r.status == kDegraded ? 1 : 0;
        std::cout << "run " << run << ": " << readings.size() << " readings under the writer, " << degraded
                  << " DEGRADED\n";
        EXPECT_EQ(degraded, 0u) << "run " << run << ", " << readings.size() << " readings: " << Describe(readings)
                                << local.process.Log();
        ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 120000)) << local.process.Log();
    }
    const RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << same.output;
}

// Sessions that overwrite one another's blocks: once the journal is
// shipped the partner holds what the local image holds. Then the same load
// with the source killed (-9) in the middle of it: after the restart every
// write the local image took (all the answered ones among them) reaches the
// partner, and the images end equal.
TEST_F(AsyncUnderLoad, EightSessionsOnTheSameBlocksLeaveThePartnerEqualAlsoAfterAKillOfTheSource)
{
    ASSERT_NO_FATAL_FAILURE(CreateAsync());
    for (std::future<RunResult>& session : EightSessionsOnTheSameBlocks(0x10, 12000, 180)) {
        const RunResult wrote = session.get();
        EXPECT_EQ(wrote.status, 0) << wrote.output;
    }
    ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 120000)) << local.process.Log();
    RunResult same = Compare();
    EXPECT_EQ(same.status, 0) << "after the sessions: " << same.output;

    // The sessions that outlive the kill (they wait for the target to come
    // back) are ended before it does.
    std::vector<std::future<RunResult>> sessions = EightSessionsOnTheSameBlocks(0x20, 40000, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    local.process.Kill();
    int cut = 0;
    for (std::future<RunResult>& session : sessions) cut += session.get().status != 0 ? 1 : 0;
    EXPECT_GT(cut, 0) << "the kill came after the sessions ended";
    ASSERT_NO_FATAL_FAILURE(local.Start());
    ASSERT_TRUE(local.WaitOnlyApplication(&target, &app)) << local.process.Log();
    ASSERT_TRUE(WaitFor([&] { return Read().status == kWorking; }, 120000)) << local.process.Log();
    same = Compare();
    EXPECT_EQ(same.status, 0) << "after a kill of the source: " << same.output;
}

}  // namespace
