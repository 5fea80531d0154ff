// Server pools: one ServerConfig row per listening iSCSI server, with its
// remote-control block (base64 of the raw 536 bytes) and its portals in the
// portal tables. Pool 1, "DefaultPool", always exists.
#pragma once

#include "common/server_records.h"
#include "configdb/server_config_fields.h"

// The server portals of a pool are the portal rows under this owner ID:
// 0 for the default pool (0 and 1), the negated pool ID for the others, so
// pools keep their own portals apart from each other and from targets.
long long ServerPortalOwner(DWORD poolId);

extern "C" {
// Fills the record of pool poolId (0 means 1); without a row, the defaults.
int LoadServerConfig(DWORD poolId, _ISCSI_SERVER_CONFIG* config);
// Inserts the row when missing, then rewrites it, its remote-control block
// and the pool's portals, in one transaction.
int SaveServerConfig(DWORD poolId, const _ISCSI_SERVER_CONFIG* config);
// A new started pool; -160 when the name is taken, else 0 and *newId.
int dbaddserverpool(DWORD* newId, const char* name, DWORD family, DWORD address4,
                    const char* address6, DWORD port, DWORD workers);
// 5 for pool 1, -161 when no row was deleted.
int dbdeleteserverpool(DWORD poolId);
// The IDs of all pools under the list rule.
int dbgetserverpools(DWORD* ids, DWORD capacity, DWORD* needed);
// Name and port of a storageservers row; -161 when no row has the ID.
int getserverpool(DWORD id, char* name, DWORD nameSize, USHORT* port);
}
