// Records of the storage-pool, storage-volume and volume-snapshot commands,
// as they travel.
// The service of this system keeps no storage pools; a server that does
// answers with these.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

#pragma pack(push, 1)

struct _STORAGE_POOL_DISK {
    ULONG type;
    ULONG block_size;
    ULONGLONG size;
    CHAR Path[256];
};
static_assert(sizeof(_STORAGE_POOL_DISK) == 272);

// Followed by DiskCount disks; declared with one.
struct _STORAGE_POOL {
    CHAR PoolName[256];
    ULONG ID;
    ULONG PoolID;
    ULONG Enabled;
    ULONG DiskCount;
    ULONG MetadataCopies;
    ULONG DataCopies;
    ULONG Reserved;
    ULONG Flags;
    LONGLONG MetadataSize;
    ULONG Reserved1[16];
    _STORAGE_POOL_DISK Disks[1];
};
static_assert(sizeof(_STORAGE_POOL) == 632);
static_assert(offsetof(_STORAGE_POOL, Disks) == 360);

// The record's size with n disks (one disk's room at least).
constexpr size_t StoragePoolSize(size_t disks)
{
    return offsetof(_STORAGE_POOL, Disks) + sizeof(_STORAGE_POOL_DISK) * (disks == 0 ? 1 : disks);
}

struct _STORAGE_POOL_CAPACITY {
    LONGLONG MetadataSize;
    LONGLONG DataSize;
    LONGLONG Capacity;
};

struct _STORAGE_POOL_STATUS {
    ULONG RuntimeStatus;
    ULONG Padding;
    _STORAGE_POOL_CAPACITY Capacity;
    LONGLONG UsedMetadata;
    LONGLONG UsedData;
};
static_assert(sizeof(_STORAGE_POOL_STATUS) == 48);

constexpr LONG kPoolControlAddDisk = 1;
constexpr LONG kPoolControlReplaceDisk = 3;

struct _STORAGE_POOL_CONTROL {
    LONG ControlCode;
    LONG Size;
    union {
        struct {
            LONG Type;
            CHAR DiskPath[260];
        } AddDisk;
        struct {
            LONG Type;
            CHAR ExistDisk[260];
            CHAR NewDisk[260];
        } ReplaceDisk;
        CHAR Room[528];
    };
};
static_assert(sizeof(_STORAGE_POOL_CONTROL) == 536);

struct _MHS_VOLUME {
    ULONG Id;
    LONG Format;
    LONG Flags;
    ULONG Reserved;
    LONGLONG Capacity;
    LONGLONG Quota;
    CHAR VolumeName[256];
};
static_assert(sizeof(_MHS_VOLUME) == 288);

// A snapshot of a storage volume, as command 4129 carries it: 1288 bytes,
// the last four after the description sent as zeros.
struct _MHS_SNAPSHOT {
    ULONG Type;
    CHAR SnapshotName[256];
    CHAR SnapshotDesp[1024];
    CHAR Tail[4];
};
static_assert(sizeof(_MHS_SNAPSHOT) == 1288);
static_assert(offsetof(_MHS_SNAPSHOT, SnapshotDesp) == 260);

#pragma pack(pop)
