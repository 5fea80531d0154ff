// The records that only the host-probe and portal-probe commands carry,
// shared by targetd's handlers and the console's client. The host records
// themselves (_SPTI_SCSI_DEVICE_DESP, ISCSI_VOLUMES, _OSVERSIONINFOA,
// _WIN32_FIND_DATAW) are the platform layer's.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

// What the server answers for a temporary folder (command 190).
constexpr const char* kRpcRemoteTempPath = "/tmp";

#pragma pack(push, 1)

// The first 96 bytes of standard INQUIRY data as a target returned them.
struct _INQUIRYDATA {
    UCHAR DeviceType;  // peripheral device type in the low five bits
    UCHAR Removable;
    UCHAR Versions;
    UCHAR ResponseDataFormat;
    UCHAR AdditionalLength;
    UCHAR Reserved[3];
    CHAR VendorId[8];
    CHAR ProductId[16];
    CHAR ProductRevisionLevel[4];
    UCHAR VendorSpecific[60];
};
typedef _INQUIRYDATA INQUIRYDATA;
typedef _INQUIRYDATA* PINQUIRYDATA;
static_assert(sizeof(_INQUIRYDATA) == 96);
static_assert(offsetof(_INQUIRYDATA, VendorId) == 8);
static_assert(offsetof(_INQUIRYDATA, ProductId) == 16);
static_assert(offsetof(_INQUIRYDATA, ProductRevisionLevel) == 32);

// READ CAPACITY (10), in host byte order.
struct _READ_CAPACITY_DATA {
    ULONG LogicalBlockAddress;
    ULONG BytesPerBlock;
};
typedef _READ_CAPACITY_DATA READ_CAPACITY_DATA;
typedef _READ_CAPACITY_DATA* PREAD_CAPACITY_DATA;
static_assert(sizeof(_READ_CAPACITY_DATA) == 8);

// READ CAPACITY (16), in host byte order: the last logical block address.
struct _READ_CAPACITY_DATA_EX {
    int64_t LogicalBlockAddress;
    ULONG BytesPerBlock;
};
typedef _READ_CAPACITY_DATA_EX READ_CAPACITY_DATA_EX;
typedef _READ_CAPACITY_DATA_EX* PREAD_CAPACITY_DATA_EX;
static_assert(sizeof(_READ_CAPACITY_DATA_EX) == 12);
static_assert(offsetof(_READ_CAPACITY_DATA_EX, BytesPerBlock) == 8);

// One portal of a discovered target; address 0 is an empty slot.
struct _DISCOVERED_PORTAL {
    ULONG Address;  // IPv4, network byte order
    USHORT Port;
    USHORT Reserved;
};
static_assert(sizeof(_DISCOVERED_PORTAL) == 8);

// One target found by SendTargets discovery (command 205).
struct _DISCOVERED_TARGET {
    CHAR TargetName[256];
    ULONG DeviceType;      // 0xFFFFFFFF when the probe failed, 0 when none was asked
    ULONG BlockSize;       // 0 when no probe was asked
    uint64_t LogicalAddress;  // last LBA; all ones when the probe failed
    _DISCOVERED_PORTAL Portals[32];
    UCHAR Link[8];  // no meaning on the wire
};
typedef _DISCOVERED_TARGET DISCOVERED_TARGET;
static_assert(sizeof(_DISCOVERED_TARGET) == 536);
static_assert(offsetof(_DISCOVERED_TARGET, DeviceType) == 256);
static_assert(offsetof(_DISCOVERED_TARGET, LogicalAddress) == 264);
static_assert(offsetof(_DISCOVERED_TARGET, Portals) == 272);
static_assert(offsetof(_DISCOVERED_TARGET, Link) == 528);

#pragma pack(pop)
