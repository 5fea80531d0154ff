// Enumerations, handle type and size limits shared by the fixed-layout
// configuration records. Every enumeration is stored as a 32-bit value.
#pragma once

#include "platform/inetaddr.h"  // STORED_AF_INET (2), STORED_AF_INET6 (30)
#include "platform/wintypes.h"

// Server-side 64-bit handle of an object (snapshot node, target, pool, ...).
typedef uint64_t MHANDLE;

// Fixed text and list capacities of the records.
constexpr size_t RECORD_NAME_LENGTH = 256;
constexpr size_t RECORD_PATH_LENGTH = MAX_PATH;
constexpr size_t RECORD_DESCRIPTION_LENGTH = 1024;
constexpr size_t ISCSI_MAX_PORTALS = 32;
constexpr size_t ISCSI_TARGET_EX_MAX_DEVICES = 16;

enum _ISCSI_TARGET_MEDIA_TYPES : DWORD {
    ISCSI_TARGET_MEDIA_TYPE_MEMORY = 0x10000,
    ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE = 0x10001,
    ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE = 0x10002,
    ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION = 0x10003,
    ISCSI_TARGET_MEDIA_TYPE_DISK = 0x10004,
    ISCSI_TARGET_MEDIA_TYPE_CDROM = 0x10005,
    ISCSI_TARGET_MEDIA_TYPE_SCSI = 0x10006,
    ISCSI_TARGET_MEDIA_TYPE_MIRROR = 0x10007,
    ISCSI_TARGET_MEDIA_TYPE_VHD = 0x10008,
    ISCSI_TARGET_MEDIA_TYPE_TAPE = 0x10009,
    ISCSI_TARGET_MEDIA_TYPE_CDRW = 0x1000A,
    ISCSI_TARGET_MEDIA_TYPE_DVDRW = 0x1000B,
    ISCSI_TARGET_MEDIA_TYPE_CDP = 0x1000C,
    ISCSI_TARGET_MEDIA_TYPE_CDP_LINK = 0x1000D,
    ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK = 0x1000E,
    ISCSI_TARGET_MEDIA_TYPE_VHDX = 0x20000,
    ISCSI_TARGET_MEDIA_TYPE_WEAVELOT = 0x40000,
    ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR = 0x50000,
};

// True for the media types above; a target of any other could never be
// served, so both the service and the console refuse it.
constexpr bool IsKnownTargetMedium(DWORD media)
{
    return (media >= ISCSI_TARGET_MEDIA_TYPE_MEMORY && media <= ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK) ||
           media == ISCSI_TARGET_MEDIA_TYPE_VHDX || media == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT ||
           media == ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR;
}

// Media whose unit is served over another target's unit or files (a CDP
// link, a snapshot link, a layered and a hybrid volume).
constexpr bool IsLinkedUnitMedium(DWORD media)
{
    return media == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK || media == ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK ||
           media == ISCSI_TARGET_MEDIA_TYPE_WEAVELOT || media == ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR;
}

// Peripheral device types as the SCSI INQUIRY reports them.
enum _ISCSI_TARGET_DEVICE_TYPES : DWORD {
    ISCSI_TARGET_TYPE_DISK = 0,
    ISCSI_TARGET_TYPE_TAPE = 1,
    ISCSI_TARGET_TYPE_CDROM = 5,
    ISCSI_TARGET_TYPE_VOLUME = 26,
    ISCSI_TARGET_TYPE_ADVANCE = 240,
    ISCSI_TARGET_TYPE_SCSI = 255,
};

// How a super target turns its members into LUNs.
enum TARGET_CONFIGURATION_TYPE : DWORD {
    TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN = 0,
    TARGET_CONFIGURATION_TYPE_RAID = 1,
    TARGET_CONFIGURATION_TYPE_DATACENTER = 2,
    TARGET_CONFIGURATION_TYPE_TORVANEX = 128,
};

enum _ISCSI_APPLICATION_TYPE : DWORD {
    ISCSI_APPLICATION_TYPE_MIRROR = 0,
    ISCSI_APPLICATION_TYPE_CLUSTER = 1,
    ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION = 2,
    ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT = 3,
};

enum _ISCSI_TARGET_FILE_SYSTEM : DWORD {
    ISCSI_TARGET_FS_UNKNOW = 0,
    ISCSI_TARGET_FS_FAT = 1,
    ISCSI_TARGET_FS_FAT32 = 2,
};

// Access kinds of a login and of a client record's bAccess; where several
// rules grant one, the smallest value wins.
enum _ISCSI_ACCESS_KIND : DWORD {
    ISCSI_ACCESS_READ_WRITE = 0,
    ISCSI_ACCESS_VIRTUAL_WRITE = 1,
    ISCSI_ACCESS_READ_ONLY = 2,
    ISCSI_ACCESS_REFUSE = 3,
};

// The access kind's name as log lines show it; "unknown" outside 0 to 3.
const char* AccessKindName(DWORD access);
