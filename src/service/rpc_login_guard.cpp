/*
 * Gives the shared login guard its limits, its label and a callback that writes each line as a
 * security warning, and separately turns a connected socket into the peer's address text and
 * loopback flag. The two parts share no state.
 */
#include "service/rpc_login_guard.h"

#include "common/records.h"
#include "eventlog/eventlog.h"
#include "platform/inetaddr.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Passed as an argument to "%s", so a percent sign within the line is not read as a conversion.
void LogControlLogin(const char* line) { SysLogSecurity(nullptr, kLogWarning, "%s", line); }

}  // namespace

RpcLoginGuard::RpcLoginGuard(RpcLoginLimits limits)
    : LoginGuard(limits, "Quarvell X control login", LogControlLogin)
{
}

std::string RpcPeerAddress(int socket, bool* loopback)
{
    *loopback = false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
    char text[netaddr::kMaxAddressText] = {};
    if (peer.ss_family == AF_INET) {
        const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
        *loopback = (ntohl(v4.s_addr) >> 24) == 127;
        netaddr::inet_ntop(STORED_AF_INET, &v4, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4{};
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            *loopback = (ntohl(v4.s_addr) >> 24) == 127;
            netaddr::inet_ntop(STORED_AF_INET, &v4, text, sizeof text);
            return text;
        }
        *loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        netaddr::inet_ntop(STORED_AF_INET6, &v6, text, sizeof text);
        return text;
    }
    return "?";
}
