// Disconnect on the target page against a real initiator: the storage
// server asks a libiscsi session (iscsi-perf) to log out, drops its
// connection when it has not within the time the request gives (5 s), logs
// it, and the page tells which of the two happened.
#include "console_api.h"

#include <gtest/gtest.h>

namespace {

using web_test::Browser;
using web_test::Call;

class ConsoleDisconnectTest : public web_test::ConsoleWithTargetd {};

TEST_F(ConsoleDisconnectTest, TheOutcomeOfADisconnectIsTheRealOne)
{
    if (!web_test::Exists("/usr/bin/iscsi-perf")) GTEST_FAIL() << "iscsi-perf missing";
    const std::string tid = Call(*console_, "GET", Targets()).body["Targets"][0]["id"].asString();
    const std::string url =
        "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + web_test::kSeededName + "/0";
    web_test::Spawned perf = web_test::Spawn(
        {"/usr/bin/iscsi-perf", "-t", "60", "-i", "iqn.2026-01.test.console:leaver", url},
        web_test::Environment({}), targetd_->File("perf.out"));

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/target.shtml?server=" + sid_ + "&id=" + tid)), "\"loaded\"");
    ASSERT_NE(browser.WaitFor("document.querySelector(\"#initiators-body tr[data-initiator] button\")?.textContent"),
              "null")
        << web_test::ReadFile(targetd_->File("perf.out"));
    const auto started = web_test::Clock::now();
    browser.Evaluate("window.confirm = () => true;"
                     "document.querySelector(\"#initiators-body tr[data-initiator] button\").click()");
    const std::string outcome = browser.WaitFor(
        "document.getElementById('message').textContent.includes('leaver:') && "
        "document.getElementById('message').textContent");
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(web_test::Clock::now() - started).count();
    // libiscsi may answer the logout request (it logs out to reconnect) or
    // let it pass, by its timing: the page must tell what the service saw.
    // A raw initiator that never answers is dropped in the management
    // tests.
    const bool dropped = web_test::ReadFile(targetd_->File("Quarvell.log"))
                             .find("Initiator iqn.2026-01.test.console:leaver did not log out within 5 s as asked; "
                                   "its connection is dropped") != std::string::npos;
    if (dropped) {
        EXPECT_NE(outcome.find("the initiator did not log out in time; connection dropped"), std::string::npos)
            << outcome;
    } else {
        EXPECT_NE(outcome.find("disconnected (logged out)"), std::string::npos) << outcome;
    }
    EXPECT_LE(took, 15) << "the request gives 5 s";
    web_test::Stop(perf.pid);
}

}  // namespace
