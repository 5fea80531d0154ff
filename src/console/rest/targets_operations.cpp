// The target operations: list, show, add, change, enable, disable, grow,
// attach to a storage pool and remove, each one or a few RemoteCall
// commands on the storage server's connection.
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/targets_handler.h"
#include "console/registry/cluster_base.h"
#include "eventlog/eventlog.h"

#include <cerrno>
#include <iterator>
#include <string>

namespace {

// The stored record of a target; a failed read leaves it zeroed, and the
// answer then shows what there is.
_ISCSI_TARGET ReadTarget(CRemoteCallClient& client, MHANDLE target)
{
    _ISCSI_TARGET record{};
    client.GetTargetConfig(target, &record);
    return record;
}

// The target's object with the super target it is a member of, if any: a
// member is served only through that super target.
Json::Value TargetObject(CRemoteCallClient& client, MHANDLE target)
{
    Json::Value object = target_json_object(ReadTarget(client, target), target);
    // Whether it serves, as the server's refusals of its I/O say: a target
    // whose file was cut reads Enabled 0 and says why.
    DWORD state = TARGET_SERVING_NOT_ENABLED;
    std::string words;
    if (client.GetTargetServing(target, &state, &words) == 0) {
        static const char* const kStates[] = {"not enabled", "served", "stopped"};
        object["Serving"] = state < std::size(kStates) ? kStates[state] : "unknown";
        object["ServingWords"] = words;
    }
    DWORD properties = 0;
    MHANDLE owner = 0;
    _ISCSI_TARGET_EX set{};
    if (client.GetTargetProperties(target, &properties, &owner) == 0 && (properties & TARGET_RUNTIME_ATTACHED) != 0 &&
        client.GetTargetConfigEx(owner, &set) == 0)
        object["MemberOf"] = FieldText(set.TargetName);
    return object;
}

void LogFailedAdd(uint64_t server, CRemoteCallClient& client, const _ISCSI_TARGET& record, int code,
                  const std::string& text)
{
    const char* note = code == RC_CLIENT_NOT_CONNECTED ? "remote control socket closed before AddTarget completed"
                                                       : "remote add target returned error";
    SysLogEx(g_dwLogIndex, kLogError,
           "API add target failed: server=%p remote=%s:%u connected=%d stateChanged=%d target=%s media=%u "
           "device=%s ret=%d (0x%x) note=%s err=%s.",
           reinterpret_cast<void*>(static_cast<uintptr_t>(server)), client.GetHostName(),
           static_cast<unsigned>(client.GetPort()), static_cast<int>(client.GetConnected()),
           static_cast<int>(client.StateChanged()), FieldText(record.TargetName).c_str(),
           static_cast<unsigned>(record.iScsiTargetMediaType), FieldText(record.FileName).c_str(), code,
           static_cast<unsigned>(code), note, text.c_str());
}

}  // namespace

void targets_json(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    CRemoteCallClient& client = managed.client();
    RestList list(arg);
    MHANDLE previous = 0;
    MHANDLE next = 0;
    int code = 0;
    while ((code = static_cast<int>(client.FindNextTarget(previous, &next))) == 0 && next != 0) {
        if (list.Take()) list.Add(TargetObject(client, next));
        previous = next;
    }
    if (code != 0) return ListFailed(arg, client, code);
    list.Answer(arg, "Targets");
}

void target_json(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value object = TargetObject(managed.client(), target);
    // A CDP disk's page bounds the times its links may name: from the oldest
    // its journal serves (rounded up to the millisecond the text shows, so
    // that the time shown is served) to its newest write; left out when the
    // storage server cannot say (a disabled disk has no journal open).
    ULONGLONG first = 0;
    ULONGLONG newest = 0;
    if (object["MediaType"].asUInt() == ISCSI_TARGET_MEDIA_TYPE_CDP &&
        managed.client().GetCdpHistory(target, &first, &newest) == 0) {
        object["CDPHistory"]["First"] = CdpTimeText(static_cast<LONGLONG>((first + 999) / 1000 * 1000));
        object["CDPHistory"]["NewestWrite"] = newest != 0 ? CdpTimeText(static_cast<LONGLONG>(newest)) : "";
    }
    ReturnResponse(arg, object);
}

void target_add(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body) || !CheckNewTargetBody(arg, body)) return;
    _ISCSI_TARGET record = TargetFromBody(body);

    CRemoteCallClient& client = managed.client();
    bool createsFile = false;
    if (!CheckNewTargetFile(arg, client, body, record, &createsFile)) return;
    MHANDLE target = 0;
    const int code = static_cast<int>(client.AddTarget(&target, &record));
    if (code == 0) return ReturnResult(arg, 0, ReadTarget(client, target).ID);

    // A failed add leaves nothing of its own behind, and only that.
    std::string text = FailureText(client, code);
    // A refusal of the file itself names it (the server's code cannot).
    if (code == -ENODATA || code == RC_FILE_OF_ANOTHER_TARGET || code == RC_SERVER_OWN_FILE)
        text = FieldText(record.FileName) + ": " + text;
    // A file refused as one of the server's own was not made by this add,
    // though it may be there now (a side file of the server's store).
    if (createsFile && code != RC_SERVER_OWN_FILE) RemoveCreatedFile(client, record);
    LogFailedAdd(server, client, record, code, text);
    ReturnResult(arg, static_cast<uint32_t>(code), kRestNoId, text.empty() ? nullptr : text.c_str());
}

void target_update(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    if (body["TargetName"].isString() && !CheckTargetNameLength(arg, body["TargetName"].asString())) return;
    // A record that could not be read is never written back: its zeroed
    // fields would wipe the stored name, path and portals.
    _ISCSI_TARGET record{};
    const DWORD read = managed.client().GetTargetConfig(target, &record);
    if (read != 0) return ReturnResult(arg, read);
    ApplyTargetChanges(body, &record);
    ReturnResult(arg, managed.client().SetTargetConfig(target, &record));
}

void target_delete(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().DeleteTarget(target));
}

void target_enable(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().SetTargetEnabled(target, 1));
}

void target_disable(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().SetTargetEnabled(target, 0));
}

void target_expend(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    ReturnResult(arg, managed.client().SetTargetCapacity(target, body["DeviceSize"].asInt64()));
}

void target_attach(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    int64_t id = 0;
    if (!BodyInteger(body, "PoolID", &id) || id <= 0 || id > 0xFFFFFFFFLL)
        return RestError(arg, 400, "the pool ID must be a server pool's ID", "PoolID");
    // A target moved into a pool that does not exist is served by no portal.
    MHANDLE pool = kRpcNoObject;
    if (!LookUpObject(arg, managed.client(), MID_SERVER_POOL, 0, id, &pool)) return;
    if (pool == kRpcNoObject) return RestError(arg, 404, "no server pool has the ID " + std::to_string(id), "PoolID");
    ReturnResult(arg, managed.client().AttachToPoolByID(target, static_cast<DWORD>(id)));
}
