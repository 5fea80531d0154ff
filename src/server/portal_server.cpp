// The server object: construction, the pool chain, start and stop, the
// configuration record and its errors.
#include "server/portal_server.h"

#include "configdb/access.h"
#include "configdb/serverconfig.h"
#include "eventlog/eventlog.h"
#include "iscsi/chap.h"
#include "iscsi/portal.h"
#include "scsi/logical_unit.h"
#include "server/copy_targets.h"
#include "server/host_addresses.h"
#include "targets/iscsi_target.h"

#include <cstring>
#include <utility>
#include <vector>

// Builds and tears down a listening server, runs its start and stop, and keeps its configuration
// record. The default server heads a singly linked chain, and further pools are appended behind it
// once the store has accepted them. StartServer installs the process-wide hooks, starts the accept
// thread and waits for it to report; StopServer asks clients to leave, ends the accept thread,
// then the close thread, and last the contexts that remain. The PDU hooks and the target list
// belong to the default server whichever pool is started or stopped.
CIocpServer g_IscsiTargetServer(nullptr, 0);

namespace {

constexpr DWORD kStartWaitMs = 60000;

// The session library releases what a session owns through these.
void freeSessionUnit(CSCSIRef* unit) { FreeScsiRef(unit); }
void freeSessionSnapshot(CSnapshot* snapshot) { SnapshotFree(snapshot); }

const iscsi_session_hooks kSessionHooks = {nullptr, freeSessionUnit, freeSessionSnapshot};

// CHAP secrets come from the configuration store.
const chap_secret_store kSecretStore = {checkuseraccess, checkusermutual};

// Runs at each start of a server not already started, so several pools repeat it; host queries
// installed earlier are kept.
void installProcessHooks() {
    iscsi_session_set_hooks(&kSessionHooks);
    chap_set_secret_store(&kSecretStore);
    if (!PortalHostQueriesInstalled()) InstallPortalHostQueries();
    InstallVirtualWriteStore();
    InstallCopyTargets();
}

}  // namespace

// The record is copied, so the caller keeps its own; a null one leaves the configuration zeroed.
// No thread or socket exists until StartServer.
CIocpServer::CIocpServer(_ISCSI_SERVER_CONFIG* config, ULONG poolId) : m_poolId(poolId) {
    for (int& s : m_listenSockets) s = -1;
    InitializeCriticalSection(&m_contextLock);
    InitializeCriticalSection(&m_loginLock);
    InitializeCriticalSection(&m_disconnectLock);
    InitializeListHead(&m_closeQueue);
    // Auto-reset: one signal releases one wait and is then used up.
    m_closeEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (config != nullptr)
        memcpy(&m_config, config, sizeof m_config);
    else
        memset(&m_config, 0, sizeof m_config);
    memset(m_errorMessage, 0, sizeof m_errorMessage);
    QzDataPool_Init(&m_dataPool, QZ_DATA_BLOCK_SIZE, QZ_DATA_POOL_CAP);
    QzPduPool_Init(&m_pduPool, QZ_RECORD_POOL_MAX);
    QzPduInfoPool_Init(&m_pduInfoPool, QZ_RECORD_POOL_MAX);
    QzTlsThreadBuf_Init(&m_threadBuf);
}

CIocpServer::~CIocpServer() {
    if (m_started) StopServer(0);
    // StopServer clears m_closeThread, so this handles a close thread that exists although
    // m_started is 0.
    if (m_closeThread != nullptr) {
        m_stopping.store(1);
        SetEvent(m_closeEvent);
        WaitForSingleObject(m_closeThread, -1);
        CloseHandle(m_closeThread);
        m_closeThread = nullptr;
    }
    // The close thread has been joined by now, so it can no longer wait on this event or take
    // these locks.
    CloseHandle(m_closeEvent);
    DeleteCriticalSection(&m_contextLock);
    DeleteCriticalSection(&m_loginLock);
    DeleteCriticalSection(&m_disconnectLock);
    // Super targets first: they detach the volume targets they bind.
    DeleteAllNodes(SERVER_LIST_TARGET_EXS);
    DeleteAllNodes(SERVER_LIST_TARGETS);
    DeleteAllNodes(SERVER_LIST_STATIC_CLIENTS);
    QzTlsThreadBuf_Destroy(&m_threadBuf);
    QzPduInfoPool_Destroy(&m_pduInfoPool);
    // The codec's hooks point at the default server's pools; they must not
    // outlive them.
    if (this == &g_IscsiTargetServer) QzInstallPduHooks(nullptr);
    QzPduPool_Destroy(&m_pduPool);
    QzDataPool_Destroy(&m_dataPool);
}

// --- pool chain --------------------------------------------------------------

int CIocpServer::AddServerPool(CIocpServer** out, _ISCSI_SERVER_CONFIG* config, ULONG useGivenId, ULONG id) {
    // A new pool gets its id from the store; with useGivenId set, nothing is written there and the
    // caller's id is used.
    if (useGivenId == 0) {
        if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
        char address6[netaddr::kMaxAddressText] = "";
        // The store takes the IPv6 address as text, while the IPv4 address is passed as it is.
        netaddr::inet_ntop6(config->AddressV6, address6, sizeof address6);
        DWORD newId = 0;
        int rc = dbaddserverpool(&newId, config->PoolName, config->IPFamily, config->AddressV4, address6,
                                 config->Port, config->Workers ? config->Workers : 1);
        if (rc != 0) return rc;
        // Written back before the constructor copies the record, so the pool's own m_config
        // carries the id too.
        config->PoolID = newId;
        id = newId;
    } else if (config != nullptr) {
        config->PoolID = id;
    }
    auto* pool = new CIocpServer(config, id);
    pool->SetParentServer(this);
    // Appending at the tail keeps the chain in the order the pools were added.
    CIocpServer* tail = this;
    while (tail->m_nextPool != nullptr) tail = tail->m_nextPool;
    tail->m_nextPool = pool;
    if (out != nullptr) *out = pool;
    return 0;
}

// The stored row goes first: when the store refuses, the pool stays chained and alive. On success
// the object is deleted and the caller's pointer is dead.
int CIocpServer::DeleteServerPool(CIocpServer* pool) {
    int rc = dbdeleteserverpool(pool != nullptr ? pool->m_config.PoolID : 0);
    if (rc != 0) return rc;
    // The walk compares only successors, so the server it is called on is never unlinked or
    // deleted.
    for (CIocpServer* prev = this; prev->m_nextPool != nullptr; prev = prev->m_nextPool) {
        if (prev->m_nextPool != pool) continue;
        prev->m_nextPool = pool->m_nextPool;
        delete pool;
        return 0;
    }
    return RC_UNSUPPORTED_APPLICATION_TYPE;  // -3: not on the chain
}

BOOL CIocpServer::CheckServerValid(CIocpServer* server) {
    return server == this || IsServerPoolValid(server);
}

// Compares addresses without dereferencing the argument, so a pointer to a pool already deleted
// can be asked about.
BOOL CIocpServer::IsServerPoolValid(CIocpServer* server) {
    for (CIocpServer* p = m_nextPool; p != nullptr; p = p->m_nextPool)
        if (p == server) return TRUE;
    return FALSE;
}

BOOL CIocpServer::ServesPool(ULONG targetPoolId) const {
    // Ids 0 and 1 are interchangeable: server 1 serves a target of pool 0, whereas server 3 serves
    // pool 3 alone.
    const bool defaultServer = m_poolId == 0 || m_poolId == 1;
    if (defaultServer) return targetPoolId == 0 || targetPoolId == 1;
    return targetPoolId == m_poolId;
}

// --- start and stop ----------------------------------------------------------

ULONG CIocpServer::StartServer(ULONG loading) {
    if (m_started) return 0;
    static const QzPduPools hookPools = {&g_IscsiTargetServer.m_dataPool, &g_IscsiTargetServer.m_pduPool};
    QzInstallPduHooks(&hookPools);
    installProcessHooks();
    // Manual reset, so a signal raised before the wait below begins is not lost.
    m_startedEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_acceptThread = CreateThread(nullptr, 0, ServerThread2, this, 0, nullptr);
    if (m_acceptThread == nullptr) {
        // Read before CloseHandle, which could replace the thread's last error.
        m_lastError = static_cast<ULONG>(::GetLastError());
        CloseHandle(m_startedEvent);
        m_startedEvent = nullptr;
        return m_lastError;
    }
    // A timeout is only logged; m_listening decides whether the start succeeded.
    if (WaitForSingleObject(m_startedEvent, kStartWaitMs) != 0)
        SysLog("", kLogError, "StartServer: ServerThread did not signal within 60 s \xE2\x80\x94 port %d, forcing continue.",
               m_config.Port);
    if (m_listening.load()) {
        m_started = 1;
        // Only a start outside loading records AutoStart, so the stored choice is not rewritten
        // while loading.
        if (loading == 0) {
            m_config.AutoStart = 1;
            SaveServerConfig(m_poolId, &m_config);
        }
        return 0;
    }
    // The accept thread has ended after its failure.
    WaitForSingleObject(m_acceptThread, -1);
    CloseHandle(m_acceptThread);
    m_acceptThread = nullptr;
    CloseHandle(m_startedEvent);
    m_startedEvent = nullptr;
    return m_lastError;
}

ULONG CIocpServer::StopServer(ULONG save) {
    // Raised ahead of m_stopping, which follows a second later, leaving clients time to act on the
    // logout request.
    m_stopRequested.store(1);
    DisconnectAllClients();
    Sleep(1000);
    m_stopping.store(1);
    SetEvent(m_closeEvent);
    // Shutting the listening sockets down wakes the accept thread; they are
    // closed only once it has ended, so it never polls a closed descriptor
    // (whose number another open may already have taken).
    for (ULONG i = 0; i < m_listenCount && i < SERVER_MAX_LISTEN_SOCKETS; ++i)
        if (m_listenSockets[i] >= 0) ::shutdown(m_listenSockets[i], SHUT_RDWR);
    if (m_acceptThread != nullptr) {
        WaitForSingleObject(m_acceptThread, -1);
        CloseHandle(m_acceptThread);
        m_acceptThread = nullptr;
    }
    for (ULONG i = 0; i < m_listenCount && i < SERVER_MAX_LISTEN_SOCKETS; ++i) {
        if (m_listenSockets[i] < 0) continue;
        ::close(m_listenSockets[i]);
        m_listenSockets[i] = -1;
    }
    if (m_closeThread != nullptr) {
        // Signalled again because the earlier signal may already have been consumed by a wait.
        SetEvent(m_closeEvent);
        WaitForSingleObject(m_closeThread, -1);
        CloseHandle(m_closeThread);
        m_closeThread = nullptr;
    }
    CloseRemainingContexts();
    if (m_startedEvent != nullptr) {
        CloseHandle(m_startedEvent);
        m_startedEvent = nullptr;
    }
    // With save 0 the stored AutoStart stays as it was.
    if (save != 0) {
        m_started = 0;
        m_config.AutoStart = 0;
        SaveServerConfig(m_poolId, &m_config);
    }
    return 0;
}

// Asks every connected initiator of this server's targets to leave.
void CIocpServer::DisconnectAllClients() {
    for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t != nullptr;
         t = g_IscsiTargetServer.FindNextTarget(t)) {
        // The list holds the targets of all pools, so those of other servers are skipped.
        if (!ServesPool(t->GetTargetConfigPtr()->PoolID)) continue;
        // Clients leave on other threads meanwhile: they are read under the
        // target's link lock, and asked to leave once it is released.
        std::vector<std::pair<int, iscsi_session*>> leaving;
        {
            LinkSyncGuard hold(t);
            for (CISCSIClient* c = t->FindFirstClient(); c != nullptr; c = t->FindNextClient(c))
                leaving.emplace_back(c->GetSocket(), c->GetSession());
        }
        for (const auto& [socket, session] : leaving) SendDisconnect(socket, session);
    }
}

// --- configuration and errors ------------------------------------------------

void CIocpServer::GetServerConfig(_ISCSI_SERVER_CONFIG* out) {
    if (out != nullptr) memcpy(out, &m_config, sizeof *out);
}

int CIocpServer::SetServerConfig(const _ISCSI_SERVER_CONFIG* config, std::mutex* liveLock) {
    if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
    // The change is stored before it goes live, so a record the store
    // refuses leaves the running server as it was.
    _ISCSI_SERVER_CONFIG next = m_config;
    // Starting from the live record, fields not copied here keep their values, PoolID among them.
    next.AutoStart = config->AutoStart;
    next.Workers = config->Workers;
    next.Flags = config->Flags;
    next.IPFamily = config->IPFamily;
    memcpy(next.AddressV6, config->AddressV6, sizeof next.AddressV6);
    next.Port = config->Port;
    memcpy(next.PoolName, config->PoolName, sizeof next.PoolName);
    memcpy(next.Portal, config->Portal, sizeof next.Portal);
    memcpy(next.Portal6, config->Portal6, sizeof next.Portal6);
    memcpy(&next.RemoteControl, &config->RemoteControl, sizeof next.RemoteControl);
    int rc = SaveServerConfig(m_poolId, &next);
    if (rc != 0) {
        SysLog("", kLogWarning, "SetServerConfig: SaveServerConfig failed (id=%d, ret=0x%x), the configuration is unchanged.",
               m_poolId, rc);
        return rc;
    }
    // Without a liveLock this is an empty unique_lock that owns nothing, and the assignment runs
    // unlocked.
    std::unique_lock live = liveLock ? std::unique_lock(*liveLock) : std::unique_lock<std::mutex>();
    m_config = next;
    return 0;
}

void CIocpServer::SaveTargets(CIocpServer* server) {
    if (server != nullptr) SaveServerConfig(server->m_poolId, &server->m_config);
}

// Copies the whole text or nothing: "abc" needs a size of at least 4, and a smaller or null buffer
// gives -1.
int CIocpServer::GetErrorMessage(char* buffer, ULONG size) {
    size_t length = strnlen(m_errorMessage, sizeof m_errorMessage - 1);
    if (buffer == nullptr || length + 1 > size) return -1;
    memcpy(buffer, m_errorMessage, length + 1);
    return 0;
}

void CIocpServer::SetErrorMessage(const char* text) {
    memset(m_errorMessage, 0, sizeof m_errorMessage);
    // Copying at most 1023 bytes leaves the last zero from the memset as terminator; longer text
    // is cut, and null just clears the message.
    if (text != nullptr) strncpy(m_errorMessage, text, sizeof m_errorMessage - 1);
}

BOOL CIocpServer::IsHardSerialValid(UCHAR c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '1' && c <= '9');
}

// The caller must supply at least 8 readable bytes; there is no length or null check.
BOOL CIocpServer::SerialIsZero(const UCHAR* serial) {
    for (int i = 0; i < 8; ++i)
        if (serial[i] != 0) return FALSE;
    return TRUE;
}
