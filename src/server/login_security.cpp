// The security stage of a login: the session type, the target named, the
// AuthMethod answered (None, CHAP or NTAUTH) and the session bound to it.
#include "server/login_session.h"

#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/textkeys.h"
#include "server/portal_server.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

using login::Escaped;

namespace {

// True when the comma-separated offer names the method.
bool offers(const char* list, const char* method) {
    // strsep writes a NUL over each comma, so the offer is split in a copy and the caller's list
    // stays whole. The 128 bytes match LoginRequestKeys::authMethod, so an offer read there is not
    // cut. Items are compared whole and without regard to case: "CHAP,None" gives "CHAP", then
    // "None", and an empty list gives one empty item that matches no method.
    char copy[128];
    snprintf(copy, sizeof copy, "%s", list);
    char* cursor = copy;
    for (char* item = strsep(&cursor, ","); item != nullptr; item = strsep(&cursor, ","))
        if (strcasecmp(item, method) == 0) return true;
    return false;
}

}  // namespace

// Runs for a connection in ISCSI_CONN_IDLE. The order matters: the session type decides whether a
// target is looked up, the target's mode steers the AuthMethod answer, and binding comes last,
// when nothing has refused the login yet.
void LoginSession::SecurityStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                                 const LoginRequestKeys& keys) {
    memcpy(m_session->isid, request->bhs + bhs::kIsid, bhs::kIsidLength);
    uint16_t status = ReadSessionType(keys);
    const bool normal = !m_session->discovery;
    CISCSITarget* found = normal ? FindTarget(keys.targetName, &status) : nullptr;
    // Runs even after an earlier refusal, so the response still answers AuthMethod. An offer with
    // no acceptable method replaces the earlier status with kAuthFailed.
    if (!ChooseAuthMethod(keys, found, response)) status = login::kAuthFailed;
    add_key_value(response, "TargetPortalGroupTag", "1");
    // Must follow ChooseAuthMethod, which sets the connection's access to refused; the access
    // decided while binding would otherwise be overwritten.
    if (normal && status == login::kStatusSuccess) status = BindNormalSession(request, keys, found);
    SetLoginStatus(response->bhs, status);
    // ChooseAuthMethod has already moved the state on to LOGIN or CONNECTING. Going back to IDLE
    // makes Respond stop at this response, and a further Login PDU starts again at the security
    // stage.
    if (status != login::kStatusSuccess) iscsi_conn_set_state(m_conn, ISCSI_CONN_IDLE);
    // With a CSG other than 0, Respond may carry this same response on into the next stage, so it
    // need not be final here.
    if (bhs::login_csg(request->bhs) == 0) TraceResponse("SECNEGO", response);
}

// An unknown type leaves the discovery flag as it was; the status returned then keeps
// SecurityStage from binding a target.
uint16_t LoginSession::ReadSessionType(const LoginRequestKeys& keys) {
    // A missing SessionType means Normal (RFC 7143 13.21).
    if (strcasecmp(keys.sessionType, "Discovery") == 0)
        m_session->discovery = 1;
    else if (keys.sessionType[0] == '\0' || strcasecmp(keys.sessionType, "Normal") == 0)
        m_session->discovery = 0;
    else {
        NoteRefusal("its session type \"%s\" is neither Normal nor Discovery", keys.sessionType);
        return login::kTargetNotFound;
    }
    return login::kStatusSuccess;
}

// Returns null for a name that is not served. *status is written just for a member of a super
// target; for an unknown name it keeps its value, and BindNormalSession refuses the null target
// after its own earlier checks.
CISCSITarget* LoginSession::FindTarget(const char* targetName, uint16_t* status) const {
    CISCSITarget* found = nullptr;
    CISCSITarget* byName = g_IscsiTargetServer.FindTargetByName(targetName);
    // Super targets are found by name after the targets.
    if (byName == nullptr) byName = g_IscsiTargetServer.FindTargetExByName(targetName);
    // A target in a pool this server does not serve is treated like an unknown name.
    if (byName != nullptr && m_server.ServesPool(byName->GetTargetConfigPtr()->PoolID)) found = byName;
    // A member of a super target is served only through it: a login of
    // its own would write past the set (a RAID set's parity broken).
    ULONGLONG owner = 0;
    // GetRuntimeProperties also fills in owner, the handle by which the super target is looked up
    // to name it in the refusal.
    if (found != nullptr && !found->IsSuperTargetBase() &&
        (found->GetRuntimeProperties(&owner) & TARGET_RUNTIME_ATTACHED) != 0) {
        CISCSITargetEx* set = g_IscsiTargetServer.FindTargetExByHandle(owner);
        NoteRefusal("the target \"%s\" is a member of the super target \"%s\" and is served only through it",
                    targetName, set != nullptr ? set->GetTargetNamePtr() : "");
        // With found cleared, ChooseAuthMethod treats the login as one without a target, and the
        // trace below shows found=0.
        found = nullptr;
        *status = login::kTargetNotFound;
    }
    Escaped name(targetName);
    SysLog("", kLogTrace, "LoginReq target lookup: transport=%d target='%s' found=%d isTargetEx=%d",
           m_conn->transport, name.text, found != nullptr,
           found != nullptr && found->IsSuperTargetBase() ? 1 : 0);
    return found;
}

// CHAP when the initiator offers it and the target (or a discovery, which
// then lists by user) may need a user; None otherwise.
bool LoginSession::ChooseAuthMethod(const LoginRequestKeys& keys, CISCSITarget* found, iscsi_pdu_incore* response) {
    // A request without the AuthMethod key counts as an offer of None.
    const bool offersNone = keys.authMethod[0] == '\0' || offers(keys.authMethod, "None");
    const bool offersChap = offers(keys.authMethod, "CHAP");
    // Without a target, as in a discovery or for an unknown name, the mode is taken as USER, so an
    // initiator that offers CHAP is asked for it.
    const ULONG mode = found != nullptr ? found->GetAuthorizationMode() : ISCSI_AUTH_MODE_USER;
    const bool userNeeded = !(mode == ISCSI_AUTH_MODE_NONE || mode == ISCSI_AUTH_MODE_ADDRESS);
    // An offer of "CHAP,None" gets None from a target in mode NONE or ADDRESS and CHAP from one in
    // mode USER. "CHAP" alone gets CHAP in either case, since None was not offered. "None" alone
    // never leads to CHAP, whatever the mode.
    const bool useChap = offersChap && (!offersNone || userNeeded);
    // Access starts as refused, so a value from an earlier attempt on this connection cannot carry
    // over.
    m_conn->access = ISCSI_ACCESS_REFUSE;
    if (!useChap) {
        iscsi_conn_set_state(m_conn, ISCSI_CONN_LOGIN);
        response->bhs[bhs::kFlags] = login::kFlagsSecurityToOperational;
        // Clears the digest and user name an earlier attempt on the connection may have left, so a
        // login without CHAP carries no former user's identity.
        memset(m_conn->secret_digest, 0, sizeof m_conn->secret_digest);
        snprintf(m_conn->user_name, sizeof m_conn->user_name, "%s", "Guest");
        m_conn->auth_kind = ISCSI_AUTH_KIND_NONE;
        // The key is answered just when the initiator sent it. An offer such as "KRB5" has neither
        // None nor CHAP: the answer is "Reject" and the method returns false.
        if (keys.authMethod[0] != '\0') add_key_value(response, "AuthMethod", offersNone ? "None" : "Reject");
        if (!offersNone)
            NoteRefusal("it offers no authentication method the server takes (AuthMethod \"%s\")", keys.authMethod);
        return offersNone;
    }
    // Flags of 0 leave the T bit clear and the stage at security, so the initiator stays there and
    // goes on with the exchange.
    response->bhs[bhs::kFlags] = 0;
    iscsi_conn_set_state(m_conn, ISCSI_CONN_CONNECTING);
    // The exchange starts over; ReadStore looks for a response's secrets only once this has become
    // CHAP_STATE_CHALLENGED.
    m_conn->chap_state = CHAP_STATE_NONE;
    const bool ntauth = found != nullptr && (mode == ISCSI_AUTH_MODE_NTAUTH || mode == ISCSI_AUTH_MODE_NTAUTH_USER);
    add_key_value(response, "AuthMethod", ntauth ? "NTAUTH" : "CHAP");
    m_conn->auth_kind = ntauth ? ISCSI_AUTH_KIND_NTAUTH : ISCSI_AUTH_KIND_CHAP;
    return true;
}

// The checks run in order and the first that fails gives the status: initiator name, TSIH, service
// stopping, then the target.
uint16_t LoginSession::BindNormalSession(const iscsi_pdu_incore* request, const LoginRequestKeys& keys,
                                         CISCSITarget* found) {
    char initiator[ISCSI_NAME_MAX] = {};
    get_key_value("InitiatorName", request, initiator, sizeof initiator);
    // Stored before the checks, so that the record of a refused login can name the initiator.
    snprintf(m_session->initiator_name, sizeof m_session->initiator_name, "%s", initiator);
    const bool stopping = m_server.IsStopRequested() != 0;
    const bool usable = found != nullptr && found->GetLogonAble() && !found->IsStopping();
    uint16_t status = login::kStatusSuccess;
    if (initiator[0] == '\0') {
        status = login::kMissingParameter;
        NoteRefusal("it gave no initiator name");
    } else if (bhs::tsih(request->bhs) != 0) {
        // A further connection of an existing session: not supported
        // (MaxConnections is 1).
        status = login::kSessionDoesNotExist;
        NoteRefusal("it asked to add a connection to an existing session, which this server does not serve");
    } else if (stopping) {
        status = login::kOutOfResources;
        NoteRefusal("the service is stopping");
    } else if (usable) {
        // target and target_ex are set together: a non-null target_ex tells TargetValid and
        // RecordRefusal to check the super target instead of the plain one.
        m_session->target = found;
        m_session->target_ex = found->IsSuperTargetBase() ? static_cast<CISCSITargetEx*>(found) : nullptr;
        const _ISCSI_TARGET* record = found->GetTargetConfigPtr();
        m_session->auth_target_id = record->InheritAuthorization == 0 ? record->ID : 0;
        const char* chapName = nullptr;
        // A first decision, made before any CHAP exchange has run. A result of no access does not
        // refuse the login here: the status stays success, and ReadStore has the access decided
        // again for the PDU that completes the login.
        m_conn->access = static_cast<int32_t>(
            DecideTargetAccess(found, m_session, nullptr, &chapName, AccessStep::TargetBound));
    } else if (found != nullptr) {
        status = login::kTargetNotFound;
        NoteRefusal("the target \"%s\" is not taking logins now (disabled, stopping or busy)", keys.targetName);
    } else {
        status = login::kTargetNotFound;
        // A member of a super target said why already.
        if (m_ctx == nullptr || m_ctx->LoginRefusal[0] == '\0')
            NoteRefusal("no target named \"%s\" is served here", keys.targetName);
    }
    if (status != login::kStatusSuccess) TraceRefusedTarget(keys, found, stopping, status);
    return status;
}

void LoginSession::TraceRefusedTarget(const LoginRequestKeys& keys, CISCSITarget* found, bool stopping,
                                      uint16_t status) const {
    Escaped type(keys.sessionType), auth(keys.authMethod), name(keys.targetName);
    // The status carries its class in the high byte and its detail in the low one: 0x020A is
    // logged as class 0x2, detail 0xa. The target's two flags are logged as 0 when there is no
    // target.
    SysLog("", kLogTrace,
           "LoginReq reject: transport=%d session='%s' auth='%s' targetName='%s' stop=%d target=%p logonable=%d stopping=%d status_class=0x%x status_detail=0x%x",
           m_conn->transport, type.text, auth.text, name.text, stopping, static_cast<void*>(found),
           found != nullptr ? static_cast<int>(found->GetLogonAble()) : 0,
           found != nullptr ? static_cast<int>(found->IsStopping()) : 0, status >> 8, status & 0xFF);
}
