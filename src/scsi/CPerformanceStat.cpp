/*
 * Byte counts gathered as transfers begin are turned into bytes per second when asked for, all
 * under one critical section. Each begin call adds to a total and a recent counter and stamps a
 * start time; the matching end call folds the time since that stamp into a running average.
 * Rescaling shrinks a counter to one second's worth and moves its start to match, so later bytes
 * add to it on the same scale.
 */
#include "scsi/CPerformanceStat.h"

#include "platform/winbase.h"

namespace {

// Leaves the critical section on every way out of a scope, the early return in Reset included;
// copying is deleted so that one entry is never left twice.
class LockGuard {
public:
    explicit LockGuard(CRITICAL_SECTION* lock) : m_lock(lock) { EnterCriticalSection(m_lock); }
    ~LockGuard() { LeaveCriticalSection(m_lock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CRITICAL_SECTION* m_lock;
};

ULONG Rate(ULONGLONG bytes, DWORD elapsedMs)
{
    // Multiplying first keeps the fraction of a second: 1500 bytes in 500 ms give 3000, where
    // dividing first would give 3 * 1000 only by luck of the numbers.
    return elapsedMs == 0 ? 0 : static_cast<ULONG>(bytes * 1000 / elapsedMs);
}

}  // namespace

CPerformanceStat::CPerformanceStat(ULONG windowSeconds, Clock clock)
    : m_clock(clock != nullptr ? clock : &GetTickCount), m_windowMs(windowSeconds * 1000)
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
    LockGuard guard(&m_lock);
    m_totalRead += bytes;
    m_recentRead += bytes;
    m_lastReadStart = Now();
}

void CPerformanceStat::TestWriteBegin(ULONG bytes)
{
    LockGuard guard(&m_lock);
    m_totalWritten += bytes;
    m_recentWritten += bytes;
    m_lastWriteStart = Now();
}

void CPerformanceStat::TestReadEnd(ULONG bytes)
{
    LockGuard guard(&m_lock);
    // Half old average, half new sample, so older samples fade: an average of 8 ms and a new 4 ms
    // give 6. The byte count plays no part.
    m_readLatency = (m_readLatency + (Now() - m_lastReadStart)) / 2;
}

void CPerformanceStat::TestWriteEnd(ULONG bytes)
{
    LockGuard guard(&m_lock);
    m_writeLatency = (m_writeLatency + (Now() - m_lastWriteStart)) / 2;
}

// Takes no lock itself; both callers already hold it.
void CPerformanceStat::RescaleRecent(DWORD now)
{
    if (now <= m_windowMs || now == m_windowStart)
        return;
    DWORD elapsed = now - m_windowStart;
    m_recentRead = static_cast<ULONG>(m_recentRead * 1000 / elapsed);
    m_recentWritten = static_cast<ULONG>(m_recentWritten * 1000 / elapsed);
    // With 6000 bytes over 3000 ms the counter becomes 2000 and the start lies 1000 ms back, so
    // Rate still answers 2000.
    m_windowStart = now - 1000;
}

void CPerformanceStat::AutoReset()
{
    LockGuard guard(&m_lock);
    RescaleRecent(Now());
}

void CPerformanceStat::Reset()
{
    LockGuard guard(&m_lock);
    DWORD now = Now();
    if (now <= m_windowMs || now == m_totalStart)
        return;
    DWORD elapsed = now - m_totalStart;
    m_totalRead = m_totalRead * 1000 / elapsed;
    m_totalWritten = m_totalWritten * 1000 / elapsed;
    m_totalStart = now - 1000;
}

void CPerformanceStat::GetPerformance(ULONG* recentRead, ULONG* recentWrite, ULONG* totalRead,
                                      ULONG* totalWrite, ULONG* readLatency,
                                      ULONG* writeLatency)
{
    LockGuard guard(&m_lock);
    DWORD now = Now();
    // Asking for the figures can thus change the recent counters, not just read them.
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
