// Replication applications and their broker: creation of the device of the
// type, the hooks the units call around host commands, the partner pre-check
// and the partner check that decides who may use the partner path.
#include "replication/ISCSIApplication.h"

#include "common/application_partner.h"
#include "common/result_codes.h"
#include "configdb/access.h"
#include "configdb/applications_table.h"
#include "eventlog/eventlog.h"
#include "iscsi/chap.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"
#include "platform/winbase.h"
#include "scsi/CCommandAnswer.h"
#include "scsi/CSCSIRef.h"
#include "scsi/unit_seams.h"
#include "replication/CAutoSnapshotPlugIn.h"
#include "replication/CDeferredRepPlugIn.h"
#include "replication/CDirtyRangeMap.h"
#include "replication/CSyncMirror.h"
#include "replication/CTargetSynchronize.h"
#include "target/ISCSITarget.h"
#include "replication/application_files.h"
#include "replication/partner_claim_records.h"
#include "replication/partner_source.h"
#include "replication/replication_alerts.h"
#include "target/ISCSITargetEx.h"
#include "takeover/CFailoverHelper.h"
#include "takeover/CTakeover.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr int kPrecheckAttempts = 3;
constexpr uint8_t kDeviceTypeMask = 0x1F;
constexpr uint8_t kDiskDeviceType = 0;
constexpr ULONG kNoStatus = 2;  // an application without its device
constexpr ULONG kAutoSnapshotClusterBytes = 512;
// How long a detached application waits for the last holder of its broker.
constexpr int kBrokerGoneWaitMs = 30000;

// The units keep links, not brokers, in their application lists.
CApplication* Broker(CLinkNode* node) { return static_cast<CApplicationLink*>(node)->Broker(); }

// --- hooks the units call -------------------------------------------------------

ULONG HookBeforeRead(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->BeforeRead(lun, offset, length, buffer, done);
}

BOOL HookBeforeWrite(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->BeforeWrite(lun, offset, length, buffer, done);
}

BOOL HookAfterWrite(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->AfterWrite(lun, offset, length, buffer, done);
}

BOOL HookBeforeCommand(CLinkNode* app, PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    return Broker(app)->BeforeSCSICommand(srb);
}

ULONG HookStatus(CLinkNode* app, ULONG* dirty) { return Broker(app)->GetStatus(0, dirty); }

ULONG HookPairFlags(CLinkNode* app) { return Broker(app)->PairFlags(); }

BOOL HookIsPairNode(CLinkNode* app) { return Broker(app)->GetType() == ISCSI_APPLICATION_TYPE_CLUSTER; }

void HookSyncPrKey(CLinkNode* app, const void* block, ULONG length, ULONG queued)
{
    if (length >= sizeof(_SCSI_SYNC_PR_KEY))
        Broker(app)->SyncPRKey(static_cast<const _SCSI_SYNC_PR_KEY*>(block), queued);
}

// A partner session's rights are asked several times for every command it
// sends; the store's answer is kept in the session for a second, so that a
// link removed or narrowed still takes effect within that time.
constexpr DWORD kPartnerRightsValidMs = 1000;

// Milliseconds of the coarse monotonic clock: the check runs several times
// per partner command, and a second's validity needs no finer reading.
DWORD CoarseMilliseconds()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return GetTickCount();
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// tick (32 bits) | super target (1) | target ID (30) | verdict (1): one word,
// so that concurrent checks of one session never see a torn answer.
uint64_t PartnerRightsWord(DWORD tick, ULONG superTarget, DWORD targetId, bool verdict)
{
    return (static_cast<uint64_t>(tick) << 32) | (static_cast<uint64_t>(superTarget & 1) << 31) |
           (static_cast<uint64_t>(targetId & 0x3FFFFFFFu) << 1) | (verdict ? 1 : 0);
}

// The partner path is for the session that logged in with CHAP, under the
// partner synchronisation name, as a user with read-write rights on that
// very target. The name alone, or a guest login, gets the ordinary rights.
BOOL IsAuthenticatedPartner(const iscsi_session* session, void* owner)
{
    if (session == nullptr || owner == nullptr || session->conn == nullptr) return FALSE;
    if (strncmp(session->initiator_name, SCSI_PARTNER_SYNC_INITIATOR, ISCSI_NAME_MAX) != 0) return FALSE;
    const iscsi_conn* conn = session->conn;
    if (conn->auth_kind == 0 || conn->chap_state != CHAP_STATE_DONE || conn->user_name[0] == '\0' ||
        strcmp(conn->user_name, kGuestAccountName) == 0)
        return FALSE;
    auto* target = static_cast<CISCSITarget*>(owner);
    const DWORD targetId = target->GetTargetConfigPtr()->ID;
    const ULONG superTarget = target->IsSuperTargetBase() ? 1 : 0;
    uint64_t* kept = &const_cast<iscsi_session*>(session)->partner_rights;
    const uint64_t last = __atomic_load_n(kept, __ATOMIC_ACQUIRE);
    const DWORD now = CoarseMilliseconds() | 1;  // 0 stays "never checked"
    if (last != 0 && now - static_cast<DWORD>(last >> 32) < kPartnerRightsValidMs &&
        (last & 0xFFFFFFFEu) == (PartnerRightsWord(0, superTarget, targetId, false) & 0xFFFFFFFEu))
        return (last & 1) != 0 ? TRUE : FALSE;
    DWORD access = ISCSI_ACCESS_REFUSE;
    const bool verdict = getuseraccess(targetId, conn->user_name, &access, superTarget) == 0 &&
                         access == ISCSI_ACCESS_READ_WRITE;
    __atomic_store_n(kept, PartnerRightsWord(now, superTarget, targetId, verdict), __ATOMIC_RELEASE);
    return verdict ? TRUE : FALSE;
}

// READ CAPACITY (10) up to three times, then (16) up to three times when
// (10) failed or the disk is too large for it: the partner's size in bytes.
int PartnerSize(iscsi_session* session, LONGLONG* size)
{
    uint32_t last32 = 0, block = 0;
    int rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_read_caps(session, 0, &last32, &block);
    if (rc == 0 && last32 != 0xFFFFFFFFu) {
        *size = (static_cast<LONGLONG>(last32) + 1) * block;
        return 0;
    }
    uint64_t last64 = 0;
    rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_read_caps16(session, 0, &last64, &block);
    if (rc != 0) return rc;
    *size = static_cast<LONGLONG>((last64 + 1) * block);
    return 0;
}

// Whether the partner answers its state command (0xF4) to this session: it
// does only for an account with read-write access on its target.
int PartnerServesPairCommands(iscsi_session* session)
{
    const uint8_t cdb[16] = {0xF4};
    std::vector<uint8_t> state(2040);
    uint32_t length = static_cast<uint32_t>(state.size()), done = 0;
    const int rc = iscsi_scsi_command(session, 0, cdb, nullptr, 0, state.data(), &length, &done);
    return rc == 0 ? 0 : RC_FAILOVER_NEEDS_PARTNER_ACCOUNT;
}

// The unit of LUN 0, whose reservations the partner's state block carries:
// a LUN-set super target's own unit serves no host command.
CSCSIRef* FailoverUnit(CISCSITarget* target)
{
    if (!target->IsSuperTargetBase()) return target->GetSCSIRef();
    return static_cast<CISCSITargetEx*>(target)->GetApplicationUnitByLun(0);
}

}  // namespace

void InstallApplicationHooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ScsiUnitHooks hooks = GetScsiUnitHooks();
        hooks.ApplicationBeforeRead = HookBeforeRead;
        hooks.ApplicationBeforeWrite = HookBeforeWrite;
        hooks.ApplicationAfterWrite = HookAfterWrite;
        hooks.ApplicationBeforeScsiCommand = HookBeforeCommand;
        hooks.ApplicationStatus = HookStatus;
        hooks.ApplicationPairFlags = HookPairFlags;
        hooks.ApplicationIsPairNode = HookIsPairNode;
        hooks.ApplicationSyncPrKey = HookSyncPrKey;
        hooks.SessionIsAuthenticatedPartner = IsAuthenticatedPartner;
        SetScsiUnitHooks(&hooks);
        InstallPartnerClaimHook();
    });
}

void BlankApplicationSecrets(_ISCSI_APPLICATION* record)
{
    _ISCSI_APPLICATION_PARAMS& p = record->Params;
    switch (record->Type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION:
        if (p.MirrorDrive.m_bISCSI) OPENSSL_cleanse(p.MirrorDrive.iSCSI.Password, sizeof p.MirrorDrive.iSCSI.Password);
        break;
    case ISCSI_APPLICATION_TYPE_CLUSTER:
        OPENSSL_cleanse(p.FailOver.iSCSI.Password, sizeof p.FailOver.iSCSI.Password);
        break;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT:
        OPENSSL_cleanse(p.AutoSnapshot.iSCSI.Password, sizeof p.AutoSnapshot.iSCSI.Password);
        break;
    default:
        break;
    }
}

int CheckApplicationPartner(const _ISCSI_APPLICATION* record, const char* sourceTarget, LONGLONG localSize, int rdma)
{
    iscsi_session session;
    // Under the name the application's own sessions log in with: a pair's
    // partner serves its state command only to it, and a partner target
    // that takes one initiator at a time lets it in beside another source's
    // sessions, so that the claim's answer, not a refused login, says why.
    if (LogInToPartner(&session, PartnerEndpointOf(*record), SCSI_PARTNER_SYNC_INITIATOR, rdma != 0) != 0) {
        const int refused = PartnerLoginFailure(session);
        iscsi_session_terminate(&session);
        return refused;
    }
    uint8_t luns[16] = {};
    iscsi_scsi_reportlun(&session, luns);
    _INQUIRYDATA inquiry{};
    int rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_inquiry(&session, 0, &inquiry);
    LONGLONG partnerSize = 0;
    if (rc != 0 || (inquiry.DeviceType & kDeviceTypeMask) != kDiskDeviceType)
        rc = PELLARIX_ERR_CHECK_APP_NOT_DISK;
    else if ((rc = PartnerSize(&session, &partnerSize)) != 0)
        rc = PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
    else if (record->Type == ISCSI_APPLICATION_TYPE_CLUSTER)
        rc = partnerSize != localSize ? PELLARIX_ERR_CHECK_APP_SIZE_NOT_SAME : PartnerServesPairCommands(&session);
    else
        rc = partnerSize < localSize   ? PELLARIX_ERR_CHECK_APP_TARGET_SMALLER
             : partnerSize > localSize ? PELLARIX_ERR_CHECK_APP_TARGET_LARGER
                                       : 0;
    // The partner's own record of the source that writes to its target.
    if (rc == 0) rc = SendPartnerClaim(&session, PartnerClaimAct::Ask, PartnerSourceIdentity(sourceTarget));
    iscsi_logout(&session);
    iscsi_session_terminate(&session);
    return rc;
}

// --- broker -----------------------------------------------------------------------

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
    const bool copying = m_copyRecord.RemainingRange(UnitBytes(), &from, &to);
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

// --- full copies that go on after a restart ---------------------------------------

namespace {

constexpr auto kResumeTick = std::chrono::seconds(1);
// How long a failover node's asked copy waits for its partner to stand by.
constexpr DWORD kPartnerStandbyWaitMs = 10000;
// After a copy could not start, the next try waits this long.
constexpr DWORD kResumeRetryMs = 5000;
// How long a new application's first copy waits for the request that starts it.
constexpr DWORD kFirstCopyRequestMs = 150000;

}  // namespace

void CApplication::OpenCopyRecord(const _ISCSI_APPLICATION* record, ULONG load)
{
    const _ISCSI_APPLICATION_PARAMS& p = record->Params;
    const char* work = record->Type == ISCSI_APPLICATION_TYPE_CLUSTER ? p.FailOver.WorkPath : p.MirrorDrive.WorkPath;
    const std::string folder = ApplicationFilesFolder(std::string(work, strnlen(work, RECORD_PATH_LENGTH)), record->ID);
    if (folder.empty()) return;
    m_hasCopyRecord = true;
    m_copyRecord.Open(folder + "/fullcopy-" + std::to_string(record->ID) + ".progress");
    // A new application starts with no copy of an earlier one of its id.
    if (load == 0) m_copyRecord.Finish();
    ULONGLONG start = 0, end = 0, done = 0;
    if (m_takeover != nullptr && m_copyRecord.FoundOnly() && m_copyRecord.Get(&start, &end, &done))
        SysLog(record->TargetName, 1,
               "A verification found bytes %llu to %llu differing on the partner; until a synchronisation from "
               "either node copies them the pair is not synchronised.",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(std::min(end, UnitBytes())));
    else if (m_copyRecord.Get(&start, &end, &done))
        SysLog(record->TargetName, 1,
               "A full copy to the partner was cut short at %llu of %llu bytes; it goes on once the partner answers, "
               "and until it ends the partner is not synchronised.",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(std::min(end, UnitBytes())));
}

void CApplication::NeedFullCopy()
{
    if (!m_hasCopyRecord) return;
    m_resumeNotBefore = (GetTickCount() + kFirstCopyRequestMs) | 1;
    if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
        SysLog(m_record != nullptr ? m_record->TargetName : "", 2,
               "The record of the first full copy %s cannot be written (error %d).", m_copyRecord.Path().c_str(), rc);
}

bool CApplication::PartnerTakesCopy() const
{
    if (m_mirror != nullptr) {
        const ULONG state = m_mirror->GetStatus(0);
        return state == MIRROR_STATE_PENDING || state == MIRROR_STATE_WORKING;
    }
    if (m_async != nullptr) {
        const ULONG state = m_async->GetStatus(0, nullptr);
        return state == MIRROR_STATE_PENDING || state == MIRROR_STATE_WORKING;
    }
    if (m_takeover != nullptr) {
        // Only the node that serves copies to its partner: a node standing
        // by may hold older data than its partner.
        const ULONG state = m_takeover->GetStatus(0, nullptr);
        return (state == FAILOVER_STATE_WORKING || state == FAILOVER_STATE_FAILOVERING) &&
               m_takeover->HasReadySyncPortal();
    }
    return false;
}

void CApplication::TryResume(DWORD* nextTry, bool* told)
{
    CTargetSynchronize* engine = m_engines[0];
    if (!m_copyRecord.Unfinished() || m_copyHeld.load() || engine == nullptr || engine->IsRunning()) return;
    // Differences a verification found are copied when the administrator
    // asks (or after a restart): the partner's blocks may be worth a look.
    ULONG param = 0;
    if (engine->GetSyncStatus(&param) == SYNC_STATE_VERIFY_FAILED &&
        static_cast<int>(param) == RC_VERIFY_FOUND_DIFFERENCES)
        return;
    // A pair's found differences name no side: the administrator picks the
    // node to copy from, also after a restart.
    if (m_takeover != nullptr && m_copyRecord.FoundOnly()) return;
    if (WaitForPartnerSpace(engine, nextTry)) return;
    if (*nextTry != 0 && static_cast<LONG>(GetTickCount() - *nextTry) < 0) return;
    const DWORD notBefore = m_resumeNotBefore.load();
    if (notBefore != 0 && static_cast<LONG>(GetTickCount() - notBefore) < 0) return;
    if (!PartnerTakesCopy()) return;
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    ULONGLONG start = 0, end = 0, done = 0;
    const ULONGLONG size = UnitBytes();
    if (size == 0 || !m_copyRecord.Get(&start, &end, &done)) return;  // no unit to copy yet
    end = std::min(end, size);
    if (start >= end || done >= end) {
        // Everything the record names is on the partner.
        m_copyRecord.Finish();
        return;
    }
    int rc;
    {
        std::lock_guard<std::mutex> guard(m_startLock);
        rc = StartSyncLocked(0, start, end - start, done);
    }
    if (rc == 0) {
        *nextTry = 0;
        *told = false;
        m_spaceWaitScheduled = false;
        SysLog(name, 0, "The full copy to the partner goes on from %llu of %llu bytes.",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(end));
        return;
    }
    *nextTry = (GetTickCount() + kResumeRetryMs) | 1;
    if (!*told)
        SysLog(name, 1, "The full copy to the partner cannot go on yet (error %d); it is tried again.", rc);
    *told = true;
}

bool CApplication::WaitForPartnerSpace(CTargetSynchronize* engine, DWORD* nextTry)
{
    constexpr DWORD kFirstSpaceWaitMs = 2000, kLongestSpaceWaitMs = 60000;
    ULONG param = 0;
    const ULONG last = engine->GetSyncStatus(&param);
    if (last != SYNC_STATE_SYNC_FAILED || static_cast<int>(param) != RC_PARTNER_DISK_FULL) {
        if (last == SYNC_STATE_SYNC_DONE) m_spaceShortTold = false;
        m_spaceBackoffMs = 0;
        m_spaceWaitScheduled = false;
        return false;
    }
    if (m_spaceWaitScheduled) return static_cast<LONG>(GetTickCount() - *nextTry) < 0;
    // Each try writes until the disk refuses again: tries grow rarer.
    m_spaceBackoffMs = m_spaceBackoffMs == 0 ? kFirstSpaceWaitMs : std::min(m_spaceBackoffMs * 2, kLongestSpaceWaitMs);
    m_spaceWaitScheduled = true;
    *nextTry = (GetTickCount() + m_spaceBackoffMs) | 1;
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    SysLog(name, m_spaceShortTold ? 0 : 2, "The full copy to the partner waits %u seconds: %s.",
           static_cast<unsigned>(m_spaceBackoffMs / 1000), ReplicationResultWords(RC_PARTNER_DISK_FULL));
    if (!m_spaceShortTold) {
        m_spaceShortTold = true;
        PartnerView view{};
        const char* partner = GetPartnerView(&view) && view.targetName != nullptr ? view.targetName : "";
        SendReplicationAlert(ReplicationAlert::PartnerDiskFull, name, partner, "", view.host, view.port);
    }
    return true;
}

void CApplication::ResumeLoop()
{
    DWORD nextTry = 0;
    bool told = false;
    std::unique_lock<std::mutex> lock(m_resumeLock);
    while (!m_resumeStop) {
        m_resumeWake.wait_for(lock, kResumeTick, [&] { return m_resumeStop; });
        if (m_resumeStop) break;
        lock.unlock();
        TryResume(&nextTry, &told);
        lock.lock();
    }
}

void CApplication::StopResuming()
{
    {
        std::lock_guard<std::mutex> guard(m_resumeLock);
        m_resumeStop = true;
    }
    m_resumeWake.notify_all();
    if (m_resumer.joinable()) m_resumer.join();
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

bool CApplication::GetPartnerView(PartnerView* view)
{
    *view = {};
    // The device's partner is already logged on and carries the host
    // writes; the copy goes over it too. The device parameters are the
    // pair's business.
    view->flags = SYNC_FLAG_NO_DEVICE_PARAMS;
    if (m_mirror != nullptr || m_async != nullptr) {
        const MIRROR_DRIVE& p = m_mirror != nullptr ? m_mirror->GetParams() : m_async->GetParams();
        const HANDLE file = m_mirror != nullptr ? m_mirror->GetFileHandle() : m_async->GetFileHandle();
        view->initiator = m_mirror != nullptr ? m_mirror->GetInitiator() : m_async->GetInitiator();
        view->guard = m_mirror != nullptr ? &m_mirror->SyncGuard() : &m_async->SyncGuard();
        view->file = p.m_bISCSI ? nullptr : p.FileMirror.FileName;
        view->fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
        view->localPortal = p.iSCSI.LocalPortal;
        view->host = p.iSCSI.Host;
        view->port = static_cast<USHORT>(p.iSCSI.Port);
        view->targetName = p.iSCSI.TargetName;
        view->user = p.iSCSI.IsChap ? p.iSCSI.UserName : "";
        view->password = p.iSCSI.IsChap ? p.iSCSI.Password : "";
        return true;
    }
    if (m_autoSnapshot != nullptr && m_record != nullptr) {
        // The view points into the application's record, which outlives the
        // copy (the schedule's own parameters are handed out as copies).
        const AUTO_SNAP& a = m_record->Params.AutoSnapshot;
        *view = {nullptr, nullptr, -1, a.iSCSI.LocalPortal, a.iSCSI.Host, static_cast<USHORT>(a.iSCSI.Port),
                 a.iSCSI.TargetName, a.iSCSI.IsChap ? a.iSCSI.UserName : "", a.iSCSI.IsChap ? a.iSCSI.Password : "",
                 ((a.CreatePlicy & 0x2) ? SYNC_FLAG_SNAPSHOT_AFTER : 0) | SYNC_FLAG_NO_DEVICE_PARAMS, nullptr};
        return true;
    }
    if (m_takeover != nullptr && m_record != nullptr) {
        // The copy logs on with the pair's partner account through the
        // first configured portal pair.
        const _FAIL_OVER_PARTNER& p = m_record->Params.FailOver.iSCSI;
        const int first = m_takeover->GetFirstConfiguredPortal();
        if (first < 0) return false;
        const PORTAL_PAIR& pair = p.PortalPairs[first];
        *view = {nullptr, nullptr, -1, pair.LocalPortal, pair.Host, static_cast<USHORT>(pair.Port), p.TargetName,
                 p.IsChap ? p.UserName : "", p.IsChap ? p.Password : "", SYNC_FLAG_NO_DEVICE_PARAMS,
                 m_pairGuard.get()};
        return true;
    }
    return false;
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

int CApplication::StartSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown)
{
    std::lock_guard<std::mutex> guard(m_startLock);
    // A quick synchronisation copies what is known to differ: the range a
    // verification found, or a copy cut short or due.
    ULONGLONG diffAt = 0, diffBytes = 0;
    const bool differs = quick && copyKnown && FoundDifferences(&diffAt, &diffBytes);
    const bool due = quick && copyKnown && m_copyRecord.Unfinished();
    if (differs || due) {
        quick = 0;
        offset = differs ? diffAt : 0;
        length = differs ? diffBytes : 0;
        if (due && !differs) {
            ULONGLONG start = 0, end = 0, done = 0;
            if (m_copyRecord.Get(&start, &end, &done)) {
                end = std::min(end, UnitBytes());
                if (start < end) offset = start, length = end - start;
            }
        }
    }
    if (!quick) {
        m_copyHeld = false;
        m_resumeNotBefore = 0;
    }
    return StartSyncLocked(quick, offset, length, 0);
}

int CApplication::StartAskedSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown)
{
    ULONGLONG diffAt = 0, diffBytes = 0;
    bool copies = !quick || (copyKnown && (m_copyRecord.Unfinished() || FoundDifferences(&diffAt, &diffBytes)));
    if (m_takeover != nullptr && !copies && copyKnown) {
        // Differences the partner's verification found are mended from here
        // too; this node does not know where they are, so the whole unit goes.
        uint32_t theirs = 0;
        bool serving = false;
        if (m_takeover->AskPartnerState(&theirs, &serving) && (theirs & PARTNER_SYNC_DIFFERS) != 0) {
            quick = 0;
            offset = length = 0;
            copies = true;
        }
    }
    if (m_takeover == nullptr || !copies) return StartSync(quick, offset, length, copyKnown);
    // The two nodes of a pair copy one way at a time. This node's request is
    // in its own state answer before it asks the partner's: of two requests
    // that cross, at least one sees the other and is refused.
    ++m_pairCopyAsked;
    uint32_t theirs = 0;
    bool serving = false;
    const bool answered = m_takeover->AskPartnerState(&theirs, &serving);
    const bool partnerCopies = answered && (theirs & PARTNER_SYNC_DATA_DUE) != 0;
    // The partner stands by before anything is copied (it sees the request
    // in this node's answer): a host write it took once the copy had read
    // that part would be lost under the copy's data.
    for (DWORD waited = 0; answered && !partnerCopies && serving && waited < kPartnerStandbyWaitMs; waited += 50) {
        Sleep(50);
        if (!m_takeover->AskPartnerState(&theirs, &serving)) break;
    }
    const int rc = partnerCopies ? RC_FAILOVER_PARTNER_COPIES : StartSync(quick, offset, length, copyKnown);
    --m_pairCopyAsked;
    return rc;
}

int CApplication::StartFirstSync(ULONG full)
{
    std::lock_guard<std::mutex> guard(m_startLock);
    if (CTargetSynchronize* engine = m_engines[0]) {
        ULONG param = 0;
        const ULONG run = engine->GetSyncStatus(&param);
        if (run == SYNC_STATE_SYNCHRONISING) return 0;
        if (run == SYNC_STATE_VERIFYING) return kRunUnderWay;
    }
    if (full) {
        m_copyHeld = false;
        m_resumeNotBefore = 0;
    }
    // An engine still held by a run that is ending, or by a quick one: later.
    const int rc = StartSyncLocked(full ? 0 : 1, 0, 0, 0);
    return rc == RC_RUN_UNDER_WAY ? kRunUnderWay : rc;
}

int CApplication::StartSyncLocked(ULONG quick, ULONGLONG offset, ULONGLONG length, ULONGLONG resumeAt)
{
    CTargetSynchronize* engine = m_engines[0];
    PartnerView view;
    if (engine == nullptr || !GetPartnerView(&view)) return PELLARIX_ERR_UNKNOW;
    ULONGLONG start = 0, end = 0, done = 0;
    if (!quick && m_copyRecord.Get(&start, &end, &done)) {
        // What an earlier copy left is copied by this one too.
        const ULONGLONG size = UnitBytes();
        end = std::min(end, size);
        const ULONGLONG from = length != 0 ? offset : 0, to = length != 0 ? offset + length : size;
        if (done < end && to <= size) {
            offset = std::min(from, done);
            length = std::max(to, end) - offset;
        }
    }
    engine->SetWriteGuard(view.guard);
    engine->SetResumePoint(resumeAt);
    const int rc = view.file != nullptr
                       ? engine->DoFileSynchronize(view.file, quick, offset, length, view.fd)
                       : engine->DoIscsiSynchronize(view.initiator, quick, offset, length, view.localPortal, view.host,
                                                    view.port, view.targetName, view.user, view.password, view.flags);
    engine->SetResumePoint(0);
    return rc;
}

int CApplication::StartVerify()
{
    // One start at a time on the engine: a synchronisation's start may run
    // beside this one now that neither holds the target's link lock.
    std::lock_guard<std::mutex> guard(m_startLock);
    CTargetSynchronize* engine = m_engines[0];
    PartnerView view;
    if (engine == nullptr || !GetPartnerView(&view)) return PELLARIX_ERR_UNKNOW;
    engine->SetWriteGuard(view.guard);
    if (view.file != nullptr) return engine->DoFileVerify(view.file, view.fd);
    return engine->DoIscsiVerify(view.initiator, view.localPortal, view.host, view.port, view.targetName, view.user,
                                 view.password);
}

void CApplication::DeleteMirrorDevice()
{
    delete m_mirror;
    m_mirror = nullptr;
}

int CApplication::CreateMirrorDevice(_ISCSI_APPLICATION* record, ULONG load)
{
    m_id = record->ID;
    m_mirror = new CSyncMirror(record->TargetName, m_target);
    const MIRROR_DRIVE& p = record->Params.MirrorDrive;
    const std::string folder =
        ApplicationFilesFolder(std::string(p.WorkPath, strnlen(p.WorkPath, sizeof p.WorkPath)), record->ID);
    int rc = folder.empty() ? RC_WIN32_INVALID_PARAMETER
                            : m_mirror->OpenRangeMap(folder + "/mirror-" + std::to_string(record->ID) + ".ranges",
                                                     load == 0);
    if (rc != 0)
        SysLog(record->TargetName, 2, "Create mirror device failed: the dirty-range record in %s cannot be opened "
               "(%s).", folder.c_str(), ResultWords(rc, ResultContext::Management).c_str());
    if (rc == 0) rc = m_mirror->Initialize(&record->Params, load);
    if (rc == 0) OpenCopyRecord(record, load);
    m_type = ISCSI_APPLICATION_TYPE_MIRROR;
    if (rc != 0) {
        // A new application that failed leaves no file behind.
        if (load == 0) RemoveFilesOnClose();
        DeleteMirrorDevice();
    }
    return rc;
}

int CApplication::CreateDeferredRepDevice(_ISCSI_APPLICATION* record, ULONG load)
{
    m_id = record->ID;
    m_async = new CDeferredRepPlugIn(record->TargetName, m_target);
    const int rc = m_async->Initialize(record->ID, &record->Params, 65536, load, 0);
    if (rc == 0) OpenCopyRecord(record, load);
    m_type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    if (rc != 0) {
        const MIRROR_DRIVE& p = record->Params.MirrorDrive;
        SysLog(record->TargetName, 2,
               "Create async replication device failed: the replication to %s %s, recorded in %s, cannot start (%s).",
               p.m_bISCSI ? "partner target" : "file", p.m_bISCSI ? p.iSCSI.TargetName : p.FileMirror.FileName,
               p.WorkPath, ResultWords(rc, ResultContext::Replication).c_str());
        if (load == 0) RemoveFilesOnClose();
        delete m_async;
        m_async = nullptr;
    }
    return rc;
}

int CApplication::CreateAutoSnapshotDevice(_ISCSI_APPLICATION* record, ULONG clusterSize, ULONG load)
{
    AUTO_SNAP& params = record->Params.AutoSnapshot;
    if (params.DeviceSize < 1) {
        IDeviceImpl* device = m_target != nullptr ? m_target->GetDeviceImplByLun(0) : nullptr;
        params.DeviceSize = device != nullptr ? device->GetCapacity() : 0;
        if (params.DeviceSize >= 1)
            SysLog(record->TargetName, kLogTrace,
                   "Create autosnapshot device backfilled local device size: target=%s appId=%d load=%u size=%lld "
                   "clusterSize=%u.",
                   record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
                   static_cast<long long>(params.DeviceSize), static_cast<unsigned>(clusterSize));
    }
    if (params.DeviceSize < 1) {
        SysLog(record->TargetName, 2,
               "Create autosnapshot device failed: the size of the target's disk is not known.");
        return PELLARIX_ERR_UNKNOW;
    }
    m_autoSnapshot = new CAutoSnapshotPlugIn(record->TargetName, m_target, this);
    const int rc = m_autoSnapshot->Initialize(record->ID, &params, clusterSize, load, 0);
    m_type = ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT;
    if (rc != 0) {
        delete m_autoSnapshot;
        m_autoSnapshot = nullptr;
    }
    return rc;
}

int CApplication::CreateFailoverDevice(_ISCSI_APPLICATION* record, ULONG load, CSCSIRef* unit)
{
    FAIL_OVER& params = record->Params.FailOver;
    const ULONG blockSize = std::max<ULONG>(unit != nullptr ? unit->GetBlockSize() : 0, 512);
    if (params.DeviceSize < 1) {
        LONGLONG largest = 0;
        const ULONG luns = m_target != nullptr ? m_target->GetLunCount() : 0;
        for (ULONG lun = 0; lun < luns; ++lun)
            if (IDeviceImpl* device = m_target->GetDeviceImplByLun(lun))
                largest = std::max(largest, device->GetCapacity());
        if (largest >= 1) {
            params.DeviceSize = largest;
            SysLog(record->TargetName, kLogTrace,
                   "Create failover device backfilled local device size: target=%s appId=%d load=%u size=%I64u "
                   "blockSize=%u.",
                   record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
                   static_cast<unsigned long long>(largest), static_cast<unsigned>(blockSize));
        }
    }
    if (params.DeviceSize < 1) {
        SysLog(record->TargetName, 2,
               "Create failover device failed: the size of the target's disk is not known.");
        return PELLARIX_ERR_UNKNOW;
    }
    const ULONG cluster = FailoverClusterSize(params.DeviceSize, blockSize);
    if (cluster != blockSize)
        SysLog(record->TargetName, kLogTrace,
               "Create failover device selected dirty cluster size: target=%s appId=%d load=%u size=%I64u "
               "blockSize=%u clusterSize=%u.",
               record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
               static_cast<unsigned long long>(params.DeviceSize), static_cast<unsigned>(blockSize),
               static_cast<unsigned>(cluster));
    if (!m_pairGuard) m_pairGuard = std::make_unique<CRangeGuard>();
    auto* device = new CTakeover(record->TargetName, m_target);
    device->SetClaimSource(PartnerSourceIdentity(record->TargetName));
    const int rc = device->Initialize(record->ID, &params, cluster, load, 0);
    if (rc != 0) {
        if (load == 0) device->RemoveFilesOnClose();
        delete device;
        return rc;
    }
    m_takeover = device;
    m_type = ISCSI_APPLICATION_TYPE_CLUSTER;
    OpenCopyRecord(record, load);
    // The chosen side of a split copies its image with the pair's own full copy.
    m_takeover->SetFullCopy([this] { return StartSync(0, 0, 0); },
                            [this] {
                                CTargetSynchronize* engine = m_engines[0];
                                if (engine == nullptr) return static_cast<int>(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED);
                                if (engine->IsSynchronising()) return 1;
                                ULONG param = 0;
                                if (engine->GetSyncStatus(&param) == SYNC_STATE_SYNC_DONE) return 0;
                                const int rc = engine->GetSynchronizeResult();
                                return rc != 0 ? rc : static_cast<int>(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED);
                            });
    // A synchronisation the partner ran to this node mended what a
    // verification here found.
    m_takeover->SetPartnerCopyTaken([this] {
        if (m_copyRecord.FinishFoundOnly())
            SysLog(m_record != nullptr ? m_record->TargetName : "", 0,
                   "The partner's synchronisation to this node replaced the differences a verification found.");
    });
    // The partner's reservations, when it has sent any, are this pair's.
    if (unit != nullptr && m_takeover->GetPrDataLen() != 0)
        unit->ApplyPartnerPrState(m_takeover->GetPrData(), m_takeover->GetPrDataLen());
    return 0;
}

BOOL CApplication::SyncPRKey(const _SCSI_SYNC_PR_KEY* block, ULONG queued)
{
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr)
        queued ? m_takeover->QueuePRSynchronize(block) : m_takeover->PRSynchronize(block);
    return TRUE;
}

ULONG CApplication::GetPrDataLen() const
{
    return m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr ? m_takeover->GetPrDataLen() : 0;
}

const void* CApplication::GetPrData() const
{
    return m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr ? m_takeover->GetPrData() : nullptr;
}

ULONG CApplication::GetCurrentTransportProtocol() const
{
    return m_takeover != nullptr && m_takeover->IsActualRdmaConnected() ? 1 : 0;
}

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

ULONG CApplication::GetStatus(ULONG wait, ULONG* dirty)
{
    if (dirty != nullptr) *dirty = 0;
    // A copy under way, or one cut short, leaves the partner without data.
    const bool copying = m_copyRecord.Unfinished() || (m_engines[0] != nullptr && m_engines[0]->IsSynchronising());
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

int CApplication::RepareConnection(ULONG rebuild)
{
    SysLog(m_record != nullptr ? m_record->TargetName : "", kLogTrace, "Application repair requested: appType=%u rebuild=%d.",
           m_type, static_cast<int>(rebuild));
    std::lock_guard<std::mutex> one(m_repairLock);
    // The engines may be using the partner about to be replaced.
    for (CTargetSynchronize* engine : m_engines)
        if (engine != nullptr) engine->CancelSynchronize(1);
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

ULONG CApplication::PairFlags()
{
    if (m_takeover == nullptr) return 0;
    ULONG flags = m_takeover->PairFlags();
    // Writes queued for the partner, or a full copy under way, due or asked
    // for. Differences a verification found name no side: either node may
    // copy them, and the partner need not wait for this one.
    bool running = m_pairCopyAsked.load() != 0 || (m_engines[0] != nullptr && m_engines[0]->IsSynchronising());
    if (running) m_copyRunTold = true;
    else if (CopyEndedUnheard()) running = true;
    const bool foundOnly = m_copyRecord.FoundOnly();
    const bool copying = (m_copyRecord.Unfinished() && !foundOnly) || running;
    if ((flags & PARTNER_SYNC_WRITES_APART) != 0 || copying) flags |= PARTNER_SYNC_DATA_DUE;
    if (running) flags |= PARTNER_SYNC_COPIES;
    if (foundOnly && !running) flags |= PARTNER_SYNC_DIFFERS;
    return flags;
}

bool CApplication::CopyEndedUnheard()
{
    if (m_engines[0] == nullptr) return false;
    // A run ends whole only after its count is up, so a run seen ended here
    // is counted.
    const unsigned done = m_engines[0]->CopiesDone();
    const bool ended = m_copiesTold.exchange(done) != done;
    // A run told while it ran was seen by the partner; one that failed tells
    // nothing.
    const bool heard = m_copyRunTold.exchange(false);
    return ended && !heard;
}

int CApplication::RepointPartner()
{
    if (m_record == nullptr) return PELLARIX_ERR_UNKNOW;
    // A run to the old partner ends first.
    for (CTargetSynchronize* engine : m_engines)
        if (engine != nullptr) engine->CancelSynchronize(1);
    if (m_type == ISCSI_APPLICATION_TYPE_CLUSTER && m_takeover != nullptr) {
        std::lock_guard<std::mutex> one(m_repairLock);
        return m_takeover->MovePartner(&m_record->Params.FailOver);
    }
    return RepareConnection(1);
}

void CApplication::CopyToNewPartner()
{
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    std::lock_guard<std::mutex> guard(m_startLock);
    m_copyHeld = false;
    m_resumeNotBefore = 0;
    if (m_hasCopyRecord) {
        if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
            SysLog(name, 2, "The record of the full copy to the new partner %s cannot be written (error %d).",
                   m_copyRecord.Path().c_str(), rc);
    }
    // The copy that cannot start yet (a pair still logging on) is started by
    // the resumer once the partner takes it.
    const int rc = StartSyncLocked(0, 0, 0, 0);
    if (rc == 0)
        SysLog(name, 0, "The application moved to another partner: the whole target is copied to it.");
    else
        SysLog(name, 1,
               "The application moved to another partner: its full copy to it starts once the partner answers "
               "(error %d).",
               rc);
}

bool CApplication::FoundDifferences(ULONGLONG* offset, ULONGLONG* length)
{
    CTargetSynchronize* engine = m_engines[0];
    if (engine == nullptr || engine->IsRunning()) return false;
    ULONG param = 0;
    if (engine->GetSyncStatus(&param) != SYNC_STATE_VERIFY_FAILED ||
        static_cast<int>(param) != RC_VERIFY_FOUND_DIFFERENCES)
        return false;
    LARGE_INTEGER start{}, bytes{};
    engine->GetDifference(&start, &bytes);
    if (bytes.QuadPart <= 0) return false;
    *offset = static_cast<ULONGLONG>(start.QuadPart);
    *length = static_cast<ULONGLONG>(bytes.QuadPart);
    return true;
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

// --- application -------------------------------------------------------------------

CISCSIApplication::CISCSIApplication(const _ISCSI_APPLICATION* record)
{
    memcpy(&m_record, record, sizeof m_record);
}

CISCSIApplication::~CISCSIApplication() { Detach(); }

int CISCSIApplication::Initialize(CISCSITarget* target, ULONG load)
{
    m_target = target;
    // A new application asked for a full first copy (its record's status 2).
    const bool fullFirstCopy = load == 0 && m_record.Status == 2;
    m_record.Status = 1;
    if (m_record.Type > ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        SysLog(target->GetTargetNamePtr(), 2,
               "Initialize application failed: its kind (%d) is not one this server knows.",
               static_cast<int>(m_record.Type));
        return RC_UNSUPPORTED_APPLICATION_TYPE;
    }
    auto gone = std::make_shared<std::promise<void>>();
    m_brokerGone = gone->get_future().share();
    m_broker = std::shared_ptr<CApplication>(new CApplication(static_cast<ISnapshotExImpl*>(target), &m_record),
                                             [gone](CApplication* broker) {
                                                 delete broker;
                                                 gone->set_value();
                                             });
    const int rc = m_record.Type == ISCSI_APPLICATION_TYPE_MIRROR ? m_broker->CreateMirrorDevice(&m_record, load)
                   : m_record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION
                       ? m_broker->CreateDeferredRepDevice(&m_record, load)
                   : m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER
                       ? m_broker->CreateFailoverDevice(&m_record, load, FailoverUnit(target))
                       : m_broker->CreateAutoSnapshotDevice(&m_record, kAutoSnapshotClusterBytes, load);
    if (rc != 0) {
        if (m_record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION)
            SysLog(m_record.TargetName, 2,
                   "Initialize async replication application failed: %s.",
                   ResultWords(rc, ResultContext::Replication).c_str());
        m_broker.reset();
        return rc;
    }
    if (rc == 0 && fullFirstCopy) m_broker->NeedFullCopy();
    // A node serving alone, or working with its writes held for the
    // partner's answer, keeps no thread waiting: its commands run on the
    // receive threads, as a plain target's do.
    if (CTakeover* pair = m_broker->GetFailoverDevice())
        pair->SetAloneNotifier([this](bool alone) { SetPartnerWait(!alone); });
    return rc;
}

void CISCSIApplication::AttachToUnit(CSCSIRef* unit, ULONG lun)
{
    if (unit == nullptr || m_broker == nullptr) return;
    auto* link = new CApplicationLink(m_broker);
    unit->AddApplication(link, lun);
    // A partner that claimed this target before the pair was made (or
    // before a restart) is told of no later claim: take it from the records,
    // so its release still tells this node that it was left.
    if (CTakeover* pair = m_broker->GetFailoverDevice(); pair != nullptr && m_target != nullptr)
        if (const uint64_t holder = PartnerClaimRecords::Service().Holder(m_target->GetTargetNamePtr(), nullptr))
            pair->PartnerClaimed(holder);
    std::lock_guard<std::mutex> hold(m_waitLock);
    if (WaitsForPartner() && m_waiting) unit->CountPartnerWait(1);
    m_links.emplace_back(unit, link);
}

bool CISCSIApplication::WaitsForPartner() const
{
    // A mirror's partner writes go out without a thread waiting for them
    // (the command's answer waits instead): its commands run where a plain
    // target's do.
    return m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER;
}

void CISCSIApplication::Detach()
{
    // The pair's state thread may be telling whether it serves alone.
    if (m_broker != nullptr && m_broker->GetFailoverDevice() != nullptr)
        m_broker->GetFailoverDevice()->SetAloneNotifier({});
    // Each unit frees its link when its last hook call returns; the broker
    // goes with the last link or here.
    std::weak_ptr<CApplication> gone;
    {
        std::lock_guard<std::mutex> hold(m_waitLock);
        for (const auto& [unit, link] : m_links) {
            unit->DeleteApplication(link);
            if (WaitsForPartner() && m_waiting) unit->CountPartnerWait(-1);
        }
        m_links.clear();
        gone = m_broker;
        m_broker.reset();
    }
    // A synchronisation's start (it logs on to the partner) or a hook call
    // may still hold the broker: it lets go within a partner logon's bound.
    // Its destructor may then still run on that thread (WaitUntilBrokerGone).
    for (int waited = 0; waited < kBrokerGoneWaitMs && !gone.expired(); waited += 10) Sleep(10);
}

void CISCSIApplication::WaitUntilBrokerGone()
{
    // The weak count reaches zero before the destructor runs, so Detach's
    // wait can end while another thread is still removing the files.
    if (m_brokerGone.valid())
        m_brokerGone.wait_for(std::chrono::milliseconds(kBrokerGoneWaitMs));
}

void CISCSIApplication::SetPartnerWait(bool wait)
{
    std::lock_guard<std::mutex> hold(m_waitLock);
    if (!WaitsForPartner() || wait == m_waiting) return;
    for (const auto& [unit, link] : m_links) unit->CountPartnerWait(wait ? 1 : -1);
    m_waiting = wait;
}

void CISCSIApplication::RemoveFilesOnClose()
{
    if (m_broker != nullptr) m_broker->RemoveFilesOnClose();
}

int CISCSIApplication::StoreRecord()
{
    return m_target != nullptr && m_target->IsSuperTargetBase() ? addeditapplicationex(&m_record)
                                                                 : addeditapplication(&m_record);
}

int CISCSIApplication::GetApplicationConfig(_ISCSI_APPLICATION* out)
{
    memcpy(out, &m_record, sizeof *out);
    CApplication* broker = m_broker.get();
    out->Status = broker != nullptr ? broker->GetStatus(0, nullptr) : 1;
    const ULONGLONG pending = broker != nullptr ? (broker->PendingBytes() + 1023) / 1024 : 0;
    out->PendingKiB = static_cast<ULONG>(pending > 0xFFFFFFFFull ? 0xFFFFFFFFull : pending);
    // Nothing reads synchronised while anything is still to copy.
    if (pending > 0 && out->Status == MIRROR_STATE_WORKING)
        out->Status = out->Type == ISCSI_APPLICATION_TYPE_CLUSTER ? static_cast<ULONG>(FAILOVER_STATE_FAILOVERING)
                                                                  : static_cast<ULONG>(MIRROR_STATE_PENDING);
    const ULONG transport = broker != nullptr ? broker->GetCurrentTransportProtocol() : 0;
    CTakeover* pair = broker != nullptr ? broker->GetFailoverDevice() : nullptr;
    out->SplitChoices = pair != nullptr ? pair->SplitChoices() : 0;
    if (out->Type == ISCSI_APPLICATION_TYPE_CLUSTER)
        out->Params.FailOver.iSCSI.Reserved = transport;
    else
        out->Params.MirrorDrive.Reserved = transport;
    return 0;
}

int CISCSIApplication::SetApplicationConfig(const _ISCSI_APPLICATION* record, _ISCSI_APPLICATION* previous)
{
    // Called outside the target's link lock, one change at a time: the
    // partner's logons below hold back no reader of the target's state;
    // the record itself changes under that lock.
    if (m_target == nullptr) return PELLARIX_ERR_UNKNOW;
    std::lock_guard<std::mutex> one(m_changeLock);
    // Held for the call: the application may leave its target meanwhile.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    m_target->EnterLinkSync();
    _ISCSI_APPLICATION current;
    memcpy(&current, &m_record, sizeof current);
    m_target->LeaveLinkSync();
    if (previous != nullptr) memcpy(previous, &current, sizeof current);
    const bool fileMirror = (current.Type == ISCSI_APPLICATION_TYPE_MIRROR ||
                             current.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION) &&
                            !current.Params.MirrorDrive.m_bISCSI;
    const bool sameFile = !fileMirror || strncasecmp(current.Params.MirrorDrive.FileMirror.FileName,
                                                     record->Params.MirrorDrive.FileMirror.FileName,
                                                     sizeof current.Params.MirrorDrive.FileMirror.FileName) == 0;
    _ISCSI_APPLICATION changed;
    memcpy(&changed, &current, sizeof changed);
    memcpy(&changed.Params, &record->Params, sizeof changed.Params);
    changed.Params.MirrorDrive.Reserved = 0;
    // An empty partner password keeps the stored one (answers never carry it).
    char* const password = changed.Type == ISCSI_APPLICATION_TYPE_CLUSTER ? changed.Params.FailOver.iSCSI.Password
                           : changed.Type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT
                               ? changed.Params.AutoSnapshot.iSCSI.Password
                               : changed.Params.MirrorDrive.iSCSI.Password;
    const char* const stored = changed.Type == ISCSI_APPLICATION_TYPE_CLUSTER ? current.Params.FailOver.iSCSI.Password
                               : changed.Type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT
                                   ? current.Params.AutoSnapshot.iSCSI.Password
                                   : current.Params.MirrorDrive.iSCSI.Password;
    if (!fileMirror && password[0] == '\0') memcpy(password, stored, RECORD_NAME_LENGTH);

    // Another partner target, host or port (or file) is a new replica: it is
    // checked as a new application's partner, the device copies to it at
    // once and the whole target is copied to it.
    const ApplicationPartner was = PartnerOfApplication(current), is = PartnerOfApplication(changed);
    const bool moved = current.Type != ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT &&
                       !SamePartnerTarget(was, is, was.host == is.host);
    int rc = 0;
    if (moved && is.iscsi && m_target != nullptr && !m_target->IsSuperTargetBase())
        rc = CheckApplicationPartner(&changed, m_target->GetTargetNamePtr(), m_target->GetCapacity(),
                                     m_target->IsRdmaEnabled());
    if (rc != 0) {
        SysLog(current.TargetName, 2, "The application of %s does not move to partner %s: %s (error %d).",
               current.TargetName, is.name.c_str(), ReplicationResultWords(rc) != nullptr ? ReplicationResultWords(rc)
                                                                                             : "the check failed",
               rc);
        OPENSSL_cleanse(&changed, sizeof changed);
        OPENSSL_cleanse(&current, sizeof current);
        return rc;
    }

    _ISCSI_APPLICATION_PARAMS old;
    memcpy(&old, &current.Params, sizeof old);
    OPENSSL_cleanse(&current, sizeof current);
    const bool repoint = moved || !sameFile;
    {
        std::unique_lock<std::mutex> starts;
        if (broker != nullptr) starts = broker->HoldStarts();
        m_target->EnterLinkSync();
        memcpy(&m_record.Params, &changed.Params, sizeof old);
        m_target->LeaveLinkSync();
        if (repoint) rc = broker != nullptr ? broker->RepointPartner() : PELLARIX_ERR_UNKNOW;
        // A change the device or the store does not take leaves the old
        // configuration both live and stored.
        m_target->EnterLinkSync();
        if (rc == 0) rc = StoreRecord();
        if (rc != 0) memcpy(&m_record.Params, &old, sizeof old);
        m_target->LeaveLinkSync();
        if (rc != 0 && repoint && broker != nullptr) broker->RepointPartner();
    }
    if (rc == 0 && broker != nullptr) {
        if (moved) broker->CopyToNewPartner();
        broker->ParamsChanged();
    }
    OPENSSL_cleanse(&changed, sizeof changed);
    return rc;
}

int CISCSIApplication::RepareConnection(ULONG rebuild)
{
    // Held for the call, which logs on to the partner outside the target's
    // link lock: host commands and the state's readers do not wait for it.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    return broker != nullptr ? broker->RepareConnection(rebuild) : PELLARIX_ERR_UNKNOW;
}

// --- synchronisation and verification ----------------------------------------------

std::shared_ptr<CApplication> CISCSIApplication::HeldBroker()
{
    std::lock_guard<std::mutex> hold(m_waitLock);
    return m_broker;
}

int CISCSIApplication::StartSynchronize(ULONG full, LARGE_INTEGER offset, LARGE_INTEGER length, bool copyKnown)
{
    // Held for the call: a start logs on to the partner, and the caller
    // need not keep the target's link lock (a login to it waits there).
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return PELLARIX_ERR_UNKNOW;
    const ULONG quick = full ? 0 : 1;
    const int rc = broker->StartAskedSync(quick, static_cast<ULONGLONG>(offset.QuadPart),
                                          static_cast<ULONGLONG>(length.QuadPart), copyKnown);
    CTargetSynchronize* engine = broker->GetEngine(0);
    ULONG param = 0;
    const ULONG status = engine != nullptr ? engine->GetSyncStatus(&param) : SYNC_STATE_NONE;
    if (rc != 0)
        SysLog(m_record.TargetName, 2, "Application sync start failed: %s.",
               ResultWords(rc, ResultContext::Replication).c_str());
    SysLog(m_record.TargetName, kLogTrace,
           "Application sync start %s: target=%s appId=%d appType=%d full=%d createNew=%d runtimeStatus=%u "
           "syncStatus=%u syncParam=%u activeSync=%d offset=%llu length=%llu ret=%x.",
           rc == 0 ? "accepted" : "failed", m_record.TargetName, static_cast<int>(m_record.ID),
           static_cast<int>(m_record.Type), static_cast<int>(full), static_cast<int>(quick),
           broker->GetStatus(0, nullptr), status, param, engine != nullptr && engine->IsRunning() ? 1 : 0,
           static_cast<unsigned long long>(offset.QuadPart), static_cast<unsigned long long>(length.QuadPart),
           static_cast<unsigned>(rc));
    return rc;
}

int CISCSIApplication::StartFirstSynchronize(ULONG full)
{
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return PELLARIX_ERR_UNKNOW;
    const int rc = broker->StartFirstSync(full);
    if (rc != 0 && rc != CApplication::kRunUnderWay)
        SysLog(m_record.TargetName, 2, "Application sync start failed: %s.",
               ResultWords(rc, ResultContext::Replication).c_str());
    return rc;
}

int CISCSIApplication::StartVerifyData()
{
    const std::shared_ptr<CApplication> broker = HeldBroker();
    return broker != nullptr ? broker->StartVerify() : PELLARIX_ERR_UNKNOW;
}

// The state of the engines in LUN order: a failed one answers at once, else
// the last active or finished one. Failures are answered as failures, with
// the engine's result.
ULONG CISCSIApplication::GetSyncStatus(ULONG* param)
{
    if (param != nullptr) *param = 0;
    // Held: the first synchronisation's start asks this outside the link lock.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return SYNC_STATE_NONE;
    ULONG state = SYNC_STATE_NONE, stateParam = 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun) {
        CTargetSynchronize* engine = broker->GetEngine(lun);
        if (engine == nullptr) continue;
        ULONG p = 0;
        const ULONG s = engine->GetSyncStatus(&p);
        if (s == SYNC_STATE_SYNC_FAILED || s == SYNC_STATE_VERIFY_FAILED) {
            if (param != nullptr) *param = p;
            return s;
        }
        if (s != SYNC_STATE_NONE) state = s, stateParam = p;
    }
    if (state == SYNC_STATE_SYNCHRONISING || state == SYNC_STATE_VERIFYING) stateParam = SynchronizeProgressOf(*broker);
    // A run that succeeded says nothing of what is still to copy since (the
    // device's writes, a copy due, or a pair's node whose partner copies to
    // it): no run stands for the partner then; the application's state
    // tells how far it is.
    if (state == SYNC_STATE_SYNC_DONE || state == SYNC_STATE_VERIFY_DONE) {
        const ULONG device = broker->GetStatus(0, nullptr);
        const bool due = broker->PendingBytes() > 0 ||
                         (m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER &&
                          (device == FAILOVER_STATE_PENDING || device == FAILOVER_STATE_FAILOVERING));
        if (due) state = SYNC_STATE_NONE, stateParam = 0;
    }
    if (param != nullptr) *param = stateParam;
    return state;
}

int CISCSIApplication::CancelSynchronize()
{
    if (m_broker == nullptr) return 0;
    // A full copy cancelled (under way or due) waits for the administrator;
    // cancelling a verification leaves a due copy as it was.
    CTargetSynchronize* first = m_broker->GetEngine(0);
    if (first == nullptr || !first->IsRunning() || first->IsSynchronising()) m_broker->HoldFullCopy();
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun)) engine->CancelSynchronize(1);
    return 0;
}

void CISCSIApplication::SetSyncStatus(ULONG status)
{
    if (m_broker == nullptr) return;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun)) engine->SetSyncStatus(status);
}

int CISCSIApplication::GetSynchronizeResult()
{
    if (m_broker == nullptr) return 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun))
            if (const int rc = engine->GetSynchronizeResult(); rc != 0) return rc;
    return 0;
}

ULONG CISCSIApplication::SynchronizeProgressOf(CApplication& broker)
{
    ULONG sum = 0, count = 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun) {
        CTargetSynchronize* engine = broker.GetEngine(lun);
        if (engine == nullptr || !engine->IsRunning()) continue;
        sum += engine->GetSynchronizeProgress();
        ++count;
    }
    return count != 0 ? sum / count : 0;
}

ULONG CISCSIApplication::GetSynchronizeProgress()
{
    return m_broker != nullptr ? SynchronizeProgressOf(*m_broker) : 0;
}

int CISCSIApplication::GetDifferenceData(ULONG lun, LARGE_INTEGER* start, LARGE_INTEGER* length)
{
    CTargetSynchronize* engine = m_broker != nullptr ? m_broker->GetEngine(lun) : nullptr;
    if (engine == nullptr) return PELLARIX_ERR_UNKNOW;
    engine->GetDifference(start, length);
    return 0;
}
