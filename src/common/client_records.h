// The record of a client: a logged-in initiator or a static client (IP
// filter). Crosses the RemoteCall protocol as raw bytes.
#pragma once

#include "common/record_types.h"

#pragma pack(push, 1)

struct _CLIENT_IPV4 {
    ULONG IPAddress;  // network byte order
    ULONG IPMask;
    ULONG Unused[2];
};

struct _CLIENT_IPV6 {
    UCHAR IPAddress[16];
};

struct _CLIENTCONFIG {
    ULONG ID;         // filter row id; 0xFFFFFFFF before a new filter is stored
    ULONG AF_Family;  // 0 or 2 IPv4, STORED_AF_INET6 IPv6, else a MAC filter
    union {
        _CLIENT_IPV4 IPV4;
        _CLIENT_IPV6 IPV6;
    };
    UCHAR bAccess;    // _ISCSI_ACCESS_KIND
    UCHAR bStatus;
    UCHAR bHasName;   // 1 when pcName is meaningful
    UCHAR Reserved2;
    INT socket;
    ULONGLONG DataIn;
    ULONGLONG DataOut;
    CHAR MacAddress[8];
    CHAR pcName[128];
    CHAR InitiatorName[RECORD_NAME_LENGTH];
    CHAR ChapName[RECORD_NAME_LENGTH];
};
static_assert(sizeof(_CLIENTCONFIG) == 696);
static_assert(offsetof(_CLIENTCONFIG, AF_Family) == 4);
static_assert(offsetof(_CLIENTCONFIG, IPV4.IPAddress) == 8);
static_assert(offsetof(_CLIENTCONFIG, IPV4.IPMask) == 12);
static_assert(offsetof(_CLIENTCONFIG, IPV6.IPAddress) == 8);
static_assert(offsetof(_CLIENTCONFIG, bAccess) == 24);
static_assert(offsetof(_CLIENTCONFIG, bStatus) == 25);
static_assert(offsetof(_CLIENTCONFIG, bHasName) == 26);
static_assert(offsetof(_CLIENTCONFIG, Reserved2) == 27);
static_assert(offsetof(_CLIENTCONFIG, socket) == 28);
static_assert(offsetof(_CLIENTCONFIG, DataIn) == 32);
static_assert(offsetof(_CLIENTCONFIG, DataOut) == 40);
static_assert(offsetof(_CLIENTCONFIG, MacAddress) == 48);
static_assert(offsetof(_CLIENTCONFIG, pcName) == 56);
static_assert(offsetof(_CLIENTCONFIG, InitiatorName) == 184);
static_assert(offsetof(_CLIENTCONFIG, ChapName) == 440);

#pragma pack(pop)
