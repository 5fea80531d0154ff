// The on-disk format of a virtual tape: a 512-byte header, three maps with
// one entry per 512-byte block (file marks, record starts, record lengths)
// and the data area, where tape byte p lies at DataOffset + p.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

// The tape's unit of positions and of every map entry.
constexpr ULONG TAPE_BLOCK_UNIT = 512;
constexpr ULONG TAPE_HEADER_BYTES = 512;
constexpr ULONG TAPE_FILE_MARK_MAP_OFFSET = 1024;
// Map regions are rounded up to this many bytes.
constexpr ULONG TAPE_REGION_ALIGN = 0x10000;
// A BlockLength of 0 or of this value means variable-length records.
constexpr ULONG TAPE_VARIABLE_MARKER = 65536;
// MODE SELECT keeps a block length to 25 bits: at most 0x1000000 after
// rounding a 24-bit length up to 512.
constexpr ULONG TAPE_MAX_BLOCK_LENGTH = 0x1000000;

// Entries of the file-mark map and of the record map.
constexpr UCHAR TAPE_MAP_FILE_MARK = 2;
constexpr UCHAR TAPE_MAP_RECORD_START = 1;
constexpr UCHAR TAPE_MAP_RECORD_CONTINUES = 3;

#pragma pack(push, 1)
struct TAPE_HEADER {
    CHAR TapeSignature[8];  // "Morvanto"
    CHAR TapeVersion[4];    // "1.0"
    UCHAR Reserved1[8];
    ULONG BlockLength;      // fixed block length; 0 or 65536: variable
    ULONGLONG FixedBlockCount;
    ULONG FileMarkMapOffset;
    ULONG BlockCount;       // capacity in 512-byte blocks
    ULONG RecordMapOffset;  // 0: r(BlockCount) + FileMarkMapOffset
    ULONG DataOffset;
    ULONGLONG EndOfData;    // tape bytes written
    UCHAR Reserved2[440];
    ULONG HeaderCrc;        // zlib CRC-32 of the header with this field 0
    ULONG MapCrc;           // CRC-32 of r(BlockCount) zero bytes
    UCHAR Reserved3[6];
    CHAR TapeMark[2];       // "QZ"
};
#pragma pack(pop)
static_assert(sizeof(TAPE_HEADER) == TAPE_HEADER_BYTES);
static_assert(offsetof(TAPE_HEADER, BlockLength) == 20);
static_assert(offsetof(TAPE_HEADER, FixedBlockCount) == 24);
static_assert(offsetof(TAPE_HEADER, FileMarkMapOffset) == 32);
static_assert(offsetof(TAPE_HEADER, BlockCount) == 36);
static_assert(offsetof(TAPE_HEADER, RecordMapOffset) == 40);
static_assert(offsetof(TAPE_HEADER, DataOffset) == 44);
static_assert(offsetof(TAPE_HEADER, EndOfData) == 48);
static_assert(offsetof(TAPE_HEADER, HeaderCrc) == 496);
static_assert(offsetof(TAPE_HEADER, MapCrc) == 500);
static_assert(offsetof(TAPE_HEADER, TapeMark) == 510);

// Where the maps and the data lie in the image file, checked once when the
// tape is created or loaded; every map access stays inside these regions.
struct TapeLayout {
    ULONG blockCount = 0;
    ULONGLONG fileMarkMap = 0;
    ULONGLONG recordMap = 0;
    ULONGLONG lengthMap = 0;  // 0: the image has no record-length map
    ULONGLONG data = 0;

    ULONGLONG Capacity() const { return static_cast<ULONGLONG>(blockCount) * TAPE_BLOCK_UNIT; }
};

// x rounded up to a multiple of 0x10000.
ULONGLONG TapeRoundRegion(ULONGLONG x);

// A new, empty tape of deviceSize bytes, sealed. False when its layout
// does not fit the header's 32-bit offsets.
bool TapeBuildHeader(ULONGLONG deviceSize, TAPE_HEADER* header);

ULONG TapeHeaderCrc(const TAPE_HEADER& header);
void TapeSealHeader(TAPE_HEADER* header);
bool TapeHeaderCrcMatches(const TAPE_HEADER& header);
bool TapeHasMark(const TAPE_HEADER& header);

// Fills a RecordMapOffset of 0 with its default, then derives the layout.
// False when the header's regions overlap, run past 32 bits, or its block
// length or end of data cannot belong to the tape it describes.
bool TapeLoadLayout(TAPE_HEADER* header, TapeLayout* layout);

bool TapeIsVariableLength(ULONG blockLength);
// A block length asked for by MODE SELECT: rounded up to 512, kept to 25 bits.
ULONG TapeRoundBlockLength(ULONG requested);
