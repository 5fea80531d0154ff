// The replication page in headless Chromium on the real stack: a mirror of
// the first targetd's target to a second targetd, refused in words while
// the partner target is misnamed, then created from the form and watched
// until the first copy reaches 100%; the dashboard counts it as healthy.
// Screenshots are kept in the build tree (test-artifacts/console-replication).
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using web_test::Browser;
using web_test::kBin;
using web_test::kMiB;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:partner";

class ReplicationPageTest : public web_test::ConsoleWithPartner {
protected:
    void Keep(Browser& browser, const std::string& step)
    {
        std::filesystem::create_directories(artifacts_);
        EXPECT_TRUE(browser.Screenshot(artifacts_ + "/" + step + ".png")) << step;
    }
    std::string Message(Browser& browser)
    {
        return browser.Text("document.getElementById('message').textContent");
    }
    // Fills the form (CHAP ticked) and submits it.
    void Create(Browser& browser, const std::string& partnerTarget)
    {
        browser.Evaluate("document.getElementById('is-chap').checked = true;"
                         " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
        browser.Submit("add-application", {{"Host", "127.0.0.1"},
                                           {"Port", std::to_string(partner_->IscsiPort())},
                                           {"PartnerTarget", partnerTarget},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", web_test::kPartnerSecret}});
    }

    const std::string artifacts_ = kBin + "../test-artifacts/console-replication";
};

TEST_F(ReplicationPageTest, AMirrorIsCreatedFromTheFormAndItsFirstCopyReachesAHundredPercent)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.querySelector('#applications-body td').textContent"),
              "No replication on this server.");

    // A partner target that does not exist: refused in words, nothing stored.
    Create(browser, "iqn.2026-01.test.console:missing");
    std::string refused = browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                          " && document.getElementById('message').textContent");
    EXPECT_NE(refused.find("was not created"), std::string::npos) << refused;
    EXPECT_NE(refused.find("refused the login"), std::string::npos) << refused;
    Keep(browser, "1-refused");
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // The right partner: created, and the first copy runs to 100%.
    Create(browser, kPartnerDisk);
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application]')"), "true")
        << Message(browser);
    // The list may refresh itself before the add's own answer is shown.
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent.includes('now replicates')"), "false")
        << Message(browser);
    std::string progress;
    for (int wait = 0; wait < 6 && progress != "\"100\""; ++wait)
        progress = browser.WaitFor("document.querySelector('#applications-body td.sync')?.dataset.progress === '100'"
                                   " && document.querySelector('#applications-body td.sync').dataset.progress");
    EXPECT_EQ(progress, "\"100\"") << browser.Text("document.getElementById('applications-body').textContent");
    EXPECT_EQ(browser.Text("document.querySelector('#applications-body td[data-state]').textContent"), "WORKING");
    EXPECT_NE(browser.Text("document.querySelector('#applications-body td.sync').textContent").find("synchronised"),
              std::string::npos);
    EXPECT_EQ(browser.Text("document.getElementById('applications-body').textContent").find(web_test::kPartnerSecret),
              std::string::npos);
    Keep(browser, "2-synchronised");
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;

    // The dashboard counts the mirror as healthy.
    ASSERT_EQ(browser.Load(console_->Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('overview-replications').textContent"), "1 / 1");
    EXPECT_EQ(browser.Text("document.getElementById('overview-failed').textContent"), "0");
    Keep(browser, "3-dashboard");
}

// The partner picked from the servers the console manages: its targets
// listed with size and medium, a size mismatch said before anything is
// sent, and the mirror made from the picked target; the add's words that
// the first copy runs give way to its outcome.
TEST_F(ReplicationPageTest, AMirrorIsCreatedByPickingThePartnersTargetFromAList)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    AddPartnerTarget("iqn.2026-01.test.console:small", 32 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('partner-server').value"), partnerSid_);
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('#partner-pick option').length === 4"), "true");
    std::string listed = browser.Text("document.getElementById('partner-pick').textContent");
    EXPECT_NE(listed.find(std::string(kPartnerDisk) + " - 64.0 MiB, Image file"), std::string::npos) << listed;
    EXPECT_NE(listed.find("small - 32.0 MiB, Image file"), std::string::npos) << listed;

    // The smaller one: said at once, and refused before sending.
    const auto pick = [&](const std::string& name) {
        browser.Evaluate("{ const p = document.getElementById('partner-pick'); p.value = " +
                         web_test::CompactJson(Json::Value(name)) + "; p.dispatchEvent(new Event('change')); }");
    };
    pick("iqn.2026-01.test.console:small");
    std::string check = browser.Text("document.getElementById('partner-check').textContent");
    EXPECT_NE(check.find("holds 32.0 MiB but " + std::string(web_test::kSeededName) + " holds 64.0 MiB"),
              std::string::npos)
        << check;
    browser.Evaluate("document.getElementById('add-application').requestSubmit()");
    EXPECT_NE(Message(browser).find("was not created"), std::string::npos) << Message(browser);
    Keep(browser, "4-picker-mismatch");
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // The CHAP account fields, and their hint, show only with CHAP ticked.
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#add-application .chap')].every(f => f.offsetParent === null)"),
              "true");

    // The right one fills the partner's address, port and name.
    pick(kPartnerDisk);
    EXPECT_EQ(browser.Text("document.querySelector('#add-application input[name=PartnerTarget]').value"), kPartnerDisk);
    EXPECT_EQ(browser.Text("document.querySelector('#add-application input[name=Port]').value"),
              std::to_string(partner_->IscsiPort()));
    EXPECT_NE(browser.Text("document.getElementById('partner-check').textContent").find("Same size"),
              std::string::npos);
    browser.Evaluate("document.getElementById('is-chap').checked = true;"
                     " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#add-application .chap')].every(f => f.offsetParent !== null)"),
              "true");
    browser.Submit("add-application", {{"UserName", web_test::kPartnerUser}, {"Password", web_test::kPartnerSecret}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application]')"), "true")
        << Message(browser);
    EXPECT_NE(browser.Text("document.getElementById('applications-body').textContent").find(kPartnerDisk),
              std::string::npos);
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent.includes('the first copy is done')"),
              "true")
        << Message(browser);
    // At 800 px the mirror's row keeps its actions on the screen.
    browser.Viewport(800, 900);
    EXPECT_EQ(browser.WaitFor("[...document.querySelectorAll('#applications-body button')].every(b =>"
                              " b.getBoundingClientRect().right <= document.documentElement.clientWidth) &&"
                              " document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
              "true");
    Keep(browser, "5-picker-mirror");
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;
}

}  // namespace
