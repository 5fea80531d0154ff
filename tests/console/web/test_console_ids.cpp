// Ids in REST paths on the real stack: every route, each with a table of
// hostile ids (a zero byte, an encoded "/", 0 where ids start at 1, a
// leading zero, more digits than any id) is refused with 400 before
// anything runs, and nothing on the storage server changes; a storage
// server that cannot be reached answers its lists with an error in words.
#include "console_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web_test::Answer;
using web_test::Call;

const std::vector<std::string> kHostileIds = {"1%00", "%00", "0", "1%2F2", "01", "12345678901234567890"};

class ConsoleIdsTest : public web_test::ConsoleWithTargetd {
protected:
    // What a hostile request could change: the servers, their names and
    // ports, the targets and their settings, the users.
    std::string State() const
    {
        return web_test::CompactJson(Call(*console_, "GET", "/api/storageservers").body) +
               web_test::CompactJson(Call(*console_, "GET", Targets()).body) +
               web_test::CompactJson(Call(*console_, "GET", Server() + "/users").body) +
               web_test::CompactJson(Call(*console_, "GET", Server() + "/ipfilters").body);
    }
};

TEST_F(ConsoleIdsTest, HostileIdsOnEveryRouteAreRefusedAndChangeNothing)
{
    const Json::Value targets = Call(*console_, "GET", Targets()).body;
    ASSERT_EQ(targets["ResultCount"].asInt(), 1) << targets;
    const std::string tid = targets["Targets"][0]["id"].asString();
    ASSERT_EQ(Call(*console_, "POST", Server() + "/users", R"({"Name":"keeper","Password":"keepersecret1"})")
                  .body["ReturnCode"]
                  .asInt(),
              0);
    const std::string before = State();

    struct Route {
        const char* method;
        std::string path;  // "{}" is where the hostile id goes
        const char* body;
    };
    const std::string target = Targets() + "/" + tid;
    const std::vector<Route> routes = {
        {"GET", "/api/storageservers/{}", ""},
        {"PUT", "/api/storageservers/{}", R"({"ServerName":"renamed"})"},
        {"DELETE", "/api/storageservers/{}", ""},
        {"DELETE", "/api/storageservers/{}/targets/" + tid, ""},
        {"PUT", "/api/storageservers/{}/smtp", R"({"SmtpPort":2600})"},
        {"GET", Targets() + "/{}", ""},
        {"PUT", Targets() + "/{}", R"({"TargetName":"iqn.2026-01.x:renamed"})"},
        {"DELETE", Targets() + "/{}", ""},
        {"PUT", Targets() + "/{}/disable", "{}"},
        {"DELETE", target + "/initiators/{}", ""},
        {"DELETE", target + "/snapshots/{}", ""},
        {"DELETE", target + "/chaps/{}", ""},
        {"DELETE", target + "/ipfilters/{}", ""},
        {"DELETE", Server() + "/targetexs/{}", ""},
        {"DELETE", Server() + "/serverpools/{}", ""},
        {"DELETE", Server() + "/ipfilters/{}", ""},
        {"DELETE", Server() + "/users/{}", ""},
        {"PUT", Server() + "/users/{}", R"({"Name":"renamed"})"},
        {"DELETE", Server() + "/groups/{}", ""},
        {"DELETE", Server() + "/applications/{}", ""},
        {"DELETE", Server() + "/storagepools/{}", ""},
    };
    for (const Route& route : routes) {
        for (const std::string& id : kHostileIds) {
            std::string path = route.path;
            path.replace(path.find("{}"), 2, id);
            const Answer answer = Call(*console_, route.method, path, route.body);
            EXPECT_EQ(answer.status, 400) << route.method << " " << path << "\n" << answer.head << answer.body;
            EXPECT_TRUE(answer.body["Message"].isString()) << route.method << " " << path;
        }
    }
    EXPECT_EQ(State(), before);
    EXPECT_EQ(targetd_->Capacity(web_test::kSeededName), 64 * web_test::kMiB);
}

TEST_F(ConsoleIdsTest, ListsOfAStoppedServerAnswerAnErrorInWords)
{
    ASSERT_EQ(TargetCount(), 1);
    targetd_->Stop();
    for (const std::string& list : {Targets(), Server() + "/targetexs"}) {
        const Answer answer = Call(*console_, "GET", list);
        EXPECT_EQ(answer.status, 502) << list << "\n" << answer.body;
        EXPECT_FALSE(answer.body.isMember("ResultCount")) << list << "\n" << answer.body;
        EXPECT_NE(answer.body["Message"].asString().find("the storage server could not give the list"),
                  std::string::npos)
            << answer.body;
    }
}

}  // namespace
