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
inline constexpr int kWord36 = 36;
inline constexpr int kWord40 = 40;
inline constexpr int kCdb = 32;
inline constexpr int kCdbLength = 16;
inline constexpr int kLoginStatusClass = 36;
inline constexpr int kLoginStatusDetail = 37;

// Flag bits of byte 1.
inline constexpr uint8_t kFinal = 0x80;
inline constexpr uint8_t kScsiRead = 0x40;
inline constexpr uint8_t kScsiWrite = 0x20;
inline constexpr uint8_t kLoginTransit = 0x80;
inline constexpr uint8_t kLoginContinue = 0x40;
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
inline bool final_bit(const uint8_t* b) { return (b[kFlags] & kFinal) != 0; }

inline uint32_t itt(const uint8_t* b) { return be32(b, kItt); }
inline uint32_t word20(const uint8_t* b) { return be32(b, kWord20); }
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

// Login: current and next stage, transit, TSIH.
inline int login_csg(const uint8_t* b) { return (b[kFlags] >> 2) & 3; }
inline int login_nsg(const uint8_t* b) { return b[kFlags] & 3; }
inline bool login_transit(const uint8_t* b) { return (b[kFlags] & kLoginTransit) != 0; }
inline uint16_t tsih(const uint8_t* b) { return be16(b, kTsih); }
inline void set_tsih(uint8_t* b, uint16_t v) { set_be16(b, kTsih, v); }

}  // namespace bhs
