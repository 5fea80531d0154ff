#include "console/web/router.h"

#include "console/web/api_answers.h"
#include "console/web/basic_auth.h"
#include "console/web/dashboard_summary.h"
#include "console/web/http_front.h"
#include "console/web/listeners.h"
#include "console/web/request_guard.h"
#include "console/web/self_config_api.h"
#include "console/web/storage_servers_bridge.h"

#include "eventlog/eventlog.h"

#include <algorithm>
#include <mutex>
#include <ctime>

namespace {

// A refused console login reaches the security record with its address, the
// user it named and why; the same refusal again within a minute is counted.
void RecordRefusedLogin(const httplib::Request& request, const std::string& reason)
{
    std::string user, password;
    if (!BasicCredentials(request, user, password))
        return;
    SysLogSecurity("", kLogWarning, "A console login from %s for the user \"%s\" was refused: %s.",
                   request.remote_addr.c_str(), user.c_str(), reason.c_str());
}

constexpr const char* kRequestIdHeader = "request-id";
constexpr const char* kMalformedLengthWords =
    "the request's Content-Length is not a whole number of bytes (digits only, 0 or more)";

bool InApiArea(const std::string& path)
{
    return path == "/api" || path.compare(0, 5, "/api/") == 0;
}

// A browser asking for a page while logins are paused gets a page in words
// (the stylesheet would be refused too, so it stands alone); it asks for
// the login again once the pause is over.
void WriteLockedOutPage(httplib::Response& response, long long waitSeconds)
{
    const time_t until = std::time(nullptr) + static_cast<time_t>(waitSeconds);
    tm utc{};
    gmtime_r(&until, &utc);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
    const std::string seconds = std::to_string(waitSeconds);
    const std::string words = "Too many wrong logins from this address. The console takes a login again in " +
                              seconds + (waitSeconds == 1 ? " second" : " seconds") + ", at " + clock + " UTC.";
    response.status = 429;
    response.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                         "<meta http-equiv=\"refresh\" content=\"" + seconds + "\">"
                         "<title>Login paused - Depotline console</title></head>\n"
                         "<body data-state=\"locked-out\"><h1>Login paused</h1>\n<p id=\"lockout\">" + words +
                         "</p>\n<p>This page asks for the login again then.</p></body></html>\n",
                         "text/html; charset=utf-8");
}

// Text shown inside a page: markup characters as entities.
std::string HtmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Where the built-in password is taken: this console's own address and
// port on the machine itself, "" when it listens on no loopback address.
std::string ConsoleOnThisMachine(const ConsoleContext& context, const httplib::Request& request)
{
    std::string bind;
    bool https = false;
    {
        std::lock_guard lock(context.configLock);
        bind = context.config.Config.BindAddr;
        https = context.config.Config.Https;
    }
    bind.erase(0, bind.find_first_not_of(" \t"));
    bind.erase(bind.find_last_not_of(" \t") + 1);
    std::string host;
    if (bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]")
        host = "127.0.0.1";
    else if (IsLoopbackText(bind))
        host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    else if (bind.size() > 2 && bind.front() == '[' && IsLoopbackText(bind.substr(1, bind.size() - 2)))
        host = bind;
    if (host.empty()) return "";
    const std::string port = request.local_port > 0 ? std::to_string(request.local_port) : "<port>";
    return std::string(https ? "https" : "http") + "://" + host + ":" + port + "/";
}

// The built-in password from another host: refused in words, on a page for
// a browser, in JSON for the API, with advice that works where the console
// runs. The address is the numeric one the connection gives.
void WriteBuiltInRefused(const ConsoleContext& context, const httplib::Request& request, httplib::Response& response)
{
    const std::string local = ConsoleOnThisMachine(context, request);
    const std::string advice =
        !local.empty()
            ? "Open the console on the machine (" + local +
                  ") and set a password of your own on Settings > Console login; that one is taken from anywhere."
            : "This console listens on no loopback address, so its built-in password is taken nowhere: set BindAddr "
              "in its settings file (depotline.conf) to 127.0.0.1 or leave it blank, start it again, open it on the "
              "machine and set a password of your own on Settings > Console login; that one is taken from anywhere.";
    const std::string words =
        "The console's built-in password is taken only from this machine itself (a loopback address such as "
        "127.0.0.1), not from " + request.remote_addr + ". " + advice;
    if (InApiArea(request.path))
        return WriteApiError(response, 403, words);
    response.status = 403;
    response.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                         "<title>Built-in password refused - Depotline console</title></head>\n"
                         "<body data-state=\"built-in-refused\"><h1>Built-in password refused</h1>\n<p id=\"refusal\">" +
                             HtmlEscaped(words) + "</p></body></html>\n",
                         "text/html; charset=utf-8");
}

}  // namespace

Router::Router(ConsoleContext& context) : context_(context), pages_(context.config.Config.Home)
{
    auto self = [this](void (*handler)(ConsoleContext&, const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& q, httplib::Response& r) { handler(context_, q, r); };
    };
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
    SetSecurityHeaders(response);
    if (request.has_header(kRequestIdHeader))
        response.set_header(kRequestIdHeader, request.get_header_value(kRequestIdHeader));
    // A length the HTTP layer read as 0 ("abc") leaves the body unread.
    if (RequestLengthMalformed())
        return WriteApiError(response, 400, kMalformedLengthWords);

    // An address that guessed wrong too often, or while all addresses
    // together did, waits before its credentials are looked at again, right
    // ones included.
    if (long long wait = context_.throttle.WaitSeconds(request.remote_addr); wait > 0) {
        if (request.has_header("Authorization")) {
            context_.throttle.Held(request.remote_addr, request.get_header_value("Authorization"));
            RecordRefusedLogin(request, "too many wrong passwords came from this address (or from all addresses "
                                        "together); it was not checked");
        }
        response.set_header("Retry-After", std::to_string(wait));
        if (!InApiArea(request.path))
            return WriteLockedOutPage(response, wait);
        return WriteApiError(response, 429,
                             "too many wrong logins; try again in " + std::to_string(wait) +
                                 " seconds");
    }
    bool credentialsGiven = false;
    if (!Authenticate(context_.login, request, response, &credentialsGiven)) {
        if (credentialsGiven) {
            context_.throttle.Failed(request.remote_addr, request.get_header_value("Authorization"));
            RecordRefusedLogin(request, "wrong user name or password");
        }
        return;
    }
    if (BuiltInPasswordFromElsewhere(request)) {
        RecordRefusedLogin(request, "the built-in password is taken only from this machine itself");
        return WriteBuiltInRefused(context_, request, response);
    }
    context_.throttle.Succeeded(request.remote_addr);
    // The administrator's request: its lines never wait on the strangers' gate.
    StrangerLines known(false);

    const std::string refusal = CrossSiteRefusal(request);
    if (!refusal.empty())
        return WriteApiError(response, 403, refusal);

    // One path may have several routes (GET and PUT /api/self/config).
    const Route* chosen = nullptr;
    bool pathKnown = false;
    for (const Route& route : routes_) {
        bool matches = route.prefix ? request.path.compare(0, route.path.size(), route.path) == 0
                                    : request.path == route.path;
        if (!matches)
            continue;
        pathKnown = true;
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

namespace {

// Words for an error the HTTP layer answered before any route saw the
// request (a malformed request line or body, a body over the limit), or
// that a route left without a body.
std::string StatusWords(int status)
{
    switch (status) {
    case 400: return "the request is malformed: its request line, headers or body could not be read";
    case 413: return "the body is larger than the console takes (" + std::to_string(kMaxRequestBody / (1024 * 1024)) +
                     " MiB)";
    case 414: return "the request's address is too long";
    case 416: return "the requested range is not in the answer";
    case 500: return "the console could not complete the request";
    default: return "the request was refused (HTTP " + std::to_string(status) + ")";
    }
}

}  // namespace

void Router::InstallOn(httplib::Server& server) const
{
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                     httplib::Response& response) {
        if (!response.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        response.headers.erase("Content-Type");
        if (!response.has_header("X-Frame-Options"))
            SetSecurityHeaders(response);
        // A request that stopped coming is not a malformed one.
        if (response.status == 400 && RequestReadTimedOut()) {
            WriteApiError(response, 408, "the request stopped coming before its end: the console waits at most " +
                                             std::to_string(CPPHTTPLIB_READ_TIMEOUT_SECOND) +
                                             " seconds for each next part of a request (its headers and body)");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A chunked body past the limit stopped being read.
        if (RequestBodyTooLarge()) {
            WriteApiError(response, 413, StatusWords(413));
            return httplib::Server::HandlerResponse::Handled;
        }
        // A negative length is no body too large.
        if (RequestLengthMalformed()) {
            WriteApiError(response, 400, kMalformedLengthWords);
            return httplib::Server::HandlerResponse::Handled;
        }
        WriteApiError(response, response.status, StatusWords(response.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    auto handle = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, response); };
    const std::string everything = ".*";
    server.Get(everything, handle);
    server.Post(everything, handle);
    server.Put(everything, handle);
    server.Patch(everything, handle);
    server.Delete(everything, handle);
    server.Options(everything, handle);
}
