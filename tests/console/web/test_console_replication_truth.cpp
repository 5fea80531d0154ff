// The replication page in headless Chromium on the real stack, a mirror
// between two targetd children taken through what an administrator meets:
// its partner frozen (SIGSTOP) while a host writes, continued, a
// verification that finds a byte flipped on the partner, and the partner
// killed. At every reading of the row its columns say one status, true to
// the state: never PENDING while the partner is frozen, never WORKING or
// synchronised while the partner differs or is gone.
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace {

using web_test::Browser;
using web_test::kMiB;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:truth";
const std::string kRow = "document.querySelector('#applications-body tr[data-application]')";
const std::string kState = kRow + "?.querySelector('td[data-state]')";
const std::string kSync = kRow + "?.querySelector('td.sync')";

class TruthfulReplicationRow : public web_test::ConsoleWithPartner {
protected:
    void TearDown() override
    {
        if (partner_ != nullptr && partner_->Pid() > 0) ::kill(partner_->Pid(), SIGCONT);
        web_test::ConsoleWithPartner::TearDown();
    }

    // The row as the page now shows it: "<state data-status>|<sync
    // data-status>|<state words>|<sync words>|<class of the state cell>".
    std::string Row(Browser& browser)
    {
        return browser.Text("(() => { const s = " + kState + ", y = " + kSync +
                            "; return s && y ? [s.dataset.status, y.dataset.status, s.textContent, y.textContent, "
                            "s.className].join('|') : ''; })()");
    }

    // One reading of the row, checked: its columns agree with each other
    // and none of never shows. Its status ("" when no row shows).
    std::string Check(Browser& browser, const std::vector<std::string>& never, std::string* last)
    {
        *last = Row(browser);
        Note(browser, *last);
        std::vector<std::string> parts;
        for (size_t at = 0, next; at <= last->size(); at = next + 1) {
            next = last->find('|', at);
            if (next == std::string::npos) next = last->size();
            parts.push_back(last->substr(at, next - at));
        }
        if (parts.size() != 5) return "";
        EXPECT_EQ(parts[0], parts[1]) << "the columns disagree: " << *last;
        const bool working = parts[2].find("WORKING") != std::string::npos;
        const bool synchronised = parts[3].find("synchronised") != std::string::npos;
        // A verification of a working replica runs while the partner takes
        // every write: it is shown as WORKING too.
        EXPECT_EQ(working, parts[0] == "synchronised" || parts[0] == "other" || parts[0] == "verifying") << *last;
        EXPECT_EQ(synchronised, parts[0] == "synchronised") << *last;
        EXPECT_EQ(parts[4] == "status-on", working) << *last;
        for (const std::string& word : never) EXPECT_EQ(parts[2].find(word), std::string::npos) << *last;
        return parts[0];
    }

    // Reads the row for ms: every reading shows want.
    void Hold(Browser& browser, const std::string& want, const std::vector<std::string>& never, int ms)
    {
        std::string last;
        bool told = false;
        for (int waited = 0; waited < ms; waited += 250) {
            const std::string shown = Check(browser, never, &last);
            EXPECT_EQ(shown, want) << last << (told ? "" : Report());
            told = told || shown != want;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // Reads the row until it shows want (its state's data-status), bounded;
    // every reading is checked.
    std::string Watch(Browser& browser, const std::string& want, const std::vector<std::string>& never, int ms)
    {
        std::string last;
        for (int waited = 0; waited < ms; waited += 250) {
            if (Check(browser, never, &last) == want) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "the row never showed " << want << "; last: " << last << "; listed: "
                      << web_test::Call(*console_, "GET", Applications()).body << Report();
        return last;
    }

    // A step of the test, named among the readings.
    void Step(const std::string& name) { readings_ += "\n  -- " + name; }

    // Notes a reading that differs from the one before, with the seconds
    // since the first; in place of a missing row, what the page said.
    void Note(Browser& browser, const std::string& reading)
    {
        if (!readings_.empty() && reading == noted_) return;
        noted_ = reading;
        char at[32];
        std::snprintf(at, sizeof at, "\n  %7.2f s  ",
                      std::chrono::duration<double>(web_test::Clock::now() - began_).count());
        readings_ += at + (reading.empty() ? "no row; the table: " +
                                                 browser.Text("document.getElementById('applications-body')"
                                                              "?.textContent || ''") +
                                                 "; the message: " +
                                                 browser.Text("document.getElementById('message')?.textContent || ''")
                                           : reading);
    }

    // What a failure shows: the readings so far, and the ends of the
    // console's and both servers' logs.
    std::string Report() const
    {
        const auto tail = [](const std::string& text, size_t most) {
            return text.substr(text.size() > most ? text.size() - most : 0);
        };
        return "\nthe readings:" + readings_ + "\nthe console's output:\n" + tail(console_->Output(), 3000) +
               "\nthe server's log:\n" + tail(targetd_->Diagnostics(), 6000) + "\nthe partner's log:\n" +
               tail(partner_->Diagnostics(), 3000);
    }

    std::string HostUrl() const
    {
        return "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + web_test::kSeededName + "/0";
    }

    const web_test::Clock::time_point began_ = web_test::Clock::now();
    std::string readings_;
    std::string noted_;
};

TEST_F(TruthfulReplicationRow, ThroughAFrozenPartnerAVerificationWithDifferencesAndAKilledPartner)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    web_test::Answer created = web_test::Call(*console_, "POST", Applications(), MirrorBody(kPartnerDisk));
    ASSERT_EQ(created.body["ReturnCode"].asInt(), 0) << created.body;
    const std::string id = created.body["ID"].asString();
    // A full copy makes the two equal (its run says synchronised).
    web_test::Answer sync =
        web_test::Call(*console_, "PUT", Applications() + "/" + id + "/sync", "{\"FullSync\":1}");
    ASSERT_EQ(sync.body["ReturnCode"].asInt(), 0) << sync.body;
    int highest = 0;
    Json::Value ended = WaitRunEnd(id, &highest);
    EXPECT_EQ(ended["SyncStatus"].asInt(), 3) << ended << Report();

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    Step("copied in full, the page open");
    Watch(browser, "synchronised", {}, 60000);

    // Frozen while a host writes: DEGRADED once the write waits, never
    // PENDING (the partner does not answer).
    ASSERT_EQ(::kill(partner_->Pid(), SIGSTOP), 0);
    Step("the partner frozen, a host writing");
    std::future<web_test::CommandResult> writer = std::async(std::launch::async, [&] {
        return web_test::RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 7 0 1M", HostUrl()}, "/");
    });
    Watch(browser, "degraded", {"PENDING"}, 60000);
    Hold(browser, "degraded", {"PENDING", "WORKING"}, 8000);
    const web_test::CommandResult written = writer.get();
    EXPECT_EQ(written.status, 0) << written.output << Report();
    ASSERT_EQ(::kill(partner_->Pid(), SIGCONT), 0);
    Step("the partner continued");
    Watch(browser, "synchronised", {}, 120000);

    // One byte flipped on the partner: the verification finds it, and the
    // row says the partner differs until it is copied again.
    {
        std::fstream image(partner_->File("truth.img"), std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(5 * kMiB + 17);
        image.put('\x5a');
        ASSERT_TRUE(image.good());
    }
    web_test::Answer verify = web_test::Call(*console_, "PUT", Applications() + "/" + id + "/verify", "{}");
    ASSERT_EQ(verify.body["ReturnCode"].asInt(), 0) << verify.body << Report();
    Step("verifying after a byte flipped on the partner");
    ended = WaitRunEnd(id, &highest);
    EXPECT_EQ(ended["SyncStatus"].asInt(), 6) << ended << Report();
    // (The page shows what it read last until its next read.)
    Watch(browser, "differs", {}, 30000);
    Hold(browser, "differs", {"WORKING"}, 5000);
    const std::string differs = Watch(browser, "differs", {"WORKING"}, 2000);
    EXPECT_NE(differs.find("DIFFERS"), std::string::npos) << differs;
    EXPECT_NE(differs.find("differ on the partner"), std::string::npos) << differs;
    sync = web_test::Call(*console_, "PUT", Applications() + "/" + id + "/sync", "{\"FullSync\":1}");
    ASSERT_EQ(sync.body["ReturnCode"].asInt(), 0) << sync.body << Report();
    Step("copying in full again");
    ended = WaitRunEnd(id, &highest);
    EXPECT_EQ(ended["SyncStatus"].asInt(), 3) << ended << Report();
    Watch(browser, "synchronised", {}, 60000);

    // The partner killed: degraded, never synchronised.
    ASSERT_EQ(::kill(partner_->Pid(), SIGKILL), 0);
    Step("the partner killed, a host writing");
    const web_test::CommandResult more =
        web_test::RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 9 2M 1M", HostUrl()}, "/");
    EXPECT_EQ(more.status, 0) << more.output << Report();
    Watch(browser, "degraded", {}, 60000);
    Hold(browser, "degraded", {"WORKING", "PENDING"}, 5000);
    const std::string gone = Watch(browser, "degraded", {"WORKING", "PENDING"}, 2000);
    EXPECT_NE(gone.find("to copy to the partner"), std::string::npos) << gone;
}

}  // namespace
