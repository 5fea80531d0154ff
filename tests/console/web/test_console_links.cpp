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
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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
        if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_FAIL() << "qemu-io missing";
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
    // The files in targetd's folder whose names start so.
    std::vector<std::string> FilesStartingWith(const std::string& head)
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(targetd_->File("")))
            if (entry.path().filename().string().rfind(head, 0) == 0) found.push_back(entry.path().filename());
        return found;
    }
    // Whether a confirmation names the file: one of its paths, where "<N>"
    // stands for any number, ends in the file's name.
    static bool Names(const std::string& confirmation, const std::string& file)
    {
        std::istringstream words(confirmation);
        for (std::string word; words >> word;) {
            while (!word.empty() && std::string(",.:;").find(word.back()) != std::string::npos) word.pop_back();
            const size_t slash = word.rfind('/');
            if (slash == std::string::npos) continue;
            std::string pattern;
            for (size_t i = slash + 1; i < word.size(); ++i) {
                if (word[i] == '<') {
                    const size_t close = word.find('>', i);
                    if (close == std::string::npos) break;
                    pattern += "[0-9]+";
                    i = close;
                } else {
                    if (std::string("\\^$.|?*+()[]{}").find(word[i]) != std::string::npos) pattern += '\\';
                    pattern += word[i];
                }
            }
            if (std::regex_match(file, std::regex(pattern))) return true;
        }
        return false;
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

// The wall clock, UTC, as it is typed and in the console's one text form.
struct Moment {
    std::string typed;  // "2026-12-14 10:07:33 250", the older form
    std::string shown;  // "2026-12-14 10:07:33.250"
    long long ms = 0;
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
    std::snprintf(shown, sizeof shown, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
    return {typed, shown, ms};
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

// Two writes 300 ms apart, the first in the same second as a time between
// them: a link at that time, given with milliseconds in the one text form,
// reads the first. Text that is no time, and times the journal does not
// hold (before the CDP disk was made), are refused with -155 and its words,
// and no target is stored.
TEST_F(ConsoleLinksTest, ACdpLinkTimeKeepsItsMillisecondsAndOnlyTimesTheJournalHolds)
{
    const std::string source = "iqn.2026-01.test.links:cdp-ms";
    const Json::Value cdp = NewTarget(source, 0x1000C, 240, "CDP");
    ASSERT_EQ(cdp["ReturnCode"].asInt(), 0) << cdp;
    // One qemu-io session takes both writes from a pipe, so each lands at
    // once: the first early in a second, the second 300 ms later.
    const std::string out = targetd_->File("qemu-io-ms.out");
    const std::string command = "/usr/bin/qemu-io -f raw iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) +
                                "/" + source + "/0 > '" + out + "' 2>&1";
    FILE* io = ::popen(command.c_str(), "w");
    ASSERT_NE(io, nullptr);
    auto wrote = [&](size_t count) {
        for (int i = 0; i < 3000; ++i) {
            FILE* in = std::fopen(out.c_str(), "r");
            std::string text;
            if (in != nullptr) {
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
                std::fclose(in);
            }
            size_t found = 0;
            for (size_t at = text.find("wrote "); at != std::string::npos; at = text.find("wrote ", at + 1)) ++found;
            if (found >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    // Connected once a first write of another block has landed.
    std::fputs("write -P 0x50 1M 4k\n", io);
    std::fflush(io);
    size_t writes = 1;
    bool taken = wrote(writes);
    // A pair of writes whose first lands in the same second as the time
    // between them, so that only the milliseconds tell the two apart; a
    // busy machine that carries a pair over a second's end gets another,
    // with patterns of its own.
    Moment between;
    unsigned pattern = 0x51;
    bool oneSecond = false;
    for (int pair = 0; taken && !oneSecond && pair < 4; ++pair) {
        pattern = 0x51 + 2 * static_cast<unsigned>(pair);
        while (Now().ms % 1000 > 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Moment first = Now();
        std::fprintf(io, "write -P 0x%02x 0 64k\n", pattern);
        std::fflush(io);
        taken = wrote(++writes);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        between = Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::fprintf(io, "write -P 0x%02x 0 64k\n", pattern + 1);
        std::fflush(io);
        taken = taken && wrote(++writes);
        oneSecond = first.ms / 1000 == between.ms / 1000;
    }
    std::fputs("quit\n", io);
    std::fflush(io);
    ::pclose(io);
    ASSERT_TRUE(taken) << "qemu-io did not take the writes";
    ASSERT_TRUE(oneSecond) << "in four pairs no first write landed in the same second as the time after it: the "
                              "machine is too busy for a check of milliseconds";
    char firstRead[32];
    std::snprintf(firstRead, sizeof firstRead, "read -P 0x%02x 0 64k", pattern);

    Json::Value timed;
    timed["Params"]["CDPLink"]["TimeLine"] = between.shown;
    const std::string link = "iqn.2026-01.test.links:cdp-ms-then";
    const Json::Value added = Link(link, 0x1000D, source, timed);
    ASSERT_EQ(added["ReturnCode"].asInt(), 0) << added;
    EXPECT_EQ(Stored(added["ID"].asString())["Params"]["CDPLink"]["TimeLine"], between.shown)
        << "the milliseconds are kept and shown in the same form";
    EXPECT_EQ(Io(link, {firstRead}), "") << "the link reads the first write";

    const Json::Value before = Call(*console_, "GET", Targets()).body;
    for (const char* text : {"1990-01-01 00:00:00", "yesterday", "14/12/2026 10:07"}) {
        SCOPED_TRACE(text);
        timed["Params"]["CDPLink"]["TimeLine"] = text;
        const Json::Value refused = Link("iqn.2026-01.test.links:cdp-refused", 0x1000D, source, timed);
        EXPECT_EQ(refused["ReturnCode"].asInt(), -155) << refused;
        EXPECT_NE(CompactJson(refused).find("the CDP journal holds no data for that time"), std::string::npos)
            << refused;
        EXPECT_EQ(CompactJson(Call(*console_, "GET", Targets()).body), CompactJson(before)) << "nothing is stored";
    }
}

// The text one millisecond earlier than a time in the console's text form.
std::string MillisecondBefore(const std::string& text)
{
    struct tm parts {};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
        return "";
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const long long at = static_cast<long long>(timegm(&parts)) * 1000 + ms - 1;
    const time_t seconds = static_cast<time_t>(at / 1000);
    gmtime_r(&seconds, &parts);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, at % 1000);
    return out;
}

// The times a CDP disk's answer says its journal holds are the ones it
// serves: a link at the first is made, one a millisecond earlier refused.
TEST_F(ConsoleLinksTest, TheJournalsFirstTimeShownIsTheFirstALinkMayName)
{
    const std::string source = "iqn.2026-01.test.links:cdp-bounds";
    const Json::Value cdp = NewTarget(source, 0x1000C, 240, "CDP");
    ASSERT_EQ(cdp["ReturnCode"].asInt(), 0) << cdp;
    ASSERT_EQ(Io(source, {"write -P 0x61 0 64k"}), "");
    const Json::Value history = Stored(cdp["ID"].asString())["CDPHistory"];
    const std::string first = history["First"].asString();
    ASSERT_FALSE(first.empty()) << history;
    EXPECT_GE(history["NewestWrite"].asString(), first) << history;
    EXPECT_LE(history["NewestWrite"].asString(), Now().shown) << history;

    Json::Value timed;
    timed["Params"]["CDPLink"]["TimeLine"] = MillisecondBefore(first);
    const Json::Value early = Link("iqn.2026-01.test.links:cdp-bounds-early", 0x1000D, source, timed);
    EXPECT_EQ(early["ReturnCode"].asInt(), -155) << early << " at " << MillisecondBefore(first);
    timed["Params"]["CDPLink"]["TimeLine"] = first;
    const Json::Value atFirst = Link("iqn.2026-01.test.links:cdp-bounds-first", 0x1000D, source, timed);
    EXPECT_EQ(atFirst["ReturnCode"].asInt(), 0) << atFirst << " at " << first;
}

// From the pages, with Chromium in Asia/Tokyo: a CDP disk's page shows the
// times its journal holds, its picker bounded by them, and makes a
// CDP link at a UTC time (the picker's value is UTC), which reads the data of
// that time; a VHDX page lists its snapshots and makes a snapshot link, which
// reads the snapshot; the link pages show their source and time, and every
// time shown ends in "UTC". Deleting the CDP disk from the targets page names
// its link in the confirmation, and no link is left behind.
TEST_F(ConsoleLinksTest, ThePagesMakeLinksInUtcAndADeleteTakesThemAlong)
{
    const std::string cdpName = "iqn.2026-01.test.links:page-cdp";
    const Json::Value cdp = NewTarget(cdpName, 0x1000C, 240, "CDP");
    ASSERT_EQ(cdp["ReturnCode"].asInt(), 0) << cdp;
    ASSERT_EQ(Io(cdpName, {"write -P 0x61 0 64k"}), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Moment then = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Io(cdpName, {"write -P 0x62 0 64k"}), "");

    const std::string vhdxName = "iqn.2026-01.test.links:page-vhdx";
    const Json::Value vhdx = NewTarget(vhdxName, 0x20000, 0, "Image");
    ASSERT_EQ(vhdx["ReturnCode"].asInt(), 0) << vhdx;
    ASSERT_EQ(Io(vhdxName, {"write -P 0x71 0 64k"}), "");
    const Json::Value taken = Call(*console_, "POST", Targets() + "/" + vhdx["ID"].asString() + "/snapshots",
                                   R"({"Name":"s1","Description":"","Goto":1,"Parent":0})")
                                  .body;
    ASSERT_EQ(taken["ReturnCode"].asInt(), 0) << taken;
    ASSERT_EQ(Io(vhdxName, {"write -P 0x72 0 64k"}), "");

    // The page's answer to a link made: its words, without "not".
    const std::string kMade = "(t => t.includes(' made') && !t.includes('not made'))"
                              "(document.getElementById('message').textContent)";
    ASSERT_EQ(::setenv("TZ", "Asia/Tokyo", 1), 0);
    web_test::Browser browser(console_->Folder());
    ::unsetenv("TZ");
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    auto page = [&](const Json::Value& added) {
        return console_->Url("/target.shtml?server=" + sid_ + "&id=" + added["ID"].asString());
    };
    ASSERT_EQ(browser.Load(page(cdp)), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("new Date(0).getTimezoneOffset()"), "-540") << "the browser runs in Tokyo";
    EXPECT_EQ(browser.Evaluate("document.getElementById('cdp-link-section').hidden"), "false");
    // The pages show a time with its zone, the fraction only when not zero.
    auto shown = [](const std::string& text) {
        return (text.size() > 4 && text.substr(text.size() - 4) == ".000" ? text.substr(0, text.size() - 4) : text) +
               " UTC";
    };
    const std::string thenShown = shown(then.shown);
    // The picker's value, as typed: the UTC time, milliseconds and all.
    std::string picker = then.shown;
    picker[10] = 'T';
    // The page says which times the journal holds, and the picker takes those
    // alone: from the journal's first time to now.
    const Json::Value history = Stored(cdp["ID"].asString())["CDPHistory"];
    EXPECT_LE(history["First"].asString(), then.shown) << history;
    EXPECT_GE(history["NewestWrite"].asString(), then.shown) << history;
    const std::string held = browser.Text("document.getElementById('cdp-history').textContent");
    EXPECT_NE(held.find("The journal holds this disk's past from " + shown(history["First"].asString()) + " on; "
                        "its newest write was at "),
              std::string::npos)
        << held;
    EXPECT_EQ(browser.Evaluate("(p => p.min !== '' && p.min <= '" + picker + "' && '" + picker +
                               "' <= p.max)(document.getElementById('cdp-link-time'))"),
              "true")
        << browser.Evaluate("(p => [p.min, p.max])(document.getElementById('cdp-link-time'))");
    const std::string cdpLink = "iqn.2026-01.test.links:page-cdp-then";
    browser.Evaluate("(() => { const f = document.getElementById('cdp-link-form'); f.elements.Time.value = '" + picker +
                     "'; f.elements.LinkName.value = '" + cdpLink + "'; f.requestSubmit(); })()");
    ASSERT_EQ(browser.WaitFor(kMade), "true") << browser.Text("document.getElementById('message').textContent");
    EXPECT_NE(browser.Text("document.getElementById('message').textContent").find(thenShown),
              std::string::npos)
        << browser.Text("document.getElementById('message').textContent");
    EXPECT_EQ(Io(cdpLink, {"read -P 0x61 0 64k"}), "") << "the link reads the data of the UTC time given";

    ASSERT_EQ(browser.Load(page(vhdx)), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('snapshots-section').hidden"), "false")
        << "a VHDX offers its snapshots";
    ASSERT_EQ(browser.WaitFor("document.getElementById('snapshot-link-pick').value === 's1'"), "true");
    const std::string snapLink = "iqn.2026-01.test.links:page-vhdx-s1";
    browser.Evaluate("(() => { const f = document.getElementById('snapshot-link-form'); f.elements.LinkName.value = '" +
                     snapLink + "'; f.requestSubmit(); })()");
    ASSERT_EQ(browser.WaitFor(kMade), "true") << browser.Text("document.getElementById('message').textContent");
    EXPECT_EQ(Io(snapLink, {"read -P 0x71 0 64k"}), "") << "the snapshot link reads the snapshot";

    // The link pages say what they serve.
    Json::Value listed = Call(*console_, "GET", Targets()).body;
    std::string cdpLinkId;
    for (const Json::Value& one : listed["Targets"])
        if (one["TargetName"].asString() == cdpLink) cdpLinkId = one["id"].asString();
    ASSERT_FALSE(cdpLinkId.empty()) << listed;
    Json::Value linkId;
    linkId["ID"] = cdpLinkId;
    ASSERT_EQ(browser.Load(page(linkId)), "\"loaded\"");
    const std::string summary = browser.Text("document.getElementById('target-summary').textContent");
    EXPECT_NE(summary.find(cdpName), std::string::npos) << summary;
    EXPECT_NE(summary.find(thenShown), std::string::npos) << summary;
    const std::string footer = browser.Text("document.getElementById('footer-time').textContent");
    EXPECT_EQ(footer.substr(footer.size() >= 4 ? footer.size() - 4 : 0), " UTC") << footer;

    // Deleting the CDP disk from the targets page names its link, and takes it along.
    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml?server=" + sid_)), "\"loaded\"");
    browser.Evaluate("window.confirmed = ''; window.confirm = (text) => { window.confirmed = text; return true; }; "
                     "document.querySelector(\"tr[data-target='" + cdp["ID"].asString() +
                     "'] button.danger\").click()");
    ASSERT_EQ(browser.WaitFor("window.confirmed !== ''"), "true");
    EXPECT_NE(browser.Text("window.confirmed").find(cdpLink), std::string::npos) << browser.Text("window.confirmed");
    ASSERT_EQ(browser.WaitFor("!document.querySelector(\"tr[data-target='" + cdp["ID"].asString() + "']\")"), "true");
    listed = Call(*console_, "GET", Targets()).body;
    for (const Json::Value& one : listed["Targets"]) {
        EXPECT_NE(one["TargetName"].asString(), cdpLink) << "no link is left over a deleted disk";
        EXPECT_NE(one["TargetName"].asString(), cdpName);
    }
    const std::string cdpAsked = browser.Text("window.confirmed");
    EXPECT_NE(cdpAsked.find("page-cls"), std::string::npos) << "the journal stays and is named: " << cdpAsked;
    for (const std::string& file : FilesStartingWith("page-c"))
        EXPECT_TRUE(Names(cdpAsked, file)) << file << " stays but the confirmation does not name it: " << cdpAsked;

    // The VHDX with a snapshot and a link over it: the link goes (its
    // writes too), and what stays is what the confirmation named.
    ASSERT_EQ(Io(snapLink, {"write -P 0x73 0 64k"}), "");
    browser.Evaluate("window.confirmed = ''; document.querySelector(\"tr[data-target='" + vhdx["ID"].asString() +
                     "'] button.danger\").click()");
    ASSERT_EQ(browser.WaitFor("window.confirmed !== ''"), "true");
    const std::string vhdxAsked = browser.Text("window.confirmed");
    EXPECT_NE(vhdxAsked.find(snapLink), std::string::npos) << vhdxAsked;
    ASSERT_EQ(browser.WaitFor("!document.querySelector(\"tr[data-target='" + vhdx["ID"].asString() + "']\")"),
              "true");
    const std::vector<std::string> left = FilesStartingWith("page-vhdx");
    EXPECT_GE(left.size(), 3u) << "the image, its tree and its snapshot's layer stay";
    for (const std::string& file : left) {
        EXPECT_EQ(file.find(".link"), std::string::npos) << "the link's writes go with it: " << file;
        EXPECT_TRUE(Names(vhdxAsked, file)) << file << " stays but the confirmation does not name it: " << vhdxAsked;
    }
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
