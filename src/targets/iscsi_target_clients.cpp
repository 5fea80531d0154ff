// Connected clients, IP filters and access evaluation of a target.
#include "targets/iscsi_target.h"

#include "common/result_codes.h"
#include "configdb/access.h"
#include "configdb/filters.h"
#include "iscsi/session.h"
#include "scsi/logical_unit.h"

#include <strings.h>

#include <cstring>
#include <vector>

namespace {

// The cast is unchecked, so pass only nodes of the client and filter lists, which both hold
// CISCSIClient objects. Null stays null, which is how an empty list or the end of a walk reaches
// the callers.
CISCSIClient* AsClient(CLinkNode* node) { return static_cast<CISCSIClient*>(node); }

// Family 0 counts as IPv4, so a zeroed record with no family set still takes part in the address
// searches.
bool IsIpv4Family(ULONG family) { return family == 0 || family == STORED_AF_INET; }

}  // namespace

// --- access -------------------------------------------------------------------------------

DWORD CISCSITarget::FilterOwnerId() const { return FilterOwner(m_config.ID, m_isSuperTarget != 0); }

// Starts from refusal and falls back to it on a lookup error, dropping whatever the lookup may
// have written to access.
ULONG CISCSITarget::GetClientAccess(const _CLIENTCONFIG* client) {
    DWORD access = ISCSI_ACCESS_REFUSE;
    // With InheritAuthorization set, the lookup uses owner 0 instead of this target's own owner
    // ID.
    const DWORD id = m_config.InheritAuthorization ? 0 : FilterOwnerId();
    if (GetFilterAccess(id, client, &access) != 0) return ISCSI_ACCESS_REFUSE;
    return access;
}

// Unlike GetClientAccess, this passes the plain target ID and tells the lookup separately whether
// it belongs to a super target. Refusal stands unless the lookup writes another value.
ULONG CISCSITarget::GetUserAccess(const char* user) {
    DWORD access = ISCSI_ACCESS_REFUSE;
    const DWORD id = m_config.InheritAuthorization ? 0 : m_config.ID;
    getuseraccess(id, user, &access, m_isSuperTarget ? 1 : 0);
    return access;
}

// --- connected clients ------------------------------------------------------------------

int CISCSITarget::AddClient(const _CLIENTCONFIG* record, iscsi_session* session) {
    auto* client = new CISCSIClient(record, session);
    InsertNode(TARGET_LIST_CLIENTS, client);
    return 0;
}

ULONG CISCSITarget::GetClientCount() {
    LinkSyncGuard hold(this);
    const int count = GetNodeCount(TARGET_LIST_CLIENTS);
    return static_cast<ULONG>(count);
}

// The lock covers the lookup only and no reference is added, so the client may be deleted once
// this returns. The config calls and DeleteClient check the pointer against the list again.
CISCSIClient* CISCSITarget::FindFirstClient() {
    LinkSyncGuard hold(this);
    CISCSIClient* first = AsClient(GetFirstNode(TARGET_LIST_CLIENTS));
    return first;
}

CISCSIClient* CISCSITarget::FindNextClient(CISCSIClient* client) {
    LinkSyncGuard hold(this);
    CISCSIClient* next = AsClient(CLinkParent::GetNextNode(TARGET_LIST_CLIENTS, client));
    return next;
}

BOOL CISCSITarget::IsClientValid(CISCSIClient* client) {
    LinkSyncGuard hold(this);
    const BOOL valid = client != nullptr && IsNodeValid(TARGET_LIST_CLIENTS, client);
    return valid;
}

// The membership check and the copy share one hold of the lock, so the client cannot leave the
// list between them. A null or unlisted pointer gives RC_UNKNOWN_HANDLE.
int CISCSITarget::GetClientConfig(CISCSIClient* client, _CLIENTCONFIG* out) {
    LinkSyncGuard hold(this);
    int rc = RC_UNKNOWN_HANDLE;
    if (client != nullptr && IsNodeValid(TARGET_LIST_CLIENTS, client)) rc = client->GetClientConfig(out);
    return rc;
}

// Changes the record in memory only; SetStaticClientConfig also writes its row to the store.
int CISCSITarget::SetClientConfig(CISCSIClient* client, const _CLIENTCONFIG* record) {
    LinkSyncGuard hold(this);
    int rc = RC_UNKNOWN_HANDLE;
    if (client != nullptr && IsNodeValid(TARGET_LIST_CLIENTS, client)) {
        client->SetClientConfig(record);
        rc = 0;
    }
    return rc;
}

// Walks list 0 under the link lock and answers the first client that matches.
template <class Match>
static CISCSIClient* FindClientLocked(CISCSITarget* target, Match match) {
    // The match runs with this lock held, so it must not wait for a thread that needs the lock.
    LinkSyncGuard hold(target);
    CISCSIClient* found = nullptr;
    for (CLinkNode* n = target->GetFirstNode(TARGET_LIST_CLIENTS); n != nullptr;
         n = target->CLinkParent::GetNextNode(TARGET_LIST_CLIENTS, n)) {
        if (match(AsClient(n))) {
            found = AsClient(n);
            break;
        }
    }
    return found;
}

CISCSIClient* CISCSITarget::FindClientBySock(int socket) {
    return FindClientLocked(this, [socket](CISCSIClient* c) { return c->GetSocket() == socket; });
}

CISCSIClient* CISCSITarget::FindClientBySession(const iscsi_session* session) {
    return FindClientLocked(this, [session](CISCSIClient* c) { return c->GetSession() == session; });
}

CISCSIClient* CISCSITarget::FindClientBySSID(const BYTE isid[6]) {
    return FindClientLocked(this, [isid](CISCSIClient* c) {
        // Only the six ISID bytes are compared, not the initiator name, so the first listed client
        // with that ISID is the answer.
        return c->GetSession() != nullptr && memcmp(c->GetSession()->isid, isid, 6) == 0;
    });
}

CISCSIClient* CISCSITarget::FindClientByAddr(ULONG address) {
    return FindClientLocked(this, [address](CISCSIClient* c) {
        const _CLIENTCONFIG* r = c->GetClientConfigPtr();
        return IsIpv4Family(r->AF_Family) && r->IPV4.IPAddress == address;
    });
}

CISCSIClient* CISCSITarget::FindClientByName(const char* initiator) {
    return FindClientLocked(this, [initiator](CISCSIClient* c) {
        // Case is ignored here, whereas IsPartnerSyncSession compares the initiator name exactly.
        return c->GetSession() != nullptr &&
               strncasecmp(c->GetSession()->initiator_name, initiator, ISCSI_NAME_MAX) == 0;
    });
}

// Check, reservation release and removal happen under one hold of the lock, so a second call for
// the same client gets RC_UNKNOWN_HANDLE.
int CISCSITarget::DeleteClient(CISCSIClient* client) {
    LinkSyncGuard hold(this);
    if (client == nullptr || !IsNodeValid(TARGET_LIST_CLIENTS, client)) return RC_UNKNOWN_HANDLE;
    // The session outlives its client record until the connection is freed;
    // the reservation is cleared before the client can go.
    ReleaseSessionReservation(client->GetSession());
    DeleteNode(TARGET_LIST_CLIENTS, client);
    // Persistent reservations and registrations survive the loss of the
    // I_T nexus (SPC-4 5.13): only the SPC-2 reservation goes with the
    // session, and the replication partner has nothing new to learn.
    return 0;
}

void CISCSITarget::ReleaseSessionReservation(iscsi_session* session) {
    // DeleteClient calls this with the link lock already held, so the lock has to be re-entrant.
    LinkSyncGuard hold(this);
    if (m_unit != nullptr && session != nullptr) m_unit->ClearReservationForSession(session);
}

void CISCSITarget::DeleteAllClients() {
    LinkSyncGuard hold(this);
    DeleteAllNodes(TARGET_LIST_CLIENTS);
}

// --- IP filters ---------------------------------------------------------------------------

int CISCSITarget::AddStaticClient(const _CLIENTCONFIG* record, ULONG persist, CISCSIClient** out) {
    // Normalising and the new ID are applied to a copy, leaving the caller's record as it was.
    _CLIENTCONFIG copy;
    memcpy(&copy, record, sizeof copy);
    CISCSIClient::NormaliseFilter(&copy);
    // The row is stored before the filter object is built, so a store failure leaves the list and
    // *out untouched. LoadFilters passes 0 because its rows are already stored.
    if (persist) {
        // This ID marks a new row, as NewApplication does for applications.
        copy.ID = 0xFFFFFFFF;
        const int rc = addeditfilter(FilterOwnerId(), &copy);
        if (rc != 0) return rc;
    }
    auto* filter = new CISCSIClient(&copy, nullptr);
    if (out != nullptr) *out = filter;
    InsertNode(TARGET_LIST_FILTERS, filter);
    return 0;
}

// Asks for the size first, then fetches the IDs and loads each row. It adds to the list without
// emptying it, so a second call would list the same filters twice.
int CISCSITarget::LoadFilters() {
    DWORD needed = 0;
    int rc = GetFilters(FilterOwnerId(), nullptr, 0, &needed);
    // RC_BUFFER_TOO_SMALL is an expected answer to the size query. With nothing to fetch, the
    // query's own result is returned.
    if (needed == 0 || (rc != 0 && rc != RC_BUFFER_TOO_SMALL)) return rc;
    // The size is in bytes: needed = 12 gives 12 / 4 + 1 = 4 slots, one more than the three IDs
    // reported.
    std::vector<DWORD> ids(needed / sizeof(DWORD) + 1);
    rc = GetFilters(FilterOwnerId(), ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed);
    if (rc != 0) return rc;
    // The second call rewrites needed, so the count is capped at the slots really allocated.
    const size_t count = std::min<size_t>(needed / sizeof(DWORD), ids.size());
    for (size_t i = 0; i < count; ++i) {
        _CLIENTCONFIG filter;
        memset(&filter, 0, sizeof filter);
        filter.ID = ids[i];
        rc = LoadFilter(&filter);
        // A row that fails to load is left out and the loop goes on with the next ID.
        if (rc == 0) AddStaticClient(&filter, 0, nullptr);
    }
    return rc;
}

CISCSIClient* CISCSITarget::FindFirstStaticClient() {
    LinkSyncGuard hold(this);
    CISCSIClient* first = AsClient(GetFirstNode(TARGET_LIST_FILTERS));
    return first;
}

CISCSIClient* CISCSITarget::FindNextStaticClient(CISCSIClient* client) {
    LinkSyncGuard hold(this);
    CISCSIClient* next = AsClient(CLinkParent::GetNextNode(TARGET_LIST_FILTERS, client));
    return next;
}

BOOL CISCSITarget::IsStaticClientValid(CISCSIClient* client) {
    LinkSyncGuard hold(this);
    const BOOL valid = client != nullptr && IsNodeValid(TARGET_LIST_FILTERS, client);
    return valid;
}

int CISCSITarget::GetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* out) {
    LinkSyncGuard hold(this);
    int rc = RC_UNKNOWN_HANDLE;
    if (client != nullptr && IsNodeValid(TARGET_LIST_FILTERS, client)) rc = client->GetClientConfig(out);
    return rc;
}

int CISCSITarget::SetStaticClientConfig(CISCSIClient* client, const _CLIENTCONFIG* record) {
    LinkSyncGuard hold(this);
    int rc = RC_UNKNOWN_HANDLE;
    if (client != nullptr && IsNodeValid(TARGET_LIST_FILTERS, client)) {
        client->SetFilterConfig(record);
        // The stored row is the filter's own, whatever ID the caller sent.
        _CLIENTCONFIG stored;
        // Reads the record back from the filter, so that the row is written with the ID and values
        // the filter now holds.
        client->GetClientConfig(&stored);
        rc = addeditfilter(FilterOwnerId(), &stored);
    }
    return rc;
}

// The filter leaves the list first and its row is deleted after the lock is released, so the
// result is that of the store. DeleteApplication works the other way round, row first.
int CISCSITarget::DeleteStaticClient(CISCSIClient* client) {
    ULONG id = 0;
    {
        LinkSyncGuard hold(this);
        if (client == nullptr || !IsNodeValid(TARGET_LIST_FILTERS, client)) return RC_UNKNOWN_HANDLE;
        // The ID is read before DeleteNode, after which the client may no longer exist.
        id = client->GetClientConfigPtr()->ID;
        DeleteNode(TARGET_LIST_FILTERS, client);
    }
    return DeleteFilter(id);
}

void CISCSITarget::DeleteAllStaticClients() {
    LinkSyncGuard hold(this);
    DeleteAllNodes(TARGET_LIST_FILTERS);
}

// Matches one exact address, and the first such filter in list order wins. Records of other
// families are passed over.
CISCSIClient* CISCSITarget::FindStaticClientByAddress(ULONG address) {
    for (CLinkNode* n = GetFirstNode(TARGET_LIST_FILTERS); n != nullptr;
         n = CLinkParent::GetNextNode(TARGET_LIST_FILTERS, n)) {
        const _CLIENTCONFIG* r = AsClient(n)->GetClientConfigPtr();
        if (IsIpv4Family(r->AF_Family) && r->IPV4.IPAddress == address) return AsClient(n);
    }
    return nullptr;
}

// --- applications -------------------------------------------------------------------------

CLinkNode* CISCSITarget::FindFirstApplication() {
    LinkSyncGuard hold(this);
    CLinkNode* first = GetFirstNode(TARGET_LIST_APPLICATIONS);
    return first;
}

// The lock is not held between steps of a walk, so the list may change from one call to the next.
CLinkNode* CISCSITarget::FindNextApplication(CLinkNode* application) {
    LinkSyncGuard hold(this);
    CLinkNode* next = CLinkParent::GetNextNode(TARGET_LIST_APPLICATIONS, application);
    return next;
}
