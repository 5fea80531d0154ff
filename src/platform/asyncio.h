// Completion-routine file I/O for plug-ins: the call queues a positioned
// transfer and returns; a pool of detached worker threads performs it and
// calls the routine.
#pragma once

#include "platform/wintypes.h"

// routine(error, bytes, overlapped): error is a positive errno, 0 on success.
typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode,
                                                DWORD dwNumberOfBytesTransfered,
                                                LPOVERLAPPED lpOverlapped);

// TRUE: queued, the routine will be called exactly once on a worker thread.
// FALSE: nothing queued, errno EINVAL, EAGAIN or ENOMEM.
BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                 LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// Requests that may wait in the queue at once; one more fails with EAGAIN.
constexpr int kAsyncIoQueueLimit = 1024;

// Workers for a processor count as the host reports it (<= 0: unknown).
int AsyncIoWorkersFor(long processors);
// Workers started so far (0 until the first request is queued).
int AsyncIoWorkerCount();
