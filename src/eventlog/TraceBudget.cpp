/*
 * Spends a per-minute line budget and reports the refusals when the next window opens.
 */
#include "eventlog/TraceBudget.h"

bool TraceBudget::Take(int64_t nowMs, uint32_t* dropped)
{
    std::lock_guard<std::mutex> hold(mLock);
    *dropped = 0;
    // INT64_MIN is tested first because subtracting it could overflow.
    if (mMinuteStartMs == INT64_MIN || nowMs - mMinuteStartMs >= 60000) {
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
