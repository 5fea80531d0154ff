// Building, sealing and checking the header of a virtual tape image.
#include "scsi/tape_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// Offsets are worked out in 64 bits and compared with this before they are narrowed to the
// header's ULONG fields, so a large one is refused instead of cut short.
constexpr ULONGLONG kMax32 = 0xFFFFFFFFull;

// Feeds one static zero block to zlib piece by piece, so the map's size never has to be allocated.
// A count of 0 gives 0.
ULONG ZeroBytesCrc(ULONGLONG count)
{
    static const Bytef kZeros[TAPE_REGION_ALIGN] = {};
    uLong crc = crc32(0L, Z_NULL, 0);
    while (count > 0) {
        uInt piece = static_cast<uInt>(std::min<ULONGLONG>(count, sizeof(kZeros)));
        crc = crc32(crc, kZeros, piece);
        count -= piece;
    }
    return static_cast<ULONG>(crc);
}

// The file-mark map takes one byte per block, rounded up: 100000 blocks with the map at 1024 give
// 131072 + 1024 = 132096.
ULONGLONG DefaultRecordMapOffset(ULONGLONG blockCount, ULONGLONG fileMarkMap)
{
    return TapeRoundRegion(blockCount) + fileMarkMap;
}

bool IsAcceptedBlockLength(ULONG length)
{
    // Needed for 0, which the range test below would refuse.
    if (TapeIsVariableLength(length))
        return true;
    return length >= TAPE_BLOCK_UNIT && length <= TAPE_MAX_BLOCK_LENGTH &&
           length % TAPE_BLOCK_UNIT == 0;
}

}  // namespace

ULONGLONG TapeRoundRegion(ULONGLONG x)
{
    // 0 stays 0, 1 becomes 65536 and 65536 stays as it is.
    return (x + TAPE_REGION_ALIGN - 1) / TAPE_REGION_ALIGN * TAPE_REGION_ALIGN;
}

bool TapeBuildHeader(ULONGLONG deviceSize, TAPE_HEADER* header)
{
    // A partial block at the end of deviceSize is dropped.
    ULONGLONG blocks = deviceSize / TAPE_BLOCK_UNIT;
    ULONGLONG recordMap = DefaultRecordMapOffset(blocks, TAPE_FILE_MARK_MAP_OFFSET);
    // Room for 4-byte record lengths, two one-byte maps and one region that covers the header:
    // 100000 blocks give 458752 + 262144 + 65536 = 786432.
    ULONGLONG data = TapeRoundRegion(4 * blocks) + 2 * TapeRoundRegion(blocks) + TAPE_REGION_ALIGN;
    if (blocks > kMax32 || recordMap > kMax32 || data > kMax32)
        return false;
    // Reached only after the range check, so a refused size leaves the caller's header untouched.
    // BlockLength stays 0, meaning variable records.
    memset(header, 0, sizeof(*header));
    memcpy(header->TapeSignature, "Morvanto", 8);
    memcpy(header->TapeVersion, "1.0", 4);
    header->FileMarkMapOffset = TAPE_FILE_MARK_MAP_OFFSET;
    header->BlockCount = static_cast<ULONG>(blocks);
    header->RecordMapOffset = static_cast<ULONG>(recordMap);
    header->DataOffset = static_cast<ULONG>(data);
    header->MapCrc = ZeroBytesCrc(TapeRoundRegion(blocks));
    memcpy(header->TapeMark, "QZ", 2);
    // Must come last, since the CRC covers every field set above.
    TapeSealHeader(header);
    return true;
}

ULONG TapeHeaderCrc(const TAPE_HEADER& header)
{
    // The stored CRC cannot cover itself, so it is zeroed in a copy and the caller's header stays
    // unchanged.
    TAPE_HEADER copy = header;
    copy.HeaderCrc = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<ULONG>(crc32(crc, reinterpret_cast<const Bytef*>(&copy), sizeof(copy)));
}

void TapeSealHeader(TAPE_HEADER* header)
{
    header->HeaderCrc = TapeHeaderCrc(*header);
}

bool TapeHeaderCrcMatches(const TAPE_HEADER& header)
{
    return header.HeaderCrc == TapeHeaderCrc(header);
}

bool TapeHasMark(const TAPE_HEADER& header)
{
    return header.TapeMark[0] == 'Q' && header.TapeMark[1] == 'Z';
}

// On failure the layout is untouched, but a filled RecordMapOffset may remain in the header.
// Filling it changes bytes that HeaderCrc covers.
bool TapeLoadLayout(TAPE_HEADER* header, TapeLayout* layout)
{
    const ULONGLONG blocks = header->BlockCount;
    const ULONGLONG fileMarkMap = header->FileMarkMapOffset;
    if (header->RecordMapOffset == 0) {
        ULONGLONG filled = DefaultRecordMapOffset(blocks, fileMarkMap);
        if (filled > kMax32)
            return false;
        header->RecordMapOffset = static_cast<ULONG>(filled);
    }
    const ULONGLONG recordMap = header->RecordMapOffset;
    const ULONGLONG data = header->DataOffset;
    // The maps lie between the header and the data, one after the other.
    if (fileMarkMap < TAPE_FILE_MARK_MAP_OFFSET || recordMap < fileMarkMap + blocks ||
        data < recordMap + blocks)
        return false;
    // EndOfData may equal the capacity, which is a full tape.
    if (!IsAcceptedBlockLength(header->BlockLength) ||
        header->EndOfData > blocks * TAPE_BLOCK_UNIT)
        return false;
    layout->blockCount = header->BlockCount;
    layout->fileMarkMap = fileMarkMap;
    layout->recordMap = recordMap;
    layout->data = data;
    // The record-length map follows the other two when it fits before the
    // data; older images without room for it record no lengths.
    ULONGLONG lengthMap =
        TapeRoundRegion(blocks) + std::max(recordMap, TapeRoundRegion(blocks) + fileMarkMap);
    // 0 can stand for "no map" because a real one starts beyond the record map's offset.
    layout->lengthMap = lengthMap + 4 * blocks <= data ? lengthMap : 0;
    return true;
}

bool TapeIsVariableLength(ULONG blockLength)
{
    return blockLength == 0 || blockLength == TAPE_VARIABLE_MARKER;
}

ULONG TapeRoundBlockLength(ULONG requested)
{
    // 1 becomes 512, 0xFFFFFF becomes 0x1000000, and 0 stays 0, so a request for variable records
    // survives.
    return ((requested + TAPE_BLOCK_UNIT - 1) & ~(TAPE_BLOCK_UNIT - 1)) & 0x1FFFFFF;
}
