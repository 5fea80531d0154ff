// A snapshot's view, as a snapshot link serves it: the data as the snapshot
// was taken, under what was written through the view. Those writes go to a
// layer of their own (SnapshotViewFile), so neither the served disk nor the
// snapshot's own data change; they last across a restart.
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
    // snapshot's own file, beside which the layer is kept; size: the disk's.
    SnapshotViewLayer(ISnapshotImpl* asTaken, std::string snapshotFile, uint64_t size);
    ~SnapshotViewLayer();
    SnapshotViewLayer(const SnapshotViewLayer&) = delete;
    SnapshotViewLayer& operator=(const SnapshotViewLayer&) = delete;

    // Opens the layer a previous run left; 0 when there is none, else the
    // store's error.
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
    uint64_t m_size;
    std::mutex m_open;
    std::unique_ptr<CSnapshot> m_layer;
};
