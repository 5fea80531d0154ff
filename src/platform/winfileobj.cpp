// CWinFile over the platform's handle files.
#include "platform/winfileobj.h"

#include "platform/handlex.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"
#include "platform/winfile.h"
#include "platform/winthread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The negated errno of the failed call; a failure is never answered as 0.
int FailureCode()
{
    int code = GetLastError();
    return code != 0 ? code : -EIO;
}

}  // namespace

CWinFile::CWinFile(const char* path, DWORD access, DWORD share, bool clientPath)
    : m_path{}, m_handle(INVALID_HANDLE_VALUE), m_access(access), m_share(share), m_clientPath(clientPath)
{
    if (path != nullptr)
        strncpy(m_path, path, kPathCapacity - 1);
}

CWinFile::~CWinFile()
{
    Close();
}

void CWinFile::Close()
{
    m_mapped.Unmap();
    if (int fd = m_unreadAhead.exchange(-1); fd >= 0)
        close(fd);
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

int CWinFile::Open(DWORD disposition)
{
    errno = 0;
    int flags = O_RDWR | O_CLOEXEC;
    if (disposition == CREATE_NEW)
        flags |= O_CREAT | O_EXCL;
    else if (disposition == CREATE_ALWAYS)
        flags |= O_CREAT | O_TRUNC;
    else if (disposition == OPEN_ALWAYS)
        flags |= O_CREAT;
    m_handle = OpenLockedFileHandle(m_path, flags, 0600, m_clientPath ? LockedPath::Client : LockedPath::Own);
    return m_handle != INVALID_HANDLE_VALUE ? 0 : FailureCode();
}

// Reopening an open object would otherwise leak its descriptor.
int CWinFile::CreateFile(DWORD disposition, DWORD flags, DWORD* created)
{
    Close();
    if (disposition != OPEN_ALWAYS)
        return Open(disposition);
    if (Open(OPEN_EXISTING) == 0) {
        if (created != nullptr)
            *created = 1;
        return 0;
    }
    int result = Open(OPEN_ALWAYS);
    if (result == 0 && created != nullptr)
        *created = 2;
    return result;
}

int CWinFile::VirtualRead(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done)
{
    if (done != nullptr)
        *done = 0;
    DWORD count = 0;
    BOOL ok = TRUE;
    if (offset.QuadPart >= 0 && m_mapped.Copy(static_cast<uint64_t>(offset.QuadPart), length, buffer)) {
        count = length;
    } else {
        OVERLAPPED o{};
        SetOverlappedOffset(&o, static_cast<uint64_t>(offset.QuadPart));
        errno = 0;
        ok = ReadFile(m_handle, buffer, length, &count, &o);
    }
    // Asked after the copy: a cut that raced it may have left zeros in it.
    if (ok && offset.QuadPart >= 0 && m_mapped.CutShort(static_cast<uint64_t>(offset.QuadPart), count, length))
        return -kMediumFileCut;
    if (done != nullptr)
        *done = ok ? count : 0;
    return ok ? 0 : FailureCode();
}

void CWinFile::MapWhole(bool writable)
{
    LARGE_INTEGER size{};
    if (m_handle != INVALID_HANDLE_VALUE && GetSize(&size) == 0 && size.QuadPart > 0)
        m_mapped.Map(GetFdFromHandle(m_handle), static_cast<uint64_t>(size.QuadPart), writable);
}

int CWinFile::VirtualReadThrough(LARGE_INTEGER offset, DWORD length, void* buffer)
{
    return 0;
}

// A file mapped whole keeps its size: written past the end of one cut
// short, it would grow back with holes where its lost data then read as
// zeros, so it is never grown (other files are written as they are).
int CWinFile::VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer, DWORD* done)
{
    DWORD count = length;
    auto write = [&] {
        OVERLAPPED o{};
        SetOverlappedOffset(&o, static_cast<uint64_t>(offset.QuadPart));
        errno = 0;
        return WriteFile(m_handle, buffer, length, &count, &o) ? 0 : FailureCode();
    };
    const int rc = offset.QuadPart >= 0
                       ? m_mapped.StoreWithin(static_cast<uint64_t>(offset.QuadPart), length, buffer, write)
                       : write();
    if (done != nullptr)
        *done = rc == 0 ? count : 0;
    return rc;
}

int CWinFile::GetSize(LARGE_INTEGER* size)
{
    errno = 0;
    return GetFileSizeEx(m_handle, size) ? 0 : FailureCode();
}

int CWinFile::SetSize(LARGE_INTEGER size)
{
    errno = 0;
    if (!SetFileSizeEx(m_handle, size))
        return FailureCode();
    ExtendValidNT(m_handle, size.QuadPart);
    return 0;
}

int CWinFile::Flush()
{
    errno = 0;
    return FlushFileBuffers(m_handle) ? 0 : (errno != 0 ? -errno : -EIO);
}

// One write with RWF_DSYNC: the kernel writes back and syncs only this
// range, then flushes the device's cache. Kernels without it take the
// plain write and a flush of the whole file.
int CWinFile::WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer)
{
    _HANDLEX* hx = FileHandleX(m_handle);
    if (hx == nullptr || offset.QuadPart < 0)
        return hx == nullptr ? -EBADF : -EINVAL;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (DWORD done = 0; done < length;) {
        iovec piece{const_cast<uint8_t*>(bytes + done), length - done};
        const ssize_t n = pwritev2(hx->fd, &piece, 1, offset.QuadPart + done, RWF_DSYNC);
        if (n > 0) {
            done += static_cast<DWORD>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            LARGE_INTEGER at;
            at.QuadPart = offset.QuadPart + done;
            DWORD rest = 0;
            int rc = VirtualWrite(at, length - done, bytes + done, &rest);
            if (rc == 0 && rest != length - done)
                rc = -EIO;
            return rc != 0 ? rc : Flush();
        } else {
            return n < 0 ? -errno : -EIO;
        }
    }
    return 0;
}

// A second open of the same file (through /proc, never its path again),
// whose reads the kernel does not read ahead; readahead is kept per open,
// so reads of the disk through the handle still read ahead.
int CWinFile::UnreadAheadDescriptor()
{
    std::lock_guard<std::mutex> hold(m_unreadAheadLock);
    int fd = m_unreadAhead.load();
    _HANDLEX* hx = FileHandleX(m_handle);
    if (fd != -1 || hx == nullptr)
        return fd;
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", hx->fd);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) != 0) {
        close(fd);
        fd = -1;
    }
    m_unreadAhead.store(fd >= 0 ? fd : -2);
    return fd >= 0 ? fd : -2;
}

int CWinFile::ReadBeforeWrite(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done)
{
    int fd = m_unreadAhead.load();
    if (fd == -1)
        fd = UnreadAheadDescriptor();
    if (fd < 0 || offset.QuadPart < 0)
        return VirtualRead(offset, length, buffer, done);
    auto* bytes = static_cast<uint8_t*>(buffer);
    DWORD got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, bytes + got, length - got, offset.QuadPart + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (done != nullptr)
                *done = 0;
            return -errno;
        }
        if (n == 0)
            break;  // the file's end
        got += static_cast<DWORD>(n);
    }
    if (m_mapped.CutShort(static_cast<uint64_t>(offset.QuadPart), got, length)) {
        if (done != nullptr)
            *done = 0;
        return -kMediumFileCut;
    }
    if (done != nullptr)
        *done = got;
    return 0;
}
