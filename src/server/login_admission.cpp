/*
 * Caps how many connections may wait for login, in total and per address, and gives each admitted
 * one a deadline. Admit hands out a ticket, Expired tests it against the caller's clock, and Leave
 * must still be called to free the place, since expiry alone removes nothing. One mutex guards the
 * limits, tickets and counts.
 */
#include "server/login_admission.h"

#include "eventlog/eventlog.h"

#include <cstdlib>

namespace {

// The variable's value when it is a whole number from 1 to max, else fallback.
int64_t Setting(const char* name, int64_t fallback, int64_t max)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Text such as "30s" leaves end on the "s" and falls back; a number too large for long long is
    // clamped by strtoll and then fails the max test.
    if (*end != '\0' || value < 1 || value > max) {
        SysLog("", 1, "%s=\"%s\" is not a whole number from 1 to %lld; %lld is used.", name, text,
               static_cast<long long>(max), static_cast<long long>(fallback));
        return fallback;
    }
    return value;
}

}  // namespace

LoginLimits LoginLimitsFromEnvironment()
{
    const LoginLimits defaults;
    LoginLimits limits;
    // The variable holds seconds, so 30 becomes 30000 ms.
    limits.timeoutMs = Setting(kLoginTimeoutEnv, defaults.timeoutMs / 1000, 24 * 3600) * 1000;
    limits.perAddress = static_cast<size_t>(Setting(kLoginPendingPerAddressEnv, static_cast<int64_t>(defaults.perAddress), 65536));
    limits.total = static_cast<size_t>(Setting(kLoginPendingTotalEnv, static_cast<int64_t>(defaults.total), 65536));
    return limits;
}

// Tickets already given out keep their deadlines; new limits count from the next Admit.
void CLoginAdmission::SetLimits(const LoginLimits& limits)
{
    std::lock_guard lock(mLock);
    mLimits = limits;
}

LoginLimits CLoginAdmission::Limits()
{
    std::lock_guard lock(mLock);
    return mLimits;
}

uint64_t CLoginAdmission::Admit(const std::string& address, int64_t nowMs)
{
    std::lock_guard lock(mLock);
    if (mTickets.size() >= mLimits.total) {
        if (!mTotalLogged)
            SysLog("", 1, "iSCSI connections not yet logged in reached the cap of %zu; new connections are closed "
                   "until some log in or time out.", mLimits.total);
        mTotalLogged = true;
        return 0;
    }
    // Looked up only after the total cap passes, so a refusal there adds no map entry; a new
    // address starts at 0.
    size_t& fromAddress = mPerAddress[address];
    if (fromAddress >= mLimits.perAddress) {
        if (mAddressesLogged.insert(address).second)
            SysLog("", 1, "iSCSI connections not yet logged in from %s reached the cap of %zu; its new connections "
                   "are closed until some log in or time out.", address.c_str(), mLimits.perAddress);
        return 0;
    }
    ++fromAddress;
    const uint64_t ticket = mNext++;
    mTickets.emplace(ticket, Ticket{address, nowMs + mLimits.timeoutMs});
    return ticket;
}

void CLoginAdmission::Leave(uint64_t ticket)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    // A repeated Leave ends here and cannot lower the address count twice.
    if (it == mTickets.end()) return;
    // A flood is logged once: a cap is logged again only after its address
    // had nothing pending, or the total fell to half the cap.
    auto count = mPerAddress.find(it->second.address);
    if (count != mPerAddress.end() && --count->second == 0) {
        mAddressesLogged.erase(count->first);
        mPerAddress.erase(count);
    }
    mTickets.erase(it);
    // With a cap of 5, the flag clears once 2 tickets remain.
    if (mTickets.size() <= mLimits.total / 2) mTotalLogged = false;
}

bool CLoginAdmission::Expired(uint64_t ticket, int64_t nowMs)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    // Admitted at 1000 with a 30000 ms timeout, a ticket expires from 31000 on; one that has left
    // never does.
    return it != mTickets.end() && nowMs >= it->second.deadlineMs;
}

size_t CLoginAdmission::Pending()
{
    std::lock_guard lock(mLock);
    return mTickets.size();
}
