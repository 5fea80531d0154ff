// Geometry of the parity layout and the checks on member headers.
#include "scsi/raid_layout.h"

#include <numeric>

bool IsUsableStripeSize(ULONG stripe)
{
    return stripe >= RAID_MIN_STRIPE_BYTES && stripe <= RAID_MAX_STRIPE_BYTES &&
           stripe % RAID_MIN_STRIPE_BYTES == 0;
}

bool ComputeRaidGeometry(LONGLONG smallest, ULONG stripe, ULONG stored, RaidGeometry* out)
{
    if (!IsUsableStripeSize(stripe) || stored == 0 || smallest <= 0)
        return false;
    // One bit per stripe of the smallest member, in whole 64 KiB.
    const ULONGLONG bits = static_cast<ULONGLONG>(smallest) / stripe;
    const ULONGLONG map = ((bits + 7) / 8 + 0xFFFF) & ~0xFFFFull;
    if (map > 0xFFFFFFFFull)
        return false;
    // Whole 64 KiB and whole chunks, so the last row lies on the members.
    const LONGLONG unit = std::lcm<LONGLONG>(0x10000, stripe);
    const LONGLONG data = (smallest - static_cast<LONGLONG>(map) - RAID_METADATA_BYTES) / unit * unit;
    if (data <= 0)
        return false;
    out->mapSize = static_cast<ULONG>(map);
    out->memberDataSize = data;
    out->capacity = static_cast<LONGLONG>(stored - 1) * data;
    return true;
}

bool IsTrustedRaidHeader(const RAID_HEADER& header, LONGLONG smallest)
{
    if (header.Version != RAID_HEADER_VERSION)
        return false;
    if (header.RaidType != RAID_TYPE_PARITY && header.RaidType != RAID_TYPE_PARITY_TOLERANT)
        return false;
    if (!IsUsableStripeSize(header.StripeSize) || header.MemberCount == 0 ||
        header.MemberCount > RAID_MAX_MEMBERS + 1)
        return false;
    if (header.DeviceArrayOffset != RAID_DEVICE_ARRAY_OFFSET ||
        header.DeviceArraySize != RAID_DEVICE_ARRAY_BYTES || header.MapSize % 0x10000 != 0)
        return false;
    if (header.Capacity < 0 || header.MemberCount == 1)
        return header.Capacity == 0;
    const LONGLONG perMember = header.Capacity / (header.MemberCount - 1);
    if (perMember * (header.MemberCount - 1) != header.Capacity || perMember % 0x10000 != 0)
        return false;
    // The data area, with the whole chunks of a last part row, must fit on
    // the smallest member present.
    const LONGLONG chunks = (perMember + header.StripeSize - 1) / header.StripeSize;
    return RaidDataStart(header) + chunks * header.StripeSize <= smallest;
}
