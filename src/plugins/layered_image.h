// Layered image of an image-file disk: a base image with a tree of snapshot
// nodes, in the model of the VHD snapshot tree. The root node is the base
// image; every other node is a copy-on-write layer over its parent node
// that holds the blocks written while it was current. One node is current:
// the unit's reads and writes go to it.
//
// Files, beside the base image <path>:
//   <path>                  the base image, a sparse raw file of the disk
//   <path>.snap<N>.cdp      node N's layer (format of CSnapshot: 64 KiB
//                           blocks copied whole on first write); a first
//                           write that leaves a block as its parent reads
//                           it is not kept, so a whole copy written again
//                           over a snapshot (a scheduled snapshot's run)
//                           takes space only for what changed
//   <path>.tree             the tree, written whole by rename, owner-only:
//                             "QXTREE 1"
//                             "current <N>"      (0: the base image)
//                             "node <N> <parent N> <name hex> <description hex>"
//                           one node line per snapshot, parents first
// Layer numbers come from the files (the lowest number without a layer
// file), never from a snapshot's name. A new image (XIMAGE_OPTION_CREATE)
// forgets the old tree; its layer files stay on disk.
//
//   <path>.snap<N>.link<L>.cdp what was written through node N's snapshot
//                           view by the link of stored ID L (same format),
//                           made at the first such write; "<path>.snap<N>
//                           .link.cdp" of older stores is taken over by the
//                           first link that opens the view
// Tree operations: creating a node under a node (and making it current on
// request); selecting any node; reverting a node empties its layer (it reads
// its parent again); committing a node writes its layer into its parent and
// removes it (only a leaf that is its parent's only child, so no other view
// changes); deleting a leaf removes it and its layer, the parent becoming
// current when the deleted node was; deleting a node with children that is
// its parent's only child folds its layer into the (not current) parent and
// moves its children up; deleting one whose parent has another child that
// is an empty, not current leaf (a snapshot taken without going to it)
// gives the deleted node that leaf's name in place of the leaf's own node.
// The base image is not grown while it has snapshots
// (RC_EXPAND_HAS_SNAPSHOTS).
//
// The base image is a raw file unless the caller hands another format's
// image in as the base (InitializeOver): a VHDX image keeps its snapshots
// in the same tree and layer files beside it.
#pragma once

#include "common/snapshot_records.h"
#include "platform/striped_shared_mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class CSnapshot;
class SnapshotViewLayer;

typedef void (*XIMAGE_COMPLETION_ROUTINE)(ULONG error, ULONG bytes, OVERLAPPED* request);

// Option bits the image looks at (the unit's option bits).
constexpr ULONG XIMAGE_OPTION_CREATE = 0x20000;
constexpr ULONG XIMAGE_OPTION_READ_ONLY = 0x40000;
// A sparse image grows by truncation alone; any other has its blocks
// allocated when it grows, so a full disk shows at creation, not mid-write.
constexpr ULONG XIMAGE_OPTION_SPARSE = 0x40000000;

// Where the base node's data lives. Errors are positive errno values, or
// the negative result codes ExpandSize answers (RC_SIZE_SMALLER...).
class XImageBase {
public:
    virtual ~XImageBase() = default;
    virtual int Read(uint64_t offset, ULONG length, void* buffer) = 0;
    virtual int Write(uint64_t offset, ULONG length, const void* buffer) = 0;
    virtual int Zero(uint64_t offset, uint64_t length) = 0;
    virtual int Flush() = 0;
    // Grows the base to size bytes (larger than now).
    virtual int Grow(uint64_t size) = 0;
};

class CXImage {
public:
    CXImage(CXImage* parent, const char* name, const char* description);
    CXImage(const CXImage&) = delete;
    CXImage& operator=(const CXImage&) = delete;
    virtual ~CXImage();

    // Opens the image at path (the root) with its snapshot tree; with
    // XIMAGE_OPTION_CREATE creates it anew (owner-only, never through a
    // symbolic link). The size argument is the caller's wish for a new
    // image; ExpandSize applies it. 0, or a negated errno as an unsigned
    // value (-EINVAL for a damaged tree).
    ULONG Initialize(const char* path, ULONGLONG size, ULONG zero, ULONG options, UCHAR* extra);
    // Opens the snapshot tree kept beside path over a base of size bytes
    // that the caller opened; XIMAGE_OPTION_CREATE forgets an old tree.
    // 0 or a positive errno (EINVAL for a damaged tree).
    int InitializeOver(const char* path, std::unique_ptr<XImageBase> base, ULONGLONG size, ULONG options);
    // Transfers complete before returning, so the routine is kept but never
    // called.
    void SetCallback(XIMAGE_COMPLETION_ROUTINE routine) { m_callback = routine; }

    ULONGLONG GetSize() const { return Root()->m_size.load(); }
    // Grows the image; 0, RC_SIZE_SMALLER for a smaller size,
    // RC_EXPAND_HAS_SNAPSHOTS while snapshots exist, or an errno.
    ULONG ExpandSize(LARGE_INTEGER size);

    // On the root: the current node's data; on another node: that node's.
    // 0 with *done = length, or a positive errno (EINVAL outside the image,
    // EROFS when opened read-only, ENOSPC when a layer's disk is full);
    // *status (when given) gets the same.
    ULONG Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event,
               ULONG zero, ULONG* status);
    ULONG Write(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG* done,
                void* event, ULONG zero, ULONG* status);
    // This node's own data (the root's: the base image); 0 or a positive errno.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG flags);
    // A snapshot's view, as a snapshot link serves it: the data as the
    // snapshot was taken (its parent node's), under what was written through
    // this view. Those writes go to a layer of the link's own (link: the
    // link target's stored ID; 0 the shared layer of older stores), so
    // neither the image, the snapshot's own data nor another link's view
    // change. The root's view is the base image itself. 0 or a positive
    // errno.
    int ReadView(LARGE_INTEGER offset, ULONG length, void* buffer, uint32_t link = 0);
    int WriteView(LARGE_INTEGER offset, ULONG length, const void* buffer, uint32_t link = 0);
    // Closes the link's view of this snapshot and removes its layer (the
    // link is gone); 0 or a positive errno.
    int DropView(uint32_t link);
    // The current node's range reads as zeros afterwards; FALSE outside the
    // image or on a failed write.
    BOOL ZeroRange(LARGE_INTEGER offset, ULONGLONG length);
    // Pushes written data to stable storage; 0 or a positive errno.
    ULONG Flush();

    // Snapshot nodes.
    CXImage* GetCurrentNode();
    // 1 when the node is in this image's tree (compared by address only).
    int CheckNodeValid(CXImage* node);
    CXImage* GetParent() { return m_parent; }
    // A new child of this node; 0, RC_SNAPSHOT_NAME_EXISTS for an empty or
    // used name, or an error.
    int CreateSnapshot(const char* name, const char* description, ULONG makeCurrent);
    int GetSnapshotInfo(_SNAPSHOT_INFO* info);
    int SetSnapshotInfo(_SNAPSHOT_INFO* info);
    // This node's children: 0 with *size = bytes needed when the array is
    // missing or short, else non-zero with *size = bytes filled.
    int GetSnapshots(_SNAPSHOT_INFO* array, ULONG* size);
    int SetCurrentNode(CXImage* node);
    int CommitSnapshot();
    int RevertSnapshot();
    int DeleteNode(CXImage* child);
    int CanBeDeleted();
    int CanBeCommited();
    // The bytes this snapshot node's files take on disk (allocated, not
    // their length): its layer and the layer of writes through its view;
    // 0 for the base image.
    ULONGLONG SpaceUsed();

private:
    struct ParentView;

    CXImage* Root() { return m_parent == nullptr ? this : m_parent->Root(); }
    const CXImage* Root() const { return m_parent == nullptr ? this : m_parent->Root(); }
    bool InRange(LARGE_INTEGER offset, ULONGLONG length) const;
    bool InSubtree(const CXImage* node) const;
    // Without the tree lock (the caller holds it).
    int ReadOwn(uint64_t offset, ULONG length, void* buffer);
    int WriteOwn(uint64_t offset, ULONG length, const void* buffer);
    int ZeroOwn(uint64_t offset, ULONGLONG length);
    CXImage* FindByName(const char* name, size_t length);
    int OpenLayer(int number, bool fresh);
    // The node's layer file and the files of its views' layers.
    std::vector<std::string> LayerFiles() const;
    // The link's view, opened at its first use; null with *error set when
    // its kept layer cannot be opened. The caller holds the tree lock.
    SnapshotViewLayer* View(uint32_t link, int* error);
    int NextLayerNumber() const;
    std::string LayerPrefix(int number) const;
    int SaveTree();
    int LoadTree();
    void WriteNodes(std::string* out) const;
    void Unlink(CXImage* child);
    // Writes the blocks this node's layer holds into its parent's data.
    int FoldLayerIntoParent();
    // DeleteNode of a child that has children; the caller holds the tree lock.
    int DeleteChainNode(CXImage* child);
    // A child of this node, other than child, that reads just as child's
    // snapshot does and holds nothing of its own (no layer data, no
    // children, not current); null when there is none.
    CXImage* StandIn(const CXImage* child) const;
    // DeleteChainNode where this node has other children (see StandIn).
    int TakeOverSibling(CXImage* child);
    void FillInfo(_SNAPSHOT_INFO* info) const;

    CXImage* m_parent;
    std::vector<CXImage*> m_children;  // owned
    CHAR m_name[32] = {};
    CHAR m_description[RECORD_DESCRIPTION_LENGTH] = {};
    // A snapshot node's layer over its parent.
    int m_number = 0;
    std::unique_ptr<ParentView> m_view;
    std::unique_ptr<CSnapshot> m_layer;
    std::mutex m_viewsLock;  // the map; the layers lock themselves
    std::map<uint32_t, std::unique_ptr<SnapshotViewLayer>> m_viewLayers;
    // The root's.
    std::string m_path;
    std::unique_ptr<XImageBase> m_base;
    bool m_readOnly = false;
    std::atomic<ULONGLONG> m_size{0};
    CXImage* m_current = nullptr;
    StripedSharedMutex m_treeLock;  // tree changes exclusive, I/O shared
    XIMAGE_COMPLETION_ROUTINE m_callback = nullptr;
};
