/*
 * Turns a client record into the JSON members the access resources share, with the record's family
 * deciding how its address is written.
 */
#include "console/rest/access_common.h"

#include "console/rest/rest_convert.h"
#include "platform/inetaddr.h"

namespace {

// A MAC address is the first six bytes of the record's eight.
constexpr int kMacAddressBytes = 6;

}  // namespace

std::string ClientAddressText(const _CLIENTCONFIG& record)
{
    const int family = static_cast<int>(record.AF_Family);
    if (family == STORED_AF_INET || family == STORED_AF_INET6) return Ip2Str(family, &record.IPV6.IPAddress);
    // Six bytes fit exactly: 12 hex digits, 5 separators and the final null make 18.
    char text[3 * kMacAddressBytes] = "";
    netaddr::MacToStr(reinterpret_cast<const BYTE*>(record.MacAddress), kMacAddressBytes, text, sizeof text);
    return text;
}

Json::Value ClientObject(const _CLIENTCONFIG& record)
{
    Json::Value object(Json::objectValue);
    object["IPFamily"] = static_cast<Json::UInt>(record.AF_Family);
    object["Address"] = ClientAddressText(record);
    // The two flags are put out as numbers, not as JSON booleans.
    object["NameType"] = static_cast<int>(record.bHasName);
    object["Access"] = static_cast<int>(record.bAccess);
    object["ComputerName"] = FieldText(record.pcName);
    return object;
}
