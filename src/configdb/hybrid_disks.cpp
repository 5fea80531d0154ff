// The HybridDisks table, created by the store's opening (InitHybridDisks);
// a pool's deletion removes its disks (storage_pools.cpp).
#include "configdb/hybrid_disks.h"

#include "configdb/keyed_rows.h"

// Keeps the pools' disks on the shared keyed-row frames, which supply the store call, the result
// codes and the list rule. Adding a disk looks its path up, inserts the row and looks the path up
// again to learn the ID, by which the disk is later read or deleted.
extern "C" int AddHybridDisk(DWORD* id, const char* diskPath, DWORD poolId, DWORD type, DWORD flags)
{
    const char* path = StoreTextOrEmpty(diskPath);
    return StoreAddKeyedRow(id, "select ID from HybridDisks where DiskPath = ?", {path},
                            "insert into HybridDisks(ID, StorageID, DiskPath, Type, Flags) values(NULL, ?, ?, ?, ?)",
                            {poolId, path, type, flags});
}

extern "C" int DeleteHybridDisk(DWORD id)
{
    return StoreChangeRows("delete from HybridDisks where ID = ?", {id});
}

extern "C" int GetHybridDisks(DWORD poolId, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreListRowIds("select ID from HybridDisks where StorageID = ? order by ID", {poolId}, ids, capacity,
                           needed);
}

extern "C" int GetHybridDisk(DWORD id, DWORD* poolId, char* diskPath, DWORD size, DWORD* type, DWORD* flags)
{
    // The lambda runs only when the row exists, so the caller's outputs keep their old contents on
    // -161.
    return StoreReadRow("select StorageID, DiskPath, Type, Flags from HybridDisks where ID = ?", {id},
                        [&](const StoredRow& row) {
                            StoreCopyIntOut(poolId, row, "StorageID");
                            StoreCopyTextOut(diskPath, size, row.text("DiskPath"));
                            StoreCopyIntOut(type, row, "Type");
                            StoreCopyIntOut(flags, row, "Flags");
                        });
}
