// The order of work in ScsiCommand: vendor codes, the command hook, the
// reservation checks, the pass-through media, the operation-code table and
// the after-write step.
#include "unit_fixture.h"

#include "scsi/unit_seams.h"
#include "support/case_names.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// 1 << 20 bytes is 1,048,576, or 2048 blocks of 512, so the valid LBAs are 0 to 2047. The range
// test near the end builds its first invalid LBA from this constant, as kUnitBytes / 512 = 2048.
constexpr ULONG kUnitBytes = 1 << 20;

// An application attached to a unit; the unit's list owns it.
class TestApplication : public CLinkNode {};

// The hook lambdas below capture nothing, so they record what they were given here and take their
// answers from here. The offsets start at -1, which no real write can report, so a hook that did
// not run cannot be mistaken for one that ran at offset 0.
struct HookLog {
    int afterWrites = 0;
    LONGLONG lastOffset = -1;
    ULONG lastLength = 0;
    BOOL afterWriteAnswer = TRUE;
    BOOL commandAnswer = TRUE;
    BOOL partner = FALSE;
    LONGLONG beforeOffset = -1;
    ULONG beforeLength = 0;
    std::vector<UCHAR> lastData;
};
HookLog g_log;

// Holds one memory unit and two logged-in sessions with different initiator names, enough to play
// the holder of a reservation against an outsider. Tests change the unit's state step by step
// through Run, so the order of the commands inside a test matters.
class UnitDispatch : public ::testing::Test {
protected:
    void SetUp() override { g_log = HookLog{}; }
    // The hooks are set through a free function and not on the unit, so they would outlast the
    // test that set them. They are removed here, before the fixture's members are destroyed.
    void TearDown() override { SetScsiUnitHooks(nullptr); }

    // Returns the dispatcher's own result (SCSI_CMD_DONE or SCSI_CMD_FAILED). The SCSI status and
    // sense are left in the request and are read through t.status(), t.key() and t.asc(), so a
    // test can check the two separately.
    UCHAR Run(TestSrb& t) { return (*m_unit)->ScsiCommand(&t.srb); }

    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    // Members are destroyed in reverse order, so both sessions go before the unit that may still
    // hold a reservation for one of them.
    ScopedSession m_first{"iqn.2026-01.test:first"};
    ScopedSession m_second{"iqn.2026-01.test:second"};
};

class InvalidOpcode : public UnitDispatch, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(InvalidOpcode, IsRefusedAsAnInvalidOperationCode)
{
    // The request offers 4096 bytes of room, so the final check that DataTransferLength is 0
    // proves that the refusal cleared the length instead of leaving it as it came.
    TestSrb t(m_first, {GetParam()}, SRB_DATA_IN, 4096);
    Run(t);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
    // Sense key 5 is ILLEGAL REQUEST and additional code 0x20 is INVALID COMMAND OPERATION CODE.
    // Checking both tells an unknown code apart from a known one with a bad field, which would
    // give 0x24.
    EXPECT_EQ(0x5, t.key());
    EXPECT_EQ(0x20, t.asc());
    EXPECT_EQ(0u, t.srb.DataTransferLength);
}

// READ(12), WRITE(12), RESERVE(10), RELEASE(10), codes past the table, the
// partner's vendor range to a session that is not the authenticated
// partner, and the command sets this unit does not serve yet.
INSTANTIATE_TEST_SUITE_P(Codes, InvalidOpcode,
                         ::testing::Values(0xA8, 0xAA, 0x56, 0x57, 0xC0, 0xFF, 0xF1, 0xF0, 0xF5,
                                           0x19, 0x23, 0x4D, 0xBE),
                         [](const ::testing::TestParamInfo<UCHAR>& info) {
                             // GoogleTest wants parameter names that are unique and made of
                             // letters, digits and underscores; the operation code in hex gives
                             // one that also says which code failed.
                             return test_support::HexName("Opcode", info.param);
                         });

// One long sequence on one unit: first reserves, second is shut out of the medium, a foreign
// release changes nothing, and the holder's release opens the unit again. Each step relies on the
// state the step before it left.
TEST_F(UnitDispatch, Spc2ReservationShutsOutOtherSessionsUntilReleased)
{
    TestSrb reserve(m_first, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, Run(reserve));

    TestSrb read(m_second, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(read));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, read.status());
    // A reservation conflict is a status of its own and not a check condition, so no sense data
    // may come with it.
    EXPECT_EQ(0, read.srb.SenseInfoLength);

    // TEST UNIT READY does not touch the medium and passes the reservation, while the READ(10)
    // just before it did not.
    TestSrb tur(m_second, {0x00}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(tur));
    EXPECT_EQ(SCSISTAT_GOOD, tur.status());

    TestSrb otherReserve(m_second, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(otherReserve));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, otherReserve.status());

    // A release by another session succeeds and changes nothing.
    TestSrb otherRelease(m_second, {0x17, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(otherRelease));
    // The foreign release reported success, so its answer alone does not show whether the
    // reservation survived. This second read must still conflict.
    TestSrb readAgain(m_second, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(readAgain));

    TestSrb holderReads(m_first, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(holderReads));
    // A second RESERVE(6) by the session that already holds the unit succeeds. One release is then
    // enough to free it, as the last read shows.
    TestSrb again(m_first, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(again));

    TestSrb release(m_first, {0x17, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, Run(release));
    TestSrb readFree(m_second, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(readFree));
}

TEST_F(UnitDispatch, ClearingTheHoldersSessionEndsItsReservation)
{
    TestSrb reserve(m_first, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, Run(reserve));
    (*m_unit)->ClearReservationForSession(m_second);  // not the holder
    TestSrb write(m_second, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    // The comma expression runs the command first and then yields its status, so both happen in
    // the right order inside one macro argument.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, (Run(write), write.status()));
    (*m_unit)->ClearReservationForSession(m_first);
    // The same write from the same session now succeeds; the one thing that changed in between is
    // the clean-up for the holder's session.
    TestSrb writeFree(m_second, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(writeFree));
}

TEST_F(UnitDispatch, ReserveAndReleaseRefuseInvalidFields)
{
    // Byte 1 carries 0x20 here and byte 3 of the release below carries 1. Both commands work
    // elsewhere in this file with these bytes zero, so the refusal with 0x24, INVALID FIELD IN
    // CDB, comes from these bytes alone.
    TestSrb reserve(m_first, {0x16, 0x20, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(reserve));
    EXPECT_EQ(0x24, reserve.asc());
    TestSrb release(m_first, {0x17, 0, 0, 1, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(release));
    EXPECT_EQ(0x24, release.asc());
}

TEST(FixedInitiatorNames, AreDatedIqnNamesWithTheirUniqueParts)
{
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {SCSI_PARTNER_SYNC_INITIATOR, "iqn.2006-03.com.morvanto:syncinitiator"},
        {SCSI_SERVICE_INITIATOR, "iqn.2006-03.com.morvanto:initiator"},
    };
    // The expected texts are written out instead of being taken from the constants, so a changed
    // constant fails here.
    for (const Case& c : cases)
        EXPECT_STREQ(c.expected, c.name);
}

// Passing another initiator's reservation takes two things at once: the partner's initiator name
// and a hook that confirms the session. The test leaves out the hook first, then supplies both,
// then leaves out the name.
TEST_F(UnitDispatch, PartnerNameAloneDoesNotPassAReservation)
{
    ScopedSession partner(SCSI_PARTNER_SYNC_INITIATOR);
    TestSrb reserve(m_first, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, Run(reserve));

    TestSrb unauthenticated(partner, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, (Run(unauthenticated), unauthenticated.status()));

    // Value initialisation leaves the other hooks null, so just the authentication answer differs
    // from the run before.
    ScsiUnitHooks hooks{};
    hooks.SessionIsAuthenticatedPartner = [](const iscsi_session*, void*) -> BOOL { return TRUE; };
    SetScsiUnitHooks(&hooks);
    TestSrb authenticated(partner, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(authenticated));
    EXPECT_EQ(SCSISTAT_GOOD, authenticated.status());

    // Another name is not the partner however the hook answers.
    TestSrb other(m_second, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, (Run(other), other.status()));
}

// A replica held by its source: every command that changes the medium
// from another session ends with DATA PROTECT / WRITE PROTECTED and leaves
// the data as they were; reads stay open, and the source still writes.
const iscsi_session* g_writer = nullptr;

TEST_F(UnitDispatch, ChangesFromASessionTheReplicaDoesNotTakeAreWriteProtected)
{
    ScsiUnitHooks hooks{};
    // The lambda cannot capture the fixture's session, so the allowed writer is passed through
    // g_writer. Changing that variable later moves the right to write without setting the hooks
    // again.
    hooks.PartnerWriterAllowed = [](const CSCSIRef*, const iscsi_session* session) -> BOOL {
        return session == g_writer;
    };
    SetScsiUnitHooks(&hooks);
    g_writer = m_first;
    // Two blocks of a known pattern are written by the allowed session. The copy in held is what
    // each later read must still return, and its first block also feeds the COMPARE AND WRITE
    // case.
    TestSrb seed(m_first, Cdb10(0x2A, 0, 2), SRB_DATA_OUT, 1024);
    FillPattern(seed.data(), 1024, 7);
    ASSERT_EQ(SCSI_CMD_DONE, Run(seed)) << "the source writes";
    const std::vector<UCHAR> held(seed.buffer.begin(), seed.buffer.begin() + 1024);

    // An UNMAP parameter list of 24 bytes: an 8-byte header and one 16-byte descriptor. The first
    // length is 22, the bytes after that field (24 - 2), the second is 16 for the descriptor, and
    // the descriptor names 2 blocks from LBA 0.
    std::vector<UCHAR> unmap(24, 0);
    PutBE16(unmap.data(), 22);
    PutBE16(unmap.data() + 2, 16);
    PutBE32(unmap.data() + 16, 2);
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        std::vector<UCHAR> data;
    } cases[] = {
        {"WRITE(10)", Cdb10(0x2A, 0, 1), std::vector<UCHAR>(512, 0x5A)},
        {"WRITE(16)", Cdb16(0x8A, 0, 2), std::vector<UCHAR>(1024, 0x5A)},
        {"WRITE AND VERIFY(10)", Cdb10(0x2E, 1, 1), std::vector<UCHAR>(512, 0x5A)},
        {"WRITE SAME(16)", Cdb16(0x93, 0, 2), std::vector<UCHAR>(512, 0x5A)},
        {"WRITE SAME(16) UNMAP", Cdb16(0x93, 0, 2, 0x08), std::vector<UCHAR>(512, 0)},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, unmap},
        {"COMPARE AND WRITE", {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
         [&] {
             // The first half equals the data on the medium, so the comparison would succeed and
             // the 0x5A half would be written if the protection were not applied. The refusal can
             // therefore not be put down to a miscompare.
             std::vector<UCHAR> both(held.begin(), held.begin() + 512);
             both.resize(1024, 0x5A);
             return both;
         }()},
        {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // FORMAT UNIT has no data in this table, so an empty vector turns into a request without a
        // data phase; the others send exactly the bytes of their row.
        TestSrb change(m_second, c.cdb, c.data.empty() ? SRB_NO_DATA : SRB_DATA_OUT,
                       static_cast<ULONG>(c.data.size()));
        std::copy(c.data.begin(), c.data.end(), change.buffer.begin());
        EXPECT_EQ(SCSI_CMD_FAILED, Run(change));
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, change.status());
        EXPECT_EQ(0x7, change.key());
        EXPECT_EQ(0x27, change.asc());
        EXPECT_EQ(0x00, change.ascq());
        // Both blocks are read back after each command and not once at the end, so a change is
        // blamed on the command that made it.
        TestSrb read(m_second, Cdb10(0x28, 0, 2), SRB_DATA_IN, 1024);
        ASSERT_EQ(SCSI_CMD_DONE, Run(read)) << "another session still reads";
        EXPECT_TRUE(std::equal(held.begin(), held.end(), read.buffer.begin())) << "the data changed";
    }
    // The session that was refused nine times becomes the allowed writer and its write goes
    // through, so the refusals came from the hook's answer and not from the session.
    g_writer = m_second;
    TestSrb released(m_second, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(released)) << "a session the hook lets write writes";
}

TEST_F(UnitDispatch, ARefusingCommandHookEndsTheCommandWithItsSense)
{
    ScsiUnitHooks hooks{};
    // The hook fills in the request's result itself and returns FALSE. The test then finds exactly
    // this sense (2, 0x04, 0x03) in the request, so the dispatcher must not replace it with one of
    // its own.
    hooks.ApplicationBeforeScsiCommand = [](CLinkNode*, PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb) -> BOOL {
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
        return FALSE;
    };
    SetScsiUnitHooks(&hooks);
    (*m_unit)->AddApplication(new TestApplication, 0);
    TestSrb write(m_first, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    FillPattern(write.data(), 512, 1);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(write));
    EXPECT_EQ(0x2, write.key());
    EXPECT_EQ(0x04, write.asc());
    EXPECT_EQ(0x03, write.ascq());
    // The hook refuses without looking at the CDB, so a read ends in the same way as the write.
    TestSrb read(m_first, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(read));
}

// No hooks are set here, so the unit has an attached application and no way to hand it a write.
// Reads and writes then fail as not ready, while TEST UNIT READY still succeeds.
TEST_F(UnitDispatch, AnAttachedApplicationWithoutWriteHookRefusesWrites)
{
    (*m_unit)->AddApplication(new TestApplication, 3);
    TestSrb write(m_first, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(write));
    EXPECT_EQ(0x2, write.key());
    TestSrb read(m_first, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(read));
    TestSrb tur(m_first, {0x00}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(tur));
}

// ScsiCommand carries out the write and WriteComplete then calls the after-write hook, so a test
// has to make both calls. The hook's answer becomes the result of WriteComplete.
TEST_F(UnitDispatch, WriteCompleteHandsTheWrittenRangeToEachApplication)
{
    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode*, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        return TRUE;
    };
    hooks.ApplicationAfterWrite = [](CLinkNode*, ULONG lun, LARGE_INTEGER offset, ULONG length,
                                     void*, ULONG*) -> BOOL {
        ++g_log.afterWrites;
        g_log.lastOffset = offset.QuadPart + lun;  // the LUN rides along
        g_log.lastLength = length;
        return g_log.afterWriteAnswer;
    };
    SetScsiUnitHooks(&hooks);
    auto* application = new TestApplication;
    (*m_unit)->AddApplication(application, 2);
    EXPECT_EQ(2u, (*m_unit)->GetApplicationLun(application));

    // LBA 8 with 4 blocks gives byte offset 4096 and length 2048. The hook adds the LUN 2 to the
    // offset, so 4098 is logged and one number proves both values.
    TestSrb write(m_first, Cdb10(0x2A, 8, 4), SRB_DATA_OUT, 2048);
    ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    EXPECT_TRUE((*m_unit)->WriteComplete(&write.srb));
    EXPECT_EQ(1, g_log.afterWrites);
    EXPECT_EQ(8 * 512 + 2, g_log.lastOffset);
    EXPECT_EQ(2048u, g_log.lastLength);

    // The medium write itself still reports SCSI_CMD_DONE; the application's refusal shows up
    // solely in what WriteComplete returns.
    g_log.afterWriteAnswer = FALSE;
    TestSrb refused(m_first, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    ASSERT_EQ(SCSI_CMD_DONE, Run(refused));
    EXPECT_FALSE((*m_unit)->WriteComplete(&refused.srb));
}

// An application detached while one of its hooks runs stays alive until
// that call returns, and the unit's later writes no longer reach it.
TEST_F(UnitDispatch, AnApplicationDetachedDuringItsHookLivesUntilTheCallReturns)
{
    // The destructor overwrites the hook counter, so the moment of destruction can be seen: a
    // positive count means the object still exists, -100 means it is gone.
    struct Tracked : CLinkNode {
        ~Tracked() override { g_log.afterWrites = -100; }  // marks the destruction
    };
    // Static pointers, because the hook lambda captures nothing and must reach both the unit and
    // the node.
    static TestUnit* unit = nullptr;
    static Tracked* tracked = nullptr;
    unit = m_unit.get();
    tracked = new Tracked;
    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode* node, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        // The count goes from 0 to 1 before the detach. If DeleteApplication destroyed the node at
        // once, the destructor would set -100 and the test just below would store FALSE.
        ++g_log.afterWrites;
        (*unit)->DeleteApplication(node);
        // Still alive: this call holds it.
        g_log.commandAnswer = g_log.afterWrites > 0 ? TRUE : FALSE;
        return TRUE;
    };
    SetScsiUnitHooks(&hooks);
    (*m_unit)->AddApplication(tracked, 0);
    TestSrb write(m_first, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    EXPECT_TRUE(g_log.commandAnswer);
    EXPECT_EQ(-100, g_log.afterWrites);  // gone once the call returned
    // The counter is cleared after the destructor's mark. If the detached application were still
    // in the list, the second write would raise it to 1.
    g_log.afterWrites = 0;
    TestSrb later(m_first, Cdb10(0x2A, 1, 1), SRB_DATA_OUT, 512);
    ASSERT_EQ(SCSI_CMD_DONE, Run(later));
    EXPECT_EQ(0, g_log.afterWrites);
}

// Hook walks on many threads read the attached set from copies of their
// own: every thread sees each attach and each detach once it is done, and a
// detached application goes as soon as no walk holds it.
TEST_F(UnitDispatch, EveryThreadSeesEachAttachAndDetachAndADetachedApplicationGoesAtOnce)
{
    // The destruction counter lives outside the object, since it has to be read after the object
    // is gone. Both counters are atomic because the hook runs on many threads at once.
    struct Counted : CLinkNode {
        explicit Counted(std::atomic<int>* gone) : gone(gone) {}
        ~Counted() override { gone->fetch_add(1); }
        std::atomic<int>* gone;
        std::atomic<int> walks{0};
    };
    static std::atomic<int> firstGone{0}, secondGone{0};
    firstGone = 0;
    secondGone = 0;
    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode* node, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        static_cast<Counted*>(node)->walks.fetch_add(1);
        return TRUE;
    };
    SetScsiUnitHooks(&hooks);
    // More threads than there are copies, each walking once.
    const auto walkOnNewThreads = [&] {
        // Each of the 40 threads has its own buffer, offset and result, so the unit's attached set
        // and the walks counter are what they share. With one application attached, 40 walks must
        // add up to exactly 40.
        std::vector<std::thread> walkers;
        for (int i = 0; i < 40; ++i)
            walkers.emplace_back([&] {
                std::vector<UCHAR> data(512);
                LARGE_INTEGER at{};
                ULONG done = 0;
                (*m_unit)->RunWriteHooks(false, at, 512, data.data(), &done);
            });
        for (std::thread& walker : walkers) walker.join();
    };
    auto* first = new Counted(&firstGone);
    (*m_unit)->AddApplication(first, 0);
    walkOnNewThreads();
    EXPECT_EQ(40, first->walks.load());
    (*m_unit)->DeleteApplication(first);
    // All walkers were joined, so nothing but the list could hold the node, and it must be
    // destroyed by the time DeleteApplication returns.
    EXPECT_EQ(1, firstGone.load()) << "no walk holds the detached application";
    // The second round uses new threads and a new object. A walk over an outdated set would miss
    // this application and leave its count below 40.
    auto* second = new Counted(&secondGone);
    (*m_unit)->AddApplication(second, 0);
    walkOnNewThreads();
    EXPECT_EQ(40, second->walks.load()) << "a thread walked an older set";
    (*m_unit)->DeleteApplication(second);
    EXPECT_EQ(1, secondGone.load());
}

// A write whose data end inside a block (the initiator sent less than the
// CDB names) reaches each application as the whole blocks it touched, as
// they now stand, once: partners take whole blocks only.
TEST_F(UnitDispatch, AWriteEndingInsideABlockReachesEachApplicationAsTheWholeBlocks)
{
    // Written before the hooks are set and the application is attached, so it leaves no trace in
    // the log. It puts 0xAB into the bytes the short write will not reach.
    TestSrb earlier(m_first, Cdb10(0x2A, 8, 4), SRB_DATA_OUT, 2048);
    memset(earlier.data(), 0xAB, 2048);
    ASSERT_EQ(SCSI_CMD_DONE, Run(earlier));

    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode*, ULONG, LARGE_INTEGER offset, ULONG length, void*, ULONG*) -> BOOL {
        g_log.beforeOffset = offset.QuadPart;
        g_log.beforeLength = length;
        return TRUE;
    };
    hooks.ApplicationAfterWrite = [](CLinkNode*, ULONG, LARGE_INTEGER offset, ULONG length, void* data,
                                     ULONG*) -> BOOL {
        ++g_log.afterWrites;
        g_log.lastOffset = offset.QuadPart;
        g_log.lastLength = length;
        g_log.lastData.assign(static_cast<UCHAR*>(data), static_cast<UCHAR*>(data) + length);
        return TRUE;
    };
    SetScsiUnitHooks(&hooks);
    (*m_unit)->AddApplication(new TestApplication, 0);

    // The CDB names 4 blocks (2048 bytes) but 712 arrive: one whole block and 200 bytes of the
    // next. Rounded up to blocks that is 1024, the length both hooks must see, while the request
    // keeps its 712.
    TestSrb cut(m_first, Cdb10(0x2A, 8, 4), SRB_DATA_OUT, 712);
    memset(cut.data(), 0x11, 712);
    ASSERT_EQ(SCSI_CMD_DONE, Run(cut));
    EXPECT_EQ(712u, cut.srb.DataTransferLength);
    EXPECT_TRUE((*m_unit)->WriteComplete(&cut.srb));
    EXPECT_EQ(8 * 512, g_log.beforeOffset);
    EXPECT_EQ(1024u, g_log.beforeLength);
    EXPECT_EQ(1, g_log.afterWrites);
    EXPECT_EQ(8 * 512, g_log.lastOffset);
    ASSERT_EQ(1024u, g_log.lastLength);
    // The first 712 bytes are new and the remaining 312 come from the earlier write. The hook
    // therefore gets the tail of the second block from the medium, not padding.
    std::vector<UCHAR> expected(1024, 0xAB);
    memset(expected.data(), 0x11, 712);
    EXPECT_EQ(expected, g_log.lastData);
}

TEST_F(UnitDispatch, RefusedWritesAreNotReplicated)
{
    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode*, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        return TRUE;
    };
    hooks.ApplicationAfterWrite = [](CLinkNode*, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        ++g_log.afterWrites;
        return TRUE;
    };
    SetScsiUnitHooks(&hooks);
    (*m_unit)->AddApplication(new TestApplication, 0);
    _CLIENTCONFIG readOnly{};
    readOnly.bAccess = ISCSI_ACCESS_READ_ONLY;
    SetTestSessionClient(m_second, &readOnly);
    TestSrb write(m_second, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    ASSERT_EQ(SCSI_CMD_FAILED, Run(write));  // refused even without bReportReadonly
    EXPECT_EQ(0x27, write.asc());
    // WriteComplete is called for the failed write too and answers TRUE, yet no application may be
    // told of data that never reached the medium.
    EXPECT_TRUE((*m_unit)->WriteComplete(&write.srb));
    EXPECT_EQ(0, g_log.afterWrites);
}

TEST_F(UnitDispatch, WriteCompleteLooksAtTheRangeOfWritesOnly)
{
    // A PERSISTENT RESERVE OUT with its parameter bytes where a write keeps
    // its LBA is not a write.
    TestSrb prOut(m_first, {0x5F, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x18, 0x00},
                  SRB_DATA_OUT, 24);
    EXPECT_TRUE((*m_unit)->WriteComplete(&prOut.srb));
    EXPECT_EQ(SCSISTAT_GOOD, prOut.status());
    EXPECT_EQ(24u, prOut.srb.DataTransferLength);

    // LBA 2048 is the first block past the end. WriteComplete finds this by itself, since
    // ScsiCommand was not called for this request: it returns TRUE but sets sense 0x21 and a
    // transfer length of 0.
    TestSrb outside(m_first, Cdb16(0x8A, kUnitBytes / 512, 1), SRB_DATA_OUT, 512);
    EXPECT_TRUE((*m_unit)->WriteComplete(&outside.srb));
    EXPECT_EQ(0x21, outside.asc());
    EXPECT_EQ(0u, outside.srb.DataTransferLength);
}

TEST_F(UnitDispatch, ModeSenseMarksTheMediumProtectedOnlyWhenReported)
{
    // Writes of a read-only client are refused either way; the unit option
    // only decides whether MODE SENSE shows write protection.
    struct Case {
        ULONG options;
        UCHAR access;
        UCHAR writeProtect;
    } cases[] = {
        {UNIT_OPTION_REPORT_READONLY, ISCSI_ACCESS_READ_ONLY, 0x80},
        {UNIT_OPTION_REPORT_READONLY, ISCSI_ACCESS_READ_WRITE, 0x00},
        {0, ISCSI_ACCESS_READ_ONLY, 0x00},
    };
    _CLIENTCONFIG client{};
    for (const Case& c : cases) {
        // The option is given when the unit is made, so each case gets a unit of its own. That is
        // why the command goes straight to this unit and not through Run, which uses the
        // fixture's.
        auto unit = MemoryUnit(kUnitBytes, c.options);
        client.bAccess = c.access;
        SetTestSessionClient(m_first, &client);
        TestSrb sense(m_first, {0x1A, 0, 0x3F, 0, 0xFF, 0}, SRB_DATA_IN, 255);
        ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&sense.srb));
        EXPECT_EQ(c.writeProtect, sense.data()[2] & 0x80) << c.options << " " << int(c.access);
        EXPECT_EQ(0x10, sense.data()[2] & 0x10);  // DPOFUA: FUA writes are flushed
    }
}

TEST_F(UnitDispatch, DataInAnswersNeverExceedTheExpectedLength)
{
    // The CDB allows 96 bytes but the initiator expects 20. The smaller of the two limits wins and
    // is reported as the transferred length.
    TestSrb inquiry(m_first, {0x12, 0, 0, 0, 96, 0}, SRB_DATA_IN, 20);
    ASSERT_EQ(SCSI_CMD_DONE, Run(inquiry));
    EXPECT_EQ(20u, inquiry.srb.DataTransferLength);
}

TEST(PassThroughMedia, AreRefusedRatherThanAnsweredWithoutTheDevice)
{
    TempDir dir;
    std::string file = dir.file("cdrom.iso");
    // The temporary stream is closed at the end of this statement, so the 8192 bytes are in the
    // file before the unit opens it.
    std::ofstream(file) << std::string(8192, 'x');
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_CDROM, ISCSI_TARGET_TYPE_CDROM, file, 8192);
    ASSERT_EQ(0u, unit.initResult);
    _CLIENTCONFIG readOnly{};
    readOnly.bAccess = ISCSI_ACCESS_READ_ONLY;
    ScopedSession session;
    SetTestSessionClient(session, &readOnly);

    // The client is read-only, yet the write ends with 0x20, invalid operation code, and not with
    // the write-protect sense 0x27 seen for a disk unit.
    TestSrb write(session, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 2048);
    EXPECT_EQ(SCSI_CMD_FAILED, unit->ScsiCommand(&write.srb));
    EXPECT_EQ(0x20, write.asc());

    TestSrb read(session, Cdb10(0x28, 0, 1), SRB_DATA_IN, 2048);
    EXPECT_EQ(SCSI_CMD_FAILED, unit->ScsiCommand(&read.srb));
    EXPECT_EQ(10, read.srb.CdbLength);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, read.status());

    // REPORT LUNS is answered by the unit itself. Byte 9 allows 16 bytes, which hold the 8-byte
    // header and one 8-byte LUN entry.
    TestSrb luns(session, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, SRB_DATA_IN, 16);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&luns.srb));
    EXPECT_EQ(16u, luns.srb.DataTransferLength);
}

}  // namespace
