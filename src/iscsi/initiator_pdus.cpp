// Building the initiator's requests and taking the sequence numbers of the
// target's answers.
#include "iscsi/initiator.h"
#include "iscsi/initiator_internal.h"
#include "platform/pal.h"

#include <cstring>

using namespace initiator_detail;

namespace {

constexpr uint8_t kFinal = 0x80;
constexpr uint8_t kStatusBit = 0x01;  // S bit of a Data-In

// Single-level LUN structure: peripheral addressing below 256, flat above.
void putLun(uint8_t* bhs, uint32_t lun) {
    if (lun < 256) {
        bhs[9] = static_cast<uint8_t>(lun);
    } else {
        bhs[8] = static_cast<uint8_t>(0x40 | ((lun >> 8) & 0x3F));
        bhs[9] = static_cast<uint8_t>(lun);
    }
}

}  // namespace

namespace initiator_detail {

uint8_t Opcode(const iscsi_pdu_incore* pdu) { return pdu->bhs[0] & ISCSI_OP_MASK; }

bool DataSegmentWithinLimit(const uint8_t* bhs) {
    const uint32_t dataLength = static_cast<uint32_t>(bhs[5]) << 16 | bhs[6] << 8 | bhs[7];
    if (dataLength <= ISCSI_INITIATOR_MAX_RECV) return true;
    PAL_Log("Initiator recv_pdu: data segment of %u bytes above the limit %u, opcode=0x%x", dataLength,
            ISCSI_INITIATOR_MAX_RECV, bhs[0]);
    return false;
}

uint32_t SendSegmentLimit(const iscsi_session* session) {
    constexpr uint32_t kSmallestLimit = 512;
    return session->max_recv_data_segment_length < kSmallestLimit ? kSmallestLimit
                                                                   : session->max_recv_data_segment_length;
}

uint32_t ImmediateLength(const iscsi_session* session, uint32_t expectedLength) {
    if (!(session->bool_keys & ISCSI_KEY_IMMEDIATE_DATA)) return 0;
    uint32_t length = expectedLength < session->first_burst_length ? expectedLength : session->first_burst_length;
    return length < SendSegmentLimit(session) ? length : SendSegmentLimit(session);
}

uint32_t UnsolicitedLength(const iscsi_session* session, uint32_t expectedLength) {
    if (session->bool_keys & ISCSI_KEY_INITIAL_R2T) return ImmediateLength(session, expectedLength);
    return expectedLength < session->first_burst_length ? expectedLength : session->first_burst_length;
}

uint32_t NextTaskTag(iscsi_session* session) {
    if (session->next_task_tag == kReservedTag) session->next_task_tag = 1;
    return session->next_task_tag++;
}

iscsi_pdu_incore* NewRequest(const iscsi_session* session, uint8_t opcode, uint8_t flags, uint32_t taskTag,
                             uint32_t cmdSn, uint32_t dataCapacity) {
    iscsi_pdu_incore* pdu = alloc_pdu(0, static_cast<int>(dataCapacity), dataCapacity != 0);
    if (pdu == nullptr) return nullptr;
    pdu->bhs[0] = static_cast<uint8_t>(ISCSI_OP_IMMEDIATE | opcode);
    pdu->bhs[1] = flags;
    pdu_set_be32(pdu->bhs + 16, taskTag);
    pdu_set_be32(pdu->bhs + 24, cmdSn);
    pdu_set_be32(pdu->bhs + 28, session->conn != nullptr ? session->conn->exp_stat_sn : 1);
    return pdu;
}

void TakeSequenceNumbers(iscsi_session* session, const iscsi_pdu_incore* pdu) {
    const uint8_t op = Opcode(pdu);
    if (op < ISCSI_OP_NOP_IN) return;  // not a target's PDU
    session->exp_cmd_sn = pdu_get_be32(pdu->bhs + 28);
    session->max_cmd_sn = pdu_get_be32(pdu->bhs + 32);
    if (session->conn == nullptr) return;
    const uint32_t statSn = pdu_get_be32(pdu->bhs + 24);
    switch (op) {
    case ISCSI_OP_SCSI_RSP:
    case ISCSI_OP_TASK_MGMT_RSP:
    case ISCSI_OP_LOGIN_RSP:
    case ISCSI_OP_TEXT_RSP:
    case ISCSI_OP_LOGOUT_RSP:
    case ISCSI_OP_ASYNC:
    case ISCSI_OP_REJECT:
        session->conn->exp_stat_sn = statSn + 1;
        break;
    case ISCSI_OP_DATA_IN:
        if (pdu->bhs[1] & kStatusBit) session->conn->exp_stat_sn = statSn + 1;
        break;
    case ISCSI_OP_NOP_IN:
        // A target's own ping names the next StatSN without using it up.
        session->conn->exp_stat_sn = pdu_get_be32(pdu->bhs + 16) == kReservedTag ? statSn : statSn + 1;
        break;
    default:
        break;  // R2T: StatSN is not advanced
    }
}

void AnswerNopIn(iscsi_session* session, const iscsi_pdu_incore* nopIn) {
    const uint32_t transferTag = pdu_get_be32(nopIn->bhs + 20);
    if (transferTag == kReservedTag || session->conn == nullptr) return;
    // The answer carries the ping's LUN, tag and data back; no task of ours.
    const uint32_t length = pdu_data_length(nopIn);
    PduPtr answer(NewRequest(session, ISCSI_OP_NOP_OUT, kFinal, kReservedTag, session->cmd_sn, length));
    if (answer == nullptr) return;
    memcpy(answer->bhs + 8, nopIn->bhs + 8, 8);
    pdu_set_be32(answer->bhs + 20, transferTag);
    if (length != 0) {
        memcpy(answer->data, nopIn->data, length);
        pdu_set_data_length(answer.get(), length);
    }
    send_pdu(session->conn, answer.get());  // a lost answer only costs the target's ping
}

}  // namespace initiator_detail

iscsi_pdu_incore* iscsi_create_nop_pdu(iscsi_session* session, uint8_t flags) {
    if (session == nullptr) return nullptr;
    iscsi_pdu_incore* pdu = NewRequest(session, ISCSI_OP_NOP_OUT, static_cast<uint8_t>(kFinal | flags),
                                       NextTaskTag(session), session->cmd_sn, 0);
    // A ping of the initiator's own carries no transfer tag of the target.
    if (pdu != nullptr) pdu_set_be32(pdu->bhs + 20, kReservedTag);
    return pdu;
}

iscsi_pdu_incore* iscsi_create_scsi_command_pdu(iscsi_session* session, uint32_t lun, const uint8_t* cdb,
                                                void* data, uint32_t expectedLength, uint8_t flags) {
    if (session == nullptr || session->conn == nullptr || cdb == nullptr) return nullptr;
    const bool ownBuffer = data == nullptr && expectedLength != 0;
    const bool write = (flags & ISCSI_CMD_WRITE) != 0;
    // F is clear when unsolicited Data-Out PDUs follow the command.
    const bool final = !write || UnsolicitedLength(session, expectedLength) == ImmediateLength(session, expectedLength);
    iscsi_pdu_incore* pdu = NewRequest(session, ISCSI_OP_SCSI_CMD,
                                       static_cast<uint8_t>((final ? kFinal : 0) | ISCSI_CMD_ATTR_SIMPLE | flags),
                                       NextTaskTag(session), session->exp_cmd_sn, ownBuffer ? expectedLength : 0);
    if (pdu == nullptr) return nullptr;
    putLun(pdu->bhs, lun);
    pdu_set_be32(pdu->bhs + 20, expectedLength);
    memcpy(pdu->bhs + 32, cdb, 16);
    if (!ownBuffer) {
        pdu->data = static_cast<uint8_t*>(data);
        pdu->data_capacity = data != nullptr ? expectedLength : 0;
    }
    if (write) pdu_set_data_length(pdu, ImmediateLength(session, expectedLength));
    return pdu;
}
