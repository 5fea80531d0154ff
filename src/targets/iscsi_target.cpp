// Target object: construction from its record, enable and disable with the
// unit its medium selects, configuration changes, size expansion and the
// device interfaces the replication plug-ins use.
#include "targets/iscsi_target.h"

#include "plugins/cdp_store.h"
#include "scsi/cdp_unit.h"

#include "common/result_codes.h"
#include "configdb/applications_table.h"
#include "configdb/targets_table.h"
#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/pal.h"
#include "iscsi/portal.h"
#include "platform/threadcs.h"
#include "scsi/logical_unit.h"
#include "targets/link_units.h"
#include "targets/target_units.h"
#include "targets/disk_size_check.h"
#include "targets/target_portals.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// How long a disable waits for its clients' connections to close.
constexpr DWORD kClientWaitStepMs = 100;
constexpr int kClientWaitSteps = 100;

}  // namespace

CISCSITarget::CISCSITarget(ITargetServerImpl* server, const _ISCSI_TARGET* record,
                           _ISCSI_SERVER_CONFIG* serverConfig)
    : m_serverConfig(serverConfig), m_server(server) {
    if (record != nullptr)
        memcpy(&m_config, record, sizeof m_config);
    else
        memset(&m_config, 0, sizeof m_config);
    InitializeListHead(&m_pendingList);
    InitializeListHead(&m_completionList);
    InitializeListHead(&m_syncList);
    m_pendingEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_completionEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_syncEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&m_listLock);
    InitializeCriticalSection(&m_syncLock);
    InitializeCriticalSection(&m_stateLock);
    if (record != nullptr) RebuildPortals();
}

CISCSITarget::~CISCSITarget() {
    if (DisableTarget(0) != 0) {
        // Clients would not go: the threads were restarted for them, but the
        // object is going away, so stop them for good.
        CriticalSectionGuard hold(&m_stateLock);
        StopThreads();
    }
    DeleteAllApplications();
    DeleteUnit();
    DeleteAllNodes(TARGET_LIST_CLIENTS);
    DeleteAllNodes(TARGET_LIST_FILTERS);
    CloseHandle(m_pendingEvent);
    CloseHandle(m_completionEvent);
    CloseHandle(m_syncEvent);
    CloseHandle(m_stopEvent);
    DeleteCriticalSection(&m_listLock);
    DeleteCriticalSection(&m_syncLock);
    DeleteCriticalSection(&m_stateLock);
}

// --- portals ------------------------------------------------------------------

void CISCSITarget::GetPortal(_ISCSI_TARGET_PORTAL* out, ULONG* count) {
    LoadTargetPortals(GetTargetPortal, RebuildPortalAddress, m_config.ID, m_serverConfig, out, count);
}

void CISCSITarget::GetPortal6(_ISCSI_TARGET_PORTAL6* out, ULONG* count) {
    LoadTargetPortals(GetTargetPortal6, RebuildPortalAddress6, m_config.ID, m_serverConfig, out, count);
}

void CISCSITarget::RebuildPortals() {
    ULONG count = 0;
    GetPortal(m_config.Portal, &count);
    GetPortal6(m_config.Portal6, &count);
}

// --- simple accessors -----------------------------------------------------------

ULONG CISCSITarget::GetLogonAble() { return m_enabled.load(); }
char* CISCSITarget::GetTargetNamePtr() { return m_config.TargetName; }
ULONG CISCSITarget::GetAuthorizationMode() { return m_config.ulAuthMode; }
ULONG CISCSITarget::GetAllowMultipleInitiator() { return m_config.bMultipleInitiator; }

ULONG CISCSITarget::GetIsShared() const {
    return m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE ? 0 : 1;
}

ULONG CISCSITarget::GetRuntimeProperties(ULONGLONG* owner) {
    const ULONG flags = m_runtimeFlags.load();
    if ((flags & TARGET_RUNTIME_ATTACHED) && owner != nullptr)
        *owner = reinterpret_cast<ULONGLONG>(m_owner);
    return flags;
}

// --- IDeviceImpl ------------------------------------------------------------------

int CISCSITarget::CheckStatus() { return 0; }
LONGLONG CISCSITarget::GetCapacity() { return m_config.DeviceSize; }

int CISCSITarget::GetHardSerial(BYTE* serial) {
    memcpy(serial, m_config.HardSerial, sizeof m_config.HardSerial);
    return 0;
}

int CISCSITarget::SetHardSerial(BYTE*) { return PELLARIX_ERR_UNKNOW; }

namespace {

// A transfer the unit served at once signals its caller's event itself: the
// unit's worker signals only the transfers it queued.
void SignalServedAtOnce(UCHAR answer, ASYNC_CONTEXT* context, DWORD fault) {
    if (answer == SCSI_CMD_PENDING || context->CompletionEvent == nullptr) return;
    if (answer == SCSI_CMD_FAILED && context->IoStatus == 0) context->IoStatus = fault;
    SetEvent(context->CompletionEvent);
}

}  // namespace

int CISCSITarget::DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) {
    if (m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    const UCHAR answer = m_unit->ReadDevice(offset, length, buffer, &context->BytesTransferred,
                                            context->CompletionEvent, &context->IoStatus);
    SignalServedAtOnce(answer, context, RC_WIN32_READ_FAULT);
    return 0;
}

int CISCSITarget::DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) {
    if (m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    const UCHAR answer = m_unit->WriteDevice(offset, length, buffer, &context->BytesTransferred,
                                             context->CompletionEvent, &context->IoStatus);
    SignalServedAtOnce(answer, context, RC_WIN32_WRITE_FAULT);
    return 0;
}

// --- ISnapshotExImpl ----------------------------------------------------------------

int CISCSITarget::VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) {
    if (lun != 0 || m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    return m_unit->VirtualRead(offset, length, buffer, flags);
}

int CISCSITarget::VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) {
    if (lun != 0 || m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    return m_unit->VirtualReadThrough(offset, length, buffer);
}

int CISCSITarget::VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) {
    if (lun != 0 || m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    return m_unit->VirtualWrite(offset, length, buffer, flags);
}

int CISCSITarget::FlushPendingWrites(ULONG lun) {
    if (lun != 0 || m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    return static_cast<int>(m_unit->FlushPendingWrites());
}

ISnapshotImpl* CISCSITarget::GetSnapshotImplByLun(ULONG) { return m_unit; }
IDeviceImpl* CISCSITarget::GetDeviceImplByLun(ULONG) { return this; }
ULONG CISCSITarget::GetLunCount() { return 1; }

int CISCSITarget::IsRdmaEnabled() {
    if (m_serverConfig == nullptr) return 1;
    return (m_serverConfig->Flags & 0x1) ? 0 : 1;
}

// --- unit life ------------------------------------------------------------------------

int CISCSITarget::CreateAndOpenUnit() {
    const TargetUnitKind kind =
        SelectTargetUnitKind(m_config.iScsiTargetMediaType, m_config.iScsiTargetDeviceType);
    if (kind == TARGET_UNIT_NONE) return 0;
    CSCSIRef* unit = CreateTargetUnit(kind, this);
    if (unit == nullptr) {
        SysLog(m_config.TargetName, kLogError, "Enable target failed: the %s unit is not available in this build.",
               TargetUnitKindName(kind));
        return static_cast<int>(UNIT_ERR_BACKEND_NOT_AVAILABLE);
    }
    bool consumed = false;
    const ULONG options = BuildTargetUnitOptions(&m_config, &consumed);
    const char* path =
        m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY ? nullptr : m_config.FileName;
    LARGE_INTEGER size;
    size.QuadPart = m_config.DeviceSize;
    // The SSD cache files and a snapshot link's layer are named from the
    // stored ID, so each target has its own: a target being added gets its
    // row first.
    const bool namedById =
        m_config.SSDCache.EnableCache || m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK;
    if (namedById && m_config.ID == 0xFFFFFFFFu) {
        const int saved = SaveTarget();
        if (saved != 0) {
            FreeScsiRef(unit);
            return saved;
        }
    }
    // The files are locked before the unit opens them (an open may already
    // write: a log replayed), and those it made once they exist.
    if (int held = m_fileLocks.Take(m_config)) {
        FreeScsiRef(unit);
        m_fileLocks.Release();
        return held;
    }
    ULONG rc = unit->Initialize(&m_config, 0, 0, path, &size, m_config.iScsiTargetDeviceType,
                                m_config.iScsiTargetMediaType, m_config.ulAuthMode, options, nullptr);
    // A file the unit made or opened that another process holds (its
    // opener logged the file): the one answer for a file held elsewhere.
    if (rc == static_cast<ULONG>(kFileHeldElsewhere) || rc == static_cast<ULONG>(-kFileHeldElsewhere) ||
        rc == static_cast<ULONG>(RC_FILE_OF_ANOTHER_TARGET)) {
        rc = static_cast<ULONG>(RC_FILE_OF_ANOTHER_TARGET);
        m_fileLocks.NoteHeldElsewhere(
            std::string(m_config.FileName, strnlen(m_config.FileName, sizeof m_config.FileName)));
    }
    if (rc == 0) rc = static_cast<ULONG>(m_fileLocks.Take(m_config));
    if (rc == 0) rc = static_cast<ULONG>(RefuseUnitWithoutBlock(m_config, unit->GetDeviceSize(), unit->GetBlockSize()));
    if (rc != 0) {
        FreeScsiRef(unit);
        m_fileLocks.Release();
        return static_cast<int>(rc);
    }
    m_unit = unit;
    m_config.DeviceSize = unit->GetDeviceSize();
    // The medium now exists: a stored creation request must not wipe it at
    // the next start.
    if (consumed && m_config.ID != 0) SaveTarget();
    return 0;
}

void CISCSITarget::DeleteUnit() {
    // DeleteClient uses the unit under the link lock; it sees it or null.
    CSCSIRef* unit = nullptr;
    {
        LinkSyncGuard hold(this);
        unit = m_unit;
        m_unit = nullptr;
    }
    FreeScsiRef(unit);
    m_fileLocks.Release();
}

int CISCSITarget::LoadApplications() {
    DWORD needed = 0;
    int rc = GetApplications(m_config.ID, nullptr, 0, &needed);
    if (rc == 0 || (rc != RC_BUFFER_TOO_SMALL)) return rc;
    std::vector<DWORD> ids(needed / sizeof(DWORD) + 1);
    rc = GetApplications(m_config.ID, ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed);
    if (rc != 0) return rc;
    const size_t count = needed / sizeof(DWORD);
    for (size_t i = 0; i < count && i < ids.size(); ++i) {
        _ISCSI_APPLICATION app;
        memset(&app, 0, sizeof app);
        app.ID = ids[i];
        rc = LoadApplication(&app);
        if (rc == 0 && strncasecmp(app.TargetName, m_config.TargetName, sizeof app.TargetName) != 0) {
            strncpy(app.TargetName, m_config.TargetName, sizeof app.TargetName - 1);
            app.TargetName[sizeof app.TargetName - 1] = 0;
            addeditapplication(&app);
        }
        // A target whose application cannot start is not served: its writes
        // would bypass the replication it is configured for.
        if (rc == 0) rc = CreateApplication(nullptr, &app, 1);
        if (rc != 0) {
            SysLog(m_config.TargetName, kLogError, "Create application error %x", rc);
            return rc;
        }
    }
    return 0;
}

// --- enable / disable -----------------------------------------------------------------

int CISCSITarget::EnableTarget() {
    CriticalSectionGuard hold(&m_stateLock);
    if (m_enabled.load()) return 0;
    int rc = CreateAndOpenUnit();
    if (rc == 0) {
        rc = LoadApplications();
        if (rc != 0) {
            DeleteAllApplications();
            DeleteUnit();
        }
    }
    if (rc == 0 && !StartThreads()) {
        SysLog(m_config.TargetName, kLogError, "Enable target failed: the PDU threads could not be started.");
        DeleteAllApplications();
        DeleteUnit();
        rc = PELLARIX_ERR_UNKNOW;
    }
    if (rc != 0) {
        m_config.bEnable = 0;
        return rc;
    }
    m_enabled.store(1);
    m_runtimeFlags.fetch_or(TARGET_RUNTIME_ENABLED);
    if (!m_config.bEnable) {
        m_config.bEnable = 1;
        SaveTarget();
    }
    return 0;
}

bool CISCSITarget::WaitForClientsToLeave() {
    for (int step = 0; step < kClientWaitSteps && GetClientCount() != 0; ++step) Sleep(kClientWaitStepMs);
    return GetClientCount() == 0;
}

bool CISCSITarget::BorrowUnit() {
    // Counted before the stopping flag is read: a disable that sets the flag
    // first then sees the count, so the unit never goes under a borrower.
    m_unitBorrowers.fetch_add(1);
    if (m_stopping.load() == 0 && m_enabled.load() != 0 && m_unit != nullptr) return true;
    m_unitBorrowers.fetch_sub(1);
    return false;
}

bool CISCSITarget::WaitForBorrowersToReturn() {
    for (int step = 0; step < kClientWaitSteps && m_unitBorrowers.load() != 0; ++step) Sleep(kClientWaitStepMs);
    return m_unitBorrowers.load() == 0;
}

int CISCSITarget::DisableTarget(ULONG persist) {
    CriticalSectionGuard hold(&m_stateLock);
    if (!m_enabled.load()) return 0;
    m_stopping.store(1);
    StopThreads();
    if (GetClientCount() != 0) {
        if (m_server == nullptr || m_server->QueueTargetClientClose(this, nullptr) != 0) {
            // No server to close the connections: forget the clients here.
            for (CISCSIClient* c = FindFirstClient(); c != nullptr; c = FindFirstClient())
                if (DeleteClient(c) != 0) break;
        }
    }
    if (!WaitForClientsToLeave() || !WaitForBorrowersToReturn()) {
        // Keep serving the sessions that remain rather than leave them with
        // a target that queues their commands and never answers.
        StartThreads();
        m_stopping.store(0);
        return RC_CLIENTS_LOGGED_IN;
    }
    m_enabled.store(0);
    m_config.bEnable = 0;
    m_runtimeFlags.fetch_and(~TARGET_RUNTIME_ENABLED);
    if (m_unit != nullptr) {
        DeleteAllApplications();
        DeleteUnit();
    }
    if (persist) SaveTarget();
    m_stopping.store(0);
    return 0;
}

// --- configuration ----------------------------------------------------------------------

int CISCSITarget::SaveTarget() { return addedittarget(&m_config); }

int CISCSITarget::LoadTarget(int id) {
    m_config.ID = static_cast<ULONG>(id);
    const int rc = ::LoadTarget(&m_config);
    RebuildPortals();
    return rc;
}

// The file whose cut stopped the unit serving, "" while it serves: the
// unit's own flag, which refuses its reads and writes. A disable may free
// the unit meanwhile: it is read under the link lock.
std::string CISCSITarget::StoppedServingBy() {
    LinkSyncGuard hold(this);
    const char* file = m_enabled.load() && m_unit != nullptr ? m_unit->ServingStoppedBy() : nullptr;
    return file != nullptr ? std::string(file) : std::string();
}

ULONG CISCSITarget::GetServingState(std::string* words) {
    words->clear();
    if (!m_enabled.load()) {
        *words = "not served: the target is not enabled (or could not be started; the server's log says why)";
        return TARGET_SERVING_NOT_ENABLED;
    }
    const std::string file = StoppedServingBy();
    if (file.empty()) return TARGET_SERVING_SERVED;
    *words = "not served: its file " + file + " was cut short while it was served; every read and write fails, "
             "even where the file still holds its data, until the target is started again (disable and enable it, "
             "or restart the server) with its file whole";
    return TARGET_SERVING_STOPPED;
}

int CISCSITarget::GetTargetConfig(_ISCSI_TARGET* out) {
    memcpy(out, &m_config, sizeof *out);
    out->bEnable = m_enabled.load() && StoppedServingBy().empty() ? 1 : 0;
    // A disable may free the unit meanwhile: it is read and used under the
    // link lock, which DeleteUnit takes before it lets the unit go.
    if (m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR) {
        LinkSyncGuard hold(this);
        if (m_enabled.load() && m_unit != nullptr)
            out->Params.StorageVolume.VolumeHandle = reinterpret_cast<MHANDLE>(m_unit->GetImageRef());
    }
    return 0;
}

// A CDP link's new point in time: a served link moves to it once its
// journal is found to hold it; a disabled one is checked when enabled.
int CISCSITarget::MoveLinkTime(LONGLONG time) {
    int rc = 0;
    {
        LinkSyncGuard hold(this);
        if (auto* link = dynamic_cast<CCDPLinkSCSIRef*>(m_unit); link != nullptr && m_enabled.load())
            rc = static_cast<int>(link->MoveTo(static_cast<ULONGLONG>(time), m_config.TargetName));
    }
    if (rc == 0) m_config.Params.CDPLink.Time = time;
    return rc;
}

int CISCSITarget::SetTargetConfig(const _ISCSI_TARGET* record) {
    // Checked first, so a refused time changes nothing else.
    if (m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK &&
        record->Params.CDPLink.Time != m_config.Params.CDPLink.Time) {
        if (const int rc = MoveLinkTime(record->Params.CDPLink.Time); rc != 0) return rc;
    }
    m_config.ulAuthMode = record->ulAuthMode;
    // Renaming an attached volume is the super target's to do first; that
    // work is not part of this build, so an attached volume keeps its name.
    if ((m_runtimeFlags.load() & TARGET_RUNTIME_ATTACHED) &&
        strncasecmp(record->TargetName, m_config.TargetName, sizeof m_config.TargetName) != 0) {
        char given[RECORD_NAME_LENGTH + 1] = {};
        memcpy(given, record->TargetName, RECORD_NAME_LENGTH);
        char newName[RECORD_NAME_LENGTH * 4];
        PAL_EscapeText(given, newName, sizeof newName);
        SysLog(m_config.TargetName, kLogError,
               "Set target config failed to modify attached volume name. target id: %d, old name: %s, new "
               "name: %s, error: %d.",
               m_config.ID, m_config.TargetName, newName, RC_TARGET_UNAVAILABLE);
        return RC_TARGET_UNAVAILABLE;
    }
    memcpy(m_config.TargetName, record->TargetName, sizeof m_config.TargetName);
    m_config.TargetName[sizeof m_config.TargetName - 1] = 0;
    m_config.bReportReadonly = record->bReportReadonly;
    m_config.bLockVolume = record->bLockVolume;
    m_config.bMultipleInitiator = record->bMultipleInitiator;
    m_config.InheritAuthorization = record->InheritAuthorization;
    m_config.InheritTargetPortal = record->InheritTargetPortal;
    m_config.VirtualWrite = record->VirtualWrite;
    memcpy(m_config.Portal, record->Portal, sizeof m_config.Portal);
    memcpy(m_config.Portal6, record->Portal6, sizeof m_config.Portal6);
    m_config.Cache = record->Cache;
    if (record->SSDCache.EnableCache) {
        SysLog(m_config.TargetName, kLogError,
               "Set target config failed, SSD cache is not supported on this platform. target id: %d, name: %s.",
               m_config.ID, m_config.TargetName);
        return RC_SSD_CACHE_UNSUPPORTED;
    }
    m_config.SSDCache = record->SSDCache;
    switch (m_config.iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION:
    case ISCSI_TARGET_MEDIA_TYPE_DISK:
    case ISCSI_TARGET_MEDIA_TYPE_SCSI:
        m_config.Params.PhysicalDisk.ExclusiveAccess = record->Params.PhysicalDisk.ExclusiveAccess;
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
        m_config.Params.VirtualOptical.CreateFlags = record->Params.VirtualOptical.CreateFlags;
        break;
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
        if (m_config.iScsiTargetDeviceType == ISCSI_TARGET_TYPE_DISK) {
            ULONG& flags = m_config.Params.ImageFile.CreateFlags;
            flags = (flags & ~0x100u) | (record->Params.ImageFile.CreateFlags & 0x100u);
        }
        break;
    default:
        break;
    }
    if (!m_enabled.load() && strncasecmp(record->FileName, m_config.FileName, sizeof m_config.FileName) != 0) {
        memcpy(m_config.FileName, record->FileName, sizeof m_config.FileName);
        m_config.FileName[sizeof m_config.FileName - 1] = 0;
    }
    const int rc = SaveTarget();
    if (rc != 0)
        SysLog(m_config.TargetName, kLogError, "Set target config failed to save target. target id: %d, name: %s, error: %d.",
               m_config.ID, m_config.TargetName, rc);
    // A change the store did not take is reported, not answered as done.
    return rc;
}

ULONGLONG CISCSITarget::RootSnapshotListSize() {
    ULONG size = 0;
    // A medium without snapshots (-154) leaves the size at 0.
    GetSnapshots(0, nullptr, &size);
    return size;
}

int CISCSITarget::ExpandDeviceSize(const _ISCSI_TARGET*, LARGE_INTEGER size) {
    if (m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) {
        // Private disks only grow: a smaller size would cut off clients' data.
        if (size.QuadPart < static_cast<LONGLONG>(m_config.DeviceSize)) return RC_SIZE_SMALLER;
        CThreadCriticalSection* lock = m_server != nullptr ? m_server->GetContextLock() : nullptr;
        if (lock != nullptr) lock->LockWriter();
        for (CISCSIClient* c = FindFirstClient(); c != nullptr; c = FindNextClient(c))
            if (CSCSIRef* own = c->GetScsiRef()) own->ExpandDeviceSize(size);
        m_config.DeviceSize = size.QuadPart;
        SaveTarget();
        if (lock != nullptr) lock->UnlockWriter();
        return 0;
    }
    if (m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    if (RootSnapshotListSize() != 0) return RC_EXPAND_HAS_SNAPSHOTS;
    if (GetNodeCount(TARGET_LIST_APPLICATIONS) != 0) return RC_EXPAND_HAS_APPLICATIONS;
    const ULONG rc = m_unit->ExpandDeviceSize(size);
    if (rc != 0) return static_cast<int>(rc);
    m_config.DeviceSize = size.QuadPart;
    SaveTarget();
    return 0;
}

int CISCSITarget::CommitChange() {
    if (m_unit == nullptr) return PELLARIX_ERR_UNKNOW;
    return static_cast<int>(m_unit->CommitChange());
}

int CISCSITarget::AttachToPool(ULONG pool) {
    m_config.PoolID = pool;
    return dbattachtargettopool(m_config.ID, pool);
}

int CISCSITarget::SetAttached(ULONG attach, void* owner) {
    if (attach) {
        if (m_runtimeFlags.load() & TARGET_RUNTIME_ATTACHED) return RC_VOLUME_ALREADY_ATTACHED;
        if (GetClientCount() != 0) return RC_CLIENTS_LOGGED_IN;
        if (m_unit != nullptr) m_unit->StartRaid();
        m_owner = owner;
        m_runtimeFlags.fetch_or(TARGET_RUNTIME_ATTACHED);
        return 0;
    }
    if (owner != m_owner) return RC_VOLUME_NOT_OWNED;
    m_runtimeFlags.fetch_and(~TARGET_RUNTIME_ATTACHED);
    m_owner = nullptr;
    return 0;
}

void CISCSITarget::GetPerformance(ULONG* readRate, ULONG* writeRate, ULONG* avgReadRate, ULONG* avgWriteRate,
                                  ULONG* readLatency, ULONG* writeLatency) {
    if (m_unit == nullptr) {
        *readRate = *writeRate = *avgReadRate = *avgWriteRate = 0;
        return;
    }
    m_unit->GetPerformanceStat().GetPerformance(readRate, writeRate, avgReadRate, avgWriteRate, readLatency,
                                                writeLatency);
}

// No CDP unit is part of this build, so no target has a CDP store.
CCDP* CISCSITarget::GetCDPRuntine() {
    auto* unit = m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDP ? dynamic_cast<CCDPSCSIRef*>(m_unit) : nullptr;
    return unit != nullptr ? unit->GetCDPRuntine() : nullptr;
}

// Under the state lock: a disable or delete of this target waits for the
// read, and a read after it finds no store.
int CISCSITarget::ReadCDP(LARGE_INTEGER offset, ULONG length, void* buffer, ULONGLONG time) {
    CriticalSectionGuard hold(&m_stateLock);
    CCDP* store = GetCDPRuntine();
    int rc = store != nullptr ? store->VirtualRead(offset, length, buffer, time) : RC_UNKNOWN_HANDLE;
    return rc;
}
int CISCSITarget::GetCDPHistory(ULONGLONG* first, ULONGLONG* newest) {
    CriticalSectionGuard hold(&m_stateLock);
    CCDP* store = GetCDPRuntine();
    int rc = store != nullptr ? 0 : RC_WIN32_INVALID_PARAMETER;
    if (store != nullptr) {
        *first = store->HistoryStart();
        *newest = store->NewestWrite();
    }
    return rc;
}
int CISCSITarget::WriteCDP(LARGE_INTEGER, ULONG, void*, ULONGLONG) { return PELLARIX_ERR_UNKNOW; }
