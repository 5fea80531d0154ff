// The console's pages against the real stack: targetd runs as a child in a
// folder of its own (its store seeded with one file-backed target, iSCSI and
// management on free loopback ports), the real webconsole manages it, and
// headless chromium works the pages as a user would. Every step the pages
// show is checked against the REST answer (curl) and, for targets, against
// what targetd really serves to an iSCSI initiator (libiscsi's tools).
#include "browser_driver.h"
#include "targetd_child.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

using web_test::Accepts;
using web_test::Browser;
using web_test::CommandResult;
using web_test::ConsoleProcess;
using web_test::Curl;
using web_test::Exists;
using web_test::FreeLoopbackPort;
using web_test::HaveTools;
using web_test::kBin;
using web_test::ParseJson;
using web_test::ReadFile;
using web_test::RunTool;
using web_test::TargetdChild;
using web_test::kMiB;
using web_test::kSeededName;
using web_test::kAddedName;

// The decoded body of an API answer read with curl (null when not JSON).
Json::Value Api(const ConsoleProcess& console, const std::string& path)
{
    CommandResult answer = Curl(console, {"-u", "root:quillfen"}, path);
    size_t body = answer.output.find("\r\n\r\n");
    Json::Value value;
    if (body == std::string::npos || !ParseJson(answer.output.substr(body + 4), value))
        return Json::Value();
    return value;
}

// The element of a list answer whose key has the given text (null if none).
Json::Value Member(const Json::Value& answer, const char* listKey, const char* key, const std::string& text)
{
    for (const Json::Value& item : answer[listKey])
        if (item[key].asString() == text)
            return item;
    return Json::Value();
}

// The texts of one table row's cells, as the page shows them.
std::vector<std::string> Cells(Browser& browser, const std::string& rowSelector)
{
    Json::Value cells;
    ParseJson(browser.Evaluate("[...(document.querySelector(" + web_test::CompactJson(Json::Value(rowSelector)) +
                               ")?.cells || [])].map(c => c.textContent)"),
              cells);
    std::vector<std::string> texts;
    for (const Json::Value& cell : cells)
        texts.push_back(cell.asString());
    return texts;
}

std::string Message(Browser& browser)
{
    return browser.Text("document.getElementById('message').textContent");
}

class ConsoleWithTargetdTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools() || !Exists("/usr/bin/iscsi-ls") || !Exists("/usr/bin/iscsi-readcapacity16"))
            GTEST_FAIL() << "curl, openssl, chromium or the libiscsi tools missing";
        for (const char* program : {"webconsole", "targetd", "targetd_seed"})
            if (!Exists(kBin + program))
                GTEST_FAIL() << program << " is not built";
    }
};

// One managed life, page by page: the storage server added (after a refused
// login), the dashboard showing it with its target, a second file-backed
// target added (after a taken name), disabled, enabled and deleted on the
// targets page, targetd lost, and the server removed.
TEST_F(ConsoleWithTargetdTest, PagesManageARealStorageServerAndItsTargets)
{
    TargetdChild targetd;
    ASSERT_TRUE(targetd.Ready()) << targetd.Diagnostics();
    ASSERT_TRUE(targetd.Announces(kSeededName)) << targetd.Diagnostics();
    ConsoleProcess console("webconsole", true);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    const std::string managementPort = std::to_string(targetd.ManagementPort());

    // Servers page: a wrong password is refused in words and adds nothing;
    // the right login adds the server, shown as the REST list has it.
    ASSERT_EQ(browser.Load(console.Url("/servers.shtml")), "\"loaded\"");
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", managementPort}, {"Password", "wrong"}});
    std::string refused = browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                          " && document.getElementById('message').textContent");
    EXPECT_NE(refused.find("user name or password is wrong"), std::string::npos) << refused;
    EXPECT_EQ(Api(console, "/api/storageservers")["ResultCount"].asInt(), 0);

    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", managementPort}, {"Password", "quillfen"}});
    ASSERT_NE(browser.WaitFor("document.querySelector('#servers-body tr[data-server]')"), "null");
    Json::Value servers = Api(console, "/api/storageservers");
    ASSERT_EQ(servers["ResultCount"].asInt(), 1) << servers;
    const Json::Value server = servers["Servers"][0];
    const std::string sid = server["id"].asString();
    EXPECT_NE(Message(browser).find("127.0.0.1 added with ID " + sid), std::string::npos) << Message(browser);
    EXPECT_EQ(server["Status"].asInt(), 1);
    EXPECT_EQ(server["Port"].asInt(), targetd.ManagementPort());
    EXPECT_EQ(server["Targets"].asInt(), 1);
    // The name it was added by, with the name its host reports beneath.
    ASSERT_FALSE(server["HostName"].asString().empty()) << server;
    EXPECT_EQ(Cells(browser, "#servers-body tr[data-server='" + sid + "']"),
              (std::vector<std::string>{sid, "127.0.0.1reports " + server["HostName"].asString(),
                                        server["ServerIP"].asString(), managementPort, "root", "connected", "1",
                                        "ChangeRemove"}));

    // Dashboard: the server connected, with the seeded target.
    ASSERT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('overview-servers').textContent"), "1 / 1");
    EXPECT_EQ(browser.Text("document.getElementById('overview-targets').textContent"), "1 / 1");
    EXPECT_EQ(browser.Text("document.getElementById('overview-provisioned').textContent"), "64.0 MiB");
    EXPECT_EQ(Cells(browser, "#servers-body tr[data-server='" + sid + "']"),
              (std::vector<std::string>{"127.0.0.1", server["ServerIP"].asString() + ":" + managementPort, "connected",
                                        "1 / 1", "64.0 MiB", "0 / 0"}));
    Json::Value seeded = Member(Api(console, "/api/storageservers/" + sid + "/targets"), "Targets", "TargetName",
                                kSeededName);
    ASSERT_FALSE(seeded.isNull());
    const std::string seededId = seeded["id"].asString();
    EXPECT_EQ(Cells(browser, "#server-targets tr[data-target='" + seededId + "']"),
              (std::vector<std::string>{kSeededName, "enabled", "Image file", "64.0 MiB", targetd.SeededImage()}));

    // Targets page: the seeded target as REST lists it, then a new image.
    ASSERT_EQ(browser.Load(console.Url("/targets.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('server-select').value"), sid);
    EXPECT_EQ(Cells(browser, "#targets-body tr[data-target='" + seededId + "']"),
              (std::vector<std::string>{seededId, kSeededName, "enabled", "Image file", "64.0 MiB",
                                        targetd.SeededImage(), "DisableDelete"}));
    // A name that is taken is refused in words; nothing is added.
    browser.Submit("add-target", {{"TargetName", kSeededName}, {"DevicePath", targetd.File("taken.img")},
                                  {"SizeMiB", "1"}});
    std::string taken = browser.WaitFor("document.getElementById('message').textContent");
    EXPECT_NE(taken.find("a target of that name exists already"), std::string::npos) << taken;
    EXPECT_EQ(Api(console, "/api/storageservers/" + sid + "/targets")["ResultCount"].asInt(), 1);

    const std::string image = targetd.File("disk1.img");
    browser.Submit("add-target", {{"TargetName", kAddedName}, {"DevicePath", image}, {"SizeMiB", "32"}});
    std::string added = browser.WaitFor("document.getElementById('message').textContent", taken);
    Json::Value target =
        Member(Api(console, "/api/storageservers/" + sid + "/targets"), "Targets", "TargetName", kAddedName);
    ASSERT_FALSE(target.isNull()) << added;
    const std::string tid = target["id"].asString();
    const std::string row = "#targets-body tr[data-target='" + tid + "']";
    EXPECT_NE(added.find(std::string(kAddedName) + " added with ID " + tid), std::string::npos) << added;
    EXPECT_EQ(target["DevicePath"].asString(), image);
    EXPECT_EQ(target["DeviceSize"].asInt64(), 32 * kMiB);
    EXPECT_EQ(target["Enabled"].asInt(), 1);
    ASSERT_NE(browser.WaitFor("document.querySelector(\"" + row + "\")"), "null");
    EXPECT_EQ(Cells(browser, row), (std::vector<std::string>{tid, kAddedName, "enabled", "Image file", "32.0 MiB",
                                                              image, "DisableDelete"}));
    ASSERT_TRUE(Exists(image));
    EXPECT_EQ(std::filesystem::file_size(image), static_cast<uintmax_t>(32 * kMiB));
    EXPECT_TRUE(targetd.Announces(kAddedName));
    EXPECT_EQ(targetd.Capacity(kAddedName), 32 * kMiB);

    // Disabled (after its question): the page, REST and targetd agree that
    // it is off.
    browser.Evaluate("window.confirm = () => true; document.querySelector(\"" + row + " button.secondary\").click()");
    EXPECT_EQ(browser.WaitFor("document.querySelector(\"" + row + " td:nth-child(3)\")?.textContent === 'disabled'"),
              "true");
    EXPECT_EQ(Api(console, "/api/storageservers/" + sid + "/targets/" + tid)["Enabled"].asInt(), 0);
    EXPECT_FALSE(targetd.Announces(kAddedName));
    EXPECT_EQ(targetd.Capacity(kAddedName), -1);
    EXPECT_TRUE(targetd.Announces(kSeededName));

    // Enabled again.
    browser.Evaluate("document.querySelector(\"" + row + " button.secondary\").click()");
    EXPECT_EQ(browser.WaitFor("document.querySelector(\"" + row + " td:nth-child(3)\")?.textContent === 'enabled'"),
              "true");
    EXPECT_EQ(Api(console, "/api/storageservers/" + sid + "/targets/" + tid)["Enabled"].asInt(), 1);
    EXPECT_TRUE(targetd.Announces(kAddedName));
    EXPECT_EQ(targetd.Capacity(kAddedName), 32 * kMiB);

    // Deleted: gone from the page, from REST and from what targetd serves.
    browser.Evaluate("window.confirm = () => true; document.querySelector(\"" + row + " button.danger\").click()");
    EXPECT_EQ(browser.WaitFor("!document.querySelector(\"" + row + "\") && document.querySelector("
                              "\"#targets-body tr[data-target='" + seededId + "']\") !== null"),
              "true");
    EXPECT_NE(Message(browser).find(std::string(kAddedName) + " deleted."), std::string::npos) << Message(browser);
    Json::Value left = Api(console, "/api/storageservers/" + sid + "/targets");
    EXPECT_EQ(left["ResultCount"].asInt(), 1) << left;
    EXPECT_TRUE(Member(left, "Targets", "TargetName", kAddedName).isNull());
    EXPECT_FALSE(targetd.Announces(kAddedName));
    EXPECT_EQ(targetd.Capacity(kAddedName), -1);
    EXPECT_EQ(targetd.Capacity(kSeededName), 64 * kMiB);

    // targetd gone: its lists answer an error in words, never an empty
    // list. The console notices the loss at its first failing command.
    targetd.Stop();
    const std::string dashboardStatus = "#servers-body tr[data-server='" + sid + "'] td:nth-child(3)";
    // The state names the cause.
    const std::string unreachable = "not connected: the storage server is unreachable (connection refused)";
    std::string status;
    for (int load = 0; load < 20 && status != unreachable; ++load) {
        ASSERT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
        status = browser.Text("document.querySelector(\"" + dashboardStatus + "\")?.textContent");
    }
    EXPECT_EQ(status, unreachable);
    EXPECT_EQ(browser.Text("document.getElementById('overview-servers').textContent"), "0 / 1");
    EXPECT_EQ(browser.Text("document.querySelector('#server-targets tbody').textContent"),
              "Not connected: the storage server is unreachable (connection refused).");
    EXPECT_EQ(Api(console, "/api/storageservers/" + sid)["Status"].asInt(), 0);
    ASSERT_EQ(browser.Load(console.Url("/targets.shtml")), "\"loaded\"");
    const std::string shown = browser.Text("document.getElementById('targets-body').textContent");
    EXPECT_EQ(shown.rfind("The targets cannot be shown: the storage server could not give the list", 0), 0u)
        << shown;
    const Json::Value list = Api(console, "/api/storageservers/" + sid + "/targets");
    EXPECT_LT(list["ReturnCode"].asInt(), 0) << list;
    EXPECT_FALSE(list.isMember("ResultCount")) << list;

    // Servers page: the server shown disconnected, then no longer managed.
    ASSERT_EQ(browser.Load(console.Url("/servers.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.querySelector(\"#servers-body tr[data-server='" + sid +
                           "'] td:nth-child(6)\").textContent"),
              unreachable);
    browser.Evaluate("window.confirm = () => true; document.querySelector(\"#servers-body tr[data-server='" + sid +
                     "'] button.danger\").click()");
    EXPECT_EQ(browser.WaitFor("document.querySelector('#servers-body td.empty')?.textContent"),
              "\"No storage servers are managed yet.\"");
    EXPECT_EQ(Api(console, "/api/storageservers")["ResultCount"].asInt(), 0);
}

}  // namespace
