// Records of a single-LUN target (_ISCSI_TARGET) and a super target
// (_ISCSI_TARGET_EX) with their nested blocks. They cross the RemoteCall
// protocol as raw bytes and the store keeps the nested blocks as base64 of
// their bytes, so every offset, width and padding byte is part of the format.
#pragma once

#include "common/portal_records.h"

#pragma pack(push, 1)

// Memory cache settings of a unit.
struct _ISCSI_CACHE {
    BOOL EnableCache;
    ULONG Granularity;
    ULONG RefreshTime;
    ULONG Flags;
    LONGLONG CacheSize;
};
static_assert(sizeof(_ISCSI_CACHE) == 24);
static_assert(offsetof(_ISCSI_CACHE, Flags) == 12);
static_assert(offsetof(_ISCSI_CACHE, CacheSize) == 16);

// SSD cache settings: the memory cache fields, then the cache files' prefix.
struct _ISCSI_SSD_CACHE {
    BOOL EnableCache;
    ULONG Granularity;
    ULONG RefreshTime;
    ULONG Flags;
    LONGLONG CacheSize;
    CHAR Perfix[128];
};
static_assert(sizeof(_ISCSI_SSD_CACHE) == 152);
static_assert(offsetof(_ISCSI_SSD_CACHE, CacheSize) == 16);
static_assert(offsetof(_ISCSI_SSD_CACHE, Perfix) == 24);

// Per-client private writes applied at login.
struct _ISCSI_VIRTUAL_WRITE {
    ULONG VirtualWriteMode;
    ULONG VirtualWriteBlockSize;
    LONGLONG VirtualWriteQuota;
    CHAR VirtualWritePath[RECORD_PATH_LENGTH];
    ULONG Padding;
};
static_assert(sizeof(_ISCSI_VIRTUAL_WRITE) == 280);
static_assert(offsetof(_ISCSI_VIRTUAL_WRITE, VirtualWriteQuota) == 8);
static_assert(offsetof(_ISCSI_VIRTUAL_WRITE, VirtualWritePath) == 16);

// Medium parameters of _ISCSI_TARGET; the member in force follows from the
// media type.
struct _ISCSI_TARGET_IMAGE_FILE {  // FILE_IAMGE, VHD, VHDX
    ULONG FileSystem;  // _ISCSI_TARGET_FILE_SYSTEM
    BOOL CreateNew;
    BOOL UseSparse;
    ULONG CreateFlags;
};
struct _ISCSI_TARGET_INDIVIDUAL_IMAGE {  // FILE_INDIVIDUAL_IAMGE
    ULONG FileSystem;
    BOOL ChapEncrypted;
    BOOL UseSparse;
    ULONG CreateFlags;
};
struct _ISCSI_TARGET_PARTITION_TO_DISK {  // DRIVE_PARTITION
    ULONG MakeBootRecordFlags;
    BOOL ExclusiveAccess;
};
struct _ISCSI_TARGET_EXCLUSIVE_DEVICE {  // DISK, CDROM, SCSI
    ULONG Reserved;
    BOOL ExclusiveAccess;
};
struct _ISCSI_TARGET_MEMORY_SPACE {  // MEMORY
    BOOL bLoadAndSave;
};
struct _ISCSI_TARGET_VIRTUAL_OPTICAL {  // CDRW, DVDRW
    ULONG Reserved;  // a file-system value
    BOOL CreateNew;
    BOOL UseSparse;
    ULONG CreateFlags;
};
struct _ISCSI_TARGET_CDP {  // CDP
    ULONG FileSystem;
    BOOL CreateNew;
    BOOL UseSparse;
    ULONG CreateFlags;
};
struct _ISCSI_TARGET_CDP_LINK {  // CDP_LINK
    LONGLONG Time;  // the point in time served
};
struct _ISCSI_TARGET_WEAV_V4 {  // WEAVELOT
    ULONG IPFamily;
    ULONG Address;
    USHORT Port;
};
struct _ISCSI_TARGET_STORAGE_VOLUME {  // HYBRID_STOR
    ULONG VolumeType;
    ULONG Padding;
    MHANDLE VolumeHandle;
};
static_assert(sizeof(_ISCSI_TARGET_STORAGE_VOLUME) == 16);
static_assert(offsetof(_ISCSI_TARGET_STORAGE_VOLUME, VolumeHandle) == 8);
static_assert(offsetof(_ISCSI_TARGET_WEAV_V4, Port) == 8);

union _ISCSI_TARGET_PARAMS {
    _ISCSI_TARGET_IMAGE_FILE ImageFile;
    _ISCSI_TARGET_INDIVIDUAL_IMAGE IndividualImage;
    _ISCSI_TARGET_PARTITION_TO_DISK PartitionToDisk;
    _ISCSI_TARGET_EXCLUSIVE_DEVICE PhysicalDisk;
    _ISCSI_TARGET_EXCLUSIVE_DEVICE Optical;
    _ISCSI_TARGET_EXCLUSIVE_DEVICE SPTI;
    _ISCSI_TARGET_MEMORY_SPACE MemorySpace;
    _ISCSI_TARGET_VIRTUAL_OPTICAL VirtualOptical;
    _ISCSI_TARGET_CDP CDP;
    _ISCSI_TARGET_CDP_LINK CDPLink;
    _ISCSI_TARGET_WEAV_V4 WeavV4;
    _ISCSI_TARGET_STORAGE_VOLUME StorageVolume;
    BYTE Raw[16];
};
static_assert(sizeof(_ISCSI_TARGET_PARAMS) == 16);

// Authorization modes of a target (ulAuthMode, kept as a ULONG): bit 0 asks
// for the CHAP user's access, bit 1 for the client address's, bit 2 for the
// NTAUTH method.
enum _ISCSI_AUTH_MODE : DWORD {
    ISCSI_AUTH_MODE_NONE = 0,              // open: every login gets read-write
    ISCSI_AUTH_MODE_USER = 1,              // by the CHAP user
    ISCSI_AUTH_MODE_ADDRESS = 2,           // by the client address
    ISCSI_AUTH_MODE_USER_AND_ADDRESS = 3,  // both; the more restrictive wins
    ISCSI_AUTH_MODE_NTAUTH = 4,            // NTAUTH; per-client stores named by address
    ISCSI_AUTH_MODE_NTAUTH_USER = 5,       // NTAUTH with the user bit: stores named by user
};

// A target with one LUN.
struct _ISCSI_TARGET {
    CHAR TargetName[RECORD_NAME_LENGTH];
    ULONG ID;
    BOOL bEnable;
    ULONG iScsiTargetMediaType;   // _ISCSI_TARGET_MEDIA_TYPES
    ULONG iScsiTargetDeviceType;  // _ISCSI_TARGET_DEVICE_TYPES
    ULONG ulAuthMode;  // _ISCSI_AUTH_MODE
    BOOL bLockVolume;
    BOOL bMultipleInitiator;
    BOOL bReportReadonly;
    UCHAR HardSerial[8];
    LONGLONG DeviceSize;
    LONGLONG StartOffset;
    BOOL InheritAuthorization;
    BOOL InheritTargetPortal;
    ULONG PoolID;  // 0 and 1 both mean the default pool
    ULONG Reserved;
    _ISCSI_TARGET_PORTAL Portal[ISCSI_MAX_PORTALS];
    _ISCSI_TARGET_PORTAL6 Portal6[ISCSI_MAX_PORTALS];
    CHAR FileName[RECORD_PATH_LENGTH];
    ULONG Padding;
    _ISCSI_VIRTUAL_WRITE VirtualWrite;
    _ISCSI_CACHE Cache;
    _ISCSI_SSD_CACHE SSDCache;
    _ISCSI_TARGET_PARAMS Params;
};
static_assert(sizeof(_ISCSI_TARGET) == 2344);
static_assert(offsetof(_ISCSI_TARGET, ID) == 256);
static_assert(offsetof(_ISCSI_TARGET, bEnable) == 260);
static_assert(offsetof(_ISCSI_TARGET, iScsiTargetMediaType) == 264);
static_assert(offsetof(_ISCSI_TARGET, iScsiTargetDeviceType) == 268);
static_assert(offsetof(_ISCSI_TARGET, ulAuthMode) == 272);
static_assert(offsetof(_ISCSI_TARGET, bLockVolume) == 276);
static_assert(offsetof(_ISCSI_TARGET, bMultipleInitiator) == 280);
static_assert(offsetof(_ISCSI_TARGET, bReportReadonly) == 284);
static_assert(offsetof(_ISCSI_TARGET, HardSerial) == 288);
static_assert(offsetof(_ISCSI_TARGET, DeviceSize) == 296);
static_assert(offsetof(_ISCSI_TARGET, StartOffset) == 304);
static_assert(offsetof(_ISCSI_TARGET, InheritAuthorization) == 312);
static_assert(offsetof(_ISCSI_TARGET, InheritTargetPortal) == 316);
static_assert(offsetof(_ISCSI_TARGET, PoolID) == 320);
static_assert(offsetof(_ISCSI_TARGET, Reserved) == 324);
static_assert(offsetof(_ISCSI_TARGET, Portal) == 328);
static_assert(offsetof(_ISCSI_TARGET, Portal6) == 840);
static_assert(offsetof(_ISCSI_TARGET, FileName) == 1608);
static_assert(offsetof(_ISCSI_TARGET, VirtualWrite) == 1872);
static_assert(offsetof(_ISCSI_TARGET, Cache) == 2152);
static_assert(offsetof(_ISCSI_TARGET, SSDCache) == 2176);
static_assert(offsetof(_ISCSI_TARGET, Params) == 2328);

// A target on another server, a member of a DATACENTER set. Only Portals[0]
// is used.
struct _REMOTE_TARGET {
    CHAR TargetName[RECORD_NAME_LENGTH];
    CHAR UserName[RECORD_NAME_LENGTH];
    CHAR Password[RECORD_NAME_LENGTH];
    BOOL IsChap;
    ULONG Reserved;
    _PORTAL Portals[4];
};
static_assert(sizeof(_REMOTE_TARGET) == 808);
static_assert(offsetof(_REMOTE_TARGET, UserName) == 256);
static_assert(offsetof(_REMOTE_TARGET, Password) == 512);
static_assert(offsetof(_REMOTE_TARGET, IsChap) == 768);
static_assert(offsetof(_REMOTE_TARGET, Reserved) == 772);
static_assert(offsetof(_REMOTE_TARGET, Portals) == 776);

// Members of a MULTIPLE_LUN or RAID super target, by volume-target name.
struct _ISCSI_TARGET_EX_VOLUMES {
    ULONG RaidLevel;
    BOOL CreateNew;
    ULONG BlockSize;
    ULONG Reserved;
    CHAR VolumeNames[ISCSI_TARGET_EX_MAX_DEVICES][RECORD_NAME_LENGTH];
};
static_assert(sizeof(_ISCSI_TARGET_EX_VOLUMES) == 4112);
static_assert(offsetof(_ISCSI_TARGET_EX_VOLUMES, VolumeNames) == 16);

// Members of a DATACENTER super target: remote targets.
struct _ISCSI_TARGET_EX_DATACENTER {
    ULONG RaidLevel;
    BOOL CreateNew;
    ULONG BlockSize;
    ULONG Reserved;
    _REMOTE_TARGET Targets[ISCSI_TARGET_EX_MAX_DEVICES];
};
static_assert(sizeof(_ISCSI_TARGET_EX_DATACENTER) == 12944);
static_assert(offsetof(_ISCSI_TARGET_EX_DATACENTER, Targets) == 16);

union _ISCSI_TARGET_EX_PARAMS {
    _ISCSI_TARGET_EX_VOLUMES Raid;
    _ISCSI_TARGET_EX_VOLUMES MultiLun;
    _ISCSI_TARGET_EX_DATACENTER Datacenter;
};
static_assert(sizeof(_ISCSI_TARGET_EX_PARAMS) == 12944);

// A super target: several volume targets as LUNs, a RAID set or a
// data-center set.
struct _ISCSI_TARGET_EX {
    CHAR TargetName[RECORD_NAME_LENGTH];
    ULONG ID;                 // 0 and 0xFFFFFFFF: not stored yet
    ULONG ConfigurationType;  // TARGET_CONFIGURATION_TYPE
    BOOL Enabled;
    BOOL bMultipleInitiator;
    ULONG DeviceCount;        // at most ISCSI_TARGET_EX_MAX_DEVICES
    ULONG LunCount;           // never above DeviceCount
    ULONG ulAuthMode;  // _ISCSI_AUTH_MODE
    BOOL InheritAuthorization;
    BOOL InheritTargetPortal;
    ULONG PoolID;
    ULONG Reserved;
    ULONG Flags;
    _ISCSI_TARGET_PORTAL Portal[ISCSI_MAX_PORTALS];
    _ISCSI_TARGET_PORTAL6 Portal6[ISCSI_MAX_PORTALS];
    _ISCSI_VIRTUAL_WRITE VirtualWrite;
    _ISCSI_TARGET_EX_PARAMS Params;
};
static_assert(sizeof(_ISCSI_TARGET_EX) == 14808);
static_assert(offsetof(_ISCSI_TARGET_EX, ID) == 256);
static_assert(offsetof(_ISCSI_TARGET_EX, ConfigurationType) == 260);
static_assert(offsetof(_ISCSI_TARGET_EX, Enabled) == 264);
static_assert(offsetof(_ISCSI_TARGET_EX, bMultipleInitiator) == 268);
static_assert(offsetof(_ISCSI_TARGET_EX, DeviceCount) == 272);
static_assert(offsetof(_ISCSI_TARGET_EX, LunCount) == 276);
static_assert(offsetof(_ISCSI_TARGET_EX, ulAuthMode) == 280);
static_assert(offsetof(_ISCSI_TARGET_EX, InheritAuthorization) == 284);
static_assert(offsetof(_ISCSI_TARGET_EX, InheritTargetPortal) == 288);
static_assert(offsetof(_ISCSI_TARGET_EX, PoolID) == 292);
static_assert(offsetof(_ISCSI_TARGET_EX, Reserved) == 296);
static_assert(offsetof(_ISCSI_TARGET_EX, Flags) == 300);
static_assert(offsetof(_ISCSI_TARGET_EX, Portal) == 304);
static_assert(offsetof(_ISCSI_TARGET_EX, Portal6) == 816);
static_assert(offsetof(_ISCSI_TARGET_EX, VirtualWrite) == 1584);
static_assert(offsetof(_ISCSI_TARGET_EX, Params) == 1864);

#pragma pack(pop)

// Runtime flag bits of a target, as command 30 answers them: enabled, and
// attached to a super target (the answer's parameter is then its handle).
constexpr ULONG TARGET_RUNTIME_ENABLED = 0x01;
constexpr ULONG TARGET_RUNTIME_ATTACHED = 0x02;

// Whether a target serves its medium, as command 34 answers it with words:
// not enabled, served, or enabled but stopped serving (its file was cut
// short while served), which the listing shows as not enabled too.
enum TARGET_SERVING_STATE : ULONG {
    TARGET_SERVING_NOT_ENABLED = 0,
    TARGET_SERVING_SERVED = 1,
    TARGET_SERVING_STOPPED = 2,
};

// Media whose data live in a file on the server that an add may create.
constexpr bool TargetFileMedium(DWORD media)
{
    switch (media) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
    case ISCSI_TARGET_MEDIA_TYPE_CDP:
        return true;
    default:
        return false;
    }
}

// Whether the record asks the server to create (and so empty) its file.
inline bool TargetCreatesFile(const _ISCSI_TARGET& record)
{
    const _ISCSI_TARGET_PARAMS& params = record.Params;
    switch (record.iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        return params.ImageFile.CreateNew != 0;
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
        return params.VirtualOptical.CreateNew != 0;
    case ISCSI_TARGET_MEDIA_TYPE_CDP:
        return params.CDP.CreateNew != 0;
    default:
        return false;
    }
}
