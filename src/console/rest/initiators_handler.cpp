// The initiators connected to a target right now: listed, shown one by one
// and disconnected. A connection is named by the live handle its list
// gives; no id translation takes place.
#include "console/rest/access_common.h"
#include "console/rest/handle_aliases.h"
#include "common/result_codes.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/target_access_handlers.h"

namespace {

constexpr const char* kPrefix = "/initiators";

Json::Value InitiatorObject(CRemoteCallClient& client, uint64_t server, MHANDLE target, MHANDLE connection,
                            DWORD* result = nullptr)
{
    // Cleared for each connection: a failed read shows nothing of another one.
    _CLIENTCONFIG record{};
    const DWORD read = client.GetClientConfig(target, connection, &record);
    if (result) *result = read;
    Json::Value object = ClientObject(record);
    object["id"] = static_cast<Json::Int64>(handle_aliases::Alias(server, connection));
    // Seen from the initiator: what it read is what was sent to it.
    object["ReadData"] = static_cast<Json::UInt64>(record.DataOut);
    object["WriteData"] = static_cast<Json::UInt64>(record.DataIn);
    object["MacAddress"] = FieldText(record.MacAddress);
    object["InitiatorName"] = FieldText(record.InitiatorName);
    object["ChapName"] = FieldText(record.ChapName);
    return object;
}

void initiators_json(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    CRemoteCallClient& client = managed.client();
    Json::Value initiators(Json::arrayValue);
    MHANDLE previous = 0;
    for (;;) {
        MHANDLE next = 0;
        if (client.FindNextClient(target, previous, &next) != 0 || next == 0) break;
        initiators.append(InitiatorObject(client, server, target, next));
        previous = next;
    }
    Json::Value answer(Json::objectValue);
    answer["ResultCount"] = static_cast<int>(initiators.size());
    if (!initiators.empty()) answer["Initiators"] = initiators;
    ReturnResponse(arg, answer);
}

void initiator_json(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE connection)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    DWORD result = 0;
    Json::Value object = InitiatorObject(managed.client(), server, target, connection, &result);
    if (result != 0) return RestError(arg, 404, "the initiator is no longer connected");
    ReturnResponse(arg, object);
}

void initiator_delete(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE connection)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    // The service waits for the logout it asked for, and drops the
    // connection of an initiator that ignores it: the outcome is told.
    const int code = static_cast<int>(managed.client().DeleteClient(target, connection));
    if (code != 0 && code != RC_CONNECTION_DROPPED) return ReturnResult(arg, static_cast<uint32_t>(code));
    Json::Value answer(Json::objectValue);
    answer["Outcome"] = code == 0 ? "logged out" : "the initiator did not log out in time; connection dropped";
    ReturnResult(arg, 0, answer);
}

}  // namespace

void initiators_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE target)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 400);
    const bool root = IsRoot(path, kPrefix);
    if (IsMethod(method, "GET") && root) return initiators_json(arg, server, target);
    const char* rest = nullptr;
    const int64_t id = root ? -1 : GetID(path, kPrefix, &rest);
    std::string problem;
    if (!root && !StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the initiator " + problem);
    // Only the id itself: /initiators/<id>/anything has no route.
    const bool one = id > 0 && rest == nullptr && (IsMethod(method, "GET") || IsMethod(method, "DELETE"));
    // Connections are named by the aliases their list gives.
    MHANDLE connection = 0;
    if (one && !handle_aliases::Resolve(server, static_cast<uint64_t>(id), &connection))
        return RestError(arg, 403, "no initiator has the ID " + std::to_string(id));
    if (IsMethod(method, "GET") && one) return initiator_json(arg, server, target, connection);
    if (IsMethod(method, "DELETE") && one) return initiator_delete(arg, server, target, connection);
    HttpError(arg, 403);
}
