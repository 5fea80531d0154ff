#include "service/path_confinement.h"

#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "platform/path_guard.h"
#include "platform/wstring16.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace {

// The path with symbolic links and "." resolved; empty when it does not
// exist or cannot be resolved.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Where the path leads: its longest existing part resolved, then the parts
// that do not exist yet. Empty when it cannot be told (a relative path, a
// "..", or a name that exists only as a dangling link).
std::string Resolve(const std::string& path)
{
    if (path.empty() || path[0] != '/') return {};
    std::vector<std::string> parts = Components(path);
    for (const std::string& part : parts)
        if (part == "..") return {};
    std::vector<std::string> missing;
    while (true) {
        std::string prefix;
        for (const std::string& part : parts) prefix += "/" + part;
        if (prefix.empty()) prefix.push_back('/');  // the root (an assignment of "/" trips GCC 12's -Wrestrict)
        std::string resolved = RealPath(prefix);
        if (!resolved.empty()) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                if (*it == ".") continue;
                if (resolved.back() != '/') resolved += '/';
                resolved += *it;
            }
            return resolved;
        }
        if (parts.empty() || errno != ENOENT) return {};
        // A link whose target is missing would be followed on creation.
        struct stat st;
        if (::lstat(prefix.c_str(), &st) == 0) return {};
        missing.push_back(parts.back());
        parts.pop_back();
    }
}

bool Inside(const std::string& path, const std::string& folder)
{
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::mutex g_settingLock;
std::shared_ptr<const PathConfinement> g_setting;

std::shared_ptr<const PathConfinement> CurrentSetting()
{
    std::lock_guard lock(g_settingLock);
    if (!g_setting) {
        const char* text = std::getenv(kAllowedPathsEnv);
        g_setting = std::make_shared<const PathConfinement>(text ? text : "");
    }
    return g_setting;
}

}  // namespace

PathConfinement::PathConfinement(const std::string& setting)
{
    size_t start = 0;
    while (start <= setting.size()) {
        size_t end = setting.find(':', start);
        if (end == std::string::npos) end = setting.size();
        std::string entry = setting.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        std::string resolved = Resolve(entry);
        if (resolved.empty()) {
            // An entry that cannot be resolved allows nothing, but still
            // confines: a mistyped setting must not open the whole host.
            mEntries.push_back({"", false});
            continue;
        }
        struct stat st;
        bool folder = ::stat(resolved.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : true;
        mEntries.push_back({resolved, folder});
    }
}

int PathConfinement::Check(const std::string& path) const
{
    if (mEntries.empty()) return 0;
    std::string resolved = Resolve(path);
    if (resolved.empty()) return -EACCES;
    for (const Entry& entry : mEntries) {
        if (entry.path.empty()) continue;
        if (resolved == entry.path) return 0;
        if (entry.folder && Inside(resolved, entry.path)) return 0;
    }
    return -EACCES;
}

std::string PathConfinement::Text() const
{
    std::string text;
    for (const Entry& entry : mEntries) {
        if (entry.path.empty()) continue;
        if (!text.empty()) text += ':';
        text += entry.path;
    }
    return text;
}

std::string AbsoluteManagementPath(const std::string& path, const std::string& dataFolder)
{
    if (path.empty() || path[0] == '/' || dataFolder.empty()) return path;
    const size_t slash = dataFolder.find_last_of('/');
    const std::string folderName = slash == std::string::npos ? dataFolder : dataFolder.substr(slash + 1);
    const std::string above = slash == std::string::npos || slash == 0 ? "/" : dataFolder.substr(0, slash);
    // "run/images/a.img" as read from the folder that holds the data folder.
    if (!folderName.empty() && path.compare(0, folderName.size() + 1, folderName + "/") == 0)
        return (above == "/" ? "" : above) + "/" + path;
    return (dataFolder == "/" ? "" : dataFolder) + "/" + path;
}

std::string ManagementDataFolder()
{
    const std::string store = StoreDatabasePath();
    const size_t slash = store.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : store.substr(0, slash);
}

std::string AbsoluteManagementPath(const std::string& path)
{
    return AbsoluteManagementPath(path, ManagementDataFolder());
}

std::string ManagementAllowedFolders() { return CurrentSetting()->Text(); }

int CreateManagementParentFolders(const std::string& file)
{
    const size_t slash = file.find_last_of('/');
    if (file.empty() || file[0] != '/' || slash == 0 || slash == std::string::npos) return 0;
    // Each folder made relative to the one above it; existing links were
    // resolved and confined by the check that comes first.
    int parent = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return -errno;
    int result = 0;
    for (const std::string& part : Components(file.substr(0, slash))) {
        if (part == "..") { result = -EACCES; break; }
        if (::mkdirat(parent, part.c_str(), 0700) != 0 && errno != EEXIST) { result = -errno; break; }
        const int next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) { result = -errno; break; }
        ::close(parent);
        parent = next;
    }
    ::close(parent);
    return result;
}

void SetManagementAllowedPaths(const char* setting)
{
    {
        std::lock_guard lock(g_settingLock);
        if (setting)
            g_setting = std::make_shared<const PathConfinement>(setting);
        else
            g_setting.reset();
    }
    InstallManagementPathGuard();
}

void InstallManagementPathGuard()
{
    PAL_SetPathGuard([](const char* path, const char* what) { return ConfineManagementPath(std::string(path), what); });
}

int ConfineManagementPath(const std::string& path, const char* what)
{
    int result = CurrentSetting()->Check(path);
    // The log escapes control characters of the text itself.
    if (result != 0)
        SysLog(nullptr, 1, "Quarvell X control %s refused: \"%s\" is outside the folders of %s (%s).", what,
            path.c_str(), kAllowedPathsEnv, CurrentSetting()->Text().c_str());
    return result;
}

int ConfineManagementPath(const std::u16string& path, const char* what)
{
    // Narrowed unit by unit, as the file calls narrow it.
    std::string narrow(path.size(), '\0');
    narrow.resize(static_cast<size_t>(char16tostr(narrow.data(), path.c_str(), static_cast<int>(path.size()))));
    return ConfineManagementPath(narrow, what);
}
