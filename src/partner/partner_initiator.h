// The service's own iSCSI initiator toward one target on a partner server:
// logon, a logon and receive thread that answers R2Ts, pings a silent
// partner and reconnects, a table of outstanding commands, and the command
// set partner servers exchange (block I/O, capacity, the vendor snapshot and
// synchronisation commands). The protocol work is the initiator library's.
#pragma once

#include "common/repeated_log.h"
#include "common/partner_records.h"
#include "common/pr_change.h"
#include "common/probe_records.h"
#include "common/snapshot_records.h"
#include "iscsi/session.h"
#include "platform/wintypes.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct iscsi_pdu_incore;

#pragma pack(push, 1)

// Where the current logon runs: the local socket address, then the
// partner's port and address (network order).
struct PARTNER_CONNECTION_PAIR {
    sockaddr_in Local;
    USHORT RemotePort;
    ULONG RemoteAddress;
};
static_assert(sizeof(PARTNER_CONNECTION_PAIR) == 22);
#pragma pack(pop)

inline constexpr ULONG PARTNER_PR_REGISTRATION_BYTES = 536;
inline constexpr ULONG PARTNER_PR_RESERVATION_BYTES = 540;
inline constexpr ULONG PARTNER_SNAPSHOT_PAYLOAD = 3104;
inline constexpr ULONG PARTNER_COMMAND_TIMEOUT_MS = 8000;
// A reconnect is tried at least this often while the partner is away.
inline constexpr ULONG PARTNER_RECONNECT_MS = 5000;

// Results besides 0 and the SCSI status byte.
enum : int {
    PARTNER_FAILED = -1,
    PARTNER_NO_BUFFER = -3,
    PARTNER_NOT_READY = -11,
    PARTNER_BAD_RESIDUAL = -103,
    PARTNER_OVERFLOW = -112,
    PARTNER_PENDING = 997,
};

typedef void (*PARTNER_STATUS_CALLBACK)(ULONG loggedOn, void* context);
// The end of a command sent with a completion callback: its result (0, the
// SCSI status, or a negative failure) and the bytes it moved. Called once,
// on the receive thread, or on the thread that fails or aborts the command.
typedef void (*PARTNER_COMMAND_DONE)(void* context, int result, ULONG transferred);

// One outstanding command, on the list from its sending until exactly one
// completion takes it off.
struct DATA_PACKET {
    DATA_PACKET* next;
    iscsi_pdu_incore* command;
    iscsi_pdu_incore* response;  // the PDU that carried the status; null without one
    void* dataIn;
    ULONG dataInLength;
    const void* dataOut;
    ULONG dataOutLength;
    ULONG bits;  // 0x40 data in, 0x20 data out
    HANDLE event;  // set when the command ended: the waiting caller's own, or the asynchronous caller's
    ULONG async;
    int status;
    ULONGLONG received;  // Data-In bytes taken so far
    int dataError;       // a Data-In that did not fit, or data without a buffer
    iscsi_rdma_cmd_desc registration;
    ULONG* transferred;
    ULONG* callerStatus;
    PARTNER_COMMAND_DONE done;  // set for a command sent with a callback (async, no event)
    void* doneContext;
    UCHAR sense[3];  // key, ASC, ASCQ of a CHECK CONDITION answer
};

class CISCSIInitiator {
public:
    CISCSIInitiator(PARTNER_STATUS_CALLBACK callback, void* context);
    ~CISCSIInitiator();
    CISCSIInitiator(const CISCSIInitiator&) = delete;
    CISCSIInitiator& operator=(const CISCSIInitiator&) = delete;

    // While one lives on a thread, the asynchronous commands that thread
    // gives this initiator are queued without being sent; they leave
    // together, in one send, when it ends. Synchronous commands still go
    // at once (their caller waits for the answer).
    class SendBatch {
    public:
        explicit SendBatch(CISCSIInitiator* initiator);
        ~SendBatch();
        SendBatch(const SendBatch&) = delete;
        SendBatch& operator=(const SendBatch&) = delete;
        // Whether a batch of this thread holds the initiator's sends.
        static bool Holds(const CISCSIInitiator* initiator);

    private:
        CISCSIInitiator* m_initiator;
        const SendBatch* m_outer;
    };

    // ---- session ----
    int Logon(ULONG localPortal, ULONG host, int port, const char* target, const char* user,
              const char* password, ULONG connectNow);
    int iSCSILogon(ULONG connectNow);
    void iSCSILogout();
    // The first half of Logout, which waits for nothing: the session
    // reconnects no more and its connection is cut (its commands fail).
    void BeginLogout();
    void Logout();
    void SetRdmaEnabled(ULONG on);
    // Added to the last byte of the session's ISID, so that several
    // sessions to one partner target are distinct I_T nexuses.
    void SetIsidQualifier(UCHAR qualifier) { m_isidQualifier = qualifier; }
    // The source identity (partner_source.h) each logon claims the partner
    // target with before anything else; 0 claims nothing.
    void SetClaimSource(uint64_t source) { m_claimSource = source; }
    // A failover partner's clock, shared by all its sessions (set before
    // the first logon), which note on it every read that brought bytes.
    // With it, a command whose time-out passes while the partner still
    // brings bytes waits on rather than cutting the session (up to
    // PARTNER_COMMAND_TIMEOUT_MS), until the clock says it is silent.
    void SetHeardClock(PartnerClock* clock) { m_heardClock = clock; }
    void SetStatus(ULONG loggedOn);
    void CloseConnection();
    void AbortOutstandingCommands(ULONG status);
    ULONG CompletePdu(iscsi_pdu_incore* response, ULONG status);
    iscsi_pdu_incore* FindPduByItt(ULONG itt);
    iscsi_pdu_incore* HandleTargetNopPdu(iscsi_session* session, iscsi_pdu_incore* nopIn);

    ULONG GetLoggedOn() const { return m_loggedOn.load(); }
    ULONG GetIsConnected() const { return m_loggedOn.load(); }
    iscsi_session* GetSession() { return &m_session; }
    const PARTNER_CONNECTION_PAIR* GetConnectionPair() const { return &m_connectionPair; }
    ULONGLONG GetLogicalAddress() const { return m_lastLba; }
    ULONG GetBlockSize() const { return m_blockLength.load(); }
    void GetHardSerial(UCHAR* out) const;
    const _INQUIRYDATA* GetInquiryData() const { return &m_inquiry; }
    int GetLastError() const { return m_lastError.load(); }

    // ---- commands ----
    // With sense (3 bytes), a CHECK CONDITION answer's key, ASC and ASCQ.
    int iScsiCommand(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength, void* dataIn, ULONG dataInLength,
                     ULONG* transferred, HANDLE event, ULONG* status, ULONG timeoutMs, UCHAR* sense = nullptr);
    // Sends the command and returns: PARTNER_PENDING when done will be called
    // (no time-out: the caller cuts the session of a partner that does not
    // answer); any other answer is the failure, and done is not called.
    // With hold, the command stays queued (up to kHeldSendBytes) until the
    // caller's FlushSends, so that several leave in one send.
    int iScsiCommandThen(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength, PARTNER_COMMAND_DONE done,
                         void* context, bool hold = false);
    int iScsiWrite16Then(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks, PARTNER_COMMAND_DONE done,
                         void* context, bool hold = false);
    static constexpr size_t kHeldSendBytes = 256 * 1024;
    // Sends what is queued unless another thread is at it; 0 or the send's
    // error (the connection is then cut, and its reader fails what is out).
    int FlushSends();
    int iScsiRead16(ULONG lun, void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred,
                    HANDLE event = nullptr, ULONG* status = nullptr, ULONG timeoutMs = PARTNER_COMMAND_TIMEOUT_MS);
    int iScsiWrite16(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred,
                     HANDLE event = nullptr, ULONG* status = nullptr, ULONG timeoutMs = PARTNER_COMMAND_TIMEOUT_MS);
    int iSCSIInquiry(ULONG lun, _INQUIRYDATA* out, ULONG timeoutMs = PARTNER_COMMAND_TIMEOUT_MS);
    int iScsiReadCaps(ULONG lun, ULONG* lastLba, ULONG* blockLength);
    int iScsiReadCaps16(ULONG lun, ULONGLONG* lastLba, ULONG* blockLength);
    int iScsiVerify16(ULONG lun, void* digest20, ULONGLONG lba, ULONG blocks, ULONG* transferred);
    int iScsiSyncCheckState(ULONG lun, int* state);
    int iScsiSyncDeviceParam(ULONG lun, const _SCSI_CDB_SYNC_DEVICE_PARAM* block);
    int iScsiSyncPRKey(ULONG lun, const _SCSI_SYNC_PR_KEY* block, ULONG length = 0);
    int iScsiSyncPRKeyRequest(ULONG lun, void* buffer, ULONG* length, ULONG timeoutMs = PARTNER_COMMAND_TIMEOUT_MS);
    int iScsiWriteBackCommand(ULONG lun, int code, const char* text, ULONG value);
    // One reservation change (0xF6), waiting as long as a host write on a
    // slow partner: 0, the partner's SCSI status (sense filled with a CHECK
    // CONDITION), or a negative failure of the session.
    int iScsiPrChange(ULONG lun, const _SCSI_PR_CHANGE* change, UCHAR sense[3]);
    int iScsiWriteClient16(ULONG lun, ULONG tag, const void* data, ULONGLONG lba, ULONG blocks, ULONG* transferred);
    int ScsiCmd(UCHAR opcode, ULONGLONG handle, const void* dataOut, ULONG outLength, void* dataIn, ULONG inLength,
                ULONG* transferred, UCHAR flag);

    // Snapshots of the partner's medium.
    int CreateSnapshot(ULONGLONG parent, const char* name, const char* description, ULONG flag);
    int GetSnapshotCount(ULONG* out);
    int GetSnapshot(ULONGLONG handle, _SNAPSHOT_INFO* out);
    int SetSnapshotInfo(ULONGLONG handle, const _SNAPSHOT_INFO* info);
    int GetSnapshots(ULONGLONG handle, _SNAPSHOT_INFO* out, ULONG* length);
    int GetCurrentSnapshot(ULONGLONG* out);
    int SetCurrentSnapshot(ULONGLONG handle);
    int CommitSnapshot(const char* text);
    int RevertToSnapshot();
    int DeleteSnapshot(ULONGLONG handle);
    int SnapshotCanBeDeleted(ULONGLONG handle, ULONG* out);

    // Retrying forms: three tries, then the connection is dropped.
    int iscsi_scsi_read16(ULONG lun, void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred);
    int iscsi_scsi_write16(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred,
                           void* failureCallback = nullptr, void* failureContext = nullptr);
    int iscsi_scsi_inquiry(ULONG lun, _INQUIRYDATA* out);
    int iscsi_scsi_read_caps(ULONG lun, ULONG* lastLba, ULONG* blockLength);
    int iscsi_scsi_read_caps16(ULONG lun, ULONGLONG* lastLba, ULONG* blockLength);
    int iscsi_scsi_verify16(ULONG lun, void* digest20, ULONGLONG lba, ULONG blocks, ULONG* transferred);
    int iscsi_scsi_sync_device_param(ULONG lun, const _SCSI_CDB_SYNC_DEVICE_PARAM* block);
    // length 0: what the block's counts say; more carries what follows them.
    int iscsi_scsi_sync_pr_key(ULONG lun, const _SCSI_SYNC_PR_KEY* block, ULONG length = 0);
    int iscsi_scsi_sync_pr_key_request(ULONG lun, void* buffer, ULONG* length);

private:
    static DWORD LogonThreadProc(LPVOID self);
    void LogonThread();
    void ReceiveLoop();
    int LogonNow();
    struct Settings {
        ULONG localPortal, host;
        USHORT port;
        CHAR target[260], user[260], password[260];
    };
    int LoginAndProbe(const Settings& settings);
    void TakeReject(const iscsi_pdu_incore* reject);
    void PublishConnection(iscsi_conn* conn);
    int WaitForThreadLogon();
    void StartThreadLocked();
    void TeardownSessionLocked();
    void CloseSession();
    void DropConnection();
    void DrainOutstanding(int status);
    void TakeDataIn(const iscsi_pdu_incore* pdu);
    int AnswerR2T(const iscsi_pdu_incore* r2t);
    void FinishPacket(DATA_PACKET* packet);
    DATA_PACKET* UnlinkByItt(ULONG itt);
    DATA_PACKET* UnlinkOldest();
    bool Unlink(DATA_PACKET* packet);
    int SendCommandLocked(DATA_PACKET* packet, const UCHAR* cdb);
    // Builds, lists and sends a command; the packet on success (the caller's
    // to wait on when neither event nor done is given), else null and *rc.
    DATA_PACKET* StartCommand(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength, void* dataIn,
                              ULONG dataInLength, ULONG* transferred, HANDLE event, ULONG* status,
                              PARTNER_COMMAND_DONE done, void* doneContext, bool hold, int* rc);
    // PDUs are queued in wire order under the lock and sent by FlushSends
    // without it: a thread that queues while another sends leaves its PDUs
    // to that one, so the commands of concurrent callers share one send.
    int QueuePduLocked(const iscsi_pdu_incore* chain);
    // Before the session goes: no send is under way, nothing stays queued.
    void WaitForSenderLocked();
    int SyncSimple(UCHAR opcode, ULONG lun, const void* out, ULONG outLength, void* in, ULONG inLength,
                   ULONG* transferred);
    void Notify(ULONG loggedOn);
    bool Stopping() const { return m_logoffGate.load() != 0 || m_closing.load() != 0; }

    PARTNER_STATUS_CALLBACK m_callback;
    void* m_context;
    iscsi_session m_session;
    std::atomic<ULONG> m_loggedOn{0};
    // Guards the session, the partner's address, the outbox and the
    // outstanding commands; the innermost of the service's object locks
    // (m_logonMutex comes before it, only m_connLock and the logs' after it).
    // Let go for a logon exchange and around each send.
    CRITICAL_SECTION m_lock;
    HANDLE m_wakeEvent;          // auto-reset: the logon thread tries again now, or ends
    HANDLE m_disconnectedEvent;  // manual-reset: set while not logged on; command waits end on it
    HANDLE m_logonThread = nullptr;
    std::atomic<uint64_t> m_logonThreadId{0};
    std::atomic<ULONG> m_logoffGate{1};
    std::atomic<ULONG> m_closing{0};
    DATA_PACKET* m_outstanding = nullptr;  // oldest first
    // The last packet's link (the head while none is out): a command is
    // listed without a walk past all the others under the lock.
    DATA_PACKET** m_outstandingEnd = &m_outstanding;
    // Bytes a PDU is written into are not zeroed first: each write's data
    // is copied into the outbox once, under m_lock, and nothing more.
    template <class T>
    struct UninitialisedAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UninitialisedAllocator<U>;
        };
        template <class U>
        void construct(U* at) noexcept
        {
            ::new (static_cast<void*>(at)) U;
        }
        template <class U, class... Args>
        void construct(U* at, Args&&... args)
        {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    };
    using Bytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;
    Bytes m_outbox;      // queued PDUs, under m_lock
    Bytes m_sendBuffer;  // the bytes being sent, the sender's own
    bool m_sending = false;                // under m_lock
    UCHAR m_isidQualifier = 0;
    std::atomic<uint64_t> m_claimSource{0};
    PartnerClock* m_heardClock = nullptr;  // SetHeardClock's; the receive thread stores it
    ULONGLONG m_lastLba = 0;
    std::atomic<ULONG> m_blockLength{0};  // read by writers while the logon thread logs on again
    _INQUIRYDATA m_inquiry{};
    UCHAR m_hardSerial[8] = {};
    ULONG m_localPortal = 0;
    ULONG m_host = 0;
    USHORT m_port = 0;
    CHAR m_targetName[260] = {};
    // Failures that repeat while the partner stays away are logged with a count.
    CRepeatedLog m_repeats;
    CHAR m_userName[260] = {};
    CHAR m_password[260] = {};
    ULONG m_rdmaEnabled = 1;
    ULONG m_rdmaEstablished = 0;
    ULONG m_tcpFallback = 0;
    PARTNER_CONNECTION_PAIR m_connectionPair{};
    std::atomic<int> m_lastError{0};
    // One logon attempt at a time, whichever thread makes it; taken before m_lock.
    std::mutex m_logonMutex;
    // The connection being logged in or in use, for the threads that must
    // cut it while its owner is blocked on it; cleared before it is freed.
    // Guards m_activeConn; taken under m_lock too, nothing under it.
    std::mutex m_connLock;
    iscsi_conn* m_activeConn = nullptr;
};
