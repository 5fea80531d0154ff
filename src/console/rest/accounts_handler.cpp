#include "console/rest/accounts_handler.h"

#include "common/account_names.h"

#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsers = "/users";
constexpr const char* kGroups = "/groups";
// The ID that asks the server for a new account.
constexpr DWORD kNewAccount = 0xFFFFFFFFu;
// Room for the ID lists the server sends: 5120 accounts.
constexpr DWORD kIdListBytes = 20480;
// Names and secrets fill 256-byte fields of the server's records.
constexpr DWORD kNameBuffer = 256;
constexpr size_t kAccountTextMax = kNameBuffer - 1;
// "GroupIds" and "UserIds": decimal IDs separated by ",".
constexpr size_t kIdTextMax = 255;
constexpr int kIdsMax = 128;

using IdList = std::vector<DWORD>;
using ListCommand = DWORD (CRemoteCallClient::*)(const char*, DWORD*, DWORD*);

bool Holds(const IdList& ids, DWORD id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The IDs of command 90 (users) or 96 (groups); a null name lists every
// account. False, with no IDs, when the list cannot be read.
bool ReadIds(CRemoteCallClient& client, ListCommand list, const char* name, IdList* ids)
{
    ids->assign(kIdListBytes / sizeof(DWORD), 0);
    DWORD size = kIdListBytes;
    if ((client.*list)(name, ids->data(), &size) != 0) {
        ids->clear();
        return false;
    }
    ids->resize(std::min(size, kIdListBytes) / sizeof(DWORD));
    return true;
}

// The name of an account; the empty text when it cannot be read.
bool ReadUserName(CRemoteCallClient& client, DWORD id, std::string* name, unsigned* mutual)
{
    char buffer[kNameBuffer] = {};
    const bool read = client.GetUserNameFromID(id, buffer, sizeof buffer, mutual) == 0;
    *name = read ? FieldText(buffer) : std::string();
    return read;
}

bool ReadGroupName(CRemoteCallClient& client, DWORD id, std::string* name)
{
    char buffer[kNameBuffer] = {};
    const bool read = client.GetGroupName(id, buffer, sizeof buffer) == 0;
    *name = read ? FieldText(buffer) : std::string();
    return read;
}

std::string GroupNames(CRemoteCallClient& client, const IdList& groups)
{
    std::string joined;
    for (size_t index = 0; index < groups.size(); ++index) {
        std::string name;
        ReadGroupName(client, groups[index], &name);
        if (index != 0) joined += ',';
        joined += name;
    }
    return joined;
}

// A paging window of a nested list ("uStart"/"uEnd", "gStart"/"gEnd"): on
// when either bound is not 0.
class Window {
public:
    Window(shttpd_arg* arg, const char* prefix) { QueryParameters(arg, &mStart, &mEnd, prefix); }
    bool on() const { return mStart != 0 || mEnd != 0; }
    bool holds(size_t index) const
    {
        return !on() || (static_cast<int64_t>(index) >= mStart && static_cast<int64_t>(index) < mEnd);
    }

private:
    int mStart = 0;
    int mEnd = 0;
};

// Puts the objects of the IDs inside the window under key, with the count
// listed (all when paging is off) and, when paging, the count of all.
template <class MakeObject>
void NestedList(Json::Value* object, const IdList& ids, const Window& window, const char* key,
                const char* countKey, const char* totalKey, MakeObject make)
{
    int listed = 0;
    for (size_t index = 0; index < ids.size(); ++index) {
        if (!window.holds(index)) continue;
        (*object)[key].append(make(ids[index]));
        ++listed;
    }
    (*object)[countKey] = window.on() ? listed : static_cast<int>(ids.size());
    if (window.on()) (*object)[totalKey] = static_cast<int>(ids.size());
}

// The IDs of a "GroupIds" or "UserIds" text, each once.
IdList BodyIds(const Json::Value& body, const char* key)
{
    const std::string text = FieldBodyText(body, key, kIdTextMax);
    uint32_t ids[kIdsMax];
    int count = kIdsMax;
    SplitIds(text.c_str(), ids, &count, ',');
    IdList unique;
    for (int i = 0; i < count; ++i)
        if (!Holds(unique, ids[i])) unique.push_back(ids[i]);
    return unique;
}

// A membership is one row whatever asks for it twice: only what is missing
// is linked, only what is no longer listed is unlinked.
template <class Unlink, class Link>
void SetMemberships(const IdList& current, const IdList& wanted, Unlink unlink, Link link)
{
    for (DWORD id : current)
        if (!Holds(wanted, id)) unlink(id);
    for (DWORD id : wanted)
        if (!Holds(current, id)) link(id);
}

// Makes the listed groups the user's. The user's groups are read under its
// stored name: a name from the body may belong to another account (a
// refused rename) or be missing, and an unknown user gets no memberships.
void SetUserGroups(CRemoteCallClient& client, DWORD user, const IdList& wanted)
{
    std::string name;
    unsigned mutual = 0;
    IdList current;
    if (!ReadUserName(client, user, &name, &mutual)) return;
    if (!ReadIds(client, &CRemoteCallClient::GetGroups, name.c_str(), &current)) return;
    SetMemberships(
        current, wanted, [&](DWORD group) { client.UnLinkUserGroupByID(user, group); },
        [&](DWORD group) { client.LinkUserGroupByID(user, group); });
}

// Makes the listed users the group's members: the members are read under the
// group's stored name, as a user's groups are.
void SetGroupMembers(CRemoteCallClient& client, DWORD group, const IdList& wanted)
{
    std::string name;
    IdList current;
    if (!ReadGroupName(client, group, &name)) return;
    if (!ReadIds(client, &CRemoteCallClient::GetUsers, name.c_str(), &current)) return;
    SetMemberships(
        current, wanted, [&](DWORD user) { client.UnLinkUserGroupByID(user, group); },
        [&](DWORD user) { client.LinkUserGroupByID(user, group); });
}

// The lists of every user or every group, each object without its
// all-accounts part.
void AnswerAccountList(shttpd_arg* arg, CRemoteCallClient& client, ListCommand list, const char* key,
                       Json::Value (*make)(shttpd_arg*, CRemoteCallClient&, DWORD, bool))
{
    IdList ids;
    if (!ReadIds(client, list, nullptr, &ids) && AnswerUnreachable(arg, client)) return;
    RestList answer(arg);
    for (DWORD id : ids)
        if (answer.Take()) answer.Add(make(arg, client, id, false));
    answer.Answer(arg, key);
}

// A password the body gives for a change; masked or empty keeps the stored
// one, which the server does for an empty text.
std::string ChangedPassword(const Json::Value& body, const char* key)
{
    const std::string password = FieldBodyText(body, key, kAccountTextMax);
    return KeepsPassword(password) ? std::string() : password;
}

DWORD AccountId(int64_t id)
{
    return static_cast<DWORD>(id);
}

}  // namespace

// ---- objects ----

Json::Value user_json_object(shttpd_arg* arg, CRemoteCallClient& client, DWORD id, bool allGroups)
{
    std::string name;
    unsigned mutual = 0;
    const bool named = ReadUserName(client, id, &name, &mutual);
    Json::Value object(Json::objectValue);
    object["ID"] = static_cast<Json::Int64>(id);
    object["Name"] = name;
    object["IsMutual"] = static_cast<Json::UInt>(mutual);
    // Without its name a user has no groups to ask for: the empty name
    // would list every group.
    IdList own;
    if (named && ReadIds(client, &CRemoteCallClient::GetGroups, name.c_str(), &own) && !own.empty())
        object["GroupNames"] = GroupNames(client, own);
    if (!allGroups) return object;

    IdList all;
    ReadIds(client, &CRemoteCallClient::GetGroups, nullptr, &all);
    NestedList(&object, all, Window(arg, "u"), "AllGroups", "AllGroupCount", "TotalAllGroupCount", [&](DWORD group) {
        Json::Value item = group_json_object(arg, client, group, false);
        item["IsOwn"] = static_cast<Json::UInt>(Holds(own, group) ? 1 : 0);
        return item;
    });
    return object;
}

Json::Value group_json_object(shttpd_arg* arg, CRemoteCallClient& client, DWORD id, bool allUsers)
{
    std::string name;
    const bool named = ReadGroupName(client, id, &name);
    unsigned access = 0;
    client.GetGroupAccess(id, &access);
    Json::Value object(Json::objectValue);
    object["ID"] = static_cast<Json::Int64>(id);
    object["Name"] = name;
    object["Access"] = static_cast<Json::UInt>(access);

    // As for a user's groups: no name, no members to ask for.
    const Window window(arg, "g");
    IdList members;
    if (named) ReadIds(client, &CRemoteCallClient::GetUsers, name.c_str(), &members);
    NestedList(&object, members, window, "Users", "UserCount", "TotalUserCount",
               [&](DWORD user) { return user_json_object(arg, client, user, false); });
    if (!allUsers) return object;

    IdList all;
    ReadIds(client, &CRemoteCallClient::GetUsers, nullptr, &all);
    NestedList(&object, all, window, "AllUsers", "AllUserCount", "TotalAllUserCount", [&](DWORD user) {
        Json::Value item = user_json_object(arg, client, user, false);
        item["IsOwn"] = static_cast<Json::UInt>(Holds(members, user) ? 1 : 0);
        return item;
    });
    return object;
}

// ---- users ----

void users_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 401);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kUsers, &rest);
    std::string problem;
    if (!StrictIdSegment(path, kUsers, &problem)) return RestError(arg, 400, "the user " + problem);
    const bool named = id != -1;
    const bool whole = IsRoot(path, kUsers);
    if (IsMethod(method, "GET") && whole) return users_json(arg, server);
    if (IsMethod(method, "GET") && named && rest == nullptr) return user_json(arg, server, AccountId(id), false);
    if (IsMethod(method, "POST") && whole) return user_add(arg, server);
    if (IsMethod(method, "PUT") && named) return user_update(arg, server, AccountId(id));
    if (IsMethod(method, "DELETE") && named) return user_delete(arg, server, AccountId(id));
    if (named && IsChildNodes(rest, "/allgroups")) return user_json(arg, server, AccountId(id), true);
    HttpError(arg, 403);
}

void users_json(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    AnswerAccountList(arg, managed.client(), &CRemoteCallClient::GetUsers, "Users", user_json_object);
}

void user_json(shttpd_arg* arg, uint64_t server, DWORD id, bool allGroups)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    std::string name;
    unsigned mutual = 0;
    if (!ReadUserName(managed.client(), id, &name, &mutual) || name.empty())
        return RestError(arg, 403, "no user has the ID " + std::to_string(id));
    ReturnResponse(arg, user_json_object(arg, managed.client(), id, allGroups));
}

void user_add(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    const std::string name = FieldBodyText(body, "Name", kAccountTextMax);
    if (!ChapUserNameCharacters(name))
        return RestError(arg, 400, "a CHAP user name may hold only letters, digits, '.', '_', ':' and '-', no spaces",
                         "Name");
    const std::string password = FieldBodyText(body, "Password", kAccountTextMax);
    const std::string mutualPassword = FieldBodyText(body, "MutualPassword", kAccountTextMax);
    const IdList groups = BodyIds(body, "GroupIds");
    const int mutual = body["IsMutual"].asInt();

    CRemoteCallClient& client = managed.client();
    DWORD user = kNewAccount;
    const DWORD result =
        client.AddEditUser(kNewAccount, name.c_str(), password.c_str(), mutual, mutualPassword.c_str(), 0, &user);
    if (result != 0) return ReturnResult(arg, result);
    for (DWORD group : groups) client.LinkUserGroupByID(user, group);
    ReturnResult(arg, 0, user);
}

void user_update(shttpd_arg* arg, uint64_t server, DWORD id)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    // Empty texts and a mutual flag of -1 keep what is stored.
    const std::string name = FieldBodyText(body, "Name", kAccountTextMax);
    const std::string password = ChangedPassword(body, "Password");
    const std::string mutualPassword = ChangedPassword(body, "MutualPassword");
    const int mutual = HasValue(body, "IsMutual") ? body["IsMutual"].asInt() : -1;
    const bool setGroups = body.isMember("GroupIds");
    const IdList groups = setGroups ? BodyIds(body, "GroupIds") : IdList();

    CRemoteCallClient& client = managed.client();
    const DWORD result =
        client.AddEditUser(id, name.c_str(), password.c_str(), mutual, mutualPassword.c_str(), 0, nullptr);
    if (setGroups) SetUserGroups(client, id, groups);
    ReturnResult(arg, result);
}

void user_delete(shttpd_arg* arg, uint64_t server, DWORD id)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().DeleteUser(id));
}

// ---- groups ----

void groups_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 500);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kGroups, &rest);
    std::string problem;
    if (!StrictIdSegment(path, kGroups, &problem)) return RestError(arg, 400, "the group " + problem);
    const bool named = id != -1;
    const bool whole = IsRoot(path, kGroups);
    if (IsMethod(method, "GET") && whole) return groups_json(arg, server);
    if (IsMethod(method, "GET") && named && rest == nullptr) return group_json(arg, server, AccountId(id), false);
    if (IsMethod(method, "POST") && whole) return group_add(arg, server);
    if (IsMethod(method, "PUT") && named && rest == nullptr) return group_update(arg, server, AccountId(id));
    if (IsMethod(method, "DELETE") && named) return group_delete(arg, server, AccountId(id));
    if (named && IsChildNodes(rest, "/allusers")) return group_json(arg, server, AccountId(id), true);
    HttpError(arg, 403);
}

void groups_json(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    AnswerAccountList(arg, managed.client(), &CRemoteCallClient::GetGroups, "Groups", group_json_object);
}

void group_json(shttpd_arg* arg, uint64_t server, DWORD id, bool allUsers)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    std::string name;
    if (!ReadGroupName(managed.client(), id, &name) || name.empty())
        return RestError(arg, 403, "no group has the ID " + std::to_string(id));
    ReturnResponse(arg, group_json_object(arg, managed.client(), id, allUsers));
}

// A group's name and access kind as a body gives them; a missing "Access"
// stores access kind 0.
struct GroupFields {
    std::string name;
    unsigned access;
};

static GroupFields GroupFieldsOf(const Json::Value& body)
{
    return {FieldBodyText(body, "Name", kAccountTextMax), static_cast<unsigned>(body["Access"].asInt())};
}

void group_add(shttpd_arg* arg, uint64_t server)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    const GroupFields fields = GroupFieldsOf(body);
    const IdList users = BodyIds(body, "UserIds");

    CRemoteCallClient& client = managed.client();
    DWORD group = kNewAccount;
    const DWORD result = client.AddEditGroup(kNewAccount, fields.name.c_str(), fields.access, &group);
    if (result != 0) return ReturnResult(arg, result);
    for (DWORD user : users) client.LinkUserGroupByID(user, group);
    ReturnResult(arg, 0, group);
}

void group_update(shttpd_arg* arg, uint64_t server, DWORD id)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    const GroupFields fields = GroupFieldsOf(body);
    const bool setUsers = body.isMember("UserIds");
    const IdList users = setUsers ? BodyIds(body, "UserIds") : IdList();

    CRemoteCallClient& client = managed.client();
    const DWORD result = client.AddEditGroup(id, fields.name.c_str(), fields.access, nullptr);
    if (setUsers) SetGroupMembers(client, id, users);
    ReturnResult(arg, result);
}

void group_delete(shttpd_arg* arg, uint64_t server, DWORD id)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    ReturnResult(arg, managed.client().DeleteGroup(id));
}
