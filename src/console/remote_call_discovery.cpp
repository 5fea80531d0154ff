// Discovery of storage servers on the local network: one broadcast of the
// discovery question, then the answers that arrive within the wait.
#include "console/remote_call_client.h"

#include "common/rpc_socket.h"
#include "platform/inetaddr.h"
#include "platform/winbase.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Appends text and its terminator; false when the room left is too small.
bool Append(char* list, DWORD capacity, DWORD* used, const char* text)
{
    size_t length = std::strlen(text) + 1;
    if (length > capacity - *used) return false;
    std::memcpy(list + *used, text, length);
    *used += static_cast<DWORD>(length);
    return true;
}

// The sender's host name by reverse lookup; empty when it has none.
void ReverseName(const sockaddr_in& sender, char* name, size_t size)
{
    name[0] = 0;
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sender), sizeof sender, name, size, nullptr, 0,
            NI_NAMEREQD) != 0)
        name[0] = 0;
}

// Whether a datagram is a storage server's answer.
bool IsAnswer(const char* datagram)
{
    return stricmp(datagram, kRpcServiceName) == 0;
}

}  // namespace

DWORD CRemoteCallClient::Discovery(DWORD dwPort, char* HostList, DWORD* HostListSize)
{
    return DiscoveryAt("255.255.255.255", dwPort, HostList, HostListSize, kRpcClientDiscoveryWaitMs);
}

DWORD CRemoteCallClient::DiscoveryAt(const char* address, DWORD dwPort, char* HostList, DWORD* HostListSize,
                                     DWORD waitMs)
{
    DWORD capacity = HostListSize ? *HostListSize : 0;
    if (HostListSize) *HostListSize = 0;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(dwPort));
    if (netaddr::inet_pton(STORED_AF_INET, address, &target.sin_addr) != 1)
        return static_cast<DWORD>(-EINVAL);

    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket < 0) return static_cast<DWORD>(-errno);
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    RpcSetSocketTimeouts(socket, waitMs, waitMs);
    // A server on this host that listens on loopback never hears a
    // broadcast: the search asks it there too, and goes on when only one
    // of the two questions could be sent.
    bool askedHere = false;
    if (target.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
        sockaddr_in here = target;
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        askedHere = ::sendto(socket, kRpcDiscoveryRequest, kRpcDiscoveryRequestLength, MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&here), sizeof here) >= 0;
    }
    if (::sendto(socket, kRpcDiscoveryRequest, kRpcDiscoveryRequestLength, MSG_NOSIGNAL,
            reinterpret_cast<sockaddr*>(&target), sizeof target) < 0 && !askedHere) {
        int error = errno;
        ::close(socket);
        return static_cast<DWORD>(-error);
    }

    if (HostList && capacity) std::memset(HostList, 0, capacity);
    DWORD used = 0;
    for (;;) {
        // One byte more than a datagram, so the text always ends.
        char datagram[kRpcDiscoveryDatagramSize + 1] = {};
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        ssize_t n = ::recvfrom(socket, datagram, kRpcDiscoveryDatagramSize, 0, reinterpret_cast<sockaddr*>(&sender),
            &senderLength);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the wait is over
        if (!IsAnswer(datagram) || sender.sin_family != AF_INET) continue;
        char text[netaddr::kMaxAddressText] = {};
        netaddr::inet_ntop(STORED_AF_INET, &sender.sin_addr, text, sizeof text);
        char name[NI_MAXHOST];
        ReverseName(sender, name, sizeof name);
        if (!HostList || !Append(HostList, capacity, &used, text)) break;
        if (!Append(HostList, capacity, &used, name)) break;
    }
    ::close(socket);
    if (HostListSize) *HostListSize = used;
    return 0;
}
