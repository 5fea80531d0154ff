#include "takeover/failover_device.h"

#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "scsi/scsi_srb.h"
#include "scsi/unit_seams.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_text.h"
#include "takeover/pair_state.h"
#include "partner/partner_initiator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t kStepMs = 250;
constexpr uint32_t kSnapshotMs = 5000;
constexpr uint32_t kValidReplyBytes = 27;
// A partner state reply this fresh lets a working node's host command run
// without asking again.
constexpr uint32_t kHostCheckMs = 250;
// A node serves alone once its partner was silent (PARTNER_SILENT_MS): the
// partner's own sessions into it that were as quiet came through the same
// silence, while those of a slow partner, which bring something sooner, are kept.
constexpr uint32_t kPartnerQuietMs = PARTNER_SILENT_MS;

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* StateName(uint32_t state)
{
    switch (state) {
    case FAILOVER_STATE_FAIL: return "FAIL";
    case FAILOVER_STATE_PENDING: return "PENDING";
    case FAILOVER_STATE_WORKING: return "WORKING";
    case FAILOVER_STATE_FAILOVERING: return "FAILOVERING";
    case FAILOVER_STATE_SPLIT: return "SPLIT";
    default: return "UNKNOWN";
    }
}

uint32_t PrBlockBytes(const _SCSI_SYNC_PR_KEY* block)
{
    return sizeof(_SCSI_SYNC_PR_KEY) + PARTNER_PR_CLOSING_BYTES +
           PARTNER_PR_REGISTRATION_BYTES * block->RegistrationCount +
           PARTNER_PR_RESERVATION_BYTES * block->ReservationCount;
}

std::string CopyField(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// The partner's pending word with what it holds that this node lacks:
// queued host writes, a copy under way or due, a split's data. A partner
// that serves alone with nothing of its own to give (it lost this node and
// took no writes) says only that it is pending.
bool HoldsNewerData(ULONG syncPending)
{
    return (syncPending & (PARTNER_SYNC_DATA_DUE | PARTNER_SYNC_PAIR_BITS)) != 0;
}

// The partner serves and holds data this node lacks: this node stands by.
bool PartnerServesNewerData(const _SCSI_SYNC_PR_KEY& head)
{
    return head.bServiceActive != 0 && HoldsNewerData(head.bSyncPending);
}

}  // namespace

CTakeover::CTakeover(const char* localTargetName, ISnapshotExImpl* localDevice) : m_localDevice(localDevice)
{
    snprintf(m_targetName, sizeof m_targetName, "%s", localTargetName != nullptr ? localTargetName : "");
    InitializeCriticalSection(&m_stateLock);
    for (CRITICAL_SECTION& lock : m_portalLocks)
        InitializeCriticalSection(&lock);
    m_queue = new CFailoverHelper(this);
    m_wakeEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (CISCSIInitiator*& initiator : m_initiators) {
        // A pair session that drops wakes the state thread: a working node
        // says at once that it serves alone.
        initiator = new CISCSIInitiator(
            [](ULONG loggedOn, void* event) {
                if (loggedOn == 0)
                    SetEvent(static_cast<HANDLE>(event));
            },
            m_wakeEvent);
        initiator->SetRdmaEnabled(static_cast<ULONG>(IsRdmaEnabled()));
        initiator->SetHeardClock(&m_partnerClock);
    }
    for (auto& sessions : m_writeInitiators) {
        UCHAR qualifier = 0;
        for (CISCSIInitiator*& initiator : sessions) {
            initiator = new CISCSIInitiator(nullptr, nullptr);
            initiator->SetRdmaEnabled(static_cast<ULONG>(IsRdmaEnabled()));
            initiator->SetHeardClock(&m_partnerClock);
            // Each session of a pair is an I_T nexus of its own.
            initiator->SetIsidQualifier(++qualifier);
        }
    }
    m_sendGate = std::make_shared<SendGate>();
    m_heldThread = std::thread(&CTakeover::HeldLoop, this);
    m_prSender = std::thread(&CTakeover::PrSenderLoop, this);
}

void CTakeover::SetClaimSource(uint64_t source)
{
    m_claimSource = source;
    for (CISCSIInitiator* initiator : m_initiators) initiator->SetClaimSource(source);
    for (auto& sessions : m_writeInitiators)
        for (CISCSIInitiator* initiator : sessions) initiator->SetClaimSource(source);
}

CTakeover::~CTakeover()
{
    m_stop = 1;
    {
        std::lock_guard<std::mutex> hold(m_prOrderLock);
        m_prStop = true;
    }
    m_prWake.notify_all();
    if (m_prSender.joinable())
        m_prSender.join();
    if (m_stateThread != nullptr) {
        SetEvent(m_wakeEvent);
        WaitForSingleObject(m_stateThread, INFINITE);
        CloseHandle(m_stateThread);
    }
    // Host writes still out on the partner end failed (kept in the queue)
    // while the sessions and the queue are still there: the device goes only
    // once the last has ended, however long that takes (the cut is repeated
    // each second), never from under one.
    for (DWORD waited = 0; m_heldLive.load() != 0; ++waited) {
        if (waited % 1000 == 0) {
            for (auto& sessions : m_writeInitiators)
                for (CISCSIInitiator* initiator : sessions)
                    initiator->AbortOutstandingCommands(static_cast<ULONG>(-1));
            for (CISCSIInitiator* initiator : m_initiators)
                initiator->AbortOutstandingCommands(static_cast<ULONG>(-1));
        }
        Sleep(1);
    }
    {
        // A receive thread's batch no longer sends on these sessions.
        std::unique_lock<std::shared_mutex> closing(m_sendGate->lock);
        m_sendGate->open = false;
    }
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_heldStop = true;
    }
    m_heldWake.notify_all();
    if (m_heldThread.joinable())
        m_heldThread.join();
    for (auto& sessions : m_writeInitiators)
        for (CISCSIInitiator*& initiator : sessions) {
            delete initiator;
            initiator = nullptr;
        }
    for (CISCSIInitiator*& initiator : m_initiators) {
        delete initiator;
        initiator = nullptr;
    }
    std::string files[5];
    if (m_removeFiles && m_queueOpen)
        files[0] = m_queue->GetQueueFileName(), files[1] = m_queue->GetSideFileName(), files[2] = m_unsettled.Path(),
        files[3] = m_splitPath, files[4] = m_leftPath;
    m_unsettled.Close();
    delete m_queue;
    for (const std::string& file : files)
        if (!file.empty())
            ::unlink(file.c_str());
    delete[] m_queuedPr;
    CloseHandle(m_wakeEvent);
    for (CRITICAL_SECTION& lock : m_portalLocks)
        DeleteCriticalSection(&lock);
    DeleteCriticalSection(&m_stateLock);
}

// ---- slots ----

int CTakeover::VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG)
{
    return m_localDevice == nullptr ? -5 : m_localDevice->VirtualRead(lun, offset, length, buffer, 0);
}

int CTakeover::VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return m_localDevice == nullptr ? -5 : m_localDevice->VirtualRead(lun, offset, length, buffer, 0);
}

int CTakeover::VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG)
{
    uint32_t done = 0;
    return WriteData(lun, offset, length, buffer, &done, 1);
}

ISnapshotImpl* CTakeover::GetSnapshotImplByLun(ULONG)
{
    return nullptr;
}

IDeviceImpl* CTakeover::GetDeviceImplByLun(ULONG)
{
    return nullptr;
}

ULONG CTakeover::GetLunCount()
{
    return m_localDevice != nullptr ? m_localDevice->GetLunCount() : 0;
}

int CTakeover::IsRdmaEnabled()
{
    return m_localDevice != nullptr ? m_localDevice->IsRdmaEnabled() : 1;
}

// ---- set-up ----

int CTakeover::Initialize(uint32_t appId, const FAIL_OVER* params, uint32_t clusterSize, uint32_t load,
                          uint32_t repair)
{
    // A split stays split through a reconnection: only the administrator ends it.
    SetState(HoldsSplitData(m_splitMode.load()) ? FAILOVER_STATE_SPLIT : FAILOVER_STATE_FAIL);
    if (params == nullptr || params->DeviceSize < 1) {
        SysLog(m_targetName, kLogError,
               "Failover initialize rejected zero device size: target=%s appId=%d cluster=%u workPath=%s repair=%u.",
               m_targetName, static_cast<int>(appId), clusterSize,
               params != nullptr ? CopyField(params->WorkPath, sizeof params->WorkPath).c_str() : "", repair);
        return -1;
    }
    {
        CriticalSectionGuard hold(&m_stateLock);
        TakeParams(*params);
    }

    const int result = LogOnPortals(repair);
    if (load == 0 && result != 0)
        return result;
    if (repair) {
        if (result == 0 || m_state.load() != FAILOVER_STATE_FAIL)
            return 0;
        for (int i = 0; i < 5; ++i) {
            if (m_state.load() != FAILOVER_STATE_FAIL)
                return 0;
            Sleep(1000);
        }
        return m_state.load() != FAILOVER_STATE_FAIL ? 0 : -1;
    }
    if (m_queueOpen)
        return 0;

    std::string work = CopyField(m_params.WorkPath, sizeof m_params.WorkPath);
    if (work.empty() || work.back() != '/')
        work += '/';
    // The whole folder path is made, not only its last part.
    for (size_t at = 1; at <= work.size(); ++at) {
        if (at == work.size() || work[at] == '/')
            mkdir(work.substr(0, at).c_str(), 0700);
    }
    // The queue's name holds the whole work path (a cut path would name a
    // file elsewhere): too long a path is refused rather than shortened.
    char base[260];
    const int length = snprintf(base, sizeof base, "%smorvanto_failover%u_%08x", work.c_str(), appId,
                                FailOverNameHash(m_targetName));
    if (length < 0 || length + 4 >= static_cast<int>(sizeof base)) {
        SysLog(m_targetName, kLogError,
               "Failover application can't allocate local save space for temporarily data storage, error %x.", 87);
        return 87;
    }
    SysLog(m_targetName, kLogTrace, "Failover initialize: target=%s appId=%d targetHash=%08x deviceSize=%lu cluster=%u file=%s.",
           m_targetName, static_cast<int>(appId), FailOverNameHash(m_targetName),
           static_cast<uint64_t>(m_params.DeviceSize), clusterSize, base);
    LARGE_INTEGER size;
    size.QuadPart = m_params.DeviceSize;
    uint32_t rc = m_queue->Initialize(size, base, clusterSize);
    if (rc != 0) {
        SysLog(m_targetName, kLogError,
               "Failover application can't allocate local save space for temporarily data storage, error %x.", rc);
        return static_cast<int>(rc);
    }
    // Chunks still recorded here were under way when the process ended.
    const std::string record = std::string(base) + ".unsettled";
    const ULONG luns = m_localDevice != nullptr ? std::max<ULONG>(m_localDevice->GetLunCount(), 1) : 1;
    const int opened = m_unsettled.Open(record, static_cast<ULONGLONG>(m_params.DeviceSize), luns, false);
    if (opened != 0) {
        SysLog(m_targetName, kLogError,
               "Failover application can't allocate local save space for temporarily data storage, error %x.",
               -opened);
        return opened;
    }
    if (m_unsettled.AnyDirty())
        SysLog(m_targetName, kLogTrace,
               "[FailOver] writes under way when the service ended are settled before the pair works: target=%s "
               "bytes=%lu.",
               m_targetName, static_cast<uint64_t>(m_unsettled.DirtyBytes()));
    ReadPairFiles(base);
    m_queueOpen = true;
    m_stateThread = CreateThread(nullptr, 0, StateThreadProc, this, 0, nullptr);
    StateProcessing(0);
    return 0;
}

// What earlier runs left beside the queue (base: its name without the
// ending): whether the partner left this node, and a split not yet ended.
void CTakeover::ReadPairFiles(const std::string& base)
{
    m_leftPath = base + ".left";
    if (access(m_leftPath.c_str(), F_OK) == 0) {
        m_left = true;
        if (FILE* file = fopen(m_leftPath.c_str(), "r")) {
            unsigned long long by = 0;
            if (fscanf(file, "%16llx", &by) == 1)
                m_leftBy = by;
            fclose(file);
        }
        SetState(FAILOVER_STATE_FAIL);
        SysLog(m_targetName, kLogError,
               "Application on %s is no longer paired: its partner node let this target go. It takes no host "
               "writes until the application is given a partner again or deleted.",
               m_targetName);
    }
    m_splitPath = base + ".split";
    uint32_t opposed = 0;
    if (const uint32_t kept = ReadSplitFile(m_splitPath, &opposed); kept != kSplitNone) {
        m_splitMode = kept;
        m_opposed = opposed;
        SetState(FAILOVER_STATE_SPLIT);
        SysLog(m_targetName, kLogError, "Application on %s is still split (%s): %s", m_targetName,
               kept == kSplitChosen     ? "this node's data was chosen; it is copied once the partner agrees"
               : kept == kSplitYielding ? "the partner's data was chosen; this node gives its own up once the partner agrees"
                                        : "waiting for the administrator's choice",
               ReplicationResultWords(RC_FAILOVER_SPLIT));
    }
}

int CTakeover::LogOnPortals(uint32_t connectNow)
{
    int result = 0;
    const std::string partner = CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName);
    const std::string user = m_params.iSCSI.IsChap ? CopyField(m_params.iSCSI.UserName, sizeof m_params.iSCSI.UserName)
                                                   : std::string();
    std::string password = m_params.iSCSI.IsChap
                               ? CopyField(m_params.iSCSI.Password, sizeof m_params.iSCSI.Password)
                               : std::string();
    for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS; ++i) {
        if (!IsPortalConfigured(static_cast<int>(i)) || m_initiators[i]->GetLoggedOn())
            continue;
        const PORTAL_PAIR& pair = m_params.iSCSI.PortalPairs[i];
        m_initiators[i]->SetRdmaEnabled(static_cast<ULONG>(IsRdmaEnabled()));
        result = m_initiators[i]->Logon(pair.LocalPortal, pair.Host, static_cast<int>(pair.Port), partner.c_str(),
                                        user.c_str(), password.c_str(), connectNow);
        // The further write sessions log on in the background: the pair
        // works on its first session alone meanwhile.
        for (CISCSIInitiator* session : m_writeInitiators[i]) {
            session->SetRdmaEnabled(static_cast<ULONG>(IsRdmaEnabled()));
            session->Logon(pair.LocalPortal, pair.Host, static_cast<int>(pair.Port), partner.c_str(), user.c_str(),
                           password.c_str(), 0);
        }
    }
    explicit_bzero(password.data(), password.size());
    return result;
}

int CTakeover::MovePartner(const FAIL_OVER* params)
{
    if (params == nullptr || params->DeviceSize < 1)
        return RC_WIN32_INVALID_PARAMETER;
    // One move at a time: no other path takes this lock.
    std::lock_guard<std::mutex> oneMove(m_moveLock);
    {
        CriticalSectionGuard hold(&m_stateLock);
        // A node that served goes on serving alone: the new partner lacks its
        // data, and host writes are queued for it until it takes them. One that
        // stood by recovers against the new partner.
        const uint32_t state = m_state.load();
        if (state == FAILOVER_STATE_WORKING || state == FAILOVER_STATE_FAILOVERING)
            SetState(FAILOVER_STATE_FAILOVERING);
        else if (state != FAILOVER_STATE_SPLIT)
            SetState(FAILOVER_STATE_FAIL);
        m_partnerChecked = false;
        ++m_moves;
        // No step logs on until the move's own logons ended.
        m_moving = true;
        // The sessions to the old partner are cut now (writes on them fail
        // and are queued here) and reconnect no more; their threads end below.
        for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS; ++i) {
            for (CISCSIInitiator* session : m_writeInitiators[i]) session->BeginLogout();
            m_initiators[i]->BeginLogout();
        }
    }
    // Without the state lock, which host writes of a node serving alone
    // take: the waits on the old partner's logon threads and round trips.
    LogOffOldPartner();
    {
        CriticalSectionGuard hold(&m_stateLock);
        const std::string oldPartner = PartnerKey(m_params);
        TakeParams(*params);
        // The old partner's later claims and releases of this target are no
        // word on this pair; moved back to it, its claim stands again (a
        // partner whose sessions stayed up claims nothing anew).
        if (const std::string newPartner = PartnerKey(m_params); newPartner != oldPartner) {
            const uint64_t back = newPartner == m_formerPartner ? m_formerSource.exchange(0) : 0;
            if (const uint64_t former = m_partnerSource.exchange(back); former != 0) {
                m_formerSource = former;
                m_formerPartner = oldPartner;
            } else if (back != 0) {
                m_formerPartner.clear();
            }
        }
        m_leftLoggedOut = false;
        // A node that was left pairs again with the partner it is given.
        if (m_left.exchange(false))
            ::unlink(m_leftPath.c_str());
        SysLog(m_targetName, kLogInfo, "Application on %s: the failover partner is now %s.", m_targetName,
               CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName).c_str());
    }
    // The logon to the new partner waits on it without the state lock too.
    const int rc = LogOnPortals(1);
    {
        CriticalSectionGuard hold(&m_stateLock);
        m_moving = false;
    }
    SetEvent(m_wakeEvent);
    return rc;
}

// The sessions to the old partner end (a move, no lock held): every one
// before any goes to the new partner.
void CTakeover::LogOffOldPartner()
{
    for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS; ++i) {
        for (CISCSIInitiator* session : m_writeInitiators[i]) session->Logout();
        // A round trip the state thread has out to the old partner ends at
        // once: a frozen one would hold the portal, and this move, until the
        // command's time-out. (Held by hand: a guard cannot try.)
        while (!TryEnterCriticalSection(&m_portalLocks[i])) {
            m_initiators[i]->AbortOutstandingCommands(static_cast<ULONG>(PARTNER_FAILED));
            Sleep(10);
        }
        LeaveCriticalSection(&m_portalLocks[i]);
        m_initiators[i]->Logout();
    }
}

DWORD CTakeover::StateThreadProc(LPVOID self)
{
    CTakeover* device = static_cast<CTakeover*>(self);
    while (!device->m_stop.load()) {
        WaitForSingleObject(device->m_wakeEvent, kStepMs);
        if (device->m_stop.load())
            break;
        device->SettleUnsettledWrites();
        device->StateProcessing(0);
        device->KeepWriteSessions();
        device->AdvanceChosenCopy();
        device->NoteAlone();
    }
    return 0;
}

// ---- pairs ----

std::string CTakeover::PartnerKey(const FAIL_OVER& params)
{
    // iSCSI names compare without case; the address tells two servers apart.
    std::string key = CopyField(params.iSCSI.TargetName, sizeof params.iSCSI.TargetName);
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const PORTAL_PAIR& first = params.iSCSI.PortalPairs[0];
    return key + "@" + std::to_string(first.Host) + ":" + std::to_string(first.Port);
}

void CTakeover::TakeParams(const FAIL_OVER& params)
{
    if (!m_queueOpen)
        m_params = params;
    else
        m_params.iSCSI = params.iSCSI;
    uint32_t configured = 0;
    for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS; ++i) {
        const PORTAL_PAIR& pair = m_params.iSCSI.PortalPairs[i];
        if (pair.Host != 0 && pair.Port != 0)
            configured |= 1u << i;
    }
    m_portalsConfigured = configured;
}

BOOL CTakeover::IsPortalConfigured(int index)
{
    if (index < 0 || index >= static_cast<int>(FAILOVER_PORTAL_PAIRS))
        return FALSE;
    return (m_portalsConfigured.load() & (1u << index)) != 0;
}

int CTakeover::GetFirstConfiguredPortal()
{
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i)
        if (IsPortalConfigured(i))
            return i;
    return -1;
}

bool CTakeover::IsReady(int index)
{
    return IsPortalConfigured(index) && m_initiators[index]->GetLoggedOn() != 0;
}

CISCSIInitiator* CTakeover::WriteSession(uint32_t pair, std::atomic<uint32_t>** load)
{
    if (!IsReady(static_cast<int>(pair)))
        return nullptr;
    // Only a pair whose first session is up carries writes, so that the
    // state steps, which look at that session, see every path the writes
    // take. The sessions fill in order: the partner runs a session's
    // commands back to back while they keep coming, and a session woken per
    // command costs both sides a thread switch; the next session takes the
    // writes a busy one would keep waiting.
    constexpr uint32_t kFill = 4;
    CISCSIInitiator* sessions[FAILOVER_SESSIONS_PER_PAIR];
    uint32_t out[FAILOVER_SESSIONS_PER_PAIR];
    int chosen = -1;
    int least = -1;
    for (uint32_t k = 0; k < FAILOVER_SESSIONS_PER_PAIR; ++k) {
        sessions[k] = k == 0 ? m_initiators[pair] : m_writeInitiators[pair][k - 1];
        out[k] = UINT32_MAX;
        if (sessions[k]->GetLoggedOn() == 0)
            continue;
        out[k] = m_sessionLoad[pair][k].out.load(std::memory_order_relaxed);
        if (chosen < 0 && out[k] < kFill)
            chosen = static_cast<int>(k);
        if (least < 0 || out[k] < out[least])
            least = static_cast<int>(k);
    }
    if (chosen < 0)
        chosen = least >= 0 ? least : 0;
    // Each thread (a host connection's) keeps to a session of its own while
    // that one is not far busier than the least busy: with many connections
    // a session then carries the writes of a few of them, and the answers
    // one read of it brings end the writes of fewer connections, which get
    // them in fewer sends. A connection alone still spreads its writes.
    constexpr uint32_t kHomeSlack = 8;
    static std::atomic<uint32_t> nextHome{0};
    thread_local const uint32_t home = nextHome.fetch_add(1, std::memory_order_relaxed) % FAILOVER_SESSIONS_PER_PAIR;
    if (least >= 0 && out[home] != UINT32_MAX && out[home] < 2 * out[least] + kHomeSlack)
        chosen = static_cast<int>(home);
    *load = &m_sessionLoad[pair][chosen].out;
    return sessions[chosen];
}

void CTakeover::KeepWriteSessions()
{
    // Each session tries again by itself every few seconds; this brings a
    // pair's sessions back soon after its first, once a second at most.
    const uint32_t now = GetTickCount();
    if (now - m_lastKeepTick < 1000)
        return;
    m_lastKeepTick = now;
    // Under the state lock: a move to another partner logs these off and on
    // again meanwhile, and no session may go back to the old partner.
    CriticalSectionGuard hold(&m_stateLock);
    for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS && !m_moving; ++i) {
        if (!IsReady(static_cast<int>(i)))
            continue;
        for (CISCSIInitiator* session : m_writeInitiators[i])
            if (session->GetLoggedOn() == 0)
                session->iSCSILogon(0);
    }
}

BOOL CTakeover::HasReadySyncPortal()
{
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i)
        if (IsReady(i))
            return TRUE;
    return FALSE;
}

int CTakeover::LastPairError()
{
    int first = GetFirstConfiguredPortal();
    if (first < 0)
        return RC_PARTNER_NOT_LOGGED_ON;
    int error = m_initiators[first]->GetLastError();
    return error != 0 ? error : RC_PARTNER_NOT_LOGGED_ON;
}

// The portal's lock stays held after the call: ReleasePortalLock lets it go.
int CTakeover::AcquireReadyPortalLock(uint32_t wait)
{
    int firstReady = -1;
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i) {
        if (!IsReady(i))
            continue;
        if (firstReady < 0)
            firstReady = i;
        if (TryEnterCriticalSection(&m_portalLocks[i]))
            return i;
    }
    if (firstReady < 0 || !wait)
        return -1;
    EnterCriticalSection(&m_portalLocks[firstReady]);
    return firstReady;
}

void CTakeover::ReleasePortalLock(int index)
{
    if (index >= 0 && index < static_cast<int>(FAILOVER_PORTAL_PAIRS))
        LeaveCriticalSection(&m_portalLocks[index]);
}

// ---- state ----

void CTakeover::PartnerClaimed(uint64_t source)
{
    if (source == m_formerSource.load())
        return;
    m_partnerSource = source;
    if (source == 0 || source != m_leftBy.load() || !m_left.exchange(false))
        return;
    m_leftBy = 0;
    m_leftLoggedOut = false;
    if (!m_leftPath.empty())
        ::unlink(m_leftPath.c_str());
    SysLog(m_targetName, kLogInfo,
           "Application on %s is paired again: its partner %s, which had let this target go, claims it again. The "
           "node recovers against it and takes host writes once both hold the same data.",
           m_targetName, CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName).c_str());
    SetEvent(m_wakeEvent);
}

void CTakeover::PartnerLeft(uint64_t source)
{
    // A node this pair no longer pairs with may let the target go later.
    if (source == 0 || source != m_partnerSource.load() || m_left.exchange(true))
        return;
    m_leftBy = source;
    if (!m_leftPath.empty()) {
        const int fd = OpenLockedFile(m_leftPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600,
                                      LockedPath::Own);
        char text[24];
        const int length = snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(source));
        if (fd >= 0) {
            // Who left is kept, so that its claim after a restart still pairs again.
            if (::write(fd, text, static_cast<size_t>(length)) != length)
                SysLog(m_targetName, kLogWarning, "Application on %s could not keep in %s which partner left it.",
                       m_targetName, m_leftPath.c_str());
            ::fsync(fd);
            ::close(fd);
        } else {
            SysLog(m_targetName, kLogError, "Application on %s could not keep in %s that it is no longer paired.",
                   m_targetName, m_leftPath.c_str());
        }
    }
    SetState(FAILOVER_STATE_FAIL);
    SysLog(m_targetName, kLogError,
           "Application on %s is no longer paired: its partner %s let this target go (its pair moved to another "
           "partner or was deleted). This node takes no host writes until the application is given a partner "
           "again or deleted.",
           m_targetName, CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName).c_str());
    SetEvent(m_wakeEvent);
}

PairFacts CTakeover::Facts(uint32_t found) const
{
    PairFacts facts;
    // A node that was left says FAIL whatever a step under way concludes.
    facts.found = m_left.load() ? FAILOVER_STATE_FAIL : found;
    facts.partnerHasApplication = m_partnerHasApplication.load();
    facts.partnerClaimedThis = m_partnerSource.load() != 0;
    return facts;
}

uint32_t CTakeover::DecideReported(uint32_t found) const
{
    return DecidePairState(Facts(found)).state;
}

uint32_t CTakeover::PairGapNow() const
{
    return static_cast<uint32_t>(DecidePairState(Facts(FAILOVER_STATE_WORKING)).gap);
}

bool CTakeover::EnterWorking()
{
    if (SetState(FAILOVER_STATE_WORKING) == FAILOVER_STATE_WORKING)
        return true;
    m_repeats.Write(m_targetName, kLogWarning, "Application on %s stands by (PENDING): %s (partner %s).", m_targetName,
                    PairGapWords(static_cast<PairGap>(m_gap.load())),
                    CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName).c_str());
    SetEvent(m_wakeEvent);
    return false;
}

uint32_t CTakeover::SetState(uint32_t found)
{
    const PairState decided = DecidePairState(Facts(found));
    const uint32_t state = decided.state;
    m_gap = static_cast<uint32_t>(decided.gap);
    if (state == FAILOVER_STATE_FAIL)
        m_partnerChecked = false;
    // A reply seen in an earlier WORKING period proves nothing for this one.
    const uint32_t before = m_state.exchange(state);
    if (before != state) {
        m_partnerSeenTick.store(0);
        m_partnerAnswerMs.store(0);
        if (state != FAILOVER_STATE_PENDING && state != FAILOVER_STATE_WORKING)
            m_partnerCopySeen = false;
    }
    if (state == FAILOVER_STATE_WORKING)
        m_partnerLostMs = 0;
    if (before == FAILOVER_STATE_WORKING && state == FAILOVER_STATE_FAILOVERING) {
        m_partnerLostMs = std::max<int64_t>(SteadyMs(), 1);
        EndPartnerSessionsFromBeforeLoss();
    }
    return state;
}

void CTakeover::EndPartnerSessionsFromBeforeLoss()
{
    const int64_t lost = m_partnerLostMs.load();
    if (lost == 0)
        return;
    const int64_t since = std::max<int64_t>(SteadyMs() - lost, 0);
    std::lock_guard<std::mutex> hold(m_enderLock);
    if (m_endPartnerSessions)
        m_endPartnerSessions(kPartnerQuietMs, static_cast<uint32_t>(std::min<int64_t>(since, UINT32_MAX)));
}

void CTakeover::SetPartnerSessionsEnder(std::function<void(uint32_t quietMs, uint32_t olderThanMs)> end)
{
    std::lock_guard<std::mutex> hold(m_enderLock);
    m_endPartnerSessions = std::move(end);
}

// Caller holds the state lock; the node stands by.
void CTakeover::NotePartnerCopy(ULONG syncPending)
{
    if ((syncPending & PARTNER_SYNC_COPIES) != 0)
        m_partnerCopySeen = true;
}

// A partner reply that lets a WORKING node serve came now (a state change
// after it clears the mark again).
void CTakeover::NotePartnerSeen(uint32_t asked)
{
    const uint32_t tick = GetTickCount();
    if (asked != 0)
        m_partnerAnswerMs.store(std::min<uint32_t>(TickElapsed(tick, asked), PARTNER_SILENT_MS));
    m_partnerSeenTick.store(tick != 0 ? tick : 1);
}

bool CTakeover::PartnerSeenRecently(uint32_t since)
{
    // A reply stays fresh for kHostCheckMs past the time its question took:
    // on a slow partner a host command does not wait a whole round trip
    // for a word barely fresher than the last (the state thread keeps
    // asking); one that answers at once keeps the plain bound.
    const uint32_t seen = m_partnerSeenTick.load();
    return seen != 0 && (GetTickCount() - seen < kHostCheckMs + m_partnerAnswerMs.load() ||
                         (since != 0 && static_cast<int32_t>(seen - since) >= 0));
}

_SCSI_SYNC_PR_KEY CTakeover::KeepPartnerReply(const UCHAR* reply, uint32_t length)
{
    m_partnerPrLength = length < FAILOVER_PR_DATA_BYTES ? length : FAILOVER_PR_DATA_BYTES;
    memcpy(m_partnerPr, reply, m_partnerPrLength);
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, reply, sizeof head);
    NotePartnerFlags(head);
    return head;
}

bool CTakeover::PartnerReplyValid(const UCHAR* data, uint32_t length) const
{
    return length >= kValidReplyBytes && memcmp(data, SCSI_SYNC_SIGNATURE, 8) == 0;
}

int CTakeover::AskPartnerPr(UCHAR* reply, ULONG* length, const char* failureFormat)
{
    int rc = RC_PARTNER_NOT_LOGGED_ON;
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i) {
        if (!IsReady(i))
            continue;
        *length = FAILOVER_PR_DATA_BYTES;
        {
            CriticalSectionGuard hold(&m_portalLocks[i]);
            rc = m_initiators[i]->iscsi_scsi_sync_pr_key_request(0, reply, length);
        }
        if (rc == 0)
            return 0;
        m_repeats.Write(m_targetName, 1, failureFormat, m_targetName, i, FailOverErrorString(rc).text);
    }
    return rc;
}

int CTakeover::PullPartnerStateUnlocked(const char* failureFormat)
{
    const uint32_t state = m_state.load();
    const uint32_t moves = m_moves;
    UCHAR reply[FAILOVER_PR_DATA_BYTES];
    ULONG length = 0;
    // The caller's hold of the state lock is let go for the round trip.
    LeaveCriticalSection(&m_stateLock);
    int rc = AskPartnerPr(reply, &length, failureFormat);
    EnterCriticalSection(&m_stateLock);
    // What the step decided on before it asked no longer holds: it looks
    // again at its next turn.
    if (m_state.load() != state || m_moves != moves)
        return RC_PARTNER_NOT_LOGGED_ON;
    if (rc == 0) {
        m_partnerPrLength = std::min<ULONG>(length, FAILOVER_PR_DATA_BYTES);
        memcpy(m_partnerPr, reply, m_partnerPrLength);
        if (PartnerReplyValid(reply, length)) {
            _SCSI_SYNC_PR_KEY head;
            memcpy(&head, reply, sizeof head);
            NotePartnerFlags(head);
        }
    }
    return rc;
}

bool CTakeover::AskPartnerState(uint32_t* flags, bool* serving)
{
    const int pair = AcquireReadyPortalLock(1);
    if (pair < 0)
        return false;
    UCHAR reply[FAILOVER_PR_DATA_BYTES];
    ULONG length = sizeof reply;
    const int rc = m_initiators[pair]->iscsi_scsi_sync_pr_key_request(0, reply, &length);
    ReleasePortalLock(pair);
    if (rc != 0 || !PartnerReplyValid(reply, length))
        return false;
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, reply, sizeof head);
    *flags = head.bSyncPending;
    *serving = head.bServiceActive != 0;
    NotePartnerFlags(head);
    return true;
}

// Caller holds the state lock. The names decide only when nothing but
// reservation data waits for the partner and no pair is ready: a node with
// dirty data, or one that still reaches its partner, keeps serving.
bool CTakeover::YieldsWhenPartnerLost()
{
    if (!m_prPending || m_queue->IsDataDrity() || HasReadySyncPortal())
        return false;
    const std::string partner = CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName);
    return FailOverShouldYieldPrOnlyService(m_targetName, partner.c_str()) != FALSE;
}

// Caller holds the state lock.
void CTakeover::EnterPendingYield(const char* snapshot)
{
    SetState(FAILOVER_STATE_PENDING);
    SetEvent(m_wakeEvent);
    SysLog(m_targetName, kLogInfo,
           "Application on %s changed to pending state because queued PR synchronization lost partner visibility "
           "and deterministic arbitration yielded service.",
           m_targetName);
    LogStateSnapshot(snapshot, true);
}

void CTakeover::LogStateSnapshot(const char* text, bool force)
{
    const uint32_t now = GetTickCount();
    if (!force && m_snapshotEver && now - m_lastSnapshotTick < kSnapshotMs)
        return;
    m_snapshotEver = true;
    m_lastSnapshotTick = now;
    uint64_t start = 0, end = 0;
    uint32_t pending = 0;
    m_queue->GetDirtyQueueInfo(&start, &end, &pending);
    const int first = GetFirstConfiguredPortal();
    const uint32_t state = m_state.load();
    SysLog(m_targetName, kLogTrace,
           "[FailOver] %s target=%s state=%s(%d) dirty=%d pendingEntries=%u queueStart=%lu queueEnd=%lu "
           "prSync=%d loggedOn=%d foregroundWrites=%d recentWriteAgeMs=%u lastError=%s.",
           text != nullptr ? text : "state", m_targetName, StateName(state), static_cast<int>(state),
           start < end ? 1 : 0, pending, start, end, static_cast<int>(m_prPending),
           first >= 0 ? static_cast<int>(m_initiators[first]->GetLoggedOn()) : 0, m_foregroundWrites.load(),
           GetLastForegroundWriteAgeMs(0), FailOverErrorString(LastPairError()).text);
}

int CTakeover::StateProcessing(uint32_t connectNow)
{
    if (m_left.load()) {
        // No longer paired: its sessions end, so that it claims the old
        // partner's target no more (no lock is held over the logouts).
        if (!m_leftLoggedOut.exchange(true)) {
            for (uint32_t i = 0; i < FAILOVER_PORTAL_PAIRS; ++i) {
                for (CISCSIInitiator* session : m_writeInitiators[i]) session->Logout();
                CriticalSectionGuard hold(&m_portalLocks[i]);
                m_initiators[i]->Logout();
            }
        }
        return 0;
    }
    // Held by hand: the steps let go of it for round trips to the partner,
    // and StepFailovering returns without it.
    EnterCriticalSection(&m_stateLock);
    LogStateSnapshot("StateProcessing enter", false);
    // Serving alone, a node that loses its partner again (the link fell
    // silent during a recovery or a split) marks that moment too; a session
    // the partner had before, which a slow receive kept from looking quiet
    // at the loss, goes once it does.
    const uint32_t stepState = m_state.load();
    const bool ready = HasReadySyncPortal() != FALSE;
    if (stepState == FAILOVER_STATE_FAILOVERING || stepState == FAILOVER_STATE_SPLIT) {
        if (m_partnerReachable && !ready)
            m_partnerLostMs = std::max<int64_t>(SteadyMs(), 1);
        EndPartnerSessionsFromBeforeLoss();
    }
    m_partnerReachable = ready;
    int rc = 0;
    switch (m_state.load()) {
    case FAILOVER_STATE_FAIL: rc = StepFail(connectNow); break;
    case FAILOVER_STATE_PENDING: rc = StepPending(); break;
    case FAILOVER_STATE_WORKING: rc = StepWorking(); break;
    case FAILOVER_STATE_SPLIT: rc = StepSplit(); break;
    case FAILOVER_STATE_FAILOVERING:
        // The step leaves the state lock while it commits.
        rc = StepFailovering();
        return rc;
    default: break;
    }
    LeaveCriticalSection(&m_stateLock);
    return rc;
}

// A failed node's recovery once the partner's reply came (state lock held):
// it stands by, serves alone, or works again; the line to log of the change,
// or null when the node stays failed (or split) for now.
const char* CTakeover::RecoverFromReply(const _SCSI_SYNC_PR_KEY& head, bool dirty)
{
    if (dirty && PartnerHoldsWritesApart(head)) {
        EnterSplit("recovery found both nodes holding writes taken apart");
        return nullptr;
    }
    if (dirty)
        m_partnerChecked = true;
    // A partner with writes or a copy this node lacks that does not
    // serve yet takes the service first: this node would serve older
    // data. It waits a bounded time for that.
    const bool partnerHoldsMore = !dirty && (head.bSyncPending & PARTNER_SYNC_DATA_DUE) != 0 && !head.bServiceActive;
    if (!partnerHoldsMore) {
        m_partnerDataWaitStart = 0;
    } else {
        const uint32_t now = GetTickCount() | 1;
        if (m_partnerDataWaitStart == 0)
            m_partnerDataWaitStart = now;
        if (now - m_partnerDataWaitStart < kPartnerDataWaitMs) {
            LogStateSnapshot("recovery waiting for the partner, which holds data this node lacks", false);
            return nullptr;
        }
    }
    if (PartnerServesNewerData(head) && !dirty) {
        SetState(FAILOVER_STATE_PENDING);
        NotePartnerCopy(head.bSyncPending);
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to pending state because the partner currently owns service and is "
               "synchronizing it.",
               m_targetName);
        return "recovery waiting for partner synchronization before local service";
    } else if (dirty) {
        SetState(FAILOVER_STATE_FAILOVERING);
        SysLog(m_targetName, kLogInfo, "Application on %s changed to synchronizing state.", m_targetName);
        return "recovery determined local dirty data requires synchronizing";
    } else if (m_unsettled.AnyDirty()) {
        // Writes cut by the end of the process are copied from the
        // partner first (SettleUnsettledWrites): the images differ until then.
        LogStateSnapshot("recovery settling writes under way at the last stop; stay failed", false);
        return nullptr;
    } else if (EnterWorking()) {
        NotePartnerSeen();
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to working state because recovery completed and the partner is not "
               "synchronizing it.",
               m_targetName);
        return "recovery completed without partner synchronizing local target";
    }
    return "recovery found the partner without an application for this target; stand by";
}

int CTakeover::StepFail(uint32_t connectNow)
{
    // A move logs on to the new partner itself.
    if (m_moving)
        return 0;
    int ready = -1;
    bool configured = false;
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i) {
        if (!IsPortalConfigured(i))
            continue;
        configured = true;
        m_initiators[i]->iSCSILogon(connectNow);
        if (ready < 0 && m_initiators[i]->GetLoggedOn()) {
            ready = i;
            m_repeats.Write(m_targetName, 0, "Application on %s: iSCSILogon succeeded on portal %d.", m_targetName, i);
        }
    }
    if (ready < 0)
        return configured ? 0 : RC_PARTNER_NOT_LOGGED_ON;

    bool inquired = false;
    _INQUIRYDATA inquiry{};
    // Asked without the state lock, which host writes of a failed node take
    // (the caller's hold, taken back below).
    const uint32_t moves = m_moves;
    LeaveCriticalSection(&m_stateLock);
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS) && !inquired; ++i) {
        if (!IsReady(i))
            continue;
        int rc = m_initiators[i]->iscsi_scsi_inquiry(0, &inquiry);
        if (rc == 0)
            inquired = true;
        else
            m_repeats.Write(m_targetName, 1, "Application on %s: inquiry failed on portal %d, %s.", m_targetName, i,
                   FailOverErrorString(rc).text);
    }
    EnterCriticalSection(&m_stateLock);
    if (!inquired || m_state.load() != FAILOVER_STATE_FAIL || m_moves != moves)
        return 0;
    const int deviceType = reinterpret_cast<const UCHAR*>(&inquiry)[0] & 0x1F;
    if (deviceType != 0) {
        SysLog(m_targetName, kLogError, "Application on %s: inquiry DeviceType=%d is not a disk device.", m_targetName,
               deviceType);
        return PELLARIX_ERR_SYNC_DEVICE_TYPE_ERROR;
    }
    if (PullPartnerStateUnlocked("Application on %s: initial sync_pr_key_request failed on portal %d, %s.") != 0)
        return 0;
    // Read after the reply: a host write may have queued meanwhile.
    const bool dirty = m_queue->IsDataDrity() != FALSE;
    const char* snapshot = nullptr;
    if (PartnerReplyValid(m_partnerPr, m_partnerPrLength)) {
        _SCSI_SYNC_PR_KEY head;
        memcpy(&head, m_partnerPr, sizeof head);
        snapshot = RecoverFromReply(head, dirty);
        if (snapshot == nullptr)
            return 0;
    } else if (!dirty) {
        LogStateSnapshot("recovery got invalid partner state; stay failed", false);
        return RC_PARTNER_NOT_LOGGED_ON;
    } else {
        SetState(FAILOVER_STATE_FAILOVERING);
        SysLog(m_targetName, kLogInfo, "Application on %s changed to synchronizing state.", m_targetName);
        snapshot = "recovery ignored invalid partner state because local dirty data requires synchronizing";
    }
    LogStateSnapshot(snapshot, true);
    m_firstReadPending = 0;
    SetEvent(m_wakeEvent);
    return 0;
}

int CTakeover::StepPending()
{
    if (m_queue->IsDataDrity()) {
        SetState(FAILOVER_STATE_FAILOVERING);
        SysLog(m_targetName, kLogInfo, "Application on %s changed to synchronizing state.", m_targetName);
        LogStateSnapshot("pending state observed local dirty data", true);
        return 0;
    }
    // A pending node that cannot see its partner stays pending: it never
    // promotes itself.
    if (PullPartnerStateUnlocked("Application on %s: sync_pr_key_request failed on portal %d, %s.") != 0) {
        LogStateSnapshot("pending state could not read partner state; stay pending", false);
        return 0;
    }
    if (!PartnerReplyValid(m_partnerPr, m_partnerPrLength)) {
        LogStateSnapshot("pending state got invalid partner state; stay pending", false);
        return 0;
    }
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, m_partnerPr, sizeof head);
    NotePartnerCopy(head.bSyncPending);
    if (PartnerServesNewerData(head))
        return 0;
    // The partner holds data this node lacks: it serves first, even when it
    // has not taken the service yet (it is starting).
    if ((head.bSyncPending & PARTNER_SYNC_DATA_DUE) != 0) {
        LogStateSnapshot("pending state waiting for the partner, which holds data this node lacks", false);
        return 0;
    }
    if (m_unsettled.AnyDirty()) {
        LogStateSnapshot("pending state settling writes that reached one side only; stay pending", false);
        return 0;
    }
    if (!EnterWorking()) {
        LogStateSnapshot("pending state found the partner without an application for this target; stay pending", false);
        return 0;
    }
    NotePartnerSeen();
    if (m_partnerCopySeen) {
        m_partnerCopySeen = false;
        std::lock_guard<std::mutex> hold(m_copyLock);
        if (m_partnerCopyTaken)
            m_partnerCopyTaken();
    }
    if (!head.bServiceActive) {
        if (m_prPending) {
            SysLog(m_targetName, kLogInfo,
                   "Application on %s changed to working state because the partner does not own synchronization "
                   "service and only local PR data remains pending.",
                   m_targetName);
            LogStateSnapshot("pending state peer does not own service; queued PR data will retry in background", true);
        } else {
            SysLog(m_targetName, kLogInfo,
                   "Application on %s changed to working state because the partner does not own synchronization "
                   "service.",
                   m_targetName);
            LogStateSnapshot("pending state peer does not own service; resume local service", true);
        }
    } else if (m_prPending) {
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to working state because the partner finished synchronization and only "
               "local PR data remains pending.",
               m_targetName);
        LogStateSnapshot("pending state peer recovered; queued PR data will retry in background", true);
    } else {
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to working state because the partner finished synchronization and is "
               "running.",
               m_targetName);
    }
    return 0;
}

int CTakeover::StepWorking()
{
    const bool dirty = m_queue->IsDataDrity() != FALSE;
    if (dirty) {
        SetState(FAILOVER_STATE_FAILOVERING);
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to synchronizing state because working-state check observed local dirty "
               "data.",
               m_targetName);
        LogStateSnapshot("working state observed local dirty data", true);
        return 0;
    }
    const uint32_t now = GetTickCount();
    // No session to the partner: a failed pull, without waiting for the next one.
    if (now - m_lastHealthTick > kStepMs - 1 || !HasReadySyncPortal()) {
        m_lastHealthTick = now;
        // The caller's hold is let go for the round trip and taken back.
        LeaveCriticalSection(&m_stateLock);
        UCHAR reply[FAILOVER_PR_DATA_BYTES];
        ULONG length = sizeof reply;
        int rc = LastPairError();
        int pair = AcquireReadyPortalLock(1);
        if (pair >= 0) {
            // One try, waiting as a replicated write does, until the partner
            // is silent: this node notices a lost partner as soon as a node
            // whose writes go to it would, and waits on a slow one.
            rc = m_initiators[pair]->iScsiSyncPRKeyRequest(0, reply, &length, PARTNER_SILENT_MS);
            // Host commands that waited for the portal behind this question
            // take its answer (the state lock below decides on the rest).
            _SCSI_SYNC_PR_KEY head;
            if (rc == 0 && PartnerReplyValid(reply, length)) {
                memcpy(&head, reply, sizeof head);
                if (!PartnerServesNewerData(head) && (head.bSyncPending & PARTNER_SYNC_PAIRED) != 0)
                    NotePartnerSeen(now | 1);
            }
            ReleasePortalLock(pair);
        }
        EnterCriticalSection(&m_stateLock);
        if (m_state.load() != FAILOVER_STATE_WORKING)
            return 0;
        if (rc != 0) {
            if (YieldsWhenPartnerLost()) {
                EnterPendingYield("working state yielded service during PR-only peer ambiguity");
                return 0;
            }
            // Unseen, the partner may be taking writes this node lacks: the
            // node serves alone, as the other does, until both confirm again.
            SetState(FAILOVER_STATE_FAILOVERING);
            SysLog(m_targetName, kLogInfo,
                   "Application on %s changed to synchronizing state because the partner cannot be reached (%s); "
                   "this node serves alone until both nodes confirm that they hold the same data.",
                   m_targetName, FailOverErrorString(rc).text);
            LogStateSnapshot("working state lost the partner; serving alone", true);
            return 0;
        } else if (PartnerReplyValid(reply, length)) {
            const _SCSI_SYNC_PR_KEY head = KeepPartnerReply(reply, length);
            if (PartnerServesNewerData(head)) {
                SetState(FAILOVER_STATE_PENDING);
                NotePartnerCopy(head.bSyncPending);
                SysLog(m_targetName, kLogInfo,
                       "Application on %s changed to pending state because working-state check found the partner "
                       "owns service and is synchronizing it.",
                       m_targetName);
                LogStateSnapshot("working state observed partner owns synchronizing service", true);
                return 0;
            }
            // The partner's application went (or never was): decided anew.
            if (!EnterWorking()) {
                LogStateSnapshot("working state found the partner without an application for this target", true);
                return 0;
            }
            NotePartnerSeen(now | 1);
        } else {
            LogStateSnapshot("working state partner response was invalid; continue working", false);
        }
    }
    if (m_prPending && m_queuedPr != nullptr && HasReadySyncPortal()) {
        if (PushNewestPr() == 0)
            LogStateSnapshot("working state replayed queued PR data", true);
    }
    return 0;
}

// Entered with the state lock held; returns without it.
int CTakeover::StepFailovering()
{
    LogStateSnapshot("StateProcessing failovering", false);
    if (!HasReadySyncPortal()) {
        m_partnerChecked = false;
        // Serving alone with nothing but reservation data for the partner:
        // the names decide who goes on, as for a working node.
        if (YieldsWhenPartnerLost()) {
            EnterPendingYield("serving alone yielded service during PR-only peer ambiguity");
            LeaveCriticalSection(&m_stateLock);
            return 0;
        }
    } else if (!m_partnerChecked.load() && m_queue->IsDataDrity()) {
        // The partner is back: before this node's queue goes to it, its
        // reply says whether it took writes of its own meanwhile.
        if (PullPartnerStateUnlocked("Application on %s: sync_pr_key_request before recovery failed on portal %d, %s.") !=
                0 ||
            !PartnerReplyValid(m_partnerPr, m_partnerPrLength)) {
            LeaveCriticalSection(&m_stateLock);
            return 0;
        }
        _SCSI_SYNC_PR_KEY head;
        memcpy(&head, m_partnerPr, sizeof head);
        if (PartnerHoldsWritesApart(head)) {
            EnterSplit("recovery found both nodes holding writes taken apart");
            LeaveCriticalSection(&m_stateLock);
            return 0;
        }
        m_partnerChecked = true;
    }
    // The partner's answers below are of this pair only while it did not move.
    const uint32_t moves = m_moves;
    LeaveCriticalSection(&m_stateLock);
    if (m_queue->IsDataDrity()) {
        if (!HasReadySyncPortal()) {
            // The initiators' own threads reconnect.
            CriticalSectionGuard hold(&m_stateLock);
            LogStateSnapshot("recovery waiting for partner connection", false);
            return 0;
        }
        {
            CriticalSectionGuard hold(&m_stateLock);
            LogStateSnapshot("CommitToParent drain", false);
        }
        uint32_t rc = m_queue->CommitToParent(0);
        if (rc == 0)
            rc = m_queue->TryZeroDrityData();
        if (rc != 0) {
            CriticalSectionGuard hold(&m_stateLock);
            LogStateSnapshot("recovery write failed; stay synchronizing", false);
            return static_cast<int>(rc);
        }
    }
    // Nothing left to copy: the pair works again only on the partner's own
    // word, asked now, that it holds nothing this node lacks.
    uint32_t partnerFlags = 0;
    bool partnerServes = false;
    const bool answered = !m_queue->IsDataDrity() && !m_unsettled.AnyDirty() && HasReadySyncPortal() &&
                          AskPartnerState(&partnerFlags, &partnerServes);
    CriticalSectionGuard hold(&m_stateLock);
    if (m_state.load() == FAILOVER_STATE_FAILOVERING && m_moves == moves) {
        if (m_queue->IsDataDrity() || m_unsettled.AnyDirty()) {
            SetEvent(m_wakeEvent);
        } else if (!answered) {
            LogStateSnapshot("serving alone; waiting for the partner to answer", false);
        } else if (HoldsNewerData(partnerFlags)) {
            if (partnerServes) {
                SetState(FAILOVER_STATE_PENDING);
                NotePartnerCopy(partnerFlags);
                SysLog(m_targetName, kLogInfo,
                       "Application on %s changed to pending state because the partner answers again and holds "
                       "data this node lacks; this node stands by until it has them.",
                       m_targetName);
                LogStateSnapshot("failovering node found the partner holding newer data", true);
            } else {
                LogStateSnapshot("serving alone; the partner holds data this node lacks and does not serve yet",
                                 false);
            }
        } else {
            bool pushed = true;
            if (m_prPending && m_queuedPr != nullptr)
                pushed = PushNewestPr() == 0;
            if (pushed && m_state.load() == FAILOVER_STATE_FAILOVERING && m_moves == moves &&
                !m_queue->IsDataDrity() && !m_unsettled.AnyDirty() && EnterWorking()) {
                SysLog(m_targetName, kLogInfo,
                       "Application on %s changed to working state because the partner server was recovered.",
                       m_targetName);
                LogStateSnapshot("StateProcessing recovered", true);
            }
        }
    }
    return 0;
}

uint32_t CTakeover::GetStatus(uint32_t wait, uint32_t* dirty)
{
    uint32_t state = m_state.load();
    if (wait && (state == FAILOVER_STATE_FAIL || state == FAILOVER_STATE_PENDING)) {
        SetEvent(m_wakeEvent);
        for (int i = 0; i < 30; ++i) {
            state = m_state.load();
            bool settled = false;
            {
                CriticalSectionGuard hold(&m_stateLock);
                settled = (!m_queue->IsDataDrity() && !m_prPending) ||
                          (state != FAILOVER_STATE_FAIL && state != FAILOVER_STATE_PENDING);
            }
            if (settled)
                break;
            Sleep(400);
        }
    }
    if (dirty != nullptr)
        *dirty = m_queue->IsDataDrity() ? 1 : 0;
    // The chosen side of a split serves, but the partner holds its data only
    // once the copy ended.
    if (m_splitMode.load() == kSplitCopying && m_state.load() == FAILOVER_STATE_WORKING) {
        if (dirty != nullptr)
            *dirty = 1;
        return FAILOVER_STATE_FAILOVERING;
    }
    return m_state.load();
}

BOOL CTakeover::CanServeHostCommand()
{
    // The common case takes no lock and asks nothing of the partner: a
    // recent reply already said it does not own a synchronising service.
    // (WORKING with dirty data answers yes as well; the state step turns it
    // FAILOVERING.)
    if (m_state.load() == FAILOVER_STATE_WORKING && PartnerSeenRecently())
        return TRUE;
    // Failing over (serving with the partner away) and split nodes serve
    // whatever else holds.
    const uint32_t seen = m_state.load();
    if (seen == FAILOVER_STATE_FAILOVERING || seen == FAILOVER_STATE_SPLIT)
        return TRUE;
    {
        CriticalSectionGuard hold(&m_stateLock);
        const uint32_t state = m_state.load();
        const bool dirty = m_queue->IsDataDrity() != FALSE;
        if (state == FAILOVER_STATE_PENDING || (state == FAILOVER_STATE_FAIL && !dirty))
            return FALSE;
        if (state != FAILOVER_STATE_WORKING)
            return TRUE;
        if (dirty) {
            SetState(FAILOVER_STATE_FAILOVERING);
            SetEvent(m_wakeEvent);
            LogStateSnapshot("host command observed local dirty data", true);
            return TRUE;
        }
    }

    UCHAR reply[FAILOVER_PR_DATA_BYTES];
    ULONG length = sizeof reply;
    int rc = RC_PARTNER_NOT_LOGGED_ON;
    const uint32_t asked = GetTickCount() | 1;
    int pair = AcquireReadyPortalLock(1);
    if (pair >= 0) {
        // Commands that waited for the lock behind a question take its
        // answer, however long a slow partner took.
        if (m_state.load() == FAILOVER_STATE_WORKING && PartnerSeenRecently(asked)) {
            ReleasePortalLock(pair);
            return TRUE;
        }
        // A question that went unanswered ahead of this one, or a partner
        // found silent, is the answer too: asking again would wait out the
        // same silence a second time.
        if (m_state.load() == FAILOVER_STATE_WORKING && !m_partnerClock.FoundSilent()) {
            // Waits on a slow partner: a shorter wait would cut the session,
            // and the host writes out on it with it.
            rc = m_initiators[pair]->iScsiSyncPRKeyRequest(0, reply, &length, PARTNER_SILENT_MS);
        }
        ReleasePortalLock(pair);
    }

    CriticalSectionGuard hold(&m_stateLock);
    BOOL answer = TRUE;
    const uint32_t now = m_state.load();
    if (now != FAILOVER_STATE_WORKING) {
        answer = now == FAILOVER_STATE_PENDING ? FALSE
                 : now == FAILOVER_STATE_FAIL  ? (m_queue->IsDataDrity() ? TRUE : FALSE)
                                               : TRUE;
    } else if (rc == 0 && PartnerReplyValid(reply, length)) {
        const _SCSI_SYNC_PR_KEY head = KeepPartnerReply(reply, length);
        if (PartnerServesNewerData(head)) {
            SetState(FAILOVER_STATE_PENDING);
            NotePartnerCopy(head.bSyncPending);
            SetEvent(m_wakeEvent);
            SysLog(m_targetName, kLogInfo,
                   "Application on %s changed to pending state because host-command check found the partner owns "
                   "service and is synchronizing it.",
                   m_targetName);
            LogStateSnapshot("host command observed partner owns synchronizing service", true);
            answer = FALSE;
        } else if (!EnterWorking()) {
            answer = FALSE;
        } else {
            NotePartnerSeen(asked);
        }
    } else if (rc == 0) {
        LogStateSnapshot("host command partner state response was invalid; continue working", false);
    } else if (YieldsWhenPartnerLost()) {
        // Only reservation data waits and the partner is out of sight: the
        // tie-break's winner goes on.
        EnterPendingYield("host command yielded service during PR-only peer ambiguity");
        answer = FALSE;
    } else {
        LogStateSnapshot("host command partner state check failed; continue working", false);
    }
    return answer;
}

// ---- reservations ----

void CTakeover::KeepNewestPr(const _SCSI_SYNC_PR_KEY* block, uint32_t length)
{
    // A block carries at least what its counts say (an order mark may follow).
    const uint32_t bytes = std::max(PrBlockBytes(block), length);
    UCHAR* copy = new (std::nothrow) UCHAR[bytes];
    if (copy != nullptr) {
        memcpy(copy, block, bytes);
        delete[] m_queuedPr;
        m_queuedPr = copy;
        m_queuedPrLength = bytes;
        ++m_prSeq;
    }
    m_prPending = 1;
}

void CTakeover::QueueBlockLocked(const _SCSI_SYNC_PR_KEY* block, uint32_t length)
{
    if (block != nullptr)
        KeepNewestPr(block, length);
    // A split node stays split: going FAILOVERING would find the split again
    // and drop the administrator's choice.
    if (m_queue->IsDataDrity() && m_state.load() != FAILOVER_STATE_SPLIT)
        SetState(FAILOVER_STATE_FAILOVERING);
    m_prPending = 1;
    SetEvent(m_wakeEvent);
}

int CTakeover::PushNewestPr()
{
    const uint32_t state = m_state.load();
    if ((state != FAILOVER_STATE_WORKING && state != FAILOVER_STATE_FAILOVERING) || m_queuedPr == nullptr)
        return RC_PARTNER_NOT_LOGGED_ON;
    // A copy: a newer state may replace the kept one while this one is out.
    const std::vector<UCHAR> block(m_queuedPr, m_queuedPr + m_queuedPrLength);
    const uint32_t seq = m_prSeq, moves = m_moves;
    // The caller's hold of the state lock is let go for the round trip.
    LeaveCriticalSection(&m_stateLock);
    int rc = RC_PARTNER_NOT_LOGGED_ON;
    for (int i = 0; i < static_cast<int>(FAILOVER_PORTAL_PAIRS); ++i) {
        if (!IsReady(i))
            continue;
        rc = m_initiators[i]->iscsi_scsi_sync_pr_key(0, reinterpret_cast<const _SCSI_SYNC_PR_KEY*>(block.data()),
                                                     static_cast<ULONG>(block.size()));
        if (rc == 0)
            break;
        m_repeats.Write(m_targetName, 2, "Application on %s: PRSynchronize failed on portal %d, %s.", m_targetName, i,
                        FailOverErrorString(rc).text);
    }
    EnterCriticalSection(&m_stateLock);
    // Pushes out at once may land in any order, and a move may have come
    // between: the partner holds the newest state only when this push was
    // of it and went to the present partner; else the state thread pushes
    // the newest again.
    if (rc == 0 && seq == m_prSeq && moves == m_moves)
        m_prPending = 0;
    else if (rc == 0)
        SetEvent(m_wakeEvent);
    return rc;
}

int CTakeover::PRSynchronize(const _SCSI_SYNC_PR_KEY* block, uint32_t length)
{
    if (block == nullptr)
        return -1;
    // The round trip runs without the state lock: host writes of a node
    // serving alone take it, and a frozen partner holds a push 3 x 8 s.
    CriticalSectionGuard hold(&m_stateLock);
    KeepNewestPr(block, length);
    const int rc = PushNewestPr();
    if (rc != 0)
        QueueBlockLocked(nullptr, 0);
    return rc;
}

int CTakeover::QueuePRSynchronize(const _SCSI_SYNC_PR_KEY* block, uint32_t length)
{
    CriticalSectionGuard hold(&m_stateLock);
    if (block != nullptr)
        QueueBlockLocked(block, length);
    return block != nullptr && m_queuedPr != nullptr ? 0 : -1;
}

void CTakeover::RenewKeptPr(const _SCSI_SYNC_PR_KEY* block, uint32_t length)
{
    if (block == nullptr)
        return;
    CriticalSectionGuard hold(&m_stateLock);
    if (m_prPending && m_queuedPr != nullptr)
        KeepNewestPr(block, length);
}

bool CTakeover::OrdersPrChanges()
{
    std::string partner;
    {
        CriticalSectionGuard hold(&m_stateLock);
        partner = CopyField(m_params.iSCSI.TargetName, sizeof m_params.iSCSI.TargetName);
    }
    // The node whose name the reservation-only tie-break keeps serving
    // orders; with one name on both targets, the lower identity does.
    if (partner != m_targetName)
        return FailOverShouldYieldPrOnlyService(m_targetName, partner.c_str()) == FALSE;
    const uint64_t mine = m_claimSource.load(), theirs = m_partnerSource.load();
    return mine != 0 && theirs != 0 && mine < theirs;
}

bool CTakeover::SendsPrNow()
{
    // As a whole block was pushed before: while the node serves as one of
    // the pair or alone, never split or before it recovered.
    const uint32_t state = m_state.load();
    return (state == FAILOVER_STATE_WORKING || state == FAILOVER_STATE_FAILOVERING) && HasReadySyncPortal();
}

int CTakeover::SendPrChange(const _SCSI_PR_CHANGE& change, UCHAR sense[3])
{
    const int pair = AcquireReadyPortalLock(1);
    if (pair < 0)
        return RC_PARTNER_NOT_LOGGED_ON;
    const int rc = m_initiators[pair]->iScsiPrChange(0, &change, sense);
    ReleasePortalLock(pair);
    return rc;
}

bool CTakeover::SendUnsentPrLocked()
{
    const size_t waiting = m_prUnsent.size();
    while (!m_prUnsent.empty()) {
        UCHAR sense[3] = {};
        const int rc = SendPrChange(m_prUnsent.front(), sense);
        if (rc != 0) {
            m_repeats.Write(m_targetName, kLogWarning,
                            "Application on %s: a reservation change did not reach the partner (%s); %zu change(s) "
                            "wait to be sent again.",
                            m_targetName, FailOverErrorString(rc).text, m_prUnsent.size());
            return false;
        }
        m_prUnsent.pop_front();
    }
    if (waiting > 1)
        SysLog(m_targetName, kLogInfo, "Application on %s: the partner took the %zu reservation changes it lacked.",
               m_targetName, waiting);
    return true;
}

void CTakeover::PrSenderLoop()
{
    std::unique_lock<std::mutex> hold(m_prOrderLock);
    while (!m_prStop) {
        m_prWake.wait_for(hold, std::chrono::milliseconds(kStepMs));
        // Sent again in order once a pair session is ready, as the queue
        // of host writes the partner lacks is copied once it answers.
        if (!m_prStop && !m_prUnsent.empty() && HasReadySyncPortal())
            SendUnsentPrLocked();
    }
}

bool CTakeover::TakePrChange(IPrChangeUnit* unit, _SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer)
{
    if (unit == nullptr || change == nullptr || answer == nullptr || m_left.load())
        return false;
    if (fromPartner || OrdersPrChanges()) {
        std::lock_guard<std::mutex> hold(m_prOrderLock);
        if (m_prUnsent.size() >= kPrUnsentMax) {
            // Refused rather than lost: the partner lacks too many already.
            *answer = PrAnswer{SCSISTAT_CHECK_CONDITION, 0x5, 0x55, 0x04};
            return true;
        }
        *answer = unit->OrderPrChange(change);
        m_prUnsent.push_back(*change);
        // The host is answered once the partner took it too, or did not
        // answer in time (the sender thread sends it again). A split pair,
        // or one not yet recovered, or one whose partner lacks earlier
        // changes, leaves it to the sender thread: a round trip there may
        // wait on a choice or a partner's recovery. A partner that asked
        // answers now, and takes every change it lacks first.
        const bool now = fromPartner || (m_prUnsent.size() == 1 && SendsPrNow());
        if (!now || !SendUnsentPrLocked())
            m_prWake.notify_one();
        return true;
    }
    // The ordering node decides, and the change reaches this node from it.
    UCHAR sense[3] = {};
    const int rc = SendsPrNow() ? SendPrChange(*change, sense) : RC_PARTNER_NOT_LOGGED_ON;
    if (rc == SCSISTAT_GOOD || rc == SCSISTAT_RESERVATION_CONFLICT) {
        *answer = PrAnswer{static_cast<UCHAR>(rc), 0, 0, 0};
        return true;
    }
    if (rc == SCSISTAT_CHECK_CONDITION && !(sense[0] == 0x2 && sense[1] == 0x04)) {
        *answer = PrAnswer{SCSISTAT_CHECK_CONDITION, sense[0], sense[1], sense[2]};
        return true;
    }
    m_repeats.Write(m_targetName, kLogWarning,
                    "Application on %s: the partner did not order a reservation change (%s); it is applied here "
                    "alone, and the whole reservation state goes to the partner once it answers.",
                    m_targetName, FailOverErrorString(rc).text);
    return false;
}

std::vector<UCHAR> CTakeover::GetPrState()
{
    CriticalSectionGuard hold(&m_stateLock);
    std::vector<UCHAR> state(m_partnerPr, m_partnerPr + m_partnerPrLength);
    return state;
}

BOOL CTakeover::IsActualRdmaConnected()
{
    return FALSE;
}

// ---- queries ----

int CTakeover::SessionCommand(iscsi_session*)
{
    return 0;
}

BOOL CTakeover::HasLocalDataDirty()
{
    return m_queue->IsDataDrity();
}

int CTakeover::GetForegroundWriteInFlight()
{
    return m_foregroundWrites.load();
}

uint32_t CTakeover::GetLastForegroundWriteAgeMs(uint32_t now)
{
    const uint32_t last = m_lastForegroundTick.load();
    if (last == 0)
        return 0;
    return (now != 0 ? now : GetTickCount()) - last;
}

uint64_t CTakeover::GetDirtyQueueIndexBytes()
{
    uint64_t start = 0, end = 0;
    m_queue->GetDirtyQueueInfo(&start, &end, nullptr);
    return end > start ? end - start : 0;
}

uint64_t CTakeover::GetQueuedBytes()
{
    uint32_t entries = 0;
    m_queue->GetDirtyQueueInfo(nullptr, nullptr, &entries);
    return static_cast<uint64_t>(entries) * m_queue->GetClusterSize();
}

const char* CTakeover::GetDirtyQueueFileName()
{
    return m_queueOpen ? m_queue->GetQueueFileName() : "";
}
