// Where a snapshot link's writes are kept: beside the snapshot's own file,
// "<file>.link.cdp" (the ".cdp" is the layer store's own). The layer is made
// at the first write through the link and goes with the snapshot.
#pragma once

#include <string>

// The store's prefix, as the layer store is opened with.
inline std::string SnapshotViewPrefix(const std::string& snapshotFile) { return snapshotFile + ".link"; }
inline std::string SnapshotViewFile(const std::string& snapshotFile) { return SnapshotViewPrefix(snapshotFile) + ".cdp"; }
