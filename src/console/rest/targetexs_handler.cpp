// Routing of /storageservers/<sid>/targetexs: the list and the add on the
// resource itself, the operations on one super target named by its stored
// ID, and the hand-over of its CHAP links, initiators and IP filters.
#include "console/rest/targetexs_handler.h"

#include "console/rest/applications_handler.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/target_access_handlers.h"

namespace {

constexpr const char* kPrefix = "/targetexs";

using TargetExOperation = void (*)(shttpd_arg* arg, uint64_t server, MHANDLE target);
using ChildHandler = void (*)(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE target);

// Operations on one super target, in this order. A null name is the super
// target itself; an action's name must be the whole rest of the path (a
// trailing "/" allowed).
struct Action {
    const char* method;
    const char* name;
    TargetExOperation operation;
};
const Action kActions[] = {
    {"PUT", nullptr, targetex_update},
    {"PUT", "/enable", targetex_enable},
    {"PUT", "/disable", targetex_disable},
    {"PUT", "/rebuild", targetex_rebuild},
    {"GET", "/lunstatus", targetex_lunstatus},
    {"GET", "/performance", targetex_performance},
    {"GET", "/performances", targetex_performances},
};

// Resources of a super target served by the target-access handlers, any
// method, the name and paths below it.
struct Child {
    const char* name;
    ChildHandler handler;
};
const Child kChildren[] = {
    {"/initiators", initiators_handler},
    {"/ipfilters", ipfilters_handler},
    {"/chaps", [](shttpd_arg* a, const char* p, const char* m, uint64_t s, MHANDLE t) { chaps_handler(a, p, m, s, t, true); }},
};

// The live handle of super target id, or -1. The service's lookup by ID
// may not know super targets; the list is walked then, so an ID a list
// gave always names its super target.
bool LookUpTargetEx(shttpd_arg* arg, CRemoteCallClient& client, int64_t id, MHANDLE* target)
{
    if (!LookUpObject(arg, client, MID_TARGET_EX, 0, id, target)) return false;
    if (id == -1 || *target != kRpcNoObject) return true;
    MHANDLE previous = 0;
    MHANDLE next = 0;
    while (client.FindNextTargetEx(previous, &next) == 0 && next != 0) {
        _ISCSI_TARGET_EX record{};
        if (client.GetTargetConfigEx(next, &record) == 0 && static_cast<int64_t>(record.ID) == id) {
            *target = next;
            return true;
        }
        previous = next;
    }
    return true;
}

bool RouteTargetEx(shttpd_arg* arg, const char* child, const char* method, uint64_t server, MHANDLE target)
{
    const bool itself = child == nullptr || IsRoot(child, "");
    for (const Action& action : kActions) {
        if (!IsMethod(method, action.method)) continue;
        if (action.name == nullptr ? !itself : !IsRoot(child, action.name)) continue;
        action.operation(arg, server, target);
        return true;
    }
    if (child != nullptr)
        for (const Child& resource : kChildren)
            if (IsChildNodes(child, resource.name)) {
                resource.handler(arg, child, method, server, target);
                return true;
            }
    if (child != nullptr && IsRoot(child, "/applications")) {
        if (!IsMethod(method, "GET")) return false;
        applications_json(arg, server, target);
        return true;
    }
    if (IsMethod(method, "DELETE")) {
        targetex_delete(arg, server, target);
        return true;
    }
    if (IsMethod(method, "GET")) {
        targetex_json(arg, server, target);
        return true;
    }
    return false;
}

}  // namespace

void targetexs_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 401);
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);

    const char* child = nullptr;
    const int64_t id = GetID(path, kPrefix, &child);
    std::string problem;
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the super target " + problem);
    MHANDLE target = kRpcNoObject;
    if (!LookUpTargetEx(arg, managed.client(), id, &target)) return;

    if (IsRoot(path, kPrefix) && IsMethod(method, "GET")) return targetexs_json(arg, server);
    if (IsRoot(path, kPrefix) && IsMethod(method, "POST")) return targetex_add(arg, server);
    if (id != -1 && target == kRpcNoObject)
        return RestError(arg, 403, "no super target has the ID " + std::to_string(id));
    if (target != kRpcNoObject && RouteTargetEx(arg, child, method, server, target)) return;
    HttpError(arg, 403);
}
