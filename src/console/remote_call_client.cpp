/*
 * Makes, checks and keeps up one logged-in connection to a storage server. ConnectTo stores the
 * settings and connects at once or leaves that to the reconnect thread; both ways run Connect,
 * which tries the resolved addresses in turn, passes the handshake and only then publishes the
 * socket. mConnectLock lets one attempt run at a time, the turn covers a change of socket, and
 * mSettingsLock covers the settings and the peer address; they are taken in that order. A refused
 * password or a recent paced login ends Connect before it touches the network, so the thread may
 * call it freely.
 */
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "common/rpc_socket.h"
#include "platform/inetaddr.h"
#include "platform/winbase.h"
#include "platform/winthread.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The resolver's results tried per connection.
constexpr int kMaxConnectTries = 64;
// Buffers of the handshake answers.
constexpr DWORD kVersionBuffer = 12;
constexpr DWORD kServiceNameBuffer = 128;
constexpr DWORD kCheckValidBuffer = 256;

void CopySetting(char* field, const char* text)
{
    // The field must hold 256 bytes: longer text is cut to 255 characters and a terminator, and
    // null is stored as an empty text.
    std::snprintf(field, 256, "%s", text ? text : "");
}

// connect() bounded by the client's connect time-out; 0 or errno.
int ConnectWithTimeout(int socket, const sockaddr* address, socklen_t length)
{
    // The old flags are put back at the end, because later transfers rely on blocking calls
    // bounded by the socket's time-outs.
    int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(socket, address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd wait{socket, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&wait, 1, static_cast<int>(kRpcClientConnectTimeoutMs));
            } while (ready < 0 && errno == EINTR);
            // A ready socket only means that the attempt has ended, so SO_ERROR tells how: 0 for a
            // connection, else its errno. It overwrites the EINPROGRESS left in error.
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    ::fcntl(socket, F_SETFL, flags);
    return error;
}

}  // namespace

// ---- construction ----

CRemoteCallClient::CRemoteCallClient()
{
    InitializeCriticalSection(&m_CriticalSection);
    m_hEvent = CreateEvent(nullptr, FALSE, TRUE, nullptr);
}

CRemoteCallClient::~CRemoteCallClient()
{
    // The thread uses the lock, the event and the socket, so it is stopped and waited for before
    // they go. The wait lasts until a running connection attempt ends, as m_bBreak is looked at
    // only between attempts and during pauses.
    m_bBreak = 1;
    if (m_hThread) {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    DeleteCriticalSection(&m_CriticalSection);
    int socket = m_hSocket.exchange(-1);
    if (socket >= 0) ::close(socket);
    if (m_hEvent) CloseHandle(m_hEvent);
    explicit_bzero(m_strPassword, sizeof m_strPassword);
}

// ---- connection ----

void CRemoteCallClient::StoreSettings(const char* host, USHORT port, const char* user, const char* password)
{
    std::lock_guard lock(mSettingsLock);
    CopySetting(m_strHostName, host);
    CopySetting(m_strUser, user);
    CopySetting(m_strPassword, password);
    m_wPort = port;
}

void CRemoteCallClient::StartThread()
{
    std::lock_guard lock(mSettingsLock);
    // The handle is tested under the lock so that two callers cannot start two threads. A failed
    // CreateThread leaves it null, and a later call tries again.
    if (!m_hThread) m_hThread = CreateThread(nullptr, 0, ConnectThread, this, 0, nullptr);
}

DWORD CRemoteCallClient::ConnectTo(const char* HostName, USHORT Port, const char* User, const char* Password,
                                   DWORD bLoad)
{
    // The pointers are compared, not the texts: passing the one from GetHostName() reconnects with
    // the stored settings, while an equal name held elsewhere still stores the port, user and
    // password given.
    if (HostName != m_strHostName) StoreSettings(HostName, Port, User, Password);
    if (bLoad) {
        StartThread();
        return static_cast<DWORD>(RC_CLIENT_CONNECTING);
    }
    // A failed attempt is returned to the caller and starts no background retries; the thread is
    // started here only once a connection has worked.
    int result = Connect();
    if (result == 0) StartThread();
    return static_cast<DWORD>(result);
}

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int CRemoteCallClient::Connect()
{
    std::lock_guard connecting(mConnectLock);
    // A password the server refused would only be refused again, and each
    // refusal would pause this console's own address on that server.
    if (m_bPasswordRefused) return RC_CLIENT_PASSWORD_OUTDATED;
    // A retry within the server's pause would only be refused again.
    if (PausedAfterPacedLogin()) return RC_CLIENT_LOGIN_PACED;
    const int result = ConnectOnce();
    m_lLastConnectResult = result;
    // The caller gets the refusal itself, while the stored outcome becomes the outdated code that
    // later attempts return. Those attempts stop at the flag, so the notice comes once. It runs
    // with mConnectLock held and must not connect this client again.
    if (result == RC_CLIENT_LOGIN_REFUSED) {
        m_bPasswordRefused = true;
        m_lLastConnectResult = RC_CLIENT_PASSWORD_OUTDATED;
        NoticeOutdatedPassword();
    }
    if (result == RC_CLIENT_NOT_ANSWERING) MarkNotAnswering();
    m_lPacedAtMs = result == RC_CLIENT_LOGIN_PACED || result == RC_LOGIN_QUEUE_FULL ? SteadyMs() : 0;
    return result;
}

void CRemoteCallClient::SetPasswordRefusedNotice(PasswordRefusedNotice notice)
{
    std::lock_guard lock(mSettingsLock);
    m_passwordRefused = std::move(notice);
}

void CRemoteCallClient::NoticeOutdatedPassword() const
{
    char host[256], user[256];
    unsigned port = 0;
    PasswordRefusedNotice notice;
    {
        // Copies are taken so that the notice runs without mSettingsLock and may call accessors
        // that take it.
        std::lock_guard lock(mSettingsLock);
        std::memcpy(host, m_strHostName, sizeof host);
        std::memcpy(user, m_strUser, sizeof user);
        port = m_wPort;
        notice = m_passwordRefused;
    }
    host[sizeof host - 1] = user[sizeof user - 1] = '\0';
    if (notice) notice(host, port, user);
}

bool CRemoteCallClient::PausedAfterPacedLogin() const
{
    const int64_t at = m_lPacedAtMs.load();
    // 0 means no pause. A login paced at 10000 ms holds attempts back until the clock reads 18000.
    return at != 0 && SteadyMs() - at < static_cast<int64_t>(kRpcClientPacedPauseMs);
}

int CRemoteCallClient::ConnectOnce()
{
    char host[256], portText[8];
    {
        // The lock is dropped before the resolver runs, which can take seconds and would block
        // whoever asks for the settings.
        std::lock_guard lock(mSettingsLock);
        std::memcpy(host, m_strHostName, sizeof host);
        std::snprintf(portText, sizeof portText, "%u", (unsigned)m_wPort);
    }
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int resolved = ::getaddrinfo(host, portText, &hints, &results);
    if (resolved != 0) {
        // The resolver's own failures carry no errno: the name is not known.
        return resolved == EAI_SYSTEM && errno ? -errno : RC_CLIENT_NAME_UNKNOWN;
    }
    int socket = -1, lastError = EADDRNOTAVAIL, family = 0;
    sockaddr_storage connected{};
    int tried = 0;
    // The first address that accepts ends the search, and a handshake that then fails is returned
    // without trying the next one. If none accepts, the error of the last one tried is reported.
    for (addrinfo* at = results; at && tried < kMaxConnectTries && socket < 0; at = at->ai_next, tried++) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int on = 1;
        if (at->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        int error = ConnectWithTimeout(fd, at->ai_addr, at->ai_addrlen);
        if (error != 0) {
            lastError = error;
            ::close(fd);
            continue;
        }
        socket = fd;
        family = at->ai_family;
        std::memcpy(&connected, at->ai_addr, at->ai_addrlen);
    }
    ::freeaddrinfo(results);
    if (socket < 0) return -lastError;

    RpcSetSocketTimeouts(socket, kRpcClientSocketTimeoutMs, kRpcClientAnswerTimeoutMs);
    int result = Handshake(socket);
    if (result != 0) {
        ::close(socket);
        return result;
    }
    const void* address = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&connected)->sin_addr)
                                            : &reinterpret_cast<sockaddr_in6*>(&connected)->sin6_addr;
    Publish(socket, family, address);
    return 0;
}

int CRemoteCallClient::Handshake(int socket)
{
    // Version, login, service name, each a request on the new socket; it
    // becomes the connection only after all three, so no other request can
    // reach a server that has not seen the login.
    char version[kVersionBuffer] = {};
    int result = 0;
    RpcWriter request;
    request.U32(RPC_GET_VERSION);
    request.U32(0);
    int io = Exchange(socket, request,
        [&](RpcReplyStream& in, int*) { return in.String(version, sizeof version); }, &result);
    if (io == -EAGAIN || io == -EWOULDBLOCK) return RC_CLIENT_NOT_ANSWERING;
    // A connection closed by a crowded server is no other protocol.
    if (io != 0) return io;
    if (result != 0 || std::strcmp(version, kRpcProtocolVersion) != 0) return RC_CLIENT_BAD_VERSION;

    DWORD accepted = 0;
    RpcWriter login;
    login.U32(RPC_CHECK_PASSWORD);
    login.U32(0);
    {
        std::lock_guard lock(mSettingsLock);
        login.String(m_strUser);
        login.String(m_strPassword);
    }
    // The length field at offset 4 was written as 0 above and is filled in now that the size of
    // both texts is known. It counts the bytes after the command header.
    login.PatchU32(4, static_cast<uint32_t>(login.size() - sizeof(RPC_COMMAND)));
    // This answer may take up to 20 seconds, against 5 for the other two, so the time-out is
    // raised for this exchange alone.
    RpcSetSocketTimeouts(socket, kRpcClientSocketTimeoutMs, kRpcClientLoginAnswerTimeoutMs);
    io = Exchange(socket, login, [&](RpcReplyStream& in, int*) { return in.U32(&accepted); }, &result);
    RpcSetSocketTimeouts(socket, kRpcClientSocketTimeoutMs, kRpcClientAnswerTimeoutMs);
    if (io == -EAGAIN || io == -EWOULDBLOCK) return RC_CLIENT_NOT_ANSWERING;
    if (io != 0) return io;
    // Refused without a check: the password may well be right.
    if (result == RC_LOGIN_PACED) return RC_CLIENT_LOGIN_PACED;
    if (result == RC_LOGIN_QUEUE_FULL) return RC_LOGIN_QUEUE_FULL;
    // Tested after the two codes above: a login refused unchecked can also leave accepted at 0,
    // and would then pass for a wrong password, which stops all further attempts.
    if (accepted == 0) return RC_CLIENT_LOGIN_REFUSED;

    char name[kServiceNameBuffer] = {};
    RpcWriter service;
    service.U32(RPC_GET_SERVICE_NAME);
    service.U32(0);
    io = Exchange(socket, service, [&](RpcReplyStream& in, int*) { return in.String(name, sizeof name); }, &result);
    if (io == -EAGAIN || io == -EWOULDBLOCK) return RC_CLIENT_NOT_ANSWERING;
    if (io != 0 || result != 0 || stricmp(name, kRpcServiceName) != 0) return RC_CLIENT_NOT_OUR_SERVICE;
    return 0;
}

bool CRemoteCallClient::AnswerBeginsOrServerAnswers(int socket)
{
    pollfd wait{socket, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(kRpcClientProbeAfterMs));
    } while (ready < 0 && errno == EINTR);
    // Waiting bytes, a closed peer and a failed poll all go on to the read, which reports what
    // happened. Only a full second of silence leads to the probe.
    if (ready != 0) return true;
    if (!AnswersOnAConnectionOfItsOwn()) return false;
    RpcSetSocketTimeouts(socket, kRpcClientSocketTimeoutMs, kRpcClientBusyAnswerTimeoutMs);
    return true;
}

// Probes the address stored by the last good handshake, so no name lookup adds to the wait. A
// version reply that comes whole counts as an answer whatever it says, and no login is sent.
bool CRemoteCallClient::AnswersOnAConnectionOfItsOwn()
{
    sockaddr_storage to{};
    socklen_t length = 0;
    {
        std::lock_guard lock(mSettingsLock);
        if (m_dwIPFamily == STORED_AF_INET6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&to);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(m_wPort);
            std::memcpy(&address->sin6_addr, m_ucIPV6, sizeof m_ucIPV6);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&to);
            address->sin_family = AF_INET;
            address->sin_port = htons(m_wPort);
            std::memcpy(&address->sin_addr, &m_dwIPV4, sizeof m_dwIPV4);
            length = sizeof *address;
        }
    }
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing learnt: the read waits its whole time.
    if (fd < 0) return true;
    bool answers = false;
    if (ConnectWithTimeout(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0 &&
        RpcSetSocketTimeouts(fd, kRpcClientProbeAnswerMs, kRpcClientProbeAnswerMs)) {
        RpcWriter request;
        request.U32(RPC_GET_VERSION);
        request.U32(0);
        char version[16] = {};
        int result = 0;
        answers = Exchange(fd, request, [&](RpcReplyStream& in, int*) { return in.String(version, sizeof version); },
                           &result) == 0;
    }
    ::close(fd);
    return answers;
}

void CRemoteCallClient::Publish(int socket, int family, const void* address)
{
    // With the turn held no request is using the old socket, so it can be closed without its
    // number being reused in the middle of a transfer.
    TakeTurn();
    int old = m_hSocket.exchange(socket);
    if (old >= 0) ::close(old);
    {
        std::lock_guard lock(mSettingsLock);
        // The stored family numbers need not equal the platform's AF_ constants, so they are
        // translated here; compare m_dwIPFamily with the STORED_ ones only.
        m_dwIPFamily = family == AF_INET6 ? STORED_AF_INET6 : STORED_AF_INET;
        if (family == AF_INET6)
            std::memcpy(m_ucIPV6, address, sizeof m_ucIPV6);
        else
            std::memcpy(&m_dwIPV4, address, sizeof m_dwIPV4);
    }
    // Set after the address is in place, because GetIP tests this flag before it reads the
    // address.
    m_bConnected = 1;
    m_bNotAnswering = false;
    m_bEverConnected = true;
    m_bStateChanged = 1;
    ReleaseTurn();
}

DWORD CRemoteCallClient::ConnectThread(void* param)
{
    auto* client = static_cast<CRemoteCallClient*>(param);
    while (!client->m_bBreak) {
        if (!client->m_bConnected) client->Connect();
        // A server that stopped answering is asked again soon, so that it
        // shows as back within moments of answering again.
        const uint32_t pause = client->m_bNotAnswering        ? kRpcClientProbePauseMs
                               : client->PausedAfterPacedLogin() ? kRpcClientPacedPauseMs
                                                                 : kRpcClientReconnectPauseMs;
        // Sleeping in 50 ms steps lets m_bBreak end the pause early; the ordinary 5000 ms are 100
        // steps.
        for (uint32_t waited = 0; waited < pause && !client->m_bBreak;
             waited += kRpcClientReconnectStepMs)
            Sleep(kRpcClientReconnectStepMs);
    }
    return 0;
}

// ---- transfers ----

int CRemoteCallClient::SendBuffer(const void* Buffer, DWORD Length)
{
    int socket = m_hSocket.load();
    if (socket < 0) return RC_CLIENT_NOT_CONNECTED;
    return RpcClientSend(socket, Buffer, Length);
}

int CRemoteCallClient::RecvBuffer(void* Buffer, DWORD Length)
{
    int socket = m_hSocket.load();
    if (socket < 0) return RC_CLIENT_NOT_CONNECTED;
    return RpcClientRecv(socket, Buffer, Length);
}

// ---- accessors ----

DWORD CRemoteCallClient::GetHostName(char* buffer, DWORD length) const
{
    std::lock_guard lock(mSettingsLock);
    if (length) {
        std::strncpy(buffer, m_strHostName, length);
    }
    return 0;
}

DWORD CRemoteCallClient::GetIP(DWORD* Family, void* IPBuf) const
{
    // Without a connection the answer is 0 and both outputs stay untouched, even though an earlier
    // address may still be stored.
    if (!m_bConnected) return 0;
    std::lock_guard lock(mSettingsLock);
    if (m_dwIPFamily == STORED_AF_INET) {
        *Family = m_dwIPFamily;
        std::memcpy(IPBuf, &m_dwIPV4, sizeof m_dwIPV4);
        return 1;
    }
    if (m_dwIPFamily == STORED_AF_INET6) {
        *Family = m_dwIPFamily;
        std::memcpy(IPBuf, m_ucIPV6, sizeof m_ucIPV6);
        return 1;
    }
    return 0;
}
