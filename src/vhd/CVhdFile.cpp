// The snapshot tree of a VHD image and its XML metadata files.
#include "vhd/CVhdFile.h"

#include "common/result_codes.h"
#include "common/snapshot_view_file.h"
#include "mailnotify/CXml.h"
#include "platform/winbase.h"
#include "platform/path_guard.h"
#include "platform/winfile.h"
#include "vhd/vhd_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxSnapshotNumber = 65535;
constexpr int kMaxBaseLength = 252;
// Deeper metadata nesting than this is taken as a loop of files.
constexpr int kMaxTreeDepth = 1024;

// Copies at most size - 1 characters and ends the result with a zero; size must be at least 1.
// textMax bounds the scan, because record fields may lack a terminator. With size 4, "abcdef"
// becomes "abc"; null becomes an empty string.
void CopyBounded(char* out, size_t size, const char* text, size_t textMax)
{
    size_t n = text != nullptr ? strnlen(text, textMax) : 0;
    if (n >= size)
        n = size - 1;
    memcpy(out, text != nullptr ? text : "", n);
    out[n] = 0;
}

bool FileExists(const char* path)
{
    // lstat makes a dangling link count as present, and so does an error other than ENOENT. The
    // caller is looking for a free name, so doubt must mean taken.
    struct stat st;
    return lstat(path, &st) == 0 || errno != ENOENT;
}

// The next element child of a metadata root element, skipping comments
// and text.
TiXmlElement* ChildElement(CXml* xml, TiXmlElement* root, uint32_t index)
{
    TiXmlElement* el = nullptr;
    xml->GetChildNode(root, index, &el);
    return el;
}

TiXmlElement* FindByName(CXml* xml, TiXmlElement* root, const char* name)
{
    uint32_t count = xml->GetChildCount(root);
    for (uint32_t i = 0; i < count; ++i) {
        TiXmlElement* el = ChildElement(xml, root, i);
        // Cleared for each element, so a name read from the previous one cannot match. Among
        // duplicate names the first in the file is found.
        char text[VHD_NODE_NAME_LENGTH + 1] = {};
        if (el != nullptr && xml->GetAttribute(el, "Name", text, sizeof(text)) == 0 && strcmp(text, name) == 0)
            return el;
    }
    return nullptr;
}

// Counts the node itself, so a root has depth 1.
int Depth(const CVhdFile* node)
{
    int depth = 0;
    for (const CVhdFile* p = node; p != nullptr; p = const_cast<CVhdFile*>(p)->GetParent())
        ++depth;
    return depth;
}

}  // namespace

// A new image is its own current node until the metadata or SetCurrentNode names another. Zeroing
// alone would not do for the descriptor: Flush also checks for INVALID_HANDLE_VALUE to recognise
// an image that is not open.
CVhdFile::CVhdFile(const char* name, const char* description)
    : m_current(this)
{
    memset(&m_image, 0, sizeof(m_image));
    m_image.fd = INVALID_HANDLE_VALUE;
    CopyInfo(name, description);
}

CVhdFile::~CVhdFile()
{
    vhd_close(&m_image);
    // A node owns its children, so deleting one frees its whole subtree. The list head moves on
    // before the delete, as the sibling pointer dies with the child. A node still linked under a
    // parent must be unlinked first.
    while (m_firstChild != nullptr) {
        CVhdFile* child = m_firstChild;
        m_firstChild = child->m_nextSibling;
        delete child;
    }
    delete m_metadata;
}

void CVhdFile::CopyInfo(const char* name, const char* description)
{
    CopyBounded(m_name, sizeof(m_name), name, sizeof(m_name));
    CopyBounded(m_description, sizeof(m_description), description, sizeof(m_description));
}

int CVhdFile::SaveMetadata()
{
    // The metadata object is gone after DeleteFiles, and then the answer is -1.
    return m_metadata != nullptr ? m_metadata->Save(m_metadataPath) : -1;
}

CVhdFile* CVhdFile::GetImageBase()
{
    // Climbs to the root, whose m_current speaks for the whole tree and whose path gives new
    // snapshots their names.
    CVhdFile* node = this;
    while (node->m_parent != nullptr)
        node = node->m_parent;
    return node;
}

int CVhdFile::OpenVhd(const char* path, uint32_t flags)
{
    std::string metadata;
    int err = vhd_metadata_path(path, &metadata);
    // Checked before the image is opened, so the copy into m_imagePath below cannot cut the path.
    if (err == 0 && strlen(path) >= sizeof(m_imagePath))
        err = -ENAMETOOLONG;
    if (err != 0 || (err = vhd_open(&m_image, path, flags)) != 0)
        return err;
    vhd_map_for_reads(&m_image);
    snprintf(m_imagePath, sizeof(m_imagePath), "%s", path);
    snprintf(m_metadataPath, sizeof(m_metadataPath), "%s", metadata.c_str());
    m_metadata = new CXml(m_metadataPath, nullptr);
    // Opening recurses: LoadChildren calls AddNode, which opens each child through this method and
    // so loads its own children in turn.
    return LoadChildren();
}

// Children named by the metadata must lie beside this image and may not be
// an image already open higher up the tree.
int CVhdFile::LoadChildren()
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    // Metadata without a root element means an image without snapshots, not an error.
    if (root == nullptr)
        return 0;
    char current[VHD_NODE_NAME_LENGTH + 1] = {};
    m_metadata->GetAttribute(root, "CurrentSnapshot", current, sizeof(current));
    uint32_t count = m_metadata->GetChildCount(root);
    for (uint32_t i = 0; i < count; ++i) {
        TiXmlElement* el = ChildElement(m_metadata, root, i);
        if (el == nullptr)
            continue;
        char name[VHD_NODE_NAME_LENGTH] = {}, description[VHD_NODE_DESCRIPTION_LENGTH] = {};
        char file[VHD_NODE_PATH_LENGTH] = {};
        int unusedFlags = 0;
        m_metadata->GetAttribute(el, "Name", name, sizeof(name));
        m_metadata->GetAttribute(el, "Description", description, sizeof(description));
        m_metadata->GetAttribute(el, "FilePath", file, sizeof(file));
        m_metadata->GetAttributeLong(el, "Flags", &unusedFlags);
        // The folder is checked before the child is opened. A single child that is refused or
        // fails to open fails the load of this node, and through AddNode that of its ancestors.
        if (!vhd_same_directory(file, m_imagePath) || AddNode(file, name, description, 0) == nullptr)
            return VHD_RC_SNAPSHOT_UNAVAILABLE;
    }
    // Resolved after the loop because the name may belong to a descendant at any depth. An empty
    // or absent name leaves this node as current.
    if (current[0] != 0) {
        CVhdFile* node = GetSnapshotByName(current);
        if (node == nullptr)
            return VHD_RC_SNAPSHOT_UNAVAILABLE;
        m_current = node;
    }
    return 0;
}

CVhdFile* CVhdFile::AddNode(const char* path, const char* name, const char* description, uint32_t flags)
{
    if (Depth(this) >= kMaxTreeDepth)
        return nullptr;
    // A file that names one of its ancestors as a child would otherwise open itself without end;
    // the depth limit above stops longer chains.
    for (CVhdFile* a = this; a != nullptr; a = a->m_parent)
        if (vhd_same_file(a->m_imagePath, path))
            return nullptr;
    CVhdFile* node = new CVhdFile(name, description);
    node->m_parent = this;  // lets the node's own children see their ancestors
    if (node->OpenVhd(path, 0) != 0) {
        node->m_parent = nullptr;
        delete node;
        return nullptr;
    }
    // The lock covers only the linking. The child's file is opened before it, so reads and writes
    // on this node can go on meanwhile; a caller must not already hold m_lock.
    std::unique_lock hold(m_lock);
    AppendChild(node);
    return node;
}

void CVhdFile::AppendChild(CVhdFile* child)
{
    // Walking the links rather than the nodes makes an empty list no special case. Appending at
    // the end keeps the children in metadata order, which is the order GetSnapshots reports.
    CVhdFile** link = &m_firstChild;
    while (*link != nullptr)
        link = &(*link)->m_nextSibling;
    *link = child;
    child->m_nextSibling = nullptr;
}

// Detaches the child without freeing it; a node that is not a direct child is left untouched.
void CVhdFile::Unlink(CVhdFile* child)
{
    for (CVhdFile** link = &m_firstChild; *link != nullptr; link = &(*link)->m_nextSibling) {
        if (*link == child) {
            *link = child->m_nextSibling;
            child->m_nextSibling = nullptr;
            child->m_parent = nullptr;
            return;
        }
    }
}

// Searches depth first, starting with this node, so the first of several nodes with the same name
// is returned.
CVhdFile* CVhdFile::GetSnapshotByName(const char* name)
{
    if (strcmp(m_name, name) == 0)
        return this;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        if (CVhdFile* found = c->GetSnapshotByName(name))
            return found;
    return nullptr;
}

// Compares addresses and never reads through node, so a handle whose node has been deleted can
// still be tested. An address reused by a later node does match that node.
bool CVhdFile::InSubtree(const CVhdFile* node) const
{
    if (node == this)
        return true;
    for (const CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        if (c->InSubtree(node))
            return true;
    return false;
}

int CVhdFile::CheckNodeValid(const CVhdFile* node) const
{
    // The node the call is made on is not counted, so a root is not accepted as a snapshot of
    // itself.
    return node != this && InSubtree(node) ? 1 : 0;
}

CVhdFile* CVhdFile::GetCurrentNode()
{
    return GetImageBase()->m_current;
}

// Writes to this node's own metadata, so callers call it on the root. The node is recorded by
// name, which is why a rename has to record it again. m_metadata must still exist.
int CVhdFile::RecordCurrent(CVhdFile* node)
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    if (root == nullptr)
        return -1;
    m_metadata->SetAttribute(root, "CurrentSnapshot", node->m_name);
    return SaveMetadata();
}

int CVhdFile::SetCurrentNode(CVhdFile* node)
{
    // Whichever node it is called on, the choice is kept in the root, where GetCurrentNode looks
    // for it. No image data moves.
    CVhdFile* base = GetImageBase();
    base->m_current = node;
    base->RecordCurrent(node);
    return 0;
}

int CVhdFile::GetSnapshotFileName(char* buffer, uint32_t size)
{
    const char* path = GetImageBase()->m_imagePath;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    // A dot counts as the start of an extension only after the last slash: "/d/disk.vhd" gives
    // "/d/disk", while "/d.x/disk" is kept whole.
    int base = static_cast<int>(dot != nullptr && (slash == nullptr || dot > slash) ? dot - path : strlen(path));
    base = base < kMaxBaseLength ? base : kMaxBaseLength;
    // Names come from the root's path at every depth, and the lowest free number is taken:
    // "/d/disk000.rhd", then "/d/disk001.rhd". A number freed by a deletion is used again.
    for (int n = 0; n <= kMaxSnapshotNumber; ++n) {
        int len = snprintf(buffer, size, "%.*s%03d.rhd", base, path, n);
        // A cut name could denote some other file, so it is refused before its existence is
        // tested.
        if (len < 0 || static_cast<uint32_t>(len) >= size)
            return -ENAMETOOLONG;
        if (!FileExists(buffer))
            return 0;
    }
    return -ENOSPC;
}

// The new file becomes a differencing child of this node's image. It must exist before AddNode,
// which opens it, and the metadata entry follows once the node is in the tree.
int CVhdFile::CreateSnapshot(const char* name, const char* description, uint32_t makeCurrent)
{
    char path[VHD_NODE_PATH_LENGTH];
    int err = GetSnapshotFileName(path, sizeof(path));
    if (err != 0)
        return err;
    // Links' writes on a deleted snapshot of the same file are not this one's.
    for (const std::string& view : SnapshotViewFiles(path)) PAL_RemoveGuardedFile(view.c_str());
    if ((err = vhd_snapshot(path, 0, m_imagePath, 0)) != 0)
        return err;
    CVhdFile* child = AddNode(path, name, description, 0);
    if (child == nullptr)
        return VHD_RC_SNAPSHOT_UNAVAILABLE;
    TiXmlElement* root = nullptr;
    TiXmlElement* el = nullptr;
    m_metadata->GetRoot(&root);
    char tag[] = "Snapshot";
    if (root != nullptr && m_metadata->AppendChild(root, tag, &el) == 0 && el != nullptr) {
        // The node's stored name is written rather than the argument, which may have been cut to
        // fit. FindByName later searches with the stored name, so the two must agree.
        m_metadata->SetAttribute(el, "Name", child->m_name);
        m_metadata->SetAttribute(el, "Description", child->m_description);
        m_metadata->SetAttribute(el, "FilePath", path);
    }
    SaveMetadata();
    // The current node is recorded in the root's metadata, which is a different file from the one
    // saved above when this node is itself a snapshot.
    if (makeCurrent != 0)
        SetCurrentNode(child);
    return 0;
}

int CVhdFile::RevertSnapshot()
{
    // A root has no parent image to go back to.
    if (m_parent == nullptr)
        return VHD_RC_NOT_IN_TREE;
    // Held exclusively throughout, because the image is closed and its file replaced; reads and
    // writes wait. The new file is an empty difference over the parent, so data written to this
    // node is dropped. The path stays the same, which keeps the parent's metadata entry valid. If
    // the new file cannot be made, the image stays closed and the error is returned.
    std::unique_lock hold(m_lock);
    vhd_close(&m_image);
    PAL_RemoveGuardedFile(m_imagePath);
    int err = vhd_snapshot(m_imagePath, 0, m_parent->m_imagePath, 0);
    if (err == 0)
        err = vhd_open(&m_image, m_imagePath, 0);
    if (err == 0)
        vhd_map_for_reads(&m_image);
    return err;
}

int CVhdFile::RemoveChildElement(const char* name)
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    if (root == nullptr || m_metadata->GetChildCount(root) == 0)
        return VHD_RC_NOT_IN_TREE;
    // The entry is found by name alone, so the name must be the one the metadata holds.
    TiXmlElement* el = FindByName(m_metadata, root, name);
    if (el == nullptr)
        return VHD_RC_NOT_IN_TREE;
    m_metadata->RemoveChild(root, el);
    SaveMetadata();
    return 0;
}

int CVhdFile::DeleteFiles()
{
    // Closes the image and frees the metadata object before their files are removed. The node
    // object lives on, but its metadata can no longer be used. The result is that of removing the
    // image; the other removals are not reported.
    Close();
    delete m_metadata;
    m_metadata = nullptr;
    PAL_RemoveGuardedFile(m_metadataPath);
    for (const std::string& view : SnapshotViewFiles(m_imagePath)) PAL_RemoveGuardedFile(view.c_str());
    return PAL_RemoveGuardedFile(m_imagePath);
}

// A deleted node takes its descendants with it (their files stay); when
// the current node is among them, this node becomes current.
int CVhdFile::DeleteNode(CVhdFile* child)
{
    // The metadata entry goes first: if it is not found, no file has been touched.
    int err = RemoveChildElement(child->m_name);
    if (err != 0)
        return err;
    int result = child->DeleteFiles();
    CVhdFile* base = GetImageBase();
    // Must come before the delete below, since it walks the child's subtree. The child itself
    // counts as part of it.
    if (child->InSubtree(base->m_current)) {
        base->m_current = this;
        base->RecordCurrent(this);
    }
    bool listed = false;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        listed = listed || c == child;
    if (!listed)
        return result;
    // The destructor frees the child and its descendants, so handles to them are stale from here
    // on.
    Unlink(child);
    delete child;
    return result;
}

int CVhdFile::CanBeDeleted()
{
    // A root and a node with children cannot be deleted.
    if (m_parent == nullptr || m_firstChild != nullptr)
        return 0;
    // An only child may go even when it is current, since DeleteNode then makes the parent
    // current. With siblings B and C and B current, B answers 0 and C answers 1.
    if (m_parent->m_firstChild == this && m_nextSibling == nullptr)
        return 1;
    return GetCurrentNode() == this ? 0 : 1;
}

// Lists the direct children, not deeper descendants. *size is in bytes: the caller may first pass
// a null array, gets 0 and the size needed, and calls again. With three children and room for two,
// *size becomes three records and nothing is written to the array. Without children the answer is
// 1 and *size is 0.
int CVhdFile::GetSnapshots(_SNAPSHOT_INFO* array, uint32_t* size)
{
    uint32_t count = 0;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        ++count;
    uint64_t needed = static_cast<uint64_t>(count) * sizeof(_SNAPSHOT_INFO);
    if (count == 0) {
        *size = 0;
        return 1;
    }
    if (array == nullptr || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return 0;
    }
    uint32_t i = 0;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        c->GetSnapshotInfo(&array[i++]);
    *size = static_cast<uint32_t>(needed);
    return 1;
}

int CVhdFile::GetSnapshotInfo(_SNAPSHOT_INFO* info)
{
    memset(info, 0, sizeof(*info));
    // The handle is the node's address, good for as long as the node exists; CheckNodeValid tells
    // whether it still names one.
    info->Handle = reinterpret_cast<MHANDLE>(this);
    CopyBounded(info->Name, sizeof(info->Name), m_name, sizeof(m_name));
    CopyBounded(info->Desp, sizeof(info->Desp), m_description, sizeof(m_description));
    return 0;
}

int CVhdFile::ChangeChildNodeInfo(const char* oldName, const _SNAPSHOT_INFO* info)
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    TiXmlElement* el = root != nullptr ? FindByName(m_metadata, root, oldName) : nullptr;
    if (el == nullptr)
        return VHD_RC_NOT_IN_TREE;
    char name[VHD_NODE_NAME_LENGTH], description[VHD_NODE_DESCRIPTION_LENGTH];
    // The caller's fields are copied within their own sizes, as they may arrive without a
    // terminating zero.
    CopyBounded(name, sizeof(name), info->Name, sizeof(info->Name));
    CopyBounded(description, sizeof(description), info->Desp, sizeof(info->Desp));
    m_metadata->SetAttribute(el, "Name", name);
    m_metadata->SetAttribute(el, "Description", description);
    SaveMetadata();
    return 0;
}

// A renamed current node is recorded again under its new name, so the next
// open still finds it.
int CVhdFile::SetNodeInfo(const _SNAPSHOT_INFO* info)
{
    // Has to run before CopyInfo, because the parent's metadata entry is found by the old name
    // still in m_name.
    if (m_parent != nullptr)
        m_parent->ChangeChildNodeInfo(m_name, info);
    char name[VHD_NODE_NAME_LENGTH], description[VHD_NODE_DESCRIPTION_LENGTH];
    CopyBounded(name, sizeof(name), info->Name, sizeof(info->Name));
    CopyBounded(description, sizeof(description), info->Desp, sizeof(info->Desp));
    CopyInfo(name, description);
    CVhdFile* base = GetImageBase();
    if (base != this && base->m_current == this)
        base->RecordCurrent(this);
    return 0;
}

// The caller holds m_lock. Offset and length must be whole sectors: with 512-byte sectors, offset
// 4096 and length 1024 read two sectors from sector 8. *done is set only on success.
int CVhdFile::InternalRead(void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    uint64_t off = static_cast<uint64_t>(offset.QuadPart);
    if (offset.QuadPart < 0 || off % VHD_SECTOR_SIZE != 0 || length % VHD_SECTOR_SIZE != 0)
        return VHD_RC_UNALIGNED;
    int err = vhd_io_read(&m_image, buffer, off / VHD_SECTOR_SIZE, length / VHD_SECTOR_SIZE);
    if (err == 0)
        *done = length;
    return err;
}

// Expects m_lock held exclusively, because the write may add a block and change the image's
// tables.
int CVhdFile::InternalWrite(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    uint64_t off = static_cast<uint64_t>(offset.QuadPart);
    if (offset.QuadPart < 0 || off % VHD_SECTOR_SIZE != 0 || length % VHD_SECTOR_SIZE != 0)
        return VHD_RC_UNALIGNED;
    int err = vhd_io_write(&m_image, buffer, off / VHD_SECTOR_SIZE, length / VHD_SECTOR_SIZE);
    if (err == 0)
        *done = length;
    return err;
}

// A read changes nothing in the image once its tables are loaded; the
// first one loads them with the image to itself.
int CVhdFile::Read(void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    {
        // The inner scope releases the shared lock before the exclusive one is requested; holding
        // both would block this thread on itself. Another thread may load the tables in between,
        // and the read below is right in that case too.
        std::shared_lock shared(m_lock);
        if (vhd_io_ready(&m_image))
            return InternalRead(buffer, offset, length, done);
    }
    std::unique_lock exclusive(m_lock);
    return InternalRead(buffer, offset, length, done);
}

// Writes into allocated blocks run at once; a write that adds a block
// (or comes before the tables are loaded) has the image to itself.
int CVhdFile::Write(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    uint64_t off = static_cast<uint64_t>(offset.QuadPart);
    // Checked here as well, because the shared path divides by the sector size without passing
    // through InternalWrite.
    if (offset.QuadPart < 0 || off % VHD_SECTOR_SIZE != 0 || length % VHD_SECTOR_SIZE != 0)
        return VHD_RC_UNALIGNED;
    {
        std::shared_lock shared(m_lock);
        int err = vhd_io_write_shared(&m_image, &m_blockLocks, buffer, off / VHD_SECTOR_SIZE, length / VHD_SECTOR_SIZE);
        // VHD_IO_EXCLUSIVE asks for a retry rather than reporting a failure: the whole request is
        // then issued again from its start under the exclusive lock.
        if (err != VHD_IO_EXCLUSIVE) {
            if (err == 0)
                *done = length;
            return err;
        }
    }
    std::unique_lock exclusive(m_lock);
    return InternalWrite(buffer, offset, length, done);
}

int CVhdFile::GetSize(LARGE_INTEGER* out)
{
    std::shared_lock hold(m_lock);
    vhd_get_virt_size(&m_image, out);
    return 0;
}

int CVhdFile::Flush()
{
    // Shared is enough to keep the descriptor open, since Close and RevertSnapshot take the lock
    // exclusively. An image that is not open flushes to 0.
    std::shared_lock hold(m_lock);
    int err = 0;
    if (m_image.fd != nullptr && m_image.fd != INVALID_HANDLE_VALUE &&
        fdatasync(GetFdFromHandle(m_image.fd)) != 0)
        err = -errno;
    // Block devices and character devices without a cache have nothing to flush.
    return err == -EINVAL ? 0 : err;
}

int CVhdFile::SetSize(LARGE_INTEGER size)
{
    uint64_t want = static_cast<uint64_t>(size.QuadPart);
    std::unique_lock hold(m_lock);
    int err = 0;
    if (vhd_type_dynamic(&m_image)) {
        uint64_t blockSize = m_image.header.block_size;
        // Rounded up to whole blocks: with 2 MiB blocks, 5 MiB needs three. The block table must
        // have an entry for each, so its capacity limits the size.
        uint64_t blocks = (want + blockSize - 1) / blockSize;
        if (size.QuadPart < 0 || blocks > m_image.header.max_bat_size)
            err = RC_SIZE_NOT_ADDRESSABLE;
    }
    // An image can grow or keep its size but not shrink. A size that exceeds the table has already
    // been refused with its own code.
    if (err == 0 && want < m_image.footer.curr_size)
        err = RC_SIZE_SMALLER;
    if (err == 0)
        err = vhd_set_virt_size(&m_image, want);
    return err;
}

void CVhdFile::Close()
{
    // Waits for running reads and writes to finish before the image goes.
    std::unique_lock hold(m_lock);
    vhd_close(&m_image);
}

int CVhdFile::DeleteFile()
{
    // Removes the files only; the node stays in the tree and in its parent's metadata, which
    // DeleteNode takes care of.
    return DeleteFiles();
}

void CVhdFile::GetBaseName(char* buffer, size_t size)
{
    const char* path = GetImageBase()->m_imagePath;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    // The folder is kept and only the extension goes, so "/d/disk.vhd" gives "/d/disk" from any
    // node of the tree. A buffer that is too small receives a cut but terminated text.
    int base = static_cast<int>(dot != nullptr && (slash == nullptr || dot > slash) ? dot - path : strlen(path));
    snprintf(buffer, size, "%.*s", base, path);
}
