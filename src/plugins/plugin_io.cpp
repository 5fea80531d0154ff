/*
 * Does positioned reads, writes and zeroing on a caller's descriptor, and finds its size. The two
 * transfer functions loop until the range is done, and zeroing falls back on the write loop when
 * no hole can be punched. Nothing here keeps state or moves the file position, and the descriptor
 * stays the caller's to close.
 */
#include "plugins/plugin_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int PluginReadAt(int fd, void* buffer, size_t length, uint64_t offset, size_t* done)
{
    size_t moved = 0;
    while (moved < length) {
        ssize_t n = pread(fd, static_cast<char*>(buffer) + moved, length - moved,
                          static_cast<off_t>(offset + moved));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        // End of file is not an error here, so a caller that needs the full length must compare
        // *done with it.
        if (n == 0)
            break;
        moved += static_cast<size_t>(n);
    }
    if (done != nullptr)
        *done = moved;
    return 0;
}

// On failure *done is not set, though earlier pieces may already be written.
int PluginWriteAt(int fd, const void* buffer, size_t length, uint64_t offset, size_t* done)
{
    size_t moved = 0;
    while (moved < length) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + moved, length - moved,
                           static_cast<off_t>(offset + moved));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing counts as -EIO; retrying it could loop forever.
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        moved += static_cast<size_t>(n);
    }
    if (done != nullptr)
        *done = moved;
    return 0;
}

int PluginDescriptorSize(int fd, uint64_t* size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    // For a block device st_size does not give the capacity, so the driver is asked.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return -errno;
        *size = bytes;
        return 0;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int PluginZeroRange(int fd, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return 0;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return 0;
    // Block devices and some file systems cannot punch: write zeros.
    constexpr size_t kChunk = 1u << 20;
    // One buffer of at most 1 MiB serves each piece: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    std::vector<char> zeros(static_cast<size_t>(std::min<uint64_t>(length, kChunk)), 0);
    for (uint64_t at = 0; at < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length - at, zeros.size()));
        int rc = PluginWriteAt(fd, zeros.data(), piece, offset + at, nullptr);
        if (rc != 0)
            return rc;
        at += piece;
    }
    return 0;
}
