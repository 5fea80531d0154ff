// The managed storage servers, one StorageServers row each. Every value is
// bound, so names and passwords never change what a statement does.
#include "console/settings/settings_call.h"

#include <cstdint>
#include <cstdio>

namespace console_settings {

namespace {

// Copies text into a buffer of capacity bytes, cut and terminated.
void copy_text(char* destination, DWORD capacity, const char* text)
{
    // A null destination or zero capacity writes nothing, and null text gives an empty string. The
    // cut counts bytes: "abcdef" into 4 bytes leaves "abc" and the terminator.
    if (destination && capacity > 0) std::snprintf(destination, capacity, "%s", text ? text : "");
}

// The statement must hold two placeholders, the new value first and the row ID second, since they
// are bound in that order. The changed-row count is not looked at, so an ID without a row answers
// 0 too.
int update_column(const char* statement, int value, int id)
{
    return SettingsCall([&]() -> int {
        g_db.execDML(statement, {value, id});
        return 0;
    });
}

}  // namespace

int DatabaseAddStorageServer(_ISCSI_SERVER* record, int type, const char* name, const char* user,
                             const char* password, USHORT port)
{
    return SettingsCall([&]() -> int {
        // One server is one address and port: two services may share a host.
        const char* find = "select ID from StorageServers where ServerName=? and Port=? and Type=?";
        // The query is a temporary that ends with this condition, so it is gone before the insert
        // runs.
        if (!g_db.execQuery(find, {name, (int)port, type}).eof()) return RC_EXISTS;
        g_db.execDML("insert into StorageServers(ID, Type, ServerName, UserName, Password, Port) "
                     "values(NULL, ?, ?, ?, ?, ?)",
                     {type, name, user, password, (int)port});
        // The insert leaves the ID to SQLite, so the same search reads it back. It found nothing
        // before the insert, and the lock keeps this process's other settings calls out in
        // between.
        CppSQLite3Query added = g_db.execQuery(find, {name, (int)port, type});
        if (added.eof()) return RC_NOT_FOUND;
        if (record) record->ID = (ULONG)added.getIntField("ID", 0);
        return 0;
    });
}

int DatabaseDeleteStorageServer(int id)
{
    return SettingsCall([&]() -> int {
        // ID is the primary key, so the count of deleted rows is 1 or 0.
        return g_db.execDML("delete from StorageServers where ID=?", {id}) > 0 ? 0 : RC_NOT_FOUND;
    });
}

int DatabaseGetStorageServers(int type, DWORD* ids, DWORD capacity, DWORD* size)
{
    // Cleared before the call, so a failed opening or query leaves 0 here.
    if (size) *size = 0;
    return SettingsCall([&]() -> int {
        CppSQLite3Table table = g_db.getTable("select ID from StorageServers where Type=? order by ID", {type});
        // Three rows need 12 bytes: with a capacity of 8 the caller gets 12 in *size and
        // RC_BUFFER_TOO_SMALL, with no ID written. No rows succeed even with null ids. The product
        // is 64-bit so that it cannot wrap before the comparison.
        const uint64_t bytes = 4ull * (uint64_t)table.numRows();
        if (size) *size = (DWORD)bytes;
        if (bytes > capacity || (bytes > 0 && !ids)) return RC_BUFFER_TOO_SMALL;
        for (int row = 0; row < table.numRows(); row++) {
            table.setRow(row);
            ids[row] = (DWORD)table.getIntField("ID", 0);
        }
        return 0;
    });
}

int DatabaseGetStorageServerName(int id, char* name, DWORD length, USHORT* port)
{
    return SettingsCall([&]() -> int {
        CppSQLite3Query row = g_db.execQuery("select ServerName, Port from StorageServers where ID=?", {id});
        if (row.eof()) return RC_NOT_FOUND;
        // Copied while the query still stands on its row.
        copy_text(name, length, row.getStringField("ServerName", ""));
        if (port) *port = (USHORT)row.getIntField("Port", 0);
        return 0;
    });
}

int DatabaseGetStorageServerUser(int id, char* user, char* password, DWORD length)
{
    return SettingsCall([&]() -> int {
        CppSQLite3Query row = g_db.execQuery("select UserName, Password from StorageServers where ID=?", {id});
        if (row.eof()) return RC_NOT_FOUND;
        // One length serves both buffers, so each must have that many bytes; a null one is
        // skipped.
        copy_text(user, length, row.getStringField("UserName", ""));
        copy_text(password, length, row.getStringField("Password", ""));
        return 0;
    });
}

int DatabaseSetStorageServer(int id, const char* name, int port, const char* user, const char* password)
{
    return SettingsCall([&]() -> int {
        // Type, RelationID and Flags keep their values. As in update_column, an ID without a row
        // answers 0.
        g_db.execDML("update StorageServers set ServerName=?, Port=?, UserName=?, Password=? where ID=?",
                     {name, port, user, password, id});
        return 0;
    });
}

int DatabaseSetStorageServerFlags(int id, int flags)
{
    return update_column("update StorageServers set Flags=? where ID=?", flags, id);
}

int DatabaseSetStorageServerRelation(int id, int relation)
{
    return update_column("update StorageServers set RelationID=? where ID=?", relation, id);
}

int DatabaseGetStorageServerRelation(int id, int* relation)
{
    return SettingsCall([&]() -> int {
        CppSQLite3Query row = g_db.execQuery("select RelationID from StorageServers where ID=?", {id});
        // Without a row *relation stays as the caller left it.
        if (row.eof()) return RC_NOT_FOUND;
        if (relation) *relation = row.getIntField("RelationID", 0);
        return 0;
    });
}

}  // namespace console_settings
