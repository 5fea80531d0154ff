// The management login under attack from one or many loopback source
// addresses (all of 127/8 is this host): password guessing is slowed or
// refused per address, crowds of silent or trickling connections do not
// keep a client of another address out, refusals are logged per burst, and
// the built-in password logs in only from this host.
#include "rpc_test_server.h"

#include "common/result_codes.h"
#include "configdb/server_config_fields.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace {

using rpc_test::LogLinesWith;
using rpc_test::PrivateStore;
using rpc_test::RawConnection;
using rpc_test::TestServer;
using Clock = std::chrono::steady_clock;

// Every wait of the client that must get in ends by this.
constexpr int kGoodClientBoundMs = 5000;
constexpr const char* kGoodClientAddress = "127.0.0.2";

std::vector<uint8_t> LoginRequest(const std::string& user, const std::string& password)
{
    RpcWriter params;
    params.String(user.c_str());
    params.String(password.c_str());
    RpcWriter request;
    request.U32(RPC_CHECK_PASSWORD);
    request.U32(static_cast<uint32_t>(params.bytes().size()));
    request.Raw(params.bytes().data(), params.bytes().size());
    return request.bytes();
}

// ---- crowds that must not keep a client of another address out ----

struct Crowd {
    const char* name;
    // Runs until stop is set; answers how many wrong logins were answered
    // (the rest were refused or kept waiting), or -1 when it has none.
    std::function<int(uint16_t port, const std::atomic<bool>& stop)> run;
    // Most answered wrong logins allowed (for guessing crowds).
    int maxAnswered = -1;
};

// 300 wrong passwords from one address over 8 connections at once.
int GuessFromOneAddress(uint16_t port, const std::atomic<bool>& stop)
{
    constexpr int kAttempts = 300;
    constexpr auto kBound = std::chrono::seconds(4);
    std::atomic<int> attempts{0}, answered{0};
    const auto end = Clock::now() + kBound;
    std::vector<std::thread> guessers;
    for (int i = 0; i < 8; i++) {
        guessers.emplace_back([&] {
            std::unique_ptr<RawConnection> connection;
            while (!stop && Clock::now() < end && attempts++ < kAttempts) {
                if (!connection) connection = std::make_unique<RawConnection>(port, "127.0.0.1", 1000);
                if (connection->SendBytes(LoginRequest("root", "guess")) && connection->ReadResult() == 0 &&
                    connection->ReadU32() == 0) {
                    answered++;
                } else {
                    connection.reset();  // refused, or made to wait beyond the bound
                }
            }
        });
    }
    for (auto& thread : guessers) thread.join();
    return answered;
}

// 200 connections from one address that never send a byte.
int IdleFromOneAddress(uint16_t port, const std::atomic<bool>& stop)
{
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200 && !stop; i++) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", 1000));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return -1;
}

// 64 connections from 16 addresses that send a login request one byte at
// a time, every 100 ms.
int TrickleFromManyAddresses(uint16_t port, const std::atomic<bool>& stop)
{
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 64; i++) {
        std::string source = "127.0.1." + std::to_string(1 + i % 16);
        trickling.push_back(std::make_unique<RawConnection>(port, source.c_str(), 1000));
    }
    std::vector<uint8_t> request = LoginRequest(std::string(300, 'u'), std::string(300, 'p'));
    for (size_t sent = 0; !stop && sent < request.size(); sent++) {
        for (auto& connection : trickling) connection->SendBytes({request[sent]});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

class LoginUnderCrowd : public testing::TestWithParam<Crowd> {};

TEST_P(LoginUnderCrowd, AClientOfAnotherAddressLogsInAtOnce)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());

    std::atomic<bool> stop{false};
    int answered = -1;
    std::thread crowd([&] { answered = GetParam().run(server.port, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the crowd is in place

    RawConnection good(server.port, kGoodClientAddress, kGoodClientBoundMs);
    bool loggedIn = good.Login(server.User(), server.Password());
    bool served = loggedIn && good.Send(RPC_NO_OPERATION) && good.ReadResult() == 0;
    stop = true;
    crowd.join();

    EXPECT_TRUE(loggedIn);
    EXPECT_TRUE(served);
    if (GetParam().maxAnswered >= 0) {
        EXPECT_LE(answered, GetParam().maxAnswered);
    }
}

// Three free failures, then one each after 0.5, 1 and 2 s within the 4 s
// bound: 300 guesses at that pace would take minutes.
INSTANTIATE_TEST_SUITE_P(Crowds, LoginUnderCrowd,
    testing::Values(Crowd{"GuessingFromOneAddress", GuessFromOneAddress, 8},
        Crowd{"IdleFromOneAddress", IdleFromOneAddress}, Crowd{"TricklingFromManyAddresses", TrickleFromManyAddresses}),
    [](const testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

// ---- many logins of one address at once ----

struct LoginsAtOnce {
    const char* name;
    bool rightPassword;
};

class ManyLoginsFromOneAddress : public testing::TestWithParam<LoginsAtOnce> {};

// 16 logins at once from one address, three rounds: each is answered, by
// a login accepted, or by a refusal whose code the client reads (a wrong
// password, or a pacing or queue refusal); none is closed without a word.
TEST_P(ManyLoginsFromOneAddress, AllGetAnAnswer)
{
    constexpr int kLogins = 16;
    constexpr int kRounds = 3;
    PrivateStore store;
    RpcServerLimits limits;
    limits.loginTimeoutMs = 4000;  // turns and queues end within it
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    const std::string password = GetParam().rightPassword ? server.Password() : "not-the-password";
    for (int round = 0; round < kRounds; round++) {
        std::atomic<int> accepted{0}, refused{0}, unanswered{0};
        std::map<int32_t, int> codes;
        std::mutex codesLock;
        std::vector<std::thread> clients;
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int i = 0; i < kLogins; i++) connections.push_back(std::make_unique<RawConnection>(server.port));
        for (int i = 0; i < kLogins; i++) {
            clients.emplace_back([&, i] {
                RawConnection& connection = *connections[i];
                RpcWriter params;
                params.String(server.User().c_str());
                params.String(password.c_str());
                const int32_t result = connection.Send(RPC_CHECK_PASSWORD, params) ? connection.ReadResult() : INT32_MIN;
                const uint32_t matches = result != INT32_MIN ? connection.ReadU32() : 0;
                if (result == INT32_MIN || matches == static_cast<uint32_t>(INT32_MIN)) {
                    unanswered++;
                    return;
                }
                (result == 0 && matches == 1 ? accepted : refused)++;
                std::lock_guard hold(codesLock);
                codes[result]++;
            });
        }
        for (auto& client : clients) client.join();
        std::string seen;
        for (const auto& [code, count] : codes) seen += std::to_string(code) + " x" + std::to_string(count) + " ";
        EXPECT_EQ(unanswered.load(), 0) << "round " << round << ": answers " << seen << "\n" << [&] {
            std::ifstream log(store.dir.path() + "/Quarvell.log");
            return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }();
        if (GetParam().rightPassword) {
            EXPECT_EQ(accepted.load(), kLogins) << "round " << round << ": answers " << seen;
        } else {
            EXPECT_EQ(accepted.load(), 0);
            EXPECT_EQ(refused.load(), kLogins) << "round " << round << ": answers " << seen;
            for (const auto& [code, count] : codes)
                EXPECT_TRUE(code == 0 || code == RC_LOGIN_PACED || code == RC_LOGIN_QUEUE_FULL) << code;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyLoginsFromOneAddress,
    testing::Values(LoginsAtOnce{"RightPassword", true}, LoginsAtOnce{"WrongPassword", false}),
    [](const testing::TestParamInfo<LoginsAtOnce>& info) { return std::string(info.param.name); });

// A connection over its address's limit waits for a place only with its
// login: asking whether the server is there (version, service name) is
// answered at once, however long the queue, and its login goes in as soon
// as a place frees.
TEST(RpcLoginQueue, AQueuedConnectionIsAnsweredBeforeItsLogin)
{
    constexpr const char* kAddress = "127.0.0.3";
    constexpr int kBoundMs = 5000;  // well below the queue's wait
    PrivateStore store;
    RpcServerLimits limits;
    limits.loginTimeoutMs = 60000;
    limits.queueWaitMs = 30000;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (uint32_t i = 0; i < limits.login.pendingPerAddress; i++)
        waiting.push_back(std::make_unique<RawConnection>(server.port, kAddress, kBoundMs));
    RawConnection queued(server.port, kAddress, kBoundMs);

    ASSERT_TRUE(queued.Send(RPC_GET_VERSION));
    EXPECT_EQ(queued.Read(10).size(), 10u) << "the version waited for the queue";
    ASSERT_TRUE(queued.Send(RPC_GET_SERVICE_NAME));
    EXPECT_EQ(queued.ReadResult(), 0);
    EXPECT_EQ(queued.ReadString(), std::string(kRpcServiceName) + '\0');

    waiting.front()->Close();
    EXPECT_TRUE(queued.Login(server.User(), server.Password()));
    EXPECT_TRUE(queued.Send(RPC_NO_OPERATION) && queued.ReadResult() == 0);
}

// ---- deadlines, logging, default password ----

TEST(RpcLoginGuard, TheLoginDeadlineCoversATricklingRequest)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.loginTimeoutMs = 500;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    RawConnection trickle(server.port, nullptr, 1000);
    std::vector<uint8_t> request = LoginRequest(std::string(300, 'u'), std::string(300, 'p'));
    bool closed = false;
    // Each byte comes well within any per-receive time-out.
    for (size_t sent = 0; sent < request.size() && !closed; sent++) {
        closed = !trickle.SendBytes({request[sent]});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed || trickle.ClosedByPeer());
}

TEST(RpcLoginGuard, OversizedRequestBeforeLoginClosesTheConnection)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    RawConnection connection(server.port);
    ASSERT_TRUE(connection.Send(RPC_CHECK_PASSWORD, {}, 64 * 1024));
    EXPECT_TRUE(connection.ClosedByPeer());
}

TEST(RpcLoginGuard, HundredRefusedLoginsWriteAFewLogLines)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.login.freeFailures = 1000;  // no pacing: the burst comes at once
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    RawConnection guesser(server.port);
    for (int i = 0; i < 100; i++) ASSERT_FALSE(guesser.Login("root", "guess" + std::to_string(i)));
    RawConnection good(server.port);
    ASSERT_TRUE(good.Login(server.User(), server.Password()));
    good.Close();
    guesser.Close();
    server.Stop();

    int lines = LogLinesWith(store, "control login");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3);
}

// Every refused management login reaches the security record with its
// address, the user it named and why; the same refusal again within the
// minute is counted there, not written again.
TEST(RpcLoginGuard, ARefusedLoginIsRecordedWithAddressUserAndReason)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    for (const char* user : {"root", "root", "operator"}) {
        RawConnection connection(server.port);
        ASSERT_FALSE(connection.Login(user, "not-the-password"));
    }
    server.Stop();
    std::ifstream in(store.dir.path() + "/QuarvellSecurity.log");
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string root = "refused from 127.0.0.1 for the user \"root\": wrong user name or password";
    const size_t first = record.find(root);
    EXPECT_NE(first, std::string::npos) << record;
    EXPECT_EQ(record.find(root, first + 1), std::string::npos) << "the same refusal was written twice:\n" << record;
    EXPECT_NE(record.find("refused from 127.0.0.1 for the user \"operator\": wrong user name or password"),
              std::string::npos) << record;
}

TEST(RpcLoginGuard, AnOrderlyCloseIsLoggedAsInformation)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    {
        RawConnection connection(server.port);
        ASSERT_TRUE(connection.Login(server.User(), server.Password()));
    }
    for (int i = 0; i < 200 && server.server->ActiveConnections() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.Stop();
    EXPECT_EQ(LogLinesWith(store, "recv failed"), 0);
    EXPECT_EQ(LogLinesWith(store, "closed by the client"), 1);
}

struct DefaultPasswordCase {
    const char* name;
    const char* password;
    bool loopback;
    bool allowed;
};

class DefaultPasswordSource : public testing::TestWithParam<DefaultPasswordCase> {};

TEST_P(DefaultPasswordSource, IsAcceptedOnlyFromThisHost)
{
    _REMOTE_CONTROL stored{};
    std::snprintf(stored.UserName, sizeof stored.UserName, "%s", "root");
    std::snprintf(stored.Password, sizeof stored.Password, "%s", GetParam().password);
    EXPECT_EQ(RpcLoginAllowedFrom(stored, GetParam().loopback), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultPasswordSource,
    testing::Values(DefaultPasswordCase{"DefaultFromLoopback", kRemoteControlDefaultPassword, true, true},
        DefaultPasswordCase{"DefaultFromElsewhere", kRemoteControlDefaultPassword, false, false},
        DefaultPasswordCase{"ChangedFromElsewhere", "a-changed-secret", false, true},
        DefaultPasswordCase{"DefaultWithASuffixFromElsewhere", "quillfen2", false, true}),
    [](const testing::TestParamInfo<DefaultPasswordCase>& info) { return std::string(info.param.name); });

}  // namespace
