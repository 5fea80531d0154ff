// The frame every exported store function shares: the one process-wide store
// lock, the lazily opened and upgraded database "Users.db", the wrapper's
// exception turned into a result code, the two-call list rule and the
// transaction around functions that write several rows.
#pragma once

#include "configdb/sqlite_wrapper.h"
#include "configdb/store_result.h"
#include "platform/wintypes.h"

#include <cstddef>
#include <string>

// The store lock (recursive, held by StoreLock) guards the store's one
// connection and every statement on it. Callers may hold a target's or
// management's locks; only the folder setting's and the cipher key's locks
// come under it.
extern CRITICAL_SECTION g_CriticalSection;
extern CppSQLite3DB g_db;
// Passed to GetModuleFileNameA, which ignores it; nothing sets it.
extern HMODULE g_hInstDll;

// The file name of the database in its folder.
constexpr const char* kStoreFileName = "Users.db";
// The folder part of the path is cut to this many characters.
constexpr int kStoreFolderMax = 250;

extern "C" {
// Creates the store lock. Call once before any other store function (a
// second call changes nothing).
void initialize_users();
// Opens the database and brings the schema up to date when the connection
// is closed. Call inside the store lock.
void CheckDbOpen();
// Each byte as two lower-case hex digits, then a terminator; nothing for a
// count of 0 or less.
void encode_hex_string(const unsigned char* bytes, int count, char* out);
}

// The folder that holds "Users.db": null or empty means the folder of the
// running executable. A setting for hosts and tests that keep it elsewhere;
// it takes effect at the next opening.
void SetStoreFolder(const char* folder);
// The database path the next opening uses ("" when no folder is known).
std::string StoreDatabasePath();
// The folder that holds it: the service's data folder ("" when unknown).
std::string StoreFolder();
// Why the last opening failed, in words naming the file ("" after one that
// succeeded or before any).
std::string StoreLastProblem();
// Closes the connection (under the store lock) so the next call opens and
// upgrades again; for tests and for a host that replaces the file.
void StoreClose();

// Holds the store lock for a scope.
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

// One transaction for the statements of a scope, as a savepoint so store
// functions that call each other nest. Without commit() it rolls back.
class StoreTransaction {
public:
    StoreTransaction();
    ~StoreTransaction();
    void commit();
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

private:
    bool mDone;
};

// The frame: store lock, lazy open, body, exception -> its code. The body
// answers the function's result code.
template <class Body>
int StoreCall(Body&& body)
{
    StoreLock lock;
    try {
        CheckDbOpen();
        return body();
    } catch (const CppSQLite3Exception& e) {
        return e.errorCode();
    } catch (...) {
        return STORE_DATABASE_ERROR;
    }
}

// The frame for a function that writes several rows: all of them or none.
// The transaction commits only when the body answers 0.
template <class Body>
int StoreWriteCall(Body&& body)
{
    return StoreCall([&]() -> int {
        StoreTransaction transaction;
        int result = body();
        if (result == 0) transaction.commit();
        return result;
    });
}

// The list rule: *needed = 4 x rows; when that exceeds capacity (bytes),
// shortCode and nothing written; else the rows' idColumn values in row order
// and 0.
int StoreWriteIdList(CppSQLite3Table& table, const char* idColumn, DWORD* ids, DWORD capacity,
                     DWORD* needed, int shortCode = RC_BUFFER_TOO_SMALL);

// Copies text into a buffer of capacity bytes, cut to capacity - 1
// characters and terminated; nothing for capacity 0.
void StoreCopyText(char* destination, size_t capacity, const char* text);
