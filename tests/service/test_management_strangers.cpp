// What strangers cannot take from targetd's management port, on a targetd
// process on free loopback ports: a flood of slow connections that never
// log in leaves the record of a refused login readable (the security log
// keeps it, the default log takes trace lines at a bounded rate), and 2,000
// idle connections from one address leave every login of another address
// served.
#include "targetd_process.h"

#include "support/free_port.h"
#include "support/rpc_login.h"
#include "support/socket_flood.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using targetd_test::TargetdProcess;
using test_support::ConnectFrom;

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

class ManagementStrangers : public testing::Test {
protected:
    void SetUp() override
    {
        process.Seed(test_support::FreePort(), test_support::FreePort());
        process.Start();
        ASSERT_TRUE(process.WaitListening()) << process.Output();
    }

    // A login from the source address: the result and whether it was taken;
    // INT32_MIN when no answer came within 5 s.
    int32_t LoginFrom(const char* source, const std::string& password, bool* accepted)
    {
        *accepted = false;
        const int fd = ConnectFrom(source, process.managementPort);
        if (fd < 0) return INT32_MIN;
        int32_t result = INT32_MIN;
        if (!test_support::RpcLoginOn(fd, "root", password, 5000, &result, accepted)) result = INT32_MIN;
        ::close(fd);
        return result;
    }

    std::string File(const char* name) const { return targetd_test::ReadText(process.dir.file(name)); }

    TargetdProcess process;
};

// 60 connections from one address that send a login a byte or a few at a
// time and never finish it, each opened again as soon as the server closes it: the
// bytes ten minutes of one byte every 50 ms would send, in a minute or two.
TEST_F(ManagementStrangers, ARefusedLoginIsStillReadableAfterAFloodOfSlowConnections)
{
    constexpr int kConnections = 60;
    constexpr long long kTenMinutesBytes = 60LL * 20 * 600;
    constexpr auto kFloodBound = std::chrono::seconds(150);
    constexpr auto kByteEvery = std::chrono::milliseconds(2);
    constexpr const char* kRefusedFrom = "127.0.0.9";
    bool accepted = true;
    ASSERT_EQ(LoginFrom(kRefusedFrom, "not-the-password", &accepted), 0);
    ASSERT_FALSE(accepted);

    const std::string request = test_support::RpcLoginRequest(std::string(4000, 'u'), "p");
    std::vector<int> sockets(kConnections, -1);
    std::vector<size_t> sent(kConnections, 0);
    long long bytes = 0, opened = 0;
    const auto begun = Clock::now();
    while (bytes < kTenMinutesBytes && Clock::now() - begun < kFloodBound) {
        // A loaded machine wakes this loop late: each connection then sends
        // the few bytes it owes at once, so the flood keeps its pace.
        const long long due = (Clock::now() - begun) / kByteEvery * kConnections;
        const size_t step = static_cast<size_t>(std::clamp((due - bytes) / kConnections, 1LL, 16LL));
        for (int i = 0; i < kConnections; i++) {
            if (sockets[i] < 0) {
                sockets[i] = ConnectFrom("127.0.0.1", process.managementPort);
                sent[i] = 0;
                opened++;
                if (sockets[i] < 0) continue;
            }
            const size_t at = sent[i] % request.size();
            const size_t length = std::min(step, request.size() - at);
            const ssize_t went = ::send(sockets[i], request.data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (went > 0) {
                sent[i] += static_cast<size_t>(went);
                bytes += went;
            } else if (errno != EAGAIN) {
                ::close(sockets[i]);
                sockets[i] = -1;
            }
        }
        std::this_thread::sleep_for(kByteEvery);
    }
    for (int fd : sockets)
        if (fd >= 0) ::close(fd);
    ASSERT_TRUE(process.Running()) << process.Output();

    const std::string security = File("QuarvellSecurity.log");
    const std::string log = File("Quarvell.log") + File("Quarvell2.log");
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count();
    std::printf("%lld bytes over %lld connections in %lld s; Quarvell.log and Quarvell2.log %zu bytes (%zu select "
                "lines), QuarvellSecurity.log %zu bytes\n",
                bytes, opened, seconds, log.size(), Count(log, "control select"), security.size());
    EXPECT_GE(bytes, kTenMinutesBytes) << "the flood sent less than ten minutes' bytes";
    EXPECT_NE(security.find(std::string("refused from ") + kRefusedFrom), std::string::npos) << security;
    EXPECT_NE(log.find(std::string("refused from ") + kRefusedFrom), std::string::npos)
        << "the default log lost the refusal too";
    // The trace lines of each minute begun are bounded.
    EXPECT_LE(Count(log, "control select"), static_cast<size_t>(seconds / 60 + 2) * 300u);
}

// 2,000 idle connections from 127.0.0.2, each opened again when closed:
// 22 logins from 127.0.0.7 over 20 s are each answered and taken.
TEST_F(ManagementStrangers, IdleConnectionsOfOneAddressLeaveAnotherAddressLoginServed)
{
    constexpr int kIdle = 2000;
    constexpr int kLogins = 22;
    if (!test_support::RaiseOpenFileLimit(kIdle + 1024))
        GTEST_FAIL() << "the open-file limit cannot hold " << kIdle << " sockets";
    test_support::RefillingFlood flood;
    ASSERT_TRUE(flood.Open(process.managementPort, 1, kIdle, std::chrono::seconds(120)))
        << std::strerror(errno) << process.Output();
    int taken = 0;
    std::string answers;
    for (int i = 0; i < kLogins; i++) {
        bool accepted = false;
        const int32_t result = LoginFrom("127.0.0.7", process.password, &accepted);
        taken += result == 0 && accepted ? 1 : 0;
        answers += std::to_string(result) + (accepted ? "+ " : " ");
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    flood.Stop();
    EXPECT_EQ(taken, kLogins) << "answers (+ taken): " << answers << "\n" << File("Quarvell.log");
    std::printf("%d of %d logins taken beside %d idle connections (%lld opened again)\n", taken, kLogins, kIdle,
                flood.Reopened());
}

}  // namespace
