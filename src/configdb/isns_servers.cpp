// The isnsservers table, created by the store's opening (InitISNSServers).
#include "configdb/isns_servers.h"

#include "configdb/keyed_rows.h"

namespace {

// Keeps the iSNS servers on the shared keyed-row frames, with the address as the key and the ID as
// the handle for reading and deleting. The entry with this ID is refused for deletion.
constexpr DWORD kFirstIsnsEntry = 1;

}  // namespace

extern "C" int dbaddisnsserver(DWORD* id, DWORD family, const char* address, DWORD port)
{
    const char* text = StoreTextOrEmpty(address);
    return StoreAddKeyedRow(id, "select ID from isnsservers where Address = ?", {text},
                            "insert into isnsservers(ID, Family, Address, Port) values(NULL, ?, ?, ?)",
                            {family, text, port});
}

extern "C" int dbdeleteisnsserver(DWORD id)
{
    // Tested before any query, so the answer is the same whether or not row 1 exists.
    if (id == kFirstIsnsEntry) return STORE_REFUSED_DEFAULT_ENTRY;
    return StoreChangeRows("delete from isnsservers where ID = ?", {id});
}

extern "C" int dbgetisnsservers(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from isnsservers order by ID", {}, ids, capacity, needed);
}

extern "C" int dbgetisnsserver(DWORD id, char* address, DWORD size, USHORT* port)
{
    // The family given at the add is stored but not returned; callers get address and port only.
    return StoreReadRow("select Address, Port from isnsservers where ID = ?", {id}, [&](const StoredRow& row) {
        StoreCopyTextOut(address, size, row.text("Address"));
        StoreCopyPortOut(port, row, "Port");
    });
}
