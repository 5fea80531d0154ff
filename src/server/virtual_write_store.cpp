// The private copy-on-write stores of virtual-write clients: made at login
// over the target's unit, used by the unit's transfers, freed with the
// session.
#include "server/portal_server.h"
#include "plugins/snapshot_store.h"
#include "scsi/logical_unit.h"
#include "scsi/unit_seams.h"

#include <mutex>

namespace {

// Connects the unit layer to CSnapshot through hook tables, so units reach their private stores
// without naming the class. A store is created over a unit, passed around as a plain pointer, used
// by the read, write and flush forwarders and finally deleted. If Initialize fails, the new store
// is deleted, its code returned and *snapshot left untouched.
int CreateStore(void* unit, LONGLONG deviceSize, const char* filePrefix, ULONG blockSize, BOOL modeFlag,
                LONGLONG quota, void** snapshot) {
    // The void pointer must have been made from a CSCSIRef; the second cast may shift the address.
    auto* base = static_cast<ISnapshotImpl*>(static_cast<CSCSIRef*>(unit));
    auto* store = new CSnapshot(base);
    ULONG rc = store->Initialize(deviceSize, filePrefix, blockSize, modeFlag, quota);
    if (rc != 0) {
        delete store;
        return static_cast<int>(rc);
    }
    *snapshot = store;
    return 0;
}

void DestroyStore(void* snapshot) { delete static_cast<CSnapshot*>(snapshot); }

int StoreRead(CSnapshot* store, LARGE_INTEGER offset, ULONG length, void* buffer) {
    return store->VirtualRead(offset, length, buffer);
}

int StoreWrite(CSnapshot* store, LARGE_INTEGER offset, ULONG length, void* buffer) {
    return store->VirtualWrite(offset, length, buffer);
}

int StoreFlush(CSnapshot* store) { return store->Flush(); }

}  // namespace

void InstallVirtualWriteStore() {
    static std::once_flag once;
    std::call_once(once, [] {
        SnapshotStoreHooks store{CreateStore, DestroyStore};
        SetSnapshotStoreHooks(&store);
        // Starts from the current table, so hooks set by others survive.
        ScsiUnitHooks hooks = GetScsiUnitHooks();
        hooks.SnapshotRead = StoreRead;
        hooks.SnapshotWrite = StoreWrite;
        hooks.SnapshotFlush = StoreFlush;
        SetScsiUnitHooks(&hooks);
    });
}
