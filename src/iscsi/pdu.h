// One iSCSI PDU in memory, its wire layout, and the conversions between the
// two. Multi-byte header fields stay in network byte order in the record.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int ISCSI_BHS_SIZE = 48;
// DataSegmentLength is a 24-bit field; nothing larger can be framed.
inline constexpr uint32_t ISCSI_MAX_DATA_SEGMENT = 0xFFFFFF;

// Digest flag bits handed to the codec.
enum : int { ISCSI_DIGEST_HEADER = 1, ISCSI_DIGEST_DATA = 2 };

// Results of the checked parse.
enum : int {
    ISCSI_PARSE_OK = 0,
    ISCSI_PARSE_NO_MEMORY = -1,
    ISCSI_PARSE_HEADER_DIGEST = -2,  // RFC 7143: drop the connection
    ISCSI_PARSE_DATA_DIGEST = -3,    // RFC 7143: reject the PDU and recover
    ISCSI_PARSE_TRUNCATED = -4,      // the buffer holds less than the header announces
    ISCSI_PARSE_TOO_LONG = -5,       // data segment above the caller's limit
};

// Opcodes as sent in byte 0 (I bit included for the initiator's requests).
enum : uint8_t {
    ISCSI_OP_NOP_OUT = 0x00,
    ISCSI_OP_SCSI_CMD = 0x01,
    ISCSI_OP_TASK_MGMT = 0x02,
    ISCSI_OP_LOGIN = 0x03,
    ISCSI_OP_TEXT = 0x04,
    ISCSI_OP_DATA_OUT = 0x05,
    ISCSI_OP_LOGOUT = 0x06,
    ISCSI_OP_SNACK = 0x10,
    ISCSI_OP_NOP_IN = 0x20,
    ISCSI_OP_SCSI_RSP = 0x21,
    ISCSI_OP_TASK_MGMT_RSP = 0x22,
    ISCSI_OP_LOGIN_RSP = 0x23,
    ISCSI_OP_TEXT_RSP = 0x24,
    ISCSI_OP_DATA_IN = 0x25,
    ISCSI_OP_LOGOUT_RSP = 0x26,
    ISCSI_OP_R2T = 0x31,
    ISCSI_OP_ASYNC = 0x32,
    ISCSI_OP_REJECT = 0x3F,
    ISCSI_OP_IMMEDIATE = 0x40,
    ISCSI_OP_MASK = 0x3F,
};

struct iscsi_pdu_incore {
    iscsi_pdu_incore* next;
    uint8_t bhs[ISCSI_BHS_SIZE];
    int32_t ahs_length;
    uint8_t* ahs;
    uint32_t header_digest;
    uint32_t data_capacity;
    uint8_t* data;
    uint32_t data_digest;
    int32_t owns_data;
};
static_assert(sizeof(iscsi_pdu_incore) == 96);
static_assert(offsetof(iscsi_pdu_incore, bhs) == 8);
static_assert(offsetof(iscsi_pdu_incore, data) == 80);

// Allocation hooks; the server points them at its pools before traffic starts.
extern void* (*pdu_alloc_hook)(int size);
extern void* (*pdu_data_alloc_hook)(int size);
extern void (*pdu_free_hook)(void* record);
extern void (*pdu_data_free_hook)(void* data, int capacity);
void _pdu_data_free_default(void* data, int capacity);

iscsi_pdu_incore* alloc_pdu(int ahsLength, int dataLength, int allocateData);
void free_pdu(iscsi_pdu_incore* chain);
iscsi_pdu_incore* get_last_pdu(iscsi_pdu_incore* chain);

// Big-endian field access inside a BHS.
uint32_t pdu_get_be32(const uint8_t* p);
void pdu_set_be32(uint8_t* p, uint32_t value);
uint32_t pdu_data_length(const iscsi_pdu_incore* pdu);
void pdu_set_data_length(iscsi_pdu_incore* pdu, uint32_t length);

// Bytes a PDU takes on the wire, from its first 8 header bytes. 64-bit so
// that a hostile header cannot wrap the sum.
uint64_t pdu_wire_length(const uint8_t* bhs, int digestFlags);

// CRC-32C as iSCSI digests use it (inverted start and result).
uint32_t iscsi_digest(const void* data, size_t length);

// Parses one whole PDU. Negotiated digests are verified; a mismatch gives
// NULL with *status set to the kind of error. length bounds every read;
// maxData refuses larger data segments (0: no limit beyond the 24-bit field).
iscsi_pdu_incore* buffer_to_pdu_ex(const uint8_t* buffer, size_t length, int digestFlags,
                                   int copyData, uint32_t maxData, int* status);
// The same without a length: the caller framed exactly one PDU.
iscsi_pdu_incore* buffer_to_pdu(const uint8_t* buffer, int digestFlags, int copyData);
int pdu_to_buffer(const iscsi_pdu_incore* pdu, uint8_t* buffer, int* size, int digestFlags);
