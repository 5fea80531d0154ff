/*
 * Reads the iSCSI port's caps and time-outs from environment variables and remembers which clients
 * logged in with CHAP lately. Limits builds one group of settings through Setting, and
 * PortLimitsFromEnvironment calls it once for logins and once for discovery sessions.
 * AdmittedClients is separate: Admit records a pair of address and initiator name after a good
 * login, and Admitted looks the pair up when a later CHAP response is to be paced. Its account map
 * is shared between connections, so both calls hold mLock throughout.
 */
#include "server/login_limits.h"

#include "eventlog/eventlog.h"

#include <cstdlib>
#include <iterator>

namespace {

// The variable's value when it is a whole number from 1 to max, else fallback.
int64_t Setting(const char* name, int64_t fallback, int64_t max)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Trailing text such as "30s" leaves end short of the NUL and is refused. An overflowing
    // number comes back from strtoll as its largest or smallest value, which the range check
    // catches without errno.
    if (*end != '\0' || value < 1 || value > max) {
        SysLog("", kLogWarning, "%s=\"%s\" is not a whole number from 1 to %lld; %lld is used.", name, text,
               static_cast<long long>(max), static_cast<long long>(fallback));
        return fallback;
    }
    return value;
}

AdmissionLimits Limits(const AdmissionLimits& defaults, const char* timeoutEnv, const char* perAddressEnv,
                       const char* totalEnv)
{
    constexpr int64_t kMaxSeconds = 24 * 3600;
    constexpr int64_t kMaxConnections = 65536;
    AdmissionLimits limits;
    // The variable is in seconds and the limit in milliseconds: a default of 30000 goes in as the
    // fallback 30 and comes out as 30000 again.
    limits.timeoutMs = Setting(timeoutEnv, defaults.timeoutMs / 1000, kMaxSeconds) * 1000;
    limits.perAddress =
        static_cast<size_t>(Setting(perAddressEnv, static_cast<int64_t>(defaults.perAddress), kMaxConnections));
    limits.total = static_cast<size_t>(Setting(totalEnv, static_cast<int64_t>(defaults.total), kMaxConnections));
    return limits;
}

}  // namespace

PortLimits PortLimitsFromEnvironment()
{
    const PortLimits defaults;
    PortLimits limits;
    limits.login = Limits(defaults.login, kLoginTimeoutEnv, kLoginPendingPerAddressEnv, kLoginPendingTotalEnv);
    limits.discovery =
        Limits(defaults.discovery, kDiscoveryIdleTimeoutEnv, kDiscoveryPerAddressEnv, kDiscoveryTotalEnv);
    return limits;
}

std::string AdmittedClients::Key(const std::string& address, const std::string& initiator)
{
    // A NUL never occurs in an address text or an initiator name.
    return address + '\0' + initiator;
}

void AdmittedClients::MakeRoom(Entries& entries, const std::string& address, Clock::time_point now)
{
    // Pairs past mKeepFor go first, so the caps below count only those that still matter.
    for (auto it = entries.begin(); it != entries.end();)
        it = now - it->second.lastLogin >= mKeepFor ? entries.erase(it) : std::next(it);
    const auto oldestOf = [&entries](const std::string* from) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if ((from == nullptr || it->second.address == *from) &&
                (oldest == entries.end() || it->second.lastLogin < oldest->second.lastLogin))
                oldest = it;
        return oldest;
    };
    size_t fromAddress = 0;
    for (const auto& [key, entry] : entries) fromAddress += entry.address == address ? 1 : 0;
    // The address gives up its own oldest pair before the account does. With a cap of 64, a 65th
    // pair replaces one from the same address, and that erase may already bring the account below
    // its own cap.
    if (fromAddress >= mPerAddress) entries.erase(oldestOf(&address));
    if (entries.size() >= mPerAccount) entries.erase(oldestOf(nullptr));
}

void AdmittedClients::Admit(const std::string& account, const std::string& address, const std::string& initiator)
{
    std::lock_guard hold(mLock);
    const Clock::time_point now = Clock::now();
    Entries& entries = mAccounts[account];
    const std::string key = Key(address, initiator);
    auto found = entries.find(key);
    // A known pair only gets a new time, so a repeated login never pushes another pair out.
    if (found != entries.end()) {
        found->second.lastLogin = now;
        return;
    }
    MakeRoom(entries, address, now);
    entries.emplace(key, Entry{address, now});
}

bool AdmittedClients::Admitted(const std::string& address, const std::string& initiator)
{
    std::lock_guard hold(mLock);
    const std::string key = Key(address, initiator);
    const Clock::time_point now = Clock::now();
    // The lookup is given no account, so the pair may have been admitted under any of them.
    for (auto& [account, entries] : mAccounts) {
        auto found = entries.find(key);
        // The age is checked here too, because old entries stay until their account next makes
        // room.
        if (found != entries.end() && now - found->second.lastLogin < mKeepFor) return true;
    }
    return false;
}
