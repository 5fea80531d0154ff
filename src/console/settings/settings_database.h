// The console's settings database "dataconf.db": the managed storage servers
// (table StorageServers) and the console's own server configuration, whose
// remote-control block holds the web login (table ServerConfig, row 1). The
// file goes through the page cipher like the service's database; its key is
// the same setting (QUARVELL_DB_KEY, or PageCipherSetKey before first use).
//
// One connection, opened on first use and kept open, and one recursive lock
// that every operation holds while it uses it. Results: 0, -160 a row of
// that name exists, -161 no such row, -112 the caller's buffer is short (the
// needed size is written), else the SQLite error code of the failure.
#pragma once

#include "common/console_files.h"
#include "common/result_codes.h"
#include "common/server_records.h"
#include "configdb/sqlite_wrapper.h"
#include "console/settings/storage_server_record.h"
#include "platform/wintypes.h"

#include <string>

namespace console_settings {

// The connection and the lock that guards it (recursive, held by
// SettingsLock); only the folder setting's lock and the log's come under it.
extern CppSQLite3DB g_db;
extern CRITICAL_SECTION g_CriticalSection;

// The folder of "dataconf.db": null or empty means the executable's folder
// (then the current folder, then the user's configuration folder). For
// hosts and tests that keep it elsewhere; it applies at the next opening.
void SetSettingsFolder(const char* folder);
// The path the next opening uses.
std::string SettingsDatabasePath();

// Opens the file when the connection is closed; call inside the lock.
void CheckDbOpen();
// Creates the lock on first use, then opens the file and creates or
// upgrades both tables. Safe to call again at any time.
void initialize_database();
// Closes the connection; the next operation opens it again.
void terminate_database();
// Create or upgrade one table; database errors are swallowed.
void DatabaseInitStorageServers();
void DatabaseInitServerConfig();

// Server configuration row id (0 means 1). Load fills the pool fields and
// the remote-control block (the default block, with the default login, when
// none is stored); portals are not read. Save writes them back.
int DatabaseLoadServerConfig(int id, _ISCSI_SERVER_CONFIG* config);
int DatabaseSaveServerConfig(int id, const _ISCSI_SERVER_CONFIG* config);

// Inserts a row unless one with that ServerName and type exists (-160);
// writes the new row ID into record->ID.
int DatabaseAddStorageServer(_ISCSI_SERVER* record, int type, const char* name, const char* user,
                             const char* password, USHORT port);
// 0 when the row was deleted, -161 when there was none.
int DatabaseDeleteStorageServer(int id);
// The IDs of all rows of the type in table order; *size = 4 x rows, and
// -112 when that exceeds capacity (bytes).
int DatabaseGetStorageServers(int type, DWORD* ids, DWORD capacity, DWORD* size);
// Texts are copied into buffers of length bytes, cut and terminated.
int DatabaseGetStorageServerName(int id, char* name, DWORD length, USHORT* port);
int DatabaseGetStorageServerUser(int id, char* user, char* password, DWORD length);
int DatabaseSetStorageServer(int id, const char* name, int port, const char* user, const char* password);
int DatabaseSetStorageServerFlags(int id, int flags);
int DatabaseSetStorageServerRelation(int id, int relation);
int DatabaseGetStorageServerRelation(int id, int* relation);

}  // namespace console_settings
