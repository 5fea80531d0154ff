// Handles and files: a Win32-style CreateFile over POSIX descriptors, with
// positioned reads and writes through the OVERLAPPED offset.
#pragma once

#include "platform/wintypes.h"

enum _HANDLEX_TYPE : int32_t {
    HANDLEX_FILE = 0,
    HANDLEX_EVENT = 1,
    HANDLEX_THREAD = 2,
};

struct t_list_element;

// The record behind every HANDLE.
struct _HANDLEX {
    _HANDLEX_TYPE type;
    t_list_element* start;  // events: first waiter
    t_list_element* end;    // events: last waiter
    union {
        // events: guards flag and the waiter list; several are taken in
        // address order, all before a waiter's mutex
        pthread_mutex_t mutex;
        int fd;                    // files
        pthread_t thread_handle;   // threads
    };
    CRITICAL_SECTION SyncSec;  // files: held around every use of fd
    BOOL flag;                 // events: signalled
    BOOL autoreset;            // events
    BOOL joined;               // threads: already waited on (joined)
};

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  void* lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateHandle(int iFd);
// Opens a path with open(2) flags and mode and wraps the descriptor in a
// file HANDLE; INVALID_HANDLE_VALUE with errno set when either step fails
// (the descriptor is closed again when no handle could be made).
HANDLE OpenFileHandle(LPCSTR path, int flags, unsigned int mode);
// The same for a path a client named, opened through the path opener
// (platform/path_guard.h): where management may, never through a link.
HANDLE OpenGuardedFileHandle(LPCSTR path, int flags, unsigned int mode);
int GetFdFromHandle(HANDLE h);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE h, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD method);
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
BOOL SetFileSizeEx(HANDLE h, LARGE_INTEGER size);
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFile(LPCSTR path);
BOOL PathFileExists(LPCSTR path);
BOOL CopyFile(LPCSTR existing, LPCSTR newFile, BOOL failIfExists);
BOOL FlushViewOfFile(LPCVOID address, SIZE_T length);
BOOL UnmapViewOfFile(LPCVOID address);

// The plug-ins' file functions, with their own result conventions.
HANDLE PAL_CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                      DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes);
int PAL_ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                 LPDWORD lpNumberOfBytesRead);
int PAL_WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                  LPDWORD lpNumberOfBytesWrite);
uint64_t PAL_GetFilePointer(HANDLE hFile);
uint64_t PAL_SetFilePointer(HANDLE hFile, uint64_t Position, int method);
void PAL_CloseHandle(HANDLE hFile);
int PAL_ReadFileEx(HANDLE hFile, LPVOID lpBuffer, uint64_t Offset, DWORD nNumberOfBytesToRead,
                   LPDWORD lpNumberOfBytesRead);
int PAL_WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, uint64_t Offset,
                    DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWrite);
