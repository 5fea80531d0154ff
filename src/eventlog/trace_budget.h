// How many lines that strangers set off the default log takes: a flood of
// connections must not push the lines that matter out of the log. Past the
// budget of a minute such lines are counted, not written, and the count is
// written once the next minute begins.
#pragma once

#include <cstdint>
#include <mutex>

// Lines set off by strangers' connections that the default log takes in one minute.
constexpr uint32_t kTraceLinesPerMinute = 300;

// The length of a budget's minute in ms: 60000, or the seconds
// QUARVELL_LOG_MINUTE_SECONDS gives (read once), so a test can run many of
// the gate's minutes in a short flood.
int64_t LogBudgetMinuteMs();

// Milliseconds of CLOCK_MONOTONIC, the clock the budgets count by.
int64_t LogClockMs();

// Whether a line a stranger set off goes into the default log now (the one
// budget of all of them); writes the count of the last minute's dropped ones
// first when that is due.
bool TakeStrangerLine();

class TraceBudget {
public:
    explicit TraceBudget(uint32_t perMinute = kTraceLinesPerMinute) : mPerMinute(perMinute) {}

    // Whether a line written at nowMs goes into the log, the budget's minute
    // being minuteMs long. *dropped is set to the lines of the last minute
    // that did not, when a line for them is due before this one (else 0).
    bool Take(int64_t nowMs, uint32_t* dropped, int64_t minuteMs = 60000);

private:
    const uint32_t mPerMinute;
    std::mutex mLock;  // guards the fields below
    int64_t mMinuteStartMs = INT64_MIN;
    uint32_t mWritten = 0;
    uint32_t mDropped = 0;
};
