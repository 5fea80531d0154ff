#include "platform/locked_open.h"

#include "platform/beneath_open.h"
#include "platform/pal.h"
#include "platform/path_guard.h"
#include "platform/winfile.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// A descriptor whose open file description this process locked.
struct Holder {
    dev_t device;
    ino_t inode;
    int fd;
    // The next open of the file here shares this description (see
    // HandOverOnReopen).
    bool handOver = false;
};

// Where refusals are told; null: the protocol log wrapper.
std::atomic<HeldFileLog> g_heldLog{nullptr};

// Guards g_holders and g_prunedAt; takes nothing under it. Every lock the
// opener takes is taken under it, so no description gains a lock while a
// holder is checked.
std::mutex g_holdersLock;
// The descriptors the opener locked, by file. A descriptor may be closed (and
// its number given to another file) by any thread without telling the opener,
// so an entry is trusted only while the kernel lists its lock.
std::vector<Holder> g_holders;
// The number of entries after the last sweep; the next sweep waits until the
// list has doubled, so opening stays cheap however many files are held.
size_t g_prunedAt = 0;

int LockWhole(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINTR) return errno == EACCES || errno == EAGAIN ? kFileHeldElsewhere : -errno;
    }
}

// The kernel's name of a file in a lock record: major:minor:inode.
std::string LockRecordName(dev_t device, ino_t inode)
{
    char name[64];
    std::snprintf(name, sizeof name, " %02x:%02x:%lu ", major(device), minor(device), static_cast<unsigned long>(inode));
    return name;
}

// Whether the holder's descriptor still refers to a description that holds a
// lock on the holder's file. Read from /proc rather than asked of the
// descriptor: the number may have been closed and reused by another thread.
bool StillLocked(const Holder& h)
{
    const std::string path = "/proc/self/fdinfo/" + std::to_string(h.fd);
    const int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    std::string text;
    char chunk[1024];
    for (ssize_t got; (got = ::read(info, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    ::close(info);
    const std::string name = LockRecordName(h.device, h.inode);
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        const std::string_view row(text.data() + line, end - line);
        if (row.starts_with("lock:") && row.find(name) != std::string_view::npos) return true;
        line = end + 1;
    }
    return false;
}

// Whether the holder's description holds every lock on its file: no other
// description (of this process or another) holds one beside it.
bool HoldsAlone(const Holder& holder)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return fcntl(holder.fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

// Under g_holdersLock: drops the entries whose description no longer holds
// its lock (closed, or the number now names another file).
void DropClosed()
{
    std::erase_if(g_holders, [](const Holder& h) { return !StillLocked(h); });
    g_prunedAt = g_holders.size();
}

// Under g_holdersLock: records a descriptor just locked. An entry under the
// same number belonged to a description closed since.
void Remember(const Holder& locked)
{
    std::erase_if(g_holders, [&locked](const Holder& h) { return h.fd == locked.fd; });
    if (g_holders.size() >= 2 * g_prunedAt + 16) DropClosed();
    g_holders.push_back(locked);
}

// Under g_holdersLock: whether a lock that stands in the way is this
// process's own. The descriptor is asked first and the kernel's list read
// after: no lock is taken while g_holdersLock is held, so a description found
// locked afterwards is the one that answered.
Holder* HeldHere(const struct stat& file)
{
    for (Holder& h : g_holders)
        if (h.device == file.st_dev && h.inode == file.st_ino && HoldsAlone(h) && StillLocked(h)) return &h;
    return nullptr;
}

// Under g_holdersLock: a descriptor of the holder's description in place of
// the one just opened, when the holder hands its file over and both were
// opened alike; -1 otherwise.
int ShareHandedOver(Holder& holder, int opened)
{
    if (!holder.handOver) return -1;
    // What a shared description would change for the new descriptor: its
    // access and how its reads and writes behave (O_NOFOLLOW and the like
    // only steered the open).
    constexpr int kBehaviour = O_ACCMODE | O_APPEND | O_NONBLOCK | O_DIRECT | O_SYNC | O_DSYNC | O_NOATIME;
    const int mine = fcntl(holder.fd, F_GETFL), theirs = fcntl(opened, F_GETFL);
    if (mine < 0 || theirs < 0 || (mine & kBehaviour) != (theirs & kBehaviour)) return -1;
    const int shared = fcntl(holder.fd, F_DUPFD_CLOEXEC, 0);
    if (shared < 0) return -1;
    holder.handOver = false;
    Remember({holder.device, holder.inode, shared});
    return shared;
}

// Locks an opened descriptor: 0, or kFileHeldElsewhere, or -errno. *use is
// the descriptor to hand back: the one opened, or one that shares the
// description of a file handed over.
int TakeLock(int fd, bool writes, bool mayShare, int* use)
{
    *use = fd;
    struct stat file;
    if (fstat(fd, &file) != 0) return -errno;
    // Only regular files: a block device is held by its own exclusive open,
    // and a FIFO or device node is refused by the unit in its words.
    if (!S_ISREG(file.st_mode)) return 0;
    std::lock_guard hold(g_holdersLock);
    const int locked = LockWhole(fd, writes ? F_WRLCK : F_RDLCK);
    if (locked == 0) {
        Remember({file.st_dev, file.st_ino, fd});
        return 0;
    }
    if (locked != kFileHeldElsewhere) return locked;
    Holder* holder = HeldHere(file);
    if (holder == nullptr) return locked;
    if (mayShare) {
        const int shared = ShareHandedOver(*holder, fd);
        if (shared >= 0) *use = shared;
    }
    return 0;
}

int OpenAs(const char* path, int flags, unsigned int mode, LockedPath kind)
{
    if (kind == LockedPath::Client) return PAL_OpenGuardedFile(path, flags, mode);
    if (flags & O_CREAT) return OpenLeafOfPath(path, flags, static_cast<mode_t>(mode), nullptr);
    const int fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    return fd >= 0 ? fd : -errno;
}

// Opens without O_TRUNC and, for O_CREAT without O_EXCL, makes the file
// only where no file stands; *made says whether this call made it.
int OpenOrMake(const char* path, int flags, unsigned int mode, LockedPath kind, bool* made)
{
    *made = false;
    flags &= ~O_TRUNC;
    if (!(flags & O_CREAT)) return OpenAs(path, flags, mode, kind);
    flags |= O_NOFOLLOW;
    const bool exclusive = (flags & O_EXCL) != 0;
    // Another server opening the name it finds must never lock a file made
    // here before this process does.
    MadeLockedScope locked;
    // A name that comes and goes between the two tries is tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = OpenAs(path, flags | O_EXCL, mode, kind);
        if (fd >= 0 || fd != -EEXIST || exclusive) {
            *made = fd >= 0;
            return fd;
        }
        const int found = OpenAs(path, flags & ~(O_CREAT | O_EXCL), mode, kind);
        if (found != -ENOENT) return found;
    }
    return -EAGAIN;
}

// Whether an existing file at the path is locked by another process.
bool HeldByAnother(const char* path, LockedPath kind)
{
    const int fd = OpenAs(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, kind);
    if (fd < 0) return false;
    struct stat file;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool held = fstat(fd, &file) == 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    if (!held) return false;
    std::lock_guard hold(g_holdersLock);
    return HeldHere(file) == nullptr;
}

void LogHeld(const char* path)
{
    if (HeldFileLog log = g_heldLog.load()) return log(path);
    std::vector<char> shown(4 * std::strlen(path) + 1);
    PAL_EscapeText(path, shown.data(), shown.size());
    PAL_Log("The file %s is held by another process (another server serves or writes it); it is not opened here: a "
            "file serves one server.", shown.data());
}

}  // namespace

int OpenLockedFile(const char* path, int flags, unsigned int mode, LockedPath kind)
{
    if (path == nullptr) return -EINVAL;
    bool made = false;
    const int fd = OpenOrMake(path, flags, mode, kind, &made);
    if (fd < 0) {
        if (fd != -EEXIST || !HeldByAnother(path, kind)) return fd;
        LogHeld(path);
        return kFileHeldElsewhere;
    }
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    int use = fd;
    const int locked = TakeLock(fd, writes, !(flags & O_TRUNC), &use);
    if (use != fd) {
        close(fd);
        return use;
    }
    if (locked != 0) {
        // A file made here and locked first by another process is theirs
        // now: it keeps its name.
        close(fd);
        if (locked == kFileHeldElsewhere) LogHeld(path);
        return locked;
    }
    if ((flags & O_TRUNC) && !made && ftruncate(fd, 0) != 0) {
        const int error = -errno;
        close(fd);
        return error;
    }
    return fd;
}

HANDLE OpenLockedFileHandle(const char* path, int flags, unsigned int mode, LockedPath kind)
{
    const int fd = OpenLockedFile(path, flags, mode, kind);
    if (fd < 0) {
        errno = -fd;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateHandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        close(fd);
        errno = ENOMEM;
    }
    return h;
}

bool FileLockedHere(int fd)
{
    struct stat file;
    if (fstat(fd, &file) != 0) return false;
    std::lock_guard hold(g_holdersLock);
    return HeldHere(file) != nullptr;
}

void HandOverOnReopen(int fd)
{
    std::lock_guard hold(g_holdersLock);
    for (Holder& h : g_holders)
        if (h.fd == fd && StillLocked(h)) h.handOver = true;
}

void SetHeldFileLog(HeldFileLog log) { g_heldLog.store(log); }
