// The lock-guarded 64-bit counter.
#include "common/atom.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(CAtom, AddAnswersNewValueAcrossFullRange)
{
    struct Case { uint64_t start; int64_t add; uint64_t expect; } cases[] = {
        {0, 5, 5},
        {10, -4, 6},
        {0xFFFFFFFFull, 1, 0x100000000ull},  // carries into the high word
        {0, -1, UINT64_MAX},                 // wraps as unsigned
        {UINT64_MAX, 1, 0},
        {7, 0, 7},
    };
    CAtom atom;
    for (const auto& c : cases) {
        uint64_t value = c.start;
        EXPECT_EQ(atom.InterlockedAdd64(&value, c.add), c.expect);
        EXPECT_EQ(value, c.expect);
        EXPECT_EQ(atom.InterlockedAccess64(&value), c.expect);
    }
}

// The lock is recursive: a holder may still use the counter calls.
TEST(CAtom, HolderOfLockCanStillCount)
{
    CAtom atom;
    uint64_t value = 1;
    atom.Lock();
    EXPECT_EQ(atom.InterlockedAdd64(&value, 1), 2u);
    atom.Release();
    EXPECT_EQ(atom.InterlockedAccess64(&value), 2u);
}

TEST(CAtom, ConcurrentAddsAreNotLost)
{
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    constexpr uint64_t kStep = 0x100000001ull;  // touches both 32-bit halves
    CAtom atom;
    uint64_t value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                atom.InterlockedAdd64(&value, (int64_t)kStep);
                // Every value ever seen is a whole number of steps.
                uint64_t seen = atom.InterlockedAccess64(&value);
                ASSERT_EQ(seen % kStep, 0u);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(atom.InterlockedAccess64(&value), kStep * kThreads * kAdds);
}

}  // namespace
