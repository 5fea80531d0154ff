#include "support/cut_on_growth.h"

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_beforeWrite{false};
std::atomic<bool> g_made{false};
dev_t g_device = 0;
ino_t g_inode = 0;
off_t g_cutTo = 0;

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using FtruncateFn = int (*)(int, off_t);
using FallocateFn = int (*)(int, int, off_t, off_t);

template <class Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

FtruncateFn RealFtruncate()
{
    static const FtruncateFn real = Next<FtruncateFn>("ftruncate");
    return real;
}

// Before a growth of the armed file: its size now, or -1.
off_t SizeIfArmed(int fd)
{
    struct stat st;
    if (!g_armed.load() || fstat(fd, &st) != 0 || st.st_dev != g_device || st.st_ino != g_inode)
        return -1;
    return st.st_size;
}

void Cut(int fd)
{
    if (RealFtruncate()(fd, g_cutTo) == 0)
        g_made = true;
}

void CutIfGrown(int fd, off_t before, off_t reach)
{
    if (before < 0 || g_beforeWrite.load() || reach <= before || !g_armed.exchange(false))
        return;
    Cut(fd);
}

void CutBeforeWrite(int fd)
{
    if (SizeIfArmed(fd) >= 0 && g_beforeWrite.load() && g_armed.exchange(false))
        Cut(fd);
}

void Arm(const std::string& path, uint64_t cutTo, bool beforeWrite)
{
    g_armed = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    g_device = st.st_dev;
    g_inode = st.st_ino;
    g_cutTo = static_cast<off_t>(cutTo);
    g_made = false;
    g_beforeWrite = beforeWrite;
    g_armed = true;
}

}  // namespace

namespace test_support {

void CutAfterNextGrowth(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, false);
}

void CutBeforeNextWrite(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, true);
}

bool CutWasMade()
{
    g_armed = false;
    return g_made.exchange(false);
}

}  // namespace test_support

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset)
{
    static const PwriteFn real = Next<PwriteFn>("pwrite");
    CutBeforeWrite(fd);
    const off_t before = SizeIfArmed(fd);
    const ssize_t n = real(fd, buffer, length, offset);
    if (n > 0)
        CutIfGrown(fd, before, offset + n);
    return n;
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t length, off_t offset)
{
    return pwrite(fd, buffer, length, offset);
}

extern "C" int ftruncate(int fd, off_t length)
{
    const off_t before = SizeIfArmed(fd);
    const int rc = RealFtruncate()(fd, length);
    if (rc == 0)
        CutIfGrown(fd, before, length);
    return rc;
}

extern "C" int ftruncate64(int fd, off_t length)
{
    return ftruncate(fd, length);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
    static const FallocateFn real = Next<FallocateFn>("fallocate");
    CutBeforeWrite(fd);
    return real(fd, mode, offset, length);
}

extern "C" int fallocate64(int fd, int mode, off_t offset, off_t length)
{
    return fallocate(fd, mode, offset, length);
}
