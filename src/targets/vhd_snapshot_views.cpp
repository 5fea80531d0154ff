// A VHD target's snapshot links (vhd_snapshot_views.h).
#include "targets/vhd_snapshot_views.h"

#include "common/device_interfaces.h"
#include "common/snapshot_view_file.h"
#include "platform/path_guard.h"
#include "plugins/snapshot_view_layer.h"
#include "vhd/vhd_exports.h"

#include <cerrno>
#include <climits>
#include <string>

// The snapshot as taken: the node its snapshot was taken of, read through
// the library, which checks the handle against the tree at every read.
struct VhdSnapshotViews::View : ISnapshotImpl {
    // Members are built in declaration order, so root and asTaken are set before the layer
    // receives this object as its snapshot. Keep the layer declared last: it is then also
    // destroyed first.
    View(CVhdFile* root, MHANDLE asTaken, const std::string& file, uint32_t link, uint64_t size)
        : root(root), asTaken(asTaken), layer(this, file, link, size)
    {
    }
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        uint32_t done = 0;
        return Morv_Vhd_ReadSnapshot(root, asTaken, buffer, static_cast<uint64_t>(offset.QuadPart), length, &done);
    }
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return VirtualRead(offset, length, buffer, 0);
    }
    // The snapshot's own data is refused for writing; a link's writes go to its layer.
    int VirtualWrite(LARGE_INTEGER, ULONG, void*, ULONG) override { return EROFS; }

    CVhdFile* root;
    MHANDLE asTaken;
    SnapshotViewLayer layer;
};

// Defined here because destroying the map's unique_ptr entries needs the complete View, which the
// header only declares.
VhdSnapshotViews::VhdSnapshotViews() = default;
VhdSnapshotViews::~VhdSnapshotViews() = default;

void VhdSnapshotViews::Forget()
{
    m_views.clear();
    m_root = nullptr;
}

// Returns the cached view of this snapshot and link, or opens one. The handle is looked up in the
// tree before the cache is consulted, so a handle that has become invalid fails even if its view
// is still held. The pointer stays owned by the map.
VhdSnapshotViews::View* VhdSnapshotViews::Find(CVhdFile* root, MHANDLE snapshot, uint32_t link, int* error)
{
    if (root != m_root) {
        Forget();
        m_root = root;
    }
    MHANDLE asTaken = 0;
    char file[PATH_MAX];
    *error = Morv_Vhd_GetSnapshotView(root, snapshot, &asTaken, file, sizeof file);
    if (*error != 0)
        return nullptr;
    const Key key{snapshot, link};
    auto found = m_views.find(key);
    if (found != m_views.end()) {
        if (found->second->asTaken == asTaken)
            return found->second.get();
        m_views.erase(found);  // the handle names another node now
    }
    LARGE_INTEGER size{};
    if ((*error = Morv_Vhd_GetSize(root, &size)) != 0)
        return nullptr;
    // The view takes the image's size at the moment of opening. It enters the map only after its
    // layer has opened, so a failure leaves no entry and the next call tries again.
    auto view = std::make_unique<View>(root, asTaken, file, link, static_cast<uint64_t>(size.QuadPart));
    if ((*error = view->layer.OpenKept()) != 0)
        return nullptr;
    View* opened = view.get();
    m_views[key] = std::move(view);
    return opened;
}

int VhdSnapshotViews::Read(CVhdFile* root, MHANDLE snapshot, uint32_t link, LARGE_INTEGER offset, ULONG length,
                           void* buffer)
{
    int error = 0;
    View* view = Find(root, snapshot, link, &error);
    return view != nullptr ? view->layer.Read(offset, length, buffer) : error;
}

int VhdSnapshotViews::Write(CVhdFile* root, MHANDLE snapshot, uint32_t link, LARGE_INTEGER offset, ULONG length,
                            const void* buffer)
{
    int error = 0;
    View* view = Find(root, snapshot, link, &error);
    return view != nullptr ? view->layer.Write(offset, length, buffer) : error;
}

int VhdSnapshotViews::Drop(CVhdFile* root, MHANDLE snapshot, uint32_t link)
{
    // The view is closed before its layer file is removed, and also when the lookup below fails.
    m_views.erase(Key{snapshot, link});
    MHANDLE asTaken = 0;
    char file[PATH_MAX];
    if (const int rc = Morv_Vhd_GetSnapshotView(root, snapshot, &asTaken, file, sizeof file); rc != 0)
        return rc;
    const int rc = PAL_RemoveGuardedFile(SnapshotViewFile(file, link).c_str());
    // A layer file that does not exist counts as dropped.
    return rc == -ENOENT ? 0 : rc;
}
