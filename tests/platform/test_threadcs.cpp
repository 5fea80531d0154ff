// Reader/writer lock with per-thread registration: who excludes whom,
// recursion, registration rules, and the end of a registered thread.
#include "platform/threadcs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Runs fn on its own thread and ends the process if it does not return: a
// deadlock must fail the run, not hang it.
void RunBounded(const char* what, std::function<void()> fn)
{
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not return\n", what);
        std::_Exit(1);
    }
    t.join();
}

// Lets the other threads run a little; the checks that follow hold at any
// moment, so the pause only gives a wrong lock the chance to show itself.
void LetOthersRun()
{
    for (int i = 0; i < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DWORD RegisteredCount(CThreadCriticalSection& lock)
{
    DWORD count = 0;
    lock.GetAllThreadCriticalSection(nullptr, &count);
    return count;
}

TEST(ThreadCriticalSection, UnregisteredThreadTakesNoLockAndDelaysNoWriter)
{
    CThreadCriticalSection lock;
    EXPECT_EQ(lock.GetThreadCriticalSection(), nullptr);
    lock.ThreadLockReader();
    RunBounded("LockWriter", [&] {
        lock.LockWriter();
        lock.UnlockWriter();
    });
    lock.ThreadUnlockReader();
    lock.LockReader();  // brackets with no effect
    lock.UnlockReader();
    EXPECT_EQ(RegisteredCount(lock), 0u);
}

TEST(ThreadCriticalSection, ReaderSectionsNestAndDelayTheWriter)
{
    CThreadCriticalSection lock;
    std::latch readerInside(1), writerStarting(1);
    std::atomic<bool> writerIn{false};
    std::atomic<bool> writerSeenEarly{false};

    std::thread reader([&] {
        lock.RegisterThread();
        lock.ThreadLockReader();
        lock.ThreadLockReader();  // nested in the same thread
        lock.ThreadUnlockReader();
        readerInside.count_down();
        writerStarting.wait();
        LetOthersRun();
        writerSeenEarly = writerIn.load();
        lock.ThreadUnlockReader();
    });
    std::thread writer([&] {
        readerInside.wait();
        writerStarting.count_down();
        lock.LockWriter();
        writerIn = true;
        lock.UnlockWriter();
    });
    reader.join();
    writer.join();
    EXPECT_FALSE(writerSeenEarly.load());
    EXPECT_TRUE(writerIn.load());
}

TEST(ThreadCriticalSection, WriterShutsOutRegisteredReaderUntilUnlock)
{
    CThreadCriticalSection lock;
    std::latch registered(1), writerHolds(1);
    std::atomic<bool> writerReleased{false};
    std::atomic<bool> readerEnteredEarly{false};

    std::thread reader([&] {
        lock.RegisterThread();
        registered.count_down();
        writerHolds.wait();
        lock.ThreadLockReader();
        readerEnteredEarly = !writerReleased.load();
        lock.ThreadUnlockReader();
    });
    registered.wait();
    lock.LockWriter();
    writerHolds.count_down();
    LetOthersRun();
    writerReleased = true;
    lock.UnlockWriter();
    reader.join();
    EXPECT_FALSE(readerEnteredEarly.load());
}

// Readers check a pair that writers change together; TSan reports any
// access the lock failed to order, and the counters catch overlap.
TEST(ThreadCriticalSection, WritersExcludeReadersAndEachOther)
{
    constexpr int kReaders = 4, kWriters = 3, kRounds = 2000;
    CThreadCriticalSection lock;
    long first = 0, second = 0;  // guarded by the lock under test
    std::atomic<int> readersIn{0}, writersIn{0}, faults{0};
    std::latch allRegistered(kReaders);

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            lock.RegisterThread();
            allRegistered.count_down();
            for (int i = 0; i < kRounds; ++i) {
                lock.ThreadLockReader();
                readersIn++;
                if (writersIn.load() != 0 || first != second)
                    faults++;
                readersIn--;
                lock.ThreadUnlockReader();
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            allRegistered.wait();
            for (int i = 0; i < kRounds / 4; ++i) {
                lock.LockWriter();
                if (writersIn++ != 0 || readersIn.load() != 0)
                    faults++;
                ++first;
                ++second;
                writersIn--;
                lock.UnlockWriter();
            }
        });
    }
    RunBounded("reader/writer threads", [&] {
        for (auto& t : threads)
            t.join();
    });
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(first, kWriters * (kRounds / 4));
}

TEST(ThreadCriticalSection, RegisteredWriterAndNestedWriterDoNotSelfDeadlock)
{
    CThreadCriticalSection lock;
    RunBounded("registered writer", [&] {
        lock.RegisterThread();
        lock.ThreadLockReader();
        lock.LockWriter();  // its own mutex again, recursively
        lock.LockWriter();  // nested writer
        lock.UnlockWriter();
        lock.UnlockWriter();
        lock.UnlockWriter();  // unpaired: nothing to release
        lock.ThreadUnlockReader();
    });
}

TEST(ThreadCriticalSection, RegistrationIsOncePerThreadAndInOrder)
{
    CThreadCriticalSection lock;
    constexpr int kThreads = 3;
    LPCRITICAL_SECTION own[kThreads] = {};
    std::latch done(kThreads + 1), finish(1);
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            lock.RegisterThread();
            lock.RegisterThread();  // ignored
            own[i] = lock.GetThreadCriticalSection();
            registered++;
            done.count_down();
            finish.wait();
        });
        // Register one at a time so the order is known.
        while (registered.load() != i + 1)
            std::this_thread::yield();
    }
    done.count_down();
    done.wait();

    LPCRITICAL_SECTION got[kThreads] = {};
    DWORD count = 2;
    EXPECT_FALSE(lock.GetAllThreadCriticalSection(got, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(got[0], own[0]);
    EXPECT_EQ(got[1], own[1]);
    EXPECT_EQ(got[2], nullptr);  // beyond the capacity given

    count = kThreads;
    EXPECT_TRUE(lock.GetAllThreadCriticalSection(got, &count));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(own[i], nullptr);
        EXPECT_EQ(got[i], own[i]);
    }
    finish.count_down();
    for (auto& t : threads)
        t.join();
}

TEST(ThreadCriticalSection, EndedThreadsLeaveNoRegistration)
{
    CThreadCriticalSection lock;
    for (int i = 0; i < 8; ++i) {
        std::thread([&] {
            lock.RegisterThread();
            lock.ThreadLockReader();
            lock.ThreadUnlockReader();
        }).join();
    }
    EXPECT_EQ(RegisteredCount(lock), 0u);
    RunBounded("LockWriter after thread ends", [&] {
        lock.LockWriter();
        lock.UnlockWriter();
    });
}

// A writer may wait for a registered thread to end while it holds that
// thread's mutex (a server stop does); the end neither blocks nor frees the
// mutex the writer still has to release.
TEST(ThreadCriticalSection, ThreadEndingUnderAWriterDoesNotBlock)
{
    CThreadCriticalSection lock;
    std::latch registered(1), writerHolds(1);
    std::thread reader([&] {
        lock.RegisterThread();
        registered.count_down();
        writerHolds.wait();
    });
    registered.wait();
    lock.LockWriter();
    writerHolds.count_down();
    RunBounded("join of the ending reader", [&] { reader.join(); });
    EXPECT_EQ(RegisteredCount(lock), 0u);
    lock.UnlockWriter();
    RunBounded("next writer", [&] {
        lock.LockWriter();
        lock.UnlockWriter();
    });
}

TEST(ThreadCriticalSection, ThreadRegisteringUnderAWriterIsNotShutOut)
{
    CThreadCriticalSection lock;
    lock.LockWriter();
    RunBounded("late reader", [&] {
        lock.RegisterThread();
        lock.ThreadLockReader();
        lock.ThreadUnlockReader();
    });
    lock.UnlockWriter();
    EXPECT_EQ(RegisteredCount(lock), 0u);
}

// Threads still registered when the lock goes away: it frees their records,
// and their later end must not touch it.
TEST(ThreadCriticalSection, LockDestroyedBeforeRegisteredThreadsEnd)
{
    std::latch registered(2), lockGone(1);
    std::vector<std::thread> threads;
    {
        CThreadCriticalSection lock;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                lock.RegisterThread();
                registered.count_down();
                lockGone.wait();
            });
        }
        registered.wait();
    }
    lockGone.count_down();
    for (auto& t : threads)
        t.join();
}

}  // namespace
