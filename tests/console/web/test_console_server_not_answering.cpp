// One of two managed targetd stops answering (SIGSTOP): the console marks
// it "not answering" within seconds, every page shows at once with the
// other server's lists, and the stopped one comes back on the open page
// after SIGCONT, without a reload. Headless Chromium on the real stack;
// screenshots go to test-artifacts/console-not-answering.
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

namespace {

using web_test::Browser;
using web_test::Clock;
using web_test::kBin;

// A page that waits on a hung server is one that does not show: the bound
// tells a page held by the stop (a request to it waits 30 s, or its read
// time-out once for every request) from one that answered, with room for a
// loaded test machine; how fast a page shows is measured by hand.
constexpr auto kPageBound = std::chrono::seconds(20);

struct Page {
    const char* name;
    const char* path;  // "{stopped}" and "{running}" stand for the servers' ids
    // Script that is truthy once the page shows the stopped server as not
    // answering and the running one's data.
    const char* shown;
};

const Page kPages[] = {
    {"servers", "/servers.shtml",
     "document.querySelector('#servers-body tr[data-server=\"{stopped}\"] [data-server-state]')?.textContent === "
     "'not answering' && document.querySelector('#servers-body tr[data-server=\"{running}\"] "
     "[data-server-state]')?.textContent === 'connected'"},
    {"dashboard", "/dashboard.shtml",
     "document.querySelector('#servers-body tr[data-server=\"{stopped}\"] [data-server-state]')?.textContent === "
     "'not answering' && [...document.querySelectorAll('#server-targets tr[data-target]')].length >= 1"},
    {"replication of the running server", "/replication.shtml?server={running}",
     "!!document.querySelector('#applications-body td.empty')?.textContent.includes('No replication') &&"
     " document.getElementById('message').textContent.includes('not answering')"},
    {"replication of the stopped server", "/replication.shtml?server={stopped}",
     "document.querySelector('#applications-body td.empty')?.textContent.includes('not answering')"},
    {"targets of the running server", "/targets.shtml?server={running}",
     "[...document.querySelectorAll('#targets-body tr[data-target]')].length >= 1"},
    {"targets of the stopped server", "/targets.shtml?server={stopped}",
     "document.querySelector('#targets-body td.empty')?.textContent.includes('not answering')"},
    {"super targets of the stopped server", "/supertargets.shtml?server={stopped}",
     "document.querySelector('#supertargets-body td.empty')?.textContent.includes('not answering')"},
    // Never an empty list for a server that did not give one.
    {"users, events and mail of the stopped server", "/server.shtml?server={stopped}",
     "document.querySelector('#users-body td.empty')?.textContent.includes('not answering') &&"
     " document.querySelector('#log-body td.empty')?.textContent.includes('not answering')"},
};

class ServerNotAnswering : public web_test::ConsoleWithPartner {
protected:
    std::string Fill(std::string text) const
    {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{stopped}", partnerSid_},
                                         std::pair<std::string, std::string>{"{running}", sid_}})
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        return text;
    }
    int StatusOfStopped() const
    {
        return web_test::Call(*console_, "GET", Partner()).body["Status"].asInt();
    }
};

TEST_F(ServerNotAnswering, EveryPageShowsAtOnceAndMarksItAndItComesBackWithoutAReload)
{
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{partner_->Pid()};
    ASSERT_EQ(StatusOfStopped(), 1);
    ASSERT_EQ(::kill(partner_->Pid(), SIGSTOP), 0);

    // The console finds out at the first request that gets no answer.
    const auto stopped = Clock::now();
    int status = 0;
    for (int poll = 0; poll < 40 && status != 2; ++poll) {
        status = StatusOfStopped();
        if (status != 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(status, 2) << web_test::Call(*console_, "GET", Partner()).body;
    std::printf("told not answering %lld ms after the stop\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
    const Json::Value listed = web_test::Call(*console_, "GET", "/api/storageservers").body;
    EXPECT_EQ(listed["Servers"][1]["StatusText"].asString(), "not answering") << listed;
    EXPECT_EQ(listed["Servers"][1]["Targets"].asInt(), -1) << listed;

    // Its routes answer 504 for a server that does not answer (never 502,
    // a failure of its own), in words that say so.
    for (const char* route : {"/targets", "/targets/1", "/files/tmp", "/freespace?Path=/tmp", "/users"}) {
        const web_test::Answer answer = web_test::Call(*console_, "GET", Partner() + route);
        EXPECT_EQ(answer.status, 504) << route << ": " << answer.head << answer.body;
        EXPECT_NE(web_test::CompactJson(answer.body).find("not answer"), std::string::npos) << route << ": " << answer.body;
    }

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    const std::string artifacts = kBin + "../test-artifacts/console-not-answering";
    std::filesystem::create_directories(artifacts);
    for (const Page& page : kPages) {
        SCOPED_TRACE(page.name);
        const auto began = Clock::now();
        ASSERT_EQ(browser.Load(console_->Url(Fill(page.path))), "\"loaded\"");
        EXPECT_EQ(browser.WaitFor(Fill(page.shown)), "true")
            << browser.Text("document.querySelector('main')?.textContent");
        const auto took = Clock::now() - began;
        EXPECT_LT(took, kPageBound);
        std::printf("%s shown in %lld ms\n", page.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(browser.Screenshot(artifacts + "/" + std::string(page.name) + ".png"));
    }

    // A target of the stopped server is not shown as one without a name,
    // users or filters.
    EXPECT_EQ(browser.Load(console_->Url("/target.shtml?server=" + partnerSid_ + "&id=1")), "\"failed\"");
    EXPECT_EQ(browser.WaitFor("document.getElementById('target-title').textContent === 'Target not shown' && "
                              "document.querySelector('td.empty').textContent.includes('not answering')"),
              "true")
        << browser.Text("document.querySelector('main')?.textContent");

    // Back on the open servers page once the server runs again.
    ASSERT_EQ(browser.Load(console_->Url("/servers.shtml")), "\"loaded\"");
    ASSERT_EQ(::kill(partner_->Pid(), SIGCONT), 0);
    const std::string back = "document.querySelector('#servers-body tr[data-server=\"" + partnerSid_ +
                             "\"] [data-server-state]')?.textContent === 'connected'";
    EXPECT_EQ(browser.WaitFor(back), "true")
        << browser.Text("document.getElementById('servers-body').textContent");
    EXPECT_EQ(StatusOfStopped(), 1);
}

// Pages open before the server hangs, in a browser in Asia/Kolkata: each
// says it is not answering and shows none of its figures as current (a
// dashboard row's zeros, a target's speeds and initiators), and each comes
// back by itself after SIGCONT. Times stay UTC.
struct OpenPage {
    const char* name;
    const char* path;
    const char* stopped;  // truthy once the page tells the hang
    const char* back;     // truthy once the page shows the server's data again
};

const OpenPage kOpenPages[] = {
    {"dashboard", "/dashboard.shtml",
     "(row => row?.querySelector('[data-server-state]').textContent === 'not answering' &&"
     " [...row.cells].slice(3).every(c => c.textContent === '-'))"
     "(document.querySelector('#servers-body tr[data-server=\"{stopped}\"]'))",
     "(row => row?.querySelector('[data-server-state]').textContent === 'connected' &&"
     " row.cells[4].textContent !== '-')(document.querySelector('#servers-body tr[data-server=\"{stopped}\"]'))"},
    {"servers", "/servers.shtml",
     "document.querySelector('#servers-body tr[data-server=\"{stopped}\"] [data-server-state]')?.textContent === "
     "'not answering'",
     "document.querySelector('#servers-body tr[data-server=\"{stopped}\"] [data-server-state]')?.textContent === "
     "'connected'"},
    {"targets", "/targets.shtml?server={stopped}",
     "!!document.querySelector('#targets-body td.empty')?.textContent.includes('not answering')",
     "!!document.querySelector('#targets-body tr[data-target]')"},
    {"target", "/target.shtml?server={stopped}&id=1",
     "document.getElementById('io-read').textContent === '-' &&"
     " document.getElementById('initiators-body').textContent.includes('not answering') &&"
     " !document.getElementById('initiators-body').textContent.includes('No initiator')",
     "document.getElementById('io-read').textContent !== '-' &&"
     " document.getElementById('initiators-body').textContent.includes('No initiator')"},
    // The console's own settings need no storage server.
    {"settings", "/settings.shtml", "document.querySelector('#listen-form [name=Port]').value !== ''",
     "!document.querySelector('#listen-form [name=Port]').disabled"},
};

TEST_F(ServerNotAnswering, OpenPagesTellTheHangWithoutStaleFiguresAndComeBackInAnotherZone)
{
    ASSERT_EQ(::setenv("TZ", "Asia/Kolkata", 1), 0);
    Browser browser(console_->Folder());
    ::unsetenv("TZ");
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{partner_->Pid()};
    for (const OpenPage& page : kOpenPages) {
        SCOPED_TRACE(page.name);
        ASSERT_EQ(browser.Load(console_->Url(Fill(page.path))), "\"loaded\"");
        ASSERT_EQ(browser.Evaluate("new Date(0).getTimezoneOffset()"), "-330") << "the browser runs in Kolkata";
        ASSERT_EQ(browser.WaitFor(Fill(page.back)), "true") << browser.Text("document.querySelector('main').innerText");
        ASSERT_EQ(::kill(partner_->Pid(), SIGSTOP), 0);
        // The console takes some seconds to call it not answering: WaitFor's bound, twice.
        std::string told = browser.WaitFor(Fill(page.stopped));
        if (told != "true") told = browser.WaitFor(Fill(page.stopped));
        EXPECT_EQ(told, "true") << browser.Text("document.querySelector('main').innerText");
        ASSERT_EQ(::kill(partner_->Pid(), SIGCONT), 0);
        std::string back = browser.WaitFor(Fill(page.back));
        if (back != "true") back = browser.WaitFor(Fill(page.back));
        EXPECT_EQ(back, "true") << browser.Text("document.querySelector('main').innerText");
        // Every time shown names UTC and is UTC's, not Kolkata's.
        EXPECT_EQ(browser.Evaluate(
                      "[...document.body.innerText.matchAll(/(\\d{4}-\\d{2}-\\d{2}) (\\d{2}:\\d{2}:\\d{2})(\\.\\d+)?( UTC)?/g)]"
                      ".every(m => m[4] && Math.abs(Date.parse(`${m[1]}T${m[2]}Z`) - Date.now()) < 15 * 60 * 1000)"),
                  "true")
            << browser.Text("document.body.innerText");
    }
    // The console's entry is connected again after the last SIGCONT.
    EXPECT_EQ(StatusOfStopped(), 1);
}

}  // namespace
