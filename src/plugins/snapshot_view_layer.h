// A snapshot's view, as a snapshot link serves it: the data as the snapshot
// was taken, under what was written through the view. Those writes go to a
// layer of the link's own (SnapshotViewFile), so neither the served disk,
// the snapshot's own data nor another link's view change; they last across
// a restart.
#pragma once

#include "common/device_interfaces.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CSnapshot;

class SnapshotViewLayer {
public:
    // asTaken: the snapshot's data as taken (read only); snapshotFile: the
    // snapshot's own file, beside which the layer is kept; link: the link
    // target's stored ID (0: the shared layer of older stores); size: the
    // disk's.
    SnapshotViewLayer(ISnapshotImpl* asTaken, std::string snapshotFile, uint32_t link, uint64_t size);
    ~SnapshotViewLayer();
    SnapshotViewLayer(const SnapshotViewLayer&) = delete;
    SnapshotViewLayer& operator=(const SnapshotViewLayer&) = delete;

    // Opens the layer a previous run left, taking over the shared layer of
    // an older store when the link has none of its own yet; 0 when there is
    // none, else the store's error.
    int OpenKept();
    // 0 or a positive errno (ENOSPC on a full disk).
    int Read(LARGE_INTEGER offset, ULONG length, void* buffer);
    int Write(LARGE_INTEGER offset, ULONG length, const void* buffer);

private:
    // The layer; made when create is set and it does not exist yet, else
    // null when there is none.
    CSnapshot* Layer(bool create, int* error);

    ISnapshotImpl* m_asTaken;
    std::string m_snapshotFile;
    uint32_t m_link;
    uint64_t m_size;
    std::mutex m_open;  // one opening of m_layer; nothing is taken under it but the layer's own locks
    std::unique_ptr<CSnapshot> m_layer;
};
