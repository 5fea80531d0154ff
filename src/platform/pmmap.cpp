// A file mapped shared and read-write, with synchronous page write-back as
// the persist callback of the page rings.
#include "platform/pagering.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Keeps a failure from being returned as 0, which callers take as success.
int ErrnoOrMinusOne()
{
    return errno != 0 ? errno : -1;
}

// Write-back only clean after the copy reached the pages.
void* SyncedResult(pmmap* map, void* destination, size_t length)
{
    // A null result means the bytes are in the mapping but their write-back failed; with no map or
    // sync off, nothing is written back here.
    if (map != nullptr && map->sync && pmmap_sync(map, destination, length) != 0)
        return nullptr;
    return destination;
}

}  // namespace

// Errors come back as positive errno values, and the map is filled in only on success.
int pmmap_map(pmmap* map, const char* path, uint64_t length)
{
    if (map == nullptr || path == nullptr || length == 0 || length > SIZE_MAX)
        return EINVAL;
    errno = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return ErrnoOrMinusOne();
    // The file must reach the full length before use, since touching a mapped page beyond its end
    // raises SIGBUS. A longer existing file is cut.
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        int error = ErrnoOrMinusOne();
        close(fd);
        return error;
    }
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int error = address == MAP_FAILED ? ErrnoOrMinusOne() : 0;
    // The mapping outlives the descriptor. The mmap error was saved first because close may change
    // errno.
    close(fd);
    if (error != 0)
        return error;
    map->reserved = 0;
    map->sync = 1;
    map->length = length;
    map->address = address;
    return 0;
}

void pmmap_unmap(pmmap* map)
{
    if (map == nullptr || map->address == nullptr)
        return;
    munmap(map->address, map->length);
    // Cleared so that a second unmap does nothing.
    map->address = nullptr;
    map->length = 0;
}

int pmmap_sync(void* user, void* address, size_t length)
{
    if (length == 0)
        return 0;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // msync needs a page-aligned start, so the range grows to whole pages. With 4096-byte pages,
    // address 0x1FF0 and length 0x20 give 0x1000 to 0x3000, both pages touched.
    uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length + page - 1) & ~(page - 1);
    errno = 0;
    if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0)
        return ErrnoOrMinusOne();
    return 0;
}

void* pmmap_memcpy(pmmap* map, void* destination, const void* source, size_t length)
{
    memcpy(destination, source, length);
    return SyncedResult(map, destination, length);
}

void* pmmap_memmove(pmmap* map, void* destination, const void* source, size_t length)
{
    memmove(destination, source, length);
    return SyncedResult(map, destination, length);
}

void* pmmap_memset(pmmap* map, void* address, int byte, size_t length)
{
    memset(address, byte, length);
    return SyncedResult(map, address, length);
}
