// The folders that management may point the service at. When the setting
// names any, every path a management command creates, opens, moves or
// deletes is resolved (no "..", no link leading out) and must lie inside
// one of them; a device or file named in the setting itself is allowed as
// it stands. Unset, paths are taken as given.
#pragma once

#include <string>
#include <vector>

// The setting: absolute folders (or device files) separated by ':'.
constexpr const char* kAllowedPathsEnv = "QUARVELL_ALLOWED_PATHS";

class PathConfinement {
public:
    // From the setting's text; empty confines nothing.
    explicit PathConfinement(const std::string& setting);

    bool Active() const { return !mEntries.empty(); }
    // 0 when management may touch the path, else -EACCES.
    int Check(const std::string& path) const;
    // The allowed folders and files as resolved, ':'-separated ("" when
    // nothing is confined), for a refusal that says where paths may lead.
    std::string Text() const;

private:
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
// (0700, no link followed): 0 or -errno.
int CreateManagementParentFolders(const std::string& file);

// Replaces the process's setting (null: read kAllowedPathsEnv again) and
// installs the guard below.
void SetManagementAllowedPaths(const char* setting);
// Makes the check below the process's path guard (platform/path_guard.h),
// so the image libraries follow a parent locator only where management
// may open a file itself.
void InstallManagementPathGuard();
// The check against the process's setting, with a log line naming what
// was refused: 0, or -EACCES.
int ConfineManagementPath(const std::string& path, const char* what);
int ConfineManagementPath(const std::u16string& path, const char* what);
