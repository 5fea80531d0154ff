// The replication page in headless Chromium while a mirror's partner is
// gone: host writes still succeed, the state cell says the mirror is
// degraded and how much it has to copy to the partner, and the REST answer
// carries the same state and amount. The screenshot is kept in the build
// tree (test-artifacts/console-replication).
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <utility>

namespace {

using web_test::Browser;
using web_test::kBin;
using web_test::kMiB;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:partner";
constexpr int kDegraded = 5;

class DegradedMirrorPage : public web_test::ConsoleWithPartner {};

TEST_F(DegradedMirrorPage, ShowsWhatIsLeftToCopyWhileThePartnerIsAway)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    web_test::Answer created = web_test::Call(*console_, "POST", Applications(), MirrorBody(kPartnerDisk));
    ASSERT_EQ(created.body["ReturnCode"].asInt(), 0) << created.body;

    partner_->Stop();
    // 1 MiB written while the partner is away: sixteen 64 KiB chunks recorded.
    web_test::CommandResult written = web_test::RunTool(
        {"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 7 0 1M",
         "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + web_test::kSeededName + "/0"},
        "/");
    ASSERT_EQ(written.status, 0) << written.output;
    EXPECT_EQ(written.output.find("failed"), std::string::npos) << written.output;

    const Json::Value listed = web_test::Call(*console_, "GET", Applications()).body;
    EXPECT_EQ(listed["Applications"][0]["Status"].asInt(), kDegraded) << listed;
    EXPECT_EQ(listed["Applications"][0]["PendingKiB"].asInt(), 1024) << listed;

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    const std::string state = browser.WaitFor(
        "document.querySelector('#applications-body td[data-state]')?.dataset.state === 'DEGRADED'"
        " && document.querySelector('#applications-body td[data-state]').textContent");
    EXPECT_EQ(state, "\"DEGRADED: 1.0 MiB to copy to the partner\"")
        << browser.Text("document.getElementById('applications-body').textContent");
    EXPECT_NE(browser.Text("document.querySelector('#applications-body td[data-state]').title").find("recorded"),
              std::string::npos);
    const std::string artifacts = kBin + "../test-artifacts/console-replication";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(browser.Screenshot(artifacts + "/3-degraded.png"));
}

// Signs of a line written for the service's developers rather than for
// an administrator, each with what it looks like.
const std::pair<const char*, const char*> kDeveloperForms[] = {
    {R"(\w=\S)", "a key=value field"},
    {R"(\b0x[0-9a-fA-F]+)", "a hexadecimal number"},
    {R"(\b[a-z]+_[a-z0-9_]+\b)", "an identifier with underscores"},
    {R"(\b[a-z]+[A-Z][A-Za-z]*\b)", "a mixed-case identifier"},
    {R"(\b(ret|errno)\b|\berror: -?\d|\bid: -\d)", "a return code or a target not yet stored"},
    {R"(^\[[A-Za-z_ ]+\])", "a tag of a trace"},
    {R"(\b(begin|finished)\.)", "a step of a procedure"},
};

// The default view of both servers' logs (events, warnings and errors) as
// the console reads them, after a mirror lived through its partner's stop:
// each line says in words what happened, with its source.
TEST_F(DegradedMirrorPage, TheDefaultEventLogViewHoldsNoDeveloperLines)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    web_test::Answer created = web_test::Call(*console_, "POST", Applications(), MirrorBody(kPartnerDisk));
    ASSERT_EQ(created.body["ReturnCode"].asInt(), 0) << created.body;
    const std::string url = "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" +
                            web_test::kSeededName + "/0";
    const auto write = [&](const char* pattern) {
        const web_test::CommandResult written =
            web_test::RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", std::string("write -P ") + pattern + " 0 1M", url},
                              "/");
        EXPECT_EQ(written.status, 0) << written.output;
    };
    write("5");
    partner_->Stop();
    write("7");
    ASSERT_TRUE(partner_->Restart(web_test::kDefaultLogin));
    write("9");
    const Json::Value listed = web_test::Call(*console_, "GET", Applications()).body;
    ASSERT_EQ(listed["ResultCount"].asInt(), 1) << listed;
    web_test::Answer removed =
        web_test::Call(*console_, "DELETE", Applications() + "/" + listed["Applications"][0]["id"].asString());
    EXPECT_EQ(removed.body["ReturnCode"].asInt(), 0) << removed.body;

    for (const std::string& server : {Server(), Partner()}) {
        const Json::Value view =
            web_test::Call(*console_, "GET", server + "/logs?Order=newest&MinLevel=0&Traces=0&Start=0&End=2000").body;
        ASSERT_GT(view["ResultCount"].asInt(), 0) << server << view;
        for (const Json::Value& entry : view["Logs"]) {
            const std::string message = entry["Message"].asString();
            EXPECT_FALSE(entry["TargetName"].asString().empty()) << server << ": no source: " << message;
            EXPECT_GE(entry["LogLevel"].asInt(), 0) << server << ": a trace: " << message;
            for (const auto& [form, what] : kDeveloperForms)
                EXPECT_FALSE(std::regex_search(message, std::regex(form))) << server << ": " << what << ": " << message;
        }
        // The detail is kept, shown when traces are asked for.
        const Json::Value everything =
            web_test::Call(*console_, "GET", server + "/logs?Order=newest&MinLevel=0&Start=0&End=2000").body;
        EXPECT_GT(everything["TotalCount"].asInt(), view["TotalCount"].asInt()) << server;
    }
}

}  // namespace
