// The Morv_Vhd_ functions over the snapshot tree. Node handles are looked
// up in the tree before use and never dereferenced otherwise; tree changes
// hold the root's tree lock exclusively, I/O holds it shared.
#include "vhd/vhd_exports.h"

#include "common/result_codes.h"
#include "platform/path_guard.h"
#include "platform/winfile.h"
#include "vhd/vhd_file.h"
#include "vhd/vhd_image.h"
#include "vhd/vhd_library.h"
#include "vhd/vhd_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// Turns the C-style exports into calls on a tree of CVhdFile nodes whose root is the image the
// caller opened. Opening first walks the image's parent chain, then builds the tree. The calls
// that reach for a node check their arguments, take the tree lock, turn the handle into a node and
// run the CVhdFile method under that lock. The root is not its own descendant, so the lookup
// refuses it, and calls that accept it test for it separately or take a zero handle. Creating,
// reverting, deleting and switching snapshots exclude I/O, while reads, writes and flushes share
// the lock.
CVhdFile* AsNode(MHANDLE node)
{
    return reinterpret_cast<CVhdFile*>(static_cast<uintptr_t>(node));
}

// The node when it is a descendant of the root, else null.
CVhdFile* FindNode(CVhdFile* root, MHANDLE node)
{
    CVhdFile* n = AsNode(node);
    return root->CheckNodeValid(n) ? n : nullptr;
}

// The length scan stops at max - 1, so an array filled without a closing zero is not read past its
// end. With max 8, "ABCDEFGHIJ" gives "ABCDEFG"; null gives an empty name.
std::string BoundedName(const char* name, size_t max)
{
    return name != nullptr ? std::string(name, strnlen(name, max - 1)) : std::string();
}

// Whether another node than self carries the name.
bool NameTaken(CVhdFile* root, const std::string& name, const CVhdFile* self)
{
    CVhdFile* found = root->GetSnapshotByName(name.c_str());
    // Passing the node itself as self lets a rename keep its old name; a null self makes a hit on
    // any node count as taken.
    return found != nullptr && found != self;
}

// A differencing image's parents are each opened once, every locator
// passing the host's path guard, so an image whose parent cannot be
// followed is refused when it is opened rather than at its first read.
int CheckParentChain(const char* path)
{
    vhd_image_context image;
    int err = vhd_open(&image, path, VHD_OPEN_RDONLY);
    if (err != 0)
        return err;
    int depth = 0;
    // Without a parent the open above was the whole check. For a differencing image only the error
    // of the walk matters; the depth itself is not used.
    if (image.footer.type == HD_TYPE_DIFF)
        err = vhd_chain_depth(&image, &depth);
    vhd_close(&image);
    return err;
}

int OpenTree(CVhdFile** out, const char* path)
{
    // This comes before the root node exists, so a refused chain leaves nothing to free.
    if (int err = CheckParentChain(path); err != 0)
        return err;
    auto* root = new CVhdFile(nullptr, nullptr);
    int err = root->OpenVhd(path, VHD_OPEN_WHOLE_FOOTER);
    if (err != 0) {
        // OpenVhd may fail after some children were loaded; the destructor closes the image and
        // frees them too. The caller's out is left unset.
        delete root;
        return err;
    }
    *out = root;
    return 0;
}

// Runs use on a node of the tree under the tree's lock, held as Lock
// (std::unique_lock for a change, std::shared_lock for a look); -EINVAL
// without a tree, VHD_RC_NOT_IN_TREE for a node not in it.
template <template <class> class Lock, typename Use>
int OnTreeNode(CVhdFile* root, MHANDLE node, Use use)
{
    if (root == nullptr)
        return -EINVAL;
    // Taken before the lookup and held until use returns, so no other thread can delete the node
    // between the check and its use.
    Lock<std::shared_mutex> lock(root->TreeLock());
    CVhdFile* target = FindNode(root, node);
    if (target == nullptr)
        return VHD_RC_NOT_IN_TREE;
    return use(target);
}

}  // namespace

int Morv_Vhd_Create(CVhdFile** out, const char* path, uint64_t size, int type, int flags)
{
    if (out == nullptr || path == nullptr)
        return -EINVAL;
    std::string metadata;
    // Worked out before the image is made, so a path that yields no metadata name fails without
    // touching the disk.
    int err = vhd_metadata_path(path, &metadata);
    if (err != 0)
        return err;
    // A former image's snapshot list goes once the new image is made here,
    // never when the name is another server's image.
    return vhd_create(path, size, type, flags, [&] {
        PAL_RemoveGuardedFile(metadata.c_str());
        return OpenTree(out, path);
    });
}

int Morv_Vhd_ParentPaths(const char* path, char* out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0)
        return -EINVAL;
    out[0] = 0;
    std::string found;
    std::string at = path;
    int err = 0;
    // Header and locators alone: the tables are not read.
    for (int depth = 0; depth < 32 && err == 0; ++depth) {
        vhd_image_context image;
        if ((err = vhd_open(&image, at.c_str(), VHD_OPEN_RDONLY | VHD_OPEN_FAST)) != 0)
            break;
        char* parent = nullptr;
        const bool differencing = image.footer.type == HD_TYPE_DIFF;
        if (differencing)
            err = vhd_parent_locator_get(&image, &parent);
        // The image is closed before its parent is opened, so one image is open at a time; the
        // locator string outlives it and is freed below.
        vhd_close(&image);
        if (!differencing || err != 0)
            break;
        at = parent;
        free(parent);
        found += at + "\n";
    }
    // The closing zero needs a byte as well: 10 bytes of paths need a size of 11. On this error
    // out stays the empty string set above.
    if (found.size() >= size)
        return -ENAMETOOLONG;
    // Also reached after an error, so the caller gets the parents found before the image that
    // failed.
    memcpy(out, found.c_str(), found.size() + 1);
    return err;
}

int Morv_Vhd_Open(CVhdFile** out, const char* path)
{
    if (out == nullptr || path == nullptr)
        return -EINVAL;
    return OpenTree(out, path);
}

int Morv_Vhd_Read(CVhdFile* root, void* buffer, uint64_t offset, uint32_t length, uint32_t* done)
{
    if (root == nullptr || buffer == nullptr || done == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    LARGE_INTEGER at;
    // An offset of 2^63 or more turns negative here, and the node's read then refuses it as
    // unaligned.
    at.QuadPart = static_cast<LONGLONG>(offset);
    // The current node is looked up under the lock, so a switch of snapshot falls wholly before or
    // after this read.
    return root->GetCurrentNode()->Read(buffer, at, length, done);
}

int Morv_Vhd_Write(CVhdFile* root, const void* buffer, uint64_t offset, uint32_t length, uint32_t* done)
{
    if (root == nullptr || buffer == nullptr || done == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return root->GetCurrentNode()->Write(buffer, at, length, done);
}

int Morv_Vhd_ReadSnapshot(CVhdFile* root, MHANDLE node, void* buffer, uint64_t offset, uint32_t length,
                          uint32_t* done)
{
    if (root == nullptr || buffer == nullptr || done == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    // FindNode refuses the root, so it is compared first; this call serves the root's own image
    // too.
    CVhdFile* n = AsNode(node) == root ? root : FindNode(root, node);
    if (n == nullptr)
        return VHD_RC_NOT_IN_TREE;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return n->Read(buffer, at, length, done);
}

int Morv_Vhd_GetSnapshotView(CVhdFile* root, MHANDLE node, MHANDLE* asTaken, char* file, uint32_t size)
{
    if (root == nullptr || asTaken == nullptr || file == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    CVhdFile* n = AsNode(node) == root ? root : FindNode(root, node);
    if (n == nullptr)
        return VHD_RC_NOT_IN_TREE;
    // A snapshot's image takes the writes made after it was taken, so the data as taken are its
    // parent's. The root has no parent and stands for itself.
    CVhdFile* taken = n->GetParent() != nullptr ? n->GetParent() : n;
    *asTaken = static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(taken));
    const int len = snprintf(file, size, "%s", n->GetImagePath());
    // snprintf returns the full length without the zero, so a path of 20 characters fits only a
    // size of 21 or more.
    return len >= 0 && static_cast<uint32_t>(len) < size ? 0 : -ENAMETOOLONG;
}

int Morv_Vhd_Flush(CVhdFile* root)
{
    if (root == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    return root->GetCurrentNode()->Flush();
}

int Morv_Vhd_Close(CVhdFile* root)
{
    // No tree lock is taken, so every other call on this root must have ended. Deleting the root
    // frees its descendants, and their handles must not be used again.
    if (root == nullptr)
        return -EINVAL;
    root->Close();
    delete root;
    return 0;
}

int Morv_Vhd_GetSize(CVhdFile* root, LARGE_INTEGER* out)
{
    if (root == nullptr || out == nullptr)
        return -EINVAL;
    // This is the size of the root's own image, whichever node is current. The image's own lock
    // guards it, not the tree lock.
    return root->GetSize(out);
}

int Morv_Vhd_SetSize(CVhdFile* root, uint64_t size)
{
    if (root == nullptr)
        return -EINVAL;
    std::unique_lock lock(root->TreeLock());
    LARGE_INTEGER want;
    want.QuadPart = static_cast<LONGLONG>(size);
    return root->SetSize(want);
}

int Morv_Vhd_CreateSnapshot(CVhdFile* root, MHANDLE node, const char* name, const char* description,
                            uint32_t makeCurrent)
{
    if (root == nullptr)
        return -EINVAL;
    std::unique_lock lock(root->TreeLock());
    std::string wanted = BoundedName(name, VHD_NODE_NAME_LENGTH);
    // The name is looked up in the whole tree, since the current snapshot is recorded by name
    // alone. An empty name matches the root, which is built without one, and so is refused.
    if (NameTaken(root, wanted, nullptr))
        return RC_SNAPSHOT_NAME_EXISTS;
    // Handle 0 means the current node here, but the root in Morv_Vhd_GetSnapshots.
    CVhdFile* target = node == 0 ? root->GetCurrentNode() : FindNode(root, node);
    if (target == nullptr)
        return VHD_RC_NOT_IN_TREE;
    return target->CreateSnapshot(wanted.c_str(), description, makeCurrent);
}

int Morv_Vhd_GetSnapshots(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* array, uint32_t* size)
{
    if (root == nullptr || size == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    CVhdFile* target = node == 0 ? root : FindNode(root, node);
    if (target == nullptr)
        return VHD_RC_NOT_IN_TREE;
    return target->GetSnapshots(array, size);
}

int Morv_Vhd_GetSnapshot(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* out)
{
    if (out == nullptr)
        return -EINVAL;
    return OnTreeNode<std::shared_lock>(root, node, [out](CVhdFile* target) { return target->GetSnapshotInfo(out); });
}

int Morv_Vhd_SetSnapshot(CVhdFile* root, MHANDLE node, _SNAPSHOT_INFO* info)
{
    if (root == nullptr || info == nullptr)
        return -EINVAL;
    std::unique_lock lock(root->TreeLock());
    CVhdFile* target = AsNode(node);
    // At this point target is only an address to compare with; it is used as a node once FindNode
    // has accepted it.
    if (NameTaken(root, BoundedName(info->Name, sizeof(info->Name)), target))
        return RC_SNAPSHOT_NAME_EXISTS;
    if (FindNode(root, node) == nullptr)
        return VHD_RC_NOT_IN_TREE;
    return target->SetNodeInfo(info);
}

int Morv_Vhd_SetCurrentSnapshot(CVhdFile* root, MHANDLE node)
{
    return OnTreeNode<std::unique_lock>(root, node, [root](CVhdFile* target) { return root->SetCurrentNode(target); });
}

int Morv_Vhd_RevertToSnapshot(CVhdFile* root)
{
    if (root == nullptr)
        return -EINVAL;
    std::unique_lock lock(root->TreeLock());
    return root->GetCurrentNode()->RevertSnapshot();
}

int Morv_Vhd_GetCurrentSnapshot(CVhdFile* root, MHANDLE* out)
{
    if (root == nullptr || out == nullptr)
        return -EINVAL;
    std::shared_lock lock(root->TreeLock());
    // The root is handed out even when it is current, and the return code then says that no
    // snapshot is.
    CVhdFile* current = root->GetCurrentNode();
    *out = reinterpret_cast<MHANDLE>(current);
    return current == root ? VHD_RC_NOT_IN_TREE : 0;
}

int Morv_Vhd_DeleteSnapshot(CVhdFile* root, MHANDLE node)
{
    // FindNode never yields the root, so GetParent cannot be null in the callback.
    return OnTreeNode<std::unique_lock>(root, node,
                                        [](CVhdFile* target) { return target->GetParent()->DeleteNode(target); });
}

int Morv_Vhd_CanBeDeleted(CVhdFile* root, MHANDLE node, int* out)
{
    if (root == nullptr || out == nullptr)
        return -EINVAL;
    *out = 0;
    // The answer was set to 0 beforehand, so a handle outside the tree also reads as not
    // deletable. The callback's 0 means only that the question was answered.
    return OnTreeNode<std::shared_lock>(root, node, [out](CVhdFile* target) {
        *out = target->CanBeDeleted();
        return 0;
    });
}
