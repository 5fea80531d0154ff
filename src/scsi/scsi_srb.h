// The request block of one SCSI command as the target hands it to a logical
// unit, the sense table every failure is set from, and the handler answers.
#pragma once

#include "platform/wintypes.h"

struct iscsi_session;

constexpr ULONG SRB_SENSE_BYTES = 36;
// Every data-in buffer the target gives a unit holds at least this much.
constexpr ULONG SRB_MIN_DATA_BUFFER = 65536;
// The largest transfer a unit accepts in one command; the target refuses
// longer ones before they arrive and the Block Limits page says so.
constexpr ULONG SCSI_MAX_TRANSFER_BYTES = 32u * 1024 * 1024;
// Reads and writes longer than this reach the unit in pieces of at most
// this length, so a long command never holds its whole data at once.
constexpr ULONG SCSI_TRANSFER_PIECE_BYTES = 2u * 1024 * 1024;

// SRB DataIn values.
constexpr UCHAR SRB_DATA_OUT = 0;  // data from the initiator
constexpr UCHAR SRB_DATA_IN = 1;   // data to the initiator
constexpr UCHAR SRB_NO_DATA = 2;

// SCSI status bytes.
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT = 0x18;

// Answers of ScsiCommand and of every handler.
constexpr UCHAR SCSI_CMD_FAILED = 0;   // status and sense already set
constexpr UCHAR SCSI_CMD_DONE = 1;
constexpr UCHAR SCSI_CMD_PENDING = 2;  // the completion event will be signalled
constexpr UCHAR SCSI_CMD_PASSTHROUGH = 255;

struct SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER {
    USHORT Length;  // 56
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;  // 16
    UCHAR SenseInfoLength;  // room for sense on entry; 0 when a handler ends without sense
    UCHAR DataIn;
    ULONG DataTransferLength;  // expected length on entry, bytes moved on return
    ULONG TimeOutValue;
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
    iscsi_session* Session;  // never null
    UCHAR Sense[SRB_SENSE_BYTES];
    UCHAR* Data;  // the buffer the handlers use (same as DataBuffer)
    HANDLE CompletionEvent;  // null for a synchronous request
    ULONG AsyncStatus;  // 0 on entry
};
typedef SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;

// Rows of the sense table.
enum ScsiSenseRow : ULONG {
    SENSE_INVALID_OPCODE = 0,
    SENSE_NOT_READY_MANUAL = 1,
    SENSE_MEDIUM_NOT_PRESENT = 2,
    SENSE_MEDIUM_ERROR = 3,
    SENSE_INVALID_FIELD_IN_CDB = 4,
    SENSE_LBA_OUT_OF_RANGE = 5,
    SENSE_INSUFFICIENT_REGISTRATION = 6,
    SENSE_WRITE_PROTECTED = 7,
    SENSE_PARAMETER_LIST_LENGTH = 8,
    SENSE_RESERVATION_CONFLICT = 9,
    SENSE_INVALID_RELEASE = 10,
    SENSE_INVALID_FIELD_IN_PARAMETERS = 11,
    SENSE_ILLEGAL_MODE_FOR_TRACK = 12,
    SENSE_FORMAT_IN_PROGRESS = 13,
    SENSE_MEDIUM_CHANGED = 14,
    SENSE_INCOMPATIBLE_FORMAT = 15,
    SENSE_BLANK_CHECK = 16,
    SENSE_MISCOMPARE = 17,
    SENSE_COPY_ABORTED = 18,
    SENSE_TOO_MANY_TARGET_DESCRIPTORS = 19,
    SENSE_UNSUPPORTED_TARGET_DESCRIPTOR = 20,
    SENSE_ILLEGAL_REQUEST = 21,
    SENSE_PROTOCOL_SERVICE_CRC = 22,
    SENSE_SPACE_ALLOCATION_FAILED = 23,
    SENSE_STANDBY = 24,
    SENSE_UNRECOVERED_READ_ERROR = 25,
    SENSE_WRITE_ERROR = 26,
    SENSE_ROW_COUNT = 27,
};

// True for the operation codes that change the medium of a disk: the WRITE
// family, WRITE SAME, UNMAP, COMPARE AND WRITE, EXTENDED COPY, WRITE LONG
// and FORMAT UNIT. A standby node refuses all of them.
bool IsDataChangingOpcode(UCHAR opcode);

// {0x84, status, key, ASC, ASCQ} per row; the first byte is not used.
extern const UCHAR g_ucSenseCodes[SENSE_ROW_COUNT][5];

// Sets the row's status and writes fixed-format sense into the first
// SenseInfoLength bytes of the block's sense area, keeping a copy (at most 32
// bytes) in the session for REQUEST SENSE. A row past the table sets CHECK
// CONDITION with NOT READY (the failover hook asks for one).
void SetSrbSenseCode(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, ULONG row, ...);
// The row whose CHECK CONDITION sense is key, ASC and ASCQ; an unknown one
// reads as SENSE_ILLEGAL_REQUEST.
ULONG SenseRowOf(UCHAR key, UCHAR asc, UCHAR ascq);
// Writes the 4-byte information field (sense bytes 3 to 6, big-endian) and
// marks it valid; used by the miscompare answers.
void SetSrbSenseInformation(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, ULONG information);
