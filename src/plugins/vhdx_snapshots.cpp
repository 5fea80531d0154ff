// Snapshots of a VHDX image: the MVhdX_ snapshot calls on the image's
// snapshot tree. Handles are node addresses, checked against the tree
// before use, so a stale handle is never dereferenced.
#include "common/result_codes.h"
#include "plugins/layered_image.h"
#include "plugins/vhdx_image.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr MHANDLE kBaseHandle = ~0ull;

// The node a handle names (0: the current one, ~0: the base image); null
// when it is none of the tree's.
CXImage* NodeOf(CXImage* tree, MHANDLE handle)
{
    if (handle == 0)
        return tree->GetCurrentNode();
    if (handle == kBaseHandle)
        return tree;
    auto* candidate = reinterpret_cast<CXImage*>(static_cast<uintptr_t>(handle));
    return tree->CheckNodeValid(candidate) ? candidate : nullptr;
}

MHANDLE HandleOf(CXImage* node)
{
    return static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(node));
}

// body(tree, node) for the node a handle names; -EINVAL without an image,
// -116 for a handle that is no node.
template <class Body>
int WithNode(CVhdxImage* image, MHANDLE handle, Body body)
{
    CXImage* tree = VhdxSnapshotTree(image);
    if (tree == nullptr)
        return -EINVAL;
    CXImage* node = NodeOf(tree, handle);
    return node == nullptr ? RC_UNKNOWN_HANDLE : body(tree, node);
}

// move(node, at) for a transfer of a node's view at a byte offset; -EINVAL
// without a buffer.
template <class Move>
int AtNodeView(CVhdxImage* image, MHANDLE handle, const void* buffer, uint64_t offset, Move move)
{
    if (buffer == nullptr)
        return -EINVAL;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return WithNode(image, handle, [&](CXImage*, CXImage* node) { return move(node, at); });
}

}  // namespace

int MVhdX_CreateSnapshot(CVhdxImage* image, MHANDLE parent, const char* name, const char* description, ULONG goTo)
{
    return WithNode(image, parent,
                    [&](CXImage*, CXImage* node) { return node->CreateSnapshot(name, description, goTo); });
}

int MVhdX_GetSnapshots(CVhdxImage* image, MHANDLE parent, _SNAPSHOT_INFO* array, ULONG* size)
{
    if (size == nullptr)
        return -EINVAL;
    // 0 lists the base image's children, as for the other snapshot trees.
    return WithNode(image, parent == 0 ? kBaseHandle : parent,
                    [&](CXImage*, CXImage* node) { return node->GetSnapshots(array, size); });
}

int MVhdX_GetSnapshot(CVhdxImage* image, MHANDLE snapshot, _SNAPSHOT_INFO* out)
{
    if (out == nullptr)
        return -EINVAL;
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) { return node->GetSnapshotInfo(out); });
}

int MVhdX_SetSnapshot(CVhdxImage* image, MHANDLE snapshot, _SNAPSHOT_INFO* info)
{
    if (info == nullptr)
        return -EINVAL;
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) { return node->SetSnapshotInfo(info); });
}

int MVhdX_DeleteSnapshot(CVhdxImage* image, MHANDLE snapshot)
{
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) {
        CXImage* parent = node->GetParent();
        return parent == nullptr ? RC_UNKNOWN_HANDLE : parent->DeleteNode(node);
    });
}

int MVhdX_SetCurrentSnapshot(CVhdxImage* image, MHANDLE snapshot)
{
    return WithNode(image, snapshot, [&](CXImage* tree, CXImage* node) { return tree->SetCurrentNode(node); });
}

int MVhdX_GetCurrentSnapshot(CVhdxImage* image, MHANDLE* out)
{
    if (out == nullptr)
        return -EINVAL;
    return WithNode(image, 0, [&](CXImage*, CXImage* node) {
        *out = HandleOf(node);
        return 0;
    });
}

int MVhdX_RevertToSnapshot(CVhdxImage* image)
{
    return WithNode(image, 0, [&](CXImage*, CXImage* node) { return node->RevertSnapshot(); });
}

int MVhdX_SnapshotSpace(CVhdxImage* image, MHANDLE snapshot, ULONGLONG* out)
{
    if (out == nullptr)
        return -EINVAL;
    *out = 0;
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) {
        *out = node->SpaceUsed();
        return 0;
    });
}

int MVhdX_CanBeDeleted(CVhdxImage* image, MHANDLE snapshot, ULONG* out)
{
    if (out == nullptr)
        return -EINVAL;
    *out = 0;
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) {
        *out = static_cast<ULONG>(node->CanBeDeleted());
        return 0;
    });
}

int MVhdX_ReadSnapshot(CVhdxImage* image, MHANDLE snapshot, void* buffer, uint64_t offset, uint32_t length,
                       uint32_t link)
{
    return AtNodeView(image, snapshot, buffer, offset,
                      [&](CXImage* node, LARGE_INTEGER at) { return node->ReadView(at, length, buffer, link); });
}

int MVhdX_WriteSnapshot(CVhdxImage* image, MHANDLE snapshot, const void* buffer, uint64_t offset, uint32_t length,
                        uint32_t link)
{
    return AtNodeView(image, snapshot, buffer, offset,
                      [&](CXImage* node, LARGE_INTEGER at) { return node->WriteView(at, length, buffer, link); });
}

int MVhdX_DropSnapshotView(CVhdxImage* image, MHANDLE snapshot, uint32_t link)
{
    return WithNode(image, snapshot, [&](CXImage*, CXImage* node) { return node->DropView(link); });
}
