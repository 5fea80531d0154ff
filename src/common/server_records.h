// Records of a listening iSCSI server (server pool) and of the remote
// management login. The server record crosses the RemoteCall protocol raw
// and the store keeps the remote-control block as base64 of its bytes.
#pragma once

#include "common/portal_records.h"

// Ports the service and the console listen on unless configured otherwise.
constexpr USHORT ISCSI_DEFAULT_PORT = 3260;
constexpr USHORT REMOTE_CONTROL_DEFAULT_PORT = 3261;
constexpr USHORT REMOTE_CONTROL_DEFAULT_HTTP_PORT = 3262;
constexpr const char* REMOTE_CONTROL_DEFAULT_USER = "root";

#pragma pack(push, 1)

// Bind address of the management service and its login.
struct _REMOTE_CONTROL {
    ULONG IPFamily;  // STORED_AF_INET or STORED_AF_INET6
    union {
        ULONG AddressV4;
        UCHAR AddressV6[16];
    };
    USHORT HttpPort;  // port of the web console
    USHORT Port;      // management TCP port and UDP discovery port
    CHAR UserName[RECORD_NAME_LENGTH];
    CHAR Password[RECORD_NAME_LENGTH];
};
static_assert(sizeof(_REMOTE_CONTROL) == 536);
static_assert(offsetof(_REMOTE_CONTROL, AddressV4) == 4);
static_assert(offsetof(_REMOTE_CONTROL, AddressV6) == 4);
static_assert(offsetof(_REMOTE_CONTROL, HttpPort) == 20);
static_assert(offsetof(_REMOTE_CONTROL, Port) == 22);
static_assert(offsetof(_REMOTE_CONTROL, UserName) == 24);
static_assert(offsetof(_REMOTE_CONTROL, Password) == 280);

// The older stored form, recognised by a decoded length below 536 bytes.
struct _REMOTE_CONTROL_OLD {
    ULONG Address;  // IPv4
    USHORT Port;    // management port
    CHAR UserName[RECORD_NAME_LENGTH];
    CHAR Password[RECORD_NAME_LENGTH];
};
static_assert(sizeof(_REMOTE_CONTROL_OLD) == 518);
static_assert(offsetof(_REMOTE_CONTROL_OLD, Port) == 4);
static_assert(offsetof(_REMOTE_CONTROL_OLD, UserName) == 6);
static_assert(offsetof(_REMOTE_CONTROL_OLD, Password) == 262);

// One listening iSCSI server (server pool).
struct _ISCSI_SERVER_CONFIG {
    ULONG PoolID;
    ULONG PoolType;
    ULONG CoreID;
    ULONG Workers;
    ULONG Flags;     // bit 0 set: RDMA disabled
    ULONG IPFamily;  // STORED_AF_INET, STORED_AF_INET6, other: every family
    union {
        ULONG AddressV4;
        UCHAR AddressV6[16];
    };
    USHORT Port;  // iSCSI port, host order
    USHORT ClusterPort;
    ULONG AutoStart;
    CHAR PoolName[64];
    _REMOTE_CONTROL RemoteControl;
    _ISCSI_TARGET_PORTAL Portal[ISCSI_MAX_PORTALS];
    _ISCSI_TARGET_PORTAL6 Portal6[ISCSI_MAX_PORTALS];
};
static_assert(sizeof(_ISCSI_SERVER_CONFIG) == 1928);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, PoolType) == 4);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, CoreID) == 8);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, Workers) == 12);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, Flags) == 16);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, IPFamily) == 20);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, AddressV4) == 24);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, AddressV6) == 24);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, Port) == 40);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, ClusterPort) == 42);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, AutoStart) == 44);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, PoolName) == 48);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, RemoteControl) == 112);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, Portal) == 648);
static_assert(offsetof(_ISCSI_SERVER_CONFIG, Portal6) == 1160);

#pragma pack(pop)
