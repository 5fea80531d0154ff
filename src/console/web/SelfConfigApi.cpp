/*
 * Reads and changes the console's own address settings and its login. Both changing calls decode,
 * check, store, and only then update the values in memory, so a failed store leaves the running
 * state as it was. A body that cannot be decoded gets status 400; other refusals come with status
 * 200 and a result code. The configuration lock covers both the file and the settings in memory.
 */
#include "console/web/SelfConfigApi.h"

#include "console/web/ApiAnswers.h"
#include "console/web/FrontLog.h"
#include "console/web/JsonText.h"
#include "console/web/PathText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Stops at the first member that fails, so the payload may be half filled and counts only on true.
bool DecodeSelfConfig(const std::string& body, selfConfigPayload& payload)
{
    Json::Value value;
    std::string error;
    return ParseJsonBody(body, true, value, error) && IsRecordValue(value) &&
           ReadBoolMember(value, "Https", payload.Https) && ReadIntMember(value, "Port", payload.Port) &&
           ReadStringMember(value, "BindAddr", payload.BindAddr);
}

bool DecodeServerConfig(const std::string& body, PassChange& change, std::string& error)
{
    Json::Value value;
    if (!ParseJsonBody(body, false, value, error))
        return false;
    // Set ahead for the failures below. It stays set on success too, so callers go by the return
    // value, not by the text.
    error = "cannot unmarshal into ServerConfig";
    if (!IsRecordValue(value))
        return false;
    const Json::Value* control = FindMember(value, "RemoteControl");
    // No RemoteControl is not an error here: the fields stay empty and the checks in
    // api_request_self decide.
    if (control == nullptr || control->isNull())
        return true;
    return IsRecordValue(*control) && ReadStringMember(*control, "UserName", change.UserName) &&
           ReadStringMember(*control, "Password", change.Password) &&
           ReadStringMember(*control, "NewPassword", change.NewPassword);
}

// A line end in a value would start a new line, and so a new key, in the file.
bool FitsOneLine(const std::string& text)
{
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and refuse them
    // as control characters.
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

// A missing, unreadable or blank file gives a bare [Config] section, so a first save has a text to
// start from.
std::string ReadConfigText(const std::string& path)
{
    std::string text;
    ReadWholeFile(path, text);
    return TrimBlanks(text).empty() ? std::string("[Config]\n") : text;
}

bool WriteConfigText(const std::string& path, const std::string& text)
{
    // MakeFolders returns an error text, empty on success. It goes first because O_CREAT creates
    // the file but not its folders.
    if (!MakeFolders(DirName(path), 0755).empty())
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t offset = 0;
    // One write may take only part of the text, so the offset moves on by what was taken; a signal
    // just repeats the call.
    while (offset < text.size()) {
        ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        offset += static_cast<size_t>(n);
    }
    // Closed after a failed write as well, to free the descriptor. Its result counts because some
    // file systems report a write error only here.
    bool closed = ::close(fd) == 0;
    return offset == text.size() && closed;
}

}  // namespace

void api_self_config_get(ConsoleContext& context, const httplib::Request&, httplib::Response& response)
{
    // Held while the answer is built, so it cannot mix old and new settings.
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
    if (!DecodeSelfConfig(request.body, payload))
        return writeAPIResult(response, 400, kSelfInvalidRequest);
    // Port 0 is refused here, although a listener would accept it as "pick one".
    if (payload.Port < 1 || payload.Port > 65535 || !FitsOneLine(payload.BindAddr))
        return writeAPIResult(response, 200, kSelfInvalidRequest);

    // Covers the whole read, change and write, so two saves at once cannot undo each other's
    // fields.
    std::lock_guard<std::mutex> hold(context.configLock);
    std::string text = ReadConfigText(context.activeConfigPath);
    text = updateConfField(text, "Config", "Https", payload.Https ? "true" : "false");
    text = updateConfField(text, "Config", "Port", std::to_string(payload.Port));
    text = updateConfField(text, "Config", "BindAddr", payload.BindAddr);
    if (!WriteConfigText(context.activeConfigPath, text))
        return writeAPIResult(response, 200, kSelfNotStored);
    // Nothing here reopens a listener; just the stored and the remembered settings change.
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
        return writeAPIResult(response, 400, kSelfInvalidRequest);
    }
    // An empty name means the current user.
    std::string user = TrimBlanks(change.UserName);
    if (user.empty())
        user = context.login.UserName();
    // The current password is asked for again, although Router has already checked the request's
    // login.
    if (!context.login.Accepts(user, change.Password))
        return writeAPIResult(response, 200, kSelfWrongLogin);
    // A text the store would cut would leave a login no one can type after
    // the next start: refused instead.
    if (TrimBlanks(change.NewPassword).empty() || !StoresWhole(change.NewPassword) || !StoresWhole(user))
        return writeAPIResult(response, 200, kSelfInvalidRequest);

    // The password is stored untrimmed, so blanks around it belong to it; trimming served just to
    // refuse an all-blank one.
    error = saveSelfRemoteControl(user, change.NewPassword);
    if (!error.empty()) {
        FrontLog("save self remote control failed: " + error);
        return writeAPIResult(response, 200, kSelfNotStored);
    }
    // Comes after the save, so if that fails the old login stays in force.
    context.login.Replace(user, change.NewPassword);
    writeAPIResult(response, 200, kSelfDone);
}
