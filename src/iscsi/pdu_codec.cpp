// PDU records, their allocation hooks, and the wire codec with digests.
#include "iscsi/pdu.h"

#include "platform/pal.h"
#include "platform/crc32c.h"

#include <cstring>

namespace {

// owns_data: 0 borrowed; otherwise who allocated the block. A PDU made
// before the server installed its pools (a partner login at start-up) gives
// its block back to the system, not to a pool that hands out only blocks of
// its own size.
constexpr int32_t kOwnsHookData = 1;
constexpr int32_t kOwnsDefaultData = 2;

void* defaultRecordAlloc(int size) { return PAL_Alloc(static_cast<size_t>(size)); }
// alloc_pdu compares the hook with this function's address to mark a block as kOwnsDefaultData, so
// its memory must stay the kind that _pdu_data_free_default releases.
void* defaultDataAlloc(int size) { return PAL_VirtualAlloc(static_cast<size_t>(size)); }
void defaultRecordFree(void* record) { PAL_Free(record); }

// Rounds up to a multiple of four: 5 gives 8, while 0 and 8 stay unchanged.
uint32_t padded(uint32_t length) { return (length + 3u) & ~3u; }

// Digests are stored low byte first, unlike the big-endian header fields.
void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLe32(const uint8_t* p) {
    // Only the top byte needs the cast: shifted left by 24 as an int it could reach the sign bit,
    // while the other shifts fit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Bytes 5 to 7 hold the length, high byte first, so 00 20 00 is 8192. Byte 4 next to them counts
// additional header segments in four-byte words and is not part of it.
uint32_t dataLengthOf(const uint8_t* bhs) { return (bhs[5] << 16) | (bhs[6] << 8) | bhs[7]; }

int setStatus(int* status, int value) {
    if (status != nullptr) *status = value;
    return value;
}

// Data digest over a segment and its zero padding, without copying it.
uint32_t dataDigest(const uint8_t* data, uint32_t length) {
    // The pad bytes are taken from here, not from the received buffer. At most three are needed,
    // and the second crc32c call continues from the value left in crc.
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    uint32_t crc = 0;
    crc32c(data, length, CRC32C_START, &crc);
    return crc32c(zeros, padded(length) - length, 0, &crc);
}

}  // namespace

void* (*pdu_alloc_hook)(int size) = defaultRecordAlloc;
void* (*pdu_data_alloc_hook)(int size) = defaultDataAlloc;
void (*pdu_free_hook)(void* record) = defaultRecordFree;
// The data allocation and free hooks belong together: free_pdu hands this one the blocks that a
// replaced allocation hook supplied.
void (*pdu_data_free_hook)(void* data, int capacity) = _pdu_data_free_default;

void _pdu_data_free_default(void* data, int) { PAL_VirtualFree(data); }

uint32_t pdu_get_be32(const uint8_t* p) {
    // The cast keeps a first byte of 0x80 or more out of the sign bit of an int.
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void pdu_set_be32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

uint32_t pdu_data_length(const iscsi_pdu_incore* pdu) { return dataLengthOf(pdu->bhs); }

// Stores the low 24 bits only and changes neither byte 4 nor data_capacity; pdu_to_buffer later
// checks the length against that capacity.
void pdu_set_data_length(iscsi_pdu_incore* pdu, uint32_t length) {
    pdu->bhs[5] = static_cast<uint8_t>(length >> 16);
    pdu->bhs[6] = static_cast<uint8_t>(length >> 8);
    pdu->bhs[7] = static_cast<uint8_t>(length);
}

uint32_t iscsi_digest(const void* data, size_t length) {
    return crc32c(data, length, CRC32C_START, nullptr);
}

// The caller owns the record and releases it with free_pdu. With allocateData 0 the data pointer
// stays null for the caller to set, and the block counts as borrowed.
iscsi_pdu_incore* alloc_pdu(int ahsLength, int dataLength, int allocateData) {
    if (ahsLength < 0 || dataLength < 0) return nullptr;
    // The server may install its pools while a partner initiator already
    // allocates: the hooks are read atomically.
    void (*const recordFree)(void*) = __atomic_load_n(&pdu_free_hook, __ATOMIC_ACQUIRE);
    auto* pdu = static_cast<iscsi_pdu_incore*>(
        __atomic_load_n(&pdu_alloc_hook, __ATOMIC_ACQUIRE)(sizeof(iscsi_pdu_incore)));
    if (pdu == nullptr) return nullptr;
    // A pool may hand back a used record. Zeroing gives the null next and data pointers that
    // free_pdu and pdu_to_buffer test.
    memset(pdu, 0, sizeof *pdu);
    if (ahsLength > 0) {
        pdu->ahs = static_cast<uint8_t*>(PAL_Alloc(static_cast<size_t>(ahsLength)));
        if (pdu->ahs == nullptr) {
            recordFree(pdu);
            return nullptr;
        }
        memset(pdu->ahs, 0, static_cast<size_t>(ahsLength));
        pdu->ahs_length = ahsLength;
    }
    pdu->data_capacity = static_cast<uint32_t>(dataLength);
    // The hook is read once, and the same pointer both allocates the block and decides owns_data
    // below. With two reads, a pool installed in between could leave the block marked with the
    // wrong owner.
    void* (*const dataAlloc)(int) = __atomic_load_n(&pdu_data_alloc_hook, __ATOMIC_ACQUIRE);
    if (dataLength > 0 && allocateData) {
        pdu->data = static_cast<uint8_t*>(dataAlloc(dataLength));
        if (pdu->data == nullptr) {
            PAL_Free(pdu->ahs);
            recordFree(pdu);
            return nullptr;
        }
    }
    pdu->owns_data = !allocateData ? 0 : dataAlloc == defaultDataAlloc ? kOwnsDefaultData : kOwnsHookData;
    return pdu;
}

// Releases the whole chain, so a single PDU must be unlinked first if the ones after it are still
// needed.
void free_pdu(iscsi_pdu_incore* chain) {
    while (chain != nullptr) {
        // Read before the record is released, since the record must not be touched afterwards.
        iscsi_pdu_incore* next = chain->next;
        if (chain->ahs_length != 0) PAL_Free(chain->ahs);
        if (chain->data_capacity != 0 && chain->owns_data && chain->data != nullptr) {
            // Default blocks bypass the hook even when a pool has been installed since they were
            // allocated.
            if (chain->owns_data == kOwnsDefaultData)
                _pdu_data_free_default(chain->data, static_cast<int>(chain->data_capacity));
            else
                __atomic_load_n(&pdu_data_free_hook, __ATOMIC_ACQUIRE)(chain->data, static_cast<int>(chain->data_capacity));
        }
        __atomic_load_n(&pdu_free_hook, __ATOMIC_ACQUIRE)(chain);
        chain = next;
    }
}

iscsi_pdu_incore* get_last_pdu(iscsi_pdu_incore* chain) {
    if (chain == nullptr) return nullptr;
    while (chain->next != nullptr) chain = chain->next;
    return chain;
}

// Reads nothing beyond byte 7. With one additional header word, 5 data bytes and both digests the
// sum is 48 + 4 + 8 + 4 + 4 = 68.
uint64_t pdu_wire_length(const uint8_t* bhs, int digestFlags) {
    uint64_t ahs = 4ull * bhs[4];
    uint64_t data = dataLengthOf(bhs);
    uint64_t total = ISCSI_BHS_SIZE + ahs + ((data + 3) & ~3ull);
    if (digestFlags & ISCSI_DIGEST_HEADER) total += 4;
    // An empty data segment carries no digest; the parser and pdu_to_buffer use the same
    // condition, and the three must agree.
    if ((digestFlags & ISCSI_DIGEST_DATA) && data != 0) total += 4;
    return total;
}

iscsi_pdu_incore* buffer_to_pdu_ex(const uint8_t* buffer, size_t length, int digestFlags,
                                   int copyData, uint32_t maxData, int* status) {
    setStatus(status, ISCSI_PARSE_OK);
    // The 48-byte test has to come first, because pdu_wire_length reads the header. Once the full
    // length fits, the later reads stay inside the buffer.
    if (buffer == nullptr || length < ISCSI_BHS_SIZE || pdu_wire_length(buffer, digestFlags) > length) {
        setStatus(status, ISCSI_PARSE_TRUNCATED);
        return nullptr;
    }
    const uint32_t ahs = 4u * buffer[4];
    const uint32_t dataLength = dataLengthOf(buffer);
    // Refused before any digest work or allocation is spent on the segment.
    if (maxData != 0 && dataLength > maxData) {
        setStatus(status, ISCSI_PARSE_TOO_LONG);
        return nullptr;
    }
    const uint8_t* p = buffer + ISCSI_BHS_SIZE + ahs;
    uint32_t headerDigest = 0;
    if (digestFlags & ISCSI_DIGEST_HEADER) {
        headerDigest = getLe32(p);
        // The digest covers the basic and additional headers, but not its own four bytes.
        if (headerDigest != iscsi_digest(buffer, ISCSI_BHS_SIZE + ahs)) {
            setStatus(status, ISCSI_PARSE_HEADER_DIGEST);
            return nullptr;
        }
        p += 4;
    }
    const uint8_t* data = p;
    uint32_t receivedDataDigest = 0;
    if ((digestFlags & ISCSI_DIGEST_DATA) && dataLength != 0) {
        // The digest follows the padding, so with 5 data bytes it starts at data + 8.
        receivedDataDigest = getLe32(data + padded(dataLength));
        if (receivedDataDigest != dataDigest(data, dataLength)) {
            setStatus(status, ISCSI_PARSE_DATA_DIGEST);
            return nullptr;
        }
    }
    // Both casts are lossless: the additional header is at most 1020 bytes and the data length has
    // 24 bits.
    iscsi_pdu_incore* pdu = alloc_pdu(static_cast<int>(ahs), static_cast<int>(dataLength), copyData);
    if (pdu == nullptr) {
        setStatus(status, ISCSI_PARSE_NO_MEMORY);
        return nullptr;
    }
    memcpy(pdu->bhs, buffer, ISCSI_BHS_SIZE);
    if (ahs != 0) memcpy(pdu->ahs, buffer + ISCSI_BHS_SIZE, ahs);
    pdu->header_digest = headerDigest;
    pdu->data_digest = receivedDataDigest;
    if (dataLength != 0) {
        // Without a copy the PDU points into the caller's buffer, which must outlive it; free_pdu
        // leaves that memory alone because owns_data is 0.
        if (copyData)
            memcpy(pdu->data, data, dataLength);
        else
            pdu->data = const_cast<uint8_t*>(data);
    }
    return pdu;
}

iscsi_pdu_incore* buffer_to_pdu(const uint8_t* buffer, int digestFlags, int copyData) {
    if (buffer == nullptr) return nullptr;
    // The length comes from the header itself, so the truncation test cannot catch a short buffer
    // here; the caller must hold the complete PDU.
    size_t length = static_cast<size_t>(pdu_wire_length(buffer, digestFlags));
    return buffer_to_pdu_ex(buffer, length, digestFlags, copyData, 0, nullptr);
}

int pdu_to_buffer(const iscsi_pdu_incore* pdu, uint8_t* buffer, int* size, int digestFlags) {
    if (pdu == nullptr || size == nullptr) return -1;
    // The record's ahs_length counts here, not header byte 4. The test below limits it to 1020,
    // which is 255 words, the most that byte can express; a negative length turns into a huge one
    // and is refused too.
    const uint32_t ahs = static_cast<uint32_t>(pdu->ahs_length);
    const uint32_t d = pdu_data_length(pdu);
    uint64_t needed = ISCSI_BHS_SIZE + ahs + padded(d);
    if (digestFlags & ISCSI_DIGEST_HEADER) needed += 4;
    if ((digestFlags & ISCSI_DIGEST_DATA) && d != 0) needed += 4;
    // A record whose length field promises more data than its buffer holds
    // would read past that buffer (capacity 0: a borrowed buffer of unknown size).
    if ((ahs & 3u) != 0 || ahs > 1020) return -1;
    if (d != 0 && (pdu->data == nullptr || (pdu->data_capacity != 0 && d > pdu->data_capacity)))
        return -1;
    // A null buffer serves as a size query: the call returns -1 but stores the needed bytes in
    // *size. The earlier failures leave *size unchanged.
    if (buffer == nullptr || static_cast<uint64_t>(*size) < needed) {
        *size = static_cast<int>(needed);
        return -1;
    }
    uint8_t* p = buffer;
    memcpy(p, pdu->bhs, ISCSI_BHS_SIZE);
    // Rewritten from ahs_length so the header matches the bytes that follow. This must precede the
    // header digest, which is computed over the output buffer.
    p[4] = static_cast<uint8_t>(ahs / 4);
    p += ISCSI_BHS_SIZE;
    if (ahs != 0) {
        memcpy(p, pdu->ahs, ahs);
        p += ahs;
    }
    if (digestFlags & ISCSI_DIGEST_HEADER) {
        putLe32(p, iscsi_digest(buffer, ISCSI_BHS_SIZE + ahs));
        p += 4;
    }
    if (d != 0) {
        memcpy(p, pdu->data, d);
        // The padding must be zeroed before the digest below, which covers it.
        memset(p + d, 0, padded(d) - d);
        if (digestFlags & ISCSI_DIGEST_DATA) putLe32(p + padded(d), iscsi_digest(p, padded(d)));
        p += padded(d);
        if (digestFlags & ISCSI_DIGEST_DATA) p += 4;
    }
    *size = static_cast<int>(needed);
    return static_cast<int>(needed);
}
