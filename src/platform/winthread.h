// Events, waits and threads. Wait results: 0 + index, 64 time-out, 96 failed.
#pragma once

#include "platform/wintypes.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

HANDLE CreateEvent(void* attribute, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL SetEvent(HANDLE event_object);
BOOL ResetEvent(HANDLE event_object);
// timeout_ms is signed, so INFINITE (0xFFFFFFFF) arrives here as -1.
DWORD WaitForSingleObject(HANDLE event_object, LONG timeout_ms);
DWORD WaitForSingleObjectEx(HANDLE handle, LONG milliseconds, BOOL alertable);
// The index is added to 0 and 64 means time-out, so only indexes 0 to 63 can be told from it.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* Handles, BOOL wait_all,
                             LONG timeout_ms);
// ThreadId points to 64 bits, not to a DWORD as in Win32: a 32-bit variable passed through a cast
// would be overrun.
HANDLE CreateThread(void* ThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE StartProc, LPVOID Param, DWORD CreateFlags,
                    uint64_t* ThreadId);
uint64_t GetCurrentThreadId();
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
void ExitThread(DWORD dwExitCode);
void Sleep(DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE h);
