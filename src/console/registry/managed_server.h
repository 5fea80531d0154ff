// One managed storage server in the registry: its stored settings and the
// reconnecting RemoteCall client that it owns.
#pragma once

#include "console/settings/storage_server_record.h"
#include "platform/linklist.h"

#include <mutex>

class CRemoteCallClient;

class CISCSIServer : public CLinkNode {
public:
    // Copies the record; no client until EnableServer.
    explicit CISCSIServer(const _ISCSI_SERVER* server);
    // Takes over an existing client and builds the record from its
    // settings, with no row ID.
    explicit CISCSIServer(CRemoteCallClient* client);
    // Destroys the client: its reconnect thread ends and its socket closes.
    ~CISCSIServer() override;

    // The record; its first field is the ID that REST clients see.
    _ISCSI_SERVER* GetConfigPtr() { return &m_Config; }
    void GetServerConfig(_ISCSI_SERVER* server) const;
    // Name, port, user and password into the node's record, in memory only:
    // neither the settings database nor the client learns of it.
    void SetServerConfig(const _ISCSI_SERVER* server);

    // Creates the client when there is none and connects it: at once (0 or
    // the client's failure code) or, with bLoad, in its reconnect thread (-3).
    DWORD EnableServer(DWORD bLoad);
    BOOL GetConnected() const;
    CRemoteCallClient* GetRemoteCall() const { return m_pRemoteCall; }

    // The number of targets / super targets of the server; -1 without a
    // client. The walk stops at the first failing call.
    int GetTargetCount();
    int GetTargetExCount();

private:
    // The client tells the console's log, once, when the server refuses the
    // stored password (it was changed there).
    void WatchStoredPassword();

    _ISCSI_SERVER m_Config;
    CRemoteCallClient* m_pRemoteCall = nullptr;
    // Guards copies of the record against a concurrent SetServerConfig.
    mutable std::mutex m_ConfigLock;
};
