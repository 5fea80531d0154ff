// Layered image of an image-file disk. This build keeps a flat image: one
// sparse file holding the whole medium, a tree of exactly one node (the base
// image), and snapshot operations answering RC_NO_SNAPSHOTS.
#pragma once

#include "common/snapshot_records.h"

#include <atomic>

typedef void (*XIMAGE_COMPLETION_ROUTINE)(ULONG error, ULONG bytes, OVERLAPPED* request);

// Option bits the image looks at (the unit's option bits).
constexpr ULONG XIMAGE_OPTION_CREATE = 0x20000;
constexpr ULONG XIMAGE_OPTION_READ_ONLY = 0x40000;

class CXImage {
public:
    CXImage(CXImage* parent, const char* name, const char* description);
    CXImage(const CXImage&) = delete;
    CXImage& operator=(const CXImage&) = delete;
    virtual ~CXImage();

    // Opens the image at path; with XIMAGE_OPTION_CREATE creates it anew
    // (owner-only, never through a symbolic link). The size argument is the
    // caller's wish for a new image; ExpandSize applies it. 0, or a negated
    // errno as an unsigned value.
    ULONG Initialize(const char* path, ULONGLONG size, ULONG zero, ULONG options, UCHAR* extra);
    // Transfers complete before returning, so the routine is kept but never
    // called.
    void SetCallback(XIMAGE_COMPLETION_ROUTINE routine) { m_callback = routine; }

    ULONGLONG GetSize() const { return m_size.load(); }
    // Grows the image; 0, RC_SIZE_SMALLER for a smaller size, or an errno.
    ULONG ExpandSize(LARGE_INTEGER size);

    // 0 with *done = length, or a positive errno (EINVAL outside the image,
    // EROFS when opened read-only); *status (when given) gets the same.
    ULONG Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event,
               ULONG zero, ULONG* status);
    ULONG Write(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG* done,
                void* event, ULONG zero, ULONG* status);
    // The range reads as zeros afterwards; FALSE outside the image or on a
    // failed write.
    BOOL ZeroRange(LARGE_INTEGER offset, ULONGLONG length);
    // Pushes written data to stable storage; 0 or a positive errno.
    ULONG Flush();

    // Snapshot nodes: the base image is the only node.
    CXImage* GetCurrentNode() { return this; }
    int CheckNodeValid(CXImage* node) { return node == this ? 1 : 0; }
    CXImage* GetParent() { return m_parent; }
    int CreateSnapshot(const char* name, const char* description, ULONG makeCurrent);
    int GetSnapshotInfo(_SNAPSHOT_INFO* info);
    int SetSnapshotInfo(_SNAPSHOT_INFO* info);
    // A node without children: *size = 0 and a non-zero answer (filled).
    int GetSnapshots(_SNAPSHOT_INFO* array, ULONG* size);
    int SetCurrentNode(CXImage* node);
    int CommitSnapshot();
    int RevertSnapshot();
    int DeleteNode(CXImage* child);
    int CanBeDeleted() { return 0; }
    int CanBeCommited() { return 0; }

private:
    bool InRange(LARGE_INTEGER offset, ULONGLONG length) const;

    CXImage* m_parent;
    CHAR m_name[32] = {};
    CHAR m_description[RECORD_DESCRIPTION_LENGTH] = {};
    int m_fd = -1;
    bool m_readOnly = false;
    std::atomic<ULONGLONG> m_size{0};
    XIMAGE_COMPLETION_ROUTINE m_callback = nullptr;
};
