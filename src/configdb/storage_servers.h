// Other storage servers this one knows (table storageservers): type, name,
// management port and login, a relation number and flags. A name is unique
// within its type. The login password is kept as given, for logging in to
// that server; the database file is enciphered as a whole.
#pragma once

#include "platform/wintypes.h"

extern "C" {
// A new server; -160 when a server of that type has the name, else 0 and
// its ID in *id.
int addstorageserver(DWORD* id, DWORD type, const char* serverName, const char* userName, const char* password,
                     DWORD port);
// 0, or -161 when no row has the ID.
int deletestorageserver(DWORD id);
// The IDs of the servers of one type under the list rule.
int getstorageservers(DWORD type, DWORD* ids, DWORD capacity, DWORD* needed);
// Name (zero-filled buffer of nameSize bytes) and port; -161 without a row.
int getstorageservername(DWORD id, char* serverName, DWORD nameSize, USHORT* port);
// User name and password, each into a zero-filled buffer of size bytes.
int getstorageserveruser(DWORD id, char* userName, char* password, DWORD size);
// The setters answer -161 when no row has the ID.
int setstorageservers(DWORD id, const char* serverName, DWORD port, const char* userName, const char* password);
int setstorageserverflags(DWORD id, DWORD flags);
int setstorageserverrelation(DWORD id, DWORD relation);
int getstorageserverrelation(DWORD id, DWORD* relation);
}
