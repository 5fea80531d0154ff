// The listeners on loopback: the router served over HTTP and HTTPS, the
// certificate that clients can verify, refused listen addresses, and idle
// connections that never start TLS, which neither hold up a request nor
// stay for long.
#include "console/web/listeners.h"
#include "console/web/router.h"
#include "console/web/self_signed_cert.h"
#include "fake_native_layer.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include "support/socket_flood.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

using test_support::ClosedByPeer;
using test_support::ConnectFrom;

// Polls the condition every 50 ms for at most ms.
template <class Condition>
bool WaitUntil(Condition condition, int ms)
{
    for (int waited = 0; waited < ms && !condition(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

}  // namespace

class ListenersTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake_native::Reset();
        context_.config.Config.Home = dir_.path() + "/";
        web_test::WriteFile(dir_.file("dashboard.shtml"), "DASH");
        router_ = std::make_unique<Router>(context_);
    }
    // Opens one listener on a port the system picks and serves it.
    void Start(const TlsFiles* tls)
    {
        listeners_ = std::make_unique<Listeners>(*router_, tls);
        ASSERT_EQ(listeners_->Open("127.0.0.1", 0), 1);
        port_ = listeners_->BoundPort();
        ASSERT_GT(port_, 0);
        served_ = std::async(std::launch::async, [this] { return listeners_->ServeUntilFirstEnds(); });
    }
    void TearDown() override
    {
        if (listeners_) {
            listeners_->Stop();
            EXPECT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
    }
    template <typename Client>
    void Check(Client& client)
    {
        // Bounds, not expectations: a TLS handshake under ThreadSanitizer on a
        // loaded machine takes seconds.
        client.set_connection_timeout(30);
        client.set_read_timeout(30);
        auto refused = client.Get("/");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        client.set_basic_auth("root", "quillfen");
        auto page = client.Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body, "DASH");
        auto list = client.Get("/api/storageservers");
        ASSERT_TRUE(list);
        EXPECT_NE(list->body.find("ResultCount"), std::string::npos);
        auto big = client.Post("/api/storageservers", std::string(kMaxRequestBody + 1, 'x'), "application/json");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413);
    }

    test_support::TempDir dir_{"web"};
    ConsoleContext context_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<Listeners> listeners_;
    std::future<std::string> served_;
    int port_ = 0;
};

TEST_F(ListenersTest, ServesHttp)
{
    Start(nullptr);
    httplib::Client client("127.0.0.1", port_);
    Check(client);
}

TEST_F(ListenersTest, ServesHttpsWithAVerifiableCertificate)
{
    TlsFiles tls{dir_.file("certchain.pem"), dir_.file("server.key")};
    ASSERT_TRUE(EnsureCertificate(tls.certFile, tls.keyFile));
    Start(&tls);
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(tls.certFile.c_str());
    client.enable_server_certificate_verification(true);
    Check(client);
}

TEST_F(ListenersTest, UnusableCertificateFailsWhenServed)
{
    TlsFiles tls{dir_.file("none.pem"), dir_.file("none.key")};
    Listeners listeners(*router_, &tls);
    EXPECT_EQ(listeners.Open("127.0.0.1", 0), 1);
    EXPECT_NE(listeners.ServeUntilFirstEnds().find("tls:"), std::string::npos);
}

TEST_F(ListenersTest, RefusedAddressesOpenNothing)
{
    for (const auto& [bind, port] : std::vector<std::pair<std::string, int64_t>>{
             {"::1", 3262}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}, {"192.0.2.254", 0}}) {
        Listeners listeners(*router_, nullptr);
        EXPECT_EQ(listeners.Open(bind, port), 0) << bind << " " << port;
    }
    Listeners both(*router_, nullptr);
    EXPECT_EQ(both.Open(" [::1] ", 0), 1);
    EXPECT_EQ(both.Open("127.0.0.1", 0), 2);
}

// One address alone keeps no more than its cap of connections that never
// send a byte, and those only for seconds. Then 300 such connections from
// 20 addresses, each opened again as soon as the console closes it: a
// request from another address is answered at once throughout.
TEST_F(ListenersTest, IdleConnectionsWithoutTlsHoldUpNoRequest)
{
    constexpr int kAddresses = 20;
    constexpr int kPerAddress = 15;
    constexpr auto kFloodTime = std::chrono::seconds(8);
    // Milliseconds on a quiet machine; the bound leaves room for sanitizers
    // and load, while a console held up by idle connections took 20 s and more.
    constexpr long long kAnswerBoundMs = 8000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 2048)) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    TlsFiles tls{dir_.file("certchain.pem"), dir_.file("server.key")};
    ASSERT_TRUE(EnsureCertificate(tls.certFile, tls.keyFile));
    Start(&tls);
    // One address alone: past its cap its connections are closed at once.
    std::vector<int> one;
    for (int i = 0; i < 40; ++i) {
        const int fd = ConnectFrom("127.0.0.30", port_);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        one.push_back(fd);
    }
    const auto closedCount = [&] {
        return std::count_if(one.begin(), one.end(), [](int fd) { return ClosedByPeer(fd); });
    };
    constexpr long kCap = 16;
    EXPECT_TRUE(WaitUntil([&] { return closedCount() >= 40 - kCap; }, 5000)) << closedCount();
    EXPECT_EQ(closedCount(), 40 - kCap) << "the cap's places are kept until their time is up";
    EXPECT_TRUE(WaitUntil([&] { return closedCount() == 40; }, 15000)) << closedCount();
    for (int fd : one)
        ::close(fd);

    test_support::RefillingFlood flood;
    ASSERT_TRUE(flood.Open(port_, kAddresses, kPerAddress, kFloodTime + std::chrono::seconds(30)))
        << std::strerror(errno);
    std::vector<long long> answers;
    int failures = 0;
    const auto end = std::chrono::steady_clock::now() + kFloodTime;
    while (std::chrono::steady_clock::now() < end) {
        httplib::SSLClient client("127.0.0.1", port_);
        client.set_ca_cert_path(tls.certFile.c_str());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(20);
        client.set_read_timeout(20);
        client.set_basic_auth("root", "quillfen");
        const auto start = std::chrono::steady_clock::now();
        auto list = client.Get("/api/storageservers");
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (list && list->status == 200)
            answers.push_back(ms);
        else
            ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    flood.Stop();
    std::sort(answers.begin(), answers.end());
    std::printf("GET /api/storageservers beside %d idle connections (reopened %lld times): %zu answered, %d failed; "
                "median %lld ms, slowest %lld ms\n", kAddresses * kPerAddress, flood.Reopened(), answers.size(),
                failures, answers.empty() ? -1 : answers[answers.size() / 2], answers.empty() ? -1 : answers.back());
    EXPECT_EQ(failures, 0);
    ASSERT_GE(answers.size(), 3u);
    EXPECT_LT(answers.back(), kAnswerBoundMs);
    EXPECT_GT(flood.Reopened(), 0) << "idle connections are closed after a few seconds";

}
