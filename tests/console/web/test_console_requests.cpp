// Requests as scripts and other programs send them, against the console
// program over the fake native layer with Python's ssl and http.client as
// the clients: bodies in TLS writes of their own, read whole however long
// the console has been serving and however a client cuts its writes, and
// refusals answered with an error status in words, never a dropped
// connection.
#include "console_api.h"

#include <gtest/gtest.h>

using web_test::CommandResult;
using web_test::ConsoleProcess;
using web_test::Exists;
using web_test::kBin;
using web_test::ParseJson;
using web_test::RunTool;

namespace {

const std::string kClients = std::string(TEST_SOURCE_DIR) + "/tests/console/web/console_clients.py";

class ConsoleRequestsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Exists("/usr/bin/python3") || !Exists("/usr/bin/curl") || !Exists(kBin + "webconsole_fakenative"))
            GTEST_FAIL() << "python3, curl or webconsole_fakenative missing";
        console_ = std::make_unique<ConsoleProcess>("webconsole_fakenative", true);
        ASSERT_TRUE(console_->Ready()) << console_->Output();
    }

    // What the clients' script printed for the mode, decoded.
    Json::Value RunClients(const std::string& mode)
    {
        CommandResult run = RunTool({"/usr/bin/python3", kClients, std::to_string(Port()),
                                     console_->State("certchain.pem"), mode},
                                    console_->Folder());
        Json::Value answers;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(ParseJson(run.output, answers)) << run.output;
        return answers;
    }

    int Port() const { return std::stoi(console_->HostPort().substr(console_->HostPort().find(':') + 1)); }

    std::unique_ptr<ConsoleProcess> console_;
};

// How many of the answers are not the wanted one, with the first of them.
std::string Unwanted(const Json::Value& answers, const Json::Value& wanted)
{
    int count = 0;
    std::string first;
    for (const Json::Value& answer : answers)
        if (answer != wanted && count++ == 0)
            first = web_test::CompactJson(answer);
    return count == 0 ? std::string() : std::to_string(count) + " of " + std::to_string(answers.size()) +
                                            " answered otherwise, first: " + first;
}

}  // namespace

TEST_F(ConsoleRequestsTest, BodiesInWritesOfTheirOwnAreReadWholeAfterManyRequests)
{
    web_test::Answer server = web_test::Call(*console_, "POST", "/api/storageservers",
                                             "{\"ServerName\":\"alpha\",\"Password\":\"pw\"}");
    ASSERT_EQ(server.body["ReturnCode"].asInt(), 0) << server.head;

    const Json::Value answers = RunClients("load");
    ASSERT_EQ(answers["gets"].size(), 200u);
    EXPECT_EQ(Unwanted(answers["gets"], 200), "");
    ASSERT_EQ(answers["split"].size(), 40u);
    EXPECT_EQ(Unwanted(answers["split"], "HTTP/1.1 200 OK"), "");
    ASSERT_EQ(answers["httpclient"].size(), 200u);
    EXPECT_EQ(Unwanted(answers["httpclient"], 200), "");

    // Every answered add made its target, and only those.
    EXPECT_EQ(web_test::Call(*console_, "GET", "/api/storageservers/1/targets").body["ResultCount"].asInt(), 240);
}

// Every method that takes a body, with its headers and body cut into writes
// as clients cut them (apart, after a pause, a few bytes at a time, chunked,
// behind "Expect: 100-continue"), is answered as when it was sent whole, and
// does what the body says.
TEST_F(ConsoleRequestsTest, ABodyIsReadWholeHoweverItsWritesAreCut)
{
    web_test::Answer server = web_test::Call(*console_, "POST", "/api/storageservers",
                                             "{\"ServerName\":\"alpha\",\"Password\":\"pw\"}");
    ASSERT_EQ(server.body["ReturnCode"].asInt(), 0) << server.head;
    const Json::Value answers = RunClients("deliveries");
    const std::vector<std::string> deliveries = {"whole", "body in a write of its own", "body after a pause",
                                                 "everything in small pieces", "chunked in pieces",
                                                 "expect, body after 100", "expect, body without waiting"};
    for (size_t i = 0; i < deliveries.size(); ++i) {
        const std::string& how = deliveries[i];
        SCOPED_TRACE(how);
        // An add answers its new ID; the rest answer as the whole request did.
        EXPECT_EQ(answers["POST " + how][0].asInt(), 200) << answers["POST " + how];
        EXPECT_EQ(answers["POST " + how][1]["ReturnCode"].asInt(), 0) << answers["POST " + how];
        for (const char* method : {"PUT ", "PUT refused ", "DELETE ", "PATCH "})
            EXPECT_EQ(answers[method + how], answers[method + std::string("whole")]) << method;
        EXPECT_EQ(answers["PUT config read back " + how].asString(), "127.0.0." + std::to_string(i + 2));
    }
    EXPECT_EQ(answers["DELETE whole"][1]["ReturnCode"].asInt(), 0) << answers["DELETE whole"];
    // Each add made its target and each delete took it away again.
    EXPECT_EQ(web_test::Call(*console_, "GET", "/api/storageservers/1/targets").body["ResultCount"].asInt(), 0);

    // curl: a body above 1 MiB goes behind "Expect: 100-continue"; a chunked
    // delete; a kept-alive connection serves the request after a chunked delete.
    const std::string big = web_test::CompactJson(Json::Value(std::string(2 << 20, 'x')));
    const std::string bodyFile = console_->Folder() + "/big.json";
    web_test::WriteFile(bodyFile, "{\"TargetName\":\"big\",\"DevicePath\":\"/srv/big.img\",\"Pad\":" + big + "}");
    web_test::CommandResult added = web_test::Curl(
        *console_, {"-v", "-u", "root:quillfen", "-H", "X-Depotline-Console: 1", "-H", "Content-Type: application/json",
                    "-H", "Expect: 100-continue", "--data-binary", "@" + bodyFile},
        "/api/storageservers/1/targets");
    EXPECT_NE(added.output.find("HTTP/1.1 100 Continue"), std::string::npos) << added.output.substr(0, 2000);
    EXPECT_NE(added.output.find("\"ReturnCode\" : 0"), std::string::npos) << added.output.substr(0, 2000);
    const std::string id = std::to_string(
        web_test::Call(*console_, "GET", "/api/storageservers/1/targets").body["Targets"][0]["id"].asInt());
    const std::vector<std::string> login = {"-sS", "-i", "--max-time", "30", "--cacert", console_->State("certchain.pem"),
                                            "-u", "root:quillfen"};
    std::vector<std::string> twoRequests = {"/usr/bin/curl"};
    twoRequests.insert(twoRequests.end(), login.begin(), login.end());
    for (const std::string& argument : std::vector<std::string>{"-H", "X-Depotline-Console: 1", "-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
          "-X", "DELETE", "--data-binary", "{}", console_->Url("/api/storageservers/1/targets/" + id), "--next"})
        twoRequests.push_back(argument);
    twoRequests.insert(twoRequests.end(), login.begin(), login.end());
    twoRequests.push_back(console_->Url("/api/storageservers/1/targets"));
    web_test::CommandResult deleted = web_test::RunTool(twoRequests, console_->Folder());
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    EXPECT_NE(deleted.output.find("HTTP/1.1 200 OK"), std::string::npos) << deleted.output;
    EXPECT_NE(deleted.output.find("\"ResultCount\" : 0"), std::string::npos) << deleted.output;
}

TEST_F(ConsoleRequestsTest, RefusalsAreAnsweredWithAnErrorStatusInWords)
{
    struct Case {
        const char* name;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {"nested JSON", 400, "the body's JSON nests too deeply"},
        {"huge body", 413, "the body is larger than the console takes (4 MiB)"},
        {"bad BindAddr", 400, "\"999.1.1.1\" is not an IPv4 or IPv6 address"},
        {"wrong current login", 403, "the current user name or password is wrong"},
        {"malformed request line", 400, "the request is malformed"},
        {"body that stops coming", 408, "the request stopped coming before its end"},
    };
    const Json::Value answers = RunClients("refusals");
    for (const Case& c : cases) {
        const Json::Value& answer = answers[c.name];
        EXPECT_EQ(answer[0].asInt(), c.status) << c.name << ": " << answer;
        EXPECT_NE(answer[1]["Message"].asString().find(c.words), std::string::npos) << c.name << ": " << answer;
    }
    // The refused settings were not stored.
    EXPECT_EQ(web_test::ReadFile(console_->Folder() + "/depotline.conf").find("999.1.1.1"), std::string::npos);
}
