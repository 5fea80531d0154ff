// The listeners on loopback: the router served over HTTP and HTTPS, the
// certificate that clients can verify, and refused listen addresses.
#include "console/web/Listeners.h"
#include "console/web/Router.h"
#include "console/web/SelfSignedCert.h"
#include "fake_native_layer.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <future>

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
