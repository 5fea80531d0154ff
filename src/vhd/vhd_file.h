// A node of a VHD image's snapshot tree: the root holds the configured
// image, every other node a differencing image over its parent node's
// image. Each node records its children in an XML metadata file beside its
// image; the root's file also names the current node, the one that reads
// and writes go to.
#pragma once

#include "common/snapshot_records.h"
#include "platform/wintypes.h"
#include "vhd/vhd_image.h"

#include <shared_mutex>

class CXml;

// Results of the snapshot layer beside the format library's errors.
constexpr int VHD_RC_NOT_IN_TREE = -1;
constexpr int VHD_RC_UNALIGNED = -2;
constexpr int VHD_RC_SNAPSHOT_UNAVAILABLE = -152;

constexpr size_t VHD_NODE_PATH_LENGTH = 260;
constexpr size_t VHD_NODE_NAME_LENGTH = 32;
constexpr size_t VHD_NODE_DESCRIPTION_LENGTH = 1024;

class CVhdFile {
public:
    CVhdFile(const char* name, const char* description);
    ~CVhdFile();
    CVhdFile(const CVhdFile&) = delete;
    CVhdFile& operator=(const CVhdFile&) = delete;

    int OpenVhd(const char* path, uint32_t flags);
    CVhdFile* AddNode(const char* path, const char* name, const char* description, uint32_t flags);
    CVhdFile* GetSnapshotByName(const char* name);
    int CheckNodeValid(const CVhdFile* node) const;
    CVhdFile* GetCurrentNode();
    int SetCurrentNode(CVhdFile* node);
    int CreateSnapshot(const char* name, const char* description, uint32_t makeCurrent);
    int GetSnapshotFileName(char* buffer, uint32_t size);
    int RevertSnapshot();
    int DeleteNode(CVhdFile* child);
    int CanBeDeleted();
    int GetSnapshots(_SNAPSHOT_INFO* array, uint32_t* size);
    int GetSnapshotInfo(_SNAPSHOT_INFO* info);
    int SetNodeInfo(const _SNAPSHOT_INFO* info);
    int ChangeChildNodeInfo(const char* oldName, const _SNAPSHOT_INFO* info);

    int Read(void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    int Write(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    int InternalRead(void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    int InternalWrite(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    int GetSize(LARGE_INTEGER* out);
    // Puts the node's written data on stable storage; 0 or -errno.
    int Flush();
    int SetSize(LARGE_INTEGER size);
    void Close();
    int DeleteFile();

    CVhdFile* GetParent() { return m_parent; }
    void SetParent(CVhdFile* parent) { m_parent = parent; }
    CVhdFile* GetImageBase();
    const char* GetImagePath() const { return m_imagePath; }
    const char* GetName() const { return m_name; }
    const char* GetDescription() const { return m_description; }
    void GetBaseName(char* buffer, size_t size);

    // Held shared by reads and writes and exclusively by tree changes (on
    // the root), so no call uses a node that a deletion is destroying.
    std::shared_mutex& TreeLock() { return GetImageBase()->m_treeLock; }

private:
    void CopyInfo(const char* name, const char* description);
    int SaveMetadata();
    int RecordCurrent(CVhdFile* node);
    int LoadChildren();
    void AppendChild(CVhdFile* child);
    void Unlink(CVhdFile* child);
    bool InSubtree(const CVhdFile* node) const;
    int RemoveChildElement(const char* name);
    int DeleteFiles();
    // The image and metadata files only (the links' layers stay).
    int DeleteFilesKeepingViews();
    // Writes the parts that change what the image reads (see the .cpp);
    // the caller holds m_lock.
    int WriteChanged(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    // Whether the image holds no block of its own.
    bool HoldsNoData();
    // A child of this node other than child that holds no data, has no
    // children and is not current: it reads as child's snapshot does.
    CVhdFile* StandIn(const CVhdFile* child);
    // Whether DeleteChainNode(child) can go ahead (1) or not (0).
    int CanDeleteChainNode(const CVhdFile* child);
    int FoldIntoParent();
    // DeleteNode of a child that has children: folded into this node when
    // it is this node's only child (this node not current), else it takes
    // over an empty sibling's name (StandIn).
    int DeleteChainNode(CVhdFile* child);
    int TakeOverSibling(CVhdFile* child);

    vhd_image_context m_image;
    CVhdFile* m_parent = nullptr;
    CVhdFile* m_firstChild = nullptr;
    CVhdFile* m_nextSibling = nullptr;
    CVhdFile* m_current;
    CXml* m_metadata = nullptr;
    char m_metadataPath[VHD_NODE_PATH_LENGTH] = {};
    char m_imagePath[VHD_NODE_PATH_LENGTH] = {};
    char m_name[VHD_NODE_NAME_LENGTH] = {};
    char m_description[VHD_NODE_DESCRIPTION_LENGTH] = {};
    // Held shared by reads and by writes into allocated blocks, which then
    // run at once; held to itself by a write that adds a block, by size
    // changes, reverting and closing.
    std::shared_mutex m_lock;
    vhd_io_locks m_blockLocks;
    std::shared_mutex m_treeLock;  // the root's (TreeLock): taken before any node's m_lock
};
