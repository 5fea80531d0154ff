// A target's portals: its stored list, merged with the host's current
// addresses on the server's port. Shared by targets and super targets,
// which keep their lists in different tables.
#pragma once

#include "common/portal_records.h"
#include "common/server_records.h"
#include "iscsi/portal.h"

#include "platform/inetaddr.h"

#include <cstring>

// A server bound to one address listens on no other: the host's own
// addresses (portal type 0) are announced only by a server bound to none.
inline bool ServerBoundToOneAddress(const _ISCSI_SERVER_CONFIG& c) {
    return (c.IPFamily == STORED_AF_INET && c.AddressV4 != 0) ||
           (c.IPFamily == STORED_AF_INET6 && netaddr::ipv6valid(c.AddressV6));
}
inline bool AnnouncesHostPortals(const _ISCSI_SERVER_CONFIG& c, ULONG type) {
    return type != 0 || !ServerBoundToOneAddress(c);
}

template <class Portal>
void LoadTargetPortals(int (*stored)(DWORD, Portal*), void (*rebuild)(uint16_t, Portal*, uint32_t*), DWORD id,
                       const _ISCSI_SERVER_CONFIG* serverConfig, Portal* out, ULONG* count) {
    memset(out, 0, sizeof(Portal) * ISCSI_MAX_PORTALS);
    stored(id, out);
    uint32_t n = ISCSI_MAX_PORTALS;
    rebuild(serverConfig != nullptr ? serverConfig->Port : ISCSI_DEFAULT_PORT, out, &n);
    ULONG kept = 0;
    for (uint32_t i = 0; i < n && i < ISCSI_MAX_PORTALS; ++i) {
        if (serverConfig != nullptr && !AnnouncesHostPortals(*serverConfig, out[i].ulType)) continue;
        if (kept != i) out[kept] = out[i];
        ++kept;
    }
    for (ULONG i = kept; i < n && i < ISCSI_MAX_PORTALS; ++i) memset(&out[i], 0, sizeof out[i]);
    *count = kept;
}
