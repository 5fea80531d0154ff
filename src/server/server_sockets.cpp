// Listening sockets, the accept thread, connection contexts and the close
// thread of a server.
#include "server/portal_server.h"

#include "eventlog/eventlog.h"
#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/transport.h"
#include "platform/inetaddr.h"
#include "server/socket_util.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kAcceptPollMs = 3000;
// The pause after accept failed for want of descriptors or memory.
constexpr DWORD kAcceptPauseMs = 100;
// How often the close thread looks for logins past their time-out.
constexpr DWORD kLoginSweepMs = 250;
constexpr long kLatencyLogMs = 50;

// The peer's address as text, the key of its login cap.
std::string peerText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    return text;
}

// Descriptors left free for the rest of the service (its store, logs,
// images and management) when the port is crowded: an eighth of the limit,
// from 32 to 1024.
rlim_t descriptorHeadroom(rlim_t limit) {
    const rlim_t eighth = limit / 8;
    return eighth < 32 ? 32 : eighth > 1024 ? 1024 : eighth;
}

// How often the descriptors besides the connections' are counted again.
constexpr int64_t kDescriptorRecountMs = 1000;

// The process's open descriptors, or -1 when they cannot be listed.
long openDescriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count - 1;  // the listing's own descriptor
}

long elapsedMs(const timespec& from) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
}

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Does this interface entry take part in the configured listening?
bool entryMatches(const _ISCSI_SERVER_CONFIG& config, const sockaddr* address) {
    const int family = address->sa_family;
    if (config.IPFamily == STORED_AF_INET) {
        if (family != AF_INET) return false;
        if (config.AddressV4 == 0) return true;
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == config.AddressV4;
    }
    if (config.IPFamily == STORED_AF_INET6) {
        if (family != AF_INET6) return false;
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, config.AddressV6, 16) == 0;
    }
    return family == AF_INET || family == AF_INET6;
}

// One listening socket on that address and port; -1 when it cannot listen.
int listenOn(const sockaddr* entry, USHORT port, bool wildcard) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (entry->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        memcpy(in, entry, sizeof *in);
        if (wildcard) in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        memcpy(in6, entry, sizeof *in6);
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    int s = ::socket(entry->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (entry->sa_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, SOMAXCONN) != 0) {
        int saved = errno;
        ::close(s);
        errno = saved;
        return -1;
    }
    return s;
}

}  // namespace

// --- listening ---------------------------------------------------------------

BOOL CIocpServer::CreateListenSocket() {
    m_listenCount = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return FALSE;
    const bool anyIPv4 = m_config.IPFamily == STORED_AF_INET && m_config.AddressV4 == 0;
    for (ifaddrs* it = list; it != nullptr && m_listenCount < SERVER_MAX_LISTEN_SOCKETS; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || !entryMatches(m_config, it->ifa_addr)) continue;
        int s = listenOn(it->ifa_addr, m_config.Port, anyIPv4);
        if (s < 0) continue;
        m_listenSockets[m_listenCount++] = s;
        if (anyIPv4) break;  // one wildcard socket serves every IPv4 address
    }
    freeifaddrs(list);
    return m_listenCount != 0;
}

// --- accept thread -----------------------------------------------------------

DWORD CIocpServer::ServerThread2(LPVOID server) {
    static_cast<CIocpServer*>(server)->AcceptLoop();
    return 0;
}

void CIocpServer::AcceptLoop() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ULONG workers = m_config.Workers ? m_config.Workers : (cpus > 0 ? static_cast<ULONG>(2 * cpus) : 1);
    m_workerCount = workers < 1 ? 1 : workers > 64 ? 64 : workers;
    SysLog("", kLogTrace, "IOCP WorkerThread count: %u (configured Workers=%u, cpuCount=%u)", m_workerCount, m_config.Workers,
           static_cast<unsigned>(cpus > 0 ? cpus : 0));
    m_stopping.store(0);
    m_stopRequested.store(0);
    const PortLimits limits = PortLimitsFromEnvironment();
    m_logins.SetLimits(limits.login);
    m_discoveries.SetLimits(limits.discovery);
    if (!CreateListenSocket()) {
        int error = ::WSAGetLastError();
        SysLog("", kLogError, "Start Quarvell X TCP/IP service failed,error code %x, port %d may be used!", error,
               m_config.Port);
        m_lastError = static_cast<ULONG>(error != 0 ? error : -1);
        SetEvent(m_startedEvent);
        SysLog("", kLogWarning, "Quarvell X TCP/IP service stopped.");
        return;
    }
    SysLog("", kLogInfo, "Quarvell X TCP/IP service on port %d started.", m_config.Port);
    m_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_listening.store(1);
    m_closeThread = CreateThread(nullptr, 0, CloseClientThread, this, 0, nullptr);
    SetEvent(m_startedEvent);
    std::vector<pollfd> fds;
    while (!m_stopping.load()) {
        fds.clear();
        for (ULONG i = 0; i < m_listenCount; ++i)
            if (m_listenSockets[i] >= 0) fds.push_back({m_listenSockets[i], POLLIN, 0});
        if (fds.empty()) break;
        int ready = ::poll(fds.data(), fds.size(), kAcceptPollMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int s = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (s < 0) {
                AcceptFailed(p.fd, errno);
                continue;
            }
            if (m_stopping.load()) {
                ::close(s);
                continue;
            }
            // Over a cap the connection gets no thread: it is closed at once.
            // With descriptors low it gets in only in the place of a
            // connection not yet logged in, as when the total is full.
            StrangerLines stranger(true);
            const std::string address = peerText(peer);
            const Admission admission = m_logins.Admit(address, MonotonicMs(), DescriptorsNearlyExhausted(s));
            HandleAdmission(admission, address.c_str(), false);
            if (admission.ticket == 0) {
                ::close(s);
                continue;
            }
            ConfigureAcceptedSocket(s);
            ServeAcceptedSocket(s, admission.ticket, address.c_str());
        }
    }
    if (m_reserveFd >= 0) ::close(m_reserveFd);
    m_reserveFd = -1;
    m_listening.store(0);
    SysLog("", kLogWarning, "Quarvell X TCP/IP service stopped.");
}

bool CIocpServer::DescriptorsNearlyExhausted(int s) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    // A new descriptor is the lowest free one, so every one below it is in
    // use; with low ones freed, the count of what is open tells more. The
    // other descriptors (store, logs, images) change slowly: counted again
    // once a second.
    const rlim_t headroom = descriptorHeadroom(limit.rlim_cur);
    const int64_t now = MonotonicMs();
    if (m_othersCountedMs < 0 || now - m_othersCountedMs >= kDescriptorRecountMs) {
        const long open = openDescriptors();
        // The accepted one is not yet a connection's.
        if (open > 0) m_otherDescriptors = std::max(0L, open - 1 - m_connectionSockets.load());
        m_othersCountedMs = now;
    }
    const rlim_t counted = static_cast<rlim_t>(m_otherDescriptors + m_connectionSockets.load() + 1);
    const rlim_t used = std::max(static_cast<rlim_t>(s) + 1, counted);
    if (used + headroom <= limit.rlim_cur) {
        // Room again once well below the mark: a new run of refusals is logged.
        if (used + 2 * headroom <= limit.rlim_cur) m_descriptorsReported = false;
        return false;
    }
    if (!m_descriptorsReported)
        SysLog("", kLogWarning, "iSCSI connections refused: the service has %llu of its %llu file descriptors in use or more; "
               "until some end, a new connection from an address holding less than its share takes the place of "
               "the oldest connection not yet logged in of the address holding the most, others are closed at once.",
               static_cast<unsigned long long>(used),
               static_cast<unsigned long long>(limit.rlim_cur));
    m_descriptorsReported = true;
    return true;
}

void CIocpServer::AcceptFailed(int listenSocket, int error) {
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    if (!m_descriptorsReported)
        SysLog("", kLogWarning, "iSCSI connections refused: accept failed (%s); new connections are closed at once until "
               "descriptors are free again.", strerror(error));
    m_descriptorsReported = true;
    // The waiting connection would keep the listening socket readable: the
    // reserve descriptor makes room to take it and close it.
    if (m_reserveFd >= 0) {
        ::close(m_reserveFd);
        m_reserveFd = -1;
        const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) ::close(s);
        m_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Never a busy loop while nothing can be accepted.
    Sleep(kAcceptPauseMs);
}

void CIocpServer::HandleAdmission(const Admission& admission, const char* peer, bool discovery) {
    if (admission.firstTime) {
        const AdmissionLimits limits = discovery ? m_discoveries.Limits() : m_logins.Limits();
        if (discovery && admission.cap == AdmissionCap::Address)
            SysLog("", kLogWarning, "iSCSI discovery sessions from %s reached the cap of %zu; its further discovery logins "
                   "are refused until some end or sit idle %lld s.", peer, limits.perAddress,
                   static_cast<long long>(limits.timeoutMs / 1000));
        else if (discovery)
            SysLog("", kLogWarning, "iSCSI discovery sessions reached the cap of %zu; a discovery login from an address "
                   "holding less than its share takes the place of the oldest session of the address holding the "
                   "most, others are refused.", limits.total);
        else if (admission.cap == AdmissionCap::Address)
            SysLog("", kLogWarning, "iSCSI connections not yet logged in from %s reached the cap of %zu; its new connections "
                   "are closed until some log in or time out.", peer, limits.perAddress);
        else
            SysLog("", kLogWarning, "iSCSI connections not yet logged in reached the cap of %zu; a new connection from an "
                   "address holding less than its share takes the place of the oldest connection of the address "
                   "holding the most, others are closed until some log in or time out.", limits.total);
    }
    if (admission.displaced == 0) return;
    _PER_SOCKET_CONTEXT* victim = nullptr;
    {
        CriticalSectionGuard hold(&m_contextLock);
        for (_PER_SOCKET_CONTEXT* c = m_contexts; c != nullptr && victim == nullptr; c = c->Next) {
            const uint64_t* ticket = discovery ? &c->DiscoveryTicket : &c->LoginTicket;
            if (__atomic_load_n(ticket, __ATOMIC_ACQUIRE) != admission.displaced) continue;
            victim = c;
            ContextAddRef(c);
        }
    }
    // Not found: it logged in or ended meanwhile, and its place was free anyway.
    if (victim == nullptr) return;
    QueueClose(victim);
    ContextRelease(victim);
}

bool CIocpServer::AdmitDiscovery(_PER_SOCKET_CONTEXT* ctx) {
    const Admission admission = m_discoveries.Admit(ctx->PeerText, MonotonicMs());
    HandleAdmission(admission, ctx->PeerText, true);
    if (admission.ticket == 0) return false;
    __atomic_store_n(&ctx->DiscoveryTicket, admission.ticket, __ATOMIC_RELEASE);
    return true;
}

void CIocpServer::ServeAcceptedSocket(int s, uint64_t loginTicket, const char* peer) {
    _PER_SOCKET_CONTEXT* ctx = CtxtAllocate(s, 1);
    if (ctx == nullptr) {
        m_lastError = static_cast<ULONG>(::GetLastError());
        m_logins.Leave(loginTicket);
        ::close(s);
        return;
    }
    ctx->LoginTicket = loginTicket;
    snprintf(ctx->PeerText, sizeof ctx->PeerText, "%s", peer);
    auto* session = static_cast<iscsi_session*>(malloc(sizeof(iscsi_session)));
    if (session == nullptr) {
        CtxtFreeInternal(ctx);  // gives the ticket back and closes the socket
        return;
    }
    iscsi_session_init(session, "");
    iscsi_session_mark_heap_allocated(session);
    ctx->Session = session;
    iscsi_conn_init(&ctx->Conn);
    session->conn = &ctx->Conn;
    ctx->Conn.socket = s;
    FillConnectionAddresses(s, &ctx->Conn, &ctx->PeerAddress);
    AppendContext(ctx);
    ctx->IoContext->Released = 0;
    ContextAddRef(ctx);  // the receive thread's
    // The receive thread holds the session too: a teardown on another thread
    // (a stop, a disable) must not reset it under a PDU being answered.
    iscsi_session_addref(session);
    HANDLE thread = CreateThread(nullptr, 0, WorkerThread2, ctx->IoContext, 0, nullptr);
    if (thread == nullptr) {
        ctx->IoContext->Released = 1;
        iscsi_session_release(session);
        ContextRelease(ctx);
        QueueClose(ctx);
        return;
    }
    CloseHandle(thread);
}

// --- contexts ----------------------------------------------------------------

_PER_SOCKET_CONTEXT* CIocpServer::CtxtAllocate(int socket, ULONG) {
    auto* ctx = static_cast<_PER_SOCKET_CONTEXT*>(calloc(1, sizeof(_PER_SOCKET_CONTEXT)));
    if (ctx == nullptr) return nullptr;
    auto* io = static_cast<_PER_IO_CONTEXT*>(calloc(1, sizeof(_PER_IO_CONTEXT)));
    HANDLE release = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (io == nullptr || release == nullptr) {
        free(io);
        if (release != nullptr) CloseHandle(release);
        free(ctx);
        return nullptr;
    }
    new (&ctx->RefCount) std::atomic<LONG>(1);
    new (&ctx->Closing) std::atomic<ULONG>(0);
    new (&ctx->PartnerSession) std::atomic<bool>(false);
    new (&ctx->LastArrivalMs) std::atomic<int64_t>(MonotonicMs());
    new (&ctx->LoginMs) std::atomic<int64_t>(MonotonicMs());
    new (&ctx->AnswersHeldBy) std::atomic<std::thread::id>();
    ctx->Socket = socket;
    ctx->ReleaseEvent = release;
    InitializeCriticalSection(&ctx->SendLock);
    InitializeCriticalSection(&ctx->InlineLock);
    io->Owner = ctx;
    io->Released = 1;
    ctx->IoContext = io;
    ctx->Server = this;
    m_connectionSockets.fetch_add(1);
    iscsi_conn_init(&ctx->Conn);
    return ctx;
}

LONG CIocpServer::ContextAddRef(_PER_SOCKET_CONTEXT* ctx) { return ctx->RefCount.fetch_add(1); }

void CIocpServer::ContextRelease(_PER_SOCKET_CONTEXT* ctx) {
    if (ctx != nullptr && ctx->RefCount.fetch_sub(1) == 1) CtxtFreeInternal(ctx);
}

void CIocpServer::LeaveLoginPhase(_PER_SOCKET_CONTEXT* ctx) {
    const uint64_t ticket = __atomic_exchange_n(&ctx->LoginTicket, uint64_t{0}, __ATOMIC_ACQ_REL);
    if (ticket != 0) m_logins.Leave(ticket);
}

void CIocpServer::LeaveAdmissions(_PER_SOCKET_CONTEXT* ctx) {
    LeaveLoginPhase(ctx);
    const uint64_t ticket = __atomic_exchange_n(&ctx->DiscoveryTicket, uint64_t{0}, __ATOMIC_ACQ_REL);
    if (ticket != 0) m_discoveries.Leave(ticket);
}

void CIocpServer::CloseExpiredLogins() {
    const int64_t now = MonotonicMs();
    std::vector<std::pair<_PER_SOCKET_CONTEXT*, bool>> expired;
    {
        CriticalSectionGuard hold(&m_contextLock);
        for (_PER_SOCKET_CONTEXT* c = m_contexts; c != nullptr; c = c->Next) {
            if (c->Closing.load() != 0) continue;
            const uint64_t login = __atomic_load_n(&c->LoginTicket, __ATOMIC_ACQUIRE);
            const uint64_t discovery = __atomic_load_n(&c->DiscoveryTicket, __ATOMIC_ACQUIRE);
            const bool loginExpired = login != 0 && m_logins.Expired(login, now);
            if (!loginExpired && (discovery == 0 || !m_discoveries.Expired(discovery, now))) continue;
            ContextAddRef(c);
            expired.emplace_back(c, loginExpired);
        }
    }
    for (auto [c, login] : expired) {
        StrangerLines stranger(true);
        if (login)
            SysLog("", kLogWarning, "iSCSI connection from %s did not log in within %lld s; closed.", c->PeerText,
                   static_cast<long long>(m_logins.Limits().timeoutMs / 1000));
        else
            SysLog("", kLogWarning, "iSCSI discovery session from %s sent nothing for %lld s; closed.", c->PeerText,
                   static_cast<long long>(m_discoveries.Limits().timeoutMs / 1000));
        QueueClose(c);
        ContextRelease(c);
    }
}

void CIocpServer::CtxtFreeInternal(_PER_SOCKET_CONTEXT* ctx) {
    if (ctx->Server != nullptr) ctx->Server->LeaveAdmissions(ctx);
    // The descriptor is closed only here, once nobody can still read or
    // write it: closed earlier, its number could be reused by a new
    // connection under a thread that has not yet seen the close.
    if (ctx->Socket >= 0) ::close(ctx->Socket);
    if (ctx->Server != nullptr) ctx->Server->m_connectionSockets.fetch_sub(1);
    free(ctx->PendingText);
    free(ctx->IoContext);
    if (ctx->Session != nullptr) iscsi_session_free_heap_if_unreferenced(ctx->Session);
    CloseHandle(ctx->ReleaseEvent);
    // Every queued response has a sender until it is written, so nothing is
    // left here; whatever is, goes with the context.
    free_pdu(ctx->SendHead);
    DeleteCriticalSection(&ctx->SendLock);
    DeleteCriticalSection(&ctx->InlineLock);
    free(ctx);
}

void CIocpServer::CtxtAddRef(void* socketContext) {
    if (socketContext != nullptr) ContextAddRef(static_cast<_PER_SOCKET_CONTEXT*>(socketContext));
}

void CIocpServer::CtxtFree(void* socketContext) { ContextRelease(static_cast<_PER_SOCKET_CONTEXT*>(socketContext)); }

iscsi_session* CIocpServer::GetContextSession(void* socketContext) {
    return socketContext != nullptr ? static_cast<_PER_SOCKET_CONTEXT*>(socketContext)->Session : nullptr;
}

// Held by hand: a command run on the receive thread takes it here and lets it
// go in LeaveInlineCommand once it ends, so that a close waits for it.
BOOL CIocpServer::EnterInlineCommand(void* socketContext) {
    auto* ctx = static_cast<_PER_SOCKET_CONTEXT*>(socketContext);
    EnterCriticalSection(&ctx->InlineLock);
    if (ctx->Closing.load() == 0) return TRUE;
    LeaveCriticalSection(&ctx->InlineLock);
    return FALSE;
}

void CIocpServer::LeaveInlineCommand(void* socketContext) {
    LeaveCriticalSection(&static_cast<_PER_SOCKET_CONTEXT*>(socketContext)->InlineLock);
}

BOOL CIocpServer::IsContextValid(void* socketContext) {
    BOOL found = FALSE;
    CriticalSectionGuard hold(&m_contextLock);
    for (_PER_SOCKET_CONTEXT* c = m_contexts; c != nullptr && !found; c = c->Next) found = c == socketContext;
    return found;
}

BOOL CIocpServer::ReleaseIoContext(_PER_IO_CONTEXT* io) {
    if (io == nullptr) return FALSE;
    if (__atomic_exchange_n(&io->Released, 1u, __ATOMIC_ACQ_REL) == 0 && io->Owner != nullptr)
        SetEvent(io->Owner->ReleaseEvent);
    return TRUE;
}

void CIocpServer::UnlockIoContext(void* ioContext) { ReleaseIoContext(static_cast<_PER_IO_CONTEXT*>(ioContext)); }

void CIocpServer::AppendContext(_PER_SOCKET_CONTEXT* ctx) {
    CriticalSectionGuard hold(&m_contextLock);
    _PER_SOCKET_CONTEXT** tail = &m_contexts;
    while (*tail != nullptr) tail = &(*tail)->Next;
    ctx->Next = nullptr;
    *tail = ctx;
}

// Takes the context off the list; FALSE when it was not on it.
BOOL CIocpServer::UnlinkContext(_PER_SOCKET_CONTEXT* ctx) {
    CriticalSectionGuard hold(&m_contextLock);
    for (_PER_SOCKET_CONTEXT** p = &m_contexts; *p != nullptr; p = &(*p)->Next) {
        if (*p != ctx) continue;
        *p = ctx->Next;
        ctx->Next = nullptr;
        return TRUE;
    }
    return FALSE;
}

ULONG CIocpServer::GetConnectionCount() {
    ULONG count = 0;
    CriticalSectionGuard hold(&m_contextLock);
    for (_PER_SOCKET_CONTEXT* c = m_contexts; c != nullptr; c = c->Next) ++count;
    return count;
}

// --- closing -----------------------------------------------------------------

// Queues a close request when this call is the one that marks the context.
void CIocpServer::QueueClose(_PER_SOCKET_CONTEXT* ctx) {
    ULONG expected = 0;
    if (!ctx->Closing.compare_exchange_strong(expected, 1)) return;
    auto* request = static_cast<_CLOSE_REQUEST*>(calloc(1, sizeof(_CLOSE_REQUEST)));
    if (request == nullptr) return;  // the stop's sweep closes it
    ContextAddRef(ctx);
    request->Context = ctx;
    {
        CriticalSectionGuard hold(&m_contextLock);
        InsertTailList(&m_closeQueue, &request->Link);
    }
    SetEvent(m_closeEvent);
}

// The oldest close request, taken off the queue; null when there is none.
PLIST_ENTRY CIocpServer::TakeCloseRequest() {
    CriticalSectionGuard hold(&m_contextLock);
    return m_closeQueue.Flink == &m_closeQueue ? nullptr : RemoveHeadList(&m_closeQueue);
}

DWORD CIocpServer::CloseClientThread(LPVOID server) {
    static_cast<CIocpServer*>(server)->CloseLoop();
    return 0;
}

void CIocpServer::CloseLoop() {
    while (!m_stopping.load()) {
        WaitForSingleObject(m_closeEvent, kLoginSweepMs);
        CloseExpiredLogins();
        for (;;) {
            PLIST_ENTRY entry = TakeCloseRequest();
            if (entry == nullptr) break;
            auto* request = CONTAINING_RECORD(entry, _CLOSE_REQUEST, Link);
            _PER_SOCKET_CONTEXT* ctx = request->Context;
            if (ctx != nullptr && IsContextValid(ctx)) {
                timespec start = monotonicNow();
                m_rwLock.LockWriter();
                long waited = elapsedMs(start);
                if (waited > kLatencyLogMs) SysLog("", kLogWarning, "[LATENCY] CloseClientThread: LockWriter blocked %ldms", waited);
                start = monotonicNow();
                CloseClientInternal(ctx, request->Graceful);
                m_rwLock.UnlockWriter();
                long took = elapsedMs(start);
                if (took > kLatencyLogMs)
                    SysLog("", kLogWarning, "[LATENCY] CloseClientThread: CloseClientInternal took %ldms", took);
            }
            ContextRelease(ctx);
            free(request);
        }
    }
    DrainCloseQueue();
}

// Requests left when the thread ends give their references back.
void CIocpServer::DrainCloseQueue() {
    for (;;) {
        PLIST_ENTRY entry = TakeCloseRequest();
        if (entry == nullptr) return;
        auto* request = CONTAINING_RECORD(entry, _CLOSE_REQUEST, Link);
        ContextRelease(request->Context);
        free(request);
    }
}

void CIocpServer::CloseClientInternal(_PER_SOCKET_CONTEXT* ctx, ULONG graceful) {
    if (ctx == nullptr) return;
    ctx->Closing.store(1);
    // A command the receive thread is running itself ends first; later ones
    // see the mark and go to the target's threads, which check the context.
    bool unlinked = false;
    {
        CriticalSectionGuard hold(&ctx->InlineLock);
        unlinked = TearDownConnection(ctx, graceful);
    }
    // The list's reference goes only now: the caller's keeps the context
    // (and the lock just left) alive until here.
    if (unlinked) ContextRelease(ctx);
}

bool CIocpServer::TearDownConnection(_PER_SOCKET_CONTEXT* ctx, ULONG graceful) {
    // Anyone may open connections and drop them before logging in, as often
    // as they like: the lines of their end pass the strangers' gate.
    StrangerLines stranger(!SessionKnownForLines(ctx->Session));
    LeaveAdmissions(ctx);
    iscsi_transport_cleanup_conn(&ctx->Conn);
    if (graceful == 0 && ctx->Socket >= 0) PAL_SetAbortiveLinger(ctx->Socket);
    if (!UnlinkContext(ctx)) return false;
    iscsi_session* session = ctx->Session;
    int removed = RemoveConnectionClients(ctx);
    // Shut down now (the receive thread wakes and ends); the descriptor itself
    // is closed when the last reference goes (CtxtFreeInternal).
    if (ctx->Socket >= 0) ::shutdown(ctx->Socket, SHUT_RDWR);
    __atomic_store_n(&ctx->Conn.socket, ISCSI_NO_SOCKET, __ATOMIC_RELEASE);
    CISCSITarget* target = session != nullptr ? session->target : nullptr;
    if (target != nullptr && g_IscsiTargetServer.IsTargetValid(target)) {
        UnlockVolumeIfLast(session, target);
        char initiator[ISCSI_NAME_MAX], user[ISCSI_NAME_MAX];
        PAL_EscapeText(session->initiator_name, initiator, sizeof initiator);
        PAL_EscapeText(ctx->Conn.user_name, user, sizeof user);
        SysLog(target->GetTargetNamePtr(), kLogTrace,
            "Connection cleanup before session terminate: initiator=%s user=%s session=%p socket=%d transport=%d deletedClients=%d",
            initiator, user, static_cast<void*>(session), -1, ctx->Conn.transport, removed);
        LogVirtualWriteSessions("pre-session-terminate", target, 0, session);
    }
    if (session != nullptr && session->target_ex != nullptr &&
        g_IscsiTargetServer.IsTargetValidEx(session->target_ex))
        session->target_ex->ClearSessionVirtualWrite(session);
    if (session != nullptr) iscsi_session_terminate(session);
    return true;
}

// Removes the connection's clients from every target; the number removed.
int CIocpServer::RemoveConnectionClients(_PER_SOCKET_CONTEXT* ctx) {
    int removed = 0;
    for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t != nullptr;
         t = g_IscsiTargetServer.FindNextTarget(t)) {
        for (int guard = 0; guard < 1024; ++guard) {
            CISCSIClient* client = ctx->Session != nullptr ? t->FindClientBySession(ctx->Session) : nullptr;
            if (client == nullptr) client = t->FindClientBySock(ctx->Socket);
            if (client == nullptr || t->DeleteClient(client) != 0) break;
            ++removed;
        }
    }
    for (CISCSITargetEx* t = g_IscsiTargetServer.FindFirstTargetEx(); t != nullptr;
         t = g_IscsiTargetServer.FindNextTargetEx(t)) {
        for (int guard = 0; guard < 1024; ++guard) {
            CISCSIClient* client = ctx->Session != nullptr ? t->FindClientBySession(ctx->Session) : nullptr;
            if (client == nullptr) client = t->FindClientBySock(ctx->Socket);
            if (client == nullptr || t->DeleteClient(client) != 0) break;
            ++removed;
        }
    }
    return removed;
}

int CIocpServer::QueueCloseWhere(const std::function<bool(const _PER_SOCKET_CONTEXT*)>& matches) {
    int count = 0;
    for (;;) {
        _PER_SOCKET_CONTEXT* match = nullptr;
        {
            CriticalSectionGuard hold(&m_contextLock);
            for (_PER_SOCKET_CONTEXT* c = m_contexts; c != nullptr && match == nullptr; c = c->Next) {
                if (c->Session == nullptr || c->Closing.load() != 0 || !matches(c)) continue;
                match = c;
                ContextAddRef(c);
            }
        }
        if (match == nullptr) break;
        QueueClose(match);
        // Marked whatever happened: it never matches again, and what the
        // connection still brings is not run.
        match->Closing.store(1);
        ContextRelease(match);
        ++count;
    }
    return count;
}

int CIocpServer::QueueTargetClientClose(CISCSITarget* target, CISCSITargetEx* superTarget) {
    const bool all = target == nullptr && superTarget == nullptr;
    const int count = QueueCloseWhere([&](const _PER_SOCKET_CONTEXT* c) {
        return all || (target != nullptr && c->Session->target == target) ||
               (superTarget != nullptr && c->Session->target_ex == superTarget);
    });
    // The targets read 0 as "closes queued"; anything else tells them to
    // forget the clients themselves (no connection of theirs is left here).
    return count > 0 ? 0 : -1;
}

int CIocpServer::QueuePartnerSessionClose(CISCSITarget* target, uint32_t quietMs, uint32_t olderThanMs) {
    const int64_t now = MonotonicMs();
    const int64_t quietSince = now - static_cast<int64_t>(quietMs);
    const int64_t loggedInBy = now - static_cast<int64_t>(olderThanMs);
    return QueueCloseWhere([&](const _PER_SOCKET_CONTEXT* c) {
        return c->Session->target == target && c->PartnerSession.load() &&
               c->LastArrivalMs.load(std::memory_order_relaxed) <= quietSince &&
               c->LoginMs.load(std::memory_order_relaxed) <= loggedInBy;
    });
}

// Closes what a stop leaves behind, one connection at a time.
void CIocpServer::CloseRemainingContexts() {
    for (;;) {
        _PER_SOCKET_CONTEXT* ctx = nullptr;
        {
            CriticalSectionGuard hold(&m_contextLock);
            ctx = m_contexts;
            if (ctx != nullptr) ContextAddRef(ctx);
        }
        if (ctx == nullptr) return;
        m_rwLock.LockWriter();
        CloseClientInternal(ctx, 0);
        m_rwLock.UnlockWriter();
        ContextRelease(ctx);
    }
}

int CIocpServer::SetSocketKeepAlive(int socket, ULONG) { return ::SetSocketKeepAlive(socket); }
