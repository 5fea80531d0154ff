// Reader/writer lock for many long-running readers and a rare writer. Each
// registered reader thread locks only a mutex of its own, so readers never
// contend; a writer locks every registered thread's mutex, in registration
// order, and so waits for all reader sections in progress.
#pragma once

#include "platform/wintypes.h"
#include <vector>

class CThreadCriticalSection {
public:
    CThreadCriticalSection();
    CThreadCriticalSection(const CThreadCriticalSection&) = delete;
    CThreadCriticalSection& operator=(const CThreadCriticalSection&) = delete;
    // Registered threads must have stopped using the lock by now.
    ~CThreadCriticalSection();

    // Gives the calling thread a mutex of its own; once per thread (a second
    // call keeps the first registration). The registration ends with the
    // thread.
    void RegisterThread();
    // The calling thread's own mutex, NULL when it never registered.
    LPCRITICAL_SECTION GetThreadCriticalSection();
    // Lock and unlock the caller's own mutex (recursively); nothing for a
    // thread that never registered.
    void ThreadLockReader();
    void ThreadUnlockReader();
    // Shut out every thread registered before the call; writers exclude one
    // another and a writer may nest its calls.
    void LockWriter();
    void UnlockWriter();
    // Brackets for callers that only walk a list; they exclude nobody.
    void LockReader() {}
    void UnlockReader() {}
    // Copies the registered threads' mutexes, in registration order, as far
    // as *count allows; sets *count to the number registered. TRUE when all
    // fitted.
    BOOL GetAllThreadCriticalSection(LPCRITICAL_SECTION* mutexes, DWORD* count);

private:
    struct THREAD_CS_RECORD {
        uint64_t threadId;
        LPCRITICAL_SECTION mutex;  // the thread's reader section; a writer takes it after m_writerLock
        LIST_ENTRY link;
        CThreadCriticalSection* owner;
        int refs;  // the list's and a writer's, under m_mainLock
    };

    static void OnThreadExit(void* record);
    void Unregister(THREAD_CS_RECORD* record);
    static void FreeRecord(THREAD_CS_RECORD* record);
    THREAD_CS_RECORD* FindRecordOfThread(uint64_t threadId);
    std::vector<LPCRITICAL_SECTION> CopyMutexes();
    // The registered records, each with one more reference for the writer.
    std::vector<THREAD_CS_RECORD*> ReferenceRecords();
    void ReleaseRecords(const std::vector<THREAD_CS_RECORD*>& records);

    // Guards m_threads and the records' counts; taken after m_writerLock,
    // never while a thread's mutex is waited for.
    CRITICAL_SECTION m_mainLock;
    LIST_ENTRY m_threads;         // THREAD_CS_RECORD, in registration order
    pthread_key_t m_threadKey;    // the caller's THREAD_CS_RECORD
    // Held from LockWriter to UnlockWriter, so writers take turns and each
    // releases exactly the mutexes it locked; the outermost of these locks.
    CRITICAL_SECTION m_writerLock;
    int m_writerDepth = 0;                        // under m_writerLock
    std::vector<THREAD_CS_RECORD*> m_writerHeld;  // under m_writerLock
};
