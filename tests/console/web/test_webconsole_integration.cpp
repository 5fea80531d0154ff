// The webconsole program as a browser and command-line clients meet it: it
// is started in a folder of its own on a free loopback port; curl and
// openssl speak HTTPS and Basic authentication to it, and headless chromium
// (driven over its debugging pipe) loads the pages and runs their scripts.
// The real program serves an empty registry; the front end over the fake
// native layer serves an in-memory tree, so the pages' forms can add and
// change storage servers and targets.
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

using web_test::ReadFile;
using web_test::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = std::string(TEST_BINARY_DIR) + "/bin/";

bool Exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

int FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment with some variables replaced.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : overrides)
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        if (!replaced)
            result.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(name + "=" + value);
    return result;
}

struct Spawned {
    pid_t pid = -1;
};

// Starts argv with its output in outputFile and, when given, extra
// descriptors placed at 3 and 4.
Spawned Spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& outputFile,
              int fd3 = -1, int fd4 = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (fd4 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd4, 4);
    std::vector<std::string> envCopy = env;
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(envCopy);
    Spawned spawned;
    if (posix_spawn(&spawned.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

// Waits for the process with a bound; -1 when it did not end in time.
int WaitFor(pid_t pid, std::chrono::seconds bound)
{
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (WaitFor(pid, std::chrono::seconds(5)) < 0) {
        ::kill(pid, SIGKILL);
        WaitFor(pid, std::chrono::seconds(5));
    }
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a command-line tool, bounded by timeout(1); output and errors together.
CommandResult RunTool(const std::vector<std::string>& command, const std::string& folder)
{
    std::string outputFile = folder + "/command.out";
    ::unlink(outputFile.c_str());
    std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
    argv.insert(argv.end(), command.begin(), command.end());
    Spawned spawned = Spawn(argv, Environment({}), outputFile);
    CommandResult result;
    if (spawned.pid > 0)
        result.status = WaitFor(spawned.pid, std::chrono::seconds(90));
    result.output = ReadFile(outputFile);
    return result;
}

// One webconsole process in a folder of its own: the program hard-linked
// there (its configuration and state sit beside it), the pages linked in.
class ConsoleProcess {
public:
    ConsoleProcess(const std::string& program, bool https) : https_(https)
    {
        exe_ = dir_.file(program);
        if (::link((kBin + program).c_str(), exe_.c_str()) != 0)
            std::filesystem::copy_file(kBin + program, exe_);
        ::symlink((std::string(TEST_SOURCE_DIR) + "/html").c_str(), dir_.file("html").c_str());
        port_ = FreeLoopbackPort();
        WriteFile(dir_.file("depotline.conf"), std::string("[Config]\nHttps = ") + (https ? "true" : "false") +
                                                   "\nPort = " + std::to_string(port_) + "\nBindAddr = 127.0.0.1\n");
        env_ = Environment({{"XDG_CONFIG_HOME", dir_.file("config")}, {"HOME", dir_.path()},
                            {"QUARVELL_REMOTE_USER", ""}, {"QUARVELL_REMOTE_PASSWORD", ""}});
        process_ = Spawn({exe_}, env_, dir_.file("console.out"));
        auto until = Clock::now() + std::chrono::seconds(60);
        while (process_.pid > 0 && Clock::now() < until && !Accepts(port_) &&
               ::waitpid(process_.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready_ = Accepts(port_);
    }
    ~ConsoleProcess() { Stop(process_.pid); }

    bool Ready() const { return ready_; }
    pid_t Pid() const { return process_.pid; }
    std::string Url(const std::string& path) const
    {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string State(const std::string& name) const { return dir_.file("config/Morvanto/Depotline/" + name); }
    std::string Output() const { return ReadFile(dir_.file("console.out")); }
    const std::string& Folder() const { return dir_.path(); }

private:
    test_support::TempDir dir_{"webconsole"};
    bool https_;
    std::string exe_;
    int port_ = 0;
    std::vector<std::string> env_;
    Spawned process_;
    bool ready_ = false;
};

// curl with the console's own certificate as the trusted authority.
CommandResult Curl(const ConsoleProcess& console, std::vector<std::string> arguments, const std::string& path)
{
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                        console.State("certchain.pem"), "-i"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(console.Url(path));
    return RunTool(command, console.Folder());
}

// Headless chromium driven over --remote-debugging-pipe: JSON commands on
// its descriptor 3, answers and events from its descriptor 4, each message
// ending in a zero byte.
class Browser {
public:
    explicit Browser(const std::string& folder)
    {
        int toBrowser[2];
        int fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            return;
        // Above 4, so that placing them at 3 and 4 never meets one of them.
        int readEnd = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        int writeEnd = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        out_ = toBrowser[1];
        in_ = fromBrowser[0];
        std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--remote-debugging-pipe", "--ignore-certificate-errors",
                                         "--no-first-run", "--user-data-dir=" + folder + "/chromium", "about:blank"};
        process_ = Spawn(argv, Environment({{"HOME", folder}}), folder + "/chromium.out", readEnd, writeEnd);
        ::close(readEnd);
        ::close(writeEnd);
    }
    ~Browser()
    {
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
        Stop(process_.pid);
    }

    // Opens a page target and makes every request of it carry the login.
    bool Open(const std::string& user, const std::string& password)
    {
        Json::Value created = Command("Target.createTarget", Params("url", "about:blank"), false);
        Json::Value attach;
        attach["targetId"] = created["result"]["targetId"];
        attach["flatten"] = true;
        session_ = Command("Target.attachToTarget", attach, false)["result"]["sessionId"].asString();
        if (session_.empty())
            return false;
        Command("Network.enable", Json::Value(Json::objectValue));
        Json::Value headers;
        headers["headers"]["Authorization"] = web_test::BasicHeader(user, password);
        Command("Network.setExtraHTTPHeaders", headers);
        Command("Page.enable", Json::Value(Json::objectValue));
        return true;
    }

    // Navigates and waits until the page's scripts report their state.
    std::string Load(const std::string& url)
    {
        Command("Page.navigate", Params("url", url));
        return WaitFor("document.readyState === 'complete' && document.body && document.body.dataset.state",
                       "\"\"");
    }

    // The value of a script expression (promises awaited), as JSON text.
    std::string Evaluate(const std::string& expression)
    {
        Json::Value params;
        params["expression"] = expression;
        params["returnByValue"] = true;
        params["awaitPromise"] = true;
        Json::Value answer = Command("Runtime.evaluate", params);
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return Json::writeString(writer, answer["result"]["result"]["value"]);
    }

    // Evaluates until the value is truthy (and not notWanted); bounded.
    std::string WaitFor(const std::string& expression, const std::string& notWanted = "")
    {
        auto until = Clock::now() + std::chrono::seconds(20);
        std::string value;
        while (Clock::now() < until) {
            value = Evaluate("(" + expression + ") || ''");
            if (!value.empty() && value != "\"\"" && value != "false" && value != "null" && value != notWanted)
                return value;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return value;
    }

private:
    static Json::Value Params(const char* name, const std::string& value)
    {
        Json::Value params;
        params[name] = value;
        return params;
    }

    Json::Value Command(const std::string& method, const Json::Value& params, bool inSession = true)
    {
        Json::Value message;
        message["id"] = ++lastId_;
        message["method"] = method;
        message["params"] = params;
        if (inSession)
            message["sessionId"] = session_;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        std::string text = Json::writeString(writer, message);
        text.push_back('\0');
        if (out_ < 0 || ::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return Json::Value();
        return ReadAnswer(lastId_);
    }

    Json::Value ReadAnswer(int id)
    {
        auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until) {
            size_t end = pending_.find('\0');
            if (end == std::string::npos) {
                pollfd ready{in_, POLLIN, 0};
                if (::poll(&ready, 1, 500) <= 0)
                    continue;
                char buffer[65536];
                ssize_t n = ::read(in_, buffer, sizeof buffer);
                if (n <= 0)
                    return Json::Value();
                pending_.append(buffer, n);
                continue;
            }
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            Json::Value message;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (reader->parse(text.data(), text.data() + text.size(), &message, &errors) &&
                message.get("id", -1).asInt() == id)
                return message;
        }
        return Json::Value();
    }

    Spawned process_;
    int out_ = -1;
    int in_ = -1;
    int lastId_ = 0;
    std::string session_;
    std::string pending_;
};

bool HaveTools()
{
    return Exists("/usr/bin/curl") && Exists("/usr/bin/openssl") && Exists("/usr/bin/chromium") &&
           Exists("/usr/bin/timeout");
}

}  // namespace

class WebConsoleTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "curl, openssl or chromium missing";
        if (!Exists(kBin + GetParam()))
            GTEST_SKIP() << GetParam() << " is not built";
    }
};

TEST_P(WebConsoleTest, HttpsAndBasicAuthenticationWithCurlAndOpenssl)
{
    ConsoleProcess console(GetParam(), true);
    ASSERT_TRUE(console.Ready()) << console.Output();

    CommandResult refused = Curl(console, {}, "/");
    EXPECT_NE(refused.output.find("HTTP/1.1 401"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("WWW-Authenticate: Basic realm=\"Depotline\""), std::string::npos);
    EXPECT_NE(Curl(console, {"-u", "root:wrong"}, "/").output.find("HTTP/1.1 401"), std::string::npos);

    // The page comes with its includes expanded, over a certificate curl verified.
    CommandResult page = Curl(console, {"-u", "root:quillfen"}, "/");
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(page.output.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.output.find("Depotline console"), std::string::npos);
    EXPECT_EQ(page.output.find("<!--#include"), std::string::npos);

    EXPECT_NE(Curl(console, {"-u", "root:quillfen", "-X", "POST", "-d", "{}"}, "/api/self/config")
                  .output.find("HTTP/1.1 405"),
              std::string::npos);
    CommandResult servers = Curl(console, {"-u", "root:quillfen", "-H", "request-id: abc"}, "/api/storageservers");
    EXPECT_NE(servers.output.find("application/json; charset=utf-8"), std::string::npos) << servers.output;
    EXPECT_NE(servers.output.find("request-id: abc"), std::string::npos);
    EXPECT_NE(servers.output.find("\"ResultCount\""), std::string::npos);

    // openssl: the key belongs to the certificate, which verifies as its own
    // authority, and the TLS handshake verifies against it.
    std::string cert = console.State("certchain.pem");
    std::string key = console.State("server.key");
    CommandResult certModulus = RunTool({"/usr/bin/openssl", "x509", "-noout", "-modulus", "-in", cert}, console.Folder());
    CommandResult keyModulus = RunTool({"/usr/bin/openssl", "rsa", "-noout", "-modulus", "-in", key}, console.Folder());
    EXPECT_EQ(certModulus.status, 0);
    EXPECT_EQ(certModulus.output, keyModulus.output);
    EXPECT_NE(RunTool({"/usr/bin/openssl", "verify", "-CAfile", cert, cert}, console.Folder()).output.find(": OK"),
              std::string::npos);
    CommandResult handshake = RunTool({"/usr/bin/openssl", "s_client", "-connect", console.HostPort(), "-CAfile", cert,
                                   "-verify_return_error", "-brief"},
                                  console.Folder());
    EXPECT_NE(handshake.output.find("Verification: OK"), std::string::npos) << handshake.output;

    // A login change applies from the next request on.
    CommandResult change = Curl(console,
                                {"-u", "root:quillfen", "-X", "PUT", "-d",
                                 "{\"RemoteControl\":{\"Password\":\"quillfen\",\"NewPassword\":\"n3w-pass\"}}"},
                                "/api/self/serverconfig");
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
    ASSERT_TRUE(browser.Open("root", "quillfen"));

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

INSTANTIATE_TEST_SUITE_P(Programs, WebConsoleTest, testing::Values("webconsole", "webconsole_fakenative"));

// The pages' forms over the fake native layer's tree: a server and targets
// added, a target disabled and one deleted, the dashboard showing the result,
// the listening settings and the login changed.
TEST(WebConsolePagesTest, FormsManageServersTargetsAndSettings)
{
    if (!HaveTools() || !Exists(kBin + "webconsole_fakenative"))
        GTEST_SKIP() << "tools or webconsole_fakenative missing";
    ConsoleProcess console("webconsole_fakenative", false);
    ASSERT_TRUE(console.Ready()) << console.Output();
    Browser browser(console.Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));

    ASSERT_EQ(browser.Load(console.Url("/servers.shtml")), "\"loaded\"");
    browser.Evaluate("(() => { const f = document.getElementById('add-server');"
                     "f.elements.ServerName.value = 'alpha'; f.elements.Password.value = 'pw';"
                     "f.requestSubmit(); })()");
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
        EXPECT_NE(browser.WaitFor(std::string("[...document.querySelectorAll('#targets-body tr')]"
                                              ".some(r => r.textContent.includes('") +
                                  name + "'))"),
                  "");
    }
    EXPECT_EQ(browser.Evaluate("document.querySelector('#targets-body tr[data-target=\"1\"] td:nth-child(5)').textContent"),
              "\"64.0 MiB\"");
    browser.Evaluate("window.confirm = () => true;"
                     "document.querySelector('#targets-body tr[data-target=\"1\"] button').click()");
    EXPECT_EQ(browser.WaitFor("document.querySelector('#targets-body tr[data-target=\"1\"] td:nth-child(3)')"
                              "?.textContent === 'disabled'"),
              "true");
    browser.Evaluate("document.querySelector('#targets-body tr[data-target=\"2\"] button.danger').click()");
    EXPECT_EQ(browser.WaitFor("document.querySelectorAll('#targets-body tr[data-target]').length === 1"), "true");

    ASSERT_EQ(browser.Load(console.Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('overview-servers').textContent"), "\"1 / 1\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('overview-targets').textContent"), "\"0 / 1\"");
    EXPECT_EQ(browser.Evaluate("document.querySelector('#servers-body td').textContent"), "\"alpha\"");
    std::string targets = browser.Evaluate("document.getElementById('server-targets').textContent");
    EXPECT_NE(targets.find("Targets on alpha"), std::string::npos) << targets;
    EXPECT_NE(targets.find("disk-a"), std::string::npos);
    EXPECT_NE(targets.find("disabled"), std::string::npos);
    EXPECT_EQ(targets.find("disk-b"), std::string::npos);

    ASSERT_EQ(browser.Load(console.Url("/settings.shtml")), "\"loaded\"");
    browser.Evaluate("(() => { const f = document.getElementById('listen-form');"
                     "f.elements.Port.value = '8443'; f.elements.Https.checked = true; f.requestSubmit(); })()");
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent").find("saved"), std::string::npos);
    EXPECT_NE(ReadFile(console.Folder() + "/depotline.conf").find("Port = 8443"), std::string::npos);
    browser.Evaluate("(() => { const f = document.getElementById('login-form');"
                     "f.elements.Password.value = 'quillfen'; f.elements.NewPassword.value = 'n3w';"
                     "f.elements.Repeat.value = 'n3w'; f.requestSubmit(); })()");
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent", "\"Listening settings saved; they apply at the next start.\""),
              "\"Login changed.\"");
    CommandResult check = RunTool({"/usr/bin/curl", "-sS", "-i", "-u", "root:n3w", console.Url("/api/self/config")},
                              console.Folder());
    EXPECT_NE(check.output.find("\"Port\":8443"), std::string::npos) << check.output;
}
