// The stored settings of one managed storage server: a row of the console's
// StorageServers table, copied by value between the store and the registry.
#pragma once

#include "common/record_types.h"

#include <cstddef>

// ID of a record that has no row yet.
constexpr ULONG STORAGE_SERVER_NO_ID = 0xFFFFFFFFu;
// The row type of a managed storage server, the only one the console uses.
constexpr int STORAGE_SERVER_TYPE_MANAGED = 0;

#pragma pack(push, 1)

struct _ISCSI_SERVER {
    ULONG ID;                             // row ID, or STORAGE_SERVER_NO_ID
    CHAR ServerName[RECORD_NAME_LENGTH];  // host name or address text
    CHAR UserName[RECORD_NAME_LENGTH];    // management login
    CHAR Password[RECORD_NAME_LENGTH];
    USHORT Port;                          // management port
};
static_assert(sizeof(_ISCSI_SERVER) == 774);
static_assert(offsetof(_ISCSI_SERVER, ServerName) == 4);
static_assert(offsetof(_ISCSI_SERVER, UserName) == 260);
static_assert(offsetof(_ISCSI_SERVER, Password) == 516);
static_assert(offsetof(_ISCSI_SERVER, Port) == 772);

#pragma pack(pop)
