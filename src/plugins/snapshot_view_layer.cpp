// A snapshot link's own layer over the snapshot as taken (snapshot_view_layer.h).
#include "plugins/snapshot_view_layer.h"

#include "common/result_codes.h"
#include "common/snapshot_view_file.h"
#include "plugins/snapshot_store.h"
#include "platform/path_guard.h"

#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace {

// The layer's blocks, copied whole from the snapshot at their first write.
constexpr ULONG kViewBlock = 64 * 1024;

}  // namespace

SnapshotViewLayer::SnapshotViewLayer(ISnapshotImpl* asTaken, std::string snapshotFile, uint32_t link, uint64_t size)
    : m_asTaken(asTaken), m_snapshotFile(std::move(snapshotFile)), m_link(link), m_size(size)
{
}

SnapshotViewLayer::~SnapshotViewLayer() = default;

int SnapshotViewLayer::OpenKept()
{
    struct stat st;
    const std::string own = SnapshotViewFile(m_snapshotFile, m_link);
    if (lstat(own.c_str(), &st) != 0) {
        // A link made before links had layers of their own wrote into the
        // shared one: it is kept, as this link's.
        const std::string shared = SnapshotViewFile(m_snapshotFile);
        if (m_link == 0 || lstat(shared.c_str(), &st) != 0)
            return 0;
        if (const int rc = PAL_RenameGuardedFile(shared.c_str(), own.c_str()); rc != 0)
            return -rc;
    }
    int error = 0;
    Layer(true, &error);
    return error;
}

CSnapshot* SnapshotViewLayer::Layer(bool create, int* error)
{
    std::lock_guard<std::mutex> hold(m_open);
    if (m_layer != nullptr || !create)
        return m_layer.get();
    // It reads the snapshot as taken where it holds nothing.
    auto layer = std::make_unique<CSnapshot>(m_asTaken);
    const ULONG rc = layer->Initialize(static_cast<LONGLONG>(m_size), SnapshotViewPrefix(m_snapshotFile, m_link).c_str(),
                                       kViewBlock, TRUE, 0);
    if (rc != 0) {
        *error = static_cast<int>(rc);
        return nullptr;
    }
    m_layer = std::move(layer);
    return m_layer.get();
}

int SnapshotViewLayer::Read(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    int error = 0;
    if (CSnapshot* layer = Layer(false, &error))
        return layer->VirtualRead(offset, length, buffer) == 0 ? 0 : EIO;
    return m_asTaken->VirtualRead(offset, length, buffer, 0);
}

int SnapshotViewLayer::Write(LARGE_INTEGER offset, ULONG length, const void* buffer)
{
    int error = 0;
    CSnapshot* layer = Layer(true, &error);
    if (layer == nullptr)
        return error;
    const int rc = layer->VirtualWrite(offset, length, buffer);
    return rc == 0 ? 0 : rc == RC_WIN32_DISK_FULL ? ENOSPC : EIO;
}
