// Chunk locks between host writes and full copies.
#include "replication/range_guard.h"

// Turns byte ranges into marked stripes, takes the marked ones in rising index order and gives
// them back in falling order when the Range dies. Mark only fills m_held; Lock or the timed
// constructor then acquires, so a stripe touched by several spans is still taken once. Each Stripe
// counts its holders under its own mutex, which is held only while the counts change and not for
// the life of the Range.
CRangeGuard::Range::Range(CRangeGuard& guard, ULONGLONG offset, ULONGLONG length, bool exclusive)
    : m_guard(guard), m_exclusive(exclusive)
{
    Mark(offset, length);
    Lock();
}

CRangeGuard::Range::Range(CRangeGuard& guard, const Span* spans, size_t count) : m_guard(guard), m_exclusive(false)
{
    for (size_t i = 0; i < count; ++i) Mark(spans[i].offset, spans[i].length);
    Lock();
}

CRangeGuard::Range::Range(CRangeGuard& guard, ULONGLONG offset, ULONGLONG length, std::chrono::milliseconds wait)
    : m_guard(guard), m_exclusive(false)
{
    Mark(offset, length);
    // One deadline serves all the stripes, so the wait bounds the whole range and not each lock in
    // turn.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (size_t i = 0; i < kStripes; ++i) {
        if (!m_held[i] || m_guard.m_locks[i].TakeShared(deadline)) continue;
        // What was taken goes back; nothing stays held.
        for (size_t j = i; j-- > 0;)
            if (m_held[j]) m_guard.m_locks[j].Give(false);
        // With no mark left the destructor gives nothing back; otherwise the stripes released
        // above would be counted down twice.
        m_held.fill(false);
        m_locked = false;
        return;
    }
}

void CRangeGuard::Range::Mark(ULONGLONG offset, ULONGLONG length)
{
    // Without this, a zero length at offset 0 would wrap the end computed below to the highest
    // chunk.
    if (length == 0) return;
    const ULONGLONG first = offset / kChunkBytes;
    // The last byte decides, not the one after it: offset 262143 with length 2 ends at byte
    // 262144, so chunks 0 and 1 are marked.
    const ULONGLONG last = (offset + length - 1) / kChunkBytes;
    // A long range may touch a lock twice; each is held once.
    for (ULONGLONG chunk = first; chunk <= last && chunk - first < kStripes; ++chunk)
        m_held[static_cast<size_t>(chunk % kStripes)] = true;
}

void CRangeGuard::Range::Lock()
{
    for (size_t i = 0; i < kStripes; ++i) {
        if (!m_held[i]) continue;
        m_guard.m_locks[i].Take(m_exclusive);
    }
}

CRangeGuard::Range::~Range()
{
    for (size_t i = kStripes; i-- > 0;) {
        if (!m_held[i]) continue;
        m_guard.m_locks[i].Give(m_exclusive);
    }
}

void CRangeGuard::Stripe::Take(bool exclusive)
{
    std::unique_lock<std::mutex> hold(lock);
    ++waiting;
    if (exclusive)
        freed.wait(hold, [&] { return !alone && shared == 0; });
    else
        freed.wait(hold, [&] { return !alone; });
    --waiting;
    if (exclusive)
        alone = true;
    else
        ++shared;
}

bool CRangeGuard::Stripe::TakeShared(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> hold(lock);
    ++waiting;
    const bool free = freed.wait_until(hold, deadline, [&] { return !alone; });
    --waiting;
    if (free) ++shared;
    return free;
}

void CRangeGuard::Stripe::Give(bool exclusive)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (exclusive)
            alone = false;
        else
            --shared;
        // Shared waiters wait only for alone to clear, so a shared release matters to an exclusive
        // waiter alone, and only when it was the last one.
        wake = waiting != 0 && shared == 0;
    }
    if (wake) freed.notify_all();
}
