// Helpers shared by the initiator's source files (initiator_*.cpp); other
// code uses initiator.h.
#pragma once

#include "iscsi/pdu.h"
#include "iscsi/session.h"

#include <cstdint>
#include <memory>

namespace initiator_detail {

// The tag that marks "no task" / "no transfer" in either tag field.
inline constexpr uint32_t kReservedTag = 0xFFFFFFFFu;

struct PduFree {
    void operator()(iscsi_pdu_incore* pdu) const { free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<iscsi_pdu_incore, PduFree>;

// The session's next initiator task tag, counted up; never the reserved tag.
uint32_t NextTaskTag(iscsi_session* session);

// A request: byte 0 the opcode with the immediate bit, byte 1 the flags, the
// task tag, CmdSN and the connection's ExpStatSN; a data buffer of
// dataCapacity bytes (none for 0). NULL when memory runs out.
iscsi_pdu_incore* NewRequest(const iscsi_session* session, uint8_t opcode, uint8_t flags, uint32_t taskTag,
                             uint32_t cmdSn, uint32_t dataCapacity);

// Takes the sequence numbers a target's PDU carries: ExpCmdSN and MaxCmdSN
// always, StatSN when the PDU carries a status (then ExpStatSN follows it).
void TakeSequenceNumbers(iscsi_session* session, const iscsi_pdu_incore* pdu);

// recv_pdu with the reason of a failure: the negated system error of the
// read, or -1 (peer closed, malformed PDU, no memory).
PduPtr ReceivePdu(iscsi_conn* conn, int* error);

// Answers a target's NOP-In ping (one that carries a target transfer tag);
// a NOP-In that answers the initiator's own ping needs nothing.
void AnswerNopIn(iscsi_session* session, const iscsi_pdu_incore* nopIn);

// A received header's data segment within the initiator's limit: its
// lengths come from the target and are checked before anything is
// allocated for them (the refusal is logged).
bool DataSegmentWithinLimit(const uint8_t* bhs);

// The header of one Data-Out PDU: F on the last of its sequence, the
// command's LUN and task tag, the R2T's transfer tag (the reserved tag for
// unsolicited data), DataSN and the offset of its bytes in the write.
void FillDataOut(uint8_t* bhs, bool last, const uint8_t* lun, uint32_t taskTag, uint32_t transferTag,
                 uint32_t expStatSn, uint32_t dataSn, uint32_t offset);

// Bytes of a write sent before any R2T: as immediate data inside the
// command, and in all (immediate data and unsolicited Data-Out, with
// InitialR2T off) up to the first burst.
uint32_t ImmediateLength(const iscsi_session* session, uint32_t expectedLength);
uint32_t UnsolicitedLength(const iscsi_session* session, uint32_t expectedLength);

// The largest data segment to send: the target's declared limit, never
// below the 512 bytes every target takes.
uint32_t SendSegmentLimit(const iscsi_session* session);

// Mutual CHAP: the challenge the initiator sends the target with its own
// response, and the check of the target's answer.
inline constexpr int kMutualChallengeBytes = 16;
struct MutualChap {
    uint32_t identifier = 0;
    uint8_t challenge[kMutualChallengeBytes] = {};
    bool sent = false;
    bool verified = false;
};
// Draws a fresh identifier and challenge and appends "CHAP_I" and "CHAP_C".
int MutualChapAddChallenge(MutualChap* mutual, iscsi_pdu_incore* request);
// 1 when the response proves the target knows the secret, 0 when it
// carries no answer yet, -1 when the answer is wrong or malformed.
int MutualChapCheckAnswer(const MutualChap* mutual, int algorithm, const char* targetSecret,
                          const iscsi_pdu_incore* response);

}  // namespace initiator_detail
