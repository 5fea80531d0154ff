// What the console's end-to-end tests share: child processes started and
// stopped by process id, command-line tools run with a bound, a webconsole
// in a folder of its own on a free loopback port, curl against it, and
// headless chromium driven over --remote-debugging-pipe.
#pragma once

#include <openssl/evp.h>

#include "support/free_port.h"
#include "support/port_owner.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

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
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace web_test {

using Clock = std::chrono::steady_clock;

inline const std::string kBin = std::string(TEST_BINARY_DIR) + "/bin/";

inline bool Exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

inline int FreeLoopbackPort() { return test_support::FreePort(); }

inline bool Accepts(int port)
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

inline std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment with some variables replaced.
inline std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& overrides)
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

// Starts argv with its output in outputFile, in folder when one is given,
// and with extra descriptors placed at 3 and 4 when given.
inline Spawned Spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
                     const std::string& outputFile, int fd3 = -1, int fd4 = -1, const std::string& folder = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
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
inline int WaitFor(pid_t pid, std::chrono::seconds bound)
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

// Ends one child of ours by its id: politely first, then for sure.
inline void Stop(pid_t pid)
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
inline CommandResult RunTool(const std::vector<std::string>& command, const std::string& folder,
                             const std::vector<std::pair<std::string, std::string>>& env = {})
{
    std::string outputFile = folder + "/command.out";
    ::unlink(outputFile.c_str());
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", "60"};
    argv.insert(argv.end(), command.begin(), command.end());
    Spawned spawned = Spawn(argv, Environment(env), outputFile);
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
    // bindAddress: where it listens (its URLs stay on 127.0.0.1).
    ConsoleProcess(const std::string& program, bool https, const std::string& bindAddress = "127.0.0.1")
        : https_(https)
    {
        exe_ = dir_.file(program);
        if (::link((kBin + program).c_str(), exe_.c_str()) != 0)
            std::filesystem::copy_file(kBin + program, exe_);
        ::symlink((std::string(TEST_SOURCE_DIR) + "/html").c_str(), dir_.file("html").c_str());
        env_ = Environment({{"XDG_CONFIG_HOME", dir_.file("config")}, {"HOME", dir_.path()},
                            {"QUARVELL_REMOTE_USER", ""}, {"QUARVELL_REMOTE_PASSWORD", ""}});
        // Another port when another process took this one before the console bound it.
        for (int attempt = 0; attempt < test_support::kPortAttempts && !ready_; ++attempt) {
            Stop(process_.pid);
            process_.pid = -1;
            port_ = FreeLoopbackPort();
            WriteFile(dir_.file("depotline.conf"), std::string("[Config]\nHttps = ") + (https ? "true" : "false") +
                                                       "\nPort = " + std::to_string(port_) +
                                                       "\nBindAddr = " + bindAddress + "\n");
            process_ = Spawn({exe_}, env_, dir_.file("console.out"));
            const auto outcome = test_support::WaitUntilListening(&process_.pid, {static_cast<uint16_t>(port_)}, 60000);
            ready_ = outcome == test_support::ListenOutcome::Listening;
            if (outcome == test_support::ListenOutcome::TimedOut)
                break;
        }
    }
    ~ConsoleProcess() { Stop(process_.pid); }
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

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
inline CommandResult Curl(const ConsoleProcess& console, std::vector<std::string> arguments, const std::string& path)
{
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                        console.State("certchain.pem"), "-i"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(console.Url(path));
    return RunTool(command, console.Folder());
}

inline bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

inline std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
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
        // No crash reporter: its handler would outlive the browser.
        std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--remote-debugging-pipe", "--ignore-certificate-errors",
                                         "--disable-crash-reporter", "--disable-breakpad", "--no-first-run",
                                         "--user-data-dir=" + folder + "/chromium", "about:blank"};
        process_ = Spawn(argv, Environment({{"HOME", folder}}), folder + "/chromium.out", readEnd, writeEnd);
        ::close(readEnd);
        ::close(writeEnd);
    }
    // Asked to close first, chromium takes its helper processes down with it.
    ~Browser()
    {
        if (out_ >= 0 && process_.pid > 0) {
            std::string close = "{\"id\":0,\"method\":\"Browser.close\"}";
            close.push_back('\0');
            if (::write(out_, close.data(), close.size()) == static_cast<ssize_t>(close.size()) && Drained())
                process_.pid = -1;
        }
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
        Stop(process_.pid);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Opens a page target and makes every request of it carry the login.
    bool Open(const std::string& user, const std::string& password)
    {
        if (!Open())
            return false;
        Json::Value headers;
        headers["headers"]["Authorization"] = BasicHeader(user, password);
        Command("Network.setExtraHTTPHeaders", headers);
        Command("Page.enable", Json::Value(Json::objectValue));
        return true;
    }

    // Opens a page target that logs in as a user would: the browser's own
    // login prompt is answered with the credentials queued by TypeAtPrompts
    // (a prompt with none queued is dismissed), and the browser keeps and
    // re-sends them from its own cache. Every page load and its status is
    // noted in Events() as "document <status>", each prompt as "prompt <user>:<password>".
    bool OpenAnsweringPrompts()
    {
        if (!Open())
            return false;
        Json::Value fetch;
        fetch["handleAuthRequests"] = true;
        fetch["patterns"][0]["urlPattern"] = "*";
        return Command("Fetch.enable", fetch).isMember("result");
    }

    // The credentials to type at the next prompts, one prompt each.
    void TypeAtPrompts(const std::vector<std::pair<std::string, std::string>>& credentials)
    {
        for (const auto& typed : credentials)
            typed_.push_back(typed);
    }

    const std::vector<std::string>& Events() const { return events_; }

    // Navigates and waits until the page's scripts report their state.
    std::string Load(const std::string& url)
    {
        Command("Page.navigate", Params("url", url));
        return WaitFor("document.readyState === 'complete' && document.body && document.body.dataset.state",
                       "\"\"");
    }

    // Shows the pages in a window of this size, as a narrow screen would.
    void Viewport(int width, int height)
    {
        Json::Value metrics;
        metrics["width"] = width;
        metrics["height"] = height;
        metrics["deviceScaleFactor"] = 1;
        metrics["mobile"] = false;
        Command("Emulation.setDeviceMetricsOverride", metrics);
    }

    // The page as it is shown now, written as a PNG file; false when
    // chromium gave no picture.
    bool Screenshot(const std::string& file)
    {
        Json::Value params = Params("format", "png");
        params["captureBeyondViewport"] = true;
        Json::Value shot = Command("Page.captureScreenshot", params);
        const std::string data = shot["result"]["data"].asString();
        if (data.empty()) return false;
        std::string bytes(data.size(), '\0');
        const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                           reinterpret_cast<const unsigned char*>(data.data()),
                                           static_cast<int>(data.size()));
        if (length < 0) return false;
        // The decoder counts the padding as zero bytes.
        size_t size = static_cast<size_t>(length);
        for (size_t i = data.size(); i > 0 && data[i - 1] == '=' && size > 0; --i) --size;
        bytes.resize(size);
        std::ofstream(file, std::ios::binary) << bytes;
        return true;
    }

    // The value of a script expression (promises awaited), as JSON text.
    std::string Evaluate(const std::string& expression)
    {
        Json::Value params;
        params["expression"] = expression;
        params["returnByValue"] = true;
        params["awaitPromise"] = true;
        Json::Value answer = Command("Runtime.evaluate", params);
        return CompactJson(answer["result"]["result"]["value"]);
    }

    // The text value of a script expression ("" for anything else).
    std::string Text(const std::string& expression)
    {
        Json::Value value;
        if (!ParseJson(Evaluate(expression), value) || !value.isString())
            return "";
        return value.asString();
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

    // Fills the named fields of a form as a user would and submits it; the
    // values travel as JSON so that no quoting can break the script.
    void Submit(const std::string& formId, const std::map<std::string, std::string>& fields)
    {
        Json::Value values(Json::objectValue);
        for (const auto& [name, value] : fields)
            values[name] = value;
        Json::Value id = formId;
        Evaluate("(() => { const f = document.getElementById(" + CompactJson(id) + "); const v = " +
                 CompactJson(values) + "; for (const [n, x] of Object.entries(v)) f.elements[n].value = x;"
                 " f.requestSubmit(); })()");
    }

private:
    // Reads (and drops) what chromium still writes until it has ended; bounded.
    bool Drained()
    {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (::waitpid(process_.pid, nullptr, WNOHANG) == process_.pid)
                return true;
            pollfd ready{in_, POLLIN, 0};
            char buffer[65536];
            if (::poll(&ready, 1, 100) > 0 && ::read(in_, buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A page target attached in this session, with network events on.
    bool Open()
    {
        Json::Value created = Command("Target.createTarget", Params("url", "about:blank"), false);
        Json::Value attach;
        attach["targetId"] = created["result"]["targetId"];
        attach["flatten"] = true;
        session_ = Command("Target.attachToTarget", attach, false)["result"]["sessionId"].asString();
        if (session_.empty())
            return false;
        Command("Network.enable", Json::Value(Json::objectValue));
        return true;
    }

    // Sends a command whose answer nobody waits for (an event's reply).
    void Send(const std::string& method, const Json::Value& params)
    {
        Json::Value message;
        message["id"] = ++lastId_;
        message["method"] = method;
        message["params"] = params;
        message["sessionId"] = session_;
        std::string text = CompactJson(message);
        text.push_back('\0');
        if (out_ >= 0 && ::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            events_.push_back("lost " + method);
    }

    // What the page's own events ask of the driver: paused requests go on,
    // login prompts are answered, page loads are noted.
    void OnEvent(const Json::Value& message)
    {
        const std::string method = message.get("method", "").asString();
        const Json::Value& params = message["params"];
        if (method == "Fetch.requestPaused") {
            Json::Value go;
            go["requestId"] = params["requestId"];
            Send("Fetch.continueRequest", go);
        } else if (method == "Fetch.authRequired") {
            Json::Value answer;
            answer["requestId"] = params["requestId"];
            if (typed_.empty()) {
                answer["authChallengeResponse"]["response"] = "CancelAuth";
                events_.push_back("prompt dismissed");
            } else {
                answer["authChallengeResponse"]["response"] = "ProvideCredentials";
                answer["authChallengeResponse"]["username"] = typed_.front().first;
                answer["authChallengeResponse"]["password"] = typed_.front().second;
                events_.push_back("prompt " + typed_.front().first + ":" + typed_.front().second);
                typed_.erase(typed_.begin());
            }
            Send("Fetch.continueWithAuth", answer);
        } else if (method == "Network.responseReceived" && params["type"].asString() == "Document") {
            events_.push_back("document " + std::to_string(params["response"]["status"].asInt()));
        }
    }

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
        std::string text = CompactJson(message);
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
            if (!ParseJson(text, message))
                continue;
            if (message.get("id", -1).asInt() == id)
                return message;
            if (message.isMember("method"))
                OnEvent(message);
        }
        return Json::Value();
    }

    Spawned process_;
    int out_ = -1;
    int in_ = -1;
    int lastId_ = 0;
    std::string session_;
    std::string pending_;
    std::vector<std::pair<std::string, std::string>> typed_;
    std::vector<std::string> events_;
};

inline bool HaveTools()
{
    return Exists("/usr/bin/curl") && Exists("/usr/bin/openssl") && Exists("/usr/bin/chromium") &&
           Exists("/usr/bin/timeout");
}

}  // namespace web_test
