// Users and groups through the REST tree, against targetd's management
// server in-process on loopback: adding, listing, showing, changing and
// removing accounts and memberships, read back from the service's store as
// the login path reads it (a user's CHAP secrets, a group's members); the
// secrets that never come back; and the answers to bad ids, bad bodies and
// unknown servers.
#include "configdb/access.h"
#include "configdb/users.h"
#include "console/rest/accounts_handler.h"
#include "rest_host_fixture.h"

#include <string>
#include <vector>

namespace {

using rest_host_test::Call;
using rest_host_test::Direct;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::Reply;
using rest_host_test::Send;

// What the login path gets for a user: its CHAP secret, or "" when the
// store has no such user.
std::string LoginSecret(const std::string& user)
{
    char secret[kChapSecretBufferSize] = {};
    // The store's lookup answers 3 for a user whose secret it has written to the buffer. Other
    // results are turned into "", which is how the tests tell that a removed user can no longer
    // log in.
    return checkuseraccess(user.c_str(), secret) == 3 ? secret : "";
}

// The result of the lookup is not looked at. The buffer starts as zeros, so a call that writes
// nothing comes back as an empty text.
std::string MutualSecret(const std::string& user)
{
    char secret[kChapSecretBufferSize] = {};
    checkusermutual(user.c_str(), secret);
    return secret;
}

// The store's members of a group, a member linked twice counted twice.
std::vector<DWORD> StoredMembers(const std::string& group)
{
    // Room for 64 members. Sizes go in and come back in bytes, not in members: 64 DWORDs are
    // passed as 256, and a returned size of 8 means two members. A failed read gives an empty
    // list, the same as a group without members.
    std::vector<DWORD> ids(64);
    DWORD size = 0;
    if (getusers(group.c_str(), ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &size) != 0) return {};
    ids.resize(size / sizeof(DWORD));
    return ids;
}

// The base fixture supplies the managed server, its handle and the path prefix. The helpers build
// paths below it, send one request and check or hand back the answer's code, so the tests can
// speak in users and groups.
class AccountsTest : public rest_host_test::ManagedServerTest {
protected:
    // The text below is appended as it stands, so the caller brings the slash: Users("/") is the
    // list with a trailing slash, and User(7, "/x") ends in /users/7/x.
    std::string Users(const std::string& below = "") const { return Path("/users" + below); }
    std::string Groups(const std::string& below = "") const { return Path("/groups" + below); }
    std::string User(DWORD id, const std::string& below = "") const
    {
        return Users("/" + std::to_string(id) + below);
    }
    std::string Group(DWORD id, const std::string& below = "") const
    {
        return Groups("/" + std::to_string(id) + below);
    }

    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed add the test goes on, and an answer without an ID reads as
    // 0.
    static DWORD Added(const Reply& reply)
    {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 0) << reply.body;
        return static_cast<DWORD>(reply.json["ID"].asInt64());
    }

    // Without groups the GroupIds member is left out altogether. That differs from sending it
    // empty, which in a change means leaving the groups.
    DWORD AddUser(const std::string& name, const std::string& password, const std::string& groupIds = "")
    {
        Json::Value body(Json::objectValue);
        body["Name"] = name;
        body["Password"] = password;
        if (!groupIds.empty()) body["GroupIds"] = groupIds;
        return Added(Send("POST", Users(), body));
    }

    DWORD AddGroup(const std::string& name, int access = 0, const std::string& userIds = "")
    {
        Json::Value body(Json::objectValue);
        body["Name"] = name;
        body["Access"] = access;
        if (!userIds.empty()) body["UserIds"] = userIds;
        return Added(Send("POST", Groups(), body));
    }

    // Gives back the code in the body only; the HTTP status is not looked at here. Refused changes
    // come through the same way, so callers compare with 0 or with the code they expect.
    int Put(const std::string& path, const Json::Value& body) const
    {
        return Send("PUT", path, body).json["ReturnCode"].asInt();
    }
};

std::string Ids(DWORD first, DWORD second)
{
    return std::to_string(first) + "," + std::to_string(second);
}

TEST_F(AccountsTest, UsersAddShowChangeAndRemove)
{
    // The groups come first because alice's body names their IDs.
    const DWORD a = AddGroup("a", 2);
    const DWORD b = AddGroup("b");
    Json::Value alice(Json::objectValue);
    alice["Name"] = "alice";
    alice["Password"] = "alice-secret-1";
    alice["IsMutual"] = 1;
    alice["MutualPassword"] = "alice-mutual-1";
    alice["GroupIds"] = Ids(a, b);
    // Sent directly instead of through AddUser, which has no way to pass the mutual flag and
    // secret.
    const DWORD id = Added(Send("POST", Users(), alice));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(LoginSecret("alice"), "alice-secret-1") << "the login path sees the new user";
    EXPECT_EQ(MutualSecret("alice"), "alice-mutual-1");

    // This answer is kept as the reference: the list's first entry and the user after a password
    // change are compared with it as a whole.
    const Reply shown = Call("GET", User(id));
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.json["ID"].asInt64(), id);
    EXPECT_EQ(shown.json["Name"].asString(), "alice");
    EXPECT_EQ(shown.json["IsMutual"].asUInt(), 1u);
    EXPECT_EQ(shown.json["GroupNames"].asString(), "a,b");
    // Exactly ID, Name, IsMutual and GroupNames. The count makes a member that is added later,
    // such as one carrying a secret, fail here.
    EXPECT_EQ(shown.json.size(), 4u);
    EXPECT_EQ(shown.body.find("secret"), std::string::npos) << "no secret is ever shown";
    EXPECT_EQ(shown.body.find("mutual-1"), std::string::npos);

    const DWORD bob = AddUser("bob", "bob-secret");
    EXPECT_FALSE(Call("GET", User(bob)).json.isMember("GroupNames")) << "a user in no group";
    const Reply list = Call("GET", Users());
    EXPECT_EQ(list.json["ResultCount"].asInt(), 2);
    EXPECT_EQ(list.json["Users"][0], shown.json);
    EXPECT_EQ(list.json["Users"][1]["Name"].asString(), "bob");
    // Start is the first index and End the one after the last, so 1 to 2 is bob alone: ResultCount
    // counts the page, TotalCount both users.
    const Reply page = Call("GET", Users("/"), "Start=1&End=2");
    EXPECT_EQ(page.json["ResultCount"].asInt(), 1);
    EXPECT_EQ(page.json["TotalCount"].asInt(), 2);
    EXPECT_EQ(page.json["Users"][0]["ID"].asInt64(), bob);

    // A new password reaches the login path; the mutual flag, the other
    // secret and the groups stay as they were.
    Json::Value change(Json::objectValue);
    change["Password"] = "alice-secret-2";
    ASSERT_EQ(Put(User(id), change), 0);
    EXPECT_EQ(LoginSecret("alice"), "alice-secret-2");
    EXPECT_EQ(MutualSecret("alice"), "alice-mutual-1");
    // Comparing the whole object covers the name, the flag and the groups at once. Secrets are not
    // in it, which is why the two lookups above are needed as well.
    EXPECT_EQ(Call("GET", User(id)).json, shown.json);

    // A masked or empty secret keeps the stored one.
    change["Password"] = "**************";
    // One field carries the mask and the other is empty, so the two forms are each tried once.
    change["MutualPassword"] = "";
    ASSERT_EQ(Put(User(id), change), 0);
    EXPECT_EQ(LoginSecret("alice"), "alice-secret-2");
    EXPECT_EQ(MutualSecret("alice"), "alice-mutual-1");

    // The list replaces the memberships rather than adding to them: alice was in a and b, and
    // naming b alone takes her out of a. Sending her own name again is no clash.
    Json::Value regroup(Json::objectValue);
    regroup["Name"] = "alice";
    regroup["GroupIds"] = std::to_string(b);
    regroup["IsMutual"] = 0;
    ASSERT_EQ(Put(User(id), regroup), 0);
    const Json::Value regrouped = Call("GET", User(id)).json;
    EXPECT_EQ(regrouped["GroupNames"].asString(), "b");
    EXPECT_EQ(regrouped["IsMutual"].asUInt(), 0u);
    Json::Value leave(Json::objectValue);
    // Present but empty is an order to leave, while the password change above had no GroupIds and
    // left the groups alone.
    leave["GroupIds"] = "";
    ASSERT_EQ(Put(User(id, "/anything"), leave), 0) << "whatever follows the id, PUT changes the user";
    EXPECT_FALSE(Call("GET", User(id)).json.isMember("GroupNames")) << "an empty list leaves every group";

    // As with PUT, what follows the ID is ignored. The second removal below must answer that there
    // is no such user, not succeed again.
    EXPECT_EQ(Call("DELETE", User(bob, "/x")).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(LoginSecret("bob"), "") << "a removed user no longer logs in";
    EXPECT_EQ(Call("DELETE", User(bob)).json["ReturnCode"].asInt(), RC_NOT_FOUND);
    EXPECT_EQ(Call("GET", Users()).json["ResultCount"].asInt(), 1);
}

TEST_F(AccountsTest, GroupsAddShowChangeAndRemove)
{
    const DWORD u1 = AddUser("u1", "s1");
    const DWORD u2 = AddUser("u2", "s2");
    const DWORD u3 = AddUser("u3", "s3");
    // u2 is left out on purpose, so the list of all users must show the own flag as 1, 0, 1.
    const DWORD ops = AddGroup("ops", 2, Ids(u1, u3));
    EXPECT_EQ(StoredMembers("ops"), (std::vector<DWORD>{u1, u3}));

    const Reply shown = Call("GET", Group(ops));
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.json["Name"].asString(), "ops");
    EXPECT_EQ(shown.json["Access"].asInt(), 2);
    EXPECT_EQ(shown.json["UserCount"].asInt(), 2);
    ASSERT_EQ(shown.json["Users"].size(), 2u);
    EXPECT_EQ(shown.json["Users"][1]["Name"].asString(), "u3");
    EXPECT_EQ(shown.json["Users"][1]["GroupNames"].asString(), "ops");
    EXPECT_FALSE(shown.json.isMember("AllUsers"));
    // A group in the list has the same form as the group shown alone, its users included.
    EXPECT_EQ(Call("GET", Groups()).json["Groups"][0], shown.json);

    const Json::Value all = Call("GET", Group(ops, "/allusers")).json;
    ASSERT_EQ(all["AllUsers"].size(), 3u);
    EXPECT_EQ(all["AllUserCount"].asInt(), 3);
    EXPECT_EQ(all["AllUsers"][0]["IsOwn"].asUInt(), 1u);
    EXPECT_EQ(all["AllUsers"][1]["IsOwn"].asUInt(), 0u);
    EXPECT_EQ(all["AllUsers"][2]["IsOwn"].asUInt(), 1u);
    // One window cuts both lists, each with its own total: the first of 2 members and the first of
    // 3 users.
    const Json::Value window = Call("GET", Group(ops, "/allusers"), "gStart=0&gEnd=1").json;
    EXPECT_EQ(window["UserCount"].asInt(), 1);
    EXPECT_EQ(window["TotalUserCount"].asInt(), 2);
    EXPECT_EQ(window["AllUserCount"].asInt(), 1);
    EXPECT_EQ(window["TotalAllUserCount"].asInt(), 3);
    EXPECT_EQ(window["AllUsers"].size(), 1u);

    // The listed users become the members, each once however often the
    // same list is sent.
    Json::Value change(Json::objectValue);
    change["Name"] = "ops";
    change["Access"] = 1;
    change["UserIds"] = Ids(u1, u2);
    // StoredMembers counts a user linked twice twice, so if the second round added links instead
    // of replacing them, the list would grow beyond u1 and u2.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Put(Group(ops), change), 0);
        EXPECT_EQ(StoredMembers("ops"), (std::vector<DWORD>{u1, u2})) << "round " << round;
    }
    EXPECT_EQ(Call("GET", Group(ops)).json["Access"].asInt(), 1);
    // Without a Name the answer is a nonzero code, yet the members are still replaced. A failing
    // code here does not mean that nothing changed, and the checks below build on u3 being the
    // only member.
    Json::Value members(Json::objectValue);
    members["UserIds"] = std::to_string(u3);
    EXPECT_NE(Put(Group(ops), members), 0) << "a group cannot lose its name";
    EXPECT_EQ(StoredMembers("ops"), std::vector<DWORD>{u3}) << "the members are the group's, under its own name";

    // A user's view of every group, paged by its own window.
    for (const char* name : {"g2", "g3", "g4", "g5"}) AddGroup(name);
    const Json::Value groups = Call("GET", User(u3, "/allgroups"), "uStart=0&uEnd=2").json;
    EXPECT_EQ(groups["AllGroupCount"].asInt(), 2);
    EXPECT_EQ(groups["TotalAllGroupCount"].asInt(), 5);
    ASSERT_EQ(groups["AllGroups"].size(), 2u);
    EXPECT_EQ(groups["AllGroups"][0]["IsOwn"].asUInt(), 1u);
    EXPECT_EQ(groups["AllGroups"][1]["IsOwn"].asUInt(), 0u);
    EXPECT_EQ(groups["AllGroups"][0]["Users"].size(), 1u);

    // The routes differ: extra text after a group's ID is refused for PUT but ignored for DELETE,
    // while for a user both ignore it. A bare slash after the ID is refused for GET on either.
    EXPECT_EQ(Call("PUT", Group(ops, "/x")).body, kForbidden);
    EXPECT_EQ(Call("GET", Group(ops, "/")).body, kForbidden);
    EXPECT_EQ(Call("GET", User(u3, "/")).body, kForbidden);
    EXPECT_EQ(Call("DELETE", Group(ops, "/x")).json["ReturnCode"].asInt(), 0);
    // Removing the group also takes away the membership, so u3 is shown without GroupNames again.
    EXPECT_FALSE(Call("GET", User(u3)).json.isMember("GroupNames"));
    EXPECT_EQ(Call("GET", Groups()).json["ResultCount"].asInt(), 4);
}

TEST_F(AccountsTest, BadRequestsAnswerTheirCodesAndChangeNothing)
{
    const DWORD group = AddGroup("staff");
    const DWORD user = AddUser("carol", "carol-secret");
    Json::Value objectName(Json::objectValue);
    objectName["Name"]["first"] = "x";
    Json::Value longName(Json::objectValue);
    longName["Name"] = std::string(256, 'n');
    Json::Value numberIds(Json::objectValue);
    numberIds["Name"] = "dave";
    numberIds["GroupIds"] = 5;
    Json::Value sameUser(Json::objectValue);
    sameUser["Name"] = "carol";
    sameUser["Password"] = "other";
    Json::Value sameGroup(Json::objectValue);
    sameGroup["Name"] = "staff";

    // The code also selects the expected HTTP status: 400 stands for both, and the store's
    // refusals come with 409.
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int code;
    } cases[] = {
        {"user name already stored", "POST", Users(), sameUser.toStyledString(), RC_EXISTS},
        {"group name already stored", "POST", Groups(), sameGroup.toStyledString(), RC_EXISTS},
        {"not JSON", "POST", Users(), "{\"Name\": ", 400},
        {"not JSON", "PUT", Group(group), "nonsense", 400},
        {"name is an object", "POST", Users(), objectName.toStyledString(), 400},
        {"name longer than its field", "POST", Users(), longName.toStyledString(), 400},
        {"group ids not a text", "POST", Users(), numberIds.toStyledString(), 400},
        {"body not an object", "POST", Groups(), "[]", 400},
    };
    for (const Case& c : cases) {
        const Reply reply = Send(c.method, c.path, c.body);
        // A malformed request is 400 in words; a refusal of the server is its
        // code, with the status of a clash with what is stored.
        EXPECT_EQ(reply.status, c.code == 400 ? 400 : 409) << c.what;
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), c.code) << c.what << ": " << reply.body;
        EXPECT_FALSE(reply.json.isMember("ID")) << c.what;
    }
    EXPECT_EQ(LoginSecret("carol"), "carol-secret") << "a refused duplicate left the stored user alone";
    EXPECT_EQ(Call("GET", Users()).json["ResultCount"].asInt(), 1);
    EXPECT_EQ(Call("GET", Groups()).json["ResultCount"].asInt(), 1);

    // An unknown user shows nothing of anyone else, and a change for it
    // leaves no membership behind for the next user to inherit.
    const DWORD next = user + 1;
    const Reply unknown = Call("GET", User(next));
    EXPECT_EQ(unknown.status, 403);
    EXPECT_EQ(unknown.body, ErrorBody(403, "no user has the ID " + std::to_string(next)));
    EXPECT_EQ(Call("GET", Group(group + 1)).status, 403);
    // Text that is no number is a malformed ID and answers 400; a well-formed ID that nobody has
    // answers 403.
    EXPECT_EQ(Call("GET", User(next) + "x").status, 400);
    Json::Value join(Json::objectValue);
    join["Password"] = "p";
    join["GroupIds"] = std::to_string(group);
    // The order matters: the change is refused first, then erin takes the same ID. Had the refused
    // change linked that ID to staff, she would now be found among its members.
    EXPECT_EQ(Put(User(next), join), RC_NOT_FOUND);
    EXPECT_EQ(AddUser("erin", "erin-secret"), next);
    EXPECT_TRUE(StoredMembers("staff").empty());

    EXPECT_EQ(Call("GET", "/storageservers/99999/users").status, 404);
    EXPECT_EQ(Call("PATCH", Users()).body, kForbidden);

    // Direct passes the record, path and method, and the handlers also want the server. The inner
    // lambda holds the server by value, so it stays valid after the outer one returns.
    const auto users = [](uint64_t server) {
        return [server](shttpd_arg* arg, const char* path, const char* method) {
            users_handler(arg, path, method, server);
        };
    };
    const auto groups = [](uint64_t server) {
        return [server](shttpd_arg* arg, const char* path, const char* method) {
            groups_handler(arg, path, method, server);
        };
    };
    // Called without a method, the two handlers answer with different codes, 401 for users and 500
    // for groups. Going straight to the handler also skips the path's server lookup, so an
    // unmanaged server is 408 here, not 404.
    EXPECT_EQ(Direct(users(handle), nullptr, "/users").json["ReturnCode"].asInt(), 401);
    EXPECT_EQ(Direct(groups(handle), nullptr, "/groups").json["ReturnCode"].asInt(), 500);
    EXPECT_EQ(Direct(users(handle + 8), "GET", "/users").status, 408) << "a server that is not managed";
    EXPECT_EQ(Direct(groups(handle + 8), "POST", "/groups", "{}").status, 408);
}

}  // namespace
