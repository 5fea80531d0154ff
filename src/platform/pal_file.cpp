// The plug-ins' file functions. They always answer 0; callers judge success
// by the count, which is 0xFFFFFFFF when the transfer failed.
#include "platform/winfile.h"

#include "platform/fileio.h"
#include "platform/handlex.h"
#include "platform/winbase.h"
#include "platform/winthread.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int kAttempts = 3;

using Transfer = FileTransfer (*)(int fd, char* p, size_t n, const uint64_t* offset);

FileTransfer ReadPart(int fd, char* p, size_t n, const uint64_t* offset)
{
    return ReadFully(fd, p, n, offset);
}

FileTransfer WritePart(int fd, char* p, size_t n, const uint64_t* offset)
{
    return WriteFully(fd, p, n, offset);
}

// Up to three attempts; each one continues where the last stopped, so a
// retried write never repeats or skips bytes.
DWORD RetryTransfer(_HANDLEX* hx, char* p, DWORD length, const uint64_t* offset, Transfer transfer)
{
    size_t done = 0;
    bool failed = true;
    for (int attempt = 0; attempt < kAttempts && failed; ++attempt) {
        uint64_t at = offset != nullptr ? *offset + done : 0;
        FileTransfer t = transfer(hx->fd, p + done, length - done, offset != nullptr ? &at : nullptr);
        done += t.done;
        failed = t.failed;
    }
    return failed ? 0xFFFFFFFFu : static_cast<DWORD>(done);
}

// Only a transfer at the file position takes the handle's lock (its pieces
// stay contiguous); positioned ones never touch the position and run side
// by side, as ReadFile's do.
DWORD TransferWithRetry(_HANDLEX* hx, char* p, DWORD length, const uint64_t* offset,
                        Transfer transfer)
{
    if (offset != nullptr)
        return RetryTransfer(hx, p, length, offset, transfer);
    CriticalSectionGuard hold(&hx->SyncSec);
    return RetryTransfer(hx, p, length, offset, transfer);
}

int PalTransfer(HANDLE hFile, void* buffer, DWORD length, LPDWORD count, const uint64_t* offset,
                Transfer transfer)
{
    _HANDLEX* hx = FileHandleX(hFile);
    DWORD moved = 0;
    if (hx == nullptr)
        errno = EBADF;
    else
        moved = TransferWithRetry(hx, static_cast<char*>(buffer), length, offset, transfer);
    if (count != nullptr)
        *count = moved;
    return 0;
}

}  // namespace

HANDLE PAL_CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                      DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes)
{
    return CreateFile(lpFileName, dwDesiredAccess, dwShareMode, nullptr, dwCreationDisposition,
                      dwFlagsAndAttributes, nullptr);
}

int PAL_ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                 LPDWORD lpNumberOfBytesRead)
{
    return PalTransfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, nullptr,
                       ReadPart);
}

int PAL_WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                  LPDWORD lpNumberOfBytesWrite)
{
    // The buffer is only read by WritePart.
    return PalTransfer(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                       lpNumberOfBytesWrite, nullptr, WritePart);
}

uint64_t PAL_GetFilePointer(HANDLE hFile)
{
    _HANDLEX* hx = FileHandleX(hFile);
    if (hx == nullptr)
        return UINT64_MAX;
    off_t pos = lseek(hx->fd, 0, SEEK_CUR);
    return pos < 0 ? UINT64_MAX : static_cast<uint64_t>(pos);
}

uint64_t PAL_SetFilePointer(HANDLE hFile, uint64_t Position, int method)
{
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    _HANDLEX* hx = FileHandleX(hFile);
    if (hx == nullptr || method < 0 || method > 2)
        return UINT64_MAX;
    off_t pos = lseek(hx->fd, static_cast<off_t>(Position), kWhence[method]);
    return pos < 0 ? UINT64_MAX : static_cast<uint64_t>(pos);
}

void PAL_CloseHandle(HANDLE hFile)
{
    CloseHandle(hFile);
}

// Positioned transfers: the file position is neither used nor moved.
int PAL_ReadFileEx(HANDLE hFile, LPVOID lpBuffer, uint64_t Offset, DWORD nNumberOfBytesToRead,
                   LPDWORD lpNumberOfBytesRead)
{
    return PalTransfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, &Offset,
                       ReadPart);
}

int PAL_WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, uint64_t Offset,
                    DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWrite)
{
    return PalTransfer(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                       lpNumberOfBytesWrite, &Offset, WritePart);
}
