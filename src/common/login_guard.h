// Protection of a login against guessing and crowding, kept per key (a
// source address, an initiator name) so that one noisy source never keeps
// another out: attempts of a key that keeps failing are spaced by a growing
// delay, and refusals are logged once per burst with their count. The
// management login and the iSCSI CHAP login share it, so both pace guesses
// with the same bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct LoginGuardLimits {
    // Connections of one address that have not logged in yet.
    uint32_t pendingPerAddress = 4;
    // Failed attempts of a key answered without delay.
    uint32_t freeFailures = 3;
    // The delay after the first failure beyond the free ones; it doubles
    // with each further failure up to maxDelayMs.
    uint32_t firstDelayMs = 500;
    uint32_t maxDelayMs = 8000;
    // A key that has not failed this long starts afresh.
    uint32_t forgetAfterMs = 15 * 60 * 1000;
    // Refusals of one key within this window share one log line.
    uint32_t logBurstMs = 60 * 1000;
};

class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one warning line of the log (the common library links no log).
    using LogLine = void (*)(const char* line);

    // subject names the login in log lines ("Quarvell X control login").
    LoginGuard(LoginGuardLimits limits, const char* subject, LogLine log)
        : mLimits(limits), mSubject(subject), mLog(log)
    {
    }

    // When an attempt from the key may be checked. Attempts of one key are
    // spaced in turn, however many connections carry them, so parallel
    // guessing gains nothing. An attempt that could not be checked before
    // the deadline, or within one longest pause, takes no turn and leaves
    // the pause as it was: Clock::time_point::max(). Turns are never handed
    // out further ahead than that, so the pause ends at most two longest
    // pauses after the last wrong answer.
    Clock::time_point ReserveAttempt(const std::string& key, Clock::time_point deadline);
    // The same over several keys at once (an address and an initiator
    // name): the attempt waits for the latest of their turns and takes a
    // turn of each.
    Clock::time_point ReserveAttempt(const std::vector<std::string>& keys, Clock::time_point deadline);
    // A checked attempt failed; what is the burst line's reason, or null
    // when the caller writes a line of its own.
    void Failed(const std::string& key, const char* what);
    // A turn handed out was not used (the connection ended while it
    // waited): the latest turn of a key is given back.
    void Abandoned(const std::vector<std::string>& keys, Clock::time_point turn);
    void Succeeded(const std::string& key);
    // A refusal without a check (a connection over the address's limit, an
    // attempt past the deadline): counted and logged like a failed login.
    void Refused(const std::string& key, const char* what);

    const LoginGuardLimits& Limits() const { return mLimits; }

private:
    struct Source {
        uint32_t failures = 0;
        // Turns handed out since the key became paced: turns taken ahead by
        // connections waiting at once grow the delay as failures would.
        uint32_t turns = 0;
        Clock::time_point nextAttempt{};
        Clock::time_point lastTurn{};  // the turn handed out last
        Clock::time_point lastFailure{};
        bool logged = false;          // a burst's line was written
        Clock::time_point burstStart{};  // when that line was written
        uint32_t unlogged = 0;        // refusals since then
    };

    Clock::duration DelayAfter(uint32_t failures) const;
    // The delay the key's next attempt leaves behind it (zero while free).
    Clock::duration DelayOf(Source& source, Clock::time_point now) const;
    // Counts one refusal and writes the burst's line when one is due.
    void NoteRefusal(Source& source, const std::string& key, const char* what, Clock::time_point now);
    void Forget(Clock::time_point now);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const LoginGuardLimits mLimits;
    const char* const mSubject;
    const LogLine mLog;
    std::mutex mLock;  // guards mSources; the log's lock is the only one taken under it
    std::map<std::string, Source> mSources;
};
