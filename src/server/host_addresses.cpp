// Host address queries over getifaddrs and getaddrinfo, kept between calls.
#include "server/host_addresses.h"

#include "iscsi/portal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Address6 = std::array<uint8_t, 16>;

std::atomic<bool> g_installed{false};
constexpr int kMaxResults = 1023;
// Interface addresses are taken again after this long, so a changed
// address shows within seconds while a start-up of many targets asks once.
constexpr auto kInterfaceLifetime = std::chrono::seconds(5);
// The host name's addresses are resolved again in the background after this.
constexpr auto kNameLifetime = std::chrono::minutes(5);

int ResolveWithGetaddrinfo(const char* host, std::vector<Address6>* addresses)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, "3260", &hints, &result) != 0) return -1;
    int looked = 0;
    for (addrinfo* it = result; it != nullptr && looked < kMaxResults; it = it->ai_next, ++looked) {
        if (it->ai_family != AF_INET6) continue;
        Address6 address;
        memcpy(address.data(), &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
        addresses->push_back(address);
    }
    freeaddrinfo(result);
    return 0;
}

struct Interfaces4 {
    bool known = false;
    Clock::time_point when;
    int result = 0;
    std::vector<uint32_t> addresses;
};

struct Name6 {
    bool resolving = false;
    bool known = false;
    Clock::time_point when;
    int result = -1;
    std::vector<Address6> addresses;
    uint64_t generation = 0;  // a refresh makes an answer in flight stale
};

// The name resolution runs on a detached thread that can outlive main: what
// it touches is never destroyed.
std::mutex& g_lock = *new std::mutex;
Interfaces4 g_interfaces;
Name6& g_name = *new Name6;
std::atomic<HostNameResolver> g_resolver{ResolveWithGetaddrinfo};

int QueryInterfaces(std::vector<uint32_t>* addresses)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (address != loopback) addresses->push_back(address);
    }
    freeifaddrs(list);
    return 0;
}

// Under g_lock: a resolution of the host name on a thread of its own.
void StartNameResolution()
{
    g_name.resolving = true;
    const uint64_t generation = ++g_name.generation;
    std::thread([generation] {
        char host[256] = {};
        std::vector<Address6> addresses;
        int result = gethostname(host, sizeof host - 1) != 0 ? -1 : g_resolver.load()(host, &addresses);
        std::lock_guard lock(g_lock);
        if (generation != g_name.generation) return;
        g_name.resolving = false;
        g_name.known = true;
        g_name.when = Clock::now();
        g_name.result = result;
        g_name.addresses = std::move(addresses);
    }).detach();
}

}  // namespace

int ServerHostAddresses4(uint32_t* addresses, uint32_t* size) {
    std::lock_guard lock(g_lock);
    if (!g_interfaces.known || Clock::now() - g_interfaces.when >= kInterfaceLifetime) {
        g_interfaces.addresses.clear();
        g_interfaces.result = QueryInterfaces(&g_interfaces.addresses);
        g_interfaces.known = true;
        g_interfaces.when = Clock::now();
    }
    if (g_interfaces.result != 0) return g_interfaces.result;
    const uint32_t capacity = *size;
    uint32_t stored = 0;
    for (uint32_t address : g_interfaces.addresses) {
        if ((static_cast<uint64_t>(stored) + 1) * 4 >= capacity) break;
        addresses[stored++] = address;
    }
    *size = stored * 4;
    return 0;
}

int ServerHostAddresses6(uint8_t (*addresses)[16], uint32_t* size) {
    std::lock_guard lock(g_lock);
    bool stale = g_name.known && Clock::now() - g_name.when >= kNameLifetime;
    if (!g_name.resolving && (!g_name.known || stale)) StartNameResolution();
    // Until the first answer the host has no name addresses to announce.
    if (!g_name.known || g_name.result != 0) return -1;
    if (static_cast<uint64_t>(g_name.addresses.size()) * 16 > *size) return -1;
    uint32_t stored = 0;
    for (const Address6& address : g_name.addresses) memcpy(addresses[stored++], address.data(), 16);
    *size = stored * 16;
    return 0;
}

void SetHostNameResolver(HostNameResolver resolver) {
    g_resolver.store(resolver ? resolver : ResolveWithGetaddrinfo);
    std::lock_guard lock(g_lock);
    g_name = Name6{false, false, {}, -1, {}, g_name.generation + 1};
}

void InstallPortalHostQueries() {
    portal_set_host_queries(ServerHostAddresses4, ServerHostAddresses6);
    g_installed.store(true);
}

bool PortalHostQueriesInstalled() { return g_installed.load(); }
