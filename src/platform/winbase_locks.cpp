// Recursive critical sections, 32-bit interlocked counters and the thread's
// last error.
#include "platform/winbase.h"

#include <cerrno>

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace {

// Tries before a contended section puts the thread to sleep.
constexpr int kSpinTries = 64;

}  // namespace

void EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    // Most sections guard a few instructions (a pool's free list, a queue):
    // the holder is out again within a microsecond, far sooner than a
    // sleeping waiter could be woken.
    for (int i = 0; i < kSpinTries; ++i) {
        if (pthread_mutex_trylock(cs) == 0)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pthread_mutex_lock(cs);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    return pthread_mutex_trylock(cs) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_unlock(cs);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_destroy(cs);
}

// Callers count references with these: Increment answers the value before
// the addition, Decrement the value after the subtraction.
LONG InterlockedIncrement(volatile LONG* Addend)
{
    return __atomic_fetch_add(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

int GetLastError()
{
    return -errno;
}

int WSAGetLastError()
{
    return -errno;
}
