/*
 * Routes operations on client-named paths through two process-wide hooks, falling back to direct
 * system calls when no opener is installed. Opening, removing and renaming use only the opener and
 * do not consult the guard, which answers separately. Each call loads its hook once, so a
 * concurrent change cannot turn it null between test and use.
 */
#include "platform/path_guard.h"

#include "platform/beneath_open.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<PathGuard> g_guard{nullptr};
std::atomic<const PathOpener*> g_opener{nullptr};

}  // namespace

void PAL_SetPathGuard(PathGuard guard) { g_guard.store(guard); }

int PAL_GuardPath(const char* path, const char* what)
{
    PathGuard guard = g_guard.load();
    return guard != nullptr ? guard(path, what) : 0;
}

void PAL_SetPathOpener(const PathOpener* opener) { g_opener.store(opener); }

int PAL_OpenGuardedFile(const char* path, int flags, unsigned int mode)
{
    if (path == nullptr) return -EINVAL;
    // Added before the branches, so an installed opener receives it too.
    flags |= O_CLOEXEC;
    if (const PathOpener* opener = g_opener.load()) return opener->open(path, flags, mode);
    // Only creation takes this route; opening without O_CREAT follows links as usual.
    if (flags & O_CREAT) return OpenLeafOfPath(path, flags, static_cast<mode_t>(mode), nullptr);
    const int fd = ::open(path, flags, static_cast<mode_t>(mode));
    return fd >= 0 ? fd : -errno;
}

int PAL_RemoveGuardedFile(const char* path)
{
    if (path == nullptr) return -EINVAL;
    if (const PathOpener* opener = g_opener.load()) return opener->remove(path);
    return ::unlink(path) == 0 ? 0 : -errno;
}

int PAL_RenameGuardedFile(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) return -EINVAL;
    if (const PathOpener* opener = g_opener.load()) return opener->rename(from, to);
    return std::rename(from, to) == 0 ? 0 : -errno;
}
