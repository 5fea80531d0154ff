// The target side of login: the stages of a connection's login, the access a
// client gets, private disks and virtual-write preparation.
#include "server/IocpServer.h"

#include "common/login_guard.h"
#include "eventlog/eventlog.h"
#include "iscsi/chap.h"
#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/r2t.h"
#include "iscsi/textkeys.h"
#include "platform/inetaddr.h"
#include "scsi/CSCSIRef.h"
#include "server/login_limits.h"
#include "server/pdu_build.h"
#include "server/private_paths.h"
#include "server/target_access.h"
#include "target/ISCSITarget.h"
#include "target/ISCSITargetEx.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kLoginDataBytes = 65536;
constexpr uint32_t kLoginWindow = 240;

// Login status (class, detail).
constexpr uint16_t kStatusSuccess = 0x0000;
constexpr uint16_t kTargetNotFound = 0x0200;
constexpr uint16_t kAuthFailed = 0x0201;
constexpr uint16_t kMissingParameter = 0x0207;
constexpr uint16_t kSessionDoesNotExist = 0x020A;
// Class 3: the initiator may try the same login again later.
constexpr uint16_t kServiceUnavailable = 0x0301;
constexpr uint16_t kOutOfResources = kLoginStatusOutOfResources;

// Flags of a login response: T, CSG, NSG.
constexpr uint8_t kFlagsSecurityToOperational = 0x81;
constexpr uint8_t kFlagsOperationalToFull = 0x87;
constexpr uint8_t kFlagsOperationalStay = 0x04;

// TSIH 0 is reserved (RFC 7143 11.12.6): the counter skips it.
std::atomic<uint32_t> g_tsihCounter{1};

uint16_t nextTsih() {
    for (;;) {
        uint16_t tsih = static_cast<uint16_t>(g_tsihCounter.fetch_add(1) & 0xFFFF);
        if (tsih != 0) return tsih;
    }
}

void setStatus(iscsi_pdu_incore* response, uint16_t status) { SetLoginStatus(response->bhs, status); }

int csgOf(const iscsi_pdu_incore* pdu) { return (pdu->bhs[1] >> 2) & 3; }
int nsgOf(const iscsi_pdu_incore* pdu) { return pdu->bhs[1] & 3; }

// True when the comma-separated offer names the method.
bool offers(const char* list, const char* method) {
    char copy[128];
    snprintf(copy, sizeof copy, "%s", list);
    char* cursor = copy;
    for (char* item = strsep(&cursor, ","); item != nullptr; item = strsep(&cursor, ","))
        if (strcasecmp(item, method) == 0) return true;
    return false;
}

struct Escaped {
    char text[ISCSI_NAME_MAX * 4];
    explicit Escaped(const char* raw) { PAL_EscapeText(raw != nullptr ? raw : "", text, sizeof text); }
};

uint32_t paramsWord(const _ISCSI_TARGET* record, int i) {
    uint32_t word;
    memcpy(&word, record->Params.Raw + 4 * i, 4);
    return word;
}

// CHAP responses are paced as management logins are, with the same bounds,
// per source address and per initiator name: guessing a secret over iSCSI
// gains no more than guessing the management password.
void LogChapPacing(const char* line) { SysLogSecurity("", kLogWarning, "%s", line); }
LoginGuard g_chapGuard(LoginGuardLimits{}, "iSCSI login", LogChapPacing);
// Pairs of address and initiator name that logged in lately: their name's
// pacing, which strangers can set off, does not hold them up.
AdmittedClients g_chapAdmitted;

// How long before its login time-out a connection's turn must come: the
// sweep that closes late logins runs a few times a second.
constexpr int64_t kTurnMarginMs = 1000;

// The guard's key of an initiator name, apart from any address text.
std::string InitiatorKey(const char* name) { return std::string("initiator ") + name; }

// A Login Response to the request, with no status and no keys yet.
iscsi_pdu_incore* NewLoginResponse(const iscsi_pdu_incore* request, iscsi_session* session) {
    iscsi_pdu_incore* response = alloc_pdu(0, kLoginDataBytes, 1);
    if (response == nullptr) return nullptr;
    memset(response->data, 0, kLoginDataBytes);
    response->bhs[0] = ISCSI_OP_LOGIN_RSP;
    memcpy(response->bhs + 8, request->bhs + 8, 8);   // ISID and TSIH
    memcpy(response->bhs + 16, request->bhs + 16, 4);  // ITT
    memcpy(response->bhs + 24, request->bhs + 28, 4);  // StatSN := ExpStatSN
    memcpy(response->bhs + 28, request->bhs + 24, 4);  // ExpCmdSN := CmdSN
    const uint32_t maxCmdSn = pdu_get_be32(request->bhs + 24) + kLoginWindow;
    __atomic_store_n(&session->max_cmd_sn, maxCmdSn, __ATOMIC_RELEASE);
    pdu_set_be32(response->bhs + 32, maxCmdSn);
    return response;
}

// The CHAP user a response names, escaped for the log; "(none)" without one.
struct ChapUserText {
    char text[ISCSI_NAME_MAX * 4];
    explicit ChapUserText(const iscsi_pdu_incore* request) {
        char name[ISCSI_NAME_MAX] = {};
        if (get_key_value("CHAP_N", request, name, sizeof name) != 1 || name[0] == '\0')
            snprintf(text, sizeof text, "%s", "(none)");
        else
            PAL_EscapeText(name, text, sizeof text);
    }
};

// What the snapshot store offers; unset while no store layer is built in.
SnapshotStoreHooks g_snapshotStore{};

}  // namespace

// What a login step reads from the store, read before the login lock is
// taken: the lock serialises every login step of the server, and a store
// read waits on the store's own lock behind whatever else uses the store.
struct LoginStoreReads {
    // A CHAP response: the named user's secrets, and that user's access to
    // the target (when a target is known).
    chap_user_secrets chap;
    CISCSITarget* userAccessTarget = nullptr;
    ULONG userAccess = ISCSI_ACCESS_REFUSE;
    // The last operational step: the access the target's users and address
    // filters give the connection.
    CISCSITarget* decisionTarget = nullptr;
    ULONG decidedAccess = ISCSI_ACCESS_REFUSE;
    const char* chapName = "N/A";
};

void SetSnapshotStoreHooks(const SnapshotStoreHooks* hooks) { g_snapshotStore = hooks != nullptr ? *hooks : SnapshotStoreHooks{}; }

void SnapshotFree(void* snapshot) {
    if (snapshot != nullptr && g_snapshotStore.destroy != nullptr) g_snapshotStore.destroy(snapshot);
}

const char* CIocpServer::GetTargetLogName(CISCSITarget* target, ULONG) {
    return target != nullptr ? target->GetTargetNamePtr() : "";
}

void CIocpServer::LogVirtualWriteSessions(const char* stage, CISCSITarget* target, ULONG isSuperTarget,
                                          iscsi_session* session) {
    if (session == nullptr) return;
    Escaped initiator(session->initiator_name[0] ? session->initiator_name : "N/A");
    Escaped user(session->conn != nullptr && session->conn->user_name[0] ? session->conn->user_name : "N/A");
    const ULONG access = session->conn != nullptr ? static_cast<ULONG>(session->conn->access) : ISCSI_ACCESS_REFUSE;
    const char* source = GetTargetLogName(target, isSuperTarget);
    CISCSITargetEx* superTarget = session->target_ex;
    if (superTarget != nullptr &&
        superTarget->GetTargetConfigExPtr()->ConfigurationType == TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN) {
        const ULONG luns = std::min<ULONG>(superTarget->GetLunCount(), SUPER_TARGET_MAX_LUNS);
        for (ULONG lun = 0; lun < luns; ++lun)
            SysLog(source, kLogTrace, "VW session state: stage=%s initiator=%s user=%s lun=%u session=%p snapshot=%p access=%u(%s)",
                   stage, initiator.text, user.text, lun, static_cast<void*>(session),
                   static_cast<void*>(session->lun_snapshots[lun]), access, AccessKindName(access));
        return;
    }
    CSnapshot* store = superTarget != nullptr ? session->lun_snapshots[0] : session->snapshot;
    SysLog(source, kLogTrace, "VW session state: stage=%s initiator=%s user=%s session=%p snapshot=%p access=%u(%s)", stage,
           initiator.text, user.text, static_cast<void*>(session), static_cast<void*>(store), access,
           AccessKindName(access));
}

// --- the login PDU -------------------------------------------------------------

iscsi_pdu_incore* CIocpServer::iscsi_handle_login_pdu(iscsi_pdu_incore* request, iscsi_session* session,
                                                      const LoginStoreReads* reads) {
    char sessionType[128] = {}, authMethod[128] = {}, targetName[256] = {};
    get_key_value("SessionType", request, sessionType, sizeof sessionType);
    get_key_value("AuthMethod", request, authMethod, sizeof authMethod);
    get_key_value("TargetName", request, targetName, sizeof targetName);
    iscsi_conn* conn = session->conn;
    {
        Escaped type(sessionType), auth(authMethod), name(targetName);
        SysLog("", kLogTrace,
               "LoginReq: transport=%d conn_state=%d csg=%d nsg=%d flags=0x%02x itt=0x%x tsih=0x%x SessionType='%s' AuthMethod='%s' TargetName='%s'",
               conn->transport, conn->state, csgOf(request), nsgOf(request), request->bhs[1],
               pdu_get_be32(request->bhs + 16), (request->bhs[14] << 8) | request->bhs[15], type.text, auth.text,
               name.text);
    }
    iscsi_pdu_incore* response = NewLoginResponse(request, session);
    if (response == nullptr) return nullptr;

    int state = conn->state;
    if (state == ISCSI_CONN_IDLE) {
        LoginSecurityStage(request, response, session);
        if (conn->state == ISCSI_CONN_IDLE || csgOf(request) == 0) return response;
        // The initiator skipped the security stage.
        if (!has_key_value("CHAP_A", request) &&
            (conn->auth_kind == ISCSI_AUTH_KIND_CHAP || conn->auth_kind == ISCSI_AUTH_KIND_NTAUTH)) {
            response->bhs[1] = 0;
            iscsi_conn_set_state(conn, ISCSI_CONN_CONNECTING);
            return response;
        }
        state = conn->state;
    }
    if (state == ISCSI_CONN_CONNECTING) {
        LoginAuthStage(request, response, session, reads);
        return response;
    }
    if (state == ISCSI_CONN_LOGIN) {
        LoginOperationalStage(request, response, session, reads);
        return response;
    }
    response->bhs[1] = kFlagsOperationalToFull;
    const char* stage = session->discovery ? "FALLBACK" : "LOGGED_IN-DISC";
    SysLog("", kLogTrace, "LoginRsp: stage=%s conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u", stage,
           conn->state, response->bhs[1], response->bhs[36], response->bhs[37], pdu_data_length(response));
    return response;
}

void CIocpServer::LoginSecurityStage(iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_session* session) {
    iscsi_conn* conn = session->conn;
    char sessionType[128] = {}, authMethod[128] = {}, targetName[256] = {};
    get_key_value("SessionType", request, sessionType, sizeof sessionType);
    get_key_value("AuthMethod", request, authMethod, sizeof authMethod);
    get_key_value("TargetName", request, targetName, sizeof targetName);
    memcpy(session->isid, request->bhs + 8, 6);
    uint16_t status = kStatusSuccess;
    // A missing SessionType means Normal (RFC 7143 13.21).
    if (strcasecmp(sessionType, "Discovery") == 0)
        session->discovery = 1;
    else if (sessionType[0] == '\0' || strcasecmp(sessionType, "Normal") == 0)
        session->discovery = 0;
    else
        status = kTargetNotFound;
    const bool normal = !session->discovery;

    CISCSITarget* found = nullptr;
    if (normal) {
        CISCSITarget* byName = g_IscsiTargetServer.FindTargetByName(targetName);
        // Super targets are found by name after the targets.
        if (byName == nullptr) byName = g_IscsiTargetServer.FindTargetExByName(targetName);
        if (byName != nullptr && ServesPool(byName->GetTargetConfigPtr()->PoolID)) found = byName;
        // A member of a super target is served only through it: a login of
        // its own would write past the set (a RAID set's parity broken).
        ULONGLONG owner = 0;
        if (found != nullptr && !found->IsSuperTargetBase() &&
            (found->GetRuntimeProperties(&owner) & TARGET_RUNTIME_ATTACHED) != 0) {
            CISCSITargetEx* set = g_IscsiTargetServer.FindTargetExByHandle(owner);
            Escaped member(targetName);
            Escaped superName(set != nullptr ? set->GetTargetNamePtr() : "");
            SysLog("", kLogWarning, "LoginReq refused: target '%s' is a member of the super target '%s' and is served only "
                   "through it.", member.text, superName.text);
            found = nullptr;
            status = kTargetNotFound;
        }
        Escaped name(targetName);
        SysLog("", kLogTrace, "LoginReq target lookup: transport=%d target='%s' found=%d isTargetEx=%d", conn->transport,
               name.text, found != nullptr, found != nullptr && found->IsSuperTargetBase() ? 1 : 0);
    }

    // Authentication: CHAP when the initiator offers it and the target (or a
    // discovery, which then lists by user) may need a user; None otherwise.
    const bool offersNone = authMethod[0] == '\0' || offers(authMethod, "None");
    const bool offersChap = offers(authMethod, "CHAP");
    const ULONG mode = found != nullptr ? found->GetAuthorizationMode() : ISCSI_AUTH_MODE_USER;
    const bool userNeeded = !(mode == ISCSI_AUTH_MODE_NONE || mode == ISCSI_AUTH_MODE_ADDRESS);
    const bool useChap = offersChap && (!offersNone || userNeeded);
    conn->access = ISCSI_ACCESS_REFUSE;
    if (!useChap) {
        iscsi_conn_set_state(conn, ISCSI_CONN_LOGIN);
        response->bhs[1] = kFlagsSecurityToOperational;
        memset(conn->secret_digest, 0, sizeof conn->secret_digest);
        snprintf(conn->user_name, sizeof conn->user_name, "%s", "Guest");
        conn->auth_kind = ISCSI_AUTH_KIND_NONE;
        if (authMethod[0] != '\0') add_key_value(response, "AuthMethod", offersNone ? "None" : "Reject");
        if (!offersNone) status = kAuthFailed;
    } else {
        response->bhs[1] = 0;
        iscsi_conn_set_state(conn, ISCSI_CONN_CONNECTING);
        conn->chap_state = CHAP_STATE_NONE;
        const bool ntauth = found != nullptr && (mode == ISCSI_AUTH_MODE_NTAUTH || mode == ISCSI_AUTH_MODE_NTAUTH_USER);
        add_key_value(response, "AuthMethod", ntauth ? "NTAUTH" : "CHAP");
        conn->auth_kind = ntauth ? ISCSI_AUTH_KIND_NTAUTH : ISCSI_AUTH_KIND_CHAP;
    }
    add_key_value(response, "TargetPortalGroupTag", "1");

    if (normal && status == kStatusSuccess) {
        char initiator[ISCSI_NAME_MAX] = {};
        get_key_value("InitiatorName", request, initiator, sizeof initiator);
        snprintf(session->initiator_name, sizeof session->initiator_name, "%s", initiator);
        const bool stopping = m_stopRequested.load() != 0;
        const bool usable = found != nullptr && found->GetLogonAble() && !found->IsStopping();
        const uint16_t tsih = static_cast<uint16_t>((request->bhs[14] << 8) | request->bhs[15]);
        if (initiator[0] == '\0') {
            status = kMissingParameter;
        } else if (tsih != 0) {
            // A further connection of an existing session: not supported
            // (MaxConnections is 1).
            status = kSessionDoesNotExist;
        } else if (stopping) {
            status = kOutOfResources;
        } else if (usable) {
            session->target = found;
            session->target_ex = found->IsSuperTargetBase() ? static_cast<CISCSITargetEx*>(found) : nullptr;
            const _ISCSI_TARGET* record = found->GetTargetConfigPtr();
            session->auth_target_id = record->InheritAuthorization == 0 ? record->ID : 0;
            const char* chapName = nullptr;
            conn->access = static_cast<int32_t>(
                DecideTargetAccess(found, session, nullptr, &chapName, AccessStep::TargetBound));
        } else {
            status = kTargetNotFound;
        }
        if (status != kStatusSuccess) {
            Escaped type(sessionType), auth(authMethod), name(targetName);
            SysLog(name.text[0] != '\0' ? name.text : "", kLogWarning, "A login was refused: %s.",
                   status == kTargetNotFound ? "no target of that name is served here"
                                             : "the target is not taking logins now (disabled, stopping or busy)");
            SysLog("", kLogTrace,
                   "LoginReq reject: transport=%d session='%s' auth='%s' targetName='%s' stop=%d target=%p logonable=%d stopping=%d status_class=0x%x status_detail=0x%x",
                   conn->transport, type.text, auth.text, name.text, stopping, static_cast<void*>(found),
                   found != nullptr ? static_cast<int>(found->GetLogonAble()) : 0,
                   found != nullptr ? static_cast<int>(found->IsStopping()) : 0, status >> 8, status & 0xFF);
        }
    }
    setStatus(response, status);
    if (status != kStatusSuccess) iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
    if (csgOf(request) == 0)
        SysLog("", kLogTrace, "LoginRsp: stage=SECNEGO conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u",
               conn->state, response->bhs[1], response->bhs[36], response->bhs[37], pdu_data_length(response));
}

void CIocpServer::LoginAuthStage(iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_session* session,
                                 const LoginStoreReads* reads) {
    iscsi_conn* conn = session->conn;
    response->bhs[1] = 0;
    const bool chapRead = reads != nullptr && reads->chap.read;
    int rc = cmnd_exec_auth_chap(request, response, session, chapRead ? &reads->chap : nullptr);
    const bool done = conn->chap_state == CHAP_STATE_DONE;
    if (done) {
        CISCSITarget* target = session->target;
        // The user's access as read before the lock, when it was read for
        // this target and this user.
        const bool known = target != nullptr && chapRead && reads->userAccessTarget == target &&
                           strcmp(reads->chap.name, conn->user_name) == 0;
        const char* chapName = nullptr;
        conn->access = static_cast<int32_t>(DecideTargetAccess(target, session, nullptr, &chapName,
                                                               AccessStep::Authenticated,
                                                               known ? &reads->userAccess : nullptr));
    }
    if (rc < 0 || (done && conn->access == ISCSI_ACCESS_REFUSE)) {
        // A failed authentication ends the login; the receive thread closes
        // the connection after this answer, so one challenge is never retried.
        setStatus(response, kAuthFailed);
        ChapUserText user(request);
        Escaped initiator(session->initiator_name[0] != '\0' ? session->initiator_name : "(none)");
        char address[netaddr::kMaxAddressText] = "?";
        netaddr::inet_ntop(conn->address_family, conn->remote_address, address, sizeof address);
        SysLogSecurity("", kLogWarning, "A login of initiator %s from %s was refused: the CHAP user %s, or the secret given for it, is "
               "not accepted.", initiator.text, address, user.text);
    } else if (done) {
        iscsi_conn_set_state(conn, ISCSI_CONN_LOGIN);
        response->bhs[1] = kFlagsSecurityToOperational;
    }
    SysLog("", kLogTrace, "LoginRsp: stage=SECNEGO-AUTH conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u",
           conn->state, response->bhs[1], response->bhs[36], response->bhs[37], pdu_data_length(response));
}

// --- pacing of CHAP responses ----------------------------------------------------

bool CIocpServer::WaitWhileConnected(_PER_SOCKET_CONTEXT* ctx, std::chrono::steady_clock::time_point until) {
    // Looked at a few times a second, so a stop or a close ends the wait soon.
    constexpr int64_t kLookMs = 250;
    for (;;) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        if (ctx->Closing.load() != 0 || m_stopRequested.load() != 0) return false;
        // Only the end of the connection wakes this; a PDU sent meanwhile waits.
        pollfd wait{ctx->Socket, POLLRDHUP, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, kLookMs)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return false;
    }
}

// Reads what the step this request starts will need from the store: a CHAP
// response's secrets and user access, or the access decision of the step
// that completes a normal login. Steps find their reads by target and user
// and read the store themselves for anything not read here.
void CIocpServer::ReadLoginStore(const iscsi_pdu_incore* request, iscsi_session* session, LoginStoreReads* reads) {
    iscsi_conn* conn = session->conn;
    CISCSITarget* target = session->target;
    const bool targetValid = !session->discovery && target != nullptr &&
                             (session->target_ex != nullptr ? g_IscsiTargetServer.IsTargetValidEx(session->target_ex)
                                                            : g_IscsiTargetServer.IsTargetValid(target));
    const int state = iscsi_conn_state(conn);
    if (state == ISCSI_CONN_CONNECTING && conn->chap_state == CHAP_STATE_CHALLENGED) {
        chap_read_user_secrets(request, &reads->chap);
        if (reads->chap.read && reads->chap.access >= 0 && targetValid) {
            reads->userAccess = target->GetUserAccess(reads->chap.name);
            reads->userAccessTarget = target;
        }
        return;
    }
    const bool completes = (request->bhs[1] & 0x80) != 0 && nsgOf(request) == 3;
    if (state == ISCSI_CONN_LOGIN && completes && targetValid) {
        _CLIENTCONFIG client;
        FillClientFromConnection(session, static_cast<int>(conn->socket), &client);
        reads->decidedAccess = DecideTargetAccess(target, session, &client, &reads->chapName);
        reads->decisionTarget = target;
    }
}

iscsi_pdu_incore* CIocpServer::HandleLoginPdu(iscsi_pdu_incore* request, iscsi_session* session,
                                              _PER_SOCKET_CONTEXT* ctx) {
    iscsi_conn* conn = session->conn;
    // The store is read before the lock: only this connection's own PDUs
    // change what is read here, and they come one at a time.
    std::optional<LoginStoreReads> reads(std::in_place);
    ReadLoginStore(request, session, &*reads);
    EnterCriticalSection(&m_loginLock);
    // The answer to our challenge is checked against a secret: it takes a
    // turn of its address and of its initiator name. Turns are taken under
    // the login lock, where failures are counted too, so responses sent at
    // once never all pass as the free ones.
    const bool chapResponse = ctx != nullptr && iscsi_conn_state(conn) == ISCSI_CONN_CONNECTING &&
                              conn->chap_state == CHAP_STATE_CHALLENGED;
    std::vector<std::string> keys;
    const bool named = session->initiator_name[0] != '\0';
    bool admitted = false;
    if (chapResponse) {
        keys.emplace_back(ctx->PeerText);
        admitted = named && g_chapAdmitted.Admitted(ctx->PeerText, session->initiator_name);
        if (named && !admitted) keys.push_back(InitiatorKey(session->initiator_name));
        // A turn past the connection's login time-out would never come; one
        // just before it would find the connection closed by the sweep. The
        // admission's deadlines are CLOCK_MONOTONIC milliseconds, the clock
        // steady_clock reads.
        const uint64_t ticket = __atomic_load_n(&ctx->LoginTicket, __ATOMIC_ACQUIRE);
        const int64_t deadlineMs = ticket != 0 ? m_logins.DeadlineMs(ticket) : 0;
        const auto deadline = deadlineMs != 0
            ? LoginGuard::Clock::time_point(std::chrono::milliseconds(deadlineMs))
            : LoginGuard::Clock::now() + std::chrono::milliseconds(m_logins.Limits().timeoutMs);
        const auto turn =
            g_chapGuard.ReserveAttempt(keys, deadline - std::chrono::milliseconds(kTurnMarginMs));
        if (turn == LoginGuard::Clock::time_point::max()) {
            LeaveCriticalSection(&m_loginLock);
            // Answered at once, so a paced connection holds no place while
            // it could not be checked anyway.
            ChapUserText user(request);
            Escaped initiator(session->initiator_name[0] != '\0' ? session->initiator_name : "(none)");
            char what[ISCSI_NAME_MAX * 8 + 256];
            snprintf(what, sizeof what,
                     "the CHAP response of initiator %s for the CHAP user %s was not checked: too many failed CHAP "
                     "logins from this address or by this initiator name, and its next turn would come after the "
                     "login time-out (service unavailable; try later)",
                     initiator.text, user.text);
            g_chapGuard.Refused(ctx->PeerText, what);
            iscsi_pdu_incore* response = NewLoginResponse(request, session);
            if (response == nullptr) {
                free_pdu(request);
                return nullptr;
            }
            setStatus(response, kServiceUnavailable);
            iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
            return response;
        }
        // A turn of now (a free attempt) is checked under the lock still
        // held, so no other attempt takes a free check meanwhile.
        const auto now = LoginGuard::Clock::now();
        if (turn > now) {
            LeaveCriticalSection(&m_loginLock);
            if (!WaitWhileConnected(ctx, turn)) {
                g_chapGuard.Abandoned(keys, turn);
                free_pdu(request);
                return nullptr;
            }
            // The wait may have been long: the check uses the secret of now.
            reads.emplace();
            ReadLoginStore(request, session, &*reads);
            EnterCriticalSection(&m_loginLock);
        }
    }
    iscsi_pdu_incore* response = iscsi_handle_login_pdu(request, session, &*reads);
    if (chapResponse) {
        if (conn->chap_state == CHAP_STATE_DONE) {
            // A name that proved its secret starts afresh; its address does
            // not, so a client's own account never clears its guessing at
            // another's.
            if (named && !admitted) g_chapGuard.Succeeded(InitiatorKey(session->initiator_name));
            if (named) g_chapAdmitted.Admit(ctx->PeerText, session->initiator_name);
        } else {
            for (const std::string& key : keys) g_chapGuard.Failed(key, nullptr);
        }
    }
    LeaveCriticalSection(&m_loginLock);
    if (response == nullptr) free_pdu(request);
    return response;
}

void CIocpServer::LoginOperationalStage(iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                                        iscsi_session* session, const LoginStoreReads* reads) {
    iscsi_conn* conn = session->conn;
    process_operational_params(session, request);
    // Only one connection per session is served, whatever was offered.
    if (session->keys[ISCSI_SLOT_MAX_CONNECTIONS].present) session->keys[ISCSI_SLOT_MAX_CONNECTIONS].value = 1;
    const bool transit = (request->bhs[1] & 0x80) != 0 && nsgOf(request) == 3;
    if (!transit) {
        // The initiator has more to negotiate: answer and stay.
        response->bhs[1] = kFlagsOperationalStay;
        append_operational_params(session, response);
        return;
    }
    if (!session->discovery && DoLogedon(session, response, reads) == 0) return;
    iscsi_conn_set_state(conn, ISCSI_CONN_LOGGED_IN);
    response->bhs[1] = kFlagsOperationalToFull;
    append_operational_params(session, response);
    const uint16_t tsih = nextTsih();
    response->bhs[14] = static_cast<uint8_t>(tsih >> 8);
    response->bhs[15] = static_cast<uint8_t>(tsih & 0xFF);
    // The first command carries the login's CmdSN; the window announced in
    // this answer is one below the session's counter from here on.
    __atomic_store_n(&session->exp_cmd_sn, pdu_get_be32(request->bhs + 24), __ATOMIC_RELEASE);
    __atomic_fetch_add(&session->max_cmd_sn, 1u, __ATOMIC_ACQ_REL);
    session->logged_in = 1;
    if (!session->discovery) {
        R2tFree(session->r2t);
        session->r2t = R2tInitialize();
        CISCSITarget* target = session->target;
        const _ISCSI_TARGET* record = target != nullptr ? target->GetTargetConfigPtr() : nullptr;
        if (record != nullptr && record->bLockVolume &&
            record->iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE && paramsWord(record, 1) == 0 &&
            target->GetSCSIRef() != nullptr) {
            session->volume_locked = 1;
            target->GetSCSIRef()->LockVolume();
        }
    }
    SysLog("", kLogTrace,
           "LoginRsp: stage=OPNEGO conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u iser_enabled=%d enable_after_login=%d",
           conn->state, response->bhs[1], response->bhs[36], response->bhs[37], pdu_data_length(response), 0, 0);
}

// --- completing a normal login ---------------------------------------------------

int CIocpServer::DoLogedon(iscsi_session* session, iscsi_pdu_incore* response, const LoginStoreReads* reads) {
    iscsi_conn* conn = session->conn;
    CISCSITarget* target = session->target;
    const bool targetValid = target != nullptr && (session->target_ex != nullptr
                                                       ? g_IscsiTargetServer.IsTargetValidEx(session->target_ex)
                                                       : g_IscsiTargetServer.IsTargetValid(target));
    if (!targetValid) {
        setStatus(response, kTargetNotFound);
        iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
        return 0;
    }
    _CLIENTCONFIG client;
    FillClientFromConnection(session, static_cast<int>(conn->socket), &client);
    Escaped initiator(session->initiator_name), user(conn->user_name);
    const char* name = target->GetTargetNamePtr();
    SysLog(name, kLogTrace, "Login finalize begin: initiator=%s user=%s isTargetEx=%d access=%u(%s) target=%p session=%p",
           initiator.text, user.text, session->target_ex != nullptr ? 1 : 0, conn->access,
           AccessKindName(static_cast<ULONG>(conn->access)), static_cast<void*>(target), static_cast<void*>(session));
    const char* chapName = "N/A";
    const ULONG mode = target->GetAuthorizationMode();
    ULONG access;
    if (reads != nullptr && reads->decisionTarget == target) {
        access = reads->decidedAccess;
        chapName = reads->chapName;
    } else {
        access = DecideTargetAccess(target, session, &client, &chapName);
    }
    if (AccessStepSetsConnection(AccessStep::Complete, mode)) conn->access = static_cast<int32_t>(access);
    if (access > ISCSI_ACCESS_READ_ONLY) {
        SysLog(name, kLogWarning, "A login of %s was refused: the target's users and address filters give it no access.",
               initiator.text);
        SysLog(name, kLogTrace, "Login finalize denied: initiator=%s user=%s resolved access=%u(%s) authMode=%u target=%p",
               initiator.text, user.text, access, AccessKindName(access), mode, static_cast<void*>(target));
        setStatus(response, kAuthFailed);
        iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
        return 0;
    }
    client.bAccess = static_cast<UCHAR>(access);
    client.bStatus = 1;
    client.bHasName = 0;
    snprintf(client.InitiatorName, sizeof client.InitiatorName, "%s", session->initiator_name);
    snprintf(client.ChapName, sizeof client.ChapName, "%s", chapName);
    const _ISCSI_TARGET* record = target->GetTargetConfigPtr();
    if (record->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) {
        client.bAccess = 0;
        if (MakePrivateDisk(session, target, &client, response) == 0) return 0;
    } else if (!target->GetAllowMultipleInitiator() && conn->access == ISCSI_ACCESS_READ_WRITE) {
        for (CISCSIClient* c = target->FindFirstClient(); c != nullptr; c = target->FindNextClient(c)) {
            const _CLIENTCONFIG* held = c->GetClientConfigPtr();
            if (held->bAccess != ISCSI_ACCESS_READ_WRITE || strcmp(held->InitiatorName, session->initiator_name) == 0)
                continue;
            Escaped existing(held->InitiatorName);
            SysLog(name, kLogWarning, "A login of %s was refused: the target allows one initiator at a time and %s writes to "
                   "it.", initiator.text, existing.text);
            SysLog(name, kLogTrace,
                   "Login finalize rejected by single-initiator policy: incoming initiator=%s existing initiator=%s target=%p",
                   initiator.text, existing.text, static_cast<void*>(target));
            setStatus(response, kOutOfResources);
            iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
            return 0;
        }
    }
    if (conn->access == ISCSI_ACCESS_VIRTUAL_WRITE) PrepareVirtualWrite(session, target, &client);
    SysLog(name, kLogTrace, "Login finalize success: initiator=%s user=%s access=%u(%s) clientAccess=%u(%s) isTargetEx=%d",
           initiator.text, user.text, conn->access, AccessKindName(static_cast<ULONG>(conn->access)), client.bAccess,
           AccessKindName(client.bAccess), session->target_ex != nullptr ? 1 : 0);
    target->AddClient(&client, session);
    PAL_Free(session->client);
    session->client = static_cast<_CLIENTCONFIG*>(PAL_Alloc(sizeof(_CLIENTCONFIG)));
    if (session->client != nullptr) memcpy(session->client, &client, sizeof client);
    if (session->target_ex != nullptr) session->target_ex->SetSession(session);
    return 1;
}

int CIocpServer::MakePrivateDisk(iscsi_session* session, CISCSITarget* target, _CLIENTCONFIG* client,
                                 iscsi_pdu_incore* response) {
    iscsi_conn* conn = session->conn;
    _ISCSI_TARGET* record = target->GetTargetConfigPtr();
    const ULONG mode = target->GetAuthorizationMode();
    PrivateDiskName disk{};
    const bool byUser = (mode & ISCSI_AUTH_MODE_USER) != 0 || (mode & ISCSI_AUTH_MODE_NTAUTH) != 0;
    const char* user = byUser && SessionAuthenticated(session) ? conn->user_name : nullptr;
    int rc = BuildPrivateDiskName(record, user, client, &disk);
    auto* unit = new CSCSIRef(target);
    FreeScsiRef(session->private_unit);
    session->private_unit = unit;
    if (rc == 0) rc = CheckPrivateDiskFile(disk.path);
    if (rc == 0) {
        const bool exists = PrivateDiskExists(disk.path);
        ULONG options = 0;
        UCHAR* extra = nullptr;
        if (!exists) {
            const uint32_t w0 = paramsWord(record, 0), w2 = paramsWord(record, 2), w3 = paramsWord(record, 3);
            options = w0 != 0 ? (w0 | 0xA0000) : 0x20000;
            if (w2 != 0) options |= 0x40000000;
            if (w3 & 2) options |= 0x20000000;
            if (w3 & 4) options |= 0x10000000;
        }
        if (paramsWord(record, 1) != 0) {
            extra = conn->secret_digest;
            options |= 0x100000;
        }
        options |= 0x80000000;
        LARGE_INTEGER size;
        size.QuadPart = record->DeviceSize;
        rc = static_cast<int>(unit->Initialize(record, 0, 0, disk.path, &size, disk.deviceType, disk.mediaType,
                                               record->ulAuthMode, options, extra));
    }
    if (rc == 0) return 1;
    Escaped initiator(session->initiator_name), userText(conn->user_name), file(disk.path);
    SysLog("", kLogError, "Can't create security disks, error %x.", rc);
    SysLog(target->GetTargetNamePtr(), kLogError,
           "Login finalize failed creating per-client media: initiator=%s user=%s file=%s error=%u", initiator.text,
           userText.text, file.text, static_cast<unsigned>(rc));
    iscsi_conn_set_state(conn, ISCSI_CONN_IDLE);
    setStatus(response, kOutOfResources);
    return 0;
}

namespace {

// How many private stores a virtual-write login needs: one per LUN of a
// LUN set, else one (a plain target, or a RAID set's one LUN).
ULONG VirtualWriteLunCount(const iscsi_session* session) {
    CISCSITargetEx* superTarget = session->target_ex;
    if (superTarget == nullptr ||
        superTarget->GetTargetConfigExPtr()->ConfigurationType != TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN)
        return 1;
    return std::min<ULONG>(superTarget->GetLunCount(), SUPER_TARGET_MAX_LUNS);
}

// Where the LUN's store is kept in the session.
CSnapshot** VirtualWriteSlot(iscsi_session* session, ULONG lun) {
    return session->target_ex != nullptr ? &session->lun_snapshots[lun] : &session->snapshot;
}

}  // namespace

void CIocpServer::PrepareVirtualWrite(iscsi_session* session, CISCSITarget* target, _CLIENTCONFIG* client) {
    iscsi_conn* conn = session->conn;
    const _ISCSI_VIRTUAL_WRITE& vw = target->GetTargetConfigPtr()->VirtualWrite;
    Escaped initiator(session->initiator_name), user(conn->user_name);
    const char* name = target->GetTargetNamePtr();
    CISCSITargetEx* superTarget = session->target_ex;
    const int isTargetEx = superTarget != nullptr ? 1 : 0;
    auto readOnly = [&]() {
        conn->access = ISCSI_ACCESS_READ_ONLY;
        client->bAccess = ISCSI_ACCESS_READ_ONLY;
    };
    if (vw.VirtualWritePath[0] == '\0') {
        SysLog(name, kLogWarning, "Virtual write path is empty, downgrade login to read only. initiator=%s user=%s", initiator.text,
               user.text);
        readOnly();
        return;
    }
    Escaped path(vw.VirtualWritePath);
    SysLog(name, kLogTrace, "Virtual write login start: initiator=%s user=%s path=%s mode=%u quota=%llu block=%u isTargetEx=%d",
           initiator.text, user.text, path.text, vw.VirtualWriteMode,
           static_cast<unsigned long long>(vw.VirtualWriteQuota), vw.VirtualWriteBlockSize, isTargetEx);
    if (vw.VirtualWriteMode == 0) {
        readOnly();
        return;
    }
    const bool byUser = (target->GetAuthorizationMode() & ISCSI_AUTH_MODE_USER) != 0 && SessionAuthenticated(session) &&
                        strcasecmp(conn->user_name, "guest") != 0;
    char prefix[MAX_PATH] = {};
    int rc = BuildVirtualWritePrefix(vw.VirtualWritePath, byUser ? conn->user_name : nullptr, client, prefix,
                                     sizeof prefix);
    const ULONG luns = VirtualWriteLunCount(session);
    ULONG made = 0;
    for (ULONG lun = 0; rc == 0 && lun < luns; ++lun) {
        // Each LUN of a set has a file of its own, so no two LUNs share a store.
        char filePrefix[MAX_PATH + 16] = {};
        if (luns == 1)
            snprintf(filePrefix, sizeof filePrefix, "%s", prefix);
        else
            snprintf(filePrefix, sizeof filePrefix, "%s_lun%u", prefix, lun);
        char snapshotFile[MAX_PATH + 24] = {};
        snprintf(snapshotFile, sizeof snapshotFile, "%s.cdp", filePrefix);
        Escaped prefixText(filePrefix), fileText(snapshotFile);
        CISCSITarget* lunTarget = target;
        CSCSIRef* unit = target->GetSCSIRef();
        if (superTarget != nullptr) {
            lunTarget = superTarget->IsRaidType() ? target : superTarget->GetTargetByLun(lun);
            unit = superTarget->GetApplicationUnitByLun(lun);
        }
        SysLog(name, kLogTrace,
               "Virtual write prepare: initiator=%s user=%s lun=%u filePrefix=%s snapshotFile=%s lunTarget=%p scsiRef=%p vwSession=%p",
               initiator.text, user.text, lun, prefixText.text, fileText.text, static_cast<void*>(lunTarget),
               static_cast<void*>(unit), static_cast<void*>(session));
        if (lunTarget == nullptr || unit == nullptr) {
            SysLog(name, kLogError,
                   "Virtual write prepare failed: initiator=%s user=%s lun=%u lunTarget=%p scsiRef=%p vwSession=%p",
                   initiator.text, user.text, lun, static_cast<void*>(lunTarget), static_cast<void*>(unit),
                   static_cast<void*>(session));
            rc = RC_WIN32_INVALID_PARAMETER;
            break;
        }
        void* snapshot = nullptr;
        if (g_snapshotStore.create == nullptr) rc = PRIVATE_STORE_NOT_AVAILABLE;
        if (rc == 0) {
            const ULONG block = vw.VirtualWriteBlockSize != 0 ? vw.VirtualWriteBlockSize : 4096;
            rc = g_snapshotStore.create(unit, unit->GetDeviceSize(), filePrefix, block, vw.VirtualWriteMode == 1,
                                        vw.VirtualWriteQuota, &snapshot);
            if (rc == 0 && snapshot == nullptr) rc = RC_WIN32_NOT_ENOUGH_MEMORY;
        }
        if (rc != 0) {
            SysLog(name, kLogError, "Virtual write snapshot init failed: initiator=%s user=%s lun=%u filePrefix=%s error=%u",
                   initiator.text, user.text, lun, prefixText.text, static_cast<unsigned>(rc));
            break;
        }
        *VirtualWriteSlot(session, lun) = static_cast<CSnapshot*>(snapshot);
        ++made;
        SysLog(name, kLogTrace, "Virtual write snapshot ready: initiator=%s user=%s lun=%u filePrefix=%s snapshot=%p session=%p",
               initiator.text, user.text, lun, prefixText.text, snapshot, static_cast<void*>(session));
    }
    if (rc != 0) {
        // No LUN is left half served: every store of this login goes.
        for (ULONG lun = 0; lun < made; ++lun) {
            CSnapshot** slot = VirtualWriteSlot(session, lun);
            if (luns == 1)
                SysLog(name, kLogTrace, "Virtual write cleanup after failed login: initiator=%s user=%s session=%p snapshot=%p",
                       initiator.text, user.text, static_cast<void*>(session), static_cast<void*>(*slot));
            else
                SysLog(name, kLogTrace,
                       "Virtual write cleanup after failed login: initiator=%s user=%s lun=%u session=%p snapshot=%p",
                       initiator.text, user.text, lun, static_cast<void*>(session), static_cast<void*>(*slot));
            SnapshotFree(*slot);
            *slot = nullptr;
        }
        SysLog(name, kLogWarning, "Create virtual write snapshot for initiator %s user=%s failed, error=%u, go to read only mode",
               initiator.text, user.text, static_cast<unsigned>(rc));
        readOnly();
        return;
    }
    LogVirtualWriteSessions("login-bound", target, static_cast<ULONG>(isTargetEx), session);
}

void CIocpServer::UnlockVolumeIfLast(iscsi_session* session, CISCSITarget* target) {
    if (!session->volume_locked || session->discovery) return;
    if (target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) return;
    if (target->GetClientCount() != 0 || target->GetSCSIRef() == nullptr) return;
    target->GetSCSIRef()->UnLockVolume();
}
