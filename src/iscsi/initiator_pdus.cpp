// Building the initiator's requests and taking the sequence numbers of the
// target's answers.
#include "iscsi/initiator.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator_internal.h"
#include "platform/pal.h"

#include <cstring>

using namespace initiator_detail;

namespace {

constexpr uint8_t kFinal = bhs::kFinal;

}  // namespace

namespace initiator_detail {

// A segment of exactly the limit passes; only a longer one is logged and refused.
bool DataSegmentWithinLimit(const uint8_t* header) {
    const uint32_t dataLength = bhs::data_segment_length(header);
    if (dataLength <= ISCSI_INITIATOR_MAX_RECV) return true;
    PAL_Log("Initiator recv_pdu: data segment of %u bytes above the limit %u, opcode=0x%x", dataLength,
            ISCSI_INITIATOR_MAX_RECV, bhs::opcode_byte(header));
    return false;
}

// Fills the header only; data and data length are the caller's. The sender counts dataSn from 0 in
// each sequence and sets last on its final PDU, while offset counts from the start of the whole
// write.
void FillDataOut(uint8_t* header, bool last, const uint8_t* lun, uint32_t taskTag, uint32_t transferTag,
                 uint32_t expStatSn, uint32_t dataSn, uint32_t offset) {
    bhs::set_opcode(header, ISCSI_OP_DATA_OUT);
    bhs::set_flags(header, last ? kFinal : 0);
    bhs::set_lun_bytes(header, lun);
    bhs::set_itt(header, taskTag);
    bhs::set_ttt(header, transferTag);
    bhs::set_exp_stat_sn(header, expStatSn);
    bhs::set_data_sn(header, dataSn);
    bhs::set_buffer_offset(header, offset);
}

// The floor of 512 also keeps sendDataOut moving: with a limit of 0 each PDU would carry no bytes
// and its loop would never end.
uint32_t SendSegmentLimit(const iscsi_session* session) {
    constexpr uint32_t kSmallestLimit = 512;
    return session->max_recv_data_segment_length < kSmallestLimit ? kSmallestLimit
                                                                   : session->max_recv_data_segment_length;
}

// The smallest of the transfer, the first burst and one segment. A write of 100000 bytes with a
// burst of 65536 and a segment limit of 8192 sends 8192 with the command.
uint32_t ImmediateLength(const iscsi_session* session, uint32_t expectedLength) {
    if (!(session->bool_keys & ISCSI_KEY_IMMEDIATE_DATA)) return 0;
    uint32_t length = expectedLength < session->first_burst_length ? expectedLength : session->first_burst_length;
    return length < SendSegmentLimit(session) ? length : SendSegmentLimit(session);
}

// Counts the immediate data too. If the target wants an R2T first, nothing beyond that may go
// unasked; otherwise the same write of 100000 may send 65536, leaving 57344 for Data-Out PDUs.
uint32_t UnsolicitedLength(const iscsi_session* session, uint32_t expectedLength) {
    if (session->bool_keys & ISCSI_KEY_INITIAL_R2T) return ImmediateLength(session, expectedLength);
    return expectedLength < session->first_burst_length ? expectedLength : session->first_burst_length;
}

// The reserved tag means "no task", so the counter steps over it and restarts at 1.
uint32_t NextTaskTag(iscsi_session* session) {
    if (session->next_task_tag == kReservedTag) session->next_task_tag = 1;
    return session->next_task_tag++;
}

// The caller owns the PDU and gets null if allocation fails. Each request is marked immediate, and
// an immediate request does not use up its CmdSN, which is why cmdSn is passed in and not advanced
// here.
iscsi_pdu_incore* NewRequest(const iscsi_session* session, uint8_t opcode, uint8_t flags, uint32_t taskTag,
                             uint32_t cmdSn, uint32_t dataCapacity) {
    iscsi_pdu_incore* pdu = alloc_pdu(0, static_cast<int>(dataCapacity), dataCapacity != 0);
    if (pdu == nullptr) return nullptr;
    bhs::set_opcode(pdu->bhs, static_cast<uint8_t>(ISCSI_OP_IMMEDIATE | opcode));
    bhs::set_flags(pdu->bhs, flags);
    bhs::set_itt(pdu->bhs, taskTag);
    bhs::set_cmd_sn(pdu->bhs, cmdSn);
    bhs::set_exp_stat_sn(pdu->bhs, session->conn != nullptr ? session->conn->exp_stat_sn : 1);
    return pdu;
}

// Call it for each PDU received, before the next request is built, since NewRequest copies
// exp_stat_sn from what is stored here.
void TakeSequenceNumbers(iscsi_session* session, const iscsi_pdu_incore* pdu) {
    const uint8_t op = bhs::opcode(pdu->bhs);
    if (op < ISCSI_OP_NOP_IN) return;  // not a target's PDU
    session->exp_cmd_sn = bhs::exp_cmd_sn(pdu->bhs);
    session->max_cmd_sn = bhs::max_cmd_sn(pdu->bhs);
    if (session->conn == nullptr) return;
    const uint32_t statSn = bhs::stat_sn(pdu->bhs);
    switch (op) {
    case ISCSI_OP_SCSI_RSP:
    case ISCSI_OP_TASK_MGMT_RSP:
    case ISCSI_OP_LOGIN_RSP:
    case ISCSI_OP_TEXT_RSP:
    case ISCSI_OP_LOGOUT_RSP:
    case ISCSI_OP_ASYNC:
    case ISCSI_OP_REJECT:
        // These PDUs each use up one StatSN, so the next one expected is one higher.
        session->conn->exp_stat_sn = statSn + 1;
        break;
    case ISCSI_OP_DATA_IN:
        // Data-In carries a valid StatSN only when it also brings the status; otherwise the field
        // must not be taken.
        if (bhs::status_present(pdu->bhs)) session->conn->exp_stat_sn = statSn + 1;
        break;
    case ISCSI_OP_NOP_IN:
        // A target's own ping names the next StatSN without using it up.
        session->conn->exp_stat_sn = bhs::itt(pdu->bhs) == kReservedTag ? statSn : statSn + 1;
        break;
    default:
        break;  // R2T: StatSN is not advanced
    }
}

void AnswerNopIn(iscsi_session* session, const iscsi_pdu_incore* nopIn) {
    const uint32_t transferTag = bhs::ttt(nopIn->bhs);
    // A reserved transfer tag means the target wants no reply, as in its answer to our own ping.
    if (transferTag == kReservedTag || session->conn == nullptr) return;
    // The answer carries the ping's LUN, tag and data back; no task of ours.
    const uint32_t length = pdu_data_length(nopIn);
    PduPtr answer(NewRequest(session, ISCSI_OP_NOP_OUT, kFinal, kReservedTag, session->cmd_sn, length));
    if (answer == nullptr) return;
    bhs::copy_lun(answer->bhs, nopIn->bhs);
    bhs::set_ttt(answer->bhs, transferTag);
    // The answer was allocated with room for exactly this length; an empty ping skips the copy, as
    // there may be no data to point at.
    if (length != 0) {
        memcpy(answer->data, nopIn->data, length);
        pdu_set_data_length(answer.get(), length);
    }
    send_pdu(session->conn, answer.get());  // a lost answer only costs the target's ping
}

}  // namespace initiator_detail

// The task tag is a real one, so the target replies, and iscsi_nop_ping knows the reply by it. The
// caller owns the PDU.
iscsi_pdu_incore* iscsi_create_nop_pdu(iscsi_session* session, uint8_t flags) {
    if (session == nullptr) return nullptr;
    iscsi_pdu_incore* pdu = NewRequest(session, ISCSI_OP_NOP_OUT, static_cast<uint8_t>(kFinal | flags),
                                       NextTaskTag(session), session->cmd_sn, 0);
    // A ping of the initiator's own carries no transfer tag of the target.
    if (pdu != nullptr) bhs::set_ttt(pdu->bhs, kReservedTag);
    return pdu;
}

iscsi_pdu_incore* iscsi_create_scsi_command_pdu(iscsi_session* session, uint32_t lun, const uint8_t* cdb,
                                                void* data, uint32_t expectedLength, uint8_t flags) {
    if (session == nullptr || session->conn == nullptr || cdb == nullptr) return nullptr;
    // With a length but no data the PDU gets a buffer of its own; otherwise it borrows the
    // caller's, which must then outlive it.
    const bool ownBuffer = data == nullptr && expectedLength != 0;
    const bool write = (flags & ISCSI_CMD_WRITE) != 0;
    // F is clear when unsolicited Data-Out PDUs follow the command.
    const bool final = !write || UnsolicitedLength(session, expectedLength) == ImmediateLength(session, expectedLength);
    // In the example of 100000 bytes, 65536 unsolicited against 8192 immediate leaves F clear. A
    // read always has it set.
    iscsi_pdu_incore* pdu = NewRequest(session, ISCSI_OP_SCSI_CMD,
                                       static_cast<uint8_t>((final ? kFinal : 0) | ISCSI_CMD_ATTR_SIMPLE | flags),
                                       NextTaskTag(session), session->exp_cmd_sn, ownBuffer ? expectedLength : 0);
    if (pdu == nullptr) return nullptr;
    bhs::set_lun(pdu->bhs, lun);
    bhs::set_expected_length(pdu->bhs, expectedLength);
    bhs::set_cdb(pdu->bhs, cdb);
    if (!ownBuffer) {
        pdu->data = static_cast<uint8_t*>(data);
        pdu->data_capacity = data != nullptr ? expectedLength : 0;
    }
    // Only the immediate part counts as this PDU's data, though the pointer covers the whole
    // write. A read sets no length, as its buffer is there to be filled.
    if (write) pdu_set_data_length(pdu, ImmediateLength(session, expectedLength));
    return pdu;
}
