#include "console/web/self_config_api.h"

#include "console/web/api_answers.h"
#include "console/web/front_log.h"
#include "console/web/json_text.h"
#include "console/web/path_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The stored login fields hold 255 bytes and end at a zero byte.
constexpr size_t kLoginFieldMax = 255;

struct selfConfigPayload {
    bool Https = false;
    int64_t Port = 0;
    std::string BindAddr;
};

struct PassChange {
    std::string UserName;
    std::string Password;
    std::string NewPassword;
};

// The reason a body is refused when it is not what its route reads.
std::string UnreadableBody(const std::string& parseError, const char* expected)
{
    return parseError == kJsonTooDeep ? std::string("the body's JSON nests too deeply") : std::string(expected);
}

constexpr const char* kUnreadableSettings =
    "the body is not a JSON object of Https (true or false), Port (a whole number) and BindAddr (text)";
constexpr const char* kUnreadableLogin =
    "the body is not one JSON object of RemoteControl with UserName, Password and NewPassword (text)";

bool DecodeSelfConfig(const std::string& body, selfConfigPayload& payload, std::string& error)
{
    Json::Value value;
    return ParseJsonBody(body, true, value, error) && IsRecordValue(value) &&
           ReadBoolMember(value, "Https", payload.Https) && ReadIntMember(value, "Port", payload.Port) &&
           ReadStringMember(value, "BindAddr", payload.BindAddr);
}

bool DecodeServerConfig(const std::string& body, PassChange& change, std::string& error)
{
    Json::Value value;
    if (!ParseJsonBody(body, false, value, error))
        return false;
    error = "cannot unmarshal into ServerConfig";
    if (!IsRecordValue(value))
        return false;
    const Json::Value* control = FindMember(value, "RemoteControl");
    if (control == nullptr || control->isNull())
        return true;
    return IsRecordValue(*control) && ReadStringMember(*control, "UserName", change.UserName) &&
           ReadStringMember(*control, "Password", change.Password) &&
           ReadStringMember(*control, "NewPassword", change.NewPassword);
}

// A line end in a value would start a new line, and so a new key, in the file.
bool FitsOneLine(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A login text the store keeps as it is: no zero byte, at most 255 bytes.
bool StoresWhole(const std::string& text)
{
    return text.size() <= kLoginFieldMax && text.find('\0') == std::string::npos;
}

std::string ReadConfigText(const std::string& path)
{
    std::string text;
    ReadWholeFile(path, text);
    return TrimBlanks(text).empty() ? std::string("[Config]\n") : text;
}

// The text goes to a file beside the old one, which is replaced only once
// the new one is whole: a failed write never leaves a half file behind.
bool WriteConfigText(const std::string& path, const std::string& text)
{
    if (!MakeFolders(DirName(path), 0755).empty())
        return false;
    const std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    size_t offset = 0;
    while (offset < text.size()) {
        ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        offset += static_cast<size_t>(n);
    }
    bool written = offset == text.size() && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

// Whether a listener could be opened on the address (a literal IPv4 or
// IPv6 address of this host) and port; port 0 tries the address alone.
// Empty when it could, else why not in words.
std::string ListenProblem(const std::string& address, int64_t port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return "\"" + address + "\" is not an IPv4 or IPv6 address";
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("no socket could be opened: ") + std::strerror(errno);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::string problem;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        problem = errno == EADDRINUSE ? "the port " + std::to_string(port) + " is in use on " + address
                                      : address + " is not an address of this host (" + std::strerror(errno) + ")";
    ::close(fd);
    return problem;
}

// Why the console could not listen with the new settings after a restart;
// empty when it could. The address and port it listens on now are held by
// its own listeners, so those count as usable.
std::string NewSettingsProblem(const ConfigSection& current, const std::string& address, int64_t port)
{
    if (address.empty())
        return std::string();
    const bool samePlace = address == current.BindAddr && port == current.Port;
    return ListenProblem(address, samePlace ? 0 : port);
}

// A refusal: an HTTP error status, the result code, and the reason in
// words, with the key of the body it is about when there is one.
void WriteSelfRefusal(httplib::Response& response, int status, int code, const std::string& message,
                      const char* field = nullptr)
{
    JsonObjectText object;
    if (field != nullptr)
        object.AddString("Field", field);
    WriteJsonAnswer(response, status, object.AddString("Message", message).AddInt("ReturnCode", code).Text());
}

}  // namespace

void api_self_config_get(ConsoleContext& context, const httplib::Request&, httplib::Response& response)
{
    std::lock_guard<std::mutex> hold(context.configLock);
    const ConfigSection& section = context.config.Config;
    WriteJsonAnswer(response, 200,
                    JsonObjectText()
                        .AddString("BindAddr", section.BindAddr)
                        .AddBool("Https", section.Https)
                        .AddInt("Port", section.Port)
                        .AddInt("ReturnCode", kSelfDone)
                        .Text());
}

void api_self_config_put(ConsoleContext& context, const httplib::Request& request, httplib::Response& response)
{
    selfConfigPayload payload;
    std::string error;
    if (!DecodeSelfConfig(request.body, payload, error))
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest, UnreadableBody(error, kUnreadableSettings));
    if (payload.Port < 1 || payload.Port > 65535)
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest, "the port must be between 1 and 65535", "Port");
    if (!FitsOneLine(payload.BindAddr))
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest,
                                "the bind address holds a line end or control character", "BindAddr");

    std::lock_guard<std::mutex> hold(context.configLock);
    // A setting the console could not listen with would lock the
    // administrator out at the next start: refused, the file kept.
    const std::string problem = NewSettingsProblem(context.config.Config, payload.BindAddr, payload.Port);
    if (!problem.empty())
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest, problem, "BindAddr");
    std::string text = ReadConfigText(context.activeConfigPath);
    text = updateConfField(text, "Config", "Https", payload.Https ? "true" : "false");
    text = updateConfField(text, "Config", "Port", std::to_string(payload.Port));
    text = updateConfField(text, "Config", "BindAddr", payload.BindAddr);
    if (!WriteConfigText(context.activeConfigPath, text))
        return WriteSelfRefusal(response, 500, kSelfNotStored,
                                "the settings could not be written to " + context.activeConfigPath);
    context.config.Config.Https = payload.Https;
    context.config.Config.Port = payload.Port;
    context.config.Config.BindAddr = payload.BindAddr;
    writeAPIResult(response, 200, kSelfDone);
}

void api_request_self(ConsoleContext& context, const httplib::Request& request, httplib::Response& response)
{
    PassChange change;
    std::string error;
    if (!DecodeServerConfig(request.body, change, error)) {
        FrontPrint("json unmarshal error: " + error + "\n");
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest, UnreadableBody(error, kUnreadableLogin));
    }
    std::string user = TrimBlanks(change.UserName);
    if (user.empty())
        user = context.login.UserName();
    if (!context.login.Accepts(user, change.Password))
        return WriteSelfRefusal(response, 403, kSelfWrongLogin, "the current user name or password is wrong");
    // A text the store would cut would leave a login no one can type after
    // the next start: refused instead.
    if (TrimBlanks(change.NewPassword).empty())
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest, "the new password is empty", "NewPassword");
    if (!StoresWhole(change.NewPassword) || !StoresWhole(user))
        return WriteSelfRefusal(response, 400, kSelfInvalidRequest,
                                "the user name and the password are at most 255 bytes, without a zero byte");

    error = saveSelfRemoteControl(user, change.NewPassword);
    if (!error.empty()) {
        FrontLog("save self remote control failed: " + error);
        return WriteSelfRefusal(response, 500, kSelfNotStored, "the new login could not be stored: " + error);
    }
    context.login.Replace(user, change.NewPassword);
    writeAPIResult(response, 200, kSelfDone);
}
