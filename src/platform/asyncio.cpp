// The worker pool behind ReadFileEx/WriteFileEx. Workers are plain detached
// POSIX threads, started by the first queued request and never stopped.
#include "platform/asyncio.h"

#include "platform/fileio.h"
#include "platform/winfile.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {

// One queued transfer. QueueTransfer allocates it, the queue owns it once Enqueue has linked it,
// and the worker that serves it deletes it. It holds the caller's pointers, not copies, so the
// buffer and the OVERLAPPED must stay valid until the routine is called.
struct _file_async_fallback_req {
    HANDLE hFile;
    void* lpBuffer;
    uint32_t transfer_len;
    LPOVERLAPPED lpOverlapped;
    LPOVERLAPPED_COMPLETION_ROUTINE CompRoutine;
    BOOL is_write;
    _file_async_fallback_req* next;
};

struct _file_async_fallback_pool {
    // Guards the queue, its depth and the worker count; taken after the
    // init lock, nothing under it.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // signalled when a request is queued
    // head and tail are null together: TakeRequest tests head for an empty queue, Enqueue tests
    // tail.
    _file_async_fallback_req* head = nullptr;
    _file_async_fallback_req* tail = nullptr;
    int queue_depth = 0;
    int worker_count = 0;
    BOOL initialized = FALSE;
};

_file_async_fallback_pool g_file_async_fallback_pool;
// One start of the workers at a time; taken before the pool's lock.
pthread_mutex_t g_file_async_fallback_init_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMinWorkers = 2;
constexpr int kMaxWorkers = 16;
constexpr int kUnknownProcessorWorkers = 4;

_file_async_fallback_req* TakeRequest(_file_async_fallback_pool* pool)
{
    pthread_mutex_lock(&pool->lock);
    // A loop, as a wait may wake without a signal, or another worker may take the request first.
    while (pool->head == nullptr)
        pthread_cond_wait(&pool->cond, &pool->lock);
    _file_async_fallback_req* req = pool->head;
    pool->head = req->next;
    // Left set, tail would point at a request its worker deletes, and the next Enqueue would write
    // into it.
    if (pool->head == nullptr)
        pool->tail = nullptr;
    // Requests being served no longer count towards kAsyncIoQueueLimit, only those still waiting.
    pool->queue_depth--;
    pthread_mutex_unlock(&pool->lock);
    return req;
}

// The transfer runs without the handle's lock so that several run at once.
void Serve(const _file_async_fallback_req* req)
{
    // The handle is resolved here, on the worker, not when the request was queued, so it must stay
    // open until then.
    int fd = GetFdFromHandle(req->hFile);
    uint64_t offset = OverlappedOffset(req->lpOverlapped);
    FileTransfer t = req->is_write
                         ? WriteFully(fd, req->lpBuffer, req->transfer_len, &offset)
                         : ReadFully(fd, req->lpBuffer, req->transfer_len, &offset);
    if (t.failed) {
        // A failure never reaches the routine as error 0.
        DWORD error = errno != 0 ? static_cast<DWORD>(errno) : static_cast<DWORD>(EIO);
        // Bytes moved before the failure are not reported: the count is 0 even when t.done is not.
        req->CompRoutine(error, 0, req->lpOverlapped);
    } else {
        req->CompRoutine(0, static_cast<DWORD>(t.done), req->lpOverlapped);
    }
}

// The completion routine runs on this thread too, so one that blocks keeps its worker from taking
// further requests.
void* WorkerLoop(void* arg)
{
    auto* pool = static_cast<_file_async_fallback_pool*>(arg);
    for (;;) {
        _file_async_fallback_req* req = TakeRequest(pool);
        Serve(req);
        delete req;
    }
    return nullptr;
}

bool StartWorker(_file_async_fallback_pool* pool)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, WorkerLoop, pool) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// False when not even one worker could be started; a later call tries again.
bool EnsureWorkers(_file_async_fallback_pool* pool)
{
    pthread_mutex_lock(&g_file_async_fallback_init_lock);
    if (!pool->initialized) {
        int wanted = AsyncIoWorkersFor(sysconf(_SC_NPROCESSORS_ONLN));
        int started = 0;
        // Stops at the first thread that cannot be started and settles for those running: with 8
        // wanted and 3 started, the pool stays at 3, since initialized is then set.
        while (started < wanted && StartWorker(pool))
            started++;
        if (started > 0) {
            // Needed although the init lock is held: AsyncIoWorkerCount reads worker_count under
            // the pool's lock alone.
            pthread_mutex_lock(&pool->lock);
            pool->worker_count = started;
            pool->initialized = TRUE;
            pthread_mutex_unlock(&pool->lock);
        }
    }
    bool ready = pool->initialized != FALSE;
    pthread_mutex_unlock(&g_file_async_fallback_init_lock);
    return ready;
}

// Appends req at the tail, so requests are taken in the order queued. On false the queue is full
// and req still belongs to the caller.
bool Enqueue(_file_async_fallback_pool* pool, _file_async_fallback_req* req)
{
    pthread_mutex_lock(&pool->lock);
    bool full = pool->queue_depth >= kAsyncIoQueueLimit;
    if (!full) {
        if (pool->tail != nullptr)
            pool->tail->next = req;
        else
            pool->head = req;
        pool->tail = req;
        pool->queue_depth++;
        // One request needs one worker. If none is waiting the signal is not missed: a busy worker
        // checks head before it waits again.
        pthread_cond_signal(&pool->cond);
    }
    pthread_mutex_unlock(&pool->lock);
    return !full;
}

BOOL QueueTransfer(HANDLE hFile, void* buffer, DWORD length, LPOVERLAPPED overlapped,
                   LPOVERLAPPED_COMPLETION_ROUTINE routine, BOOL isWrite)
{
    if (overlapped == nullptr || routine == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    _file_async_fallback_pool* pool = &g_file_async_fallback_pool;
    if (!EnsureWorkers(pool)) {
        errno = EAGAIN;
        return FALSE;
    }
    auto* req = new (std::nothrow)
        _file_async_fallback_req{hFile, buffer, length, overlapped, routine, isWrite, nullptr};
    if (req == nullptr) {
        errno = ENOMEM;
        return FALSE;
    }
    if (!Enqueue(pool, req)) {
        delete req;
        errno = EAGAIN;
        return FALSE;
    }
    // req must not be touched from here on: a worker may already have served and deleted it, and
    // the routine may run before this call returns.
    return TRUE;
}

}  // namespace

// Clamps to kMinWorkers..kMaxWorkers: 1 processor gives 2 workers, 8 give 8, 64 give 16. A sysconf
// failure (-1) gives 4.
int AsyncIoWorkersFor(long processors)
{
    if (processors <= 0)
        return kUnknownProcessorWorkers;
    if (processors < kMinWorkers)
        return kMinWorkers;
    return processors > kMaxWorkers ? kMaxWorkers : static_cast<int>(processors);
}

int AsyncIoWorkerCount()
{
    _file_async_fallback_pool* pool = &g_file_async_fallback_pool;
    pthread_mutex_lock(&pool->lock);
    int count = pool->worker_count;
    pthread_mutex_unlock(&pool->lock);
    return count;
}

BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    return QueueTransfer(hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped,
                         lpCompletionRoutine, FALSE);
}

BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                 LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    // The worker only reads from a write's buffer.
    return QueueTransfer(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                         lpOverlapped, lpCompletionRoutine, TRUE);
}
