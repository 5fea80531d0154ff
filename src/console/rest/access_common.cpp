#include "console/rest/access_common.h"

#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_request.h"
#include "platform/inetaddr.h"

#include <algorithm>

namespace {

// A MAC address is the first six bytes of the record's eight.
constexpr int kMacAddressBytes = 6;
// The query as QueryParameters reads it: at most this many characters.
constexpr size_t kQueryMax = 255;

}  // namespace

std::string ClientAddressText(const _CLIENTCONFIG& record)
{
    const int family = static_cast<int>(record.AF_Family);
    if (family == STORED_AF_INET || family == STORED_AF_INET6) return Ip2Str(family, &record.IPV6.IPAddress);
    char text[3 * kMacAddressBytes] = "";
    netaddr::MacToStr(reinterpret_cast<const BYTE*>(record.MacAddress), kMacAddressBytes, text, sizeof text);
    return text;
}

Json::Value ClientObject(const _CLIENTCONFIG& record)
{
    Json::Value object(Json::objectValue);
    object["IPFamily"] = static_cast<Json::UInt>(record.AF_Family);
    object["Address"] = ClientAddressText(record);
    object["NameType"] = static_cast<int>(record.bHasName);
    object["Access"] = static_cast<int>(record.bAccess);
    object["ComputerName"] = FieldText(record.pcName);
    return object;
}

bool ReadJsonBody(shttpd_arg* arg, Json::Value* body)
{
    bool done = false;
    if (!post_handler(arg, &done) || !done) return false;
    if (ParseBody(arg, body)) return true;
    ReturnResult(arg, 500);
    return false;
}

bool QueryValue(shttpd_arg* arg, const char* name, char* out, int size)
{
    if (arg->input.data == nullptr || arg->input.length <= 0) return false;
    const std::string line(arg->input.data, static_cast<size_t>(arg->input.length));
    const size_t mark = line.find('?');
    if (mark == std::string::npos) return false;
    const size_t blank = line.find(' ', mark + 1);
    if (blank == std::string::npos) return false;
    const std::string query = line.substr(mark + 1, std::min(blank - mark - 1, kQueryMax));
    return shttpd_get_var(name, query.c_str(), static_cast<int>(query.size()), out, size) > 0;
}
