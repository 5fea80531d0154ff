// The snapshot tree of a target's image medium, below
// /storageservers/<sid>/targets/<id>/snapshots: the tree from the base
// image or from one snapshot, and creating, renaming, committing,
// reverting to, going to and deleting snapshots. Snapshots are named by
// their live handle, which is also their "ID" in the tree.
#pragma once

#include "common/record_types.h"
#include "console/rest/shttpd.h"

#include <cstdint>

// Routes one request. path runs from "/snapshots" on; server is the
// storage server's handle and target the target's live handle.
void target_snapshots_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server,
                              MHANDLE target);
