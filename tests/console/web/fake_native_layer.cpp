/*
 * Answers the native layer's entry points from one in-memory state, so a front end can run without
 * real servers. A REST call is recorded, then answered from a script stored for its method and
 * path, or else routed through the tree of servers and targets; the reply's text goes out as a
 * heap copy that the caller hands back to be freed. The test-side functions fill, read and reset
 * the same state. One mutex guards it: the functions reachable from outside take it, while the
 * routing helpers get the state by reference and rely on the caller holding it.
 */
#include "fake_native_layer.h"

#include "console/native/native_api.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace fake_native {
namespace {

// Built by position in brace lists, so the order of the fields matters to both places that create
// one.
struct Target {
    int64_t id;
    std::string name;
    bool enabled;
    int64_t size;
    std::string path;
};

// Owns its targets by value: erasing a server drops them too. Also built by position.
struct Server {
    int64_t id;
    std::string name;
    std::string ip;
    int port;
    std::string user;
    bool connected;
    std::vector<Target> targets;
};

// Everything here is read and written under lock. The two counters only move forward until Reset,
// so the id of a deleted server or target is not handed out again.
struct State {
    std::mutex lock;
    std::vector<Server> servers;
    int64_t nextServer = 1;
    int64_t nextTarget = 1;
    // Keyed by method, a space and the path, as in "GET /storageservers".
    std::map<std::string, Scripted> scripts;
    std::vector<Call> calls;
    LoginStore login;
};

// Built on first use, which the language makes thread-safe, and shared by all callers from then
// on.
State& state()
{
    static State s;
    return s;
}

struct Reply {
    int status = 200;
    std::string body;
};

// Sharing a name with the jsoncpp namespace is harmless: a name before :: is looked up among
// namespaces and types only, so Json::Value still resolves.
Reply Json(const Json::Value& value)
{
    return {200, value.toStyledString()};
}

// A failure built here still travels with HTTP status 200; only ReturnCode tells it apart. The ID
// appears only on success and the message only on failure, so Result(0, 7) gives ReturnCode 0 and
// ID 7, while Result(500) gives the code alone.
Reply Result(int code, int64_t id = -1, const std::string& message = "")
{
    Json::Value value;
    value["ReturnCode"] = code;
    if (code == 0 && id != -1)
        value["ID"] = Json::Int64(id);
    if (code != 0 && !message.empty())
        value["Message"] = message;
    return Json(value);
}

// Unlike Result, this sets the HTTP status as well as the code in the body to 403.
Reply Forbidden()
{
    return {403, "{\n   \"Message\" : \"no such resource or action\",\n   \"ReturnCode\" : 403\n}\n"};
}

// Handles are addresses in the real registry and in targetd; any distinct
// 64-bit numbers will do here.
constexpr int64_t kServerHandleBase = 0x7f0000001000;
constexpr int64_t kTargetHandleBase = 0x560000002000;
// Address families as every answer writes them (IPv6 is 30).
constexpr unsigned kFamilyIPv4 = 2;
constexpr unsigned kFamilyIPv6 = 30;

// A disconnected server reports family 0, an empty address and status 0, yet still counts the
// targets it holds.
Json::Value ServerObject(const Server& s)
{
    Json::Value v;
    v["id"] = Json::Int64(s.id);
    // Spaces the handles 0x100 apart: id 3 gives 0x7f0000001300.
    v["rid"] = Json::Int64(kServerHandleBase + s.id * 0x100);
    v["ServerName"] = s.name;
    // A colon in the address is what marks it as IPv6.
    v["ServerFamily"] = !s.connected ? 0u : s.ip.find(':') == std::string::npos ? kFamilyIPv4 : kFamilyIPv6;
    v["ServerIP"] = s.connected ? s.ip : "";
    v["Port"] = s.port;
    v["UserName"] = s.user;
    v["Status"] = s.connected ? 1u : 0u;
    v["Targets"] = static_cast<int>(s.targets.size());
    v["SuperTargets"] = 0;
    return v;
}

Json::Value CacheObject()
{
    Json::Value v;
    v["EnableCache"] = 0u;
    v["Granularity"] = 0;
    v["RefreshTime"] = 0;
    v["Flags"] = 0;
    v["CacheSize"] = Json::Int64(0);
    return v;
}

// A file-backed image target with the keys the real answer has.
Json::Value TargetObject(const Target& t)
{
    Json::Value v;
    v["id"] = Json::Int64(t.id);
    v["rid"] = Json::Int64(kTargetHandleBase + t.id * 0x100);
    v["TargetName"] = t.name;
    v["Enabled"] = t.enabled ? 1u : 0u;
    v["MediaType"] = 0x10001;
    v["DeviceType"] = 0;
    v["Authorization"] = 0;
    v["LockVolume"] = 0u;
    v["MultipleInititor"] = 1u;
    v["ReportReadonly"] = 0u;
    v["DeviceSize"] = Json::Int64(t.size);
    v["InheritAuthorization"] = 1u;
    v["InheritTargetPortal"] = 1u;
    v["ServerPool"] = 0;
    v["DevicePath"] = t.path;
    v["Cache"] = CacheObject();
    v["SSDCache"] = CacheObject();
    v["SSDCache"]["Path"] = "";
    v["VirtualWrite"]["VirtualWriteMode"] = 0;
    v["VirtualWrite"]["VirtualWriteBlockSize"] = 0;
    v["VirtualWrite"]["VirtualWriteQuota"] = Json::Int64(0);
    v["VirtualWrite"]["VirtualWritePath"] = "";
    // A default Json::Value is null, so both portal keys are present with null rather than missing
    // or an empty array.
    v["Portals"] = Json::Value();
    v["Portals6"] = Json::Value();
    Json::Value& image = v["Params"]["Image"];
    image["FileSystem"] = 0;
    image["CreateNew"] = 0u;
    image["UseSparse"] = 0u;
    image["CreateFlags"] = 0;
    return v;
}

// An empty list carries ResultCount 0 and leaves the key out altogether, so a reader must not
// expect an empty array.
Json::Value List(const char* key, const Json::Value& items)
{
    Json::Value v;
    v["ResultCount"] = items.size();
    if (!items.empty())
        v[key] = items;
    return v;
}

// Starts at 1 to pass the leading slash and drops empty pieces: "/storageservers/1/targets/" gives
// storageservers, 1, targets. An empty path gives no parts.
std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Compares ids as text, so a segment that is not a number simply matches nothing. The pointer
// leads into the vector and goes stale once a server is added or erased.
Server* FindServer(State& s, const std::string& id)
{
    for (Server& server : s.servers)
        if (std::to_string(server.id) == id)
            return &server;
    return nullptr;
}

// Insists on an object because looking up a key by name in an array or a plain number is an error
// in jsoncpp. Callers turn false into code 500.
bool ParseBody(const std::string& body, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::string error;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(body.data(), body.data() + body.size(), &value, &error) && value.isObject();
}

// A server that is not connected, as the real layer answers for it: its
// walk ends at once (an empty list), an add fails on the closed connection
// (-4, whose system text is errno 4's), and a target lookup fails (502).
Reply DisconnectedTargets(const std::string& method, const std::vector<std::string>& parts)
{
    if (parts.size() == 3 && method == "GET")
        return Json(List("Targets", Json::Value(Json::arrayValue)));
    if (parts.size() == 3 && method == "POST")
        return Result(-4, -1, "Interrupted system call");
    return Result(502);
}

// Here parts[1] has already picked the server; parts[3] is the target's id and parts[4] the action
// on it.
Reply Targets(State& s, Server& server, const std::string& method, const std::vector<std::string>& parts,
              const std::string& body)
{
    if (!server.connected)
        return DisconnectedTargets(method, parts);
    if (parts.size() == 3 && method == "GET") {
        Json::Value items(Json::arrayValue);
        for (const Target& t : server.targets)
            items.append(TargetObject(t));
        return Json(List("Targets", items));
    }
    if (parts.size() == 3 && method == "POST") {
        Json::Value value;
        if (!ParseBody(body, value))
            return Result(500);
        // Missing keys read as null, which converts to an empty string or 0, so a body of {} still
        // adds a target. New targets start enabled.
        Target t{s.nextTarget++, value["TargetName"].asString(), true, value["DeviceSize"].asInt64(),
                 value["DevicePath"].asString()};
        server.targets.push_back(t);
        return Result(0, t.id);
    }
    // The size test in the loop condition keeps parts[3] from being read on shorter paths.
    for (auto it = server.targets.begin(); parts.size() >= 4 && it != server.targets.end(); ++it) {
        if (std::to_string(it->id) != parts[3])
            continue;
        if (parts.size() == 4 && method == "GET")
            return Json(TargetObject(*it));
        if (parts.size() == 4 && method == "DELETE") {
            // Erasing invalidates the iterator, so the loop must be left at once.
            server.targets.erase(it);
            return Result(0);
        }
        if (parts.size() == 5 && method == "PUT" && (parts[4] == "enable" || parts[4] == "disable")) {
            it->enabled = parts[4] == "enable";
            return Result(0);
        }
    }
    // Reached for an unknown id as well as for a known target with an unhandled method or action.
    return Forbidden();
}

Reply Tree(State& s, const std::string& method, const std::string& path, const std::string& body)
{
    std::vector<std::string> parts = Segments(path);
    if (parts.empty() || parts[0] != "storageservers")
        return {404, "{\n   \"Message\" : \"no such object\",\n   \"ReturnCode\" : 404\n}\n"};
    if (parts.size() == 1 && method == "GET") {
        Json::Value items(Json::arrayValue);
        for (const Server& server : s.servers)
            items.append(ServerObject(server));
        return Json(List("Servers", items));
    }
    if (parts.size() == 1 && method == "POST") {
        Json::Value value;
        if (!ParseBody(body, value))
            return Result(500);
        Server server{s.nextServer++, value["ServerName"].asString(), "127.0.0.1", value["Port"].asInt(),
                      value["UserName"].asString(), true, {}};
        s.servers.push_back(server);
        return Result(0, server.id);
    }
    Server* server = FindServer(s, parts[1]);
    if (server == nullptr)
        return Forbidden();
    if (parts.size() == 2 && method == "GET")
        return Json(ServerObject(*server));
    if (parts.size() == 2 && method == "DELETE") {
        // The distance from the start of the vector's storage is the index to erase: 2 for the
        // third server. The pointer must not be used afterwards.
        s.servers.erase(s.servers.begin() + (server - s.servers.data()));
        return Result(0);
    }
    if (parts.size() >= 3 && parts[2] == "targets")
        return Targets(s, *server, method, parts, body);
    // Comes after the targets branch, so any other collection below a server lists as empty, with
    // just ResultCount 0.
    if (parts.size() == 3 && method == "GET")
        return Json(List("Items", Json::Value(Json::arrayValue)));
    return Forbidden();
}

// Uses malloc to match the free in StorageServersFree; the extra byte carries the terminating
// zero.
char* CopyOut(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

// Both counters restart too, so the first server and target added afterwards get id 1 again.
void Reset()
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.servers.clear();
    s.nextServer = 1;
    s.nextTarget = 1;
    s.scripts.clear();
    s.calls.clear();
    s.login = LoginStore();
}

// A script stays until Reset, however often it answers; a second one for the same method and path
// replaces the first.
void Script(const std::string& method, const std::string& path, const Scripted& answer)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.scripts[method + " " + path] = answer;
}

// Returns a copy made under the lock, so later calls do not change what the test holds.
std::vector<Call> Calls()
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.calls;
}

int64_t AddServer(const std::string& name, const std::string& ip, int port, bool connected)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.servers.push_back(Server{s.nextServer, name, ip, port, "root", connected, {}});
    return s.nextServer++;
}

// Answers -1 for an unknown server without using up an id. Target ids are shared by all servers,
// and the name "disk1" gets the path /srv/disk1.img.
int64_t AddTarget(int64_t server, const std::string& name, bool enabled, int64_t size)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Server* found = FindServer(s, std::to_string(server));
    if (found == nullptr)
        return -1;
    found->targets.push_back(Target{s.nextTarget, name, enabled, size, "/srv/" + name + ".img"});
    return s.nextTarget++;
}

LoginStore Login()
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.login;
}

// Replaces the whole store, including the forced results and the count of saves.
void SetLogin(const LoginStore& login)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.login = login;
}

}  // namespace fake_native

using namespace fake_native;

extern "C" int32_t StorageServersInit()
{
    return 0;
}

extern "C" int32_t StorageServersJsonApi(const char* method, const char* path, const char* query, const char* body,
                                         char** out, int32_t* status)
{
    // A null query or body is accepted and treated as empty; calls refused here are not recorded.
    if (!method || !path || !out || !status)
        return -1;
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Recorded before the script lookup, so scripted and failing calls show up in Calls as well.
    s.calls.push_back(Call{method, path, query ? query : "", body ? body : ""});
    *out = nullptr;
    *status = 500;
    // The query takes no part in the match: one script answers the path with any query.
    auto script = s.scripts.find(std::string(method) + " " + path);
    if (script != s.scripts.end()) {
        // A scripted failure returns with the output still null and the status still 500, as set
        // above.
        if (script->second.result != 0)
            return script->second.result;
        *status = script->second.status;
        *out = script->second.nullBody ? nullptr : CopyOut(script->second.body);
        return 0;
    }
    Reply reply = Tree(s, method, path, body ? body : "");
    *status = reply.status;
    *out = CopyOut(reply.body);
    return 0;
}

extern "C" void StorageServersFree(char* text)
{
    std::free(text);
}

extern "C" void EnsureSelfDatabaseInitialized() {}

extern "C" int32_t LoadSelfRemoteControl(char* user, int32_t userSize, char* password, int32_t passwordSize)
{
    // Login takes the lock itself, so it must not be held here: std::mutex is not recursive.
    LoginStore login = Login();
    if (login.loadResult != 0)
        return login.loadResult;
    // snprintf cuts to the buffer and terminates it: with a size of 4, "root" arrives as "roo".
    std::snprintf(user, userSize, "%s", login.user.c_str());
    std::snprintf(password, passwordSize, "%s", login.password.c_str());
    return 0;
}

extern "C" int32_t SaveSelfRemoteControl(const char* user, const char* password)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // A forced failure leaves the user, the password and the count untouched.
    if (s.login.saveResult != 0)
        return s.login.saveResult;
    // Null or empty means keep the stored value, for the password too; longer text is cut to 255
    // characters.
    if (user && *user)
        s.login.user = std::string(user).substr(0, 255);
    if (password && *password)
        s.login.password = std::string(password).substr(0, 255);
    // Counts each successful call, even one that changed neither value.
    s.login.saves++;
    return 0;
}
