#include "console/web/login_throttle.h"

#include "console/web/front_log.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace {

// The number of addresses remembered; past it, the ones that are not
// waiting are forgotten, so a flood of addresses cannot grow the map.
constexpr size_t kMaxRecords = 4096;
// Turns the overall pace may owe: wrong passwords from new addresses are
// counted against it, but never hold others up longer than the longest pause.
constexpr double kMostOwed = static_cast<double>(std::chrono::milliseconds(LoginThrottle::kLongestPause).count()) /
                             LoginThrottle::kOverallSpacing.count();

}  // namespace

std::array<unsigned char, 32> LoginThrottle::RandomKey()
{
    std::array<unsigned char, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        FrontLog("login: no random key for the fingerprints of wrong logins; repeats of one are told apart less well");
    return key;
}

LoginThrottle::Fingerprint LoginThrottle::FingerprintOf(const std::string& credentials) const
{
    Fingerprint print{};
    if (credentials.empty())
        return print;
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, key_.data(), key_.size()) == 1 &&
                      EVP_DigestUpdate(context, credentials.data(), credentials.size()) == 1 &&
                      EVP_DigestFinal_ex(context, print.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    // A print that could not be made matches nothing: the failure counts.
    if (!done || length != print.size())
        print.fill(0);
    return print;
}

void LoginThrottle::Refill(Clock::time_point now)
{
    if (refilled_ == Clock::time_point{} || now < refilled_) {
        refilled_ = now;
        return;
    }
    const double gained = std::chrono::duration<double, std::milli>(now - refilled_).count() / kOverallSpacing.count();
    turns_ = std::min<double>(kOverallBurst, turns_ + gained);
    refilled_ = now;
    if (turns_ >= kOverallBurst)
        overallLogged_ = false;
}

long long LoginThrottle::WaitSeconds(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = records_.find(address);
    if (found == records_.end())
        return 0;
    const auto now = now_();
    const auto left = found->second.until - now;
    if (left > Clock::duration::zero())
        return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
    Refill(now);
    if (turns_ >= 1) {
        turns_ -= 1;
        return 0;
    }
    if (!overallLogged_) {
        overallLogged_ = true;
        FrontLog("login: more than " + std::to_string(kOverallBurst) +
                 " wrong passwords from all addresses together; addresses that guessed wrong are now let try "
                 "only " + std::to_string(1000 / kOverallSpacing.count()) + " times a second in all");
    }
    const auto owed = std::chrono::duration<double, std::milli>((1 - turns_) * kOverallSpacing.count());
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(owed).count());
}

void LoginThrottle::Failed(const std::string& address, const std::string& credentials)
{
    const Fingerprint print = FingerprintOf(credentials);
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = now_();
    if (records_.size() >= kMaxRecords && records_.find(address) == records_.end())
        std::erase_if(records_, [now](const auto& entry) { return entry.second.until <= now; });
    auto [found, added] = records_.try_emplace(address);
    Record& record = found->second;
    // A new address's check took no turn of the overall pace: its wrong
    // password is counted now.
    if (added) {
        Refill(now);
        turns_ = std::max(-kMostOwed, turns_ - 1);
    }
    // Quiet for the longest pause after the last one ended: a new burst,
    // with its own free tries and its own log line.
    if (record.failures >= kFreeFailures && now - record.until > kLongestPause)
        record = Record{};
    // The same wrong credentials again guess nothing new.
    if (print != Fingerprint{} && print == record.lastGuess)
        return;
    record.lastGuess = print;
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

void LoginThrottle::Held(const std::string& address, const std::string& credentials)
{
    const Fingerprint print = FingerprintOf(credentials);
    std::lock_guard<std::mutex> hold(lock_);
    auto found = records_.find(address);
    if (found != records_.end())
        found->second.lastGuess = print;
}

void LoginThrottle::Succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    records_.erase(address);
}
