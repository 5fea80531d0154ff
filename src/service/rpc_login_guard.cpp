#include "service/rpc_login_guard.h"

#include "common/records.h"
#include "eventlog/eventlog.h"
#include "platform/inetaddr.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Past this many remembered addresses the quiet ones are dropped.
constexpr size_t kForgetAbove = 1024;

}  // namespace

RpcLoginGuard::Clock::duration RpcLoginGuard::DelayAfter(uint32_t failures) const
{
    if (failures < mLimits.freeFailures) return Clock::duration::zero();
    uint32_t doublings = failures - mLimits.freeFailures;
    uint64_t delayMs = mLimits.firstDelayMs;
    for (uint32_t i = 0; i < doublings && delayMs < mLimits.maxDelayMs; i++) delayMs *= 2;
    if (delayMs > mLimits.maxDelayMs) delayMs = mLimits.maxDelayMs;
    return std::chrono::milliseconds(delayMs);
}

void RpcLoginGuard::Forget(Clock::time_point now)
{
    if (mSources.size() <= kForgetAbove) return;
    const auto quiet = std::chrono::milliseconds(mLimits.forgetAfterMs);
    for (auto it = mSources.begin(); it != mSources.end();) {
        if (now - it->second.lastFailure >= quiet && now >= it->second.nextAttempt)
            it = mSources.erase(it);
        else
            ++it;
    }
}

RpcLoginGuard::Clock::time_point RpcLoginGuard::ReserveAttempt(const std::string& address,
    Clock::time_point deadline)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    auto found = mSources.find(address);
    if (found == mSources.end()) return now;
    Source& source = found->second;
    if (now - source.lastFailure >= std::chrono::milliseconds(mLimits.forgetAfterMs)) source.failures = 0;
    Clock::duration delay = DelayAfter(source.failures);
    if (delay == Clock::duration::zero()) return now;
    Clock::time_point turn = source.nextAttempt > now ? source.nextAttempt : now;
    if (turn > deadline) return Clock::time_point::max();
    source.nextAttempt = turn + delay;
    return turn;
}

void RpcLoginGuard::NoteRefusal(Source& source, const std::string& address, const char* what, Clock::time_point now)
{
    source.unlogged++;
    bool due = !source.logged || now - source.burstStart >= std::chrono::milliseconds(mLimits.logBurstMs);
    if (!due) return;
    // The first refusal of a burst is logged with the ones the last burst
    // kept quiet.
    SysLog(nullptr, 1, "Quarvell X control login refused from %s: %s; %u refusal(s) since the last such line.",
        address.c_str(), what, source.unlogged);
    source.logged = true;
    source.burstStart = now;
    source.unlogged = 0;
}

void RpcLoginGuard::Failed(const std::string& address)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    Forget(now);
    Source& source = mSources[address];
    if (now - source.lastFailure >= std::chrono::milliseconds(mLimits.forgetAfterMs)) source.failures = 0;
    source.failures++;
    source.lastFailure = now;
    NoteRefusal(source, address, "wrong user name or password", now);
}

void RpcLoginGuard::Refused(const std::string& address, const char* what)
{
    std::lock_guard lock(mLock);
    Clock::time_point now = Clock::now();
    Forget(now);
    NoteRefusal(mSources[address], address, what, now);
}

void RpcLoginGuard::Succeeded(const std::string& address)
{
    std::lock_guard lock(mLock);
    auto found = mSources.find(address);
    if (found == mSources.end()) return;
    if (found->second.unlogged)
        SysLog(nullptr, 1, "Quarvell X control login from %s after %u refusal(s) not logged singly.",
            address.c_str(), found->second.unlogged);
    mSources.erase(found);
}

std::string RpcPeerAddress(int socket, bool* loopback)
{
    *loopback = false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
    char text[netaddr::kMaxAddressText] = {};
    if (peer.ss_family == AF_INET) {
        const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
        *loopback = (ntohl(v4.s_addr) >> 24) == 127;
        netaddr::inet_ntop(STORED_AF_INET, &v4, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4{};
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            *loopback = (ntohl(v4.s_addr) >> 24) == 127;
            netaddr::inet_ntop(STORED_AF_INET, &v4, text, sizeof text);
            return text;
        }
        *loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        netaddr::inet_ntop(STORED_AF_INET6, &v6, text, sizeof text);
        return text;
    }
    return "?";
}
