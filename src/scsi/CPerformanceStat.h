// Byte counters of a logical unit turned into transfer rates: since the unit
// was created and over a short recent window, plus average latencies.
#pragma once

#include "platform/wintypes.h"

class CPerformanceStat {
public:
    typedef DWORD (*Clock)();
    // The clock is GetTickCount unless a test gives its own.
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

    ULONGLONG m_totalRead = 0;
    ULONGLONG m_recentRead = 0;
    ULONGLONG m_totalWritten = 0;
    ULONGLONG m_recentWritten = 0;
    Clock m_clock;
    DWORD m_totalStart;
    DWORD m_windowStart;
    DWORD m_windowMs;
    DWORD m_lastReadStart = 0;
    DWORD m_lastWriteStart = 0;
    ULONG m_readLatency = 0;
    ULONG m_writeLatency = 0;
    mutable CRITICAL_SECTION m_lock;
};
