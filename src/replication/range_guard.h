// Orders host writes against a full copy per 256 KiB chunk: a write holds
// the chunks of its range shared while it reaches the partner, a copy holds
// the chunks of its piece alone from its local read to its partner write,
// so a copied piece never carries data older than a write that already went
// to the partner. Chunks map onto a fixed set of locks, taken in index
// order, so no two holders wait on each other. A range may be released on
// another thread than the one that took it (a host write's partner answer
// ends on the partner's receive thread).
#pragma once

#include "platform/wintypes.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class CRangeGuard {
public:
    static constexpr ULONGLONG kChunkBytes = 256 * 1024;
    static constexpr size_t kStripes = 64;

    // Holds every lock a range touches, shared (exclusive false) or alone,
    // for its life.
    class Range {
    public:
        Range(CRangeGuard& guard, ULONGLONG offset, ULONGLONG length, bool exclusive);
        // Several ranges held shared together; their locks are taken in the
        // same fixed order as any single range's.
        struct Span {
            ULONGLONG offset;
            ULONGLONG length;
        };
        Range(CRangeGuard& guard, const Span* spans, size_t count);
        // Held shared if every lock comes within the wait, else nothing is
        // held (Held false): a host write does not wait out a copy whose
        // partner stopped answering.
        Range(CRangeGuard& guard, ULONGLONG offset, ULONGLONG length, std::chrono::milliseconds wait);
        bool Held() const { return m_locked; }
        ~Range();
        Range(const Range&) = delete;
        Range& operator=(const Range&) = delete;

    private:
        void Mark(ULONGLONG offset, ULONGLONG length);
        void Lock();

        CRangeGuard& m_guard;
        bool m_exclusive;
        bool m_locked = true;
        std::array<bool, kStripes> m_held{};
    };

private:
    // A shared lock with no owning thread: holders are only counted. New
    // shared holders do not wait for a waiting exclusive one, as a host
    // write's own resend takes its range again while it holds it.
    struct Stripe {
        std::mutex lock;               // guards the counts below; nothing is taken under it
        std::condition_variable freed; // a holder let go
        int shared = 0;
        bool alone = false;
        int waiting = 0;  // threads waiting in freed
        void Take(bool exclusive);
        // Shared, waiting at most until the deadline: false when not taken.
        bool TakeShared(std::chrono::steady_clock::time_point deadline);
        void Give(bool exclusive);
    };
    std::array<Stripe, kStripes> m_locks;
};
