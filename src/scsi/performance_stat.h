// Byte counters of a logical unit turned into transfer rates: since the unit
// was created and over a short recent window, plus average latencies.
#pragma once

#include "platform/wintypes.h"

#include <atomic>

class CPerformanceStat {
public:
    typedef DWORD (*Clock)();
    // The clock counts milliseconds (a coarse monotonic one) unless a test
    // gives its own.
    explicit CPerformanceStat(ULONG windowSeconds, Clock clock = nullptr);
    CPerformanceStat(const CPerformanceStat&) = delete;
    CPerformanceStat& operator=(const CPerformanceStat&) = delete;
    ~CPerformanceStat();

    void TestReadBegin(ULONG bytes);
    void TestWriteBegin(ULONG bytes);
    void TestReadEnd(ULONG bytes);
    void TestWriteEnd(ULONG bytes);
    // Rescales the recent counters to bytes per second over the last second.
    void AutoReset();
    // The same rescale applied to the totals.
    void Reset();
    // Recent and total rates in bytes per second, then the average latencies
    // in milliseconds.
    void GetPerformance(ULONG* recentRead, ULONG* recentWrite, ULONG* totalRead,
                        ULONG* totalWrite, ULONG* readLatency, ULONG* writeLatency);

private:
    DWORD Now() const { return m_clock(); }
    void RescaleRecent(DWORD now);
    void DropIfQuiet(std::atomic<ULONGLONG>* counter, DWORD lastStart, DWORD now) const;

    // Every command of the unit counts itself here, from any thread: the
    // counters are atomic, and the lock only orders the rescales and reads.
    std::atomic<ULONGLONG> m_totalRead{0};
    std::atomic<ULONGLONG> m_recentRead{0};
    std::atomic<ULONGLONG> m_totalWritten{0};
    std::atomic<ULONGLONG> m_recentWritten{0};
    Clock m_clock;
    DWORD m_totalStart;
    DWORD m_windowStart;
    DWORD m_windowMs;
    std::atomic<DWORD> m_lastReadStart{0};
    std::atomic<DWORD> m_lastWriteStart{0};
    std::atomic<ULONG> m_readLatency{0};
    std::atomic<ULONG> m_writeLatency{0};
    mutable CRITICAL_SECTION m_lock;  // guards the windows' starts and their rescaling; nothing under it
};
