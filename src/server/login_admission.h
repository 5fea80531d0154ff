// Connections of the iSCSI port that have not logged in yet. A stranger who
// reaches the port holds a receive thread and a socket per connection until
// its login completes, so each such connection gets a ticket: at most so
// many per source address and in total (a connection over a cap is closed
// at once, and the cap being reached is logged once), and a deadline after
// which the close thread ends it. Logged-in sessions hold no ticket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// The settings, read from the environment when the port starts listening.
constexpr const char* kLoginTimeoutEnv = "QUARVELL_LOGIN_TIMEOUT";                // seconds
constexpr const char* kLoginPendingPerAddressEnv = "QUARVELL_LOGIN_PENDING_PER_ADDRESS";
constexpr const char* kLoginPendingTotalEnv = "QUARVELL_LOGIN_PENDING_TOTAL";

struct LoginLimits {
    int64_t timeoutMs = 30000;
    size_t perAddress = 64;
    size_t total = 512;
};

// The defaults above, each replaced by its environment variable when that
// holds a whole number above 0.
LoginLimits LoginLimitsFromEnvironment();

class CLoginAdmission {
public:
    void SetLimits(const LoginLimits& limits);
    LoginLimits Limits();

    // A ticket (never 0) for a new connection from that address accepted at
    // nowMs (monotonic), or 0 when a cap is full.
    uint64_t Admit(const std::string& address, int64_t nowMs);
    // The connection logged in or ended: its slot is free. 0 and tickets
    // already left are ignored.
    void Leave(uint64_t ticket);
    // Whether the ticket is still held past its deadline.
    bool Expired(uint64_t ticket, int64_t nowMs);
    size_t Pending();

private:
    struct Ticket {
        std::string address;
        int64_t deadlineMs;
    };
    std::mutex mLock;
    LoginLimits mLimits;
    uint64_t mNext = 1;
    std::map<uint64_t, Ticket> mTickets;
    std::map<std::string, size_t> mPerAddress;
    // Caps logged as reached (see Leave for when they are logged again).
    std::set<std::string> mAddressesLogged;
    bool mTotalLogged = false;
};
