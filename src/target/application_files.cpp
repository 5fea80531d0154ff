// Folders of the replication applications' own files.
#include "target/application_files.h"

#include "configdb/store.h"

#include <sys/stat.h>

// A store at /data/x.db and ID 7 give /data/applications/app-7; a store path without a slash gives
// an empty string.
std::string DefaultApplicationFolder(ULONG id)
{
    const std::string store = StoreDatabasePath();
    const size_t slash = store.rfind('/');
    if (slash == std::string::npos) return std::string();
    return store.substr(0, slash) + "/applications/app-" + std::to_string(id);
}

std::string ApplicationFilesFolder(const std::string& workPath, ULONG id)
{
    // A set work path is returned as it is and not created here; only the default folder and its
    // parent are made.
    if (!workPath.empty()) return workPath;
    const std::string folder = DefaultApplicationFolder(id);
    if (folder.empty()) return folder;
    ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    return folder;
}
