// Events with manual or automatic reset, waits on events and threads,
// thread start-up, Sleep and CloseHandle for every kind of handle.
#include "platform/winthread.h"

#include "platform/handlex.h"
#include "platform/winbase.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>
#include <vector>

// One waiting call: SetEvent wakes it through its own mutex and condition.
struct t_waiter {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool woken;  // set by SetEvent under mutex; guards against spurious wake-ups
};

// The call's link in one event's waiter list. A call waiting on several
// events has one link per event, all pointing at the same waiter.
struct t_list_element {
    t_waiter* waiter;
    t_list_element* prev;
    t_list_element* next;
};

namespace {

_HANDLEX* AsKind(HANDLE h, _HANDLEX_TYPE type)
{
    if (!IsUsableHandle(h))
        return nullptr;
    auto* hx = static_cast<_HANDLEX*>(h);
    return hx->type == type ? hx : nullptr;
}

void LinkWaiter(_HANDLEX* ev, t_list_element* link)
{
    link->next = nullptr;
    link->prev = ev->end;
    if (ev->end != nullptr)
        ev->end->next = link;
    else
        ev->start = link;
    ev->end = link;
}

void UnlinkWaiter(_HANDLEX* ev, t_list_element* link)
{
    if (link->prev != nullptr)
        link->prev->next = link->next;
    else
        ev->start = link->next;
    if (link->next != nullptr)
        link->next->prev = link->prev;
    else
        ev->end = link->prev;
    link->prev = link->next = nullptr;
}

// Event mutexes are always taken in address order, so two waits that list
// shared events in different orders cannot block each other.
void LockAll(const std::vector<_HANDLEX*>& order)
{
    for (_HANDLEX* ev : order)
        pthread_mutex_lock(&ev->mutex);
}

void UnlockAll(const std::vector<_HANDLEX*>& order)
{
    for (_HANDLEX* ev : order)
        pthread_mutex_unlock(&ev->mutex);
}

// Index of the first signalled event, clearing it when it resets itself; -1
// when none is signalled. Later signalled events stay as they are.
int TakeSignalled(const std::vector<_HANDLEX*>& events)
{
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i]->flag) {
            if (events[i]->autoreset)
                events[i]->flag = FALSE;
            return static_cast<int>(i);
        }
    }
    return -1;
}

timespec DeadlineAfter(LONG timeout_ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = ts.tv_nsec + static_cast<int64_t>(timeout_ms % 1000) * 1000000;
    ts.tv_sec += timeout_ms / 1000 + ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    return ts;
}

void InitWaiter(t_waiter* w)
{
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &attr);
    pthread_condattr_destroy(&attr);
    w->woken = false;
}

void DestroyWaiter(t_waiter* w)
{
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
}

// Sleeps on the waiter until SetEvent wakes it or the deadline passes. The
// caller holds w->mutex; answers false on time-out.
bool SleepOnWaiter(t_waiter* w, const timespec* deadline)
{
    while (!w->woken) {
        if (deadline == nullptr) {
            pthread_cond_wait(&w->cond, &w->mutex);
        } else if (pthread_cond_timedwait(&w->cond, &w->mutex, deadline) == ETIMEDOUT) {
            return w->woken;
        }
    }
    return true;
}

// Waits until one of the events is signalled. A wake-up that finds no event
// signalled (a spurious one, or another waiter took an auto-reset event)
// waits again until the deadline.
DWORD WaitForAnyEvent(const std::vector<_HANDLEX*>& events, LONG timeout_ms)
{
    std::vector<_HANDLEX*> order(events);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());

    t_waiter waiter;
    InitWaiter(&waiter);
    std::vector<t_list_element> links(events.size());
    const bool limited = timeout_ms >= 0;
    const timespec deadline = limited ? DeadlineAfter(timeout_ms) : timespec{};

    LockAll(order);
    for (size_t i = 0; i < events.size(); ++i) {
        links[i].waiter = &waiter;
        LinkWaiter(events[i], &links[i]);
    }
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        int index = TakeSignalled(events);
        if (index >= 0) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
            break;
        }
        if (timeout_ms == 0)
            break;
        // The waiter's mutex is taken before the events are released, so a
        // SetEvent in between cannot be lost.
        pthread_mutex_lock(&waiter.mutex);
        waiter.woken = false;
        UnlockAll(order);
        bool woken = SleepOnWaiter(&waiter, limited ? &deadline : nullptr);
        pthread_mutex_unlock(&waiter.mutex);
        LockAll(order);
        if (!woken)
            break;  // a time-out stays a time-out, even if an event was set just then
    }
    for (size_t i = 0; i < events.size(); ++i)
        UnlinkWaiter(events[i], &links[i]);
    UnlockAll(order);
    DestroyWaiter(&waiter);
    return result;
}

// Joins each thread; a thread already joined by an earlier wait counts as
// ended without being joined again.
DWORD JoinThreads(const std::vector<_HANDLEX*>& threads)
{
    for (_HANDLEX* t : threads) {
        if (t->joined)
            continue;
        if (pthread_join(t->thread_handle, nullptr) != 0)
            return WAIT_FAILED;
        t->joined = TRUE;
    }
    return WAIT_OBJECT_0;
}

// Keeps the usable handles (indices count only these). Empty when a handle
// is a file or when threads and events are mixed.
std::vector<_HANDLEX*> UsableHandles(DWORD count, const HANDLE* Handles)
{
    std::vector<_HANDLEX*> kept;
    for (DWORD i = 0; Handles != nullptr && i < count; ++i) {
        if (IsUsableHandle(Handles[i]))
            kept.push_back(static_cast<_HANDLEX*>(Handles[i]));
    }
    for (_HANDLEX* h : kept) {
        if (h->type == HANDLEX_FILE || h->type != kept.front()->type)
            return {};
    }
    return kept;
}

DWORD WaitForAny(DWORD count, const HANDLE* Handles, LONG timeout_ms)
{
    std::vector<_HANDLEX*> handles = UsableHandles(count, Handles);
    if (handles.empty())
        return WAIT_FAILED;
    if (handles.front()->type == HANDLEX_THREAD)
        return JoinThreads(handles);
    return WaitForAnyEvent(handles, timeout_ms);
}

struct ThreadStart {
    LPTHREAD_START_ROUTINE proc;
    LPVOID param;
};

void* ThreadMain(void* arg)
{
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    start.proc(start.param);
    return nullptr;
}

BOOL CloseEvent(_HANDLEX* ev)
{
    pthread_mutex_lock(&ev->mutex);
    bool waited = ev->start != nullptr;
    pthread_mutex_unlock(&ev->mutex);
    if (waited) {
        errno = EBUSY;
        return FALSE;
    }
    pthread_mutex_destroy(&ev->mutex);
    FreeHandleX(ev);
    return TRUE;
}

}  // namespace

HANDLE CreateEvent(void* attribute, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    _HANDLEX* ev = NewHandleX(HANDLEX_EVENT);
    if (ev == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutex_init(&ev->mutex, nullptr);
    ev->flag = initial_state ? TRUE : FALSE;
    ev->autoreset = manual_reset == 0 ? TRUE : FALSE;
    return ev;
}

BOOL SetEvent(HANDLE event_object)
{
    _HANDLEX* ev = AsKind(event_object, HANDLEX_EVENT);
    if (ev == nullptr)
        return FALSE;
    pthread_mutex_lock(&ev->mutex);
    ev->flag = TRUE;
    for (t_list_element* link = ev->start; link != nullptr; link = link->next) {
        pthread_mutex_lock(&link->waiter->mutex);
        link->waiter->woken = true;
        pthread_cond_signal(&link->waiter->cond);
        pthread_mutex_unlock(&link->waiter->mutex);
    }
    pthread_mutex_unlock(&ev->mutex);
    return TRUE;
}

BOOL ResetEvent(HANDLE event_object)
{
    _HANDLEX* ev = AsKind(event_object, HANDLEX_EVENT);
    if (ev == nullptr)
        return FALSE;
    pthread_mutex_lock(&ev->mutex);
    ev->flag = FALSE;
    pthread_mutex_unlock(&ev->mutex);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE event_object, LONG timeout_ms)
{
    return WaitForMultipleObjects(1, &event_object, FALSE, timeout_ms);
}

DWORD WaitForSingleObjectEx(HANDLE handle, LONG milliseconds, BOOL alertable)
{
    return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* Handles, BOOL wait_all,
                             LONG timeout_ms)
{
    if (!wait_all)
        return WaitForAny(count, Handles, timeout_ms);
    // Each handle in turn with the full time-out; 96 carries the bit of 64.
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < count; ++i)
        result |= WaitForAny(1, &Handles[i], timeout_ms);
    return result;
}

HANDLE CreateThread(void* ThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE StartProc, LPVOID Param, DWORD CreateFlags,
                    uint64_t* ThreadId)
{
    if (StartProc == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    _HANDLEX* th = NewHandleX(HANDLEX_THREAD);
    auto* start = new (std::nothrow) ThreadStart{StartProc, Param};
    if (th == nullptr || start == nullptr) {
        FreeHandleX(th);
        delete start;
        errno = ENOMEM;
        return nullptr;
    }
    int rc = pthread_create(&th->thread_handle, nullptr, ThreadMain, start);
    if (rc != 0) {
        delete start;
        FreeHandleX(th);
        errno = rc;
        return nullptr;
    }
    if (ThreadId != nullptr)
        *ThreadId = static_cast<uint64_t>(th->thread_handle);
    return th;
}

uint64_t GetCurrentThreadId()
{
    return static_cast<uint64_t>(pthread_self());
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    return FALSE;
}

void ExitThread(DWORD dwExitCode)
{
}

// 64-bit arithmetic and a restart after signals, so hours-long sleeps neither
// wrap nor end early.
void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0)
        return;
    timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                  static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

BOOL CloseHandle(HANDLE h)
{
    if (!IsUsableHandle(h))
        return FALSE;
    auto* hx = static_cast<_HANDLEX*>(h);
    switch (hx->type) {
    case HANDLEX_FILE:
        DeleteCriticalSection(&hx->SyncSec);
        close(hx->fd);
        FreeHandleX(hx);
        return TRUE;
    case HANDLEX_EVENT:
        return CloseEvent(hx);
    case HANDLEX_THREAD:
        // A thread nobody waited on is detached so its stack is reclaimed.
        if (!hx->joined)
            pthread_detach(hx->thread_handle);
        FreeHandleX(hx);
        return TRUE;
    }
    return FALSE;
}
