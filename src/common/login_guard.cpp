/*
 * Paces and logs login attempts from one map entry per key, all under one lock. ReserveAttempt
 * hands out the time at which an attempt may be checked; the outcome then comes back through
 * Failed or Succeeded, or the turn through Abandoned. Failures and turns handed out both lengthen
 * the spacing, and a success drops the key's entry.
 */
#include "common/login_guard.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Past this many remembered keys the quiet ones are dropped.
constexpr size_t kForgetAbove = 1024;

}  // namespace

void LoginGuard::Log(const char* format, ...)
{
    if (mLog == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    mLog(line);
}

// Doubling stops at the cap, so a large count cannot overflow the delay. With the default limits 3
// failures give 500 ms, 4 give 1000 ms, and 7 or more give 8000 ms.
LoginGuard::Clock::duration LoginGuard::DelayAfter(uint32_t failures) const
{
    if (failures < mLimits.freeFailures) return Clock::duration::zero();
    uint32_t doublings = failures - mLimits.freeFailures;
    uint64_t delayMs = mLimits.firstDelayMs;
    for (uint32_t i = 0; i < doublings && delayMs < mLimits.maxDelayMs; i++) delayMs *= 2;
    if (delayMs > mLimits.maxDelayMs) delayMs = mLimits.maxDelayMs;
    return std::chrono::milliseconds(delayMs);
}

// Also resets the counts of a key that has been quiet long enough, so the call can change source.
// With the default limits, 3 failures and 2 turns give max(3, 3 + 2) = 5, hence 2000 ms.
LoginGuard::Clock::duration LoginGuard::DelayOf(Source& source, Clock::time_point now) const
{
    if (now - source.lastFailure >= std::chrono::milliseconds(mLimits.forgetAfterMs)) source.failures = source.turns = 0;
    if (source.failures < mLimits.freeFailures) return Clock::duration::zero();
    return DelayAfter(std::max(source.failures, mLimits.freeFailures + source.turns));
}

void LoginGuard::Forget(Clock::time_point now)
{
    if (mSources.size() <= kForgetAbove) return;
    const auto quiet = std::chrono::milliseconds(mLimits.forgetAfterMs);
    for (auto it = mSources.begin(); it != mSources.end();) {
        // A key whose next turn still lies ahead stays, however old its last failure, or its pause
        // would be lost.
        if (now - it->second.lastFailure >= quiet && now >= it->second.nextAttempt)
            it = mSources.erase(it);
        else
            ++it;
    }
}

LoginGuard::Clock::time_point LoginGuard::ReserveAttempt(const std::string& key, Clock::time_point deadline)
{
    return ReserveAttempt(std::vector<std::string>{key}, deadline);
}

LoginGuard::Clock::time_point LoginGuard::ReserveAttempt(const std::vector<std::string>& keys,
    Clock::time_point deadline)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    Clock::time_point turn = now;
    // This pass only looks for the latest turn among the keys; turns are taken in the second pass,
    // once that time is accepted.
    for (const std::string& key : keys) {
        auto found = mSources.find(key);
        if (found == mSources.end() || DelayOf(found->second, now) == Clock::duration::zero()) continue;
        if (found->second.nextAttempt > turn) turn = found->second.nextAttempt;
    }
    const Clock::time_point latest = now + std::chrono::milliseconds(mLimits.maxDelayMs);
    if (turn > deadline || turn > latest) return Clock::time_point::max();
    for (const std::string& key : keys) {
        auto found = mSources.find(key);
        if (found == mSources.end()) continue;
        Clock::duration delay = DelayOf(found->second, now);
        if (delay == Clock::duration::zero()) continue;
        // The pause is set here and not in Failed: with the default limits, the attempt after a
        // third failure runs at once and the one after that waits 500 ms.
        found->second.nextAttempt = turn + delay;
        found->second.lastTurn = turn;
        found->second.turns++;
    }
    return turn;
}

void LoginGuard::Abandoned(const std::vector<std::string>& keys, Clock::time_point turn)
{
    std::lock_guard lock(mLock);
    for (const std::string& key : keys) {
        auto found = mSources.find(key);
        // A later turn of the key makes lastTurn differ, and its pause must then stand. A turn
        // already given back has nextAttempt equal to turn, so a second call changes nothing.
        if (found == mSources.end() || found->second.lastTurn != turn || found->second.nextAttempt <= turn) continue;
        found->second.nextAttempt = turn;
        if (found->second.turns > 0) found->second.turns--;
    }
}

void LoginGuard::NoteRefusal(Source& source, const std::string& key, const char* what, Clock::time_point now)
{
    source.unlogged++;
    bool due = !source.logged || now - source.burstStart >= std::chrono::milliseconds(mLimits.logBurstMs);
    if (!due) return;
    // The first refusal of a burst is logged with the ones the last burst
    // kept quiet.
    Log("%s refused from %s: %s; %u refusal(s) since the last such line.", mSubject, key.c_str(), what,
        source.unlogged);
    source.logged = true;
    source.burstStart = now;
    source.unlogged = 0;
}

void LoginGuard::Failed(const std::string& key, const char* what)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    Forget(now);
    Source& source = mSources[key];
    if (now - source.lastFailure >= std::chrono::milliseconds(mLimits.forgetAfterMs)) source.failures = source.turns = 0;
    source.failures++;
    source.lastFailure = now;
    if (what != nullptr) NoteRefusal(source, key, what, now);
}

// Leaves failures and turns alone, so a refusal lengthens no delay.
void LoginGuard::Refused(const std::string& key, const char* what)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    Forget(now);
    NoteRefusal(mSources[key], key, what, now);
}

void LoginGuard::Succeeded(const std::string& key)
{
    std::lock_guard lock(mLock);
    auto found = mSources.find(key);
    if (found == mSources.end()) return;
    if (found->second.unlogged)
        Log("%s from %s after %u refusal(s) not logged singly.", mSubject, key.c_str(), found->second.unlogged);
    mSources.erase(found);
}
