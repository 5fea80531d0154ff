// The snapshot tree of a VHD image and its XML metadata files.
#include "vhd/vhd_file.h"

#include "common/result_codes.h"
#include "common/snapshot_view_file.h"
#include "common/xml_settings.h"
#include "platform/winbase.h"
#include "platform/path_guard.h"
#include "platform/winfile.h"
#include "vhd/vhd_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Keeps a tree of open images in step with the files that describe it. Opening a node reads its
// metadata file, which lists its direct children, and opens each of them the same way, so a whole
// tree loads by recursion. The base node alone decides which node is current and records it by
// name in its own metadata. Each node's m_lock guards its image, while the shape of the tree
// relies on the lock its callers hold. Deleting a snapshot drops a leaf, folds an only child into
// its parent, or lets a child take the place of an empty sibling.
constexpr int kMaxSnapshotNumber = 65535;
constexpr int kMaxBaseLength = 252;
// Deeper metadata nesting than this is taken as a loop of files.
constexpr int kMaxTreeDepth = 1024;

// At most size - 1 characters are kept, so the result always ends with a zero: size 8 keeps 7 of
// 10 characters. Size must be at least 1. Null text gives an empty string, and text without a zero
// is read for textMax bytes at most.
void CopyBounded(char* out, size_t size, const char* text, size_t textMax)
{
    size_t n = text != nullptr ? strnlen(text, textMax) : 0;
    if (n >= size)
        n = size - 1;
    memcpy(out, text != nullptr ? text : "", n);
    out[n] = 0;
}

// Any failure other than "no such file" counts as existing, so a name that cannot be looked at is
// not reused. lstat makes a dangling symbolic link count as taken as well.
bool FileExists(const char* path)
{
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

// Gives the first element with the name in file order, so callers must not leave two children of
// one node with the same name.
TiXmlElement* FindByName(CXml* xml, TiXmlElement* root, const char* name)
{
    uint32_t count = xml->GetChildCount(root);
    for (uint32_t i = 0; i < count; ++i) {
        TiXmlElement* el = ChildElement(xml, root, i);
        char text[VHD_NODE_NAME_LENGTH + 1] = {};
        if (el != nullptr && xml->GetAttribute(el, "Name", text, sizeof(text)) == 0 && strcmp(text, name) == 0)
            return el;
    }
    return nullptr;
}

// The node itself counts, so the base has depth 1.
int Depth(const CVhdFile* node)
{
    int depth = 0;
    for (const CVhdFile* p = node; p != nullptr; p = const_cast<CVhdFile*>(p)->GetParent())
        ++depth;
    return depth;
}

}  // namespace

// A new node is its own current node, which is the right start for a base without snapshots. The
// handle is marked invalid because the destructor and Flush may meet an image that was never
// opened.
CVhdFile::CVhdFile(const char* name, const char* description)
    : m_current(this)
{
    memset(&m_image, 0, sizeof(m_image));
    m_image.fd = INVALID_HANDLE_VALUE;
    CopyInfo(name, description);
}

// Frees the whole subtree in memory and leaves the files on disk. It does not take the node out of
// its parent's list, so a linked child must go through Unlink first.
CVhdFile::~CVhdFile()
{
    vhd_close(&m_image);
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

// Gives -1 before the metadata is loaded and after the node's files were deleted.
int CVhdFile::SaveMetadata()
{
    return m_metadata != nullptr ? m_metadata->Save(m_metadataPath) : -1;
}

CVhdFile* CVhdFile::GetImageBase()
{
    CVhdFile* node = this;
    while (node->m_parent != nullptr)
        node = node->m_parent;
    return node;
}

// To be called once on a new node. A failure may leave the image open and some children attached;
// deleting the node cleans up both.
int CVhdFile::OpenVhd(const char* path, uint32_t flags)
{
    std::string metadata;
    int err = vhd_metadata_path(path, &metadata);
    // Checked before the open, so the copy into m_imagePath below cannot cut the path.
    if (err == 0 && strlen(path) >= sizeof(m_imagePath))
        err = -ENAMETOOLONG;
    if (err != 0 || (err = vhd_open(&m_image, path, flags)) != 0)
        return err;
    vhd_map_for_reads(&m_image);
    snprintf(m_imagePath, sizeof(m_imagePath), "%s", path);
    snprintf(m_metadataPath, sizeof(m_metadataPath), "%s", metadata.c_str());
    m_metadata = new CXml(m_metadataPath, nullptr);
    return LoadChildren();
}

// Children named by the metadata must lie beside this image and may not be
// an image already open higher up the tree.
int CVhdFile::LoadChildren()
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    // No metadata root means an image without snapshots, which is a normal state and not an error.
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
        // The directory is checked before AddNode opens the file. One child that cannot be loaded
        // fails this node, and through AddNode each node above it, so a tree is never opened with
        // snapshots silently left out.
        if (!vhd_same_directory(file, m_imagePath) || AddNode(file, name, description, 0) == nullptr)
            return VHD_RC_SNAPSHOT_UNAVAILABLE;
    }
    // Looked up after all children are loaded, because the current node may lie at any depth
    // below.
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
    // A node at depth 1024 gets no children, which bounds the recursion through OpenVhd and
    // LoadChildren.
    if (Depth(this) >= kMaxTreeDepth)
        return nullptr;
    // Stops metadata that leads back to an ancestor, such as A listing B and B listing A. Siblings
    // are not compared.
    for (CVhdFile* a = this; a != nullptr; a = a->m_parent)
        if (vhd_same_file(a->m_imagePath, path))
            return nullptr;
    CVhdFile* node = new CVhdFile(name, description);
    node->m_parent = this;  // lets the node's own children see their ancestors
    // Opened before it is linked, so a node that fails can be deleted without touching the list.
    if (node->OpenVhd(path, 0) != 0) {
        node->m_parent = nullptr;
        delete node;
        return nullptr;
    }
    // m_lock is not recursive, so AddNode must not be called by a thread that already holds this
    // node's lock.
    std::unique_lock hold(m_lock);
    AppendChild(node);
    return node;
}

// Adds at the end, which keeps the list in the order of the metadata. m_parent is not set here;
// the caller does that.
void CVhdFile::AppendChild(CVhdFile* child)
{
    CVhdFile** link = &m_firstChild;
    while (*link != nullptr)
        link = &(*link)->m_nextSibling;
    *link = child;
    child->m_nextSibling = nullptr;
}

// Only detaches: the child is not freed, and a node that is not in this list is left alone.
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

// Depth first, starting with this node itself, so the base can match too.
CVhdFile* CVhdFile::GetSnapshotByName(const char* name)
{
    if (strcmp(m_name, name) == 0)
        return this;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        if (CVhdFile* found = c->GetSnapshotByName(name))
            return found;
    return nullptr;
}

// Compares addresses only, so node may be a stale or made-up handle and is never followed.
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
    return node != this && InSubtree(node) ? 1 : 0;
}

CVhdFile* CVhdFile::GetCurrentNode()
{
    return GetImageBase()->m_current;
}

// To be called on the base, since opening a tree takes the current node from the base's metadata.
// The name must be unique in the tree, as the next open finds the node by it.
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
    CVhdFile* base = GetImageBase();
    base->m_current = node;
    base->RecordCurrent(node);
    return 0;
}

// Names come from the base image at whatever depth the snapshot is taken: /d/disk.vhd gives
// /d/disk000.rhd, then /d/disk001.rhd. All images thus lie in one directory, as LoadChildren
// requires.
int CVhdFile::GetSnapshotFileName(char* buffer, uint32_t size)
{
    const char* path = GetImageBase()->m_imagePath;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    // A dot counts as the start of an extension only after the last slash; /d.x/disk is kept
    // whole.
    int base = static_cast<int>(dot != nullptr && (slash == nullptr || dot > slash) ? dot - path : strlen(path));
    base = base < kMaxBaseLength ? base : kMaxBaseLength;
    for (int n = 0; n <= kMaxSnapshotNumber; ++n) {
        // Three digits are a minimum: number 1000 gives disk1000.rhd. The lowest free number wins,
        // so the name of a deleted snapshot can come back.
        int len = snprintf(buffer, size, "%.*s%03d.rhd", base, path, n);
        if (len < 0 || static_cast<uint32_t>(len) >= size)
            return -ENAMETOOLONG;
        if (!FileExists(buffer))
            return 0;
    }
    return -ENOSPC;
}

int CVhdFile::CreateSnapshot(const char* name, const char* description, uint32_t makeCurrent)
{
    char path[VHD_NODE_PATH_LENGTH];
    int err = GetSnapshotFileName(path, sizeof(path));
    if (err != 0)
        return err;
    // Links' writes on a deleted snapshot of the same file are not this one's.
    for (const std::string& view : SnapshotViewFiles(path)) PAL_RemoveGuardedFile(view.c_str());
    CVhdFile* child = nullptr;
    // The new image gets this node's image as its parent, and the callback opens it as a child
    // node. AddNode reports failure only as null, so the callback turns that into an error code.
    // AddNode takes m_lock, so it must not be held here.
    err = vhd_snapshot(path, 0, m_imagePath, 0, [&] {
        child = AddNode(path, name, description, 0);
        return child != nullptr ? 0 : VHD_RC_SNAPSHOT_UNAVAILABLE;
    });
    if (err != 0)
        return err;
    TiXmlElement* root = nullptr;
    TiXmlElement* el = nullptr;
    m_metadata->GetRoot(&root);
    char tag[] = "Snapshot";
    if (root != nullptr && m_metadata->AppendChild(root, tag, &el) == 0 && el != nullptr) {
        // The child's own copies are written, not the arguments, because those may be null or
        // longer than a node keeps.
        m_metadata->SetAttribute(el, "Name", child->m_name);
        m_metadata->SetAttribute(el, "Description", child->m_description);
        m_metadata->SetAttribute(el, "FilePath", path);
    }
    SaveMetadata();
    if (makeCurrent != 0)
        SetCurrentNode(child);
    return 0;
}

// Replaces this node's image with a new empty one over the same parent, so it reads as the parent
// does again. The node, its handle and its name stay.
int CVhdFile::RevertSnapshot()
{
    if (m_parent == nullptr)
        return VHD_RC_NOT_IN_TREE;
    // Held over the whole exchange, so no read or write meets the closed image in between.
    std::unique_lock hold(m_lock);
    vhd_close(&m_image);
    PAL_RemoveGuardedFile(m_imagePath);
    int err = vhd_snapshot(m_imagePath, 0, m_parent->m_imagePath, 0,
                           [this] { return vhd_open(&m_image, m_imagePath, 0); });
    // The earlier mapping belonged to the image that was closed, so the reopened one is mapped
    // anew.
    if (err == 0)
        vhd_map_for_reads(&m_image);
    return err;
}

// Changes the metadata only; the node stays in the tree until Unlink.
int CVhdFile::RemoveChildElement(const char* name)
{
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    if (root == nullptr || m_metadata->GetChildCount(root) == 0)
        return VHD_RC_NOT_IN_TREE;
    TiXmlElement* el = FindByName(m_metadata, root, name);
    if (el == nullptr)
        return VHD_RC_NOT_IN_TREE;
    m_metadata->RemoveChild(root, el);
    SaveMetadata();
    return 0;
}

int CVhdFile::DeleteFiles()
{
    for (const std::string& view : SnapshotViewFiles(m_imagePath)) PAL_RemoveGuardedFile(view.c_str());
    return DeleteFilesKeepingViews();
}

// Closes the image, then frees the metadata so that a later SaveMetadata cannot write the file
// again. The paths stay set for use after this. The result is that of removing the image file.
int CVhdFile::DeleteFilesKeepingViews()
{
    Close();
    delete m_metadata;
    m_metadata = nullptr;
    PAL_RemoveGuardedFile(m_metadataPath);
    return PAL_RemoveGuardedFile(m_imagePath);
}

// A deleted leaf goes with its files; when it was current, this node
// becomes current. A deleted node with children keeps every snapshot under
// it reading as it was (DeleteChainNode).
int CVhdFile::DeleteNode(CVhdFile* child)
{
    if (child->m_firstChild != nullptr)
        return DeleteChainNode(child);
    // The metadata entry goes before the files, so a child that is not listed is refused with
    // nothing deleted.
    int err = RemoveChildElement(child->m_name);
    if (err != 0)
        return err;
    int result = child->DeleteFiles();
    CVhdFile* base = GetImageBase();
    // The child has no children here, so this is true only when the child itself is current. It
    // must be settled before the node is freed.
    if (child->InSubtree(base->m_current)) {
        base->m_current = this;
        base->RecordCurrent(this);
    }
    bool listed = false;
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        listed = listed || c == child;
    if (!listed)
        return result;
    Unlink(child);
    delete child;
    return result;
}

bool CVhdFile::HoldsNoData()
{
    // Exclusive, because the read below may load the tables.
    std::unique_lock hold(m_lock);
    if (!vhd_type_dynamic(&m_image))
        return false;
    // A read loads the block table.
    alignas(VHD_SECTOR_SIZE) uint8_t sector[VHD_SECTOR_SIZE];
    uint32_t done = 0;
    LARGE_INTEGER at;
    at.QuadPart = 0;
    if (m_image.footer.curr_size >= VHD_SECTOR_SIZE && InternalRead(sector, at, VHD_SECTOR_SIZE, &done) != 0)
        return false;
    // Without a block table only an image of size 0 counts as empty; anything else might hold
    // data.
    if (m_image.bat.bat == nullptr)
        return m_image.footer.curr_size == 0;
    for (uint32_t i = 0; i < m_image.bat.entries; ++i)
        if (m_image.bat.bat[i] != VHD_BAT_UNUSED)
            return false;
    return true;
}

CVhdFile* CVhdFile::StandIn(const CVhdFile* child)
{
    CVhdFile* current = GetCurrentNode();
    for (CVhdFile* c = m_firstChild; c != nullptr; c = c->m_nextSibling)
        if (c != child && c->m_firstChild == nullptr && c != current && c->HoldsNoData())
            return c;
    return nullptr;
}

// Answers by the same tests as DeleteChainNode without changing anything: an only child can be
// folded unless this node is current, otherwise an empty sibling is needed.
int CVhdFile::CanDeleteChainNode(const CVhdFile* child)
{
    if (m_firstChild == child && child->m_nextSibling == nullptr)
        return GetCurrentNode() != this ? 1 : 0;
    return StandIn(child) != nullptr ? 1 : 0;
}

// The blocks this node's image holds are written into its parent's image,
// the parent's own data then reading as this node's.
int CVhdFile::FoldIntoParent()
{
    std::unique_lock hold(m_lock);
    if (!vhd_type_dynamic(&m_image))
        return -EINVAL;
    const uint64_t blockBytes = static_cast<uint64_t>(m_image.spb) * VHD_SECTOR_SIZE;
    const uint64_t size = m_image.footer.curr_size;
    std::vector<uint8_t> data(blockBytes);
    uint32_t done = 0;
    LARGE_INTEGER at;
    at.QuadPart = 0;
    // Reading one sector loads the block table, which the loop below walks.
    if (size >= VHD_SECTOR_SIZE) {
        if (int err = InternalRead(data.data(), at, VHD_SECTOR_SIZE, &done); err != 0)
            return err;
    }
    for (uint32_t block = 0; m_image.bat.bat != nullptr && block < m_image.bat.entries; ++block) {
        if (m_image.bat.bat[block] == VHD_BAT_UNUSED)
            continue;
        const uint64_t offset = block * blockBytes;
        if (offset >= size)
            break;
        // The last block may be cut by the disk's size: with 2 MiB blocks and a 5 MiB disk, block
        // 2 starts at 4 MiB and has 1 MiB.
        const uint32_t length = static_cast<uint32_t>(std::min(blockBytes, size - offset));
        at.QuadPart = static_cast<LONGLONG>(offset);
        // Reads the block as this node shows it, including sectors that come from its parents, so
        // the whole block can be written. If a later block fails, this node still reads the same,
        // because the parent received only this node's own view.
        int err = InternalRead(data.data(), at, length, &done);
        if (err == 0) {
            // The child's lock is already held, so the order is child first, then parent; code
            // that takes both must keep to it.
            std::unique_lock parent(m_parent->m_lock);
            err = m_parent->WriteChanged(data.data(), at, length, &done);
        }
        if (err != 0)
            return err;
    }
    return 0;
}

int CVhdFile::DeleteChainNode(CVhdFile* child)
{
    // With other children present the parent's data cannot change, since they read through it too.
    if (m_firstChild != child || child->m_nextSibling != nullptr)
        return TakeOverSibling(child);
    // Folding into a current parent would change the served disk.
    CVhdFile* base = GetImageBase();
    if (base->m_current == this)
        return -EBUSY;
    // The data is folded first and the grandchildren's images pointed at this node next. Only when
    // both have worked are the metadata, the tree and the files changed, so an error up to then
    // leaves the child in place.
    int err = child->FoldIntoParent();
    for (CVhdFile* g = child->m_firstChild; err == 0 && g != nullptr; g = g->m_nextSibling) {
        std::unique_lock hold(g->m_lock);
        err = vhd_set_parent(&g->m_image, m_imagePath);
    }
    if (err != 0)
        return err;
    TiXmlElement* root = nullptr;
    m_metadata->GetRoot(&root);
    if (root == nullptr || (err = RemoveChildElement(child->m_name)) != 0)
        return err != 0 ? err : VHD_RC_NOT_IN_TREE;
    Unlink(child);
    while (CVhdFile* g = child->m_firstChild) {
        // The head is moved on before AppendChild, which clears the next link of the node it adds.
        // When the loop ends the child has no children left, so deleting it frees none of them.
        child->m_firstChild = g->m_nextSibling;
        g->m_parent = this;
        AppendChild(g);
        TiXmlElement* el = nullptr;
        char tag[] = "Snapshot";
        if (m_metadata->AppendChild(root, tag, &el) == 0 && el != nullptr) {
            m_metadata->SetAttribute(el, "Name", g->m_name);
            m_metadata->SetAttribute(el, "Description", g->m_description);
            m_metadata->SetAttribute(el, "FilePath", g->m_imagePath);
        }
    }
    err = SaveMetadata();
    if (base->m_current == child) {
        base->m_current = this;
        base->RecordCurrent(this);
    }
    // The files go last, once the saved metadata no longer names them.
    child->DeleteFiles();
    delete child;
    return err;
}

// This node's data is also another snapshot's (one taken without going to
// it). When that sibling holds no data of its own and nothing under it,
// both read this node as taken: the deleted child keeps its image and
// children and carries the sibling's name instead, and the sibling's files
// go. The sibling's links' layers move along with its name.
int CVhdFile::TakeOverSibling(CVhdFile* child)
{
    CVhdFile* sibling = StandIn(child);
    if (sibling == nullptr)
        return -EBUSY;
    _SNAPSHOT_INFO info;
    sibling->GetSnapshotInfo(&info);
    const std::string siblingName = sibling->m_name;
    // The sibling's entry is removed before the child's is renamed; otherwise two entries would
    // carry one name and FindByName could pick the wrong one.
    int err = RemoveChildElement(sibling->m_name);
    if (err == 0)
        err = ChangeChildNodeInfo(child->m_name, &info);
    if (err != 0)
        return err;
    Unlink(sibling);
    // Copied because the sibling is freed before its links' files are moved.
    const std::string from = sibling->m_imagePath, to = child->m_imagePath;
    sibling->DeleteFilesKeepingViews();
    delete sibling;
    child->CopyInfo(siblingName.c_str(), info.Desp);
    // Clears the child's old link files first, so that the moved ones do not meet names in use.
    for (const std::string& view : SnapshotViewFiles(to)) PAL_RemoveGuardedFile(view.c_str());
    for (const std::string& view : SnapshotViewFiles(from))
        PAL_RenameGuardedFile(view.c_str(), (to + view.substr(from.size())).c_str());
    CVhdFile* base = GetImageBase();
    // The current node is recorded by name, and the child's name has just changed.
    if (base->m_current == child)
        base->RecordCurrent(child);
    return 0;
}

int CVhdFile::CanBeDeleted()
{
    if (m_parent == nullptr)
        return 0;
    if (m_firstChild != nullptr)
        return m_parent->CanDeleteChainNode(this);
    // A leaf without siblings can go even when it is current, as its parent then becomes current.
    // A leaf with siblings can go only when it is not.
    if (m_parent->m_firstChild == this && m_nextSibling == nullptr)
        return 1;
    return GetCurrentNode() == this ? 0 : 1;
}

// Sizes are in bytes. A missing or short array gives 0 with the needed size, so a caller asks once
// for the size and again for the data; 1 means the answer is complete, also when there are no
// children.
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
    // The handle is the node's address and holds only as long as the node stays in the tree.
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
    // The record's arrays may lack a closing zero, so they are copied with their bounds before
    // being used as strings.
    char name[VHD_NODE_NAME_LENGTH], description[VHD_NODE_DESCRIPTION_LENGTH];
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
    // The parent's entry is found by the old name, so this must run before CopyInfo replaces it.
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

// The caller holds m_lock, exclusively unless the tables are loaded. Offset and length must be
// whole sectors: offset 1024 and length 4096 become sector 2 and 8 sectors. On an error done is
// left as it was.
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

// Stores the data as given, without the comparison WriteChanged makes. Needs the same alignment as
// InternalRead, and m_lock held exclusively, since it may add blocks.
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
        std::shared_lock shared(m_lock);
        if (vhd_io_ready(&m_image))
            return InternalRead(buffer, offset, length, done);
    }
    // A shared lock cannot be raised to an exclusive one, so it was released at the end of the
    // block above. Another thread may load the tables in between; the read is right either way.
    std::unique_lock exclusive(m_lock);
    return InternalRead(buffer, offset, length, done);
}

// Writes into allocated blocks run at once; a write that adds a block
// (or comes before the tables are loaded) has the image to itself.
int CVhdFile::Write(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    uint64_t off = static_cast<uint64_t>(offset.QuadPart);
    if (offset.QuadPart < 0 || off % VHD_SECTOR_SIZE != 0 || length % VHD_SECTOR_SIZE != 0)
        return VHD_RC_UNALIGNED;
    {
        std::shared_lock shared(m_lock);
        int err = vhd_io_write_shared(&m_image, &m_blockLocks, buffer, off / VHD_SECTOR_SIZE, length / VHD_SECTOR_SIZE);
        // VHD_IO_EXCLUSIVE asks for the write to be done again alone; any other result, success or
        // error, is final.
        if (err != VHD_IO_EXCLUSIVE) {
            if (err == 0)
                *done = length;
            return err;
        }
    }
    std::unique_lock exclusive(m_lock);
    return WriteChanged(buffer, offset, length, done);
}

// A part of the write that falls in a block the image does not hold yet and
// leaves the data as it reads (its parent's, or zeros) is not stored: a
// whole copy written again over a snapshot takes space only for what
// changed.
int CVhdFile::WriteChanged(const void* buffer, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    // Only a snapshot's layer (a differencing image) leaves out what would
    // not change: a base image takes its blocks as written, so that reads
    // of a disk written whole keep to the blocks' fast path.
    if (!vhd_type_dynamic(&m_image) || m_image.footer.type != HD_TYPE_DIFF || length == 0)
        return InternalWrite(buffer, offset, length, done);
    std::vector<uint8_t> now(length);
    uint32_t read = 0;
    // Reads what the range shows now, which also checks alignment and loads the block table. If
    // that fails there is nothing to compare with, and the data is written whole.
    if (InternalRead(now.data(), offset, length, &read) != 0 || m_image.bat.bat == nullptr || m_image.spb == 0)
        return InternalWrite(buffer, offset, length, done);
    const uint64_t blockBytes = static_cast<uint64_t>(m_image.spb) * VHD_SECTOR_SIZE;
    const uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    const auto* data = static_cast<const uint8_t*>(buffer);
    for (uint32_t pos = 0; pos < length;) {
        const uint64_t at = start + pos;
        const uint64_t block = at / blockBytes;
        // Each piece ends at a block border. With 2 MiB blocks, 4 MiB written at offset 3 MiB
        // splits into 1 MiB in block 1, 2 MiB in block 2 and 1 MiB in block 3.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - pos, blockBytes - at % blockBytes));
        // A block beyond the table counts as held, so the piece goes to vhd_io_write instead of
        // being skipped here.
        const bool held = block >= m_image.bat.entries || m_image.bat.bat[block] != VHD_BAT_UNUSED;
        if (held || memcmp(now.data() + pos, data + pos, n) != 0) {
            if (int err = vhd_io_write(&m_image, data + pos, at / VHD_SECTOR_SIZE, n / VHD_SECTOR_SIZE); err != 0)
                return err;
        }
        pos += n;
    }
    *done = length;
    return 0;
}

int CVhdFile::GetSize(LARGE_INTEGER* out)
{
    std::shared_lock hold(m_lock);
    vhd_get_virt_size(&m_image, out);
    return 0;
}

int CVhdFile::Flush()
{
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
        // Rounds up to whole blocks: 5 MiB with 2 MiB blocks needs 3. The table's entries limit
        // how far the image can grow.
        uint64_t blocks = (want + blockSize - 1) / blockSize;
        if (size.QuadPart < 0 || blocks > m_image.header.max_bat_size)
            err = RC_SIZE_NOT_ADDRESSABLE;
    }
    // Growing or keeping the size is allowed, shrinking is refused.
    if (err == 0 && want < m_image.footer.curr_size)
        err = RC_SIZE_SMALLER;
    if (err == 0)
        err = vhd_set_virt_size(&m_image, want);
    return err;
}

// Waits for reads and writes in progress on this image. The node stays in the tree.
void CVhdFile::Close()
{
    std::unique_lock hold(m_lock);
    vhd_close(&m_image);
}

int CVhdFile::DeleteFile()
{
    return DeleteFiles();
}

// The base image's path without its extension, found as in GetSnapshotFileName but not cut to a
// maximum: /d/disk.vhd gives /d/disk.
void CVhdFile::GetBaseName(char* buffer, size_t size)
{
    const char* path = GetImageBase()->m_imagePath;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    int base = static_cast<int>(dot != nullptr && (slash == nullptr || dot > slash) ? dot - path : strlen(path));
    snprintf(buffer, size, "%.*s", base, path);
}
