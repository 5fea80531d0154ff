// Answers the server builds itself.
#include "server/pdu_build.h"

#include "iscsi/pdu.h"
#include "iscsi/session.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kNoTag = 0xFFFFFFFFu;
constexpr int kFixedSenseLength = 18;
}  // namespace

uint32_t ExpCmdSnAfter(const iscsi_pdu_incore*, iscsi_session* session) {
    return __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
}

void SetCommandWindow(iscsi_pdu_incore* answer, iscsi_session* session, uint32_t expCmdSn) {
    pdu_set_be32(answer->bhs + 28, expCmdSn);
    pdu_set_be32(answer->bhs + 32, iscsi_session_next_max_cmd_sn(session, expCmdSn));
}

iscsi_pdu_incore* BuildScsiStatus(const iscsi_pdu_incore* request, iscsi_session* session, uint8_t status,
                                  const uint8_t* senseKeyAsc, size_t senseLength) {
    const int dataLength = senseKeyAsc != nullptr ? 2 + kFixedSenseLength : 0;
    iscsi_pdu_incore* reply = alloc_pdu(0, dataLength, dataLength != 0);
    if (reply == nullptr) return nullptr;
    reply->bhs[0] = ISCSI_OP_SCSI_RSP;
    reply->bhs[1] = 0x80;
    reply->bhs[3] = status;
    memcpy(reply->bhs + 16, request->bhs + 16, 4);
    SetCommandWindow(reply, session, ExpCmdSnAfter(request, session));
    const uint32_t expected = (request->bhs[0] & 0x3F) == ISCSI_OP_SCSI_CMD ? pdu_get_be32(request->bhs + 20) : 0;
    if (expected != 0) {
        reply->bhs[1] |= 0x02;  // U: nothing of the expected data moved
        pdu_set_be32(reply->bhs + 44, expected);
    }
    if (dataLength != 0) {
        uint8_t* d = reply->data;
        memset(d, 0, static_cast<size_t>(dataLength));
        d[1] = kFixedSenseLength;
        uint8_t* sense = d + 2;
        sense[0] = 0x70;
        sense[2] = senseLength > 0 ? senseKeyAsc[0] : 0;
        sense[7] = kFixedSenseLength - 8;
        sense[12] = senseLength > 1 ? senseKeyAsc[1] : 0;
        sense[13] = senseLength > 2 ? senseKeyAsc[2] : 0;
        pdu_set_data_length(reply, static_cast<uint32_t>(dataLength));
    }
    return reply;
}

iscsi_pdu_incore* BuildScsiDataIn(const iscsi_pdu_incore* request, iscsi_session* session, const uint8_t* data,
                                  uint32_t length) {
    const uint32_t expected = pdu_get_be32(request->bhs + 20);
    const uint32_t sent = std::min(expected, length);
    iscsi_pdu_incore* reply = alloc_pdu(0, static_cast<int>(sent), sent != 0);
    if (reply == nullptr) return nullptr;
    reply->bhs[0] = ISCSI_OP_DATA_IN;
    reply->bhs[1] = 0x80 | 0x01;  // final, and the status is in it
    reply->bhs[3] = 0x00;         // GOOD
    memcpy(reply->bhs + 16, request->bhs + 16, 4);
    pdu_set_be32(reply->bhs + 20, 0xFFFFFFFFu);
    SetCommandWindow(reply, session, ExpCmdSnAfter(request, session));
    if (expected > length) {
        reply->bhs[1] |= 0x02;  // U
        pdu_set_be32(reply->bhs + 44, expected - length);
    } else if (length > expected) {
        reply->bhs[1] |= 0x04;  // O
        pdu_set_be32(reply->bhs + 44, length - expected);
    }
    if (sent != 0) {
        memcpy(reply->data, data, sent);
        pdu_set_data_length(reply, sent);
    }
    return reply;
}

iscsi_pdu_incore* BuildReject(const uint8_t* rejectedHeader, iscsi_session* session, uint8_t reason) {
    iscsi_pdu_incore* reply = alloc_pdu(0, ISCSI_BHS_SIZE, 1);
    if (reply == nullptr) return nullptr;
    reply->bhs[0] = ISCSI_OP_REJECT;
    reply->bhs[1] = 0x80;
    reply->bhs[2] = reason;
    pdu_set_be32(reply->bhs + 16, kNoTag);
    const uint32_t exp = __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
    pdu_set_be32(reply->bhs + 28, exp);
    pdu_set_be32(reply->bhs + 32, __atomic_load_n(&session->max_cmd_sn, __ATOMIC_ACQUIRE) - 1);
    memcpy(reply->data, rejectedHeader, ISCSI_BHS_SIZE);
    pdu_set_data_length(reply, ISCSI_BHS_SIZE);
    return reply;
}
