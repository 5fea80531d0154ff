// The SCSI path of a target: a SCSI Command PDU becomes a request block run
// on the logical unit; its result becomes Data-In and SCSI Response PDUs.
// Data-Out PDUs are gathered by the session's R2T tracker.
#include "targets/iscsi_target.h"

#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/pdu.h"
#include "iscsi/r2t.h"
#include "iscsi/session.h"
#include "scsi/logical_unit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint8_t kStatusBusy = 0x08;

constexpr uint8_t kOpWriteSame10 = 0x41;
constexpr uint8_t kOpWriteSame16 = 0x93;
constexpr uint8_t kOpCompareAndWrite = 0x89;
constexpr uint8_t kOpExtendedCopy = 0x83;

// RFC 7143 default for an initiator that did not declare its limit.
constexpr uint32_t kDefaultMaxRecvDataSegment = 8192;
// A status PDU's data: the 2-byte sense length, then the sense bytes.
constexpr uint32_t kSenseDataCapacity = 2 + SRB_SENSE_BYTES;
// The request block values every command carries.
constexpr USHORT kSrbLength = 56;
constexpr ULONG kSrbTimeout = 180;
constexpr ULONG kSrbSenseOffset = 64;
constexpr uint32_t kDataInTagFloor = 70;

bool SerialGreater(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void SignalAndClear(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    if (srb->CompletionEvent != nullptr) {
        SetEvent(srb->CompletionEvent);
        srb->CompletionEvent = nullptr;
    }
}

// ExpCmdSN of an answer to this command: past the command, never behind
// what the session already acknowledged. An immediate command does not
// advance the window.
uint32_t NextExpCmdSn(const iscsi_pdu_incore* command, iscsi_session* session, bool advanceSession) {
    const bool immediate = bhs::immediate(command->bhs);
    uint32_t exp = bhs::cmd_sn(command->bhs) + (immediate ? 0 : 1);
    std::atomic_ref<uint32_t> counter(session->exp_cmd_sn);
    uint32_t seen = counter.load();
    for (;;) {
        if (!SerialGreater(exp, seen)) return seen;
        if (!advanceSession) return exp;
        if (counter.compare_exchange_weak(seen, exp)) return exp;
    }
}

// The response header fields every answer to the command carries.
void FillResponseHeader(iscsi_pdu_incore* rsp, const iscsi_pdu_incore* command, iscsi_session* session,
                        ULONG recall) {
    uint8_t* h = rsp->bhs;
    memset(h, 0, ISCSI_BHS_SIZE);
    bhs::set_opcode(h, ISCSI_OP_SCSI_RSP);
    bhs::set_flags(h, bhs::kFinal);
    bhs::copy_itt(h, command->bhs);
    const uint32_t expCmdSn = NextExpCmdSn(command, session, true);
    bhs::set_exp_cmd_sn(h, expCmdSn);
    bhs::set_max_cmd_sn(h, iscsi_session_next_max_cmd_sn(session, expCmdSn));
    // A command run again once its data came: the R2Ts sent for it.
    bhs::set_exp_data_sn(h, recall ? bhs::r2ts_sent(command->bhs) : 0);
}

void FillSrb(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, const iscsi_pdu_incore* command, iscsi_session* session) {
    srb->Length = kSrbLength;
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->PathId = 0;
    srb->TargetId = 0;
    srb->Lun = bhs::single_level_lun(command->bhs);
    srb->CdbLength = bhs::kCdbLength;
    srb->SenseInfoLength = SRB_SENSE_BYTES;
    const bool reads = bhs::scsi_reads(command->bhs), writes = bhs::scsi_writes(command->bhs);
    srb->DataIn = reads ? SRB_DATA_IN : writes ? SRB_DATA_OUT : SRB_NO_DATA;
    srb->DataTransferLength = 0;
    srb->TimeOutValue = kSrbTimeout;
    srb->DataBuffer = nullptr;
    srb->SenseInfoOffset = kSrbSenseOffset;
    memcpy(srb->Cdb, bhs::cdb(command->bhs), sizeof srb->Cdb);
    srb->Session = session;
    memset(srb->Sense, 0, sizeof srb->Sense);
    srb->Data = nullptr;
    srb->AsyncStatus = 0;
}

void SetDataBuffer(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, void* buffer, ULONG length) {
    srb->DataBuffer = buffer;
    srb->Data = static_cast<UCHAR*>(buffer);
    srb->DataTransferLength = length;
}

// Turns pdu into a SCSI Response carrying the block's status, residual and,
// when the status is not GOOD, its sense data.
void MakeScsiResponse(iscsi_pdu_incore* pdu, const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, uint8_t residualFlags,
                      uint32_t residual) {
    uint8_t* h = pdu->bhs;
    bhs::set_opcode(h, ISCSI_OP_SCSI_RSP);
    bhs::set_flags(h, bhs::kFinal | residualFlags);
    bhs::set_response(h, 0);  // command completed at target
    bhs::set_scsi_status(h, srb->ScsiStatus);
    bhs::set_snack_tag(h, 0);
    bhs::set_bidi_residual_count(h, 0);
    bhs::set_residual_count(h, residual);
    uint32_t senseLength = srb->ScsiStatus != SCSISTAT_GOOD ? std::min<uint32_t>(srb->SenseInfoLength, SRB_SENSE_BYTES) : 0;
    if (senseLength != 0 && (pdu->data == nullptr || pdu->data_capacity < 2 + senseLength)) senseLength = 0;
    if (senseLength != 0) {
        pdu->data[0] = static_cast<uint8_t>(senseLength >> 8);
        pdu->data[1] = static_cast<uint8_t>(senseLength);
        memcpy(pdu->data + 2, srb->Sense, senseLength);
        pdu_set_data_length(pdu, senseLength + 2);
    } else {
        pdu_set_data_length(pdu, 0);
    }
}

// Where a block command's CDB holds the number of blocks it moves.
struct BlockCountField {
    uint8_t opcode;
    uint8_t offset;
    uint8_t width;
};
constexpr BlockCountField kBlockCounts[] = {
    {0x08, 4, 1},  {0x0A, 4, 1},                                // READ(6), WRITE(6)
    {0x28, 7, 2},  {0x2A, 7, 2},  {0x2E, 7, 2},  {0x2F, 7, 2},  // READ, WRITE, WRITE AND VERIFY, VERIFY(10)
    {0xA8, 6, 4},  {0xAA, 6, 4},  {0xAE, 6, 4},  {0xAF, 6, 4},  // the same (12)
    {0x88, 10, 4}, {0x8A, 10, 4}, {0x8E, 10, 4}, {0x8F, 10, 4}, // the same (16)
};

uint32_t BigEndianField(const uint8_t* at, uint8_t width) {
    uint32_t value = 0;
    for (uint8_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

bool IsVerify(uint8_t opcode) { return opcode == 0x2F || opcode == 0xAF || opcode == 0x8F; }

// The bytes a disk command's own CDB moves, when the CDB says so (reads,
// writes, verifies with data, WRITE SAME, COMPARE AND WRITE); commands with
// an allocation length or without data answer false.
bool CdbDataBytes(const uint8_t* cdb, uint64_t blockSize, uint64_t* bytes) {
    const uint8_t opcode = cdb[0];
    if (opcode == kOpWriteSame10 || opcode == kOpWriteSame16) {
        const bool noDataOut = opcode == kOpWriteSame16 && (cdb[1] & 0x01);
        *bytes = noDataOut ? 0 : blockSize;
        return true;
    }
    if (opcode == kOpCompareAndWrite) {
        *bytes = uint64_t{cdb[13]} * 2 * blockSize;
        return true;
    }
    for (const BlockCountField& field : kBlockCounts) {
        if (field.opcode != opcode) continue;
        uint64_t blocks = BigEndianField(cdb + field.offset, field.width);
        // A 6-byte transfer length of 0 stands for 256 blocks.
        if (field.width == 1 && blocks == 0) blocks = 256;
        if (IsVerify(opcode)) {
            switch ((cdb[1] >> 1) & 0x03) {
            case 0: blocks = 0; break;   // the medium is checked, no data out
            case 1: break;               // the data to compare, block by block
            case 3: blocks = 1; break;   // one block compared with every block
            default: return false;
            }
        }
        *bytes = blocks * blockSize;
        return true;
    }
    return false;
}

// WRITE SAME with its data block (neither UNMAP nor NDOB) and COMPARE AND
// WRITE: commands whose data must be exactly what the CDB names.
bool NeedsExactTransfer(const uint8_t* cdb) {
    return (cdb[0] == kOpWriteSame10 && !(cdb[1] & 0x08)) || (cdb[0] == kOpWriteSame16 && !(cdb[1] & 0x09)) ||
           cdb[0] == kOpCompareAndWrite;
}

// The blocks a read, write, write-and-verify or byte-checking verify moves,
// when its CDB names exactly `edtl` bytes: such a command can run as
// pieces of itself.
struct BlockRange {
    uint64_t lba;
    uint32_t blocks;
};
bool StreamableRange(const uint8_t* cdb, uint32_t blockSize, uint32_t edtl, BlockRange* range) {
    const uint8_t opcode = cdb[0];
    switch (opcode) {
    case 0x28: case 0x2A: case 0x2E: case 0x2F:
    case 0xA8: case 0xAA: case 0xAE: case 0xAF:
        range->lba = BigEndianField(cdb + 2, 4);
        break;
    case 0x88: case 0x8A: case 0x8E: case 0x8F:
        range->lba = (uint64_t{BigEndianField(cdb + 2, 4)} << 32) | BigEndianField(cdb + 6, 4);
        break;
    default:
        return false;
    }
    if (IsVerify(opcode) && ((cdb[1] >> 1) & 0x03) != 1) return false;
    uint64_t bytes = 0;
    if (blockSize == 0 || !CdbDataBytes(cdb, blockSize, &bytes) || bytes != edtl) return false;
    range->blocks = static_cast<uint32_t>(bytes / blockSize);
    return true;
}

// The 16-byte form of a streamable command for `blocks` blocks from `lba`,
// with its flags, group and control byte.
void PieceCdb(const uint8_t* cdb, uint64_t lba, uint32_t blocks, UCHAR* out) {
    const uint8_t opcode = cdb[0];
    const bool ten = opcode < 0x80, twelve = opcode >= 0xA0;
    const uint8_t group = ten ? cdb[6] : twelve ? cdb[10] : cdb[14];
    const uint8_t control = ten ? cdb[9] : twelve ? cdb[11] : cdb[15];
    memset(out, 0, 16);
    out[0] = static_cast<UCHAR>(ten ? opcode + 0x60 : twelve ? opcode - 0x20 : opcode);
    out[1] = cdb[1];
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<UCHAR>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<UCHAR>(blocks >> (24 - 8 * i));
    out[14] = group & 0x3F;
    out[15] = control;
}

// The errno of a failed read's status: the unit's worker leaves an errno,
// or the generic read fault when there was none.
int ReadErrno(ULONG status) {
    return status == RC_WIN32_READ_FAULT ? EIO : static_cast<int>(status);
}

// Runs a piece's request block on the unit to its end; GOOD only when all
// of it moved.
void RunPiece(CSCSIRef* unit, SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, uint32_t length) {
    srb->CompletionEvent = nullptr;
    srb->AsyncStatus = 0;
    unit->ScsiCommand(srb);
    if (srb->ScsiStatus == SCSISTAT_GOOD && (srb->AsyncStatus != 0 || srb->DataTransferLength != length)) {
        srb->DataTransferLength = 0;
        if (srb->DataIn == SRB_DATA_IN)
            unit->FailRead(srb, ReadErrno(srb->AsyncStatus));
        else
            SetSrbSenseCode(srb, srb->AsyncStatus != 0 ? MediumFailureSense(false, static_cast<int>(srb->AsyncStatus))
                                                       : SENSE_MEDIUM_ERROR);
    }
}

// A SCSI Response that ends the command with the sense of `row`; the unit
// never sees the command.
iscsi_pdu_incore* AnswerWithSense(const iscsi_pdu_incore* command, iscsi_session* session, ULONG recall,
                                  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, ULONG row) {
    iscsi_pdu_incore* rsp = alloc_pdu(0, static_cast<int>(kSenseDataCapacity), 1);
    if (rsp == nullptr) {
        SignalAndClear(srb);
        return nullptr;
    }
    FillResponseHeader(rsp, command, session, recall);
    FillSrb(srb, command, session);
    SetSrbSenseCode(srb, row);
    SignalAndClear(srb);
    MakeScsiResponse(rsp, srb, 0, 0);
    return rsp;
}

// Commands whose good reads are expected to answer less than asked.
bool ShortAnswerExpected(const UCHAR* cdb) {
    switch (cdb[0]) {
    case 0x03: case 0x12: case 0x1A: case 0x25: case 0x5A: case 0xA0:
        return true;
    case 0x9E:
        return (cdb[1] & 0x1D) == 0x10;
    default:
        return false;
    }
}

uint32_t MaxDataInSegment(const iscsi_session* session) {
    uint32_t limit = session->initiator_max_recv != 0 ? session->initiator_max_recv : kDefaultMaxRecvDataSegment;
    return std::min<uint32_t>(limit, ISCSI_MAX_DATA_SEGMENT);
}

// The session's Data-In tag before it advances by 2 (to 70 when the result
// would fall below 71).
uint32_t TakeDataInTag(iscsi_session* session) {
    std::atomic_ref<uint32_t> counter(session->next_transfer_tag);
    uint32_t tag = counter.load();
    for (;;) {
        uint32_t next = tag + 2;
        if (next < kDataInTagFloor + 1) next = kDataInTagFloor;
        if (counter.compare_exchange_weak(tag, next)) return tag;
    }
}

void LogUnderflow(const char* target, const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, uint32_t edtl, uint32_t dtl,
                  uint32_t residual, bool r, bool w) {
    const UCHAR* c = srb->Cdb;
    // A partner's state block is shorter than the buffer it asks with, by
    // design; a failover pair asks four times a second.
    if (c[0] == 0xF4 && srb->ScsiStatus == SCSISTAT_GOOD) return;
    const bool good = srb->ScsiStatus == SCSISTAT_GOOD;
    const uint32_t senseLength = good ? 0 : srb->SenseInfoLength;
    const unsigned sk = senseLength >= 3 ? (srb->Sense[2] & 0x0F) : 0xFF;
    const unsigned asc = senseLength >= 13 ? srb->Sense[12] : 0xFF;
    const unsigned ascq = senseLength >= 14 ? srb->Sense[13] : 0xFF;
    SysLog(target, kLogTrace,
           "[SCSI_RSP] UNDERFLOW op=0x%02x CDB1=0x%02x LBA=%02x%02x%02x%02x%02x%02x%02x%02x EDTL=%u DTL=%u "
           "residual=%u R=%d W=%d status=0x%02x sense_len=%u sk=0x%02x asc=0x%02x ascq=0x%02x",
           c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], edtl, dtl, residual, r ? 1 : 0, w ? 1 : 0,
           srb->ScsiStatus, senseLength, sk, asc, ascq);
}

}  // namespace

CSCSIRef* CISCSITarget::UnitForSession(iscsi_session* session) {
    if (!m_isSuperTarget && m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE)
        return session != nullptr ? session->private_unit : nullptr;
    return m_unit;
}

iscsi_pdu_incore* CISCSITarget::iscsi_handle_scsi_pdu(iscsi_pdu_incore* command, iscsi_session* session,
                                                      ULONG recall, SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    const uint8_t flags = bhs::flags(command->bhs);
    const bool r = bhs::scsi_reads(command->bhs);
    const bool w = bhs::scsi_writes(command->bhs);
    const uint32_t edtl = bhs::expected_length(command->bhs);
    const uint32_t dsl = pdu_data_length(command);
    // Long reads and writes of blocks run through the unit in pieces (a
    // read needs the connection to send each piece on).
    CSCSIRef* streamUnit = UnitForSession(session);
    BlockRange range{};
    const bool streamed = streamUnit != nullptr && r != w && edtl > TARGET_MAX_COMMAND_BYTES &&
                          edtl <= SCSI_MAX_TRANSFER_BYTES &&
                          StreamableRange(bhs::cdb(command->bhs), streamUnit->GetBlockSize(), edtl, &range) &&
                          (w || t_dataPath.server != nullptr);
    // Nothing else above the unit's transfer limit is tracked or allocated.
    const bool overLimit = !streamed && (uint64_t{edtl} > TARGET_MAX_COMMAND_BYTES ||
                                         (w && !recall && uint64_t{dsl} > TARGET_MAX_COMMAND_BYTES));

    // A streamed command past the end fails whole, before any piece moves.
    const uint64_t deviceBlocks = streamed ? uint64_t(streamUnit->GetDeviceSize()) / streamUnit->GetBlockSize() : 0;
    if (streamed && (range.lba > deviceBlocks || deviceBlocks - range.lba < range.blocks))
        return AnswerWithSense(command, session, recall, srb, SENSE_LBA_OUT_OF_RANGE);
    if (!overLimit && w && !r && !recall && edtl > dsl) {
        SignalAndClear(srb);
        return iscsi_handle_r2t_pdu(command, session, streamed ? streamUnit->GetBlockSize() : 0);
    }
    const bool servable = session->conn != nullptr && session->conn->state == ISCSI_CONN_LOGGED_IN &&
                          !session->discovery;
    if (streamed && r && servable) return StreamRead(command, session, recall, srb, streamUnit);

    const uint32_t capacity = (r && !overLimit) ? std::max<uint32_t>(edtl, SRB_MIN_DATA_BUFFER) : kSenseDataCapacity;
    iscsi_pdu_incore* rsp = alloc_pdu(0, static_cast<int>(capacity), 1);
    if (rsp == nullptr) {
        SignalAndClear(srb);
        return nullptr;
    }
    FillResponseHeader(rsp, command, session, recall);
    FillSrb(srb, command, session);

    const bool loggedIn = session->conn != nullptr && session->conn->state == ISCSI_CONN_LOGGED_IN;
    if (!loggedIn || session->discovery) {
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        srb->SenseInfoLength = 0;
        SignalAndClear(srb);
        MakeScsiResponse(rsp, srb, 0, 0);
        return rsp;
    }
    if (overLimit) {
        SetSrbSenseCode(srb, SENSE_INVALID_FIELD_IN_CDB);
        SignalAndClear(srb);
        MakeScsiResponse(rsp, srb, edtl != 0 ? bhs::kResidualUnderflow : 0, edtl);
        return rsp;
    }

    if (srb->Cdb[0] == kOpCompareAndWrite)
        SysLog(m_config.TargetName, kLogTrace, "iSCSI C&W: flags=0x%02x R=%d W=%d EDTL=%u dlength=%u recall=%d", flags, r ? 1 : 0,
               w ? 1 : 0, edtl, dsl, static_cast<int>(recall));
    if (r)
        SetDataBuffer(srb, rsp->data, edtl);
    else if (w)
        SetDataBuffer(srb, command->data, recall ? edtl : dsl);

    CSCSIRef* unit = UnitForSession(session);
    // WRITE SAME and COMPARE AND WRITE take exactly the data their CDB names:
    // with any other amount the CDB and the transfer disagree.
    uint64_t exactBytes = 0;
    const bool rejected = unit != nullptr && w && NeedsExactTransfer(srb->Cdb) &&
                          CdbDataBytes(srb->Cdb, unit->GetBlockSize(), &exactBytes) && edtl != exactBytes;
    if (rejected) {
        SysLog(m_config.TargetName, kLogTrace, "[EDTL_CHK] REJECT op=0x%02x: edtl=%u != %llu the CDB names", srb->Cdb[0], edtl,
               static_cast<unsigned long long>(exactBytes));
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
    if (!rejected) {
        if (unit == nullptr) {
            // Disabled, or a private-image session without its unit.
            srb->DataTransferLength = 0;
            SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
        } else if (unit->ScsiCommand(srb) == SCSI_CMD_PENDING) {
            return rsp;
        }
    }
    SignalAndClear(srb);
    return iscsi_handle_scsi_rsp_pdu(command, rsp, session, srb);
}

iscsi_pdu_incore* CISCSITarget::StreamRead(iscsi_pdu_incore* command, iscsi_session* session, ULONG recall,
                                           SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, CSCSIRef* unit) {
    const uint32_t edtl = bhs::expected_length(command->bhs);
    const uint32_t blockSize = unit->GetBlockSize();
    BlockRange range{};
    StreamableRange(bhs::cdb(command->bhs), blockSize, edtl, &range);
    // The status answer when a piece fails; its header is every Data-In's.
    iscsi_pdu_incore* status = alloc_pdu(0, static_cast<int>(kSenseDataCapacity), 1);
    if (status == nullptr) {
        SignalAndClear(srb);
        return nullptr;
    }
    FillResponseHeader(status, command, session, recall);
    uint8_t header[ISCSI_BHS_SIZE];
    memcpy(header, status->bhs, ISCSI_BHS_SIZE);
    bhs::set_opcode(header, ISCSI_OP_DATA_IN);
    bhs::set_flags(header, 0);
    bhs::set_response(header, 0);  // reserved in Data-In
    bhs::set_scsi_status(header, 0);
    bhs::set_ttt(header, TakeDataInTag(session));
    auto answerStatus = [&](iscsi_pdu_incore* unsent) {
        free_pdu(unsent);
        SignalAndClear(srb);
        MakeScsiResponse(status, srb, 0, 0);
        return status;
    };
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[SCSI_TRANSFER_PIECE_BYTES]);
    if (piece == nullptr) {
        srb->ScsiStatus = kStatusBusy;
        srb->SenseInfoLength = 0;
        return answerStatus(nullptr);
    }
    const uint32_t segment = MaxDataInSegment(session);
    uint32_t dataSn = 0;
    for (uint32_t done = 0; done < edtl;) {
        const uint32_t length = std::min<uint32_t>(SCSI_TRANSFER_PIECE_BYTES, edtl - done);
        FillSrb(srb, command, session);
        PieceCdb(bhs::cdb(command->bhs), range.lba + done / blockSize, length / blockSize, srb->Cdb);
        SetDataBuffer(srb, piece.get(), length);
        RunPiece(unit, srb, length);
        if (srb->ScsiStatus != SCSISTAT_GOOD) return answerStatus(nullptr);
        iscsi_pdu_incore* chain = nullptr;
        iscsi_pdu_incore* last = nullptr;
        for (uint32_t at = 0; at < length; at += segment) {
            const uint32_t n = std::min(segment, length - at);
            iscsi_pdu_incore* pdu = alloc_pdu(0, static_cast<int>(n), 1);
            if (pdu == nullptr) {
                // Out of PDUs: BUSY, and the initiator retries the command.
                srb->ScsiStatus = kStatusBusy;
                srb->SenseInfoLength = 0;
                return answerStatus(chain);
            }
            memcpy(pdu->bhs, header, ISCSI_BHS_SIZE);
            bhs::set_data_sn(pdu->bhs, dataSn++);
            bhs::set_buffer_offset(pdu->bhs, done + at);
            pdu_set_data_length(pdu, n);
            memcpy(pdu->data, piece.get() + at, n);
            if (last != nullptr)
                last->next = pdu;
            else
                chain = pdu;
            last = pdu;
        }
        done += length;
        if (done == edtl) {
            // GOOD rides on the last Data-In.
            bhs::set_flags(last->bhs, bhs::kFinal | bhs::kStatusPresent);
            free_pdu(status);
            SignalAndClear(srb);
            return chain;
        }
        // Written before the next piece is read: one piece in memory.
        if (!t_dataPath.server->SendDataNow(chain, t_dataPath.socketContext)) {
            free_pdu(chain);
            free_pdu(status);
            SignalAndClear(srb);
            return nullptr;
        }
    }
    return answerStatus(nullptr);  // not reached: edtl is above zero
}

bool CISCSITarget::RunWritePiece(const iscsi_pdu_incore* command, iscsi_session* session, uint32_t offset,
                                 uint32_t length, uint8_t* data, SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    CSCSIRef* unit = UnitForSession(session);
    BlockRange range{};
    FillSrb(srb, command, session);
    if (unit == nullptr) {
        SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
        return false;
    }
    const uint32_t blockSize = unit->GetBlockSize();
    if (!StreamableRange(bhs::cdb(command->bhs), blockSize, bhs::expected_length(command->bhs), &range) ||
        offset % blockSize != 0 || length % blockSize != 0) {
        SetSrbSenseCode(srb, SENSE_INVALID_FIELD_IN_CDB);
        return false;
    }
    if (length == 0) return true;
    PieceCdb(bhs::cdb(command->bhs), range.lba + offset / blockSize, length / blockSize, srb->Cdb);
    SetDataBuffer(srb, data, length);
    RunPiece(unit, srb, length);
    if (srb->ScsiStatus != SCSISTAT_GOOD) return false;
    // Replication sees every piece as it landed.
    if (!unit->WriteComplete(srb)) {
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
    }
    return srb->ScsiStatus == SCSISTAT_GOOD;
}

iscsi_pdu_incore* CISCSITarget::iscsi_handle_data_out_pdu(iscsi_pdu_incore** command, iscsi_session* session,
                                                          SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    if (session->r2t == nullptr) {
        char name[ISCSI_NAME_MAX * 4];
        PAL_EscapeText(session->initiator_name, name, sizeof name);
        SysLog(m_config.TargetName, kLogTrace,
               "Data-Out handling failed because R2T context is null. initiator=%s session=%p.", name,
               static_cast<void*>(session));
        return nullptr;
    }
    uint32_t offset = 0, length = 0, windowBase = R2T_WHOLE_TRANSFER;
    int complete = 0;
    iscsi_pdu_incore* stored = session->r2t->DoDataOut(*command, session, &offset, &length, &complete, &windowBase);
    const bool piece = complete == R2T_DATA_PIECE || complete == R2T_DATA_COMPLETE;
    if (stored != nullptr && windowBase != R2T_WHOLE_TRANSFER && piece) {
        // A streamed write: this piece runs now; the next burst is asked
        // for once it landed, the last piece answers the command.
        const uint32_t itt = bhs::itt(stored->bhs);
        const uint32_t pieceLength = pdu_data_length(stored);
        const bool ok = RunWritePiece(stored, session, windowBase, pieceLength, stored->data, srb);
        if (!ok || complete == R2T_DATA_COMPLETE) {
            iscsi_pdu_incore* answer = alloc_pdu(0, static_cast<int>(kSenseDataCapacity), 1);
            if (answer != nullptr) {
                FillResponseHeader(answer, stored, session, 1);
                MakeScsiResponse(answer, srb, 0, 0);
            }
            SignalAndClear(srb);
            if (complete == R2T_DATA_COMPLETE) {
                free_pdu(*command);
                *command = stored;
            } else {
                session->r2t->Abandon(itt);
            }
            return answer;
        }
        session->r2t->PieceDone(itt, pieceLength);
    } else if (stored != nullptr && complete != R2T_DATA_MORE) {
        // Data that came out of sequence never reach the unit: without error
        // recovery the command ends as if a digest had failed.
        iscsi_pdu_incore* answer = complete == R2T_DATA_COMPLETE
                                       ? iscsi_handle_scsi_pdu(stored, session, 1, srb)
                                       : AnswerWithSense(stored, session, 1, srb, SENSE_PROTOCOL_SERVICE_CRC);
        free_pdu(*command);
        *command = stored;
        return answer;
    }
    if (stored == nullptr || length == 0) {
        SignalAndClear(srb);
        return nullptr;
    }
    iscsi_pdu_incore* r2t = alloc_pdu(0, 0, 0);
    if (r2t == nullptr) {
        SignalAndClear(srb);
        return nullptr;
    }
    uint8_t* h = r2t->bhs;
    memset(h, 0, ISCSI_BHS_SIZE);
    bhs::set_opcode(h, ISCSI_OP_R2T);
    bhs::set_flags(h, bhs::kFinal);
    bhs::copy_lun(h, stored->bhs);
    bhs::copy_itt(h, stored->bhs);
    bhs::set_stat_sn(h, (session->conn != nullptr ? iscsi_conn_stat_sn(session->conn) : 0) + 1);
    bhs::set_r2t_sn(h, bhs::r2ts_sent(stored->bhs));
    bhs::count_r2t_sent(stored->bhs);
    const uint32_t expCmdSn = NextExpCmdSn(stored, session, false);
    bhs::set_exp_cmd_sn(h, expCmdSn);
    bhs::set_max_cmd_sn(h, iscsi_session_next_max_cmd_sn(session, expCmdSn));
    bhs::set_buffer_offset(h, offset);
    bhs::set_desired_length(h, length);
    // The tracker keys its transfers by the tags as they came off the wire.
    uint32_t wireItt;
    memcpy(&wireItt, stored->bhs + bhs::kItt, sizeof wireItt);
    const uint32_t ttt = session->r2t->LookupTTT(wireItt);
    memcpy(h + bhs::kTargetTransferTag, &ttt, sizeof ttt);
    SignalAndClear(srb);
    return r2t;
}

iscsi_pdu_incore* CISCSITarget::iscsi_handle_scsi_rsp_pdu(iscsi_pdu_incore* command, iscsi_pdu_incore* response,
                                                          iscsi_session* session,
                                                          SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    if (response == nullptr) return nullptr;
    const bool r = bhs::scsi_reads(command->bhs);
    const bool w = bhs::scsi_writes(command->bhs);
    const uint32_t edtl = bhs::expected_length(command->bhs);
    const UCHAR op = srb->Cdb[0];
    if (op == kOpCompareAndWrite || op == kOpExtendedCopy)
        SysLog(m_config.TargetName, kLogTrace, "RSP opcode=0x%02x ScsiStatus=0x%02x DTL=%u EDTL=%u SenseLen=%u R=%d W=%d", op,
               srb->ScsiStatus, srb->DataTransferLength, edtl, srb->SenseInfoLength, r ? 1 : 0, w ? 1 : 0);
    CSCSIRef* unit = UnitForSession(session);
    // What the command itself moves; an initiator expecting more or less is
    // told so by the residual, and a write never takes more than either.
    uint64_t commandBytes = 0;
    const bool commandSized = unit != nullptr && unit->GetDeviceType() != ISCSI_TARGET_TYPE_TAPE &&
                              CdbDataBytes(bhs::cdb(command->bhs), unit->GetBlockSize(), &commandBytes);
    const uint64_t writeBytes = commandSized ? std::min<uint64_t>(edtl, commandBytes) : edtl;
    if (srb->ScsiStatus == SCSISTAT_GOOD) {
        // What a disk read must have moved: less leaves part of the
        // buffer as an earlier command had it.
        const bool diskRead = r && !w && commandSized && unit->GetDeviceType() == ISCSI_TARGET_TYPE_DISK;
        if (srb->AsyncStatus != 0) {
            SysLog(m_config.TargetName, kLogTrace, "[SCSI_RSP] async I/O failed op=0x%02x EDTL=%u DTL=%u ret=%u R=%d W=%d", op,
                   edtl, srb->DataTransferLength, srb->AsyncStatus, r ? 1 : 0, w ? 1 : 0);
            srb->DataTransferLength = 0;
            if (diskRead)
                unit->FailRead(srb, ReadErrno(srb->AsyncStatus));
            else
                SetSrbSenseCode(srb, MediumFailureSense(!w, static_cast<int>(srb->AsyncStatus)));
        } else if (diskRead && srb->DataTransferLength < std::min<uint64_t>(edtl, commandBytes)) {
            srb->DataTransferLength = 0;
            unit->FailRead(srb, 0);
        } else if (w && srb->DataTransferLength != writeBytes) {
            SysLog(m_config.TargetName, kLogTrace, "[SCSI_RSP] write completion short op=0x%02x EDTL=%u DTL=%u R=%d W=%d", op,
                   edtl, srb->DataTransferLength, r ? 1 : 0, w ? 1 : 0);
            srb->DataTransferLength = 0;
            SetSrbSenseCode(srb, SENSE_MEDIUM_ERROR);
        }
    }
    if (w && unit != nullptr && !unit->WriteComplete(srb)) {
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
    }

    const uint64_t dtl = srb->DataTransferLength;
    uint8_t residualFlags = 0;
    uint64_t residual = 0;
    if (commandSized && srb->ScsiStatus == SCSISTAT_GOOD) {
        if (commandBytes > edtl) {
            residualFlags = bhs::kResidualOverflow;
            residual = commandBytes - edtl;
        } else if (commandBytes < edtl) {
            residualFlags = bhs::kResidualUnderflow;
            residual = edtl - commandBytes;
        }
    } else if (uint64_t{edtl} > dtl) {
        residualFlags = bhs::kResidualUnderflow;
        residual = edtl - dtl;
        if (!(r && srb->ScsiStatus == SCSISTAT_GOOD && ShortAnswerExpected(srb->Cdb)))
            LogUnderflow(m_config.TargetName, srb, edtl, static_cast<uint32_t>(dtl), static_cast<uint32_t>(residual), r, w);
    } else if (r && dtl > edtl) {
        residualFlags = bhs::kResidualOverflow;
        residual = dtl - edtl;
    }
    const uint32_t residualField = static_cast<uint32_t>(std::min<uint64_t>(residual, 0xFFFFFFFFu));

    if (w || !r || dtl == 0 || edtl == 0) {
        MakeScsiResponse(response, srb, residualFlags, residualField);
        return response;
    }

    // Data-In, split at the initiator's MaxRecvDataSegmentLength.
    const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(edtl, dtl));
    const uint32_t segment = MaxDataInSegment(session);
    const uint32_t count = static_cast<uint32_t>((uint64_t{total} + segment - 1) / segment);
    const bool good = srb->ScsiStatus == SCSISTAT_GOOD;
    uint8_t* first = response->bhs;
    bhs::set_opcode(first, ISCSI_OP_DATA_IN);
    bhs::set_flags(first, 0);
    bhs::set_response(first, 0);  // reserved in Data-In
    bhs::set_scsi_status(first, 0);
    bhs::set_ttt(first, TakeDataInTag(session));
    iscsi_pdu_incore* last = response;
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t offset = i * segment;
        const uint32_t length = std::min(segment, total - offset);
        iscsi_pdu_incore* next = alloc_pdu(0, static_cast<int>(length), 1);
        if (next == nullptr) {
            // Out of PDUs: answer BUSY so the initiator retries the command.
            free_pdu(response->next);
            response->next = nullptr;
            memset(srb->Sense, 0, sizeof srb->Sense);
            srb->ScsiStatus = kStatusBusy;
            srb->SenseInfoLength = 0;
            MakeScsiResponse(response, srb, 0, 0);
            return response;
        }
        memcpy(next->bhs, first, ISCSI_BHS_SIZE);
        memcpy(next->data, response->data + offset, length);
        last->next = next;
        last = next;
    }
    uint32_t offset = 0;
    uint32_t index = 0;
    for (iscsi_pdu_incore* pdu = response; pdu != nullptr; pdu = pdu->next, ++index) {
        const uint32_t length = std::min(segment, total - offset);
        bhs::set_flags(pdu->bhs, 0);
        bhs::set_data_sn(pdu->bhs, index);
        bhs::set_buffer_offset(pdu->bhs, offset);
        bhs::set_residual_count(pdu->bhs, 0);
        pdu_set_data_length(pdu, length);
        offset += length;
    }
    // Status rides on the last Data-In only when it is GOOD.
    bhs::set_flags(last->bhs, bhs::kFinal);
    if (good) {
        bhs::set_flags(last->bhs, bhs::kFinal | bhs::kStatusPresent | residualFlags);
        bhs::set_residual_count(last->bhs, residualField);
        return response;
    }
    iscsi_pdu_incore* status = alloc_pdu(0, static_cast<int>(kSenseDataCapacity), 1);
    if (status == nullptr) {
        // No room for the status PDU: a lone failed-read response instead,
        // never Data-In that an initiator could take for success.
        free_pdu(response->next);
        response->next = nullptr;
        MakeScsiResponse(response, srb, residualFlags, residualField);
        return response;
    }
    memcpy(status->bhs, first, ISCSI_BHS_SIZE);
    bhs::set_exp_data_sn(status->bhs, count);  // the Data-In PDUs sent
    MakeScsiResponse(status, srb, residualFlags, residualField);
    last->next = status;
    return response;
}
