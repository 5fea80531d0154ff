// The bounds of what strangers hold on the iSCSI port, from the environment
// when the port starts listening: connections not yet logged in (a login
// time-out, caps per address and in total), and discovery sessions, which
// have caps of their own and an idle time-out.
#pragma once

#include "platform/connection_admission.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

constexpr const char* kLoginTimeoutEnv = "QUARVELL_LOGIN_TIMEOUT";                // seconds
constexpr const char* kLoginPendingPerAddressEnv = "QUARVELL_LOGIN_PENDING_PER_ADDRESS";
constexpr const char* kLoginPendingTotalEnv = "QUARVELL_LOGIN_PENDING_TOTAL";
constexpr const char* kDiscoveryIdleTimeoutEnv = "QUARVELL_DISCOVERY_IDLE_TIMEOUT";  // seconds
constexpr const char* kDiscoveryPerAddressEnv = "QUARVELL_DISCOVERY_SESSIONS_PER_ADDRESS";
constexpr const char* kDiscoveryTotalEnv = "QUARVELL_DISCOVERY_SESSIONS_TOTAL";

struct PortLimits {
    AdmissionLimits login{30000, 64, 512};
    AdmissionLimits discovery{30000, 8, 64};
};

// The defaults above, each replaced by its environment variable when that
// holds a whole number above 0.
PortLimits PortLimitsFromEnvironment();

// Clients that proved their CHAP secret lately, by source address and
// initiator name. Initiator names are not secret: a stranger who guesses
// with a victim's name must not pace the victim, so a response from a pair
// admitted within keepFor is paced by its address alone. Entries are kept
// per CHAP account, at most `perAccount` of each and `perAddress` of each
// account from one address, and a full account makes room among its own:
// no other account's logins, from any address, can push a client out.
class AdmittedClients {
public:
    using Clock = std::chrono::steady_clock;
    explicit AdmittedClients(Clock::duration keepFor = std::chrono::hours(24), size_t perAccount = 1024,
                             size_t perAddress = 64)
        : mKeepFor(keepFor), mPerAccount(perAccount), mPerAddress(perAddress)
    {
    }

    // The pair proved the account's secret now.
    void Admit(const std::string& account, const std::string& address, const std::string& initiator);
    bool Admitted(const std::string& address, const std::string& initiator);

private:
    struct Entry {
        std::string address;
        Clock::time_point lastLogin;
    };
    // An account's pairs, keyed by address and initiator name.
    using Entries = std::map<std::string, Entry>;
    static std::string Key(const std::string& address, const std::string& initiator);
    // Makes room in the account for one more pair from the address: its
    // pairs of that address first, then all of them, the oldest going.
    void MakeRoom(Entries& entries, const std::string& address, Clock::time_point now);

    const Clock::duration mKeepFor;
    const size_t mPerAccount;
    const size_t mPerAddress;
    std::mutex mLock;  // guards mAccounts; nothing is taken under it
    // The pairs each CHAP account admitted, with the time of their last good login.
    std::map<std::string, Entries> mAccounts;
};
