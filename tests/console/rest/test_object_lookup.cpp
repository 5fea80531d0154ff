// Object lookup (command 245) end to end: the console's client against
// targetd's management server in-process. Stored IDs and live handles of
// targets, server pools and IP filters resolve to the live handle; every
// other kind and every unknown ID answer result 0 with the handle all ones.
#include "common/rpc_protocol.h"
#include "configdb/users.h"
#include "management_fixture.h"
#include "service/management_handles.h"

namespace {

using console_test::I;

// Each test gets its own in-process server and one client connected to it. Tests add objects
// through that client, then ask Lookup for them by stored ID and by live handle. The client is
// declared after the server, so it is destroyed first, while the server still exists.
class ObjectLookupTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        ASSERT_EQ(I(server.Connect(client)), 0);
    }

    // The call must report result 0 even when nothing is found, so callers tell a miss only by the
    // returned handle. Starting from 0 rather than all ones keeps an output that was not filled in
    // from passing as "no object".
    MHANDLE Lookup(DWORD kind, MHANDLE parent, MHANDLE id)
    {
        MHANDLE found = 0;
        EXPECT_EQ(I(client.GetMIdById(&found, kind, parent, id)), 0);
        return found;
    }

    // A stored target: its live handle and its stored ID.
    std::pair<MHANDLE, DWORD> AddTarget(const std::string& name)
    {
        // Adding gives back only the live handle; the stored ID comes from reading the
        // configuration again. The checks are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        _ISCSI_TARGET record = server.FileTarget(name);
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
        _ISCSI_TARGET stored{};
        EXPECT_EQ(I(client.GetTargetConfig(handle, &stored)), 0);
        return {handle, stored.ID};
    }

    // Owner 0 makes the filter server-wide; a target's handle makes it that target's own.
    std::pair<MHANDLE, DWORD> AddFilter(MHANDLE owner, const char* address)
    {
        _CLIENTCONFIG record{};
        record.ID = kStoreNewRowId;
        record.AF_Family = STORED_AF_INET;
        inet_pton(AF_INET, address, &record.IPV4.IPAddress);
        // With all 32 mask bits set the filter covers exactly one address.
        record.IPV4.IPMask = 0xFFFFFFFFu;
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddStaticClient(owner, &record, &handle)), 0);
        _CLIENTCONFIG stored{};
        EXPECT_EQ(I(client.GetStaticClientConfig(owner, handle, &stored)), 0);
        return {handle, stored.ID};
    }

    console_test::ManagementServer server;
    CRemoteCallClient client;
};

TEST_F(ObjectLookupTest, TargetsAndFiltersResolveByStoredIdOrHandle)
{
    // Two targets, and one filter in each scope, give a lookup that ignores the ID or the parent a
    // wrong object to return.
    const auto [target, targetId] = AddTarget("lookup");
    const auto [other, otherId] = AddTarget("other");
    const auto [serverFilter, serverFilterId] = AddFilter(0, "192.0.2.1");
    const auto [targetFilter, targetFilterId] = AddFilter(target, "192.0.2.2");
    const MHANDLE none = kRpcNoObject;
    const MHANDLE notATarget = 0x1234;

    struct Case {
        const char* what;
        DWORD kind;
        MHANDLE parent;
        MHANDLE id;
        MHANDLE expected;
    } cases[] = {
        {"target by stored ID", MID_TARGET, 0, targetId, target},
        {"second target by stored ID", MID_TARGET, 0, otherId, other},
        {"target by live handle", MID_TARGET, 0, target, target},
        {"unknown target ID", MID_TARGET, 0, 987654, none},
        {"server-wide filter by stored ID", MID_IP_FILTER, 0, serverFilterId, serverFilter},
        {"server-wide filter by handle", MID_IP_FILTER, 0, serverFilter, serverFilter},
        {"target filter by stored ID", MID_IP_FILTER, target, targetFilterId, targetFilter},
        {"target filter handle is not server-wide", MID_IP_FILTER, 0, targetFilter, none},
        {"filter under a parent that is no target", MID_IP_FILTER, notATarget, targetFilterId, none},
        {"super targets are not served", MID_TARGET_EX, 0, targetId, none},
        {"no storage pools", MID_STORAGE_POOL, 0, 1, none},
        {"no storage volumes", MID_STORAGE_VOLUME, 0, 1, none},
        {"no applications", MID_APPLICATION, 0, targetId, none},
        {"unknown kind", 99, 0, targetId, none},
    };
    // The rows for kinds that are not served mostly pass a real target's ID, so a lookup that
    // ignored the kind would find that target and fail here.
    for (const Case& c : cases) EXPECT_EQ(Lookup(c.kind, c.parent, c.id), c.expected) << c.what;

    // A deleted target's ID and handle name nothing any more.
    ASSERT_EQ(I(client.DeleteTarget(other)), 0);
    // Both forms are tried, since the stored ID and the handle could go stale separately.
    EXPECT_EQ(Lookup(MID_TARGET, 0, otherId), none);
    EXPECT_EQ(Lookup(MID_TARGET, 0, other), none);
}

TEST_F(ObjectLookupTest, ServerPoolsResolveByPoolIdOrHandle)
{
    // The server runs in this process, so the expected handle can be taken straight from its
    // global object.
    const MHANDLE defaultServer = HandleOf(&g_IscsiTargetServer);
    _ISCSI_SERVER_CONFIG config{};
    // The default server's configuration serves as a template: the new pool differs in the name,
    // port and AutoStart set below.
    ASSERT_EQ(I(client.GetServerConfig(0, &config)), 0);
    std::snprintf(config.PoolName, sizeof config.PoolName, "lookup-pool");
    config.Port = rpc_test::FreeLoopbackPort();
    config.AutoStart = 0;
    MHANDLE pool = 0;
    ASSERT_EQ(I(client.AddServerPool(&pool, &config)), 0);
    _ISCSI_SERVER_CONFIG stored{};
    ASSERT_EQ(I(client.GetServerConfig(pool, &stored)), 0);

    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, defaultServer), defaultServer);
    // The default server runs as pool 0 but is stored, shown and addressed
    // as pool 1; its internal number is no ID.
    EXPECT_EQ(g_IscsiTargetServer.GetPoolId(), 0u);
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, 1), defaultServer);
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, 0), kRpcNoObject);
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, pool), pool);
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, stored.PoolID), pool);
    // Only two pools exist here, so an ID 1000 higher belongs to neither.
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, stored.PoolID + 1000), kRpcNoObject);

    ASSERT_EQ(I(client.DeleteServerPool(pool)), 0);
    EXPECT_EQ(Lookup(MID_SERVER_POOL, 0, pool), kRpcNoObject);
}

// The request is u32 kind, u64 parent, u64 ID; a shorter one ends the
// connection without a reply.
TEST_F(ObjectLookupTest, WireLayoutAndShortRequests)
{
    const auto [target, targetId] = AddTarget("wire");
    // A raw connection is used because the client always sends a complete request, while this test
    // also needs a truncated one.
    rpc_test::RawConnection raw(server.port);
    ASSERT_TRUE(raw.Login(server.user, server.password));
    RpcWriter params;
    params.U32(MID_TARGET);
    params.U64(0);
    params.U64(targetId);
    // 4 bytes of kind, 8 of parent and 8 of ID make 20.
    ASSERT_EQ(params.size(), 20u);
    ASSERT_TRUE(raw.Send(RPC_GET_MID_BY_ID, params));
    EXPECT_EQ(raw.ReadResult(), 0);
    auto handle = raw.Read(8);
    ASSERT_EQ(handle.size(), 8u);
    // The low 32 bits come first. The high half is widened to 64 bits before the shift, as
    // shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(RpcLoadU32(handle.data()) | uint64_t{RpcLoadU32(handle.data() + 4)} << 32, target);

    // Twelve bytes hold the whole kind and parent (4 + 8) but nothing of the ID, so the request
    // stops cleanly between two fields.
    std::vector<uint8_t> shortRequest(params.bytes().begin(), params.bytes().begin() + 12);
    ASSERT_TRUE(raw.Send(RPC_GET_MID_BY_ID, shortRequest));
    EXPECT_TRUE(raw.ClosedByPeer());
}

}  // namespace
