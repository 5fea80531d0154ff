// The partner initiator's session: logon with the probe of the partner's
// LUN 0, the logon and receive thread (the only reader of the connection),
// the outstanding-command table and its completions.
#include "partner/partner_initiator.h"

#include "common/idle_work.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator.h"
#include "iscsi/initiator_internal.h"
#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/pdu.h"
#include "iscsi/transport.h"
#include "platform/inetaddr.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "scsi/unit_seams.h"
#include "partner/partner_claim_command.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using initiator_detail::PduPtr;

namespace {

constexpr uint32_t kReservedTag = 0xFFFFFFFFu;
constexpr uint8_t kFinal = bhs::kFinal;
constexpr int kReadCapsTries = 3;
// A caller that asks for a logon while the thread owns the connection
// waits this long for the thread's attempt (connect and login time-outs).
constexpr int kThreadLogonWaitMs = 30000;
constexpr int kThreadLogonPollMs = 50;

struct AddressText {
    char text[32];
    explicit AddressText(ULONG address) {
        if (address == 0) {
            snprintf(text, sizeof text, "0.0.0.0");
        } else if (netaddr::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
            snprintf(text, sizeof text, "0x%08x", address);
        }
    }
};

void copyField(CHAR* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

// The local address the kernel would use toward the partner.
ULONG routeLocalAddress(ULONG host, USHORT port) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port != 0 ? port : 3260);
    to.sin_addr.s_addr = host;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ULONG address = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        address = local.sin_addr.s_addr;
    ::close(s);
    return address;
}

}  // namespace

CISCSIInitiator::CISCSIInitiator(PARTNER_STATUS_CALLBACK callback, void* context)
    : m_callback(callback), m_context(context) {
    memset(&m_session, 0, sizeof m_session);
    InitializeCriticalSection(&m_lock);
    m_wakeEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_disconnectedEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
}

CISCSIInitiator::~CISCSIInitiator() {
    m_closing = 1;
    m_logoffGate = 1;
    SetEvent(m_wakeEvent);
    CloseConnection();
    if (m_logonThread != nullptr) {
        WaitForSingleObject(m_logonThread, static_cast<LONG>(INFINITE));
        CloseHandle(m_logonThread);
        m_logonThread = nullptr;
    }
    {
        CriticalSectionGuard hold(&m_lock);
        TeardownSessionLocked();
    }
    DrainOutstanding(PARTNER_FAILED);
    Notify(0);
    SetEvent(m_disconnectedEvent);
    explicit_bzero(m_password, sizeof m_password);
    CloseHandle(m_wakeEvent);
    CloseHandle(m_disconnectedEvent);
    DeleteCriticalSection(&m_lock);
}

void CISCSIInitiator::Notify(ULONG loggedOn) {
    const ULONG before = m_loggedOn.exchange(loggedOn);
    if (before != loggedOn && m_callback != nullptr) m_callback(loggedOn, m_context);
    if (loggedOn) {
        ResetEvent(m_disconnectedEvent);
    } else {
        SetEvent(m_disconnectedEvent);
    }
}

void CISCSIInitiator::SetStatus(ULONG loggedOn) { Notify(loggedOn ? 1 : 0); }

void CISCSIInitiator::GetHardSerial(UCHAR* out) const {
    if (out != nullptr) memcpy(out, m_hardSerial, sizeof m_hardSerial);
}

void CISCSIInitiator::SetRdmaEnabled(ULONG on) {
    CriticalSectionGuard hold(&m_lock);
    const ULONG value = on ? 1 : 0;
    if (value == 0 || m_rdmaEnabled == 0) {
        m_rdmaEstablished = 0;
        m_tcpFallback = 0;
    }
    m_rdmaEnabled = value;
}

// ---- logon ----

int CISCSIInitiator::Logon(ULONG localPortal, ULONG host, int port, const char* target, const char* user,
                           const char* password, ULONG connectNow) {
    const USHORT partnerPort = static_cast<USHORT>(port);
    if (host != 0 && localPortal == 0 && m_rdmaEnabled) {
        const ULONG chosen = routeLocalAddress(host, partnerPort);
        if (chosen != 0) {
            PAL_Log("Initiator RDMA local portal auto-selected: %s for target=%s:%u", AddressText(chosen).text,
                    AddressText(host).text, partnerPort);
            localPortal = chosen;
        } else {
            PAL_Log("Initiator RDMA local portal auto-select failed for target=%s:%u, keeping 0.0.0.0",
                    AddressText(host).text, partnerPort);
        }
    }
    if (host != 0 && port != 0 && target != nullptr && target[0] != '\0') {
        if (m_loggedOn.load()) return 0;
        m_logoffGate = 0;
        {
            CriticalSectionGuard hold(&m_lock);
            m_host = host;
            m_port = partnerPort;
            m_localPortal = localPortal;
            copyField(m_targetName, sizeof m_targetName, target);
            copyField(m_userName, sizeof m_userName, user);
            copyField(m_password, sizeof m_password, password);
        }
        return iSCSILogon(connectNow);
    }
    PAL_Log("SyncInitiator logon rejected: target=%s remote=%s:%u local=%s rdma_enabled=%d configured=0",
            target != nullptr ? target : "", AddressText(host).text, partnerPort, AddressText(localPortal).text,
            static_cast<int>(m_rdmaEnabled));
    {
        CriticalSectionGuard hold(&m_lock);
        m_host = host;
        m_port = partnerPort;
        m_localPortal = localPortal;
        copyField(m_targetName, sizeof m_targetName, target);
    }
    m_lastError = PARTNER_NOT_READY;
    return PARTNER_NOT_READY;
}

int CISCSIInitiator::iSCSILogon(ULONG connectNow) {
    if (m_logoffGate.load()) {
        if (m_closing.load()) return PARTNER_FAILED;
        m_logoffGate = 0;
        SysLog("", kLogInfo, "SyncInitiator [%s]: clearing logoff gate for explicit reconnect attempt.", m_targetName);
    }
    if (m_loggedOn.load()) return 0;
    if (m_host == 0 || m_port == 0 || m_targetName[0] == '\0') {
        m_lastError = PARTNER_NOT_READY;
        PAL_Log("SyncInitiator logon skipped: target=%s remote=%s:%u local=%s rdma_enabled=%d configured=0",
                m_targetName, AddressText(m_host).text, m_port, AddressText(m_localPortal).text,
                static_cast<int>(m_rdmaEnabled));
        return PARTNER_NOT_READY;
    }
    if (!connectNow) {
        SetEvent(m_wakeEvent);
        CriticalSectionGuard hold(&m_lock);
        StartThreadLocked();
        return 0;
    }
    // Once the thread runs it owns the connection (it is its only reader):
    // other callers hand the attempt to it and wait for its outcome.
    bool threadOwns = false;
    {
        CriticalSectionGuard hold(&m_lock);
        threadOwns = m_logonThread != nullptr && m_logonThreadId.load() != GetCurrentThreadId();
    }
    if (threadOwns) return WaitForThreadLogon();
    const int rc = LogonNow();
    CriticalSectionGuard hold(&m_lock);
    StartThreadLocked();
    return rc;
}

int CISCSIInitiator::WaitForThreadLogon() {
    SetEvent(m_wakeEvent);
    for (int waited = 0; waited < kThreadLogonWaitMs; waited += kThreadLogonPollMs) {
        if (m_loggedOn.load()) return 0;
        if (Stopping()) return PARTNER_FAILED;
        Sleep(kThreadLogonPollMs);
    }
    const int error = m_lastError.load();
    return m_loggedOn.load() ? 0 : (error != 0 ? error : PARTNER_NOT_READY);
}

void CISCSIInitiator::StartThreadLocked() {
    if (m_logonThread != nullptr) return;
    m_logonThread = CreateThread(nullptr, 0, LogonThreadProc, this, 0, nullptr);
}

// Ends whatever session is left: logout when it is still logged in, then
// the connection and the record's references go.
void CISCSIInitiator::PublishConnection(iscsi_conn* conn) {
    std::lock_guard<std::mutex> guard(m_connLock);
    m_activeConn = conn;
}

void CISCSIInitiator::TeardownSessionLocked() {
    if (m_session.refcount == 0 && m_session.conn == nullptr) {
        PublishConnection(nullptr);
        return;
    }
    // Unpublished first: the logout frees the connection record, which a
    // stop must no longer reach. The logout's wait for the partner is bounded.
    PublishConnection(nullptr);
    WaitForSenderLocked();
    if (m_session.conn != nullptr && m_session.logged_in && m_session.conn->socket != ISCSI_NO_SOCKET)
        iscsi_logout(&m_session);
    iscsi_session_terminate(&m_session);
    memset(&m_session, 0, sizeof m_session);
}

int CISCSIInitiator::LogonNow() {
    std::lock_guard<std::mutex> one(m_logonMutex);
    if (m_loggedOn.load()) return 0;
    // The attempt works on its own copy: Logon may store new settings meanwhile.
    Settings settings;
    {
        CriticalSectionGuard hold(&m_lock);
        settings.localPortal = m_localPortal;
        settings.host = m_host;
        settings.port = m_port;
        memcpy(settings.target, m_targetName, sizeof settings.target);
        memcpy(settings.user, m_userName, sizeof settings.user);
        memcpy(settings.password, m_password, sizeof settings.password);
        m_lastError = 0;
        PAL_Log("SyncInitiator logon start: target=%s remote=%s:%u local=%s rdma_enabled=%d rdma_established=%d "
                "rdma_tcp_fallback=%d",
                m_targetName, AddressText(m_host).text, m_port, AddressText(m_localPortal).text,
                static_cast<int>(m_rdmaEnabled), static_cast<int>(m_rdmaEstablished), static_cast<int>(m_tcpFallback));
        TeardownSessionLocked();
        iscsi_session_init(&m_session, SCSI_PARTNER_SYNC_INITIATOR);
        m_session.isid[5] = static_cast<uint8_t>(m_session.isid[5] + m_isidQualifier);
        m_session.transport = !m_rdmaEnabled ? "tcp" : m_rdmaEstablished ? "rdma" : m_tcpFallback ? "tcp" : "auto";
    }

    // The exchange runs without the initiator lock: while not logged on no
    // other thread touches the session, and a stop cuts the connection
    // through the published pointer instead of waiting out its time-outs.
    int rc = LoginAndProbe(settings);
    explicit_bzero(settings.password, sizeof settings.password);
    // Nothing is copied to a partner target another source holds.
    if (rc == 0 && m_claimSource.load() != 0) {
        std::string holder;
        rc = SendPartnerClaim(&m_session, PartnerClaimAct::Claim, m_claimSource.load(), &holder);
        if (rc != 0)
            m_repeats.Write("", 2, "Partner target %s refused this server's copy (%s): %s.", settings.target,
                            PartnerClaimHolderWords(holder).c_str(), ReplicationResultWords(rc));
    }

    CriticalSectionGuard hold(&m_lock);
    if (rc == 0 && Stopping()) rc = PARTNER_FAILED;
    if (rc != 0) {
        PAL_Log("SyncInitiator logon failed: target=%s remote=%s:%u local=%s ret=%u rdma_enabled=%d", m_targetName,
                AddressText(settings.host).text, settings.port, AddressText(settings.localPortal).text,
                static_cast<unsigned>(rc), static_cast<int>(m_rdmaEnabled));
        m_lastError = rc;
        TeardownSessionLocked();
        return rc;
    }
    memset(&m_connectionPair, 0, sizeof m_connectionPair);
    iscsi_conn* conn = m_session.conn;
    if (conn != nullptr && conn->socket != ISCSI_NO_SOCKET) {
        socklen_t length = sizeof m_connectionPair.Local;
        getsockname(static_cast<int>(conn->socket), reinterpret_cast<sockaddr*>(&m_connectionPair.Local), &length);
        m_connectionPair.RemotePort = conn->remote_port;
        memcpy(&m_connectionPair.RemoteAddress, conn->remote_address, sizeof m_connectionPair.RemoteAddress);
    }
    m_lastError = 0;
    SetStatus(1);
    return 0;
}

// Connects, logs in and probes the partner's LUN 0 on m_session; the
// caller ends the session on failure.
int CISCSIInitiator::LoginAndProbe(const Settings& settings) {
    init_login_params(&m_session, settings.host, settings.port, 0, settings.user[0] != '\0');
    int rc = create_connection(&m_session, settings.localPortal, 1);
    if (rc != 0) {
        PAL_Log("Problem connecting to the network");
        return rc;
    }
    PublishConnection(m_session.conn);
    if (Stopping()) CloseConnection();
    rc = iscsi_cmd_login(&m_session, settings.target, settings.user, settings.password);
    if (rc == 0 && (m_session.conn == nullptr || m_session.conn->state != ISCSI_CONN_LOGGED_IN)) rc = PARTNER_FAILED;
    // A refused CHAP login is the administrator's to mend, not a partner away.
    if (rc != 0 && m_session.login_status == ISCSI_LOGIN_AUTHENTICATION_FAILURE) rc = RC_PARTNER_LOGIN_REFUSED;
    if (rc != 0) {
        PAL_Log("Problem logging into network entity");
        return rc;
    }
    iscsi_conn* conn = m_session.conn;
    if (conn->transport == ISCSI_TRANSPORT_RDMA) m_rdmaEstablished = 1;
    else if (m_rdmaEnabled && !m_rdmaEstablished) m_tcpFallback = 1;
    PAL_Log("Initiator login complete: transport=%d rdma_enabled=%d iser_requested=%d iser_enabled=%d "
            "enable_after_login=%d initiator=%d hello_sent=%d hello_recv=%d",
            conn->transport, static_cast<int>(m_rdmaEnabled), conn->rdma.iser_requested, conn->rdma.iser_enabled,
            conn->rdma.enable_after_login, 1, conn->rdma.hello_sent, conn->rdma.hello_received);
    const AddressText remote(settings.host), local(settings.localPortal);
    const int transport = conn->transport;
    const int iser = static_cast<int>(conn->rdma.iser_enabled);

    // The partner's LUN 0 as the replication code needs it.
    int failures = 0;
    int probe = ::iscsi_scsi_inquiry(&m_session, 0, &m_inquiry);
    if (probe != 0) {
        PAL_Log("SyncInitiator post-login inquiry failed: target=%s remote=%s:%u local=%s ret=%u transport=%d "
                "iser_enabled=%d",
                settings.target, remote.text, settings.port, local.text, static_cast<unsigned>(probe), transport, iser);
        failures |= probe;
    }
    probe = ::iscsi_scsi_inquiry_hardserial(&m_session, 0, m_hardSerial);
    if (probe != 0) {
        PAL_Log("SyncInitiator post-login hardserial inquiry failed: target=%s remote=%s:%u local=%s ret=%u "
                "transport=%d iser_enabled=%d",
                settings.target, remote.text, settings.port, local.text, static_cast<unsigned>(probe), transport, iser);
        failures |= probe;
    }
    uint32_t last32 = 0, block = 0;
    for (int attempt = 1; attempt <= kReadCapsTries; ++attempt) {
        probe = ::iscsi_scsi_read_caps(&m_session, 0, &last32, &block);
        if (probe == 0) break;
        PAL_Log("SyncInitiator post-login read capacity failed: target=%s remote=%s:%u local=%s attempt=%d ret=%u "
                "transport=%d iser_enabled=%d",
                settings.target, remote.text, settings.port, local.text, attempt, static_cast<unsigned>(probe), transport,
                iser);
    }
    if (probe != 0) return failures | probe;
    if (last32 != 0xFFFFFFFFu) {
        m_lastLba = last32;
        m_blockLength = block;
        return failures;
    }
    uint64_t last64 = 0;
    probe = ::iscsi_scsi_read_caps16(&m_session, 0, &last64, &block);
    if (probe != 0) {
        PAL_Log("SyncInitiator post-login read capacity16 failed: target=%s remote=%s:%u local=%s ret=%u "
                "transport=%d iser_enabled=%d",
                settings.target, remote.text, settings.port, local.text, static_cast<unsigned>(probe), transport, iser);
        return failures | probe;
    }
    m_lastLba = last64;
    m_blockLength = block;
    return failures;
}

// ---- stopping and dropping ----

void CISCSIInitiator::iSCSILogout() {
    bool threadOwns = false;
    {
        CriticalSectionGuard hold(&m_lock);
        threadOwns = m_logonThread != nullptr;
    }
    // With the thread running, it ends the session itself once its receive
    // fails, and logs on again.
    if (threadOwns) {
        DropConnection();
        return;
    }
    CloseConnection();  // cuts a logon still in progress
    {
        std::lock_guard<std::mutex> one(m_logonMutex);
        CriticalSectionGuard hold(&m_lock);
        TeardownSessionLocked();
    }
    Notify(0);
}

void CISCSIInitiator::BeginLogout() {
    m_logoffGate = 1;
    SetEvent(m_wakeEvent);
    CloseConnection();
}

void CISCSIInitiator::Logout() {
    BeginLogout();
    HANDLE thread = nullptr;
    {
        CriticalSectionGuard hold(&m_lock);
        thread = m_logonThread;
    }
    if (thread != nullptr) {
        WaitForSingleObject(thread, static_cast<LONG>(INFINITE));
        CriticalSectionGuard hold(&m_lock);
        CloseHandle(m_logonThread);
        m_logonThread = nullptr;
        m_logonThreadId = 0;
    }
    {
        std::lock_guard<std::mutex> one(m_logonMutex);
        CriticalSectionGuard hold(&m_lock);
        TeardownSessionLocked();
    }
    DrainOutstanding(PARTNER_FAILED);
    Notify(0);
}

void CISCSIInitiator::CloseConnection() {
    std::lock_guard<std::mutex> guard(m_connLock);
    if (m_activeConn != nullptr) iscsi_transport_interrupt(m_activeConn);
}

void CISCSIInitiator::DropConnection() {
    Notify(0);
    CloseConnection();
    SetEvent(m_wakeEvent);
}

void CISCSIInitiator::AbortOutstandingCommands(ULONG status) {
    int expected = 0;
    if (!m_lastError.compare_exchange_strong(expected, PARTNER_NOT_READY)) {
        expected = PARTNER_FAILED;
        m_lastError.compare_exchange_strong(expected, PARTNER_NOT_READY);
    }
    Notify(0);
    DrainOutstanding(status == 0 ? PARTNER_FAILED : static_cast<int>(status));
    CloseConnection();
    SetEvent(m_wakeEvent);
}

// Only the logon thread calls this: it is the connection's reader, so the
// record can go without anyone still blocked on it.
void CISCSIInitiator::CloseSession() {
    Notify(0);
    // The session ends on a failure: a logout would only wait on a partner
    // that is gone or no longer trusted, with the lock held.
    CloseConnection();
    {
        CriticalSectionGuard hold(&m_lock);
        TeardownSessionLocked();
    }
    SetEvent(m_disconnectedEvent);
    SetEvent(m_wakeEvent);
}

// ---- the logon and receive thread ----

DWORD CISCSIInitiator::LogonThreadProc(LPVOID self) {
    static_cast<CISCSIInitiator*>(self)->LogonThread();
    return 0;
}

void CISCSIInitiator::LogonThread() {
    m_logonThreadId = GetCurrentThreadId();
    for (;;) {
        if (Stopping() || !m_loggedOn.load()) DrainOutstanding(PARTNER_FAILED);
        if (Stopping()) break;
        if (!m_loggedOn.load()) {
            // A connection dropped by a command thread is ended here, by its reader.
            if (m_session.conn != nullptr) CloseSession();
            WaitForSingleObject(m_wakeEvent, static_cast<LONG>(PARTNER_RECONNECT_MS));
            if (Stopping()) continue;
            if (LogonNow() != 0) continue;
        }
        ReceiveLoop();
    }
    m_logonThreadId = 0;
}

namespace {

// The hosts' answers that completions hold leave after this many, not only
// once all one read brought are taken: under load one read brings a whole
// run of the partner's answers, and the first hosts would wait for the last.
constexpr int kCompletionsPerAnswerRun = 64;

// What the connection brought, read as much at a time as the socket holds:
// answers that arrive together cost one read, and the work their callbacks
// put off (idle_work) is done once they are all taken.
class ReadAhead {
public:
    // heard: the partner's clock to note each read that brought bytes on (null: none).
    explicit ReadAhead(PartnerClock* heard) : m_heard(heard) {}
    // The next PDU; null with *error as a failed read reports it (-EAGAIN
    // after a quiet receive time-out, what came so far kept).
    PduPtr Next(iscsi_conn* conn, int* error)
    {
        *error = -1;
        if (conn == nullptr) return nullptr;
        if (Buffered() == 0) m_start = m_end = 0;
        if (int rc = Fill(conn, ISCSI_BHS_SIZE); rc != 0) {
            *error = rc;
            return nullptr;
        }
        const uint8_t* header = m_data.data() + m_start;
        if (!initiator_detail::DataSegmentWithinLimit(header)) return nullptr;
        const size_t total = static_cast<size_t>(pdu_wire_length(header, 0));
        if (int rc = Fill(conn, total); rc != 0) {
            *error = rc;
            return nullptr;
        }
        int status = 0;
        PduPtr pdu(buffer_to_pdu_ex(m_data.data() + m_start, total, 0, 1, ISCSI_INITIATOR_MAX_RECV, &status));
        m_start += total;
        if (pdu != nullptr) *error = 0;
        return pdu;
    }

private:
    size_t Buffered() const { return m_end - m_start; }
    int Fill(iscsi_conn* conn, size_t need)
    {
        if (Buffered() >= need) return 0;
        if (m_data.size() - m_start < need) {
            memmove(m_data.data(), m_data.data() + m_start, Buffered());
            m_end -= m_start;
            m_start = 0;
            if (m_data.size() < need) m_data.resize(need);
        }
        // Nothing put off waits while this thread waits for the partner.
        idle_work::Run();
        while (Buffered() < need) {
            errno = 0;
            const int n = iscsi_transport_recv(conn, m_data.data() + m_end, static_cast<int>(m_data.size() - m_end));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? -1 : (errno != 0 ? -errno : -1);
            if (m_heard != nullptr) m_heard->NoteHeard();
            m_end += static_cast<size_t>(n);
        }
        return 0;
    }

    PartnerClock* m_heard;
    std::vector<uint8_t> m_data = std::vector<uint8_t>(kReadAheadBytes);
    size_t m_start = 0;
    size_t m_end = 0;
    static constexpr size_t kReadAheadBytes = 256 * 1024;
};

}  // namespace

void CISCSIInitiator::ReceiveLoop() {
    bool silent = false;
    // Hosts' answers that callbacks send are held until the answers read
    // together are all taken, then each host connection gets its in one send.
    idle_work::ThreadScope holdAnswers(true);
    ReadAhead received(m_heardClock);
    int completedSinceRun = 0;
    while (!Stopping() && m_loggedOn.load()) {
        iscsi_conn* conn = m_session.conn;
        int error = 0;
        PduPtr pdu = received.Next(conn, &error);
        if (pdu == nullptr) {
            if (Stopping()) return;
            if (silent) {
                m_lastError = PARTNER_FAILED;
                SysLog("", kLogWarning, "SyncInitiator [%s]: heartbeat nop timed out waiting for response; closing session.",
                       m_targetName);
                DrainOutstanding(PARTNER_FAILED);
                CloseSession();
                return;
            }
            if (error != -EAGAIN && error != -EWOULDBLOCK) {
                m_lastError = error != 0 ? error : PARTNER_FAILED;
                DrainOutstanding(PARTNER_FAILED);
                CloseSession();
                return;
            }
            // A quiet receive time-out: ping once; a second one ends the session.
            // The ping is freed after the lock is let go, as its sends are.
            PduPtr ping;
            int rc = PARTNER_FAILED;
            {
                CriticalSectionGuard hold(&m_lock);
                ping.reset(iscsi_create_nop_pdu(&m_session, 0));
                if (ping != nullptr) rc = QueuePduLocked(ping.get());
            }
            if (rc == 0) rc = FlushSends();
            if (rc != 0) {
                m_lastError = rc;
                SysLog("", kLogTrace, "SyncInitiator [%s]: failed to send heartbeat nop, ret=%d (0x%x).", m_targetName, rc,
                       static_cast<unsigned>(rc));
                DrainOutstanding(PARTNER_FAILED);
                CloseSession();
                return;
            }
            silent = true;
            continue;
        }
        silent = false;
        {
            CriticalSectionGuard hold(&m_lock);
            initiator_detail::TakeSequenceNumbers(&m_session, pdu.get());
        }
        switch (bhs::opcode(pdu->bhs)) {
        case ISCSI_OP_R2T: {
            const int rc = AnswerR2T(pdu.get());
            if (rc != 0) {
                DrainOutstanding(rc == PARTNER_FAILED ? PARTNER_FAILED : rc);
                CloseSession();
                return;
            }
            break;
        }
        case ISCSI_OP_DATA_IN:
            if (!bhs::status_present(pdu->bhs)) {
                TakeDataIn(pdu.get());
                break;
            }
            [[fallthrough]];
        case ISCSI_OP_SCSI_RSP:
            CompletePdu(pdu.release(), 0);
            if (++completedSinceRun >= kCompletionsPerAnswerRun) {
                completedSinceRun = 0;
                idle_work::Run();
            }
            break;
        case ISCSI_OP_REJECT:
            TakeReject(pdu.get());
            break;
        case ISCSI_OP_NOP_IN:
            if (bhs::itt(pdu->bhs) == kReservedTag) {
                // The answer is freed after the sends, outside the lock.
                PduPtr answer;
                {
                    CriticalSectionGuard hold(&m_lock);
                    answer.reset(HandleTargetNopPdu(&m_session, pdu.get()));
                    if (answer != nullptr) QueuePduLocked(answer.get());
                }
                FlushSends();
            }
            break;
        default:
            break;  // answers to our pings and anything else need nothing
        }
    }
}

// A Reject of one of our commands carries the command's header: that
// command fails at once rather than waiting out its time-out.
void CISCSIInitiator::TakeReject(const iscsi_pdu_incore* reject) {
    if (pdu_data_length(reject) < ISCSI_BHS_SIZE || reject->data == nullptr) return;
    const uint32_t itt = bhs::itt(reject->data);
    if (bhs::opcode(reject->data) != ISCSI_OP_SCSI_CMD || itt == kReservedTag) return;
    DATA_PACKET* packet = nullptr;
    {
        CriticalSectionGuard hold(&m_lock);
        packet = UnlinkByItt(itt);
    }
    if (packet == nullptr) return;
    packet->response = nullptr;
    packet->status = PARTNER_FAILED;
    FinishPacket(packet);
}

iscsi_pdu_incore* CISCSIInitiator::HandleTargetNopPdu(iscsi_session* session, iscsi_pdu_incore* nopIn) {
    if (session == nullptr || nopIn == nullptr || bhs::itt(nopIn->bhs) != kReservedTag) return nullptr;
    iscsi_pdu_incore* answer = alloc_pdu(0, 0, 0);
    if (answer == nullptr) return nullptr;
    bhs::set_opcode(answer->bhs, ISCSI_OP_IMMEDIATE | ISCSI_OP_NOP_OUT);
    bhs::set_flags(answer->bhs, kFinal);
    bhs::set_itt(answer->bhs, kReservedTag);
    // The target's own transfer tag goes back, so it can match its ping.
    bhs::set_ttt(answer->bhs, bhs::ttt(nopIn->bhs));
    bhs::set_cmd_sn(answer->bhs, bhs::exp_cmd_sn(nopIn->bhs));
    bhs::set_exp_stat_sn(answer->bhs, bhs::stat_sn(nopIn->bhs));
    return answer;
}

// ---- outstanding commands ----

iscsi_pdu_incore* CISCSIInitiator::FindPduByItt(ULONG itt) {
    CriticalSectionGuard hold(&m_lock);
    iscsi_pdu_incore* found = nullptr;
    for (DATA_PACKET* p = m_outstanding; p != nullptr && found == nullptr; p = p->next)
        if (bhs::opcode(p->command->bhs) == ISCSI_OP_SCSI_CMD && bhs::itt(p->command->bhs) == itt) found = p->command;
    return found;
}

bool CISCSIInitiator::Unlink(DATA_PACKET* packet) {
    for (DATA_PACKET** at = &m_outstanding; *at != nullptr; at = &(*at)->next) {
        if (*at == packet) {
            *at = packet->next;
            if (packet->next == nullptr) m_outstandingEnd = at;
            packet->next = nullptr;
            return true;
        }
    }
    return false;
}

DATA_PACKET* CISCSIInitiator::UnlinkByItt(ULONG itt) {
    for (DATA_PACKET* p = m_outstanding; p != nullptr; p = p->next)
        if (bhs::itt(p->command->bhs) == itt) return Unlink(p) ? p : nullptr;
    return nullptr;
}

DATA_PACKET* CISCSIInitiator::UnlinkOldest() {
    DATA_PACKET* p = m_outstanding;
    if (p != nullptr) Unlink(p);
    return p;
}

// Data-In are copied as they come, each checked against the caller's
// buffer; a piece that does not fit marks the command and is dropped.
void CISCSIInitiator::TakeDataIn(const iscsi_pdu_incore* pdu) {
    CriticalSectionGuard hold(&m_lock);
    DATA_PACKET* packet = nullptr;
    for (DATA_PACKET* p = m_outstanding; p != nullptr && packet == nullptr; p = p->next)
        if (bhs::itt(p->command->bhs) == bhs::itt(pdu->bhs)) packet = p;
    const uint32_t length = pdu_data_length(pdu);
    if (packet != nullptr && length != 0 && packet->dataError == 0) {
        const uint64_t offset = bhs::buffer_offset(pdu->bhs);
        if (packet->dataIn == nullptr) {
            packet->dataError = PARTNER_NO_BUFFER;
        } else if (offset + length > packet->dataInLength || packet->received + length > packet->dataInLength ||
                   pdu->data == nullptr) {
            packet->dataError = PARTNER_OVERFLOW;
        } else {
            memcpy(static_cast<uint8_t*>(packet->dataIn) + offset, pdu->data, length);
            packet->received += length;
        }
    }
}

int CISCSIInitiator::AnswerR2T(const iscsi_pdu_incore* r2t) {
    int rc = 0;
    {
        CriticalSectionGuard hold(&m_lock);
        DATA_PACKET* packet = nullptr;
        for (DATA_PACKET* p = m_outstanding; p != nullptr && packet == nullptr; p = p->next)
            if (bhs::opcode(p->command->bhs) == ISCSI_OP_SCSI_CMD && bhs::itt(p->command->bhs) == bhs::itt(r2t->bhs))
                packet = p;
        const uint64_t offset = bhs::buffer_offset(r2t->bhs);
        const uint64_t desired = bhs::desired_length(r2t->bhs);
        // An R2T must ask for bytes of one of our writes; anything else means
        // the two sides no longer agree on what is outstanding.
        if (packet == nullptr || packet->dataOut == nullptr || desired == 0 ||
            offset + desired > packet->dataOutLength)
            return PARTNER_FAILED;
        const uint32_t limit = initiator_detail::SendSegmentLimit(&m_session);
        uint32_t dataSn = 0;
        for (uint64_t sent = 0; sent < desired && rc == 0; ++dataSn) {
            const uint32_t size = static_cast<uint32_t>(desired - sent < limit ? desired - sent : limit);
            PduPtr dataOut(alloc_pdu(0, 0, 0));
            if (dataOut == nullptr) {
                m_lastError = PARTNER_FAILED;
                rc = PARTNER_FAILED;
                break;
            }
            initiator_detail::FillDataOut(dataOut->bhs, sent + size == desired, bhs::lun_bytes(packet->command->bhs),
                                          bhs::itt(r2t->bhs), bhs::ttt(r2t->bhs),
                                          m_session.conn != nullptr ? m_session.conn->exp_stat_sn : 0, dataSn,
                                          static_cast<uint32_t>(offset + sent));
            pdu_set_data_length(dataOut.get(), size);
            dataOut->data = const_cast<uint8_t*>(static_cast<const uint8_t*>(packet->dataOut) + offset + sent);
            dataOut->data_capacity = size;
            rc = QueuePduLocked(dataOut.get());
            if (rc != 0) {
                m_lastError = rc;
                SysLog("", kLogTrace, "SyncInitiator [%s]: failed to send R2T Data-Out itt=0x%x offset=%u len=%u ret=%d.",
                       m_targetName, bhs::itt(r2t->bhs), static_cast<unsigned>(offset + sent), size, rc);
            }
            dataOut->data = nullptr;
            sent += size;
        }
    }
    if (rc == 0) rc = FlushSends();
    return rc;
}

ULONG CISCSIInitiator::CompletePdu(iscsi_pdu_incore* response, ULONG status) {
    DATA_PACKET* packet = nullptr;
    const bool answer = response != nullptr && (bhs::opcode(response->bhs) == ISCSI_OP_SCSI_RSP ||
                                                bhs::opcode(response->bhs) == ISCSI_OP_DATA_IN);
    {
        CriticalSectionGuard hold(&m_lock);
        if (answer) {
            packet = UnlinkByItt(bhs::itt(response->bhs));
        } else {
            packet = UnlinkOldest();
        }
    }
    if (packet == nullptr) {
        if (response != nullptr) {
            SysLog("", kLogTrace,
                   "SyncInitiator [%s]: received response without matching outstanding ITT (opcode=0x%02x, itt=0x%x); "
                   "closing session.",
                   m_targetName, bhs::opcode(response->bhs), answer ? bhs::itt(response->bhs) : kReservedTag);
            free_pdu(response);
            // Only the reader may end the session; others drop the connection.
            if (m_logonThreadId.load() == GetCurrentThreadId()) {
                DrainOutstanding(PARTNER_FAILED);
                CloseSession();
            } else {
                DropConnection();
            }
        }
        return 0;
    }
    if (response != nullptr && !answer) {
        free_pdu(response);
        response = nullptr;
    }
    packet->response = response;
    packet->status = static_cast<int>(status);
    FinishPacket(packet);
    return 1;
}

namespace {

struct SenseSummary {
    unsigned key = 0;
    unsigned asc = 0;
    unsigned ascq = 0;
};

// A SCSI response's data segment is the sense length (2 bytes) and the
// sense itself, fixed (0x70/0x71) or descriptor (0x72/0x73) format.
SenseSummary SenseOf(const iscsi_pdu_incore* response) {
    SenseSummary sense;
    const uint32_t senseLength = bhs::response_sense_length(response->data, pdu_data_length(response));
    if (senseLength < 2) return sense;
    const uint8_t* bytes = bhs::response_sense(response->data);
    const uint8_t format = senseLength > 0 ? bytes[0] & 0x7f : 0;
    if ((format == 0x70 || format == 0x71) && senseLength >= 14) {
        sense = {bytes[2] & 0x0fu, bytes[12], bytes[13]};
    } else if ((format == 0x72 || format == 0x73) && senseLength >= 4) {
        sense = {bytes[1] & 0x0fu, bytes[2], bytes[3]};
    }
    return sense;
}

}  // namespace

// Works out a completed command's result and hands it to its caller: a
// waiting caller is woken, an asynchronous one gets its words and event
// and the record goes.
void CISCSIInitiator::FinishPacket(DATA_PACKET* packet) {
    int result = packet->status;
    ULONG count = 0;
    const iscsi_pdu_incore* response = packet->response;
    if (response != nullptr) {
        const uint8_t scsiStatus = bhs::scsi_status(response->bhs);
        const bool failedResponse = bhs::opcode(response->bhs) == ISCSI_OP_SCSI_RSP && bhs::response(response->bhs) != 0;
        if (scsiStatus != 0 || failedResponse) {
            result = scsiStatus != 0 ? static_cast<int>(scsiStatus) : static_cast<int>(PARTNER_FAILED);
            // The sense says why (not ready, medium error, out of range...):
            // without it a partner's refusal cannot be told from its fault.
            const SenseSummary sense = SenseOf(response);
            packet->sense[0] = static_cast<UCHAR>(sense.key);
            packet->sense[1] = static_cast<UCHAR>(sense.asc);
            packet->sense[2] = static_cast<UCHAR>(sense.ascq);
            // CHECK CONDITION, DATA PROTECT, space allocation failed: the partner's disk is full.
            if (scsiStatus == 0x02 && sense.key == 0x7 && sense.asc == 0x27 && sense.ascq == 0x07)
                result = RC_PARTNER_DISK_FULL;
            m_repeats.Write("", kLogTrace,
                            "SyncInitiator [%s]: iScsiCommand failed with SCSI status=%x (cdb[0]=%02x, sense key=%x "
                            "asc=%02x ascq=%02x).",
                            m_targetName, scsiStatus, bhs::cdb(packet->command->bhs)[0], sense.key, sense.asc, sense.ascq);
        } else if (packet->bits & ISCSI_CMD_READ) {
            // The status PDU of a read may carry the last piece itself.
            if (bhs::opcode(response->bhs) == ISCSI_OP_DATA_IN) {
                CriticalSectionGuard hold(&m_lock);
                const uint32_t length = pdu_data_length(response);
                const uint64_t offset = bhs::buffer_offset(response->bhs);
                if (length != 0 && packet->dataError == 0) {
                    if (packet->dataIn == nullptr) packet->dataError = PARTNER_NO_BUFFER;
                    else if (offset + length > packet->dataInLength ||
                             packet->received + length > packet->dataInLength || response->data == nullptr)
                        packet->dataError = PARTNER_OVERFLOW;
                    else {
                        memcpy(static_cast<uint8_t*>(packet->dataIn) + offset, response->data, length);
                        packet->received += length;
                    }
                }
            }
            if (packet->dataError != 0) {
                result = packet->dataError;
            } else {
                result = 0;
                count = static_cast<ULONG>(packet->received);
            }
        } else {
            const uint32_t residual = bhs::underflow_residual(response->bhs);
            if (residual > packet->dataOutLength) {
                result = PARTNER_BAD_RESIDUAL;
            } else {
                result = 0;
                count = packet->dataOutLength - residual;
            }
        }
    } else if (result == 0) {
        result = PARTNER_FAILED;
    }
    packet->status = result;
    if (packet->transferred != nullptr) *packet->transferred = count;
    if (packet->callerStatus != nullptr) *packet->callerStatus = static_cast<ULONG>(result);
    if (!packet->async) {
        SetEvent(packet->event);
        return;
    }
    free_pdu(packet->response);
    packet->command->data = nullptr;  // the caller's buffer
    free_pdu(packet->command);
    iscsi_transport_release_command_mr(&packet->registration);
    const HANDLE event = packet->event;
    const PARTNER_COMMAND_DONE done = packet->done;
    void* const doneContext = packet->doneContext;
    delete packet;
    if (done != nullptr)
        done(doneContext, result, count);
    else
        SetEvent(event);
}

void CISCSIInitiator::DrainOutstanding(int status) {
    for (;;) {
        DATA_PACKET* packet = nullptr;
        {
            CriticalSectionGuard hold(&m_lock);
            packet = UnlinkOldest();
        }
        if (packet == nullptr) return;
        packet->response = nullptr;
        packet->status = status;
        FinishPacket(packet);
    }
}
