// Reader/writer lock with per-thread registration.
#include "platform/threadcs.h"

#include "platform/listentry.h"
#include "platform/winbase.h"
#include "platform/winthread.h"

CThreadCriticalSection::CThreadCriticalSection()
{
    InitializeCriticalSection(&m_mainLock);
    InitializeCriticalSection(&m_writerLock);
    InitializeListHead(&m_threads);
    // The key's exit handler removes an ending thread's record, so the list holds
    // live threads only and a reused thread id never finds a dead mutex.
    pthread_key_create(&m_threadKey, &CThreadCriticalSection::OnThreadExit);
}

CThreadCriticalSection::~CThreadCriticalSection()
{
    // Deleting the key first stops exit handlers of threads still running.
    pthread_key_delete(m_threadKey);
    while (m_threads.Flink != &m_threads) {
        PLIST_ENTRY entry = RemoveHeadList(&m_threads);
        FreeRecord(CONTAINING_RECORD(entry, THREAD_CS_RECORD, link));
    }
    DeleteCriticalSection(&m_writerLock);
    DeleteCriticalSection(&m_mainLock);
}

void CThreadCriticalSection::FreeRecord(THREAD_CS_RECORD* record)
{
    DeleteCriticalSection(record->mutex);
    delete record->mutex;
    delete record;
}

void CThreadCriticalSection::RegisterThread()
{
    // A second record would give the writer a mutex this thread never takes.
    if (pthread_getspecific(m_threadKey))
        return;
    THREAD_CS_RECORD* record = new THREAD_CS_RECORD{};
    record->threadId = GetCurrentThreadId();
    record->mutex = new CRITICAL_SECTION;
    record->owner = this;
    record->refs = 1;
    InitializeCriticalSection(record->mutex);
    ExInterlockedInsertTailList(&m_threads, &record->link, &m_mainLock);
    pthread_setspecific(m_threadKey, record);
}

void CThreadCriticalSection::OnThreadExit(void* record)
{
    THREAD_CS_RECORD* rec = static_cast<THREAD_CS_RECORD*>(record);
    rec->owner->Unregister(rec);
}

void CThreadCriticalSection::Unregister(THREAD_CS_RECORD* record)
{
    // Never waits: a writer may be joining this very thread. A writer that
    // copied the record keeps it (and its mutex) alive until it lets go.
    bool last = false;
    {
        CriticalSectionGuard hold(&m_mainLock);
        RemoveEntryList(&record->link);
        last = --record->refs == 0;
    }
    if (last)
        FreeRecord(record);
}

CThreadCriticalSection::THREAD_CS_RECORD* CThreadCriticalSection::FindRecordOfThread(
    uint64_t threadId)
{
    for (PLIST_ENTRY entry = m_threads.Flink; entry != &m_threads; entry = entry->Flink) {
        THREAD_CS_RECORD* record = CONTAINING_RECORD(entry, THREAD_CS_RECORD, link);
        if (record->threadId == threadId)
            return record;
    }
    return nullptr;
}

LPCRITICAL_SECTION CThreadCriticalSection::GetThreadCriticalSection()
{
    if (auto* record = static_cast<THREAD_CS_RECORD*>(pthread_getspecific(m_threadKey)))
        return record->mutex;
    CriticalSectionGuard hold(&m_mainLock);
    THREAD_CS_RECORD* record = FindRecordOfThread(GetCurrentThreadId());
    LPCRITICAL_SECTION mutex = record ? record->mutex : nullptr;
    return mutex;
}

// The reader's section stays held after the call: ThreadUnlockReader lets it go.
void CThreadCriticalSection::ThreadLockReader()
{
    if (LPCRITICAL_SECTION mutex = GetThreadCriticalSection())
        EnterCriticalSection(mutex);
}

void CThreadCriticalSection::ThreadUnlockReader()
{
    if (LPCRITICAL_SECTION mutex = GetThreadCriticalSection())
        LeaveCriticalSection(mutex);
}

std::vector<LPCRITICAL_SECTION> CThreadCriticalSection::CopyMutexes()
{
    std::vector<LPCRITICAL_SECTION> mutexes;
    CriticalSectionGuard hold(&m_mainLock);
    for (PLIST_ENTRY entry = m_threads.Flink; entry != &m_threads; entry = entry->Flink)
        mutexes.push_back(CONTAINING_RECORD(entry, THREAD_CS_RECORD, link)->mutex);
    return mutexes;
}

std::vector<CThreadCriticalSection::THREAD_CS_RECORD*> CThreadCriticalSection::ReferenceRecords()
{
    std::vector<THREAD_CS_RECORD*> records;
    CriticalSectionGuard hold(&m_mainLock);
    for (PLIST_ENTRY entry = m_threads.Flink; entry != &m_threads; entry = entry->Flink) {
        THREAD_CS_RECORD* record = CONTAINING_RECORD(entry, THREAD_CS_RECORD, link);
        record->refs++;
        records.push_back(record);
    }
    return records;
}

void CThreadCriticalSection::ReleaseRecords(const std::vector<THREAD_CS_RECORD*>& records)
{
    std::vector<THREAD_CS_RECORD*> ended;
    {
        CriticalSectionGuard hold(&m_mainLock);
        for (THREAD_CS_RECORD* record : records) {
            if (--record->refs == 0)
                ended.push_back(record);  // its thread ended while we held it
        }
    }
    for (THREAD_CS_RECORD* record : ended)
        FreeRecord(record);
}

void CThreadCriticalSection::LockWriter()
{
    // Held past the return, with every thread's mutex: UnlockWriter lets
    // go of this level and of them.
    EnterCriticalSection(&m_writerLock);
    if (++m_writerDepth > 1)
        return;  // a nested call of the writer: it holds every mutex already
    // The main lock is left before waiting, so registration and thread ends
    // never block on a reader section.
    std::vector<THREAD_CS_RECORD*> records = ReferenceRecords();
    for (THREAD_CS_RECORD* record : records)
        EnterCriticalSection(record->mutex);
    m_writerHeld = std::move(records);
}

void CThreadCriticalSection::UnlockWriter()
{
    CriticalSectionGuard hold(&m_writerLock);  // this call's level
    if (m_writerDepth == 0)  // unpaired call: nothing is held
        return;
    // Releases exactly what LockWriter locked; a thread registered since
    // then was never shut out and its mutex is not ours to release.
    if (--m_writerDepth == 0) {
        std::vector<THREAD_CS_RECORD*> held = std::move(m_writerHeld);
        m_writerHeld.clear();
        for (THREAD_CS_RECORD* record : held)
            LeaveCriticalSection(record->mutex);
        ReleaseRecords(held);
    }
    // The paired LockWriter's level; the section is free once the guard
    // lets go of this call's level too.
    LeaveCriticalSection(&m_writerLock);
}

BOOL CThreadCriticalSection::GetAllThreadCriticalSection(LPCRITICAL_SECTION* mutexes,
                                                         DWORD* count)
{
    // Under the main lock: records go away when their threads end.
    std::vector<LPCRITICAL_SECTION> all = CopyMutexes();
    DWORD capacity = *count;
    for (DWORD i = 0; i < capacity && i < all.size(); ++i)
        mutexes[i] = all[i];
    *count = (DWORD)all.size();
    return all.size() <= capacity ? TRUE : FALSE;
}
