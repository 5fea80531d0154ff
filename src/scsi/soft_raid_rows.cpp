// Software RAID set: byte ranges served through whole rows, and the row
// operations of the parity, mirror and stripe layouts.
#include "scsi/soft_raid.h"

#include "common/result_codes.h"
#include "scsi/raid_failover_helper.h"
#include "scsi/raid_member_requests.h"
#include "scsi/raid_write_intent.h"
#include "eventlog/eventlog.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace {

void XorInto(UCHAR* target, const UCHAR* source, ULONG length)
{
    for (ULONG i = 0; i < length; ++i)
        target[i] ^= source[i];
}

std::unique_ptr<UCHAR[]> NewBuffer(size_t bytes, bool zeroed)
{
    std::unique_ptr<UCHAR[]> buffer(zeroed ? new (std::nothrow) UCHAR[bytes]()
                                           : new (std::nothrow) UCHAR[bytes]);
    return buffer;
}

}  // namespace

bool CSoftRaid::IsParity() const
{
    return m_header.RaidType != RAID_TYPE_MIRROR && m_header.RaidType != RAID_TYPE_STRIPE;
}

ULONG CSoftRaid::RowBytes() const
{
    const ULONGLONG stored = m_header.MemberCount;
    const ULONGLONG chunks = m_header.RaidType == RAID_TYPE_STRIPE ? stored
                             : stored > 0                         ? stored - 1
                                                                  : 0;
    return static_cast<ULONG>(chunks * m_header.StripeSize);
}

bool CSoftRaid::IsInCapacity(LONGLONG offset, ULONG length) const
{
    return offset >= 0 && offset <= m_header.Capacity &&
           static_cast<ULONGLONG>(m_header.Capacity - offset) >= length;
}

ULONG CSoftRaid::UnusableMask(ULONG members) const
{
    const int failed = m_failed.load();
    const int second = m_secondFailed.load();
    ULONG mask = 0;
    for (ULONG j = 0; j < members; ++j) {
        const int at = static_cast<int>(j);
        if (Member(j) == nullptr || at == failed || at == second || IsStale(j))
            mask |= 1u << j;
    }
    return mask;
}

// --- byte ranges ------------------------------------------------------------------

int CSoftRaid::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    CriticalSectionGuard hold(&m_ioLock);
    return m_ready.load() ? ReadRange(offset.QuadPart, length, buffer) : -1;
}

int CSoftRaid::VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    CriticalSectionGuard hold(&m_ioLock);
    return m_ready.load() ? WriteRange(offset.QuadPart, length, buffer, false) : -1;
}

int CSoftRaid::WritePartner(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    CriticalSectionGuard hold(&m_ioLock);
    return m_ready.load() ? WriteRange(offset.QuadPart, length, buffer, true) : -1;
}

int CSoftRaid::ReadRange(LONGLONG offset, ULONG length, void* buffer)
{
    if (!IsInCapacity(offset, length))
        return -1;
    if (m_header.RaidType == RAID_TYPE_MIRROR)
        return Raid1Read(offset, length, buffer);
    const ULONG row = RowBytes();
    if (length == 0)
        return 0;
    if (row == 0)
        return -1;
    auto* out = static_cast<UCHAR*>(buffer);
    if (offset % row == 0 && length % row == 0) {
        int result = 0;
        for (ULONG done = 0; done < length; done += row)
            result |= ReadRow(offset + done, out + done);
        return result;
    }
    // The rows that cover the range, read whole; the caller gets its part.
    const CoveringRows rows = ReadCoveringRows(offset, length);
    if (!rows.data)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    memcpy(out, rows.data.get() + (offset - rows.first), length);
    return rows.result;
}

CSoftRaid::CoveringRows CSoftRaid::ReadCoveringRows(LONGLONG offset, ULONG length)
{
    const ULONG row = RowBytes();
    CoveringRows rows;
    rows.first = offset / row * row;
    rows.span = (static_cast<ULONGLONG>(offset - rows.first) + length + row - 1) / row * row;
    rows.data = NewBuffer(rows.span, false);
    if (!rows.data)
        return rows;
    for (ULONGLONG done = 0; done < rows.span; done += row)
        rows.result |= ReadRow(rows.first + static_cast<LONGLONG>(done), rows.data.get() + done);
    return rows;
}

int CSoftRaid::WriteRange(LONGLONG offset, ULONG length, void* buffer, bool toAll)
{
    if (!IsInCapacity(offset, length))
        return -1;
    if (m_header.RaidType == RAID_TYPE_MIRROR)
        return Raid1Write(offset, length, buffer, 0);
    const ULONG row = RowBytes();
    if (length == 0)
        return 0;
    if (row == 0)
        return -1;
    auto* in = static_cast<UCHAR*>(buffer);
    if (offset % row == 0 && length % row == 0)
        return WriteRows(offset, length, in, toAll);
    const CoveringRows rows = ReadCoveringRows(offset, length);
    if (!rows.data)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    // Neighbouring bytes that could not be read must not be written back as
    // whatever the buffer held.
    if (rows.result != 0)
        return rows.result;
    memcpy(rows.data.get() + (offset - rows.first), in, length);
    return WriteRows(rows.first, rows.span, rows.data.get(), toAll);
}

// The write-hole rule: no member of a parity set is written before the
// range is in the in-flight record on disk (with its data while a member is
// away), so a crash between member writes is always repaired at the next
// start. Journal records of away members are likewise on disk before the
// write they cover is answered (CRaidFailoverHelper::WriteMarkAlign).
int CSoftRaid::WriteRows(LONGLONG offset, ULONGLONG length, UCHAR* rows, bool toAll)
{
    const ULONG row = RowBytes();
    const bool guarded = m_intent != nullptr && IsParity();
    const ULONGLONG piece = guarded ? std::max<ULONGLONG>(RAID_WRITE_INTENT_MAX_BYTES / row, 1) * row : length;
    int result = 0;
    for (ULONGLONG at = 0; at < length; at += piece) {
        const ULONGLONG bytes = std::min(piece, length - at);
        const LONGLONG start = offset + static_cast<LONGLONG>(at);
        if (guarded) {
            const bool degraded = UnusableMask(m_header.MemberCount) != 0;
            int rc = m_intent->Begin(start, static_cast<ULONG>(bytes), degraded ? rows + at : nullptr);
            if (rc != 0) {
                SysLog("", kLogError, "Raid on target %s: the in-flight record cannot be written, error %x; the write is refused.",
                       m_logName.c_str(), rc);
                return RC_WIN32_WRITE_FAULT;
            }
        }
        for (ULONGLONG done = 0; done < bytes; done += row)
            result |= WriteRow(start + static_cast<LONGLONG>(done), rows + at + done, toAll);
        if (guarded)
            m_intent->End();
    }
    return result;
}

int CSoftRaid::ReadRow(LONGLONG offset, void* buffer)
{
    if (m_header.RaidType == RAID_TYPE_STRIPE)
        return StripeRead(offset, RowBytes(), buffer);
    return Raid5Read(offset, RowBytes(), buffer);
}

int CSoftRaid::WriteRow(LONGLONG offset, void* buffer, bool toAll)
{
    if (m_header.RaidType == RAID_TYPE_STRIPE)
        return StripeWrite(offset, RowBytes(), buffer);
    return Raid5Write(offset, RowBytes(), buffer, 0, toAll ? 1 : 0);
}

bool CSoftRaid::IsRowAligned(LARGE_INTEGER offset, ULONG length) const
{
    if (m_header.RaidType == RAID_TYPE_MIRROR)
        return true;
    const ULONG row = RowBytes();
    return row != 0 && offset.QuadPart % row == 0 && length % row == 0;
}

int CSoftRaid::VirtualReadAlign(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    if (!IsRowAligned(offset, length))
        return -1;
    return VirtualRead(offset, length, buffer);
}

int CSoftRaid::VirtualWriteAlign(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    if (!IsRowAligned(offset, length))
        return -1;
    return VirtualWrite(offset, length, buffer);
}

int CSoftRaid::FailoverWriteAlign(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    if (!IsRowAligned(offset, length))
        return -1;
    return WritePartner(offset, length, buffer);
}

// --- parity rows ------------------------------------------------------------------

int CSoftRaid::Raid5Read(LONGLONG offset, ULONG length, void* buffer)
{
    const ULONG stored = m_header.MemberCount;
    const ULONG stripe = m_header.StripeSize;
    if (stored < 2 || stripe == 0 || length != (stored - 1) * stripe || offset < 0)
        return -1;
    const LONGLONG memberOffset = offset / (stored - 1) + RaidDataStart(m_header);
    const ULONG parity = RaidParityMember(offset, stripe, stored);
    auto* data = static_cast<UCHAR*>(buffer);
    std::unique_ptr<UCHAR[]> parityChunk = NewBuffer(stripe, false);
    if (!parityChunk)
        return RC_WIN32_NOT_ENOUGH_MEMORY;

    // Made before the lock is taken, so its events close after it is let go.
    CRaidMemberRequests requests(stored);
    CriticalSectionGuard hold(&m_ioLock);
    const ULONG unusable = UnusableMask(stored);
    const bool needParity = (unusable & ~(1u << parity)) != 0;
    ULONG place = 0;
    for (ULONG j = 0; j < stored; ++j) {
        const bool usable = (unusable & (1u << j)) == 0;
        if (j == parity) {
            if (needParity && usable)
                requests.Read(j, Member(j), memberOffset, stripe, parityChunk.get());
            continue;
        }
        if (usable)
            requests.Read(j, Member(j), memberOffset, stripe, data + place * stripe);
        ++place;
    }
    requests.WaitAll();

    ULONG missing = unusable & ~(1u << parity);
    bool parityRead = needParity && (unusable & (1u << parity)) == 0;
    for (ULONG j = 0; j < stored; ++j) {
        if (!requests.Failed(j))
            continue;
        SetMemberAway(j);
        if (j == parity)
            parityRead = false;
        else
            missing |= 1u << j;
    }
    int rc = 0;
    if (missing != 0) {
        rc = std::popcount(missing) > 1
                 ? RC_WIN32_READ_FAULT
                 : ReconstructChunk(static_cast<ULONG>(std::countr_zero(missing)), parity, stored,
                                    memberOffset, data, parityChunk.get(), parityRead);
    }
    return rc;
}

// One data chunk of a row from the parity and the row's other chunks.
int CSoftRaid::ReconstructChunk(ULONG missing, ULONG parity, ULONG stored, LONGLONG memberOffset,
                                UCHAR* data, UCHAR* parityChunk, bool parityRead)
{
    const ULONG stripe = m_header.StripeSize;
    if (!parityRead) {
        // The parity was not asked for when no member was known away.
        if ((UnusableMask(stored) & (1u << parity)) != 0 ||
            CRaidMemberRequests::ReadNow(Member(parity), memberOffset, stripe, parityChunk) != 0)
            return RC_WIN32_READ_FAULT;
    }
    ULONG place = 0;
    UCHAR* target = nullptr;
    for (ULONG j = 0; j < stored; ++j) {
        if (j == parity)
            continue;
        if (j == missing)
            target = data + place * stripe;
        else
            XorInto(parityChunk, data + place * stripe, stripe);
        ++place;
    }
    memcpy(target, parityChunk, stripe);
    return 0;
}

int CSoftRaid::Raid5Write(LONGLONG offset, ULONG length, void* buffer, ULONG members, ULONG toAll)
{
    const ULONG count = members == 0 ? m_header.MemberCount : members;
    const ULONG stripe = m_header.StripeSize;
    if (count < 2 || stripe == 0 || length != (count - 1) * stripe || offset < 0)
        return -1;
    const LONGLONG memberOffset = offset / (count - 1) + RaidDataStart(m_header);
    const ULONG parity = RaidParityMember(offset, stripe, count);
    auto* data = static_cast<UCHAR*>(buffer);
    std::unique_ptr<UCHAR[]> parityChunk = NewBuffer(stripe, true);
    if (!parityChunk)
        return RC_WIN32_NOT_ENOUGH_MEMORY;

    // Made before the lock is taken, so its events close after it is let go.
    CRaidMemberRequests requests(count);
    CriticalSectionGuard hold(&m_ioLock);
    const ULONG unusable = UnusableMask(count);
    // A row that would lack two members is lost: refuse it before a byte
    // moves. A replay still writes every member that exists.
    if (!toAll && std::popcount(unusable) > 1)
        return RC_WIN32_WRITE_FAULT;
    ULONG absent = 0;
    for (ULONG j = 0; j < count; ++j)
        if (Member(j) == nullptr)
            absent |= 1u << j;
    const ULONG skipped = toAll ? absent : unusable;
    ULONG place = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (i == parity)
            continue;
        UCHAR* chunk = data + place * stripe;
        XorInto(parityChunk.get(), chunk, stripe);
        if ((skipped & (1u << i)) == 0)
            requests.Write(i, Member(i), memberOffset, stripe, chunk);
        ++place;
    }
    if ((skipped & (1u << parity)) == 0)
        requests.Write(parity, Member(parity), memberOffset, stripe, parityChunk.get());
    requests.WaitAll();

    ULONG failedWrites = 0;
    for (ULONG j = 0; j < count; ++j) {
        if (!requests.Failed(j))
            continue;
        failedWrites |= 1u << j;
        SetMemberAway(j);
    }
    const ULONG missing = skipped | failedWrites;
    for (ULONG j = 0; j < count; ++j)
        if ((missing & (1u << j)) != 0)
            MarkMissed(j, offset, length);
    int rc = 0;
    if (std::popcount(missing) > 1 || (toAll && failedWrites != 0))
        rc = RC_WIN32_WRITE_FAULT;
    return rc;
}

// --- mirror rows ------------------------------------------------------------------

// Only a member whose journal has nothing left to replay holds current data.
bool CSoftRaid::IsMirrorInService(ULONG position) const
{
    return Member(position) != nullptr && !IsStale(position) &&
           m_journals[position]->GetNodeStatus() == RAID_NODE_IN_SERVICE;
}

int CSoftRaid::Raid1Read(LONGLONG offset, ULONG length, void* buffer)
{
    CriticalSectionGuard hold(&m_ioLock);
    int rc = RC_WIN32_READ_FAULT;
    for (ULONG j = 0; j < m_count && rc != 0; ++j) {
        if (!IsMirrorInService(j))
            continue;
        rc = CRaidMemberRequests::ReadNow(Member(j), offset, length, buffer);
        if (rc != 0) {
            SetMemberAway(j);
            rc = RC_WIN32_READ_FAULT;
        }
    }
    return rc;
}

int CSoftRaid::Raid1Write(LONGLONG offset, ULONG length, void* buffer, ULONG members)
{
    const ULONG count = members == 0 || members > m_count ? m_count : members;
    // Made before the lock is taken, so its events close after it is let go.
    CRaidMemberRequests requests(count);
    CriticalSectionGuard hold(&m_ioLock);
    ULONG skipped = 0;
    for (ULONG j = 0; j < count; ++j) {
        // A member being replayed takes writes, so nothing passes it by.
        const bool takes = Member(j) != nullptr && !IsStale(j) &&
                           m_journals[j]->GetNodeStatus() != RAID_NODE_AWAY;
        if (takes)
            requests.Write(j, Member(j), offset, length, buffer);
        else
            skipped |= 1u << j;
    }
    requests.WaitAll();
    ULONG written = 0;
    for (ULONG j = 0; j < count; ++j) {
        if ((skipped & (1u << j)) != 0) {
            MarkMissed(j, offset, length);
        } else if (requests.Failed(j)) {
            SetMemberAway(j);
            MarkMissed(j, offset, length);
        } else {
            ++written;
        }
    }
    return written != 0 ? 0 : RC_WIN32_WRITE_FAULT;
}

// --- stripe rows ------------------------------------------------------------------

int CSoftRaid::StripeRead(LONGLONG offset, ULONG length, void* buffer)
{
    return StripeTransfer(offset, length, buffer, false);
}

int CSoftRaid::StripeWrite(LONGLONG offset, ULONG length, void* buffer)
{
    return StripeTransfer(offset, length, buffer, true);
}

int CSoftRaid::StripeTransfer(LONGLONG offset, ULONG length, void* buffer, bool write)
{
    const ULONG stored = m_header.MemberCount;
    const ULONG stripe = m_header.StripeSize;
    if (stored == 0 || length != stored * stripe || offset < 0)
        return -1;
    auto* data = static_cast<UCHAR*>(buffer);
    CRaidMemberRequests requests(stored);
    for (ULONG i = 0; i < stored; ++i) {
        if (write)
            requests.Write(i, Member(i), offset / stored, stripe, data + i * stripe);
        else
            requests.Read(i, Member(i), offset / stored, stripe, data + i * stripe);
    }
    requests.WaitAll();
    for (ULONG i = 0; i < stored; ++i)
        if (requests.Failed(i))
            return write ? RC_WIN32_WRITE_FAULT : RC_WIN32_READ_FAULT;
    return 0;
}
