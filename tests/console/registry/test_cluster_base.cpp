// The registry of managed servers against a management server on loopback:
// adding (connected at once and stored, or left to the reconnect thread),
// the failures that list nothing, id lookups, deleting while a request
// still uses a server, loading the stored servers, a server that comes up
// late, and the target counts over the wire.
#include "console/registry/cluster_base.h"

#include "console/remote_call_client.h"
#include "console/settings/settings_database.h"
#include "rpc_test_server.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using rpc_test::PrivateStore;
using rpc_test::TestServer;
namespace settings = console_settings;

// Polls every 50 ms for at most ms; the reconnect thread retries every 5 s.
template <class Condition>
bool WaitFor(Condition condition, int ms = 15000)
{
    // Only the sleeps are counted, so a slow condition stretches the limit. The default of 15000
    // ms leaves room for about three retries of the reconnect thread.
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the final sleep, so a change during those 50 ms still counts.
    return condition();
}

// Result codes travel as unsigned DWORDs but failures are negative: 0xFFFFFEBF becomes -321, and
// the tests can compare with signed constants.
int I(DWORD code)
{
    return static_cast<int>(code);
}

// A server's handle is its object's address as a 64-bit number.
ULONGLONG H(CISCSIServer* server)
{
    return reinterpret_cast<ULONGLONG>(server);
}

class ClusterBaseTest : public testing::Test {
protected:
    // Any database still open is shut before the folder changes, and the new one is opened after
    // it, so each test works in its own private store.
    void SetUp() override
    {
        settings::terminate_database();
        settings::SetSettingsFolder(store.dir.path().c_str());
        settings::initialize_database();
    }
    void TearDown() override
    {
        // Members would be destroyed only after TearDown, so the registry is dropped by hand while
        // the database it uses is still open.
        registry.reset();
        settings::terminate_database();
        settings::SetSettingsFolder(nullptr);
    }

    _ISCSI_SERVER Record(uint16_t port, const std::string& password, const char* name = "127.0.0.1")
    {
        _ISCSI_SERVER record{};
        // Marks a record that has not been stored yet; saving it gives it a real ID.
        record.ID = STORAGE_SERVER_NO_ID;
        std::snprintf(record.ServerName, sizeof record.ServerName, "%s", name);
        std::snprintf(record.UserName, sizeof record.UserName, "%s", REMOTE_CONTROL_DEFAULT_USER);
        std::snprintf(record.Password, sizeof record.Password, "%s", password.c_str());
        record.Port = port;
        return record;
    }
    // Adds a server with the test server's login; the node, or null.
    CISCSIServer* Add(DWORD bSave, const char* name = "127.0.0.1", int expected = 0)
    {
        _ISCSI_SERVER record = Record(server.port, server.Password(), name);
        CISCSIServer* node = nullptr;
        // With bSave 1 the server must connect during the call and is stored. With 0 it is listed
        // at once and left to the reconnect thread. On failure node stays null, which the callers
        // check.
        EXPECT_EQ(I(registry->AddStorageServer(&record, bSave, &node)), expected);
        return node;
    }
    int Listed()
    {
        int count = 0;
        for (CISCSIServer* at = registry->FindFirstStorageServer(); at; at = registry->FindNextStorageServer(at))
            count++;
        return count;
    }

    PrivateStore store;
    TestServer server;
    // Held by pointer so that TearDown can end it early and a test can replace it to imitate a
    // restart.
    std::unique_ptr<CClusterBase> registry = std::make_unique<CClusterBase>();
};

TEST_F(ClusterBaseTest, IdLookupsOnAnEmptyRegistry)
{
    // ID 0 asks for the first server. An empty registry answers 0 to that, but
    // STORAGE_SERVER_NO_HANDLE to an ID it does not know.
    EXPECT_EQ(registry->IdToMId(0, 0), 0u);
    EXPECT_EQ(registry->IdToMId(5, 0), STORAGE_SERVER_NO_HANDLE);
    EXPECT_EQ(registry->IdToMId(0, 1), STORAGE_SERVER_NO_HANDLE);
    EXPECT_EQ(registry->FindFirstStorageServer(), nullptr);
    EXPECT_EQ(registry->FindStorageServerByHandle(0x1000), 0u);
}

TEST_F(ClusterBaseTest, SavedServerIsConnectedStoredAndFound)
{
    ASSERT_TRUE(server.Start());
    CISCSIServer* node = Add(1);
    ASSERT_NE(node, nullptr);
    // No waiting is needed: a saved server is connected before AddStorageServer returns.
    EXPECT_TRUE(node->GetConnected());
    ASSERT_NE(node->GetRemoteCall(), nullptr);
    EXPECT_EQ(I(node->GetRemoteCall()->CheckValid()), 0);

    const ULONG id = node->GetConfigPtr()->ID;
    ASSERT_NE(id, STORAGE_SERVER_NO_ID);
    char name[256];
    USHORT port = 0;
    ASSERT_EQ(settings::DatabaseGetStorageServerName((int)id, name, sizeof name, &port), 0);
    EXPECT_STREQ(name, "127.0.0.1");
    EXPECT_EQ(port, server.port);

    // A second server under another name, connected by its own thread.
    CISCSIServer* second = Add(0, "localhost");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetConfigPtr()->ID, STORAGE_SERVER_NO_ID);
    EXPECT_TRUE(WaitFor([&] { return second->GetConnected() != 0; }));

    const struct {
        ULONGLONG id;
        // IdToMId accepts three kinds of number: 0 for the first server, a stored ID, or a handle,
        // which it returns unchanged. An ID that is 100 too high matches none of them.
        ULONGLONG handle;
    } lookups[] = {
        {0, H(node)}, {id, H(node)}, {H(node), H(node)}, {H(second), H(second)}, {id + 100, STORAGE_SERVER_NO_HANDLE},
    };
    for (const auto& lookup : lookups) EXPECT_EQ(registry->IdToMId(lookup.id, 0), lookup.handle) << lookup.id;
    EXPECT_EQ(registry->FindStorageServerByHandle(H(second)), H(second));
    // An address 8 bytes further on is not a listed handle; only the exact address matches.
    EXPECT_EQ(registry->FindStorageServerByHandle(H(second) + 8), 0u);
    EXPECT_EQ(registry->FindFirstStorageServer(), node);
    EXPECT_EQ(registry->FindNextStorageServer(node), second);
    EXPECT_EQ(registry->FindNextStorageServer(second), nullptr);
}

TEST_F(ClusterBaseTest, RefusedLoginIsLoggedAndListsNothing)
{
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(I(registry->Start()), 0);
    _ISCSI_SERVER record = Record(server.port, "wrong-password");
    CISCSIServer* node = nullptr;
    EXPECT_EQ(I(registry->AddStorageServer(&record, 1, &node)), RC_CLIENT_LOGIN_REFUSED);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(Listed(), 0);
    DWORD size = 0;
    EXPECT_EQ(settings::DatabaseGetStorageServers(0, nullptr, 0, &size), 0);

    std::ifstream log(store.dir.file("Depotline.log"));
    std::stringstream text;
    text << log.rdbuf();
    const std::string expected =
        "AddStorageServer failed name=127.0.0.1 port=" + std::to_string(server.port) + " ret=-321 err=";
    EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
    // The failure line gives name, port and code, but the rejected password must not reach the
    // log.
    EXPECT_EQ(text.str().find("wrong-password"), std::string::npos);
}

TEST_F(ClusterBaseTest, SecondServerOfTheSameAddressAndPortIsRefused)
{
    ASSERT_TRUE(server.Start());
    ASSERT_NE(Add(1), nullptr);
    // Name and port both match a listed server, so the add is refused and the first entry stays as
    // it was.
    EXPECT_EQ(Add(1, "127.0.0.1", RC_EXISTS), nullptr);
    EXPECT_EQ(Listed(), 1);
}

TEST_F(ClusterBaseTest, TwoServersOnOneAddressWithTwoPortsAreBothAdded)
{
    ASSERT_TRUE(server.Start());
    // The second server listens on a port of its own, so the same address alone does not make a
    // duplicate.
    TestServer second;
    ASSERT_TRUE(second.Start());
    ASSERT_NE(Add(1), nullptr);
    _ISCSI_SERVER record = Record(second.port, second.Password());
    CISCSIServer* node = nullptr;
    ASSERT_EQ(I(registry->AddStorageServer(&record, 1, &node)), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Listed(), 2);
}

TEST_F(ClusterBaseTest, DeletedServerIsGoneFromListAndStore)
{
    ASSERT_TRUE(server.Start());
    CISCSIServer* node = Add(1);
    ASSERT_NE(node, nullptr);
    // The ID is copied before the deletion, because node must not be read through afterwards.
    const ULONG id = node->GetConfigPtr()->ID;
    EXPECT_EQ(I(registry->DeleteStorageServer(node)), 0);
    // From here node is only a value to compare. The object may already be gone, so the registry
    // has to search its list for the address before it uses it.
    EXPECT_FALSE(registry->IsStorageServerValid(node));
    EXPECT_EQ(registry->IdToMId(id, 0), STORAGE_SERVER_NO_HANDLE);
    EXPECT_EQ(registry->IdToMId(0, 0), 0u);
    char name[256];
    USHORT port;
    EXPECT_EQ(settings::DatabaseGetStorageServerName((int)id, name, sizeof name, &port), RC_NOT_FOUND);
    // Deleting what is no longer listed changes nothing.
    EXPECT_EQ(I(registry->DeleteStorageServer(node)), 0);
}

TEST_F(ClusterBaseTest, ServerInUseOutlivesItsDeletion)
{
    // Names under .invalid do not resolve, so this server stays unconnected, and bSave 0 lets it
    // be listed all the same.
    CISCSIServer* node = Add(0, "in-use.invalid");
    ASSERT_NE(node, nullptr);
    {
        // While this reference lives, deletion takes the server off the list but keeps the object,
        // with its settings and remote call, until the block ends.
        CStorageServerRef ref(*registry, node);
        ASSERT_TRUE(ref.valid());
        EXPECT_EQ(I(registry->DeleteStorageServer(node)), 0);
        EXPECT_FALSE(registry->IsStorageServerValid(node));
        EXPECT_STREQ(ref->GetConfigPtr()->ServerName, "in-use.invalid");
        EXPECT_NE(ref->GetRemoteCall(), nullptr);
        // A new reference is refused once the server is off the list, even though the older one
        // still keeps the object alive.
        CStorageServerRef late(*registry, node);
        EXPECT_FALSE(late.valid());
    }
    EXPECT_EQ(Listed(), 0);
}

TEST_F(ClusterBaseTest, StoredServersLoadAndConnectInTheBackground)
{
    ASSERT_TRUE(server.Start());
    // Both records lead to the same running server and differ in name and password, so one can log
    // in and the other cannot.
    _ISCSI_SERVER good = Record(server.port, server.Password(), "127.0.0.1");
    _ISCSI_SERVER bad = Record(server.port, "wrong", "localhost");
    for (_ISCSI_SERVER* record : {&good, &bad})
        ASSERT_EQ(settings::DatabaseAddStorageServer(record, 0, record->ServerName, record->UserName,
                                                     record->Password, record->Port),
                  0);

    ASSERT_EQ(I(registry->LoadStorageServers()), 0);
    CISCSIServer* first = registry->FindFirstStorageServer();
    ASSERT_NE(first, nullptr);
    CISCSIServer* second = registry->FindNextStorageServer(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(registry->FindNextStorageServer(second), nullptr);
    _ISCSI_SERVER loaded;
    first->GetServerConfig(&loaded);
    EXPECT_EQ(loaded.ID, good.ID);
    EXPECT_STREQ(loaded.Password, server.Password().c_str());
    EXPECT_EQ(loaded.Port, server.port);
    // The add wrote the new IDs into good and bad, so they can be compared with what was loaded.
    EXPECT_EQ(registry->IdToMId(bad.ID, 0), H(second));
    EXPECT_TRUE(WaitFor([&] { return first->GetConnected() != 0; }));
    // Looked at only after the first server has connected. A wrong password leaves the server
    // listed but not connected.
    EXPECT_FALSE(second->GetConnected());

    // A change in memory only: the next start shows the stored settings.
    _ISCSI_SERVER changed = loaded;
    std::strcpy(changed.ServerName, "changed.invalid");
    changed.ID = 999;
    // The new name is taken over, but the ID 999 is ignored: a server keeps its own ID, which ties
    // it to its stored record.
    first->SetServerConfig(&changed);
    EXPECT_STREQ(first->GetConfigPtr()->ServerName, "changed.invalid");
    EXPECT_EQ(first->GetConfigPtr()->ID, good.ID);
    // Stands for a restart. The new registry is built before the old one is destroyed, so both
    // exist for a moment.
    registry = std::make_unique<CClusterBase>();
    ASSERT_EQ(I(registry->LoadStorageServers()), 0);
    EXPECT_STREQ(registry->FindFirstStorageServer()->GetConfigPtr()->ServerName, "127.0.0.1");
}

TEST_F(ClusterBaseTest, ServerThatIsDownConnectsWhenItComesUp)
{
    // The login the server will check, read before it runs.
    _ISCSI_SERVER_CONFIG stored{};
    ASSERT_EQ(LoadServerConfig(0, &stored), 0);
    // Nothing listens on this port yet, so connecting is refused; the server is started on the
    // same port further down.
    const uint16_t port = rpc_test::FreeLoopbackPort();
    _ISCSI_SERVER record = Record(port, stored.RemoteControl.Password);
    CISCSIServer* node = nullptr;
    EXPECT_EQ(I(registry->AddStorageServer(&record, 1, &node)), -ECONNREFUSED);
    EXPECT_EQ(Listed(), 0);

    // The same record is accepted now because bSave 0 needs no connection. The failed attempt must
    // have listed nothing, or this would be refused as a duplicate.
    ASSERT_EQ(I(registry->AddStorageServer(&record, 0, &node)), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->GetConnected());
    ASSERT_TRUE(server.Start(port));
    EXPECT_TRUE(WaitFor([&] { return node->GetConnected() != 0; }));
}

TEST_F(ClusterBaseTest, TargetCountsWalkTheServersLists)
{
    // Three targets, handles 0x100, 0x200, 0x300; super targets are not served.
    server.table.Register(RPC_FIND_NEXT_TARGET, RpcAccess::LoggedIn, [](RpcCall& call) {
        const uint64_t from = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        call.reply.I32(0);
        // The client passes the last handle it got, starting at 0: 0 gives 0x100, then 0x200, then
        // 0x300, and 0x300 gives 0, which ends the walk after three targets.
        call.reply.U64(from < 0x300 ? from + 0x100 : 0);
        return RpcVerdict::Reply;
    });
    ASSERT_TRUE(server.Start());
    CISCSIServer* node = Add(1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetTargetCount(), 3);
    // The connected server does not know this command, and the count is 0. The unconnected object
    // below gives -1, so "none" and "cannot ask" stay apart.
    EXPECT_EQ(node->GetTargetExCount(), 0);

    _ISCSI_SERVER record = Record(server.port, server.Password());
    CISCSIServer bare(&record);
    EXPECT_EQ(bare.GetTargetCount(), -1);
    EXPECT_EQ(bare.GetTargetExCount(), -1);
    EXPECT_FALSE(bare.GetConnected());
}

TEST_F(ClusterBaseTest, ConcurrentLookupsWhileServersComeAndGo)
{
    constexpr int kRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!done) {
                auto* node = reinterpret_cast<CISCSIServer*>(registry->IdToMId(0, 0));
                // The server may be deleted between the lookup and this line, so the handle can be
                // stale. The reference checks it against the list, and the name is read only if it
                // is valid.
                CStorageServerRef ref(*registry, node);
                if (ref.valid() && ref->GetConfigPtr()->ServerName[0] == 'h') seen++;
            }
        });
    for (int round = 0; round < kRounds; round++) {
        const std::string name = "h" + std::to_string(round) + ".invalid";
        CISCSIServer* node = Add(0, name.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Deletes while a reader may hold a reference, after 2 ms in which the readers can find
        // the new server.
        registry->DeleteStorageServer(node);
    }
    // The readers use registry and the local flags by reference, so they are stopped and joined
    // before the final check and before those locals go away.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(Listed(), 0);
}

}  // namespace
