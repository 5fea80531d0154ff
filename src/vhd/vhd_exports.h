// The exported image functions that targetd calls: an image is its snapshot
// tree's root node, a snapshot a node handle (the node's address).
#pragma once

#include "common/snapshot_records.h"
#include "platform/wintypes.h"

class CVhdFile;

#define VHD_EXPORT extern "C" __attribute__((visibility("default")))

// flags: VHD_CREATE_EXCLUSIVE makes the image only where no file stands (a
// target's new image: two servers asking for one path leave one owner);
// without it an image at the path is replaced once its lock is won.
constexpr int VHD_CREATE_EXCLUSIVE = 0x1;
VHD_EXPORT int Morv_Vhd_Create(CVhdFile** out, const char* path, uint64_t size, int type, int flags);
VHD_EXPORT int Morv_Vhd_Open(CVhdFile** out, const char* path);
// Whether an image file ends in its whole, sound footer: 0 (also for a
// device), -ENODATA when its end was cut (*missing: the bytes of the footer
// gone), -EINVAL when the footer there does not check, or -errno.
VHD_EXPORT int Morv_Vhd_CheckEnd(const char* path, uint32_t* missing);
VHD_EXPORT int Morv_Vhd_Read(CVhdFile* root, void* buffer, uint64_t offset, uint32_t length, uint32_t* done);
VHD_EXPORT int Morv_Vhd_Write(CVhdFile* root, const void* buffer, uint64_t offset, uint32_t length,
                              uint32_t* done);
// Reads a node's own view (the root's image, or a snapshot's image over its
// parents) whether or not it is current; -1 for a node not in the tree.
VHD_EXPORT int Morv_Vhd_ReadSnapshot(CVhdFile* root, MHANDLE node, void* buffer, uint64_t offset, uint32_t length,
                                     uint32_t* done);
// What a snapshot link on the node serves: asTaken is the node whose data
// are the snapshot as it was taken (its parent; the root for the root), and
// file the node's own image file, beside which the link keeps its writes
// (removed with the node). -1 for a node not in the tree, -ENAMETOOLONG
// when file is short.
VHD_EXPORT int Morv_Vhd_GetSnapshotView(CVhdFile* root, MHANDLE node, MHANDLE* asTaken, char* file, uint32_t size);
VHD_EXPORT int Morv_Vhd_Close(CVhdFile* root);
// The parents of a differencing image, nearest first, one path a line, in
// out (size bytes, ending with a zero); "" for an image without a parent.
// 0, or the error of the first image that could not be read.
VHD_EXPORT int Morv_Vhd_ParentPaths(const char* path, char* out, size_t size);
// Puts what was written to the current node on stable storage (SYNCHRONIZE
// CACHE and FUA); 0, or the negated system error.
VHD_EXPORT int Morv_Vhd_Flush(CVhdFile* root);
VHD_EXPORT int Morv_Vhd_GetSize(CVhdFile* root, LARGE_INTEGER* out);
VHD_EXPORT int Morv_Vhd_SetSize(CVhdFile* root, uint64_t size);
VHD_EXPORT int Morv_Vhd_CreateSnapshot(CVhdFile* root, MHANDLE node, const char* name, const char* description,
                                       uint32_t makeCurrent);
VHD_EXPORT int Morv_Vhd_GetSnapshots(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* array, uint32_t* size);
VHD_EXPORT int Morv_Vhd_GetSnapshot(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* out);
VHD_EXPORT int Morv_Vhd_SetSnapshot(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* info);
VHD_EXPORT int Morv_Vhd_SetCurrentSnapshot(CVhdFile* root, MHANDLE node);
VHD_EXPORT int Morv_Vhd_RevertToSnapshot(CVhdFile* root);
VHD_EXPORT int Morv_Vhd_GetCurrentSnapshot(CVhdFile* root, MHANDLE* out);
VHD_EXPORT int Morv_Vhd_DeleteSnapshot(CVhdFile* root, MHANDLE node);
VHD_EXPORT int Morv_Vhd_CanBeDeleted(CVhdFile* root, MHANDLE node, int* out);
