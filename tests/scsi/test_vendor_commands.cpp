// The vendor commands of a logical unit: what the authenticated partner
// gets from the partner codes 0xF0 and 0xF2 to 0xF5 and from the snapshot
// codes 0xE0 to 0xEF, how malformed lengths end, the push of the
// reservation state to the applications, and that every other session,
// the partner's name alone included, finds none of these codes.
#include "unit_fixture.h"

#include "eventlog/eventlog.h"
#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "platform/md5.h"
#include "scsi/unit_seams.h"
#include "support/case_names.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace {

constexpr LONGLONG kUnitBytes = 3 << 20;  // more than one digest piece
// 3 MiB in 512-byte blocks gives 6144, so the last valid LBA is 6143. The range tests below count
// from this value.
constexpr ULONG kBlocks = kUnitBytes / 512;

// Additional sense codes that tell the refusals apart. A wrong length, a bad handle and an unknown
// code all end as check conditions, so the tests compare this byte to be sure the command failed
// for the intended reason.
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;
constexpr UCHAR kAscParameterListLength = 0x1A;
constexpr UCHAR kAscInsufficientRegistration = 0x55;
constexpr UCHAR kAscMediumError = 0x10;

// Sizes in the reservation-state block: a 24-byte head, 536 bytes for each registration, 540 for
// each reservation and 3 closing bytes. An empty state is thus 27 bytes; two registrations and one
// reservation take 27 + 1072 + 540 = 1639.
constexpr ULONG kPrHead = 24;
// Key (8), initiator (256), port (256) and 16 further bytes that a receiver must not take over. A
// reservation record starts with the same three fields and then has its scope at 520 and its type
// at 521.
constexpr ULONG kPrKeyBytes = 536;
constexpr ULONG kPrRsrvBytes = 540;

// The session the hook accepts as the authenticated partner.
const iscsi_session* g_partner = nullptr;

// An application attached to a unit (the unit's list owns it), with the
// state it reports and the reservation blocks handed to it.
struct TestApplication : CLinkNode {
    // State 3 with no dirty data is the healthy case: the flags test expects it to count as active
    // and not pending.
    ULONG state = 3;
    ULONG dirty = 0;
    int asked = 0;
    std::vector<std::vector<UCHAR>> blocks;
    std::vector<ULONG> queued;
};

// Counts each call in asked, so a test can tell whether the unit went on to the second application
// or stopped at the first.
ULONG ApplicationStatus(CLinkNode* node, ULONG* dirty)
{
    auto* app = static_cast<TestApplication*>(node);
    ++app->asked;
    *dirty = app->dirty;
    return app->state;
}

void ApplicationSyncPrKey(CLinkNode* node, const void* block, ULONG length, ULONG queued)
{
    auto* app = static_cast<TestApplication*>(node);
    const auto* bytes = static_cast<const UCHAR*>(block);
    // The bytes are copied during the call, so the tests can look at them afterwards without
    // depending on the sender's buffer.
    app->blocks.emplace_back(bytes, bytes + length);
    app->queued.push_back(queued);
}

// Arguments seen by the password and serial hooks, and the answer the password hook is to give. It
// is reset for each test, so an empty user means that the password hook was not called.
struct HookCalls {
    std::string user, password;
    int passwordAnswer = 0;
    void* owner = nullptr;
    std::vector<UCHAR> serial;
};
HookCalls g_calls;

ScsiUnitHooks PartnerHooks()
{
    ScsiUnitHooks hooks{};
    hooks.SessionIsAuthenticatedPartner = [](const iscsi_session* s, void*) -> BOOL {
        // The session is compared by address and not by name. That lets m_impostor carry the
        // partner's initiator name and still be turned away.
        return s != nullptr && s == g_partner;
    };
    hooks.ApplicationStatus = ApplicationStatus;
    hooks.ApplicationSyncPrKey = ApplicationSyncPrKey;
    return hooks;
}

// Builds a 16-byte vendor CDB: the code in byte 0, the 8-byte handle in bytes 1 to 8 in the host's
// order, and one extra byte at 9 that the create command reads as its request to make the snapshot
// current.
std::vector<UCHAR> VendorCdb(UCHAR opcode, MHANDLE handle = 0, UCHAR byte9 = 0)
{
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = opcode;
    memcpy(cdb.data() + 1, &handle, sizeof(handle));
    cdb[9] = byte9;
    return cdb;
}

ULONG LoadLe32(const UCHAR* p)
{
    ULONG v;
    // memcpy allows any offset, aligned or not, and takes the bytes in the host's order.
    memcpy(&v, p, sizeof(v));
    return v;
}

void StoreLe32(UCHAR* p, ULONG v)
{
    memcpy(p, &v, sizeof(v));
}

// A reservation-state block as a partner sends it.
struct PrBlock {
    std::vector<UCHAR> bytes;

    // Builds a block whose size matches its counts. The tag can be replaced to play a foreign
    // sender, and the two flag words at 8 and 12 stay zero.
    PrBlock(ULONG registrations, ULONG reservations, const UCHAR* tag = SCSI_SYNC_SIGNATURE)
        : bytes(27 + kPrKeyBytes * registrations + kPrRsrvBytes * reservations, 0)
    {
        memcpy(bytes.data(), tag, 8);
        StoreLe32(bytes.data() + 16, registrations);
        StoreLe32(bytes.data() + 20, reservations);
    }
    UCHAR* Registration(ULONG i) { return bytes.data() + kPrHead + kPrKeyBytes * i; }
    // The registration count is read back from the block, so the position follows the head's
    // current value: with two registrations the first reservation starts at 24 + 2 * 536 = 1096.
    // Changing the count at offset 16 first would move it.
    UCHAR* Reservation(ULONG i)
    {
        return bytes.data() + kPrHead + kPrKeyBytes * LoadLe32(bytes.data() + 16) +
               kPrRsrvBytes * i;
    }
    // Key, initiator and port of a record (registration or reservation).
    static void Fill(UCHAR* record, ULONGLONG key, const char* initiator, const char* port)
    {
        // The key is copied in the host's order, unlike the big-endian keys of the PERSISTENT
        // RESERVE commands. snprintf cuts longer texts to 255 characters and a NUL.
        memcpy(record, &key, 8);
        snprintf(reinterpret_cast<char*>(record + 8), 256, "%s", initiator);
        snprintf(reinterpret_cast<char*>(record + 264), 256, "%s", port);
    }
};

std::vector<UCHAR> Sha1(const UCHAR* data, size_t length)
{
    std::vector<UCHAR> digest(SHA_DIGEST_LENGTH);
    SHA1(data, length, digest.data());
    return digest;
}

// Base of all the vendor tests. It makes one session the accepted partner and offers helpers that
// send vendor commands, set up persistent reservations and read back what changed, so a test can
// check effects through ordinary commands as well.
class VendorCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The members are already built when SetUp runs, so the partner session's address can be
        // published here. The hook compares against it from now on.
        g_partner = m_partner.get();
        g_calls = HookCalls{};
        ScsiUnitHooks hooks = PartnerHooks();
        SetScsiUnitHooks(&hooks);
    }
    void TearDown() override
    {
        SetScsiUnitHooks(nullptr);
        g_partner = nullptr;
    }

    // Without a unit argument the fixture's current unit is used. It is looked up on each call, so
    // tests may replace m_unit between commands.
    UCHAR Run(TestSrb& t, CSCSIRef* unit = nullptr)
    {
        return (unit != nullptr ? unit : m_unit->unit.get())->ScsiCommand(&t.srb);
    }
    TestSrb Send(iscsi_session* s, const std::vector<UCHAR>& data, UCHAR opcode,
                 CSCSIRef* unit = nullptr)
    {
        // The expected length is the exact size of the data, so cutting a byte off the vector is
        // enough to send a block that is too short. The finished request is returned so that its
        // status, sense and length can be checked.
        TestSrb t(s, VendorCdb(opcode), SRB_DATA_OUT, static_cast<ULONG>(data.size()));
        memcpy(t.data(), data.data(), data.size());
        Run(t, unit);
        return t;
    }
    // 0xF4 answer from the partner's session.
    std::vector<UCHAR> PullPrState(CSCSIRef* unit = nullptr)
    {
        // 8192 bytes is ample for these tests: after the fixed 27 bytes there is room for 15
        // registrations. The returned vector is trimmed to the transferred length, so its size can
        // be checked too.
        TestSrb t(m_partner, VendorCdb(0xF4), SRB_DATA_IN, 8192);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t, unit));
        return std::vector<UCHAR>(t.data(), t.data() + t.srb.DataTransferLength);
    }
    // REGISTER is service action 0: the current key is 0, as for a session without a registration,
    // and the new key travels as the action key.
    void Register(iscsi_session* s, ULONGLONG key, CSCSIRef* unit = nullptr)
    {
        Prout(s, 0, 0, key, 0, unit);
    }
    // RESERVE is service action 1 and needs the session's registered key, so Register has to come
    // first.
    void Reserve(iscsi_session* s, ULONGLONG key, UCHAR type, CSCSIRef* unit = nullptr)
    {
        Prout(s, 1, key, 0, type, unit);
    }
    void Prout(iscsi_session* s, UCHAR action, ULONGLONG key, ULONGLONG actionKey, UCHAR type,
               CSCSIRef* unit)
    {
        // PERSISTENT RESERVE OUT: the service action is in byte 1, the type in byte 2 and the
        // parameter length 24 in bytes 5 to 8. The parameters start with the session's key and the
        // action key, both big-endian.
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x5F;
        cdb[1] = action;
        cdb[2] = type;
        PutBE32(cdb.data() + 5, 24);
        TestSrb t(s, cdb, SRB_DATA_OUT, 24);
        PutBE64(t.data(), key);
        PutBE64(t.data() + 8, actionKey);
        ASSERT_EQ(SCSI_CMD_DONE, Run(t, unit));
    }
    // READ KEYS: the registered keys in list order.
    std::vector<ULONGLONG> Keys(CSCSIRef* unit = nullptr)
    {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = 0x5E;
        PutBE16(cdb.data() + 7, 1024);
        TestSrb t(m_other, cdb, SRB_DATA_IN, 1024);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t, unit));
        std::vector<ULONGLONG> keys;
        // READ KEYS answers an 8-byte header followed by 8-byte keys. The condition stops before a
        // partial key; a header alone gives an empty list.
        for (ULONG at = 8; at + 8 <= t.srb.DataTransferLength; at += 8)
            keys.push_back(GetBE64(t.data() + at));
        return keys;
    }
    // The EUI-64 of INQUIRY page 0x83: the unit's hard serial.
    std::vector<UCHAR> InquirySerial()
    {
        TestSrb t(m_other, {0x12, 0x01, 0x83, 0x01, 0x00, 0x00}, SRB_DATA_IN, 256);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        // The serial follows the 4-byte page header and the 4-byte header of the first descriptor,
        // so it occupies bytes 8 to 15. Tests read it before and after a command to see whether it
        // was adopted.
        return std::vector<UCHAR>(t.data() + 8, t.data() + 16);
    }

    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    ScopedSession m_partner{SCSI_PARTNER_SYNC_INITIATOR};
    ScopedSession m_impostor{SCSI_PARTNER_SYNC_INITIATOR};  // the name, not authenticated
    ScopedSession m_other{"iqn.2026-01.test:other"};
};

// ---- access -------------------------------------------------------------

class VendorAccess : public VendorCommands, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(VendorAccess, OnlyTheAuthenticatedPartnerFindsTheCode)
{
    // One registered key gives a wrongly accepted 0xF3 something to wipe out, so the final
    // comparison of the keys means something.
    Register(m_other, 0x1111);
    const std::vector<UCHAR> before = InquirySerial();
    for (iscsi_session* s : {m_impostor.get(), m_other.get()}) {
        SCOPED_TRACE(s == m_impostor.get() ? "partner name only" : "another initiator");
        // Well-formed data for the codes that take some.
        PrBlock empty(0, 0);
        // Tag plus eight 0xEE bytes is a block that 0xF2 would adopt. With 0xF3 the valid empty
        // state is sent instead. Either one would leave a visible change if the sender were
        // wrongly taken for the partner.
        std::vector<UCHAR> serial(SCSI_SYNC_SIGNATURE, SCSI_SYNC_SIGNATURE + 8);
        serial.resize(16, 0xEE);
        const std::vector<UCHAR>& data = GetParam() == 0xF3 ? empty.bytes : serial;
        TestSrb t(s, VendorCdb(GetParam()), SRB_DATA_OUT, static_cast<ULONG>(data.size()));
        memcpy(t.data(), data.data(), data.size());
        Run(t);
        // The refusal must look exactly like that of a code the unit does not know, so the answer
        // does not reveal that the code exists.
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
        EXPECT_EQ(0x5, t.key());
        EXPECT_EQ(kAscInvalidOpcode, t.asc());
        EXPECT_EQ(0u, t.srb.DataTransferLength);
    }
    // Nothing was changed on their behalf.
    EXPECT_EQ(std::vector<ULONGLONG>{0x1111}, Keys());
    EXPECT_EQ(before, InquirySerial());
}

INSTANTIATE_TEST_SUITE_P(Codes, VendorAccess,
                         ::testing::Values(0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6),
                         [](const ::testing::TestParamInfo<UCHAR>& info) {
                             return test_support::HexName("Opcode", info.param);
                         });

TEST_F(VendorCommands, TheCodesBetweenThemStayInvalidForThePartnerToo)
{
    // The sender is the accepted partner here, so the refusal cannot come from the access check.
    for (UCHAR opcode : {0xF1, 0xF7, 0xFF}) {
        TestSrb t(m_partner, VendorCdb(opcode), SRB_DATA_IN, 64);
        Run(t);
        EXPECT_EQ(kAscInvalidOpcode, t.asc()) << int(opcode);
    }
}

TEST_F(VendorCommands, PartnerCodesPassAReservationOfAnotherInitiator)
{
    // RESERVE(6) from another initiator holds the unit. An ordinary session's read would now
    // conflict, but the partner's serial, digest and snapshot support commands must all get
    // through.
    TestSrb reserve(m_other, {0x16, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    ASSERT_EQ(SCSI_CMD_DONE, Run(reserve));
    std::vector<UCHAR> param(SCSI_SYNC_SIGNATURE, SCSI_SYNC_SIGNATURE + 8);
    param.resize(16, 0x42);
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, param, 0xF2).status());
    TestSrb verify(m_partner, Cdb16(0xF5, 0, 8), SRB_DATA_IN, 20);
    EXPECT_EQ(SCSI_CMD_DONE, Run(verify));
    TestSrb support(m_partner, VendorCdb(0xE3), SRB_DATA_IN, 4);
    EXPECT_EQ(SCSI_CMD_DONE, Run(support));
    EXPECT_EQ(SCSISTAT_GOOD, support.status());
}

// ---- 0xF0 and 0xF2 ------------------------------------------------------

TEST_F(VendorCommands, StateAnswersAtMostFourZeroBytes)
{
    for (ULONG expected : {64u, 4u, 2u}) {
        TestSrb t(m_partner, VendorCdb(0xF0), SRB_DATA_IN, expected);
        // The buffer is filled with 0xAA beforehand, so the zeros found later must have been
        // written by the command. With 64, 4 and 2 bytes expected, the answers are 4, 4 and 2
        // bytes long.
        memset(t.data(), 0xAA, 8);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        EXPECT_EQ(SCSISTAT_GOOD, t.status());
        ULONG length = std::min(expected, 4u);
        ASSERT_EQ(length, t.srb.DataTransferLength);
        EXPECT_EQ(std::vector<UCHAR>(length, 0), std::vector<UCHAR>(t.data(), t.data() + length));
    }
}

// Three blocks are sent in turn: a foreign tag is accepted and ignored, a block of 15 bytes is
// refused, and the complete block with the right tag changes the serial. The order matters, since
// the last one replaces the original the others are compared with.
TEST_F(VendorCommands, DeviceParameterAdoptsTheSerialOnlyWithTheTag)
{
    const std::vector<UCHAR> original = InquirySerial();
    const std::vector<UCHAR> adopted = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    std::vector<UCHAR> foreign = {'S', 'O', 'M', 'E', 'O', 'N', 'E', '!'};
    foreign.insert(foreign.end(), adopted.begin(), adopted.end());
    std::vector<UCHAR> ours(SCSI_SYNC_SIGNATURE, SCSI_SYNC_SIGNATURE + 8);
    ours.insert(ours.end(), adopted.begin(), adopted.end());

    TestSrb ignored = Send(m_partner, foreign, 0xF2);
    EXPECT_EQ(SCSISTAT_GOOD, ignored.status());
    // The ignored block still counts as fully received, so the sender cannot tell from the status
    // or the length that nothing was adopted.
    EXPECT_EQ(16u, ignored.srb.DataTransferLength);
    EXPECT_EQ(original, InquirySerial());

    // A block cut short is refused before anything of it is read.
    std::vector<UCHAR> shortBlock(ours.begin(), ours.end() - 1);
    TestSrb cut = Send(m_partner, shortBlock, 0xF2);
    EXPECT_EQ(kAscParameterListLength, cut.asc());
    EXPECT_EQ(original, InquirySerial());

    TestSrb taken = Send(m_partner, ours, 0xF2);
    EXPECT_EQ(SCSISTAT_GOOD, taken.status());
    EXPECT_EQ(16u, taken.srb.DataTransferLength);
    EXPECT_EQ(adopted, InquirySerial());
}

TEST_F(VendorCommands, DeviceParameterGoesToTheOwnerThroughItsHook)
{
    ScsiUnitHooks hooks = PartnerHooks();
    // The hook keeps the 8 serial bytes without the tag and the owner it was called for, then
    // reports a failure. The command must still end GOOD.
    hooks.AdoptHardSerial = [](void* owner, const UCHAR* serial) -> int {
        g_calls.owner = owner;
        g_calls.serial.assign(serial, serial + 8);
        return -5;  // a failed save is logged; the partner is not told
    };
    SetScsiUnitHooks(&hooks);
    std::vector<UCHAR> block(SCSI_SYNC_SIGNATURE, SCSI_SYNC_SIGNATURE + 8);
    block.resize(16, 0x5A);
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, block, 0xF2).status());
    EXPECT_EQ(std::vector<UCHAR>(8, 0x5A), g_calls.serial);
    EXPECT_EQ((*m_unit)->GetOwner(), g_calls.owner);
}

// ---- 0xF3 and 0xF4 ------------------------------------------------------

TEST_F(VendorCommands, PushedStateReplacesTheListsOnlyWhenWhole)
{
    // A 27-byte block that claims 4,294,967,295 registrations and as many reservations. The size
    // these counts ask for is far beyond 32 bits, and the block must be refused as too short and
    // not searched for records.
    PrBlock huge(0, 0);
    StoreLe32(huge.bytes.data() + 16, 0xFFFFFFFF);
    StoreLe32(huge.bytes.data() + 20, 0xFFFFFFFF);
    // Two registrations and one reservation need 1639 bytes and 1638 are sent, so the block fails
    // by a single byte. The next one has 26 bytes, one less than the smallest block there is.
    PrBlock asksMore(2, 1);
    asksMore.bytes.resize(asksMore.bytes.size() - 1);
    PrBlock cut(0, 0);
    cut.bytes.resize(26);
    const UCHAR otherTag[8] = {'N', 'O', 'T', 'O', 'U', 'R', 'S', '.'};
    struct Case {
        const char* name;
        std::vector<UCHAR> data;
        UCHAR status;
        UCHAR asc;
        bool emptied;
    } cases[] = {
        {"empty state", PrBlock(0, 0).bytes, SCSISTAT_GOOD, 0, true},
        {"another tag", PrBlock(0, 0, otherTag).bytes, SCSISTAT_GOOD, 0, false},
        {"26 bytes", cut.bytes, SCSISTAT_CHECK_CONDITION, kAscParameterListLength, false},
        {"counts past the data", asksMore.bytes, SCSISTAT_CHECK_CONDITION,
         kAscParameterListLength, false},
        {"counts past any size", huge.bytes, SCSISTAT_CHECK_CONDITION, kAscParameterListLength,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new unit for each case, since an accepted empty state clears the lists. Each case
        // starts with one registration and one reservation.
        m_unit = MemoryUnit(kUnitBytes);
        Register(m_other, 0x77);
        Reserve(m_other, 0x77, 1);
        TestSrb t = Send(m_partner, c.data, 0xF3);
        EXPECT_EQ(c.status, t.status());
        if (c.status == SCSISTAT_GOOD) {
            // Both GOOD cases take all the data, including the one with a foreign tag. Whether the
            // state was really replaced is shown only by the counts pulled below.
            EXPECT_EQ(c.data.size(), t.srb.DataTransferLength);
        } else {
            EXPECT_EQ(c.asc, t.asc());
            EXPECT_EQ(0u, t.srb.DataTransferLength);
        }
        std::vector<UCHAR> state = PullPrState();
        // A refused or ignored block must leave both lists as they were; none of the cases may end
        // with just one of them cleared.
        EXPECT_EQ(c.emptied ? 0u : 1u, LoadLe32(state.data() + 16));
        EXPECT_EQ(c.emptied ? 0u : 1u, LoadLe32(state.data() + 20));
    }
}

TEST_F(VendorCommands, PushedRecordsTakeThisUnitsTargetName)
{
    PrBlock block(2, 1);
    PrBlock::Fill(block.Registration(0), 0x10, "iqn.2026-01.test:a", "iqn.partner:disk");
    PrBlock::Fill(block.Registration(1), 0x20, "iqn.2026-01.test:b", "iqn.partner:disk");
    PrBlock::Fill(block.Reservation(0), 0x20, "iqn.2026-01.test:b", "iqn.partner:disk");
    block.Reservation(0)[520] = 0;  // scope
    block.Reservation(0)[521] = 3;  // exclusive access
    memset(block.Registration(0) + 520, 0xCD, 16);  // the sender's link bytes
    // A record whose text runs to its end without a NUL is cut, never
    // overread.
    memset(block.Registration(1) + 8, 'n', kPrKeyBytes - 8);
    block.bytes.back() = 0xEE;  // the closing bytes carry nothing
    ASSERT_EQ(SCSISTAT_GOOD, Send(m_partner, block.bytes, 0xF3).status());

    EXPECT_EQ((std::vector<ULONGLONG>{0x10, 0x20}), Keys());
    std::vector<UCHAR> state = PullPrState();
    // Pulling returns the same two registrations and one reservation, so the size equals the
    // pushed 1639 bytes although several fields inside have changed.
    ASSERT_EQ(block.bytes.size(), state.size());
    const char* targetName = m_unit->record.TargetName;
    const UCHAR* reg0 = state.data() + kPrHead;
    const UCHAR* reg1 = reg0 + kPrKeyBytes;
    const UCHAR* rsrv = reg1 + kPrKeyBytes;
    EXPECT_STREQ("iqn.2026-01.test:a", reinterpret_cast<const char*>(reg0 + 8));
    // The sender's port name is replaced by this unit's own target name, in the registrations and
    // in the reservation alike.
    EXPECT_STREQ(targetName, reinterpret_cast<const char*>(reg0 + 264));
    // The 0xCD bytes the sender left behind the text fields come back as zeros, so nothing of them
    // was kept.
    EXPECT_EQ(std::vector<UCHAR>(16, 0), std::vector<UCHAR>(reg0 + 520, reg0 + 536));
    // The field is 256 bytes long; the 255 characters kept leave room for the closing NUL.
    EXPECT_EQ(std::string(255, 'n'), reinterpret_cast<const char*>(reg1 + 8));
    EXPECT_STREQ(targetName, reinterpret_cast<const char*>(rsrv + 264));
    EXPECT_EQ(3, rsrv[521]);

    // The received reservation is in force: another initiator cannot read.
    TestSrb read(m_other, Cdb10(0x28, 0, 1), SRB_DATA_IN, 512);
    Run(read);
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, read.status());
}

TEST_F(VendorCommands, PulledStateCarriesTheRecordsAndTravelsToAnotherUnit)
{
    ScopedSession second{"iqn.2026-01.test:second"};
    // Two registrations and a reservation by the first of them. The keys differ in size so that a
    // swapped order or a wrong byte order would show.
    Register(m_other, 0xABCDEF);
    Register(second, 0x42);
    Reserve(m_other, 0xABCDEF, 5);

    TestSrb t(m_partner, VendorCdb(0xF4), SRB_DATA_IN, 4096);
    // Filling the room with 0xAA shows that the closing 3 bytes are really written as zeros and
    // not just left alone.
    memset(t.data(), 0xAA, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    // 27 + 1072 + 540 = 1639 bytes. The type of the reservation then lies at 24 + 1072 + 521 =
    // 1617.
    const ULONG size = 27 + 2 * kPrKeyBytes + kPrRsrvBytes;
    ASSERT_EQ(size, t.srb.DataTransferLength);
    const UCHAR* d = t.data();
    EXPECT_EQ(0, memcmp(d, SCSI_SYNC_SIGNATURE, 8));
    EXPECT_EQ(0u, LoadLe32(d + 8));   // no applications: nothing pending
    EXPECT_EQ(0u, LoadLe32(d + 12));  // and nothing serving
    EXPECT_EQ(2u, LoadLe32(d + 16));
    EXPECT_EQ(1u, LoadLe32(d + 20));
    ULONGLONG key;
    memcpy(&key, d + kPrHead, 8);
    EXPECT_EQ(0xABCDEFu, key);  // the host's order
    EXPECT_STREQ("iqn.2026-01.test:other", reinterpret_cast<const char*>(d + kPrHead + 8));
    EXPECT_EQ(5, d[kPrHead + 2 * kPrKeyBytes + 521]);
    EXPECT_EQ(std::vector<UCHAR>(3, 0), std::vector<UCHAR>(d + size - 3, d + size));

    TestUnit peer(ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, "", kUnitBytes, 0,
                  "iqn.2026-01.test:peer");
    // The pulled bytes are sent unchanged to a unit with another target name. The keys must match
    // afterwards, while the port field must carry the receiver's name.
    std::vector<UCHAR> block(d, d + size);
    ASSERT_EQ(SCSISTAT_GOOD, Send(m_partner, block, 0xF3, peer.unit.get()).status());
    EXPECT_EQ(Keys(), Keys(peer.unit.get()));
    std::vector<UCHAR> copied = PullPrState(peer.unit.get());
    EXPECT_STREQ("iqn.2026-01.test:peer",
                 reinterpret_cast<const char*>(copied.data() + kPrHead + 264));
}

TEST_F(VendorCommands, PullIntoATooSmallBufferIsRefused)
{
    // 26 is one byte less than an empty state, so even a unit without any registration cannot
    // answer. The refusal uses the invalid operation code sense and transfers nothing.
    for (ULONG length : {0u, 26u}) {
        TestSrb t(m_partner, VendorCdb(0xF4), SRB_DATA_IN, length);
        EXPECT_EQ(SCSI_CMD_FAILED, Run(t));
        EXPECT_EQ(kAscInvalidOpcode, t.asc());
        EXPECT_EQ(0u, t.srb.DataTransferLength);
    }
    Register(m_other, 1);
    // One registration needs 27 + 536 = 563 bytes and 562 are offered. No shortened state is
    // returned, since its counts would not match its records.
    TestSrb oneShort(m_partner, VendorCdb(0xF4), SRB_DATA_IN, 27 + kPrKeyBytes - 1);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(oneShort));
}

TEST_F(VendorCommands, PulledFlagsFollowTheApplicationsStates)
{
    struct App {
        ULONG state;
        ULONG dirty;
    };
    // Each row gives the applications' states and the two flags expected at offsets 8 and 12. From
    // the rows, states 2 and 4 and dirty data make the unit pending, and states 3 and 4 make it
    // active.
    struct Case {
        const char* name;
        std::vector<App> apps;
        ULONG pending;
        ULONG active;
        int askedSecond;  // how often the second application was asked
    } cases[] = {
        {"working", {{3, 0}}, 0, 1, 0},
        {"failed", {{1, 0}}, 0, 0, 0},
        {"pending", {{2, 0}}, 1, 0, 0},
        {"failing over", {{4, 0}}, 1, 1, 0},
        {"working with dirty data", {{3, 9}}, 1, 1, 0},
        {"a pending one ends the walk", {{2, 0}, {3, 0}}, 1, 0, 0},
        {"both asked", {{1, 0}, {3, 0}}, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new unit has no applications attached, so those of the row before cannot influence the
        // flags.
        m_unit = MemoryUnit(kUnitBytes);
        std::vector<TestApplication*> apps;
        for (const App& a : c.apps) {
            auto* app = new TestApplication;
            app->state = a.state;
            app->dirty = a.dirty;
            (*m_unit)->AddApplication(app, 0);
            // The unit owns the applications. These pointers are kept just to read the call counts
            // while the unit is still there.
            apps.push_back(app);
        }
        std::vector<UCHAR> state = PullPrState();
        EXPECT_EQ(c.pending, LoadLe32(state.data() + 8));
        EXPECT_EQ(c.active, LoadLe32(state.data() + 12));
        if (apps.size() > 1) {
            // With states 2 and 3 the second application is not asked, and active stays 0 although
            // it would have reported working. With 1 and 3 the walk goes on and finds it.
            EXPECT_EQ(c.askedSecond, apps[1]->asked);
        }
    }
}

TEST_F(VendorCommands, ApplicationsThatCannotBeAskedCountAsPending)
{
    ScsiUnitHooks hooks = PartnerHooks();
    // Everything else stays as in the other tests; just the status question is taken away. The
    // unit must then report pending 1 and active 0 instead of assuming that the application is in
    // step.
    hooks.ApplicationStatus = nullptr;
    SetScsiUnitHooks(&hooks);
    (*m_unit)->AddApplication(new TestApplication, 0);
    std::vector<UCHAR> state = PullPrState();
    EXPECT_EQ(1u, LoadLe32(state.data() + 8));
    EXPECT_EQ(0u, LoadLe32(state.data() + 12));
}

TEST_F(VendorCommands, EveryReservationChangeIsPushedToEachApplication)
{
    auto* first = new TestApplication;
    auto* second = new TestApplication;
    (*m_unit)->AddApplication(first, 0);
    (*m_unit)->AddApplication(second, 0);
    // A single registration must reach both applications as one block each, with the queued
    // argument 0. The block holds one registration and no reservation.
    Register(m_other, 0x99);
    for (TestApplication* app : {first, second}) {
        ASSERT_EQ(1u, app->blocks.size());
        const std::vector<UCHAR>& b = app->blocks[0];
        // The block, then the mark of the last ordered change it holds.
        ASSERT_EQ(27 + kPrKeyBytes + sizeof(_SCSI_PR_ORDER_MARK), b.size());
        EXPECT_EQ(0, memcmp(b.data(), SCSI_SYNC_SIGNATURE, 8));
        EXPECT_EQ(0, memcmp(b.data() + 27 + kPrKeyBytes, PR_ORDER_MARK_TAG, 8));
        EXPECT_EQ(1u, LoadLe32(b.data() + 16));
        EXPECT_EQ(0u, LoadLe32(b.data() + 20));
        EXPECT_EQ(0u, app->queued[0]);
    }
    // What the partner itself changes is not sent back to it.
    Register(m_partner, 0x55);
    // The partner's registration was accepted, but the count of pushed blocks stays at 1.
    EXPECT_EQ(1u, first->blocks.size());
    // A leaving client's clean-up pushes through the queue.
    EXPECT_EQ(1u, (*m_unit)->SyncPrKey(1));
    ASSERT_EQ(2u, first->blocks.size());
    EXPECT_EQ(1u, first->queued[1]);
    // The next block carries the whole state and not just a difference, so it also contains the
    // partner's registration that was not pushed before: two in all.
    EXPECT_EQ(2u, LoadLe32(first->blocks[1].data() + 16));
}

// ---- 0xF6 ---------------------------------------------------------------

// A registration change (key to actionKey) of the named initiator.
_SCSI_PR_CHANGE PrChange(ULONG kind, ULONGLONG epoch, ULONGLONG sequence, const char* initiator, ULONGLONG key,
                         ULONGLONG actionKey)
{
    _SCSI_PR_CHANGE change{};
    memcpy(change.SyncSignature, SCSI_SYNC_SIGNATURE, 8);
    change.Kind = kind;
    change.Epoch = epoch;
    change.Sequence = sequence;
    // The CDB is a PERSISTENT RESERVE OUT with service action 0, REGISTER, and a parameter length
    // of 24. A key of 0 with a new action key registers, and an existing key with action key 0
    // removes the registration.
    change.Cdb[0] = 0x5F;
    change.Cdb[8] = 24;
    PutBE64(change.Parameters, key);
    PutBE64(change.Parameters + 8, actionKey);
    snprintf(change.Initiator, sizeof change.Initiator, "%s", initiator);
    return change;
}

std::vector<UCHAR> Bytes(const _SCSI_PR_CHANGE& change)
{
    // The structure goes over the wire as its own bytes, so it is copied whole, including the
    // fields left at zero.
    const auto* at = reinterpret_cast<const UCHAR*>(&change);
    return std::vector<UCHAR>(at, at + sizeof change);
}

// The ordering node's changes are taken in their order, once each: one
// sent again after a later one (its first answer was lost) brings back
// nothing. A request to order one finds no failover application here.
TEST_F(VendorCommands, OrderedChangesFromThePartnerAreTakenOnce)
{
    const char* other = "iqn.2026-01.test:other";
    // Epoch 5: change 1 registers 0x77 and change 2 removes it. Sending change 1 again is answered
    // GOOD, but its sequence is not above the last one taken, so the key must not come back.
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, Bytes(PrChange(PR_CHANGE_ORDERED, 5, 1, other, 0, 0x77)), 0xF6).status());
    EXPECT_EQ(std::vector<ULONGLONG>{0x77}, Keys());
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, Bytes(PrChange(PR_CHANGE_ORDERED, 5, 2, other, 0x77, 0)), 0xF6).status());
    EXPECT_EQ(std::vector<ULONGLONG>{}, Keys());
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, Bytes(PrChange(PR_CHANGE_ORDERED, 5, 1, other, 0, 0x77)), 0xF6).status());
    EXPECT_EQ(std::vector<ULONGLONG>{}, Keys()) << "a change sent again is not applied twice";
    // A new epoch (the ordering node started again) is taken from its first change.
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, Bytes(PrChange(PR_CHANGE_ORDERED, 9, 1, other, 0, 0x78)), 0xF6).status());
    EXPECT_EQ(std::vector<ULONGLONG>{0x78}, Keys());

    // The same initiator and key are now sent as a request and not as an ordered change. It ends
    // with sense key 2, NOT READY, and leaves 0x78 registered.
    TestSrb refused = Send(m_partner, Bytes(PrChange(PR_CHANGE_REQUEST, 0, 0, other, 0x78, 0)), 0xF6);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, refused.status());
    EXPECT_EQ(0x2, refused.key());
    EXPECT_EQ(std::vector<ULONGLONG>{0x78}, Keys());
}

// The ordering node takes a partner's whole block and applies again the
// changes it ordered after the block's mark: the partner gets those as
// changes, so both end with the block's records and the later changes.
TEST_F(VendorCommands, AWholeBlockIsFollowedByTheChangesOrderedAfterItsMark)
{
    _SCSI_PR_CHANGE first = PrChange(PR_CHANGE_REQUEST, 0, 0, "iqn.2026-01.test:other", 0, 0x88);
    _SCSI_PR_CHANGE second = PrChange(PR_CHANGE_REQUEST, 0, 0, "iqn.2026-01.test:third", 0, 0x99);
    // OrderPrChange fills in the structure it is given: the kind becomes ordered, and the epoch
    // and sequence are set. The two changes share an epoch and have consecutive sequences, which
    // the mark below relies on.
    EXPECT_EQ(SCSISTAT_GOOD, (*m_unit)->OrderPrChange(&first).status);
    EXPECT_EQ(SCSISTAT_GOOD, (*m_unit)->OrderPrChange(&second).status);
    EXPECT_EQ(PR_CHANGE_ORDERED, second.Kind);
    EXPECT_EQ(first.Epoch, second.Epoch);
    EXPECT_EQ(first.Sequence + 1, second.Sequence);

    // The partner's block: the first change, and a key taken there alone.
    PrBlock block(2, 0);
    PrBlock::Fill(block.Registration(0), 0x88, "iqn.2026-01.test:other", "partner");
    PrBlock::Fill(block.Registration(1), 0x55, "iqn.2026-01.test:alone", "partner");
    // The mark says that the block already contains everything up to the first change. It is
    // appended after the block's closing bytes, where the pushed blocks carry it too.
    _SCSI_PR_ORDER_MARK mark{};
    memcpy(mark.Tag, PR_ORDER_MARK_TAG, 8);
    mark.Epoch = first.Epoch;
    mark.Sequence = first.Sequence;
    const auto* markBytes = reinterpret_cast<const UCHAR*>(&mark);
    block.bytes.insert(block.bytes.end(), markBytes, markBytes + sizeof mark);
    EXPECT_EQ(SCSISTAT_GOOD, Send(m_partner, block.bytes, 0xF3).status());
    // 0x88 and 0x55 come from the partner's block. 0x99 was ordered after the mark and is missing
    // from the block, so it is applied again and ends up last.
    EXPECT_EQ((std::vector<ULONGLONG>{0x88, 0x55, 0x99}), Keys());
}

// ---- 0xF5 ---------------------------------------------------------------

TEST_F(VendorCommands, VerifyAnswersTheDigestOfTheRange)
{
    // Zeros first, then a pattern over the whole unit (more than one piece).
    TestSrb zeros(m_partner, Cdb16(0xF5, 0, 8), SRB_DATA_IN, 20);
    ASSERT_EQ(SCSI_CMD_DONE, Run(zeros));
    ASSERT_EQ(20u, zeros.srb.DataTransferLength);
    std::vector<UCHAR> zeroBytes(4096, 0);
    EXPECT_EQ(Sha1(zeroBytes.data(), zeroBytes.size()),
              std::vector<UCHAR>(zeros.data(), zeros.data() + 20));

    // Each block carries its own number, so no two pieces read alike.
    std::vector<UCHAR> medium(kUnitBytes);
    FillPattern(medium.data(), medium.size(), 3);
    for (ULONG lba = 0; lba < kBlocks; ++lba)
        PutBE64(medium.data() + lba * 512ull, lba);
    // 48 writes of 128 blocks, 64 KiB each, fill the 6144 blocks of the unit. They come from an
    // ordinary session, so the digest is checked against data that arrived by normal writes.
    for (ULONG lba = 0; lba < kBlocks; lba += 128) {
        TestSrb write(m_other, Cdb16(0x8A, lba, 128), SRB_DATA_OUT, 128 * 512);
        memcpy(write.data(), medium.data() + lba * 512ull, 128 * 512);
        ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    }
    // The whole unit, a single block, a range that starts and ends off any round boundary, and a
    // range of 0 blocks exactly at the end. The last is valid and gives the digest of no data.
    struct Case {
        ULONGLONG lba;
        ULONG count;
    } cases[] = {{0, kBlocks}, {7, 1}, {100, 4000}, {kBlocks, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        TestSrb t(m_partner, Cdb16(0xF5, c.lba, c.count), SRB_DATA_IN, 20);
        ASSERT_EQ(SCSI_CMD_DONE, Run(t));
        EXPECT_EQ(Sha1(medium.data() + c.lba * 512, c.count * 512ull),
                  std::vector<UCHAR>(t.data(), t.data() + 20));
    }
}

TEST_F(VendorCommands, VerifyRefusesRangesOffTheMedium)
{
    // With 6144 blocks: one block past the end, an empty range that starts beyond the end, and a
    // range whose second block is outside. The last case would wrap in 64 bits: the largest LBA
    // plus 2 gives 1, which looks valid if just the sum is compared.
    struct Case {
        ULONGLONG lba;
        ULONG count;
    } cases[] = {{kBlocks, 1}, {kBlocks + 1, 0}, {kBlocks - 1, 2}, {1, 0xFFFFFFFF},
                 {0xFFFFFFFFFFFFFFFFull, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        TestSrb t(m_partner, Cdb16(0xF5, c.lba, c.count), SRB_DATA_IN, 20);
        EXPECT_EQ(SCSI_CMD_FAILED, Run(t));
        EXPECT_EQ(kAscLbaOutOfRange, t.asc());
        EXPECT_EQ(0u, t.srb.DataTransferLength);
    }
}

// ---- snapshot codes -----------------------------------------------------

class SnapshotCommands : public VendorCommands {
protected:
    void SetUp() override
    {
        // The base sets the partner and its hooks first; the snapshot commands below are sent from
        // that partner session.
        VendorCommands::SetUp();
        // A log of its own: the cases run as processes side by side, and a
        // log beside the program is written by all of them at once.
        SetSysLogFolder(m_dir.path().c_str());
        // A 2 MiB VHD made in the test's own directory. The memory unit of the base stays
        // available as the medium without snapshots.
        m_vhd = std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK,
                                           m_dir.file("disk.vhd"), 2 << 20, UNIT_OPTION_CREATE);
        ASSERT_EQ(0u, m_vhd->initResult);
    }
    CSCSIRef* Vhd() { return m_vhd->unit.get(); }

    // A command from the partner with `length` bytes of data room.
    TestSrb Command(UCHAR opcode, MHANDLE handle = 0, UCHAR dataIn = SRB_DATA_IN,
                    ULONG length = 4096, CSCSIRef* unit = nullptr, UCHAR byte9 = 0)
    {
        TestSrb t(m_partner, VendorCdb(opcode, handle, byte9), dataIn, length);
        Run(t, unit != nullptr ? unit : Vhd());
        return t;
    }
    // For the codes that answer a single 32-bit number. The request offers exactly 4 bytes, and
    // all of them must be filled.
    ULONG Value(UCHAR opcode, MHANDLE handle = 0, CSCSIRef* unit = nullptr)
    {
        TestSrb t = Command(opcode, handle, SRB_DATA_IN, 4, unit);
        EXPECT_EQ(SCSISTAT_GOOD, t.status());
        EXPECT_EQ(4u, t.srb.DataTransferLength);
        return LoadLe32(t.data());
    }
    // Create through 0xE2 with the UTF-16 payload.
    TestSrb Create(const std::string& name, const std::string& description, UCHAR current = 0,
                   ULONG length = 3104)
    {
        // The name starts at byte 0 and the description at byte 512, both as UTF-16 with the low
        // byte first. Just the low bytes are written here, which is enough for ASCII text;
        // CreateUnits writes both bytes.
        TestSrb t(m_partner, VendorCdb(0xE2, 0, current), SRB_DATA_OUT, length);
        for (size_t i = 0; i < name.size(); ++i)
            t.data()[2 * i] = static_cast<UCHAR>(name[i]);
        for (size_t i = 0; i < description.size(); ++i)
            t.data()[512 + 2 * i] = static_cast<UCHAR>(description[i]);
        Run(t, Vhd());
        return t;
    }
    // Create through 0xE2 with the name given as UTF-16 units.
    TestSrb CreateUnits(const std::u16string& name)
    {
        // Byte 9 is 1, so each snapshot becomes the current one and the next is created below it.
        // The test that uses this helper has to walk down the tree to find them.
        TestSrb t(m_partner, VendorCdb(0xE2, 0, 1), SRB_DATA_OUT, 3104);
        for (size_t i = 0; i < name.size(); ++i) {
            t.data()[2 * i] = static_cast<UCHAR>(name[i] & 0xFF);
            t.data()[2 * i + 1] = static_cast<UCHAR>(name[i] >> 8);
        }
        Run(t, Vhd());
        return t;
    }
    std::vector<_SNAPSHOT_INFO> Children(MHANDLE parent = 0)
    {
        // Asks for the direct children of a node, with 0 for the top level. The room is enough for
        // 16 records, and the number returned follows from the transferred length.
        TestSrb t = Command(0xE6, parent, SRB_DATA_IN, 16 * sizeof(_SNAPSHOT_INFO));
        EXPECT_EQ(SCSISTAT_GOOD, t.status());
        std::vector<_SNAPSHOT_INFO> list(t.srb.DataTransferLength / sizeof(_SNAPSHOT_INFO));
        memcpy(list.data(), t.data(), list.size() * sizeof(_SNAPSHOT_INFO));
        return list;
    }
    // A failed command must also report 0 transferred bytes, otherwise the initiator could take
    // leftover buffer contents for an answer.
    void ExpectFails(const TestSrb& t, UCHAR asc = kAscInvalidFieldInCdb)
    {
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
        EXPECT_EQ(asc, t.asc());
        EXPECT_EQ(0u, t.srb.DataTransferLength);
    }

    TempDir m_dir;
    std::unique_ptr<TestUnit> m_vhd;
};

TEST_F(SnapshotCommands, SupportAndSharingAnswersByMedium)
{
    CSCSIRef* memory = m_unit->unit.get();
    // Lacking snapshots is an answer and not an error: the command ends GOOD with a negative
    // number in its 4 bytes. Asking the same memory unit for its current snapshot does fail.
    EXPECT_EQ(0xFFFFFF66u, Value(0xE3, 0, memory));  // -154: no snapshots
    EXPECT_EQ(0u, Value(0xEE, 0, memory));
    EXPECT_EQ(0u, Value(0xE3));
    EXPECT_EQ(1u, Value(0xEE));
    EXPECT_EQ(1u, Value(0xE0));
    ExpectFails(Command(0xE7, 0, SRB_DATA_IN, 8, memory));
}

TEST_F(SnapshotCommands, AccessKindComesFromTheClientElseTheConnection)
{
    EXPECT_EQ(0u, Value(0xEF));
    _CLIENTCONFIG client{};
    client.bAccess = ISCSI_ACCESS_READ_ONLY;
    // With a client configuration attached, its read-only access decides the answer, which goes
    // from 0 to 2. The pointer is taken off again before the local structure goes out of scope.
    SetTestSessionClient(m_partner, &client);
    EXPECT_EQ(2u, Value(0xEF));
    SetTestSessionClient(m_partner, nullptr);
}

// The snapshot codes are ordinary in-band management: any logged-in client
// queries, only a read-write one changes, a refused one gets nothing.
TEST_F(SnapshotCommands, OrdinaryClientsAreServedByTheirAccessKind)
{
    struct Case {
        ULONG access;
        bool lists;
        bool changes;
    };
    for (const Case& c : {Case{ISCSI_ACCESS_READ_WRITE, true, true}, Case{ISCSI_ACCESS_READ_ONLY, true, false},
                          Case{ISCSI_ACCESS_REFUSE, false, false}}) {
        SCOPED_TRACE(c.access);
        _CLIENTCONFIG client{};
        client.bAccess = static_cast<UCHAR>(c.access);
        SetTestSessionClient(m_other, &client);
        // The list is requested from an ordinary session, so these codes are not tied to the
        // partner as 0xF0 to 0xF6 are.
        TestSrb list(m_other, VendorCdb(0xE6, 0), SRB_DATA_IN, 16 * sizeof(_SNAPSHOT_INFO));
        Run(list, Vhd());
        EXPECT_EQ(c.lists, list.status() == SCSISTAT_GOOD);
        // Creating and reverting stand for the changing commands. The name contains the access
        // kind, so each round would create a snapshot of its own if it were let through.
        for (UCHAR opcode : {0xE2, 0xEA}) {
            TestSrb change(m_other, VendorCdb(opcode, 0), SRB_DATA_OUT, 3104);
            const std::string name = "by-" + std::to_string(c.access);
            for (size_t i = 0; i < name.size(); ++i) change.data()[2 * i] = static_cast<UCHAR>(name[i]);
            Run(change, Vhd());
            if (c.changes) {
                // A revert with nothing to revert to may fail, but never for access.
                if (opcode == 0xE2) {
                    EXPECT_EQ(SCSISTAT_GOOD, change.status());
                }
                if (change.status() != SCSISTAT_GOOD) {
                    EXPECT_NE(0x7, change.key()) << int(opcode);
                }
            } else {
                EXPECT_EQ(SCSISTAT_CHECK_CONDITION, change.status()) << int(opcode);
                // The refusal has to be sense key 7, DATA PROTECT. An invalid operation code would
                // wrongly suggest that the unit has no such command.
                EXPECT_EQ(0x7, change.key()) << "data protect";
            }
        }
        SetTestSessionClient(m_other, nullptr);
    }
    // All three clients tried to create a snapshot on the same disk, so the final count shows
    // whether a refused one left something behind.
    EXPECT_EQ(1u, Children().size()) << "only the read-write client created one";
}

// A name sent as UTF-16 is kept as its UTF-8 text, whole characters only;
// one sent by a partner that widens each byte of its UTF-8 comes out as
// those bytes.
TEST_F(SnapshotCommands, CreateKeepsTheNameAsUtf8Text)
{
    struct Case {
        const char* what;
        std::u16string units;
        std::string name;
    };
    const Case cases[] = {
        {"accented letter", u"caf\u00e9", "caf\xc3\xa9"},
        {"line break and control byte", u"a\r\nb\u0003", "a\r\nb\x03"},
        {"character beyond the basic plane", u"cam \U0001F4F8", "cam \xf0\x9f\x93\xb8"},
        {"bytes of a widening partner", u"caf\u00c3\u00a9!", "caf\xc3\xa9!"},
        {"cut before a character that does not fit", std::u16string(16, u'\u00e9'),
         [] {
             // 16 accented letters take 32 bytes in UTF-8, but the name keeps at most 31. Cutting
             // at 31 would split the last letter, so 15 letters (30 bytes) are expected.
             std::string s;
             for (int i = 0; i < 15; ++i) s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SCSISTAT_GOOD, CreateUnits(c.units).status());
        bool found = false;
        // Goes down one level at a time through the last child's handle until a node has no
        // children. This reaches each snapshot because each was created as the current one, below
        // the one before.
        for (MHANDLE node = 0;;) {
            std::vector<_SNAPSHOT_INFO> list = Children(node);
            if (list.empty()) break;
            for (const _SNAPSHOT_INFO& info : list) found = found || c.name == info.Name;
            node = list.back().Handle;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(SnapshotCommands, CreateNarrowsAndCutsTheNameAndCanMakeItCurrent)
{
    const std::string longName = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40
    TestSrb created = Create(longName, "made in-band", 1);
    ASSERT_EQ(SCSISTAT_GOOD, created.status());
    EXPECT_EQ(3104u, created.srb.DataTransferLength);

    std::vector<_SNAPSHOT_INFO> list = Children();
    ASSERT_EQ(1u, list.size());
    // Of the 40 characters 31 are kept, which leaves one byte for the NUL in a 32-byte text.
    EXPECT_EQ(longName.substr(0, 31), list[0].Name);
    EXPECT_STREQ("made in-band", list[0].Desp);

    TestSrb current = Command(0xE7, 0, SRB_DATA_IN, 8);
    ASSERT_EQ(8u, current.srb.DataTransferLength);
    MHANDLE handle;
    memcpy(&handle, current.data(), 8);
    // The snapshot was created with the current byte set, so 0xE7 must return the same handle that
    // the list shows.
    EXPECT_EQ(list[0].Handle, handle);

    // 3103 is one byte short of the payload size, so the command fails before a snapshot is made.
    // The next case sends the cut name, which shows that the comparison is made with the name as
    // stored.
    ExpectFails(Create("again", "", 0, 3103));
    ExpectFails(Create(longName.substr(0, 31), "", 0));  // the name exists
}

// A partner's refusal reaches its source as a bare check condition; the
// source's log sends the administrator to the partner's log for the reason,
// which must be there.
TEST_F(SnapshotCommands, ARefusedCreateSaysWhyInThePartnersLog)
{
    ASSERT_EQ(SCSISTAT_GOOD, Create("2026-12-15 19:35:42", "Synchronized Completed.", 1).status());
    // The line count before the second create marks where to read, so lines from the first,
    // successful create cannot satisfy the search.
    const int before = GetLogLines();
    ExpectFails(Create("2026-12-15 19:35:42", "Synchronized Completed.", 1));
    const int after = GetLogLines();
    ASSERT_GT(after, before) << "the refusal left no line in the log";
    std::string lines(64 * 1024, '\0');
    DWORD length = static_cast<DWORD>(lines.size());
    ASSERT_EQ(0, ReadLogLines(static_cast<DWORD>(before), static_cast<DWORD>(after), lines.data(), &length));
    // The length goes in as the buffer size and comes back as the amount read. The string is
    // trimmed to the smaller of the two before it is searched.
    lines.resize(std::min<size_t>(length, lines.size()));
    EXPECT_NE(lines.find("Snapshot \"2026-12-15 19:35:42\" of "), std::string::npos) << lines;
    EXPECT_NE(lines.find("was not taken: "), std::string::npos) << lines;
}

TEST_F(SnapshotCommands, ListTooSmallReportsTheNeededSize)
{
    // Created without the current byte, so all three are on the top level and one list request
    // returns them together.
    for (const char* name : {"one", "two", "three"})
        ASSERT_EQ(SCSISTAT_GOOD, Create(name, "").status());
    ASSERT_EQ(3u, Children().size());

    // 100 bytes cannot hold even one record. Three records of 1064 bytes need 3192, and the
    // refusal reports this number so that the caller can ask again with enough room.
    TestSrb t = Command(0xE6, 0, SRB_DATA_IN, 100);
    ExpectFails(t);
    // Bit 0x80 of the first sense byte marks the information field in bytes 3 to 6 as valid. The
    // same size is repeated in bytes 8 to 11.
    EXPECT_EQ(0x80, t.srb.Sense[0] & 0x80);
    EXPECT_EQ(3192u, GetBE32(t.srb.Sense + 3));
    EXPECT_EQ(3192u, GetBE32(t.srb.Sense + 8));

    TestSrb exact = Command(0xE6, 0, SRB_DATA_IN, 3192);
    EXPECT_EQ(SCSISTAT_GOOD, exact.status());
    EXPECT_EQ(3192u, exact.srb.DataTransferLength);
    ExpectFails(Command(0xE6, 0x1234));  // not a node of the tree
}

// Follows one snapshot through its life: create, describe, rename, revert, switch, query and
// delete. Medium contents are checked through ordinary reads and writes, so the steps cannot be
// reordered freely.
TEST_F(SnapshotCommands, DescribeSwitchRevertAndDelete)
{
    std::vector<UCHAR> base(4096);
    FillPattern(base.data(), base.size(), 1);
    auto write = [&](const std::vector<UCHAR>& data) {
        TestSrb w(m_other, Cdb16(0x8A, 0, 8), SRB_DATA_OUT, 4096);
        memcpy(w.data(), data.data(), data.size());
        ASSERT_EQ(SCSI_CMD_DONE, Run(w, Vhd()));
    };
    auto read = [&]() {
        TestSrb r(m_other, Cdb16(0x88, 0, 8), SRB_DATA_IN, 4096);
        EXPECT_EQ(SCSI_CMD_DONE, Run(r, Vhd()));
        return std::vector<UCHAR>(r.data(), r.data() + 4096);
    };
    // The pattern has to be on the medium before the snapshot is taken, because it is what the
    // revert must bring back.
    write(base);
    ASSERT_EQ(SCSISTAT_GOOD, Create("snap", "first state", 1).status());
    MHANDLE snap = Children()[0].Handle;

    // Get one: the record after cleared bytes.
    TestSrb one = Command(0xE4, snap, SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSISTAT_GOOD, one.status());
    ASSERT_EQ(sizeof(_SNAPSHOT_INFO), one.srb.DataTransferLength);
    _SNAPSHOT_INFO info;
    memcpy(&info, one.data(), sizeof(info));
    EXPECT_STREQ("snap", info.Name);
    // 1064 bytes are reported as transferred, but the buffer behind them must be cleared up to
    // byte 2120, so the 1056 bytes after the record are checked as well.
    EXPECT_EQ(std::vector<UCHAR>(2120 - 1064, 0),
              std::vector<UCHAR>(one.data() + 1064, one.data() + 2120));
    ExpectFails(Command(0xE4, 0x1234));

    // Set info: a record without ends in its text fields is cut, not overread.
    TestSrb set(m_partner, VendorCdb(0xE5, snap), SRB_DATA_OUT, sizeof(_SNAPSHOT_INFO));
    memset(set.data(), 'x', sizeof(_SNAPSHOT_INFO));
    ASSERT_EQ(SCSI_CMD_DONE, Run(set, Vhd()));
    EXPECT_EQ(sizeof(_SNAPSHOT_INFO), set.srb.DataTransferLength);
    EXPECT_EQ(std::string(31, 'x'), Children()[0].Name);
    // One byte less than a record is refused, so a record is taken whole or not at all.
    ExpectFails(Command(0xE5, snap, SRB_DATA_OUT, sizeof(_SNAPSHOT_INFO) - 1));

    // Revert drops what was written after the snapshot.
    std::vector<UCHAR> changed(4096, 0x3C);
    write(changed);
    TestSrb revert = Command(0xEA, 0, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSISTAT_GOOD, revert.status());
    EXPECT_EQ(base, read());

    EXPECT_EQ(SCSISTAT_GOOD, Command(0xE8, snap, SRB_NO_DATA, 0).status());
    ExpectFails(Command(0xE8, 0x1234, SRB_NO_DATA, 0));
    EXPECT_EQ(1u, Value(0xEC, snap));
    EXPECT_EQ(0u, Value(0xED, snap));  // VHD snapshots are never merged down
    ExpectFails(Command(0xE9, snap, SRB_DATA_OUT, 0));
    ExpectFails(Command(0xEC, 0x1234));

    TestSrb del = Command(0xEB, snap, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSISTAT_GOOD, del.status());
    EXPECT_EQ(0u, del.srb.DataTransferLength);
    EXPECT_TRUE(Children().empty());
    // The handle is no longer valid after the delete, so the same command fails the second time.
    ExpectFails(Command(0xEB, snap, SRB_NO_DATA, 0));
    // Deleting the snapshot must not lose the data that now belong to the disk itself.
    EXPECT_EQ(base, read());
}

// ---- 0xE1 ---------------------------------------------------------------

class PasswordChange : public SnapshotCommands {
protected:
    void SetUp() override
    {
        SnapshotCommands::SetUp();
        // The base has already set hooks without a password store. They are replaced as a whole,
        // so the partner check has to be included again.
        ScsiUnitHooks hooks = PartnerHooks();
        hooks.SetUserPassword = [](const char* user, const char* password) -> int {
            g_calls.user = user;
            g_calls.password = password;
            return g_calls.passwordAnswer;
        };
        SetScsiUnitHooks(&hooks);
    }
    // The partner's connection as CHAP left it for `user` with `secret`.
    void AuthenticateWithChap(const char* user, const char* secret)
    {
        // Writes the login result straight into the connection, without a CHAP exchange. The
        // connection keeps the user name and an MD5 digest of the secret, so the unit has to check
        // a current password against the digest.
        iscsi_conn* conn = static_cast<iscsi_session*>(m_partner)->conn;
        conn->auth_kind = ISCSI_AUTH_KIND_CHAP;
        conn->chap_state = CHAP_STATE_DONE;
        snprintf(conn->user_name, sizeof(conn->user_name), "%s", user);
        MD5_CONTEXT md5;
        MD5Init(&md5);
        MD5Update(&md5, secret, static_cast<uint32_t>(strlen(secret)));
        MD5Final(conn->secret_digest, &md5);
    }
    TestSrb Change(const char* current, const char* user, const char* fresh, ULONG length = 768)
    {
        // Three fields of 256 bytes: current password, user name and new password. The length is
        // separate from the contents, so 512 makes a payload that ends just before the new
        // password.
        TestSrb t(m_partner, VendorCdb(0xE1), SRB_DATA_OUT, length);
        snprintf(reinterpret_cast<char*>(t.data()), 256, "%s", current);
        snprintf(reinterpret_cast<char*>(t.data() + 256), 256, "%s", user);
        snprintf(reinterpret_cast<char*>(t.data() + 512), 256, "%s", fresh);
        Run(t, Vhd());
        return t;
    }
};

TEST_F(PasswordChange, WithoutChapTheCommandFails)
{
    ExpectFails(Change("secret", "alice", "new-secret"));
    // The store must not be reached at all. The other vendor commands accept this partner session,
    // but without a CHAP login there is no user whose password could be changed.
    EXPECT_TRUE(g_calls.user.empty());
}

TEST_F(PasswordChange, TheLoggedInUsersPasswordIsChanged)
{
    AuthenticateWithChap("alice", "secret-of-alice");
    TestSrb t = Change("secret-of-alice", "alice", "brand-new-one");
    EXPECT_EQ(SCSISTAT_GOOD, t.status());
    EXPECT_EQ(768u, t.srb.DataTransferLength);
    EXPECT_EQ("alice", g_calls.user);
    EXPECT_EQ("brand-new-one", g_calls.password);
    // The passwords are not left in the data buffer.
    EXPECT_EQ(std::vector<UCHAR>(768, 0), std::vector<UCHAR>(t.data(), t.data() + 768));
}

TEST_F(PasswordChange, WrongUserPasswordPayloadOrStoreFail)
{
    AuthenticateWithChap("alice", "secret-of-alice");
    // The first three rows must fail before the store is called, and the fourth must fail because
    // the store refuses. The sense codes differ, so the caller can tell a wrong identity from a
    // bad payload and from a failed save.
    struct Case {
        const char* name;
        const char* current;
        const char* user;
        ULONG length;
        int storeAnswer;
        UCHAR asc;
    } cases[] = {
        {"wrong password", "guess", "alice", 768, 0, kAscInsufficientRegistration},
        {"another user", "secret-of-alice", "bob", 768, 0, kAscInsufficientRegistration},
        {"new password missing", "secret-of-alice", "alice", 512, 0, kAscInvalidFieldInCdb},
        {"store refuses", "secret-of-alice", "alice", 768, -1, kAscMediumError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.passwordAnswer = c.storeAnswer;
        g_calls.user.clear();
        ExpectFails(Change(c.current, c.user, "brand-new-one", c.length), c.asc);
        // When the store refuses, its hook has run and has recorded the user, so the check for an
        // untouched user applies to the other rows only.
        if (c.storeAnswer == 0) {
            EXPECT_TRUE(g_calls.user.empty());
        }
    }
    // A payload whose strings have no end inside their fields.
    TestSrb t(m_partner, VendorCdb(0xE1), SRB_DATA_OUT, 768);
    // All three fields are filled to the last byte with no NUL in between. The unit must refuse
    // this as an invalid field instead of reading on from one field into the next.
    memset(t.data(), 'a', 768);
    Run(t, Vhd());
    ExpectFails(t);
}

}  // namespace
