// Connected clients and IP filters of a target.
#include "targets/target_client.h"

#include "iscsi/session.h"
#include "scsi/session_view.h"

#include <cstring>

// The session is kept as a pointer, not copied, and may be null; a null record leaves the
// configuration all zero.
CISCSIClient::CISCSIClient(const _CLIENTCONFIG* record, iscsi_session* session) : m_session(session) {
    if (record != nullptr)
        memcpy(&m_config, record, sizeof m_config);
    else
        memset(&m_config, 0, sizeof m_config);
}

CSCSIRef* CISCSIClient::GetScsiRef() const { return m_session != nullptr ? m_session->private_unit : nullptr; }

// The live counters go into the caller's copy only; without a session the stored DataIn and
// DataOut are returned. out must not be null.
int CISCSIClient::GetClientConfig(_CLIENTCONFIG* out) const {
    memcpy(out, &m_config, sizeof *out);
    if (m_session != nullptr) {
        // Written blocks came in from the client, read blocks went out to it.
        out->DataIn = SessionBytesWritten(m_session);
        out->DataOut = SessionBytesRead(m_session);
    }
    return 0;
}

// Replaces only these fields, so the MAC address and byte counters keep their values.
void CISCSIClient::SetClientConfig(const _CLIENTCONFIG* record) {
    memcpy(&m_config.IPV6, &record->IPV6, sizeof m_config.IPV6);
    m_config.bAccess = record->bAccess;
    m_config.bStatus = record->bStatus;
    m_config.bHasName = record->bHasName;
    memcpy(m_config.pcName, record->pcName, sizeof m_config.pcName);
}

void CISCSIClient::SetFilterConfig(const _CLIENTCONFIG* record) {
    SetClientConfig(record);
    memcpy(m_config.MacAddress, record->MacAddress, sizeof m_config.MacAddress);
}

// Edits the caller's record in place; a bHasName of 2, for example, becomes 0, since only 1 counts
// as set.
void CISCSIClient::NormaliseFilter(_CLIENTCONFIG* record) {
    record->bStatus = 0;
    if (record->bHasName != 1) record->bHasName = 0;
}
