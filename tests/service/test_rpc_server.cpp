// The management server on a loopback port, spoken to byte by byte: the
// handshake answers, the login gate, framing limits, unknown codes, the
// pluggable table, the connection limit and the time-outs.
#include "rpc_test_server.h"

#include "common/result_codes.h"
#include "service/rpc_probe_commands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

namespace {

using rpc_test::PrivateStore;
using rpc_test::RawConnection;
using rpc_test::TestServer;

// Takes int values so that numbers and character literals can share one list. Each is cast to a
// byte, so a value above 255 would keep just its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// Googletest builds a new fixture object for each test, so a test that changes the command table
// or ends its connection leaves nothing behind for the next one.
class RpcServerTest : public testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so tests using this fixture can
    // rely on a started server and a valid port.
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    // A connection that has logged in with the configured login.
    std::unique_ptr<RawConnection> LoggedIn()
    {
        // The checks below are EXPECT and not ASSERT because ASSERT needs a function returning
        // void. After a failed login the caller still gets a connection object, and its test
        // carries on with it.
        auto connection = std::make_unique<RawConnection>(server.port);
        EXPECT_TRUE(connection->connected);
        EXPECT_TRUE(connection->Login(server.User(), server.Password()));
        return connection;
    }

    // Declared before the server, so it is built first and destroyed last. The server must not
    // outlive the store it works on.
    PrivateStore store;
    TestServer server;
};

TEST_F(RpcServerTest, VersionAnswersTheExactTenBytes)
{
    RawConnection connection(server.port);
    ASSERT_TRUE(connection.connected);
    ASSERT_TRUE(connection.Send(RPC_GET_VERSION));
    // Four bytes of result 0, then the length 4 as a little-endian u16, then "8.0" with its
    // terminating zero: 4 + 2 + 4 = 10.
    EXPECT_EQ(connection.Read(10), Bytes({0, 0, 0, 0, 4, 0, '8', '.', '0', 0}));
}

TEST_F(RpcServerTest, ServiceNameBeforeLogin)
{
    RawConnection connection(server.port);
    ASSERT_TRUE(connection.Send(RPC_GET_SERVICE_NAME));
    EXPECT_EQ(connection.ReadResult(), 0);
    // The string travels with its terminating zero and ReadString keeps it, so the expected text
    // needs one appended.
    EXPECT_EQ(connection.ReadString(), std::string(kRpcServiceName) + '\0');
}

TEST_F(RpcServerTest, CommandsBeforeLoginCloseTheConnection)
{
    // Every command that is not part of the handshake, known or not.
    RpcWriter getUsers;
    getUsers.String(nullptr);
    getUsers.U32(64);
    struct Case {
        uint32_t command;
        std::vector<uint8_t> params;
    } cases[] = {
        {RPC_GET_USERS, getUsers.bytes()},
        {RPC_GET_HOST_NAME, {}},
        {RPC_NO_OPERATION, {}},
        {RPC_DELETE_USER, Bytes({1, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        RawConnection connection(server.port);
        ASSERT_TRUE(connection.Send(RPC_GET_VERSION));
        // A complete version reply proves that the connection was being served, so the close that
        // follows can be put down to the command. It also leaves no reply bytes unread.
        ASSERT_EQ(connection.Read(10).size(), 10u);
        ASSERT_TRUE(connection.Send(c.command, c.params));
        EXPECT_TRUE(connection.ClosedByPeer()) << c.command;
    }
}

TEST_F(RpcServerTest, WrongLoginAnswersFlagZeroAndKeepsTheGateShut)
{
    struct Case {
        std::string user, password;
    } cases[] = {
        {server.User(), server.Password() + "x"},
        {server.User(), ""},
        {server.User(), server.Password().substr(0, server.Password().size() - 1)},
        {"Root", server.Password()},
        {"", ""},
    };
    // Each pair gets its own connection, because the last step of a round ends it. The pairs
    // differ from the real login by one character too many, one too few, an empty field or the
    // case of a letter.
    for (const auto& c : cases) {
        RawConnection connection(server.port);
        RpcWriter params;
        params.String(c.user.c_str());
        params.String(c.password.c_str());
        ASSERT_TRUE(connection.Send(RPC_CHECK_PASSWORD, params));
        // A refused login is still a call that succeeded: the result is 0, and the refusal is told
        // by the u32 flag after it.
        EXPECT_EQ(connection.ReadResult(), 0) << c.user << "/" << c.password;
        EXPECT_EQ(connection.ReadU32(), 0u) << c.user << "/" << c.password;
        // The connection stays open for another try...
        ASSERT_TRUE(connection.Send(RPC_GET_VERSION));
        EXPECT_EQ(connection.Read(10).size(), 10u);
        // ...but nothing past the handshake is served.
        ASSERT_TRUE(connection.Send(RPC_NO_OPERATION));
        EXPECT_TRUE(connection.ClosedByPeer());
    }
}

TEST_F(RpcServerTest, LoginOpensTheGate)
{
    auto connection = LoggedIn();
    ASSERT_TRUE(connection->Send(RPC_NO_OPERATION));
    EXPECT_EQ(connection->Read(4), Bytes({0, 0, 0, 0}));
    ASSERT_TRUE(connection->Send(RPC_GET_HOST_NAME));
    EXPECT_EQ(connection->ReadResult(), 0);
    // The size counts the terminating zero, so an empty host name would give 1. Anything above
    // that means at least one character.
    EXPECT_GT(connection->ReadString().size(), 1u);
}

TEST_F(RpcServerTest, AFailedLoginAfterAGoodOneShutsTheGateAgain)
{
    auto connection = LoggedIn();
    RpcWriter params;
    params.String(server.User().c_str());
    params.String("not the password");
    ASSERT_TRUE(connection->Send(RPC_CHECK_PASSWORD, params));
    EXPECT_EQ(connection->ReadResult(), 0);
    EXPECT_EQ(connection->ReadU32(), 0u);
    // The gate follows the latest password check, not the best one so far: the same command that a
    // logged-in connection may send now ends it.
    ASSERT_TRUE(connection->Send(RPC_NO_OPERATION));
    EXPECT_TRUE(connection->ClosedByPeer());
}

TEST_F(RpcServerTest, UnknownCodesCloseWithoutAReply)
{
    // Logging in first rules out the login gate as the reason for the close. A new connection is
    // needed for each code, since the one before has ended.
    for (uint32_t command : {19u, 70u, 255u, 4100u, 0xFFFFFFFFu}) {
        auto connection = LoggedIn();
        ASSERT_TRUE(connection->Send(command));
        EXPECT_TRUE(connection->ClosedByPeer()) << command;
    }
}

TEST_F(RpcServerTest, ParameterLengthLimit)
{
    // 65536 parameter bytes are read and served; 65537 end the connection.
    auto served = LoggedIn();
    // The command needs no parameters, yet surplus bytes within the limit do not make it fail.
    // They must be consumed before the reply.
    ASSERT_TRUE(served->Send(RPC_NO_OPERATION, std::vector<uint8_t>(65536, 0x55)));
    EXPECT_EQ(served->ReadResult(), 0);

    auto refused = LoggedIn();
    // No parameter bytes are given here, just the length 65537, so the server has to close on the
    // announced length without waiting for a body.
    ASSERT_TRUE(refused->Send(RPC_NO_OPERATION, {}, 65537));
    EXPECT_TRUE(refused->ClosedByPeer());
}

TEST_F(RpcServerTest, RequestShorterThanItsLayoutClosesTheConnection)
{
    struct Case {
        uint32_t command;
        std::vector<uint8_t> params;
    } cases[] = {
        {RPC_GET_USER_NAME_FROM_ID, Bytes({1, 0})},                   // half a u32
        {RPC_GET_USERS, Bytes({9, 0, 'a', 'b'})},                     // string beyond the bytes
        {RPC_LINK_USER_GROUP, Bytes({2, 0, 'a', 0})},                 // second string missing
        {RPC_CHECK_PASSWORD, Bytes({5, 0, 'r', 'o', 'o', 't', 0})},   // password missing
    };
    // Each request is sent after a login, so that its layout and not the gate decides. In the
    // second case the prefix announces 9 bytes while 2 follow.
    for (const auto& c : cases) {
        auto connection = LoggedIn();
        ASSERT_TRUE(connection->Send(c.command, c.params));
        EXPECT_TRUE(connection->ClosedByPeer()) << c.command;
    }
}

TEST_F(RpcServerTest, RegisteredHandlersArePluggable)
{
    // Registered while the server is already running, so the table is consulted for each request
    // and not copied at the start.
    server.table.Register(4000, RpcAccess::LoggedIn, [](RpcCall& call) {
        uint32_t value = call.params.U32();
        // The read itself does not report a short request. The handler has to ask ok() afterwards,
        // before it uses the value or writes a reply.
        if (!call.params.ok()) return RpcVerdict::Close;
        // The client reads the fields in the order they are written here: the result 7, then 41 +
        // 1 = 42.
        call.reply.I32(7);
        call.reply.U32(value + 1);
        return RpcVerdict::Reply;
    });
    auto connection = LoggedIn();
    ASSERT_TRUE(connection->Send(4000, Bytes({41, 0, 0, 0})));
    EXPECT_EQ(connection->ReadResult(), 7);
    EXPECT_EQ(connection->ReadU32(), 42u);

    // Removal also reaches connections that are already open: the next request with code 4000 is
    // treated like an unknown code and closes the connection.
    EXPECT_TRUE(server.table.Unregister(4000));
    ASSERT_TRUE(connection->Send(4000, Bytes({41, 0, 0, 0})));
    EXPECT_TRUE(connection->ClosedByPeer());
}

TEST_F(RpcServerTest, ConnectionsAreServedSideBySide)
{
    auto first = LoggedIn();
    auto second = LoggedIn();
    // The first client's reply is left unread until the second has been answered, so neither
    // connection may wait for the other.
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(first->Send(RPC_GET_VERSION));
        ASSERT_TRUE(second->Send(RPC_GET_SERVICE_NAME));
        EXPECT_EQ(second->ReadResult(), 0);
        EXPECT_EQ(second->ReadString(), std::string(kRpcServiceName) + '\0');
        EXPECT_EQ(first->Read(10), Bytes({0, 0, 0, 0, 4, 0, '8', '.', '0', 0}));
    }
}

// ---- login from the stored remote-control block ----

TEST(RpcServerLogin, TheStoredLoginIsTheOneChecked)
{
    PrivateStore store;
    _ISCSI_SERVER_CONFIG stored{};
    ASSERT_EQ(LoadServerConfig(0, &stored), 0);
    // Just the password changes. The user name stays at its default, which is why both logins
    // below can use the default name and differ in the password alone.
    std::snprintf(stored.RemoteControl.Password, sizeof stored.RemoteControl.Password, "%s", "changed-secret");
    ASSERT_EQ(SaveServerConfig(0, &stored), 0);
    _ISCSI_SERVER_CONFIG defaults{};
    MakeDefaultRemoteControl(&defaults);

    // Created and started after the changed block was saved, so that the server comes up with the
    // new password.
    TestServer server;
    ASSERT_TRUE(server.Start());
    RawConnection withDefault(server.port);
    EXPECT_FALSE(withDefault.Login(defaults.RemoteControl.UserName, defaults.RemoteControl.Password));
    RawConnection withStored(server.port);
    EXPECT_TRUE(withStored.Login(defaults.RemoteControl.UserName, "changed-secret"));
}

TEST(RpcServerLogin, MatchingIsWholeFieldAndCaseSensitive)
{
    _REMOTE_CONTROL block{};
    std::snprintf(block.UserName, sizeof block.UserName, "%s", "root");
    std::snprintf(block.Password, sizeof block.Password, "%s", "pw");
    struct Case {
        std::string user, password;
        bool matches;
    } cases[] = {
        {"root", "pw", true},   {"root", "pw ", false}, {"root", "p", false}, {"ROOT", "pw", false},
        {"root", "PW", false},  {"", "", false},        {"root", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RpcLoginMatches(block, c.user, c.password), c.matches) << c.user << "/" << c.password;

    // A stored field that fills all 256 bytes matches a 256-byte text.
    std::memset(block.Password, 'z', sizeof block.Password);
    // The field now has no terminating zero, so the comparison must stop at the field's size. The
    // 255-byte text below is a mere prefix and must not match.
    EXPECT_TRUE(RpcLoginMatches(block, "root", std::string(256, 'z')));
    EXPECT_FALSE(RpcLoginMatches(block, "root", std::string(255, 'z')));

    // An empty stored login admits nobody, not even the empty text.
    _REMOTE_CONTROL empty{};
    EXPECT_FALSE(RpcLoginMatches(empty, "", ""));
}

// ---- normalisation ----

TEST(RpcServerConfig, RemoteControlIsNormalised)
{
    // The returned flag tells whether the port was zero, whatever the HTTP port holds. HTTP gets
    // its default 3262 just when both are zero: with port 3300 an HTTP port of 0 stays 0, and with
    // port 0 an HTTP port of 81 is kept. Family 7 becomes 2, while 30 is left alone.
    struct Case {
        ULONG family;
        USHORT port, http;
        ULONG wantFamily;
        USHORT wantPort, wantHttp;
        bool wasZero;
    } cases[] = {
        {2, 0, 0, 2, 3261, 3262, true},
        {2, 3300, 0, 2, 3300, 0, false},
        {7, 3300, 80, 2, 3300, 80, false},
        {30, 0, 81, 30, 3261, 81, true},
    };
    for (const auto& c : cases) {
        _REMOTE_CONTROL control{};
        control.IPFamily = c.family;
        control.Port = c.port;
        control.HttpPort = c.http;
        EXPECT_EQ(NormalizeRemoteControl(&control), c.wasZero);
        EXPECT_EQ(control.IPFamily, c.wantFamily);
        EXPECT_EQ(control.Port, c.wantPort);
        EXPECT_EQ(control.HttpPort, c.wantHttp);
    }
}

TEST(RpcServerConfig, NullConfigurationAndNoListenSocket)
{
    PrivateStore store;
    RpcCommandTable table;
    CRpcServer server(table);
    EXPECT_EQ(server.Start(nullptr), -1);

    // The IPv6 unspecified address names no interface address.
    _ISCSI_SERVER_CONFIG config{};
    config.RemoteControl.IPFamily = 30;
    // A port known to be free, so that the failure comes from the address and not from a port in
    // use.
    config.RemoteControl.Port = rpc_test::FreeLoopbackPort();
    CRpcServer none(table);
    EXPECT_NE(none.Start(&config), 0);
    EXPECT_EQ(none.ListenSocketCount(), 0u);
}

// ---- limits ----

TEST(RpcServerLimits, ConnectionsOverTheLimitAreClosed)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.maxConnections = 2;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());

    // Logged-in connections keep their slots; a new one is refused.
    auto first = std::make_unique<RawConnection>(server.port);
    RawConnection second(server.port);
    // Both logins finish before the third client connects, so both slots are certain to be taken
    // by then.
    for (RawConnection* c : {first.get(), &second}) ASSERT_TRUE(c->Login(server.User(), server.Password()));
    RawConnection third(server.port);
    EXPECT_TRUE(third.ClosedByPeer());

    // Once one ends, a new connection is served again.
    first.reset();
    bool served = false;
    // The slot becomes free when the server notices the closed socket, not at the reset itself.
    // The loop therefore retries, sleeping up to 200 times 20 ms, about 4 s.
    for (int attempt = 0; attempt < 200 && !served; attempt++) {
        RawConnection next(server.port);
        // A refused client may still manage to connect and send, so only a complete ten-byte reply
        // counts as being served.
        served = next.Send(RPC_GET_VERSION) && next.Read(10).size() == 10;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

TEST(RpcServerLimits, SilentConnectionWithoutLoginIsClosed)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.loginTimeoutMs = 200;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    RawConnection silent(server.port);
    EXPECT_TRUE(silent.ClosedByPeer());
}

TEST(RpcServerLimits, HandshakeRequestsDoNotKeepALoginlessConnectionOpen)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.loginTimeoutMs = 300;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    RawConnection chatty(server.port);
    bool closed = false;
    // Requests arrive about every 10 ms, far more often than the 300 ms limit. If each one
    // restarted the clock, all 400 rounds, at least 4 s, would pass without a close.
    for (int round = 0; round < 400 && !closed; round++) {
        // The close can show up as a failed send or as a short read, depending on when it happens,
        // so either one counts.
        closed = !chatty.Send(RPC_GET_VERSION) || chatty.Read(10).size() != 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
}

TEST(RpcServerLimits, IdleLoggedInConnectionIsClosed)
{
    PrivateStore store;
    RpcServerLimits limits;
    limits.idleTimeoutMs = 200;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    RawConnection idle(server.port);
    // Once logged in, the connection falls under the idle limit of 200 ms and no longer under the
    // login limit, which keeps its default here.
    ASSERT_TRUE(idle.Login(server.User(), server.Password()));
    EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(RpcServerLimits, StopEndsOpenConnections)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    RawConnection open(server.port);
    ASSERT_TRUE(open.Login(server.User(), server.Password()));
    server.Stop();
    EXPECT_TRUE(open.ClosedByPeer());
}

// ---- a large reply to a client that does not read it ----

// What the client does with its reply while the server sends it, until
// stop is set or the connection ended; answers the bytes it read.
struct SlowReader {
    const char* name;
    std::function<size_t(RawConnection&, const std::atomic<bool>& stop)> read;
};

// Googletest finds this overload by argument lookup and prints the name. Without it, a failure
// message would show the raw bytes of the struct.
void PrintTo(const SlowReader& reader, std::ostream* out) { *out << reader.name; }

size_t NeverReads(RawConnection&, const std::atomic<bool>& stop)
{
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

// 1 KiB every 20 ms: each send moves a little within any per-send time-out,
// while the whole reply would take minutes.
size_t ReadsATrickle(RawConnection& connection, const std::atomic<bool>& stop)
{
    // At 1 KiB per 20 ms, 6 MiB take 6144 reads or about 123 s, far beyond the 20 s the test
    // waits.
    uint8_t bytes[1024];
    size_t read = 0;
    while (!stop) {
        ssize_t got = ::recv(connection.fd, bytes, sizeof bytes, 0);
        // Zero is the orderly end and a negative value an error. Both end the loop, so the thread
        // can finish before stop is set.
        if (got <= 0) break;
        read += static_cast<size_t>(got);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read;
}

class ReplyToASlowReader : public testing::TestWithParam<SlowReader> {};

// A log read of 6 MiB to a client with a small receive buffer: the reply's
// time runs out, its connection ends and frees its thread, and another
// client is served all along.
TEST_P(ReplyToASlowReader, EndsItsConnectionWhileOthersAreServed)
{
    constexpr size_t kLogBytes = 6u << 20;
    constexpr int kEndBoundMs = 20000;
    PrivateStore store;
    SysLog(nullptr, kLogInfo, "log of the slow reader test");
    {
        std::ofstream log(store.dir.path() + "/Quarvell.log", std::ios::app | std::ios::binary);
        const std::string line = "0 0 2026-01-01 00:00:00 " + std::string(100, 'x') + "\r\n";
        // A line is 24 + 100 + 2 = 126 bytes, so the loop writes 49933 lines or 6291558 bytes,
        // just over the 6291456 asked for. The inner scope then closes the stream, so everything
        // is in the file before the server reads it.
        for (size_t written = 0; written < kLogBytes; written += line.size()) log << line;
        ASSERT_TRUE(log.good());
    }
    RpcServerLimits limits;
    // The time for a reply is this base plus its size divided by the rate below: 1 s + 6 MiB / 64
    // MiB per second, about 1.09 s.
    limits.transferTimeoutMs = 1000;
    limits.replyBytesPerSecond = 64u << 20;  // a willing reader would take the whole log in 1.1 s
    TestServer server(limits);
    RegisterLogCommands(server.table);
    ASSERT_TRUE(server.Start());

    RawConnection slow(server.port, nullptr, 5000, 4096);
    ASSERT_TRUE(slow.Login(server.User(), server.Password()));
    RpcWriter read;
    read.U32(0);
    read.U32(static_cast<uint32_t>(kLogBytes));
    ASSERT_TRUE(slow.Send(RPC_READ_LOG_BUFFER, read));
    std::atomic<bool> stop{false};
    size_t received = 0;
    // The thread writes received and uses slow and stop by reference, so the test must not touch
    // received before the join.
    std::thread reader([&] { received = GetParam().read(slow, stop); });

    RawConnection other(server.port);
    // Kept in a variable and checked after the join. An ASSERT that returned from here would
    // destroy a joinable thread, which terminates the whole program.
    const bool otherServed = other.Login(server.User(), server.Password()) && other.Send(RPC_NO_OPERATION) &&
        other.ReadResult() == 0;

    const auto begin = std::chrono::steady_clock::now();
    // Two connections are open, the slow one and the other client's. The count falling to 1 means
    // that the slow one has been given up.
    while (server.server->ActiveConnections() > 1 &&
        std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(kEndBoundMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before stop is set, so the count shows what the server did by itself while the client
    // was still reading slowly or not at all.
    const uint32_t active = server.server->ActiveConnections();
    stop = true;
    reader.join();

    EXPECT_TRUE(otherServed);
    EXPECT_EQ(active, 1u) << "the slow reader's connection still open after " << kEndBoundMs << " ms";
    // What was sent ahead drains, then the connection ends short of the
    // whole reply.
    ssize_t got = 0;
    uint8_t bytes[65536];
    while ((got = ::recv(slow.fd, bytes, sizeof bytes, 0)) > 0) received += static_cast<size_t>(got);
    // Saved at once, because later library calls may overwrite errno. A receive that merely timed
    // out gives neither 0 nor ECONNRESET and so fails the check below.
    const int error = got < 0 ? errno : 0;
    EXPECT_TRUE(got == 0 || error == ECONNRESET) << "the slow reader's connection did not end: errno " << error;
    // The total covers what the reader thread took and what was drained here, so a reply delivered
    // late but in full would fail.
    EXPECT_LT(received, kLogBytes);
    EXPECT_TRUE(other.Send(RPC_NO_OPERATION) && other.ReadResult() == 0);
    // The server is stopped before the log is searched, so no connection is still at work while
    // the lines are counted.
    server.Stop();
    EXPECT_EQ(rpc_test::LogLinesWith(store, "did not read its reply"), 1);
}

// The third argument builds the test names from the name field. Googletest accepts only letters,
// digits and underscores there, so a new reader's name must keep to them.
INSTANTIATE_TEST_SUITE_P(Readers, ReplyToASlowReader,
    testing::Values(SlowReader{"NeverReads", NeverReads}, SlowReader{"ReadsATrickle", ReadsATrickle}),
    [](const testing::TestParamInfo<SlowReader>& info) { return std::string(info.param.name); });

}  // namespace
