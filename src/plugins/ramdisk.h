// Memory disk: a unit's whole medium held in anonymous memory, optionally
// loaded from and written back to the target's file.
#pragma once

#include "common/target_records.h"

// Creates a disk of the record's DeviceSize bytes. With a FileName and
// Params.MemorySpace.bLoadAndSave set, the file's bytes are loaded unless
// createNew is non-zero. 0, or a negative errno.
int MemDiskNew(HANDLE* handle, const _ISCSI_TARGET* target, ULONG createNew);
void MemDiskFree(HANDLE handle);
// TRUE with the memory's base and size. Transfers through the base are not
// ordered against MemDiskRead/MemDiskWrite; the unit uses those and
// MemDiskZero for its I/O.
BOOL MemDiskGetBase(HANDLE handle, void** base, size_t* size);
// 0, or -EINVAL for a range outside the disk.
int MemDiskRead(HANDLE handle, LARGE_INTEGER offset, ULONG length, void* buffer);
int MemDiskWrite(HANDLE handle, LARGE_INTEGER offset, ULONG length, const void* buffer);
// Clears a range; 0, or -EINVAL outside the disk.
int MemDiskZero(HANDLE handle, ULONGLONG offset, ULONGLONG length);
// Writes the memory back to the file it was loaded from: 0, RC_NOT_APPLICABLE
// for a disk without a file, or a negative errno.
int MemDiskCommit(HANDLE handle);
