/*
 * Keeps the list of live storage servers in step with the rows of the settings database and
 * controls how long each node lives. Start opens the log and then loads the rows, leaving each
 * connection to the client's own thread. A saved add and a change go the other way round: connect
 * first, store the row next and touch the list last, so a failure leaves the list as it was. The
 * link lock guards the list and the reference counts, while connecting and destroying happen
 * outside it. Code that uses a node beyond a lookup brackets that use with ReferenceStorageServer
 * and ReleaseStorageServer.
 */
#include "console/registry/cluster_base.h"

#include "common/result_codes.h"
#include "console/remote_call_client.h"
#include "console/settings/settings_database.h"
#include "console/web/config_file.h"
#include "eventlog/eventlog.h"

#include <cstring>
#include <string.h>
#include <vector>

CClusterBase g_ClusterBase;
int g_dwLogIndex = -1;

namespace {

// The link parent's calls take a list number; the inserts, walks and removals here must all use
// this same one.
constexpr int kServerList = 0;

// The cast is unchecked and holds because Append puts only CISCSIServer nodes into the list. A
// null node stays null, so an empty list passes through.
CISCSIServer* as_server(CLinkNode* node)
{
    return static_cast<CISCSIServer*>(node);
}

// A null server gives 0, which IdToMId relies on for an empty list.
ULONGLONG handle_of(CISCSIServer* server)
{
    return reinterpret_cast<ULONGLONG>(server);
}

std::string result_text(DWORD result)
{
    return ResultWords(static_cast<int>(result), ResultContext::Connection);
}

// A stored row as a record; false when its name or login cannot be read.
bool read_stored_server(DWORD id, _ISCSI_SERVER* server)
{
    std::memset(server, 0, sizeof *server);
    server->ID = id;
    // When the name cannot be read, the login is not asked for. One size is passed for both login
    // texts, so the Password field must never become smaller than UserName.
    return console_settings::DatabaseGetStorageServerName((int)id, server->ServerName, sizeof server->ServerName,
                                                          &server->Port) == 0 &&
           console_settings::DatabaseGetStorageServerUser((int)id, server->UserName, server->Password,
                                                          sizeof server->UserName) == 0;
}

}  // namespace

// Destroying a server stops its client's reconnect thread, which is done
// outside the link lock so other requests are not held up meanwhile.
CClusterBase::~CClusterBase()
{
    for (;;) {
        CISCSIServer* first = nullptr;
        {
            LinkSyncGuard hold(this);
            first = as_server(GetFirstNode(kServerList));
            // The extra reference keeps the node alive between leaving the lock and DeleteNode,
            // when another thread could otherwise drop the last one.
            if (first) first->AddRef();
        }
        if (!first) break;
        DeleteNode(kServerList, first);
        ReleaseStorageServer(first);
    }
}

DWORD CClusterBase::Start()
{
    // The log comes first because the clients started by the loading report refused passwords to
    // this slot.
    g_dwLogIndex = CreateSysLog(kConsoleLogName);
    return LoadStorageServers();
}

DWORD CClusterBase::LoadStorageServers()
{
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size, so "too small" is the normal
    // answer here and 0 means there is nothing to list.
    int result = console_settings::DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, nullptr, 0, &size);
    if (result == 0) return 0;
    if (result != RC_BUFFER_TOO_SMALL) return (DWORD)result;
    // The size counts bytes: 12 bytes make room for 3 IDs.
    std::vector<DWORD> ids(size / sizeof(DWORD));
    result = console_settings::DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, ids.data(), size, &size);
    if (result != 0) return (DWORD)result;
    for (DWORD id : ids) {
        _ISCSI_SERVER server;
        // One unreadable row is passed over so that the remaining servers still load.
        if (!read_stored_server(id, &server)) continue;
        CISCSIServer* node = new CISCSIServer(&server);
        // The node has made its own copy of the record, so the password on the stack is no longer
        // needed.
        explicit_bzero(server.Password, sizeof server.Password);
        // The answer is left unread because the connection is still to be made by then; a server
        // that is down gets listed all the same.
        node->EnableServer(1);
        Append(node);
    }
    return 0;
}

DWORD CClusterBase::AddStorageServer(_ISCSI_SERVER* server, DWORD bSave, CISCSIServer** out)
{
    CISCSIServer* node = new CISCSIServer(server);
    // The two flags are opposites: saving needs the result of the handshake now, so bSave 1
    // becomes bLoad 0.
    const DWORD connected = node->EnableServer(bSave ? 0 : 1);
    if (bSave) {
        if (connected != 0) {
            SysLogEx(g_dwLogIndex, kLogError, "AddStorageServer failed name=%s port=%d ret=%d err=%s", server->ServerName,
                     (int)server->Port, (int)connected, result_text(connected).c_str());
            // The node was never listed, so nobody else can hold it and a plain delete is enough.
            delete node;
            return connected;
        }
        const int stored = console_settings::DatabaseAddStorageServer(
            server, STORAGE_SERVER_TYPE_MANAGED, server->ServerName, server->UserName, server->Password, server->Port);
        if (stored != 0) {
            delete node;
            return (DWORD)stored;
        }
        // The node copied the record before the row existed, so the new row ID has to be carried
        // over, and this must happen before Append lets other requests find the node by ID.
        node->GetConfigPtr()->ID = server->ID;
    }
    Append(node);
    // The pointer comes without a reference of its own; a caller that goes on using it takes one
    // with ReferenceStorageServer.
    if (out) *out = node;
    return 0;
}

DWORD CClusterBase::ChangeStorageServer(CISCSIServer* server, _ISCSI_SERVER* changed)
{
    if (!ReferenceStorageServer(server)) return (DWORD)RC_NOT_FOUND;
    // The ID comes from the listed node, whatever the caller put there, and must be set before the
    // new node copies the record.
    changed->ID = server->GetConfigPtr()->ID;
    CISCSIServer* node = new CISCSIServer(changed);
    const DWORD connected = node->EnableServer(0);
    DWORD result = connected;
    if (connected != 0) {
        SysLogEx(g_dwLogIndex, kLogWarning, "The changed entry of storage server %u (%s, port %d, user %s) was not kept: %s.",
                 (unsigned)changed->ID, changed->ServerName, (int)changed->Port, changed->UserName,
                 result_text(connected).c_str());
    } else {
        result = (DWORD)console_settings::DatabaseSetStorageServer((int)changed->ID, changed->ServerName,
                                                                   changed->Port, changed->UserName,
                                                                   changed->Password);
    }
    // Both failures end here, a refused connection and a row that was not stored, and the old node
    // is still listed with its client running.
    if (result != 0) {
        delete node;
        ReleaseStorageServer(server);
        return result;
    }
    // The new node goes in before the old one leaves, so a lookup by row ID finds a node at every
    // moment; for a short while both carry the same ID.
    Append(node);
    DeleteNode(kServerList, server);
    ReleaseStorageServer(server);
    SysLogEx(g_dwLogIndex, kLogInfo, "Storage server %u changed: %s, port %d, user %s.", (unsigned)changed->ID,
             changed->ServerName, (int)changed->Port, changed->UserName);
    return 0;
}

void CClusterBase::Append(CISCSIServer* server)
{
    InsertNode(kServerList, server);
}

DWORD CClusterBase::DeleteStorageServer(CISCSIServer* server)
{
    // A server that is no longer listed also answers 0, so deleting it twice is no error.
    if (!ReferenceStorageServer(server)) return 0;
    console_settings::DatabaseDeleteStorageServer((int)server->GetConfigPtr()->ID);
    DeleteNode(kServerList, server);
    ReleaseStorageServer(server);
    return 0;
}

CISCSIServer* CClusterBase::FindFirstStorageServer()
{
    return as_server(GetFirstNode(kServerList));
}

CISCSIServer* CClusterBase::FindNextStorageServer(CISCSIServer* server)
{
    return as_server(GetNextNode(kServerList, server));
}

BOOL CClusterBase::IsStorageServerValid(CISCSIServer* server)
{
    return IsNodeValid(kServerList, server);
}

ULONGLONG CClusterBase::FindStorageServerByHandle(ULONGLONG handle)
{
    ULONGLONG found = 0;
    LinkSyncGuard hold(this);
    // The handle is compared as a number and never followed, so one whose node has been destroyed
    // gives 0, unless a new node has come to sit at the same address.
    for (CLinkNode* node = GetFirstNode(kServerList); node && !found; node = node->GetNextNode())
        if (handle_of(as_server(node)) == handle) found = handle;
    return found;
}

ULONGLONG CClusterBase::IdToMId(ULONGLONG id, DWORD flag)
{
    if (flag != 0) return STORAGE_SERVER_NO_HANDLE;
    LinkSyncGuard hold(this);
    CISCSIServer* first = as_server(GetFirstNode(kServerList));
    ULONGLONG found = STORAGE_SERVER_NO_HANDLE;
    if (id == 0) {
        found = handle_of(first);
    } else {
        // Addresses are tried over the whole list before any row ID. An id of 3 matches no node's
        // address, so the second walk finds the record with ID 3 and answers that node's address.
        for (CLinkNode* node = first; node && found == STORAGE_SERVER_NO_HANDLE; node = node->GetNextNode())
            if (handle_of(as_server(node)) == id) found = id;
        for (CLinkNode* node = first; node && found == STORAGE_SERVER_NO_HANDLE; node = node->GetNextNode())
            if (as_server(node)->GetConfigPtr()->ID == id) found = handle_of(as_server(node));
    }
    // The lock ends with this return, so the handle keeps nothing alive and the node may be
    // unlisted before it is used.
    return found;
}

BOOL CClusterBase::ReferenceStorageServer(CISCSIServer* server)
{
    if (!server) return 0;
    LinkSyncGuard hold(this);
    const bool listed = IsLinked(kServerList, server);
    if (listed) server->AddRef();
    return listed ? 1 : 0;
}

void CClusterBase::ReleaseStorageServer(CISCSIServer* server)
{
    if (!server) return;
    ULONG left = 0;
    {
        LinkSyncGuard hold(this);
        left = server->DecRef();
    }
    // The count was taken under the lock, so of two threads releasing at once only one sees 0 and
    // deletes.
    if (left == 0) delete server;
}
