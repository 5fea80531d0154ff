// The storage pools of a managed storage server and the volumes carved out
// of them, below /storageservers/<sid>/storagepools. The service of this
// system keeps no storage pools: the list is empty, an add is refused in
// words, and every pool or volume ID is unknown (404).
#pragma once

#include "console/rest/shttpd.h"

#include <cstdint>

// Routes one request; path runs from "/storagepools" on.
void storage_pools_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
