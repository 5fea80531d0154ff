#include "console/web/request_guard.h"

#include <cctype>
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
    return type.size() == json.size() || type[json.size()] == ';' || type[json.size()] == ' ';
}

// host[:port] in lower case, without the scheme's default port.
std::string Authority(std::string text, const std::string& scheme)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    if (text.size() > defaultPort.size() && text.compare(text.size() - defaultPort.size(), defaultPort.size(),
                                                         defaultPort) == 0)
        text.resize(text.size() - defaultPort.size());
    return text;
}

// The Origin ("scheme://host[:port]", as browsers send it) is the console
// itself: the scheme of the connection the request came on, and the host
// and port it was sent to.
bool OriginIsConsole(const std::string& origin, const std::string& scheme, const std::string& host)
{
    const size_t split = origin.find("://");
    if (split == std::string::npos || host.empty() || strncasecmp(origin.c_str(), scheme.c_str(), split) != 0 ||
        split != scheme.size())
        return false;
    return Authority(origin.substr(split + 3), scheme) == Authority(host, scheme);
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
    const std::string scheme = request.ssl != nullptr ? "https" : "http";
    if (request.has_header("Origin") &&
        !OriginIsConsole(request.get_header_value("Origin"), scheme, request.get_header_value("Host")))
        return "requests from another site are refused";
    if (request.has_header("Sec-Fetch-Site")) {
        const std::string site = request.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none")
            return "requests from another site are refused";
    }
    // The value is "1" and nothing else, as the README tells a script to send.
    if (request.get_header_value(kConsoleRequestHeader) != "1")
        return std::string("the header ") + kConsoleRequestHeader + ": 1 is missing";
    if (!request.body.empty() && !IsJsonType(request.get_header_value("Content-Type")))
        return "the body must be sent as application/json";
    return std::string();
}
