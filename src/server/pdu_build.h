// Answers the server builds itself: SCSI status replies, Reject PDUs and the
// command-window fields of every answer.
#pragma once

#include <cstddef>
#include <cstdint>

struct iscsi_pdu_incore;
struct iscsi_session;

constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr uint8_t SCSI_STATUS_BUSY = 0x08;

// Reject reasons (RFC 7143 11.17.1).
enum : uint8_t {
    ISCSI_REJECT_DATA_DIGEST = 0x02,
    ISCSI_REJECT_PROTOCOL_ERROR = 0x04,
    ISCSI_REJECT_NOT_SUPPORTED = 0x05,
};

// Login status, class and detail (RFC 7143 11.13.5), and its place in a Login Response.
constexpr uint16_t kLoginStatusOutOfResources = 0x0302;
inline void SetLoginStatus(uint8_t* responseBhs, uint16_t status)
{
    responseBhs[36] = static_cast<uint8_t>(status >> 8);
    responseBhs[37] = static_cast<uint8_t>(status & 0xFF);
}

// The ExpCmdSN an answer to the request carries: the session's, which the
// dispatcher has advanced past a non-immediate request already.
uint32_t ExpCmdSnAfter(const iscsi_pdu_incore* request, iscsi_session* session);
// ExpCmdSN and MaxCmdSN (by the session's command window) into an answer.
void SetCommandWindow(iscsi_pdu_incore* answer, iscsi_session* session, uint32_t expCmdSn);
// A SCSI Response with that status; senseKeyAsc (key, ASC, ASCQ) gives
// fixed-format sense data. A command that expected data gets its whole
// length back as underflow residual.
iscsi_pdu_incore* BuildScsiStatus(const iscsi_pdu_incore* request, iscsi_session* session, uint8_t status,
                                  const uint8_t* senseKeyAsc, size_t senseLength);
// The data of a command that moved no data out, with GOOD status in the
// same Data-In PDU; what is more or less than the command expected is the
// residual. Only for short answers (within any data segment limit).
iscsi_pdu_incore* BuildScsiDataIn(const iscsi_pdu_incore* request, iscsi_session* session, const uint8_t* data,
                                  uint32_t length);
// A Reject carrying the rejected header.
iscsi_pdu_incore* BuildReject(const uint8_t* rejectedHeader, iscsi_session* session, uint8_t reason);
