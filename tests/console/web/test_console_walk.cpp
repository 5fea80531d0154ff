// A new administrator's first session on the real stack, page by page:
// the local storage server added, a VHD target created, a CHAP user made
// and linked with the target's own rule, an IP filter added, an initiator
// logged in with CHAP (libiscsi) seen on the page, a snapshot taken, data
// written and reverted (checked over iSCSI with qemu-io), and a super
// target created. A screenshot of every page is kept in the build tree
// (test-artifacts/console-walk).
#include "console_api.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using web_test::Answer;
using web_test::Browser;
using web_test::Call;
using web_test::CommandResult;
using web_test::Exists;
using web_test::kBin;
using web_test::RunTool;

constexpr const char* kVhdName = "iqn.2026-01.test.console:vhd1";
constexpr const char* kMemberName = "iqn.2026-01.test.console:member1";
constexpr const char* kSuperName = "iqn.2026-01.test.console:set1";
constexpr const char* kUser = "walker";
constexpr const char* kSecret = "walkersecret42";

class ConsoleWalkTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!web_test::HaveTools() || !Exists("/usr/bin/iscsi-perf") || !Exists("/usr/bin/qemu-io"))
            GTEST_FAIL() << "curl, openssl, chromium, iscsi-perf or qemu-io missing";
        for (const char* program : {"webconsole", "targetd", "targetd_seed"})
            if (!Exists(kBin + program)) GTEST_FAIL() << program << " is not built";
        std::filesystem::create_directories(artifacts_);
    }

    // A screenshot of the page as it is now, named for the step.
    void Keep(Browser& browser, const std::string& step)
    {
        EXPECT_TRUE(browser.Screenshot(artifacts_ + "/" + step + ".png")) << step;
    }

    // qemu-io on LUN 0 of the VHD target, logged in with the CHAP user.
    CommandResult QemuIo(const web_test::TargetdChild& targetd, const std::string& command)
    {
        const std::string url = std::string("iscsi://") + kUser + "%" + kSecret + "@127.0.0.1:" +
                                std::to_string(targetd.IscsiPort()) + "/" + kVhdName + "/0";
        return RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", command, url}, targetd.File(""));
    }

    std::string message(Browser& browser) { return browser.Text("document.getElementById('message').textContent"); }

    const std::string artifacts_ = kBin + "../test-artifacts/console-walk";
};

TEST_F(ConsoleWalkTest, ANewAdministratorServesAVhdTargetWithChapAndSnapshots)
{
    web_test::TargetdChild targetd;
    ASSERT_TRUE(targetd.Ready()) << targetd.Diagnostics();
    web_test::ConsoleProcess console("webconsole", true);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));

    // The local server.
    ASSERT_EQ(browser.Load(console.Url("/servers.shtml")), "\"loaded\"");
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", std::to_string(targetd.ManagementPort())},
                                  {"Password", "quillfen"}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#servers-body tr[data-server]')"), "true");
    Keep(browser, "1-servers");
    const std::string sid = Call(console, "GET", "/api/storageservers").body["Servers"][0]["id"].asString();
    const std::string server = "/api/storageservers/" + sid;

    // A VHD target and an image target to build a super target from.
    ASSERT_EQ(browser.Load(console.Url("/targets.shtml?server=" + sid)), "\"loaded\"");
    browser.Submit("add-target", {{"TargetName", kVhdName}, {"MediaType", "65544"},
                                  {"DevicePath", targetd.File("vhd1.vhd")}, {"SizeMiB", "16"}});
    std::string added = browser.WaitFor("document.getElementById('message').textContent");
    EXPECT_NE(added.find(std::string(kVhdName) + " added"), std::string::npos) << added;
    browser.Submit("add-target", {{"TargetName", kMemberName}, {"MediaType", "65537"},
                                  {"DevicePath", targetd.File("member1.img")}, {"SizeMiB", "8"}});
    browser.WaitFor("document.getElementById('message').textContent", added);
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 3"), "true");
    EXPECT_NE(browser.Text("document.getElementById('targets-body').textContent").find("VHD"), std::string::npos);
    Keep(browser, "2-targets");
    std::string tid;
    const Json::Value targets = Call(console, "GET", server + "/targets").body;
    for (const Json::Value& target : targets["Targets"])
        if (target["TargetName"].asString() == kVhdName) tid = target["id"].asString();
    ASSERT_FALSE(tid.empty()) << targets;

    // The target's own rule: a CHAP user made and linked, an IP filter.
    ASSERT_EQ(browser.Load(console.Url("/target.shtml?server=" + sid + "&id=" + tid)), "\"loaded\"");
    browser.Evaluate("document.querySelector('#access-form input[value=\"0\"]').checked = true;"
                     "document.querySelector('#access-form select').disabled = false;"
                     "document.querySelector('#access-form select').value = '1';"
                     "document.getElementById('access-form').requestSubmit()");
    browser.WaitFor("document.getElementById('message').textContent.includes('login rule')");
    Json::Value rule = Call(console, "GET", server + "/targets/" + tid).body;
    EXPECT_EQ(rule["InheritAuthorization"].asInt(), 0) << rule;
    EXPECT_EQ(rule["Authorization"].asInt(), 1) << rule;
    browser.Submit("add-user", {{"Name", kUser}, {"Password", kSecret}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#chap-user option')"), "true") << message(browser);
    browser.Submit("link-chap", {{"Access", "0"}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector(\"#chaps-body tr[data-chap='walker']\")"), "true")
        << message(browser);
    browser.Submit("add-filter", {{"Address", "127.0.0.1"}, {"Access", "0"}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector(\"#filters-body tr[data-filter='127.0.0.1']\")"), "true")
        << message(browser);

    // Without the secret the login is refused; with it, data is written.
    EXPECT_NE(RunTool({"/usr/bin/iscsi-inq", "iscsi://127.0.0.1:" + std::to_string(targetd.IscsiPort()) + "/" +
                                                 kVhdName + "/0"},
                      targetd.File(""))
                  .status,
              0);
    CommandResult first = QemuIo(targetd, "write -P 0xa1 0 64k");
    ASSERT_EQ(first.status, 0) << first.output << targetd.Diagnostics();

    // A long-running CHAP login shows on the page by itself.
    const std::string url = std::string("iscsi://") + kUser + "%" + kSecret + "@127.0.0.1:" +
                            std::to_string(targetd.IscsiPort()) + "/" + kVhdName + "/0";
    web_test::Spawned perf = web_test::Spawn({"/usr/bin/iscsi-perf", "-t", "60", "-i",
                                              "iqn.2026-01.test.console:walker-host", url},
                                             web_test::Environment({}), targetd.File("perf.out"));
    EXPECT_NE(browser.WaitFor("document.querySelector(\"#initiators-body tr[data-initiator]\")?.textContent"), "null")
        << web_test::ReadFile(targetd.File("perf.out"));
    EXPECT_NE(browser.Text("document.getElementById('initiators-body').textContent").find("walker"),
              std::string::npos);
    Keep(browser, "3-target-initiator");
    web_test::Stop(perf.pid);

    // A snapshot made current, a write on top of it, and the revert.
    browser.Submit("add-snapshot", {{"Name", "before"}, {"Description", "first data"}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector(\"#snapshot-tree li[data-snapshot='before']\")"), "true")
        << message(browser);
    CommandResult second = QemuIo(targetd, "write -P 0xb2 0 64k");
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(QemuIo(targetd, "read -P 0xb2 0 64k").output.find("verification failed"), std::string::npos);
    Keep(browser, "4-target-snapshot");
    browser.Evaluate("window.confirm = () => true;"
                     "[...document.querySelectorAll(\"#snapshot-tree li[data-snapshot='before'] > button\")]"
                     ".find(b => b.textContent === 'Revert').click()");
    std::string reverted = browser.WaitFor("document.getElementById('message').textContent.includes('Revert') && "
                                           "document.getElementById('message').textContent");
    EXPECT_NE(reverted.find("Reverted to before"), std::string::npos) << reverted;
    CommandResult check = QemuIo(targetd, "read -P 0xa1 0 64k");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("verification failed"), std::string::npos) << check.output;

    // A super target of the image target.
    ASSERT_EQ(browser.Load(console.Url("/supertargets.shtml?server=" + sid)), "\"loaded\"");
    browser.Evaluate(std::string("document.querySelector(\"input[name=member][value='") + kMemberName +
                     "']\").checked = true");
    browser.Submit("add-supertarget", {{"TargetName", kSuperName}, {"ConfigurationType", "0"}});
    ASSERT_EQ(browser.WaitFor(std::string("!!document.querySelector(\"#supertargets-body tr[data-supertarget='") +
                              kSuperName + "']\")"),
              "true")
        << message(browser);
    EXPECT_EQ(browser.Text(std::string("document.querySelector(\"#supertargets-body tr[data-supertarget='") +
                           kSuperName + "'] .member-status\").textContent"),
              "all members serve");
    EXPECT_TRUE(targetd.Announces(kSuperName));
    Keep(browser, "5-supertargets");

    // Users, the event log and the mail settings of the server.
    ASSERT_EQ(browser.Load(console.Url("/server.shtml?server=" + sid)), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.querySelector(\"#users-body tr[data-user='walker'] td:nth-child(2)\")?.textContent"),
              kUser);
    browser.Evaluate("const level = document.getElementById('log-level'); level.value = '0';"
                     "level.dispatchEvent(new Event('change'))");
    EXPECT_EQ(browser.WaitFor("document.querySelectorAll('#log-body tr').length > 1"), "true");
    browser.Submit("mail-form", {{"SmtpServer", "127.0.0.1"}, {"SmtpPort", "2525"}, {"To", "admin@example.test"},
                                 {"From", "targetd@example.test"}});
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent.includes('mail settings')"), "true");
    EXPECT_EQ(Call(console, "GET", server + "/smtp").body["SmtpPort"].asInt(), 2525);
    Keep(browser, "6-server");

    // The dashboard counts it, and refreshes by itself.
    ASSERT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('overview-supertargets').textContent"), "1 / 1");
    Keep(browser, "7-dashboard");
}

}  // namespace
