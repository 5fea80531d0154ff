/*
 * Accepts management connections over TCP and hands each accepted socket to state that the
 * connection threads share with the server. Start normalises the remote-control block, starts UDP
 * discovery, then opens one listen socket for each matching interface address, together with a
 * wake pipe. Run polls those sockets and the pipe until Stop writes a byte to it. Stop waits for
 * Run to leave before it closes the descriptors, and ends discovery and the connections last. So
 * Start must succeed before Run, and Stop must come from a thread other than the one in Run.
 */
#include "service/rpc_server.h"

#include "common/rpc_socket.h"
#include "eventlog/eventlog.h"
#include "platform/inetaddr.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "service/rpc_connection.h"
#include "service/rpc_trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The select line's list of sockets is cut to this many characters.
constexpr size_t kSelectTextMax = 511;

// Only the first four bytes are looked at, and only family 2 can answer true.
bool IsAnyAddress(uint32_t family, const void* address)
{
    ULONG v4 = 0;
    std::memcpy(&v4, address, sizeof v4);
    return family == STORED_AF_INET && v4 == 0;
}

// Whether an enumerated interface address is one the configuration names.
bool AddressWanted(const sockaddr* candidate, uint32_t family, const void* address)
{
    // An any-address match comes before the family checks, so family 2 with a zero address also
    // takes the IPv6 addresses of the host.
    if (IsAnyAddress(family, address)) return true;
    if (family == STORED_AF_INET && candidate->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(candidate);
        return std::memcmp(&v4->sin_addr, address, 4) == 0;
    }
    if (family == STORED_AF_INET6 && candidate->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(candidate);
        return std::memcmp(&v6->sin6_addr, address, 16) == 0;
    }
    return false;
}

// For log lines only: gives "?" for a family that is neither IPv4 nor IPv6, or when the conversion
// fails.
std::string SocketAddressText(const sockaddr* address)
{
    char text[netaddr::kMaxAddressText] = {};
    const char* done = nullptr;
    if (address->sa_family == AF_INET)
        done = netaddr::inet_ntop(STORED_AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
            sizeof text);
    else if (address->sa_family == AF_INET6)
        done = netaddr::inet_ntop(STORED_AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
            sizeof text);
    return done ? text : "?";
}

// One listen socket on the interface address with the port; -1 on failure.
int OpenListenSocket(const sockaddr* interfaceAddress, uint16_t port)
{
    int fd = ::socket(interfaceAddress->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The interface's whole address is copied and only the port replaced. For IPv6 this keeps the
    // scope id, without which a link-local address cannot be bound.
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (interfaceAddress->sa_family == AF_INET) {
        length = sizeof(sockaddr_in);
        std::memcpy(&bound, interfaceAddress, length);
        reinterpret_cast<sockaddr_in*>(&bound)->sin_port = htons(port);
    } else {
        length = sizeof(sockaddr_in6);
        std::memcpy(&bound, interfaceAddress, length);
        reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port = htons(port);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // A failing bind skips listen. Either failure closes the descriptor here, so the caller owns a
    // socket only when the result is not -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Repeats the write only when a signal interrupted it; any other error ends the attempt.
void WakeWrite(int fd)
{
    char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

// ---- free functions ----

bool NormalizeRemoteControl(_REMOTE_CONTROL* control)
{
    if (control->IPFamily != STORED_AF_INET && control->IPFamily != STORED_AF_INET6)
        control->IPFamily = STORED_AF_INET;
    // A port that is set ends the work here, so a web port of 0 is replaced only together with the
    // port. Port 0 and web port 0 become 3261 and 3262 and answer true; port 5000 and web port 0
    // stay as they are and answer false.
    if (control->Port != 0) return false;
    control->Port = REMOTE_CONTROL_DEFAULT_PORT;
    if (control->HttpPort == 0) control->HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
    return true;
}

std::string RemoteControlAddressText(const _REMOTE_CONTROL& control)
{
    char text[netaddr::kMaxAddressText] = {};
    bool v6 = control.IPFamily == STORED_AF_INET6;
    const char* done = v6 ? netaddr::inet_ntop(STORED_AF_INET6, control.AddressV6, text, sizeof text)
                          : netaddr::inet_ntop(STORED_AF_INET, &control.AddressV4, text, sizeof text);
    if (!done) return v6 ? "::" : "0.0.0.0";
    return text[0] ? text : "0.0.0.0";
}

// The caller owns the stored descriptors and must close them. The address must hold 4 bytes for
// family 2 and 16 for family 30.
uint32_t CreateListenSocket(uint32_t family, const void* address, uint16_t port, int* sockets, uint32_t max)
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0 || interfaces == nullptr) return 0;
    uint32_t count = 0;
    for (ifaddrs* entry = interfaces; entry && count < max; entry = entry->ifa_next) {
        const sockaddr* candidate = entry->ifa_addr;
        // An interface may be listed with no address at all, and the list also holds entries of
        // other families, such as link-layer ones.
        if (!candidate || (candidate->sa_family != AF_INET && candidate->sa_family != AF_INET6)) continue;
        if (!AddressWanted(candidate, family, address)) continue;
        int fd = OpenListenSocket(candidate, port);
        // An address that cannot be bound is passed over, so one bad interface does not keep the
        // server off the others. Count moves only on success, which leaves no gaps in sockets.
        if (fd < 0) continue;
        sockets[count] = fd;
        SysLog(nullptr, kLogTrace, "Quarvell X control listen socket fd=%d bound to %s:%u (index %u).", fd,
            SocketAddressText(candidate).c_str(), (unsigned)port, count);
        count++;
    }
    ::freeifaddrs(interfaces);
    if (count) {
        _REMOTE_CONTROL shown{};
        shown.IPFamily = family;
        // Copies only as many bytes as the family has, since the caller's buffer may be no longer.
        // The text function then reads them back through the field of that family, which relies on
        // AddressV4 lying over the start of AddressV6.
        std::memcpy(shown.AddressV6, address, family == STORED_AF_INET6 ? 16 : 4);
        SysLog(nullptr, kLogInfo, "Quarvell X control TCP listener bound by interface enumeration to %lu socket(s) for %s:%u.",
            (unsigned long)count, RemoteControlAddressText(shown).c_str(), (unsigned)port);
    }
    return count;
}

// Folds the transfer's outcome into one int: 0 for all bytes sent, -1 for a closed peer, otherwise
// the error number that RpcSendAll left.
int SendBuffer(int socket, const void* data, uint32_t length)
{
    int error = 0;
    RpcIo io = RpcSendAll(socket, data, length, &error);
    return io == RpcIo::Done ? 0 : io == RpcIo::Closed ? -1 : error;
}

int RecvBuffer(int socket, void* buffer, uint32_t length)
{
    int error = 0;
    RpcIo io = RpcRecvAll(socket, buffer, length, &error);
    return io == RpcIo::Done ? 0 : io == RpcIo::Closed ? -1 : error;
}

// ---- CRpcServer ----

CRpcServer::CRpcServer(const RpcCommandTable& commands, RpcServerLimits limits)
    : mShared(std::make_shared<Shared>(commands, limits))
{
}

// Stop does nothing the second time, so an earlier explicit call does no harm.
CRpcServer::~CRpcServer()
{
    Stop();
}

void CRpcServer::SetRemoteControlSource(std::function<void(_REMOTE_CONTROL*)> source)
{
    mShared->view.readRemoteControl = std::move(source);
}

uint32_t CRpcServer::ActiveConnections() const
{
    return mShared->Active();
}

int CRpcServer::Start(_ISCSI_SERVER_CONFIG* config)
{
    ControlTrace("ControlServer enter: pConfig=%p", static_cast<void*>(config));
    if (config == nullptr) {
        ControlTrace("ControlServer exit: pConfig is NULL");
        return -1;
    }
    _REMOTE_CONTROL& control = config->RemoteControl;
    if (NormalizeRemoteControl(&control)) {
        ControlTrace("ControlServer normalized remote control port from 0 to 3261");
        SysLog(nullptr, kLogWarning,
            "Quarvell X remote management port was 0; normalized to 3261 due to invalid or missing configuration.");
    }
    std::string addressText = RemoteControlAddressText(control);
    ControlTrace("ControlServer config: family=%u address=%s port=%u http=%u", control.IPFamily, addressText.c_str(),
        (unsigned)control.Port, (unsigned)control.HttpPort);
    SysLog(nullptr, kLogTrace, "Quarvell X remote management startup requested: family=%u address=%s port=%u http=%u.",
        control.IPFamily, addressText.c_str(), (unsigned)control.Port, (unsigned)control.HttpPort);

    // The configuration is kept by pointer, here and in the default source below, so it must
    // outlive its use by the server. That source copies the block at each call and so sees later
    // changes, whereas a source set earlier is kept.
    mShared->view.config = config;
    if (!mShared->view.readRemoteControl)
        mShared->view.readRemoteControl = [config](_REMOTE_CONTROL* out) { *out = config->RemoteControl; };

    // A discovery failure is only logged and does not fail Start; if the TCP side fails
    // afterwards, discovery is stopped again.
    StartDiscovery(control, addressText);

    int sockets[kRpcMaxListenSockets] = {};
    // Cleared so that an error from earlier work is not reported as the cause. If it is still 0
    // when no socket opened, for instance because no interface matched, EADDRNOTAVAIL stands in
    // and the result stays non-zero.
    errno = 0;
    uint32_t count = CreateListenSocket(control.IPFamily, control.AddressV6, control.Port, sockets,
        kRpcMaxListenSockets);
    if (count == 0 || ::pipe2(mWake, O_CLOEXEC) != 0) {
        // Both error values are taken before the log call and the closes, which may change errno.
        unsigned lastError = (unsigned)WSAGetLastError();
        int error = errno ? errno : EADDRNOTAVAIL;
        SysLog(nullptr, kLogError, "Quarvell X Remote mangement service failed to start on port %d, family %d, error %u.",
            (int)control.Port, (int)control.IPFamily, lastError);
        for (uint32_t i = 0; i < count; i++) ::close(sockets[i]);
        mDiscovery.Stop();
        return error;
    }
    mListen.assign(sockets, sockets + count);
    SysLog(nullptr, kLogInfo, "Quarvell X Remote mangement service on port %d started.", (int)control.Port);
    return 0;
}

void CRpcServer::StartDiscovery(const _REMOTE_CONTROL& control, const std::string& addressText)
{
    // The first four bytes of the address, whatever the family.
    ULONG v4 = 0;
    std::memcpy(&v4, control.AddressV6, sizeof v4);
    char v4Text[netaddr::kMaxAddressText] = "0.0.0.0";
    netaddr::inet_ntop(STORED_AF_INET, &v4, v4Text, sizeof v4Text);
    int error = mDiscovery.Start(v4, control.Port);
    if (error != 0)
        SysLog(nullptr, kLogWarning, "Quarvell X remote discovery UDP bind failed on %s:%u, error %u.", v4Text,
            (unsigned)control.Port, (unsigned)error);
    else
        SysLog(nullptr, kLogInfo, "Quarvell X remote discovery UDP listener started on %s:%u.", v4Text,
            (unsigned)control.Port);
}

// Logs the sockets in the form of a select call, with nfds one above the highest descriptor:
// sockets 7 and 9 give nfds=10 and fds=[7,9]. An empty list gives nfds=0.
void CRpcServer::LogSelect(const std::vector<int>& sockets) const
{
    std::string text = "fds=[";
    int highest = -1;
    for (size_t i = 0; i < sockets.size(); i++) {
        if (i) text += ",";
        text += std::to_string(sockets[i]);
        if (sockets[i] > highest) highest = sockets[i];
    }
    text += "]";
    if (text.size() > kSelectTextMax) text.resize(kSelectTextMax);
    SysLogChurn(nullptr, kLogTrace, "Quarvell X control select nfds=%d %s.", highest + 1, text.c_str());
}

void CRpcServer::Run()
{
    {
        std::lock_guard lock(mRunLock);
        // The flags are tested and set under one lock, so a Stop that came first makes Run return
        // at once, and a second Run cannot start beside the first.
        if (mStopped || mListen.empty() || mRunning) return;
        mRunning = true;
    }
    std::vector<pollfd> waits;
    for (int fd : mListen) waits.push_back({fd, POLLIN, 0});
    // The wake pipe must stay the last entry: the loop looks for it at the back and accepts only
    // on the entries before it.
    waits.push_back({mWake[0], POLLIN, 0});
    for (;;) {
        LogSelect(mListen);
        for (auto& wait : waits) wait.revents = 0;
        int ready = ::poll(waits.data(), waits.size(), -1);
        // A failed wait, such as one interrupted by a signal, is simply tried again.
        if (ready < 0) continue;
        // Checked before the listen sockets, so no further connection is accepted once Stop has
        // written its byte.
        if (waits.back().revents) break;
        for (size_t i = 0; i + 1 < waits.size(); i++)
            if (waits[i].revents) AcceptOne(waits[i].fd);
    }
    std::lock_guard lock(mRunLock);
    mRunning = false;
    // Notified with the lock still held, so Stop cannot go on, and perhaps let the object be
    // destroyed, before this call is done with the condition variable.
    mRunEnded.notify_all();
}

void CRpcServer::AcceptOne(int listenSocket)
{
    int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may be gone before it is accepted; the loop just goes back to waiting.
    if (fd < 0) return;
    mShared->Serve(fd);
}

void CRpcServer::Stop()
{
    {
        std::unique_lock lock(mRunLock);
        if (mStopped) return;
        mStopped = true;
        if (mRunning) {
            WakeWrite(mWake[1]);
            // The wait gives up mRunLock, which Run needs to clear mRunning. Called from inside
            // Run's own thread it would never end.
            mRunEnded.wait(lock, [this] { return !mRunning; });
        }
    }
    // Only now is nothing polling these descriptors. Closed earlier, their numbers could be reused
    // by other files while Run still waited on them.
    for (int fd : mListen) ::close(fd);
    mListen.clear();
    for (int* fd : {&mWake[0], &mWake[1]}) {
        // Both ends are still -1 when Start never made the pipe.
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    mDiscovery.Stop();
    mShared->CloseAll();
}

// ---- the service's one server ----

int ControlServer(_ISCSI_SERVER_CONFIG* config)
{
    // Lives for the rest of the process: there is no orderly stop.
    static CRpcServer* server = new CRpcServer(DefaultRpcCommandTable());
    int result = server->Start(config);
    if (result != 0) return result;
    server->Run();
    return 0;
}

// Starts no thread of its own: the caller is held for as long as ControlServer runs.
int StartControlServer(_ISCSI_SERVER_CONFIG* config)
{
    return ControlServer(config);
}
