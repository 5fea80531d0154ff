#include "console/web/storage_servers_bridge.h"

#include "console/native/native_api.h"
#include "console/web/api_answers.h"
#include "console/web/json_text.h"

#include <cctype>
#include <cstdio>
#include <strings.h>

namespace {

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string QueryEscape(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// The raw query of a request target, without the "?".
std::string RawQuery(const httplib::Request& request)
{
    size_t mark = request.target.find('?');
    return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

std::string NativePath(const std::string& path)
{
    std::string rest = path.compare(0, 4, "/api") == 0 ? path.substr(4) : path;
    return rest.empty() ? "/" : rest;
}

// The log export of a server (/api/storageservers/<sid>/logs/export): its
// text is a file to save, not a page. Only status and body cross from the
// native layer, so the front end names it an attachment itself.
// Matched by hand: GCC 12 warns inside std::regex's own code at -O1.
bool IsLogExport(const httplib::Request& request)
{
    static const std::string head = "/api/storageservers/", tail = "/logs/export";
    const std::string& path = request.path;
    if (request.method != "GET" || path.size() <= head.size() ||
        strncasecmp(path.c_str(), head.c_str(), head.size()) != 0)
        return false;
    size_t end = head.size();
    while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
    if (end == head.size()) return false;
    std::string rest = path.substr(end);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest.size() == tail.size() && strncasecmp(rest.c_str(), tail.c_str(), tail.size()) == 0;
}

}  // namespace

StorageServersAnswer invokeStorageServersAPI(const std::string& method, const std::string& path,
                                             const std::string& query, const std::string& body)
{
    StorageServersAnswer answer;
    char* out = nullptr;
    int32_t status = 0;
    int32_t result = StorageServersJsonApi(method.c_str(), path.c_str(), query.c_str(), body.c_str(), &out, &status);
    if (result != 0) {
        answer.status = 500;
        answer.error = "storage servers api failed: " + std::to_string(result);
        return answer;
    }
    answer.status = status == 0 ? 200 : status;
    if (out != nullptr) {
        answer.body = out;
        StorageServersFree(out);
    }
    return answer;
}

std::string EncodeQuery(const QueryValues& values)
{
    std::string out;
    for (const auto& [name, list] : values) {
        for (const std::string& value : list) {
            if (!out.empty())
                out += "&";
            out += QueryEscape(name) + "=" + QueryEscape(value);
        }
    }
    return out;
}

std::string decodeStorageServersResponse(const std::string& method, const std::string& path,
                                         const QueryValues* query, Json::Value& destination)
{
    StorageServersAnswer answer = invokeStorageServersAPI(method, path, query ? EncodeQuery(*query) : "", "");
    if (!answer.error.empty())
        return answer.error;
    if (answer.status != 200)
        return "storage servers api returned status " + std::to_string(answer.status) + " for " + path;
    if (answer.body.empty())
        return std::string();
    std::string error;
    Json::Value value;
    if (!ParseJsonBody(answer.body, false, value, error))
        return "unmarshal " + path + " failed: " + error;
    destination = std::move(value);
    return std::string();
}

namespace {

// Why the path cannot name anything, or "": ids and names never hold a zero
// or other control byte (a zero would cut the path short and name another
// object), nor a "/" sent encoded (it would split one segment into two);
// nor do the query's values or the body hold a zero byte.
std::string ForbiddenPathByte(const httplib::Request& request)
{
    for (unsigned char byte : request.path)
        if (byte < 0x20 || byte == 0x7F) return "the path holds a control byte, which no ID or name holds";
    const std::string raw = request.target.substr(0, request.target.find('?'));
    for (size_t at = raw.find('%'); at != std::string::npos; at = raw.find('%', at + 1)) {
        const std::string code = raw.substr(at + 1, 2);
        if (code == "2F" || code == "2f" || code == "5C" || code == "5c")
            return "the path holds an encoded \"/\" or \"\\\", which no ID or name holds";
    }
    // The query and body cross to the REST tree as terminated texts: a zero
    // byte there would cut them short.
    for (const auto& [name, value] : request.params)
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return "the query's " + name.substr(0, name.find('\0')) + " holds a zero byte, which no name or path holds";
    if (request.body.find('\0') != std::string::npos)
        return "the body holds a zero byte outside a JSON text; a zero byte is no part of JSON";
    return std::string();
}

}  // namespace

void storageServersHandler(const httplib::Request& request, httplib::Response& response)
{
    const std::string forbidden = ForbiddenPathByte(request);
    if (!forbidden.empty()) return WriteApiError(response, 400, forbidden);
    StorageServersAnswer answer =
        invokeStorageServersAPI(request.method, NativePath(request.path), RawQuery(request), request.body);
    if (!answer.error.empty())
        return http_error(response, 500, "");
    response.status = answer.status;
    if (answer.status == 200 && IsLogExport(request)) {
        response.set_header("Content-Disposition", "attachment; filename=\"storageserver.log\"");
        return response.set_content(answer.body, "text/plain; charset=utf-8");
    }
    response.set_content(answer.body, kJsonContentType);
}
