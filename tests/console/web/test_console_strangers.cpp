// What a stranger cannot take from the console's users, on the real stack
// (webconsole managing a targetd child, curl and raw sockets as the
// stranger): wrong management logins from the console's own address do not
// cut the console off its server for longer than the pacing's pause, and
// what it says meanwhile is true; over-long mail settings are refused whole.
#include "console_api.h"
#include "support/rpc_login.h"
#include "support/socket_flood.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
