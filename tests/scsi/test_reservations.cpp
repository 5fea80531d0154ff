// Persistent reservations of a logical unit: registering, reserving,
// releasing, clearing and preempting, the answers of PERSISTENT RESERVE IN,
// and which commands a reservation refuses to whom.
#include "unit_fixture.h"
#include "support/case_names.h"

#include <algorithm>

namespace {

// One MiB is ample, since the data commands below touch only one 512-byte block at LBA 0.
constexpr LONGLONG kUnitBytes = 1 << 20;

// PERSISTENT RESERVE OUT service actions and reservation types.
enum : UCHAR { REGISTER = 0, RESERVE = 1, RELEASE = 2, CLEAR = 3, PREEMPT = 4, REGISTER_IGNORE = 6,
               REGISTER_MOVE = 7 };
// The type sits in the low four bits of CDB byte 2 and the scope in the high four. A bare type
// from this enum therefore asks for scope 0, while 0x31 in a later table means scope 3 with type
// 1.
enum : UCHAR { WE = 1, EA = 3, WERO = 5, EARO = 6, WEAR = 7, EAAR = 8 };

constexpr UCHAR kAscInvalidFieldInCdb = 0x24;
constexpr UCHAR kAscParameterListLength = 0x1A;
constexpr UCHAR kAscInvalidFieldInParameters = 0x26;

// gtest builds a new fixture for each test, so registrations and reservations never carry over
// from one test to the next. The three sessions differ in initiator name, which makes them three
// separate initiators to the unit.
class Reservations : public ::testing::Test {
protected:
    // The return value says only whether the command was done or failed. The SCSI status and sense
    // are left in the request block, which is where most tests look.
    UCHAR Run(TestSrb& t) { return (*m_unit)->ScsiCommand(&t.srb); }

    // PERSISTENT RESERVE OUT with a 24-byte parameter list (or `length`).
    TestSrb Prout(iscsi_session* s, UCHAR action, ULONGLONG key, ULONGLONG actionKey,
                  UCHAR type = 0, UCHAR flags = 0, ULONG length = 24)
    {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x5F;
        cdb[1] = action;
        cdb[2] = type;
        // The parameter list length is a four-byte big-endian field in bytes 5 to 8, so 24 is
        // stored as 00 00 00 18.
        PutBE32(cdb.data() + 5, length);
        TestSrb t(s, cdb, SRB_DATA_OUT, length);
        // The parameter list carries the caller's own registered key in bytes 0 to 7, the service
        // action key in bytes 8 to 15 and the flags in byte 20.
        PutBE64(t.data(), key);
        PutBE64(t.data() + 8, actionKey);
        t.data()[20] = flags;
        // The result is dropped on purpose: callers expect refusals as often as successes and
        // judge by status, sense or transfer length.
        Run(t);
        return t;
    }
    // For steps where the status alone matters. A test that also checks sense or the transfer
    // length calls Prout and keeps the request block.
    UCHAR ProutStatus(iscsi_session* s, UCHAR action, ULONGLONG key, ULONGLONG actionKey,
                      UCHAR type = 0)
    {
        return Prout(s, action, key, actionKey, type).status();
    }

    // PERSISTENT RESERVE IN: the returned bytes.
    std::vector<UCHAR> Prin(UCHAR action, USHORT allocation = 1024, iscsi_session* s = nullptr)
    {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x5E;
        cdb[1] = action;
        PutBE16(cdb.data() + 7, allocation);
        // Without a session the query comes from m_a, which need not be registered: several tests
        // read the keys before anyone is or after everyone has gone.
        TestSrb t(s != nullptr ? s : m_a.get(), cdb, SRB_DATA_IN, allocation);
        // Only for service actions that must succeed; a refused PERSISTENT RESERVE IN has to be
        // built by hand, as the test of unknown service actions does.
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        // The unit lowers DataTransferLength to what it returned, so the vector's size is itself a
        // result. Three keys give 8 + 3 * 8 = 32 bytes out of the 1024 allowed.
        return std::vector<UCHAR>(t.data(), t.data() + t.srb.DataTransferLength);
    }
    std::vector<ULONGLONG> Keys()
    {
        std::vector<UCHAR> d = Prin(0);
        std::vector<ULONGLONG> keys;
        // Keys of eight bytes follow an eight-byte header. With no registrations only the header
        // comes back and the loop never runs. The default allocation of 1024 bytes has room for
        // 127 keys.
        for (ULONG at = 8; at + 8 <= d.size(); at += 8)
            keys.push_back(GetBE64(d.data() + at));
        // Sorting lets tests compare against a fixed list without depending on the order in which
        // the unit reports registrations. Equal keys of two initiators would both stay in the
        // list.
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // The generation is the first four bytes of the READ KEYS header, so reading it needs no
    // registration and no reservation.
    ULONG Generation() { return GetBE32(Prin(0).data()); }
    // The (key, type) of the reservation; type 0 when there is none.
    std::pair<ULONGLONG, UCHAR> Held()
    {
        std::vector<UCHAR> d = Prin(1);
        // Bytes 4 to 7 give the length of what follows the header; zero means that no reservation
        // exists and that there is no descriptor to read.
        if (GetBE32(d.data() + 4) == 0)
            return {0, 0};
        // The descriptor starts at byte 8 with the key. Byte 21 holds the scope in its high half
        // and the type in its low half, hence the mask.
        return {GetBE64(d.data() + 8), static_cast<UCHAR>(d[21] & 0x0F)};
    }
    UCHAR CommandStatus(iscsi_session* s, UCHAR opcode)
    {
        // Sends a 10-byte command for one block at LBA 0. Any opcode other than READ(10), 0x28, is
        // sent as data-out, so another reading command would need its own case here.
        TestSrb t(s, Cdb10(opcode, 0, 1), opcode == 0x28 ? SRB_DATA_IN : SRB_DATA_OUT, 512);
        Run(t);
        return t.status();
    }

    // Declared before the sessions, so it is destroyed after them: members go in reverse order of
    // declaration.
    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    ScopedSession m_a{"iqn.2026-01.test:a"};
    ScopedSession m_b{"iqn.2026-01.test:b"};
    ScopedSession m_c{"iqn.2026-01.test:c"};
};

TEST_F(Reservations, RegisteringFollowsTheKeyRules)
{
    // The steps form one sequence on m_a and each starts from the keys the step before left. The
    // conflict with 0xA2 leaves 0xA1 registered, which is why 0xA1 is the right key in the next
    // step. Reordering rows changes their expected results.
    struct Step {
        const char* what;
        UCHAR action;
        ULONGLONG key, actionKey;
        UCHAR status;
        std::vector<ULONGLONG> keys;
    } steps[] = {
        {"unregistered, nothing to register", REGISTER, 0, 0, SCSISTAT_GOOD, {}},
        {"unregistered with a key", REGISTER, 5, 7, SCSISTAT_RESERVATION_CONFLICT, {}},
        {"ignore-existing with key 0", REGISTER_IGNORE, 0, 0, SCSISTAT_GOOD, {}},
        {"register", REGISTER, 0, 0xA1, SCSISTAT_GOOD, {0xA1}},
        {"re-register with a wrong key", REGISTER, 0xA2, 0xA3, SCSISTAT_RESERVATION_CONFLICT, {0xA1}},
        {"re-key with the right key", REGISTER, 0xA1, 0xA4, SCSISTAT_GOOD, {0xA4}},
        {"ignore-existing re-keys without it", REGISTER_IGNORE, 0x99, 0xA5, SCSISTAT_GOOD, {0xA5}},
        {"unregister", REGISTER, 0xA5, 0, SCSISTAT_GOOD, {}},
    };
    // Read once and then raised by one per step, so a REGISTER that counted twice or not at all
    // would fail at its own row.
    ULONG generation = Generation();
    for (const Step& s : steps) {
        EXPECT_EQ(s.status, ProutStatus(m_a, s.action, s.key, s.actionKey)) << s.what;
        EXPECT_EQ(s.keys, Keys()) << s.what;
        // Every REGISTER counts, whether it succeeds or not.
        EXPECT_EQ(++generation, Generation()) << s.what;
    }
}

TEST_F(Reservations, ReadKeysListsEveryRegistrationAndHonoursTheAllocationLength)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_c, REGISTER, 0, 0x33));
    std::vector<UCHAR> all = Prin(0);
    // An eight-byte header and three keys of eight bytes. The length field counts only what
    // follows the header, so it says 24 and not 32.
    ASSERT_EQ(32u, all.size());
    EXPECT_EQ(24u, GetBE32(all.data() + 4));
    EXPECT_EQ((std::vector<ULONGLONG>{0x11, 0x22, 0x33}), Keys());
    // A short buffer gets the head of the list with the whole length.
    std::vector<UCHAR> cut = Prin(0, 12);
    // Twelve bytes are the header and the first half of one key. Since the length still says 24,
    // an initiator can tell that it needs 8 + 24 bytes and ask again.
    ASSERT_EQ(12u, cut.size());
    EXPECT_EQ(24u, GetBE32(cut.data() + 4));
}

TEST_F(Reservations, ReserveAndReleaseByTheHolder)
{
    // The unit is unreserved at this point, so the conflict comes from the missing registration
    // alone.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_a, RESERVE, 0x11, 0, WE));  // not registered
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_a, RESERVE, 0x12, 0, WE));  // wrong key
    ULONG generation = Generation();
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, WE));
    EXPECT_EQ(generation, Generation());  // RESERVE and RELEASE do not count
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x11, WE}), Held());
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, WE));  // again: no change
    // RESERVE cannot change the type of a reservation, even for its holder. Changing it takes a
    // PREEMPT, as the preempt test shows.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_a, RESERVE, 0x11, 0, EA));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_b, RESERVE, 0x22, 0, WE));

    // Another registrant's RELEASE changes nothing; the holder's with
    // another type is an invalid release.
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, RELEASE, 0x22, 0, WE));
    // GOOD alone would not prove that b's RELEASE was ignored, so the reservation itself is read
    // back.
    EXPECT_EQ(WE, Held().second);
    // Prout instead of ProutStatus, because the sense is what tells an invalid release from other
    // CHECK CONDITIONs.
    TestSrb wrongType = Prout(m_a, RELEASE, 0x11, 0, EA);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, wrongType.status());
    EXPECT_EQ(0x2A, wrongType.asc());
    EXPECT_EQ(0x04, wrongType.ascq());
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RELEASE, 0x11, 0, WE));
    EXPECT_EQ(0, Held().second);
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RELEASE, 0x11, 0, WE));  // nothing held: GOOD
    // Releasing ends the reservation only; both registrations remain.
    EXPECT_EQ((std::vector<ULONGLONG>{0x11, 0x22}), Keys());
}

// One reservation type with the answers it must give to two kinds of initiator. The holder has no
// fields, since it is expected to pass under each type.
struct AccessCase {
    UCHAR type;
    // Expected: reservation conflict for the registered non-holder's read
    // and write, then for the unregistered initiator's read and write.
    bool registeredRead, registeredWrite, otherRead, otherWrite;
};

// Reservations already derives from ::testing::Test, so the parameter is mixed in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class ReservationAccess : public Reservations, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ReservationAccess, RefusesWhatTheTypeReserves)
{
    const AccessCase& c = GetParam();
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    // From here a holds the reservation, b is registered without having reserved, and c is unknown
    // to the unit.
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, c.type));
    // Only a reservation conflict counts as a refusal here. A command that fails for another
    // reason reads as not refused.
    auto conflict = [&](iscsi_session* s, UCHAR op) {
        return CommandStatus(s, op) == SCSISTAT_RESERVATION_CONFLICT;
    };
    EXPECT_FALSE(conflict(m_a, 0x28));
    EXPECT_FALSE(conflict(m_a, 0x2A));
    EXPECT_EQ(c.registeredRead, conflict(m_b, 0x28));
    EXPECT_EQ(c.registeredWrite, conflict(m_b, 0x2A));
    EXPECT_EQ(c.otherRead, conflict(m_c, 0x28));
    EXPECT_EQ(c.otherWrite, conflict(m_c, 0x2A));
    // Whoever may not WRITE may not change the medium any other way.
    for (UCHAR op : {UCHAR(0x0A), UCHAR(0x2E), UCHAR(0x41), UCHAR(0x42), UCHAR(0x89), UCHAR(0x93)}) {
        // Each opcode gets the same 10-byte layout, even those whose commands have another length.
        // otherWrite is true in every row of the table below, so each must be answered with a
        // conflict, whatever else its CDB would lead to.
        TestSrb t(m_c, Cdb10(op, 0, 1), SRB_DATA_OUT, 512);
        Run(t);
        EXPECT_EQ(c.otherWrite, t.status() == SCSISTAT_RESERVATION_CONFLICT) << std::hex << int(op);
    }
    // Identification, PERSISTENT RESERVE IN and TEST UNIT READY always pass.
    for (UCHAR op : {UCHAR(0x00), UCHAR(0x12), UCHAR(0x5E)}) {
        // One CDB serves three commands: the allocation length of 36 stands in byte 4 for INQUIRY
        // and in byte 8 for PERSISTENT RESERVE IN, while TEST UNIT READY transfers nothing.
        TestSrb t(m_c, {op, 0, 0, 0, 36, 0, 0, 0, 36, 0}, SRB_DATA_IN, 36);
        Run(t);
        // Only a conflict is ruled out, so the check does not depend on whether the command
        // succeeds.
        EXPECT_NE(SCSISTAT_RESERVATION_CONFLICT, t.status()) << std::hex << int(op);
    }
    // The conflicts are answered without sense.
    TestSrb refused(m_c, Cdb10(0x2A, 0, 1), SRB_DATA_OUT, 512);
    if (Run(refused) == SCSI_CMD_FAILED && c.otherWrite) {
        // The status says it all: no sense is written, and the 512 bytes offered are reported as
        // not transferred.
        EXPECT_EQ(0, refused.srb.SenseInfoLength);
        EXPECT_EQ(0u, refused.srb.DataTransferLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ReservationAccess,
                         ::testing::Values(AccessCase{WE, false, true, false, true},
                                           AccessCase{EA, true, true, true, true},
                                           AccessCase{WERO, false, false, false, true},
                                           AccessCase{EARO, false, false, true, true},
                                           AccessCase{WEAR, false, false, false, true},
                                           AccessCase{EAAR, false, false, true, true}),
                         [](const ::testing::TestParamInfo<AccessCase>& info) -> std::string {
                             // Names make a failing instance readable in the test output. gtest
                             // accepts only letters, digits and underscores, and each name must be
                             // unique within the suite.
                             switch (info.param.type) {
                             case WE: return "WriteExclusive";
                             case EA: return "ExclusiveAccess";
                             case WERO: return "WriteExclusiveRegistrantsOnly";
                             case EARO: return "ExclusiveAccessRegistrantsOnly";
                             case WEAR: return "WriteExclusiveAllRegistrants";
                             case EAAR: return "ExclusiveAccessAllRegistrants";
                             }
                             // Reached only by a type that has no case above, so a new table row
                             // still gets a usable name.
                             return test_support::HexName("Type", info.param.type);
                         });

TEST_F(Reservations, Spc2ReserveConflictsWithAPersistentReservationEvenForTheHolder)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, WE));
    // The SPC-2 RESERVE(6) and RELEASE(6). They are sent by a, registered and holding the
    // reservation, so the conflict cannot come from lacking access.
    for (UCHAR op : {UCHAR(0x16), UCHAR(0x17)}) {
        TestSrb t(m_a, {op, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
        EXPECT_EQ(SCSI_CMD_FAILED, Run(t));
        EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, t.status());
    }
}

TEST_F(Reservations, AllRegistrantsReservationLastsWhileAnyRegistrantRemains)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, EAAR));
    // Every registrant holds this type, so the unit reports key 0 instead of the 0x11 that asked
    // for it.
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0, EAAR}), Held());  // no one key
    // With a single-holder type such as WE the same request from another registrant is a conflict.
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, RESERVE, 0x22, 0, EAAR));  // b holds it too
    // The initiator that made the reservation leaves. The reservation stays because b is still
    // registered.
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0x11, 0));
    EXPECT_EQ(EAAR, Held().second);
    // a is no registrant any more: shut out like anyone.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, CommandStatus(m_a, 0x28));
    EXPECT_EQ(SCSISTAT_GOOD, CommandStatus(m_b, 0x28));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0x22, 0));
    // b was the last registrant, so the reservation ended with its registration and a may read
    // again without being registered.
    EXPECT_EQ(0, Held().second);
    EXPECT_EQ(SCSISTAT_GOOD, CommandStatus(m_a, 0x28));
}

TEST_F(Reservations, UnregisteringHolderReleasesItsReservation)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, EA));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0x11, 0x12));  // re-key keeps it
    // The reservation follows the registrant and not the key value, so it is now reported under
    // 0x12.
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x12, EA}), Held());
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0x12, 0));
    EXPECT_EQ(0, Held().second);
    // c never registered and EA shut it out of reads and writes, so a successful WRITE proves that
    // the reservation is gone and not just hidden.
    EXPECT_EQ(SCSISTAT_GOOD, CommandStatus(m_c, 0x2A));
}

TEST_F(Reservations, ClearNeedsARegistrationAndEndsEverything)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, RESERVE, 0x11, 0, EA));
    // c has no registration, so no key it offers can be right; in the next line b is registered
    // but offers 0x23 instead of 0x22.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_c, CLEAR, 0x33, 0));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_b, CLEAR, 0x23, 0));
    // b is registered but not the holder. A registration is enough to clear, and a loses both its
    // key and its reservation.
    EXPECT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, CLEAR, 0x22, 0));
    EXPECT_TRUE(Keys().empty());
    EXPECT_EQ(0, Held().second);
}

TEST_F(Reservations, PreemptRemovesRegistrationsOrTakesTheReservationOver)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_c, REGISTER, 0, 0x33));
    // Without a reservation: only the named key's registrations go.
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_a, PREEMPT, 0x11, 0x44, WE));  // no such key
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, ProutStatus(m_a, PREEMPT, 0x12, 0x33, WE));  // a's key is 0x11
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, PREEMPT, 0x11, 0x33, WE));
    EXPECT_EQ((std::vector<ULONGLONG>{0x11, 0x22}), Keys());
    // The WE passed to PREEMPT had no effect: with no reservation to take over, none is created.
    EXPECT_EQ(0, Held().second);

    // With b's reservation: b loses it and its registration, a holds.
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, RESERVE, 0x22, 0, EA));
    TestSrb zero = Prout(m_a, PREEMPT, 0x11, 0, EA);  // key 0 names no holder here
    // Key 0 is accepted only against an all-registrants reservation, which the next test covers.
    // Here b is the single holder, so the parameter list is at fault and not the CDB.
    EXPECT_EQ(kAscInvalidFieldInParameters, zero.asc());
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, PREEMPT, 0x11, 0x22, WE));
    // The new reservation takes its type from the PREEMPT command, so b's EA has become a's WE.
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x11, WE}), Held());
    EXPECT_EQ((std::vector<ULONGLONG>{0x11}), Keys());
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, CommandStatus(m_b, 0x2A));

    // The holder may preempt itself to change the type and stays registered.
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, PREEMPT, 0x11, 0x11, EA));
    // The action key names a's own registration. The type goes from WE to EA, while the
    // preemptor's registration is spared.
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x11, EA}), Held());
    EXPECT_EQ((std::vector<ULONGLONG>{0x11}), Keys());
}

TEST_F(Reservations, PreemptOfAnAllRegistrantsReservationWithKeyZeroLeavesOnlyThePreemptor)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, RESERVE, 0x22, 0, WEAR));
    // Key 0 stands for all holders at once. b's registration goes although its key was never
    // named, and a becomes the single holder with the new type.
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, PREEMPT, 0x11, 0, EA));
    EXPECT_EQ((std::vector<ULONGLONG>{0x11}), Keys());
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x11, EA}), Held());
}

TEST_F(Reservations, OutParametersAreCheckedBeforeAnythingChanges)
{
    struct Case {
        const char* what;
        // Raw CDBs, because Prout cannot build lengths, scopes or control bytes that are out of
        // order.
        std::vector<UCHAR> cdb;
        // The size of the data buffer, set apart from the list length in CDB bytes 5 to 8 so that
        // the two can disagree. In the row above 16 bits those bytes are 01 00 00 18, which a
        // reader of bytes 7 and 8 alone would take for 24.
        ULONG dataLength;
        UCHAR flags;
        UCHAR status, asc;
    } cases[] = {
        {"list of 32 bytes", {0x5F, REGISTER, 0, 0, 0, 0, 0, 0, 32, 0}, 32, 0, SCSISTAT_CHECK_CONDITION,
         kAscParameterListLength},
        {"length above 16 bits", {0x5F, REGISTER, 0, 0, 0, 1, 0, 0, 24, 0}, 24, 0, SCSISTAT_CHECK_CONDITION,
         kAscParameterListLength},
        {"fewer bytes than the list", {0x5F, REGISTER, 0, 0, 0, 0, 0, 0, 24, 0}, 16, 0,
         SCSISTAT_CHECK_CONDITION, kAscParameterListLength},
        {"SPEC_I_PT", {0x5F, REGISTER, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 0x08, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"undefined flag", {0x5F, REGISTER, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 0x10, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"service action 8", {0x5F, 8, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 0, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"scope 3", {0x5F, RESERVE, 0x31, 0, 0, 0, 0, 0, 24, 0}, 24, 0, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"type 9", {0x5F, RESERVE, 0x09, 0, 0, 0, 0, 0, 24, 0}, 24, 0, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"control byte", {0x5F, REGISTER, 0, 0, 0, 0, 0, 0, 24, 4}, 24, 0, SCSISTAT_CHECK_CONDITION,
         kAscInvalidFieldInCdb},
        {"register and move", {0x5F, REGISTER_MOVE, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 0,
         SCSISTAT_RESERVATION_CONFLICT, 0},
    };
    for (const Case& c : cases) {
        TestSrb t(m_a, c.cdb, SRB_DATA_OUT, c.dataLength);
        // With key 0 and this action key a REGISTER from the unregistered a would succeed, so a
        // check made too late would show up in Keys() after the loop.
        PutBE64(t.data() + 8, 0x55);  // would register 0x55
        t.data()[20] = c.flags;
        EXPECT_EQ(SCSI_CMD_FAILED, Run(t)) << c.what;
        EXPECT_EQ(c.status, t.status()) << c.what;
        // An asc of 0 marks the row that ends in a reservation conflict, which carries no sense.
        if (c.asc != 0)
            EXPECT_EQ(c.asc, t.asc()) << c.what;
        else
            EXPECT_EQ(0, t.srb.SenseInfoLength) << c.what;
        EXPECT_EQ(0u, t.srb.DataTransferLength) << c.what;
    }
    EXPECT_TRUE(Keys().empty());
    // A good command reports its parameter list as taken.
    TestSrb good = Prout(m_a, REGISTER, 0, 0x55);
    EXPECT_EQ(SCSISTAT_GOOD, good.status());
    EXPECT_EQ(24u, good.srb.DataTransferLength);
    EXPECT_EQ(0, good.srb.SenseInfoLength);
}

TEST_F(Reservations, ReportCapabilitiesAndUnknownServiceActions)
{
    // More room than needed: comparing whole vectors also checks that exactly eight bytes come
    // back.
    std::vector<UCHAR> caps = Prin(2, 64);
    const std::vector<UCHAR> expected = {0x00, 0x08, 0x04, 0x80, 0xEA, 0x01, 0x00, 0x00};
    EXPECT_EQ(expected, caps);
    // Built by hand because Prin expects success. Bytes 7 and 8 hold 0x0400, an allocation of 1024
    // that matches the buffer, so only the service action can be at fault.
    TestSrb unknown(m_a, {0x5E, 0x04, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, SRB_DATA_IN, 1024);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(unknown));
    EXPECT_EQ(kAscInvalidFieldInCdb, unknown.asc());
}

TEST_F(Reservations, ReadFullStatusDescribesEveryRegistrantWithItsTransportId)
{
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_a, REGISTER, 0, 0x11));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, REGISTER, 0, 0x22));
    ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(m_b, RESERVE, 0x22, 0, WERO));
    std::vector<UCHAR> d = Prin(3);
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(d.size() - 8, GetBE32(d.data() + 4));
    std::string names;
    int holders = 0;
    // Each descriptor has 24 fixed bytes and then a TransportID whose length stands at byte 20, so
    // the start of the next one is known only after reading this one.
    for (size_t at = 8; at + 24 <= d.size();) {
        const UCHAR* e = d.data() + at;
        ULONG idLength = GetBE32(e + 20);
        ASSERT_EQ(0u, idLength % 4);
        // An assertion, since the reads of the TransportID below would leave the buffer if the
        // length were wrong.
        ASSERT_LE(at + 24 + idLength, d.size());
        EXPECT_EQ(0x05, e[24]);  // iSCSI, name only
        // The inner length leaves out the TransportID's own four-byte header. The name
        // iqn.2026-01.test:a takes 19 bytes with its NUL and 20 when padded, giving an inner
        // length of 20 and an idLength of 24.
        EXPECT_EQ(idLength - 4, GetBE16(e + 26));
        std::string name(reinterpret_cast<const char*>(e + 28));
        names += name + ";";
        // Bit 0 marks the holder of the reservation. Under WERO only b, which reserved, may carry
        // it, although a is registered too.
        if (e[12] & 0x01) {
            ++holders;
            EXPECT_EQ(0x22u, GetBE64(e));
            EXPECT_EQ(WERO, e[13] & 0x0F);
            EXPECT_EQ("iqn.2026-01.test:b", name);
        }
        at += 24 + idLength;
    }
    EXPECT_EQ(1, holders);
    // The names are not sorted, so this also expects a's descriptor before b's, in the order they
    // registered.
    EXPECT_EQ("iqn.2026-01.test:a;iqn.2026-01.test:b;", names);
}

TEST_F(Reservations, RegistrationsAndReservationsOutliveTheSession)
{
    {
        ScopedSession first("iqn.2026-01.test:cluster-node");
        ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(first, REGISTER, 0, 0x77));
        ASSERT_EQ(SCSISTAT_GOOD, ProutStatus(first, RESERVE, 0x77, 0, WE));
        // The session's nexus ends: only an SPC-2 reservation goes with it.
        (*m_unit)->ClearReservationForSession(first);
    }
    // A new session object with the same initiator name. The unit has to recognise the initiator
    // by its identity and not by the session pointer, which ended with the block above.
    ScopedSession again("iqn.2026-01.test:cluster-node");
    EXPECT_EQ((std::vector<ULONGLONG>{0x77}), Keys());
    EXPECT_EQ((std::pair<ULONGLONG, UCHAR>{0x77, WE}), Held());
    EXPECT_EQ(SCSISTAT_GOOD, CommandStatus(again, 0x2A));  // the same initiator still holds it
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, CommandStatus(m_c, 0x2A));
}

}  // namespace
