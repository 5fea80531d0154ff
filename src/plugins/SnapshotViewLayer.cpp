// A snapshot link's own layer over the snapshot as taken (SnapshotViewLayer.h).
#include "plugins/SnapshotViewLayer.h"

#include "common/result_codes.h"
#include "common/snapshot_view_file.h"
#include "plugins/CSnapshot.h"

#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace {

// The layer's blocks, copied whole from the snapshot at their first write.
constexpr ULONG kViewBlock = 64 * 1024;

}  // namespace

// asTaken is not owned: it must outlive this object, which reads through it directly and through
// the layer.
SnapshotViewLayer::SnapshotViewLayer(ISnapshotImpl* asTaken, std::string snapshotFile, uint64_t size)
    : m_asTaken(asTaken), m_snapshotFile(std::move(snapshotFile)), m_size(size)
{
}

// Defaulted here, where CSnapshot is a complete type, as unique_ptr needs that to delete it.
SnapshotViewLayer::~SnapshotViewLayer() = default;

int SnapshotViewLayer::OpenKept()
{
    struct stat st;
    // Looking first keeps a mere open from creating an empty layer.
    if (lstat(SnapshotViewFile(m_snapshotFile).c_str(), &st) != 0)
        return 0;
    int error = 0;
    Layer(true, &error);
    return error;
}

CSnapshot* SnapshotViewLayer::Layer(bool create, int* error)
{
    // Held over both the test and the creation, so two first writes cannot each make a layer. The
    // pointer stays good after the unlock, since m_layer is not replaced once set.
    std::lock_guard<std::mutex> hold(m_open);
    if (m_layer != nullptr || !create)
        return m_layer.get();
    // It reads the snapshot as taken where it holds nothing.
    auto layer = std::make_unique<CSnapshot>(m_asTaken);
    const ULONG rc = layer->Initialize(static_cast<LONGLONG>(m_size), SnapshotViewPrefix(m_snapshotFile).c_str(),
                                       kViewBlock, TRUE, 0);
    // m_layer stays null on failure, so the next write tries again.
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
    // A read passes false and so never creates the layer; until the first write it goes straight
    // to the snapshot.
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
    // A full disk keeps its own errno; other failures of the layer become EIO.
    return rc == 0 ? 0 : rc == RC_WIN32_DISK_FULL ? ENOSPC : EIO;
}
