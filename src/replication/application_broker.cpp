// The broker of an application: what it holds and how it goes, the state
// it answers, the repair and repointing of its partner, and the pair's
// reservation state it relays.
#include "replication/application_broker.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "replication/snapshot_schedule.h"
#include "replication/async_replication.h"
#include "partner/dirty_range_map.h"
#include "replication/sync_mirror.h"
#include "replication/target_synchronize.h"
#include "replication/application_files.h"
#include "takeover/failover_device.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kNoStatus = 2;  // an application without its device

}  // namespace

CApplication::CApplication(ISnapshotExImpl* target, _ISCSI_APPLICATION* record) : m_target(target), m_record(record)
{
}

CApplication::~CApplication()
{
    // The resumer and the schedule start engine runs: they stop before the
    // engines go; the engines may be using a device's partner: they go
    // before the devices.
    StopResuming();
    delete m_autoSnapshot;
    m_autoSnapshot = nullptr;
    // The pair's state thread may be asking the engine about its copy.
    if (m_takeover != nullptr) {
        m_takeover->SetFullCopy({}, {});
        m_takeover->SetPartnerCopyTaken({});
    }
    for (CTargetSynchronize*& engine : m_engines) {
        delete engine;
        engine = nullptr;
    }
    DeleteMirrorDevice();
    delete m_async;
    m_async = nullptr;
    delete m_takeover;
    m_takeover = nullptr;
    // The default folder goes once the devices removed their files in it.
    if (m_removeFiles) {
        if (m_hasCopyRecord) m_copyRecord.Finish();
        const std::string folder = DefaultApplicationFolder(m_id);
        if (!folder.empty()) ::rmdir(folder.c_str());
        // A work folder the service made for the application goes with it
        // once empty; one the administrator named stays.
        if (!m_madeWorkFolder.empty()) ::rmdir(m_madeWorkFolder.c_str());
    }
}

ULONGLONG CApplication::PendingBytes() const
{
    ULONGLONG from = 0, to = 0;
    bool copying = m_copyRecord.RemainingRange(UnitBytes(), &from, &to);
    // A partner that took the claim as new is about to get a full copy.
    if (PartnerClaimedAnew()) copying = true, from = 0, to = UnitBytes();
    const ULONGLONG copy = copying ? to - from : 0;
    ULONGLONG pending = copy;
    if (m_mirror != nullptr) {
        // A chunk recorded for the partner where the copy has still to go
        // is one piece left, not two.
        const ULONGLONG recorded = m_mirror->PendingBytes();
        const ULONGLONG ahead = copying ? m_mirror->PendingBytesIn(0, from, to - from) : 0;
        pending += recorded - std::min(recorded, ahead);
    } else if (m_async != nullptr) {
        pending += m_async->Pending();
    } else if (m_takeover != nullptr) {
        pending += m_takeover->GetQueuedBytes();
    }
    // What is left to copy is never more than the disks hold.
    const ULONGLONG disks = CDirtyRangeMap::TargetBytes(m_target);
    return disks != 0 ? std::min(pending, disks) : pending;
}

ULONGLONG CApplication::UnitBytes() const
{
    IDeviceImpl* device = m_target != nullptr ? m_target->GetDeviceImplByLun(0) : nullptr;
    const LONGLONG size = device != nullptr ? device->GetCapacity() : 0;
    return size > 0 ? static_cast<ULONGLONG>(size) : 0;
}

void CApplication::RemoveFilesOnClose()
{
    m_removeFiles = true;
    if (m_record != nullptr) {
        if (const char* field = ApplicationWorkPathField(m_record)) {
            const std::string workPath(field, strnlen(field, RECORD_PATH_LENGTH));
            if (IsServiceMadeApplicationFolder(workPath)) m_madeWorkFolder = workPath;
        }
    }
    if (m_mirror != nullptr) m_mirror->RemoveFilesOnClose();
    if (m_async != nullptr) m_async->RemoveFilesOnClose();
    if (m_takeover != nullptr) m_takeover->RemoveFilesOnClose();
}

void CApplication::CreateSyncHelper(CISCSITarget* target, ULONG lun)
{
    if (lun >= kEngines || m_engines[lun] != nullptr) return;
    m_engines[lun] = new CTargetSynchronize(target, lun, nullptr);
    PartnerView view;
    if (GetPartnerView(&view)) m_engines[lun]->SetWriteGuard(view.guard);
    if (lun != 0 || !m_hasCopyRecord) return;
    m_engines[0]->SetCopyRecord(&m_copyRecord);
    m_resumer = std::thread(&CApplication::ResumeLoop, this);
}

BOOL CApplication::SyncPRKey(const _SCSI_SYNC_PR_KEY* block, ULONG length, ULONG queued)
{
    if (m_type != ISCSI_APPLICATION_TYPE_CLUSTER || m_takeover == nullptr) return TRUE;
    if (queued == 2)
        m_takeover->RenewKeptPr(block, length);
    else if (queued != 0)
        m_takeover->QueuePRSynchronize(block, length);
    else
        m_takeover->PRSynchronize(block, length);
    return TRUE;
}

bool CApplication::TakePrChange(IPrChangeUnit* unit, _SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer)
{
    return m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr &&
           m_takeover->TakePrChange(unit, change, fromPartner, answer);
}

ULONG CApplication::GetCurrentTransportProtocol() const
{
    return m_takeover != nullptr && m_takeover->IsActualRdmaConnected() ? 1 : 0;
}

ULONG CApplication::GetStatus(ULONG wait, ULONG* dirty)
{
    if (dirty != nullptr) *dirty = 0;
    // A copy under way, or one cut short, leaves the partner without data.
    const bool copying = m_copyRecord.Unfinished() || (m_engines[0] != nullptr && m_engines[0]->IsSynchronising()) ||
                         PartnerClaimedAnew();
    if (m_type == ISCSI_APPLICATION_TYPE_MIRROR && m_mirror != nullptr) {
        const ULONG state = m_mirror->GetStatus(wait);
        return state == MIRROR_STATE_WORKING && copying ? MIRROR_STATE_PENDING : state;
    }
    if (m_type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION && m_async != nullptr) {
        const ULONG state = m_async->GetStatus(wait, dirty);
        if (dirty != nullptr && copying && *dirty == 0) *dirty = 1;
        return state == MIRROR_STATE_WORKING && copying ? MIRROR_STATE_PENDING : state;
    }
    if (m_type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT && m_autoSnapshot != nullptr)
        return m_autoSnapshot->GetStatus(wait, dirty);
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr) {
        uint32_t queued = 0;
        ULONG state = m_takeover->GetStatus(wait, &queued);
        // While a full copy fills the partner the two differ: this side
        // synchronises (and its partner, asking, stands by until it ends).
        if (state == FAILOVER_STATE_WORKING && copying) {
            state = FAILOVER_STATE_FAILOVERING;
            queued = 1;
        }
        // Whatever the state, a partner asking learns that this node holds
        // data it lacks.
        if (copying && queued == 0) queued = 1;
        if (dirty != nullptr) *dirty = queued;
        return state;
    }
    return kNoStatus;
}

ULONG CApplication::ReportedStatus()
{
    ULONG state = GetStatus(0, nullptr);
    if (m_takeover == nullptr) return state;
    // Decided as the node's own changes are, from the partner's facts now.
    state = m_takeover->DecideReported(state);
    if (state != FAILOVER_STATE_WORKING) return state;
    // A pair works only as both nodes do: not while the partner's
    // verification found the images differ, nor while the partner's
    // application neither serves nor stands by (failed, left, recovering).
    if (PartnerFoundDifferences() || m_takeover->PartnerOutOfPair()) return FAILOVER_STATE_FAILOVERING;
    return state;
}

int CApplication::RepareConnection(ULONG rebuild)
{
    SysLog(m_record != nullptr ? m_record->TargetName : "", kLogTrace, "Application repair requested: appType=%u rebuild=%d.",
           m_type, static_cast<int>(rebuild));
    // A move logs on to its new partner: a repair now would wait on that.
    if (m_moving.load()) return RC_PARTNER_MOVING;
    std::lock_guard<std::mutex> one(m_repairLock);
    // The engines may be using the partner about to be replaced.
    for (CTargetSynchronize* engine : m_engines)
        if (engine != nullptr) engine->CancelSynchronize(1);
    return ReconnectLocked(rebuild);
}

int CApplication::ReconnectLocked(ULONG rebuild)
{
    if (m_type == ISCSI_APPLICATION_TYPE_MIRROR && m_mirror != nullptr && m_record != nullptr)
        return m_mirror->Initialize(&m_record->Params, 0);
    if (m_type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION && m_async != nullptr && m_record != nullptr)
        return m_async->Initialize(0, &m_record->Params, 4096, 0, 1);
    if (m_type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT && m_autoSnapshot != nullptr && m_record != nullptr)
        return m_autoSnapshot->Initialize(0, &m_record->Params.AutoSnapshot, 4096, !rebuild, 1);
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr && m_record != nullptr)
        return m_takeover->Initialize(0, &m_record->Params.FailOver, 4096, !rebuild, 1);
    return PELLARIX_ERR_UNKNOW;
}

void CApplication::ParamsChanged()
{
    if (m_type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT && m_autoSnapshot != nullptr && m_record != nullptr)
        m_autoSnapshot->Update(&m_record->Params.AutoSnapshot);
}

int CApplication::RepointPartner()
{
    if (m_record == nullptr) return PELLARIX_ERR_UNKNOW;
    // A run to the old partner ends first.
    for (CTargetSynchronize* engine : m_engines)
        if (engine != nullptr) engine->CancelSynchronize(1);
    std::lock_guard<std::mutex> one(m_repairLock);
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr)
        return m_takeover->MovePartner(&m_record->Params.FailOver);
    return ReconnectLocked(1);
}

CISCSIInitiator* CApplication::GetSyncInitiatorImpl() const
{
    return m_mirror != nullptr ? m_mirror->GetInitiator() : nullptr;
}

HANDLE CApplication::GetFileMirrorHandle() const
{
    if (m_mirror != nullptr) return m_mirror->GetFileHandle();
    if (m_async != nullptr) return m_async->GetFileHandle();
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
