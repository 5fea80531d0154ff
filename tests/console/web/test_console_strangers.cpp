// What a stranger cannot take from the console's users, on the real stack
// (webconsole managing a targetd child, curl and raw sockets as the
// stranger): wrong management logins from the console's own address do not
// cut the console off its server for longer than the pacing's pause, and
// what it says meanwhile is true; over-long mail settings are refused whole.
#include "console_api.h"
#include "support/rpc_login.h"
#include "support/case_names.h"
#include "support/socket_flood.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <set>
#include <sys/resource.h>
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
// handshake done, that sends `whole` at once and then the trickle a byte at
// a time (a request head never ended, or the body of a head that came whole).
class SlowSender {
public:
    SlowSender(SSL_CTX* context, const std::string& source, int port, const std::string& whole,
               const std::string& trickle)
        : trickle_(trickle)
    {
        fd_ = test_support::ConnectFrom(source, port);
        if (fd_ < 0) return;
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1 ||
            (!whole.empty() && SSL_write(ssl_, whole.data(), static_cast<int>(whole.size())) != static_cast<int>(whole.size())))
            Close();
    }
    ~SlowSender() { Close(); }
    bool Open() const { return ssl_ != nullptr; }
    // The next byte of the trickle (its last byte again and again once it
    // is all sent); false once the console closed the connection.
    bool SendNext()
    {
        const char byte = sent_ < trickle_.size() ? trickle_[sent_] : trickle_.back();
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
    std::string trickle_;
    size_t sent_ = 0;
};

const std::string kSlowHead = "GET /api/storageservers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: x";
const std::string kBodyHead = "PUT /api/self/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "X-Depotline-Console: 1\r\nContent-Length: 1000000\r\n\r\n{";

// Slow senders from `addresses` addresses (127.0.0.3 on), `perAddress` TLS
// connections each, each sending a byte every `every` and opened again when
// the console closes it, on threads of their own (one for each eight
// addresses, four at most: the crowd's own handshakes must not take the
// machine's processors from the console) until stopped.
class SlowCrowd {
public:
    SlowCrowd(int port, int addresses, int perAddress, bool bodies, std::chrono::milliseconds every)
    {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        const int threads = std::clamp(addresses / 8, 1, 4);
        for (int t = 0; t < threads; t++)
            threads_.emplace_back([=, this] { Run(port, addresses, perAddress, bodies, every, t, threads); });
    }
    ~SlowCrowd()
    {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
        SSL_CTX_free(context_);
    }
    int Open() const { return open_.load(); }
    int MostOpen() const { return mostOpen_.load(); }
    long long Bytes() const { return bytes_.load(); }

private:
    // The connections of the addresses t, t + threads, ... of the crowd.
    void Run(int port, int addresses, int perAddress, bool bodies, std::chrono::milliseconds every, int t, int threads)
    {
        std::vector<std::unique_ptr<SlowSender>> senders;
        std::vector<std::string> sources;
        for (int a = t; a < addresses; a += threads)
            for (int i = 0; i < perAddress; i++) {
                senders.emplace_back();
                sources.push_back("127.0.0." + std::to_string(3 + a));
            }
        while (!stop_) {
            for (size_t i = 0; i < senders.size() && !stop_; i++) {
                auto& sender = senders[i];
                const bool wasOpen = sender && sender->Open();
                if (!sender || !sender->SendNext()) {
                    if (wasOpen) open_--;
                    sender = std::make_unique<SlowSender>(context_, sources[i], port, bodies ? kBodyHead : "",
                                                          bodies ? std::string("x") : kSlowHead);
                    if (!sender->SendNext()) {
                        sender.reset();
                        continue;
                    }
                    const int now = ++open_;
                    int most = mostOpen_.load();
                    while (now > most && !mostOpen_.compare_exchange_weak(most, now)) {
                    }
                }
                bytes_++;
            }
            for (auto waited = std::chrono::milliseconds(0); !stop_ && waited < every;
                 waited += std::chrono::milliseconds(50))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0}, mostOpen_{0};
    std::atomic<long long> bytes_{0};
    std::vector<std::thread> threads_;
};

// A user's requests on 127.0.0.1 while the crowd holds on: each answer's
// status and seconds; *late counts those over the bound.
std::vector<std::string> UserRequests(const web_test::ConsoleProcess& console, int count, double boundSeconds,
                                      int* late)
{
    std::vector<std::string> answers;
    *late = 0;
    for (int i = 0; i < count; i++) {
        const web_test::CommandResult result =
            web_test::Curl(console, {"-u", web_test::kLogin, "-o", "/dev/null", "-w", "%{http_code} %{time_total}"},
                           "/api/storageservers");
        answers.push_back(result.output);
        int status = 0;
        double seconds = 99;
        std::sscanf(result.output.c_str(), "%d %lf", &status, &seconds);
        EXPECT_EQ(status, 200) << result.output;
        *late += seconds > boundSeconds ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return answers;
}

std::string Joined(const std::vector<std::string>& answers)
{
    std::string seen;
    for (const std::string& answer : answers) seen += "\n  " + answer;
    return seen;
}

// 300 TLS connections from 127.0.0.3, each sending a header byte every 3 s
// and opened again when the console closes it: twelve requests of a user
// on 127.0.0.1 are each answered within a second.
TEST_F(ConsoleStrangers, SlowSendersOfOneAddressLeaveAnotherUserAnsweredWithinASecond)
{
    // A write to a connection the console closed fails; it does not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const int port = std::stoi(console_->HostPort().substr(console_->HostPort().rfind(':') + 1));
    SlowCrowd crowd(port, 1, 300, false, std::chrono::seconds(3));
    // The first round has reached the console and holds what it can.
    for (int i = 0; i < 100 && crowd.Open() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int late = 0;
    const std::vector<std::string> answers = UserRequests(*console_, 12, 1.0, &late);
    EXPECT_EQ(late, 0) << "requests answered after more than a second (status, seconds):" << Joined(answers);
    // As many as the console has workers: enough to hold them all, were
    // they not shared out by address.
    EXPECT_GE(crowd.MostOpen(), 32) << "the slow senders never got going";
    std::printf("%d slow connections held at the end, %lld bytes sent; the user's requests (status, seconds):%s\n",
                crowd.Open(), crowd.Bytes(), Joined(answers).c_str());
}

// Slow senders from many addresses: 64 TLS connections from each of 4, 8
// or 64 addresses, sending a request head a byte a second (never ending
// it), or a whole head and its body a byte a second; each connection is
// opened again when the console closes it. A user's requests from
// 127.0.0.1 are each answered within a second: the crowd holds sockets,
// never the workers.
struct Crowd {
    const char* what;
    int addresses;
    bool bodies;
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.what; }

class ConsoleCrowds : public web_test::ConsoleWithTargetd, public testing::WithParamInterface<Crowd> {};

TEST_P(ConsoleCrowds, AnotherUserIsAnsweredWithinASecond)
{
    constexpr int kPerAddress = 64;
    const Crowd& crowd = GetParam();
    std::signal(SIGPIPE, SIG_IGN);
    if (!test_support::RaiseOpenFileLimit(static_cast<rlim_t>(crowd.addresses * kPerAddress + 1024)))
        GTEST_FAIL() << "the open-file limit cannot hold " << crowd.addresses * kPerAddress << " sockets";
    const int port = std::stoi(console_->HostPort().substr(console_->HostPort().rfind(':') + 1));
    SlowCrowd slow(port, crowd.addresses, kPerAddress, crowd.bodies, std::chrono::seconds(1));
    for (int i = 0; i < 200 && slow.Open() < 32; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int late = 0;
    const std::vector<std::string> answers = UserRequests(*console_, 10, 1.0, &late);
    EXPECT_EQ(late, 0) << crowd.what << ": requests answered after more than a second (status, seconds):"
                       << Joined(answers);
    EXPECT_GE(slow.MostOpen(), 32) << "the slow senders never got going";
    std::printf("%s: %d slow connections held at the end (at most %d), %lld bytes sent; the user's requests "
                "(status, seconds):%s\n",
                crowd.what, slow.Open(), slow.MostOpen(), slow.Bytes(), Joined(answers).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SlowSenders, ConsoleCrowds,
    testing::Values(Crowd{"slow heads from four addresses", 4, false}, Crowd{"slow bodies from four addresses", 4, true},
                    Crowd{"slow heads from eight addresses", 8, false}, Crowd{"slow bodies from eight addresses", 8, true},
                    Crowd{"slow heads from 64 addresses", 64, false}, Crowd{"slow bodies from 64 addresses", 64, true}),
    test_support::NameFromWhat());

// targetd started again with a new management password: the console's
// first login with the stored one is refused, and it makes no other (its
// own address is never paused by its own retries); the entry says why in
// words, the console's log says so, and a Change with the new password
// is taken at the first try.
TEST_F(ConsoleStrangers, AStalePasswordIsTriedOnceAndChangeIsTakenAtOnce)
{
    constexpr auto kWatch = std::chrono::seconds(16);
    const std::string refusedWords = "refused: the password was changed on the server; give the new one with Change";
    // Each refusal of another second gets a line of its own in the record.
    ASSERT_TRUE(targetd_->Restart({{"QUARVELL_REMOTE_USER", ""}, {"QUARVELL_REMOTE_PASSWORD", "fromenv12345"},
                                   {"QUARVELL_LOG_MINUTE_SECONDS", "1"}}))
        << targetd_->Diagnostics();
    const auto restarted = Clock::now();
    std::set<std::string> said;
    while (Clock::now() - restarted < kWatch) {
        said.insert(ManagedServer()["StatusText"].asString());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string record = web_test::ReadFile(targetd_->File("QuarvellSecurity.log"));
    const std::string refusal = "Quarvell X control login refused from 127.0.0.1 for the user \"root\"";
    size_t attempts = 0;
    for (size_t at = record.find(refusal); at != std::string::npos; at = record.find(refusal, at + 1)) attempts++;
    std::string words;
    for (const std::string& text : said) words += "\n  " + text;
    EXPECT_EQ(attempts, 1u) << "logins with the stale password in " << kWatch.count() << " s:\n" << record;
    EXPECT_TRUE(said.count("not connected: " + refusedWords)) << "the entry said:" << words;
    const std::string consoleLog = web_test::ReadFile(console_->Folder() + "/Depotline.log");
    EXPECT_NE(consoleLog.find("the password was changed on the server. The console makes no further attempt"),
              std::string::npos) << consoleLog;
    EXPECT_EQ(consoleLog.find("Unknown error"), std::string::npos) << consoleLog;

    const Answer changed = Call(*console_, "PUT", Server(), "{\"Password\":\"fromenv12345\"}");
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body["ReturnCode"].asInt(), 0) << changed.body;
    EXPECT_EQ(ManagedServer()["Status"].asUInt(), 1u) << ManagedServer();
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
