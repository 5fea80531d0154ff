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
// admitted within keepFor is paced by its address alone.
class AdmittedClients {
public:
    using Clock = std::chrono::steady_clock;
    explicit AdmittedClients(Clock::duration keepFor = std::chrono::hours(24), size_t most = 4096)
        : mKeepFor(keepFor), mMost(most)
    {
    }

    void Admit(const std::string& address, const std::string& initiator);
    bool Admitted(const std::string& address, const std::string& initiator);

private:
    static std::string Key(const std::string& address, const std::string& initiator);

    const Clock::duration mKeepFor;
    const size_t mMost;
    std::mutex mLock;  // guards mLastLogin
    // The time of each pair's last good login.
    std::map<std::string, Clock::time_point> mLastLogin;
};
