// Where a replication application keeps its own files (a mirror's
// dirty-range record, an asynchronous replication's journal and record).
#pragma once

#include "common/records.h"
#include "platform/wintypes.h"

#include <string>

// The folder below the service's data folder (the store's folder) that holds
// the applications' own folders; empty when no data folder is known.
std::string ApplicationsFolder();
// The application's work path when one is set, else "applications/app-<id>"
// in the service's data folder, made 0700 on demand.
// Empty when no folder is known.
std::string ApplicationFilesFolder(const std::string& workPath, ULONG id);
// The folder's path alone, made by nothing: for removing it.
std::string DefaultApplicationFolder(ULONG id);
// True when path is a folder the service made itself directly inside
// ApplicationsFolder(), so that it may go with its application.
bool IsServiceMadeApplicationFolder(const std::string& path);
// The work path field of the record's kind; null for a mirror, whose
// record has none to fill.
char* ApplicationWorkPathField(_ISCSI_APPLICATION* record);
