// Where a replication application keeps its own files (a mirror's
// dirty-range record, an asynchronous replication's journal and record).
#pragma once

#include "platform/wintypes.h"

#include <string>

// The application's work path when one is set, else "applications/app-<id>"
// in the service's data folder (the store's folder), made 0700 on demand.
// Empty when no folder is known.
std::string ApplicationFilesFolder(const std::string& workPath, ULONG id);
// The folder's path alone, made by nothing: for removing it.
std::string DefaultApplicationFolder(ULONG id);
