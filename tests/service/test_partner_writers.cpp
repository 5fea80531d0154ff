// A partner target that a replication's source holds takes changes from that
// source only, between two targetd processes on loopback: another
// initiator's writes (with several initiators allowed on the target, and
// while the source is stopped) are refused with the write-protected sense
// and a log line naming the target and the initiator, so the source never
// reads WORKING or verified over data it did not write; reads by others stay
// allowed; the source's own sessions (mirror, asynchronous replication, a
// snapshot schedule's runs, a verification) go on; once the application is
// deleted anyone writes again. The nodes of a failover pair, which hold each
// other's targets, keep taking their hosts' writes.
#include "replication_services.h"
#include "support/raw_initiator.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace {

using replication_test::HaveTools;
using replication_test::I;
using replication_test::MirrorTo;
using replication_test::PairTo;
using replication_test::Service;
using replication_test::SnapshotsEveryMinuteTo;
using replication_test::WaitLevel;
using rpc_test::FreeLoopbackPort;
using targetd_test::WaitFor;
using test_support::RawInitiator;
using test_support::ScsiAnswer;

constexpr long long kBytes = 8ll * 1024 * 1024;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr const char* kLocalName = "iqn.2026-01.test.writers:source";
constexpr const char* kPartnerName = "iqn.2026-01.test.writers:replica";
constexpr const char* kIntruder = "iqn.2026-01.test.writers:intruder";
constexpr const char* kRefusedWords = "refused a change from initiator";
// Application and run states as RemoteCall reports them.
constexpr DWORD kWorking = 3, kVerifySucceeded = 5;

std::vector<uint8_t> Cdb16(uint8_t op, uint64_t offset, uint32_t bytes)
{
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = op;
    const uint64_t lba = offset / 512;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    RawInitiator::SetBe32(cdb.data() + 10, bytes / 512);
    return cdb;
}

std::string Describe(const ScsiAnswer& a)
{
    char text[128];
    snprintf(text, sizeof text, "complete %d status 0x%02x, sense %02x/%02x/%02x", a.complete ? 1 : 0, a.status,
             a.sense.size() > 2 ? a.sense[2] & 0x0F : 0xFF, a.sense.size() > 12 ? uint8_t(a.sense[12]) : 0xFF,
             a.sense.size() > 13 ? uint8_t(a.sense[13]) : 0xFF);
    return text;
}

// CHECK CONDITION, DATA PROTECT, WRITE PROTECTED (7/27/00).
bool IsWriteProtected(const ScsiAnswer& a)
{
    return a.complete && a.status == 0x02 && a.sense.size() >= 14 && (a.sense[2] & 0x0F) == 0x7 &&
           uint8_t(a.sense[12]) == 0x27 && a.sense[13] == 0x00;
}

// A target that takes several initiators at once.
_ISCSI_TARGET SharedTarget(const Service& service, const char* name)
{
    _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, service.Image(name), kBytes);
    record.bMultipleInitiator = 1;
    return record;
}

enum class Kind { Mirror, Async, Schedule };

struct KindCase {
    const char* name;
    Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class PartnerWriters : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HaveTools()) << "qemu-img, cmp or libiscsi-bin is not installed: scripts/install-deps --test installs them";
        // A schedule's minute of a few seconds.
        ASSERT_EQ(::setenv("QUARVELL_SCHEDULE_MINUTE_SECONDS", "4", 1), 0);
        replication_test::StartBoth(local, partner);
        ::unsetenv("QUARVELL_SCHEDULE_MINUTE_SECONDS");
        ASSERT_FALSE(HasFatalFailure());
        target = local.AddFileTarget(kLocalName, kBytes);
        _ISCSI_TARGET record = SharedTarget(partner, kPartnerName);
        ASSERT_EQ(I(partner.client.AddTarget(&partnerTarget, &record)), 0) << partner.process.Log();
    }

    void TearDown() override
    {
        // A side left stopped by a failed assertion is let go first.
        for (Service* side : {&local, &partner})
            if (side->process.pid > 0) ::kill(side->process.pid, SIGCONT);
        for (Service* side : {&local, &partner}) {
            const std::string report = side->SanitizerReport();
            if (!report.empty()) ADD_FAILURE() << report;
        }
    }

    void Create(Kind kind)
    {
        _ISCSI_APPLICATION app = kind == Kind::Schedule ? SnapshotsEveryMinuteTo(partner, kPartnerName)
                                                        : MirrorTo(partner, kPartnerName);
        if (kind == Kind::Async) {
            const std::string work = local.process.dir.file("journal");
            ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
            app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
            snprintf(app.Params.MirrorDrive.WorkPath, sizeof app.Params.MirrorDrive.WorkPath, "%s", work.c_str());
        }
        ASSERT_EQ(I(local.client.CreateApplication(&app_, kLocalName, &app)), 0) << local.process.Log();
        // The data come through the replication.
        ASSERT_NO_FATAL_FAILURE(local.WriteRandom(kLocalName, kBytes));
    }

    // The partner holds what the source holds now: for a mirror, once the
    // source reads WORKING; for a schedule, once the second run from now
    // ended (a run under way now may have copied part of the last writes).
    void WaitCopied(Kind kind)
    {
        if (kind != Kind::Schedule) {
            ASSERT_TRUE(WaitLevel(local, target, app_, 120000)) << local.process.Log();
            return;
        }
        DWORD before = 0, count = 0;
        ASSERT_EQ(I(partner.client.GetSnapshotCount(partnerTarget, &before)), 0);
        ASSERT_TRUE(WaitFor(
            [&] { return partner.client.GetSnapshotCount(partnerTarget, &count) == 0 && count >= before + 2; },
            240000))
            << local.process.Log();
    }

    // The partner's data read over iSCSI, compared with the source's image.
    RunResult PartnerEqualsSource()
    {
        const std::string copy = partner.process.dir.file("readback.raw");
        RunResult read = RunBounded(
            "qemu-img convert -f raw -O raw " + partner.process.Url(kPartnerName) + " '" + copy + "'", 300);
        if (read.status != 0) return read;
        return RunBounded("cmp '" + copy + "' '" + local.Image(kLocalName) + "'", 60);
    }

    // 1 MiB written to the partner target by an initiator of its own.
    ScsiAnswer IntruderWrites()
    {
        RawInitiator session(static_cast<uint16_t>(partner.process.iscsiPort));
        session.SetInitiatorName(kIntruder);
        if (!session.connected() || !session.Login("Normal", kPartnerName)) return ScsiAnswer{};
        return session.Command(Cdb16(0x8A, 2 * kMiB, kMiB), kMiB, true, std::string(kMiB, '\x77'));
    }

    // 1 MiB written to the partner target by qemu-io: "" when it went through.
    std::string QemuWrites()
    {
        RunResult run = RunBounded("qemu-io -f raw -c 'write -P 0x66 1M 1M' " + partner.process.Url(kPartnerName), 60);
        if (run.status == 0 && run.output.find("failed") == std::string::npos) return "";
        return run.output.empty() ? "status " + std::to_string(run.status) : run.output;
    }

    // Each of the two refusals, and a read that the same intruder still gets.
    void ExpectRefused(const char* when)
    {
        SCOPED_TRACE(when);
        const ScsiAnswer written = IntruderWrites();
        EXPECT_TRUE(IsWriteProtected(written)) << Describe(written);
        EXPECT_NE(QemuWrites(), "") << "qemu-io wrote to the held replica";
        RawInitiator reader(static_cast<uint16_t>(partner.process.iscsiPort));
        reader.SetInitiatorName(kIntruder);
        ASSERT_TRUE(reader.connected() && reader.Login("Normal", kPartnerName));
        const ScsiAnswer read = reader.Command(Cdb16(0x88, 0, 64 * 1024), 64 * 1024, false);
        EXPECT_TRUE(read.complete && read.status == 0 && read.data.size() == 64 * 1024) << Describe(read);
    }

    // The source's verification of its partner: its end state.
    DWORD Verify()
    {
        EXPECT_EQ(I(local.client.StartApplicationVerify(target, app_)), 0) << local.process.Log();
        DWORD status = 0, param = 0;
        WaitFor(
            [&] {
                return local.client.GetApplicationSyncStatus(target, app_, &status, &param) == 0 && status != 1 &&
                       status != 2;
            },
            120000);
        return status;
    }

    Service local;
    Service partner;
    MHANDLE target = 0;
    MHANDLE partnerTarget = 0;
    MHANDLE app_ = 0;
};

class EachHeldReplica : public PartnerWriters, public testing::WithParamInterface<KindCase> {};

TEST_P(EachHeldReplica, AnotherInitiatorsWritesAreRefusedWhileTheSourceKeepsCopyingAndAfterItsDeletionTaken)
{
    const Kind kind = GetParam().kind;
    ASSERT_NO_FATAL_FAILURE(Create(kind));
    ASSERT_NO_FATAL_FAILURE(WaitCopied(kind));
    ASSERT_EQ(PartnerEqualsSource().status, 0);

    ASSERT_NO_FATAL_FAILURE(ExpectRefused("while the source copies"));
    const std::string log = partner.process.Log();
    const size_t line = log.find(kRefusedWords + std::string(" ") + kIntruder);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(log.rfind('\n', line) + 1, 400).find(kPartnerName), std::string::npos)
        << "the line names the target: " << log.substr(line, 400);
    // What the source says is true: the replica is its copy.
    RunResult same = PartnerEqualsSource();
    EXPECT_EQ(same.status, 0) << same.output;
    if (kind != Kind::Schedule) {
        EXPECT_EQ(local.Read(target, app_).status, kWorking);
        EXPECT_EQ(Verify(), kVerifySucceeded) << local.process.Log();
    }

    // The source's own writes still reach the replica.
    RunResult more = RunBounded("qemu-io -f raw -c 'write -P 0x3c 3M 1M' " + local.process.Url(kLocalName), 60);
    ASSERT_EQ(more.status, 0) << more.output;
    ASSERT_NO_FATAL_FAILURE(WaitCopied(kind));
    same = PartnerEqualsSource();
    EXPECT_EQ(same.status, 0) << same.output << local.process.Log();

    // The application goes, and with it the source's hold on the replica.
    ASSERT_EQ(I(local.client.DeleteApplication(target, app_)), 0);
    std::string last;
    EXPECT_TRUE(WaitFor([&] { return (last = QemuWrites()).empty(); }, 30000)) << last << partner.process.Log();
    EXPECT_TRUE(IntruderWrites().status == 0) << "any initiator writes to the released target";
}

INSTANTIATE_TEST_SUITE_P(Replications, EachHeldReplica,
                         testing::Values(KindCase{"Mirror", Kind::Mirror}, KindCase{"Async", Kind::Async},
                                         KindCase{"Schedule", Kind::Schedule}),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// The source stopped (its sessions then cut by a restart of the partner):
// the replica still refuses others, as its record of the source survives
// the restart; the source comes back to an equal replica and verifies it.
TEST_F(PartnerWriters, AStoppedSourcesReplicaRefusesOthersAlsoAfterThePartnerRestarts)
{
    ASSERT_NO_FATAL_FAILURE(Create(Kind::Mirror));
    ASSERT_NO_FATAL_FAILURE(WaitCopied(Kind::Mirror));

    ASSERT_EQ(::kill(local.process.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectRefused("the source stopped"));
    partner.process.Kill();
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_NO_FATAL_FAILURE(ExpectRefused("the source stopped, the partner restarted"));
    ASSERT_EQ(::kill(local.process.pid, SIGCONT), 0);

    ASSERT_TRUE(WaitLevel(local, target, app_, 120000)) << local.process.Log();
    RunResult same = PartnerEqualsSource();
    EXPECT_EQ(same.status, 0) << same.output;
    EXPECT_EQ(Verify(), kVerifySucceeded) << local.process.Log();
}

// Another initiator's reservations on a held replica (PERSISTENT RESERVE
// OUT REGISTER, then RESERVE as Write Exclusive and as Exclusive Access)
// are refused as its writes are; reading the reservations stays open, and
// the mirror keeps copying (WORKING, the images equal).
TEST_F(PartnerWriters, AnotherInitiatorsReservationsAreRefusedAndTheMirrorGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Create(Kind::Mirror));
    ASSERT_NO_FATAL_FAILURE(WaitCopied(Kind::Mirror));
    RawInitiator session(static_cast<uint16_t>(partner.process.iscsiPort));
    session.SetInitiatorName(kIntruder);
    ASSERT_TRUE(session.connected() && session.Login("Normal", kPartnerName));
    auto reserveOut = [&](uint8_t action, uint8_t type, uint64_t key, uint64_t actionKey) {
        std::vector<uint8_t> cdb(10, 0);
        cdb[0] = 0x5F;
        cdb[1] = action;
        cdb[2] = type;
        RawInitiator::SetBe32(cdb.data() + 5, 24);
        std::string list(24, '\0');
        for (int i = 0; i < 8; ++i) {
            list[i] = static_cast<char>(key >> (56 - 8 * i));
            list[8 + i] = static_cast<char>(actionKey >> (56 - 8 * i));
        }
        return session.Command(cdb, 24, true, list);
    };
    struct Step {
        const char* name;
        uint8_t action, type;
        uint64_t key, actionKey;
    };
    for (const Step& step : {Step{"REGISTER", 0x00, 0x00, 0, 0x8383}, Step{"RESERVE Write Exclusive", 0x01, 0x01, 0x8383, 0},
                             Step{"RESERVE Exclusive Access", 0x01, 0x03, 0x8383, 0},
                             Step{"REGISTER AND IGNORE", 0x06, 0x00, 0, 0x8384}}) {
        const ScsiAnswer answer = reserveOut(step.action, step.type, step.key, step.actionKey);
        EXPECT_TRUE(IsWriteProtected(answer)) << step.name << ": " << Describe(answer);
    }
    // PERSISTENT RESERVE IN, READ KEYS and READ RESERVATION: answered, empty.
    for (uint8_t action : {0x00, 0x01}) {
        std::vector<uint8_t> cdb(10, 0);
        cdb[0] = 0x5E;
        cdb[1] = action;
        cdb[8] = 64;
        const ScsiAnswer keys = session.Command(cdb, 64, false);
        ASSERT_TRUE(keys.complete && keys.status == 0 && keys.data.size() >= 8) << Describe(keys);
        EXPECT_EQ(keys.data[4] | keys.data[5] | keys.data[6] | keys.data[7], 0) << "no key was registered";
    }
    EXPECT_NE(partner.process.Log().find(kRefusedWords + std::string(" ") + kIntruder), std::string::npos)
        << partner.process.Log();

    RunResult more = RunBounded("qemu-io -f raw -c 'write -P 0x5f 1M 2M' " + local.process.Url(kLocalName), 60);
    ASSERT_EQ(more.status, 0) << more.output;
    EXPECT_EQ(more.output.find("failed"), std::string::npos) << more.output;
    ASSERT_NO_FATAL_FAILURE(WaitCopied(Kind::Mirror));
    const RunResult same = PartnerEqualsSource();
    EXPECT_EQ(same.status, 0) << same.output << local.process.Log();
    EXPECT_EQ(local.Read(target, app_).status, kWorking);
}

// The partner loses its record of sources (deleted, filled with garbage,
// cut to half) while the source is stopped, and another initiator writes to
// the replica meanwhile: a damaged record lets no one but a claiming source
// change the replica, a lost one takes the write but hears the source's
// next claim as new; either way the source never reads WORKING while the
// images differ, and a full copy ends with them equal.
enum class Loss { Deleted, Garbage, CutToHalf };

struct LossCase {
    const char* name;
    Kind kind;
    Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LostRecordOfSources : public PartnerWriters, public testing::WithParamInterface<LossCase> {};

TEST_P(LostRecordOfSources, TheSourceNeverReadsWorkingOverDifferingImages)
{
    const LossCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Create(c.kind));
    ASSERT_NO_FATAL_FAILURE(WaitCopied(c.kind));
    ASSERT_EQ(PartnerEqualsSource().status, 0);
    const std::string records = partner.process.dir.file("PartnerSources");
    ASSERT_TRUE(targetd_test::FileExists(records));

    ASSERT_EQ(::kill(local.process.pid, SIGSTOP), 0);
    partner.process.Kill();
    const std::string whole = targetd_test::ReadText(records);
    if (c.loss == Loss::Deleted) {
        ASSERT_EQ(::unlink(records.c_str()), 0);
    } else {
        std::string damaged = whole.substr(0, whole.size() / 2);
        if (c.loss == Loss::Garbage) {
            damaged.assign(whole.size(), '\0');
            std::mt19937 random(83);
            for (char& byte : damaged) byte = static_cast<char>(random());
        }
        std::ofstream(records, std::ios::binary | std::ios::trunc) << damaged;
    }
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    const ScsiAnswer written = IntruderWrites();
    if (c.loss == Loss::Deleted) {
        // Nothing tells the partner the target was held: the write lands.
        ASSERT_TRUE(written.complete && written.status == 0) << Describe(written);
    } else {
        EXPECT_TRUE(IsWriteProtected(written)) << Describe(written);
        EXPECT_NE(partner.process.Log().find("cannot be read whole, so only a source that claims the target"),
                  std::string::npos)
            << partner.process.Log();
    }
    ASSERT_EQ(::kill(local.process.pid, SIGCONT), 0);
    // Stopped, the source could not see its partner go; a reading before it
    // notices says what it last knew. It notices by its partner's refusal
    // or by its claim taken as new.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = local.process.Log();
            return local.Read(target, app_).status != kWorking ||
                   log.find("took this target's claim as a new one") != std::string::npos ||
                   log.find("refused this server's copy") != std::string::npos;
        },
        60000))
        << local.process.Log();
    // Corrupt the damaged partner's replica behind its back, as the refused
    // write would have: only the source's full copy may mend it.
    if (c.loss != Loss::Deleted) replication_test::FlipByte(partner.Image(kPartnerName), 2 * kMiB + 5);

    // Every reading until the source is level again; each WORKING one is
    // checked against the images.
    std::vector<replication_test::Reading> readings;
    bool mended = c.loss == Loss::Deleted;
    const auto began = std::chrono::steady_clock::now();
    bool equal = false;
    while (!equal && std::chrono::steady_clock::now() - began < std::chrono::seconds(180)) {
        readings.push_back(local.Read(target, app_));
        if (readings.back().status == kWorking) {
            RunResult same = PartnerEqualsSource();
            ASSERT_EQ(same.status, 0) << "WORKING over differing images: " << same.output
                                      << replication_test::Describe(readings) << local.process.Log();
            equal = true;
        }
        if (!mended && std::chrono::steady_clock::now() - began > std::chrono::seconds(8)) {
            // The administrator moves the damaged file aside.
            ASSERT_EQ(::rename(records.c_str(), (records + ".damaged").c_str()), 0);
            mended = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(equal) << replication_test::Describe(readings) << local.process.Log() << partner.process.Log();
    EXPECT_NE(local.process.Log().find("took this target's claim as a new one"), std::string::npos)
        << local.process.Log();
    EXPECT_EQ(Verify(), kVerifySucceeded) << local.process.Log();
    ExpectRefused("after the source claimed the replica again");
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LostRecordOfSources,
    testing::Values(LossCase{"MirrorDeleted", Kind::Mirror, Loss::Deleted},
                    LossCase{"MirrorGarbage", Kind::Mirror, Loss::Garbage},
                    LossCase{"MirrorCutToHalf", Kind::Mirror, Loss::CutToHalf},
                    LossCase{"AsyncDeleted", Kind::Async, Loss::Deleted},
                    LossCase{"AsyncGarbage", Kind::Async, Loss::Garbage}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// Each node of a failover pair is the other's partner and holds the
// other's target; both take their own hosts' writes, which reach the other.
TEST(FailoverNodes, TakeTheirHostsWritesThoughEachHoldsTheOthersTarget)
{
    ASSERT_TRUE(HaveTools()) << "qemu-img, cmp or libiscsi-bin is not installed: scripts/install-deps --test installs them";
    constexpr const char* kUser = "pair";
    constexpr const char* kSecret = "pair-secret-1234";
    constexpr const char* kNames[] = {"iqn.2026-01.test.writers:first", "iqn.2026-01.test.writers:second"};
    Service nodes[2];
    MHANDLE targets[2] = {}, apps[2] = {};
    for (int i = 0; i < 2; ++i) {
        nodes[i].process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(nodes[i].Start());
        _ISCSI_TARGET record = SharedTarget(nodes[i], kNames[i]);
        ASSERT_EQ(I(nodes[i].client.AddTarget(&targets[i], &record)), 0);
        ASSERT_NO_FATAL_FAILURE(nodes[i].LinkPartnerAccount({targets[i]}, kUser, kSecret));
    }
    for (int i = 0; i < 2; ++i) {
        _ISCSI_APPLICATION app = PairTo(nodes[1 - i], kNames[1 - i], nodes[i].process.dir.file("pair-work"), kBytes,
                                        kUser, kSecret);
        ASSERT_EQ(I(nodes[i].client.CreateApplication(&apps[i], kNames[i], &app)), 0) << nodes[i].process.Log();
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(WaitLevel(nodes[i], targets[i], apps[i], 60000)) << nodes[i].process.Log();
    for (int i = 0; i < 2; ++i) {
        RunResult wrote = RunBounded("qemu-io -f raw -c 'write -P " + std::to_string(0x51 + i) + " " +
                                         std::to_string(i * 2) + "M 1M' " + nodes[i].process.Url(kNames[i]),
                                     60);
        EXPECT_EQ(wrote.status, 0) << wrote.output;
        EXPECT_EQ(wrote.output.find("failed"), std::string::npos) << kNames[i] << ": " << wrote.output;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(nodes[i].process.Log().find(kRefusedWords), std::string::npos) << nodes[i].process.Log();
        const std::string report = nodes[i].SanitizerReport();
        EXPECT_TRUE(report.empty()) << report;
    }
    RunResult same = RunBounded("cmp '" + nodes[0].Image(kNames[0]) + "' '" + nodes[1].Image(kNames[1]) + "'", 60);
    EXPECT_EQ(same.status, 0) << same.output;
}

}  // namespace
