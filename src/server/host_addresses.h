// The host's own interface addresses, as the portal lists announce them.
#pragma once

#include <cstdint>

// IPv4 interface addresses (network order), 127.0.0.1 left out, stored while
// (n + 1) x 4 is below the capacity *size in bytes; *size := 4 x stored.
// 0, or -errno when the query fails.
int ServerHostAddresses4(uint32_t* addresses, uint32_t* size);
// IPv6 addresses of the host's own name; *size := 16 x their number. -1 when
// the name does not resolve or the capacity is too small, else 0.
int ServerHostAddresses6(uint8_t (*addresses)[16], uint32_t* size);

// Registers the two queries with the portal rebuilding once per process.
void InstallPortalHostQueries();
bool PortalHostQueriesInstalled();
