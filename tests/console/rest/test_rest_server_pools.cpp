// Server pools through the REST tree, against targetd's management server
// in-process on loopback: adding, listing, showing, changing, starting,
// stopping and removing pools, read back from the service's own pool chain;
// the remote-management password that is never shown and that a masked
// text keeps; and the answers to bad ids, bad bodies and unknown servers.
#include "console/rest/server_pools_handler.h"
#include "rest_host_fixture.h"
#include "service/management.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using rest_host_test::Call;
using rest_host_test::Direct;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::Reply;
using rest_host_test::Send;

// Each test drives the pool routes with requests and then compares the JSON answer with the pool
// objects reachable from g_IscsiTargetServer, which works because the management server runs in
// the test's own process. AddPool creates the pools a test needs and hands back the ID that Pool
// turns into a path and Live looks up on the chain. The default pool appears in REST lists but is
// not on that chain, so listed counts are one higher than ChainLength. The last test also calls
// the handler directly, to pass it handles and methods of its own choosing.
constexpr int64_t kDefaultPool = 1;

// Whether a TCP connection to the loopback port is accepted.
bool Accepts(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect succeeds once the kernel completes the handshake with a listening socket, so true
    // proves an open listener, not that the service has taken up the connection.
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// Adds path builders, a pool factory and chain lookups to the managed-server fixture. Pool(7,
// "/start") yields the path for "/serverpools/7/start" below the managed server.
class ServerPoolsTest : public rest_host_test::ManagedServerTest {
protected:
    std::string Pools(const std::string& below = "") const { return Path("/serverpools" + below); }
    std::string Pool(int64_t id, const std::string& below = "") const
    {
        return Pools("/" + std::to_string(id) + below);
    }

    // A pool listening on a free loopback port; its stored ID.
    int64_t AddPool(const std::string& name, Json::Value body = Json::Value(Json::objectValue))
    {
        // The body is a copy, so the caller's object stays as it was, and the name argument wins
        // over any "PoolName" already in it.
        body["PoolName"] = name;
        // Family and address are filled in as a pair. A caller that sets "IPFamily" must bring its
        // own "Address", because an add with a family alone is answered 400.
        if (!body.isMember("IPFamily")) {
            body["IPFamily"] = 2;
            body["Address"] = "127.0.0.1";
        }
        if (!body.isMember("Port")) body["Port"] = rpc_test::FreeLoopbackPort();
        const Reply reply = Send("POST", Pools(), body);
        // The checks are EXPECT because ASSERT macros need a function returning void. After a
        // failed add the missing "ID" reads as 0, which matches no stored pool, so callers fail
        // soon after.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 0) << reply.body;
        return reply.json["ID"].asInt64();
    }

    // The live pool of a stored ID on the service's chain.
    static CIocpServer* Live(int64_t id)
    {
        // The walk begins at the successor of the global server, so the default pool is not
        // visited and Live(kDefaultPool) finds nothing.
        for (CIocpServer* pool = g_IscsiTargetServer.GetNextServer(); pool != nullptr; pool = pool->GetNextServer())
            if (pool->GetPoolId() == static_cast<ULONG>(id)) return pool;
        return nullptr;
    }

    static int ChainLength()
    {
        // Counts added pools only; with nothing but the default pool the result is 0.
        int count = 0;
        for (CIocpServer* pool = g_IscsiTargetServer.GetNextServer(); pool != nullptr; pool = pool->GetNextServer())
            ++count;
        return count;
    }
};

// Follows one pool from its creation through the single view, the list and paging to its removal,
// with three more pools added to make paging visible.
TEST_F(ServerPoolsTest, AddShowListPageAndRemove)
{
    Json::Value body(Json::objectValue);
    body["EnableRdma"] = false;
    body["Port"] = 3270;
    const int64_t id = AddPool("fast", body);
    ASSERT_GT(id, kDefaultPool);
    CIocpServer* live = Live(id);
    ASSERT_NE(live, nullptr);
    // This points at the live pool's configuration, so it must not be used after the DELETE
    // further down.
    const _ISCSI_SERVER_CONFIG* stored = live->GetServerConfigPtr();
    EXPECT_EQ(stored->Workers, 1u) << "a pool without \"Workers\" gets one";
    EXPECT_EQ(stored->Flags, 1u) << "\"EnableRdma\": false sets bit 0";
    EXPECT_EQ(stored->Port, 3270);
    // The configuration holds the address in network byte order, but the port above in host order,
    // hence htonl here and a plain 3270 there.
    EXPECT_EQ(stored->AddressV4, htonl(INADDR_LOOPBACK));

    const Reply one = Call("GET", Pool(id));
    ASSERT_EQ(one.status, 200) << one.body;
    const Json::Value& pool = one.json;
    EXPECT_EQ(pool["id"].asInt64(), id);
    EXPECT_EQ(pool["rid"].asInt64(), id) << "the stored ID, never the live handle";
    EXPECT_EQ(pool["IPFamily"].asInt(), 2);
    EXPECT_EQ(pool["Address"].asString(), "127.0.0.1");
    EXPECT_EQ(pool["Port"].asInt(), 3270);
    EXPECT_EQ(pool["Workers"].asInt(), 1);
    EXPECT_EQ(pool["Flags"].asInt(), 1);
    EXPECT_FALSE(pool["EnableRdma"].asBool());
    EXPECT_EQ(pool["PoolName"].asString(), "fast");
    EXPECT_EQ(pool["Started"].asUInt(), 0u);
    EXPECT_TRUE(pool["RemoteControl"].isNull()) << "only the default pool has one";
    EXPECT_TRUE(pool["Portals"].isNull()) << "no portals: null, not an empty list";
    EXPECT_TRUE(pool["Portals6"].isNull());
    // A missing key also reads as null through a const Json::Value, so the null checks above
    // cannot tell null from absent. The exact member count catches a key that is added or dropped.
    EXPECT_EQ(pool.size(), 14u);

    // The default pool first, then the others in chain order.
    const Reply list = Call("GET", Pools("/"));
    ASSERT_EQ(list.json["ResultCount"].asInt(), 2) << list.body;
    EXPECT_FALSE(list.json.isMember("TotalCount"));
    const Json::Value& first = list.json["ServerPools"][0];
    EXPECT_EQ(first["id"].asInt64(), kDefaultPool);
    EXPECT_EQ(first["PoolName"].asString(), "DefaultPool");
    EXPECT_EQ(first["RemoteControl"]["UserName"].asString(), server.user);
    EXPECT_EQ(first["RemoteControl"]["Port"].asInt(), server.port);
    EXPECT_EQ(first["RemoteControl"]["Address"].asString(), "127.0.0.1");
    // The list entry must equal the single view as a whole, so both routes have to give the same
    // keys and values.
    EXPECT_EQ(list.json["ServerPools"][1], pool);

    // Braced initializers run left to right, so the chain order is fast, p3, p4, p5. With the
    // default pool in front, the list has five entries at indexes 0 to 4.
    const int64_t more[] = {AddPool("p3"), AddPool("p4"), AddPool("p5")};
    // Start counts from zero and End is exclusive: 1 to 3 gives indexes 1 and 2, which are "fast"
    // and "p3". TotalCount still reports all five.
    const Reply page = Call("GET", Pools(), "Start=1&End=3");
    EXPECT_EQ(page.json["ResultCount"].asInt(), 2);
    EXPECT_EQ(page.json["TotalCount"].asInt(), 5);
    EXPECT_EQ(page.json["ServerPools"][0]["id"].asInt64(), id);
    EXPECT_EQ(page.json["ServerPools"][1]["id"].asInt64(), more[0]);
    // An End of 0 or no End at all means no paging: the full list comes back even with Start=2,
    // and TotalCount is left out.
    for (const char* query : {"Start=0&End=0", "Start=2"}) {
        const Reply all = Call("GET", Pools(), query);
        EXPECT_EQ(all.json["ResultCount"].asInt(), 5) << query;
        EXPECT_FALSE(all.json.isMember("TotalCount")) << query;
    }

    // DELETE ignores whatever follows the ID, unlike GET, where even a trailing slash after the ID
    // is forbidden.
    const Reply removed = Call("DELETE", Pool(id, "/anything/else"));
    EXPECT_EQ(removed.json["ReturnCode"].asInt(), 0) << removed.body;
    EXPECT_EQ(Live(id), nullptr);
    // Four pools were added and one removed, which leaves three beside the default pool.
    EXPECT_EQ(ChainLength(), 3);
    EXPECT_EQ(Call("GET", Pool(id)).status, 403) << "a removed pool is no more";
    EXPECT_EQ(Call("DELETE", Pool(id)).status, 403);
}

// Two changes run one after the other: the first fills many fields, the second sends only some,
// and the final read shows which values survived.
TEST_F(ServerPoolsTest, ChangesApplyTheGivenKeysOnly)
{
    const int64_t id = AddPool("before");
    // Taken before any change, since AddPool picked the port itself; neither change sends "Port",
    // so it must read the same at the end.
    const uint16_t port = Live(id)->GetServerConfigPtr()->Port;

    Json::Value change(Json::objectValue);
    change["PoolName"] = "after";
    change["Workers"] = 4;
    change["EnableRdma"] = false;
    // Appending to the absent "Portals" key turns it into an array, so these three addresses land
    // in slots 0, 1 and 2 in this order.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        Json::Value portal(Json::objectValue);
        portal["Address"] = address;
        portal["Port"] = 3260;
        portal["Type"] = 1;
        change["Portals"].append(portal);
    }
    Json::Value portal6(Json::objectValue);
    portal6["Address"] = "fd00::1";
    portal6["Port"] = 3261;
    portal6["Type"] = 2;
    change["Portals6"].append(portal6);
    ASSERT_EQ(Send("PUT", Pool(id), change).json["ReturnCode"].asInt(), 0);

    // Two portals overwrite slots 0 and 1; slot 2 keeps its portal. A family
    // without an address, and a missing port, change nothing.
    Json::Value second(Json::objectValue);
    // A change that names a family without an address still answers 0 and leaves the old family 2
    // in place, whereas the same omission in an add is refused with 400.
    second["IPFamily"] = 30;
    // Enabling RDMA clears bit 0 that the first change had set, so Flags goes from 1 back to 0.
    second["EnableRdma"] = true;
    // An unreadable portal address does not fail the change. It is stored as all ones, the value
    // inet_addr returns for text it cannot parse, and is shown as 255.255.255.255.
    for (const char* address : {"10.0.1.1", "not an address"}) {
        Json::Value portal(Json::objectValue);
        portal["Address"] = address;
        portal["Port"] = 860;
        portal["Type"] = 0;
        second["Portals"].append(portal);
    }
    ASSERT_EQ(Send("PUT", Pool(id), second).json["ReturnCode"].asInt(), 0);

    const Json::Value pool = Call("GET", Pool(id)).json;
    EXPECT_EQ(pool["PoolName"].asString(), "after");
    EXPECT_EQ(pool["Workers"].asInt(), 4);
    EXPECT_TRUE(pool["EnableRdma"].asBool());
    EXPECT_EQ(pool["Flags"].asInt(), 0);
    EXPECT_EQ(pool["IPFamily"].asInt(), 2);
    EXPECT_EQ(pool["Address"].asString(), "127.0.0.1");
    EXPECT_EQ(pool["Port"].asInt(), port);
    // The size stays 3 after a change with two portals: a shorter list does not cut off the slots
    // beyond it.
    ASSERT_EQ(pool["Portals"].size(), 3u) << pool.toStyledString();
    EXPECT_EQ(pool["Portals"][0]["Address"].asString(), "10.0.1.1");
    EXPECT_EQ(pool["Portals"][0]["Port"].asInt(), 860);
    EXPECT_EQ(pool["Portals"][1]["Address"].asString(), "255.255.255.255") << "an unreadable text is all ones";
    EXPECT_EQ(pool["Portals"][2]["Address"].asString(), "10.0.0.3");
    EXPECT_EQ(pool["Portals"][2]["Type"].asInt(), 1);
    ASSERT_EQ(pool["Portals6"].size(), 1u);
    EXPECT_EQ(pool["Portals6"][0]["Address"].asString(), "fd00::1");
    EXPECT_EQ(pool["Portals6"][0]["Type"].asInt(), 2);

    // What the REST answer shows is what the service runs with.
    const _ISCSI_SERVER_CONFIG* live = Live(id)->GetServerConfigPtr();
    EXPECT_STREQ(live->PoolName, "after");
    // Slot 2 was written by the first change only, and like the pool address it is kept in network
    // byte order.
    EXPECT_EQ(live->Portal[2].ulNatAddress, inet_addr("10.0.0.3"));
}

TEST_F(ServerPoolsTest, StartAndStopOpenAndCloseTheListener)
{
    // The port is chosen here rather than in AddPool because the test itself has to connect to it.
    const uint16_t port = rpc_test::FreeLoopbackPort();
    Json::Value body(Json::objectValue);
    body["Port"] = port;
    const int64_t id = AddPool("listener", body);
    // Adding a pool does not open its listener. Without this check, the successful connect after
    // the start would prove nothing.
    ASSERT_FALSE(Accepts(port));

    EXPECT_EQ(Call("PUT", Pool(id, "/start/")).body, kForbidden) << "nothing may follow start";
    // The action word is matched without regard to case, so "/Start" works while "/start/" above
    // does not.
    ASSERT_EQ(Call("PUT", Pool(id, "/Start")).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Call("GET", Pool(id)).json["Started"].asUInt(), 1u);
    EXPECT_TRUE(Accepts(port));

    ASSERT_EQ(Call("PUT", Pool(id, "/stop")).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Call("GET", Pool(id)).json["Started"].asUInt(), 0u);
    EXPECT_FALSE(Accepts(port));
}

// The service never sends the remote-management password; a change that
// sends it back masked or empty keeps it, and only a real text replaces it.
TEST_F(ServerPoolsTest, RemoteControlPasswordIsNeverShownAndMaskedKeepsIt)
{
    // Reads the password from the running service instead of from REST, since the answers leave it
    // blank and could not show whether it was kept.
    const auto livePassword = [] {
        _REMOTE_CONTROL control{};
        ReadLiveRemoteControl(&control);
        return std::string(control.Password);
    };
    const std::string defaultPool = Pool(kDefaultPool);
    const Reply shown = Call("GET", defaultPool);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.json["RemoteControl"]["Password"].asString(), "");
    // Searching the raw body finds the password under any key, not just in the "Password" field
    // checked above.
    EXPECT_EQ(shown.body.find(server.password), std::string::npos);

    // Address, port and user repeat the running values, so only the password differs between the
    // changes below. The address is required, because a block without one is ignored.
    Json::Value control(Json::objectValue);
    control["IPFamily"] = 2;
    control["Address"] = "127.0.0.1";
    control["Port"] = server.port;
    control["UserName"] = server.user;
    Json::Value change(Json::objectValue);
    for (const char* masked : {"********", ""}) {
        control["Password"] = masked;
        change["RemoteControl"] = control;
        ASSERT_EQ(Send("PUT", defaultPool, change).json["ReturnCode"].asInt(), 0);
        EXPECT_EQ(livePassword(), server.password) << "\"" << masked << "\" keeps the password";
    }

    // The ignored block is not an error: the change answers 0, so only reading the user name back
    // shows that nothing was applied.
    Json::Value userOnly(Json::objectValue);
    userOnly["RemoteControl"]["UserName"] = "intruder";
    ASSERT_EQ(Send("PUT", defaultPool, userOnly).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Call("GET", defaultPool).json["RemoteControl"]["UserName"].asString(), server.user)
        << "without an address the block is left alone";

    control["Password"] = "n3w-Secret";
    change["RemoteControl"] = control;
    ASSERT_EQ(Send("PUT", defaultPool, change).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(livePassword(), "n3w-Secret");
    // The list is built from the same pools as the single view, so the new password must be absent
    // there as well.
    const Reply after = Call("GET", Pools());
    EXPECT_EQ(after.body.find("n3w-Secret"), std::string::npos);
}

// One table covers refused bodies, another covers forbidden paths, and the state is checked
// between them to show that the refusals left nothing behind.
TEST_F(ServerPoolsTest, BadRequestsAnswerTheirCodesAndChangeNothing)
{
    const int64_t id = AddPool("taken");
    Json::Value duplicate(Json::objectValue);
    duplicate["PoolName"] = "taken";
    Json::Value noAddress(Json::objectValue);
    noAddress["IPFamily"] = 2;
    Json::Value badAddress = noAddress;
    badAddress["Address"] = "300.1.2.3";
    Json::Value textPort(Json::objectValue);
    textPort["Port"] = "3260";
    Json::Value longName(Json::objectValue);
    longName["PoolName"] = std::string(64, 'n');
    Json::Value tooManyPortals(Json::objectValue);
    // Indexing past the end grows the array, so n from 0 to 32 makes 33 portals, each with a valid
    // address; only their number is wrong.
    for (int n = 0; n < 33; ++n) tooManyPortals["Portals"][n]["Address"] = "10.9.9.9";

    // The code is the expected "ReturnCode" and also selects the expected HTTP status: 400 stays
    // 400, while RC_EXISTS comes with 409.
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int code;
    } cases[] = {
        {"name already stored", "POST", Pools(), duplicate.toStyledString(), RC_EXISTS},
        {"not JSON", "POST", Pools(), "{\"PoolName\": ", 400},
        {"family without address", "POST", Pools(), noAddress.toStyledString(), 400},
        {"address not of the family", "POST", Pools(), badAddress.toStyledString(), 400},
        {"port as text", "POST", Pools(), textPort.toStyledString(), 400},
        {"name longer than the field", "POST", Pools(), longName.toStyledString(), 400},
        {"body not an object", "POST", Pools(), "[1, 2]", 400},
        {"more portals than slots", "PUT", Pool(id), tooManyPortals.toStyledString(), 400},
        {"not JSON", "PUT", Pool(id), "nonsense", 400},
    };
    for (const Case& c : cases) {
        // The body goes out as plain text, because a Json::Value could not carry the cases that
        // are not valid JSON.
        const Reply reply = rest_host_test::Send(c.method, c.path, c.body);
        // A malformed request is 400 in words; a refusal of the server is its
        // code, with the status of a clash with what is stored.
        EXPECT_EQ(reply.status, c.code == 400 ? 400 : 409) << c.what;
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), c.code) << c.what << ": " << reply.body;
        EXPECT_FALSE(reply.json.isMember("ID")) << c.what;
    }
    // Only "taken" is on the chain; the default pool is not counted.
    EXPECT_EQ(ChainLength(), 1) << "no failed add left a pool";
    EXPECT_TRUE(Call("GET", Pool(id)).json["Portals"].isNull()) << "a refused change wrote nothing";

    struct Route {
        const char* method;
        std::string path;
    } forbidden[] = {
        {"GET", Pool(id, "/")},
        {"PUT", Pool(id, "/pause")},
        {"PATCH", Pools()},
    };
    for (const Route& route : forbidden)
        EXPECT_EQ(Call(route.method, route.path).body, kForbidden) << route.method << " " << route.path;
    // Ids of nothing are 403, text where an id belongs 400.
    EXPECT_EQ(Call("GET", Pool(9999)).body, ErrorBody(403, "no server pool has the ID 9999"));
    EXPECT_EQ(Call("PUT", Pool(9999, "/start")).status, 403);
    // An unknown server is 404, whereas an unknown pool on a known server is 403.
    EXPECT_EQ(Call("GET", "/storageservers/99999/serverpools").status, 404);
    // An ID must be a number as a whole. Reading "1;2" up to the semicolon would address pool 1,
    // the default pool.
    EXPECT_EQ(Call("DELETE", Pools() + "/1;2").status, 400);

    // Binds a handle to the handler and returns a callable of the shape Direct expects. The handle
    // is captured by value, since the inner lambda outlives the outer call.
    const auto pools = [](uint64_t handle) {
        return [handle](shttpd_arg* arg, const char* path, const char* method) {
            server_pools_handler(arg, path, method, handle);
        };
    };
    // The two pools are the default one and "taken", which shows that the fixture's handle works
    // before a wrong one is tried.
    EXPECT_EQ(Direct(pools(handle), "GET", "/serverpools").json["ResultCount"].asInt(), 2);
    EXPECT_EQ(Direct(pools(handle + 8), "GET", "/serverpools").json["ReturnCode"].asInt(), 501)
        << "a server that is not managed";
    // A null method is answered with 500 even though the handle is valid.
    EXPECT_EQ(Direct(pools(handle), nullptr, "/serverpools").status, 500);
}

}  // namespace
