// Sessions of a super target and the hand-over of its PDUs to the volume
// target of each LUN; the unit hooks a super target answers.
#include "targets/super_target.h"

#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/session.h"
#include "scsi/unit_seams.h"

#include <mutex>
#include <set>

namespace {

constexpr size_t kMaxNotedWrites = 4096;

// Live super targets: the unit hooks receive an opaque owner pointer and
// must know it is a super target before they look inside it. Guards the
// set; the hooks read the super target's fields under it, and take nothing.
std::mutex g_liveLock;
std::set<const void*>& LiveSuperTargets() {
    static std::set<const void*> live;
    return live;
}

ULONG SuperTargetLunCount(CISCSITargetEx* superTarget) {
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (LiveSuperTargets().count(static_cast<const void*>(superTarget)) == 0) return 1;
    return superTarget->GetLunCount();
}

const _ISCSI_TARGET* SuperTargetIdentity(void* owner) {
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (owner == nullptr || LiveSuperTargets().count(owner) == 0) return nullptr;
    auto* superTarget = static_cast<CISCSITargetEx*>(static_cast<CISCSITarget*>(owner));
    CISCSITarget* first = superTarget->GetTargetByLun(0);
    return first != nullptr ? first->GetTargetConfigPtr() : superTarget->GetTargetConfigPtr();
}

void Register(const CISCSITargetEx* target, bool live) {
    std::lock_guard<std::mutex> guard(g_liveLock);
    const void* key = static_cast<const void*>(static_cast<const CISCSITarget*>(target));
    const void* exKey = static_cast<const void*>(target);
    if (live) {
        LiveSuperTargets().insert(key);
        LiveSuperTargets().insert(exKey);
    } else {
        LiveSuperTargets().erase(key);
        LiveSuperTargets().erase(exKey);
    }
}

unsigned long long SocketOf(const iscsi_session* session) {
    return static_cast<unsigned long long>(session != nullptr && session->conn != nullptr ? session->conn->socket
                                                                                          : -1);
}

}  // namespace

void InstallSuperTargetHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        ScsiUnitHooks hooks = GetScsiUnitHooks();
        hooks.SuperTargetLunCount = SuperTargetLunCount;
        hooks.OwnerIdentityRecord = SuperTargetIdentity;
        SetScsiUnitHooks(&hooks);
    });
}

void RegisterSuperTarget(const CISCSITargetEx* target, bool live) { Register(target, live); }

void CISCSITargetEx::SetSession(iscsi_session* session) {
    if (session == nullptr) return;
    char initiator[ISCSI_NAME_MAX];
    PAL_EscapeText(session->initiator_name, initiator, sizeof initiator);
    iscsi_session* old = m_boundSession.load();
    if (old == session) {
        SysLog(m_record.TargetName, kLogTrace, "SetSession skipped for duplicate session pointer. session=%p initiator=%s socket=%llu",
               static_cast<void*>(session), initiator, SocketOf(session));
        return;
    }
    SysLog(m_record.TargetName, kLogTrace, "SetSession begin. oldSession=%p newSession=%p initiator=%s socket=%llu",
           static_cast<void*>(old), static_cast<void*>(session), initiator, SocketOf(session));
    m_boundSession.store(session);
}

void CISCSITargetEx::ClearSessionVirtualWrite(iscsi_session* session) {
    if (session == nullptr) return;
    iscsi_session* expected = session;
    m_boundSession.compare_exchange_strong(expected, nullptr);
    // The I_T nexus ends on every volume it used: its reservations go too,
    // or other initiators would meet a conflict with a session long gone.
    {
        CriticalSectionGuard hold(&m_stateLock);
        for (CISCSITarget* slot : m_slots)
            if (slot != nullptr) slot->ReleaseSessionReservation(session);
        ReleaseSessionReservation(session);
    }
    std::lock_guard<std::mutex> guard(m_writeLock);
    auto it = m_writeLuns.lower_bound({session, 0});
    while (it != m_writeLuns.end() && it->first.first == session) it = m_writeLuns.erase(it);
}

void CISCSITargetEx::NoteWriteLun(const iscsi_session* session, uint32_t itt, ULONG lun) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    // A tag is reused only after its command ended, so the newest entry wins;
    // the table never grows past what a few windows of writes need.
    if (m_writeLuns.size() >= kMaxNotedWrites && m_writeLuns.count({session, itt}) == 0)
        m_writeLuns.erase(m_writeLuns.begin());
    m_writeLuns[{session, itt}] = lun;
}

bool CISCSITargetEx::WriteLun(const iscsi_session* session, uint32_t itt, ULONG* lun) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    auto it = m_writeLuns.find({session, itt});
    if (it == m_writeLuns.end()) return false;
    *lun = it->second;
    return true;
}

iscsi_session* CISCSITargetEx::GetSessionByLun(ULONG lun) {
    if (lun >= SUPER_TARGET_MAX_LUNS || m_slots[lun] == nullptr) return nullptr;
    return m_boundSession.load();
}

PDU* CISCSITargetEx::QueueScsiPdu(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* lunTarget,
                                  ULONG recall, void* socketContext, void* ioContext, ITargetServerImpl* server,
                                  bool runHereIfIdle) {
    if (pdu == nullptr || lunTarget == nullptr || !m_enabled.load()) return nullptr;
    return lunTarget->QueueScsiPdu(pdu, session, recall, socketContext, ioContext, server, runHereIfIdle);
}
