// Software RAID set: status for management, and members leaving, coming
// back and missing writes.
#include "scsi/soft_raid.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "scsi/raid_failover_helper.h"
#include "scsi/raid_member_requests.h"

#include <cstring>

// --- status -----------------------------------------------------------------------

void CSoftRaid::GetHardSerial(BYTE* out) const
{
    memcpy(out, m_header.Signature, 8);
}

ULONG CSoftRaid::GetRaidStatus(ULONG* detail)
{
    if (m_header.RaidType == RAID_TYPE_MIRROR) {
        if (m_count == 0)
            return RAID_STATUS_FAILED;
        for (ULONG i = 0; i < m_count; ++i)
            if (m_journals[i]->GetNodeStatus() != 0 || m_members[i] == nullptr)
                return i == 0 ? RAID_STATUS_FAILED : RAID_STATUS_DEGRADED;
        return RAID_STATUS_NORMAL;
    }
    const ULONG status = m_status.load();
    if (status == RAID_STATUS_DEGRADED && detail != nullptr) {
        ULONG bits = 0;
        for (int position : {m_failed.load(), m_secondFailed.load()})
            if (position >= 0 && static_cast<ULONG>(position) < m_count)
                bits |= 1u << position;
        *detail = bits;
    } else if (status == RAID_STATUS_REBUILDING && detail != nullptr) {
        *detail = m_progress.load();
    }
    return status;
}

void CSoftRaid::GetFailedDeviceNumber(int* first, int* second) const
{
    auto configured = [this](int position) {
        return position >= 0 && static_cast<ULONG>(position) < m_count ? position : -1;
    };
    if (first != nullptr)
        *first = configured(m_failed.load());
    if (second != nullptr)
        *second = configured(m_secondFailed.load());
}

int CSoftRaid::GetPeerStatus(ULONG* statuses, ULONG* size)
{
    if (m_header.RaidType != RAID_TYPE_MIRROR)
        return -1;
    if (size == nullptr || statuses == nullptr || *size < 4 * m_count)
        return 12;
    for (ULONG i = 0; i < m_count; ++i)
        statuses[i] = m_journals[i]->GetNodeStatus();
    return 0;
}

// --- members leaving and coming back ---------------------------------------------

int CSoftRaid::EnableDevice(ULONG enable, void* member)
{
    const int position = PositionOf(member);
    if (position < 0)
        return 0;
    if (enable == 0)
        NoteAway(static_cast<ULONG>(position));
    else
        NoteBack(static_cast<ULONG>(position));
    return 0;
}

void CSoftRaid::NoteAway(ULONG position)
{
    const int at = static_cast<int>(position);
    const int failed = m_failed.load();
    if (failed < 0 || failed == at) {
        m_failed.store(at);
        if (m_status.load() != RAID_STATUS_FAILED)
            m_status.store(RAID_STATUS_DEGRADED);
        return;
    }
    // A second member away: the set cannot serve until one comes back, and
    // the first failed member is not taken for good.
    if (m_secondFailed.load() < 0 || m_secondFailed.load() == at)
        m_secondFailed.store(at);
    m_status.store(RAID_STATUS_FAILED);
}

void CSoftRaid::NoteBack(ULONG position)
{
    const int at = static_cast<int>(position);
    // A member back with another disk behind it (a remote target recreated
    // blank, say) would serve whatever it holds: without the set's header
    // it needs a rebuild, not a replay.
    if (!IsStale(position) && IsParity() && !CarriesSetHeader(position)) {
        SetStale(position);
        SysLog("", kLogWarning, "Raid on target %s: member %u came back without the set's header.", m_logName.c_str(),
               position);
    }
    // A member that needs a rebuild is not made good by its journal: its
    // return starts the rebuild instead.
    if (IsStale(position)) {
        RebuildWhenBack();
        return;
    }
    if (m_secondFailed.load() == at) {
        m_secondFailed.store(-1);
        m_status.store(m_failed.load() >= 0 ? RAID_STATUS_DEGRADED : RAID_STATUS_NORMAL);
        return;
    }
    if (m_failed.load() != at)
        return;
    m_failed.store(m_secondFailed.exchange(-1));
    if (m_failed.load() >= 0)
        m_status.store(RAID_STATUS_DEGRADED);
    else if (m_header.RaidType == RAID_TYPE_PARITY)
        m_status.store(RAID_STATUS_NORMAL);
}

bool CSoftRaid::CarriesSetHeader(ULONG position)
{
    UCHAR block[RAID_MIN_STRIPE_BYTES];
    return CRaidMemberRequests::ReadNow(Member(position), 0, sizeof(block), block) == 0 &&
           memcmp(block, &m_header, sizeof(m_header)) == 0;
}

void CSoftRaid::SetMemberAway(ULONG position)
{
    if (position < m_count && m_journals[position]->IsOpen())
        m_journals[position]->SetNodeStatus(RAID_NODE_AWAY);
    NoteAway(position);
}

void CSoftRaid::MarkMissed(ULONG position, LONGLONG offset, ULONG length)
{
    if (position >= m_count || IsStale(position))
        return;
    if (m_members[position] == nullptr) {
        SetStale(position);  // no device, nothing to record: only a rebuild helps
        return;
    }
    CRaidFailoverHelper* journal = m_journals[position].get();
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!journal->IsOpen() || journal->FailoverWriteMark(0, at, length) != 0) {
        SetStale(position);
        SysLog("", kLogError, "Raid on target %s: the journal of member %u cannot record a write; the member needs a rebuild.",
               m_logName.c_str(), position);
    }
}

int CSoftRaid::Flush()
{
    int result = 0;
    for (IDeviceImpl* member : m_members) {
        // Members that are logical units can flush; remote ones flush at
        // their own end.
        auto* unit = dynamic_cast<ISnapshotExImpl*>(member);
        if (unit == nullptr)
            continue;
        int rc = unit->FlushPendingWrites(0);
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}
