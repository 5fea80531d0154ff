#include "target/target_files.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Media served over another target's files, or over none.
bool NamesNoFileOfItsOwn(ULONG media)
{
    switch (media) {
    case ISCSI_TARGET_MEDIA_TYPE_MEMORY:
    case ISCSI_TARGET_MEDIA_TYPE_CDP_LINK:
    case ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK:
    case ISCSI_TARGET_MEDIA_TYPE_WEAVELOT:
    case ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR:
        return true;
    default:
        return false;
    }
}

// One file as the file system knows it: device and inode where it exists,
// and its path with the links and ".." of its folder resolved, which is
// all a file yet to be made has.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
};

FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity identity;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) != nullptr)
        identity.resolved = std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    else
        identity.resolved = path;
    return identity;
}

bool Same(const FileIdentity& a, const FileIdentity& b)
{
    if (a.exists && b.exists)
        return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved;
}

bool IsFolder(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> TargetRecordFiles(const _ISCSI_TARGET& record)
{
    std::vector<std::string> files;
    if (NamesNoFileOfItsOwn(record.iScsiTargetMediaType))
        return files;
    const std::string path(record.FileName, strnlen(record.FileName, sizeof record.FileName));
    // A recorder's auto-loader names the folder its discs are made in.
    if (path.empty() || IsFolder(path))
        return files;
    files.push_back(path);
    if (record.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDP && path.size() > 3)
        files.push_back(path.substr(0, path.size() - 3) + "cls");
    return files;
}

std::string SharedTargetFile(const _ISCSI_TARGET& record, const _ISCSI_TARGET& other)
{
    const std::vector<std::string> theirs = TargetRecordFiles(other);
    if (theirs.empty())
        return "";
    std::vector<FileIdentity> held;
    for (const std::string& file : theirs) held.push_back(IdentityOf(file));
    for (const std::string& file : TargetRecordFiles(record)) {
        const FileIdentity mine = IdentityOf(file);
        for (const FileIdentity& their : held)
            if (Same(mine, their))
                return file;
    }
    return "";
}
