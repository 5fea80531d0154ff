// IP filters of the storage server or of one target: list, show, add (one
// address, a MAC address or a range of IPv4 addresses), change the address
// or the access kind, and remove.
#include "console/rest/ipfilters_handler.h"

#include "console/rest/access_common.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "platform/inetaddr.h"

#include <arpa/inet.h>

#include <string>

namespace {

constexpr const char* kPrefix = "/ipfilters";
// "IPFamily" of a body that asks for one IPv4 filter per address of a range.
constexpr int kIpRangeFamily = 255;
// Every address of a range costs a command and a stored row, while the
// server's connection serves nobody else.
constexpr uint64_t kMaxRangeAddresses = 4096;

Json::Value FilterObject(CRemoteCallClient& client, MHANDLE parent, MHANDLE filter)
{
    // Cleared for each filter: a failed read shows nothing of another one.
    _CLIENTCONFIG record{};
    client.GetStaticClientConfig(parent, filter, &record);
    Json::Value object = ClientObject(record);
    object["id"] = static_cast<Json::UInt>(record.ID);
    object["rid"] = static_cast<Json::UInt>(record.ID);  // never the live handle, an address in targetd
    return object;
}

// The address text into the record, read by its family. False for text
// that is not such an address: the filter would otherwise be stored with
// an all-zero address, which admits every initiator of its family. Family
// 0 is refused for the same reason: it is stored as an IPv4 filter.
bool TakeAddress(const std::string& text, _CLIENTCONFIG* record)
{
    const int family = static_cast<int>(record->AF_Family);
    if (family == STORED_AF_INET || family == STORED_AF_INET6)
        return Str2Ip(family, text.c_str(), &record->IPV6.IPAddress) == 1;
    if (family == 0) return false;
    return netaddr::StrToMac(text.c_str(), reinterpret_cast<BYTE*>(record->MacAddress)) == 1;
}

// The access kind of a body: one of the four the server knows. False after
// answering 400 for anything else (a kind the server would store but not
// understand).
bool TakeAccess(shttpd_arg* arg, const Json::Value& body, UCHAR* access)
{
    int64_t value = 0;
    if (!BodyInteger(body, "Access", &value) || value < ISCSI_ACCESS_READ_WRITE || value > ISCSI_ACCESS_REFUSE) {
        RestError(arg, 400, "the access must be 0 (read and write), 1 (virtual write), 2 (read only) or 3 (refuse)",
                  "Access");
        return false;
    }
    *access = static_cast<UCHAR>(value);
    return true;
}

void RefuseAddress(shttpd_arg* arg)
{
    RestError(arg, 400, "the address is not one of the filter's family", "Address");
}

// One IPv4 filter per address from "Address" to "Address2", both included;
// the answer is the OR of all results.
void AddRange(shttpd_arg* arg, CRemoteCallClient& client, MHANDLE parent, UCHAR access, const Json::Value& body)
{
    ULONG first = 0;
    ULONG last = 0;
    if (Str2Ip(STORED_AF_INET, body["Address"].asString().c_str(), &first) != 1 ||
        Str2Ip(STORED_AF_INET, body["Address2"].asString().c_str(), &last) != 1)
        return RefuseAddress(arg);
    const uint64_t low = ntohl(first);
    const uint64_t high = ntohl(last);
    if (low > high) return ReturnResult(arg, 0);
    if (high - low + 1 > kMaxRangeAddresses)
        return RestError(arg, 400, "a range holds at most " + std::to_string(kMaxRangeAddresses) + " addresses",
                         "Address2");
    _CLIENTCONFIG record{};
    record.AF_Family = STORED_AF_INET;
    record.bAccess = access;
    DWORD results = 0;
    for (uint64_t address = low; address <= high; address++) {
        record.IPV4.IPAddress = htonl(static_cast<uint32_t>(address));
        MHANDLE added = 0;
        results |= client.AddStaticClient(parent, &record, &added);
    }
    ReturnResult(arg, results);
}

void ipfilters_json(shttpd_arg* arg, uint64_t server, MHANDLE parent)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    CRemoteCallClient& client = managed.client();
    RestList list(arg);
    MHANDLE previous = 0;
    for (;;) {
        MHANDLE next = 0;
        if (client.FindNextStaticClient(parent, previous, &next) != 0) {
            if (AnswerUnreachable(arg, client)) return;
            break;
        }
        if (next == 0) break;
        if (list.Take()) list.Add(FilterObject(client, parent, next));
        previous = next;
    }
    list.Answer(arg, "IPFilters");
}

void ipfilter_json(shttpd_arg* arg, uint64_t server, MHANDLE parent, MHANDLE filter)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResponse(arg, FilterObject(managed.client(), parent, filter));
}

void ipfilter_add(shttpd_arg* arg, uint64_t server, MHANDLE parent)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    CRemoteCallClient& client = managed.client();
    const int family = body["IPFamily"].asInt();
    UCHAR access = 0;
    if (!TakeAccess(arg, body, &access)) return;
    if (family == kIpRangeFamily) return AddRange(arg, client, parent, access, body);

    _CLIENTCONFIG record{};
    record.AF_Family = static_cast<ULONG>(family);
    record.bAccess = access;
    if (!TakeAddress(body["Address"].asString(), &record)) return RefuseAddress(arg);
    MHANDLE added = 0;
    const DWORD result = client.AddStaticClient(parent, &record, &added);
    if (result != 0) return ReturnResult(arg, result);
    _CLIENTCONFIG stored{};
    client.GetStaticClientConfig(parent, added, &stored);
    ReturnResult(arg, 0, stored.ID);
}

// The address (read by the stored family, which stays) and the access kind.
void ipfilter_update(shttpd_arg* arg, uint64_t server, MHANDLE parent, MHANDLE filter)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    CRemoteCallClient& client = managed.client();
    _CLIENTCONFIG record{};
    client.GetStaticClientConfig(parent, filter, &record);
    if (body.isMember("Address") && !TakeAddress(body["Address"].asString(), &record)) return RefuseAddress(arg);
    if (body.isMember("Access") && !TakeAccess(arg, body, &record.bAccess)) return;
    ReturnResult(arg, client.SetStaticClientConfig(parent, filter, &record));
}

void ipfilter_delete(shttpd_arg* arg, uint64_t server, MHANDLE parent, MHANDLE filter)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().DeleteStaticClient(parent, filter));
}

}  // namespace

void ipfilters_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE parent)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 500);
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kPrefix, &rest);
    std::string problem;
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the IP filter " + problem);
    MHANDLE filter = kRpcNoObject;
    if (!LookUpObject(arg, managed.client(), MID_IP_FILTER, parent, id, &filter)) return;
    if (id > 0 && filter == kRpcNoObject) return RestError(arg, 403, "no IP filter has the ID " + std::to_string(id));

    const bool root = IsRoot(path, kPrefix);
    const bool known = filter != kRpcNoObject;
    if (IsMethod(method, "GET") && root) return ipfilters_json(arg, server, parent);
    if (IsMethod(method, "GET") && known && rest == nullptr) return ipfilter_json(arg, server, parent, filter);
    if (IsMethod(method, "POST") && root) return ipfilter_add(arg, server, parent);
    if (IsMethod(method, "PUT") && known) return ipfilter_update(arg, server, parent, filter);
    if (IsMethod(method, "DELETE") && known) return ipfilter_delete(arg, server, parent, filter);
    HttpError(arg, 403);
}
