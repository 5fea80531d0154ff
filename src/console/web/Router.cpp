/*
 * Takes each request through a fixed order: security headers, login throttle, login, cross-site
 * check, route table, and last the pages. The first step that refuses writes the answer and ends
 * the request. Handle runs on the worker threads of all servers the router is installed on, so it
 * changes nothing in the router itself.
 */
#include "console/web/Router.h"

#include "console/web/ApiAnswers.h"
#include "console/web/BasicAuth.h"
#include "console/web/DashboardSummary.h"
#include "console/web/RequestGuard.h"
#include "console/web/SelfConfigApi.h"
#include "console/web/StorageServersBridge.h"

#include <algorithm>

namespace {

constexpr const char* kRequestIdHeader = "request-id";

bool InApiArea(const std::string& path)
{
    return path == "/api" || path.compare(0, 5, "/api/") == 0;
}

}  // namespace

Router::Router(ConsoleContext& context) : context_(context), pages_(context.config.Config.Home)
{
    // Adapts a plain function to the route handler type. The result holds this router's address,
    // so the router must not move while its routes are in use.
    auto self = [this](void (*handler)(ConsoleContext&, const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& q, httplib::Response& r) { handler(context_, q, r); };
    };
    // An empty method list takes any method, and true marks a path prefix. Storage servers need
    // both entries, since the prefix with its slash does not match the bare path.
    routes_ = {
        {{"PUT"}, "/api/self/serverconfig", false, self(api_request_self)},
        {{"GET", "HEAD"}, "/api/self/config", false, self(api_self_config_get)},
        {{"PUT"}, "/api/self/config", false, self(api_self_config_put)},
        {{"GET", "HEAD"}, "/api/dashboard/summary", false, dashboardSummaryHandler},
        {{}, "/api/storageservers", false, storageServersHandler},
        {{}, "/api/storageservers/", true, storageServersHandler},
    };
}

void Router::Handle(const httplib::Request& request, httplib::Response& response) const
{
    // Set before any check, so refusals carry these headers too.
    SetSecurityHeaders(response);
    if (request.has_header(kRequestIdHeader))
        response.set_header(kRequestIdHeader, request.get_header_value(kRequestIdHeader));

    // An address that guessed wrong too often, or while all addresses
    // together did, waits before its credentials are looked at again, right
    // ones included.
    if (long long wait = context_.throttle.WaitSeconds(request.remote_addr); wait > 0) {
        response.set_header("Retry-After", std::to_string(wait));
        return WriteApiError(response, 429,
                             "too many wrong logins; try again in " + std::to_string(wait) +
                                 " seconds");
    }
    // A request without credentials, such as a browser's first one, is not counted as a wrong
    // guess.
    bool credentialsGiven = false;
    if (!Authenticate(context_.login, request, response, &credentialsGiven)) {
        if (credentialsGiven)
            context_.throttle.Failed(request.remote_addr);
        return;
    }
    context_.throttle.Succeeded(request.remote_addr);

    const std::string refusal = CrossSiteRefusal(request);
    if (!refusal.empty())
        return WriteApiError(response, 403, refusal);

    // One path may have several routes (GET and PUT /api/self/config).
    const Route* chosen = nullptr;
    // Tells 405 from 404: POST on /api/self/config finds the path twice but no route for the
    // method, so it gets 405.
    bool pathKnown = false;
    for (const Route& route : routes_) {
        bool matches = route.prefix ? request.path.compare(0, route.path.size(), route.path) == 0
                                    : request.path == route.path;
        if (!matches)
            continue;
        pathKnown = true;
        // A wrong method does not end the search: PUT /api/self/config passes over the GET route
        // and takes the next one.
        if (route.methods.empty() ||
            std::find(route.methods.begin(), route.methods.end(), request.method) != route.methods.end()) {
            chosen = &route;
            break;
        }
    }
    if (pathKnown && chosen == nullptr)
        return WriteApiError(response, 405, "the method " + request.method + " is not served on " + request.path);
    if (chosen != nullptr)
        return chosen->handler(request, response);
    // Paths of the API area that no route takes are not pages.
    if (InApiArea(request.path))
        return WriteApiError(response, 404, "no such API path");
    pages_.fhandle(request, response);
}

// The handler keeps a pointer to this router, which therefore has to outlive the server. HEAD
// needs no line of its own, as httplib hands it to the Get handlers.
void Router::InstallOn(httplib::Server& server) const
{
    auto handle = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, response); };
    const std::string everything = ".*";
    server.Get(everything, handle);
    server.Post(everything, handle);
    server.Put(everything, handle);
    server.Patch(everything, handle);
    server.Delete(everything, handle);
    server.Options(everything, handle);
}
