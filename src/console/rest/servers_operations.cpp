// The managed storage servers as a REST resource: list, show, add, change,
// remove, and the search for servers on the local network.
#include "console/registry/cluster_base.h"
#include "common/result_codes.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/servers_handler.h"
#include "eventlog/eventlog.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The room find_server_json gives the search for its answers.
constexpr DWORD kDiscoveryListBytes = 1024;
// Longest "Message" of a failed add.
constexpr size_t kMessageMax = 255;

// Guards Discovery()'s function, held for a copy of it only.
std::mutex& DiscoveryLock()
{
    static std::mutex lock;
    return lock;
}

ServerDiscovery& Discovery()
{
    static ServerDiscovery discovery = CRemoteCallClient::Discovery;
    return discovery;
}

// A managed server's "Status": connected, not connected, or connected but
// not answering (a hung or stopped server); "StatusText" says it in words,
// with the cause of a failed connection.
constexpr unsigned kServerNotConnected = 0;
constexpr unsigned kServerConnected = 1;
constexpr unsigned kServerNotAnswering = 2;
constexpr const char* kNotAnsweringWords = "not answering";

struct ServerState {
    unsigned status;
    std::string words;
};

ServerState StateOf(const CRemoteCallClient* client)
{
    if (client != nullptr && client->NotAnswering()) return {kServerNotAnswering, kNotAnsweringWords};
    if (client != nullptr && client->GetConnected()) return {kServerConnected, "connected"};
    const int cause = client != nullptr ? client->LastConnectResult() : 0;
    if (cause == 0 || cause == RC_CLIENT_CONNECTING) return {kServerNotConnected, "not connected"};
    return {kServerNotConnected, "not connected: " + ResultWords(cause, ResultContext::Connection)};
}

// The server object of one managed server; the password is never shown.
Json::Value ServerObject(CISCSIServer* server)
{
    _ISCSI_SERVER record{};
    server->GetServerConfig(&record);
    DWORD family = 0;
    BYTE address[16] = {};
    CRemoteCallClient* client = server->GetRemoteCall();
    if (client == nullptr || client->GetIP(&family, address) == 0) family = 0;

    Json::Value object(Json::objectValue);
    object["id"] = static_cast<Json::UInt>(record.ID);
    // The stored ID, not the registry node's address: answers never show
    // where the process keeps its objects.
    object["rid"] = static_cast<Json::UInt>(record.ID);
    object["ServerName"] = FieldText(record.ServerName);
    object["ServerFamily"] = static_cast<int>(family);
    object["ServerIP"] = Ip2Str(static_cast<int>(family), address);
    object["Port"] = static_cast<int>(record.Port);
    object["UserName"] = FieldText(record.UserName);
    const ServerState state = StateOf(client);
    object["Status"] = static_cast<Json::UInt>(state.status);
    object["StatusText"] = state.words;
    // The name the server reports for its host: two servers on one address
    // are told apart by it and their ports.
    char hostName[256] = {};
    if (state.status == kServerConnected && client->GetRemoteComputerName(hostName, sizeof hostName) != 0)
        hostName[0] = '\0';
    object["HostName"] = hostName;
    // Counts only from a server that answers; -1 says they are unknown.
    object["Targets"] = state.status == kServerConnected ? server->GetTargetCount() : -1;
    object["SuperTargets"] = state.status == kServerConnected ? server->GetTargetExCount() : -1;
    // A count walk the server stopped answering in is unknown, not short.
    if (client != nullptr && client->NotAnswering()) {
        object["Status"] = static_cast<Json::UInt>(kServerNotAnswering);
        object["StatusText"] = kNotAnsweringWords;
        object["Targets"] = object["SuperTargets"] = -1;
    }
    return object;
}

// Name, port, user and password from a body, each only when the body has
// it, so that a change names just what changes. required: an add, which
// needs a name and a port. False after answering 400 for the wrong key.
bool TakeServerFields(shttpd_arg* arg, const Json::Value& body, _ISCSI_SERVER* record, bool required)
{
    std::string text;
    if (!BodyText(body, "ServerName", &text)) return RestError(arg, 400, "the server name must be a text", "ServerName"), false;
    if (HasValue(body, "ServerName") || required) {
        if (text.empty() || text.size() >= sizeof record->ServerName)
            return RestError(arg, 400, "the server name must be 1 to " + std::to_string(sizeof record->ServerName - 1) +
                                           " bytes", "ServerName"),
                   false;
        SetField(record->ServerName, text);
    }
    int64_t port = 0;
    if (!BodyInteger(body, "Port", &port) || ((HasValue(body, "Port") || required) && (port < 1 || port > 65535)))
        return RestError(arg, 400, "the port must be a number from 1 to 65535", "Port"), false;
    if (HasValue(body, "Port") || required) record->Port = static_cast<USHORT>(port);
    if (!BodyText(body, "UserName", &text) || text.size() >= sizeof record->UserName)
        return RestError(arg, 400, "the user name must be a text of at most " +
                                       std::to_string(sizeof record->UserName - 1) + " bytes", "UserName"),
               false;
    if (HasValue(body, "UserName")) SetField(record->UserName, text);
    if (!BodyText(body, "Password", &text) || text.size() >= sizeof record->Password)
        return RestError(arg, 400, "the password must be a text of at most " +
                                       std::to_string(sizeof record->Password - 1) + " bytes", "Password"),
               false;
    if (!text.empty()) SetField(record->Password, text);
    return true;
}

}  // namespace

void SetServerDiscovery(ServerDiscovery discovery)
{
    std::lock_guard lock(DiscoveryLock());
    Discovery() = discovery ? std::move(discovery) : ServerDiscovery(CRemoteCallClient::Discovery);
}

void servers_json(shttpd_arg* arg)
{
    RestList list(arg);
    CISCSIServer* server = g_ClusterBase.FindFirstStorageServer();
    while (server != nullptr) {
        // Held while it is described; a server removed meanwhile ends the walk.
        CStorageServerRef ref(g_ClusterBase, server);
        if (!ref.valid()) break;
        if (list.Take()) list.Add(ServerObject(server));
        server = g_ClusterBase.FindNextStorageServer(server);
    }
    list.Answer(arg, "Servers");
}

void server_json(shttpd_arg* arg, uint64_t handle)
{
    CStorageServerRef ref(g_ClusterBase, ServerNode(handle));
    // Only handle 0 of an empty registry gets here without a server.
    if (!ref.valid()) return RestError(arg, 404, "no storage server is managed");
    ReturnResponse(arg, ServerObject(ref.get()));
}

void server_add(shttpd_arg* arg)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    _ISCSI_SERVER record{};
    if (!TakeServerFields(arg, body, &record, true)) return;
    const int result = static_cast<int>(g_ClusterBase.AddStorageServer(&record, 1, nullptr));
    SysLogEx(g_dwLogIndex, kLogInfo, "server_add name=%s port=%d user=%s ret=%d", record.ServerName,
             static_cast<int>(record.Port), record.UserName, result);
    if (result == 0) return ReturnResult(arg, 0, record.ID);
    ReturnResult(arg, static_cast<uint32_t>(result), kRestNoId,
                 ResultWords(result, ResultContext::Connection).c_str(), ResultContext::Connection);
}

void server_update(shttpd_arg* arg, uint64_t handle)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    // A key the change does not know would be ignored without a word.
    const std::string unknown = UnknownKeys(body, {"ServerName", "Port", "UserName", "Password"});
    if (!unknown.empty())
        return RestError(arg, 400, "unknown fields: " + unknown + " (a change takes ServerName, Port, UserName and "
                         "Password)", unknown.c_str());
    CStorageServerRef ref(g_ClusterBase, ServerNode(handle));
    if (!ref.valid()) return HttpError(arg, 404);
    _ISCSI_SERVER record{};
    ref->GetServerConfig(&record);
    if (!TakeServerFields(arg, body, &record, false)) return;
    // The changed entry is tried before it is kept: a wrong password or
    // port leaves the working entry as it was.
    const int result = static_cast<int>(g_ClusterBase.ChangeStorageServer(ref.get(), &record));
    explicit_bzero(record.Password, sizeof record.Password);
    if (result == 0) return ReturnResult(arg, 0);
    ReturnResult(arg, static_cast<uint32_t>(result), kRestNoId,
                 ResultWords(result, ResultContext::Connection).c_str(), ResultContext::Connection);
}

void server_delete(shttpd_arg* arg, uint64_t handle)
{
    CISCSIServer* server = ServerNode(handle);
    if (!g_ClusterBase.IsStorageServerValid(server)) return HttpError(arg, 404);
    ReturnResult(arg, g_ClusterBase.DeleteStorageServer(server));
}

void find_server_json(shttpd_arg* arg)
{
    char list[kDiscoveryListBytes] = {};
    DWORD size = sizeof list;
    ServerDiscovery discovery;
    {
        std::lock_guard lock(DiscoveryLock());
        discovery = Discovery();
    }
    discovery(kRpcClientDiscoveryPort, list, &size);

    // Pairs of terminated texts, address then host name, up to an empty
    // address or the end of the list.
    Json::Value servers(Json::arrayValue);
    for (size_t at = 0; at < sizeof list && list[at] != '\0';) {
        const size_t addressLength = strnlen(list + at, sizeof list - at);
        const size_t nameAt = at + addressLength + 1;
        if (nameAt > sizeof list) break;
        const size_t nameLength = nameAt < sizeof list ? strnlen(list + nameAt, sizeof list - nameAt) : 0;
        Json::Value server(Json::objectValue);
        server["Address"] = std::string(list + at, addressLength);
        server["HostName"] = std::string(list + nameAt, nameLength);
        server["Port"] = static_cast<int>(kRpcClientDiscoveryPort);
        servers.append(server);
        at = nameAt + nameLength + 1;
    }
    Json::Value answer(Json::objectValue);
    answer["ResultCount"] = static_cast<Json::UInt>(servers.size());
    if (!servers.empty()) answer["Servers"] = servers;
    // Where the search asked, so that a server elsewhere is known to be unasked.
    answer["SearchedPort"] = static_cast<int>(kRpcClientDiscoveryPort);
    answer["SearchedWhere"] = "UDP port " + std::to_string(kRpcClientDiscoveryPort) +
                              " of the local network (broadcast to 255.255.255.255) and of this host (127.0.0.1)";
    ReturnResponse(arg, answer);
}
