// The SCSI path of a target, command in, Data-In / R2T / SCSI Response out:
// Data-In splitting, residuals, the transfer limit, failed reads, writes
// through R2T and Data-Out, and the queue served by the target's threads.
#include "target_test_support.h"

#include "scsi/command_answer.h"

using namespace target_test;

namespace {

// 8 MiB is 16384 blocks of 512 bytes. The long transfers below move 8193 blocks and fit from block
// 0, while a start 8000 blocks before the end does not leave room for them. A change of this size
// has to keep both true.
constexpr LONGLONG kDiskSize = 8 << 20;

// Gives each test its own enabled target over a memory disk, plus a logged-in session. Most tests
// call the PDU handlers directly on the test thread through Run. The tests near the end go through
// QueueScsiPdu, with the fake server recording what is sent. The server and the record are members
// of the fixture, so they outlive the target, which holds pointers to them and is deleted in
// TearDown.
class PduPathTest : public StoreTest {
protected:
    void SetUp() override {
        // The base fixture is set up before the target is made, and TearDown runs the other way
        // round. If an assertion here fails, the test body is skipped but TearDown still runs,
        // where deleting a null target does no harm.
        StoreTest::SetUp();
        record = MemoryTargetRecord("iqn.2024-01.test:disk", kDiskSize);
        target = new TestTarget(&server, &record, nullptr);
        ASSERT_EQ(target->EnableTarget(), 0);
        ASSERT_NE(target->GetSCSIRef(), nullptr);
    }
    void TearDown() override {
        delete target;
        StoreTest::TearDown();
    }

    // Runs a command the way a processing thread does and collects the answer.
    std::vector<SentPdu> Run(iscsi_pdu_incore* command, ULONG recall = 0) {
        // The pass-through block starts zeroed, so nothing of an earlier command can leak into
        // this one.
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
        std::vector<SentPdu> out = TakeChain(target->iscsi_handle_scsi_pdu(command, &ls.session, recall, &srb));
        // The command is freed once its answer has been collected, so a caller must not touch it
        // after Run. For a write that goes on with Data-Out, the later PDUs can refer to the
        // command just by its task tag and the TTT of the R2T.
        free_pdu(command);
        return out;
    }

    void WriteDisk(LONGLONG offset, const std::vector<uint8_t>& data) {
        LARGE_INTEGER o;
        o.QuadPart = offset;
        // A fatal assertion needs a function returning void. It leaves just this helper, so the
        // calling test goes on after a failed write and reports its own mismatch as well.
        ASSERT_EQ(target->VirtualWrite(0, o, static_cast<ULONG>(data.size()),
                                       const_cast<uint8_t*>(data.data()), 0), 0);
    }
    std::vector<uint8_t> ReadDisk(LONGLONG offset, size_t length) {
        std::vector<uint8_t> data(length);
        LARGE_INTEGER o;
        o.QuadPart = offset;
        // This has to be the non-fatal check, because the function returns a value. A failed read
        // therefore still hands back a buffer of the right length, and the comparison in the test
        // fails too.
        EXPECT_EQ(target->VirtualRead(0, o, static_cast<ULONG>(length), data.data(), 0), 0);
        return data;
    }

    FakeServer server;
    _ISCSI_TARGET record;
    TestTarget* target = nullptr;
    LoggedInSession ls;
};

// One split to check: the initiator's limit for a single Data-In and the length of the read in
// blocks. The cases cover a read below the limit, one exactly at it, which must not gain an empty
// PDU, and a limit of 1000 that is no multiple of the block: 1536 bytes go out as 1000 and 536.
struct SplitCase {
    uint32_t maxRecv;
    uint16_t blocks;
};

class ReadSplitTest : public PduPathTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(ReadSplitTest, DataInSplitsAtMaxRecvWithDataSnOffsetsAndFinalStatus) {
    const SplitCase c = GetParam();
    const uint32_t total = c.blocks * 512u;
    const std::vector<uint8_t> data = Pattern(total, c.blocks);
    // Byte offset 4096 is block 8, the address in the CDB below. Starting away from block 0 shows
    // that the address is honoured.
    WriteDisk(4096, data);
    ls.session.initiator_max_recv = c.maxRecv;
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 8, c.blocks), kRead, total, 0x1234, 1));

    // Division rounded up. For 391 blocks, 200192 bytes at 65536 a PDU give (200192 + 65535) /
    // 65536 = 4, the last one carrying 3584 bytes.
    const size_t expectedCount = (total + c.maxRecv - 1) / c.maxRecv;
    ASSERT_EQ(out.size(), expectedCount);
    std::vector<uint8_t> gathered;
    for (size_t i = 0; i < out.size(); ++i) {
        const SentPdu& p = out[i];
        EXPECT_EQ(p.op(), ISCSI_OP_DATA_IN);
        EXPECT_EQ(p.be32(16), 0x1234u);
        EXPECT_EQ(p.be32(36), i) << "DataSN";
        EXPECT_EQ(p.be32(40), i * c.maxRecv) << "Buffer Offset";
        EXPECT_LE(p.data.size(), c.maxRecv);
        const bool last = i + 1 == out.size();
        // 0x80 is the final bit and 0x01 says that the PDU carries the status. Both belong to the
        // last Data-In alone, which spares a good read a separate SCSI Response. The status byte
        // and the residual are checked as zero on the earlier PDUs as well.
        EXPECT_EQ(p.flags(), last ? 0x81 : 0x00);
        EXPECT_EQ(p.bhs[3], 0);
        EXPECT_EQ(p.be32(44), 0u);
        gathered.insert(gathered.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(gathered, data);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSplitTest,
                         testing::Values(SplitCase{65536, 391},  // 65536 x3 + 3584
                                         SplitCase{8192, 8}, SplitCase{8192, 16}, SplitCase{262144, 128},
                                         SplitCase{4096, 1}, SplitCase{1000, 3}),
                         [](const testing::TestParamInfo<SplitCase>& info) {
                             return "MaxRecv" + std::to_string(info.param.maxRecv) + "Blocks" +
                                    std::to_string(info.param.blocks);
                         });

TEST_F(PduPathTest, ReadShorterThanEdtlReportsUnderflowOnLastDataIn) {
    ls.session.initiator_max_recv = 65536;
    // EDTL 16384 for a 4096-byte READ: underflow 12288, with GOOD status.
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 0, 8), kRead, 16384, 7, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op(), ISCSI_OP_DATA_IN);
    // Final, status present and underflow. The residual at byte 44 is what was expected less what
    // was sent, 16384 - 4096 = 12288.
    EXPECT_EQ(out[0].flags(), 0x80 | 0x01 | 0x02);
    EXPECT_EQ(out[0].be32(44), 12288u);
    EXPECT_EQ(out[0].data.size(), 4096u);
}

TEST_F(PduPathTest, InquiryShortAnswerCarriesUnderflowResidual) {
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = 0x12;
    cdb[4] = 255;
    std::vector<SentPdu> out = Run(MakeCommand(cdb, kRead, 255, 9, 1));
    ASSERT_FALSE(out.empty());
    const SentPdu& last = out.back();
    EXPECT_EQ(last.flags() & 0x83, 0x83);
    size_t sent = 0;
    // The length of the INQUIRY answer is not fixed here. The test adds up what was sent and wants
    // the residual to make up the rest of the 255 bytes, so the answer may grow without breaking
    // it as long as it stays shorter than the allocation length.
    for (const SentPdu& p : out) sent += p.data.size();
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(last.be32(44), 255u - sent);
}

TEST_F(PduPathTest, NoDataCommandGetsGoodScsiResponseWithExpCmdSn) {
    std::vector<uint8_t> cdb(16, 0);  // TEST UNIT READY
    // The session expects CmdSN 41 and the command carries 41, so the response must move ExpCmdSN
    // on to 42.
    ls.session.exp_cmd_sn = 41;
    ls.session.max_cmd_sn = 41 + 32;
    std::vector<SentPdu> out = Run(MakeCommand(cdb, 0, 0, 11, 41));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(out[0].flags(), 0x80);
    EXPECT_EQ(out[0].bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(out[0].be32(16), 11u);
    EXPECT_EQ(out[0].be32(28), 42u);  // ExpCmdSN = CmdSN + 1
    // Byte 32 holds MaxCmdSN. Sequence numbers wrap, so the distance is taken as a signed
    // difference: a MaxCmdSN of 1 against an ExpCmdSN of 0xFFFFFFFF gives 2, an open window, where
    // a plain comparison would call it closed.
    EXPECT_GE(static_cast<int32_t>(out[0].be32(32) - out[0].be32(28)), 0) << "the window stays open";
}

// One command near the transfer limit: its direction, EDTL, the bytes of immediate data sent along
// with it, and whether the target must turn it away. 2097152 is the largest EDTL accepted here and
// 2097153 the smallest refused.
struct LimitCase {
    uint8_t direction;
    uint32_t edtl;
    uint32_t immediate;
    bool refused;
};

class TransferLimitTest : public PduPathTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TransferLimitTest, CommandsAboveTwoMiBAreRefusedBeforeTheUnit) {
    const LimitCase c = GetParam();
    // The scripted unit stands in for the disk, so that the test can count whether the command got
    // as far as a unit. The real one is kept and put back before the scripted unit is freed, so
    // the target does not hold a pointer to a freed unit.
    auto* unit = new ScriptedUnit(target);
    unit->transfer = c.edtl;
    CSCSIRef* real = target->GetSCSIRef();
    target->SetUnit(unit);
    // The CDB's length field has 16 bits, so the count is capped at 65535. For an EDTL of 2097153
    // the division gives 4096 blocks: the CDB asks for exactly 2 MiB and just the EDTL is one byte
    // over.
    const uint16_t blocks = static_cast<uint16_t>(std::min<uint32_t>(c.edtl / 512, 0xFFFF));
    const std::vector<uint8_t> immediate(c.immediate, 0x5A);
    std::vector<SentPdu> out =
        Run(MakeCommand(Cdb10(c.direction == kRead ? 0x28 : 0x2A, 0, blocks), c.direction, c.edtl, 21, 1, immediate));
    ASSERT_FALSE(out.empty());
    if (c.refused) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(unit->calls.load(), 0);
        EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP);
        EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION);
        // The data segment of a response starts with a two-byte sense length, so byte n of the
        // sense data is found at 2 + n. Fourteen sense bytes are needed to reach the additional
        // code and its qualifier at 12 and 13.
        ASSERT_GE(out[0].data.size(), 2u + 14u);
        EXPECT_EQ(out[0].data[2 + 2] & 0x0F, 0x05);  // ILLEGAL REQUEST
        EXPECT_EQ(out[0].data[2 + 12], 0x24);        // INVALID FIELD IN CDB
        EXPECT_EQ(out[0].flags() & 0x02, 0x02);
        // Nothing was moved, so the underflow is the whole EDTL, up to 0xFFFFFFFF in the largest
        // case. A refused write counts the same way, even though 8192 bytes of immediate data had
        // already arrived with it.
        EXPECT_EQ(out[0].be32(44), c.edtl);
        // Nothing was left for Data-Out to fill.
        uint32_t itt = 0;
        // The lookup takes the task tag as it lies in the header, in network byte order, so 21 is
        // stored that way first. 0xFFFFFFFF is the reserved TTT and here means that no transfer is
        // being tracked.
        pdu_set_be32(reinterpret_cast<uint8_t*>(&itt), 21);
        EXPECT_EQ(ls.session.r2t->LookupTTT(itt), 0xFFFFFFFFu);
    } else {
        EXPECT_EQ(unit->calls.load(), 1);
        EXPECT_NE(out.back().bhs[3], SCSISTAT_CHECK_CONDITION);
    }
    target->SetUnit(real);
    FreeScsiRef(unit);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferLimitTest,
                         testing::Values(LimitCase{kRead, 2097152, 0, false}, LimitCase{kRead, 2097153, 0, true},
                                         LimitCase{kRead, 0xFFFFFFFFu, 0, true},
                                         LimitCase{kWrite, 4096, 4096, false},
                                         LimitCase{kWrite, 2097153, 8192, true},
                                         LimitCase{kWrite, 0x80000000u, 0, true}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.direction == kRead ? "Read" : "Write") + "Edtl" +
                                    std::to_string(info.param.edtl) + "Immediate" +
                                    std::to_string(info.param.immediate);
                         });

// The unit fails after moving 20000 of 32768 bytes. What it did read still goes to the initiator,
// but Data-In has no room for sense data, so the status has to follow in a PDU of its own.
TEST_F(PduPathTest, FailedReadWithDataIsFollowedByScsiResponseWithSense) {
    auto* unit = new ScriptedUnit(target);
    unit->transfer = 20000;
    unit->senseRow = SENSE_MEDIUM_ERROR;
    CSCSIRef* real = target->GetSCSIRef();
    target->SetUnit(unit);
    ls.session.initiator_max_recv = 8192;
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 0, 64), kRead, 32768, 31, 1));
    target->SetUnit(real);
    FreeScsiRef(unit);

    ASSERT_EQ(out.size(), 4u);  // three Data-In (8192, 8192, 3616), then the status
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].op(), ISCSI_OP_DATA_IN);
        EXPECT_EQ(out[i].flags() & 0x01, 0) << "no status bit on Data-In of a failed read";
        EXPECT_EQ(out[i].be32(36), static_cast<uint32_t>(i));
    }
    // The final bit ends the data sequence, 8192 + 8192 + 3616 = 20000 bytes, while the status bit
    // stays clear because the command itself ends with the response behind it.
    EXPECT_EQ(out[2].flags(), 0x80);
    const SentPdu& rsp = out[3];
    EXPECT_EQ(rsp.op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(rsp.bhs[3], SCSISTAT_CHECK_CONDITION);
    // ExpDataSN is the number of Data-In PDUs sent, DataSN 0 to 2, and lets the initiator notice a
    // lost one. The residual counts the bytes the unit did not deliver, 32768 - 20000 = 12768.
    EXPECT_EQ(rsp.be32(36), 3u);  // ExpDataSN
    EXPECT_EQ(rsp.flags(), 0x80 | 0x02);
    EXPECT_EQ(rsp.be32(44), 32768u - 20000u);
    ASSERT_GE(rsp.data.size(), 16u);
    // The sense length must cover exactly the rest of the data segment. The next check masks off
    // the top bit, which tells whether the information field is valid, and leaves 0x70, current
    // errors in fixed format.
    EXPECT_EQ((rsp.data[0] << 8) | rsp.data[1], static_cast<int>(rsp.data.size()) - 2);
    EXPECT_EQ(rsp.data[2] & 0x7F, 0x70);
    EXPECT_EQ(rsp.data[2 + 2] & 0x0F, 0x03);  // MEDIUM ERROR
}

// A disk read the unit answers GOOD with fewer bytes than the command asks
// for: the rest of the Data-In buffer is whatever an earlier command left
// there, so none of it goes out and the read fails as unrecovered.
TEST_F(PduPathTest, GoodReadWithFewerBytesIsAnUnrecoveredReadError) {
    auto* unit = new ScriptedUnit(target);
    // The CDB asks for 8 blocks, 4096 bytes, and the unit reports GOOD after 2048.
    unit->transfer = 2048;
    CSCSIRef* real = target->GetSCSIRef();
    target->SetUnit(unit);
    ls.session.initiator_max_recv = 65536;
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 0, 8), kRead, 4096, 33, 1));
    target->SetUnit(real);
    FreeScsiRef(unit);

    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP) << "no Data-In";
    EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION);
    ASSERT_GE(out[0].data.size(), 2u + 14u);
    EXPECT_EQ(out[0].data[2 + 2] & 0x0F, 0x03);
    EXPECT_EQ(out[0].data[2 + 12], 0x11);
    EXPECT_EQ(out[0].data[2 + 13], 0x00);
}

TEST_F(PduPathTest, FailedReadWithoutDataIsOneScsiResponseWithSense) {
    // A READ beyond the end of the disk.
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 0x7FFFFFFF, 8), kRead, 4096, 32, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(out[0].flags(), 0x80 | 0x02);
    EXPECT_EQ(out[0].be32(44), 4096u);
    ASSERT_GE(out[0].data.size(), 2u + 14u);
    EXPECT_EQ(out[0].data[2 + 2] & 0x0F, 0x05);
}

TEST_F(PduPathTest, WriteWithImmediateDataThenR2TAndDataOut) {
    ls.session.bool_keys |= ISCSI_KEY_INITIAL_R2T;
    const uint32_t edtl = 65536;
    const std::vector<uint8_t> data = Pattern(edtl, 3);
    const std::vector<uint8_t> immediate(data.begin(), data.begin() + 8192);
    iscsi_pdu_incore* command = MakeCommand(Cdb10(0x2A, 64, edtl / 512), kWrite, edtl, 0x51, 5, immediate);
    std::vector<SentPdu> first = Run(command);
    ASSERT_EQ(first.size(), 1u);
    const SentPdu& r2t = first[0];
    ASSERT_EQ(r2t.op(), ISCSI_OP_R2T);
    EXPECT_EQ(r2t.be32(16), 0x51u);
    // The R2T starts behind the immediate data, at offset 8192, and asks for the remaining 57344
    // bytes in one burst.
    EXPECT_EQ(r2t.be32(40), 8192u);
    EXPECT_EQ(r2t.be32(44), edtl - 8192);
    uint32_t ttt;
    // The TTT is opaque to an initiator, which sends it back unchanged. It is copied as raw bytes,
    // with no byte swap, and handed to MakeDataOut the same way.
    memcpy(&ttt, r2t.bhs + 20, 4);

    // The burst arrives in three Data-Out PDUs; the last completes the write.
    const uint32_t pieces[][2] = {{8192, 16384}, {24576, 16384}, {40960, 24576}};
    std::vector<SentPdu> answer;
    for (size_t i = 0; i < 3; ++i) {
        iscsi_pdu_incore* out = MakeDataOut(0x51, ttt, static_cast<uint32_t>(i), pieces[i][0],
                                            data.data() + pieces[i][0], pieces[i][1], i == 2);
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
        // The PDU is passed by address because the handler may put another in its place. Whatever
        // the pointer holds afterwards is the caller's to free. A null reply means that the burst
        // is not complete yet.
        iscsi_pdu_incore* reply = target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb);
        free_pdu(out);  // the Data-Out, or the gathered command that replaced it
        if (i < 2) {
            EXPECT_EQ(reply, nullptr);
        } else {
            answer = TakeChain(reply);
        }
    }
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(answer[0].bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(answer[0].flags(), 0x80);
    EXPECT_EQ(answer[0].be32(36), 1u);  // ExpDataSN = one R2T
    EXPECT_EQ(ReadDisk(64 * 512, edtl), data);
}

TEST_F(PduPathTest, WriteNeedingTwoR2TsAnswersTheSecondFromDataOut) {
    ls.session.bool_keys |= ISCSI_KEY_INITIAL_R2T;
    // With 8192 bytes sent as immediate data, 32768 of the 40960 are left, two bursts of 16384.
    ls.session.neg_max_burst_length = 16384;
    const uint32_t edtl = 40960;
    const std::vector<uint8_t> data = Pattern(edtl, 9);
    std::vector<SentPdu> first = Run(
        MakeCommand(Cdb10(0x2A, 0, edtl / 512), kWrite, edtl, 0x61, 6, std::vector<uint8_t>(data.begin(), data.begin() + 8192)));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].op(), ISCSI_OP_R2T);
    EXPECT_EQ(first[0].be32(36), 0u);  // R2TSN
    uint32_t ttt;
    memcpy(&ttt, first[0].bhs + 20, 4);
    uint32_t offset = first[0].be32(40), length = first[0].be32(44);
    // R2TSN 0 has been seen above, so the next R2T must carry 1. The counter ends as the number of
    // R2Ts received, which is what ExpDataSN in the final response must show.
    uint32_t r2tSn = 1;
    std::vector<SentPdu> last;
    // The loop follows the offset and length that each R2T asks for. It is bounded so that a
    // target which goes on asking for data fails the test instead of hanging it.
    for (int round = 0; round < 8 && last.empty(); ++round) {
        // One Data-Out fills the whole burst, with DataSN 0 and the final bit set. DataSN starts
        // again at 0 for each R2T, unlike R2TSN, which runs on through the command.
        iscsi_pdu_incore* out = MakeDataOut(0x61, ttt, 0, offset, data.data() + offset, length, true);
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
        std::vector<SentPdu> reply = TakeChain(target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb));
        free_pdu(out);
        ASSERT_EQ(reply.size(), 1u);
        if (reply[0].op() == ISCSI_OP_R2T) {
            EXPECT_EQ(reply[0].be32(36), r2tSn++);
            EXPECT_EQ(reply[0].be32(16), 0x61u);
            offset = reply[0].be32(40);
            length = reply[0].be32(44);
            memcpy(&ttt, reply[0].bhs + 20, 4);
        } else {
            last = reply;
        }
    }
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(last[0].be32(36), r2tSn);
    EXPECT_EQ(ReadDisk(0, edtl), data);
}

// Past 2 MiB a read runs through the unit piece by piece: each piece's
// Data-In is sent before the next is read, DataSN and offsets run on, and
// the status rides on the very last Data-In.
TEST_F(PduPathTest, LongReadIsSentPieceByPiece) {
    server.contextSession = &ls.session;
    ls.session.initiator_max_recv = 262144;
    // 8193 * 512 = 4194816 bytes. In pieces of 2 MiB that is 2097152, 2097152 and 512, the three
    // sends awaited below.
    constexpr uint32_t kBlocks = 8193;  // 4 MiB and a block
    const std::vector<uint8_t> data = Pattern(kBlocks * 512, 7);
    WriteDisk(0, data);
    iscsi_pdu_incore* cmd = MakeCommand(Cdb10(0x28, 0, kBlocks), kRead, kBlocks * 512, 77, 20);
    ASSERT_NE(target->QueueScsiPdu(cmd, &ls.session, 0, &server, &server, &server), nullptr);
    ASSERT_TRUE(server.WaitForSends(3));
    // The sends are recorded while the command is still running. Waiting for the task to end as
    // well keeps the session and the server from being used by a target thread while the test
    // inspects them. A null session with tag 0xFFFFFFFF stands for whatever is in flight.
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
    std::vector<std::vector<SentPdu>> sends = server.Sends();
    ASSERT_EQ(sends.size(), 3u);
    // Two of the three sends carry data with more to follow. The last one also ends the command
    // and is not counted here.
    EXPECT_EQ(server.dataSends.load(), 2);
    std::vector<uint8_t> gathered;
    uint32_t dataSn = 0;
    for (size_t s = 0; s < sends.size(); ++s) {
        size_t bytes = 0;
        for (size_t i = 0; i < sends[s].size(); ++i) {
            const SentPdu& p = sends[s][i];
            // The last PDU of a piece is not the last of the command. The final and status bits
            // may appear only where both indexes are at their end, and DataSN and the buffer
            // offset do not restart between sends.
            const bool last = s + 1 == sends.size() && i + 1 == sends[s].size();
            EXPECT_EQ(p.op(), ISCSI_OP_DATA_IN);
            EXPECT_EQ(p.be32(36), dataSn++);
            EXPECT_EQ(p.be32(40), gathered.size());
            EXPECT_EQ(p.flags(), last ? 0x81 : 0x00);
            gathered.insert(gathered.end(), p.data.begin(), p.data.end());
            bytes += p.data.size();
        }
        EXPECT_LE(bytes, SCSI_TRANSFER_PIECE_BYTES) << "one piece at a time";
    }
    EXPECT_EQ(gathered, data);
}

// Past 2 MiB a write keeps one burst window: each burst lands on the disk
// before the next R2T, and the last answers the command.
TEST_F(PduPathTest, LongWriteLandsBurstByBurst) {
    ls.session.bool_keys |= ISCSI_KEY_INITIAL_R2T;
    ls.session.neg_max_burst_length = 1048576;
    constexpr uint32_t kBlocks = 8193;
    const uint32_t edtl = kBlocks * 512;
    const std::vector<uint8_t> data = Pattern(edtl, 11);
    std::vector<SentPdu> first = Run(MakeCommand(Cdb10(0x2A, 0, kBlocks), kWrite, edtl, 0x71, 30,
                                                 std::vector<uint8_t>(data.begin(), data.begin() + 8192)));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].op(), ISCSI_OP_R2T);
    uint32_t ttt;
    memcpy(&ttt, first[0].bhs + 20, 4);
    uint32_t offset = first[0].be32(40), length = first[0].be32(44);
    std::vector<SentPdu> last;
    for (int round = 0; round < 16 && last.empty(); ++round) {
        EXPECT_LE(length, 1048576u);
        // The burst goes out in Data-Out PDUs of at most 262144 bytes, numbered from 0, so a burst
        // of 1048576 takes DataSN 0 to 3. The final bit is set on the one that reaches the end of
        // the burst, and no reply is due before it.
        for (uint32_t at = 0; at < length; at += 262144) {
            const uint32_t n = std::min<uint32_t>(262144, length - at);
            iscsi_pdu_incore* out =
                MakeDataOut(0x71, ttt, at / 262144, offset + at, data.data() + offset + at, n, at + n == length);
            SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
            std::vector<SentPdu> reply = TakeChain(target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb));
            free_pdu(out);
            if (at + n < length) {
                EXPECT_TRUE(reply.empty());
                continue;
            }
            ASSERT_EQ(reply.size(), 1u);
            if (reply[0].op() == ISCSI_OP_R2T) {
                // Everything asked for so far is on the disk, but the tail
                // of less than a block.
                const uint32_t landed = (offset + length) / 512 * 512;
                EXPECT_EQ(ReadDisk(0, landed), std::vector<uint8_t>(data.begin(), data.begin() + landed));
                offset = reply[0].be32(40);
                // The inner loop now compares its position with the new length. It still ends
                // here: after a full burst the position has moved on to 1048576, and no length may
                // exceed that. The next burst then starts from 0 in the outer loop.
                length = reply[0].be32(44);
                memcpy(&ttt, reply[0].bhs + 20, 4);
            } else {
                last = reply;
            }
        }
    }
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(last[0].bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(ReadDisk(0, edtl), data);

    // Past the end, a long write fails whole before anything is asked for.
    const uint32_t lastBlock = static_cast<uint32_t>(kDiskSize / 512);
    std::vector<SentPdu> refused = Run(MakeCommand(Cdb10(0x2A, lastBlock - 8000, kBlocks), kWrite, edtl, 0x72, 31,
                                                   std::vector<uint8_t>(8192, 0x5A)));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].op(), ISCSI_OP_SCSI_RSP);
    ASSERT_GE(refused[0].data.size(), 2u + 14u);
    EXPECT_EQ(refused[0].data[2 + 12], 0x21);
    // Block 8384 starts at byte 4292608, beyond the 4194816 bytes written above, so it is still
    // zero. Had the immediate data been written before the range check, it would hold 0x5A.
    EXPECT_EQ(ReadDisk((lastBlock - 8000) * 512LL, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(PduPathTest, UnsolicitedDataOutCompletesAWriteWithoutR2T) {
    // InitialR2T=No: the first burst follows the command without an R2T.
    const uint32_t edtl = 32768;
    const std::vector<uint8_t> data = Pattern(edtl, 4);
    iscsi_pdu_incore* command = MakeCommand(Cdb10(0x2A, 200, edtl / 512), kWrite, edtl, 0x71, 8,
                                            std::vector<uint8_t>(data.begin(), data.begin() + 4096));
    command->bhs[1] &= ~0x80;  // F clear: unsolicited Data-Out follow
    std::vector<SentPdu> first = Run(command);
    EXPECT_TRUE(first.empty());
    // Data-Out that no R2T asked for carries the reserved TTT 0xFFFFFFFF and is matched by its
    // task tag. It starts at offset 4096, behind the immediate data, and its final bit completes
    // the write.
    iscsi_pdu_incore* out = MakeDataOut(0x71, 0xFFFFFFFFu, 0, 4096, data.data() + 4096, edtl - 4096, true);
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
    std::vector<SentPdu> answer = TakeChain(target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb));
    free_pdu(out);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(answer[0].bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(ReadDisk(200 * 512, edtl), data);
}

// A block command whose CDB moves more or less than the initiator expects
// (EDTL): reads send min(EDTL, CDB length), writes take at most EDTL, and
// the status reports the difference as overflow (O) or underflow (U).
struct ResidualCase {
    const char* name;
    bool write;
    uint16_t blocks;  // the CDB's transfer length
    uint32_t edtl;
    uint8_t residualFlag;  // 0x04 overflow, 0x02 underflow
    uint32_t residual;
    uint32_t moved;  // bytes sent (read) or written (write)
};

class ResidualTest : public PduPathTest, public testing::WithParamInterface<ResidualCase> {};

TEST_P(ResidualTest, StatusCarriesTheResidualOfTheCdbAgainstEdtl) {
    const ResidualCase& c = GetParam();
    // Four blocks are filled although the cases move two at most, so a write that runs too far
    // shows up as changed bytes behind the expected ones.
    const std::vector<uint8_t> before(2048, 'a');
    WriteDisk(0, before);
    std::vector<SentPdu> out;
    if (c.write) {
        ls.session.neg_first_burst_length = 65536;
        const std::vector<uint8_t> data(c.edtl, 'b');
        // The data travels whole as immediate data, so no R2T comes between the command and its
        // status. With an EDTL of 0 neither the read nor the write flag is set, since the
        // initiator expects no transfer.
        out = Run(MakeCommand(Cdb10(0x2A, 0, c.blocks), c.edtl != 0 ? kWrite : 0, c.edtl, 0x81, 1, data));
    } else {
        out = Run(MakeCommand(Cdb10(0x28, 0, c.blocks), c.edtl != 0 ? kRead : 0, c.edtl, 0x81, 1));
    }
    ASSERT_FALSE(out.empty());
    // A read may end in a Data-In that carries the status or in a SCSI Response. Both keep the
    // status in byte 3 and the residual at byte 44, so the same checks serve for either.
    const SentPdu& status = out.back();
    EXPECT_EQ(status.bhs[3], SCSISTAT_GOOD);
    EXPECT_EQ(status.flags() & 0x06, c.residualFlag);
    EXPECT_EQ(status.be32(44), c.residual);
    if (c.write) {
        std::vector<uint8_t> expected = before;
        // Bytes past the moved part must keep their old value. For one block with an EDTL of 1024,
        // the first 512 bytes become 'b' and the second block stays 'a', although data for it was
        // sent.
        std::fill(expected.begin(), expected.begin() + c.moved, 'b');
        EXPECT_EQ(ReadDisk(0, before.size()), expected);
    } else {
        size_t sent = 0;
        for (const SentPdu& p : out) sent += p.data.size();
        EXPECT_EQ(sent, c.moved);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResidualTest,
    testing::Values(ResidualCase{"ReadNoEdtl", false, 1, 0, 0x04, 512, 0},
                    ResidualCase{"ReadLongEdtl", false, 1, 10000, 0x02, 9488, 512},
                    ResidualCase{"ReadPartOfABlock", false, 1, 200, 0x04, 312, 200},
                    ResidualCase{"ReadOneOfTwoBlocks", false, 2, 512, 0x04, 512, 512},
                    ResidualCase{"ReadExact", false, 2, 1024, 0x00, 0, 1024},
                    ResidualCase{"WriteNoEdtl", true, 1, 0, 0x04, 512, 0},
                    ResidualCase{"WriteLongEdtl", true, 1, 1024, 0x02, 512, 512},
                    ResidualCase{"WriteOneOfTwoBlocks", true, 2, 512, 0x04, 512, 512},
                    ResidualCase{"WriteExact", true, 2, 1024, 0x00, 0, 1024}),
    [](const testing::TestParamInfo<ResidualCase>& i) { return std::string(i.param.name); });

TEST_F(PduPathTest, DataOutOutOfSequenceFailsTheWriteWithoutTouchingTheDisk) {
    ls.session.bool_keys |= ISCSI_KEY_INITIAL_R2T;
    const uint32_t edtl = 1024;
    const std::vector<uint8_t> before(edtl, 'a');
    WriteDisk(0, before);
    std::vector<SentPdu> first = Run(MakeCommand(Cdb10(0x2A, 0, 2), kWrite, edtl, 0x91, 3));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].op(), ISCSI_OP_R2T);
    uint32_t ttt;
    memcpy(&ttt, first[0].bhs + 20, 4);
    const std::vector<uint8_t> data(edtl, 'b');
    // DataSN 1 then 0: the receive thread sees them in this order.
    const uint32_t sns[] = {1, 0};
    std::vector<SentPdu> answer;
    for (uint32_t i = 0; i < 2; ++i) {
        iscsi_pdu_incore* out = MakeDataOut(0x91, ttt, sns[i], i * 512, data.data() + i * 512, 512, i == 1);
        // The sequence check runs on arrival, before the PDU is handed to the handler, and in the
        // order of arrival. The test has to make the call itself, as no receive thread is running.
        ls.session.r2t->CheckDataSequence(out);
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
        std::vector<SentPdu> reply = TakeChain(target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb));
        free_pdu(out);
        // The first Data-Out is already out of order, yet it gets no reply. The failure is
        // reported once the PDU with the final bit has arrived, as the single answer to the
        // command.
        if (i == 1) answer = reply;
        else EXPECT_TRUE(reply.empty());
    }
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(answer[0].bhs[3], SCSISTAT_CHECK_CONDITION);
    ASSERT_GE(answer[0].data.size(), 16u);
    EXPECT_EQ(answer[0].data[2 + 2] & 0x0F, 0x0B);  // ABORTED COMMAND
    EXPECT_EQ(answer[0].data[2 + 12], 0x47);
    EXPECT_EQ(answer[0].data[2 + 13], 0x05);
    EXPECT_EQ(ReadDisk(0, edtl), before);
}

// WRITE SAME takes a single block of data and repeats it, so 512 bytes pass and a longer EDTL is
// refused. The cases with an EDTL of 0 set a bit in byte 1, unmap (0x08) in the 10-byte form and
// no data-out buffer (0x01) in the 16-byte form.
TEST_F(PduPathTest, WriteSameLengthChecks) {
    struct Case {
        uint8_t op, byte1;
        uint32_t edtl;
        bool rejected;
    } cases[] = {
        {0x41, 0x00, 512, false}, {0x41, 0x00, 1024, true}, {0x41, 0x08, 0, false},
        {0x93, 0x00, 512, false}, {0x93, 0x00, 4096, true}, {0x93, 0x01, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = c.op;
        cdb[1] = c.byte1;
        // The block count is 1 in both forms, but its low byte sits at 8 in the 10-byte CDB and at
        // 13 in the 16-byte one.
        if (c.op == 0x41) {
            cdb[8] = 1;
        } else {
            cdb[13] = 1;
        }
        const std::vector<uint8_t> block(c.edtl, 0);
        std::vector<SentPdu> out = Run(MakeCommand(cdb, c.edtl != 0 ? kWrite : 0, c.edtl, 70, 1, block));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP);
        if (c.rejected) {
            EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION) << int(c.op) << " " << c.edtl;
            ASSERT_GE(out[0].data.size(), 16u);
            EXPECT_EQ(out[0].data[2 + 2] & 0x0F, 0x05);
            EXPECT_EQ(out[0].data[2 + 12], 0x24);  // INVALID FIELD IN CDB
        } else {
            // An accepted length may still end in another error, so the only thing ruled out is
            // the length check's own sense. The size is tested first because a good response can
            // carry no sense data to index.
            EXPECT_NE(out[0].data.size() >= 16 && out[0].data[2 + 12] == 0x24 && out[0].data[2 + 2] == 0x05, true)
                << "length check refused op " << int(c.op);
        }
    }
}

TEST_F(PduPathTest, NotLoggedInOrDiscoveryIsCheckCondition) {
    ls.conn.state = ISCSI_CONN_LOGIN;
    std::vector<SentPdu> out = Run(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 80, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION);
    // The connection is logged in again before the session is marked as discovery, so the second
    // refusal can come from that mark alone.
    ls.conn.state = ISCSI_CONN_LOGGED_IN;
    ls.session.discovery = 1;
    out = Run(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 81, 2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bhs[3], SCSISTAT_CHECK_CONDITION);
}

TEST_F(PduPathTest, DataOutWithoutTrackerDisappears) {
    CR2THelper* saved = ls.session.r2t;
    ls.session.r2t = nullptr;
    uint8_t byte = 1;
    iscsi_pdu_incore* out = MakeDataOut(1, 1, 0, 0, &byte, 1, true);
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb = {};
    EXPECT_EQ(target->iscsi_handle_data_out_pdu(&out, &ls.session, &srb), nullptr);
    free_pdu(out);
    // The tracker goes back in so that the session ends with the one it started with.
    ls.session.r2t = saved;
}

// --- through the queue and the target's threads ---------------------------------------------

TEST_F(PduPathTest, QueuedCommandsAreAnsweredThroughTheServer) {
    server.contextSession = &ls.session;
    ls.session.initiator_max_recv = 65536;
    const std::vector<uint8_t> data = Pattern(131072, 5);
    WriteDisk(0, data);
    constexpr int kCommands = 40;
    for (int i = 0; i < kCommands; ++i) {
        // Each command gets its own task tag and the next CmdSN, as on a real connection. They all
        // read the same 131072 bytes, two Data-In of 65536, so the checks below hold in whatever
        // order the target's threads answer.
        iscsi_pdu_incore* cmd = MakeCommand(Cdb10(0x28, 0, 256), kRead, 131072, 1000 + i, 10 + i);
        ASSERT_NE(target->QueueScsiPdu(cmd, &ls.session, 0, &server, &server, &server), nullptr);
    }
    ASSERT_TRUE(server.WaitForSends(kCommands));
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
    std::vector<std::vector<SentPdu>> sends = server.Sends();
    ASSERT_EQ(sends.size(), static_cast<size_t>(kCommands));
    for (const auto& chain : sends) {
        ASSERT_EQ(chain.size(), 2u);
        std::vector<uint8_t> gathered(chain[0].data);
        gathered.insert(gathered.end(), chain[1].data.begin(), chain[1].data.end());
        EXPECT_EQ(gathered, data);
        EXPECT_EQ(chain[1].flags(), 0x81);
    }
    // These counts settle only when the tasks have ended, hence the wait above. Each command took
    // a reference on its context and on the session and had one I/O unlock due, so a leak shows up
    // as a count that is off.
    EXPECT_EQ(server.contextRefs.load(), 0);
    EXPECT_EQ(server.ioUnlocks.load(), kCommands);
    EXPECT_EQ(ls.session.refcount, 1);
}

// Who runs a queued command: the receive thread that read it (it may, and
// the unit answers from its own medium, or the target is idle), else one of
// the target's threads.
struct RunnerCase {
    const char* name;
    bool waitsForPartner;  // a mirror or failover pair is attached to the unit
    bool callerMayRun;     // the receive thread offers to run it
    bool runsOnCaller;
};

class CommandRunnerTest : public PduPathTest, public testing::WithParamInterface<RunnerCase> {};

TEST_P(CommandRunnerTest, TheReceiveThreadRunsOnlyWhatNeedsNoHandOver) {
    const RunnerCase& c = GetParam();
    CSCSIRef* unit = target->GetSCSIRef();
    // Stands for an attached partner without building a pair. The count is taken back at the end
    // of the test, after which the unit must again qualify for the receive thread.
    if (c.waitsForPartner) unit->CountPartnerWait(1);
    EXPECT_EQ(target->RunsOnReceiveThread(), !c.waitsForPartner);
    server.contextSession = &ls.session;
    server.inlineAllowed = true;
    ASSERT_NE(target->QueueScsiPdu(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 7, 1), &ls.session, 0, &server,
                                   &server, &server, c.callerMayRun),
              nullptr);
    if (c.runsOnCaller) {
        // No wait comes before this check. If the caller ran the command, the answer must have
        // been recorded by the time QueueScsiPdu returned.
        EXPECT_EQ(server.Sends().size(), 1u) << "answered before the call returned";
    }
    ASSERT_TRUE(server.WaitForSends(1));
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
    EXPECT_EQ(server.Senders().at(0) == std::this_thread::get_id(), c.runsOnCaller);
    if (c.waitsForPartner) unit->CountPartnerWait(-1);
    EXPECT_TRUE(target->RunsOnReceiveThread());
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandRunnerTest,
                         testing::Values(RunnerCase{"OwnMediumOnTheReceiveThread", false, true, true},
                                         RunnerCase{"IdleTargetWaitingForAPartnerOnTheReceiveThread", true, true,
                                                    true},
                                         RunnerCase{"NotOfferedGoesToTheTargetThreads", false, false, false},
                                         RunnerCase{"WaitingForAPartnerNotOfferedGoesToTheTargetThreads", true,
                                                    false, false}),
                         [](const testing::TestParamInfo<RunnerCase>& info) { return std::string(info.param.name); });

// A write whose answer waits for work it left under way (a mirror's partner
// write): the answer goes once both the run and that work have ended, sent
// by whichever ends last, exactly once; the work's run-end step runs once,
// on the runner, whether the work ends before or after the run. Work that
// ends failed makes the write's answer a failure, whoever sends it.
struct HeldCase {
    const char* name;
    bool endsDuringRun;
    bool fails;
};

// The hooks are plain function pointers, so their lambdas cannot capture anything. What they share
// with the test body therefore lives in static members. These outlast a single case and are set
// afresh at the start of the test.
class HeldAnswerTest : public PduPathTest, public testing::WithParamInterface<HeldCase> {
protected:
    static inline std::atomic<CCommandAnswer::Hold*> s_hold{nullptr};
    static inline std::atomic<int> s_runEnds{0};
    static inline bool s_endDuringRun = false;
    static inline bool s_fails = false;
};

TEST_P(HeldAnswerTest, TheLastOfTheRunAndTheWorkAnswersOnce) {
    class Application : public CLinkNode {};
    s_hold = nullptr;
    s_runEnds = 0;
    s_endDuringRun = GetParam().endsDuringRun;
    s_fails = GetParam().fails;
    ScsiUnitHooks hooks{};
    hooks.ApplicationBeforeWrite = [](CLinkNode*, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL {
        // The answer belongs to the command running on this thread. When there is none, the hook
        // declines and takes no hold.
        CCommandAnswer* answer = CCommandAnswer::Current();
        if (answer == nullptr) return FALSE;
        // The hold keeps the answer back until it is released. The function passed along is the
        // run-end step, which here just counts how often it was called.
        CCommandAnswer::Hold* hold = answer->Take([](void*) { ++s_runEnds; }, nullptr);
        if (s_endDuringRun)
            std::thread([hold] { CCommandAnswer::Release(hold, s_fails); }).join();
        else
            s_hold = hold;
        return TRUE;
    };
    hooks.ApplicationAfterWrite = [](CLinkNode*, ULONG, LARGE_INTEGER, ULONG, void*, ULONG*) -> BOOL { return TRUE; };
    SetScsiUnitHooks(&hooks);
    auto* application = new Application;
    target->GetSCSIRef()->AddApplication(application, 0);
    server.contextSession = &ls.session;
    server.inlineAllowed = true;

    const std::vector<uint8_t> data = Pattern(512, 9);
    ASSERT_NE(target->QueueScsiPdu(MakeCommand(Cdb10(0x2A, 8, 1), kWrite, 512, 0x77, 1, data), &ls.session, 0,
                                   &server, &server, &server, true),
              nullptr);
    // The command was run by this thread, so the run-end step is over when the call returns,
    // whether or not the hold has been released.
    EXPECT_EQ(s_runEnds.load(), 1);
    std::thread::id sender = std::this_thread::get_id();
    if (!GetParam().endsDuringRun) {
        EXPECT_TRUE(server.Sends().empty()) << "answered before the work ended";
        // A held command still counts as a task, so this short wait must time out. Code that waits
        // for tasks before it tears something down relies on that.
        EXPECT_FALSE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 20)) << "the command is still in flight";
        std::thread ender([] { CCommandAnswer::Release(s_hold.exchange(nullptr), s_fails); });
        // The id has to be read before the join, because a joined thread object no longer has one.
        sender = ender.get_id();
        ender.join();
    }
    ASSERT_TRUE(server.WaitForSends(1));
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
    const std::vector<std::vector<SentPdu>> sends = server.Sends();
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(sends[0].size(), 1u);
    EXPECT_EQ(sends[0][0].op(), ISCSI_OP_SCSI_RSP);
    EXPECT_EQ(sends[0][0].bhs[3], GetParam().fails ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
    EXPECT_EQ(server.Senders().at(0), sender);
    EXPECT_EQ(s_runEnds.load(), 1);
    // The local write reached the disk in the failed cases too. Work that ends failed changes the
    // status the initiator sees but does not undo the data.
    EXPECT_EQ(ReadDisk(8 * 512, 512), data);
    EXPECT_EQ(server.contextRefs.load(), 0);
    EXPECT_EQ(server.ioUnlocks.load(), 1);
    // The hooks are shared by the whole process, so the application is detached and the hooks are
    // reset before the next test runs.
    target->GetSCSIRef()->DeleteApplication(application);
    SetScsiUnitHooks(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldAnswerTest,
                         testing::Values(HeldCase{"WorkEndsAfterTheRun", false, false},
                                         HeldCase{"WorkEndsDuringTheRun", true, false},
                                         HeldCase{"FailedWorkEndsAfterTheRun", false, true},
                                         HeldCase{"FailedWorkEndsDuringTheRun", true, true}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(PduPathTest, QueuedCommandOfAClosedConnectionIsFreedUnanswered) {
    server.contextSession = &ls.session;
    // The server now reports the connection as gone. The command is still accepted into the queue,
    // and it is the run that has to drop it, give back its references and send nothing.
    server.valid = false;
    ASSERT_NE(target->QueueScsiPdu(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 5, 1), &ls.session, 0, &server,
                                   &server, &server),
              nullptr);
    // Waits for this one command, by its session and task tag 5, instead of for whatever is in
    // flight.
    EXPECT_TRUE(target->WaitForTasks(&ls.session, 5, 10000));
    EXPECT_TRUE(server.Sends().empty());
    EXPECT_EQ(server.contextRefs.load(), 0);
    EXPECT_EQ(ls.session.refcount, 1);
}

TEST_F(PduPathTest, DisabledTargetQueuesNothing) {
    ASSERT_EQ(target->DisableTarget(0), 0);
    iscsi_pdu_incore* cmd = MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 5, 1);
    EXPECT_EQ(target->QueueScsiPdu(cmd, &ls.session, 0, &server, &server, &server), nullptr);
    // A null return means that the command was not taken over, so it is still the caller's to
    // free. After a successful call the queue owns it, which is why the other tests do not free
    // theirs.
    free_pdu(cmd);
    EXPECT_EQ(server.contextRefs.load(), 0);
}

TEST_F(PduPathTest, PartnerNameAloneTakesTheOrdinaryPath) {
    LoggedInSession partner(SCSI_PARTNER_SYNC_INITIATOR);
    // The session bears the partner's initiator name, but no hook vouches for it. A name is
    // something an initiator claims for itself, so it must not be enough to get partner treatment.
    EXPECT_FALSE(target->IsPartnerSyncSession(&partner.session));
    server.contextSession = &partner.session;
    ASSERT_NE(target->QueueScsiPdu(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 6, 1), &partner.session, 0, &server,
                                   &server, &server),
              nullptr);
    ASSERT_TRUE(server.WaitForSends(1));
    // The session is local to this test, so the target must be done with it before the function
    // returns.
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
}

TEST_F(PduPathTest, AuthenticatedPartnerIsServedByTheSyncThread) {
    // Starts from the hooks in force and replaces one, so the rest of the unit behaves as before.
    // The hook answers for every session, which leaves the name as the other condition to be met.
    ScsiUnitHooks hooks = GetScsiUnitHooks();
    hooks.SessionIsAuthenticatedPartner = [](const iscsi_session*, void*) -> BOOL { return TRUE; };
    SetScsiUnitHooks(&hooks);
    LoggedInSession partner(SCSI_PARTNER_SYNC_INITIATOR);
    EXPECT_TRUE(target->IsPartnerSyncSession(&partner.session));
    server.contextSession = &partner.session;
    ASSERT_NE(target->QueueScsiPdu(MakeCommand(Cdb10(0x28, 0, 1), kRead, 512, 6, 1), &partner.session, 0, &server,
                                   &server, &server),
              nullptr);
    ASSERT_TRUE(server.WaitForSends(1));
    EXPECT_TRUE(target->WaitForTasks(nullptr, 0xFFFFFFFFu, 10000));
    SetScsiUnitHooks(nullptr);
}

}  // namespace
