// The frames shared by the store's small tables (storage pools and servers,
// hybrid disks, iSNS servers, the cluster tables): rows are found by ID and
// carry one unique key; add unless the key exists, delete or update by ID,
// list the IDs, read one row. Each runs in the store frame of store.h.
#pragma once

#include "configdb/store.h"
#include "configdb/stored_fields.h"

#include <cstring>

// A null text is stored as empty: the key and name columns are NOT NULL.
inline const char* StoreTextOrEmpty(const char* text)
{
    return text ? text : "";
}

// -160 when keySelect (a select of "ID" by the row's key) finds a row; else
// runs insert, then keySelect again: its ID into *newId (when given) and 0,
// or -161 when the row cannot be found again. Check and insert are one
// transaction.
int StoreAddKeyedRow(DWORD* newId, const char* keySelect, CppSQLite3Params key, const char* insert,
                     CppSQLite3Params values);

// Runs a delete or an update: 0 when it changed a row, -161 when no row
// matched, so a caller never takes a change of a missing row for a done one.
int StoreChangeRows(const char* statement, CppSQLite3Params params);

// The list rule over a select of "ID": *needed is 0 on entry, then 4 x rows;
// -112 with nothing written when that exceeds capacity (bytes), else the IDs
// in row order and 0.
int StoreListRowIds(const char* select, CppSQLite3Params params, DWORD* ids, DWORD capacity, DWORD* needed);

// Runs select; -161 without a row, else read(row) on the first row and 0.
template <class Read>
int StoreReadRow(const char* select, CppSQLite3Params params, Read&& read)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery(select, params);
        if (query.eof()) return RC_NOT_FOUND;
        read(StoredRow(query));
        return 0;
    });
}

// A text into the caller's buffer of size bytes: at most size - 1
// characters, a terminator, the rest zero. Nothing for a null buffer.
inline void StoreCopyTextOut(char* destination, DWORD size, const char* text)
{
    if (!destination || size == 0) return;
    std::memset(destination, 0, size);
    StoreCopyText(destination, size, text);
}

// A stored port (NULL reads as 0) as the unsigned 16-bit value callers take.
inline void StoreCopyPortOut(USHORT* port, const StoredRow& row, const char* column)
{
    if (port) *port = (USHORT)row.integer(column, 0);
}

// A stored integer (NULL reads as 0) into an optional output.
inline void StoreCopyIntOut(DWORD* out, const StoredRow& row, const char* column)
{
    if (out) *out = (DWORD)row.integer(column, 0);
}
