// Tick counts, calendar time and conversions between time_t, FILETIME and
// SYSTEMTIME. FILETIME counts 100 ns units since 1601-01-01 00:00 UTC.
#include "platform/winbase.h"

#include <sys/time.h>

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;

void StoreFileTime(uint64_t value, LPFILETIME ft)
{
    ft->dwLowDateTime = static_cast<DWORD>(value);
    ft->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

uint64_t LoadFileTime(const FILETIME* ft)
{
    return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

// Fills all eight fields from a broken-down time and the wall clock's
// milliseconds within that second.
void FillSystemTime(const struct tm& tm, long nanoseconds, LPSYSTEMTIME st)
{
    st->wYear = static_cast<DWORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<DWORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<DWORD>(tm.tm_wday);
    st->wDay = static_cast<DWORD>(tm.tm_mday);
    st->wHour = static_cast<DWORD>(tm.tm_hour);
    st->wMinute = static_cast<DWORD>(tm.tm_min);
    st->wSecond = static_cast<DWORD>(tm.tm_sec);
    st->wMilliseconds = static_cast<DWORD>(nanoseconds / 1000000);
}

// Reentrant conversions only: these are called from many threads at once.
void CurrentTime(LPSYSTEMTIME st, bool local)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    if (local)
        localtime_r(&now.tv_sec, &tm);
    else
        gmtime_r(&now.tv_sec, &tm);
    FillSystemTime(tm, now.tv_nsec, st);
}

}  // namespace

// Wall-clock milliseconds cut to 32 bits: callers only take differences.
DWORD GetTickCount()
{
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    return static_cast<DWORD>(ms);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    CurrentTime(lpSystemTime, true);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    CurrentTime(lpSystemTime, false);
}

void SystemTimeToTimet(const SYSTEMTIME* st, time_t* pt)
{
    // Out-of-range fields are normalised by the calendar conversion.
    struct tm tm {};
    tm.tm_year = static_cast<int>(st->wYear) - 1900;
    tm.tm_mon = static_cast<int>(st->wMonth) - 1;
    tm.tm_mday = static_cast<int>(st->wDay);
    tm.tm_hour = static_cast<int>(st->wHour);
    tm.tm_min = static_cast<int>(st->wMinute);
    tm.tm_sec = static_cast<int>(st->wSecond);
    *pt = timegm(&tm);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime)
{
    time_t t;
    SystemTimeToTimet(lpSystemTime, &t);
    TimetToFileTime(t, lpFileTime);
    return TRUE;
}

void TimetToFileTime(time_t t, LPFILETIME ft)
{
    StoreFileTime(static_cast<uint64_t>(static_cast<int64_t>(t) * kUnitsPerSecond) +
                      FILETIME_UNIX_EPOCH,
                  ft);
}

void POSIXTimeToFileTime(time_t st, LPFILETIME ft)
{
    TimetToFileTime(st, ft);
}

void POSIXTimeSpecToFileTime(const struct timespec* ts, LPFILETIME ft)
{
    // Nanoseconds are rounded to the nearest 100 ns unit.
    int64_t units = static_cast<int64_t>(ts->tv_sec) * kUnitsPerSecond + (ts->tv_nsec + 50) / 100;
    StoreFileTime(static_cast<uint64_t>(units) + FILETIME_UNIX_EPOCH, ft);
}

time_t FileTimeToPOSIX(const FILETIME* ft)
{
    // Signed so that stamps before 1970 truncate toward zero.
    int64_t units = static_cast<int64_t>(LoadFileTime(ft) - FILETIME_UNIX_EPOCH);
    return static_cast<time_t>(units / kUnitsPerSecond);
}

void FileTimeToTime_t(const FILETIME* ft, time_t* t)
{
    *t = FileTimeToPOSIX(ft);
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime)
{
    return FALSE;
}
