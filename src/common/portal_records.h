// Portal records: where initiators reach a target or a server pool, and the
// address of a remote member target. Raw byte images on the wire and in
// the store, so every field and padding byte is fixed.
#pragma once

#include "common/record_types.h"

#pragma pack(push, 1)

// An IPv4 portal announced for a target or a server.
struct _ISCSI_TARGET_PORTAL {
    ULONG ulNatAddress;  // network byte order
    ULONG ulType;
    USHORT ulNatPort;    // host order
    USHORT Reserved[3];
};
static_assert(sizeof(_ISCSI_TARGET_PORTAL) == 16);
static_assert(offsetof(_ISCSI_TARGET_PORTAL, ulType) == 4);
static_assert(offsetof(_ISCSI_TARGET_PORTAL, ulNatPort) == 8);
static_assert(offsetof(_ISCSI_TARGET_PORTAL, Reserved) == 10);

// An IPv6 portal.
struct _ISCSI_TARGET_PORTAL6 {
    UCHAR NatAddress[16];
    ULONG ulType;
    USHORT ulNatPort;
    USHORT Reserved;
};
static_assert(sizeof(_ISCSI_TARGET_PORTAL6) == 24);
static_assert(offsetof(_ISCSI_TARGET_PORTAL6, ulType) == 16);
static_assert(offsetof(_ISCSI_TARGET_PORTAL6, ulNatPort) == 20);
static_assert(offsetof(_ISCSI_TARGET_PORTAL6, Reserved) == 22);

// The IPv4 address of a remote member target.
struct _PORTAL {
    ULONG Address;
    USHORT Port;
    USHORT Padding;
};
static_assert(sizeof(_PORTAL) == 8);
static_assert(offsetof(_PORTAL, Port) == 4);

#pragma pack(pop)
