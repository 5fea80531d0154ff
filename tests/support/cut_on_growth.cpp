/*
 * Defines pwrite, pwritev2, ftruncate and fallocate itself, so that calls bound to these
 * definitions can shorten one chosen file at a chosen moment and then go on to the next definition
 * in the lookup order. Arming records the file and the moment in shared globals; the hooks compare
 * each call with them. A cut is made at most once per arming, and CutWasMade then disarms and
 * tells whether it happened.
 */
#include "support/cut_on_growth.h"

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// When the armed cut is made.
enum class Moment { AfterGrowth, BeforeWrite, BeforeAppend, BeforeGrowth };

// Set last when arming, after the plain fields below are filled in, and taken back by whoever
// makes the cut.
std::atomic<bool> g_armed{false};
std::atomic<Moment> g_moment{Moment::AfterGrowth};
std::atomic<bool> g_made{false};
dev_t g_device = 0;
ino_t g_inode = 0;
off_t g_cutTo = 0;

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwritev2Fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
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
    // Compared by device and inode, so any descriptor of the file matches, whatever path opened
    // it.
    struct stat st;
    if (!g_armed.load() || fstat(fd, &st) != 0 || st.st_dev != g_device || st.st_ino != g_inode)
        return -1;
    return st.st_size;
}

void Cut(int fd)
{
    // The real ftruncate, so that the cut does not pass through the hook below.
    if (RealFtruncate()(fd, g_cutTo) == 0)
        g_made = true;
}

void CutIfGrown(int fd, off_t before, off_t reach)
{
    // With 4096 bytes before, a write of 512 at 4096 reaches 4608 and cuts; one at 0 reaches 512
    // and leaves the cut armed. The exchange comes last, so only a matching call uses up the
    // arming, and only one of several threads cuts.
    if (before < 0 || g_moment.load() != Moment::AfterGrowth || reach <= before || !g_armed.exchange(false))
        return;
    Cut(fd);
}

// Before a call of that kind on the armed file; reach: where it takes the
// file (-1: not asked).
void CutBefore(int fd, Moment moment, off_t reach = -1)
{
    const off_t size = SizeIfArmed(fd);
    if (size >= 0 && g_moment.load() == moment && (reach < 0 || reach > size) && g_armed.exchange(false))
        Cut(fd);
}

void Arm(const std::string& path, uint64_t cutTo, Moment moment)
{
    // Disarmed while the fields change; stays so if the file does not exist.
    g_armed = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    g_device = st.st_dev;
    g_inode = st.st_ino;
    g_cutTo = static_cast<off_t>(cutTo);
    g_made = false;
    g_moment = moment;
    g_armed = true;
}

}  // namespace

namespace test_support {

void CutAfterNextGrowth(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, Moment::AfterGrowth);
}

void CutBeforeNextWrite(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, Moment::BeforeWrite);
}

void CutBeforeNextAppend(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, Moment::BeforeAppend);
}

void CutBeforeNextGrowth(const std::string& path, uint64_t cutTo)
{
    Arm(path, cutTo, Moment::BeforeGrowth);
}

bool CutWasMade()
{
    // The result is cleared as it is read: a second call gives false unless another cut was made.
    g_armed = false;
    return g_made.exchange(false);
}

}  // namespace test_support

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset)
{
    static const PwriteFn real = Next<PwriteFn>("pwrite");
    CutBefore(fd, Moment::BeforeWrite);
    // Taken before the write, since the size afterwards would hide the growth; -1 if the cut was
    // just made above.
    const off_t before = SizeIfArmed(fd);
    const ssize_t n = real(fd, buffer, length, offset);
    // Counts the bytes really written, so a short write reaches only as far as it got.
    if (n > 0)
        CutIfGrown(fd, before, offset + n);
    return n;
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t length, off_t offset)
{
    return pwrite(fd, buffer, length, offset);
}

// An append (RWF_APPEND) lands where the file ends, whatever the offset.
extern "C" ssize_t pwritev2(int fd, const struct iovec* pieces, int count, off_t offset, int flags)
{
    static const Pwritev2Fn real = Next<Pwritev2Fn>("pwritev2");
    if ((flags & RWF_APPEND) != 0)
        CutBefore(fd, Moment::BeforeAppend);
    return real(fd, pieces, count, offset, flags);
}

extern "C" ssize_t pwritev64v2(int fd, const struct iovec* pieces, int count, off_t offset, int flags)
{
    return pwritev2(fd, pieces, count, offset, flags);
}

extern "C" int ftruncate(int fd, off_t length)
{
    // Passes the new length, so shrinking or keeping the size does not trigger the cut.
    CutBefore(fd, Moment::BeforeGrowth, length);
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
    // Allocating or punching a range counts as a write here, whatever the mode.
    CutBefore(fd, Moment::BeforeWrite);
    return real(fd, mode, offset, length);
}

extern "C" int fallocate64(int fd, int mode, off_t offset, off_t length)
{
    return fallocate(fd, mode, offset, length);
}
