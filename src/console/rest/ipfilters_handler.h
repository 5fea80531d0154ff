// IP filters (static clients): the addresses and MAC addresses that are
// granted an access kind, for the whole storage server (parent 0, below
// /storageservers/<sid>/ipfilters) or for one target (parent = its live
// handle, below .../targets/<id>/ipfilters). A filter is named in the path
// by its stored ID.
#pragma once

#include "common/record_types.h"
#include "console/rest/shttpd.h"

#include <cstdint>

// Routes one request. path runs from "/ipfilters" on; server is the storage
// server's handle.
void ipfilters_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE parent);
