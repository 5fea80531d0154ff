// One SCSI command at a time: the command PDU with its immediate data, the
// Data-Out answers to the target's R2Ts, the Data-In and the status. Every
// offset and length the target names is checked against the caller's
// buffer before a byte is copied.
#include "iscsi/initiator.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator_internal.h"

#include "platform/pal.h"

#include <algorithm>
#include <cstring>

using namespace initiator_detail;

namespace {

constexpr int kMaxNopAnswers = 16;

// PDUs one command may take before the target is given up on: room for
// every data PDU of 512 bytes and then some; a target that talks on beyond
// that is not completing the command.
uint64_t pduBudget(uint32_t expectedLength) { return 64 + expectedLength / 512; }

struct Command {
    uint32_t taskTag = 0;
    uint8_t lun[8] = {};
    const uint8_t* writeData = nullptr;
    uint32_t writeLength = 0;
    uint8_t* readBuffer = nullptr;
    uint32_t readCapacity = 0;
    uint64_t received = 0;
    uint32_t residual = 0;
    uint8_t scsiStatus = 0;  // the SCSI status byte of the answer
    iscsi_scsi_answer* answer = nullptr;  // where the status's sense goes, when asked
};

// One sequence of Data-Out PDUs: the bytes [offset, offset + length) of the
// write, each PDU within the target's limit. transferTag is the R2T's, or
// the reserved tag for the unsolicited data that follow the command.
int sendDataOut(iscsi_session* session, const Command& command, uint32_t transferTag, uint64_t offset,
                uint64_t length) {
    const uint32_t limit = SendSegmentLimit(session);
    uint32_t dataSn = 0;
    for (uint64_t sent = 0; sent < length; ++dataSn) {
        const uint32_t size = static_cast<uint32_t>(length - sent < limit ? length - sent : limit);
        PduPtr dataOut(alloc_pdu(0, 0, 0));
        if (dataOut == nullptr) return -1;
        FillDataOut(dataOut->bhs, sent + size == length, command.lun, command.taskTag, transferTag,
                    session->conn->exp_stat_sn, dataSn, static_cast<uint32_t>(offset + sent));
        pdu_set_data_length(dataOut.get(), size);
        dataOut->data = const_cast<uint8_t*>(command.writeData + offset + sent);
        dataOut->data_capacity = size;
        int rc = send_pdu(session->conn, dataOut.get());
        if (rc != 0) return rc;
        sent += size;
    }
    return 0;
}

// An R2T must ask for bytes of the write; anything else ends the command.
int answerR2T(iscsi_session* session, const Command& command, const iscsi_pdu_incore* r2t) {
    const uint64_t offset = bhs::buffer_offset(r2t->bhs);
    const uint64_t desired = bhs::desired_length(r2t->bhs);
    if (desired == 0 || offset + desired > command.writeLength) {
        PAL_Log("Initiator: R2T for bytes %llu+%llu outside a write of %u bytes",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(desired),
                command.writeLength);
        return -1;
    }
    return sendDataOut(session, command, bhs::ttt(r2t->bhs), offset, desired);
}

int takeDataIn(Command* command, const iscsi_pdu_incore* dataIn) {
    const uint64_t offset = bhs::buffer_offset(dataIn->bhs);
    const uint32_t length = pdu_data_length(dataIn);
    if (length == 0) return 0;
    if (command->readBuffer == nullptr || offset + length > command->readCapacity ||
        command->received + length > command->readCapacity) {
        PAL_Log("Initiator: Data-In of %u bytes at %llu outside a read of %u bytes", length,
                static_cast<unsigned long long>(offset), command->readCapacity);
        return -1;
    }
    memcpy(command->readBuffer + offset, dataIn->data, length);
    command->received += length;
    return 0;
}

// A response's data segment: the sense length in two bytes, then the sense.
void takeSense(iscsi_scsi_answer* answer, const iscsi_pdu_incore* pdu) {
    const uint32_t length = std::min<uint32_t>(bhs::response_sense_length(pdu->data, pdu_data_length(pdu)),
                                               static_cast<uint32_t>(sizeof answer->sense));
    if (length != 0) memcpy(answer->sense, bhs::response_sense(pdu->data), length);
    answer->senseLength = length;
}

// A status: the target's response code and the SCSI status must both be good.
int takeStatus(Command* command, const iscsi_pdu_incore* pdu) {
    const bool response = bhs::opcode(pdu->bhs) == ISCSI_OP_SCSI_RSP;
    command->scsiStatus = bhs::scsi_status(pdu->bhs);
    if (response && command->answer != nullptr) takeSense(command->answer, pdu);
    if ((response && bhs::response(pdu->bhs) != 0) || bhs::scsi_status(pdu->bhs) != 0) return -1;
    command->residual = bhs::underflow_residual(pdu->bhs);
    return 0;
}

// A Reject of the command itself ends it; the rejected header is its data.
bool rejectsCommand(const iscsi_pdu_incore* reject, uint32_t taskTag) {
    return pdu_data_length(reject) >= ISCSI_BHS_SIZE && reject->data != nullptr &&
           bhs::itt(reject->data) == taskTag;
}

enum class Step { More, Done };

// Takes one PDU of the command; Done with result 0 once the status is in.
int takePdu(iscsi_session* session, Command* command, const iscsi_pdu_incore* pdu, Step* step) {
    *step = Step::More;
    const uint8_t op = bhs::opcode(pdu->bhs);
    TakeSequenceNumbers(session, pdu);
    if (op == ISCSI_OP_NOP_IN) {
        AnswerNopIn(session, pdu);
        return 0;
    }
    if (op == ISCSI_OP_REJECT) return rejectsCommand(pdu, command->taskTag) ? -1 : 0;
    if (bhs::itt(pdu->bhs) != command->taskTag) return 0;  // not this command's
    switch (op) {
    case ISCSI_OP_R2T:
        return command->writeLength != 0 ? answerR2T(session, *command, pdu) : -1;
    case ISCSI_OP_DATA_IN:
        if (takeDataIn(command, pdu) != 0) return -1;
        if (!bhs::status_present(pdu->bhs)) return 0;
        *step = Step::Done;
        return takeStatus(command, pdu);
    case ISCSI_OP_SCSI_RSP:
        *step = Step::Done;
        return takeStatus(command, pdu);
    default:
        return 0;
    }
}

}  // namespace

int iscsi_scsi_command(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                       uint32_t writeLength, void* readBuffer, uint32_t* readLength, uint32_t* done) {
    return iscsi_scsi_command_status(session, lun, cdb, writeData, writeLength, readBuffer, readLength, done, nullptr);
}

namespace {

int runCommand(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData, uint32_t writeLength,
               void* readBuffer, uint32_t* readLength, uint32_t* done, Command& command) {
    if (done != nullptr) *done = 0;
    if (session == nullptr || session->conn == nullptr || cdb == nullptr) return -1;
    if (session->conn->state != ISCSI_CONN_LOGGED_IN) return -1;
    const uint32_t wanted = readLength != nullptr ? *readLength : 0;
    // A command moves data one way: bidirectional transfers need an extra
    // header this initiator does not build.
    if ((wanted != 0 && writeLength != 0) || (wanted != 0 && readBuffer == nullptr) ||
        (writeLength != 0 && writeData == nullptr))
        return -1;

    const uint8_t flags = wanted != 0 ? ISCSI_CMD_READ : writeLength != 0 ? ISCSI_CMD_WRITE : 0;
    const uint32_t expected = wanted != 0 ? wanted : writeLength;
    void* payload = wanted != 0 ? readBuffer : const_cast<void*>(writeData);
    PduPtr request(iscsi_create_scsi_command_pdu(session, lun, cdb, payload, expected, flags));
    if (request == nullptr) return -1;
    command.taskTag = bhs::itt(request->bhs);
    memcpy(command.lun, bhs::lun_bytes(request->bhs), sizeof command.lun);
    command.writeData = static_cast<const uint8_t*>(writeData);
    command.writeLength = writeLength;
    command.readBuffer = static_cast<uint8_t*>(readBuffer);
    command.readCapacity = wanted;
    int rc = send_pdu(session->conn, request.get());
    if (rc != 0) return rc;
    if (writeLength != 0) {
        const uint32_t immediate = pdu_data_length(request.get());
        const uint32_t unsolicited = UnsolicitedLength(session, writeLength);
        if (unsolicited > immediate) rc = sendDataOut(session, command, kReservedTag, immediate, unsolicited - immediate);
        if (rc != 0) return rc;
    }

    for (uint64_t taken = 0; taken < pduBudget(expected); ++taken) {
        int error = 0;
        PduPtr pdu = ReceivePdu(session->conn, &error);
        if (pdu == nullptr) return error;
        Step step;
        rc = takePdu(session, &command, pdu.get(), &step);
        if (rc != 0) return rc;
        if (step == Step::More) continue;
        if (wanted != 0) {
            *readLength = static_cast<uint32_t>(command.received);
            if (done != nullptr) *done = static_cast<uint32_t>(command.received);
        } else if (done != nullptr) {
            *done = writeLength - (command.residual < writeLength ? command.residual : writeLength);
        }
        return 0;
    }
    PAL_Log("Initiator: the target sent more PDUs than a command of %u bytes takes", expected);
    return -1;
}

}  // namespace

int iscsi_scsi_command_status(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                              uint32_t writeLength, void* readBuffer, uint32_t* readLength, uint32_t* done,
                              uint8_t* scsiStatus) {
    Command command;
    const int rc = runCommand(session, lun, cdb, writeData, writeLength, readBuffer, readLength, done, command);
    if (scsiStatus != nullptr) *scsiStatus = command.scsiStatus;
    return rc;
}

int iscsi_scsi_command_answer(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                              uint32_t writeLength, iscsi_scsi_answer* answer) {
    *answer = {};
    Command command;
    command.answer = answer;
    const int rc = runCommand(session, lun, cdb, writeData, writeLength, nullptr, nullptr, nullptr, command);
    answer->status = command.scsiStatus;
    return rc;
}

int iscsi_nop_ping(iscsi_session* session) {
    if (session == nullptr || session->conn == nullptr || session->conn->state != ISCSI_CONN_LOGGED_IN) return -1;
    PduPtr ping(iscsi_create_nop_pdu(session, 0));
    if (ping == nullptr) return -1;
    const uint32_t taskTag = bhs::itt(ping->bhs);
    int rc = send_pdu(session->conn, ping.get());
    if (rc != 0) return rc;
    for (int taken = 0; taken < kMaxNopAnswers; ++taken) {
        int error = 0;
        PduPtr pdu = ReceivePdu(session->conn, &error);
        if (pdu == nullptr) return error;
        TakeSequenceNumbers(session, pdu.get());
        if (bhs::opcode(pdu->bhs) != ISCSI_OP_NOP_IN) continue;
        if (bhs::itt(pdu->bhs) == taskTag) return 0;
        AnswerNopIn(session, pdu.get());
    }
    return -1;
}
