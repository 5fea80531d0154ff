// Events with manual or automatic reset, waits on events and threads,
// thread start-up, Sleep and CloseHandle for every kind of handle.
#include "platform/winthread.h"

#include "platform/handlex.h"
#include "platform/winbase.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

// One waiting call: SetEvent wakes it through its own mutex and condition.
struct t_waiter {
    pthread_mutex_t mutex;  // guards woken; taken after the event's own mutex
    pthread_cond_t cond;    // signalled when woken is set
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

// A list that keeps its first entries in itself: a wait on a few handles, the
// common case on every command a target serves, allocates nothing.
template <class T>
class SmallList {
public:
    SmallList() = default;
    SmallList(const SmallList&) = delete;
    SmallList& operator=(const SmallList&) = delete;
    void push_back(const T& value)
    {
        if (m_size == m_capacity)
            Grow(m_capacity * 2);
        m_data[m_size++] = value;
    }
    void resize(size_t size)
    {
        if (size > m_capacity)
            Grow(size);
        for (size_t i = m_size; i < size; ++i)
            m_data[i] = T{};
        m_size = size;
    }
    void truncate(T* end) { m_size = static_cast<size_t>(end - m_data); }
    T* begin() const { return m_data; }
    T* end() const { return m_data + m_size; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](size_t i) const { return m_data[i]; }
    T& front() const { return m_data[0]; }

private:
    static constexpr size_t kInline = 8;
    void Grow(size_t capacity)
    {
        auto heap = std::make_unique<T[]>(capacity);
        for (size_t i = 0; i < m_size; ++i)
            heap[i] = m_data[i];
        m_heap = std::move(heap);
        m_data = m_heap.get();
        m_capacity = capacity;
    }
    T m_inline[kInline] = {};
    std::unique_ptr<T[]> m_heap;
    T* m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = kInline;
};

using HandleList = SmallList<_HANDLEX*>;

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
void LockAll(const HandleList& order)
{
    for (_HANDLEX* ev : order)
        pthread_mutex_lock(&ev->mutex);
}

void UnlockAll(const HandleList& order)
{
    for (_HANDLEX* ev : order)
        pthread_mutex_unlock(&ev->mutex);
}

// Index of the first signalled event, clearing it when it resets itself; -1
// when none is signalled. Later signalled events stay as they are.
int TakeSignalled(const HandleList& events)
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

// Wakes one waiting call; false when it had been woken already.
bool Wake(t_waiter* w)
{
    pthread_mutex_lock(&w->mutex);
    const bool first = !w->woken;
    w->woken = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    return first;
}

// An auto-reset event releases one waiter only: the first waiting call on it
// (other than `self`) that is not already on its way. Waking every waiter
// would have all of them race for the one signal and all but one go back to
// sleep, a context switch each. The caller holds ev->mutex.
void WakeOneWaiter(_HANDLEX* ev, const t_waiter* self)
{
    for (t_list_element* link = ev->start; link != nullptr; link = link->next) {
        if (link->waiter != self && Wake(link->waiter))
            return;
    }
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
DWORD WaitForAnyEvent(const HandleList& events, LONG timeout_ms)
{
    HandleList order;
    for (_HANDLEX* ev : events)
        order.push_back(ev);
    std::sort(order.begin(), order.end());
    order.truncate(std::unique(order.begin(), order.end()));

    t_waiter waiter;
    InitWaiter(&waiter);
    SmallList<t_list_element> links;
    links.resize(events.size());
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
    // This call may have been the one released for an auto-reset event that
    // it leaves signalled (it took another event, or timed out): that wake
    // goes on to another waiter of the event, so no signal stays unseen.
    for (_HANDLEX* ev : order) {
        if (ev->autoreset && ev->flag)
            WakeOneWaiter(ev, &waiter);
    }
    UnlockAll(order);
    DestroyWaiter(&waiter);
    return result;
}

// Joins each thread; a thread already joined by an earlier wait counts as
// ended without being joined again.
DWORD JoinThreads(const HandleList& threads)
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
void UsableHandles(DWORD count, const HANDLE* Handles, HandleList* kept)
{
    for (DWORD i = 0; Handles != nullptr && i < count; ++i) {
        if (IsUsableHandle(Handles[i]))
            kept->push_back(static_cast<_HANDLEX*>(Handles[i]));
    }
    for (_HANDLEX* h : *kept) {
        if (h->type == HANDLEX_FILE || h->type != kept->front()->type) {
            kept->resize(0);
            return;
        }
    }
}

DWORD WaitForAny(DWORD count, const HANDLE* Handles, LONG timeout_ms)
{
    HandleList handles;
    UsableHandles(count, Handles, &handles);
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
    if (ev->autoreset)
        WakeOneWaiter(ev, nullptr);
    else
        for (t_list_element* link = ev->start; link != nullptr; link = link->next)
            Wake(link->waiter);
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
