#include "service/path_confinement.h"

#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "platform/path_guard.h"
#include "platform/beneath_open.h"
#include "platform/wstring16.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path with symbolic links and "." resolved; empty when it does not
// exist or cannot be resolved.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Where the path leads: its longest existing part resolved, then the parts
// that do not exist yet. Empty when it cannot be told (a relative path, a
// "..", or a name that exists only as a dangling link).
std::string Resolve(const std::string& path)
{
    if (path.empty() || path[0] != '/') return {};
    std::vector<std::string> parts = PathComponents(path);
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

std::mutex g_settingLock;  // guards g_setting (made at first use under it); nothing else is taken under it
std::shared_ptr<const PathConfinement> g_setting;

// What this thread's management file operations create, while a
// ManagementCreations lives on it.
thread_local std::vector<BeneathMade>* t_made = nullptr;

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { if (mFd >= 0) ::close(mFd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// Unconfined: paths as given, a file created only where no link stands.
int OpenAsGiven(const std::string& path, int flags, mode_t mode)
{
    if ((flags & O_CREAT) == 0) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        return fd >= 0 ? fd : -errno;
    }
    return OpenLeafOfPath(path, flags, mode, t_made);
}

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
    if (resolved.empty()) return UnderAFileInside(path) ? -ENOTDIR : -EACCES;
    return Allows(resolved) ? 0 : -EACCES;
}

bool PathConfinement::Allows(const std::string& resolved) const
{
    for (const Entry& entry : mEntries) {
        if (entry.path.empty()) continue;
        if (resolved == entry.path) return true;
        if (entry.folder && Inside(resolved, entry.path)) return true;
    }
    return false;
}

// A path that goes on below a file leads nowhere; when that file lies in
// the allowed folders, that is what is told (outside them, nothing is).
bool PathConfinement::UnderAFileInside(const std::string& path) const
{
    if (path.empty() || path[0] != '/') return false;
    const std::vector<std::string> parts = PathComponents(path);
    std::string prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") return false;
        prefix += "/" + parts[i];
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) continue;
        const std::string file = RealPath(prefix);
        return !file.empty() && Allows(file);
    }
    return false;
}

int PathConfinement::OpenParent(const std::string& path, std::string* leaf, std::vector<BeneathMade>* make) const
{
    const std::string resolved = Resolve(path);
    if (resolved.empty()) return -EACCES;
    const Entry* holder = nullptr;
    for (const Entry& entry : mEntries) {
        if (entry.path.empty()) continue;
        if (resolved == entry.path || (entry.folder && Inside(resolved, entry.path))) {
            holder = &entry;
            break;
        }
    }
    if (holder == nullptr) return -EACCES;
    // The allowed folder was resolved when set: it is reached from the root
    // with no link followed too. A path that is the entry itself is the
    // last component of the folder above it.
    std::vector<std::string> above = PathComponents(holder->path);
    std::vector<std::string> below = PathComponents(resolved.substr(holder->path.size()));
    if (resolved == holder->path) {
        if (above.empty()) return -EISDIR;
        below = {above.back()};
        above.pop_back();
    }
    if (below.empty()) return -EISDIR;
    *leaf = below.back();
    below.pop_back();
    Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return -errno;
    Descriptor anchor(OpenFolderBeneath(root.get(), above, nullptr));
    if (anchor.get() < 0) return anchor.get();
    return OpenFolderBeneath(anchor.get(), below, make);
}

int PathConfinement::Open(const std::string& path, int flags, mode_t mode, std::vector<BeneathMade>* made) const
{
    std::string leaf;
    Descriptor folder(OpenParent(path, &leaf, nullptr));
    if (folder.get() < 0) return folder.get();
    return OpenLeafBeneath(folder.get(), leaf, flags, mode, made);
}

int PathConfinement::Remove(const std::string& path) const
{
    std::string leaf;
    Descriptor folder(OpenParent(path, &leaf, nullptr));
    if (folder.get() < 0) return folder.get();
    return ::unlinkat(folder.get(), leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int PathConfinement::Rename(const std::string& from, const std::string& to) const
{
    std::string fromLeaf, toLeaf;
    Descriptor fromFolder(OpenParent(from, &fromLeaf, nullptr));
    if (fromFolder.get() < 0) return fromFolder.get();
    Descriptor toFolder(OpenParent(to, &toLeaf, nullptr));
    if (toFolder.get() < 0) return toFolder.get();
    return ::renameat(fromFolder.get(), fromLeaf.c_str(), toFolder.get(), toLeaf.c_str()) == 0 ? 0 : -errno;
}

int PathConfinement::MakeParentFolders(const std::string& file, std::vector<BeneathMade>* made) const
{
    std::vector<BeneathMade> kept;
    std::string leaf;
    Descriptor folder(OpenParent(file, &leaf, made != nullptr ? made : &kept));
    KeepBeneathMade(&kept);
    return folder.get() < 0 ? folder.get() : 0;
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

namespace {

// A path refused as not inside the allowed folders, in the log: a ".." is
// never followed while the folders are set, wherever it would lead, and
// the line says so rather than that the path lies outside.
void LogOutside(const std::string& path, const char* what)
{
    for (const std::string& part : PathComponents(path)) {
        if (part != "..") continue;
        SysLog(nullptr, kLogWarning, "Quarvell X control %s refused: \"%s\" holds a \"..\" element, which is not "
            "followed while %s limits the folders (%s): a \"..\" after a link could lead out of them; give the path "
            "without it.", what, path.c_str(), kAllowedPathsEnv,
            CurrentSetting()->Text().c_str());
        return;
    }
    SysLog(nullptr, kLogWarning, "Quarvell X control %s refused: \"%s\" is outside the folders of %s (%s).", what,
        path.c_str(), kAllowedPathsEnv, CurrentSetting()->Text().c_str());
}

// A refusal of a file operation, in the log.
int Logged(int result, const std::string& path, const char* what)
{
    if (result == -EACCES)
        LogOutside(path, what);
    else if (result == -ELOOP)
        SysLog(nullptr, kLogWarning, "Quarvell X control %s refused: a link stands on the way to \"%s\".", what, path.c_str());
    return result;
}

}  // namespace

int CreateManagementParentFolders(const std::string& file)
{
    const auto setting = CurrentSetting();
    if (setting->Active()) return Logged(setting->MakeParentFolders(file, t_made), file, "folder creation");
    // Unconfined: each folder made relative to the one above it, links
    // followed as the path gives them.
    std::string leaf;
    const std::string folder = FolderOf(file, &leaf);
    if (file.empty() || file[0] != '/' || folder == "/") return 0;
    std::vector<BeneathMade> kept;
    Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return -errno;
    Descriptor made(OpenFolderBeneath(root.get(), PathComponents(folder), t_made != nullptr ? t_made : &kept,
        BeneathWalk::FollowLinks));
    KeepBeneathMade(&kept);
    return made.get() < 0 ? made.get() : 0;
}

int OpenManagementFile(const std::string& path, int flags, mode_t mode)
{
    const auto setting = CurrentSetting();
    const int result = setting->Active() ? setting->Open(path, flags, mode, t_made) : OpenAsGiven(path, flags, mode);
    return Logged(result, path, "file open");
}

int RemoveManagementFile(const std::string& path)
{
    const auto setting = CurrentSetting();
    if (setting->Active()) return Logged(setting->Remove(path), path, "file removal");
    return ::unlink(path.c_str()) == 0 ? 0 : -errno;
}

int RenameManagementFile(const std::string& from, const std::string& to)
{
    const auto setting = CurrentSetting();
    if (setting->Active()) return Logged(setting->Rename(from, to), to, "file rename");
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

ManagementCreations::ManagementCreations() : mOuter(t_made) { t_made = &mMade; }

ManagementCreations::~ManagementCreations()
{
    t_made = mOuter;
    UndoBeneathMade(&mMade);
}

void ManagementCreations::Keep() { KeepBeneathMade(&mMade); }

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
    static const PathOpener opener{
        [](const char* path, int flags, unsigned int mode) {
            return OpenManagementFile(path, flags, static_cast<mode_t>(mode));
        },
        [](const char* path) { return RemoveManagementFile(path); },
        [](const char* from, const char* to) { return RenameManagementFile(from, to); },
    };
    PAL_SetPathOpener(&opener);
}

int ConfineManagementPath(const std::string& path, const char* what)
{
    int result = CurrentSetting()->Check(path);
    // The log escapes control characters of the text itself.
    if (result == -ENOTDIR)
        SysLog(nullptr, kLogWarning, "Quarvell X control %s refused: a part of \"%s\" is a file, not a folder.", what,
            path.c_str());
    else if (result != 0)
        LogOutside(path, what);
    return result;
}

namespace {

// Narrowed unit by unit, as the file calls narrow it.
std::string Narrow(const std::u16string& path)
{
    std::string narrow(path.size(), '\0');
    narrow.resize(static_cast<size_t>(char16tostr(narrow.data(), path.c_str(), static_cast<int>(path.size()))));
    return narrow;
}

std::atomic<ManagementFileGuard> g_fileGuard{nullptr};

}  // namespace

int ConfineManagementPath(const std::u16string& path, const char* what)
{
    return ConfineManagementPath(Narrow(path), what);
}

void SetManagementFileGuard(ManagementFileGuard guard) { g_fileGuard.store(guard); }

int GuardManagementFile(const std::string& path, const char* what)
{
    const ManagementFileGuard guard = g_fileGuard.load();
    return guard != nullptr ? guard(path, what) : 0;
}

int GuardManagementFile(const std::u16string& path, const char* what)
{
    return GuardManagementFile(Narrow(path), what);
}
