// Slows password guessing on the console's login: after a few wrong
// passwords from one address, that address is refused for a while, and the
// while doubles with every further wrong password, up to a ceiling. Over
// all addresses together, wrong passwords are paced too: past a burst, an
// address that has guessed wrong before has its credentials looked at only
// as the overall pace allows, so many addresses guessing at once gain
// little. An address with no wrong password on record is never held up by
// the others: a right password from it still gets in.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    // Wrong passwords in a row that are let through before the back-off.
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstPause{10};
    static constexpr std::chrono::seconds kLongestPause{300};
    // Wrong passwords of all addresses let through at once, and the pace
    // after them.
    static constexpr int kOverallBurst = 20;
    static constexpr std::chrono::milliseconds kOverallSpacing{250};

    explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Replaces the clock (tests step time by hand).
    void UseClock(std::function<Clock::time_point()> now)
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_ = std::move(now);
    }

    // Seconds the address still has to wait before its credentials are
    // looked at again; 0 when they may be looked at now, which for an
    // address that guessed wrong before takes a turn of the overall pace.
    long long WaitSeconds(const std::string& address);

    // A wrong login from the address. Writes one log line when a burst of
    // wrong logins starts the back-off, none for the further failures of the
    // same burst; a burst ends with a good login or a quiet spell as long as
    // the longest pause. credentials (the Authorization header as sent): the
    // same wrong credentials again as the address's last ones (wrong, or
    // held during a pause) are no new guess and are not counted, so that a
    // browser re-sending its cached wrong login when a pause ends does not
    // extend the pause and lock out the right password typed next.
    void Failed(const std::string& address, const std::string& credentials = std::string());

    // Credentials an address sent while it waits, which were not looked at:
    // a browser keeps the last ones it sent and sends them again when the
    // pause ends, so they count as that address's last guess.
    void Held(const std::string& address, const std::string& credentials);

    // A good login: the address starts afresh.
    void Succeeded(const std::string& address);

private:
    using Fingerprint = std::array<unsigned char, 32>;
    struct Record {
        int failures = 0;
        Clock::time_point until{};
        bool logged = false;
        // Of the last wrong credentials, keyed with this process's random
        // key (no password is kept); all zero when none was given.
        Fingerprint lastGuess{};
    };
    Fingerprint FingerprintOf(const std::string& credentials) const;
    // Turns of the overall pace ready now (below 0: owed), refilled one per
    // kOverallSpacing up to kOverallBurst.
    void Refill(Clock::time_point now);
    std::function<Clock::time_point()> now_;
    std::mutex lock_;  // guards the fields below; only the front log's lock is taken under it
    std::map<std::string, Record> records_;
    double turns_ = kOverallBurst;
    Clock::time_point refilled_{};
    bool overallLogged_ = false;
    std::array<unsigned char, 32> key_ = RandomKey();
    static std::array<unsigned char, 32> RandomKey();
};
