// The folders that management may point the service at. When the setting
// names any, every path a management command creates, opens, moves or
// deletes is resolved (no "..", no link leading out) and must lie inside
// one of them; a device or file named in the setting itself is allowed as
// it stands. The file is then opened beneath the allowed folder's
// descriptor without following any link, so a folder swapped for a link
// after the check leads nowhere. Unset, paths are taken as given.
#pragma once

#include "platform/beneath_open.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The setting: absolute folders (or device files) separated by ':'.
constexpr const char* kAllowedPathsEnv = "QUARVELL_ALLOWED_PATHS";

class PathConfinement {
public:
    // From the setting's text; empty confines nothing.
    explicit PathConfinement(const std::string& setting);

    bool Active() const { return !mEntries.empty(); }
    // 0 when management may touch the path, else -EACCES (-ENOTDIR for a
    // path that goes on below a file in the allowed folders).
    int Check(const std::string& path) const;
    // The allowed folders and files as resolved, ':'-separated ("" when
    // nothing is confined), for a refusal that says where paths may lead.
    std::string Text() const;

    // The file operations on a confined path: through the folder that holds
    // it, reached beneath its allowed folder with no link followed. Open
    // answers a descriptor, the others 0; else -errno (-EACCES outside,
    // -ELOOP where a link stands). made, when given, records what is created.
    int Open(const std::string& path, int flags, mode_t mode, std::vector<BeneathMade>* made) const;
    int Remove(const std::string& path) const;
    int Rename(const std::string& from, const std::string& to) const;
    // Makes the missing folders above a file, inside its allowed folder.
    int MakeParentFolders(const std::string& file, std::vector<BeneathMade>* made) const;


private:
    bool Allows(const std::string& resolved) const;
    bool UnderAFileInside(const std::string& path) const;
    // The folder above the path's last component, opened beneath its allowed
    // folder (made where missing when made is given), and that component.
    int OpenParent(const std::string& path, std::string* leaf, std::vector<BeneathMade>* made) const;

    struct Entry {
        std::string path;  // resolved where it exists
        bool folder;       // else only the path itself is allowed
    };
    std::vector<Entry> mEntries;
};

// A path from a client made absolute: a relative one is taken inside the
// data folder, and may start with that folder's own name (with data folder
// /srv/run, "images/a.img" and "run/images/a.img" are one file).
std::string AbsoluteManagementPath(const std::string& path, const std::string& dataFolder);
// The folder that holds the service's store, where relative paths lead.
std::string ManagementDataFolder();
// The same against the service's own data folder.
std::string AbsoluteManagementPath(const std::string& path);
// The allowed folders of the process's setting, as PathConfinement::Text.
std::string ManagementAllowedFolders();
// Creates the missing folders above a file that management may create
// (0700; confined, no link followed): 0 or -errno.
int CreateManagementParentFolders(const std::string& file);
// The file operations of PathConfinement against the process's setting,
// logged when refused; unset, a file is created only where no link stands.
int OpenManagementFile(const std::string& path, int flags, mode_t mode);
int RemoveManagementFile(const std::string& path);
int RenameManagementFile(const std::string& from, const std::string& to);

// While one lives, the folders and files that this thread's management
// file operations create are recorded; unless kept, they are removed when
// it ends (each only while its name still holds what was made), so a
// refused change leaves nothing behind.
class ManagementCreations {
public:
    ManagementCreations();
    ~ManagementCreations();
    ManagementCreations(const ManagementCreations&) = delete;
    ManagementCreations& operator=(const ManagementCreations&) = delete;
    void Keep();

private:
    std::vector<BeneathMade> mMade;
    std::vector<BeneathMade>* mOuter;
};

// Replaces the process's setting (null: read kAllowedPathsEnv again) and
// installs the guard below.
void SetManagementAllowedPaths(const char* setting);
// Makes the check below the process's path guard and the file operations
// above its path opener (platform/path_guard.h), so the image libraries
// open, create and remove files only where management may, and follow a
// parent locator only where management may open a file itself.
void InstallManagementPathGuard();
// The check against the process's setting, with a log line naming what
// was refused: 0, or -EACCES.
int ConfineManagementPath(const std::string& path, const char* what);
int ConfineManagementPath(const std::u16string& path, const char* what);

// The guard over the files a path-changing command may not touch (the
// service's own, those its targets serve): installed by the service with
// its management commands; 0 or a refusal code, logged by the guard.
using ManagementFileGuard = int (*)(const std::string& path, const char* what);
void SetManagementFileGuard(ManagementFileGuard guard);
// The installed guard's answer for a path a command would remove, move,
// rename, create or write (0 when none is installed).
int GuardManagementFile(const std::string& path, const char* what);
int GuardManagementFile(const std::u16string& path, const char* what);
