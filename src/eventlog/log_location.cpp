/*
 * Works out where logs and their backups live. A set folder wins, then the executable's folder,
 * then UserConfigFolder(); the choice is made anew on each call, so a new setting affects only
 * paths built after it. One mutex guards both settings.
 */
#include "eventlog/log_location.h"

#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_settingsLock;  // guards the two settings below; nothing is taken under it
std::string g_folderSetting;
std::string g_defaultName = kDefaultLogName;

std::string ExecutableFolder()
{
    char path[MAX_PATH] = {0};
    // An empty result sends LogFolder() on to UserConfigFolder().
    if (GetModuleFileName(nullptr, path, sizeof path) == 0 || path[0] == 0)
        return std::string();
    ExtractFolder(path);
    return path;
}

}  // namespace

std::string LogFolder()
{
    {
        std::lock_guard<std::mutex> hold(g_settingsLock);
        if (!g_folderSetting.empty())
            return g_folderSetting;
    }
    std::string folder = ExecutableFolder();
    return folder.empty() ? UserConfigFolder() : folder;
}

void SetLogFolderSetting(const char* folder)
{
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_folderSetting = folder ? folder : "";
    // "/var/log//" is stored as "/var/log", since LogPathFor() adds the separator; a lone "/" is
    // kept.
    while (g_folderSetting.size() > 1 && g_folderSetting.back() == '/')
        g_folderSetting.pop_back();
}

std::string DefaultLogNameSetting()
{
    std::lock_guard<std::mutex> hold(g_settingsLock);
    return g_defaultName;
}

void SetDefaultLogNameSetting(const char* name)
{
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_defaultName = (name && *name) ? name : kDefaultLogName;
}

std::string LogPathFor(const char* name)
{
    return LogFolder() + "/" + (name ? name : "");
}

std::string BackupPathFor(const std::string& logPath)
{
    size_t slash = logPath.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = logPath.rfind('.');
    // A dot in a folder name or at the start of the file name begins no extension:
    // "/srv/app.d/log" gives "/srv/app.d/log2", and ".log" gives ".log2".
    if (dot == std::string::npos || dot <= nameStart)
        return logPath + "2";
    return logPath.substr(0, dot) + "2" + logPath.substr(dot);
}
