// Partition disk over a block device or file. The size is read once at open
// (BLKGETSIZE64 for a block device, fstat for a file); transfers past it are
// refused so a file never grows through the unit.
#include "plugins/partitiondisk.h"

#include "platform/locked_open.h"
#include "platform/path_guard.h"
#include "plugins/plugin_io.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The state behind one handle. The size is fixed at open and bounds each later transfer, so a
// device that grows afterwards still shows its old size.
struct PartDisk {
    int fd = -1;
    uint64_t size = 0;
    ULONG blockSize = 512;
};

// The handle is the object's address widened to 64 bits, so 0 turns into null, which the callers
// test for; a freed handle must not be used again.
PartDisk* AsDisk(ULONGLONG handle)
{
    return reinterpret_cast<PartDisk*>(static_cast<uintptr_t>(handle));
}

// The start is checked against the size first, so the subtraction cannot wrap and no sum can
// overflow. With size 1000, offset 512 and length 512, only 488 bytes remain and the range is
// refused; offset 1000 with length 0 passes.
bool InRange(const PartDisk* disk, LARGE_INTEGER offset, ULONG length)
{
    if (offset.QuadPart < 0)
        return false;
    uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    return start <= disk->size && disk->size - start >= length;
}

// Shared ending of reads and writes, refused ones included. A transfer that stopped early without
// an error becomes -EIO, and *done is then 0, never a partial count.
int Finish(int rc, size_t moved, ULONG length, ULONG* done, ULONG* status)
{
    if (rc == 0 && moved != length)
        rc = -EIO;
    if (done != nullptr)
        *done = rc == 0 ? length : 0;
    if (status != nullptr)
        *status = static_cast<ULONG>(rc);
    return rc;
}

}  // namespace

int PartDiskNew(ULONGLONG* handle, const _ISCSI_TARGET* target, const char* path,
                ULONG blockSize, ULONG options)
{
    if (handle == nullptr || path == nullptr || path[0] == 0)
        return -EINVAL;
    auto* disk = new (std::nothrow) PartDisk;
    if (disk == nullptr)
        return -ENOMEM;
    int mode = (options & PARTDISK_OPTION_READ_ONLY) ? O_RDONLY : O_RDWR;
    disk->fd = OpenLockedFile(path, mode | O_CLOEXEC, 0);
    disk->blockSize = blockSize != 0 ? blockSize : 512;
    // A negative descriptor is itself the error code; the size is asked for only after a
    // successful open.
    int rc = disk->fd < 0 ? disk->fd : PluginDescriptorSize(disk->fd, &disk->size);
    if (rc != 0) {
        // Also right when the open failed: PartDiskFree skips the close for a negative descriptor.
        // *handle is left untouched on failure.
        PartDiskFree(reinterpret_cast<uintptr_t>(disk));
        return rc;
    }
    *handle = reinterpret_cast<uintptr_t>(disk);
    return 0;
}

void PartDiskFree(ULONGLONG handle)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return;
    if (disk->fd >= 0)
        close(disk->fd);
    delete disk;
}

int PartDiskRead(ULONGLONG handle, LARGE_INTEGER offset, ULONG length, void* buffer,
                 ULONG* done, HANDLE event, ULONG* status)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr || buffer == nullptr || !InRange(disk, offset, length))
        return Finish(-EINVAL, 0, length, done, status);
    size_t moved = 0;
    int rc = PluginReadAt(disk->fd, buffer, length, static_cast<uint64_t>(offset.QuadPart),
                          &moved);
    return Finish(rc, moved, length, done, status);
}

int PartDiskWrite(ULONGLONG handle, LARGE_INTEGER offset, ULONG length, const void* buffer,
                  ULONG* done, HANDLE event, ULONG* status)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr || buffer == nullptr || !InRange(disk, offset, length))
        return Finish(-EINVAL, 0, length, done, status);
    size_t moved = 0;
    int rc = PluginWriteAt(disk->fd, buffer, length, static_cast<uint64_t>(offset.QuadPart),
                           &moved);
    return Finish(rc, moved, length, done, status);
}

LONGLONG PartDiskGetSize(ULONGLONG handle)
{
    PartDisk* disk = AsDisk(handle);
    return disk != nullptr ? static_cast<LONGLONG>(disk->size) : 0;
}

int PartDiskFlush(ULONGLONG handle)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return -EINVAL;
    return fdatasync(disk->fd) == 0 ? 0 : -errno;
}

// LOCK_NB makes a held lock fail at once instead of blocking the caller. The lock belongs to the
// open file, so a second handle opened on the same device competes for it too.
int LockPartition(ULONGLONG handle)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return -EINVAL;
    return flock(disk->fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -errno;
}

int UnLockPartition(ULONGLONG handle)
{
    PartDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return -EINVAL;
    return flock(disk->fd, LOCK_UN) == 0 ? 0 : -errno;
}
