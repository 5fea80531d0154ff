// A VHD target's snapshot tree on its page, on the real stack: three
// snapshots taken one on top of the other are drawn as a tree of three
// levels, the current one marked, each node with its own buttons; a revert
// and a delete done from the page reach the storage server.
#include "console_api.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using web_test::Browser;
using web_test::Call;
using web_test::CommandResult;
using web_test::RunTool;

class ConsoleSnapshotTreeTest : public web_test::ConsoleWithTargetd {
protected:
    std::string Node(const std::string& name) const { return "#snapshot-tree li[data-snapshot='" + name + "']"; }
    std::string Button(const std::string& name, const std::string& label) const
    {
        return "[...document.querySelectorAll(\"" + Node(name) + " > button\")].find(b => b.textContent === '" +
               label + "')";
    }

    // A new 16 MiB VHD target; the add's answer.
    Json::Value AddVhd(const std::string& name, const std::string& file)
    {
        Json::Value body;
        body["TargetName"] = name;
        body["DevicePath"] = targetd_->File(file);
        body["MediaType"] = 0x10008;
        body["DeviceSize"] = static_cast<Json::Int64>(16 * web_test::kMiB);
        body["MultipleInitiator"] = 1;
        body["Params"]["Image"]["CreateNew"] = 1;
        return Call(*console_, "POST", Targets(), web_test::CompactJson(body)).body;
    }
    // A snapshot under the current one that becomes current itself.
    void Take(const std::string& target, const std::string& name)
    {
        const Json::Value taken =
            Call(*console_, "POST", target + "/snapshots",
                 "{\"Name\":\"" + name + "\",\"Description\":\"taken as " + name + "\",\"Goto\":1}")
                .body;
        ASSERT_EQ(taken["ReturnCode"].asInt(), 0) << name << taken;
    }
};

TEST_F(ConsoleSnapshotTreeTest, ThreeLevelsAreDrawnAndEachNodeActsFromThePage)
{
    const Json::Value added = AddVhd("iqn.2026-01.test.console:tree", "tree.vhd");
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    const std::string target = Targets() + "/" + added["ID"].asString();
    for (const char* name : {"one", "two", "three"}) ASSERT_NO_FATAL_FAILURE(Take(target, name));

    const Json::Value tree = Call(*console_, "GET", target + "/snapshots").body;
    ASSERT_EQ(tree["Snapshots"][0]["Snapshots"]["Snapshots"][0]["Snapshots"]["Snapshots"][0]["Name"].asString(),
              "three")
        << tree;

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/target.shtml?server=" + sid_ + "&id=" + added["ID"].asString())),
              "\"loaded\"");
    ASSERT_EQ(browser.WaitFor("!!document.querySelector(\"" + Node("one") +
                              " li[data-snapshot='two'] li[data-snapshot='three']\")"),
              "true")
        << browser.Text("document.getElementById('snapshot-tree').textContent");
    EXPECT_NE(browser.Text("document.querySelector(\"" + Node("three") + " > .snapshot-name\").textContent")
                  .find("(current)"),
              std::string::npos);
    EXPECT_NE(browser.Text("document.querySelector(\"" + Node("two") + "\").textContent").find("taken as two"),
              std::string::npos);
    for (const char* name : {"one", "two", "three"})
        EXPECT_EQ(browser.Evaluate("!!" + Button(name, "Revert")), "true") << name;

    // Revert to the first level from the page.
    browser.Evaluate("window.confirm = () => true; " + Button("one", "Revert") + ".click()");
    const std::string reverted =
        browser.WaitFor("document.getElementById('message').textContent.includes('Revert') && "
                        "document.getElementById('message').textContent");
    EXPECT_NE(reverted.find("Reverted to one"), std::string::npos) << reverted;
    EXPECT_EQ(browser.WaitFor("document.querySelector(\"" + Node("one") +
                              " > .snapshot-name\").textContent.includes('(current)')"),
              "true");

    // The deepest level deleted from the page.
    ASSERT_EQ(browser.WaitFor("!!(" + Button("three", "Delete") + ")"), "true")
        << browser.Text("document.getElementById('snapshot-tree').textContent");
    browser.Evaluate(Button("three", "Delete") + ".click()");
    EXPECT_EQ(browser.WaitFor("!document.querySelector(\"" + Node("three") + "\")"), "true")
        << browser.Text("document.getElementById('message').textContent");
    EXPECT_EQ(browser.Evaluate("!!document.querySelector(\"" + Node("one") + " li[data-snapshot='two']\")"), "true");
}

// What the revert dialog promises ("initiators see the disk as it was
// then"), checked by an initiator: a byte pattern written before each of
// three snapshots taken one on top of the other, a fourth after them, and
// each snapshot reverted from the page, deepest first.
TEST_F(ConsoleSnapshotTreeTest, EachRevertFromThePageReadsTheDiskAsItWasWhenTheSnapshotWasTaken)
{
    if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_SKIP() << "qemu-io missing";
    const std::string name = "iqn.2026-01.test.console:revert";
    const Json::Value added = AddVhd(name, "revert.vhd");
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    const std::string target = Targets() + "/" + added["ID"].asString();
    const std::string lun = "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + name + "/0";
    const auto io = [&](const std::string& command) {
        return RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", command, lun}, targetd_->File(""));
    };
    // The one pattern of 0x01 to 0x04 that the first 64 KiB hold now.
    const auto pattern = [&]() {
        for (int value = 1; value <= 4; ++value) {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02x", value);
            const CommandResult read = io(std::string("read -P ") + text + " 0 64k");
            if (read.status == 0 && read.output.find("verification failed") == std::string::npos) return value;
        }
        return 0;
    };
    const char* snapshots[] = {"s1", "s2", "s3"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(io("write -P 0x0" + std::to_string(i + 1) + " 0 64k").status, 0);
        ASSERT_NO_FATAL_FAILURE(Take(target, snapshots[i]));
    }
    ASSERT_EQ(io("write -P 0x04 0 64k").status, 0);
    ASSERT_EQ(pattern(), 4);

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/target.shtml?server=" + sid_ + "&id=" + added["ID"].asString())),
              "\"loaded\"");
    browser.Evaluate("window.confirmTexts = []; window.confirm = (t) => { window.confirmTexts.push(t); return true; }");
    for (int i = 2; i >= 0; --i) {
        const std::string snapshot = snapshots[i];
        ASSERT_EQ(browser.WaitFor("!!(" + Button(snapshot, "Revert") + ")"), "true") << snapshot;
        browser.Evaluate("document.getElementById('message').textContent = ''; " + Button(snapshot, "Revert") +
                         ".click()");
        const std::string message = browser.WaitFor("document.getElementById('message').textContent.includes('Revert') "
                                                    "&& document.getElementById('message').textContent");
        EXPECT_NE(message.find("Reverted to " + snapshot), std::string::npos) << message;
        EXPECT_NE(browser.Text("window.confirmTexts[window.confirmTexts.length - 1]").find("as it was then"),
                  std::string::npos);
        EXPECT_EQ(pattern(), i + 1) << "after the revert to " << snapshot;
    }
}

}  // namespace
