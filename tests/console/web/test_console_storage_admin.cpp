// What a storage administrator expects of the console, in headless Chromium
// on the real stack: tables that sort and filter and keep their actions on
// an 800 px screen, confirmations that name the connected initiators and
// say the image file stays, a warning before a sparse image larger than
// the free space, groups of CHAP users linked to a target and mutual CHAP
// (logins through libiscsi), and the page of a super target with its
// connected initiator disconnected. Screenshots are kept in the build tree
// (test-artifacts/console-admin).
#include "console_api.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using web_test::Browser;
using web_test::Call;
using web_test::CommandResult;
using web_test::CompactJson;
using web_test::kBin;
using web_test::kMiB;
using web_test::kSeededName;
using web_test::RunTool;

// Records every confirmation's words and answers it as window.confirmAnswer
// says (yes unless set to false).
constexpr const char* kConfirmSpy =
    "window.confirmTexts = []; window.confirm = (text) => { window.confirmTexts.push(text);"
    " return window.confirmAnswer !== false; }; true";

class StorageAdminTest : public web_test::ConsoleWithTargetd {
protected:
    void SetUp() override
    {
        ConsoleWithTargetd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!web_test::Exists("/usr/bin/iscsi-inq") || !web_test::Exists("/usr/bin/iscsi-perf"))
            GTEST_FAIL() << "iscsi-inq or iscsi-perf missing";
        std::filesystem::create_directories(artifacts_);
        browser_ = std::make_unique<Browser>(console_->Folder());
        ASSERT_TRUE(browser_->Open("root", "quillfen"));
    }
    void TearDown() override
    {
        browser_.reset();
        ConsoleWithTargetd::TearDown();
    }

    // Opens a page of the console with the confirmation spy in place.
    void Open(const std::string& page)
    {
        ASSERT_EQ(browser_->Load(console_->Url(page)), "\"loaded\"") << page;
        browser_->Evaluate(kConfirmSpy);
    }
    void Keep(const std::string& step)
    {
        EXPECT_TRUE(browser_->Screenshot(artifacts_ + "/" + step + ".png")) << step;
    }
    std::string Message() { return browser_->Text("document.getElementById('message').textContent"); }
    // The words of the last confirmation, once one was asked.
    std::string LastConfirm()
    {
        browser_->WaitFor("window.confirmTexts.length > 0");
        return browser_->Text("window.confirmTexts[window.confirmTexts.length - 1]");
    }

    // An image target of the given size in the targetd's folder; its ID.
    std::string AddTarget(const std::string& name, long long bytes)
    {
        return web_test::AddImageTarget(*console_, Targets(), name,
                                        targetd_->File(name.substr(name.rfind(':') + 1) + ".img"), bytes);
    }

    std::string TargetId(const std::string& name)
    {
        const Json::Value list = Call(*console_, "GET", Targets()).body;
        for (const Json::Value& target : list["Targets"])
            if (target["TargetName"].asString() == name) return target["id"].asString();
        return "";
    }

    std::string Url(const std::string& target, const std::string& credentials = "",
                    const std::string& arguments = "") const
    {
        return "iscsi://" + credentials + "127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + target + "/0" +
               arguments;
    }

    // iscsi-inq's exit status: 0 when the login and the inquiry went through.
    int Inquiry(const std::string& target, const std::string& credentials, const std::string& arguments = "")
    {
        CommandResult result = RunTool({"/usr/bin/iscsi-inq", "-i", "iqn.2026-01.test.console:admin-host",
                                        Url(target, credentials, arguments)},
                                       targetd_->File(""));
        return result.status;
    }

    // iscsi-perf logged in to target for a while, as a connected initiator.
    web_test::Spawned Initiator(const std::string& target, const std::string& name)
    {
        return web_test::Spawn({"/usr/bin/iscsi-perf", "-t", "60", "-i", name, Url(target)},
                               web_test::Environment({}), targetd_->File(name.substr(name.rfind(':') + 1) + ".out"));
    }

    std::unique_ptr<Browser> browser_;
    const std::string artifacts_ = kBin + "../test-artifacts/console-admin";
};

// The names in the target table's rows as they are shown now (hidden rows
// left out).
constexpr const char* kShownNames =
    "[...document.querySelectorAll('#targets-body tr[data-target]')].filter(r => r.offsetParent !== null)"
    ".map(r => r.cells[1].textContent).join(',')";

TEST_F(StorageAdminTest, TheTargetTableSortsFiltersAndKeepsEveryActionOnAnEightHundredPixelScreen)
{
    AddTarget("iqn.2026-01.test.console:bravo", 16 * kMiB);
    AddTarget("iqn.2026-01.test.console:alpha", 32 * kMiB);
    Open("/targets.shtml?server=" + sid_);
    ASSERT_EQ(browser_->WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 3"), "true");

    // By name, then the other way; by size.
    browser_->Evaluate("document.querySelectorAll('#targets-table th')[1].click()");
    EXPECT_EQ(browser_->Text(kShownNames),
              "iqn.2026-01.test.console:alpha,iqn.2026-01.test.console:bravo,iqn.2026-01.test.console:disk0");
    browser_->Evaluate("document.querySelectorAll('#targets-table th')[1].click()");
    EXPECT_EQ(browser_->Text(kShownNames),
              "iqn.2026-01.test.console:disk0,iqn.2026-01.test.console:bravo,iqn.2026-01.test.console:alpha");
    browser_->Evaluate("document.querySelectorAll('#targets-table th')[4].click()");
    EXPECT_EQ(browser_->Text(kShownNames),
              "iqn.2026-01.test.console:bravo,iqn.2026-01.test.console:alpha,iqn.2026-01.test.console:disk0");

    // The filter hides what does not hold its text, and keeps doing so
    // after the table refreshes by itself.
    browser_->Evaluate("const f = document.getElementById('targets-body-filter'); f.value = 'ALPHA';"
                       " f.dispatchEvent(new Event('input'))");
    EXPECT_EQ(browser_->Text(kShownNames), "iqn.2026-01.test.console:alpha");
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(browser_->Text(kShownNames), "iqn.2026-01.test.console:alpha");
    Keep("1-targets-sorted-filtered");
    browser_->Evaluate("const g = document.getElementById('targets-body-filter'); g.value = 'nothing-like-it';"
                       " g.dispatchEvent(new Event('input'))");
    EXPECT_EQ(browser_->Text(kShownNames), "");
    EXPECT_NE(browser_->Text("document.getElementById('targets-body').textContent").find("No row holds"),
              std::string::npos);
    browser_->Evaluate("const h = document.getElementById('targets-body-filter'); h.value = '';"
                       " h.dispatchEvent(new Event('input'))");

    // At 800 px every button lies inside the window and nothing scrolls
    // sideways, on each page with a table of actions.
    browser_->Viewport(800, 900);
    const char* fits = "[...document.querySelectorAll('button, nav a')].filter(b => b.offsetParent !== null)"
                       ".every(b => b.getBoundingClientRect().right <= document.documentElement.clientWidth) &&"
                       " document.documentElement.scrollWidth <= document.documentElement.clientWidth";
    for (const std::string page : {"/targets.shtml", "/supertargets.shtml", "/server.shtml", "/replication.shtml",
                                   "/dashboard.shtml", "/servers.shtml"}) {
        Open(page + "?server=" + sid_);
        EXPECT_EQ(browser_->WaitFor(fits), "true") << page;
    }
    Open("/targets.shtml?server=" + sid_);
    ASSERT_EQ(browser_->WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 3"), "true");
    EXPECT_EQ(browser_->Evaluate(fits), "true");
    Keep("2-targets-800px");

    // The page's icon is served.
    CommandResult icon = web_test::Curl(*console_, {"-u", web_test::kLogin}, "/favicon.ico");
    EXPECT_NE(icon.output.find("HTTP/1.1 200"), std::string::npos) << icon.output.substr(0, 200);
    EXPECT_NE(icon.output.find("image/vnd.microsoft.icon"), std::string::npos);
    EXPECT_EQ(browser_->Evaluate("document.querySelector('link[rel=icon]').getAttribute('href')"),
              "\"/favicon.ico\"");
}

TEST_F(StorageAdminTest, DisableAndDeleteNameTheConnectedInitiatorsAndSayTheImageStays)
{
    web_test::Spawned perf = Initiator(kSeededName, "iqn.2026-01.test.console:busy-host");
    Open("/targets.shtml?server=" + sid_);
    const std::string id = TargetId(kSeededName);
    ASSERT_FALSE(id.empty()) << Call(*console_, "GET", Targets()).body;
    EXPECT_EQ(browser_->WaitFor("fetch('/api/storageservers/" + sid_ + "/targets/" + id +
                                "/initiators', {headers: {'X-Depotline-Console': '1'}}).then(r => r.json())"
                                ".then(a => a.ResultCount > 0)"),
              "true");
    const std::string row = "document.querySelector(\"#targets-body tr[data-target='" + id + "']\")";

    // Disable: refused at the question, the target stays enabled.
    browser_->Evaluate("window.confirmAnswer = false; [..." + row +
                       ".querySelectorAll('button')].find(b => b.textContent === 'Disable').click()");
    std::string asked = LastConfirm();
    EXPECT_NE(asked.find("busy-host"), std::string::npos) << asked;
    EXPECT_NE(asked.find("cut off"), std::string::npos) << asked;
    EXPECT_EQ(Call(*console_, "GET", Targets() + "/" + id).body["Enabled"].asInt(), 1);

    // Delete: the image file stays, and the initiator is named.
    browser_->Evaluate("window.confirmTexts = []; [..." + row +
                       ".querySelectorAll('button')].find(b => b.textContent === 'Delete').click()");
    asked = LastConfirm();
    EXPECT_NE(asked.find(targetd_->SeededImage() + " stays on the server"), std::string::npos) << asked;
    EXPECT_NE(asked.find("busy-host"), std::string::npos) << asked;
    Keep("3-delete-asked");
    EXPECT_TRUE(std::filesystem::exists(targetd_->SeededImage()));
    EXPECT_EQ(Call(*console_, "GET", Targets() + "/" + id).body["TargetName"].asString(), kSeededName);
    web_test::Stop(perf.pid);

    // Without initiators, the question says so; a yes disables it.
    browser_->Evaluate("window.confirmTexts = []; window.confirmAnswer = true;");
    EXPECT_EQ(browser_->WaitFor("fetch('/api/storageservers/" + sid_ + "/targets/" + id +
                                "/initiators', {headers: {'X-Depotline-Console': '1'}}).then(r => r.json())"
                                ".then(a => !(a.ResultCount > 0))"),
              "true");
    browser_->Evaluate("[..." + row + ".querySelectorAll('button')].find(b => b.textContent === 'Disable').click()");
    EXPECT_NE(LastConfirm().find("No initiator is connected now."), std::string::npos);
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('disabled')"), "true")
        << Message();
    EXPECT_EQ(Call(*console_, "GET", Targets() + "/" + id).body["Enabled"].asInt(), 0);
}

TEST_F(StorageAdminTest, ASparseImageLargerThanTheFreeSpaceAsksFirst)
{
    struct statvfs space {};
    ASSERT_EQ(::statvfs(targetd_->File("").c_str(), &space), 0);
    const long long freeMiB = static_cast<long long>(space.f_bavail) * space.f_frsize / kMiB;
    const std::string tooLarge = std::to_string(freeMiB + 100 * 1024);
    const std::string path = targetd_->File("huge.img");
    const char* name = "iqn.2026-01.test.console:huge";

    // The console's route to the server's free space, and its refusal of a
    // request that names no path.
    web_test::Answer route = Call(*console_, "GET", Server() + "/freespace?Path=" + targetd_->File("new%20image.img"));
    EXPECT_EQ(route.body["ReturnCode"].asInt(), 0) << route.body;
    EXPECT_GT(route.body["FreeBytes"].asUInt64(), 0u) << route.body;
    EXPECT_GE(route.body["TotalBytes"].asUInt64(), route.body["FreeBytes"].asUInt64()) << route.body;
    EXPECT_EQ(Call(*console_, "GET", Server() + "/freespace").status, 400);

    Open("/targets.shtml?server=" + sid_);

    // An existing image keeps its size: the field is read-only then. No tick
    // replaces a file's data: each attempt asks its own question.
    const char* sizeState = "[document.querySelector('#add-target input[name=SizeMiB]').disabled,"
                            " !document.querySelector('#add-target input[name=Overwrite]')]";
    EXPECT_EQ(browser_->Evaluate(sizeState), "[false,true]");
    browser_->Evaluate("{ const c = document.querySelector('#add-target input[name=CreateNew]'); c.checked = false;"
                       " c.dispatchEvent(new Event('change')); }");
    EXPECT_EQ(browser_->Evaluate(sizeState), "[true,true]");
    browser_->Evaluate("{ const c = document.querySelector('#add-target input[name=CreateNew]'); c.checked = true;"
                       " c.dispatchEvent(new Event('change')); }");

    // The free space shows where the path is typed.
    browser_->Evaluate("const p = document.querySelector('#add-target input[name=DevicePath]'); p.value = " +
                       CompactJson(Json::Value(path)) + "; p.dispatchEvent(new Event('input'))");
    std::string note = browser_->WaitFor("document.getElementById('path-space').textContent");
    EXPECT_NE(note.find("free of"), std::string::npos) << note;

    // Refused at the question: nothing is made.
    browser_->Evaluate("window.confirmAnswer = false");
    browser_->Submit("add-target", {{"TargetName", name}, {"MediaType", "65537"}, {"DevicePath", path},
                                    {"SizeMiB", tooLarge}});
    std::string asked = LastConfirm();
    EXPECT_NE(asked.find("free"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Create it anyway?"), std::string::npos) << asked;
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('was not added')"), "true")
        << Message();
    Keep("4-sparse-refused");
    EXPECT_TRUE(TargetId(name).empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    // A size that fits asks nothing.
    browser_->Evaluate("window.confirmTexts = []; window.confirmAnswer = true");
    browser_->Submit("add-target", {{"TargetName", "iqn.2026-01.test.console:small"}, {"MediaType", "65537"},
                                    {"DevicePath", targetd_->File("small.img")}, {"SizeMiB", "8"}});
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('added with ID')"), "true")
        << Message();
    EXPECT_EQ(browser_->Evaluate("window.confirmTexts.length"), "0");

    // Confirmed: the sparse image is made as asked.
    browser_->Submit("add-target", {{"TargetName", name}, {"MediaType", "65537"}, {"DevicePath", path},
                                    {"SizeMiB", tooLarge}});
    EXPECT_NE(LastConfirm().find("Create it anyway?"), std::string::npos);
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('huge added')"), "true")
        << Message();
    EXPECT_FALSE(TargetId(name).empty());

    // The dashboard shows the folder's free space beside what may grow there.
    Open("/dashboard.shtml");
    EXPECT_EQ(browser_->WaitFor(std::string("!!document.querySelector(\"tr[data-folder='") + targetd_->File("") .substr(0, targetd_->File("").size() - 1) + "']\")"),
              "true");
    EXPECT_EQ(browser_->Text(std::string("document.querySelector(\"tr[data-folder='") +
                             targetd_->File("").substr(0, targetd_->File("").size() - 1) +
                             "'] td.warning\")?.textContent ? 'short' : 'ok'"),
              "short");
    Keep("5-dashboard-space");
}

// Picks the option whose text is text in the select with this id, as a
// user's click would (the change event included).
std::string Pick(const std::string& select, const std::string& text)
{
    return "(() => { const s = document.getElementById('" + select + "'); const o = [...s.options].find(x =>"
           " x.textContent === " + CompactJson(Json::Value(text)) + "); if (!o) return false; s.value = o.value;"
           " s.dispatchEvent(new Event('change')); return true; })()";
}

constexpr const char* kAlice = "alice";
constexpr const char* kAliceSecret = "alice-secret-12";
constexpr const char* kBob = "bob";
constexpr const char* kBobSecret = "bob-secret-1234";
constexpr const char* kBobTargetSecret = "target-proof-5678";
constexpr const char* kGroup = "storage-team";

TEST_F(StorageAdminTest, AGroupOfTwoUsersLinkedToATargetLogsInWithChapAndMutualChap)
{
    Open("/server.shtml?server=" + sid_);
    browser_->Submit("add-user", {{"Name", kAlice}, {"Password", kAliceSecret}});
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#users-body tr[data-user='alice']\")"), "true") << Message();
    // The target's secret shows only with mutual CHAP ticked.
    ASSERT_EQ(browser_->WaitFor("document.querySelector('#add-user input[name=Name]').value === ''"), "true");
    EXPECT_EQ(browser_->Evaluate("document.querySelector('#add-user input[name=MutualPassword]').offsetParent === null"),
              "true");
    browser_->Evaluate("const m = document.querySelector('#add-user input[name=IsMutual]'); m.checked = true;"
                       " m.dispatchEvent(new Event('change'))");
    EXPECT_EQ(browser_->Evaluate("document.querySelector('#add-user input[name=MutualPassword]').offsetParent !== null"),
              "true");
    browser_->Submit("add-user", {{"Name", kBob}, {"Password", kBobSecret}, {"MutualPassword", kBobTargetSecret}});
    ASSERT_EQ(browser_->WaitFor("document.querySelector(\"#users-body tr[data-user='bob']\")?.cells[2].textContent"),
              "\"yes\"")
        << Message();
    browser_->Submit("add-group", {{"Name", kGroup}});
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#groups-body tr[data-group='storage-team']\")"), "true")
        << Message();

    // Both users put in the group; one taken out and put back.
    const std::string members =
        "[...document.querySelectorAll(\"#groups-body tr[data-group='storage-team'] li[data-member]\")]"
        ".map(m => m.dataset.member).sort().join(',')";
    for (const char* user : {kAlice, kBob}) {
        ASSERT_EQ(browser_->Evaluate(Pick("member-user", user)), "true");
        ASSERT_EQ(browser_->Evaluate(Pick("member-group", kGroup)), "true");
        browser_->Evaluate("document.getElementById('add-member').requestSubmit()");
        browser_->WaitFor("document.getElementById('message').textContent.includes('is in')");
    }
    EXPECT_EQ(browser_->WaitFor(std::string(members) + " === 'alice,bob' && 'both'"), "\"both\"")
        << Message() << Call(*console_, "GET", Server() + "/groups").body;
    browser_->Evaluate("document.querySelector(\"#groups-body li[data-member='bob'] button\").click()");
    EXPECT_EQ(browser_->WaitFor(std::string(members) + " === 'alice' && 'one'"), "\"one\"") << Message();
    ASSERT_EQ(browser_->Evaluate(Pick("member-user", kBob)), "true");
    browser_->Evaluate("document.getElementById('add-member').requestSubmit()");
    EXPECT_EQ(browser_->WaitFor(std::string(members) + " === 'alice,bob' && 'both'"), "\"both\"") << Message();
    EXPECT_NE(browser_->Text("document.querySelector(\"#users-body tr[data-user='alice']\").cells[3].textContent")
                  .find(kGroup),
              std::string::npos);
    Keep("6-users-and-groups");

    // The seeded target takes its own rule: only linked CHAP accounts; the
    // group is linked.
    const std::string id = TargetId(kSeededName);
    Open("/target.shtml?server=" + sid_ + "&id=" + id);
    browser_->Evaluate("document.querySelector('#access-form input[value=\"0\"]').checked = true;"
                       "document.querySelector('#access-form select').disabled = false;"
                       "document.querySelector('#access-form select').value = '1';"
                       "document.getElementById('access-form').requestSubmit()");
    ASSERT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('login rule is saved')"),
              "true")
        << Message();
    browser_->Evaluate("const k = document.getElementById('chap-kind'); k.value = '0'; k.dispatchEvent(new Event('change'))");
    ASSERT_EQ(browser_->WaitFor(Pick("chap-user", std::string(kGroup) + " (2 users)")), "true");
    browser_->Evaluate("document.getElementById('link-chap').requestSubmit()");
    ASSERT_EQ(browser_->WaitFor("document.querySelector(\"#chaps-body tr[data-chap='storage-team']\")?.cells[1].textContent"),
              "\"group\"")
        << Message();
    Keep("7-target-group-linked");

    // Each member logs in with its secret; nobody without one.
    const std::string alice = std::string(kAlice) + "%" + kAliceSecret + "@";
    EXPECT_EQ(Inquiry(kSeededName, alice), 0);
    EXPECT_NE(Inquiry(kSeededName, ""), 0);
    EXPECT_NE(Inquiry(kSeededName, std::string(kAlice) + "%wrong-secret-99@"), 0);

    // Mutual CHAP: bob's initiator checks the target's proof.
    const std::string bob = std::string(kBob) + "%" + kBobSecret + "@";
    EXPECT_EQ(Inquiry(kSeededName, bob, std::string("?target_user=") + kBob + "&target_password=" + kBobTargetSecret),
              0);
    EXPECT_NE(Inquiry(kSeededName, bob, std::string("?target_user=") + kBob + "&target_password=not-the-proof-00"),
              0);

    // A changed secret counts from the next login.
    Open("/server.shtml?server=" + sid_);
    ASSERT_EQ(browser_->WaitFor(Pick("secret-user", kAlice)), "true");
    browser_->Submit("change-secret", {{"Password", "alice-new-secret-34"}});
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('are saved')"), "true")
        << Message();
    Keep("8-secret-changed");
    EXPECT_NE(Inquiry(kSeededName, alice), 0);
    EXPECT_EQ(Inquiry(kSeededName, std::string(kAlice) + "%alice-new-secret-34@"), 0);
    // Bob's mutual secret was kept when only its switch showed.
    Json::Value users = Call(*console_, "GET", Server() + "/users").body;
    for (const Json::Value& user : users["Users"])
        if (user["Name"].asString() == kBob) {
            EXPECT_EQ(user["IsMutual"].asInt(), 1) << users;
        }
}

// The event log's longest lines (a target name of over 200 characters without a
// space) wrap inside the page at a desktop width and at a narrow one.
TEST_F(StorageAdminTest, TheEventLogWrapsItsLongestLinesAtAnyWidth)
{
    const std::string name = "iqn.2026-01.test.console:" + std::string(180, 'w');
    AddTarget(name, 8 * kMiB);
    Open("/server.shtml?server=" + sid_);
    browser_->Evaluate("{ const l = document.getElementById('log-level'); l.value = '0'; l.dispatchEvent(new Event('change')); }");
    ASSERT_EQ(browser_->WaitFor("document.getElementById('log-body').textContent.includes('" + std::string(180, 'w') +
                                "')"),
              "true");
    for (int width : {1280, 800}) {
        browser_->Viewport(width, 900);
        EXPECT_EQ(browser_->WaitFor("document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
                  "true")
            << width << ": " << browser_->Evaluate("document.documentElement.scrollWidth");
    }
    Keep("13-event-log-narrow");
}

// "john smith" is no CHAP user name: the page's pattern (an expression the
// browser takes) stops the form, on the users page and on a target's page,
// and the console's API refuses it in words.
TEST_F(StorageAdminTest, AChapUserNameWithASpaceIsStoppedByThePageAndRefusedByTheApi)
{
    for (const std::string& page : {"/server.shtml?server=" + sid_,
                                    "/target.shtml?server=" + sid_ + "&id=" + TargetId(kSeededName)}) {
        Open(page);
        browser_->Evaluate("{ const f = document.getElementById('add-user'); f.elements.Name.value = 'john smith';"
                           " f.elements.Password.value = 'john-secret-1234'; f.requestSubmit(); }");
        EXPECT_EQ(browser_->Evaluate("document.querySelector('#add-user input[name=Name]').validity.patternMismatch"),
                  "true")
            << page;
        browser_->Evaluate("{ const n = document.querySelector('#add-user input[name=Name]'); n.value = 'john.smith'; }");
        EXPECT_EQ(browser_->Evaluate("document.querySelector('#add-user input[name=Name]').validity.valid"), "true")
            << page;
    }
    const web_test::Answer refused =
        Call(*console_, "POST", Server() + "/users", "{\"Name\":\"john smith\",\"Password\":\"john-secret-1234\"}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.toStyledString().find("no spaces"), std::string::npos) << refused.body;
    for (const Json::Value& user : Call(*console_, "GET", Server() + "/users").body["Users"])
        EXPECT_NE(user["Name"].asString(), "john smith");
}

// The target's access rule saved from its page: what a login must pass,
// and whose users and filters give the access.
void SaveAccessRule(Browser& browser, const std::string& checks, bool serverLists)
{
    browser.Evaluate(std::string("document.querySelector('#access-form input[name=Inherit][value=\"") +
                     (serverLists ? "1" : "0") + "\"]').checked = true;"
                     "document.querySelector('#access-form select[name=Authorization]').value = '" + checks + "';"
                     "document.getElementById('message').textContent = '';"
                     "document.getElementById('access-form').requestSubmit()");
}

TEST_F(StorageAdminTest, TheServersUsersAndFiltersChosenOnATargetLetInTheInitiatorItsOwnRuleRefused)
{
    constexpr const char* kCarol = "carol";
    constexpr const char* kCarolSecret = "carol-secret-12";
    constexpr const char* kTeam = "server-team";
    // Server-wide: carol in a group with read-write access, loopback allowed.
    Open("/server.shtml?server=" + sid_);
    browser_->Submit("add-user", {{"Name", kCarol}, {"Password", kCarolSecret}});
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#users-body tr[data-user='carol']\")"), "true") << Message();
    browser_->Submit("add-group", {{"Name", kTeam}, {"Access", "0"}});
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#groups-body tr[data-group='server-team']\")"), "true")
        << Message();
    ASSERT_EQ(browser_->WaitFor(Pick("member-user", kCarol)), "true");
    ASSERT_EQ(browser_->Evaluate(Pick("member-group", kTeam)), "true");
    browser_->Evaluate("document.getElementById('add-member').requestSubmit()");
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#groups-body tr[data-group='server-team'] "
                                "li[data-member='carol']\")"),
              "true")
        << Message();
    browser_->Submit("add-server-filter", {{"Address", "127.0.0.1"}, {"Access", "0"}});
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#server-filters-body tr[data-filter='127.0.0.1']\")"),
              "true")
        << Message();
    Keep("11-server-wide-access");

    // The target's own rule, a linked CHAP user from a filtered address,
    // with nothing linked: carol is refused.
    const std::string carol = std::string(kCarol) + "%" + kCarolSecret + "@";
    const std::string targetPage = "/target.shtml?server=" + sid_ + "&id=" + TargetId(kSeededName);
    Open(targetPage);
    SaveAccessRule(*browser_, "3", false);
    ASSERT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('login rule is saved')"),
              "true")
        << Message();
    EXPECT_NE(Inquiry(kSeededName, carol), 0);

    // The server's users and filters chosen: carol logs in at once; a login
    // without CHAP is still refused, as the note says.
    SaveAccessRule(*browser_, "3", true);
    ASSERT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('login rule is saved')"),
              "true")
        << Message();
    EXPECT_EQ(browser_->WaitFor("document.getElementById('access-note').textContent"
                                ".includes(\"CHAP user that the server's users give access\")"),
              "true")
        << browser_->Text("document.getElementById('access-note').textContent");
    Keep("12-target-uses-server-access");
    EXPECT_EQ(Inquiry(kSeededName, carol), 0);
    EXPECT_NE(Inquiry(kSeededName, ""), 0);

    // The group's server-wide access refused: carol is refused at her next login.
    Open("/server.shtml?server=" + sid_);
    ASSERT_EQ(browser_->WaitFor("!!document.querySelector(\"#groups-body tr[data-group='server-team'] select\")"),
              "true");
    browser_->Evaluate("{ const s = document.querySelector(\"#groups-body tr[data-group='server-team'] select\");"
                       " s.value = '3'; s.dispatchEvent(new Event('change')); }");
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('refused server-wide')"),
              "true")
        << Message();
    EXPECT_NE(Inquiry(kSeededName, carol), 0);
}

TEST_F(StorageAdminTest, TheSuperTargetPageListsAConnectedInitiatorAndDisconnectsIt)
{
    const char* member = "iqn.2026-01.test.console:member";
    const char* superName = "iqn.2026-01.test.console:set";
    AddTarget(member, 16 * kMiB);
    Json::Value body;
    body["TargetName"] = superName;
    body["ConfigurationType"] = 0;
    body["MultipleInititor"] = 1;
    body["DeviceCount"] = 1;
    body["LunCount"] = 1;
    body["InheritAuthorization"] = 1;
    body["InheritTargetPortal"] = 1;
    body["Params"]["MultiLun"]["VolumeNames"][0]["VolumeName"] = member;
    web_test::Answer added = Call(*console_, "POST", Server() + "/targetexs", CompactJson(body));
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    const std::string id = added.body["ID"].asString();

    // Reached from the list by its name; the RAID level shows only for a
    // RAID set.
    Open("/supertargets.shtml?server=" + sid_);
    EXPECT_EQ(browser_->Evaluate("document.getElementById('raid-level-label').offsetParent === null"), "true");
    browser_->Evaluate("{ const k = document.getElementById('kind'); k.value = '1'; k.dispatchEvent(new Event('change')); }");
    EXPECT_EQ(browser_->Evaluate("document.getElementById('raid-level-label').offsetParent !== null"), "true");
    const std::string link = "document.querySelector(\"#supertargets-body tr[data-supertarget='" +
                             std::string(superName) + "'] a\")";
    ASSERT_EQ(browser_->WaitFor("!!" + link), "true");
    EXPECT_EQ(browser_->Text(link + ".getAttribute('href')"),
              "/target.shtml?server=" + sid_ + "&kind=super&id=" + id);

    web_test::Spawned perf = Initiator(superName, "iqn.2026-01.test.console:set-host");
    Open("/target.shtml?server=" + sid_ + "&kind=super&id=" + id);
    EXPECT_EQ(browser_->Text("document.getElementById('target-title').textContent"),
              std::string("Super target ") + superName);
    EXPECT_EQ(browser_->Text("document.querySelector(\"#members-body tr[data-member='" + std::string(member) +
                             "']\").cells[3].textContent"),
              "serving");
    const std::string row = "document.querySelector(\"#initiators-body tr[data-initiator='iqn.2026-01.test.console:set-host']\")";
    ASSERT_EQ(browser_->WaitFor("!!" + row), "true");
    browser_->Submit("add-filter", {{"Address", "127.0.0.1"}, {"Access", "0"}});
    EXPECT_EQ(browser_->WaitFor("!!document.querySelector(\"#filters-body tr[data-filter='127.0.0.1']\")"), "true")
        << Message();
    // The page's readings go on: the chart has time to draw a line.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Keep("9-supertarget-initiator");

    browser_->Evaluate("window.confirmTexts = []; " + row + ".querySelector('button').click()");
    EXPECT_NE(LastConfirm().find("set-host"), std::string::npos);
    EXPECT_EQ(browser_->WaitFor("document.getElementById('message').textContent.includes('disconnected')"), "true")
        << Message();
    EXPECT_EQ(browser_->Evaluate("document.getElementById('message').classList.contains('ok')"), "true") << Message();
    web_test::Stop(perf.pid);

    // Disabled, it shows the size its members give, not 0 B.
    ASSERT_EQ(Call(*console_, "PUT", Server() + "/targetexs/" + id + "/disable", "{}").body["ReturnCode"].asInt(), 0);
    Open("/target.shtml?server=" + sid_ + "&kind=super&id=" + id);
    std::string summary = browser_->Text("document.getElementById('target-summary').textContent");
    EXPECT_NE(summary.find("16.0 MiB (from its members), disabled"), std::string::npos) << summary;
    Keep("10-supertarget-disabled");
}

}  // namespace
