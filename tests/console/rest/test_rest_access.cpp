// CHAP links, connected initiators and IP filters through the REST tree,
// against targetd's management server in-process on loopback. Server-wide
// filters go through the native entry point; a target's resources through
// their handlers, called as the target router calls them. What a change
// does is read back from the service's store: the access a filter grants.
#include "configdb/filters.h"
#include "configdb/users.h"
#include "console/rest/handle_aliases.h"
#include "console/rest/rest_answers.h"
#include "console/rest/target_access_handlers.h"
#include "rest_host_fixture.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using console_test::I;
using rest_host_test::Call;
using rest_host_test::Direct;
using rest_host_test::Handler;
using rest_host_test::kEmptyList;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::Reply;
using rest_host_test::Send;

// The body of a filter POST. Tests for a range add "Address2" to it, and malformed bodies are
// written out as text instead.
Json::Value Filter(int family, const std::string& address, int access)
{
    Json::Value body(Json::objectValue);
    body["IPFamily"] = family;
    body["Address"] = address;
    body["Access"] = access;
    return body;
}

// Gives the address in network byte order, as inet_pton writes it. A bad literal throws instead of
// giving 0, which would silently ask about 0.0.0.0.
ULONG Ipv4(const char* text)
{
    ULONG address = 0;
    if (inet_pton(AF_INET, text, &address) != 1) throw std::invalid_argument(text);
    return address;
}

// The access kind the service's store grants the address (3: refused).
DWORD StoredAccess(DWORD targetId, const char* address)
{
    // Callers pass target ID 0 for the server-wide filters and a target's stored ID for that
    // target's.
    DWORD access = 0;
    GetFilterAccess4(targetId, Ipv4(address), &access);
    return access;
}

// The same question for a MAC address, given as its raw bytes.
DWORD StoredMacAccess(DWORD targetId, const std::vector<UCHAR>& mac)
{
    // A six-byte address fills the front and leaves the last two bytes zero. The copy has no bound
    // of its own, so callers must pass at most eight bytes.
    UCHAR bytes[8] = {};
    std::copy(mac.begin(), mac.end(), bytes);
    DWORD access = 0;
    GetFilterAccessMac(targetId, bytes, &access);
    return access;
}

// Adds the management server to the console through the REST call itself and keeps three ways to
// reach it: base for requests through the native entry point, handle for handlers called directly,
// and managed for the client that creates targets and accounts. Effects are then read from the
// store, which works because the service shares this process.
class RestAccessTest : public rest_host_test::ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the setup would go on with no server or registry.
        if (HasFatalFailure()) return;

        const Reply added = Send("POST", "/storageservers", Login());
        ASSERT_EQ(added.json["ReturnCode"].asInt(), 0) << added.body;
        // The path uses the stored ID from the answer, while handlers take the live handle that
        // the registry finds for the same ID.
        base = "/storageservers/" + added.json["ID"].asString();
        handle = g_ClusterBase.IdToMId(added.json["ID"].asUInt64(), 0);
        managed = std::make_unique<RestServer>(handle);
        // client() goes through this object, so a test must not start when it is not valid.
        ASSERT_TRUE(managed->valid());
    }

    void TearDown() override
    {
        // Released before the base TearDown deletes the managed servers, one of which it was made
        // for. Resetting an empty pointer does nothing, so this also holds after a failed SetUp.
        managed.reset();
        ConsoleTest::TearDown();
    }

    // Usable only between a successful SetUp and TearDown, while managed is set.
    CRemoteCallClient& client() { return managed->client(); }

    // A stored target: its live handle and its stored ID.
    std::pair<MHANDLE, DWORD> AddTarget(const std::string& name)
    {
        // The add returns the live handle; the stored ID, which StoredAccess needs, is read back
        // from the configuration.
        _ISCSI_TARGET record = server.FileTarget(name);
        MHANDLE target = 0;
        EXPECT_EQ(I(client().AddTarget(&target, &record)), 0);
        _ISCSI_TARGET stored{};
        EXPECT_EQ(I(client().GetTargetConfig(target, &stored)), 0);
        return {target, stored.ID};
    }

    // Keeps the order of the list, so comparing results also checks the order. An empty list has
    // no "IPFilters" member; it reads as null and gives no addresses.
    std::vector<std::string> ListedAddresses(const std::string& path)
    {
        std::vector<std::string> addresses;
        const Reply list = Call("GET", path);
        for (const Json::Value& filter : list.json["IPFilters"]) addresses.push_back(filter["Address"].asString());
        return addresses;
    }

    std::string base;
    uint64_t handle = 0;
    std::unique_ptr<RestServer> managed;
};

TEST_F(RestAccessTest, ServerWideFilterIsAddedListedChangedAndRemoved)
{
    const std::string path = base + "/ipfilters";
    EXPECT_EQ(Call("GET", path).body, kEmptyList);
    // Without a filter the address is refused, so each grant seen later comes from the filter this
    // test adds.
    EXPECT_EQ(StoredAccess(0, "192.0.2.7"), ISCSI_ACCESS_REFUSE);

    const Reply added = Send("POST", path, Filter(2, "192.0.2.7", ISCSI_ACCESS_READ_ONLY));
    ASSERT_EQ(added.json["ReturnCode"].asInt(), 0) << added.body;
    const int64_t id = added.json["ID"].asInt64();
    EXPECT_EQ(StoredAccess(0, "192.0.2.7"), ISCSI_ACCESS_READ_ONLY);
    Json::Value expected(Json::objectValue);
    expected["id"] = id;
    expected["rid"] = id;  // the stored ID, never the live handle (an address inside targetd)
    expected["IPFamily"] = 2;
    expected["Address"] = "192.0.2.7";
    expected["NameType"] = 0;
    expected["Access"] = ISCSI_ACCESS_READ_ONLY;
    expected["ComputerName"] = "";
    // The list answers with or without a trailing slash.
    const Reply list = Call("GET", path + "/");
    EXPECT_EQ(list.json["ResultCount"].asInt(), 1);
    // TotalCount is left out of an unpaged list; the range test shows it once Start and End are
    // given.
    EXPECT_FALSE(list.json.isMember("TotalCount"));
    // Comparing the whole object as text also catches a field that should not be there.
    EXPECT_EQ(StyledJson(list.json["IPFilters"][0]), StyledJson(expected));
    const std::string one = path + "/" + std::to_string(id);
    EXPECT_EQ(Call("GET", one).body, StyledJson(expected));

    Json::Value access(Json::objectValue);
    access["Access"] = ISCSI_ACCESS_READ_WRITE;
    EXPECT_EQ(Send("PUT", one, access).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(StoredAccess(0, "192.0.2.7"), ISCSI_ACCESS_READ_WRITE);
    Json::Value address(Json::objectValue);
    address["Address"] = "192.0.2.8";
    // A PUT tolerates a further path segment after the ID; a GET with one is answered 403, as the
    // test of unrouted requests shows.
    EXPECT_EQ(Send("PUT", one + "/anything", address).json["ReturnCode"].asInt(), 0);
    // The row moved to the new address instead of being copied, so the old address falls back to
    // refused.
    EXPECT_EQ(StoredAccess(0, "192.0.2.7"), ISCSI_ACCESS_REFUSE);
    EXPECT_EQ(StoredAccess(0, "192.0.2.8"), ISCSI_ACCESS_READ_WRITE) << "the access kind stays";

    EXPECT_EQ(Call("DELETE", one).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(StoredAccess(0, "192.0.2.8"), ISCSI_ACCESS_REFUSE);
    EXPECT_EQ(Call("GET", path).body, kEmptyList);
}

TEST_F(RestAccessTest, RangesAddOneFilterPerAddress)
{
    const std::string path = base + "/ipfilters";
    // Both ends are included: .10 to .12 gives three filters. A reversed range adds none yet still
    // succeeds. The last range ends at the highest IPv4 address, where a 32-bit counter stepping
    // past the end would wrap to 0 and never finish.
    struct Case {
        const char* first;
        const char* last;
        std::vector<std::string> added;
    } cases[] = {
        {"192.168.1.10", "192.168.1.12", {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
        {"192.168.1.22", "192.168.1.20", {}},
        {"255.255.255.254", "255.255.255.255", {"255.255.255.254", "255.255.255.255"}},
    };
    for (const Case& c : cases) {
        // Filters from earlier cases remain, so each case expects the former list with its own
        // addresses appended in ascending order.
        const std::vector<std::string> before = ListedAddresses(path);
        Json::Value body = Filter(255, c.first, ISCSI_ACCESS_READ_ONLY);
        body["Address2"] = c.last;
        const Reply reply = Send("POST", path, body);
        // A range may add several filters or none, so the answer holds the result code alone.
        EXPECT_EQ(reply.body, "{\n   \"ReturnCode\" : 0\n}\n") << c.first << " has no ID";
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(ListedAddresses(path), expected) << c.first << " - " << c.last;
    }
    const Reply all = Call("GET", path);
    // Family 255 occurs only in the request; each address of the range is stored as an ordinary
    // IPv4 filter of family 2.
    for (const Json::Value& filter : all.json["IPFilters"]) EXPECT_EQ(filter["IPFamily"].asInt(), 2);
    EXPECT_EQ(StoredAccess(0, "192.168.1.11"), ISCSI_ACCESS_READ_ONLY);

    // Start counts from 0 and End is exclusive. Of the five filters (3 + 0 + 2), Start=1 and End=3
    // select the second and third, so the page begins with 192.168.1.11.
    const Reply page = Call("GET", path, "Start=1&End=3");
    EXPECT_EQ(page.json["TotalCount"].asInt(), 5);
    EXPECT_EQ(page.json["ResultCount"].asInt(), 2);
    EXPECT_EQ(page.json["IPFilters"][0]["Address"].asString(), "192.168.1.11");
}

// A MAC filter is shown in upper-case pairs; a change keeps its family.
TEST_F(RestAccessTest, MacFilterShowsUpperCasePairsAndKeepsItsFamily)
{
    const std::string path = base + "/ipfilters";
    // The address is sent in lower case, so the upper-case pairs read back show that the text is
    // rebuilt and not echoed.
    const Reply added = Send("POST", path, Filter(FILTER_FAMILY_MAC, "00-1a-2b-3c-4d-5e", ISCSI_ACCESS_READ_ONLY));
    ASSERT_EQ(added.json["ReturnCode"].asInt(), 0) << added.body;
    const std::string one = path + "/" + added.json["ID"].asString();
    const Json::Value shown = Call("GET", one).json;
    EXPECT_EQ(shown["Address"].asString(), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(shown["IPFamily"].asUInt(), FILTER_FAMILY_MAC);
    EXPECT_EQ(StoredMacAccess(0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), ISCSI_ACCESS_READ_ONLY);

    // The body names no IPFamily, so the new address must be read by the family the filter already
    // has.
    Json::Value change(Json::objectValue);
    change["Address"] = "00-1A-2B-3C-4D-5F";
    change["Access"] = ISCSI_ACCESS_READ_WRITE;
    EXPECT_EQ(Send("PUT", one, change).json["ReturnCode"].asInt(), 0);
    const Json::Value changed = Call("GET", one).json;
    EXPECT_EQ(changed["IPFamily"].asUInt(), FILTER_FAMILY_MAC);
    EXPECT_EQ(changed["Access"].asInt(), ISCSI_ACCESS_READ_WRITE);
    EXPECT_EQ(changed["Address"].asString(), "00-1A-2B-3C-4D-5F");
    // The stored row follows: the new address has the access, the old none.
    EXPECT_EQ(StoredMacAccess(0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}), ISCSI_ACCESS_READ_WRITE);
    EXPECT_EQ(StoredMacAccess(0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), ISCSI_ACCESS_REFUSE);
}

// Bodies that are not what they should be fail with 400 in words and store
// nothing: in particular nothing that would become an all-zero (match-all)
// filter, and no access kind the server does not know.
TEST_F(RestAccessTest, MalformedBodiesChangeNothing)
{
    const std::string path = base + "/ipfilters";
    const std::string adds[] = {
        "{",
        "[1, 2]",
        R"({"IPFamily": "two", "Address": "192.0.2.1"})",
        R"({"IPFamily": 2})",
        R"({"IPFamily": 2, "Address": "192.0.2.300"})",
        R"({"IPFamily": 30, "Address": "192.0.2.1"})",
        R"({"Address": "00-1A-2B-3C-4D-5E"})",
        R"({"IPFamily": 28, "Address": "not a mac"})",
        R"({"IPFamily": 255, "Address": "nowhere", "Address2": "192.0.2.1"})",
        R"({"IPFamily": 255, "Address": "10.0.0.0", "Address2": "10.1.0.0"})",
        R"({"IPFamily": 2, "Address": "192.0.2.1", "Access": 99})",
        R"({"IPFamily": 2, "Address": "192.0.2.1", "Access": -1})",
    };
    for (const std::string& body : adds) {
        const Reply reply = Call("POST", path, nullptr, &body);
        EXPECT_EQ(reply.status, 400) << body;
        // The error code appears both as the HTTP status and in the body, with a text beside it.
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 400) << body;
        EXPECT_FALSE(reply.json["Message"].asString().empty()) << body;
    }
    // One check after the loop covers all the bodies, since nothing in between could remove a
    // filter.
    EXPECT_EQ(Call("GET", path).body, kEmptyList);
    EXPECT_EQ(StoredAccess(0, "0.0.0.0"), ISCSI_ACCESS_REFUSE);

    const Reply added = Send("POST", path, Filter(2, "192.0.2.1", ISCSI_ACCESS_READ_ONLY));
    const std::string one = path + "/" + added.json["ID"].asString();
    // A refused change must apply none of its fields: the second body pairs a bad address with an
    // access, and the address and access read back below are still those of the POST.
    for (const std::string body : {"{", R"({"Address": "192.0.2.999", "Access": 0})", R"({"Access": 99})"}) {
        EXPECT_EQ(Call("PUT", one, nullptr, &body).status, 400) << body;
    }
    EXPECT_EQ(Call("GET", one).json["Address"].asString(), "192.0.2.1");
    EXPECT_EQ(StoredAccess(0, "192.0.2.1"), ISCSI_ACCESS_READ_ONLY);
}

TEST_F(RestAccessTest, UnknownFiltersAndUnroutedRequests)
{
    const std::string path = base + "/ipfilters";
    const Reply added = Send("POST", path, Filter(2, "192.0.2.1", ISCSI_ACCESS_READ_ONLY));
    const std::string known = path + "/" + added.json["ID"].asString();
    // Only one filter exists, so this ID is well formed but names nothing.
    const std::string unknown = path + "/" + std::to_string(added.json["ID"].asInt() + 500);
    // None of these is a route: a level below a filter, a POST to a single filter, and a method
    // the tree does not serve. They share the fixed 403 body.
    struct Case {
        const char* method;
        std::string path;
    } cases[] = {
        {"GET", known + "/x"}, {"POST", known}, {"PATCH", path},
    };
    for (const Case& c : cases) {
        const Reply reply = Call(c.method, c.path);
        EXPECT_EQ(reply.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, kForbidden) << c.method << " " << c.path;
    }
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        const Reply reply = Call(method, unknown);
        EXPECT_EQ(reply.status, 403) << method;
        // An rfind limited to position 0 tests for a prefix. The status is the 403 of an unrouted
        // request, but the message names the missing ID.
        EXPECT_EQ(reply.json["Message"].asString().rfind("no IP filter has the ID ", 0), 0u) << reply.body;
        // An ID with trailing characters is malformed and must not be read as 1, which could name
        // a real filter.
        EXPECT_EQ(Call(method, path + "/1x").status, 400) << method;
    }
    EXPECT_EQ(Call("GET", path).json["ResultCount"].asInt(), 1) << "nothing was removed";

    // Builds a handler for a given server handle; the final 0 is the target, meaning server-wide.
    // The inner lambda copies server because the parameter is gone once the outer one returns.
    const auto filters = [](uint64_t server) {
        return [server](shttpd_arg* a, const char* p, const char* m) { ipfilters_handler(a, p, m, server, 0); };
    };
    // Called directly because a request through the entry point needs a managed server's ID in its
    // path, whereas a handler can be given handle 0 or a null path.
    EXPECT_EQ(Direct(filters(0), "GET", "/ipfilters").json["ReturnCode"].asInt(), 501) << "no managed server";
    EXPECT_EQ(Direct(filters(handle), "GET", nullptr).json["ReturnCode"].asInt(), 500) << "no path";
}

// A target's filters are its own: they grant access to that target only
// and are not in the server-wide list.
TEST_F(RestAccessTest, TargetFiltersBelongToTheTarget)
{
    const auto [target, targetId] = AddTarget("filtered");
    // The init-capture copies target because a structured binding cannot be captured by name in
    // every C++ standard; the rest, such as the fixture's handle, is taken by reference.
    const Handler filters = [&, target = target](shttpd_arg* a, const char* p, const char* m) {
        ipfilters_handler(a, p, m, handle, target);
    };
    const Reply added =
        Direct(filters, "POST", "/ipfilters", Filter(2, "198.51.100.4", ISCSI_ACCESS_READ_WRITE).toStyledString());
    ASSERT_EQ(added.json["ReturnCode"].asInt(), 0) << added.body;
    const int64_t id = added.json["ID"].asInt64();
    EXPECT_EQ(StoredAccess(targetId, "198.51.100.4"), ISCSI_ACCESS_READ_WRITE);
    // The same address stays refused server-wide, so the grant did not leak out of the target.
    EXPECT_EQ(StoredAccess(0, "198.51.100.4"), ISCSI_ACCESS_REFUSE);
    EXPECT_EQ(Call("GET", base + "/ipfilters").body, kEmptyList);

    const Reply list = Direct(filters, "GET", "/ipfilters");
    ASSERT_EQ(list.json["ResultCount"].asInt(), 1) << list.body;
    // Both fields show the stored ID here too, as in the server-wide list.
    EXPECT_EQ(list.json["IPFilters"][0]["rid"].asInt64(), id);
    EXPECT_EQ(list.json["IPFilters"][0]["id"].asInt64(), id);

    // Handlers take the path below the target's level, so it starts at "/ipfilters" and not at
    // base.
    const std::string one = "/ipfilters/" + std::to_string(id);
    EXPECT_EQ(Direct(filters, "DELETE", one.c_str()).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(StoredAccess(targetId, "198.51.100.4"), ISCSI_ACCESS_REFUSE);
    EXPECT_EQ(Direct(filters, "GET", "/ipfilters/").body, kEmptyList);
}

// Users first, then groups; a link is removed by the account's id and kind;
// the accounts' secrets never show.
TEST_F(RestAccessTest, ChapLinksAreListedAddedAndRemoved)
{
    const MHANDLE target = AddTarget("chap").first;
    // Takes the server handle as a parameter so that the end of the test can build the same
    // handler with no server.
    const auto links = [target](uint64_t server) {
        return [server, target](shttpd_arg* a, const char* p, const char* m) {
            chaps_handler(a, p, m, server, target, false);
        };
    };
    const Handler chaps = links(handle);
    EXPECT_EQ(Direct(chaps, "GET", "/chaps").body, kEmptyList);

    DWORD alice = 0;
    DWORD operators = 0;
    // Both CHAP secrets contain the word "secret", which lets a single search of the list further
    // down catch either one.
    ASSERT_EQ(I(client().AddEditUser(kStoreNewRowId, "alice", "alice-chap-secret", 1, "alice-mutual-secret", 0,
                                     &alice)),
              0);
    ASSERT_EQ(I(client().AddEditGroup(kStoreNewRowId, "operators", 0, &operators)), 0);
    // Posts one link and returns its result code. Type 1 stands for a user and 0 for a group.
    const auto link = [&](DWORD id, int type, int access) {
        Json::Value body(Json::objectValue);
        body["ID"] = id;
        body["Type"] = type;
        body["Access"] = access;
        return Direct(chaps, "POST", "/chaps/", body.toStyledString()).json["ReturnCode"].asInt();
    };
    // The group is linked before the user, so finding the user first in the list shows ordering by
    // kind, not by time of linking.
    EXPECT_EQ(link(operators, 0, ISCSI_ACCESS_READ_ONLY), 0);
    EXPECT_EQ(link(alice, 1, ISCSI_ACCESS_READ_WRITE), 0);
    // Linking the same account twice is an error and must not add a second entry; the list below
    // still counts two.
    EXPECT_EQ(link(alice, 1, ISCSI_ACCESS_READ_WRITE), RC_NAME_EXISTS);
    // A kind, an access or an account that does not exist is refused.
    EXPECT_EQ(link(alice, 7, ISCSI_ACCESS_READ_WRITE), 400);
    EXPECT_EQ(link(alice, 1, 99), 400);
    // Users and groups are checked separately, since the type decides which accounts the ID is
    // looked up in.
    EXPECT_EQ(link(alice + 100, 1, ISCSI_ACCESS_READ_WRITE), 404);
    EXPECT_EQ(link(operators + 100, 0, ISCSI_ACCESS_READ_WRITE), 404);

    const Reply list = Direct(chaps, "GET", "/chaps/");
    Json::Value expected(Json::objectValue);
    expected["ResultCount"] = 2;
    Json::Value user(Json::objectValue);
    user["ID"] = alice;
    user["Type"] = 1;
    user["Access"] = ISCSI_ACCESS_READ_WRITE;
    user["Name"] = "alice";
    Json::Value group(Json::objectValue);
    group["ID"] = operators;
    group["Type"] = 0;
    group["Access"] = ISCSI_ACCESS_READ_ONLY;
    group["Name"] = "operators";
    // The first append turns the missing member into an array. The order matters because the
    // bodies are compared as text.
    expected["CHAPs"].append(user);
    expected["CHAPs"].append(group);
    EXPECT_EQ(list.body, StyledJson(expected));
    EXPECT_EQ(list.body.find("secret"), std::string::npos);

    const std::string aliceLink = "/chaps/" + std::to_string(alice);
    const Reply untyped = Direct(chaps, "DELETE", aliceLink.c_str());
    EXPECT_EQ(untyped.status, 400) << "no kind, no unlink";
    // The answer names the missing query parameter, so the caller can tell which one to supply.
    EXPECT_EQ(untyped.json["Field"].asString(), "Type");
    EXPECT_EQ(Direct(chaps, "DELETE", aliceLink.c_str(), "", "Type=7").status, 400);
    EXPECT_EQ(Direct(chaps, "PUT", aliceLink.c_str(), "{}").status, 400);
    // None of the refused requests above removed or changed a link.
    EXPECT_EQ(Direct(chaps, "GET", "/chaps").json["ResultCount"].asInt(), 2);
    // For DELETE, Direct puts the query into the request line, which is where the handler reads
    // the type; the empty string is the unused body.
    EXPECT_EQ(Direct(chaps, "DELETE", aliceLink.c_str(), "", "Type=1").json["ReturnCode"].asInt(), 0);
    expected["ResultCount"] = 1;
    // Starts the array afresh, as only the group's link should remain.
    expected["CHAPs"] = Json::Value(Json::arrayValue);
    expected["CHAPs"].append(group);
    EXPECT_EQ(Direct(chaps, "GET", "/chaps").body, StyledJson(expected));
    const std::string groupLink = "/chaps/" + std::to_string(operators);
    EXPECT_EQ(Direct(chaps, "DELETE", groupLink.c_str(), "", "Type=0").json["ReturnCode"].asInt(), 0);
    // With the last link gone the list drops its "CHAPs" member and is the plain empty answer
    // again.
    EXPECT_EQ(Direct(chaps, "GET", "/chaps").body, kEmptyList);

    EXPECT_EQ(Direct(chaps, "POST", "/chaps", "{").status, 400);
    // Links can be listed but not fetched one at a time, so a GET with an ID is not routed.
    EXPECT_EQ(Direct(chaps, "GET", aliceLink.c_str()).status, 403);
    EXPECT_EQ(Direct(chaps, "GET", nullptr).status, 400);
    EXPECT_EQ(Direct(links(0), "GET", "/chaps").status, 408) << "no managed server";
    // An empty object names no account either, yet the answer is about the missing server: that
    // check comes first.
    EXPECT_EQ(Direct(links(0), "POST", "/chaps", "{}").json["ReturnCode"].asInt(), 408);
}

TEST_F(RestAccessTest, InitiatorsOfATargetWithoutConnections)
{
    const MHANDLE target = AddTarget("quiet").first;
    // The same pattern as for CHAP links: the target is fixed and the server handle varies.
    const auto connected = [target](uint64_t server) {
        return [server, target](shttpd_arg* a, const char* p, const char* m) {
            initiators_handler(a, p, m, server, target);
        };
    };
    const Handler initiators = connected(handle);
    EXPECT_EQ(Direct(initiators, "GET", "/initiators").body, kEmptyList);
    EXPECT_EQ(Direct(initiators, "GET", "/initiators/").body, kEmptyList);
    // An ID no list gave is 404; one of a connection that has gone is 404
    // to show and the server's code to disconnect.
    EXPECT_EQ(Direct(initiators, "GET", "/initiators/12345").status, 403);
    EXPECT_EQ(Direct(initiators, "DELETE", "/initiators/12345").status, 403);
    // Trailing characters make the ID malformed, which is told apart from a well-formed ID that
    // names nothing.
    EXPECT_EQ(Direct(initiators, "GET", "/initiators/1x").status, 400);
    // Registers a list ID for a handle that belongs to no connection. To the handler this looks
    // like an initiator that was listed and has since disconnected.
    const std::string gone = "/initiators/" + std::to_string(handle_aliases::Alias(handle, 0x4242));
    const Reply shown = Direct(initiators, "GET", gone.c_str());
    EXPECT_EQ(shown.status, 404);
    EXPECT_EQ(shown.json["Message"].asString(), "the initiator is no longer connected");
    // Disconnecting asks the server, whose own code comes back in the body; showing the initiator
    // gives the 404 above.
    EXPECT_EQ(Direct(initiators, "DELETE", gone.c_str()).json["ReturnCode"].asInt(), RC_UNKNOWN_HANDLE);

    // The last two rows pass a null path and a null method, which the handler must answer with 400
    // instead of reading through them. Direct puts an empty text in its own strings for either.
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/initiators/12345/x", 403}, {"DELETE", "/initiators/12345/x", 403},
        {"POST", "/initiators", 403},        {"PUT", "/initiators/12345", 403},
        {"GET", nullptr, 400},               {nullptr, "/initiators", 400},
    };
    // The failure text replaces null with "-", because streaming a null C string is undefined.
    for (const Case& c : cases) {
        EXPECT_EQ(Direct(initiators, c.method, c.path).status, c.status)
            << (c.method ? c.method : "-") << " " << (c.path ? c.path : "-");
    }
    EXPECT_EQ(Direct(connected(0), "GET", "/initiators").status, 408) << "no managed server";
}

}  // namespace
