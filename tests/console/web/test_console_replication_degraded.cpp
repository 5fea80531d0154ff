// The replication page in headless Chromium while a mirror's partner is
// gone: host writes still succeed, the state cell says the mirror is
// degraded and how much it has to copy to the partner, and the REST answer
// carries the same state and amount. The screenshot is kept in the build
// tree (test-artifacts/console-replication).
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
