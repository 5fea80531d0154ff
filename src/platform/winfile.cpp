// Win32-style files over POSIX descriptors. Every file is opened read-write;
// reads and writes are synchronous, positioned by the OVERLAPPED offset when
// one is given.
#include "platform/winfile.h"

#include "platform/fileio.h"
#include "platform/handlex.h"
#include "platform/path_guard.h"
#include "platform/winbase.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int OpenFlags(DWORD disposition, DWORD flagsAndAttributes)
{
    int flags = O_RDWR | O_CLOEXEC;
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    default:  // OPEN_EXISTING, TRUNCATE_EXISTING and anything else: open only
        break;
    }
    if (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)
        flags |= O_DIRECTORY;
    return flags;
}

// Answers the count convention of ReadFile/WriteFile: bytes moved, or
// 0xFFFFFFFF with FALSE when the transfer failed.
BOOL Finish(const FileTransfer& t, LPDWORD count)
{
    if (count != nullptr)
        *count = t.failed ? 0xFFFFFFFFu : static_cast<DWORD>(t.done);
    return t.failed ? FALSE : TRUE;
}

BOOL RefuseTransfer(LPDWORD count)
{
    if (count != nullptr)
        *count = 0;
    errno = EBADF;
    return FALSE;
}

// ReadFile and WriteFile: one whole transfer at the OVERLAPPED offset when one
// is given, else at the current position. Only the latter takes the handle's
// lock, so that a transfer in pieces stays contiguous; positioned transfers
// (pread/pwrite) never touch the position and run side by side.
template <class Buffer>
BOOL TransferFile(HANDLE h, Buffer buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped,
                  FileTransfer (*transfer)(int, Buffer, size_t, const uint64_t*))
{
    _HANDLEX* hx = FileHandleX(h);
    if (hx == nullptr)
        return RefuseTransfer(count);
    if (overlapped != nullptr) {
        uint64_t offset = OverlappedOffset(overlapped);
        return Finish(transfer(hx->fd, buffer, length, &offset), count);
    }
    FileTransfer t{};
    {
        CriticalSectionGuard hold(&hx->SyncSec);
        t = transfer(hx->fd, buffer, length, nullptr);
    }
    return Finish(t, count);
}

off_t Seek(HANDLE h, off_t distance, int whence)
{
    _HANDLEX* hx = FileHandleX(h);
    if (hx == nullptr) {
        errno = EBADF;
        return -1;
    }
    return lseek(hx->fd, distance, whence);
}

int Whence(DWORD method)
{
    switch (method) {
    case FILE_BEGIN:
        return SEEK_SET;
    case FILE_CURRENT:
        return SEEK_CUR;
    case FILE_END:
        return SEEK_END;
    default:
        return -1;
    }
}

}  // namespace

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  void* lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (lpFileName == nullptr) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    // Host caching stays on (plain buffered I/O); flushes reach the device
    // through FlushFileBuffers.
    return OpenFileHandle(lpFileName, OpenFlags(dwCreationDisposition, dwFlagsAndAttributes),
                          0666);
}

namespace {

// The descriptor in a file HANDLE, closed again when none can be made.
HANDLE HandleOfDescriptor(int fd)
{
    HANDLE h = CreateHandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        close(fd);
        errno = ENOMEM;
    }
    return h;
}

}  // namespace

HANDLE OpenFileHandle(LPCSTR path, int flags, unsigned int mode)
{
    int fd = open(path, flags, static_cast<mode_t>(mode));
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    return HandleOfDescriptor(fd);
}

HANDLE OpenGuardedFileHandle(LPCSTR path, int flags, unsigned int mode)
{
    int fd = PAL_OpenGuardedFile(path, flags, mode);
    if (fd < 0) {
        errno = -fd;
        return INVALID_HANDLE_VALUE;
    }
    return HandleOfDescriptor(fd);
}

HANDLE CreateHandle(int iFd)
{
    _HANDLEX* hx = NewHandleX(HANDLEX_FILE);
    if (hx == nullptr)
        return INVALID_HANDLE_VALUE;
    hx->fd = iFd;
    InitializeCriticalSection(&hx->SyncSec);
    return hx;
}

int GetFdFromHandle(HANDLE h)
{
    _HANDLEX* hx = FileHandleX(h);
    if (hx == nullptr)
        return -1;
    CriticalSectionGuard hold(&hx->SyncSec);
    int fd = hx->fd;
    return fd;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped)
{
    return TransferFile<LPVOID>(h, buffer, length, count, overlapped, ReadFully);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped)
{
    return TransferFile<LPCVOID>(h, buffer, length, count, overlapped, WriteFully);
}

// The distance is the low word plus the high word (0 without a pointer).
DWORD SetFilePointer(HANDLE h, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod)
{
    int64_t high = lpDistanceToMoveHigh != nullptr ? *lpDistanceToMoveHigh : 0;
    int64_t distance = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 |
                                            static_cast<uint32_t>(lDistanceToMove));
    int whence = Whence(dwMoveMethod);
    off_t pos = whence < 0 ? (errno = EINVAL, -1) : Seek(h, distance, whence);
    if (pos < 0)
        return 0xFFFFFFFFu;
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    return static_cast<DWORD>(pos);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD method)
{
    int whence = Whence(method);
    off_t pos = whence < 0 ? (errno = EINVAL, -1) : Seek(h, distance.QuadPart, whence);
    if (newPosition != nullptr)
        newPosition->QuadPart = pos < 0 ? -1 : pos;
    return pos < 0 ? FALSE : TRUE;
}

// Found by seeking to the end, where the position is left.
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size)
{
    off_t end = Seek(h, 0, SEEK_END);
    if (end < 0)
        return FALSE;
    if (size != nullptr)
        size->QuadPart = end;
    return TRUE;
}

BOOL SetFileSizeEx(HANDLE h, LARGE_INTEGER size)
{
    _HANDLEX* hx = FileHandleX(h);
    if (hx == nullptr) {
        errno = EBADF;
        return FALSE;
    }
    if (size.QuadPart < 0) {
        errno = EINVAL;
        return FALSE;
    }
    if (ftruncate(hx->fd, size.QuadPart) != 0)
        return FALSE;
    off_t pos = lseek(hx->fd, 0, SEEK_CUR);
    if (pos > size.QuadPart)
        lseek(hx->fd, size.QuadPart, SEEK_SET);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE h)
{
    off_t pos = Seek(h, 0, SEEK_CUR);
    if (pos < 0)
        return FALSE;
    LARGE_INTEGER size;
    size.QuadPart = pos;
    return SetFileSizeEx(h, size);
}

BOOL FlushFileBuffers(HANDLE h)
{
    _HANDLEX* hx = FileHandleX(h);
    if (hx == nullptr) {
        errno = EBADF;
        return FALSE;
    }
    return fsync(hx->fd) == 0 ? TRUE : FALSE;
}

BOOL DeleteFile(LPCSTR path)
{
    return remove(path) == 0 ? TRUE : FALSE;
}

BOOL PathFileExists(LPCSTR path)
{
    struct stat st;
    return stat(path, &st) == 0 ? TRUE : FALSE;
}

BOOL FlushViewOfFile(LPCVOID address, SIZE_T length)
{
    return FALSE;
}

BOOL UnmapViewOfFile(LPCVOID address)
{
    return FALSE;
}
