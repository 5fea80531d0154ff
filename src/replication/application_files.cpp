// Folders of the replication applications' own files.
#include "replication/application_files.h"

#include "configdb/store.h"

#include <sys/stat.h>

// Each path is composed from the store's folder downwards: the root first, then one folder per
// application id below it, and an empty store folder comes out of both steps as an empty string.
// Directories are made in ApplicationFilesFolder alone.
std::string ApplicationsFolder()
{
    const std::string data = StoreFolder();
    return data.empty() ? std::string() : data + "/applications";
}

std::string DefaultApplicationFolder(ULONG id)
{
    const std::string root = ApplicationsFolder();
    return root.empty() ? root : root + "/app-" + std::to_string(id);
}

std::string ApplicationFilesFolder(const std::string& workPath, ULONG id)
{
    if (!workPath.empty()) return workPath;
    const std::string folder = DefaultApplicationFolder(id);
    // Stops mkdir from being tried with empty paths. The root is made before its child, since
    // mkdir creates one level at a time.
    if (folder.empty()) return folder;
    ::mkdir(ApplicationsFolder().c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

bool IsServiceMadeApplicationFolder(const std::string& path)
{
    const std::string root = ApplicationsFolder();
    // The size test keeps path[root.size()] in range and demands a name after the slash; the slash
    // test turns away siblings such as "applications2/x".
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return false;
    // One level below the root, and no way back out of it.
    const std::string name = path.substr(root.size() + 1);
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

char* ApplicationWorkPathField(_ISCSI_APPLICATION* record)
{
    _ISCSI_APPLICATION_PARAMS& p = record->Params;
    switch (record->Type) {
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION: return p.MirrorDrive.WorkPath;
    case ISCSI_APPLICATION_TYPE_CLUSTER: return p.FailOver.WorkPath;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT: return p.AutoSnapshot.WorkPath;
    default: return nullptr;
    }
}
