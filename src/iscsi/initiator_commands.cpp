// Ready-made SCSI commands over iscsi_scsi_command: block reads and writes,
// INQUIRY, READ CAPACITY, REPORT LUNS and the vendor commands between
// partner servers. The LUN travels in the command PDU's LUN field; CDB
// byte 1 keeps the bits SPC gives it (protection, service action).
#include "iscsi/initiator.h"

#include <cstring>

namespace {

// Builds SCSI command blocks and runs them on a session through iscsi_scsi_command. A public call
// fills a zeroed Cdb and passes it to readInto or writeFrom, with a byte length that is either
// fixed by the command or worked out from the block count. The outcome is the return code, and
// some calls also report the bytes moved through an optional done counter. Nothing is kept here
// between calls; connection and sequence state belong to the session.
constexpr uint8_t kRead10 = 0x28, kRead16 = 0x88, kWrite10 = 0x2A, kWrite16 = 0x8A;
constexpr uint8_t kInquiry = 0x12, kReadCapacity10 = 0x25, kServiceActionIn16 = 0x9E, kReportLuns = 0xA0;
constexpr uint8_t kReadCapacity16Action = 0x10;
constexpr uint8_t kDeviceIdentificationPage = 0x83;
constexpr uint8_t kSyncState = 0xF0, kSyncDeviceParam = 0xF2, kSyncPrKey = 0xF3, kSyncPrKeyRequest = 0xF4,
                  kVerify16 = 0xF5;

constexpr uint32_t kInquiryLength = 96;
constexpr uint32_t kHardSerialLength = 16;
constexpr uint32_t kReportLunsLength = 16;
constexpr uint32_t kDigestLength = 20;
constexpr uint32_t kDeviceParamLength = 16;
// The reservation state block: header, then 536-byte registrations and
// 540-byte reservations, and three bytes more.
constexpr uint64_t kPrKeyHeader = 27, kPrKeyRegistration = 536, kPrKeyReservation = 540;
// Bounds a length computed from counts inside the caller's block. At 16,777,216 bytes it also
// keeps the later cast to 32 bits lossless.
constexpr uint64_t kPrKeyMaxLength = 16u << 20;

// Sixteen zeroed bytes whatever the opcode's own length, so a field that a builder does not set
// goes out as zero. The writers store big-endian and do not check the position: be64 needs it to
// be 8 or lower. For example, be32(2, 0x12345678) puts 12 34 56 78 into bytes 2 to 5.
struct Cdb {
    uint8_t bytes[16] = {};
    explicit Cdb(uint8_t opcode) { bytes[0] = opcode; }
    void be16(int at, uint16_t v) {
        bytes[at] = static_cast<uint8_t>(v >> 8);
        bytes[at + 1] = static_cast<uint8_t>(v);
    }
    void be32(int at, uint32_t v) {
        be16(at, static_cast<uint16_t>(v >> 16));
        be16(at + 2, static_cast<uint16_t>(v));
    }
    void be64(int at, uint64_t v) {
        be32(at, static_cast<uint32_t>(v >> 32));
        be32(at + 4, static_cast<uint32_t>(v));
    }
};

uint32_t loadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
uint64_t loadBe64(const uint8_t* p) { return static_cast<uint64_t>(loadBe32(p)) << 32 | loadBe32(p + 4); }
// Little-endian, unlike the two loaders above, for the counts in the reservation state block:
// bytes 02 01 00 00 give 258.
uint32_t loadLe32(const uint8_t* p) {
    return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of a block count; false when it does not fit one command.
bool blockBytes(uint64_t blocks, uint32_t* bytes) {
    // Multiplied in 64 bits, so a product beyond 32 bits is detected rather than wrapped. On false
    // the output keeps its old value.
    const uint64_t total = blocks * ISCSI_INITIATOR_BLOCK_SIZE;
    if (total > 0xFFFFFFFFull) return false;
    *bytes = static_cast<uint32_t>(total);
    return true;
}

int readInto(iscsi_session* session, uint32_t lun, const Cdb& cdb, void* buffer, uint32_t length,
             uint32_t* done) {
    // The capacity is passed by address, so a local copy is used and its final value dropped;
    // callers learn the size from moved. The counter is written on failure as well.
    uint32_t got = length;
    uint32_t moved = 0;
    int rc = iscsi_scsi_command(session, lun, cdb.bytes, nullptr, 0, buffer, &got, &moved);
    if (done != nullptr) *done = moved;
    return rc;
}

int writeFrom(iscsi_session* session, uint32_t lun, const Cdb& cdb, const void* data, uint32_t length,
              uint32_t* done) {
    uint32_t moved = 0;
    int rc = iscsi_scsi_command(session, lun, cdb.bytes, data, length, nullptr, nullptr, &moved);
    if (done != nullptr) *done = moved;
    return rc;
}

Cdb blockCdb16(uint8_t opcode, uint64_t lba, uint32_t blocks) {
    Cdb cdb(opcode);
    // The address fills bytes 2 to 9 and the count bytes 10 to 13, as in READ(16) and WRITE(16);
    // the vendor block commands reuse this layout.
    cdb.be64(2, lba);
    cdb.be32(10, blocks);
    return cdb;
}

Cdb blockCdb10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    Cdb cdb(opcode);
    // The address fills bytes 2 to 5 and the count bytes 7 and 8; byte 6 between them stays zero.
    cdb.be32(2, lba);
    cdb.be16(7, blocks);
    return cdb;
}

}  // namespace

int iscsi_scsi_read10(iscsi_session* session, uint32_t lun, void* buffer, uint32_t lba, uint16_t blocks,
                      uint32_t* done) {
    uint32_t bytes = 0;
    // The result needs no check: a 16-bit count times any block size up to 65,537 bytes still fits
    // 32 bits.
    blockBytes(blocks, &bytes);
    return readInto(session, lun, blockCdb10(kRead10, lba, blocks), buffer, bytes, done);
}

// Splits a read that exceeds the 16-bit count of READ(10) into passes: 70,000 blocks go out as
// 65,535 and then 4,465. Zero blocks return 0 without sending a command. After an error the
// earlier passes are already in the buffer, but the caller is not told how many.
int iscsi_scsi_read10_ex(iscsi_session* session, uint32_t lun, void* buffer, uint32_t lba, uint32_t blocks) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t read = 0;
    while (read < blocks) {
        const uint32_t remaining = blocks - read;
        const uint16_t pass = static_cast<uint16_t>(remaining > 0xFFFF ? 0xFFFF : remaining);
        uint32_t done = 0;
        int rc = iscsi_scsi_read10(session, lun, at + static_cast<uint64_t>(read) * ISCSI_INITIATOR_BLOCK_SIZE,
                                   lba + read, pass, &done);
        if (rc != 0) return rc;
        // A pass without a whole block would never finish.
        if (done < ISCSI_INITIATOR_BLOCK_SIZE) return -1;
        // Advances by whole blocks actually received, so after a short pass the next one starts at
        // the first incomplete block and overwrites its partial bytes.
        read += done / ISCSI_INITIATOR_BLOCK_SIZE;
    }
    return 0;
}

int iscsi_scsi_read16(iscsi_session* session, uint32_t lun, void* buffer, uint64_t lba, uint32_t blocks,
                      uint32_t* done) {
    uint32_t bytes = 0;
    if (!blockBytes(blocks, &bytes)) return -1;
    return readInto(session, lun, blockCdb16(kRead16, lba, blocks), buffer, bytes, done);
}

int iscsi_scsi_write10(iscsi_session* session, uint32_t lun, const void* data, uint32_t lba, uint16_t blocks,
                       uint32_t* done) {
    uint32_t bytes = 0;
    blockBytes(blocks, &bytes);
    return writeFrom(session, lun, blockCdb10(kWrite10, lba, blocks), data, bytes, done);
}

int iscsi_scsi_write16(iscsi_session* session, uint32_t lun, const void* data, uint64_t lba, uint32_t blocks,
                       uint32_t* done) {
    uint32_t bytes = 0;
    if (!blockBytes(blocks, &bytes)) return -1;
    return writeFrom(session, lun, blockCdb16(kWrite16, lba, blocks), data, bytes, done);
}

int iscsi_scsi_reportlun(iscsi_session* session, uint8_t* buffer16) {
    // The allocation length lives in bytes 6-9 of REPORT LUNS.
    Cdb cdb(kReportLuns);
    // Sixteen bytes hold the 8-byte list header and one 8-byte LUN entry, so the buffer must have
    // room for that much.
    cdb.be32(6, kReportLunsLength);
    return readInto(session, 0, cdb, buffer16, kReportLunsLength, nullptr);
}

int iscsi_scsi_inquiry(iscsi_session* session, uint32_t lun, _INQUIRYDATA* inquiry) {
    if (inquiry == nullptr) return -1;
    Cdb cdb(kInquiry);
    cdb.bytes[4] = kInquiryLength;
    // The reply lands in a zeroed local first: a short answer leaves zeros at the end, and a
    // failed command leaves the caller's structure untouched.
    uint8_t answer[kInquiryLength] = {};
    int rc = readInto(session, lun, cdb, answer, sizeof answer, nullptr);
    if (rc == 0) memcpy(inquiry, answer, sizeof answer);
    return rc;
}

int iscsi_scsi_inquiry_hardserial(iscsi_session* session, uint32_t lun, uint8_t serial[8]) {
    Cdb cdb(kInquiry);
    cdb.bytes[1] = 0x01;  // EVPD
    cdb.bytes[2] = kDeviceIdentificationPage;
    cdb.bytes[4] = kHardSerialLength;
    uint8_t answer[kHardSerialLength] = {};
    uint32_t done = 0;
    int rc = readInto(session, lun, cdb, answer, sizeof answer, &done);
    if (rc != 0) return rc;
    // A short page is refused because the copy below needs bytes 8 to 15: the 4-byte page header
    // and the 4-byte descriptor header come before the identifier.
    if (done < kHardSerialLength) return -1;
    memcpy(serial, answer + 8, 8);
    return 0;
}

int iscsi_scsi_read_caps(iscsi_session* session, uint32_t lun, uint32_t* lastLba, uint32_t* blockLength) {
    uint8_t answer[8] = {};
    uint32_t done = 0;
    int rc = readInto(session, lun, Cdb(kReadCapacity10), answer, sizeof answer, &done);
    if (rc != 0) return rc;
    if (done < sizeof answer) return -1;
    // The device reports its last address, not a count: 00 00 0F FF is 4095, which means 4096
    // blocks. Either output may be null.
    if (lastLba != nullptr) *lastLba = loadBe32(answer);
    if (blockLength != nullptr) *blockLength = loadBe32(answer + 4);
    return 0;
}

int iscsi_scsi_read_caps16(iscsi_session* session, uint32_t lun, uint64_t* lastLba, uint32_t* blockLength) {
    Cdb cdb(kServiceActionIn16);
    cdb.bytes[1] = kReadCapacity16Action;
    // The allocation length occupies bytes 10 to 13, so 12 fits in the lowest one. It covers the
    // 8-byte last address and the 4-byte block length.
    cdb.bytes[13] = 12;
    uint8_t answer[12] = {};
    uint32_t done = 0;
    int rc = readInto(session, lun, cdb, answer, sizeof answer, &done);
    if (rc != 0) return rc;
    if (done < sizeof answer) return -1;
    if (lastLba != nullptr) *lastLba = loadBe64(answer);
    if (blockLength != nullptr) *blockLength = loadBe32(answer + 8);
    return 0;
}

int iscsi_scsi_sync_check_state(iscsi_session* session, uint32_t lun, uint8_t buffer4[4]) {
    return readInto(session, lun, Cdb(kSyncState), buffer4, 4, nullptr);
}

int iscsi_scsi_sync_device_param(iscsi_session* session, uint32_t lun, const void* block16) {
    if (block16 == nullptr) return -1;
    return writeFrom(session, lun, Cdb(kSyncDeviceParam), block16, kDeviceParamLength, nullptr);
}

int iscsi_scsi_sync_pr_key(iscsi_session* session, uint32_t lun, const void* block) {
    if (block == nullptr) return -1;
    const auto* bytes = static_cast<const uint8_t*>(block);
    // The counts sit at offsets 16 and 20, so the block must be readable at least that far. Two
    // registrations and one reservation give 27 + 1072 + 540 = 1639 bytes. The constants are
    // 64-bit, so even the largest counts cannot wrap before the limit is checked.
    const uint64_t length = kPrKeyHeader + kPrKeyRegistration * loadLe32(bytes + 16) +
                            kPrKeyReservation * loadLe32(bytes + 20);
    if (length > kPrKeyMaxLength) return -1;
    return writeFrom(session, lun, Cdb(kSyncPrKey), block, static_cast<uint32_t>(length), nullptr);
}

int iscsi_scsi_sync_pr_key_request(iscsi_session* session, uint32_t lun, void* buffer, uint32_t* length) {
    // The length is capacity on entry and bytes received on return. A rejected argument leaves it
    // unchanged, while a failed command sets it to 0.
    if (buffer == nullptr || length == nullptr || *length == 0 || *length > 0x7FFFFFFFu) return -1;
    uint32_t done = 0;
    int rc = readInto(session, lun, Cdb(kSyncPrKeyRequest), buffer, *length, &done);
    *length = rc == 0 ? done : 0;
    return rc;
}

int iscsi_scsi_verify16(iscsi_session* session, uint32_t lun, void* digest20, uint64_t lba, uint32_t blocks,
                        uint32_t* done) {
    // The transfer is 20 bytes however many blocks are named, so the block count needs no size
    // check and done counts digest bytes.
    return readInto(session, lun, blockCdb16(kVerify16, lba, blocks), digest20, kDigestLength, done);
}

int iscsi_scsi_sync_write16(iscsi_session* session, uint32_t lun, const void* data, uint64_t lba,
                            uint32_t blocks, uint32_t* done) {
    uint32_t bytes = 0;
    // An oversized count is refused before anything is sent, and done is then left unwritten.
    if (!blockBytes(blocks, &bytes)) return -1;
    return writeFrom(session, lun, blockCdb16(kSyncState, lba, blocks), data, bytes, done);
}
