#include "console/web/LoginThrottle.h"

#include "console/web/FrontLog.h"

#include <algorithm>

namespace {

// The number of addresses remembered; past it, the ones that are not
// waiting are forgotten, so a flood of addresses cannot grow the map.
constexpr size_t kMaxRecords = 4096;

}  // namespace

long long LoginThrottle::WaitSeconds(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = records_.find(address);
    if (found == records_.end())
        return 0;
    const auto left = found->second.until - now_();
    if (left <= Clock::duration::zero())
        return 0;
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

void LoginThrottle::Failed(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = now_();
    if (records_.size() >= kMaxRecords && records_.find(address) == records_.end())
        std::erase_if(records_, [now](const auto& entry) { return entry.second.until <= now; });
    Record& record = records_[address];
    // Quiet for the longest pause after the last one ended: a new burst,
    // with its own free tries and its own log line.
    if (record.failures >= kFreeFailures && now - record.until > kLongestPause)
        record = Record{};
    ++record.failures;
    if (record.failures < kFreeFailures)
        return;
    // 10 s at the fifth wrong password, doubling from there.
    const int doublings = std::min(record.failures - kFreeFailures, 16);
    const auto pause = std::min<Clock::duration>(kFirstPause * (1LL << doublings), kLongestPause);
    record.until = now + pause;
    if (!record.logged) {
        record.logged = true;
        FrontLog("login: " + std::to_string(record.failures) + " wrong passwords from " + LogSafe(address) +
                 "; its logins are refused for a while, longer with every further wrong one");
    }
}

void LoginThrottle::Succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    records_.erase(address);
}
