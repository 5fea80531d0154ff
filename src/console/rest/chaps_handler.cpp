// The CHAP links of a target or a super target: which users and groups may
// log in to it, and with which access kind. Only ids, names and access
// kinds are shown; the accounts' secrets never pass through here.
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/target_access_handlers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kPrefix = "/chaps";
// "Type" of a link.
constexpr int kGroupLink = 0;
constexpr int kUserLink = 1;
constexpr DWORD kLinkListBytes = 20480;
// Account names are shown up to 127 characters.
constexpr DWORD kNameBytes = 128;

// The link commands of targets and their super-target twins.
struct ChapLinkCommands {
    DWORD (CRemoteCallClient::*users)(MHANDLE, DWORD*, DWORD*);
    DWORD (CRemoteCallClient::*groups)(MHANDLE, DWORD*, DWORD*);
    DWORD (CRemoteCallClient::*link)(MHANDLE, DWORD, unsigned int, int);
    DWORD (CRemoteCallClient::*unlink)(MHANDLE, const char*, unsigned int);
    DWORD (CRemoteCallClient::*access)(MHANDLE, DWORD, int, int*);
};
constexpr ChapLinkCommands kTargetLinks = {&CRemoteCallClient::GetTargetUsers, &CRemoteCallClient::GetTargetGroups,
    &CRemoteCallClient::LinkTargetChapByID, &CRemoteCallClient::UnlinkTargetChap,
    &CRemoteCallClient::GetTargetChapAccess};
constexpr ChapLinkCommands kSuperTargetLinks = {&CRemoteCallClient::GetTargetExUsers,
    &CRemoteCallClient::GetTargetExGroups, &CRemoteCallClient::LinkTargetExChapByID,
    &CRemoteCallClient::UnlinkTargetExChap, &CRemoteCallClient::GetTargetExChapAccess};

// The user's (type 1) or group's (type 0) name into a kNameBytes buffer.
DWORD AccountName(CRemoteCallClient& client, int type, DWORD id, char* name)
{
    if (type == kUserLink) return client.GetUserNameFromID(id, name, kNameBytes, nullptr);
    return client.GetGroupName(id, name, kNameBytes);
}

// The links of one type, appended as elements; the reads of access and
// name are not checked, an element shows what they gave.
void AppendLinks(CRemoteCallClient& client, const ChapLinkCommands& commands, MHANDLE target, int type,
                 Json::Value* elements)
{
    std::vector<DWORD> ids(kLinkListBytes / sizeof(DWORD));
    DWORD size = kLinkListBytes;
    const auto list = type == kUserLink ? commands.users : commands.groups;
    if ((client.*list)(target, ids.data(), &size) != 0) return;
    const size_t count = std::min<size_t>(size / sizeof(DWORD), ids.size());
    for (size_t i = 0; i < count; i++) {
        int access = 0;
        (client.*commands.access)(target, ids[i], type, &access);
        char name[kNameBytes] = {};
        AccountName(client, type, ids[i], name);
        Json::Value element(Json::objectValue);
        element["ID"] = static_cast<Json::UInt>(ids[i]);
        element["Type"] = type;
        element["Access"] = access;
        element["Name"] = name;
        elements->append(element);
    }
}

void chaps_json(shttpd_arg* arg, uint64_t server, MHANDLE target, const ChapLinkCommands& commands)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value elements(Json::arrayValue);
    AppendLinks(managed.client(), commands, target, kUserLink, &elements);
    AppendLinks(managed.client(), commands, target, kGroupLink, &elements);
    Json::Value answer(Json::objectValue);
    answer["ResultCount"] = static_cast<Json::UInt>(elements.size());
    if (!elements.empty()) answer["CHAPs"] = elements;
    ReturnResponse(arg, answer);
}

void chap_add(shttpd_arg* arg, uint64_t server, MHANDLE target, const ChapLinkCommands& commands)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    int64_t type = 0;
    if (!BodyInteger(body, "Type", &type) || (type != kUserLink && type != kGroupLink))
        return RestError(arg, 400, "the link type must be 1 (a user) or 0 (a group)", "Type");
    int64_t id = 0;
    if (!BodyInteger(body, "ID", &id) || id <= 0 || id > 0xFFFFFFFFLL)
        return RestError(arg, 400, "the ID must name a user or group", "ID");
    int64_t access = 0;
    if (!BodyInteger(body, "Access", &access) || access < ISCSI_ACCESS_READ_WRITE || access > ISCSI_ACCESS_REFUSE)
        return RestError(arg, 400, "the access must be 0 (read and write), 1 (virtual write), 2 (read only) or 3 (refuse)",
                         "Access");
    // A link to an account that does not exist would be stored and never
    // match anyone.
    char name[kNameBytes] = {};
    if (AccountName(managed.client(), static_cast<int>(type), static_cast<DWORD>(id), name) != 0 || name[0] == '\0')
        return RestError(arg, 404, std::string(type == kUserLink ? "no user" : "no group") + " has the ID " +
                                       std::to_string(id), "ID");
    const DWORD result = (managed.client().*commands.link)(target, static_cast<DWORD>(id),
        static_cast<unsigned int>(type), static_cast<int>(access));
    ReturnResult(arg, result);
}

// The link of the account with this id whose kind the query's "Type" names;
// without a type the id alone is ambiguous (users and groups number apart)
// and nothing is removed.
void chap_delete(shttpd_arg* arg, uint64_t server, MHANDLE target, const ChapLinkCommands& commands, DWORD id)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    char text[16] = {};
    const bool typed = QueryValue(arg, "Type", text, sizeof text);
    const int type = std::atoi(text);
    if (!typed || (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0))
        return RestError(arg, 400, "the query must name the link's kind: Type=1 (a user) or Type=0 (a group)", "Type");
    // The service unlinks by name.
    char name[kNameBytes] = {};
    const DWORD result = AccountName(managed.client(), type, id, name);
    if (result != 0) return ReturnResult(arg, result);
    ReturnResult(arg, (managed.client().*commands.unlink)(target, name, static_cast<unsigned int>(type)));
}

}  // namespace

void chaps_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE target,
                   bool superTarget)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 400);
    const ChapLinkCommands& commands = superTarget ? kSuperTargetLinks : kTargetLinks;
    const bool root = IsRoot(path, kPrefix);
    if (IsMethod(method, "GET") && root) return chaps_json(arg, server, target, commands);
    if (IsMethod(method, "POST") && root) return chap_add(arg, server, target, commands);
    const char* rest = nullptr;
    const int64_t id = root ? -1 : GetID(path, kPrefix, &rest);
    std::string problem;
    if (!root && !StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the CHAP link " + problem);
    if (id != -1 && IsMethod(method, "DELETE"))
        return chap_delete(arg, server, target, commands, static_cast<DWORD>(id));
    // Changing a link's access is not offered: it would take an unlink and
    // a new link, and a failed link would lose the old one.
    if (id != -1 && IsMethod(method, "PUT"))
        return RestError(arg, 400, "a link's access cannot be changed: remove the link and add it again");
    HttpError(arg, 403);
}
