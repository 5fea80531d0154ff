// Memory disk over an anonymous mapping; pages are only committed when
// touched, so a large disk costs what is written to it.
#include "plugins/ramdisk.h"

#include "common/result_codes.h"
#include "platform/locked_open.h"
#include "plugins/plugin_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One disk: the mapping, its length and the lock that guards its bytes. Base, size and file are
// set in MemDiskNew before the handle is given out and do not change later, so they are read
// without the lock.
struct MemDisk {
    void* base = nullptr;
    size_t size = 0;
    std::string file;  // empty: nothing to load or write back
    // Readers share the memory; a writer has it alone, so a read never sees
    // a range while another thread copies into it.
    std::shared_mutex lock;
};

MemDisk* AsDisk(HANDLE handle)
{
    return static_cast<MemDisk*>(handle);
}

// Comparing the length with what remains after the start avoids an overflowing sum: with size
// 4096, offset 4000 and length 200, only 96 bytes remain and the range is refused.
bool InRange(const MemDisk* disk, LARGE_INTEGER offset, ULONG length)
{
    if (offset.QuadPart < 0)
        return false;
    uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    return start <= disk->size && disk->size - start >= length;
}

// Fills the mapping from the start of the file. A shorter file leaves the rest as the zeros of the
// fresh mapping; of a longer one only the first size bytes are read. No lock is needed, as no
// other thread has the handle yet.
int LoadFile(MemDisk* disk)
{
    int fd = open(disk->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -errno;  // nothing saved yet
    int rc = PluginReadAt(fd, disk->base, disk->size, 0, nullptr);
    close(fd);
    return rc;
}

}  // namespace

int MemDiskNew(HANDLE* handle, const _ISCSI_TARGET* target, ULONG createNew)
{
    if (handle == nullptr || target == nullptr || target->DeviceSize <= 0)
        return -EINVAL;
    auto* disk = new (std::nothrow) MemDisk;
    if (disk == nullptr)
        return -ENOMEM;
    disk->size = static_cast<size_t>(target->DeviceSize);
    disk->base = mmap(nullptr, disk->size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MemDiskFree would unmap the base, which is not a mapping here, so the object is deleted
    // directly, after errno is saved.
    if (disk->base == MAP_FAILED) {
        int rc = -errno;
        delete disk;
        return rc;
    }
    // The length is bounded by the field, so a name that fills it without a terminating zero is
    // still read correctly.
    size_t nameLength = strnlen(target->FileName, sizeof(target->FileName));
    if (target->Params.MemorySpace.bLoadAndSave && nameLength > 0)
        disk->file.assign(target->FileName, nameLength);
    // With createNew the old contents are not loaded, but the file name is kept, so MemDiskCommit
    // can still write to it.
    int rc = (!disk->file.empty() && !createNew) ? LoadFile(disk) : 0;
    if (rc != 0) {
        MemDiskFree(disk);
        return rc;
    }
    *handle = disk;
    return 0;
}

// Does not save anything: contents not yet written by MemDiskCommit are lost. No other call may be
// using the handle, since the lock goes with the object.
void MemDiskFree(HANDLE handle)
{
    MemDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return;
    munmap(disk->base, disk->size);
    delete disk;
}

// The pointer stays the disk's own and is valid only until MemDiskFree.
BOOL MemDiskGetBase(HANDLE handle, void** base, size_t* size)
{
    MemDisk* disk = AsDisk(handle);
    if (disk == nullptr || base == nullptr || size == nullptr)
        return FALSE;
    *base = disk->base;
    *size = disk->size;
    return TRUE;
}

int MemDiskRead(HANDLE handle, LARGE_INTEGER offset, ULONG length, void* buffer)
{
    MemDisk* disk = AsDisk(handle);
    if (disk == nullptr || !InRange(disk, offset, length))
        return -EINVAL;
    std::shared_lock<std::shared_mutex> guard(disk->lock);
    memcpy(buffer, static_cast<char*>(disk->base) + offset.QuadPart, length);
    return 0;
}

int MemDiskWrite(HANDLE handle, LARGE_INTEGER offset, ULONG length, const void* buffer)
{
    MemDisk* disk = AsDisk(handle);
    if (disk == nullptr || !InRange(disk, offset, length))
        return -EINVAL;
    std::unique_lock<std::shared_mutex> guard(disk->lock);
    memcpy(static_cast<char*>(disk->base) + offset.QuadPart, buffer, length);
    return 0;
}

int MemDiskZero(HANDLE handle, ULONGLONG offset, ULONGLONG length)
{
    MemDisk* disk = AsDisk(handle);
    // The offset test comes first so that the subtraction cannot wrap.
    if (disk == nullptr || offset > disk->size || disk->size - offset < length)
        return -EINVAL;
    std::unique_lock<std::shared_mutex> guard(disk->lock);
    // Clearing writes to the pages, so it does not give their memory back.
    memset(static_cast<char*>(disk->base) + offset, 0, static_cast<size_t>(length));
    return 0;
}

// Saves the whole disk, not just changed parts, from offset 0 of the file, which is created when
// absent.
int MemDiskCommit(HANDLE handle)
{
    MemDisk* disk = AsDisk(handle);
    if (disk == nullptr)
        return -EINVAL;
    if (disk->file.empty())
        return RC_NOT_APPLICABLE;
    int fd = OpenLockedFile(disk->file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (fd < 0)
        return fd;
    // Shared is enough, as the memory is only read: other reads go on, while MemDiskWrite and
    // MemDiskZero wait until the file is written and synced, so it holds a single state of the
    // disk.
    std::shared_lock<std::shared_mutex> guard(disk->lock);
    int rc = PluginWriteAt(fd, disk->base, disk->size, 0, nullptr);
    // The sync runs only after a full write, so an earlier error is kept.
    if (rc == 0 && fdatasync(fd) != 0)
        rc = -errno;
    close(fd);
    return rc;
}
