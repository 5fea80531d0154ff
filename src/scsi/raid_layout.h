// What a software RAID set keeps on each of its members: the header block,
// the device array block, and the geometry derived from the smallest member
// and the stripe size.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

// Array types. 5 is the one the super target sets up; 6 is the same layout
// with a looser vote on the metadata at opening; 1 mirrors, 2 stripes.
constexpr UCHAR RAID_TYPE_MIRROR = 1;
constexpr UCHAR RAID_TYPE_STRIPE = 2;
constexpr UCHAR RAID_TYPE_PARITY = 5;
constexpr UCHAR RAID_TYPE_PARITY_TOLERANT = 6;

// Array status as management reads it.
constexpr ULONG RAID_STATUS_NORMAL = 0;
constexpr ULONG RAID_STATUS_REBUILDING = 1;
constexpr ULONG RAID_STATUS_DEGRADED = 3;
constexpr ULONG RAID_STATUS_FAILED = 4;

// Member layout of the parity types.
constexpr ULONG RAID_HEADER_BLOCK_BYTES = 0x10000;
constexpr ULONG RAID_DEVICE_ARRAY_OFFSET = 0x10000;
constexpr ULONG RAID_DEVICE_ARRAY_BYTES = 0x10000;
constexpr ULONG RAID_METADATA_BYTES = RAID_DEVICE_ARRAY_OFFSET + RAID_DEVICE_ARRAY_BYTES;
constexpr size_t RAID_MEMBER_SERIAL_OFFSET = 500;
constexpr size_t RAID_BOOT_MARK_OFFSET = 510;
constexpr USHORT RAID_HEADER_VERSION = 1;
constexpr char RAID_SIGNATURE[] = "MORVANTO RAID5";

// Bounds of what the array accepts, from its caller and from member headers:
// a stripe is whole 512-byte blocks and small enough that a row, and the
// restripe buffer of a full set, stay allocatable.
constexpr ULONG RAID_MIN_STRIPE_BYTES = 512;
constexpr ULONG RAID_MAX_STRIPE_BYTES = 0x100000;
constexpr ULONG RAID_MAX_MEMBERS = 16;

#pragma pack(push, 1)
// The first 46 bytes of the header block; little-endian.
struct RAID_HEADER {
    USHORT Version;
    UCHAR RaidType;
    UCHAR RaidParam;
    ULONG StripeSize;
    UCHAR Signature[16];
    USHORT MemberCount;  // members the data is laid out over
    ULONG DeviceArrayOffset;
    ULONG MapSize;
    ULONG DeviceArraySize;
    LONGLONG Capacity;
};
#pragma pack(pop)
static_assert(sizeof(RAID_HEADER) == 46);
static_assert(offsetof(RAID_HEADER, StripeSize) == 4);
static_assert(offsetof(RAID_HEADER, Signature) == 8);
static_assert(offsetof(RAID_HEADER, MemberCount) == 24);
static_assert(offsetof(RAID_HEADER, DeviceArrayOffset) == 26);
static_assert(offsetof(RAID_HEADER, MapSize) == 30);
static_assert(offsetof(RAID_HEADER, DeviceArraySize) == 34);
static_assert(offsetof(RAID_HEADER, Capacity) == 38);

struct RaidGeometry {
    ULONG mapSize = 0;
    LONGLONG memberDataSize = 0;  // bytes of data on each member
    LONGLONG capacity = 0;
};

bool IsUsableStripeSize(ULONG stripe);

// The parity layout over `stored` members whose smallest holds `smallest`
// bytes; false when the members are too small to hold any data.
bool ComputeRaidGeometry(LONGLONG smallest, ULONG stripe, ULONG stored, RaidGeometry* out);

// Where the data area begins on every member of a parity set.
inline LONGLONG RaidDataStart(const RAID_HEADER& header)
{
    return static_cast<LONGLONG>(header.DeviceArrayOffset) + header.DeviceArraySize +
           header.MapSize;
}

// Member headers are read from disk: true when the fields describe a layout
// this array can address over members of at least `smallest` bytes.
bool IsTrustedRaidHeader(const RAID_HEADER& header, LONGLONG smallest);

// The parity member of the row that begins at array offset `rowOffset`.
inline ULONG RaidParityMember(LONGLONG rowOffset, ULONG stripe, ULONG stored)
{
    return static_cast<ULONG>((static_cast<ULONGLONG>(rowOffset) / stripe) % stored);
}
