// What a stranger cannot take from the console's users, on the real stack
// (webconsole managing a targetd child, curl and raw sockets as the
// stranger): wrong management logins from the console's own address do not
// cut the console off its server for longer than the pacing's pause, and
// what it says meanwhile is true; over-long mail settings are refused whole.
#include "console_api.h"
#include "support/rpc_login.h"
#include "support/socket_flood.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace {

using web_test::Answer;
using web_test::Call;
using Clock = std::chrono::steady_clock;

// One wrong login from 127.0.0.1, the console's own source: true when the
// server answered it (a refusal, checked or paced).
bool GuessOnce(int port)
{
    const int fd = test_support::ConnectFrom("127.0.0.1", port);
    if (fd < 0) return false;
    int32_t result = 0;
    bool accepted = false;
    const bool answered = test_support::RpcLoginOn(fd, "root", "not-the-password", 10000, &result, &accepted);
    ::close(fd);
    return answered;
}

class ConsoleStrangers : public web_test::ConsoleWithTargetd {
protected:
    Json::Value ManagedServer() { return Call(*console_, "GET", Server()).body; }
};

// 20 s of wrong logins from 127.0.0.1 while the console must log in again
// (its server restarted): it never says the server is not answering (the
// server answers, with refusals), and it is connected again within the
// pacing's longest wait after the guessing stops.
TEST_F(ConsoleStrangers, ItsLinkSurvivesWrongLoginsFromItsOwnAddress)
{
    constexpr auto kGuessing = std::chrono::seconds(20);
    // Two of the server's 8 s pauses (one waited, one queued), the console's
    // own 8 s pause after a paced refusal, and its 5 s between attempts.
    constexpr auto kBackWithin = std::chrono::seconds(30);
    ASSERT_EQ(ManagedServer()["Status"].asUInt(), 1u);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> guessers;
    const auto begun = Clock::now();
    for (int i = 0; i < 4; i++)
        guessers.emplace_back([&] {
            while (!stop && Clock::now() - begun < kGuessing)
                if (GuessOnce(targetd_->ManagementPort()))
                    answered++;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    // The console's link ends with the restart: it must log in again while
    // the guessing goes on.
    ASSERT_TRUE(targetd_->Restart(web_test::kDefaultLogin)) << targetd_->Diagnostics();
    std::set<std::string> said;
    while (Clock::now() - begun < kGuessing) {
        const Json::Value server = ManagedServer();
        said.insert(server["StatusText"].asString());
        const Answer targets = Call(*console_, "GET", Targets());
        if (targets.status != 200) said.insert(targets.body["Message"].asString());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    for (auto& guesser : guessers) guesser.join();
    const auto stopped = Clock::now();
    bool back = false;
    while (!back && Clock::now() - stopped < kBackWithin) {
        const Json::Value server = ManagedServer();
        said.insert(server["StatusText"].asString());
        back = server["Status"].asUInt() == 1u;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    std::string words;
    for (const std::string& text : said) words += "\n  " + text;
    EXPECT_GT(answered.load(), 20) << "the guessing never reached the server";
    EXPECT_TRUE(back) << "not connected " << tookMs << " ms after the guessing stopped; it said:" << words;
    for (const std::string& text : said) {
        EXPECT_EQ(text.find("not answering"), std::string::npos) << "the server answered all along:" << words;
        EXPECT_EQ(text.find("protocol version"), std::string::npos) << words;
    }
    std::printf("%d wrong logins answered; connected again %lld ms after they stopped; the console said:%s\n",
                answered.load(), tookMs, words.c_str());
}

// A TLS connection to the console from a source address of its own, its
// handshake done, that sends its request head a byte at a time.
class SlowSender {
public:
    SlowSender(SSL_CTX* context, const std::string& source, int port)
    {
        fd_ = test_support::ConnectFrom(source, port);
        if (fd_ < 0) return;
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) Close();
    }
    ~SlowSender() { Close(); }
    bool Open() const { return ssl_ != nullptr; }
    // The next byte of the head; false once the console closed the connection.
    bool SendNext()
    {
        static const std::string kHead = "GET /api/storageservers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
        const char byte = sent_ < kHead.size() ? kHead[sent_] : 'x';
        if (!Open() || SSL_write(ssl_, &byte, 1) != 1) return false;
        sent_++;
        return true;
    }

private:
    void Close()
    {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        ssl_ = nullptr;
        fd_ = -1;
    }
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    size_t sent_ = 0;
};

// 300 TLS connections from 127.0.0.3, each sending a header byte every 3 s
// and opened again when the console closes it: twelve requests of a user
// on 127.0.0.1 are each answered within a second.
TEST_F(ConsoleStrangers, SlowSendersOfOneAddressLeaveAnotherUserAnsweredWithinASecond)
{
    constexpr int kSlow = 300;
    constexpr auto kByteEvery = std::chrono::seconds(3);
    constexpr int kRequests = 12;
    constexpr double kBoundSeconds = 1.0;
    // A write to a connection the console closed fails; it does not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    const int port = std::stoi(console_->HostPort().substr(console_->HostPort().rfind(':') + 1));

    std::atomic<bool> stop{false};
    std::atomic<int> open{0}, mostOpen{0};
    std::atomic<long long> bytes{0};
    std::thread slow([&] {
        std::vector<std::unique_ptr<SlowSender>> senders(kSlow);
        while (!stop) {
            int holding = 0;
            for (auto& sender : senders) {
                if (stop) break;
                if (!sender || !sender->SendNext()) {
                    sender = std::make_unique<SlowSender>(context, "127.0.0.3", port);
                    if (!sender->SendNext()) continue;
                }
                bytes++;
                holding++;
            }
            open = holding;
            mostOpen = std::max(mostOpen.load(), holding);
            for (auto waited = std::chrono::milliseconds(0); !stop && waited < kByteEvery;
                 waited += std::chrono::milliseconds(100))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The first round has reached the console and holds what it can.
    for (int i = 0; i < 100 && open.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(kByteEvery);

    std::vector<std::string> answers;
    int late = 0;
    for (int i = 0; i < kRequests; i++) {
        const web_test::CommandResult result =
            web_test::Curl(*console_, {"-u", web_test::kLogin, "-o", "/dev/null", "-w", "%{http_code} %{time_total}"},
                           "/api/storageservers");
        answers.push_back(result.output);
        int status = 0;
        double seconds = 99;
        std::sscanf(result.output.c_str(), "%d %lf", &status, &seconds);
        EXPECT_EQ(status, 200) << result.output;
        late += seconds > kBoundSeconds ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    slow.join();
    SSL_CTX_free(context);
    std::string seen;
    for (const std::string& answer : answers) seen += "\n  " + answer;
    EXPECT_EQ(late, 0) << "requests answered after more than a second (status, seconds):" << seen;
    // As many as the console has workers: enough to hold them all, were
    // they not shared out by address.
    EXPECT_GE(mostOpen.load(), 32) << "the slow senders never got going";
    std::printf("%d slow connections held at the end, %lld bytes sent; the user's requests (status, seconds):%s\n",
                open.load(), bytes.load(), seen.c_str());
}

// Every text of the mail settings longer than its 255 bytes is refused in
// words, and nothing is stored: cut, it would be another recipient, server
// or password.
TEST_F(ConsoleStrangers, OverLongMailSettingsAreRefusedAndNothingIsStored)
{
    const std::string path = Server() + "/smtp";
    const std::string good = "{\"EnableNotify\":0,\"SmtpServer\":\"mail.example.test\",\"SmtpPort\":25,"
                             "\"AuthNeeded\":1,\"LoginName\":\"mailer\",\"Password\":\"mail-secret\","
                             "\"From\":\"console@example.test\",\"To\":\"admin@example.test\",\"Cc\":\"\",\"Bcc\":\"\"}";
    ASSERT_EQ(Call(*console_, "PUT", path, good).status, 200);
    const Json::Value stored = Call(*console_, "GET", path).body;
    for (const char* key : {"LoginName", "From", "To", "Cc", "SmtpServer", "Password"}) {
        Json::Value body;
        ASSERT_TRUE(web_test::ParseJson(good, body));
        body[key] = std::string(300, 'x');
        const Answer refused = Call(*console_, "PUT", path, web_test::CompactJson(body));
        EXPECT_EQ(refused.status, 400) << key << ": " << refused.body;
        EXPECT_NE(refused.body["Message"].asString().find(key), std::string::npos) << refused.body;
        EXPECT_EQ(Call(*console_, "GET", path).body, stored) << key << " changed what is stored";
    }
    // The server's file holds the settings first stored, none of the refused.
    const std::string smtpXml = web_test::ReadFile(targetd_->File("Smtp.xml"));
    EXPECT_NE(smtpXml.find("mail.example.test"), std::string::npos) << smtpXml;
    EXPECT_EQ(smtpXml.find("xxxxxxxx"), std::string::npos) << smtpXml;
}

}  // namespace
