// Add, change and list frames of the small keyed tables.
#include "configdb/keyed_rows.h"

namespace {

// The ID of the first row keySelect finds; false without a row.
bool find_key(const char* keySelect, CppSQLite3Params key, DWORD* id)
{
    CppSQLite3Query query = g_db.execQuery(keySelect, key);
    if (query.eof()) return false;
    *id = (DWORD)query.getIntField("ID", 0);
    return true;
}

}  // namespace

int StoreAddKeyedRow(DWORD* newId, const char* keySelect, CppSQLite3Params key, const char* insert,
                     CppSQLite3Params values)
{
    return StoreWriteCall([&]() -> int {
        DWORD id = 0;
        if (find_key(keySelect, key, &id)) return RC_EXISTS;
        g_db.execDML(insert, values);
        // The same select fetches the new ID, so insert must store the key exactly as keySelect
        // compares it.
        if (!find_key(keySelect, key, &id)) return RC_NOT_FOUND;
        if (newId) *newId = id;
        return 0;
    });
}

int StoreChangeRows(const char* statement, CppSQLite3Params params)
{
    // SQLite counts the rows an update matches, so writing unchanged values to an existing row
    // still gives 0.
    return StoreCall([&]() -> int { return g_db.execDML(statement, params) == 0 ? RC_NOT_FOUND : 0; });
}

int StoreListRowIds(const char* select, CppSQLite3Params params, DWORD* ids, DWORD capacity, DWORD* needed)
{
    DWORD scratch = 0;
    // Without a caller's pointer the size goes to scratch. It is zeroed before the store call, so
    // a failing select leaves 0 and not an old size.
    DWORD* size = needed ? needed : &scratch;
    *size = 0;
    return StoreCall([&]() -> int {
        CppSQLite3Table table = g_db.getTable(select, params);
        return StoreWriteIdList(table, "ID", ids, capacity, size);
    });
}
