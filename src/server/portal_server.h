// One listening iSCSI portal server: its targets, super targets and static
// clients (kept only by the default server), its listening sockets and
// connection contexts and its PDU dispatcher. A connection's login is its
// own class (LoginSession, login_session.h).
#pragma once

#include "common/records.h"
#include "common/result_codes.h"
#include "iscsi/pdu.h"
#include "iscsi/pools.h"
#include "iscsi/session.h"
#include "platform/linklist.h"
#include "platform/listentry.h"
#include "platform/threadcs.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "server/login_limits.h"
#include "targets/target_server_impl.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <netinet/in.h>

class CISCSITarget;
class CISCSITargetEx;
class CISCSIClient;
class CIocpServer;
struct _PER_IO_CONTEXT;

// Lists of a server (only the default server's are filled).
enum : int {
    SERVER_LIST_TARGETS = 0,
    SERVER_LIST_TARGET_EXS = 1,
    SERVER_LIST_STATIC_CLIENTS = 2,
};

inline constexpr int SERVER_MAX_LISTEN_SOCKETS = 1025;
inline constexpr size_t SERVER_ERROR_MESSAGE_SIZE = 1024;
// Halves of a receive thread's buffer: one PDU in, one serialised response out.
inline constexpr size_t SERVER_RECV_AREA = 0x200400;
inline constexpr size_t SERVER_SEND_AREA = 0x200400;
// The largest data segment the receive area can take (header, AHS room and
// digests fit around it).
inline constexpr uint32_t SERVER_MAX_DATA_SEGMENT = 0x200380;
// Room for the words of why a login was refused (names in them included).
inline constexpr size_t SERVER_LOGIN_REFUSAL_TEXT = 1024;
// Writes waiting for Data-Out that one connection can have aborted at once.
inline constexpr uint32_t SERVER_MAX_ABORTED_WRITES = 32;
// Keep-alive: first probe after this idle time, then every 5 s, 3 probes.
inline constexpr int SERVER_KEEPALIVE_IDLE_S = 60;
inline constexpr int SERVER_KEEPALIVE_INTERVAL_S = 5;
inline constexpr int SERVER_KEEPALIVE_COUNT = 3;

// The context of one accepted TCP connection.
struct _PER_SOCKET_CONTEXT {
    int Socket;                 // shut down at close, closed when the context is freed
    ULONG PeerAddress;          // network order; meaningful for an IPv4 peer
    _PER_IO_CONTEXT* IoContext;
    _PER_SOCKET_CONTEXT* Next;  // the server's context list, in accept order
    iscsi_session* Session;
    iscsi_conn Conn;            // the session's connection
    // The connection's send queue. Responses are appended in StatSN order
    // under SendLock; the thread that finds no sender at work becomes the
    // sender and writes everything queued, with gathered sends and outside
    // the lock, while other threads append and go on with their commands.
    // Taken and let go only by LockSendQueue and UnlockSendQueue; any lock
    // of a thread that answers may be held (InlineLock, m_disconnectLock),
    // nothing is taken under it.
    CRITICAL_SECTION SendLock;
    // Held by the receive thread while it runs a command itself, and by the
    // close while it tears the connection down.
    CRITICAL_SECTION InlineLock;
    iscsi_pdu_incore* SendHead;  // queued, not yet taken by the sender
    iscsi_pdu_incore* SendTail;
    int SendFlags;               // the digests of everything queued
    bool SendActive;             // a thread is writing
    size_t SendQueuedBytes;      // of everything queued, headers and data
    bool SendFailed;             // a write failed: later responses are dropped
    // The receive thread while it holds the connection's answers back for
    // the PDUs it has read ahead (one gathered send carries them); no
    // thread otherwise. Written by that thread only.
    std::atomic<std::thread::id> AnswersHeldBy;
    // Logged in under the partner initiator's name: a source server's
    // replication session, whose answers leave in short runs (its source
    // answers its hosts from them).
    std::atomic<bool> PartnerSession;
    // When the last bytes arrived and when the login completed
    // (MonotonicMs): a partner session from before its partner fell silent,
    // quiet since, is ended (QueuePartnerSessionClose).
    std::atomic<int64_t> LastArrivalMs;
    std::atomic<int64_t> LoginMs;
    HANDLE ReleaseEvent;        // signalled when the I/O context is released
    std::atomic<LONG> RefCount; // the list's, the receive thread's, each queued command's, each close request's
    std::atomic<ULONG> Closing; // 0 -> 1 once; only the setter queues a close
    CIocpServer* Server;        // the server that accepted the connection
    // A SendTargets answer longer than the initiator takes in one PDU, sent
    // in parts (receive thread only).
    uint8_t* PendingText;
    uint32_t PendingLength;
    uint32_t PendingOffset;
    uint32_t PendingTag;
    // Writes aborted while they waited for Data-Out: their data is dropped
    // on arrival (receive thread only).
    uint32_t AbortedItts[SERVER_MAX_ABORTED_WRITES];
    uint32_t AbortedCount;
    // The connection's place among those not yet logged in (0: logged in,
    // or left), and a discovery session's among discovery sessions; each
    // given back once, by whoever swaps it to 0.
    uint64_t LoginTicket;
    uint64_t DiscoveryTicket;
    // The peer's address as text, the key of its places.
    char PeerText[INET6_ADDRSTRLEN];
    // Why the login step that refused the connection refused it, in words,
    // for the security record (receive thread only; empty when none said).
    char LoginRefusal[SERVER_LOGIN_REFUSAL_TEXT];
};

// The receive context of a connection, carried along with queued commands.
struct _PER_IO_CONTEXT {
    _PER_SOCKET_CONTEXT* Owner;
    ULONG Released;  // 1 at allocation, 0 while the receive thread owns it, 1 once released
    _PER_IO_CONTEXT* Next;
};

// What a receive thread has read from its connection and not yet parsed:
// one recv takes whatever has arrived, often several PDUs.
struct ReceiveWindow {
    uint8_t* data;
    size_t capacity;
    size_t start;  // the first byte not yet parsed
    size_t end;    // one past the last byte read
    size_t pdusSinceWait;  // PDUs parsed since the last recv that had to wait
    size_t singleReads;    // waits in a row after which one PDU came
    size_t Buffered() const { return end - start; }
};

// One queued close of a connection.
struct _CLOSE_REQUEST {
    _PER_SOCKET_CONTEXT* Context;  // holds one context reference
    ULONG Graceful;
    LIST_ENTRY Link;
};

class CIocpServer : public CLinkParent, public ITargetServerImpl {
public:
    CIocpServer(_ISCSI_SERVER_CONFIG* config, ULONG poolId);
    ~CIocpServer() override;
    CIocpServer(const CIocpServer&) = delete;
    CIocpServer& operator=(const CIocpServer&) = delete;

    // Pool chain (called on the default server).
    int AddServerPool(CIocpServer** out, _ISCSI_SERVER_CONFIG* config, ULONG useGivenId, ULONG id);
    int DeleteServerPool(CIocpServer* pool);
    CIocpServer* GetNextServer() { return m_nextPool; }
    BOOL CheckServerValid(CIocpServer* server);
    BOOL IsServerPoolValid(CIocpServer* server);
    void SetParentServer(CIocpServer* server) { m_parent = server; }
    ULONG GetPoolId() const { return m_poolId; }
    // 1 when a target of that PoolID is served by this server (0 and 1 are
    // both the default pool).
    BOOL ServesPool(ULONG targetPoolId) const;

    // Start and stop.
    ULONG StartServer(ULONG loading);
    ULONG StopServer(ULONG save);
    BOOL GetServerStarted() const { return m_acceptThread != nullptr; }
    ULONG IsServerStopping() const { return m_stopping.load(); }
    ULONG IsStopRequested() const { return m_stopRequested.load(); }

    // Loading at start-up.
    void LoadAll();
    int LoadTargets();
    int LoadTargetExs();
    int LoadFilters();

    // Targets and super targets.
    CISCSITarget* AddTarget(_ISCSI_TARGET* config, ULONG loading);
    CISCSITargetEx* AddTargetEx(_ISCSI_TARGET_EX* config, ULONG loading);
    ULONG DeleteTarget(CISCSITarget* target);
    ULONG DeleteTargetEx(CISCSITargetEx* target);
    void DeleteAllTargets();
    // Whether a listed target other than self (an enabled one only, when
    // enabledOnly) has one of the record's files; its name and the file as
    // the record spells it through the out arguments.
    bool FindTargetSharingFile(const _ISCSI_TARGET& record, const CISCSITarget* self, bool enabledOnly,
                               std::string* holder, std::string* file);
    CISCSITarget* FindFirstTarget();
    CISCSITarget* FindNextTarget(CISCSITarget* target);
    CISCSITargetEx* FindFirstTargetEx();
    CISCSITargetEx* FindNextTargetEx(CISCSITargetEx* target);
    BOOL IsTargetValid(CISCSITarget* target);
    BOOL IsTargetValidEx(CISCSITargetEx* target);
    CISCSITarget* FindTargetByHandle(uint64_t handle);
    CISCSITargetEx* FindTargetExByHandle(uint64_t handle);
    CISCSITarget* FindTargetByName(const char* name);
    CISCSITargetEx* FindTargetExByName(const char* name);
    ULONG GetEnabledTargetCount();

    // Server-wide static clients (IP filters).
    int AddStaticClient(_CLIENTCONFIG* config, ULONG save, CISCSIClient** out);
    int DeleteStaticClient(CISCSIClient* client);
    int SetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* config);
    int GetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* out);
    CISCSIClient* FindFirstStaticClient();
    CISCSIClient* FindNextStaticClient(CISCSIClient* client);
    BOOL IsStaticClientValid(CISCSIClient* client);

    // Configuration and errors.
    void GetServerConfig(_ISCSI_SERVER_CONFIG* out);
    // Stores the record, then takes it live; the store's code, nothing changed on failure.
    // liveLock, when given, is held only while the stored record goes live, so
    // readers of the live record never wait for the store.
    int SetServerConfig(const _ISCSI_SERVER_CONFIG* config, std::mutex* liveLock = nullptr);
    void SaveTargets(CIocpServer* server);
    ULONG GetLastError() const { return m_lastError; }
    // Whether the accept thread listens on the configured port.
    bool IsListening() const { return m_listening.load() != 0; }
    int GetErrorMessage(char* buffer, ULONG size);
    void SetErrorMessage(const char* text);

    static BOOL IsHardSerialValid(UCHAR c);
    static BOOL SerialIsZero(const UCHAR* serial);

    // Portals this server announces for a target (NULL: the server's own).
    void GetTargetPortal(CISCSITarget* target, _ISCSI_TARGET_PORTAL* out, ULONG* count);
    void GetTargetPortal6(CISCSITarget* target, _ISCSI_TARGET_PORTAL6* out, ULONG* count);
    void GetTargetExPortal(CISCSITargetEx* target, _ISCSI_TARGET_PORTAL* out, ULONG* count);
    void GetTargetExPortal6(CISCSITargetEx* target, _ISCSI_TARGET_PORTAL6* out, ULONG* count);

    // Sockets, connections and threads.
    BOOL CreateListenSocket();
    static DWORD ServerThread2(LPVOID server);
    static DWORD WorkerThread2(LPVOID ioContext);
    static DWORD CloseClientThread(LPVOID server);
    _PER_SOCKET_CONTEXT* CtxtAllocate(int socket, ULONG operation);
    // Reference counting of a context: the count before the increment; the
    // last drop frees the context (and its session when unreferenced).
    static LONG ContextAddRef(_PER_SOCKET_CONTEXT* ctx);
    static void ContextRelease(_PER_SOCKET_CONTEXT* ctx);
    static void CtxtFreeInternal(_PER_SOCKET_CONTEXT* ctx);
    static BOOL ReleaseIoContext(_PER_IO_CONTEXT* io);
    void CloseClientInternal(_PER_SOCKET_CONTEXT* ctx, ULONG graceful);
    _PER_SOCKET_CONTEXT* AcquireSessionContext(iscsi_session* session, CIocpServer** owner);
    void SendAsyncEvent(_PER_SOCKET_CONTEXT* ctx, iscsi_session* session, uint8_t event, uint16_t parameter2,
                        uint16_t parameter3);
    // The body of CloseClientInternal; true when it unlinked the context.
    bool TearDownConnection(_PER_SOCKET_CONTEXT* ctx, ULONG graceful);

    // ITargetServerImpl: what the targets' threads use. Contexts arrive as
    // void* (_PER_SOCKET_CONTEXT* / _PER_IO_CONTEXT*).
    QzPduInfoPool* GetPduInfoPool() override { return &m_pduInfoPool; }
    CThreadCriticalSection* GetContextLock() override { return &m_rwLock; }
    BOOL IsContextValid(void* socketContext) override;
    BOOL EnterInlineCommand(void* socketContext) override;
    void LeaveInlineCommand(void* socketContext) override;
    void CtxtAddRef(void* socketContext) override;
    void CtxtFree(void* socketContext) override;
    iscsi_session* GetContextSession(void* socketContext) override;
    void UnlockIoContext(void* ioContext) override;
    // Sends a whole response chain under the connection's send lock and frees
    // it. 0 when nothing was sent (the caller then releases the I/O context).
    int SendPdu2(iscsi_pdu_incore* chain, void* socketContext, void* ioContext) override;
    // Sends what another thread held for the connection (idle_work's
    // answer holding) together.
    static void SendHeldForeignAnswers(_PER_SOCKET_CONTEXT* ctx);
    BOOL SendDataNow(iscsi_pdu_incore* chain, void* socketContext) override;
    iscsi_pdu_incore* iscsi_handle_nop_pdu(iscsi_pdu_incore* pdu, iscsi_session* session) override;
    // Queues the close of every connection of the target or super target
    // (both null: of all); 0 when at least one was queued, else -1.
    int QueueTargetClientClose(CISCSITarget* target, CISCSITargetEx* superTarget) override;
    int QueuePartnerSessionClose(CISCSITarget* target, uint32_t quietMs, uint32_t olderThanMs) override;
    // Queues the close of every logged-in connection not yet closing that
    // matches; how many.
    int QueueCloseWhere(const std::function<bool(const _PER_SOCKET_CONTEXT*)>& matches);
    _ISCSI_SERVER_CONFIG* GetServerConfigPtr() override { return &m_config; }
    CISCSITarget* AcquireTargetByName(const char* name) override;
    void ReleaseTarget(CISCSITarget* target) override;
    static int SetSocketKeepAlive(int socket, ULONG time);
    ULONG GetConnectionCount();

    // PDU dispatch.
    iscsi_pdu_incore* HandlePdu(iscsi_pdu_incore* pdu, iscsi_session* session, ULONG recall,
                                _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    iscsi_pdu_incore* iscsi_handle_task_pdu(iscsi_pdu_incore* pdu, iscsi_session* session,
                                            _PER_SOCKET_CONTEXT* ctx = nullptr);
    iscsi_pdu_incore* iscsi_handle_textcmd_pdu(iscsi_pdu_incore* pdu, iscsi_session* session);
    iscsi_pdu_incore* iscsi_handle_logout_pdu(iscsi_pdu_incore* pdu, iscsi_session* session);
    // noLuns: the target has no unit at all, so REPORT LUNS lists none.
    iscsi_pdu_incore* iscsi_handle_scsi_pdu_out_of_lun(iscsi_pdu_incore* pdu, iscsi_session* session,
                                                       bool noLuns = false);
    int SendDisconnect(int socket, iscsi_session* session);
    // Asks the session's initiator to log out and waits for it; when it has
    // not within the time the request gives it, drops the connection. 0
    // when it logged out (or was gone), RC_CONNECTION_DROPPED when dropped.
    int LogOutClient(iscsi_session* session, const char* targetName);
    // The time a logout request gives the initiator, in seconds.
    static constexpr uint16_t kLogoutRequestSeconds = 5;

    // What a connection's login (LoginSession) uses of its server: the lock
    // of a CHAP response's pacing turn, and when a connection's login times out
    // (CLOCK_MONOTONIC ms; 0 when the ticket is no longer held).
    CRITICAL_SECTION* GetLoginLock() { return &m_loginLock; }
    int64_t LoginDeadlineMs(uint64_t ticket) { return m_logins.DeadlineMs(ticket); }
    int64_t LoginTimeoutMs() { return m_logins.Limits().timeoutMs; }

    // The trace of a session's virtual-write stores.
    static const char* GetTargetLogName(CISCSITarget* target, ULONG isSuperTarget);
    static void LogVirtualWriteSessions(const char* stage, CISCSITarget* target, ULONG isSuperTarget,
                                        iscsi_session* session);


private:
    void DisconnectAllClients();
    void CloseRemainingContexts();
    void DrainCloseQueue();
    PLIST_ENTRY TakeCloseRequest();
    // Lets go of the volume a login locked, once the target has no client left.
    void UnlockVolumeIfLast(iscsi_session* session, CISCSITarget* target);
    void AppendContext(_PER_SOCKET_CONTEXT* ctx);
    BOOL UnlinkContext(_PER_SOCKET_CONTEXT* ctx);
    void QueueClose(_PER_SOCKET_CONTEXT* ctx);
    // Ends the SPC-2 reservation of a session whose I_T nexus ends now
    // (logout, or the connection lost).
    static void ReleaseNexusReservation(iscsi_session* session);
    void ServeAcceptedSocket(int socket, uint64_t loginTicket, const char* peer);
    // Gives the connection's login ticket back (it logged in, or ends).
    void LeaveLoginPhase(_PER_SOCKET_CONTEXT* ctx);
    // Gives both tickets back (the connection ends).
    void LeaveAdmissions(_PER_SOCKET_CONTEXT* ctx);
    // A place among discovery sessions for a connection that just logged in
    // as one; false when the caps refuse it.
    bool AdmitDiscovery(_PER_SOCKET_CONTEXT* ctx);
    // Logs a cap reached and closes the connection that gave its place up.
    void HandleAdmission(const Admission& admission, const char* peer, bool discovery);
    // Queues the close of connections not logged in past their deadline and
    // of discovery sessions idle past theirs.
    void CloseExpiredLogins();
    // Whether an accepted descriptor leaves the process too few to spare;
    // logs the first refusal of a run of them.
    bool DescriptorsNearlyExhausted(int socket);
    // accept4 failed: a descriptor limit is dealt with without spinning.
    void AcceptFailed(int listenSocket, int error);
    void AcceptLoop();
    void CloseLoop();
    void ReceiveLoop(_PER_SOCKET_CONTEXT* ctx);
    // Queues a response chain of the receive thread (taking it over) with
    // its StatSN; with waitSent, returns once the queue has been written.
    BOOL SendResponseChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, const iscsi_pdu_incore* request,
                           int flags, bool wasLoggedIn, bool waitSent = false);
    int RemoveConnectionClients(_PER_SOCKET_CONTEXT* ctx);
    BOOL AcceptCmdSn(iscsi_session* session, const iscsi_pdu_incore* pdu);
    iscsi_pdu_incore* HandleScsiCommand(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* target,
                                        ULONG recall, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    iscsi_pdu_incore* HandleDataOut(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* target,
                                    ULONG recall, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    iscsi_pdu_incore* QueueOnTarget(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* target,
                                    ULONG recall, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    iscsi_pdu_incore* HandleTextRequest(iscsi_pdu_incore* pdu, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx);
    iscsi_pdu_incore* NextTextPart(iscsi_pdu_incore* pdu, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx);
    static void ClearPendingText(_PER_SOCKET_CONTEXT* ctx);
    bool ReceiveOne(_PER_SOCKET_CONTEXT* ctx, ReceiveWindow* window);
    // Reads until the window holds `need` bytes; held answers go out first.
    static bool FillWindow(_PER_SOCKET_CONTEXT* ctx, ReceiveWindow* window, size_t need);
    // Sends what the receive thread held back (before it waits for more).
    static void SendHeldAnswers(_PER_SOCKET_CONTEXT* ctx);
    // Whether the receive thread has more of its connection to serve: read
    // ahead, or waiting in the socket.
    static bool MoreToRead(_PER_SOCKET_CONTEXT* ctx);
    static bool WriteChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, int flags);
    // The send queue is taken and let go by one pair. LockSendQueue takes
    // SendLock once the queue holds nothing of another digest setting
    // (kAnyDigests: at once); QueueLocked appends a chain; UnlockSendQueue
    // writes the queue when no other thread does and the mode does not hold
    // it back, and lets go of SendLock (also around each write). False when
    // a write of the connection failed.
    enum class SendMode {
        kMayHold,  // held for this thread's batch of answers (its read-ahead, a partner's receive thread)
        kNow,      // another thread's held batch: written now
        kWait,     // written before the return, never held
        kLetGo,    // nothing written: the lock is only let go
    };
    static constexpr int kAnyDigests = -1;
    static void LockSendQueue(_PER_SOCKET_CONTEXT* ctx, int flags);
    static void QueueLocked(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, int flags);
    static bool UnlockSendQueue(_PER_SOCKET_CONTEXT* ctx, SendMode mode);
    // Whether this thread holds the connection's answers back (its receive
    // thread, while it parses what it has read ahead).
    static bool HoldsAnswersOf(const _PER_SOCKET_CONTEXT* ctx);
    static void HoldAnswersOf(_PER_SOCKET_CONTEXT* ctx, bool hold);
    UCHAR RunTaskFunction(iscsi_pdu_incore* pdu, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx);
    static bool IsAbortedWrite(_PER_SOCKET_CONTEXT* ctx, uint32_t itt, bool forget);
    // Hands a Login PDU to the connection's login (LoginSession).
    iscsi_pdu_incore* HandleLoginPdu(iscsi_pdu_incore* request, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx);

    ULONG m_poolId;
    std::atomic<ULONG> m_stopping{0};
    std::atomic<ULONG> m_stopRequested{0};
    ULONG m_workerCount = 0;
    ULONG m_listenCount = 0;
    int m_listenSockets[SERVER_MAX_LISTEN_SOCKETS];
    // Guards m_contexts, the list of connection contexts; nothing is taken under it.
    CRITICAL_SECTION m_contextLock;
    // Guards a CHAP response's pacing turn: its reservation, its check and the
    // count of its outcome, as one step. Taken with no other lock held; only
    // the pacing's, the admitted list's and the logs' locks are taken under it.
    CRITICAL_SECTION m_loginLock;
    // One asynchronous message at a time; taken before a connection's SendLock.
    CRITICAL_SECTION m_disconnectLock;
    HANDLE m_acceptThread = nullptr;
    HANDLE m_closeThread = nullptr;
    _ISCSI_SERVER_CONFIG m_config;
    ULONG m_lastError = 0;
    HANDLE m_startedEvent = nullptr;
    std::atomic<ULONG> m_listening{0};
    ULONG m_started = 0;
    char m_errorMessage[SERVER_ERROR_MESSAGE_SIZE];
    _PER_SOCKET_CONTEXT* m_contexts = nullptr;
    LIST_ENTRY m_closeQueue;
    HANDLE m_closeEvent = nullptr;
    CIocpServer* m_nextPool = nullptr;
    CIocpServer* m_parent = nullptr;
    QzDataPool m_dataPool;
    QzPduPool m_pduPool;
    QzPduInfoPool m_pduInfoPool;
    QzTlsThreadBuf m_threadBuf;
    // The connection contexts' reader/writer lock: a target thread holds its
    // reader side while it runs and answers a command of a connection, the
    // close thread the writer side while it tears one down; taken before the
    // locks either takes (a target's, a connection's, the unit's).
    CThreadCriticalSection m_rwLock;
    CConnectionAdmission m_logins;
    CConnectionAdmission m_discoveries;
    // A descriptor held in reserve: given up to accept and close a
    // connection when the process has none left.
    int m_reserveFd = -1;
    bool m_descriptorsReported = false;
    // Sockets of connections held (counted from their context's allocation
    // to its free), and the process's other descriptors as last counted:
    // the lowest free descriptor alone says nothing once low ones are freed.
    std::atomic<long> m_connectionSockets{0};
    long m_otherDescriptors = 0;
    int64_t m_othersCountedMs = -1;
};

// The default server (pool 0), built before main runs.
extern CIocpServer g_IscsiTargetServer;

// Destroys a session's virtual-write snapshot; null is ignored.
void SnapshotFree(void* snapshot);

// The snapshot store that keeps a virtual-write client's writes. Installed by
// the store layer; while unset, virtual-write logins are served read-only.
struct SnapshotStoreHooks {
    // 0 with *snapshot set, else an error code.
    int (*create)(void* unit, LONGLONG deviceSize, const char* filePrefix, ULONG blockSize, BOOL modeFlag,
                  LONGLONG quota, void** snapshot);
    void (*destroy)(void* snapshot);
};
void SetSnapshotStoreHooks(const SnapshotStoreHooks* hooks);
// Installs the built-in store (CSnapshot) for virtual-write clients, once.
void InstallVirtualWriteStore();
