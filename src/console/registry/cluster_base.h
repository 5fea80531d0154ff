// The registry of managed storage servers: filled from the settings database
// at start, changed by the REST interface, and how a storage-server id from a
// URL becomes a live server. The handle of a server is the address of its
// node; its id is the record's row ID.
#pragma once

#include "console/registry/managed_server.h"
#include "console/settings/storage_server_record.h"
#include "platform/linklist.h"

// The handle IdToMId answers when no server matches.
constexpr ULONGLONG STORAGE_SERVER_NO_HANDLE = ~0ull;

class CClusterBase : public CConsoleLinkParent {
public:
    CClusterBase() = default;
    // Unlists every server (their rows stay): their clients stop.
    ~CClusterBase() override;

    // Opens the console's log "Depotline.log", then LoadStorageServers.
    DWORD Start();
    // Lists every stored server; each connects in its reconnect thread, so
    // loading never waits for a server. 0 or the database's failure.
    DWORD LoadStorageServers();
    // With bSave: connects at once, lists only after a good handshake and a
    // stored row (the row ID is written into the node's record); answers the
    // connection failure or the store's (-160 for a name already stored).
    // Without bSave: lists it and leaves the connection to the client.
    // *out (when given) receives the node.
    DWORD AddStorageServer(_ISCSI_SERVER* server, DWORD bSave, CISCSIServer** out);
    // A changed entry (name, port, user, password) for a listed server:
    // connects with it first and, after a good handshake, stores the row and
    // lists a node with the new settings (same row ID) in place of the old
    // one, whose client stops. Answers the connection failure or the store's;
    // nothing changes then.
    DWORD ChangeStorageServer(CISCSIServer* server, _ISCSI_SERVER* changed);
    // When listed: deletes its row and unlists it; the last reference
    // destroys it. Answers 0.
    DWORD DeleteStorageServer(CISCSIServer* server);

    // Walks without references: first node, then the one after the given
    // node (null at the end or when the node is no longer listed).
    CISCSIServer* FindFirstStorageServer();
    CISCSIServer* FindNextStorageServer(CISCSIServer* server);
    // 1 when the pointer is a listed node (checked under the link lock).
    BOOL IsStorageServerValid(CISCSIServer* server);
    // The handle when it is a listed node, else 0.
    ULONGLONG FindStorageServerByHandle(ULONGLONG handle);
    // A storage-server id from a URL to a handle: flag not 0 -> -1; id 0 ->
    // the first server (0 when none); a listed node's address -> that node;
    // else the first node whose row ID equals id; else -1.
    ULONGLONG IdToMId(ULONGLONG id, DWORD flag);

    // Keeps a node alive while a request uses it: 1 and one more reference
    // when it is listed, else 0. Every success is matched by
    // ReleaseStorageServer, which destroys the node (outside the link lock)
    // when its last reference goes.
    BOOL ReferenceStorageServer(CISCSIServer* server);
    void ReleaseStorageServer(CISCSIServer* server);

private:
    void Append(CISCSIServer* server);
};

// A reference held for a scope: valid() tells whether the server was listed.
class CStorageServerRef {
public:
    CStorageServerRef(CClusterBase& registry, CISCSIServer* server)
        : m_registry(registry), m_server(registry.ReferenceStorageServer(server) ? server : nullptr)
    {
    }
    ~CStorageServerRef()
    {
        if (m_server) m_registry.ReleaseStorageServer(m_server);
    }
    CStorageServerRef(const CStorageServerRef&) = delete;
    CStorageServerRef& operator=(const CStorageServerRef&) = delete;

    bool valid() const { return m_server != nullptr; }
    CISCSIServer* get() const { return m_server; }
    CISCSIServer* operator->() const { return m_server; }

private:
    CClusterBase& m_registry;
    CISCSIServer* m_server;
};

// The console's registry and the slot of its log "Depotline.log" (-1 until
// Start opened it).
extern CClusterBase g_ClusterBase;
extern int g_dwLogIndex;
