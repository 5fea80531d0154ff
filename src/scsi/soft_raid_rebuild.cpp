// Software RAID set: rebuilding a member from the others, restriping over an
// added member, and the rebuild thread.
#include "scsi/soft_raid.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/platform.h"
#include "scsi/raid_failover_helper.h"
#include "scsi/raid_member_requests.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kRaidUnitLost = -126;

}  // namespace

int CSoftRaid::StartRebuild()
{
    if (m_rebuildThread != nullptr) {
        WaitForSingleObject(m_rebuildThread, -1);
        CloseHandle(m_rebuildThread);
        m_rebuildThread = nullptr;
    }
    m_rebuildRunning.store(true);
    m_rebuildThread = CreateThread(nullptr, 0, ReBuildThreadProc, this, 0, nullptr);
    if (m_rebuildThread == nullptr) {
        m_rebuildRunning.store(false);
        int error = GetLastError();
        return error != 0 ? error : -ENOMEM;
    }
    return 0;
}

// Called with the set's lock held (a journal handing its member back): the
// thread it starts waits for that lock, and a finished thread is the only
// one ever joined here.
void CSoftRaid::RebuildWhenBack()
{
    if (!IsParity() || !m_ready.load() || m_stop.load() || m_rebuildRunning.exchange(true))
        return;
    if (m_rebuildThread != nullptr) {
        WaitForSingleObject(m_rebuildThread, -1);
        CloseHandle(m_rebuildThread);
    }
    SysLog("", kLogInfo, "Raid on target %s: a member that needs a rebuild is back; rebuilding it.", m_logName.c_str());
    m_rebuildThread = CreateThread(nullptr, 0, ReBuildThreadProc, this, 0, nullptr);
    if (m_rebuildThread == nullptr)
        m_rebuildRunning.store(false);
}

DWORD CSoftRaid::ReBuildThreadProc(LPVOID self)
{
    static_cast<CSoftRaid*>(self)->ReBuildThread();
    return 0;
}

void CSoftRaid::ReBuildThread()
{
    const int rc = ReBuild(-1);
    m_rebuildRunning.store(false);
    if (rc == 0)
        SysLog("", kLogInfo, "Raid on target %s rebuilt successful.", m_logName.c_str());
    else if (rc == kRaidUnitLost)
        SysLog("", kLogError,
               "Raid on target %s rebuilt failed, raid unit was lost, you can't physically degrade the raid device.",
               m_logName.c_str());
    else
        SysLog("", kLogError, "Raid on target %s rebuilt failed, error %x.", m_logName.c_str(), rc);
}

// The whole rebuild holds the array's lock: no row is written, and no
// journal replayed, between reading the others and writing the member.
int CSoftRaid::ReBuild(int member)
{
    const int position = member < 0 ? m_failed.load() : member;
    if (position < 0 || !m_ready.load() || !IsParity())
        return -1;
    CriticalSectionGuard hold(&m_ioLock);
    int rc;
    if (m_count > m_header.MemberCount)
        rc = Upgrade();
    else if (m_count < m_header.MemberCount)
        rc = -2;
    else
        rc = RebuildMember(static_cast<ULONG>(position));
    return rc;
}

int CSoftRaid::RebuildMember(ULONG position)
{
    const ULONG stored = m_header.MemberCount;
    const ULONG stripe = m_header.StripeSize;
    if (position >= m_count || m_members[position] == nullptr || stored < 2)
        return -2;
    // Every other member of the row must be there, or the chunk would be
    // made from garbage.
    if ((UnusableMask(stored) & ~(1u << position)) != 0)
        return -2;
    std::unique_ptr<UCHAR[]> chunk(new (std::nothrow) UCHAR[stripe]);
    std::unique_ptr<UCHAR[]> other(new (std::nothrow) UCHAR[stripe]);
    if (!chunk || !other)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    const LONGLONG perMember = m_header.Capacity / (stored - 1);
    const LONGLONG start = RaidDataStart(m_header);
    m_status.store(RAID_STATUS_REBUILDING);
    m_progress.store(0);
    for (LONGLONG q = 0; q < perMember; q += stripe) {
        if (m_stop.load())
            return -1;
        m_progress.store(static_cast<ULONG>(q * 100 / perMember));
        memset(chunk.get(), 0, stripe);
        for (ULONG j = 0; j < stored; ++j) {
            if (j == position)
                continue;
            int rc = CRaidMemberRequests::ReadNow(m_members[j], start + q, stripe, other.get());
            if (rc != 0)
                return rc;
            for (ULONG i = 0; i < stripe; ++i)
                chunk[i] ^= other[i];
        }
        int rc = CRaidMemberRequests::WriteNow(m_members[position], start + q, stripe,
                                               chunk.get());
        if (rc != 0)
            return rc;
    }
    int rc = WriteMbr(static_cast<int>(position)) | WriteDeviceArray(-1);
    if (rc != 0)
        return rc;
    FinishRebuild(position);
    return 0;
}

void CSoftRaid::FinishRebuild(ULONG position)
{
    const int at = static_cast<int>(position);
    m_stale.fetch_and(~(1u << position));
    if (m_secondFailed.load() == at)
        m_secondFailed.store(-1);
    if (m_failed.load() == at)
        m_failed.store(m_secondFailed.exchange(-1));
    m_progress.store(100);
    m_status.store(m_failed.load() >= 0 ? RAID_STATUS_DEGRADED : RAID_STATUS_NORMAL);
    // What the member missed while away is in it now.
    if (m_journals[position]->IsOpen())
        m_journals[position]->Discard();
}

int CSoftRaid::WriteMetadataTo(ULONG position)
{
    return WriteMbr(static_cast<int>(position)) | WriteDeviceArray(static_cast<int>(position));
}

// Restripes the data of the stored members over all members, then fills the
// member that was left out from the parity of the new rows.
int CSoftRaid::Upgrade()
{
    CriticalSectionGuard hold(&m_ioLock);
    const ULONG members = m_count;
    const ULONG stored = m_header.MemberCount;
    if (!m_ready.load() || !IsParity() || members <= stored || stored < 2)
        return !m_ready.load() || !IsParity() || members <= stored ? -1 : -2;
    const ULONG unusable = UnusableMask(members);
    const LONGLONG perMember = m_header.Capacity / (stored - 1);
    // The data start stays where it is: moving it would misplace every row.
    // A part row at the end would not be carried over.
    bool fits = std::popcount(unusable) <= 1 && perMember % m_header.StripeSize == 0;
    for (ULONG i = stored; i < members && fits; ++i)
        fits = m_members[i] != nullptr &&
               m_members[i]->GetCapacity() >= RaidDataStart(m_header) + perMember;
    if (!fits)
        return -2;
    m_status.store(RAID_STATUS_REBUILDING);
    m_progress.store(0);
    int rc = RestripeRows(members);
    if (rc != 0) {
        // Part of the data has moved and the metadata still describes the
        // old rows: nothing the set would serve now can be trusted.
        m_ready.store(false);
        SysLog("", kLogError, "Raid on target %s: restriping stopped, error %x; the set is not served.",
               m_logName.c_str(), rc);
    }
    if (rc == 0) {
        m_header.MemberCount = static_cast<USHORT>(members);
        m_header.Capacity = static_cast<LONGLONG>(members - 1) * perMember;
        // The members that hold their rows get the new metadata first, so a
        // restart from here on finds the left-out member disagreeing.
        for (ULONG i = 0; i < members; ++i)
            if ((unusable & (1u << i)) == 0)
                rc |= WriteMetadataTo(i);
    }
    if (rc == 0) {
        Publish();
        if (unusable != 0)
            rc = RebuildMember(static_cast<ULONG>(std::countr_zero(unusable)));
        else
            m_status.store(m_failed.load() >= 0 ? RAID_STATUS_DEGRADED : RAID_STATUS_NORMAL);
    }
    return rc;
}

int CSoftRaid::RestripeRows(ULONG members)
{
    const ULONG stored = m_header.MemberCount;
    const ULONG stripe = m_header.StripeSize;
    const ULONG oldRow = (stored - 1) * stripe;
    const ULONG newRow = (members - 1) * stripe;
    const LONGLONG oldRows = m_header.Capacity / oldRow;
    const size_t bytes = static_cast<size_t>(oldRow) * (members - 1);
    std::unique_ptr<UCHAR[]> buffer(new (std::nothrow) UCHAR[bytes]);
    if (!buffer)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    LONGLONG readPosition = 0;
    LONGLONG writePosition = 0;
    for (LONGLONG done = 0; done < oldRows;) {
        if (m_stop.load())
            return -1;
        m_progress.store(static_cast<ULONG>(readPosition * 100 / m_header.Capacity));
        const ULONG take = static_cast<ULONG>(std::min<LONGLONG>(members - 1, oldRows - done));
        for (ULONG t = 0; t < take; ++t) {
            int rc = Raid5Read(readPosition + static_cast<LONGLONG>(t) * oldRow, oldRow,
                               buffer.get() + static_cast<size_t>(t) * oldRow);
            if (rc != 0)
                return rc;
        }
        memset(buffer.get() + static_cast<size_t>(take) * oldRow, 0,
               bytes - static_cast<size_t>(take) * oldRow);
        // Only rows that hold data read this round: their member offsets are
        // all behind the read position.
        const ULONG rows = (take * (stored - 1) + members - 2) / (members - 1);
        for (ULONG t = 0; t < rows; ++t) {
            int rc = Raid5Write(writePosition, newRow,
                                buffer.get() + static_cast<size_t>(t) * newRow, members, 0);
            if (rc != 0)
                return rc;
            writePosition += newRow;
        }
        readPosition += static_cast<LONGLONG>(take) * oldRow;
        done += take;
    }
    return 0;
}
