#include "platform/beneath_open.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether the kernel resolves beneath a folder itself: learnt at the first
// call (older kernels answer ENOSYS, some sandboxes EPERM).
enum KernelResolve { kUnknown, kPresent, kAbsent };
std::atomic<int> g_kernelResolve{kUnknown};

// Whether this thread's files are made locked (see MadeLockedScope).
thread_local bool t_makeLocked = false;

int Duplicate(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? copy : -errno;
}

// The kernel's walk: -ENOSYS when it has none.
int KernelOpenFolder(int anchor, const std::vector<std::string>& parts)
{
    if (g_kernelResolve.load() == kAbsent) return -ENOSYS;
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
    open_how how{};
    // No O_NOFOLLOW: a link as the last name then fails as any other does.
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, anchor, joined.c_str(), &how, sizeof how);
    if (fd >= 0) {
        g_kernelResolve.store(kPresent);
        return static_cast<int>(fd);
    }
    const int error = errno;
    if ((error == ENOSYS || error == EPERM || error == E2BIG) && g_kernelResolve.load() != kPresent) {
        g_kernelResolve.store(kAbsent);
        return -ENOSYS;
    }
    return -error;
}

// A name that is not a folder where one was asked: a link says so as ELOOP.
int NotAFolder(int folder, const std::string& name, int error)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
    return -error;
}

void Record(std::vector<BeneathMade>* made, int parent, const std::string& name, int fd, bool folder)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    const int kept = Duplicate(parent);
    if (kept < 0) return;
    // A description of its own (O_PATH through the descriptor), not a copy
    // of the caller's: a lock on the caller's goes when the caller closes it.
    int self = folder ? -1 : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
    if (self < 0) self = Duplicate(fd);
    if (self < 0) {
        ::close(kept);
        return;
    }
    made->push_back({kept, self, name, st.st_dev, st.st_ino, folder});
}

// One step of the walk: the folder name in current, made when missing and
// asked for. A descriptor or -errno.
int Step(int current, const std::string& name, std::vector<BeneathMade>* made, bool follow)
{
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int next = ::openat(current, name.c_str(), flags);
    bool created = false;
    if (next < 0 && errno == ENOENT && made != nullptr) {
        if (::mkdirat(current, name.c_str(), 0700) == 0)
            created = true;
        else if (errno != EEXIST)
            return -errno;
        next = ::openat(current, name.c_str(), flags);
    }
    if (next < 0) return errno == ENOTDIR || errno == ELOOP ? NotAFolder(current, name, errno) : -errno;
    struct stat st;
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(next);
        return -ELOOP;  // O_PATH with O_NOFOLLOW opened a link itself
    }
    if (created) Record(made, current, name, next, true);
    return next;
}

// A name of its own beside name for a file being made, "" when none fits.
std::string MakingName(const std::string& name)
{
    uint64_t tag = 0;
    if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) return "";
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".making-%016llx", static_cast<unsigned long long>(tag));
    const std::string making = "." + name + suffix;
    return making.size() <= NAME_MAX ? making : "";
}

// Makes name in folder under a name of its own, locks it, and then moves
// it to name unless the name is taken: its descriptor, -EEXIST, another
// -errno, or -EOPNOTSUPP where the file system cannot move it so (then
// nothing is left behind). The descriptor keeps naming the file by its
// path, as /proc and lsof show it.
int MakeLockedThenName(int folder, const std::string& name, int flags, mode_t mode)
{
    const std::string making = MakingName(name);
    if (making.empty()) return -EOPNOTSUPP;
    const int fd = ::openat(folder, making.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return -errno;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
        ::renameat2(folder, making.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return fd;
    const int error = errno;
    ::unlinkat(folder, making.c_str(), 0);
    ::close(fd);
    return error == EINVAL || error == ENOSYS ? -EOPNOTSUPP : -error;
}

// Makes name in folder as openat with O_CREAT | O_EXCL does: a descriptor,
// or -errno.
int MakeLeaf(int folder, const std::string& name, int flags, mode_t mode)
{
    if (t_makeLocked && (flags & O_ACCMODE) != O_RDONLY) {
        const int fd = MakeLockedThenName(folder, name, flags & ~O_TRUNC, mode);
        // A file system that cannot move without replacing: made by its name.
        if (fd != -EOPNOTSUPP) return fd;
    }
    const int fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, mode);
    return fd >= 0 ? fd : -errno;
}

}  // namespace

MadeLockedScope::MadeLockedScope() : m_outer(t_makeLocked) { t_makeLocked = true; }

MadeLockedScope::~MadeLockedScope() { t_makeLocked = m_outer; }

std::vector<std::string> PathComponents(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            std::string part = path.substr(start, end - start);
            if (part != ".") parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

std::string FolderOf(const std::string& path, std::string* leaf)
{
    const size_t slash = path.find_last_of('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenFolderBeneath(int anchor, const std::vector<std::string>& parts, std::vector<BeneathMade>* made,
    BeneathWalk walk)
{
    for (const std::string& part : parts)
        if (part == ".." || part.empty() || part.find('/') != std::string::npos) return -EACCES;
    if (parts.empty()) return Duplicate(anchor);
    if (walk == BeneathWalk::Kernel && made == nullptr) {
        const int fd = KernelOpenFolder(anchor, parts);
        if (fd != -ENOSYS) return fd;
    }
    int current = Duplicate(anchor);
    if (current < 0) return current;
    for (const std::string& part : parts) {
        const int next = Step(current, part, made, walk == BeneathWalk::FollowLinks);
        ::close(current);
        if (next < 0) return next;
        current = next;
    }
    return current;
}

int OpenLeafBeneath(int folder, const std::string& name, int flags, mode_t mode, std::vector<BeneathMade>* made)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -EACCES;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!(flags & O_CREAT) || (!(flags & O_EXCL) && made == nullptr)) {
        const int fd = ::openat(folder, name.c_str(), flags, mode);
        return fd >= 0 ? fd : -errno;
    }
    if (flags & O_EXCL) {
        const int fd = MakeLeaf(folder, name, flags, mode);
        if (fd >= 0 && made != nullptr) Record(made, folder, name, fd, false);
        return fd;
    }
    // Made or found: only a file this call made is recorded. A name that
    // comes and goes between the two tries is tried again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = MakeLeaf(folder, name, flags, mode);
        if (fd >= 0) {
            Record(made, folder, name, fd, false);
            return fd;
        }
        if (fd != -EEXIST) return fd;
        fd = ::openat(folder, name.c_str(), flags & ~O_CREAT, mode);
        if (fd >= 0) return fd;
        if (errno != ENOENT) return -errno;
    }
    return -EAGAIN;
}

int OpenLeafOfPath(const std::string& path, int flags, mode_t mode, std::vector<BeneathMade>* made)
{
    std::string leaf;
    const int folder = ::open(FolderOf(path, &leaf).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -errno;
    const int fd = OpenLeafBeneath(folder, leaf, flags, mode, made);
    ::close(folder);
    return fd;
}

namespace {

// Whether a file made here is locked by a process now (another server that
// opened it by its name meanwhile serves it): it is theirs, and stays.
bool LockedByAnyone(const BeneathMade& file)
{
    const int fd = ::openat(file.parent, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = ::fstat(fd, &st) == 0 && st.st_ino == file.inode && st.st_dev == file.device &&
                        ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

}  // namespace

void UndoBeneathMade(std::vector<BeneathMade>* made)
{
    for (auto it = made->rbegin(); it != made->rend(); ++it) {
        struct stat st;
        if (::fstatat(it->parent, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == it->device &&
            st.st_ino == it->inode && (it->folder || !LockedByAnyone(*it)))
            ::unlinkat(it->parent, it->name.c_str(), it->folder ? AT_REMOVEDIR : 0);
        ::close(it->self);
        ::close(it->parent);
    }
    made->clear();
}

void KeepBeneathMade(std::vector<BeneathMade>* made)
{
    for (BeneathMade& entry : *made) {
        ::close(entry.self);
        ::close(entry.parent);
    }
    made->clear();
}
