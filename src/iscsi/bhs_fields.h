// Named fields of a basic header segment (the 48-byte header every PDU starts
// with), so that code reads "itt" and "cmd_sn" where it read bhs + 16 and
// bhs + 24. Multi-byte fields are big-endian on the wire and in the record.
#pragma once

#include <cstdint>
#include <cstring>

#include "iscsi/pdu.h"

namespace bhs {

// Byte offsets of the fields shared by most opcodes.
inline constexpr int kOpcode = 0;
inline constexpr int kFlags = 1;
inline constexpr int kLun = 8;               // or ISID (6) + TSIH (2) in login PDUs
inline constexpr int kIsid = 8;
inline constexpr int kIsidLength = 6;
inline constexpr int kTsih = 14;
inline constexpr int kItt = 16;
inline constexpr int kWord20 = 20;           // TTT, referenced task tag or expected length
inline constexpr int kWord24 = 24;           // CmdSN (requests) or StatSN (responses)
inline constexpr int kWord28 = 28;           // ExpStatSN (requests) or ExpCmdSN (responses)
inline constexpr int kWord32 = 32;           // MaxCmdSN (responses) or the CDB (SCSI command)
inline constexpr int kCdb = 32;
inline constexpr int kCdbLength = 16;
inline constexpr int kLoginStatusClass = 36;
inline constexpr int kLoginStatusDetail = 37;

// Flag bits of byte 1.
inline constexpr uint8_t kFinal = 0x80;
inline constexpr uint8_t kScsiRead = 0x40;
inline constexpr uint8_t kScsiWrite = 0x20;
inline constexpr uint8_t kLoginTransit = 0x80;
inline constexpr uint8_t kTextContinue = 0x40;

inline uint32_t be32(const uint8_t* b, int offset) { return pdu_get_be32(b + offset); }
inline void set_be32(uint8_t* b, int offset, uint32_t value) { pdu_set_be32(b + offset, value); }
inline uint16_t be16(const uint8_t* b, int offset) {
    return static_cast<uint16_t>((b[offset] << 8) | b[offset + 1]);
}
inline void set_be16(uint8_t* b, int offset, uint16_t value) {
    b[offset] = static_cast<uint8_t>(value >> 8);
    b[offset + 1] = static_cast<uint8_t>(value);
}
// Copies a 4-byte field unchanged (tags are echoed as the initiator sent them).
inline void copy_word(uint8_t* to, int toOffset, const uint8_t* from, int fromOffset) {
    std::memcpy(to + toOffset, from + fromOffset, 4);
}

// Opcode without the immediate bit.
inline uint8_t opcode(const uint8_t* b) { return b[kOpcode] & ISCSI_OP_MASK; }
inline bool immediate(const uint8_t* b) { return (b[kOpcode] & ISCSI_OP_IMMEDIATE) != 0; }

inline uint32_t itt(const uint8_t* b) { return be32(b, kItt); }
// Requests: CmdSN and ExpStatSN. Responses: StatSN, ExpCmdSN, MaxCmdSN.
inline uint32_t cmd_sn(const uint8_t* b) { return be32(b, kWord24); }
inline uint32_t exp_stat_sn(const uint8_t* b) { return be32(b, kWord28); }
inline void set_stat_sn(uint8_t* b, uint32_t v) { set_be32(b, kWord24, v); }
inline void set_exp_cmd_sn(uint8_t* b, uint32_t v) { set_be32(b, kWord28, v); }
inline void set_max_cmd_sn(uint8_t* b, uint32_t v) { set_be32(b, kWord32, v); }

// SCSI command: R/W bits, expected transfer length and the CDB.
inline bool scsi_reads(const uint8_t* b) { return (b[kFlags] & kScsiRead) != 0; }
inline bool scsi_writes(const uint8_t* b) { return (b[kFlags] & kScsiWrite) != 0; }
inline uint32_t expected_length(const uint8_t* b) { return be32(b, kWord20); }
inline const uint8_t* cdb(const uint8_t* b) { return b + kCdb; }

// Fields named for what they hold in particular opcodes (RFC 7143 section 11).
inline constexpr int kResponse = 2;          // Response (SCSI, task management, logout), Reject's Reason
inline constexpr int kScsiStatus = 3;        // Status (SCSI Response, Data-In with S)
inline constexpr int kTotalAhsLength = 4;    // in 4-byte words
inline constexpr int kDataSegmentLength = 5; // 24 bits
inline constexpr int kLunLength = 8;
inline constexpr int kTargetTransferTag = 20;
inline constexpr int kRefTaskTag = 20;       // task management: the task it names
inline constexpr int kRefCmdSn = 32;         // task management: that task's CmdSN
inline constexpr int kDataSn = 36;           // DataSN (Data-In, Data-Out), R2TSN (R2T), ExpDataSN (SCSI Response)
inline constexpr int kAsyncEvent = 36;
inline constexpr int kAsyncParameter2 = 40;
inline constexpr int kAsyncParameter3 = 42;
inline constexpr int kBufferOffset = 40;     // Data-In, Data-Out, R2T
inline constexpr int kBidiResidualCount = 40;
inline constexpr int kTime2Retain = 42;      // Logout Response
inline constexpr int kResidualCount = 44;    // SCSI Response, Data-In
inline constexpr int kDesiredLength = 44;    // R2T: Desired Data Transfer Length
// The server's own use of the reserved byte 2 of a SCSI Command it holds
// while it gathers the write's data: the R2Ts sent for it so far.
inline constexpr int kR2tsSent = 2;

// Flag bits of byte 1 in a SCSI Response or Data-In: residual overflow and
// underflow, and S (the status rides on this Data-In).
inline constexpr uint8_t kResidualOverflow = 0x04;
inline constexpr uint8_t kResidualUnderflow = 0x02;
inline constexpr uint8_t kStatusPresent = 0x01;

inline void set_opcode(uint8_t* b, uint8_t op) { b[kOpcode] = op; }
// The opcode with bit 5 masked off as well: the request the dispatcher and
// the target's threads switch on.
inline uint8_t request_opcode(const uint8_t* b) { return b[kOpcode] & 0x1F; }
inline uint8_t flags(const uint8_t* b) { return b[kFlags]; }
inline void set_flags(uint8_t* b, uint8_t v) { b[kFlags] = v; }
inline void set_response(uint8_t* b, uint8_t v) { b[kResponse] = v; }
inline void set_reject_reason(uint8_t* b, uint8_t v) { b[kResponse] = v; }
inline void set_scsi_status(uint8_t* b, uint8_t v) { b[kScsiStatus] = v; }
inline void set_total_ahs_length(uint8_t* b, uint8_t words) { b[kTotalAhsLength] = words; }
inline uint32_t data_segment_length(const uint8_t* b) {
    const uint8_t* p = b + kDataSegmentLength;
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// A SCSI response's data segment: the sense length in two bytes, then the
// sense. Its length as far as the segment holds it (0 for none).
inline constexpr uint32_t kSenseLengthBytes = 2;
inline uint32_t response_sense_length(const uint8_t* segment, uint32_t segmentLength) {
    if (segment == nullptr || segmentLength < kSenseLengthBytes) return 0;
    const uint32_t declared = be16(segment, 0);
    return declared < segmentLength - kSenseLengthBytes ? declared : segmentLength - kSenseLengthBytes;
}
inline const uint8_t* response_sense(const uint8_t* segment) { return segment + kSenseLengthBytes; }

// LUN: single-level (address method 0) and flat (method 1) addressing give
// a number; any other form is kNoLun.
inline constexpr uint32_t kNoLun = 0xFFFFFFFFu;
inline bool lun_is_zero(const uint8_t* b) {
    for (int i = kLun; i < kLun + kLunLength; ++i)
        if (b[i] != 0) return false;
    return true;
}
inline uint32_t lun(const uint8_t* b) {
    for (int i = kLun + 2; i < kLun + kLunLength; ++i)
        if (b[i] != 0) return kNoLun;
    const uint8_t method = b[kLun] >> 6;
    if (method == 0) return b[kLun] == 0 ? b[kLun + 1] : kNoLun;
    if (method == 1) return (static_cast<uint32_t>(b[kLun] & 0x3F) << 8) | b[kLun + 1];
    return kNoLun;
}
// Byte 1 of the LUN field: the number under single-level addressing.
inline uint8_t single_level_lun(const uint8_t* b) { return b[kLun + 1]; }
inline void copy_lun(uint8_t* to, const uint8_t* from) { std::memcpy(to + kLun, from + kLun, kLunLength); }

inline void set_itt(uint8_t* b, uint32_t v) { set_be32(b, kItt, v); }
// An answer carries the request's tag as the initiator sent it.
inline void copy_itt(uint8_t* to, const uint8_t* from) { copy_word(to, kItt, from, kItt); }
inline uint32_t ttt(const uint8_t* b) { return be32(b, kTargetTransferTag); }
inline void set_ttt(uint8_t* b, uint32_t v) { set_be32(b, kTargetTransferTag, v); }
inline uint32_t stat_sn(const uint8_t* b) { return be32(b, kWord24); }
// SCSI Response: the SNACK Tag, 0 where no SNACK was served.
inline void set_snack_tag(uint8_t* b, uint32_t v) { set_be32(b, kWord20, v); }

// Task Management Function Request: Function, and the task it names.
inline uint8_t tmf_function(const uint8_t* b) { return b[kFlags] & 0x7F; }
inline uint32_t ref_task_tag(const uint8_t* b) { return be32(b, kRefTaskTag); }
inline uint32_t ref_cmd_sn(const uint8_t* b) { return be32(b, kRefCmdSn); }

// Data-In, Data-Out, R2T and SCSI Response: sequence numbers, offset and counts.
inline uint32_t data_sn(const uint8_t* b) { return be32(b, kDataSn); }
inline void set_data_sn(uint8_t* b, uint32_t v) { set_be32(b, kDataSn, v); }
inline void set_r2t_sn(uint8_t* b, uint32_t v) { set_be32(b, kDataSn, v); }
inline void set_exp_data_sn(uint8_t* b, uint32_t v) { set_be32(b, kDataSn, v); }
inline void set_buffer_offset(uint8_t* b, uint32_t v) { set_be32(b, kBufferOffset, v); }
inline void set_bidi_residual_count(uint8_t* b, uint32_t v) { set_be32(b, kBidiResidualCount, v); }
inline void set_residual_count(uint8_t* b, uint32_t v) { set_be32(b, kResidualCount, v); }
inline void set_desired_length(uint8_t* b, uint32_t v) { set_be32(b, kDesiredLength, v); }
inline uint8_t r2ts_sent(const uint8_t* b) { return b[kR2tsSent]; }
inline void count_r2t_sent(uint8_t* b) { b[kR2tsSent]++; }
inline void set_r2ts_sent(uint8_t* b, uint8_t count) { b[kR2tsSent] = count; }

// Asynchronous Message: AsyncEvent and its parameters.
inline void set_async_event(uint8_t* b, uint8_t v) { b[kAsyncEvent] = v; }
inline void set_async_parameter2(uint8_t* b, uint16_t v) { set_be16(b, kAsyncParameter2, v); }
inline void set_async_parameter3(uint8_t* b, uint16_t v) { set_be16(b, kAsyncParameter3, v); }

// Logout Response: seconds the session's state is kept for a reconnection.
inline void set_time2retain(uint8_t* b, uint16_t seconds) { set_be16(b, kTime2Retain, seconds); }

// Login: current and next stage, transit, TSIH.
inline int login_csg(const uint8_t* b) { return (b[kFlags] >> 2) & 3; }
inline int login_nsg(const uint8_t* b) { return b[kFlags] & 3; }
inline bool login_transit(const uint8_t* b) { return (b[kFlags] & kLoginTransit) != 0; }
inline uint16_t tsih(const uint8_t* b) { return be16(b, kTsih); }
inline void set_tsih(uint8_t* b, uint16_t v) { set_be16(b, kTsih, v); }

// What the initiator side builds and reads: the request's own numbers, the
// response's window and the fields of the PDUs answering a command.
inline constexpr int kCid = 20;              // Login and Logout Request: CID (16 bits)

// Byte 0 as sent: opcode with the I and reserved bits (a response carries none).
inline uint8_t opcode_byte(const uint8_t* b) { return b[kOpcode]; }
inline bool final_bit(const uint8_t* b) { return (b[kFlags] & kFinal) != 0; }
inline void set_cmd_sn(uint8_t* b, uint32_t v) { set_be32(b, kWord24, v); }
inline void set_exp_stat_sn(uint8_t* b, uint32_t v) { set_be32(b, kWord28, v); }
inline uint32_t exp_cmd_sn(const uint8_t* b) { return be32(b, kWord28); }
inline uint32_t max_cmd_sn(const uint8_t* b) { return be32(b, kWord32); }
inline void set_expected_length(uint8_t* b, uint32_t v) { set_be32(b, kWord20, v); }
inline void set_cdb(uint8_t* b, const uint8_t* cdb) { std::memcpy(b + kCdb, cdb, kCdbLength); }
inline void set_lun_bytes(uint8_t* b, const uint8_t* lun) { std::memcpy(b + kLun, lun, kLunLength); }
inline const uint8_t* lun_bytes(const uint8_t* b) { return b + kLun; }
inline void set_isid(uint8_t* b, const uint8_t* isid) { std::memcpy(b + kIsid, isid, kIsidLength); }
inline void set_cid(uint8_t* b, uint16_t v) { set_be16(b, kCid, v); }
inline uint8_t login_status_class(const uint8_t* b) { return b[kLoginStatusClass]; }
inline uint8_t login_status_detail(const uint8_t* b) { return b[kLoginStatusDetail]; }
// Status-Class and Status-Detail as one 16-bit value.
inline uint16_t login_status(const uint8_t* b) { return be16(b, kLoginStatusClass); }
inline uint8_t response(const uint8_t* b) { return b[kResponse]; }
inline uint8_t scsi_status(const uint8_t* b) { return b[kScsiStatus]; }
inline bool status_present(const uint8_t* b) { return (b[kFlags] & kStatusPresent) != 0; }
inline bool residual_underflow(const uint8_t* b) { return (b[kFlags] & kResidualUnderflow) != 0; }
inline uint32_t residual_count(const uint8_t* b) { return be32(b, kResidualCount); }
// The bytes a status leaves untransferred: the residual count under U, else 0.
inline uint32_t underflow_residual(const uint8_t* b) { return residual_underflow(b) ? residual_count(b) : 0; }
inline uint32_t buffer_offset(const uint8_t* b) { return be32(b, kBufferOffset); }
inline uint32_t desired_length(const uint8_t* b) { return be32(b, kDesiredLength); }
// LUN in single-level form: peripheral addressing below 256, flat above.
inline void set_lun(uint8_t* b, uint32_t lun) {
    if (lun >= 256) b[kLun] = static_cast<uint8_t>(0x40 | ((lun >> 8) & 0x3F));
    b[kLun + 1] = static_cast<uint8_t>(lun);
}

}  // namespace bhs
