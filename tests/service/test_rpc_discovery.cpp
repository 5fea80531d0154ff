// The discovery responder: which datagrams are the question, the answer's
// bytes, that anything else is ignored while the responder keeps running,
// and a real broadcast between two network namespaces.
#include <unistd.h>
#include "rpc_test_server.h"

#include "console/remote_call_client.h"

#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

using rpc_test::PrivateStore;
using rpc_test::TestServer;

std::vector<uint8_t> Datagram(const std::string& text, size_t size)
{
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    return bytes;
}

std::vector<uint8_t> ExpectedAnswer()
{
    return Datagram(std::string(kRpcServiceName) + '\0', kRpcDiscoveryDatagramSize);
}

TEST(RpcDiscoveryReply, WhichDatagramsAreTheQuestion)
{
    const std::string question = kRpcDiscoveryRequest;
    std::vector<uint8_t> withTail = Datagram(question, 40);
    withTail[30] = 'x';  // bytes after the 27th are not looked at
    std::vector<uint8_t> noZero = Datagram(question + "!", 27);
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        bool answered;
    } cases[] = {
        {"exactly 26 bytes", Datagram(question, 26), true},
        {"with its zero", Datagram(question, 27), true},
        {"a full buffer", Datagram(question, 128), true},
        {"something after the zero", withTail, true},
        {"empty", {}, false},
        {"cut short", Datagram(question, 25), false},
        {"capital letters", Datagram("MORVANTO SERVICE DISCOVERY", 26), false},
        {"a 27th byte that is not zero", noZero, false},
        {"the answer itself", Datagram(kRpcServiceName, 30), false},
    };
    for (const auto& c : cases) {
        uint8_t reply[kRpcDiscoveryDatagramSize];
        std::memset(reply, 0xAA, sizeof reply);
        bool answered = BuildDiscoveryReply(c.datagram.data(), c.datagram.size(), reply);
        EXPECT_EQ(answered, c.answered) << c.what;
        if (answered) {
            EXPECT_EQ(std::vector<uint8_t>(reply, reply + sizeof reply), ExpectedAnswer()) << c.what;
        }
    }
}

// A UDP socket on loopback that talks to the responder.
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval bound{rpc_test::kWaitBoundMs / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpPeer() { ::close(fd_); }

    bool Send(const std::vector<uint8_t>& bytes)
    {
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) ==
               static_cast<ssize_t>(bytes.size());
    }
    std::vector<uint8_t> Receive(int flags = 0)
    {
        std::vector<uint8_t> bytes(512);
        ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), flags);
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }

private:
    int fd_;
    sockaddr_in to_{};
};

class RpcDiscoveryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    PrivateStore store;
    TestServer server;
};

TEST_F(RpcDiscoveryTest, AnswersTheQuestionWith128Bytes)
{
    UdpPeer peer(server.port);
    ASSERT_TRUE(peer.Send(Datagram(kRpcDiscoveryRequest, 26)));
    EXPECT_EQ(peer.Receive(), ExpectedAnswer());
}

TEST_F(RpcDiscoveryTest, MalformedDatagramsAreIgnoredAndDiscoveryGoesOn)
{
    const std::string question = kRpcDiscoveryRequest;
    std::vector<std::vector<uint8_t>> malformed = {
        {},
        Datagram("MORVANTO SERVICE DISCOVERY", 26),
        Datagram(question, 10),
        Datagram(question + "?", 27),
        std::vector<uint8_t>(128, 0xFF),
    };
    UdpPeer peer(server.port);
    for (size_t i = 0; i < malformed.size(); i++) {
        ASSERT_TRUE(peer.Send(malformed[i]));
        // The question after it is answered, and that answer is the only
        // datagram that comes back: the one before got none.
        ASSERT_TRUE(peer.Send(Datagram(question, 26)));
        EXPECT_EQ(peer.Receive(), ExpectedAnswer()) << "case " << i;
        EXPECT_TRUE(peer.Receive(MSG_DONTWAIT).empty()) << "case " << i;
    }
    // The responder counts an answer after sending it, so give its thread a
    // moment (bounded) to count the last one.
    auto& discovery = server.server->Discovery();
    for (int wait = 0; wait < 200 && discovery.Answered() < malformed.size(); wait++)
        usleep(10000);
    EXPECT_TRUE(discovery.Running());
    EXPECT_EQ(discovery.Ignored(), malformed.size());
    EXPECT_EQ(discovery.Answered(), malformed.size());
}

TEST_F(RpcDiscoveryTest, ClientDiscoveryListsTheServer)
{
    char list[256];
    DWORD size = sizeof list;
    ASSERT_EQ(CRemoteCallClient::DiscoveryAt("127.0.0.1", server.port, list, &size, 500), 0u);
    ASSERT_GT(size, 10u);
    EXPECT_STREQ(list, "127.0.0.1");
    const char* name = list + std::strlen(list) + 1;
    EXPECT_EQ(size, std::strlen(list) + 1 + std::strlen(name) + 1);

    // No room for the first address: nothing is listed.
    char tiny[5];
    DWORD tinySize = sizeof tiny;
    ASSERT_EQ(CRemoteCallClient::DiscoveryAt("127.0.0.1", server.port, tiny, &tinySize, 500), 0u);
    EXPECT_EQ(tinySize, 0u);
}

// The search of the local network also asks this host, where a server
// that listens on loopback never hears the broadcast.
TEST_F(RpcDiscoveryTest, TheBroadcastSearchFindsAServerOnThisHostsLoopback)
{
    char list[256];
    DWORD size = sizeof list;
    ASSERT_EQ(CRemoteCallClient::DiscoveryAt("255.255.255.255", server.port, list, &size, 500), 0u);
    ASSERT_GT(size, 10u);
    EXPECT_STREQ(list, "127.0.0.1");
}

// ---- a real broadcast between two namespaces ----

// Runs a fixed command line; true when it exits 0.
bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into the named network namespace.
bool EnterNamespace(const std::string& name)
{
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// Two namespaces joined by a veth pair: the server's at 10.213.0.1, the
// console's at 10.213.0.2 with its broadcasts routed onto the pair.
class NamespacePair {
public:
    NamespacePair()
    {
        std::string id = std::to_string(::getpid());
        server = "rpcds" + id;
        console = "rpcdc" + id;
        std::string vs = "vrs" + id, vc = "vrc" + id;
        ready = Run("ip netns add " + server) && Run("ip netns add " + console) &&
                Run("ip link add " + vs + " netns " + server + " type veth peer name " + vc + " netns " + console) &&
                Run("ip -n " + server + " addr add 10.213.0.1/24 dev " + vs) &&
                Run("ip -n " + console + " addr add 10.213.0.2/24 dev " + vc) &&
                Run("ip -n " + server + " link set " + vs + " up") && Run("ip -n " + server + " link set lo up") &&
                Run("ip -n " + console + " link set " + vc + " up") &&
                Run("ip -n " + console + " link set lo up") &&
                Run("ip -n " + console + " route add 255.255.255.255/32 dev " + vc);
    }
    ~NamespacePair()
    {
        Run("ip netns del " + server);
        Run("ip netns del " + console);
    }
    std::string server, console;
    bool ready = false;
};

TEST(RpcDiscoveryBroadcast, AnswersABroadcastFromAnotherHost)
{
    NamespacePair pair;
    if (!pair.ready) GTEST_FAIL() << "network namespaces with veth are not permitted here";
    PrivateStore store;

    RpcCommandTable table;
    RegisterHandshakeCommands(table);
    _ISCSI_SERVER_CONFIG config{};
    MakeDefaultRemoteControl(&config);  // any address, port 3261
    CRpcServer server(table);
    constexpr int kNotYet = INT32_MIN;
    std::atomic<int> started{kNotYet};
    std::thread serverThread([&] {
        if (!EnterNamespace(pair.server)) {
            started = -2;
            return;
        }
        int result = server.Start(&config);
        started = result;
        if (result == 0) server.Run();
    });

    // The server starts inside its thread; wait (bounded) until it has.
    for (int i = 0; i < 1000 && started == kNotYet; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    char list[512] = {};
    DWORD size = sizeof list;
    DWORD result = 1;
    std::thread consoleThread([&] {
        if (EnterNamespace(pair.console)) result = CRemoteCallClient::Discovery(kRpcClientDiscoveryPort, list, &size);
    });
    consoleThread.join();
    server.Stop();
    serverThread.join();

    ASSERT_EQ(started.load(), 0);
    ASSERT_EQ(result, 0u);
    EXPECT_STREQ(list, "10.213.0.1");
    EXPECT_GE(size, std::strlen("10.213.0.1") + 2);
}

}  // namespace
