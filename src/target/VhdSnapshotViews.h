// Snapshot links on a VHD target: each snapshot is served as it was taken
// (its parent node's data), with the link's writes in a layer of their own
// (SnapshotViewLayer) beside the snapshot's image, never in the served disk.
// The VHD library keeps the tree; the views are opened at a link's first
// read or write and kept for the image they were opened on. Every call is
// made under the target's state lock.
#pragma once

#include "common/record_types.h"
#include "platform/wintypes.h"

#include <map>
#include <memory>

class CVhdFile;

class VhdSnapshotViews {
public:
    VhdSnapshotViews();
    ~VhdSnapshotViews();
    VhdSnapshotViews(const VhdSnapshotViews&) = delete;
    VhdSnapshotViews& operator=(const VhdSnapshotViews&) = delete;

    // 0, -1 for a handle that is no node of the image, or the layer's or
    // the image's error.
    int Read(CVhdFile* root, MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, void* buffer);
    int Write(CVhdFile* root, MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, const void* buffer);
    // Closes every view; before a deletion, whose nodes' handles may name
    // other nodes later.
    void Forget();

private:
    struct View;
    View* Find(CVhdFile* root, MHANDLE snapshot, int* error);

    CVhdFile* m_root = nullptr;
    std::map<MHANDLE, std::unique_ptr<View>> m_views;
};
