// A read that gets no answer: the console's client tells a hung server (a
// stopped process, whose kernel still takes connections and data) from a
// busy one within about two seconds, by asking the version on a connection
// of its own; a busy server's read is waited for beyond the usual time. Between the client and a management server on loopback sits a
// forwarder the test can hold.
#include "console/remote_call_client.h"

#include "rpc_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using rpc_test::PrivateStore;
using rpc_test::TestServer;
using Clock = std::chrono::steady_clock;

// Forwards every connection to the server. Held, it forwards nothing on any
// connection, as a stopped process answers nothing; with a delay, answers
// on the first connection (the client's own) reach it that much later.
class HoldingForwarder {
public:
    explicit HoldingForwarder(uint16_t serverPort) : serverPort_(serverPort)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listen_, 16) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        accepter_ = std::thread([this] { Accept(); });
    }
    ~HoldingForwarder()
    {
        stop_ = true;
        accepter_.join();
        std::lock_guard lock(lock_);
        for (auto& pump : pumps_) pump.join();
        ::close(listen_);
    }

    uint16_t port = 0;
    std::atomic<bool> held{false};
    std::atomic<int> firstConnectionDelayMs{0};

private:
    void Accept()
    {
        int index = 0;
        while (!stop_) {
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(serverPort_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(lock_);
            pumps_.emplace_back([this, client, server, first = index++ == 0] { Pump(client, server, first); });
        }
    }

    // Both ways until either side closes or the forwarder ends.
    void Pump(int client, int server, bool first)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65536];
        while (!stop_) {
            if (held) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (::poll(ends, 2, 50) <= 0) continue;
            if (ends[1].revents && first && firstConnectionDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(firstConnectionDelayMs.load()));
            bool closed = false;
            for (int from = 0; from < 2; from++) {
                if (!ends[from].revents) continue;
                const ssize_t n = ::read(ends[from].fd, buffer, sizeof buffer);
                if (n <= 0 || ::write(ends[1 - from].fd, buffer, static_cast<size_t>(n)) != n) closed = true;
            }
            if (closed) break;
        }
        ::close(client);
        ::close(server);
    }

    uint16_t serverPort_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::mutex lock_;
    std::vector<std::thread> pumps_;
};

struct Case {
    const char* name;
    bool held;                 // nothing answers on any connection
    int firstConnectionDelay;  // the client's own connection answers this late (ms)
    int expected;              // the read's result
    bool notAnswering;         // the server is marked not answering
};

class NotAnsweringTest : public testing::TestWithParam<Case> {};

TEST_P(NotAnsweringTest, AReadTellsAHungServerFromABusyOne)
{
    const Case& c = GetParam();
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    HoldingForwarder forwarder(server.port);
    ASSERT_NE(forwarder.port, 0);
    CRemoteCallClient client;
    ASSERT_EQ(static_cast<int>(client.ConnectTo("127.0.0.1", forwarder.port, server.User().c_str(),
                                                server.Password().c_str(), 0)),
              0);
    forwarder.held = c.held;
    forwarder.firstConnectionDelayMs = c.firstConnectionDelay;

    const auto began = Clock::now();
    DWORD size = 0;
    const int result = static_cast<int>(client.GetUsers(nullptr, nullptr, &size));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    EXPECT_EQ(result, c.expected) << "after " << tookMs << " ms";
    EXPECT_EQ(client.NotAnswering(), c.notAnswering);
    // Printed, not asserted: how soon a hung server is told apart.
    std::printf("read ended after %lld ms\n", static_cast<long long>(tookMs));

    // Answering again, it comes back by itself.
    forwarder.held = false;
    forwarder.firstConnectionDelayMs = 0;
    for (int i = 0; i < 200 && client.NotAnswering(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(client.NotAnswering());
    EXPECT_EQ(static_cast<int>(client.GetUsers(nullptr, nullptr, &size)), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, NotAnsweringTest,
                         testing::Values(Case{"Hung", true, 0, RC_CLIENT_NOT_ANSWERING, true},
                                         Case{"BusyWithThisRead", false, 7000, 0, false}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
