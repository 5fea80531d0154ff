// Host writes under way on a replicated unit, by exact byte range. Two
// writes of the same blocks at once can reach the local medium and the
// partner in different orders (they travel on different threads and
// partner sessions), so both are marked, and the device copies their range
// from the local image once they are done (its own catch-up, or Finish). Writes of neighbouring blocks,
// the usual case, are not marked. Kept in the header: the failover device
// is a library of its own that links no code of the target.
#pragma once

#include "platform/winbase.h"
#include "platform/wintypes.h"

#include <bitset>
#include <chrono>
#include <mutex>
#include <vector>

// A write's end for either table below: one that met an overlapping write
// runs resend first, one resend at a time, so the last to read the range is
// the last to land.
template <class Table, class Resend>
int FinishWriteUnderWay(Table& table, std::mutex& resendLock, ULONG lun, ULONGLONG offset, ULONGLONG length,
                        Resend resend)
{
    int rc = 0;
    if (table.Overlapped(lun, offset, length)) {
        std::lock_guard<std::mutex> guard(resendLock);
        rc = resend();
    }
    table.End(lun, offset, length);
    return rc;
}

class CWritesUnderWay {
public:
    // Enters a write; true when it overlaps a write still under way (both
    // are marked).
    bool Begin(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        const ULONGLONG end = offset + length;
        // Read under the lock, so that no write in the record is younger
        // than now: one entered while this thread waited would otherwise
        // look expired and be dropped, its overlap unseen.
        std::lock_guard<std::mutex> guard(m_lock);
        const Clock::time_point now = Clock::now();
        bool overlaps = false;
        for (size_t i = 0; i < m_writes.size();) {
            Write& write = m_writes[i];
            if (now - write.since >= kForget) {
                write = m_writes.back();
                m_writes.pop_back();
                continue;
            }
            if (write.lun == lun && write.begin < end && offset < write.end) write.overlapped = overlaps = true;
            ++i;
        }
        m_writes.push_back(Write{lun, offset, end, now, overlaps});
        return overlaps;
    }
    // Whether a write of the range under way met an overlapping one.
    bool Overlapped(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const Write* write = FindLocked(lun, offset, offset + length);
        return write != nullptr && write->overlapped;
    }
    // Ends a write whose own data went to the partner. One that met an
    // overlapping write first runs resend (read the range as the local
    // image now holds it, send that; 0 or an error), one resend at a time,
    // so the last to read the range is the last to land. 0 when none ran.
    template <class Resend>
    int Finish(ULONG lun, ULONGLONG offset, ULONGLONG length, Resend resend)
    {
        return FinishWriteUnderWay(*this, m_resendLock, lun, offset, length, resend);
    }
    // The write of that range is done on both sides.
    void End(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Write* write = FindLocked(lun, offset, offset + length);
        if (write == nullptr) return;
        *write = m_writes.back();
        m_writes.pop_back();
    }
    // Ends the write unless it met an overlapping one (then it stays under
    // way, for Finish); true when it ended (or was not found).
    bool EndIfAlone(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Write* write = FindLocked(lun, offset, offset + length);
        if (write == nullptr) return true;
        if (write->overlapped) return false;
        *write = m_writes.back();
        m_writes.pop_back();
        return true;
    }

private:
    // A write whose end is never reported (its local write failed, so the
    // after-write step did not run) is forgotten after this long; by a
    // clock that a change of the wall clock leaves alone.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kForget{60};

    struct Write {
        ULONG lun;
        ULONGLONG begin;
        ULONGLONG end;
        Clock::time_point since;
        bool overlapped;
    };

    Write* FindLocked(ULONG lun, ULONGLONG begin, ULONGLONG end)
    {
        for (Write& write : m_writes)
            if (write.lun == lun && write.begin == begin && write.end == end) return &write;
        return nullptr;
    }

    std::mutex m_lock;  // guards m_writes; held for a scan, nothing is taken under it
    std::vector<Write> m_writes;
    // One resend at a time, held over the range's copy and whatever locks
    // the copy takes; never taken under m_lock.
    std::mutex m_resendLock;
};

// The same, spread over stripes by 1 MiB region, so that writes of
// different regions neither wait for one lock nor scan each other's
// records: writes that overlap share a region and so a stripe. A write is
// entered once in every stripe its range touches. Regions are spread over
// the stripes by a hash: sessions that write disk parts of equal size move
// through regions the same distance apart, which a plain remainder could
// put on one stripe all at once.
class CStripedWritesUnderWay {
public:
    bool Begin(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        bool overlaps = false;
        ForStripes(offset, length, [&](CWritesUnderWay& stripe) { overlaps = stripe.Begin(lun, offset, length) || overlaps; });
        return overlaps;
    }
    bool Overlapped(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        bool overlapped = false;
        ForStripes(offset, length, [&](CWritesUnderWay& stripe) { overlapped = overlapped || stripe.Overlapped(lun, offset, length); });
        return overlapped;
    }
    template <class Resend>
    int Finish(ULONG lun, ULONGLONG offset, ULONGLONG length, Resend resend)
    {
        return FinishWriteUnderWay(*this, m_resendLock, lun, offset, length, resend);
    }
    void End(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        ForStripes(offset, length, [&](CWritesUnderWay& stripe) { stripe.End(lun, offset, length); });
    }
    bool EndIfAlone(ULONG lun, ULONGLONG offset, ULONGLONG length)
    {
        if (FirstRegion(offset) == LastRegion(offset, length))
            return m_stripes[StripeOf(FirstRegion(offset))].table.EndIfAlone(lun, offset, length);
        if (Overlapped(lun, offset, length)) return false;
        End(lun, offset, length);
        return true;
    }

private:
    static constexpr int kRegionShift = 20;
    static constexpr size_t kStripes = 64;
    static_assert(kStripes == 64, "a stripe is the hash's top six bits");

    static ULONGLONG FirstRegion(ULONGLONG offset) { return offset >> kRegionShift; }
    static ULONGLONG LastRegion(ULONGLONG offset, ULONGLONG length)
    {
        return length == 0 ? FirstRegion(offset) : (offset + length - 1) >> kRegionShift;
    }
    static size_t StripeOf(ULONGLONG region) { return static_cast<size_t>((region * 0x9E3779B97F4A7C15ull) >> 58); }
    template <class Each>
    void ForStripes(ULONGLONG offset, ULONGLONG length, Each each)
    {
        const ULONGLONG first = FirstRegion(offset);
        const ULONGLONG last = LastRegion(offset, length);
        // A range of more regions than there are stripes touches every stripe.
        if (last - first >= kStripes) {
            for (Stripe& stripe : m_stripes) each(stripe.table);
            return;
        }
        std::bitset<kStripes> taken;
        for (ULONGLONG region = first; region <= last; ++region) {
            const size_t stripe = StripeOf(region);
            if (taken.test(stripe)) continue;
            taken.set(stripe);
            each(m_stripes[stripe].table);
        }
    }

    // A cache line (or more) each, so that threads writing in neighbouring
    // regions do not pass one line between them.
    struct alignas(64) Stripe {
        CWritesUnderWay table;
    };
    Stripe m_stripes[kStripes];
    // One resend at a time over all stripes, held over the range's copy and
    // whatever locks the copy takes; never taken under a stripe's lock.
    std::mutex m_resendLock;
};
