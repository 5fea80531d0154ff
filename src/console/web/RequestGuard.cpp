/*
 * Sets the browser protection headers and decides whether a changing API call may come from
 * another site. CrossSiteRefusal returns an empty text to let a request pass, or the reason of the
 * first check that fails; neither function keeps state.
 */
#include "console/web/RequestGuard.h"

#include <strings.h>

namespace {

bool IsSafeMethod(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool InApi(const std::string& path)
{
    return path == "/api" || path.compare(0, 5, "/api/") == 0;
}

// "application/json", with or without parameters, in any case.
bool IsJsonType(const std::string& type)
{
    const std::string json = "application/json";
    if (type.size() < json.size() || strncasecmp(type.c_str(), json.c_str(), json.size()) != 0)
        return false;
    // The next character must end the type, so "application/jsonp" does not pass.
    return type.size() == json.size() || type[json.size()] == ';' || type[json.size()] == ' ';
}

// The Origin names the host the request was sent to (scheme aside, the
// browser sends exactly "scheme://host[:port]").
bool OriginIsHost(const std::string& origin, const std::string& host)
{
    const size_t scheme = origin.find("://");
    return scheme != std::string::npos && !host.empty() && strcasecmp(origin.c_str() + scheme + 3, host.c_str()) == 0;
}

}  // namespace

void SetSecurityHeaders(httplib::Response& response)
{
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                        "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
}

std::string CrossSiteRefusal(const httplib::Request& request)
{
    if (IsSafeMethod(request.method) || !InApi(request.path))
        return std::string();
    if (request.has_header("Origin") && !OriginIsHost(request.get_header_value("Origin"),
                                                      request.get_header_value("Host")))
        return "requests from another site are refused";
    if (request.has_header("Sec-Fetch-Site")) {
        const std::string site = request.get_header_value("Sec-Fetch-Site");
        // Browsers send "none" for requests the user started directly; "same-site", a sibling
        // host, is refused.
        if (site != "same-origin" && site != "none")
            return "requests from another site are refused";
    }
    // An HTML form cannot set a custom header, and a script on another origin needs a preflight to
    // be allowed first.
    if (request.get_header_value(kConsoleRequestHeader).empty())
        return std::string("the header ") + kConsoleRequestHeader + " is missing";
    if (!request.body.empty() && !IsJsonType(request.get_header_value("Content-Type")))
        return "the body must be sent as application/json";
    return std::string();
}
