// Host address queries over getifaddrs and getaddrinfo.
#include "server/host_addresses.h"

#include "iscsi/portal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {
std::atomic<bool> g_installed{false};
constexpr int kMaxResults = 1023;
}  // namespace

int ServerHostAddresses4(uint32_t* addresses, uint32_t* size) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    const uint32_t capacity = *size;
    uint32_t stored = 0;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (address == loopback) continue;
        if ((static_cast<uint64_t>(stored) + 1) * 4 >= capacity) break;
        addresses[stored++] = address;
    }
    freeifaddrs(list);
    *size = stored * 4;
    return 0;
}

int ServerHostAddresses6(uint8_t (*addresses)[16], uint32_t* size) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return -1;
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, "3260", &hints, &result) != 0) return -1;
    uint32_t count = 0;
    int looked = 0;
    for (addrinfo* it = result; it != nullptr && looked < kMaxResults; it = it->ai_next, ++looked)
        if (it->ai_family == AF_INET6) ++count;
    if (static_cast<uint64_t>(count) * 16 > *size) {
        freeaddrinfo(result);
        return -1;
    }
    uint32_t stored = 0;
    looked = 0;
    for (addrinfo* it = result; it != nullptr && looked < kMaxResults; it = it->ai_next, ++looked) {
        if (it->ai_family != AF_INET6) continue;
        memcpy(addresses[stored++], &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
    }
    freeaddrinfo(result);
    *size = stored * 16;
    return 0;
}

void InstallPortalHostQueries() {
    portal_set_host_queries(ServerHostAddresses4, ServerHostAddresses6);
    g_installed.store(true);
}

bool PortalHostQueriesInstalled() { return g_installed.load(); }
