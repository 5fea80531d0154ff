// Routing of /storageservers: the server segment of the path names a
// managed server, the rest a resource below it or the server itself.
#include "console/rest/servers_handler.h"

#include "console/registry/cluster_base.h"
#include "console/rest/accounts_handler.h"
#include "console/rest/applications_handler.h"
#include "console/rest/host_lists_handler.h"
#include "console/rest/ipfilters_handler.h"
#include "console/rest/logs_handler.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/server_pools_handler.h"
#include "console/rest/storage_pools_handler.h"
#include "console/rest/targetexs_handler.h"
#include "console/rest/targets_handler.h"

namespace {

constexpr const char* kRoot = "/storageservers";
constexpr uint64_t kNoServer = STORAGE_SERVER_NO_HANDLE;

// Resources below a server, tried in this order. A null handler is a
// resource this console does not serve yet: it answers as an unknown path.
struct ChildResource {
    const char* name;
    ResourceHandler handler;
};
const ChildResource kChildResources[] = {
    {"/storagepools", storage_pools_handler}, {"/targets", targets_handler}, {"/targetexs", targetexs_handler},
    {"/applications", applications_handler}, {"/ipfilters", [](auto a, auto p, auto m, uint64_t s) { ipfilters_handler(a, p, m, s, 0); }}, {"/serverpools", server_pools_handler},
    {"/users", users_handler},        {"/groups", groups_handler},  {"/logs", logs_handler},
};

// Host lists, discovery and files of a server. They check the server handle
// themselves, so they are reached whatever the handle; "below" also takes
// paths under the name.
struct HostResource {
    const char* method;
    const char* name;
    bool below;
    ResourceHandler handler;
};
const HostResource kHostResources[] = {
    {"GET", "/scsis", false, global_scsis_json},    {"GET", "/disks", false, global_disks_json}, {"GET", "/volumes", false, global_volumes_json},
    {"GET", "/cdroms", false, global_cdroms_json},   {"GET", "/ipv4s", false, global_ipv4s_json}, {"GET", "/ipv6s", false, global_ipv6s_json},
    {"GET", "/info", false, global_info_json},     {"PUT", "/discovery", false, global_discovery_json},
    {"GET", "/files", true, global_files_json},      {"GET", "/freespace", false, global_freespace_json},
};

void Serve(shttpd_arg* arg, ResourceHandler handler, const char* rest, const char* method, uint64_t server)
{
    if (handler == nullptr)
        HttpError(arg, 403);
    else
        handler(arg, rest, method, server);
}

// A resource below a known server; false when the path names none.
bool RouteChild(shttpd_arg* arg, const char* path, const char* rest, const char* method, uint64_t server)
{
    if (IsRoot(path, "/storageservers/findservers")) {
        find_server_json(arg);
        return true;
    }
    for (const ChildResource& child : kChildResources) {
        if (!IsChildNodes(rest, child.name)) continue;
        Serve(arg, child.handler, rest, method, server);
        return true;
    }
    return false;
}

bool RouteHostResource(shttpd_arg* arg, const char* rest, const char* method, uint64_t server)
{
    for (const HostResource& host : kHostResources) {
        if (!IsMethod(method, host.method)) continue;
        if (!(host.below ? IsChildNodes(rest, host.name) : IsRoot(rest, host.name))) continue;
        Serve(arg, host.handler, rest, method, server);
        return true;
    }
    return false;
}

// The server itself and the list of servers.
void RouteServer(shttpd_arg* arg, const char* path, const char* rest, const char* method, uint64_t server)
{
    const bool whole = IsRoot(path, kRoot);
    if (whole && IsMethod(method, "GET")) return servers_json(arg);
    if (IsRoot(rest, "/smtp") && IsMethod(method, "GET")) return server_smtp_json(arg, server);
    if (IsRoot(rest, "/smtp") && IsMethod(method, "PUT")) return server_smtp_update(arg, server);
    if (IsRoot(rest, "/smtp/test") && IsMethod(method, "PUT")) return server_smtp_test(arg, server);
    if (server != kNoServer && IsMethod(method, "GET")) return server_json(arg, server);
    if (server != kNoServer && IsMethod(method, "PUT")) return server_update(arg, server);
    if (whole && IsMethod(method, "POST")) return server_add(arg);
    if (server != kNoServer && IsMethod(method, "DELETE")) return server_delete(arg, server);
    HttpError(arg, 403);
}

}  // namespace

void servers_handler(shttpd_arg* arg, const char* path, const char* method)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 404);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kRoot, &rest);
    if (id != -1 && !IsRoot(path, "/storageservers/findservers")) {
        // Only digits name a server: a segment such as "undefined" or "1x"
        // would read as a number (0, the first server, or 1) and act on a
        // server nobody named.
        std::string problem;
        if (!StrictIdSegment(path, kRoot, &problem)) return RestError(arg, 400, "the storage server " + problem);
    }
    const uint64_t server = id == -1 ? kNoServer : g_ClusterBase.IdToMId(static_cast<uint64_t>(id), 0);
    if (id > 0 && server == kNoServer)
        return RestError(arg, 404, "no managed storage server has the ID " + std::to_string(id));
    if (server != kNoServer && RouteChild(arg, path, rest, method, server)) return;
    if (RouteHostResource(arg, rest, method, server)) return;
    RouteServer(arg, path, rest, method, server);
}