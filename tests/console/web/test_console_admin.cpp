// What an administrator changes and reads on the console's pages, on the
// real stack: a storage server's entry and targetd's management login
// changed from the pages (and by the environment at a restart), bad input
// refused in words before anything is stored, a hung server's pages within
// a 1280-pixel window, two servers on one host told apart on the dashboard,
// a test mail sent with a form's unsaved settings to an aiosmtpd sink, and,
// with a second targetd as a mirror's partner, long names wrapped after their
// punctuation and the event log's default view in words.
#include "console_api.h"
#include "replication_partner.h"
#include "support/smtp_sink.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

namespace {

using web_test::Answer;
using web_test::Browser;
using web_test::Call;
using web_test::ReadFile;

class ConsoleAdminTest : public web_test::ConsoleWithTargetd {
protected:
    void SetUp() override
    {
        ConsoleWithTargetd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        browser_ = std::make_unique<Browser>(console_->Folder());
        ASSERT_TRUE(browser_->Open("root", "quillfen"));
    }
    void TearDown() override
    {
        browser_.reset();
        ConsoleWithTargetd::TearDown();
    }

    // The page's message once it is no longer the one it showed before.
    std::string MessageAfter(const std::string& before = "")
    {
        return browser_->Text("(" + browser_->WaitFor("document.getElementById('message').textContent", before) +
                              ")");
    }
    std::string Message() { return browser_->Text("document.getElementById('message').textContent"); }

    // The console's view of its one managed server.
    Json::Value ManagedServer() { return Call(*console_, "GET", Server()).body; }

    // Waits until the console's entry for the server is connected again.
    bool ConnectedWithin(std::chrono::seconds bound)
    {
        const auto until = web_test::Clock::now() + bound;
        while (web_test::Clock::now() < until) {
            if (ManagedServer()["Status"].asUInt() == 1u) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::unique_ptr<Browser> browser_;
};

TEST_F(ConsoleAdminTest, AServerEntryAndTheManagementLoginAreChangedFromThePages)
{
    // A changed entry with a login the server refuses is not kept.
    ASSERT_EQ(browser_->Load(console_->Url("/servers.shtml")), "\"loaded\"");
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector('#servers-body tr[data-server] button.secondary')"), "true");
    browser_->Evaluate("document.querySelector('#servers-body tr[data-server] button.secondary').click()");
    ASSERT_EQ(browser_->Evaluate("document.getElementById('change-panel').hidden"), "false");
    browser_->Submit("change-server", {{"Password", "not-the-password"}});
    std::string said = MessageAfter();
    EXPECT_NE(said.find("left as it was"), std::string::npos) << said;
    EXPECT_EQ(ManagedServer()["Status"].asUInt(), 1u) << "the working entry stays connected";

    // targetd's management login, changed on the server's page: the
    // console's entry follows it.
    ASSERT_EQ(browser_->Load(console_->Url("/server.shtml?server=" + sid_)), "\"loaded\"");
    ASSERT_EQ(browser_->WaitFor("document.getElementById('management-user').value"), "\"root\"");
    browser_->Submit("management-login", {{"UserName", "root"}, {"Password", "newmgmtpw123"}, {"Repeat", "newmgmtpw123"}});
    said = MessageAfter();
    EXPECT_NE(said.find("console logs in with it"), std::string::npos) << said;
    ASSERT_TRUE(ConnectedWithin(std::chrono::seconds(20))) << ManagedServer();

    // The stored entry carries the new login: a console started again
    // connects with it; the old password is refused.
    const std::string folder = console_->Folder();
    Answer old = Call(*console_, "PUT", Server(), "{\"Password\":\"quillfen\"}");
    EXPECT_NE(old.body["ReturnCode"].asInt(), 0) << old.body;
    EXPECT_FALSE(old.body["Message"].asString().empty()) << old.body;
    EXPECT_TRUE(ConnectedWithin(std::chrono::seconds(5))) << "a refused change leaves the working entry";

    // The README's other way: targetd started with a password in its
    // environment takes it (and says so), and the entry is changed to it.
    ASSERT_TRUE(targetd_->Restart({{"QUARVELL_REMOTE_USER", ""}, {"QUARVELL_REMOTE_PASSWORD", "fromenv12345"}}))
        << targetd_->Diagnostics();
    const std::string log = ReadFile(targetd_->File("Quarvell.log"));
    EXPECT_NE(log.find("management login was changed"), std::string::npos) << log;
    Answer refused = Call(*console_, "PUT", Server(), "{\"Password\":\"newmgmtpw123\"}");
    EXPECT_NE(refused.body["ReturnCode"].asInt(), 0) << "the password of the page is no longer the login";
    Answer taken = Call(*console_, "PUT", Server(), "{\"Password\":\"fromenv12345\"}");
    EXPECT_EQ(taken.body["ReturnCode"].asInt(), 0) << taken.body;
    EXPECT_TRUE(ConnectedWithin(std::chrono::seconds(20))) << ManagedServer();
    EXPECT_NE(ReadFile(targetd_->File("Quarvell.log")).find("login refused from"), std::string::npos)
        << "a refused management login is logged";
}

TEST_F(ConsoleAdminTest, BadInputIsRefusedInWordsBeforeAnythingIsStored)
{
    ASSERT_EQ(browser_->Load(console_->Url("/targets.shtml?server=" + sid_)), "\"loaded\"");
    // Any question the page asks is recorded and answered no.
    browser_->Evaluate("window.asked = []; window.confirm = (text) => { window.asked.push(text); return false; }");
    const int before = TargetCount();

    // A folder is never offered for replacing.
    std::filesystem::create_directories(targetd_->File("images"));
    browser_->Submit("add-target", {{"TargetName", "iqn.2026-01.test.console:folder"}, {"MediaType", "65537"},
                                    {"DevicePath", targetd_->File("images")}, {"SizeMiB", "8"}});
    std::string said = MessageAfter();
    EXPECT_NE(said.find("is a folder, not a file"), std::string::npos) << said;
    EXPECT_EQ(browser_->Evaluate("window.asked.length"), "0") << browser_->Evaluate("window.asked");

    // A memory disk larger than the host's free memory.
    long long memoryKiB = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (std::sscanf(line.c_str(), "MemTotal: %lld kB", &memoryKiB) == 1) break;
    ASSERT_GT(memoryKiB, 0);
    browser_->Submit("add-target", {{"TargetName", "iqn.2026-01.test.console:huge"}, {"MediaType", "65536"},
                                    {"SizeMiB", std::to_string(memoryKiB / 1024 * 2)}});
    said = MessageAfter(said);
    EXPECT_NE(said.find("larger than the memory"), std::string::npos) << said;
    EXPECT_EQ(TargetCount(), before) << "nothing was stored";

    // iSCSI names compare without case: kept in lower case.
    browser_->Submit("add-target", {{"TargetName", "IQN.2026-01.TEST.CONSOLE:UPPER"}, {"MediaType", "65537"},
                                    {"DevicePath", targetd_->File("upper.img")}, {"SizeMiB", "8"}});
    said = MessageAfter(said);
    EXPECT_NE(said.find("added"), std::string::npos) << said;
    const Json::Value targets = Call(*console_, "GET", Targets()).body;
    bool lower = false;
    for (const Json::Value& target : targets["Targets"])
        lower = lower || target["TargetName"].asString() == "iqn.2026-01.test.console:upper";
    EXPECT_TRUE(lower) << targets;
    const std::vector<std::string> announced = targetd_->Announced();
    EXPECT_NE(std::find(announced.begin(), announced.end(), "iqn.2026-01.test.console:upper"), announced.end())
        << testing::PrintToString(announced);
}

// A target's name is an iSCSI name: one limit and one message for every
// name over it, whether the server or the console's own field would have
// refused it first, on an add, a rename and a super target alike; a name
// at the limit is taken.
TEST_F(ConsoleAdminTest, ANameOverTheIscsiLimitIsRefusedInTheSameWordsWhereverItIsGiven)
{
    const std::string prefix = "iqn.2026-01.test.console:";
    const auto named = [&](size_t bytes, const std::string& filler) {
        std::string name = prefix;
        while (name.size() + filler.size() <= bytes) name += filler;
        return name;
    };
    struct Case {
        const char* what;
        std::string name;
    };
    const Case over[] = {{"224 bytes", named(224, "a")},
                         {"255 bytes", named(255, "b")},
                         {"256 bytes", named(256, "c")},
                         {"300 bytes", named(300, "d")},
                         {"225 bytes in 125 characters, most of two bytes", named(225, "\xc3\xa9")}};
    const std::string existing = Call(*console_, "GET", Targets()).body["Targets"][0]["id"].asString();
    ASSERT_FALSE(existing.empty());
    const int before = TargetCount();
    for (const Case& c : over) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.name.size(), 223u);
        Json::Value target;
        target["TargetName"] = c.name;
        target["DevicePath"] = targetd_->File("long.img");
        target["MediaType"] = 0x10001;
        target["DeviceSize"] = static_cast<Json::Int64>(8 * web_test::kMiB);
        target["Params"]["Image"]["CreateNew"] = 1;
        Json::Value rename;
        rename["TargetName"] = c.name;
        Json::Value super;
        super["TargetName"] = c.name;
        super["ConfigurationType"] = 0;
        const std::pair<std::string, Answer> answers[] = {
            {"add", Call(*console_, "POST", Targets(), web_test::CompactJson(target))},
            {"rename", Call(*console_, "PUT", Targets() + "/" + existing, web_test::CompactJson(rename))},
            {"super target", Call(*console_, "POST", Server() + "/targetexs", web_test::CompactJson(super))}};
        const std::string words = "the target name is " + std::to_string(c.name.size()) +
                                  " bytes long; an iSCSI name is at most 223 bytes";
        for (const auto& [how, answer] : answers) {
            EXPECT_EQ(answer.body["ReturnCode"].asInt(), 400) << how << ": " << answer.body;
            EXPECT_NE(answer.body["Message"].asString().find(words), std::string::npos) << how << ": " << answer.body;
            EXPECT_EQ(answer.body["Field"].asString(), "TargetName") << how;
        }
    }
    EXPECT_EQ(TargetCount(), before) << "nothing was stored";
    EXPECT_FALSE(std::filesystem::exists(targetd_->File("long.img")));
    EXPECT_EQ(Call(*console_, "GET", Server() + "/targetexs").body["ResultCount"].asInt(), 0);

    // At the limit: taken, and served under that name.
    Json::Value target;
    target["TargetName"] = named(223, "e");
    target["DevicePath"] = targetd_->File("limit.img");
    target["MediaType"] = 0x10001;
    target["DeviceSize"] = static_cast<Json::Int64>(8 * web_test::kMiB);
    target["Params"]["Image"]["CreateNew"] = 1;
    ASSERT_EQ(target["TargetName"].asString().size(), 223u);
    const Answer added = Call(*console_, "POST", Targets(), web_test::CompactJson(target));
    EXPECT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    EXPECT_TRUE(targetd_->Announces(target["TargetName"].asString()));
}

TEST_F(ConsoleAdminTest, AHungServersPagesStayWithin1280Pixels)
{
    const std::string target = Call(*console_, "GET", Targets()).body["Targets"][0]["id"].asString();
    ASSERT_FALSE(target.empty());
    ASSERT_EQ(::kill(targetd_->Pid(), SIGSTOP), 0);
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{targetd_->Pid()};
    browser_->Viewport(1280, 800);
    const std::vector<std::string> pages = {"/targets.shtml",  "/supertargets.shtml", "/replication.shtml",
                                            "/server.shtml",   "/dashboard.shtml",    "/servers.shtml",
                                            "/target.shtml?id=" + target + "&server=" + sid_};
    for (const std::string& page : pages) {
        const std::string url = page + (page.find('?') == std::string::npos ? "?server=" + sid_ : "");
        browser_->Load(console_->Url(url));
        // Until the page says the server does not answer.
        browser_->WaitFor("/not answer|cannot be/.test(document.body.textContent)");
        EXPECT_EQ(browser_->Evaluate("document.documentElement.scrollWidth <= window.innerWidth"), "true")
            << page << " is " << browser_->Evaluate("document.documentElement.scrollWidth") << " px wide";
    }

    // The pages say what is missing and offer no Save over values they
    // could not read: the target's summary and login rule, the server's
    // management login and mail settings.
    struct Held {
        std::string page;
        const char* form;
    };
    const Held held[] = {{"/target.shtml?id=" + target + "&server=" + sid_, "access-form"},
                         {"/server.shtml?server=" + sid_, "mail-form"},
                         {"/server.shtml?server=" + sid_, "management-login"}};
    for (const Held& h : held) {
        SCOPED_TRACE(h.page + " " + h.form);
        browser_->Load(console_->Url(h.page));
        const std::string form = std::string("document.getElementById('") + h.form + "')";
        const std::string note = browser_->WaitFor(form + ".querySelector('[data-missing]')?.textContent.startsWith('Not loaded:')");
        EXPECT_EQ(note, "true") << browser_->Text(form + ".textContent");
        EXPECT_EQ(browser_->Evaluate(form + ".querySelector('button[type=submit]').disabled"), "true");
    }
    browser_->Load(console_->Url(held[0].page));
    const std::string summary = browser_->Text("(" + browser_->WaitFor(
        "document.getElementById('target-summary').textContent.includes('not shown') && "
        "document.getElementById('target-summary').textContent") + ")");
    EXPECT_NE(summary.find("nothing here can be saved"), std::string::npos) << summary;
}

TEST_F(ConsoleAdminTest, TheDashboardTellsTwoServersOnOneHostApart)
{
    web_test::TargetdChild second;
    ASSERT_TRUE(second.Ready()) << second.Diagnostics();
    Answer added = Call(*console_, "POST", "/api/storageservers",
                        "{\"ServerName\":\"127.0.0.1\",\"Port\":" + std::to_string(second.ManagementPort()) +
                            ",\"UserName\":\"root\",\"Password\":\"quillfen\"}");
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    ASSERT_EQ(browser_->Load(console_->Url("/dashboard.shtml")), "\"loaded\"");
    ASSERT_EQ(browser_->WaitFor("document.querySelectorAll('#server-targets h2').length === 2"), "true");
    const std::string headings =
        browser_->Text("[...document.querySelectorAll('#server-targets h2')].map((h) => h.textContent).join('|')");
    const size_t split = headings.find('|');
    ASSERT_NE(split, std::string::npos) << headings;
    EXPECT_NE(headings.substr(0, split), headings.substr(split + 1)) << headings;
    for (int port : {targetd_->ManagementPort(), second.ManagementPort()})
        EXPECT_NE(headings.find(":" + std::to_string(port)), std::string::npos) << headings;
    EXPECT_EQ(browser_->Evaluate("document.getElementById('overview-missing').hidden"), "true");

    // A stopped server's figures are said to be missing.
    second.Stop();
    EXPECT_EQ(browser_->WaitFor("!document.getElementById('overview-missing').hidden"), "true");
    const std::string note = browser_->Text("document.getElementById('overview-missing').textContent");
    EXPECT_NE(note.find(":" + std::to_string(second.ManagementPort())), std::string::npos) << note;
}

TEST_F(ConsoleAdminTest, ATestMailGoesWithTheFormsUnsavedSettings)
{
    if (!test_support::SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    const std::string output = targetd_->File("sink.out");
    test_support::SmtpSink sink(output);
    ASSERT_TRUE(sink.WaitAccepting(20000)) << ReadFile(output);
    const uint16_t port = sink.Port();
    const Json::Value saved = Call(*console_, "GET", Server() + "/smtp").body;

    ASSERT_EQ(browser_->Load(console_->Url("/server.shtml?server=" + sid_)), "\"loaded\"");
    browser_->Evaluate("(() => { const f = document.getElementById('mail-form');"
                       " f.elements.SmtpServer.value = '127.0.0.1'; f.elements.SmtpPort.value = '" +
                       std::to_string(port) +
                       "'; f.elements.From.value = 'console@example.test';"
                       " f.elements.To.value = 'admin@example.test'; })()");
    browser_->Evaluate("document.getElementById('mail-test').click()");
    const std::string said = browser_->Text(
        "(" + browser_->WaitFor("/accepted|failed/.test(document.getElementById('message').textContent) && "
                                "document.getElementById('message').textContent") + ")");
    EXPECT_NE(said.find("accepted the test mail"), std::string::npos) << said;
    std::string mail;
    for (int waited = 0; waited < 100 && mail.find("admin@example.test") == std::string::npos; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mail = ReadFile(output);
    }
    EXPECT_TRUE(std::regex_search(mail, std::regex(R"(Date: \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d \+0000)"))) << mail;
    EXPECT_NE(mail.find("Storage server: "), std::string::npos) << "the mail names the server it is about";
    EXPECT_EQ(Call(*console_, "GET", Server() + "/smtp").body, saved) << "a test stores nothing";

    // A wrong unsaved port fails in words.
    browser_->Evaluate("document.getElementById('mail-form').elements.SmtpPort.value = '" +
                       std::to_string(test_support::FreePort()) + "'");
    browser_->Evaluate("document.getElementById('mail-test').click()");
    const std::string failed = browser_->Text(
        "(" + browser_->WaitFor("/failed/.test(document.getElementById('message').textContent) && "
                                "document.getElementById('message').textContent") + ")");
    EXPECT_NE(failed.find("failed"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("accepted"), std::string::npos) << failed;
}

// The console with a second targetd, the partner of the mirrors a test makes.
class ConsoleAdminWithPartnerTest : public web_test::ConsoleWithPartner {
protected:
    void SetUp() override
    {
        ConsoleWithPartner::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        browser_ = std::make_unique<Browser>(console_->Folder());
        ASSERT_TRUE(browser_->Open("root", "quillfen"));
    }
    void TearDown() override
    {
        browser_.reset();
        ConsoleWithPartner::TearDown();
    }

    // A mirror of a local target (the seeded one of 64 MiB unless named) to
    // a new partner target of that name and size.
    void AddMirror(const std::string& partnerTarget, const std::string& source = web_test::kSeededName,
                   long long bytes = 64 * web_test::kMiB)
    {
        ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget(partnerTarget, bytes)));
        std::string body = MirrorBody(partnerTarget);
        body.replace(body.find(web_test::kSeededName), std::string(web_test::kSeededName).size(), source);
        Answer added = Call(*console_, "POST", Applications(), body);
        ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    }

    // The lines a cell's own text (not that of its inner blocks) is laid
    // out in, as the browser broke them, joined by "|".
    std::string LinesOf(const std::string& cell)
    {
        return browser_->Text("((cell) => { const lines = []; let top = null;"
                              " for (const node of [...cell.childNodes].filter((n) => n.nodeType === 3))"
                              "  for (let i = 0; i < node.data.length; ++i) {"
                              "   const range = document.createRange(); range.setStart(node, i); range.setEnd(node, i + 1);"
                              "   const rect = range.getClientRects()[0];"
                              "   if (!rect || rect.width === 0) { if (lines.length) lines[lines.length - 1] += node.data[i]; continue; }"
                              "   if (top === null || rect.top > top + 2) { lines.push(''); top = rect.top; }"
                              "   lines[lines.length - 1] += node.data[i]; }"
                              " return lines.join('|'); })(" + cell + ")");
    }

    std::unique_ptr<Browser> browser_;
};

// Long names wrap after their punctuation where the window has room: the
// Partner column at 1280 px breaks a partner's name only after . : / - _ @
// or a space (it broke every few letters before); a name of 180 letters
// without punctuation still wraps to fit an 800-pixel window.
TEST_F(ConsoleAdminWithPartnerTest, LongNamesWrapAfterTheirPunctuation)
{
    const std::string partnerName = "iqn.2026-12.com.example.storage:mirror-of-a-long-target-name";
    ASSERT_NO_FATAL_FAILURE(AddMirror(partnerName));
    // A source name of 180 letters in the same table takes the width a
    // squeezed Partner column would give up.
    const std::string unbroken = "iqn.2026-01.test.console:" + std::string(180, 'w');
    web_test::AddImageTarget(*console_, Targets(), unbroken, targetd_->File("unbroken.img"), 8 * web_test::kMiB);
    ASSERT_NO_FATAL_FAILURE(AddMirror("iqn.2026-01.test.console:copy-of-unbroken", unbroken, 8 * web_test::kMiB));

    const std::string partnerCell = "document.querySelector('#applications-body tr[data-application] td:nth-child(4)')";
    for (int width : {1280, 800}) {
        browser_->Viewport(width, 900);
        ASSERT_EQ(browser_->Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
        ASSERT_EQ(browser_->WaitFor("(" + partnerCell + "?.textContent || '').includes('" + partnerName + "')"),
                  "true");
        const std::string lines = LinesOf(partnerCell);
        ASSERT_NE(lines.find(partnerName.substr(0, 4)), std::string::npos) << lines;
        for (size_t at = lines.find('|'); at != std::string::npos; at = lines.find('|', at + 1))
            EXPECT_NE(std::string(".:/-_@ ").find(lines[at - 1]), std::string::npos)
                << width << " px: a line ends inside a piece of the name: " << lines;
    }
    for (const char* page : {"/targets.shtml", "/replication.shtml"}) {
        browser_->Viewport(800, 900);
        ASSERT_EQ(browser_->Load(console_->Url(std::string(page) + "?server=" + sid_)), "\"loaded\"");
        ASSERT_EQ(browser_->WaitFor("document.querySelectorAll('tbody tr td.long').length > 0"), "true") << page;
        EXPECT_EQ(browser_->WaitFor("document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
                  "true")
            << page << " is " << browser_->Evaluate("document.documentElement.scrollWidth") << " px wide";
    }
}

// The default view shows a target's and a mirror's events in words, with
// no pointer and no developer trace.
TEST_F(ConsoleAdminWithPartnerTest, TheEventLogShowsEventsInWordsWithoutTraces)
{
    web_test::AddImageTarget(*console_, Targets(), "iqn.2026-01.test.console:logged", targetd_->File("logged.img"),
                             8 * web_test::kMiB);
    ASSERT_NO_FATAL_FAILURE(AddMirror("iqn.2026-01.test.console:logged-mirror"));
    ASSERT_EQ(browser_->Load(console_->Url("/server.shtml?server=" + sid_)), "\"loaded\"");
    for (const char* name : {"iqn.2026-01.test.console:logged(?!-)", "iqn.2026-01.test.console:logged-mirror"}) {
        // The page reads the log again every few seconds.
        EXPECT_EQ(browser_->WaitFor("/" + std::string(name) + "/.test(document.getElementById('log-body').textContent)"),
                  "true")
            << name << ": " << browser_->Text("document.getElementById('log-body').textContent");
    }
    const std::string shown = browser_->Text("document.getElementById('log-body').textContent");
    EXPECT_FALSE(std::regex_search(shown, std::regex("0x[0-9a-f]{6,}"))) << "no pointer in the default view: " << shown;
    EXPECT_FALSE(std::regex_search(shown, std::regex(R"(\w=\S)"))) << "no developer trace: " << shown;

    // The text filter keeps only the entries that hold the text.
    browser_->Evaluate("(() => { const box = document.getElementById('log-text'); box.value = 'logged';"
                       " box.dispatchEvent(new Event('input')); })()");
    EXPECT_EQ(browser_->WaitFor("(() => { const rows = [...document.querySelectorAll('#log-body tr[data-level]')];"
                                " return rows.length > 0 && rows.every((row) => /logged/i.test(row.textContent)); })()"),
              "true");
}

}  // namespace
