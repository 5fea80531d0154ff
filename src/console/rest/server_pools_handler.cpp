/*
 * Answers REST requests on the iSCSI server pools of one managed server by turning them into
 * remote calls. The router checks the path, resolves the pool ID in the URL to a live handle and
 * passes that handle to one operation. Reading turns a fetched _ISCSI_SERVER_CONFIG into JSON;
 * adding builds a record from zero; changing fetches the current record, lays the body over it and
 * writes the whole back. The code keeps no state between requests. Body values that cannot be used
 * are reported by exceptions such as std::invalid_argument, which are not caught here, so the
 * caller has to handle them.
 */
#include "console/rest/server_pools_handler.h"

#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "platform/inetaddr.h"

#include <arpa/inet.h>
#include <strings.h>

#include <stdexcept>
#include <string>

namespace {

// GetID, StrictIdSegment and IsRoot must all be given this same prefix, or they would disagree on
// which segment of the path is the ID.
constexpr const char* kPrefix = "/serverpools";
// The default server's pool: it alone carries the remote-management block.
constexpr ULONG kDefaultPoolId = 1;
// Shown for pool 1 whatever its record holds in PoolName.
constexpr const char* kDefaultPoolName = "DefaultPool";
// Bit 0 of Flags turns RDMA off.
constexpr ULONG kFlagRdmaOff = 1;
// The login texts of the remote-management block hold 255 bytes and a
// terminator.
constexpr size_t kLoginTextMax = sizeof(_REMOTE_CONTROL::UserName) - 1;

// Checked before an address text is converted, so that Str2Ip is only asked for these two families
// on the path through TakeAddress.
bool IsFamily(ULONG family)
{
    return family == STORED_AF_INET || family == STORED_AF_INET6;
}

// The address text into a 16-byte address union. A text that is no address
// of the family is refused: keeping the old or the zero address would bind
// the pool elsewhere than asked.
void TakeAddress(ULONG family, const Json::Value& text, UCHAR (&address)[16])
{
    // Any result but 1 counts as a failure. A JSON value that is not a text does not get this far:
    // asCString throws on it.
    if (Str2Ip(static_cast<int>(family), text.asCString(), address) != 1)
        throw std::invalid_argument("\"Address\" is no address of the family");
}

// AddressV6 serves both families; IPFamily decides how its bytes are turned into text.
Json::Value RemoteControlObject(const _REMOTE_CONTROL& control)
{
    Json::Value object(Json::objectValue);
    object["IPFamily"] = static_cast<Json::UInt>(control.IPFamily);
    object["Address"] = Ip2Str(static_cast<int>(control.IPFamily), control.AddressV6);
    object["Port"] = static_cast<int>(control.Port);
    object["UserName"] = FieldText(control.UserName);
    // Only the mask leaves the process. TakeRemoteControl takes that mask as "no change", so a
    // client can send back the object it was shown without overwriting the password.
    object["Password"] = FakePassword(FieldText(control.Password).c_str());
    return object;
}

// Shared by both portal lists. The callers turn the address into text first, because the two slot
// types store it differently.
Json::Value PortalObject(const std::string& address, ULONG type, USHORT port)
{
    Json::Value object(Json::objectValue);
    object["Address"] = address;
    object["Type"] = static_cast<Json::UInt>(type);
    object["Port"] = static_cast<int>(port);
    return object;
}

// The used portal slots; null when none is used.
Json::Value PortalsArray(const _ISCSI_SERVER_CONFIG& record)
{
    // jsoncpp turns the null value into an array at the first append, so a pool without used slots
    // answers null, not an empty list.
    Json::Value portals(Json::nullValue);
    // Address 0 marks a free slot. Free slots are skipped, so an index in the answer is not a slot
    // number: with slots 0 and 2 in use, the list has entries 0 and 1.
    for (const _ISCSI_TARGET_PORTAL& portal : record.Portal)
        if (portal.ulNatAddress != 0)
            portals.append(PortalObject(Ip2Str(STORED_AF_INET, &portal.ulNatAddress), portal.ulType, portal.ulNatPort));
    return portals;
}

Json::Value Portals6Array(const _ISCSI_SERVER_CONFIG& record)
{
    Json::Value portals(Json::nullValue);
    // Here ipv6valid decides whether a slot is in use, in place of the zero test of the IPv4 list.
    for (const _ISCSI_TARGET_PORTAL6& portal : record.Portal6)
        if (netaddr::ipv6valid(portal.NatAddress))
            portals.append(PortalObject(Ip2Str(STORED_AF_INET6, portal.NatAddress), portal.ulType, portal.ulNatPort));
    return portals;
}

// Slots 0.. take the listed portals; later slots keep theirs.
const Json::Value& PortalList(const Json::Value& body, const char* key)
{
    // A missing key reads as jsoncpp's null value, which is no array and so is refused as well.
    const Json::Value& list = body[key];
    if (!list.isArray()) throw std::invalid_argument(std::string("\"") + key + "\" is not a list");
    // This bound keeps the callers' loops inside the fixed slot arrays. It is checked before the
    // first slot is written.
    if (list.size() > ISCSI_MAX_PORTALS)
        throw std::length_error(std::string("\"") + key + "\" has more entries than the pool has slots");
    // The reference points into body, which must outlive its use.
    return list;
}

void TakePortals(const Json::Value& body, _ISCSI_SERVER_CONFIG* record)
{
    const Json::Value& list = PortalList(body, "Portals");
    for (Json::ArrayIndex n = 0; n < list.size(); ++n) {
        _ISCSI_TARGET_PORTAL& slot = record->Portal[n];
        // An address that does not read gives all ones, as inet_addr has it.
        slot.ulNatAddress = ::inet_addr(list[n]["Address"].asString().c_str());
        slot.ulNatPort = static_cast<USHORT>(list[n]["Port"].asInt());
        slot.ulType = static_cast<ULONG>(list[n]["Type"].asUInt());
    }
}

void TakePortals6(const Json::Value& body, _ISCSI_SERVER_CONFIG* record)
{
    const Json::Value& list = PortalList(body, "Portals6");
    for (Json::ArrayIndex n = 0; n < list.size(); ++n) {
        // Entry n goes to slot n, written in place in the caller's record; Port and Type follow
        // the same rule as in the IPv4 list.
        _ISCSI_TARGET_PORTAL6& slot = record->Portal6[n];
        Str2Ip(STORED_AF_INET6, list[n]["Address"].asString().c_str(), slot.NatAddress);
        slot.ulNatPort = static_cast<USHORT>(list[n]["Port"].asInt());
        slot.ulType = static_cast<ULONG>(list[n]["Type"].asUInt());
    }
}

// The remote-management block changes only when the body names its address.
// A masked or empty password keeps the stored one: the record read from the
// server carries it blanked, and the server keeps its own for a blank.
void TakeRemoteControl(const Json::Value& body, _REMOTE_CONTROL* control)
{
    const Json::Value& given = body["RemoteControl"];
    // Without both keys the whole block is passed over, including a Port, UserName or Password it
    // may hold.
    if (!HasValue(given, "IPFamily") || !HasValue(given, "Address")) return;
    control->IPFamily = static_cast<ULONG>(given["IPFamily"].asInt());
    if (IsFamily(control->IPFamily)) TakeAddress(control->IPFamily, given["Address"], control->AddressV6);
    if (HasValue(given, "Port")) control->Port = static_cast<USHORT>(given["Port"].asInt());
    if (HasValue(given, "UserName")) SetField(control->UserName, FieldBodyText(given, "UserName", kLoginTextMax));
    const std::string password = FieldBodyText(given, "Password", kLoginTextMax);
    // The text is tested before it is stored, because storing the mask would make the mask itself
    // the new password.
    if (!KeepsPassword(password)) SetField(control->Password, password);
}

// The keys a change may carry, applied over the pool's current record.
void TakePoolChanges(const Json::Value& body, _ISCSI_SERVER_CONFIG* record)
{
    // The family decides how the address text is read, so the two are taken together or not at
    // all: a body with "Address" alone changes neither.
    if (HasValue(body, "IPFamily") && HasValue(body, "Address")) {
        record->IPFamily = static_cast<ULONG>(body["IPFamily"].asInt());
        if (IsFamily(record->IPFamily)) TakeAddress(record->IPFamily, body["Address"], record->AddressV6);
    }
    // From here on each key stands alone; one that is absent leaves its field as the server last
    // reported it.
    if (HasValue(body, "Port")) record->Port = static_cast<USHORT>(body["Port"].asInt());
    if (HasValue(body, "Workers")) record->Workers = body["Workers"].asUInt();
    if (HasValue(body, "PoolName"))
        SetField(record->PoolName, FieldBodyText(body, "PoolName", sizeof record->PoolName - 1));
    if (HasValue(body, "Portals")) TakePortals(body, record);
    if (HasValue(body, "Portals6")) TakePortals6(body, record);
    if (HasValue(body, "RemoteControl")) TakeRemoteControl(body, &record->RemoteControl);
    if (HasValue(body, "EnableRdma")) {
        // Clearing the bit first and setting it again on false leaves the other flag bits alone:
        // Flags 5 becomes 4 for true and stays 5 for false, while 4 becomes 5 for false.
        record->Flags &= ~kFlagRdmaOff;
        if (!body["EnableRdma"].asBool()) record->Flags |= kFlagRdmaOff;
    }
}

// A new pool's record: everything the body does not give stays 0, except
// one worker.
_ISCSI_SERVER_CONFIG NewPoolRecord(const Json::Value& body)
{
    // The braces zero the whole record. Portals, Portals6 and RemoteControl are not read from the
    // body on an add, so those parts stay 0; TakePoolChanges is what fills them.
    _ISCSI_SERVER_CONFIG record{};
    // Read without a HasValue test, unlike in a change: a missing IPFamily gives 0, and so does a
    // missing Port below.
    record.IPFamily = static_cast<ULONG>(body["IPFamily"].asInt());
    if (IsFamily(record.IPFamily)) TakeAddress(record.IPFamily, body["Address"], record.AddressV6);
    record.Port = static_cast<USHORT>(body["Port"].asInt());
    record.Workers = HasValue(body, "Workers") ? body["Workers"].asUInt() : 1;
    // Flags is still 0 here, so a plain assignment loses nothing. Without the key RDMA stays on.
    if (HasValue(body, "EnableRdma") && !body["EnableRdma"].asBool()) record.Flags = kFlagRdmaOff;
    SetField(record.PoolName, FieldBodyText(body, "PoolName", sizeof record.PoolName - 1));
    return record;
}

// A command on one pool whose result is the whole answer.
template <class Command>
void AnswerPoolCommand(shttpd_arg* arg, uint64_t server, Command command)
{
    // The lambda holds arg and command by reference, so this relies on WithServer running it
    // before it returns.
    WithServer(arg, server, [&](CRemoteCallClient& client) { ReturnResult(arg, command(client)); });
}

}  // namespace

Json::Value server_pool_json_object(const _ISCSI_SERVER_CONFIG& record, MHANDLE pool, DWORD started)
{
    const bool isDefault = record.PoolID == kDefaultPoolId;
    Json::Value object(Json::objectValue);
    object["id"] = static_cast<Json::UInt>(record.PoolID);
    object["rid"] = static_cast<Json::UInt>(record.PoolID);  // never the live handle, an address in targetd
    object["IPFamily"] = static_cast<Json::UInt>(record.IPFamily);
    object["Address"] = Ip2Str(static_cast<int>(record.IPFamily), record.AddressV6);
    object["Port"] = static_cast<int>(record.Port);
    object["AutoStart"] = static_cast<Json::UInt>(record.AutoStart);
    object["Workers"] = static_cast<Json::UInt>(record.Workers);
    object["Flags"] = static_cast<Json::UInt>(record.Flags);
    // The bit is inverted for the reader: Flags 1 shows false, Flags 0 or 2 shows true. The raw
    // Flags value goes out beside it.
    object["EnableRdma"] = (record.Flags & kFlagRdmaOff) == 0;
    object["PoolName"] = isDefault ? std::string(kDefaultPoolName) : FieldText(record.PoolName);
    object["Started"] = static_cast<Json::UInt>(started);
    // Other pools show null, so that the contents of an unused block are not mistaken for
    // settings.
    object["RemoteControl"] = isDefault ? RemoteControlObject(record.RemoteControl) : Json::Value(Json::nullValue);
    object["Portals"] = PortalsArray(record);
    object["Portals6"] = Portals6Array(record);
    return object;
}

void server_pools_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 500);
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kPrefix, &rest);
    std::string problem;
    // Comes before the lookup, so that a malformed segment is refused instead of being looked up
    // as whatever number GetID made of it.
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the server pool " + problem);
    MHANDLE pool = kRpcNoObject;
    // When this returns false the request ends here and nothing more is sent.
    if (!LookUpObject(arg, managed.client(), MID_SERVER_POOL, 0, id, &pool)) return;

    const bool named = pool != kRpcNoObject;
    const bool whole = IsRoot(path, kPrefix);
    // A positive ID without a handle gets an answer that names it. Other requests without a handle
    // run on, and unless they address the whole collection they end in the plain 403 at the
    // bottom.
    if (id > 0 && !named && !whole) return RestError(arg, 403, "no server pool has the ID " + std::to_string(id));
    if (IsMethod(method, "GET") && whole) return server_pools_json(arg, server);
    if (IsMethod(method, "GET") && named && rest == nullptr) return server_pool_json(arg, server, pool);
    if (IsMethod(method, "POST") && whole) return server_pool_add(arg, server);
    if (IsMethod(method, "PUT") && named && rest == nullptr) return server_pool_update(arg, server, pool);
    // rest is tested for null first because strcasecmp needs two real strings. The comparison
    // ignores case and covers the full remainder, so "/START" matches and "/start/now" does not.
    if (IsMethod(method, "PUT") && named && rest != nullptr && strcasecmp(rest, "/start") == 0)
        return server_pool_start(arg, server, pool);
    if (IsMethod(method, "PUT") && named && rest != nullptr && strcasecmp(rest, "/stop") == 0)
        return server_pool_stop(arg, server, pool);
    if (IsMethod(method, "DELETE") && named) return server_pool_delete(arg, server, pool);
    // Reached by combinations no line above takes, such as GET on "/serverpools/3/start" or PUT on
    // the collection.
    HttpError(arg, 403);
}

void server_pools_json(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    CRemoteCallClient& client = managed.client();
    RestList list(arg);
    MHANDLE pool = 0;
    // The handle is both cursor and result: 0 asks for the first pool, and each call replaces it
    // with the next. A failed call or a returned 0 ends the walk.
    while (client.FindNextServerPool(pool, &pool) == 0 && pool != 0) {
        // A pool removed meanwhile cannot be read; it is left out.
        _ISCSI_SERVER_CONFIG record{};
        DWORD started = 0;
        // Both reads come before Take(), so a pool that is left out is not offered to the list.
        // The cursor already stands on that pool, so continue goes on to its successor.
        if (client.GetServerConfig(pool, &record) != 0 || client.ServerIsStarted(pool, &started) != 0) continue;
        if (list.Take()) list.Add(server_pool_json_object(record, pool, started));
    }
    list.Answer(arg, "ServerPools");
}

void server_pool_json(shttpd_arg* arg, uint64_t server, MHANDLE pool)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    _ISCSI_SERVER_CONFIG record{};
    DWORD started = 0;
    const DWORD read = managed.client().GetServerConfig(pool, &record);
    const DWORD state = managed.client().ServerIsStarted(pool, &started);
    // Either failure spoils the answer, since the object needs both the record and the start
    // state. If just one call failed, the OR is that call's code.
    if (read != 0 || state != 0) return HttpError(arg, 500, static_cast<int>(read | state));
    ReturnResponse(arg, server_pool_json_object(record, pool, started));
}

void server_pool_add(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    // Throws on unusable values before the remote call, so a refused body adds no pool.
    _ISCSI_SERVER_CONFIG record = NewPoolRecord(body);
    MHANDLE pool = 0;
    const DWORD result = managed.client().AddServerPool(&pool, &record);
    if (result != 0) return ReturnResult(arg, result);
    // The stored ID is the pool's name in URLs; the server gives it out with
    // the record.
    _ISCSI_SERVER_CONFIG stored{};
    // The pool exists by now, so a failed read-back must not be reported as a failed add; the
    // answer is success without an ID.
    if (managed.client().GetServerConfig(pool, &stored) != 0) return ReturnResult(arg, 0);
    ReturnResult(arg, 0, stored.PoolID);
}

void server_pool_update(shttpd_arg* arg, uint64_t server, MHANDLE pool)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    _ISCSI_SERVER_CONFIG record{};
    // Starting from the server's current record is what lets the body name only the fields that
    // change, because SetServerConfig is given a whole record.
    const DWORD read = managed.client().GetServerConfig(pool, &record);
    if (read != 0) return ReturnResult(arg, read);
    // If this throws, SetServerConfig is not reached. Fields already taken over changed only the
    // local copy.
    TakePoolChanges(body, &record);
    ReturnResult(arg, managed.client().SetServerConfig(pool, &record));
}

void server_pool_start(shttpd_arg* arg, uint64_t server, MHANDLE pool)
{
    AnswerPoolCommand(arg, server, [pool](CRemoteCallClient& client) { return client.StartServer(pool); });
}

void server_pool_stop(shttpd_arg* arg, uint64_t server, MHANDLE pool)
{
    AnswerPoolCommand(arg, server, [pool](CRemoteCallClient& client) { return client.StopServer(pool); });
}

void server_pool_delete(shttpd_arg* arg, uint64_t server, MHANDLE pool)
{
    // The handle was resolved by the router for this request; the next request looks its pool up
    // again by ID.
    AnswerPoolCommand(arg, server, [pool](CRemoteCallClient& client) { return client.DeleteServerPool(pool); });
}
