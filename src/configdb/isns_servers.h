// iSNS servers (table isnsservers): a unique address with its port and
// address family. Entry 1 cannot be deleted.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// A new server; -160 when the address is listed already, else 0 and its ID
// in *id.
int dbaddisnsserver(DWORD* id, DWORD family, const char* address, DWORD port);
// 5 for entry 1 (refused before the store is touched), -161 when no row has
// the ID, else 0.
int dbdeleteisnsserver(DWORD id);
int dbgetisnsservers(DWORD* ids, DWORD capacity, DWORD* needed);
// Address (zero-filled buffer of size bytes) and port; -161 without a row.
int dbgetisnsserver(DWORD id, char* address, DWORD size, USHORT* port);
}
