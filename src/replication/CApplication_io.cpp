// The broker's part in host commands: writes recorded, sent or held for
// the partner, reads a device serves, and the commands a failover node
// that may not serve refuses.
#include "replication/CApplication.h"

#include "replication/CAutoSnapshotPlugIn.h"
#include "replication/CDeferredRepPlugIn.h"
#include "replication/CRangeGuard.h"
#include "replication/CSyncMirror.h"
#include "replication/CTargetSynchronize.h"
#include "scsi/CCommandAnswer.h"
#include "takeover/CTakeover.h"

BOOL CApplication::BeforeWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER) {
        // A standby node takes no host writes.
        if (m_takeover != nullptr && m_takeover->GetStatus(0, nullptr) != FAILOVER_STATE_PENDING &&
            m_takeover->BeginHostWrite(lun, offset, length))
            return TRUE;
        if (done != nullptr) *done = 0;
        return FALSE;
    }
    if (m_type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        if (m_autoSnapshot == nullptr || m_autoSnapshot->MirrorWrite(lun, offset, length, buffer, done, 0) != 0)
            return FALSE;
        if (CTargetSynchronize* engine = GetEngine(lun))
            engine->BeginHostWrite(static_cast<ULONGLONG>(offset.QuadPart), length);
        return TRUE;
    }
    // The range is recorded before it is written, so a write the journal
    // never took (the process died between the two) is found again.
    if (m_type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION)
        return m_async != nullptr && m_async->BeginWrite(lun, offset, length) == 0;
    if (m_type != ISCSI_APPLICATION_TYPE_MIRROR) return TRUE;
    return m_mirror != nullptr && m_mirror->MirrorWrite(lun, offset, length, buffer, done) == 0;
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

BOOL CApplication::AfterWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    // While a full copy runs, a chunk copied between this write's partner
    // write and its local write would carry the old data to the partner:
    // the write goes again once it is local.
    if (m_type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION)
        return m_async != nullptr && m_async->MirrorWrite(lun, offset, length, buffer, done, 0) == 0;
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER) {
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
    // A scheduled snapshot's copy also carries the writes made while it runs
    // (the host write stands either way).
    if (m_type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        if (CTargetSynchronize* engine = GetEngine(lun))
            engine->ForwardHostWrite(static_cast<ULONGLONG>(offset.QuadPart), length, buffer);
        return TRUE;
    }
    // A mirror's range is no longer under way; while a full copy runs it
    // goes to the partner once more.
    if (m_type == ISCSI_APPLICATION_TYPE_MIRROR && m_mirror != nullptr)
        m_mirror->WriteDone(lun, offset, length, buffer, m_engines[0] != nullptr && m_engines[0]->IsRunning());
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
