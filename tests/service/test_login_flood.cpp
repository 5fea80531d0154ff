// What strangers can hold on targetd's iSCSI port before they log in, with
// a targetd on free ports and a short login time-out: 2,000 idle
// connections from one address leave the thread count bounded, the cap is
// logged once, management still answers, a real initiator from another
// address still logs in, and every idle connection is closed after the
// time-out; a logged-in session idle for longer than the time-out is kept.
#include "replication_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using replication_test::Count;
using replication_test::I;
using replication_test::Service;
using rpc_test::FreeLoopbackPort;

constexpr const char* kTargetName = "iqn.2026-01.test.flood:disk";
constexpr long long kDiskBytes = 8ll * 1024 * 1024;
constexpr int kIdleConnections = 2000;
constexpr int kLoginTimeoutS = 6;
// The cap of pending logins per address the service is started with.
constexpr int kPerAddressCap = 32;
// Threads the service may start besides those of pending logins (close,
// accept and management threads come and go).
constexpr int kThreadMargin = 16;

int Threads(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// The process's open-file limit raised to hold the flood's sockets; false
// when the hard limit does not allow it.
bool RaiseOpenFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A TCP connection from the source address to the port on 127.0.0.1; -1
// when it cannot be made.
int ConnectFrom(const char* source, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the service has ended the connection (end of stream or reset).
bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class LoginFlood : public testing::Test {
protected:
    void SetUp() override
    {
        if (RunBounded("sh -c 'command -v iscsi-inq && command -v qemu-io'", 10).status != 0)
            GTEST_SKIP() << "iscsi-inq or qemu-io is not installed";
        if (!RaiseOpenFileLimit(kIdleConnections + 512))
            GTEST_SKIP() << "the open-file limit cannot hold " << kIdleConnections << " sockets";
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_EQ(::setenv("QUARVELL_LOGIN_TIMEOUT", std::to_string(kLoginTimeoutS).c_str(), 1), 0);
        ASSERT_EQ(::setenv("QUARVELL_LOGIN_PENDING_PER_ADDRESS", std::to_string(kPerAddressCap).c_str(), 1), 0);
        service.Start();
        ::unsetenv("QUARVELL_LOGIN_TIMEOUT");
        ::unsetenv("QUARVELL_LOGIN_PENDING_PER_ADDRESS");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(service.AddFileTarget(kTargetName, kDiskBytes), 0u) << service.process.Log();
    }

    void TearDown() override
    {
        for (int fd : idle) ::close(fd);
    }

    Service service;
    std::vector<int> idle;
};

TEST_F(LoginFlood, IdleConnectionsAreCappedAndTimedOutWhileOthersLogIn)
{
    const pid_t pid = service.process.pid;
    const int before = Threads(pid);
    ASSERT_GT(before, 0);
    // 127.0.0.2 reaches the service on 127.0.0.1 as another address would.
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = ConnectFrom("127.0.0.2", service.process.iscsiPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }
    ASSERT_TRUE(targetd_test::WaitFor([&] { return Count(service.process.Log(), "reached the cap of") > 0; }, 5000))
        << service.process.Log();
    const int during = Threads(pid);
    std::printf("threads before the flood %d, with %d idle connections %d\n", before, kIdleConnections, during);
    EXPECT_LE(during, before + kPerAddressCap + kThreadMargin);
    EXPECT_EQ(Count(service.process.Log(), "from 127.0.0.2 reached the cap of"), 1u) << "the cap is logged once";

    // Management and a real initiator are served while the flood holds its places.
    _ISCSI_TARGET record{};
    MHANDLE target = 0;
    EXPECT_EQ(I(service.client.FindNextTarget(0, &target)), 0);
    EXPECT_EQ(I(service.client.GetTargetConfig(target, &record)), 0);
    const auto start = std::chrono::steady_clock::now();
    const RunResult inquiry = RunBounded("iscsi-inq " + service.process.Url(kTargetName), kLoginTimeoutS - 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("iscsi-inq during the flood: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(inquiry.status, 0) << inquiry.output << service.process.Log();
    size_t held = 0;
    for (int fd : idle) held += ClosedByPeer(fd) ? 0 : 1;
    EXPECT_GE(held, static_cast<size_t>(kPerAddressCap)) << "the initiator logged in while the flood held its places";

    // Every idle connection is ended once the time-out has passed.
    const auto allClosed = [&] {
        for (int fd : idle)
            if (!ClosedByPeer(fd)) return false;
        return true;
    };
    EXPECT_TRUE(targetd_test::WaitFor(allClosed, (kLoginTimeoutS + 5) * 1000));
    EXPECT_NE(service.process.Log().find("did not log in within"), std::string::npos);
    EXPECT_TRUE(targetd_test::WaitFor([&] { return Threads(pid) <= before + kThreadMargin; }, 5000))
        << Threads(pid);
}

TEST_F(LoginFlood, ALoggedInSessionIdleLongerThanTheTimeOutIsKept)
{
    const std::string pause = std::to_string((kLoginTimeoutS + 2) * 1000);
    const RunResult run = RunBounded("qemu-io -f raw -c 'read 0 4k' -c 'sleep " + pause + "' -c 'read 0 4k' " +
                                         service.process.Url(kTargetName),
                                     kLoginTimeoutS + 30);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(service.process.Log().find("did not log in within"), std::string::npos) << service.process.Log();
}

}  // namespace
