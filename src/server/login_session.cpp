// A connection's login as the portal server hands it over: the request read,
// the response started, the stage of the connection chosen.
#include "server/login_session.h"

#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/textkeys.h"
#include "server/portal_server.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using login::Escaped;

namespace {

constexpr int kLoginDataBytes = 65536;
// How far MaxCmdSN lies ahead of the request's CmdSN in a login response.
constexpr uint32_t kLoginWindow = 240;

}  // namespace

iscsi_pdu_incore* CIocpServer::HandleLoginPdu(iscsi_pdu_incore* request, iscsi_session* session,
                                              _PER_SOCKET_CONTEXT* ctx) {
    return LoginSession(*this, session, ctx).Handle(request);
}

// The arrays start zeroed, and the stages take an empty string to mean that the key was not sent.
LoginRequestKeys::LoginRequestKeys(const iscsi_pdu_incore* request) {
    get_key_value("SessionType", request, sessionType, sizeof sessionType);
    get_key_value("AuthMethod", request, authMethod, sizeof authMethod);
    get_key_value("TargetName", request, targetName, sizeof targetName);
}

// The connection is read from the session here, so session must not be null; ctx may be, and is
// tested before use.
LoginSession::LoginSession(CIocpServer& server, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx)
    : m_server(server), m_session(session), m_conn(session->conn), m_ctx(ctx) {}

// When a response is returned, the request is not freed here and stays with the caller. The reads
// sit in an optional that CheckChapInTurn receives by address, so it can replace them after a
// wait.
iscsi_pdu_incore* LoginSession::Handle(iscsi_pdu_incore* request) {
    // The store is read first: only this connection's own PDUs change what
    // is read here, and they come one at a time.
    std::optional<LoginStoreReads> reads(std::in_place);
    ReadStore(request, &*reads);
    // Words left by an earlier PDU would otherwise be logged as the reason for a refusal of this
    // one.
    if (m_ctx != nullptr) m_ctx->LoginRefusal[0] = '\0';
    ChapCheck check;
    const bool chapResponse = IsChapResponse();
    iscsi_pdu_incore* answer = nullptr;
    // On false, the answer is complete or the request is already freed, so the free further down
    // must not be reached.
    if (chapResponse && !CheckChapInTurn(request, &reads, &check, &answer)) return answer;
    iscsi_pdu_incore* response = Respond(request, &*reads, chapResponse ? &check : nullptr);
    if (response == nullptr) free_pdu(request);
    return response;
}

// One PDU can pass through two stages: a login that skips security is bound by SecurityStage and
// then goes on, in the same response, to the CHAP or the operational stage. Null means that no
// response could be allocated; the request is left for Handle to free.
iscsi_pdu_incore* LoginSession::Respond(iscsi_pdu_incore* request, const LoginStoreReads* reads,
                                        const ChapCheck* check) {
    const LoginRequestKeys keys(request);
    TraceRequest(request, keys);
    // A CHAP response was checked into a response of its own, which may already hold the mutual
    // keys, so that one is continued instead of starting another.
    iscsi_pdu_incore* response = check != nullptr ? check->response : NewResponse(request);
    if (response == nullptr) return nullptr;

    int state = m_conn->state;
    if (state == ISCSI_CONN_IDLE) {
        SecurityStage(request, response, keys);
        // IDLE here means SecurityStage refused the login. With CSG 0 the initiator is in the
        // security stage and waits for this answer before sending more.
        if (m_conn->state == ISCSI_CONN_IDLE || bhs::login_csg(request->bhs) == 0) return response;
        // The initiator skipped the security stage.
        if (!has_key_value("CHAP_A", request) &&
            (m_conn->auth_kind == ISCSI_AUTH_KIND_CHAP || m_conn->auth_kind == ISCSI_AUTH_KIND_NTAUTH)) {
            // The initiator began at a later stage, yet CHAP or NTAUTH was chosen and it sent no
            // CHAP_A. Cleared flags answer with the security stage and no transit, and its next
            // PDU is taken up by AuthStage.
            response->bhs[bhs::kFlags] = 0;
            iscsi_conn_set_state(m_conn, ISCSI_CONN_CONNECTING);
            return response;
        }
        // SecurityStage has moved the connection on, so the value read before it is out of date.
        state = m_conn->state;
    }
    if (state == ISCSI_CONN_CONNECTING) {
        AuthStage(request, response, reads, check);
        return response;
    }
    if (state == ISCSI_CONN_LOGIN) {
        OperationalStage(request, response, reads);
        return response;
    }
    // Reached when the connection is in none of the three login states; the answer is a transit
    // from the operational stage to full feature.
    response->bhs[bhs::kFlags] = login::kFlagsOperationalToFull;
    TraceResponse(m_session->discovery ? "FALLBACK" : "LOGGED_IN-DISC", response);
    return response;
}

// ctx must not be null, though its session may be.
void LoginSession::RecordRefusal(_PER_SOCKET_CONTEXT* ctx, const iscsi_pdu_incore* response) {
    const iscsi_session* session = ctx->Session;
    Escaped initiator(session != nullptr && session->initiator_name[0] != '\0' ? session->initiator_name
                                                                              : "(none given)");
    const uint8_t* out = response->bhs;
    char status[64];
    snprintf(status, sizeof status, "status class %u, detail %u", out[bhs::kLoginStatusClass],
             out[bhs::kLoginStatusDetail]);
    // A step that left no words still gets a reason from the response itself: kAuthFailed, 0x0201,
    // reads "status class 2, detail 1".
    const char* reason = ctx->LoginRefusal[0] != '\0' ? ctx->LoginRefusal : status;
    CISCSITarget* target = session != nullptr ? session->target : nullptr;
    // The session keeps a bare pointer to its target, so the server is asked whether that target
    // is still valid before its name is read. If not, the line is written without a target name.
    const bool named = target != nullptr && (session->target_ex != nullptr
                                                 ? g_IscsiTargetServer.IsTargetValidEx(session->target_ex)
                                                 : g_IscsiTargetServer.IsTargetValid(target));
    SysLogSecurity(named ? target->GetTargetNamePtr() : "", kLogWarning,
                   "A login of initiator %s from %s was refused: %s.", initiator.text, ctx->PeerText, reason);
    // Cleared once used, so that a later refusal does not repeat these words.
    ctx->LoginRefusal[0] = '\0';
}

// A later call replaces the words of an earlier one, and text longer than the buffer is cut.
void LoginSession::NoteRefusal(const char* format, ...) const {
    if (m_ctx == nullptr) return;
    va_list args;
    va_start(args, format);
    vsnprintf(m_ctx->LoginRefusal, sizeof m_ctx->LoginRefusal, format, args);
    va_end(args);
}

// Repeats the access checks one by one and joins those that fail with " and ", so a login stopped
// by both its address and its user gets both reasons. The target is used without a validity check,
// so the caller must know that it still exists.
std::string LoginSession::NoAccessReason() const {
    CISCSITarget* target = m_session->target;
    if (target == nullptr) return "no target is bound to the login";
    const ULONG mode = target->GetAuthorizationMode();
    const bool authenticated = SessionAuthenticated(m_session) != FALSE;
    std::string words;
    const auto add = [&words](const std::string& part) { words += (words.empty() ? "" : " and ") + part; };
    if (mode == ISCSI_AUTH_MODE_ADDRESS || mode == ISCSI_AUTH_MODE_USER_AND_ADDRESS) {
        _CLIENTCONFIG client;
        FillClientFromConnection(m_session, static_cast<int>(m_conn->socket), &client);
        // Access values are ordered from more to less here: anything above ISCSI_ACCESS_READ_ONLY
        // counts as no access.
        if (target->GetClientAccess(&client) > ISCSI_ACCESS_READ_ONLY)
            add("the target's address filters give its address no access");
    }
    if (authenticated && target->GetUserAccess(m_conn->user_name) > ISCSI_ACCESS_READ_ONLY)
        add(std::string("the CHAP user \"") + m_conn->user_name + "\" proved its secret but has no access to the target");
    // Modes NONE and ADDRESS ask for no user, so a missing CHAP login is no reason for refusal
    // there.
    if (!authenticated && mode != ISCSI_AUTH_MODE_NONE && mode != ISCSI_AUTH_MODE_ADDRESS)
        add("it did not authenticate with CHAP, and the target takes authenticated logins only");
    return words.empty() ? "the target gives it no access" : words;
}

bool LoginSession::TargetValid() const {
    CISCSITarget* target = m_session->target;
    return target != nullptr && (m_session->target_ex != nullptr
                                     ? g_IscsiTargetServer.IsTargetValidEx(m_session->target_ex)
                                     : g_IscsiTargetServer.IsTargetValid(target));
}

// Reads what the step this request starts will need from the store: a CHAP
// response's secrets and user access, or the access decision of the step
// that completes a normal login. Steps find their reads by target and user
// and read the store themselves for anything not read here.
void LoginSession::ReadStore(const iscsi_pdu_incore* request, LoginStoreReads* reads) const {
    CISCSITarget* target = m_session->target;
    // False for a discovery, which reads no target access; otherwise it guards the uses of target
    // below, as the target may have gone since an earlier PDU bound it.
    const bool targetValid = !m_session->discovery && TargetValid();
    const int state = iscsi_conn_state(m_conn);
    if (state == ISCSI_CONN_CONNECTING && m_conn->chap_state == CHAP_STATE_CHALLENGED) {
        chap_read_user_secrets(request, &reads->chap);
        if (reads->chap.read && reads->chap.access >= 0 && targetValid) {
            reads->userAccess = target->GetUserAccess(reads->chap.name);
            // Kept beside the access so that a step can tell which target the value was read for;
            // it stays null when nothing was read.
            reads->userAccessTarget = target;
        }
        return;
    }
    // Stage 3 is full feature. A PDU with the T bit clear, or one moving to another stage, does
    // not complete the login and costs no access decision.
    const bool completes = bhs::login_transit(request->bhs) && bhs::login_nsg(request->bhs) == 3;
    if (state == ISCSI_CONN_LOGIN && completes && targetValid) {
        _CLIENTCONFIG client;
        FillClientFromConnection(m_session, static_cast<int>(m_conn->socket), &client);
        reads->decidedAccess = DecideTargetAccess(target, m_session, &client, &reads->chapName);
        reads->decisionTarget = target;
    }
}

// The sequence numbers are derived from the request alone. Returns null when the PDU cannot be
// allocated; the request is not freed here.
iscsi_pdu_incore* LoginSession::NewResponse(const iscsi_pdu_incore* request) {
    iscsi_pdu_incore* response = alloc_pdu(0, kLoginDataBytes, 1);
    if (response == nullptr) return nullptr;
    memset(response->data, 0, kLoginDataBytes);
    uint8_t* out = response->bhs;
    const uint8_t* in = request->bhs;
    out[bhs::kOpcode] = ISCSI_OP_LOGIN_RSP;
    memcpy(out + bhs::kIsid, in + bhs::kIsid, bhs::kIsidLength);
    bhs::set_tsih(out, bhs::tsih(in));
    bhs::copy_word(out, bhs::kItt, in, bhs::kItt);
    // The initiator's ExpStatSN is the number it expects next, so it is sent back as this
    // response's StatSN.
    bhs::set_stat_sn(out, bhs::exp_stat_sn(in));
    // A Login request is immediate and does not use up its CmdSN, so the same number is still the
    // one expected next.
    bhs::set_exp_cmd_sn(out, bhs::cmd_sn(in));
    // A CmdSN of 10 gives 250. The sum wraps at 32 bits, as iSCSI serial numbers do: 0xFFFFFFF0
    // gives 0xE0.
    const uint32_t maxCmdSn = bhs::cmd_sn(in) + kLoginWindow;
    // The session gets the same limit the initiator is told. The release store lets another thread
    // that loads it with acquire see a whole, current value.
    __atomic_store_n(&m_session->max_cmd_sn, maxCmdSn, __ATOMIC_RELEASE);
    bhs::set_max_cmd_sn(out, maxCmdSn);
    return response;
}

// Per-PDU trace lines of a login: strangers decide how many logins they
// start, so before the login completes they pass the strangers' gate (the
// receive thread's StrangerLines).
void LoginSession::TraceRequest(const iscsi_pdu_incore* request, const LoginRequestKeys& keys) const {
    // These texts come from the initiator; escaped, a control character in them cannot break up
    // the log line.
    Escaped type(keys.sessionType), auth(keys.authMethod), name(keys.targetName);
    const uint8_t* in = request->bhs;
    SysLog("", kLogTrace,
           "LoginReq: transport=%d conn_state=%d csg=%d nsg=%d flags=0x%02x itt=0x%x tsih=0x%x SessionType='%s' AuthMethod='%s' TargetName='%s'",
           m_conn->transport, m_conn->state, bhs::login_csg(in), bhs::login_nsg(in), in[bhs::kFlags],
           bhs::itt(in), bhs::tsih(in), type.text, auth.text, name.text);
}

void LoginSession::TraceResponse(const char* stage, const iscsi_pdu_incore* response) const {
    const uint8_t* out = response->bhs;
    // conn_state is the state at the time of the call, after any move the stage has made, whereas
    // the request's line shows the state the PDU arrived in.
    SysLog("", kLogTrace,
           "LoginRsp: stage=%s conn_state=%d flags=0x%02x status_class=0x%x status_detail=0x%x dlen=%u", stage,
           m_conn->state, out[bhs::kFlags], out[bhs::kLoginStatusClass], out[bhs::kLoginStatusDetail],
           pdu_data_length(response));
}
