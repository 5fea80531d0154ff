// Whole transfers on a descriptor.
#include "platform/fileio.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace {

// One call moves at most this much; larger requests loop.
constexpr size_t kMaxChunk = 1u << 30;

ssize_t ReadOnce(int fd, char* p, size_t n, const uint64_t* offset, size_t done)
{
    n = n < kMaxChunk ? n : kMaxChunk;
    if (offset != nullptr)
        return pread(fd, p, n, static_cast<off_t>(*offset + done));
    return read(fd, p, n);
}

ssize_t WriteOnce(int fd, const char* p, size_t n, const uint64_t* offset, size_t done)
{
    n = n < kMaxChunk ? n : kMaxChunk;
    if (offset != nullptr)
        return pwrite(fd, p, n, static_cast<off_t>(*offset + done));
    return write(fd, p, n);
}

}  // namespace

FileTransfer ReadFully(int fd, void* buffer, size_t length, const uint64_t* offset)
{
    auto* p = static_cast<char*>(buffer);
    FileTransfer t{0, false};
    while (t.done < length) {
        ssize_t n = ReadOnce(fd, p + t.done, length - t.done, offset, t.done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            t.failed = true;
            break;
        }
        if (n == 0)
            break;  // end of file: a short read is a success
        t.done += static_cast<size_t>(n);
    }
    return t;
}

FileTransfer WriteFully(int fd, const void* buffer, size_t length, const uint64_t* offset)
{
    auto* p = static_cast<const char*>(buffer);
    FileTransfer t{0, false};
    while (t.done < length) {
        ssize_t n = WriteOnce(fd, p + t.done, length - t.done, offset, t.done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that moves nothing would loop forever: the device is full.
            if (n == 0)
                errno = ENOSPC;
            t.failed = true;
            break;
        }
        t.done += static_cast<size_t>(n);
    }
    return t;
}
