// Member disks of the storage pools (table HybridDisks): a disk path, unique
// across all pools, under its pool's ID, with a type and flags.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// A new disk of the pool; -160 when the path is listed already (in any
// pool), else 0 and its ID in *id (when id is not null).
int AddHybridDisk(DWORD* id, const char* diskPath, DWORD poolId, DWORD type, DWORD flags);
// 0, or -161 when no row has the ID.
int DeleteHybridDisk(DWORD id);
// The IDs of the pool's disks under the list rule.
int GetHybridDisks(DWORD poolId, DWORD* ids, DWORD capacity, DWORD* needed);
// Pool ID, path (zero-filled buffer of size bytes), type and flags; null
// outputs are skipped. -161 without a row.
int GetHybridDisk(DWORD id, DWORD* poolId, char* diskPath, DWORD size, DWORD* type, DWORD* flags);
}
