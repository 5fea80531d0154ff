// Storage pools (table StoragePools): a unique name, an enabled flag and
// flags. A pool's member disks are the HybridDisks rows under its ID.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// A new pool; -160 when the name is taken, else 0 and its ID in *id.
int DatabaseAddStoragePool(DWORD* id, const char* name, DWORD enabled, DWORD flags);
// Removes the pool and its member disks; 0 also when there was no such pool.
int DatabaseDeleteStoragePool(DWORD id);
// The pool IDs under the list rule.
int DatabaseGetStoragePools(DWORD* ids, DWORD capacity, DWORD* needed);
// Name (zero-filled buffer of nameSize bytes), enabled and flags of the
// pool; -161 without a row. Null outputs are skipped.
int DatabaseGetStoragePool(DWORD id, char* name, DWORD nameSize, DWORD* enabled, DWORD* flags);
}
