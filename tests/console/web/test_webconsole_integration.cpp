// The webconsole program as a browser and command-line clients meet it: it
// is started in a folder of its own on a free loopback port; curl and
// openssl speak HTTPS and Basic authentication to it, and headless chromium
// (driven over its debugging pipe) loads the pages and runs their scripts.
// The real program serves an empty registry; the front end over the fake
// native layer serves an in-memory tree, so the pages' forms can add and
// change storage servers and targets.
#include "browser_driver.h"

#include <gtest/gtest.h>

using web_test::Browser;
using web_test::CommandResult;
using web_test::ConsoleProcess;
using web_test::Curl;
using web_test::Exists;
using web_test::HaveTools;
using web_test::kBin;
using web_test::ReadFile;
using web_test::RunTool;

// Checks a running console from outside the process: a ConsoleProcess supplies the URL, folder and
// state files, and command-line tools or a Browser then act on them. The fixture's parameter is
// the program's file name under kBin, so its two cases run once for each of the two programs.
// Within a case the order matters: Ready() before the first request, Open() with the login before
// the first Load(), and Load() before scripts are evaluated on that page. The forms test stands
// apart from the fixture because it needs the in-memory tree, and its steps build on one another.
class WebConsoleTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so a missing tool
        // shows up as a failed case, not as a skipped one.
        if (!HaveTools())
            GTEST_FAIL() << "curl, openssl or chromium missing";
        if (!Exists(kBin + GetParam()))
            GTEST_FAIL() << GetParam() << " is not built";
    }
};

TEST_P(WebConsoleTest, HttpsAndBasicAuthenticationWithCurlAndOpenssl)
{
    ConsoleProcess console(GetParam(), true);
    // ASSERT leaves the test here, since each later step needs a server that answers; the
    // program's own output says why it did not start.
    ASSERT_TRUE(console.Ready()) << console.Output();

    CommandResult refused = Curl(console, {}, "/");
    EXPECT_NE(refused.output.find("HTTP/1.1 401"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("WWW-Authenticate: Basic realm=\"Depotline\""), std::string::npos);
    // The next request logs in from the same address, so the wrong tries up to here must stay
    // below the number after which the console answers 429.
    EXPECT_NE(Curl(console, {"-u", "root:wrong"}, "/").output.find("HTTP/1.1 401"), std::string::npos);

    // The page comes with its includes expanded, over a certificate curl verified.
    CommandResult page = Curl(console, {"-u", "root:quillfen"}, "/");
    // This is curl's exit status, which tells that the transfer worked; the HTTP status is looked
    // for separately in the printed response.
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(page.output.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.output.find("Depotline console"), std::string::npos);
    EXPECT_EQ(page.output.find("<!--#include"), std::string::npos);

    // Changes need the console header and a JSON body: then the method is
    // looked at.
    EXPECT_NE(Curl(console, {"-u", "root:quillfen", "-X", "POST", "-d", "{}"}, "/api/self/config")
                  .output.find("HTTP/1.1 403"),
              std::string::npos);
    // The same POST with both conditions met. By itself -d makes curl label the body
    // application/x-www-form-urlencoded, so the JSON type is given by hand. Getting 405 instead of
    // 403 shows that the request passed the guard and was refused for its method.
    EXPECT_NE(Curl(console, {"-u", "root:quillfen", "-X", "POST", "-H", "X-Depotline-Console: 1", "-H",
                             "Content-Type: application/json", "-d", "{}"},
                   "/api/self/config")
                  .output.find("HTTP/1.1 405"),
              std::string::npos);
    // A read gets by without the console header. The request-id sent here has to come back
    // unchanged in the answer.
    CommandResult servers = Curl(console, {"-u", "root:quillfen", "-H", "request-id: abc"}, "/api/storageservers");
    EXPECT_NE(servers.output.find("application/json; charset=utf-8"), std::string::npos) << servers.output;
    EXPECT_NE(servers.output.find("request-id: abc"), std::string::npos);
    EXPECT_NE(servers.output.find("\"ResultCount\""), std::string::npos);

    // openssl: the key belongs to the certificate, which verifies as its own
    // authority, and the TLS handshake verifies against it.
    std::string cert = console.State("certchain.pem");
    std::string key = console.State("server.key");
    // Both commands print the modulus in the same "Modulus=..." form, so the outputs can be
    // compared as text; an equal modulus means that the certificate and the key file belong to one
    // RSA pair.
    CommandResult certModulus = RunTool({"/usr/bin/openssl", "x509", "-noout", "-modulus", "-in", cert}, console.Folder());
    CommandResult keyModulus = RunTool({"/usr/bin/openssl", "rsa", "-noout", "-modulus", "-in", key}, console.Folder());
    // Without this check, two commands failing with the same output would pass the comparison
    // below.
    EXPECT_EQ(certModulus.status, 0);
    EXPECT_EQ(certModulus.output, keyModulus.output);
    EXPECT_NE(RunTool({"/usr/bin/openssl", "verify", "-CAfile", cert, cert}, console.Folder()).output.find(": OK"),
              std::string::npos);
    // By default s_client carries on after a verification error; -verify_return_error makes it
    // break off the handshake, and -brief prints the short summary that holds the "Verification"
    // line.
    CommandResult handshake = RunTool({"/usr/bin/openssl", "s_client", "-connect", console.HostPort(), "-CAfile", cert,
                                   "-verify_return_error", "-brief"},
                                  console.Folder());
    EXPECT_NE(handshake.output.find("Verification: OK"), std::string::npos) << handshake.output;

    // A login change applies from the next request on.
    CommandResult change = Curl(console,
                                {"-u", "root:quillfen", "-X", "PUT", "-H", "X-Depotline-Console: 1", "-H",
                                 "Content-Type: application/json", "-d",
                                 "{\"RemoteControl\":{\"Password\":\"quillfen\",\"NewPassword\":\"n3w-pass\"}}"},
                                "/api/self/serverconfig");
    // The body names no user, and the name stays: below, root with the old password gets 401 and
    // root with the new one is let in.
    EXPECT_NE(change.output.find("{\"ReturnCode\":0}"), std::string::npos) << change.output;
    EXPECT_NE(Curl(console, {"-u", "root:quillfen"}, "/api/self/config").output.find("HTTP/1.1 401"),
              std::string::npos);
    EXPECT_NE(Curl(console, {"-u", "root:n3w-pass"}, "/api/self/config").output.find("\"ReturnCode\":0"),
              std::string::npos);

    EXPECT_EQ(ReadFile(console.State("depotline.pid")), std::to_string(console.Pid()));
    EXPECT_NE(console.Output().find("WEB https server started on port"), std::string::npos);
}

TEST_P(WebConsoleTest, ChromiumRendersTheDashboardAndSettings)
{
    ConsoleProcess console(GetParam(), true);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    // The pages themselves sit behind Basic authentication, so the browser needs the login before
    // it loads the first one.
    ASSERT_TRUE(browser.Open("root", "quillfen"));

    // Results come back as JSON text: a string keeps its quotes, as in "\"loaded\"", while a
    // boolean is the bare word true.
    EXPECT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('overview-servers').textContent"), "\"0 / 0\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('servers-body').textContent"),
              "\"No storage servers are managed yet.\"");
    EXPECT_EQ(browser.Evaluate("document.querySelector('nav a.current').textContent"), "\"Dashboard\"");

    EXPECT_EQ(browser.Load(console.Url("/settings.shtml")), "\"loaded\"");
    std::string port = console.HostPort().substr(console.HostPort().find(':') + 1);
    EXPECT_EQ(browser.Evaluate("document.querySelector('#listen-form [name=Port]').value"), "\"" + port + "\"");
    EXPECT_EQ(browser.Evaluate("document.querySelector('#listen-form [name=Https]').checked"), "true");
    EXPECT_EQ(browser.Evaluate("document.querySelector('#listen-form [name=BindAddr]').value"), "\"127.0.0.1\"");
}

// The program name becomes the last part of the test name, where googletest accepts letters,
// digits and underscores; a program added here needs a name that fits.
INSTANTIATE_TEST_SUITE_P(Programs, WebConsoleTest, testing::Values("webconsole", "webconsole_fakenative"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The pages' forms over the fake native layer's tree: a server and targets
// added, a target disabled and one deleted, the dashboard showing the result,
// the listening settings and the login changed.
TEST(WebConsolePagesTest, FormsManageServersTargetsAndSettings)
{
    if (!HaveTools() || !Exists(kBin + "webconsole_fakenative"))
        GTEST_FAIL() << "tools or webconsole_fakenative missing";
    ConsoleProcess console("webconsole_fakenative", false);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));

    ASSERT_EQ(browser.Load(console.Url("/servers.shtml")), "\"loaded\"");
    // requestSubmit() validates the form and fires its submit event as a click would, which
    // submit() does not. The wrapping function keeps f local, so later scripts can declare it
    // again.
    browser.Evaluate("(() => { const f = document.getElementById('add-server');"
                     "f.elements.ServerName.value = 'alpha'; f.elements.Password.value = 'pw';"
                     "f.requestSubmit(); })()");
    // The row appears some time after the submit, hence the wait; ?. yields undefined instead of
    // throwing while there is no such row.
    EXPECT_EQ(browser.WaitFor("document.querySelector('#servers-body tr[data-server] td:nth-child(2)')?.textContent"),
              "\"alpha\"");
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent").find("alpha added with ID 1"),
              std::string::npos);

    ASSERT_EQ(browser.Load(console.Url("/targets.shtml")), "\"loaded\"");
    for (const char* name : {"disk-a", "disk-b"}) {
        browser.Evaluate(std::string("(() => { const f = document.getElementById('add-target');"
                                     "f.elements.TargetName.value = '") +
                         name + "'; f.elements.DevicePath.value = '/srv/" + name +
                         ".img'; f.elements.SizeMiB.value = '64'; f.requestSubmit(); })()");
        // Waiting for each row before adding the next target fixes the order of the IDs: disk-a
        // becomes 1 and disk-b 2, which the selectors below rely on.
        EXPECT_NE(browser.WaitFor(std::string("[...document.querySelectorAll('#targets-body tr')]"
                                              ".some(r => r.textContent.includes('") +
                                  name + "'))"),
                  "");
    }
    EXPECT_EQ(browser.Evaluate("document.querySelector('#targets-body tr[data-target=\"1\"] td:nth-child(5)').textContent"),
              "\"64.0 MiB\"");
    // A real confirm dialog would hold up the script. The replacement lasts until another page is
    // loaded, so it also covers the delete below. querySelector takes the first button of the row,
    // here the one that disables the target.
    browser.Evaluate("window.confirm = () => true;"
                     "document.querySelector('#targets-body tr[data-target=\"1\"] button').click()");
    // The comparison is made inside the page, so the wait is for the new state and the old cell
    // text does not satisfy it.
    EXPECT_EQ(browser.WaitFor("document.querySelector('#targets-body tr[data-target=\"1\"] td:nth-child(3)')"
                              "?.textContent === 'disabled'"),
              "true");
    browser.Evaluate("document.querySelector('#targets-body tr[data-target=\"2\"] button.danger').click()");
    EXPECT_EQ(browser.WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 1"), "true");

    ASSERT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('overview-servers').textContent"), "\"1 / 1\"");
    // One target is left and it is disabled, so it counts on the right of the slash but not on the
    // left.
    EXPECT_EQ(browser.Evaluate("document.getElementById('overview-targets').textContent"), "\"0 / 1\"");
    EXPECT_EQ(browser.Evaluate("document.querySelector('#servers-body td').textContent"), "\"alpha\"");
    std::string targets = browser.Evaluate("document.getElementById('server-targets').textContent");
    EXPECT_NE(targets.find("Targets on alpha"), std::string::npos) << targets;
    EXPECT_NE(targets.find("disk-a"), std::string::npos);
    EXPECT_NE(targets.find("disabled"), std::string::npos);
    // The dashboard was loaded afresh after the delete, so disk-b being absent shows that it went
    // from the tree and not just from the table on the other page.
    EXPECT_EQ(targets.find("disk-b"), std::string::npos);

    ASSERT_EQ(browser.Load(console.Url("/settings.shtml")), "\"loaded\"");
    browser.Evaluate("(() => { const f = document.getElementById('listen-form');"
                     "f.elements.Port.value = '8443'; f.elements.Https.checked = true; f.requestSubmit(); })()");
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent").find("saved"), std::string::npos);
    // The new port is written to the configuration file while the process goes on listening on its
    // old one.
    EXPECT_NE(ReadFile(console.Folder() + "/depotline.conf").find("Port = 8443"), std::string::npos);
    browser.Evaluate("(() => { const f = document.getElementById('login-form');"
                     "f.elements.Password.value = 'quillfen'; f.elements.NewPassword.value = 'n3w';"
                     "f.elements.Repeat.value = 'n3w'; f.requestSubmit(); })()");
    // The message of the previous save may still be on the page; passing it as the second
    // argument, in its quoted JSON form, lets the wait go past it to the new text.
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent", "\"Listening settings saved; they apply at the next start.\""),
              "\"Login changed.\"");
    // The request still goes to the address the program started with; the new password is accepted
    // there, and the answer reports the saved port 8443, not the one in use.
    CommandResult check = RunTool({"/usr/bin/curl", "-sS", "-i", "-u", "root:n3w", console.Url("/api/self/config")},
                              console.Folder());
    EXPECT_NE(check.output.find("\"Port\":8443"), std::string::npos) << check.output;
}
