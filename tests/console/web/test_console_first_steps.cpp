// The README's "First steps" as a new administrator follows them, word for
// word, on a fresh folder laid out as scripts/run lays it (programs,
// libraries, pages, store and console settings in run/, management allowed
// into run/ only): log in, add the local storage server, add an image
// target at the path the README gives (run/images/disk1.img), open it, and
// serve it to an initiator that writes and reads back through libiscsi.
// Screenshots go to test-artifacts/console-first-steps.
#include "console_api.h"
#include "scripts_run_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

namespace {

using web_test::Browser;
using web_test::ScriptsRunFolder;
using web_test::CommandResult;
using web_test::Exists;
using web_test::kBin;
using web_test::RunTool;

constexpr const char* kReadmeTarget = "iqn.2026-01.example:disk1";
constexpr const char* kReadmePath = "run/images/disk1.img";

class ConsoleFirstStepsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!web_test::HaveTools() || !Exists("/usr/bin/iscsi-ls") || !Exists("/usr/bin/qemu-io"))
            GTEST_FAIL() << "curl, openssl, chromium, iscsi-ls or qemu-io missing";
        for (const char* program : {"webconsole", "targetd", "targetd_seed"})
            if (!Exists(kBin + program)) GTEST_FAIL() << program << " is not built";
        std::filesystem::create_directories(artifacts_);
    }
    void Keep(Browser& browser, const std::string& step)
    {
        EXPECT_TRUE(browser.Screenshot(artifacts_ + "/" + step + ".png")) << step;
    }
    static std::string Message(Browser& browser)
    {
        return browser.Text("document.getElementById('message').textContent");
    }

    const std::string artifacts_ = kBin + "../test-artifacts/console-first-steps";
};

TEST_F(ConsoleFirstStepsTest, TheReadmeFirstStepsServeAnImageWrittenAndReadBackThroughLibiscsi)
{
    ScriptsRunFolder run;
    ASSERT_TRUE(run.Ready()) << run.Diagnostics();

    // 1. Open the console and log in as root / quillfen.
    Browser browser(run.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(run.Url("/")), "\"loaded\"") << run.Diagnostics();

    // 2. Storage servers: add 127.0.0.1, port, user root, password quillfen.
    ASSERT_EQ(browser.Load(run.Url("/servers.shtml")), "\"loaded\"");
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"},
                                  {"Port", std::to_string(run.ManagementPort())},
                                  {"UserName", "root"},
                                  {"Password", "quillfen"}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#servers-body tr[data-server]')"), "true")
        << Message(browser) << run.Diagnostics();
    Keep(browser, "1-servers");

    // 3. Targets: a name, Image file, the README's path, a size; Add.
    ASSERT_EQ(browser.Load(run.Url("/targets.shtml")), "\"loaded\"");
    const std::string hint = browser.WaitFor("document.getElementById('image-folders').textContent");
    EXPECT_NE(hint.find(run.Top("run")), std::string::npos) << hint;
    browser.Evaluate("window.confirm = () => { window.asked = true; return false; }");
    browser.Submit("add-target", {{"TargetName", kReadmeTarget}, {"MediaType", "65537"},
                                  {"DevicePath", kReadmePath}, {"SizeMiB", "64"}});
    const std::string added = browser.WaitFor("document.getElementById('message').textContent");
    EXPECT_NE(added.find(std::string(kReadmeTarget) + " added"), std::string::npos) << added << run.Diagnostics();
    EXPECT_EQ(browser.Evaluate("!!window.asked"), "false") << "a new file asks nothing";
    const std::string image = run.Top(kReadmePath);
    ASSERT_TRUE(Exists(image)) << image;
    EXPECT_EQ(std::filesystem::file_size(image), 64u * web_test::kMiB);
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 1"), "true");
    EXPECT_EQ(browser.Text("document.querySelector('#targets-body tr[data-target] td:nth-child(6)').textContent"),
              image);
    Keep(browser, "2-targets");

    // Click the name: the target's page, with who may log in and who has.
    browser.Evaluate("document.querySelector('#targets-body tr[data-target] a').click()");
    ASSERT_EQ(browser.WaitFor("location.pathname === '/target.shtml' && document.body.dataset.state"), "\"loaded\"");
    EXPECT_NE(browser.Text("document.body.textContent").find(kReadmeTarget), std::string::npos);
    Keep(browser, "3-target");

    // 4. Connect an initiator: the portal lists the target, data written
    // is read back.
    const CommandResult listed = RunTool({"/usr/bin/iscsi-ls", "-s", run.Portal()}, run.Folder());
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(std::string("Target:") + kReadmeTarget), std::string::npos) << listed.output;
    const std::string lun = run.Portal() + kReadmeTarget + "/0";
    const CommandResult written =
        RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 0x5a 1M 1M", lun}, run.Folder());
    ASSERT_EQ(written.status, 0) << written.output << run.Diagnostics();
    const CommandResult read =
        RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", "read -P 0x5a 1M 1M", lun}, run.Folder());
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("verification failed"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("read 1048576/1048576 bytes"), std::string::npos) << read.output;
}

}  // namespace
