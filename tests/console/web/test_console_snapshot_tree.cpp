// A VHD target's snapshot tree on its page, on the real stack: three
// snapshots taken one on top of the other are drawn as a tree of three
// levels, the current one marked, each node with its own buttons; a revert
// and a delete done from the page reach the storage server.
#include "console_api.h"

#include <gtest/gtest.h>

namespace {

using web_test::Browser;
using web_test::Call;

class ConsoleSnapshotTreeTest : public web_test::ConsoleWithTargetd {
protected:
    std::string Node(const std::string& name) const { return "#snapshot-tree li[data-snapshot='" + name + "']"; }
    std::string Button(const std::string& name, const std::string& label) const
    {
        return "[...document.querySelectorAll(\"" + Node(name) + " > button\")].find(b => b.textContent === '" +
               label + "')";
    }
};

TEST_F(ConsoleSnapshotTreeTest, ThreeLevelsAreDrawnAndEachNodeActsFromThePage)
{
    Json::Value body;
    body["TargetName"] = "iqn.2026-01.test.console:tree";
    body["DevicePath"] = targetd_->File("tree.vhd");
    body["MediaType"] = 0x10008;
    body["DeviceSize"] = static_cast<Json::Int64>(16 * web_test::kMiB);
    body["MultipleInitiator"] = 1;
    body["Params"]["Image"]["CreateNew"] = 1;
    const Json::Value added = Call(*console_, "POST", Targets(), web_test::CompactJson(body)).body;
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    const std::string target = Targets() + "/" + added["ID"].asString();
    for (const char* name : {"one", "two", "three"}) {
        const Json::Value taken = Call(*console_, "POST", target + "/snapshots",
                                       std::string("{\"Name\":\"") + name + "\",\"Description\":\"taken as " + name +
                                           "\",\"Goto\":1}")
                                      .body;
        ASSERT_EQ(taken["ReturnCode"].asInt(), 0) << name << taken;
    }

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

}  // namespace
