// Links made through the console's REST API on the real stack, read and
// written by qemu-io over iSCSI: a CDP link whose time (text, as the add
// takes it and the answers show it) falls between two writes reads the
// older data, and a change of its time moves it; a snapshot link on a layered image, a VHD and a VHDX, with the
// snapshot taken as the console takes it (made current), reads the
// snapshot's data, and a write through it leaves the source unchanged.
#include "console_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

using web_test::Call;
using web_test::CommandResult;
using web_test::CompactJson;
using web_test::RunTool;

constexpr long long kSize = 16 * web_test::kMiB;

class ConsoleLinksTest : public web_test::ConsoleWithTargetd {
protected:
    void SetUp() override
    {
        if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_SKIP() << "qemu-io missing";
        ConsoleWithTargetd::SetUp();
    }
    // Adds the target; its answer.
    Json::Value Add(const Json::Value& body) { return Call(*console_, "POST", Targets(), CompactJson(body)).body; }
    Json::Value NewTarget(const std::string& name, int medium, int deviceType, const char* paramsKey)
    {
        Json::Value body;
        body["TargetName"] = name;
        body["DevicePath"] = targetd_->File(name.substr(name.find(':') + 1));
        body["MediaType"] = medium;
        body["DeviceType"] = deviceType;
        body["DeviceSize"] = static_cast<Json::Int64>(kSize);
        body["Params"][paramsKey]["CreateNew"] = 1;
        body["Params"][paramsKey]["UseSparse"] = 1;
        return Add(body);
    }
    // A link on the source: its medium, and the body's other keys.
    Json::Value Link(const std::string& name, int medium, const std::string& source, const Json::Value& extra)
    {
        Json::Value body = extra;
        body["TargetName"] = name;
        body["DevicePath"] = source;
        body["MediaType"] = medium;
        body["DeviceType"] = 0;
        return Add(body);
    }
    // qemu-io's commands on LUN 0 of the target; "" when all passed, else
    // what qemu-io said. Reads alone open it read-only, as a write-protected
    // LUN (a CDP link) must be opened.
    std::string Io(const std::string& name, const std::vector<std::string>& commands)
    {
        std::vector<std::string> command = {"/usr/bin/qemu-io", "-f", "raw"};
        if (std::all_of(commands.begin(), commands.end(),
                        [](const std::string& one) { return one.rfind("read ", 0) == 0; }))
            command.push_back("-r");
        for (const std::string& one : commands) {
            command.push_back("-c");
            command.push_back(one);
        }
        command.push_back("iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + name + "/0");
        const CommandResult run = RunTool(command, targetd_->File(""));
        const bool failed = run.status != 0 || run.output.find("failed") != std::string::npos ||
                            run.output.find("error") != std::string::npos;
        return failed ? run.output + " (status " + std::to_string(run.status) + ")" : "";
    }
    Json::Value Stored(const std::string& id) { return Call(*console_, "GET", Targets() + "/" + id).body; }
};

// The wall clock, UTC, in the console's text form and as it is typed.
struct Moment {
    std::string typed;  // "2026-12-14 10:07:33 250"
    std::string shown;  // the console's answer: the day not padded
};

Moment Now()
{
    const auto now = std::chrono::system_clock::now();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char typed[64], shown[64];
    std::snprintf(typed, sizeof typed, "%04d-%02d-%02d %02d:%02d:%02d %lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
    std::snprintf(shown, sizeof shown, "%02d-%02d-%d %02d:%02d:%02d %lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
    return {typed, shown};
}

TEST_F(ConsoleLinksTest, ACdpLinkReadsTheDataOfTheTimeItIsGivenOnAddOrChange)
{
    const std::string source = "iqn.2026-01.test.links:cdp";
    const Json::Value cdp = NewTarget(source, 0x1000C, 240, "CDP");
    ASSERT_EQ(cdp["ReturnCode"].asInt(), 0) << cdp;
    ASSERT_EQ(Io(source, {"write -P 0x41 0 1M"}), "");
    // The text counts milliseconds: the writes fall on either side of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Moment between = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Io(source, {"write -P 0x42 0 1M"}), "");

    Json::Value timed;
    timed["Params"]["CDPLink"]["TimeLine"] = between.typed;
    const std::string link = "iqn.2026-01.test.links:cdp-then";
    const Json::Value added = Link(link, 0x1000D, source, timed);
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    EXPECT_EQ(Stored(added["ID"].asString())["Params"]["CDPLink"]["TimeLine"], between.shown)
        << "the answer shows the time in the form the add took it";
    EXPECT_EQ(Io(link, {"read -P 0x41 0 1M"}), "") << "the link reads the data of its time";
    EXPECT_EQ(Io(source, {"read -P 0x42 0 1M"}), "");

    // A time the journal does not hold is refused in words.
    timed["Params"]["CDPLink"]["TimeLine"] = "2099-01-01 00:00:00";
    const Json::Value later = Link("iqn.2026-01.test.links:cdp-later", 0x1000D, source, timed);
    EXPECT_NE(later["ReturnCode"].asInt(), 0) << later;
    EXPECT_NE(CompactJson(later).find("the CDP journal holds no data for that time"), std::string::npos) << later;

    // A change in the same form moves the served link to its new time; a
    // time the journal does not hold is refused and changes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Moment after = Now();
    const std::string stored = Targets() + "/" + added["ID"].asString();
    timed["Params"]["CDPLink"]["TimeLine"] = after.typed;
    const Json::Value moved = Call(*console_, "PUT", stored, CompactJson(timed)).body;
    EXPECT_EQ(moved["ReturnCode"].asInt(), 0) << moved;
    EXPECT_EQ(Stored(added["ID"].asString())["Params"]["CDPLink"]["TimeLine"], after.shown);
    EXPECT_EQ(Io(link, {"read -P 0x42 0 1M"}), "") << "the link reads the data of its new time";
    timed["Params"]["CDPLink"]["TimeLine"] = "2099-01-01 00:00:00";
    const Json::Value refused = Call(*console_, "PUT", stored, CompactJson(timed)).body;
    EXPECT_NE(refused["ReturnCode"].asInt(), 0) << refused;
    EXPECT_EQ(Stored(added["ID"].asString())["Params"]["CDPLink"]["TimeLine"], after.shown);
    EXPECT_EQ(Io(link, {"read -P 0x42 0 1M"}), "");
}

struct SnapshotMedium {
    const char* name;
    int medium;
};

void PrintTo(const SnapshotMedium& medium, std::ostream* out)
{
    *out << medium.name;
}

class ConsoleSnapshotLinkTest : public ConsoleLinksTest, public testing::WithParamInterface<SnapshotMedium> {};

TEST_P(ConsoleSnapshotLinkTest, ReadsTheSnapshotAndAWriteThroughItLeavesTheSourceUnchanged)
{
    std::string kind = GetParam().name;
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string source = "iqn.2026-01.test.links:" + kind;
    const Json::Value added = NewTarget(source, GetParam().medium, 0, "Image");
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    ASSERT_EQ(Io(source, {"write -P 0x41 0 1M"}), "");
    // As the console's dialog takes it: "go to" ticked, under the current node.
    const Json::Value taken = Call(*console_, "POST", Targets() + "/" + added["ID"].asString() + "/snapshots",
                                   R"({"Name":"s1","Description":"","Goto":1,"Parent":0})")
                                  .body;
    ASSERT_EQ(taken["ReturnCode"].asInt(), 0) << taken;
    ASSERT_EQ(Io(source, {"write -P 0x42 0 1M"}), "");

    Json::Value named;
    named["VirtualWrite"]["VirtualWritePath"] = "s1";
    const std::string link = source + "-s1";
    const Json::Value linked = Link(link, 0x1000E, source, named);
    ASSERT_EQ(linked["ReturnCode"].asInt(), 0) << linked;
    EXPECT_EQ(Io(link, {"read -P 0x41 0 1M"}), "") << "the link reads the snapshot's data, not the source's";

    EXPECT_EQ(Io(link, {"write -P 0x43 0 64k"}), "");
    EXPECT_EQ(Io(link, {"read -P 0x43 0 64k", "read -P 0x41 64k 960k"}), "") << "the link reads its own write";
    EXPECT_EQ(Io(source, {"read -P 0x42 0 1M"}), "") << "a write through the link changed the source";
}

INSTANTIATE_TEST_SUITE_P(Media, ConsoleSnapshotLinkTest,
                         testing::Values(SnapshotMedium{"LayeredImage", 0x10001}, SnapshotMedium{"Vhd", 0x10008},
                                         SnapshotMedium{"Vhdx", 0x20000}),
                         [](const testing::TestParamInfo<SnapshotMedium>& info) { return info.param.name; });

}  // namespace
