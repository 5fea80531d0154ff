// The initiator's login (security stage with CHAP, operational stage) and
// logout, and the entry points that connect and log in.
#include "iscsi/initiator.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator_internal.h"

#include "iscsi/chap.h"
#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/textkeys.h"

#include <cstring>

using namespace initiator_detail;

namespace {

// Long initiator and target names (255 characters each) fit with room to
// spare; the target's default limit for login data is 8192.
constexpr uint32_t kLoginTextCapacity = 4096;
// A CHAP login takes four exchanges; a target that never lets the login
// move on is given up on instead of being followed forever.
constexpr int kMaxLoginExchanges = 16;
// RFC 7143's values when the target declares or answers none.
constexpr uint32_t kDefaultSendSegment = 8192;
constexpr uint32_t kDefaultFirstBurst = 65536;

constexpr uint8_t kTransit = bhs::kLoginTransit;
// The top bit asks to move on, bits 2-3 hold the current stage and bits 0-1 the next one, so 0x81
// is 0x80 + (0 << 2) + 1.
constexpr uint8_t kSecurityTransit = 0x81;     // current stage 0, next 1
// By the same layout 0x87 is 0x80 + (1 << 2) + 3; stage number 2 is skipped because the protocol
// goes from 1 straight to 3.
constexpr uint8_t kOperationalTransit = 0x87;  // current stage 1, next full feature phase
constexpr int kStageSecurity = 0, kStageOperational = 1, kStageFullFeature = 3;

// Borrowed pointers that must outlive the login call. A null or empty targetSecret means the
// target is not asked to prove itself.
struct Credentials {
    const char* user;
    const char* secret;
    const char* targetSecret;
};

// Null and empty count alike as "not given", so callers may pass either for an optional name or
// secret.
bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

void logResponse(const char* what, const iscsi_pdu_incore* response, const iscsi_conn* conn) {
    const uint8_t* header = response->bhs;
    PAL_Log("%s: opcode=0x%x status_class=0x%x status_detail=0x%x flags=0x%02x transport=%d login_state=%d", what,
            bhs::opcode_byte(header), bhs::login_status_class(header), bhs::login_status_detail(header),
            bhs::flags(header), conn->transport, conn->state);
}

int currentStage(const iscsi_pdu_incore* response) { return bhs::login_csg(response->bhs); }
// The next-stage field counts only while the transit bit is set; without it the target is staying
// in the current stage, whatever the field holds.
bool transitsTo(const iscsi_pdu_incore* response, int stage) {
    return bhs::login_transit(response->bhs) && bhs::login_nsg(response->bhs) == stage;
}

// The first answer of the security stage: the method must be the one offered.
int takeAuthMethod(iscsi_session* session, const iscsi_pdu_incore* response) {
    char method[256];
    if (get_key_value("AuthMethod", response, method, sizeof method) != 1 || session->auth_method == nullptr ||
        strcmp(method, session->auth_method) != 0)
        return -1;
    // State 1 makes the next request offer the CHAP algorithms. Any other agreed method goes
    // straight to 3, where the security stage adds no more keys.
    session->conn->chap_state = strcmp(session->auth_method, "CHAP") == 0 ? 1 : 3;
    return 0;
}

// Reads one answer of the security stage and moves chap_state on, which in turn picks the keys
// addSecurityKeys puts in the next request. A non-zero result ends the login.
int takeSecurityAnswer(iscsi_session* session, const iscsi_pdu_incore* response) {
    iscsi_conn* conn = session->conn;
    if (currentStage(response) != kStageSecurity) {
        PAL_Log("Invalid CSG in login response: current=0x%x expected=0x%x flags=0x%02x transport=%d",
                currentStage(response), kStageSecurity, bhs::flags(response->bhs), conn->transport);
        return -1;
    }
    // In state 3 nothing is read here: the target's verdict on our CHAP response comes as the
    // status class, tested earlier in handle_login_response, and its own proof is read by
    // checkMutual.
    switch (conn->chap_state) {
    case 0:
        if (takeAuthMethod(session, response) != 0) return -1;
        break;
    case 1:
        // Moves the CHAP state on to 2 (challenge received).
        if (chap_initiator_read_challenge(conn, response) != 0) return -1;
        break;
    default:
        break;
    }
    // The target decides when the stage ends. Until it does, login_stage stays 0 and the next
    // request is again a security one; from 1 on, buildLoginRequest sends the operational keys.
    if (transitsTo(response, kStageOperational)) conn->login_stage = 1;
    return 0;
}

void takeOperationalAnswer(iscsi_session* session, const iscsi_pdu_incore* response) {
    iscsi_conn* conn = session->conn;
    if (currentStage(response) != kStageOperational)
        PAL_Log("Invalid CSG in login response: current=0x%x expected=0x%x flags=0x%02x transport=%d",
                currentStage(response), kStageOperational, bhs::flags(response->bhs), conn->transport);
    // Setting the state to logged in is what ends the loop in runLogin; an answer without the
    // transition leads to another operational exchange.
    if (transitsTo(response, kStageFullFeature)) {
        conn->login_stage = 2;
        conn->state = ISCSI_CONN_LOGGED_IN;
        session->logged_in = 1;
    }
}

// The keys of the security stage, by how far CHAP has come.
int addSecurityKeys(iscsi_session* session, const char* targetName, const Credentials& credentials,
                    MutualChap* mutual, iscsi_pdu_incore* request) {
    iscsi_conn* conn = session->conn;
    int rc = 0;
    // With CHAP the requests run: state 0 names the parties and offers the method, state 1 offers
    // the algorithms, state 2 answers the challenge, state 3 adds nothing. States 0 and 1 are left
    // by takeSecurityAnswer, state 2 by this function itself.
    switch (conn->chap_state) {
    case 0:
        // The results are or-ed together, so a single key that does not fit makes the whole
        // request fail in buildLoginRequest.
        rc |= add_key_value(request, "InitiatorName", session->initiator_name);
        rc |= add_key_value(request, "SessionType", session->session_type ? session->session_type : "Normal");
        rc |= add_key_value(request, "AuthMethod", session->auth_method ? session->auth_method : "None");
        // Without a target name the key is left out altogether; loginEntry tells init_login_params
        // of the same absence.
        if (hasText(targetName)) rc |= add_key_value(request, "TargetName", targetName);
        return rc;
    case 1:
        return chap_initiator_offer(request);
    case 2:
        rc = chap_initiator_add_response(conn, request, credentials.user,
                                         credentials.secret != nullptr ? credentials.secret : "");
        // Our challenge to the target travels in the same request as our own response, so the
        // target can answer it before the security stage ends.
        if (rc == 0 && hasText(credentials.targetSecret)) rc = MutualChapAddChallenge(mutual, request);
        // From here on the stage has no more keys to send. If adding the keys failed, the state no
        // longer matters, as the caller drops the request and the login ends.
        conn->chap_state = 3;
        return rc;
    default:
        return 0;
    }
}

iscsi_pdu_incore* buildLoginRequest(iscsi_session* session, const char* targetName, const Credentials& credentials,
                                    MutualChap* mutual) {
    iscsi_conn* conn = session->conn;
    // The stage is read once, so the flags and the keys of one request cannot disagree.
    const bool security = conn->login_stage == 0;
    PduPtr request(NewRequest(session, ISCSI_OP_LOGIN, security ? kSecurityTransit : kOperationalTransit,
                              session->next_task_tag, session->cmd_sn, kLoginTextCapacity));
    // The task tag and CmdSN above are read from the session but not advanced, so building one
    // login request after another does not use up numbers.
    if (request == nullptr) return nullptr;
    bhs::set_isid(request->bhs, session->isid);
    bhs::set_cid(request->bhs, static_cast<uint16_t>(conn->cid));
    int rc = security ? addSecurityKeys(session, targetName, credentials, mutual, request.get())
                      : add_initiator_operational_keys(session, request.get());
    // On success the caller takes ownership of the PDU; on failure the smart pointer frees it,
    // half filled, and the caller sees null.
    return rc == 0 ? request.release() : nullptr;
}

// Leaves *value untouched when the key is absent, so a number read from an earlier PDU survives.
bool readNumber(const iscsi_pdu_incore* pdu, const char* key, unsigned long* value) {
    char text[64];
    if (get_key_value(key, pdu, text, sizeof text) != 1) return false;
    *value = iscsi_key_number(text);
    return true;
}

// FirstBurstLength is settled as the smaller of the offer and the answer
// (RFC 7143 13.14). The target counts on unsolicited data reaching it, so
// the initiator keeps the settled value, not only its own starting one.
class FirstBurst {
public:
    void offered(const iscsi_pdu_incore* request) { m_offered = readNumber(request, "FirstBurstLength", &m_offer); }
    void answered(const iscsi_pdu_incore* response) {
        // Once an answer has been seen it stays valid, even if later responses do not repeat the
        // key.
        if (readNumber(response, "FirstBurstLength", &m_answer)) m_answeredOnce = true;
    }
    // An offer of 262144 with no answer settles at the default 65536; an offer of 65536 answered
    // with 16384 settles at 16384. If nothing was offered, the session keeps the value it has.
    void settle(iscsi_session* session) const {
        if (!m_offered) return;
        unsigned long answer = m_answeredOnce ? m_answer : kDefaultFirstBurst;
        unsigned long settled = m_offer < answer ? m_offer : answer;
        // unsigned long may be 64 bits wide, so a larger number is capped rather than cut to its
        // low 32 bits, which could turn it into a tiny burst.
        session->first_burst_length = static_cast<uint32_t>(settled > 0xFFFFFFFFul ? 0xFFFFFFFFul : settled);
    }

private:
    bool m_offered = false, m_answeredOnce = false;
    unsigned long m_offer = 0, m_answer = 0;
};

// Puts the connection back to idle and hands the caller's result through, so that a failure reads
// as one return statement in runLogin.
int failLogin(iscsi_conn* conn, const char* message, int result) {
    PAL_Log("%s", message);
    conn->state = ISCSI_CONN_IDLE;
    return result;
}

// Mutual CHAP: the target's answer must be right, and must have come before
// the login leaves the security stage.
int checkMutual(iscsi_session* session, const Credentials& credentials, MutualChap* mutual,
                const iscsi_pdu_incore* response) {
    if (!hasText(credentials.targetSecret)) return 0;
    // MutualChapAddChallenge sets sent only once its keys are in a request, so answers from before
    // the challenge are not searched. After one good proof no later response is checked again.
    if (mutual->sent && !mutual->verified) {
        int verdict = MutualChapCheckAnswer(mutual, session->conn->chap_algorithm, credentials.targetSecret, response);
        if (verdict < 0) return -1;
        mutual->verified = verdict == 1;
    }
    // Must run after handle_login_response, which may just have moved login_stage. A target that
    // leaves the security stage without proof is refused here, also when it skipped CHAP and was
    // never challenged.
    return session->conn->login_stage != 0 && !mutual->verified ? -1 : 0;
}

// Sends one request and takes one response per pass until the connection is logged in. With CHAP
// that is three security exchanges and one operational at best. It does not close the connection
// on failure; loginEntry does that for its callers.
int runLogin(iscsi_session* session, const char* targetName, const Credentials& credentials) {
    if (session == nullptr || session->conn == nullptr) return -1;
    iscsi_conn* conn = session->conn;
    // Cleared first, so that a non-zero value afterwards comes from this login's refusal and not
    // from an earlier one.
    session->login_status = 0;
    MutualChap mutual;
    FirstBurst firstBurst;
    bool segmentDeclared = false;
    for (int exchange = 0; conn->state != ISCSI_CONN_IDLE && conn->state != ISCSI_CONN_LOGGED_IN; ++exchange) {
        // Passes 0 to 15 each make an exchange; the seventeenth gives up before sending anything.
        if (exchange == kMaxLoginExchanges)
            return failLogin(conn, "Login did not reach full feature phase; giving up", -1);
        PduPtr request(buildLoginRequest(session, targetName, credentials, &mutual));
        if (request == nullptr) return failLogin(conn, "Problem sending the PDU", -1);
        // login_stage still describes the request just built. It has to be read before
        // handle_login_response, which may change it.
        if (conn->login_stage == 1) firstBurst.offered(request.get());
        int rc = send_pdu(conn, request.get());
        if (rc != 0) return failLogin(conn, "Problem sending the PDU", rc);
        int error = 0;
        PduPtr response = ReceivePdu(conn, &error);
        if (response == nullptr) return failLogin(conn, "Problem receiving the PDU while logging in", error);
        if (handle_login_response(session, response.get()) != 0)
            return failLogin(conn, "Invalid login response from the  network entity", -1);
        if (checkMutual(session, credentials, &mutual, response.get()) != 0)
            return failLogin(conn, "Login refused: the target did not prove the mutual CHAP secret", -1);
        // The declaration may come in any response of the login, so it is remembered across passes
        // and judged only at the end.
        if (has_key_value("MaxRecvDataSegmentLength", response.get())) segmentDeclared = true;
        firstBurst.answered(response.get());
    }
    // Reached without a login when the connection was already idle on entry, as the loop then
    // never runs.
    if (conn->state != ISCSI_CONN_LOGGED_IN) return -1;
    firstBurst.settle(session);
    // The limit bounds what SendSegmentLimit lets us send. With no declaration 65536 is cut to
    // 8192, while a smaller value such as 4096 is kept.
    if (!segmentDeclared && session->max_recv_data_segment_length > kDefaultSendSegment)
        session->max_recv_data_segment_length = kDefaultSendSegment;
    return 0;
}

// Connects and then logs in. Whichever step fails, the connection is closed before the error is
// returned, so the caller has nothing to take down.
int loginEntry(iscsi_session* session, uint32_t localAddress, uint32_t targetAddress, uint16_t port,
               const char* targetName, const Credentials& credentials) {
    if (session == nullptr) return -1;
    init_login_params(session, targetAddress, port, !hasText(targetName), hasText(credentials.user));
    int rc = create_connection(session, localAddress, 1);
    if (rc != 0) {
        PAL_Log("Problem connecting to the network");
        close_connection(session);
        return rc;
    }
    rc = runLogin(session, targetName, credentials);
    if (rc != 0) {
        PAL_Log("Problem logging into network entity");
        close_connection(session);
        return rc;
    }
    if (session->conn == nullptr || session->conn->state != ISCSI_CONN_LOGGED_IN) {
        PAL_Log("Problem will sending the SendTargets command");
        close_connection(session);
        return -1;
    }
    return 0;
}

}  // namespace

// Applies one login response to the session. The checks come first: a refused or unexpected answer
// leaves the sequence numbers and negotiated parameters as they were.
int handle_login_response(iscsi_session* session, const iscsi_pdu_incore* response) {
    if (session == nullptr || session->conn == nullptr || response == nullptr) return -1;
    iscsi_conn* conn = session->conn;
    if (bhs::login_status_class(response->bhs) != 0) {
        // Kept so that the caller can learn why the target refused; the return value alone says
        // only that it did.
        session->login_status = bhs::login_status(response->bhs);
        logResponse("Login response failed", response, conn);
        return -1;
    }
    if (bhs::opcode_byte(response->bhs) != ISCSI_OP_LOGIN_RSP) {
        logResponse("Invalid login response PDU", response, conn);
        return -1;
    }
    if (conn->login_stage == 1)
        takeOperationalAnswer(session, response);
    else if (conn->login_stage == 0 && takeSecurityAnswer(session, response) != 0)
        return -1;
    // The next request acknowledges this response through exp_stat_sn, which NewRequest copies
    // from the connection.
    TakeSequenceNumbers(session, response);
    set_session_params(session, response);
    return 0;
}

// Logs in over a connection that already exists, and leaves it open when the login fails, unlike
// iscsi_login.
int iscsi_cmd_login(iscsi_session* session, const char* targetName, const char* userName, const char* secret) {
    return runLogin(session, targetName, Credentials{userName, secret, nullptr});
}

int iscsi_login(iscsi_session* session, uint32_t localAddress, uint32_t targetAddress, uint16_t port,
                const char* targetName, const char* userName, const char* secret) {
    return loginEntry(session, localAddress, targetAddress, port, targetName,
                      Credentials{userName, secret, nullptr});
}

// With a null or empty targetSecret this behaves just as iscsi_login does.
int iscsi_login_mutual(iscsi_session* session, uint32_t localAddress, uint32_t targetAddress, uint16_t port,
                       const char* targetName, const char* userName, const char* secret,
                       const char* targetSecret) {
    return loginEntry(session, localAddress, targetAddress, port, targetName,
                      Credentials{userName, secret, targetSecret});
}

// Having no session, no connection or a closed one counts as success, so a repeated logout is
// harmless. A failure part way leaves the state at sending or sent; only a good answer sets it to
// closed.
int iscsi_cmd_logout(iscsi_session* session) {
    if (session == nullptr || session->conn == nullptr || session->conn->state == ISCSI_CONN_CLOSED) return 0;
    iscsi_conn* conn = session->conn;
    conn->state = ISCSI_CONN_LOGOUT_SENDING;
    // Byte 1: the F bit every Logout Request carries, reason 0 (close the session).
    PduPtr request(NewRequest(session, ISCSI_OP_LOGOUT, kTransit, session->next_task_tag, session->cmd_sn, 0));
    if (request == nullptr) return -1;
    bhs::set_cid(request->bhs, static_cast<uint16_t>(conn->cid));
    int rc = send_pdu(conn, request.get());
    if (rc != 0) return rc;
    conn->state = ISCSI_CONN_LOGOUT_SENT;
    int error = 0;
    PduPtr response = ReceivePdu(conn, &error);
    if (response == nullptr) {
        PAL_Log("Problem receiving the PDU  while logging out");
        return error;
    }
    // Both must hold: the PDU is a logout response, and its response code is 0, meaning the
    // session was closed.
    if (bhs::opcode_byte(response->bhs) != ISCSI_OP_LOGOUT_RSP || bhs::response(response->bhs) != 0) {
        PAL_Log("Target had problems  while logging out, code:0x%x", bhs::opcode_byte(response->bhs));
        return -1;
    }
    TakeSequenceNumbers(session, response.get());
    conn->state = ISCSI_CONN_CLOSED;
    session->logged_in = 0;
    return 0;
}

// A result of -1 returns with the connection still open. Any other result, including a different
// error code from sending or receiving, goes on to close it.
int iscsi_logout(iscsi_session* session) {
    if (iscsi_cmd_logout(session) == -1) {
        PAL_Log("Problem logging out of network entity");
        return -1;
    }
    // A connection that failed under the logout ends the session all the same.
    close_connection(session);
    return 0;
}
