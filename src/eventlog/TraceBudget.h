// How many connection trace lines the default log takes: a flood of
// connections must not push the lines that matter out of the log. Past the budget of a
// minute trace lines are counted, not written, and the count is written once
// the next minute begins.
#pragma once

#include <cstdint>
#include <mutex>

// Connection trace lines the default log takes in one minute.
constexpr uint32_t kTraceLinesPerMinute = 300;

class TraceBudget {
public:
    explicit TraceBudget(uint32_t perMinute = kTraceLinesPerMinute) : mPerMinute(perMinute) {}

    // Whether a trace line written now goes into the log. *dropped is set to
    // the lines of the last full minute that did not, when a line for them
    // is due before this one (else 0).
    bool Take(int64_t nowMs, uint32_t* dropped);

private:
    const uint32_t mPerMinute;
    std::mutex mLock;  // guards the fields below
    int64_t mMinuteStartMs = INT64_MIN;
    uint32_t mWritten = 0;
    uint32_t mDropped = 0;
};
