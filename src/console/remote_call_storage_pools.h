// Client operations of storage pools, their volumes and the volumes'
// snapshots (commands 4097 to 4139). They are kept apart from the client class: the service of this
// system keeps no storage pools (it answers that it has none to 4097 to
// 4099 and ends the connection on the others), so only the storage-pool
// REST tree sends them.
#pragma once

#include "console/remote_call_client.h"
#include "console/storage_pool_records.h"

namespace storage_pools {

DWORD AddStoragePool(CRemoteCallClient& client, MHANDLE* hPool, DWORD PoolConfigSize, _STORAGE_POOL* PoolConfig);
DWORD DeleteStoragePool(CRemoteCallClient& client, MHANDLE hPool);
DWORD FindNextStoragePool(CRemoteCallClient& client, MHANDLE StartPool, MHANDLE* FindPool);
// *PoolSize: the capacity of PoolConfig in, the record's size out; -112
// when the record is larger than the capacity (the first bytes copied).
DWORD GetStoragePoolConfig(CRemoteCallClient& client, MHANDLE hPool, DWORD* PoolSize, _STORAGE_POOL* PoolConfig);
DWORD SetStoragePoolConfig(CRemoteCallClient& client, MHANDLE hPool, DWORD PoolSize, _STORAGE_POOL* PoolConfig);
DWORD SetStoragePoolEnabled(CRemoteCallClient& client, MHANDLE hPool, DWORD bEnable);
DWORD GetStoragePoolStatus(CRemoteCallClient& client, MHANDLE hPool, _STORAGE_POOL_STATUS* PoolStatus);
DWORD StoragePoolControl(CRemoteCallClient& client, MHANDLE hPool, _STORAGE_POOL_CONTROL* Control);

DWORD AddStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE* hVolume, _MHS_VOLUME* VolumeConfig);
DWORD DeleteStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume);
DWORD FindNextStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE StartVolume, MHANDLE* FindVolume);
DWORD GetStorageVolumeConfig(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, _MHS_VOLUME* VolumeConfig);
DWORD SetStorageVolumeConfig(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, _MHS_VOLUME* VolumeConfig);
DWORD SetStorageVolumeEnabled(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, DWORD bEnable);

// Snapshots of a storage volume. *SnapHandle receives the server's u64
// whatever the result. RevertSnapshot and DeleteSnapshot need a name (an
// invalid-parameter code, nothing sent, without one).
DWORD CreateSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, MHANDLE Parent,
                     _MHS_SNAPSHOT* SnapConfig, MHANDLE* SnapHandle);
DWORD RevertSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, const char* SnapName);
DWORD DeleteSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, const char* SnapName);

}  // namespace storage_pools
