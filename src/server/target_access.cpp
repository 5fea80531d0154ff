// Access decisions of login and discovery.
#include "server/target_access.h"

#include "common/client_records.h"
#include "common/target_records.h"
#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "targets/iscsi_target.h"

#include <cstring>

// Decides which access kind a session gets to a target. DecideTargetAccess hands each step to its
// own helper, and the helpers read the connection's CHAP state, user name and current access
// without changing them. Storing the result is the caller's part, with AccessStepSetsConnection
// telling whether to, and later steps build on the stored value. The client record filled here is
// what address rules are matched against; without a connection it stays all zero, socket included.
void FillClientFromConnection(const iscsi_session* session, int socket, _CLIENTCONFIG* client) {
    memset(client, 0, sizeof *client);
    const iscsi_conn* conn = session->conn;
    if (conn == nullptr) return;
    client->AF_Family = conn->address_family;
    if (conn->address_family == STORED_AF_INET6)
        memcpy(client->IPV6.IPAddress, conn->remote_address, 16);
    else
        memcpy(&client->IPV4.IPAddress, conn->remote_address, 4);
    client->socket = socket;
}

BOOL SessionAuthenticated(const iscsi_session* session) {
    const iscsi_conn* conn = session->conn;
    // A missing connection counts as not authenticated, so after TRUE callers read conn->user_name
    // without a null check.
    return conn != nullptr && conn->auth_kind != ISCSI_AUTH_KIND_NONE && conn->chap_state == CHAP_STATE_DONE;
}

bool SessionKnownForLines(const iscsi_session* session) {
    return session != nullptr && session->logged_in != 0 && (!session->discovery || SessionAuthenticated(session));
}

namespace {

ULONG ConnectionAccess(const iscsi_session* session) {
    const iscsi_conn* conn = session->conn;
    return conn != nullptr ? static_cast<ULONG>(conn->access) : ISCSI_ACCESS_REFUSE;
}

// The login has found a target it may log in to.
ULONG BoundAccess(CISCSITarget* target, const iscsi_session* session) {
    // Tested before the mode, so an open CDP link gets virtual-write, not read-write.
    if (target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK)
        return ISCSI_ACCESS_VIRTUAL_WRITE;
    if (target->GetAuthorizationMode() == ISCSI_AUTH_MODE_NONE) return ISCSI_ACCESS_READ_WRITE;
    return ConnectionAccess(session);
}

// A CHAP exchange has just succeeded for the connection's user.
ULONG AuthenticatedAccess(CISCSITarget* target, const iscsi_session* session, const ULONG* userAccess) {
    const iscsi_conn* conn = session->conn;
    ULONG access = ISCSI_ACCESS_REFUSE;
    // The order matters: discovery outranks a supplied userAccess, which outranks asking the
    // target. With none of the three the answer stays a refusal.
    if (session->discovery)
        access = ISCSI_ACCESS_READ_ONLY;  // an authenticated discovery: it lists, nothing more
    else if (userAccess != nullptr)
        access = *userAccess;
    else if (target != nullptr)
        access = target->GetUserAccess(conn->user_name);
    // The lower number is kept, and lower means more access: 0 from the login and 1 for the user
    // give 0, while 3 and 1 give 1.
    if (conn->auth_kind == ISCSI_AUTH_KIND_NTAUTH && ConnectionAccess(session) < access)
        access = ConnectionAccess(session);
    return access;
}

// The login completes (or a listing or copy asks): by the authorization mode.
ULONG CompleteAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                     const char** chapName) {
    const iscsi_conn* conn = session->conn;
    const bool authenticated = SessionAuthenticated(session);
    // Null unless CHAP finished, so a name that was merely carried is never looked up and a null
    // conn is never dereferenced.
    const char* user = authenticated ? conn->user_name : nullptr;
    auto userAccess = [&]() -> ULONG {
        return user != nullptr ? target->GetUserAccess(user) : static_cast<ULONG>(ISCSI_ACCESS_REFUSE);
    };
    *chapName = "N/A";
    switch (target->GetAuthorizationMode()) {
    case ISCSI_AUTH_MODE_ADDRESS:
        // The name stays "N/A" here even for an authenticated user.
        return target->GetClientAccess(client);
    case ISCSI_AUTH_MODE_USER:
        *chapName = user != nullptr ? user : "N/A";
        return userAccess();
    case ISCSI_AUTH_MODE_USER_AND_ADDRESS: {
        *chapName = user != nullptr ? user : "N/A";
        ULONG byAddress = target->GetClientAccess(client);
        ULONG byUser = userAccess();
        // The higher number wins, so both checks must grant access: address 0 and user 2 give 2,
        // and a missing user refuses whatever the address allows.
        return byAddress > byUser ? byAddress : byUser;
    }
    case ISCSI_AUTH_MODE_NTAUTH:
    case ISCSI_AUTH_MODE_NTAUTH_USER:
        *chapName = user != nullptr ? user : "N/A";
        // The target is not asked again; the connection's access already carries the result of the
        // earlier steps.
        return authenticated ? ConnectionAccess(session) : static_cast<ULONG>(ISCSI_ACCESS_REFUSE);
    default:
        return ConnectionAccess(session);
    }
}

// The session's EXTENDED COPY reaches another target of this server.
ULONG CopyAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                 const char** chapName) {
    const ULONG mode = target->GetAuthorizationMode();
    if (mode == ISCSI_AUTH_MODE_NONE) {
        *chapName = "N/A";
        // CompleteAccess would answer with the connection's access, which belongs to the session's
        // own target, so the open rule is applied to this one.
        return BoundAccess(target, session);
    }
    if (mode == ISCSI_AUTH_MODE_NTAUTH || mode == ISCSI_AUTH_MODE_NTAUTH_USER) {
        const bool authenticated = SessionAuthenticated(session);
        *chapName = authenticated ? session->conn->user_name : "N/A";
        return authenticated ? target->GetUserAccess(session->conn->user_name)
                             : static_cast<ULONG>(ISCSI_ACCESS_REFUSE);
    }
    return CompleteAccess(target, session, client, chapName);
}

}  // namespace

ULONG DecideTargetAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                         const char** chapName, AccessStep step, const ULONG* userAccess) {
    switch (step) {
    case AccessStep::TargetBound:
        *chapName = "N/A";
        return BoundAccess(target, session);
    // Needs a connection. The caller gets a pointer to the connection's own name, not a copy, so
    // it must not outlive the connection.
    case AccessStep::Authenticated:
        *chapName = session->conn->user_name;
        return AuthenticatedAccess(target, session, userAccess);
    case AccessStep::Copy:
        return CopyAccess(target, session, client, chapName);
    case AccessStep::Complete:
        break;
    }
    return CompleteAccess(target, session, client, chapName);
}

bool AccessStepSetsConnection(AccessStep step, ULONG authMode) {
    if (step == AccessStep::Copy) return false;
    if (step != AccessStep::Complete) return true;
    // In the remaining modes CompleteAccess answers from the connection's access itself, or
    // refuses an unauthenticated NTAUTH session; storing that would add nothing or overwrite what
    // the login gave.
    return authMode == ISCSI_AUTH_MODE_USER || authMode == ISCSI_AUTH_MODE_ADDRESS ||
           authMode == ISCSI_AUTH_MODE_USER_AND_ADDRESS;
}
