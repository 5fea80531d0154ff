// The host's whole disks and their partitions with mount points, as the
// fixed records of the management protocol, and the size of a device.
// Found under a root folder ("/" on a live host, a fixture tree in tests):
// <root>/sys/class/block and <root>/proc/self/mountinfo.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct _ISCSI_VOLUMES {
    CHAR DeviceName[260];       // "/dev/<name>"
    CHAR Letter[260];           // always empty
    CHAR FirstMountPoint[260];  // empty when not mounted
};
typedef _ISCSI_VOLUMES ISCSI_VOLUMES;
typedef _ISCSI_VOLUMES* PISCSI_VOLUMES;

struct _SPTI_SCSI_DEVICE_DESP {
    int32_t BusType;     // always 1
    int32_t DeviceType;  // 0
    uint64_t DiskSize;   // 0: asked separately with getdisksize
    CHAR DeviceName[260];
    CHAR Vendor[128];
    CHAR Description[128];
    uint32_t Padding;
};
typedef _SPTI_SCSI_DEVICE_DESP SPTI_SCSI_DEVICE_DESP;
#pragma pack(pop)
static_assert(sizeof(_ISCSI_VOLUMES) == 780);
static_assert(offsetof(_ISCSI_VOLUMES, FirstMountPoint) == 520);
static_assert(sizeof(_SPTI_SCSI_DEVICE_DESP) == 536);
static_assert(offsetof(_SPTI_SCSI_DEVICE_DESP, DeviceName) == 16);
static_assert(offsetof(_SPTI_SCSI_DEVICE_DESP, Vendor) == 276);
static_assert(offsetof(_SPTI_SCSI_DEVICE_DESP, Description) == 404);

// The list did not fit; the needed size is reported.
constexpr int kHostListTooSmall = -112;

// One record per partition; *used = bytes all records need. 0 or -112.
int getvolumes(void* buffer, DWORD size, DWORD* used);
// One record per whole disk; *size: capacity in, bytes needed out. 0 or -112.
int getscsidevices(DWORD* size, void* buffer);
// The same under another root folder.
int GetVolumesUnder(const char* root, void* buffer, DWORD size, DWORD* used);
int GetScsiDevicesUnder(const char* root, DWORD* size, void* buffer);
// Length of a device or file; 0 or -errno.
int getdisksize(const char* path, uint64_t* size);
