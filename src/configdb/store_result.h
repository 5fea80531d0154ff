// Result codes of the configuration store. The codes the store shares with
// the rest of the service come from the common table; these are the store's
// own. A failed statement returns its SQLite result code (1 to 26).
#pragma once

#include "common/result_codes.h"
#include "configdb/sqlite_wrapper.h"

// The wrapper's own error, "Database not open" among them.
constexpr int STORE_DATABASE_ERROR = CPPSQLITE_ERROR;
// getusers: the caller's array is too small (its needed size is set).
constexpr int STORE_USER_LIST_TOO_SMALL = -2;
// NFS link functions: the named user or group does not exist.
constexpr int STORE_NO_SUCH_ACCOUNT = -1;
// CHAP secret lookups: no such user / the user exists.
constexpr int STORE_NO_SUCH_CHAP_USER = -114;
constexpr int STORE_CHAP_USER_EXISTS = 3;
// No such CHAP link.
constexpr int STORE_NO_SUCH_CHAP_LINK = -115;
// Entry 1 (the default pool, the first iSNS server) cannot be deleted.
constexpr int STORE_REFUSED_DEFAULT_ENTRY = 5;
