/*
 * Joins the record of one storage server to the client that connects with its settings.
 * EnableServer creates the client on first use, connects it with a copy of the record and arranges
 * the log notice for a refused stored password. The counting methods walk the server's handles
 * through the same client. The node owns the client and deletes it in its destructor.
 */
#include "console/registry/managed_server.h"

#include "console/remote_call_client.h"
#include "console/registry/cluster_base.h"
#include "eventlog/eventlog.h"

#include <cstdio>
#include <cstring>
#include <string.h>

namespace {

// The field must be RECORD_NAME_LENGTH bytes long. Longer text is cut and still terminated, and
// null becomes an empty text.
void copy_field(char* field, const char* text)
{
    std::snprintf(field, RECORD_NAME_LENGTH, "%s", text ? text : "");
}

// Counts the handles a find-next walk gives, from 0 until the server answers
// 0 or fails.
template <class FindNext>
int count_walk(FindNext findNext)
{
    int count = 0;
    MHANDLE current = 0;
    for (;;) {
        // Each round starts from 0, so a call that succeeds without setting a handle ends the
        // walk. If the server gives 5, then 9, then 0, the calls start from 0, 5 and 9 and the
        // count is 2.
        MHANDLE next = 0;
        if (findNext(current, &next) != 0 || next == 0) return count;
        count++;
        current = next;
    }
}

}  // namespace

CISCSIServer::CISCSIServer(const _ISCSI_SERVER* server)
{
    std::memcpy(&m_Config, server, sizeof m_Config);
}

CISCSIServer::CISCSIServer(CRemoteCallClient* client) : m_pRemoteCall(client)
{
    std::memset(&m_Config, 0, sizeof m_Config);
    m_Config.ID = STORAGE_SERVER_NO_ID;
    copy_field(m_Config.ServerName, client->GetHostName());
    copy_field(m_Config.UserName, client->GetUserName());
    copy_field(m_Config.Password, client->GetPassword());
    m_Config.Port = client->GetPort();
}

CISCSIServer::~CISCSIServer()
{
    // The client goes before the record is wiped, because its refusal notice captures this node
    // and reads the record.
    delete m_pRemoteCall;
    explicit_bzero(m_Config.Password, sizeof m_Config.Password);
}

void CISCSIServer::GetServerConfig(_ISCSI_SERVER* server) const
{
    std::lock_guard<std::mutex> guard(m_ConfigLock);
    std::memcpy(server, &m_Config, sizeof m_Config);
}

void CISCSIServer::SetServerConfig(const _ISCSI_SERVER* server)
{
    // The ID is left out on purpose of the copy: it ties the node to its database row and must
    // survive new settings.
    std::lock_guard<std::mutex> guard(m_ConfigLock);
    std::memcpy(m_Config.ServerName, server->ServerName, sizeof m_Config.ServerName);
    std::memcpy(m_Config.UserName, server->UserName, sizeof m_Config.UserName);
    std::memcpy(m_Config.Password, server->Password, sizeof m_Config.Password);
    m_Config.Port = server->Port;
}

DWORD CISCSIServer::EnableServer(DWORD bLoad)
{
    if (!m_pRemoteCall) m_pRemoteCall = new CRemoteCallClient();
    _ISCSI_SERVER config;
    // Working from a copy keeps the record's lock free while the connection is being made.
    GetServerConfig(&config);
    // A stored entry's password is one the server took: a refusal of it
    // means it was changed there. An entry being added or changed says its
    // refusal in its answer.
    if (bLoad) WatchStoredPassword();
    // With bLoad the notice is already in place here, since the client's thread may meet a refusal
    // at once.
    DWORD result = m_pRemoteCall->ConnectTo(config.ServerName, config.Port, config.UserName, config.Password, bLoad);
    explicit_bzero(config.Password, sizeof config.Password);
    if (!bLoad && result == 0) WatchStoredPassword();
    return result;
}

void CISCSIServer::WatchStoredPassword()
{
    // The ID is read when the notice fires, not now, so a node being added reports the row ID it
    // receives only after connecting.
    m_pRemoteCall->SetPasswordRefusedNotice([this](const char* host, unsigned port, const char* user) {
        SysLogEx(g_dwLogIndex, kLogWarning,
                 "Storage server %u (%s, port %u): the server refused the console's login as the user %s with the "
                 "password stored for it, which it took before: the password was changed on the server. The console "
                 "makes no further attempt with it; give the new one with Change.",
                 static_cast<unsigned>(GetConfigPtr()->ID), host, port, user);
    });
}

BOOL CISCSIServer::GetConnected() const
{
    return m_pRemoteCall ? m_pRemoteCall->GetConnected() : 0;
}

int CISCSIServer::GetTargetCount()
{
    if (!m_pRemoteCall) return -1;
    // Only a missing client gives -1; a first call that fails gives 0, the same as a server
    // without targets.
    return count_walk([&](MHANDLE from, MHANDLE* next) { return m_pRemoteCall->FindNextTarget(from, next); });
}

int CISCSIServer::GetTargetExCount()
{
    if (!m_pRemoteCall) return -1;
    return count_walk([&](MHANDLE from, MHANDLE* next) { return m_pRemoteCall->FindNextTargetEx(from, next); });
}
