#include "scsi/performance_stat.h"

#include "platform/winbase.h"

#include <ctime>

namespace {

ULONG Rate(ULONGLONG bytes, DWORD elapsedMs)
{
    return elapsedMs == 0 ? 0 : static_cast<ULONG>(bytes * 1000 / elapsedMs);
}

constexpr auto kRelaxed = std::memory_order_relaxed;

// Scales a counter to a rate over `elapsed` ms, keeping what other threads
// add meanwhile.
void ScaleCounter(std::atomic<ULONGLONG>* counter, DWORD elapsed)
{
    const ULONGLONG bytes = counter->exchange(0);
    counter->fetch_add(bytes * 1000 / elapsed);
}

// The average of the last latency and the new one.
void AverageLatency(std::atomic<ULONG>* latency, DWORD sample)
{
    latency->store((latency->load(kRelaxed) + sample) / 2, kRelaxed);
}

// Milliseconds, read twice by every command: the kernel's coarse clock is
// served without reading the hardware clock, and rates and latencies in
// milliseconds need no finer grain.
DWORD CoarseTickCount()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return GetTickCount();
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

}  // namespace

CPerformanceStat::CPerformanceStat(ULONG windowSeconds, Clock clock)
    : m_clock(clock != nullptr ? clock : &CoarseTickCount), m_windowMs(windowSeconds * 1000)
{
    InitializeCriticalSection(&m_lock);
    m_totalStart = Now();
    m_windowStart = m_totalStart;
}

CPerformanceStat::~CPerformanceStat()
{
    DeleteCriticalSection(&m_lock);
}

void CPerformanceStat::TestReadBegin(ULONG bytes)
{
    m_totalRead.fetch_add(bytes, kRelaxed);
    m_recentRead.fetch_add(bytes, kRelaxed);
    m_lastReadStart.store(Now(), kRelaxed);
}

void CPerformanceStat::TestWriteBegin(ULONG bytes)
{
    m_totalWritten.fetch_add(bytes, kRelaxed);
    m_recentWritten.fetch_add(bytes, kRelaxed);
    m_lastWriteStart.store(Now(), kRelaxed);
}

void CPerformanceStat::TestReadEnd(ULONG bytes)
{
    AverageLatency(&m_readLatency, Now() - m_lastReadStart.load(kRelaxed));
}

void CPerformanceStat::TestWriteEnd(ULONG bytes)
{
    AverageLatency(&m_writeLatency, Now() - m_lastWriteStart.load(kRelaxed));
}

void CPerformanceStat::RescaleRecent(DWORD now)
{
    if (now <= m_windowMs || now == m_windowStart)
        return;
    DWORD elapsed = now - m_windowStart;
    // Bytes of a direction that saw no command within the window are not
    // of now: spread over the time since the last look they would show an
    // idle unit as busy.
    DropIfQuiet(&m_recentRead, m_lastReadStart.load(kRelaxed), now);
    DropIfQuiet(&m_recentWritten, m_lastWriteStart.load(kRelaxed), now);
    ScaleCounter(&m_recentRead, elapsed);
    ScaleCounter(&m_recentWritten, elapsed);
    m_windowStart = now - 1000;
}

void CPerformanceStat::DropIfQuiet(std::atomic<ULONGLONG>* counter, DWORD lastStart, DWORD now) const
{
    if (static_cast<int32_t>(now - lastStart) > static_cast<int32_t>(m_windowMs))
        counter->store(0, kRelaxed);
}

void CPerformanceStat::AutoReset()
{
    CriticalSectionGuard guard(&m_lock);
    RescaleRecent(Now());
}

void CPerformanceStat::Reset()
{
    CriticalSectionGuard guard(&m_lock);
    DWORD now = Now();
    if (now <= m_windowMs || now == m_totalStart)
        return;
    DWORD elapsed = now - m_totalStart;
    ScaleCounter(&m_totalRead, elapsed);
    ScaleCounter(&m_totalWritten, elapsed);
    m_totalStart = now - 1000;
}

void CPerformanceStat::GetPerformance(ULONG* recentRead, ULONG* recentWrite, ULONG* totalRead,
                                      ULONG* totalWrite, ULONG* readLatency,
                                      ULONG* writeLatency)
{
    CriticalSectionGuard guard(&m_lock);
    DWORD now = Now();
    RescaleRecent(now);
    // Signed differences: a start in the future (clock wrap) gives 0.
    int32_t sinceStart = static_cast<int32_t>(now - m_totalStart);
    int32_t sinceWindow = static_cast<int32_t>(now - m_windowStart);
    DWORD d = sinceStart > 0 ? static_cast<DWORD>(sinceStart) : 0;
    DWORD e = sinceWindow > 0 ? static_cast<DWORD>(sinceWindow) : 0;
    if (totalRead)
        *totalRead = Rate(m_totalRead, d);
    if (totalWrite)
        *totalWrite = Rate(m_totalWritten, d);
    if (recentRead)
        *recentRead = Rate(m_recentRead, e);
    if (recentWrite)
        *recentWrite = Rate(m_recentWritten, e);
    if (readLatency)
        *readLatency = m_readLatency;
    if (writeLatency)
        *writeLatency = m_writeLatency;
}
