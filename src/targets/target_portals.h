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

// The address a bound server listens on, as a portal of that family;
// false when it is bound to an address of the other family.
inline bool BoundPortal(const _ISCSI_SERVER_CONFIG& c, _ISCSI_TARGET_PORTAL* out) {
    if (c.IPFamily != STORED_AF_INET) return false;
    *out = {c.AddressV4, 0, c.Port, {0, 0, 0}};
    return true;
}
inline bool BoundPortal(const _ISCSI_SERVER_CONFIG& c, _ISCSI_TARGET_PORTAL6* out) {
    if (c.IPFamily != STORED_AF_INET6) return false;
    memset(out, 0, sizeof *out);
    memcpy(out->NatAddress, c.AddressV6, 16);
    out->ulNatPort = c.Port;
    return true;
}

inline bool SamePortal(const _ISCSI_TARGET_PORTAL& a, const _ISCSI_TARGET_PORTAL& b) {
    return a.ulNatAddress == b.ulNatAddress && a.ulNatPort == b.ulNatPort;
}
inline bool SamePortal(const _ISCSI_TARGET_PORTAL6& a, const _ISCSI_TARGET_PORTAL6& b) {
    return memcmp(a.NatAddress, b.NatAddress, 16) == 0 && a.ulNatPort == b.ulNatPort;
}

// The stored portals merged with the host's addresses on the server's
// port; on a server bound to one address, its own address in place of
// the host's, as targets that inherit the server's portals get.
template <class Portal>
void LoadTargetPortals(int (*stored)(DWORD, Portal*), void (*rebuild)(uint16_t, Portal*, uint32_t*), DWORD id,
                       const _ISCSI_SERVER_CONFIG* serverConfig, Portal* out, ULONG* count) {
    memset(out, 0, sizeof(Portal) * ISCSI_MAX_PORTALS);
    stored(id, out);
    uint32_t n = ISCSI_MAX_PORTALS;
    rebuild(serverConfig != nullptr ? serverConfig->Port : ISCSI_DEFAULT_PORT, out, &n);
    *count = n;
    if (serverConfig == nullptr || !ServerBoundToOneAddress(*serverConfig)) return;
    ULONG kept = 0;
    for (uint32_t i = 0; i < n && i < ISCSI_MAX_PORTALS; ++i) {
        if (!AnnouncesHostPortals(*serverConfig, out[i].ulType)) continue;
        if (kept != i) out[kept] = out[i];
        ++kept;
    }
    Portal bound;
    bool listed = false;
    const bool own = BoundPortal(*serverConfig, &bound);
    for (ULONG i = 0; i < kept && own; ++i) listed = listed || SamePortal(out[i], bound);
    if (own && !listed && kept < ISCSI_MAX_PORTALS) out[kept++] = bound;
    for (ULONG i = kept; i < n && i < ISCSI_MAX_PORTALS; ++i) memset(&out[i], 0, sizeof out[i]);
    *count = kept;
}
