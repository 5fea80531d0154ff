// A VHD target's snapshot tree on its page, on the real stack: three
// snapshots taken one on top of the other are drawn as a tree of three
// levels, the current one marked, each node with its own buttons and the
// space it takes on disk; a revert and a delete done from the page reach
// the storage server. Each medium's snapshots answer the space they take.
#include "console_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>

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

    // A new 16 MiB VHD target (or one of another medium); the add's answer.
    Json::Value AddVhd(const std::string& name, const std::string& file, int mediaType = 0x10008)
    {
        Json::Value body;
        body["TargetName"] = name;
        body["DevicePath"] = targetd_->File(file);
        body["MediaType"] = mediaType;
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
    // Each says in words the space it takes (an unwritten one, its VHD's
    // header and table of blocks: a few KiB).
    const std::string space = browser.Text("document.querySelector(\"" + Node("two") + " > .space\")?.textContent");
    EXPECT_NE(space.find(" KiB on disk"), std::string::npos) << space;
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

// The space a snapshot takes is what was written after it was taken (its
// own layer or differencing file, allocated blocks): a snapshot of a disk
// left unchanged takes little, one followed by 8 MiB of writes at least
// that, on each medium that keeps snapshots. A VHD snapshot's differencing
// file holds a table of blocks for the largest disk (4 MiB) from the start.
struct SnapshotMedium {
    const char* name;
    int mediaType;
    const char* file;
    long long unchangedBytes;  // the most a snapshot of an unchanged disk takes
};

class SnapshotSpaceTest : public ConsoleSnapshotTreeTest, public testing::WithParamInterface<SnapshotMedium> {};

TEST_P(SnapshotSpaceTest, IsWhatWasWrittenAfterTheSnapshotWasTaken)
{
    if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_FAIL() << "qemu-io missing";
    const std::string name = std::string("iqn.2026-01.test.console:space-") + GetParam().name;
    const Json::Value added = AddVhd(name, GetParam().file, GetParam().mediaType);
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    const std::string target = Targets() + "/" + added["ID"].asString();
    const std::string lun = "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + name + "/0";
    // The space each snapshot of the tree answers, by name (-1: none said).
    const auto spaces = [&]() {
        std::map<std::string, long long> found;
        std::vector<Json::Value> pending{Call(*console_, "GET", target + "/snapshots").body};
        while (!pending.empty()) {
            const Json::Value node = pending.back();
            pending.pop_back();
            const Json::Value& list = node["Snapshots"].isArray() ? node["Snapshots"] : node["Snapshots"]["Snapshots"];
            for (const Json::Value& child : list) {
                found[child["Name"].asString()] = child.isMember("SpaceBytes") ? child["SpaceBytes"].asInt64() : -1;
                pending.push_back(child);
            }
        }
        return found;
    };
    const long long kSmall = GetParam().unchangedBytes;
    constexpr long long kWritten = 8 * 1024 * 1024;

    ASSERT_NO_FATAL_FAILURE(Take(target, "unchanged"));
    long long unchanged = spaces()["unchanged"];
    EXPECT_GT(unchanged, 0) << "a measured snapshot takes at least its header";
    EXPECT_LT(unchanged, kSmall);

    const CommandResult wrote =
        RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 0x5a 0 8M", lun}, targetd_->File(""));
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    ASSERT_NO_FATAL_FAILURE(Take(target, "after"));
    const std::map<std::string, long long> now = spaces();
    EXPECT_GE(now.at("unchanged"), kWritten) << "the 8 MiB written after it are its own";
    EXPECT_GT(now.at("after"), 0);
    EXPECT_LT(now.at("after"), kSmall);
}

INSTANTIATE_TEST_SUITE_P(Media, SnapshotSpaceTest,
                         testing::Values(SnapshotMedium{"vhd", 0x10008, "space.vhd", 5 << 20},
                                         SnapshotMedium{"vhdx", 0x20000, "space.vhdx", 1 << 20},
                                         SnapshotMedium{"layered", 0x10001, "space.img", 1 << 20}),
                         [](const testing::TestParamInfo<SnapshotMedium>& info) { return info.param.name; });

// What the revert dialog promises ("initiators see the disk as it was
// then"), checked by an initiator: a byte pattern written before each of
// three snapshots taken one on top of the other, a fourth after them, and
// each snapshot reverted from the page, deepest first.
TEST_F(ConsoleSnapshotTreeTest, EachRevertFromThePageReadsTheDiskAsItWasWhenTheSnapshotWasTaken)
{
    if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_FAIL() << "qemu-io missing";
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

// A snapshot's record keeps 31 bytes of its name: the page takes a name
// of that length whole and refuses a longer one (in bytes, as two-byte
// letters count) in words, instead of a snapshot under a cut name
// announced by the name typed.
TEST_F(ConsoleSnapshotTreeTest, ASnapshotNameIsTakenWholeOrRefusedInWords)
{
    const Json::Value added = AddVhd("iqn.2026-01.test.console:names", "names.vhd");
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    const std::string target = Targets() + "/" + added["ID"].asString();
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/target.shtml?server=" + sid_ + "&id=" + added["ID"].asString())),
              "\"loaded\"");
    const auto take = [&](const std::string& name) {
        browser.Evaluate("document.getElementById('message').textContent = ''; { const f = "
                         "document.getElementById('add-snapshot'); f.elements.Name.value = " +
                         web_test::CompactJson(Json::Value(name)) + "; f.requestSubmit(); }");
        return browser.WaitFor("document.getElementById('message').textContent");
    };
    struct Case {
        const char* label;
        std::string name;
        bool taken;
    };
    std::string twoByteLetters;
    for (int i = 0; i < 16; ++i) twoByteLetters += "\xc3\xa4";
    const Case cases[] = {{"31 bytes", std::string(31, 'a'), true},
                          {"32 bytes", std::string(32, 'b'), false},
                          {"16 two-byte letters", twoByteLetters, false},
                          {"a long description of a moment", "before the upgrade of the database server", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string said = take(c.name);
        EXPECT_EQ(said.find("Snapshot " + c.name + " taken") != std::string::npos, c.taken) << said;
        if (!c.taken) {
            EXPECT_NE(said.find("at most 31 bytes"), std::string::npos) << said;
        }
    }
    const Json::Value tree = Call(*console_, "GET", target + "/snapshots").body;
    ASSERT_EQ(tree["Snapshots"].size(), 1u) << tree;
    EXPECT_EQ(tree["Snapshots"][0]["Name"].asString(), std::string(31, 'a')) << tree;
    EXPECT_EQ(tree["Snapshots"][0]["Snapshots"]["Snapshots"].size(), 0u) << tree;
}

}  // namespace
