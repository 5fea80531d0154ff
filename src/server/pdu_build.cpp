// Answers the server builds itself.
#include "server/pdu_build.h"

#include "iscsi/bhs_fields.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kNoTag = 0xFFFFFFFFu;
// The sense bytes alone; the two-byte length in front of them comes on top.
constexpr int kFixedSenseLength = 18;
}  // namespace

// The request is not consulted. The acquire load pairs with the release store in AcceptCmdSn,
// which has already moved the counter past an accepted command.
uint32_t ExpCmdSnAfter(const iscsi_pdu_incore*, iscsi_session* session) {
    return __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
}

// Both window fields come from the one expCmdSn passed in, so they agree even if another thread
// advances the session meanwhile.
void SetCommandWindow(iscsi_pdu_incore* answer, iscsi_session* session, uint32_t expCmdSn) {
    bhs::set_exp_cmd_sn(answer->bhs, expCmdSn);
    bhs::set_max_cmd_sn(answer->bhs, iscsi_session_next_max_cmd_sn(session, expCmdSn));
}

// The request is only read and stays the caller's; null means the reply could not be allocated.
iscsi_pdu_incore* BuildScsiStatus(const iscsi_pdu_incore* request, iscsi_session* session, uint8_t status,
                                  const uint8_t* senseKeyAsc, size_t senseLength) {
    // With sense the segment is 2 + 18 = 20 bytes; a null senseKeyAsc sends no data at all.
    const int dataLength = senseKeyAsc != nullptr ? 2 + kFixedSenseLength : 0;
    iscsi_pdu_incore* reply = alloc_pdu(0, dataLength, dataLength != 0);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_SCSI_RSP);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::set_scsi_status(reply->bhs, status);
    bhs::copy_itt(reply->bhs, request->bhs);
    SetCommandWindow(reply, session, ExpCmdSnAfter(request, session));
    // Refused Data-Out PDUs come here too, and their header has no expected length, so they report
    // no residual.
    const uint32_t expected =
        bhs::opcode(request->bhs) == ISCSI_OP_SCSI_CMD ? bhs::expected_length(request->bhs) : 0;
    if (expected != 0) {
        // Nothing of the expected data moved.
        bhs::set_flags(reply->bhs, bhs::kFinal | bhs::kResidualUnderflow);
        bhs::set_residual_count(reply->bhs, expected);
    }
    if (dataLength != 0) {
        uint8_t* d = reply->data;
        memset(d, 0, static_cast<size_t>(dataLength));
        // Low byte of the big-endian sense length; the high byte d[0] stays 0 from the memset.
        d[1] = kFixedSenseLength;
        uint8_t* sense = d + 2;
        sense[0] = 0x70;
        sense[2] = senseLength > 0 ? senseKeyAsc[0] : 0;
        // Counts the bytes after this one: 18 - 8 = 10.
        sense[7] = kFixedSenseLength - 8;
        sense[12] = senseLength > 1 ? senseKeyAsc[1] : 0;
        sense[13] = senseLength > 2 ? senseKeyAsc[2] : 0;
        pdu_set_data_length(reply, static_cast<uint32_t>(dataLength));
    }
    return reply;
}

iscsi_pdu_incore* BuildScsiDataIn(const iscsi_pdu_incore* request, iscsi_session* session, const uint8_t* data,
                                  uint32_t length) {
    const uint32_t expected = bhs::expected_length(request->bhs);
    // Never sends more than the initiator asked for: a 36-byte answer to a command expecting 8
    // sends 8 with overflow 28, and to one expecting 255 sends 36 with underflow 219.
    const uint32_t sent = std::min(expected, length);
    iscsi_pdu_incore* reply = alloc_pdu(0, static_cast<int>(sent), sent != 0);
    if (reply == nullptr) return nullptr;
    uint8_t flags = bhs::kFinal | bhs::kStatusPresent;
    bhs::set_opcode(reply->bhs, ISCSI_OP_DATA_IN);
    bhs::set_scsi_status(reply->bhs, 0x00);  // GOOD
    bhs::copy_itt(reply->bhs, request->bhs);
    bhs::set_ttt(reply->bhs, kNoTag);
    SetCommandWindow(reply, session, ExpCmdSnAfter(request, session));
    if (expected > length) {
        flags |= bhs::kResidualUnderflow;
        bhs::set_residual_count(reply->bhs, expected - length);
    } else if (length > expected) {
        flags |= bhs::kResidualOverflow;
        bhs::set_residual_count(reply->bhs, length - expected);
    }
    // Written last, once the residual bit is known.
    bhs::set_flags(reply->bhs, flags);
    if (sent != 0) {
        memcpy(reply->data, data, sent);
        pdu_set_data_length(reply, sent);
    }
    return reply;
}

iscsi_pdu_incore* BuildReject(const uint8_t* rejectedHeader, iscsi_session* session, uint8_t reason) {
    iscsi_pdu_incore* reply = alloc_pdu(0, ISCSI_BHS_SIZE, 1);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_REJECT);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::set_reject_reason(reply->bhs, reason);
    // A Reject answers no task; the copied header tells the initiator which PDU was refused.
    bhs::set_itt(reply->bhs, kNoTag);
    const uint32_t exp = __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
    bhs::set_exp_cmd_sn(reply->bhs, exp);
    // The counter is one above the last MaxCmdSN announced, so this repeats that value.
    bhs::set_max_cmd_sn(reply->bhs, __atomic_load_n(&session->max_cmd_sn, __ATOMIC_ACQUIRE) - 1);
    // Reads a full ISCSI_BHS_SIZE bytes, which rejectedHeader must provide.
    memcpy(reply->data, rejectedHeader, ISCSI_BHS_SIZE);
    pdu_set_data_length(reply, ISCSI_BHS_SIZE);
    return reply;
}
