// The partner initiator against a scripted target on loopback, for answers a
// real partner would not give: data beyond the buffer, impossible
// residuals, answers and R2Ts for tasks that are not outstanding, silence,
// and the target's own pings. The logon probe is answered like a 512 KiB disk.
#include "fake_target.h"

#include "iscsi/pdu.h"
#include "partner/partner_initiator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace initiator_test;

namespace {

// Network byte order, the form in which Logon is given its address here.
const ULONG kLoopback = htonl(INADDR_LOOPBACK);
// Must stay equal to the MaxRecvDataSegmentLength that Serve announces at login; the split test
// computes its expected piece sizes from it.
constexpr uint32_t kSegmentLimit = 262144;
// The last valid block, not the count: blocks 0 to 1023 of 512 bytes make 512 KiB.
constexpr uint32_t kLastLba = 1023;

// Polls every 20 ms until the predicate holds or about ms milliseconds have been slept, so 5000
// allows 250 rounds.
template <class Pred>
bool WaitFor(Pred pred, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the last sleep, so a change during that sleep still counts; with ms at
    // zero this is the single check made.
    return pred();
}

// The scripted partner: login and the logon probe, then `command` answers
// every other request.
class ScriptedPartner {
public:
    using Handler = std::function<Answer(ScriptedPartner&, const Received&)>;

    // The lambda holds this, so the object must stay at its address while the fake runs. The
    // handler is already in place when m_fake is built, because members are initialized in
    // declaration order.
    explicit ScriptedPartner(Handler command)
        : m_command(std::move(command)), m_fake([this](const Received& r) { return Serve(r); }) {}

    uint16_t port() const { return m_fake.port; }
    // Returned by value: a caller sees the requests up to this moment and may keep pointers into
    // its own copy.
    std::vector<Received> Requests() { return m_fake.Requests(); }

    // Builds the whole answer to a read in one PDU: 0x81 sets the final bit and the status bit, so
    // the status travels with the data and no separate SCSI response follows. The offset is sent
    // as given, even one outside the caller's buffer.
    std::string DataIn(uint32_t itt, const std::string& data, uint32_t offset = 0, uint8_t status = 0) {
        return MakePdu(ISCSI_OP_DATA_IN, 0x81, itt, data, [&](uint8_t* bhs) {
            bhs[3] = status;
            // A PDU that carries status uses up a StatSN, hence the increment; R2T and Ping send
            // the current value and leave it alone.
            pdu_set_be32(bhs + 24, m_statSn++);
            pdu_set_be32(bhs + 40, offset);
        });
    }
    // Status without data. A residual other than zero also sets 0x02, the underflow bit, which
    // tells the initiator that the count at byte 44 is valid: 512 gives flags 0x82, zero gives
    // 0x80.
    std::string Response(uint32_t itt, uint8_t status, uint32_t residual = 0) {
        return MakePdu(ISCSI_OP_SCSI_RSP, residual != 0 ? 0x82 : 0x80, itt, "", [&](uint8_t* bhs) {
            bhs[3] = status;
            pdu_set_be32(bhs + 24, m_statSn++);
            pdu_set_be32(bhs + 44, residual);
        });
    }
    // Asks for length bytes of write data starting at offset. Neither is checked against the
    // command, so a test can ask for more than the write holds.
    std::string R2T(uint32_t itt, uint32_t offset, uint32_t length) {
        return MakePdu(ISCSI_OP_R2T, 0x80, itt, "", [&](uint8_t* bhs) {
            // The target transfer tag, which the initiator must copy into each Data-Out it sends
            // for this R2T; the split test compares against this same value.
            pdu_set_be32(bhs + 20, 0x5151);
            pdu_set_be32(bhs + 24, m_statSn);
            pdu_set_be32(bhs + 40, offset);
            pdu_set_be32(bhs + 44, length);
        });
    }
    // A ping begun by the target: the task tag 0xFFFFFFFF says that it belongs to no command, and
    // a transfer tag other than 0xFFFFFFFF asks for an answer carrying that tag.
    std::string Ping(uint32_t transferTag) {
        return MakePdu(ISCSI_OP_NOP_IN, 0x80, 0xFFFFFFFFu, "", [&](uint8_t* bhs) {
            pdu_set_be32(bhs + 20, transferTag);
            pdu_set_be32(bhs + 24, m_statSn);
        });
    }

private:
    // Called by the fake for each request it receives. Login, logout and the three probe commands
    // are settled here; what is left goes to the test's handler, so handlers need not know about
    // the logon.
    Answer Serve(const Received& r) {
        switch (r.opcode()) {
        case ISCSI_OP_LOGIN: {
            // The stage asked for picks the answer: 0x81 moves from security to operational
            // negotiation, 0x87 from operational to full feature phase. ImmediateData=No with
            // InitialR2T=Yes holds write data back until an R2T asks for it, so the tests decide
            // when Data-Out is sent.
            const bool security = r.stage() == 0;
            return {MakePdu(ISCSI_OP_LOGIN_RSP, security ? 0x81 : 0x87, r.itt(),
                            security ? Keys({"AuthMethod=None", "TargetPortalGroupTag=1"})
                                     : Keys({"MaxRecvDataSegmentLength=262144", "FirstBurstLength=65536",
                                             "ImmediateData=No", "InitialR2T=Yes"}),
                            [&](uint8_t* bhs) { pdu_set_be32(bhs + 24, m_statSn++); })};
        }
        case ISCSI_OP_LOGOUT:
            return {MakePdu(ISCSI_OP_LOGOUT_RSP, 0x80, r.itt(), ""), true};
        case ISCSI_OP_SCSI_CMD:
            // The CDB starts at byte 32 of the header. INQUIRY with the EVPD bit has to be tested
            // before plain INQUIRY, since both have opcode 0x12.
            if (r.bhs[32] == 0x12 && (r.bhs[33] & 1)) {
                std::string page(16, '\0');
                page[1] = static_cast<char>(0x83);
                // Bytes 8 to 15 become 0x68 to 0x6F, the eight bytes the logon test expects back
                // as the serial.
                for (int i = 8; i < 16; ++i) page[i] = static_cast<char>(0x60 + i);
                return {DataIn(r.itt(), page)};
            }
            if (r.bhs[32] == 0x12) {
                std::string inquiry(96, ' ');
                inquiry[0] = 0;
                memcpy(&inquiry[8], "Scripted", 8);
                return {DataIn(r.itt(), inquiry)};
            }
            // READ CAPACITY(10) returns the last block address and then the block size, both
            // big-endian.
            if (r.bhs[32] == 0x25) {
                std::string caps(8, '\0');
                pdu_set_be32(reinterpret_cast<uint8_t*>(&caps[0]), kLastLba);
                pdu_set_be32(reinterpret_cast<uint8_t*>(&caps[4]), 512);
                return {DataIn(r.itt(), caps)};
            }
            return m_command(*this, r);
        default:
            return m_command(*this, r);
        }
    }

    // Declared ahead of m_fake so that it is built before the fake's thread can call it and
    // destroyed after the fake is gone.
    Handler m_command;
    // Shared by the login answers and the PDU builders so that the status numbers form one
    // sequence. The tests call the builders from inside handlers, which run within Serve.
    uint32_t m_statSn = 1;
    FakeTarget m_fake;  // last: its thread may call Serve at once
};

class PartnerInitiatorFakeTest : public ::testing::Test {
protected:
    static int LogonTo(CISCSIInitiator& initiator, uint16_t port) {
        return initiator.Logon(0, kLoopback, port, "iqn.2026-01.test.fake:disk", "", "", 1);
    }
};

TEST_F(PartnerInitiatorFakeTest, LogonProbeReadsTheScriptedDisk) {
    // An empty handler is enough, because Serve itself answers the whole probe.
    ScriptedPartner partner([](ScriptedPartner&, const Received&) { return Answer{}; });
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonTo(initiator, partner.port()));
    EXPECT_EQ(kLastLba, initiator.GetLogicalAddress());
    EXPECT_EQ(512u, initiator.GetBlockSize());
    UCHAR serial[8];
    initiator.GetHardSerial(serial);
    EXPECT_EQ(0x68, serial[0]);
    EXPECT_EQ(0x6F, serial[7]);
    initiator.Logout();
}

// One scripted answer to the read and what the caller must then see. An expected result of 0 is
// success, 2 is the SCSI status handed through, and the PARTNER_ values are the initiator's own
// errors.
struct ReadCase {
    const char* label;
    std::function<Answer(ScriptedPartner&, const Received&)> answer;
    int result;
    // False where the answer is so wrong that the initiator must give up the connection as well as
    // the command.
    bool keepsSession;
};

// A READ(16) of one block, answered in ways that must not reach memory
// outside the caller's buffer or be taken for another command's answer.
TEST_F(PartnerInitiatorFakeTest, ReadAnswersAreCheckedBeforeUse) {
    // The answer lambdas hold this by reference, so it has to outlive the table and each partner
    // that uses it.
    const std::string block(512, 'b');
    // Against a 512-byte read, 1024 bytes at offset 0 run 512 over, while 512 bytes at offset 512
    // have a normal size but start exactly at the end. Both must give PARTNER_OVERFLOW, so the
    // check has to cover offset plus length and not the length alone.
    const ReadCase cases[] = {
        {"good", [&](ScriptedPartner& p, const Received& r) { return Answer{p.DataIn(r.itt(), block)}; }, 0, true},
        {"more than the buffer",
         [&](ScriptedPartner& p, const Received& r) { return Answer{p.DataIn(r.itt(), std::string(1024, 'x'))}; },
         PARTNER_OVERFLOW, true},
        {"offset past the buffer",
         [&](ScriptedPartner& p, const Received& r) { return Answer{p.DataIn(r.itt(), block, 512)}; },
         PARTNER_OVERFLOW, true},
        {"check condition", [](ScriptedPartner& p, const Received& r) { return Answer{p.Response(r.itt(), 2)}; }, 2,
         true},
        {"rejected",
         [](ScriptedPartner&, const Received& r) {
             // A Reject has no task tag of its own, so the header of the refused request is sent
             // back as data; that copy is what ties the Reject to the waiting read.
             const std::string header(reinterpret_cast<const char*>(r.bhs), sizeof r.bhs);
             return Answer{MakePdu(ISCSI_OP_REJECT, 0x80, 0xFFFFFFFFu, header, [](uint8_t* bhs) { bhs[2] = 9; })};
         },
         PARTNER_FAILED, true},
        {"answer for another task",
         [&](ScriptedPartner& p, const Received& r) { return Answer{p.DataIn(r.itt() + 100, block)}; },
         PARTNER_FAILED, false},
    };
    // Each case gets a new partner and a new initiator, so a session dropped by one case can't
    // affect the next.
    for (const ReadCase& c : cases) {
        ScriptedPartner partner([&](ScriptedPartner& p, const Received& r) {
            return r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] == 0x88 ? c.answer(p, r) : Answer{};
        });
        CISCSIInitiator initiator(nullptr, nullptr);
        ASSERT_EQ(0, LogonTo(initiator, partner.port())) << c.label;
        // Sixteen guard bytes follow the one block the read may fill; any that is no longer 0xEE
        // shows a write past the end.
        std::vector<uint8_t> buffer(512 + 16, 0xEE);
        // Preset to a value no case expects, so the check below proves that the count is set on
        // failure too.
        ULONG done = 99;
        EXPECT_EQ(c.result, initiator.iScsiRead16(0, buffer.data(), 5, 1, &done, nullptr, nullptr, 5000)) << c.label;
        EXPECT_EQ(c.result == 0 ? 512u : 0u, done) << c.label;
        for (size_t i = 512; i < buffer.size(); ++i) ASSERT_EQ(0xEE, buffer[i]) << c.label << " wrote past the buffer";
        if (c.keepsSession) {
            EXPECT_EQ(1u, initiator.GetLoggedOn()) << c.label;
        } else {
            // Polled rather than checked once, as the session may be seen to end slightly after
            // the read has returned.
            EXPECT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 0; }, 5000)) << c.label;
        }
        initiator.Logout();
    }
}

// The count reported is the bytes sent less the residual: 4096 - 512 = 3584. A residual of 8192
// would take that below zero, so it must give an error and a count of 0.
struct WriteCase {
    const char* label;
    uint32_t residual;
    int result;
    ULONG transferred;
};

TEST_F(PartnerInitiatorFakeTest, WriteResidualsAreChecked) {
    const WriteCase cases[] = {
        {"all written", 0, 0, 4096},
        {"512 short", 512, 0, 3584},
        {"more residual than sent", 8192, PARTNER_BAD_RESIDUAL, 0},
    };
    for (const WriteCase& c : cases) {
        ScriptedPartner partner([&](ScriptedPartner& p, const Received& r) {
            if (r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] == 0x8A) return Answer{p.R2T(r.itt(), 0, 4096)};
            // The final bit marks the last Data-Out for the R2T; answering earlier would complete
            // the command while data is still on its way.
            if (r.opcode() == ISCSI_OP_DATA_OUT && (r.bhs[1] & 0x80))
                return Answer{p.Response(r.itt(), 0, c.residual)};
            return Answer{};
        });
        CISCSIInitiator initiator(nullptr, nullptr);
        ASSERT_EQ(0, LogonTo(initiator, partner.port())) << c.label;
        const std::vector<uint8_t> data(4096, 0x42);
        ULONG done = 99;
        EXPECT_EQ(c.result, initiator.iScsiWrite16(0, data.data(), 0, 8, &done, nullptr, nullptr, 5000)) << c.label;
        EXPECT_EQ(c.transferred, done) << c.label;
        // Holds for the impossible residual too: it fails the command but leaves the session up.
        EXPECT_EQ(1u, initiator.GetLoggedOn()) << c.label;
        initiator.Logout();
    }
}

// An R2T beyond the write is not answered from memory past the buffer: the
// session ends and the command fails.
TEST_F(PartnerInitiatorFakeTest, R2TOutsideTheWriteEndsTheSession) {
    struct Case {
        const char* label;
        // The delta is added to the command's task tag: 0 names the real write, 7 a task that is
        // not outstanding.
        uint32_t ittDelta, offset, length;
    };
    // The write is 512 bytes long. The first case asks for 8192 under the right tag; the second
    // asks for a range that would fit, so the tag is the one thing wrong with it.
    const Case cases[] = {
        {"past the end", 0, 0, 8192},
        {"unknown task", 7, 0, 512},
    };
    for (const Case& c : cases) {
        ScriptedPartner partner([&](ScriptedPartner& p, const Received& r) {
            if (r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] == 0x8A)
                return Answer{p.R2T(r.itt() + c.ittDelta, c.offset, c.length)};
            return Answer{};
        });
        CISCSIInitiator initiator(nullptr, nullptr);
        ASSERT_EQ(0, LogonTo(initiator, partner.port())) << c.label;
        const std::vector<uint8_t> data(512, 0x42);
        ULONG done = 0;
        EXPECT_EQ(PARTNER_FAILED, initiator.iScsiWrite16(0, data.data(), 0, 1, &done, nullptr, nullptr, 5000))
            << c.label;
        EXPECT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 0; }, 5000)) << c.label;
        // The error result alone would not show whether data had leaked out first, so the
        // partner's record is searched for any Data-Out.
        for (const Received& r : partner.Requests()) EXPECT_NE(ISCSI_OP_DATA_OUT, r.opcode()) << c.label;
        initiator.Logout();
    }
}

// A 600 KiB R2T goes out in pieces of the partner's segment limit.
TEST_F(PartnerInitiatorFakeTest, LargeR2TIsSplitAtTheSegmentLimit) {
    // 614400 bytes: two full segments of 262144 and a last one of 90112.
    constexpr uint32_t kBytes = 600 * 1024;
    ScriptedPartner partner([&](ScriptedPartner& p, const Received& r) {
        if (r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] == 0x8A) return Answer{p.R2T(r.itt(), 0, kBytes)};
        if (r.opcode() == ISCSI_OP_DATA_OUT && (r.bhs[1] & 0x80)) return Answer{p.Response(r.itt(), 0)};
        return Answer{};
    });
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonTo(initiator, partner.port()));
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ULONG done = 0;
    ASSERT_EQ(0, initiator.iScsiWrite16(0, data.data(), 0, kBytes / 512, &done, nullptr, nullptr, 5000));
    EXPECT_EQ(kBytes, done);
    std::vector<const Received*> outs;
    // Kept as a named copy because outs holds pointers into it; looping over the temporary
    // directly would leave them dangling.
    const std::vector<Received> requests = partner.Requests();
    for (const Received& r : requests)
        if (r.opcode() == ISCSI_OP_DATA_OUT) outs.push_back(&r);
    // Fatal on purpose: the loop below indexes sizes by piece, and that array has three entries.
    ASSERT_EQ(3u, outs.size());
    const uint32_t sizes[] = {kSegmentLimit, kSegmentLimit, kBytes - 2 * kSegmentLimit};
    uint32_t offset = 0;
    for (size_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(sizes[i], outs[i]->data.size()) << i;
        // DataSN counts the pieces from 0, the offset advances by the bytes already sent, and the
        // final bit belongs to the third piece alone, or the partner would answer too soon.
        EXPECT_EQ(i, pdu_get_be32(outs[i]->bhs + 36)) << "DataSN " << i;
        EXPECT_EQ(offset, pdu_get_be32(outs[i]->bhs + 40)) << i;
        EXPECT_EQ(0x5151u, outs[i]->ttt()) << i;
        EXPECT_EQ(i == 2, (outs[i]->bhs[1] & 0x80) != 0) << "F bit " << i;
        EXPECT_EQ(0, memcmp(outs[i]->data.data(), data.data() + offset, sizes[i])) << i;
        offset += sizes[i];
    }
    initiator.Logout();
}

// The target's own ping is answered with its transfer tag while a command
// waits; the command then completes.
TEST_F(PartnerInitiatorFakeTest, TargetPingIsAnsweredDuringACommand) {
    // Carries the read's tag from one handler call to a later one. It is declared before the
    // partner so that it is still there while the fake's thread runs.
    uint32_t readTag = 0;
    ScriptedPartner partner([&](ScriptedPartner& p, const Received& r) {
        // The read gets a ping instead of data. Its data follows when the ping is answered, so an
        // initiator that ignored pings while waiting would run into the read's time limit.
        if (r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] == 0x88) {
            readTag = r.itt();
            return Answer{p.Ping(0x1234)};
        }
        // The ping's answer releases the read's data.
        if (r.opcode() == ISCSI_OP_NOP_OUT && r.ttt() == 0x1234)
            return Answer{p.DataIn(readTag, std::string(512, 'p'))};
        return Answer{};
    });
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonTo(initiator, partner.port()));
    std::vector<uint8_t> buffer(512);
    ULONG done = 0;
    ASSERT_EQ(0, initiator.iScsiRead16(0, buffer.data(), 0, 1, &done, nullptr, nullptr, 5000));
    EXPECT_EQ(std::vector<uint8_t>(512, 'p'), buffer);
    bool answered = false;
    // The answer must carry the task tag 0xFFFFFFFF, which marks a NOP-Out that wants no reply,
    // along with the target's own transfer tag.
    for (const Received& r : partner.Requests())
        if (r.opcode() == ISCSI_OP_NOP_OUT && r.itt() == 0xFFFFFFFFu && r.ttt() == 0x1234) answered = true;
    EXPECT_TRUE(answered) << "the ping was answered with its own tag";
    EXPECT_EQ(1u, initiator.GetLoggedOn());
    initiator.Logout();
}

// A partner that takes every command: R2Ts for all of a write, zeros for a
// read, status GOOD; the test looks at what went out.
Answer AcceptEverything(ScriptedPartner& p, const Received& r) {
    // In a SCSI command these bytes are the expected transfer length. In a Data-Out the same bytes
    // hold the transfer tag, so the value is used in the command branch alone.
    const uint32_t length = pdu_get_be32(r.bhs + 20);
    if (r.opcode() == ISCSI_OP_SCSI_CMD) {
        // 0x40 is the read bit and 0x20 the write bit. A command with no data, such as the
        // snapshot delete, falls through to a bare GOOD status.
        if (r.bhs[1] & 0x40) return {p.DataIn(r.itt(), std::string(length, '\0'))};
        if ((r.bhs[1] & 0x20) && length != 0) return {p.R2T(r.itt(), 0, length)};
        return {p.Response(r.itt(), 0)};
    }
    if (r.opcode() == ISCSI_OP_DATA_OUT && (r.bhs[1] & 0x80)) return {p.Response(r.itt(), 0)};
    return {};
}

// One call and the command it must put on the wire, compared byte by byte with what the partner
// received.
struct CdbCase {
    const char* label;
    std::function<int(CISCSIInitiator&)> run;
    std::vector<uint8_t> cdbHead;  // the first CDB bytes expected
    uint32_t length;               // expected data transfer length
    bool write;
};

TEST_F(PartnerInitiatorFakeTest, VendorCommandLayouts) {
    // Room for two entries of 536 bytes and one of 540 behind the header. The two counts set below
    // decide how much is sent: 27 + 2 * 536 + 540 = 1639 bytes.
    static std::vector<uint8_t> prBlock(sizeof(_SCSI_SYNC_PR_KEY) + 2 * 536 + 540 + 3);
    auto* head = reinterpret_cast<_SCSI_SYNC_PR_KEY*>(prBlock.data());
    head->RegistrationCount = 2;
    head->ReservationCount = 1;
    // Static, like done, so that the lambdas in the table can use them without a capture.
    static UCHAR buffer[4096];
    static ULONG done;
    // Byte order differs between commands. Snapshot handles and the last write-back argument go
    // low byte first (0x2233 becomes 33 22), while the block address and count of verify and write
    // client go high byte first. Where the LUN is in the CDB it fills the top three bits of byte
    // 1: LUN 1 gives 0x20, LUN 2 gives 0x40. READ CAPACITY(16) has its service action, 0x10, there
    // instead. Write back keeps just the low byte of 0x1FF.
    const CdbCase cases[] = {
        {"create snapshot", [](CISCSIInitiator& i) { return i.CreateSnapshot(0x0102030405060708ull, "nm", "ds", 1); },
         {0xE2, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01}, 3104, true},
        {"snapshot count", [](CISCSIInitiator& i) { ULONG n; return i.GetSnapshotCount(&n); }, {0xE3, 0, 0}, 4, false},
        {"get snapshot", [](CISCSIInitiator& i) { _SNAPSHOT_INFO s; return i.GetSnapshot(0x11, &s); },
         {0xE4, 0x11, 0}, 1064, false},
        {"current snapshot", [](CISCSIInitiator& i) { ULONGLONG h; return i.GetCurrentSnapshot(&h); }, {0xE7}, 8, false},
        {"delete snapshot", [](CISCSIInitiator& i) { return i.DeleteSnapshot(0x2233); }, {0xEB, 0x33, 0x22, 0}, 0,
         false},
        {"pr key push", [&](CISCSIInitiator& i) { return i.iScsiSyncPRKey(2, head); }, {0xF3, 0x40}, 27 + 1072 + 540,
         true},
        {"device param", [](CISCSIInitiator& i) { _SCSI_CDB_SYNC_DEVICE_PARAM d{}; return i.iScsiSyncDeviceParam(0, &d); },
         {0xF2, 0}, 16, true},
        {"verify", [](CISCSIInitiator& i) { return i.iScsiVerify16(1, buffer, 0x0A0B, 8, &done); },
         {0xF5, 0x20, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0, 0, 0, 8}, 20, false},
        {"write back", [](CISCSIInitiator& i) { return i.iScsiWriteBackCommand(0, 0x1FF, "text", 0x01020304); },
         {0xF8, 0, 0xFF, 0x04, 0x03, 0x02, 0x01}, 256, true},
        {"write client", [](CISCSIInitiator& i) { return i.iScsiWriteClient16(0, 9, buffer, 3, 2, &done); },
         {0xF9, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2}, 4 + 1024, true},
        {"read caps 16", [](CISCSIInitiator& i) { ULONGLONG l; ULONG b; return i.iScsiReadCaps16(3, &l, &b); },
         {0x9E, 0x10}, 12, false},
    };
    for (const CdbCase& c : cases) {
        ScriptedPartner partner(AcceptEverything);
        CISCSIInitiator initiator(nullptr, nullptr);
        ASSERT_EQ(0, LogonTo(initiator, partner.port())) << c.label;
        EXPECT_EQ(0, c.run(initiator)) << c.label;
        const Received* command = nullptr;
        uint32_t written = 0;
        std::string payload;
        const std::vector<Received> requests = partner.Requests();
        for (const Received& r : requests) {
            // Each match replaces the one before, so the probe's commands are passed over and the
            // last one, sent by the call under test, remains.
            if (r.opcode() == ISCSI_OP_SCSI_CMD) command = &r;
            if (r.opcode() == ISCSI_OP_DATA_OUT) {
                written += static_cast<uint32_t>(r.data.size());
                payload += r.data;
            }
        }
        if (c.cdbHead[0] == 0xE2) {
            // Fatal, because substr(512) below would throw on a shorter payload. The strings are
            // built with an explicit length to keep their embedded zeros.
            ASSERT_EQ(3104u, payload.size());
            EXPECT_EQ(std::string("n\0m\0\0", 5), payload.substr(0, 5)) << "the name widened";
            EXPECT_EQ(std::string("d\0s\0\0", 5), payload.substr(512, 5)) << "the description widened";
        }
        ASSERT_NE(nullptr, command) << c.label;
        for (size_t b = 0; b < c.cdbHead.size(); ++b) EXPECT_EQ(c.cdbHead[b], command->bhs[32 + b]) << c.label << " byte " << b;
        EXPECT_EQ(c.length, pdu_get_be32(command->bhs + 20)) << c.label;
        // A command that is not a write must send no Data-Out at all, whatever transfer length it
        // declares.
        EXPECT_EQ(c.write ? c.length : 0u, written) << c.label;
        initiator.Logout();
    }
}

// The retrying forms try three times, then drop the connection for the
// logon thread to build anew; the sync-parameter form keeps it.
TEST_F(PartnerInitiatorFakeTest, RetryingFormsTryThreeTimesThenDrop) {
    struct Case {
        const char* label;
        std::function<int(CISCSIInitiator&)> run;
        bool drops;
    };
    static UCHAR block[512];
    static ULONG done;
    const Case cases[] = {
        {"write16", [](CISCSIInitiator& i) { return i.iscsi_scsi_write16(0, block, 0, 1, &done); }, true},
        {"read16", [](CISCSIInitiator& i) { return i.iscsi_scsi_read16(0, block, 0, 1, &done); }, true},
        {"device param",
         [](CISCSIInitiator& i) { _SCSI_CDB_SYNC_DEVICE_PARAM d{}; return i.iscsi_scsi_sync_device_param(0, &d); },
         false},
    };
    for (const Case& c : cases) {
        // Status 2 is CHECK CONDITION. The probe doesn't get it, since Serve answers those
        // commands before the handler is asked, so the logon still succeeds.
        ScriptedPartner partner([](ScriptedPartner& p, const Received& r) {
            return r.opcode() == ISCSI_OP_SCSI_CMD ? Answer{p.Response(r.itt(), 2)} : Answer{};
        });
        CISCSIInitiator initiator(nullptr, nullptr);
        ASSERT_EQ(0, LogonTo(initiator, partner.port())) << c.label;
        EXPECT_EQ(2, c.run(initiator)) << c.label;
        int commands = 0;
        // Opcodes from 0x80 up leave out the probe's 0x12 and 0x25 and count 0x88, 0x8A and 0xF2.
        for (const Received& r : partner.Requests())
            if (r.opcode() == ISCSI_OP_SCSI_CMD && r.bhs[32] >= 0x80) ++commands;
        EXPECT_EQ(3, commands) << c.label;
        if (c.drops) {
            // Checked without waiting: the connection has to be down by the time the retrying call
            // returns.
            EXPECT_EQ(0u, initiator.GetLoggedOn()) << c.label;
        } else {
            EXPECT_EQ(1u, initiator.GetLoggedOn()) << c.label;
        }
        initiator.Logout();
    }
}

// Synchronous commands in flight fail together when one of them times out.
TEST_F(PartnerInitiatorFakeTest, ATimeOutFailsEveryOutstandingCommand) {
    ScriptedPartner partner([](ScriptedPartner&, const Received&) { return Answer{}; });
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonTo(initiator, partner.port()));
    // Starts at a value that is no result code, so a thread that stored nothing can't pass for one
    // that failed.
    std::atomic<int> other{12345};
    std::thread second([&] {
        std::vector<uint8_t> buffer(512);
        ULONG done = 0;
        // The limit is far longer than the other read's, so an early failure here must come from
        // that read's time-out and not from its own.
        other = initiator.iScsiRead16(0, buffer.data(), 1, 1, &done, nullptr, nullptr, 60000);
    });
    // Two login requests and three probe commands make five; the sixth is the second thread's
    // read. Without this wait the short read could time out before the other was outstanding.
    ASSERT_TRUE(WaitFor([&] { return partner.Requests().size() >= 6; }, 5000)) << "both reads were sent";
    std::vector<uint8_t> buffer(512);
    ULONG done = 0;
    // The command that timed out reports PARTNER_NOT_READY, while the one brought down with it
    // reports PARTNER_FAILED.
    EXPECT_EQ(PARTNER_NOT_READY, initiator.iScsiRead16(0, buffer.data(), 0, 1, &done, nullptr, nullptr, 500));
    second.join();
    EXPECT_EQ(PARTNER_FAILED, other.load());
    initiator.Logout();
}

}  // namespace
