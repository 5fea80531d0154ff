// Routing of /storageservers/<sid>/targets: the list and the add on the
// resource itself, the operations on one target named by its stored ID,
// and the hand-over of a target's own resources to their handlers.
#include "console/rest/targets_handler.h"

#include "console/rest/applications_handler.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/snapshots_handler.h"
#include "console/rest/target_access_handlers.h"
#include "console/registry/cluster_base.h"
#include "eventlog/eventlog.h"

namespace {

constexpr const char* kPrefix = "/targets";

using TargetOperation = void (*)(shttpd_arg* arg, uint64_t server, MHANDLE target);

// Operations on one target, tried in this order. A null name is the target
// itself (nothing follows its id); an action's name must be the whole rest
// of the path.
struct TargetAction {
    const char* method;
    const char* name;
    TargetOperation operation;
};
const TargetAction kTargetActions[] = {
    {"PUT", nullptr, target_update},
    {"PUT", "/enable", target_enable},
    {"PUT", "/disable", target_disable},
    {"PUT", "/expend", target_expend},
    {"PUT", "/attach", target_attach},
    {"GET", "/performance", target_performance},
    {"GET", "/performances", target_performances},
    {"GET", nullptr, target_json},
    {"DELETE", nullptr, target_delete},
};

// Resources of one target served by their own handlers; a null method takes
// any method, "below" also takes paths under the name. A null handler is a
// resource this console does not serve yet: it answers as an unknown path.
struct TargetChild {
    const char* method;
    const char* name;
    bool below;
    TargetResourceHandler handler;
};
const TargetChild kTargetChildren[] = {
    {"GET", "/applications", false,
     [](shttpd_arg* a, const char*, const char*, uint64_t s, MHANDLE t) { applications_json(a, s, t); }}, {nullptr, "/snapshots", true, target_snapshots_handler},
    {nullptr, "/initiators", true, initiators_handler},  {nullptr, "/ipfilters", true, ipfilters_handler},
    {nullptr, "/chaps", true,
     [](shttpd_arg* a, const char* p, const char* m, uint64_t s, MHANDLE t) { chaps_handler(a, p, m, s, t, false); }},
};

// What the URL names below the resource.
struct TargetRequest {
    const char* path;
    const char* method;
    uint64_t server;
    int64_t id;         // -1: no id in the path
    const char* child;  // the rest after the id; null when nothing follows it
};

// The live handle of the target the request names (-1 without an id or for
// an id the server does not know). A failed lookup is logged and answered.
bool LookUpTarget(shttpd_arg* arg, CRemoteCallClient& client, const TargetRequest& request, MHANDLE* target)
{
    DWORD result = 0;
    if (LookUpObject(arg, client, MID_TARGET, 0, request.id, target, &result)) return true;
    SysLogEx(g_dwLogIndex, kLogWarning, "API target lookup failed: server=%llu request=%s url=%s targetId=%llu child=%s ret=%x.",
           static_cast<unsigned long long>(request.server), request.method, request.path,
           static_cast<unsigned long long>(request.id), request.child ? request.child : "", result);
    return false;
}

bool RouteChild(shttpd_arg* arg, const TargetRequest& request, MHANDLE target)
{
    for (const TargetChild& child : kTargetChildren) {
        if (child.method != nullptr && !IsMethod(request.method, child.method)) continue;
        if (!(child.below ? IsChildNodes(request.child, child.name) : IsRoot(request.child, child.name))) continue;
        if (child.handler == nullptr) return false;
        child.handler(arg, request.child, request.method, request.server, target);
        return true;
    }
    return false;
}

// One existing target; false when the method and path name no route.
bool RouteTarget(shttpd_arg* arg, const TargetRequest& request, MHANDLE target)
{
    const bool itself = request.child == nullptr || *request.child == '\0';
    for (const TargetAction& action : kTargetActions) {
        if (!IsMethod(request.method, action.method)) continue;
        if (action.name == nullptr ? !itself : !IsRoot(request.child, action.name)) continue;
        action.operation(arg, request.server, target);
        return true;
    }
    return RouteChild(arg, request, target);
}

}  // namespace

void targets_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 500);
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);

    TargetRequest request{path, method, server, -1, nullptr};
    request.id = GetID(path, kPrefix, &request.child);
    std::string problem;
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the target " + problem);
    MHANDLE target = kRpcNoObject;
    if (!LookUpTarget(arg, managed.client(), request, &target)) return;

    if (IsRoot(path, kPrefix) && IsMethod(method, "GET")) return targets_json(arg, server);
    if (IsRoot(path, kPrefix) && IsMethod(method, "POST")) return target_add(arg, server);
    if (request.id != -1 && target == kRpcNoObject)
        return RestError(arg, 403, "no target has the ID " + std::to_string(request.id));
    if (target != kRpcNoObject && RouteTarget(arg, request, target)) return;
    HttpError(arg, 403);
}
