// VHDX images (fixed and dynamic) for VHDX targets: the MVhdX_ functions the
// logical unit calls. The file is the public VHDX layout that qemu-img and
// Hyper-V read and write:
//   0      64 KiB  file identifier "vhdxfile" and the creator (UTF-16)
//   64 KiB, 128 KiB two 4 KiB headers "head" (CRC-32C over 4 KiB with the
//                  checksum zeroed); the valid one with the higher sequence
//                  number is current; it names the log (offset, length) and
//                  the log's GUID (non-zero: the log must be replayed)
//   192 KiB, 256 KiB two 64 KiB region tables "regi" naming the BAT and the
//                  metadata region (GUIDs below), CRC-32C over 64 KiB
//   log, metadata and BAT regions at 1 MiB multiples (where the tables say)
//   payload blocks of BlockSize bytes at 1 MiB multiples
// Metadata: table "metadata" with 32-byte entries (item GUID, offset within
// the region, length, flags): file parameters (block size, flags: bit 0
// leave blocks allocated = fixed, bit 1 has parent), virtual disk size,
// logical and physical sector size, page 83 identifier.
// BAT: 64-bit little-endian entries, state in bits 0-2 (0 not present,
// 1 undefined, 2 zero, 3 unmapped, 6 fully present, 7 partially present),
// file offset in MiB in bits 20-63; after every chunk ratio (2^23 x logical
// sector size / block size) payload entries one sector-bitmap entry follows.
// Differencing images (file parameters bit 1, a parent locator item): the
// locator's UTF-16 keys "parent_linkage" (the parent's data write GUID,
// "{...}") and "relative_path" (from the child's folder, '\' separators)
// name the parent, opened read only and never changed; a parent since
// written (other GUID), missing, of another size or named only by an
// absolute path refuses the child. Where the child holds no block the
// parent's data are read; a partly present block (state 7) takes each
// sector from the child or the parent by the chunk's sector bitmap (the BAT
// entry after every chunk ratio payload entries, 1 MiB, one bit per sector,
// lowest bit first). A write into a block the child holds not whole copies
// the block's current view into the child with the data over it and marks
// the block fully present, so no sector bitmap is written.
//
// Snapshots: the image is the base of a snapshot tree (CXImage) kept beside
// it in <path>.tree and <path>.snap<N>.cdp; reads and writes go to the
// current snapshot. Handles name tree nodes; 0 is the current node and
// ~0 the base image. A new image (MVhdX_Create) forgets an old tree.
//
// Writing: at open for writing the log is replayed when the header names
// one, then a new header (next sequence number, new file and data write
// GUIDs, no log) is written over the older header slot. A write to a block
// without data extends the file by a zeroed block, writes the data, makes
// both durable, then sets the block's BAT entry (8 bytes in place), so a
// crash leaves either the old entry or a complete block.
#pragma once

#include "common/snapshot_records.h"
#include "platform/wintypes.h"

#include <cstdint>

class CVhdxImage;
class CXImage;

#define VHDX_EXPORT extern "C" __attribute__((visibility("default")))

// Result codes beside negated errno values.
constexpr int VHDX_RC_UNALIGNED = -2;          // offset or length not whole sectors
constexpr int VHDX_RC_SIZE_SMALLER = -108;     // a new size below the current one
constexpr int VHDX_RC_NOT_ADDRESSABLE = -118;  // the BAT cannot cover the size

// The largest virtual disk the format allows (64 TiB).
constexpr uint64_t VHDX_MAX_DISK_SIZE = 64ull << 40;

// Makes a new image (type 2 fixed, 3 dynamic) of size bytes, owner-only and
// never through a link, and opens it. 0 with *out, -ERANGE above
// VHDX_MAX_DISK_SIZE, or another error.
// flags: VHDX_CREATE_EXCLUSIVE makes it only where no file stands (a target's
// new image); without it an image at the path is replaced once its lock is won.
constexpr int VHDX_CREATE_EXCLUSIVE = 0x1;
VHDX_EXPORT int MVhdX_Create(CVhdxImage** out, const char* path, uint64_t size, int type, int flags);
// Opens an image for reading and writing (replaying its log). 0 with *out,
// -EINVAL for a damaged or unsupported image, or another error.
VHDX_EXPORT int MVhdX_Open(CVhdxImage** out, const char* path);
// Whole 512-byte sectors inside the disk; 0 with *done = length.
VHDX_EXPORT int MVhdX_Read(CVhdxImage* image, void* buffer, uint64_t offset, uint32_t length, uint32_t* done);
VHDX_EXPORT int MVhdX_Write(CVhdxImage* image, const void* buffer, uint64_t offset, uint32_t length,
                            uint32_t* done);
VHDX_EXPORT int MVhdX_Close(CVhdxImage* image);
// The parents of a differencing image, nearest first, one path a line, in
// out (size bytes, ending with a zero); "" for an image without a parent.
// The images are read, never changed. 0, or the first image's error.
VHDX_EXPORT int MVhdX_ParentPaths(const char* path, char* out, size_t size);
VHDX_EXPORT int MVhdX_GetSize(CVhdxImage* image, LARGE_INTEGER* out);
// Grows the virtual disk; -108 below the current size, -ERANGE above
// VHDX_MAX_DISK_SIZE, -118 beyond what the BAT region holds.
VHDX_EXPORT int MVhdX_SetSize(CVhdxImage* image, uint64_t size);
// Puts written data on stable storage; 0 or a negated errno.
VHDX_EXPORT int MVhdX_Flush(CVhdxImage* image);

// The image's snapshot tree (within the library).
CXImage* VhdxSnapshotTree(CVhdxImage* image);

// A new snapshot under parent (made current when goTo is non-zero); 0, -116
// for an unknown parent, or the tree's error.
VHDX_EXPORT int MVhdX_CreateSnapshot(CVhdxImage* image, MHANDLE parent, const char* name, const char* description,
                                     ULONG goTo);
// The children of parent (0: the base image's): a positive value with *size
// = bytes filled, 0 with *size = bytes needed (array null or short), -116
// for an unknown parent.
VHDX_EXPORT int MVhdX_GetSnapshots(CVhdxImage* image, MHANDLE parent, _SNAPSHOT_INFO* array, ULONG* size);
VHDX_EXPORT int MVhdX_GetSnapshot(CVhdxImage* image, MHANDLE snapshot, _SNAPSHOT_INFO* out);
VHDX_EXPORT int MVhdX_SetSnapshot(CVhdxImage* image, MHANDLE snapshot, _SNAPSHOT_INFO* info);
// Deletes a snapshot without children (never the base image).
VHDX_EXPORT int MVhdX_DeleteSnapshot(CVhdxImage* image, MHANDLE snapshot);
VHDX_EXPORT int MVhdX_SetCurrentSnapshot(CVhdxImage* image, MHANDLE snapshot);
VHDX_EXPORT int MVhdX_GetCurrentSnapshot(CVhdxImage* image, MHANDLE* out);
// The current snapshot reads its parent again (its own writes dropped).
VHDX_EXPORT int MVhdX_RevertToSnapshot(CVhdxImage* image);
VHDX_EXPORT int MVhdX_CanBeDeleted(CVhdxImage* image, MHANDLE snapshot, ULONG* out);
// The bytes the snapshot's own files take on disk (what was written after
// it was taken); 0 for the base image.
VHDX_EXPORT int MVhdX_SnapshotSpace(CVhdxImage* image, MHANDLE snapshot, ULONGLONG* out);
// A snapshot as it was taken (0: the current one, ~0: the base image),
// whether or not it is served, under what was written through this view
// by the link of stored ID link (0: the shared layer of older stores);
// those writes land in a layer of the link's own, so the served data, the
// snapshot's own and other links' views do not change. 0, -116 for a
// handle that is no node, or the tree's error.
VHDX_EXPORT int MVhdX_ReadSnapshot(CVhdxImage* image, MHANDLE snapshot, void* buffer, uint64_t offset,
                                   uint32_t length, uint32_t link);
VHDX_EXPORT int MVhdX_WriteSnapshot(CVhdxImage* image, MHANDLE snapshot, const void* buffer, uint64_t offset,
                                    uint32_t length, uint32_t link);
// The link is gone: its view of the snapshot closes and its layer goes.
VHDX_EXPORT int MVhdX_DropSnapshotView(CVhdxImage* image, MHANDLE snapshot, uint32_t link);
