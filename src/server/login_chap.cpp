// The CHAP exchange of a login: the challenge and the check of its response,
// the access the user gets, and the pacing of responses by address and name.
#include "server/login_session.h"

#include "common/login_guard.h"
#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/textkeys.h"
#include "server/portal_server.h"
#include "server/login_limits.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>

using login::Escaped;

namespace {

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

}  // namespace

// --- the exchange ------------------------------------------------------------------

void LoginSession::AuthStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                             const LoginStoreReads* reads, const ChapCheck* check) {
    response->bhs[bhs::kFlags] = 0;
    const bool chapRead = reads != nullptr && reads->chap.read;
    const int rc = check != nullptr ? check->result
                                    : cmnd_exec_auth_chap(request, response, m_session, chapRead ? &reads->chap : nullptr);
    const bool done = m_conn->chap_state == CHAP_STATE_DONE;
    if (done) {
        CISCSITarget* target = m_session->target;
        // The user's access as read before the lock, when it was read for
        // this target and this user.
        const bool known = target != nullptr && chapRead && reads->userAccessTarget == target &&
                           strcmp(reads->chap.name, m_conn->user_name) == 0;
        const char* chapName = nullptr;
        m_conn->access = static_cast<int32_t>(DecideTargetAccess(target, m_session, nullptr, &chapName,
                                                                 AccessStep::Authenticated,
                                                                 known ? &reads->userAccess : nullptr));
    }
    if (rc < 0 || (done && m_conn->access == ISCSI_ACCESS_REFUSE)) {
        // A failed authentication ends the login; the receive thread closes
        // the connection after this answer, so one challenge is never retried.
        SetLoginStatus(response->bhs, login::kAuthFailed);
        NoteChapRefusal(request, rc);
    } else if (done) {
        iscsi_conn_set_state(m_conn, ISCSI_CONN_LOGIN);
        response->bhs[bhs::kFlags] = login::kFlagsSecurityToOperational;
    }
    TraceResponse("SECNEGO-AUTH", response);
}

void LoginSession::NoteChapRefusal(const iscsi_pdu_incore* request, int result) const {
    if (result >= 0) {
        // The secret was right: what refuses is the target's access.
        NoteRefusal("%s", NoAccessReason().c_str());
        return;
    }
    ChapUserText user(request);
    if (result == CHAP_ERR_AUTH)
        NoteRefusal("the CHAP response of the user %s was not accepted: the user is not known here, the secret "
                    "given for it is wrong, or it asked the target to prove itself and has no target secret",
                    user.text);
    else if (result == CHAP_ERR_FORMAT && m_conn->chap_state != CHAP_STATE_CHALLENGED)
        NoteRefusal("it offered no CHAP algorithm the server takes (MD5 or SHA-1)");
    else if (result == CHAP_ERR_FORMAT)
        NoteRefusal("the CHAP response of the user %s is malformed: a key is missing or unreadable, or its own "
                    "challenge is refused (without CHAP_I, shorter than 16 or longer than 1024 bytes, or the "
                    "server's own sent back)", user.text);
    else
        NoteRefusal("the server could not complete the CHAP step of the user %s", user.text);
}

// --- pacing of CHAP responses ----------------------------------------------------

// The answer to our challenge is checked against a secret: it takes a turn
// of its address and of its initiator name. The turn, the check and the
// count of its outcome happen under the login lock, so responses sent at
// once never all pass as the free ones; nothing else of a login waits on it.
bool LoginSession::IsChapResponse() const {
    return m_ctx != nullptr && iscsi_conn_state(m_conn) == ISCSI_CONN_CONNECTING &&
           m_conn->chap_state == CHAP_STATE_CHALLENGED;
}

// A turn past the connection's login time-out would never come; one just
// before it would find the connection closed by the sweep. The admission's
// deadlines are CLOCK_MONOTONIC milliseconds, the clock steady_clock reads.
std::chrono::steady_clock::time_point LoginSession::TurnDeadline() const {
    const uint64_t ticket = __atomic_load_n(&m_ctx->LoginTicket, __ATOMIC_ACQUIRE);
    const int64_t deadlineMs = ticket != 0 ? m_server.LoginDeadlineMs(ticket) : 0;
    const auto deadline = deadlineMs != 0
        ? LoginGuard::Clock::time_point(std::chrono::milliseconds(deadlineMs))
        : LoginGuard::Clock::now() + std::chrono::milliseconds(m_server.LoginTimeoutMs());
    return deadline - std::chrono::milliseconds(kTurnMarginMs);
}

bool LoginSession::CheckChapInTurn(iscsi_pdu_incore* request, std::optional<LoginStoreReads>* reads, ChapCheck* check,
                                   iscsi_pdu_incore** answer) {
    ChapTurn turn;
    turn.keys.emplace_back(m_ctx->PeerText);
    turn.named = m_session->initiator_name[0] != '\0';
    turn.admitted = turn.named && g_chapAdmitted.Admitted(m_ctx->PeerText, m_session->initiator_name);
    if (turn.named && !turn.admitted) turn.keys.push_back(InitiatorKey(m_session->initiator_name));
    // Made before the turn, so the lock is never held over an allocation.
    check->response = NewResponse(request);
    if (check->response == nullptr) {
        free_pdu(request);
        *answer = nullptr;
        return false;
    }
    LoginGuard::Clock::time_point when;
    {
        CriticalSectionGuard hold(m_server.GetLoginLock());
        when = g_chapGuard.ReserveAttempt(turn.keys, TurnDeadline());
        // A turn of now (a free attempt) is checked under the lock still
        // held, so no other attempt takes a free check meanwhile.
        if (when != LoginGuard::Clock::time_point::max() && when <= LoginGuard::Clock::now()) {
            CheckChapResponse(request, **reads, turn, check);
            return true;
        }
    }
    if (when == LoginGuard::Clock::time_point::max()) {
        free_pdu(check->response);
        check->response = nullptr;
        *answer = RefuseUncheckedChap(request);
        return false;
    }
    if (!WaitWhileConnected(when)) {
        g_chapGuard.Abandoned(turn.keys, when);
        free_pdu(check->response);
        check->response = nullptr;
        free_pdu(request);
        *answer = nullptr;
        return false;
    }
    // The wait may have been long: the check uses the secret of now.
    reads->emplace();
    ReadStore(request, &**reads);
    CriticalSectionGuard hold(m_server.GetLoginLock());
    CheckChapResponse(request, **reads, turn, check);
    return true;
}

void LoginSession::CheckChapResponse(const iscsi_pdu_incore* request, const LoginStoreReads& reads,
                                     const ChapTurn& turn, ChapCheck* check) {
    check->result = cmnd_exec_auth_chap(request, check->response, m_session, reads.chap.read ? &reads.chap : nullptr);
    RecordChapOutcome(turn);
}

// Answered at once, so a paced connection holds no place while it could
// not be checked anyway.
iscsi_pdu_incore* LoginSession::RefuseUncheckedChap(iscsi_pdu_incore* request) {
    ChapUserText user(request);
    NoteRefusal("the CHAP response of the user %s was not checked: too many failed CHAP logins from this address "
                "or by this initiator name, and its next turn would come after the login time-out (service "
                "unavailable; it may try later)", user.text);
    iscsi_pdu_incore* response = NewResponse(request);
    if (response == nullptr) {
        free_pdu(request);
        return nullptr;
    }
    SetLoginStatus(response->bhs, login::kServiceUnavailable);
    iscsi_conn_set_state(m_conn, ISCSI_CONN_IDLE);
    return response;
}

void LoginSession::RecordChapOutcome(const ChapTurn& turn) const {
    if (m_conn->chap_state == CHAP_STATE_DONE) {
        // A name that proved its secret starts afresh; its address does
        // not, so a client's own account never clears its guessing at
        // another's.
        if (turn.named && !turn.admitted) g_chapGuard.Succeeded(InitiatorKey(m_session->initiator_name));
        if (turn.named) g_chapAdmitted.Admit(m_conn->user_name, m_ctx->PeerText, m_session->initiator_name);
    } else {
        for (const std::string& key : turn.keys) g_chapGuard.Failed(key, nullptr);
    }
}

bool LoginSession::WaitWhileConnected(std::chrono::steady_clock::time_point until) const {
    // Looked at a few times a second, so a stop or a close ends the wait soon.
    constexpr int64_t kLookMs = 250;
    for (;;) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        if (m_ctx->Closing.load() != 0 || m_server.IsStopRequested() != 0) return false;
        // Only the end of the connection wakes this; a PDU sent meanwhile waits.
        pollfd wait{m_ctx->Socket, POLLRDHUP, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, kLookMs)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return false;
    }
}
