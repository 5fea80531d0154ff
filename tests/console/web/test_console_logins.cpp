// The console's logins and TLS as a client elsewhere meets them: TLS 1.2
// offers only forward-secret AEAD suites (openssl s_client), the built-in
// password is refused from an address that is not this host's loopback (in
// a network namespace the test makes), and the end of a lock-out is not
// undone by the login a browser cached (headless Chromium with a fresh
// profile, answering its own login prompts).
#include "browser_driver.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace {

using web_test::Browser;
using web_test::CommandResult;
using web_test::ConsoleProcess;
using web_test::Exists;
using web_test::kBin;
using web_test::RunTool;

// A password the administrator set, which logins from anywhere may use.
constexpr const char* kOwnPassword = "Mossgate-41";

// Fails (never skips) when a tool the case runs is missing.
void RequireTools()
{
    ASSERT_TRUE(web_test::HaveTools()) << "curl, openssl, chromium or timeout is missing: scripts/install-deps --test";
    ASSERT_TRUE(Exists(kBin + "webconsole")) << "webconsole is not built";
}

// Each TLS 1.2 suite a client may ask for alone, and TLS 1.3: only ECDHE
// with AES-GCM or ChaCha20-Poly1305 is taken. The refused ones are offered
// at the client's lowest security level, so that the refusal is the
// console's own.
TEST(ConsoleTlsTest, Tls12OffersOnlyForwardSecretAeadSuites)
{
    ASSERT_NO_FATAL_FAILURE(RequireTools());
    ConsoleProcess console("webconsole", true);
    ASSERT_TRUE(console.Ready()) << console.Output();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool taken;
    };
    const Case cases[] = {
        {"static RSA, AES-CBC", {"-tls1_2", "-cipher", "AES256-SHA@SECLEVEL=0"}, false},
        {"static RSA, AES-GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256@SECLEVEL=0"}, false},
        {"ECDHE, AES-CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA@SECLEVEL=0"}, false},
        {"ECDHE, AES-CBC-SHA384", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384@SECLEVEL=0"}, false},
        {"DHE, AES-GCM", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"}, false},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {"ECDHE, AES-128-GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {"ECDHE, AES-256-GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
        {"ECDHE, ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        {"TLS 1.3", {"-tls1_3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {"/usr/bin/openssl", "s_client", "-connect", console.HostPort(), "-CAfile",
                                            console.State("certchain.pem"), "-verify_return_error", "-brief"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        CommandResult handshake = RunTool(command, console.Folder());
        const bool taken = handshake.status == 0 && handshake.output.find("Ciphersuite: ") != std::string::npos;
        EXPECT_EQ(taken, c.taken) << handshake.output;
    }
}

// curl from a given source address to the console, which listens on every
// address; the certificate still names 127.0.0.1.
CommandResult CurlFrom(const ConsoleProcess& console, const std::string& source, const std::string& login,
                       const std::string& path, std::vector<std::string> extra = {})
{
    const std::string port = console.HostPort().substr(console.HostPort().find(':') + 1);
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                        console.State("certchain.pem"), "-i", "--interface", source, "--connect-to",
                                        "127.0.0.1:" + port + ":" + source + ":" + port, "-u", login};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(console.Url(path));
    return RunTool(command, console.Folder());
}

// The test's own network namespace, whose loopback device also has a
// non-loopback address (192.0.2.2) to send from.
void EnterNamespaceWithASecondAddress()
{
    ASSERT_NO_FATAL_FAILURE(RequireTools());
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0)
        << "cannot make a network namespace (" << std::strerror(errno)
        << "): the test needs root or CAP_SYS_ADMIN to use a non-loopback source address";
    CommandResult up = RunTool({"ip", "link", "set", "lo", "up"}, "/tmp");
    ASSERT_EQ(up.status, 0) << "cannot bring up the namespace's loopback: " << up.output;
    CommandResult added = RunTool({"ip", "addr", "add", "192.0.2.2/32", "dev", "lo"}, "/tmp");
    ASSERT_EQ(added.status, 0) << "cannot add 192.0.2.2 in the namespace: " << added.output;
}

// In a network namespace of its own, the test gives the loopback device a
// second, non-loopback address (192.0.2.2) and the console listens on every
// address: root / quillfen is taken from 127.0.0.1 only, and refused from
// 192.0.2.2 in words (the API in JSON, a page as a page); a password the
// administrator set is taken from there, and the built-in one then is no
// login at all.
TEST(ConsoleBuiltInLoginTest, TakenOnlyFromThisHost)
{
    ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithASecondAddress());

    ConsoleProcess console("webconsole", true, "0.0.0.0");
    ASSERT_TRUE(console.Ready()) << console.Output();
    const std::string builtIn = "root:quillfen";

    CommandResult local = CurlFrom(console, "127.0.0.1", builtIn, "/api/self/config");
    EXPECT_NE(local.output.find("HTTP/1.1 200"), std::string::npos) << local.output;
    CommandResult remote = CurlFrom(console, "192.0.2.2", builtIn, "/api/self/config");
    EXPECT_NE(remote.output.find("HTTP/1.1 403"), std::string::npos) << remote.output;
    EXPECT_NE(remote.output.find("built-in password is taken only from this machine"), std::string::npos)
        << remote.output;
    EXPECT_NE(remote.output.find("not from 192.0.2.2"), std::string::npos) << remote.output;
    CommandResult page = CurlFrom(console, "192.0.2.2", builtIn, "/dashboard.shtml");
    EXPECT_NE(page.output.find("HTTP/1.1 403"), std::string::npos) << page.output;
    EXPECT_NE(page.output.find("<h1>Built-in password refused</h1>"), std::string::npos) << page.output;

    CommandResult changed = CurlFrom(console, "127.0.0.1", builtIn, "/api/self/serverconfig",
                                     {"-X", "PUT", "-H", "X-Depotline-Console: 1", "-H", "Content-Type: application/json",
                                      "--data-binary",
                                      std::string("{\"RemoteControl\":{\"Password\":\"quillfen\",\"NewPassword\":\"") +
                                          kOwnPassword + "\"}}"});
    EXPECT_NE(changed.output.find("\"ReturnCode\":0"), std::string::npos) << changed.output;
    CommandResult own = CurlFrom(console, "192.0.2.2", std::string("root:") + kOwnPassword, "/api/self/config");
    EXPECT_NE(own.output.find("HTTP/1.1 200"), std::string::npos) << own.output;
    CommandResult old = CurlFrom(console, "192.0.2.2", builtIn, "/api/self/config");
    EXPECT_NE(old.output.find("HTTP/1.1 401"), std::string::npos) << old.output;
}

// The page a browser on another address gets for the built-in password,
// as Chromium shows it: the words name the address and port on which the
// console takes that password on this machine, not markup the page drops.
TEST(ConsoleBuiltInLoginTest, TheRefusalPageShowsWhereToOpenTheConsole)
{
    ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithASecondAddress());

    ConsoleProcess console("webconsole", true, "0.0.0.0");
    ASSERT_TRUE(console.Ready()) << console.Output();
    const std::string port = console.HostPort().substr(console.HostPort().find(':') + 1);
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    EXPECT_EQ(browser.Load("https://192.0.2.2:" + port + "/dashboard.shtml"), "\"built-in-refused\"");
    const std::string shown = browser.Text("document.getElementById('refusal').textContent");
    EXPECT_NE(shown.find("not from 192.0.2.2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(https://127.0.0.1:" + port + "/)"), std::string::npos) << shown;
    EXPECT_EQ(browser.Text("String(document.getElementById('refusal').children.length)"), "0")
        << "the words are text, no element";
}

// Five wrong passwords typed at the browser's prompt, then one more while
// the console holds the address: the page says so. When the pause ends the
// page asks again, the browser first sends the login it kept (the one the
// console held, answered 429), and then the right password typed at its
// prompt: that one is let in at once, not held by a longer pause. Run with
// the browser in a zone far from UTC.
TEST(ConsoleLockOutTest, TheBrowsersCachedLoginDoesNotUndoTheEndOfALockOut)
{
    ASSERT_NO_FATAL_FAILURE(RequireTools());
    web_test::ScopedEnv zone("TZ", "America/St_Johns");
    ConsoleProcess console("webconsole", true);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.OpenAnsweringPrompts()) << "chromium's Fetch domain did not answer";
    browser.TypeAtPrompts({{"root", "wrong-0"}, {"root", "wrong-1"}, {"root", "wrong-2"}, {"root", "wrong-3"},
                           {"root", "wrong-4"}, {"root", "typed-while-held"}});
    EXPECT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"locked-out\"");
    browser.TypeAtPrompts({{"root", "quillfen"}});

    // The first pause is 10 s; the page asks again by itself then.
    std::string state;
    const auto until = web_test::Clock::now() + std::chrono::seconds(60);
    while (web_test::Clock::now() < until) {
        state = browser.Evaluate("document.body ? (document.body.dataset.state || '') : ''");
        if (state == "\"loaded\"") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string events;
    for (const std::string& event : browser.Events()) events += event + "\n";
    EXPECT_EQ(state, "\"loaded\"") << events;
    const auto& seen = browser.Events();
    const auto typed = std::find(seen.begin(), seen.end(), "prompt root:quillfen");
    ASSERT_NE(typed, seen.end()) << "the page never asked for the login again:\n" << events;
    const auto next = std::find_if(typed, seen.end(), [](const std::string& e) { return e.rfind("document ", 0) == 0; });
    ASSERT_NE(next, seen.end()) << events;
    EXPECT_EQ(*next, "document 200") << "the right password typed at the prompt was held:\n" << events;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "prompt dismissed"), 0) << events;
}

}  // namespace
