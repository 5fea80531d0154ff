// The super-target operations: one or a few RemoteCall commands each on the
// storage server's connection. A command the service refuses is answered
// with its code and the service's words for it.
#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/targetexs_handler.h"
#include "common/result_codes.h"

namespace {


// Both records of a super target and the state of its members; the codes
// of the two reads or-ed together (0 when both were read).
struct TargetExView {
    _ISCSI_TARGET_EX record{};
    uint64_t deviceSize = 0;
    LunStatus lun;
};

DWORD ReadTargetEx(CRemoteCallClient& client, MHANDLE target, TargetExView* view)
{
    _ISCSI_TARGET plain{};
    const DWORD ex = client.GetTargetConfigEx(target, &view->record);
    // The total size: the service may not read a super target as a plain
    // target, and the size then shows as 0.
    if (client.GetTargetConfig(target, &plain) == 0) view->deviceSize = plain.DeviceSize;
    client.GetTargetExLunStatus(target, &view->lun.status, &view->lun.param);
    return ex;
}

// What a refused super-target command means, and what to do about it.
std::string CommandWords(CRemoteCallClient& client, int code)
{
    switch (code) {
    case RC_NAME_EXISTS: return "a target or super target of that name exists already; choose another name";
    case RC_UNKNOWN_HANDLE: return "the storage server no longer has this super target; reload the list";
    case RC_TARGET_UNAVAILABLE: return "a member volume target does not exist on the storage server";
    case RC_NO_VOLUME_BOUND:
    case RC_VOLUME_ALREADY_ATTACHED:
        return "a member volume target is missing, disabled or already a member of another super target; "
               "check the member names on the Targets page";
    case RC_CLIENTS_LOGGED_IN: return "initiators are logged in to it; disconnect them first";
    case RC_WIN32_INVALID_PARAMETER:
        return "the storage server refused the values (members, LUN count or name); check them and try again";
    default: break;
    }
    return CommandFallbackWords(client, code);
}

// The answer of a command: its code, with words when it failed.
void AnswerCommand(shttpd_arg* arg, CRemoteCallClient& client, DWORD code, uint64_t id = kRestNoId)
{
    if (code == 0) return ReturnResult(arg, 0, id);
    ReturnResult(arg, code, kRestNoId, CommandWords(client, static_cast<int>(code)).c_str());
}

// A body parsed and checked; false when the request is answered already.
bool ReadTargetExBody(shttpd_arg* arg, bool adding, Json::Value* body)
{
    return ReadBody(arg, body) && CheckTargetExBody(arg, *body, adding);
}

}  // namespace

void targetexs_json(shttpd_arg* arg, uint64_t server)
{
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        RestList list(arg);
        MHANDLE previous = 0;
        MHANDLE next = 0;
        int code = 0;
        while ((code = static_cast<int>(client.FindNextTargetEx(previous, &next))) == 0 && next != 0) {
            TargetExView view;
            ReadTargetEx(client, next, &view);
            if (list.Take()) list.Add(targetex_json_object(client, view.record, view.deviceSize, view.lun));
            previous = next;
        }
        if (code != 0) return ListFailed(arg, client, code);
        list.Answer(arg, "Targets");
    });
}

void targetex_json(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        TargetExView view;
        const DWORD code = ReadTargetEx(client, target, &view);
        if (code != 0) return HttpError(arg, 500, static_cast<int>(code));
        ReturnResponse(arg, targetex_json_object(client, view.record, view.deviceSize, view.lun));
    });
}

void targetex_lunstatus(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        LunStatus lun;
        const DWORD code = client.GetTargetExLunStatus(target, &lun.status, &lun.param);
        if (code != 0) return AnswerCommand(arg, client, code);
        Json::Value object(Json::objectValue);
        object["LunStatus"] = static_cast<int>(lun.status);
        object["Param"] = static_cast<int>(lun.param);
        ReturnResponse(arg, object);
    });
}

void targetex_add(shttpd_arg* arg, uint64_t server)
{
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        Json::Value body;
        if (!ReadTargetExBody(arg, true, &body)) return;
        _ISCSI_TARGET_EX record = TargetExFromBody(body);
        MHANDLE target = 0;
        const DWORD code = client.AddTargetEx(&target, &record);
        if (code != 0) return AnswerCommand(arg, client, code);
        _ISCSI_TARGET_EX added{};
        client.GetTargetConfigEx(target, &added);
        ReturnResult(arg, 0, added.ID);
    });
}

void targetex_update(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        Json::Value body;
        if (!ReadTargetExBody(arg, false, &body)) return;
        // A record that could not be read is never written back over the
        // stored one.
        _ISCSI_TARGET_EX record{};
        const DWORD read = client.GetTargetConfigEx(target, &record);
        if (read != 0) return AnswerCommand(arg, client, read);
        ApplyTargetExChanges(body, &record);
        AnswerCommand(arg, client, client.SetTargetConfigEx(target, &record));
    });
}

void targetex_delete(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server,
               [&](CRemoteCallClient& client) { AnswerCommand(arg, client, client.DeleteTargetEx(target)); });
}

void targetex_enable(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server,
               [&](CRemoteCallClient& client) { AnswerCommand(arg, client, client.SetTargetEnabledEx(target, 1)); });
}

void targetex_disable(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server,
               [&](CRemoteCallClient& client) { AnswerCommand(arg, client, client.SetTargetEnabledEx(target, 0)); });
}

void targetex_rebuild(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    WithServer(arg, server,
               [&](CRemoteCallClient& client) { AnswerCommand(arg, client, client.RebuildTargetEx(target)); });
}
