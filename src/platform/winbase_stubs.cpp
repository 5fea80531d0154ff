// Win32 names that callers link against but that this system does not use:
// each gives a fixed result and does nothing.
#include "platform/winbase.h"

#include <unistd.h>

// Gives callers constant answers whatever they pass in. Output parameters such as byte counts,
// keys and previous counts are not written, so they keep what the caller put there. The constant
// answers leave errno alone too, so GetLastError afterwards reports an earlier call's error. The
// exception is closesocket, which really closes its descriptor.
HANDLE CreateSemaphore(void* attributes, LONG initial, LONG maximum, LPCSTR name)
{
    return INVALID_HANDLE_VALUE;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, PLONG previous)
{
    return FALSE;
}

// The failure value here is null, unlike the INVALID_HANDLE_VALUE of CreateSemaphore and
// CreateIoCompletionPort, so a test for one misses the other.
HANDLE CreateWaitableTimer(void* attributes, BOOL manualReset, LPCSTR name)
{
    return nullptr;
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period, void* routine,
                      LPVOID arg, BOOL resume)
{
    return FALSE;
}

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads)
{
    return INVALID_HANDLE_VALUE;
}

BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* key,
                               LPOVERLAPPED* overlapped, DWORD timeout)
{
    return FALSE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped)
{
    return FALSE;
}

int WSAStartup(WORD version, void* data)
{
    return 0;
}

int WSASend(SOCKET s, void* buffers, DWORD count, LPDWORD sent, DWORD flags, LPOVERLAPPED o,
            void* routine)
{
    return 0;
}

int WSARecv(SOCKET s, void* buffers, DWORD count, LPDWORD received, LPDWORD flags,
            LPOVERLAPPED o, void* routine)
{
    return 0;
}

SOCKET WSAAccept(SOCKET s, void* addr, int* addrlen, void* condition, DWORD_PTR data)
{
    return 0;
}

int closesocket(SOCKET s)
{
    // The result of close is dropped: the caller gets 0 even when it fails, and only errno tells.
    close(s);
    return 0;
}

HMODULE LoadLibraryA(LPCSTR name)
{
    return nullptr;
}

void* GetProcAddress(HMODULE module, LPCSTR name)
{
    return nullptr;
}

BOOL FreeLibrary(HMODULE module)
{
    return FALSE;
}

int EnableExtendValid()
{
    return 0;
}

int ExtendValidNT(HANDLE file, LONGLONG size)
{
    return 0;
}

int readcaps(int fd, void* out)
{
    return -1;
}

int readcaps16(int fd, void* out)
{
    return -1;
}
