// Partition or raw device presented as a disk: a host block device, or a
// plain file standing in for one. Handles are 64-bit values.
#pragma once

#include "common/target_records.h"

// Option bit of the unit: open for reading only.
constexpr ULONG PARTDISK_OPTION_READ_ONLY = 0x40000;

// Opens the device at path. 0 with the handle, else a negative errno.
int PartDiskNew(ULONGLONG* handle, const _ISCSI_TARGET* target, const char* path,
                ULONG blockSize, ULONG options);
void PartDiskFree(ULONGLONG handle);
// Positioned transfers; they complete before returning, so the event is not
// used and *status (when given) is 0 on success. 0 with *done = length, or a
// negative errno (-EINVAL for a range outside the device, nothing moved).
int PartDiskRead(ULONGLONG handle, LARGE_INTEGER offset, ULONG length, void* buffer,
                 ULONG* done, HANDLE event, ULONG* status);
int PartDiskWrite(ULONGLONG handle, LARGE_INTEGER offset, ULONG length, const void* buffer,
                  ULONG* done, HANDLE event, ULONG* status);
// Bytes; 0 for an unknown handle.
LONGLONG PartDiskGetSize(ULONGLONG handle);
// Pushes written data to the device (fdatasync). 0, or a negative errno.
int PartDiskFlush(ULONGLONG handle);
// An exclusive advisory lock on the device against other users of this
// host; 0, or a negative errno (-EWOULDBLOCK when another holds it).
int LockPartition(ULONGLONG handle);
int UnLockPartition(ULONGLONG handle);
