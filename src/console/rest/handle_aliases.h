// Small numbers that stand in for the live handles of the objects a server
// names only by handle (snapshots, connected initiators). Those handles are
// addresses inside targetd: answers show the alias instead, and requests
// that name an alias reach the handle behind it. An alias stays the same
// for the life of the console process.
#pragma once

#include "common/records.h"

#include <cstdint>

namespace handle_aliases {

// The alias of a handle of the server; 0 stays 0 (the base image).
uint64_t Alias(uint64_t server, MHANDLE handle);

// The handle behind an alias given out for the server; 0 stays 0. False
// for an alias never given out for it.
bool Resolve(uint64_t server, uint64_t alias, MHANDLE* handle);

}  // namespace handle_aliases
