// The StoragePools table. The table itself is created by the store's
// opening (InitStoragePools).
#include "configdb/storage_pools.h"

#include "configdb/keyed_rows.h"

extern "C" int DatabaseAddStoragePool(DWORD* id, const char* name, DWORD enabled, DWORD flags)
{
    const char* poolName = StoreTextOrEmpty(name);
    return StoreAddKeyedRow(id, "select ID from StoragePools where Name = ?", {poolName},
                            "insert into StoragePools(ID, Name, Enabled, Flags) values(NULL, ?, ?, ?)",
                            {poolName, enabled, flags});
}

// The member disks go first, in the same transaction, so no disk outlives
// its pool. The hybrid-disk table is optional: an opening may go on without it.
extern "C" int DatabaseDeleteStoragePool(DWORD id)
{
    return StoreWriteCall([&]() -> int {
        if (g_db.tableExists("HybridDisks")) g_db.execDML("delete from HybridDisks where StorageID = ?", {id});
        g_db.execDML("delete from StoragePools where ID = ?", {id});
        return 0;
    });
}

extern "C" int DatabaseGetStoragePools(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from StoragePools order by ID", {}, ids, capacity, needed);
}

extern "C" int DatabaseGetStoragePool(DWORD id, char* name, DWORD nameSize, DWORD* enabled, DWORD* flags)
{
    return StoreReadRow("select Name, Enabled, Flags from StoragePools where ID = ?", {id},
                        [&](const StoredRow& row) {
                            StoreCopyTextOut(name, nameSize, row.text("Name"));
                            StoreCopyIntOut(enabled, row, "Enabled");
                            StoreCopyIntOut(flags, row, "Flags");
                        });
}
