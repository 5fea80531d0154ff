// The broker's part in host commands: writes recorded, sent or held for
// the partner, reads a device serves, and the commands a failover node
// that may not serve refuses.
#include "replication/application_broker.h"

#include "replication/snapshot_schedule.h"
#include "replication/async_replication.h"
#include "replication/range_guard.h"
#include "replication/sync_mirror.h"
#include "replication/target_synchronize.h"
#include "scsi/command_answer.h"
#include "takeover/failover_device.h"

// A host write, kind by kind, in its two steps around the local write.
// Where the write goes to the partner is said here, once for each kind:
// - a mirror sends it before the local write, which stands only once the
//   partner took it (or the mirror went DEGRADED and keeps it);
// - a failover pair records the range before and sends it after the local
//   write, which stands either way: a write the partner did not take is
//   queued for it, and the node serves alone;
// - an asynchronous replication records the range before and journals the
//   data after the local write; the journal ships it later;
// - a scheduled snapshot sends nothing: it keeps the old data before and
//   gives the new to a copy that runs after.
// Other kinds have no steps.
struct CApplication::WriteSteps {
    ULONG type;
    BOOL (CApplication::*before)(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL (CApplication::*after)(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
};

const CApplication::WriteSteps* CApplication::StepsOf(ULONG type)
{
    static const WriteSteps kSteps[] = {
        {ISCSI_APPLICATION_TYPE_MIRROR, &CApplication::MirrorSendWrite, &CApplication::MirrorWriteDone},
        {ISCSI_APPLICATION_TYPE_CLUSTER, &CApplication::PairRecordWrite, &CApplication::PairSendWrite},
        {ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION, &CApplication::AsyncRecordWrite, &CApplication::AsyncJournalWrite},
        {ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT, &CApplication::SnapshotKeepOld, &CApplication::SnapshotForwardWrite},
    };
    for (const WriteSteps& steps : kSteps)
        if (steps.type == type) return &steps;
    return nullptr;
}

BOOL CApplication::BeforeWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    const WriteSteps* steps = StepsOf(m_type);
    return steps == nullptr || (this->*steps->before)(lun, offset, length, buffer, done);
}

BOOL CApplication::AfterWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    const WriteSteps* steps = StepsOf(m_type);
    return steps == nullptr || (this->*steps->after)(lun, offset, length, buffer, done);
}

BOOL CApplication::MirrorSendWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return m_mirror != nullptr && m_mirror->MirrorWrite(lun, offset, length, buffer, done) == 0;
}

// The range is no longer under way; while a full copy runs it goes to the
// partner once more.
BOOL CApplication::MirrorWriteDone(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG*)
{
    if (m_mirror != nullptr)
        m_mirror->WriteDone(lun, offset, length, buffer, m_engines[0] != nullptr && m_engines[0]->IsRunning());
    return TRUE;
}

// A standby node takes no host writes.
BOOL CApplication::PairRecordWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void*, ULONG* done)
{
    if (m_takeover != nullptr && m_takeover->GetStatus(0, nullptr) != FAILOVER_STATE_PENDING &&
        m_takeover->BeginHostWrite(lun, offset, length))
        return TRUE;
    if (done != nullptr) *done = 0;
    return FALSE;
}

// A failover pair's host write whose answer waits for the partner.
struct CApplication::HeldPairWrite {
    CRangeGuard::Range range;
    CCommandAnswer::Hold* answer;
};

void CApplication::HeldPairWriteEnded(void* context, int result)
{
    auto* held = static_cast<HeldPairWrite*>(context);
    CCommandAnswer::Hold* answer = held->answer;
    delete held;
    CCommandAnswer::Release(answer, result != 0);
}

BOOL CApplication::PairSendWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (m_takeover == nullptr) return FALSE;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    CCommandAnswer* answer = CCommandAnswer::Current();
    if (answer == nullptr || !m_takeover->SendsHeld()) {
        // Held shared: a chunk a full copy reads and sends goes whole first.
        CRangeGuard::Range hold(*m_pairGuard, at, length, false);
        return m_takeover->MirrorWrite(lun, offset, length, buffer, done, 0) == 0;
    }
    // The host's answer waits for the partner's instead of this thread;
    // the range stays held until then.
    auto* held = new HeldPairWrite{{*m_pairGuard, at, length, false}, answer->Take(nullptr, nullptr)};
    const FAILOVER_WRITE_END end{&HeldPairWriteEnded, held};
    const int rc = m_takeover->MirrorWrite(lun, offset, length, buffer, done, 0, &end);
    if (rc == FAILOVER_WRITE_PENDING) return TRUE;
    HeldPairWriteEnded(held, 0);
    return rc == 0;
}

// The range is recorded before it is written, so a write the journal never
// took (the process died between the two) is found again.
BOOL CApplication::AsyncRecordWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void*, ULONG*)
{
    return m_async != nullptr && m_async->BeginWrite(lun, offset, length) == 0;
}

// While a full copy runs, a chunk copied between this write's partner
// write and its local write would carry the old data to the partner: the
// write goes again once it is local.
BOOL CApplication::AsyncJournalWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return m_async != nullptr && m_async->MirrorWrite(lun, offset, length, buffer, done, 0) == 0;
}

BOOL CApplication::SnapshotKeepOld(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (m_autoSnapshot == nullptr || m_autoSnapshot->MirrorWrite(lun, offset, length, buffer, done, 0) != 0)
        return FALSE;
    if (CTargetSynchronize* engine = GetEngine(lun))
        engine->BeginHostWrite(static_cast<ULONGLONG>(offset.QuadPart), length);
    return TRUE;
}

// A scheduled snapshot's copy also carries the writes made while it runs
// (the host write stands either way).
BOOL CApplication::SnapshotForwardWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG*)
{
    if (CTargetSynchronize* engine = GetEngine(lun))
        engine->ForwardHostWrite(static_cast<ULONGLONG>(offset.QuadPart), length, buffer);
    return TRUE;
}

ULONG CApplication::BeforeRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (m_type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION && m_async != nullptr)
        return m_async->BeforeRead(lun, offset, length, buffer, done);
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr)
        return m_takeover->BeforeRead(lun, offset, length, buffer, done);
    return 0;
}

// Only a failover pair looks at commands: a node that may not serve now
// refuses TEST UNIT READY and every command that changes the medium, with
// the standby sense, so the host turns to the node that serves.
BOOL CApplication::BeforeSCSICommand(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    if (m_type != ISCSI_APPLICATION_TYPE_CLUSTER || srb == nullptr) return TRUE;
    const UCHAR opcode = srb->Cdb[0];
    switch (opcode) {
    case 0x08: case 0x28: case 0x88: case 0xA8:
        // The check keeps the node's view of its partner fresh; reads run
        // either way (a standby node serves them from its partner).
        if (m_takeover != nullptr) m_takeover->CanServeHostCommand();
        return TRUE;
    default:
        break;
    }
    if (opcode != 0x00 && !IsDataChangingOpcode(opcode)) return TRUE;
    if (m_takeover != nullptr && m_takeover->CanServeHostCommand()) return TRUE;
    srb->DataTransferLength = 0;
    SetSrbSenseCode(srb, SENSE_STANDBY);
    return FALSE;
}
