// Access decisions of login and discovery.
#include "server/target_access.h"

#include "common/client_records.h"
#include "common/target_records.h"
#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "target/ISCSITarget.h"

#include <cstring>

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
    return conn != nullptr && conn->auth_kind != ISCSI_AUTH_KIND_NONE && conn->chap_state == CHAP_STATE_DONE;
}

ULONG DecideTargetAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                         const char** chapName) {
    const iscsi_conn* conn = session->conn;
    const ULONG connectionAccess = conn != nullptr ? static_cast<ULONG>(conn->access) : ISCSI_ACCESS_REFUSE;
    const bool authenticated = SessionAuthenticated(session);
    const char* user = authenticated ? conn->user_name : nullptr;
    auto userAccess = [&]() -> ULONG {
        return user != nullptr ? target->GetUserAccess(user) : static_cast<ULONG>(ISCSI_ACCESS_REFUSE);
    };
    *chapName = "N/A";
    switch (target->GetAuthorizationMode()) {
    case ISCSI_AUTH_MODE_ADDRESS:
        return target->GetClientAccess(client);
    case ISCSI_AUTH_MODE_USER:
        *chapName = user != nullptr ? user : "N/A";
        return userAccess();
    case ISCSI_AUTH_MODE_USER_AND_ADDRESS: {
        *chapName = user != nullptr ? user : "N/A";
        ULONG byAddress = target->GetClientAccess(client);
        ULONG byUser = userAccess();
        return byAddress > byUser ? byAddress : byUser;
    }
    case ISCSI_AUTH_MODE_NTAUTH:
    case ISCSI_AUTH_MODE_NTAUTH_USER:
        *chapName = user != nullptr ? user : "N/A";
        return authenticated ? connectionAccess : static_cast<ULONG>(ISCSI_ACCESS_REFUSE);
    default:
        return connectionAccess;
    }
}
