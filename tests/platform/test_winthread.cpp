// Events, waits, threads and CloseHandle.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// True once some call waits on the event (it is linked into its list).
bool HasWaiter(HANDLE ev)
{
    // Waiters link and unlink themselves from other threads, so the list head is read under the
    // event's own mutex. The answer may be out of date once the mutex is released, which is why
    // callers either poll it or ask after the waiting call has returned.
    auto* hx = static_cast<_HANDLEX*>(ev);
    pthread_mutex_lock(&hx->mutex);
    bool waiting = hx->start != nullptr;
    pthread_mutex_unlock(&hx->mutex);
    return waiting;
}

// Bounded poll (about 10 s) until the condition holds.
template <typename F>
bool Eventually(F condition)
{
    // The condition is tested before the first sleep, so one that already holds returns at once.
    // One that never holds ends in false, which lets the caller fail instead of hanging.
    for (int i = 0; i < 10000; ++i) {
        if (condition())
            return true;
        Sleep(1);
    }
    return false;
}

// Thread entry point; p must be a std::atomic<int> that outlives the thread's store.
DWORD StoreOne(LPVOID p)
{
    static_cast<std::atomic<int>*>(p)->store(1);
    return 0;
}

// The target is a plain uint64_t, not an atomic, so the creator may read it only after a wait has
// joined the thread.
DWORD RecordThreadId(LPVOID p)
{
    *static_cast<uint64_t*>(p) = GetCurrentThreadId();
    return 0;
}

// Owns one unnamed, initially unset event per list entry: TRUE makes it manual-reset, FALSE
// auto-reset. CloseHandle refuses an event that still has a waiter, so threads waiting on these
// must be joined before the object goes out of scope.
struct Events {
    explicit Events(std::initializer_list<BOOL> manualReset)
    {
        for (BOOL manual : manualReset)
            handles.push_back(CreateEvent(nullptr, manual, FALSE, nullptr));
    }
    ~Events()
    {
        for (HANDLE h : handles)
            CloseHandle(h);
    }
    HANDLE operator[](size_t i) const { return handles[i]; }
    std::vector<HANDLE> handles;
};

}  // namespace

TEST(Event, ZeroTimeoutReportsStateAtOnce)
{
    Events ev{FALSE, TRUE};
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(ev[0]));
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);  // auto-reset cleared it

    // Manual reset: stays signalled until ResetEvent.
    EXPECT_TRUE(SetEvent(ev[1]));
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_OBJECT_0);
    // The event is still set here, so even an infinite timeout (-1) returns at once.
    EXPECT_EQ(WaitForSingleObjectEx(ev[1], -1, TRUE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(ev[1]));
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_TIMEOUT);

    // The third argument creates the event already set, so the first wait succeeds with no
    // SetEvent.
    HANDLE initiallySet = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(Event, FiniteTimeoutElapses)
{
    Events ev{FALSE};
    EXPECT_EQ(WaitForSingleObject(ev[0], 30), WAIT_TIMEOUT);
    // A wait that times out has to take itself off the event's list; an entry left behind would
    // look like a live waiter.
    EXPECT_FALSE(HasWaiter(ev[0]));
}

TEST(Event, InfiniteWaitReturnsWhenSet)
{
    Events ev{FALSE};
    std::thread setter([&] {
        // Setting only after the main thread is linked makes this a wake-up of a blocked wait
        // rather than a wait on an event already set. If the poll gives up, the set still happens
        // and the main thread is released.
        Eventually([&] { return HasWaiter(ev[0]); });
        SetEvent(ev[0]);
    });
    EXPECT_EQ(WaitForSingleObject(ev[0], -1), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
}

TEST(Event, NamesDoNotShareEvents)
{
    // Win32 would hand back the same event for a name in use; here each call yields a separate
    // one, so setting a must leave b unset.
    HANDLE a = CreateEvent(nullptr, TRUE, FALSE, "same");
    HANDLE b = CreateEvent(nullptr, TRUE, FALSE, "same");
    EXPECT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
}

// One set of an auto-reset event releases exactly one of two waiters; the
// other keeps waiting for the next set instead of giving up.
TEST(Event, AutoResetReleasesOneWaiterPerSet)
{
    Events ev{FALSE};
    std::atomic<int> returned{0};
    // 999 marks a result that was never written. Each thread writes only its own slot, and the
    // slots are read after the joins.
    std::vector<DWORD> results(2, 999);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            results[i] = WaitForSingleObject(ev[0], -1);
            returned.fetch_add(1);
        });
    }
    auto* hx = static_cast<_HANDLEX*>(ev[0]);
    // Differing first and last entries mean at least two waits are linked, so both threads are
    // blocked before the first set.
    ASSERT_TRUE(Eventually([&] {
        pthread_mutex_lock(&hx->mutex);
        bool both = hx->start != nullptr && hx->start != hx->end;
        pthread_mutex_unlock(&hx->mutex);
        return both;
    }));
    SetEvent(ev[0]);
    ASSERT_TRUE(Eventually([&] { return returned.load() >= 1; }));
    // Gives a second waiter, if wrongly released, time to return and be counted.
    Sleep(50);
    EXPECT_EQ(returned.load(), 1);
    EXPECT_TRUE(HasWaiter(ev[0]));  // the other one is still waiting
    SetEvent(ev[0]);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(results[0], WAIT_OBJECT_0);
    EXPECT_EQ(results[1], WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
}

TEST(Event, LosingWaiterTimesOutAtItsDeadline)
{
    Events ev{FALSE};
    DWORD forever = 999, limited = 999;
    std::thread a([&] { forever = WaitForSingleObject(ev[0], -1); });
    ASSERT_TRUE(Eventually([&] { return HasWaiter(ev[0]); }));
    std::thread b([&] { limited = WaitForSingleObject(ev[0], 300); });
    // Both waits compete for a single set, and which one takes it is not fixed, so the branches
    // below accept either outcome.
    Sleep(20);
    SetEvent(ev[0]);
    // b is joined first because its 300 ms limit ends it in any case; a could wait forever if b
    // took the set.
    b.join();
    if (limited == WAIT_OBJECT_0) {
        SetEvent(ev[0]);  // b won the set: release a
        a.join();
        EXPECT_EQ(forever, WAIT_OBJECT_0);
    } else {
        a.join();
        EXPECT_EQ(limited, WAIT_TIMEOUT);
        EXPECT_EQ(forever, WAIT_OBJECT_0);
    }
}

TEST(Wait, MultipleEventsIndexAndReset)
{
    Events ev{FALSE, FALSE};
    // NULL and -1 entries are dropped; indices count the remaining handles.
    HANDLE withGaps[] = {nullptr, ev[0], INVALID_HANDLE_VALUE, ev[1]};
    // ev[1] sits at position 3 of the array, but with the two gaps dropped it is the second handle
    // left, so the result is 1.
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(4, withGaps, FALSE, 0), 1u);
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForMultipleObjects(4, withGaps, FALSE, 0), 0u);

    // Both set: the lowest index wins and the other stays set.
    SetEvent(ev[0]);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, ev.handles.data(), FALSE, 0), 0u);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_OBJECT_0);

    // With every entry dropped nothing is left to wait on, which fails just like a count of zero.
    HANDLE none[] = {nullptr, INVALID_HANDLE_VALUE};
    EXPECT_EQ(WaitForMultipleObjects(2, none, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
}

TEST(Wait, SecondEventWakesAMultiWait)
{
    Events ev{FALSE, TRUE};
    DWORD result = 999;
    std::thread waiter([&] { result = WaitForMultipleObjects(2, ev.handles.data(), FALSE, -1); });
    ASSERT_TRUE(Eventually([&] { return HasWaiter(ev[0]) && HasWaiter(ev[1]); }));
    SetEvent(ev[1]);
    waiter.join();
    EXPECT_EQ(result, 1u);
    // The wait was linked into both lists, so being woken through ev[1] must also unlink it from
    // ev[0], which was never set.
    EXPECT_FALSE(HasWaiter(ev[0]));
    EXPECT_FALSE(HasWaiter(ev[1]));
}

TEST(Wait, WaitAllCombinesResults)
{
    // Manual-reset events keep their state, so ev[0] still counts in the second wait after the
    // first one timed out.
    Events ev{TRUE, TRUE};
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, ev.handles.data(), TRUE, 10), WAIT_TIMEOUT);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, ev.handles.data(), TRUE, 10), WAIT_OBJECT_0);
    // Waiting for all does not drop a null entry as waiting for any does: it fails. An empty list,
    // by contrast, succeeds here and fails there.
    HANDLE withNull[] = {ev[0], nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, withNull, TRUE, 10), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, TRUE, 10), WAIT_OBJECT_0);
}

TEST(Wait, FileHandlesAndMixturesFail)
{
    HANDLE file = CreateHandle(-1);
    Events ev{TRUE};
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    // ev[0] is already set, so a wait that looked only at the event would succeed; the file handle
    // has to fail the whole call.
    HANDLE mixed[] = {ev[0], file};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    CloseHandle(file);
}

// Two waits listing the same events in opposite orders, with setters, must
// never block each other.
TEST(Wait, OppositeOrdersDoNotDeadlock)
{
    Events ev{FALSE, FALSE};
    HANDLE ab[] = {ev[0], ev[1]};
    HANDLE ba[] = {ev[1], ev[0]};
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    auto waitLoop = [&](HANDLE* order) {
        // The results are ignored, since either loop may take a signal or time out. The 1 ms limit
        // keeps every round short, and a deadlock would show as a join that never returns.
        for (int i = 0; i < kRounds; ++i)
            WaitForMultipleObjects(2, order, FALSE, 1);
    };
    std::thread setter([&] {
        while (!stop.load()) {
            SetEvent(ev[0]);
            SetEvent(ev[1]);
            std::this_thread::yield();
        }
    });
    std::thread w1(waitLoop, ab), w2(waitLoop, ba);
    w1.join();
    w2.join();
    // Stopped only after both loops end, so the setter competes for the event locks throughout.
    stop = true;
    setter.join();
}

TEST(Thread, WaitJoinsOnceAndReportsId)
{
    std::atomic<int> ran{0};
    uint64_t id = 0, seen = 0;
    HANDLE t1 = CreateThread(nullptr, 0, StoreOne, &ran, 0, nullptr);
    HANDLE t2 = CreateThread(nullptr, 0, RecordThreadId, &seen, 0, &id);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    HANDLE both[] = {t1, t2};
    // Waiting on thread handles joins them, which is what makes the plain variable seen readable
    // below.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, -1), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(seen, id);
    EXPECT_NE(id, GetCurrentThreadId());
    // A second wait does not join again.
    EXPECT_EQ(WaitForSingleObject(t1, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(static_cast<_HANDLEX*>(t1)->joined);
    EXPECT_TRUE(CloseHandle(t1));
    EXPECT_TRUE(CloseHandle(t2));
}

TEST(Thread, ClosedWithoutWaitStillRuns)
{
    std::atomic<int> ran{0};
    HANDLE t = CreateThread(nullptr, 0, StoreOne, &ran, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(CloseHandle(t));  // detached, not leaked
    // The thread can no longer be joined, so this poll also keeps ran alive until the store has
    // happened.
    EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
    EXPECT_FALSE(TerminateThread(nullptr, 0));
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(CloseHandleTest, RefusesInvalidAndWaitedEvents)
{
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));

    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD result = 999;
    std::thread waiter([&] { result = WaitForSingleObject(ev, -1); });
    ASSERT_TRUE(Eventually([&] { return HasWaiter(ev); }));
    // The refusal must leave the event intact, because the waiter can only be released through
    // this same handle.
    EXPECT_FALSE(CloseHandle(ev));
    SetEvent(ev);  // still usable
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(ev));
}

TEST(SleepTest, ZeroReturns)
{
    Sleep(0);
    Sleep(1);
    ExitThread(0);  // does nothing and returns
    SUCCEED();
}
