// Critical sections, interlocked counters, errors, time, host information,
// aligned memory, and the Win32 names kept only so that callers link.
#pragma once

#include "platform/wintypes.h"
#include <ctime>

#define FILETIME_UNIX_EPOCH 116444736000000000ULL

struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef _OSVERSIONINFOA OSVERSIONINFOA;
typedef _OSVERSIONINFOA* LPOSVERSIONINFOA;

struct _SYSTEM_INFO;  // filled by nobody

// Locks
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// Holds a critical section for the rest of a scope: entered when made, left
// when the scope ends, by whatever return or exception it ends.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(LPCRITICAL_SECTION cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    ~CriticalSectionGuard() { LeaveCriticalSection(m_cs); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    LPCRITICAL_SECTION m_cs;
};

// Counters: Increment answers the value BEFORE, Decrement the value AFTER.
LONG InterlockedIncrement(volatile LONG* Addend);
LONG InterlockedDecrement(volatile LONG* Addend);
LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value);

// Errors: the negated errno of the calling thread.
int GetLastError();
int WSAGetLastError();

// Time
DWORD GetTickCount();
// Milliseconds from the tick since to now. A mark taken after now was read
// (or a tick with its low bit set as a mark) lies ahead of it: it counts as
// no time, not as 49 days.
inline DWORD TickElapsed(DWORD now, DWORD since)
{
    const DWORD elapsed = now - since;
    return static_cast<LONG>(elapsed) < 0 ? 0 : elapsed;
}
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
void SystemTimeToTimet(const SYSTEMTIME* st, time_t* pt);
void TimetToFileTime(time_t t, LPFILETIME ft);
void POSIXTimeToFileTime(time_t st, LPFILETIME ft);
void POSIXTimeSpecToFileTime(const struct timespec* ts, LPFILETIME ft);
void FileTimeToTime_t(const FILETIME* ft, time_t* t);
time_t FileTimeToPOSIX(const FILETIME* ft);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

// Host
BOOL GetComputerName(LPSTR lpBuffer, LPDWORD lpnSize);
BOOL GetComputerNameEx(int format, LPSTR buffer, LPDWORD size);
DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
BOOL GetVersionEx(LPOSVERSIONINFOA lpVersionInfo);
void GetSystemInfo(_SYSTEM_INFO* lpSystemInfo);
int stricmp(const char* dst, const char* src);
void OutputDebugString(const char* text);

// Memory
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type);
void* PlatformAlignedAlloc(size_t size, size_t alignment);
void PlatformAlignedFree(void* pointer);

// Present only so that callers link; fixed results.
HANDLE CreateSemaphore(void* attributes, LONG initial, LONG maximum, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, PLONG previous);
HANDLE CreateWaitableTimer(void* attributes, BOOL manualReset, LPCSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period, void* routine,
                      LPVOID arg, BOOL resume);
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads);
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* key,
                               LPOVERLAPPED* overlapped, DWORD timeout);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
int WSAStartup(WORD version, void* data);
int WSASend(SOCKET s, void* buffers, DWORD count, LPDWORD sent, DWORD flags, LPOVERLAPPED o,
            void* routine);
int WSARecv(SOCKET s, void* buffers, DWORD count, LPDWORD received, LPDWORD flags,
            LPOVERLAPPED o, void* routine);
SOCKET WSAAccept(SOCKET s, void* addr, int* addrlen, void* condition, DWORD_PTR data);
int closesocket(SOCKET s);
HMODULE LoadLibraryA(LPCSTR name);
void* GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
int EnableExtendValid();
int ExtendValidNT(HANDLE file, LONGLONG size);
int readcaps(int fd, void* out);
int readcaps16(int fd, void* out);
