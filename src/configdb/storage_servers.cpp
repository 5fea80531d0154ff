// The storageservers table. The table and its later columns (RelationID,
// Flags) come from the store's opening (InitStorageServers).
#include "configdb/storage_servers.h"

#include "configdb/keyed_rows.h"

namespace {

// Fetches whole rows because the three readers below pick their columns by name, so a column's
// position in the table does not matter to them.
const char kSelectServer[] = "select * from storageservers where ID = ?";

}  // namespace

extern "C" int addstorageserver(DWORD* id, DWORD type, const char* serverName, const char* userName,
                                const char* password, DWORD port)
{
    // A null pointer would bind as SQL NULL, and ServerName = NULL matches no row, so the lookup
    // for a taken name would miss it.
    const char* name = StoreTextOrEmpty(serverName);
    // Values bind by position: the lookup takes name then type, the insert type then name. Flags
    // and RelationID are not listed, so a new row starts with their column defaults.
    return StoreAddKeyedRow(id, "select ID from storageservers where ServerName = ? and Type = ?", {name, type},
                            "insert into storageservers(ID, Type, ServerName, UserName, Password, Port) "
                            "values(NULL, ?, ?, ?, ?, ?)",
                            {type, name, StoreTextOrEmpty(userName), StoreTextOrEmpty(password), port});
}

extern "C" int deletestorageserver(DWORD id)
{
    return StoreChangeRows("delete from storageservers where ID = ?", {id});
}

extern "C" int getstorageservers(DWORD type, DWORD* ids, DWORD capacity, DWORD* needed)
{
    // A DWORD binds as its signed 32-bit reading, here as in the insert: type 0xFFFFFFFF is stored
    // and sought as -1, so the two still match.
    return StoreListRowIds("select ID from storageservers where Type = ? order by ID", {type}, ids, capacity,
                           needed);
}

extern "C" int getstorageservername(DWORD id, char* serverName, DWORD nameSize, USHORT* port)
{
    return StoreReadRow(kSelectServer, {id}, [&](const StoredRow& row) {
        StoreCopyTextOut(serverName, nameSize, row.text("ServerName"));
        // The port is written from a DWORD but handed back as a USHORT, so only 0 to 65535 can
        // come back unchanged.
        StoreCopyPortOut(port, row, "Port");
    });
}

extern "C" int getstorageserveruser(DWORD id, char* userName, char* password, DWORD size)
{
    return StoreReadRow(kSelectServer, {id}, [&](const StoredRow& row) {
        // One size serves both buffers, so it must not exceed the smaller of them.
        StoreCopyTextOut(userName, size, row.text("UserName"));
        StoreCopyTextOut(password, size, row.text("Password"));
    });
}

extern "C" int setstorageservers(DWORD id, const char* serverName, DWORD port, const char* userName,
                                 const char* password)
{
    // Overwrites all four columns on every call, so a caller changing one must pass the others'
    // current values too. Type, Flags and RelationID stay as they were.
    return StoreChangeRows("update storageservers set ServerName = ?, Port = ?, UserName = ?, Password = ? "
                           "where ID = ?",
                           {StoreTextOrEmpty(serverName), port, StoreTextOrEmpty(userName),
                            StoreTextOrEmpty(password), id});
}

extern "C" int setstorageserverflags(DWORD id, DWORD flags)
{
    // High bits survive as a negative number: 0x80000000 is bound as -2147483648.
    return StoreChangeRows("update storageservers set Flags = ? where ID = ?", {flags, id});
}

extern "C" int setstorageserverrelation(DWORD id, DWORD relation)
{
    return StoreChangeRows("update storageservers set RelationID = ? where ID = ?", {relation, id});
}

extern "C" int getstorageserverrelation(DWORD id, DWORD* relation)
{
    return StoreReadRow(kSelectServer, {id},
                        [&](const StoredRow& row) { StoreCopyIntOut(relation, row, "RelationID"); });
}
