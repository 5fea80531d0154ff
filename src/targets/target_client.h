// A client of a target: either a logged-in initiator (with its session) or a
// static client, the IP filter that decides who may log in with what access.
#pragma once

#include "common/client_records.h"
#include "platform/linklist.h"

struct iscsi_session;
class CSCSIRef;

class CISCSIClient : public CLinkNode {
public:
    // Copies the record; the session is not owned (null for an IP filter).
    CISCSIClient(const _CLIENTCONFIG* record, iscsi_session* session);
    ~CISCSIClient() override = default;

    _CLIENTCONFIG* GetClientConfigPtr() { return &m_config; }
    int GetSocket() const { return m_config.socket; }
    iscsi_session* GetSession() const { return m_session; }
    // The session's own unit (targets with one private image per session).
    CSCSIRef* GetScsiRef() const;

    // Copies the record; a connected client reports its session's live byte
    // counters in DataIn and DataOut. Answers 0.
    int GetClientConfig(_CLIENTCONFIG* out) const;
    // Takes only the address, the access kind, the status flags and the
    // computer name; identity, socket and counters stay. Memory only.
    void SetClientConfig(const _CLIENTCONFIG* record);
    // A filter's change: as above, and its MAC address, by which a MAC
    // filter matches (a logged-in client's MAC is its own and stays).
    void SetFilterConfig(const _CLIENTCONFIG* record);

    // An IP filter never carries runtime status: bStatus is cleared, and a
    // bHasName other than 1 clears both.
    static void NormaliseFilter(_CLIENTCONFIG* record);

private:
    _CLIENTCONFIG m_config;
    iscsi_session* m_session;
};
