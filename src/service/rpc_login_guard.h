// Protection of the management login against guessing and crowding, kept
// per source address so that one noisy address never keeps another out:
// login attempts from an address that keeps failing are spaced by a growing
// delay, and refusals are logged once per burst with their count.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct RpcLoginLimits {
    // Connections of one address that have not logged in yet.
    uint32_t pendingPerAddress = 4;
    // Failed attempts of an address answered without delay.
    uint32_t freeFailures = 3;
    // The delay after the first failure beyond the free ones; it doubles
    // with each further failure up to maxDelayMs.
    uint32_t firstDelayMs = 500;
    uint32_t maxDelayMs = 8000;
    // An address that has not failed this long starts afresh.
    uint32_t forgetAfterMs = 15 * 60 * 1000;
    // Refusals of one address within this window share one log line.
    uint32_t logBurstMs = 60 * 1000;
};

class RpcLoginGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit RpcLoginGuard(RpcLoginLimits limits) : mLimits(limits) {}

    // When an attempt from the address may be checked. Attempts of one
    // address are spaced in turn, however many connections carry them, so
    // parallel guessing gains nothing. An attempt that could not be checked
    // before the deadline takes no turn: Clock::time_point::max().
    Clock::time_point ReserveAttempt(const std::string& address, Clock::time_point deadline);
    void Failed(const std::string& address);
    void Succeeded(const std::string& address);
    // A refusal without a check (a connection over the address's limit, an
    // attempt past the deadline): counted and logged like a failed login.
    void Refused(const std::string& address, const char* what);

    const RpcLoginLimits& Limits() const { return mLimits; }

private:
    struct Source {
        uint32_t failures = 0;
        Clock::time_point nextAttempt{};
        Clock::time_point lastFailure{};
        bool logged = false;          // a burst's line was written
        Clock::time_point burstStart{};  // when that line was written
        uint32_t unlogged = 0;        // refusals since then
    };

    Clock::duration DelayAfter(uint32_t failures) const;
    // Counts one refusal and writes the burst's line when one is due.
    void NoteRefusal(Source& source, const std::string& address, const char* what, Clock::time_point now);
    void Forget(Clock::time_point now);

    const RpcLoginLimits mLimits;
    std::mutex mLock;
    std::map<std::string, Source> mSources;
};

// The address text of a socket's peer ("192.0.2.7", "2001:db8::1"), an IPv4
// address mapped into IPv6 written as IPv4; "?" when it has none.
std::string RpcPeerAddress(int socket, bool* loopback);
