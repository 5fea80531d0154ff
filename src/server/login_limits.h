// The bounds of what strangers hold on the iSCSI port, from the environment
// when the port starts listening: connections not yet logged in (a login
// time-out, caps per address and in total), and discovery sessions, which
// have caps of their own and an idle time-out.
#pragma once

#include "platform/connection_admission.h"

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
