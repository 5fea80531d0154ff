/*
 * Works out where the console's files live, starting from the path of the running executable.
 * ExecutableFolder gives the absolute folder that StateFolder and FindWebHome take as their
 * argument, so it comes first and its error text matters to both. The two lookups walk a short
 * candidate list in order of preference and fall back to a fixed choice.
 */
#include "console/web/console_folders.h"

#include "console/web/path_text.h"
#include "platform/winbase.h"

#include <climits>
#include <cstdlib>

std::string ExecutableFolder(std::string& error)
{
    // Zeroed, so a call that writes nothing leaves an empty text, which the check below reports as
    // an error.
    char path[PATH_MAX] = {0};
    GetModuleFileName(nullptr, path, sizeof path);
    std::string executable = path;
    if (executable.empty()) {
        error = "cannot find executable path";
        return std::string();
    }
    std::string resolved = RealPath(executable);
    if (!resolved.empty())
        executable = resolved;
    std::string folder = DirName(executable);
    if (folder.empty() || folder[0] != '/') {
        error = "cannot find executable folder of " + executable;
        return std::string();
    }
    return folder;
}

std::string UserConfigurationFolder()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config";
    return std::string();
}

std::string StateFolder(const std::string& executableFolder)
{
    std::string user = UserConfigurationFolder();
    const std::string candidates[] = {
        user.empty() ? std::string() : JoinPath(user, "Morvanto/Depotline"),
        executableFolder,
    };
    for (const std::string& candidate : candidates) {
        // MakeFolders answers with an error text, so empty means the folder is there. Without a
        // user folder the first candidate is empty and is skipped.
        if (!candidate.empty() && MakeFolders(candidate, 0755).empty())
            return candidate;
    }
    return executableFolder;
}

std::string FindWebHome(const std::string& executableFolder)
{
    const std::string candidates[] = {
        JoinPath(executableFolder, kWebHomeName),
        JoinPath(executableFolder, "../web/html"),
        JoinPath(executableFolder, "../html"),
    };
    for (const std::string& candidate : candidates) {
        // Resolving removes the ".." parts as well as links; the unresolved path is the second
        // try.
        std::string resolved = RealPath(candidate);
        if (!resolved.empty() && isDir(resolved))
            return resolved + "/";
        if (isDir(candidate))
            return candidate + "/";
    }
    return candidates[0] + "/";
}
