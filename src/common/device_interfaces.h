// Abstract interfaces through which targets, replication plug-ins and the
// software RAID reach block storage without knowing what stands behind it.
// Slot order of the virtual tables is fixed: plug-ins bind them by name.
#pragma once

#include "platform/wintypes.h"

// ISnapshotImpl / ISnapshotExImpl flag: send the request past the caches
// straight to the unit's device (the caches use it for their own I/O).
constexpr ULONG VIRTUAL_IO_BYPASS_CACHE = 0x10;

// Context of one DeviceRead or DeviceWrite. In-memory only, natural layout.
// A device answers RC_PENDING while the request runs and signals
// CompletionEvent when it ends; one that finishes at once still signals it.
struct ASYNC_CONTEXT {
    UCHAR bAsync;             // 1 when the caller supplies an event
    HANDLE CompletionEvent;   // null for a synchronous request
    ULONG BytesTransferred;   // set by the device
    ULONG IoStatus;           // 0 success, set by the device
};
static_assert(offsetof(ASYNC_CONTEXT, CompletionEvent) == 8);
static_assert(offsetof(ASYNC_CONTEXT, BytesTransferred) == 16);
static_assert(offsetof(ASYNC_CONTEXT, IoStatus) == 20);

// A whole device: targets, and remote devices behind the partner initiator.
class IDeviceImpl {
public:
    virtual ~IDeviceImpl() = default;
    virtual int CheckStatus() = 0;  // 0 when the device can serve I/O
    virtual LONGLONG GetCapacity() = 0;  // bytes
    virtual int GetHardSerial(BYTE* serial) = 0;  // copies 8 bytes
    virtual int SetHardSerial(BYTE* serial) = 0;
    virtual int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer,
                           ASYNC_CONTEXT* context) = 0;
    virtual int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer,
                            ASYNC_CONTEXT* context) = 0;

protected:
    IDeviceImpl() = default;
    IDeviceImpl(const IDeviceImpl&) = default;
    IDeviceImpl& operator=(const IDeviceImpl&) = default;
};

// Block I/O of one logical unit and of its caches.
class ISnapshotImpl {
public:
    virtual ~ISnapshotImpl() = default;
    virtual int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) = 0;
    // Reads past every cache.
    virtual int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) = 0;
    virtual int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) = 0;

protected:
    ISnapshotImpl() = default;
    ISnapshotImpl(const ISnapshotImpl&) = default;
    ISnapshotImpl& operator=(const ISnapshotImpl&) = default;
};

// Block I/O of a target by LUN; what the replication plug-ins receive, and
// the base of the failover device.
class ISnapshotExImpl {
public:
    virtual ~ISnapshotExImpl() = default;
    virtual int VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer,
                            ULONG flags) = 0;
    virtual int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length,
                                   void* buffer) = 0;
    virtual int VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer,
                             ULONG flags) = 0;
    // Nothing is pending unless an implementation queues writes.
    virtual int FlushPendingWrites(ULONG /*lun*/) { return 0; }
    virtual ISnapshotImpl* GetSnapshotImplByLun(ULONG lun) = 0;  // null when none
    virtual IDeviceImpl* GetDeviceImplByLun(ULONG lun) = 0;      // null when none
    virtual ULONG GetLunCount() = 0;
    virtual int IsRdmaEnabled() { return 1; }

protected:
    ISnapshotExImpl() = default;
    ISnapshotExImpl(const ISnapshotExImpl&) = default;
    ISnapshotExImpl& operator=(const ISnapshotExImpl&) = default;
};

// Block interface of a software RAID set over IDeviceImpl members.
class IStorageImpl {
public:
    virtual ~IStorageImpl() = default;
    virtual int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer) = 0;
    virtual int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer) = 0;
    virtual int WritePartner(LARGE_INTEGER offset, ULONG length, void* buffer) = 0;
    virtual int EnableDevice(ULONG member, void* context) = 0;

protected:
    IStorageImpl() = default;
    IStorageImpl(const IStorageImpl&) = default;
    IStorageImpl& operator=(const IStorageImpl&) = default;
};
