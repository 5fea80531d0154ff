/*
 * Supplies the clock, the minute's length and the counting for line budgets. A minute starts with
 * the first Take() after the previous one ran out, not on a fixed grid.
 */
#include "eventlog/trace_budget.h"

#include <cstdlib>
#include <time.h>

int64_t LogBudgetMinuteMs()
{
    static const int64_t minuteMs = [] {
        const char* text = std::getenv("QUARVELL_LOG_MINUTE_SECONDS");
        char* end = nullptr;
        const long long seconds = text != nullptr ? std::strtoll(text, &end, 10) : 0;
        // The whole text must be a number in range: "90" gives 90000, "90s" and "0" give 60000.
        return text != nullptr && *text != '\0' && *end == '\0' && seconds >= 1 && seconds <= 3600
                   ? static_cast<int64_t>(seconds) * 1000
                   : int64_t{60000};
    }();
    return minuteMs;
}

int64_t LogClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool TraceBudget::Take(int64_t nowMs, uint32_t* dropped, int64_t minuteMs)
{
    std::lock_guard<std::mutex> hold(mLock);
    *dropped = 0;
    // INT64_MIN marks an unused budget and is tested first, as subtracting it could overflow.
    if (mMinuteStartMs == INT64_MIN || nowMs - mMinuteStartMs >= minuteMs) {
        *dropped = mDropped;
        mMinuteStartMs = nowMs;
        mWritten = 0;
        mDropped = 0;
    }
    if (mWritten >= mPerMinute) {
        mDropped++;
        return false;
    }
    mWritten++;
    return true;
}
