// Snapshot links on a VHD target: each snapshot is served as it was taken
// (its parent node's data), with each link's writes in a layer of the
// link's own (SnapshotViewLayer) beside the snapshot's image, never in the
// served disk. The VHD library keeps the tree; a view is opened at its
// link's first read or write and kept for the image it was opened on. Every
// call is made under the target's state lock.
#pragma once

#include "common/record_types.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

class CVhdFile;

class VhdSnapshotViews {
public:
    VhdSnapshotViews();
    ~VhdSnapshotViews();
    VhdSnapshotViews(const VhdSnapshotViews&) = delete;
    VhdSnapshotViews& operator=(const VhdSnapshotViews&) = delete;

    // Through the view of the link of stored ID link (0: the shared layer
    // of older stores). 0, -1 for a handle that is no node of the image, or
    // the layer's or the image's error.
    int Read(CVhdFile* root, MHANDLE snapshot, uint32_t link, LARGE_INTEGER offset, ULONG length, void* buffer);
    int Write(CVhdFile* root, MHANDLE snapshot, uint32_t link, LARGE_INTEGER offset, ULONG length,
              const void* buffer);
    // The link is gone: its view closes and its layer goes. 0 or an error.
    int Drop(CVhdFile* root, MHANDLE snapshot, uint32_t link);
    // Closes every view; before a deletion, whose nodes' handles may name
    // other nodes later.
    void Forget();

private:
    struct View;
    using Key = std::pair<MHANDLE, uint32_t>;  // the snapshot's node, the link
    View* Find(CVhdFile* root, MHANDLE snapshot, uint32_t link, int* error);

    CVhdFile* m_root = nullptr;
    std::map<Key, std::unique_ptr<View>> m_views;
};
