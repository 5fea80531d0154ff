// The operational stage of a login: the negotiated keys, and the step into
// full feature phase (access decided, the session bound to its target, TSIH).
#include "server/login_session.h"

#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/negotiate.h"
#include "iscsi/r2t.h"
#include "scsi/logical_unit.h"
#include "server/portal_server.h"
#include "server/private_paths.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

using login::Escaped;

namespace {

// TSIH 0 is reserved (RFC 7143 11.12.6): the counter skips it.
std::atomic<uint32_t> g_tsihCounter{1};

uint16_t nextTsih() {
    for (;;) {
        uint16_t tsih = static_cast<uint16_t>(g_tsihCounter.fetch_add(1) & 0xFFFF);
        if (tsih != 0) return tsih;
    }
}

// Completing a login to a target is one step for that target: the check
// that no other initiator writes it, the client's own media, the binding
// and the volume's lock, so two logins to one target never both pass the
// check. Logins to other targets do not wait for it.
class TargetCompletionTurn {
public:
    explicit TargetCompletionTurn(const CISCSITarget* target) : m_target(target) {
        {
            std::lock_guard<std::mutex> hold(s_tableLock);
            m_slot = &s_slots[target];
            m_slot->users++;
        }
        m_slot->lock.lock();
    }
    ~TargetCompletionTurn() {
        m_slot->lock.unlock();
        std::lock_guard<std::mutex> hold(s_tableLock);
        if (--m_slot->users == 0) s_slots.erase(m_target);
    }
    TargetCompletionTurn(const TargetCompletionTurn&) = delete;
    TargetCompletionTurn& operator=(const TargetCompletionTurn&) = delete;

private:
    struct Slot {
        // A target's completing login; taken with no lock held, before the
        // target's link lock.
        std::mutex lock;
        size_t users = 0;  // logins holding or waiting for `lock`
    };
    // Guards s_slots (the map, and each slot's users); nothing is taken under it.
    static inline std::mutex s_tableLock;
    // The slots of targets a login completes for now; a map's nodes stay
    // where they are while others come and go.
    static inline std::map<const CISCSITarget*, Slot> s_slots;
    const CISCSITarget* m_target;
    Slot* m_slot = nullptr;
};

}  // namespace

void LoginSession::OperationalStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                                    const LoginStoreReads* reads) {
    process_operational_params(m_session, request);
    // Only one connection per session is served, whatever was offered.
    if (m_session->keys[ISCSI_SLOT_MAX_CONNECTIONS].present) m_session->keys[ISCSI_SLOT_MAX_CONNECTIONS].value = 1;
    const bool transit = bhs::login_transit(request->bhs) && bhs::login_nsg(request->bhs) == 3;
    if (!transit) {
        // The initiator has more to negotiate: answer and stay.
        response->bhs[bhs::kFlags] = login::kFlagsOperationalStay;
        append_operational_params(m_session, response);
        return;
    }
    if (m_session->discovery) {
        EnterFullFeature(request, response);
        return;
    }
    TargetCompletionTurn turn(m_session->target);
    if (!Finalize(response, reads)) return;
    EnterFullFeature(request, response);
}

void LoginSession::EnterFullFeature(const iscsi_pdu_incore* request, iscsi_pdu_incore* response) {
    iscsi_conn_set_state(m_conn, ISCSI_CONN_LOGGED_IN);
    uint8_t* out = response->bhs;
    out[bhs::kFlags] = login::kFlagsOperationalToFull;
    append_operational_params(m_session, response);
    bhs::set_tsih(out, nextTsih());
    // The first command carries the login's CmdSN; the window announced in
    // this answer is one below the session's counter from here on.
    __atomic_store_n(&m_session->exp_cmd_sn, bhs::cmd_sn(request->bhs), __ATOMIC_RELEASE);
    __atomic_fetch_add(&m_session->max_cmd_sn, 1u, __ATOMIC_ACQ_REL);
    m_session->logged_in = 1;
    if (!m_session->discovery) {
        R2tFree(m_session->r2t);
        m_session->r2t = R2tInitialize();
        LockVolume();
    }
    SysLog("", kLogTrace,
           "LoginRsp: stage=OPNEGO conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u iser_enabled=%d enable_after_login=%d",
           m_conn->state, out[bhs::kFlags], out[bhs::kLoginStatusClass], out[bhs::kLoginStatusDetail],
           pdu_data_length(response), 0, 0);
}

// A target that locks its volume holds it while clients are logged in; the
// server's close lets it go after the last (UnlockVolumeIfLast).
void LoginSession::LockVolume() {
    CISCSITarget* target = m_session->target;
    const _ISCSI_TARGET* record = target != nullptr ? target->GetTargetConfigPtr() : nullptr;
    if (record != nullptr && record->bLockVolume &&
        record->iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE &&
        login::ParamsWord(record, 1) == 0 && target->GetSCSIRef() != nullptr) {
        m_session->volume_locked = 1;
        target->GetSCSIRef()->LockVolume();
    }
}

void CIocpServer::UnlockVolumeIfLast(iscsi_session* session, CISCSITarget* target) {
    if (!session->volume_locked || session->discovery) return;
    if (target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) return;
    if (target->GetClientCount() != 0 || target->GetSCSIRef() == nullptr) return;
    target->GetSCSIRef()->UnLockVolume();
}

// --- completing a normal login ---------------------------------------------------

bool LoginSession::Finalize(iscsi_pdu_incore* response, const LoginStoreReads* reads) {
    if (!TargetValid()) {
        Refuse(response, login::kTargetNotFound, "its target is no longer served");
        return false;
    }
    CISCSITarget* target = m_session->target;
    _CLIENTCONFIG client;
    FillClientFromConnection(m_session, static_cast<int>(m_conn->socket), &client);
    Escaped initiator(m_session->initiator_name), user(m_conn->user_name);
    const char* name = target->GetTargetNamePtr();
    SysLog(name, kLogTrace, "Login finalize begin: initiator=%s user=%s isTargetEx=%d access=%u(%s) target=%p session=%p",
           initiator.text, user.text, m_session->target_ex != nullptr ? 1 : 0, m_conn->access,
           AccessKindName(static_cast<ULONG>(m_conn->access)), static_cast<void*>(target), static_cast<void*>(m_session));
    const char* chapName = "N/A";
    const ULONG mode = target->GetAuthorizationMode();
    const ULONG access = DecideFinalAccess(mode, &client, reads, &chapName);
    if (access > ISCSI_ACCESS_READ_ONLY) {
        SysLog(name, kLogTrace, "Login finalize denied: initiator=%s user=%s resolved access=%u(%s) authMode=%u target=%p",
               initiator.text, user.text, access, AccessKindName(access), mode, static_cast<void*>(target));
        Refuse(response, login::kAuthFailed, NoAccessReason());
        return false;
    }
    client.bAccess = static_cast<UCHAR>(access);
    client.bStatus = 1;
    client.bHasName = 0;
    snprintf(client.InitiatorName, sizeof client.InitiatorName, "%s", m_session->initiator_name);
    snprintf(client.ChapName, sizeof client.ChapName, "%s", chapName);
    if (target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) {
        client.bAccess = 0;
        if (!MakePrivateDisk(target, &client, response)) return false;
    } else if (!target->GetAllowMultipleInitiator() && m_conn->access == ISCSI_ACCESS_READ_WRITE &&
               AnotherInitiatorWrites(target)) {
        Refuse(response, login::kOutOfResources, "");
        return false;
    }
    if (m_conn->access == ISCSI_ACCESS_VIRTUAL_WRITE) PrepareVirtualWrite(target, &client);
    BindClient(target, &client);
    return true;
}

// The access the login completes with: decided before the lock when it was
// read for this target, else now; the connection takes it when the target
// authorises by user or address.
ULONG LoginSession::DecideFinalAccess(ULONG mode, const _CLIENTCONFIG* client, const LoginStoreReads* reads,
                                      const char** chapName) {
    CISCSITarget* target = m_session->target;
    ULONG access;
    if (reads != nullptr && reads->decisionTarget == target) {
        access = reads->decidedAccess;
        *chapName = reads->chapName;
    } else {
        access = DecideTargetAccess(target, m_session, client, chapName);
    }
    if (AccessStepSetsConnection(AccessStep::Complete, mode)) m_conn->access = static_cast<int32_t>(access);
    return access;
}

// A target for one initiator at a time refuses a second writer.
bool LoginSession::AnotherInitiatorWrites(CISCSITarget* target) const {
    for (CISCSIClient* c = target->FindFirstClient(); c != nullptr; c = target->FindNextClient(c)) {
        const _CLIENTCONFIG* held = c->GetClientConfigPtr();
        if (held->bAccess != ISCSI_ACCESS_READ_WRITE || strcmp(held->InitiatorName, m_session->initiator_name) == 0)
            continue;
        Escaped initiator(m_session->initiator_name), existing(held->InitiatorName);
        const char* name = target->GetTargetNamePtr();
        NoteRefusal("the target allows one initiator at a time and %s writes to it", existing.text);
        SysLog(name, kLogTrace,
               "Login finalize rejected by single-initiator policy: incoming initiator=%s existing initiator=%s target=%p",
               initiator.text, existing.text, static_cast<void*>(target));
        return true;
    }
    return false;
}

// The session becomes a client of its target.
void LoginSession::BindClient(CISCSITarget* target, _CLIENTCONFIG* client) {
    Escaped initiator(m_session->initiator_name), user(m_conn->user_name);
    SysLog(target->GetTargetNamePtr(), kLogTrace,
           "Login finalize success: initiator=%s user=%s access=%u(%s) clientAccess=%u(%s) isTargetEx=%d",
           initiator.text, user.text, m_conn->access, AccessKindName(static_cast<ULONG>(m_conn->access)),
           client->bAccess, AccessKindName(client->bAccess), m_session->target_ex != nullptr ? 1 : 0);
    target->AddClient(client, m_session);
    PAL_Free(m_session->client);
    m_session->client = static_cast<_CLIENTCONFIG*>(PAL_Alloc(sizeof(_CLIENTCONFIG)));
    if (m_session->client != nullptr) memcpy(m_session->client, client, sizeof *client);
    if (m_session->target_ex != nullptr) m_session->target_ex->SetSession(m_session);
}

// `reason` empty: the step said why already (NoteRefusal).
void LoginSession::Refuse(iscsi_pdu_incore* response, uint16_t status, const std::string& reason) {
    if (!reason.empty()) NoteRefusal("%s", reason.c_str());
    SetLoginStatus(response->bhs, status);
    iscsi_conn_set_state(m_conn, ISCSI_CONN_IDLE);
}
