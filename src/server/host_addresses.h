// The host's own interface addresses, as the portal lists announce them.
// Every target's portal lists are rebuilt from them, so they are looked up
// once and kept: the interface addresses for a few seconds, the addresses of
// the host's name (which may wait long on an unreachable name server) in the
// background, never on the thread that loads or serves targets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// IPv4 interface addresses (network order), 127.0.0.1 left out, stored while
// (n + 1) x 4 is below the capacity *size in bytes; *size := 4 x stored.
// 0, or -errno when the query fails.
int ServerHostAddresses4(uint32_t* addresses, uint32_t* size);
// IPv6 addresses of the host's own name; *size := 16 x their number. -1 when
// the name does not resolve, has not been resolved yet, or the capacity is
// too small, else 0.
int ServerHostAddresses6(uint8_t (*addresses)[16], uint32_t* size);

// What resolves the host's name to its IPv6 addresses: 0 and the addresses,
// or non-zero. Replaceable so tests can stand in for a name server that
// never answers; null restores getaddrinfo.
using HostNameResolver = int (*)(const char* host, std::vector<std::array<uint8_t, 16>>* addresses);
void SetHostNameResolver(HostNameResolver resolver);

// Registers the two queries with the portal rebuilding once per process.
void InstallPortalHostQueries();
bool PortalHostQueriesInstalled();
