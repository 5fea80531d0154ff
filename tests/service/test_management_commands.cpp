// The management commands of targetd served in-process: the console's
// client against a management server over the default server object with a
// private store. The iSCSI server itself is not started; targets are
// file-backed and enabled all the same.
#include "console/remote_call_client.h"
#include "console/remote_call_storage_pools.h"

#include "common/result_codes.h"
#include "configdb/filters.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb/supertargets_table.h"
#include "configdb/targets_table.h"
#include "configdb/users.h"
#include "eventlog/eventlog.h"
#include "rpc_test_server.h"
#include "server/server_fixture.h"
#include "server/portal_server.h"
#include "service/management.h"
#include "service/management_handles.h"
#include "service/rpc_handshake.h"
#include "service/rpc_management_commands.h"
#include "service/path_confinement.h"
#include "service/rpc_server.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using rpc_test::RawConnection;

// Result codes travel as unsigned DWORDs but are defined and compared as signed numbers. The cast
// brings a negative code back: 0xFFFFFF8C becomes -116, the unknown-handle answer.
int I(DWORD code)
{
    return static_cast<int>(code);
}

// 8388608 bytes, used both as the length of an image file and as the record's DeviceSize, so the
// two agree.
constexpr long long kDiskBytes = 8ll * 1024 * 1024;

// Runs a real management server on a loopback port inside the test process and holds one logged-in
// console client to it. The targets, filters and configuration live in the process-wide
// g_IscsiTargetServer, which outlives each test, so SetUp points it at a private folder and
// TearDown has to empty it again. The members are public because the command tables further down
// reach them from free lambdas.
class ManagementCommandsTest : public testing::Test {
public:
    // The order matters: the store is moved to the test's folder before anything is loaded from
    // it, the live record gets its ports before the server starts from it, and the client connects
    // once the serving thread runs.
    void SetUp() override
    {
        initialize_users();
        // The store is closed before its folder is changed, so the next use opens the database in
        // this test's own folder.
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        SetSysLogFolder(dir.path().c_str());

        // The default server's live record, on loopback, not started.
        _ISCSI_SERVER_CONFIG config{};
        // Loading record 0 from the new folder supplies the starting values, among them the
        // remote-control password that the tests log in with.
        ASSERT_EQ(LoadServerConfig(0, &config), 0);
        config.AutoStart = 0;
        // The iSCSI port and the management port are drawn separately. The iSCSI one is used just
        // by a case that starts that server itself.
        config.Port = FreeLoopbackPort();
        // Started by the cases that log in: on loopback only.
        config.IPFamily = STORED_AF_INET;
        config.AddressV4 = htonl(INADDR_LOOPBACK);
        config.RemoteControl.IPFamily = STORED_AF_INET;
        config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
        config.RemoteControl.Port = FreeLoopbackPort();
        // This must come before Start below, which is handed the live record through
        // GetServerConfigPtr and takes its port from there.
        g_IscsiTargetServer.SetServerConfig(&config);
        // Kept in plain text on this side because the service blanks the password in its answers,
        // so a test could not ask for it later.
        password = config.RemoteControl.Password;
        port = config.RemoteControl.Port;

        RegisterHandshakeCommands(table);
        RegisterManagementCommands(table);
        server = std::make_unique<CRpcServer>(table);
        // Logins are checked against the live record as it is at that moment. The tests that
        // change the password rely on this: they log in with the new one while the same server
        // keeps running.
        server->SetRemoteControlSource(ReadLiveRemoteControl);
        ASSERT_EQ(server->Start(g_IscsiTargetServer.GetServerConfigPtr()), 0);
        // Run serves until Stop is called, so it needs its own thread. The test thread is the one
        // waiting in the client's calls.
        runner = std::thread([this] { server->Run(); });
        ASSERT_EQ(I(Connect(client, password)), 0);
    }

    // Management goes down first, so no command can arrive while the objects are being deleted.
    // The loops then empty the shared server object; a target or filter left behind would turn up
    // first in the next test's walk.
    void TearDown() override
    {
        // Stop makes Run return; without it the join would wait for good.
        server->Stop();
        runner.join();
        // Just the cases that take iSCSI logins start this server, so it is stopped on condition.
        if (g_IscsiTargetServer.GetServerStarted()) g_IscsiTargetServer.StopServer(1);
        // Super targets go first: they hold their volumes.
        while (CISCSITargetEx* target = g_IscsiTargetServer.FindFirstTargetEx())
            if (g_IscsiTargetServer.DeleteTargetEx(target) != 0) break;
        // Each round takes the first remaining target, as a successful deletion removes it from
        // the list. The break on failure matters: the same target would come back first and the
        // loop would not end.
        while (CISCSITarget* target = g_IscsiTargetServer.FindFirstTarget())
            if (g_IscsiTargetServer.DeleteTarget(target) != 0) break;
        while (CISCSIClient* filter = g_IscsiTargetServer.FindFirstStaticClient())
            if (g_IscsiTargetServer.DeleteStaticClient(filter) != 0) break;
        // The store stays open through the deletions above and is closed before the folder it lies
        // in goes with dir.
        StoreClose();
        SetStoreFolder(nullptr);
    }

    // Opens a further management connection as root. A wrong secret comes back as
    // RC_CLIENT_LOGIN_REFUSED rather than as a test failure, so callers can assert either outcome.
    DWORD Connect(CRemoteCallClient& to, const std::string& secret)
    {
        return to.ConnectTo("127.0.0.1", port, "root", secret.c_str(), 0);
    }

    // Makes the image file and fills a record that names it, but adds nothing to the server. Tests
    // change a field or two and send the record themselves. Calling it twice with one name reuses
    // the file, as it is opened without O_EXCL. EXPECT is used because ASSERT needs a function
    // that returns void.
    _ISCSI_TARGET FileTarget(const std::string& name)
    {
        std::string file = dir.file(name + ".img");
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        EXPECT_GE(fd, 0);
        // Extends the file to its full length without writing data, which keeps the many small
        // test targets cheap.
        EXPECT_EQ(::ftruncate(fd, kDiskBytes), 0);
        ::close(fd);
        // The ID stays 0 here; the service gives the row its number, which TargetLifecycle checks.
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.management:%s", name.c_str());
        record.bEnable = 1;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kDiskBytes;
        record.InheritTargetPortal = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
        return record;
    }

    // Adds an enabled file target through the service and returns its handle. On failure the test
    // is marked failed and goes on with handle 0. The target lives until the test deletes it or
    // TearDown does.
    MHANDLE AddTarget(const std::string& name)
    {
        _ISCSI_TARGET record = FileTarget(name);
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    // Builds an IP filter for one IPv4 address without adding it. It is static so that the
    // super-target cases can call it without a fixture object.
    static _CLIENTCONFIG Filter(const char* address, UCHAR access)
    {
        _CLIENTCONFIG record{};
        // Marks the record as not yet stored, so adding it makes a new row.
        record.ID = kStoreNewRowId;
        record.AF_Family = STORED_AF_INET;
        inet_pton(AF_INET, address, &record.IPV4.IPAddress);
        // All 32 bits set: the filter covers exactly one address. The value reads the same in
        // either byte order, so it needs no conversion.
        record.IPV4.IPMask = 0xFFFFFFFFu;
        record.bAccess = access;
        return record;
    }

    // Declared first and therefore destroyed last: the server, its table and the client are gone
    // before the folder. The table likewise stands before the server built from it.
    configdb_test::TempDir dir;
    RpcCommandTable table;
    std::unique_ptr<CRpcServer> server;
    std::thread runner;
    CRemoteCallClient client;
    std::string password;
    // The management port, not the iSCSI one; the raw connections of the tests use it too.
    uint16_t port = 0;
};

TEST_F(ManagementCommandsTest, ServerConfigAnswerHidesThePassword)
{
    _ISCSI_SERVER_CONFIG config;
    // Filling the record with 0xAB first means that a zero found afterwards was put there by the
    // answer and is not left over from initialisation.
    std::memset(&config, 0xAB, sizeof config);
    ASSERT_EQ(I(client.GetServerConfig(0, &config)), 0);
    EXPECT_STREQ(config.RemoteControl.UserName, "root");
    EXPECT_EQ(config.RemoteControl.Port, port);
    // Each byte is checked, not just the first. A string comparison would stop at the leading zero
    // and miss the rest of a password behind it.
    for (CHAR c : config.RemoteControl.Password) ASSERT_EQ(c, 0);
}

// Sends back a configuration as it was read, with the password blanked by the service, and proves
// that the login survives. The same record with a password filled in must then replace it.
TEST_F(ManagementCommandsTest, EmptyPasswordOnAChangeKeepsTheStoredOne)
{
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(I(client.GetServerConfig(0, &config)), 0);
    snprintf(config.PoolName, sizeof config.PoolName, "renamed");
    ASSERT_EQ(I(client.SetServerConfig(0, &config)), 0);

    // A second client is needed: the fixture's connection is already logged in and would not show
    // whether the password still works.
    CRemoteCallClient again;
    EXPECT_EQ(I(Connect(again, password)), 0) << "the blanked answer must not have cleared the login";
    // Read from the store directly, past the service, so the check covers the row on disk as well
    // as the live login.
    _ISCSI_SERVER_CONFIG stored{};
    ASSERT_EQ(LoadServerConfig(0, &stored), 0);
    EXPECT_STREQ(stored.RemoteControl.Password, password.c_str());
    EXPECT_STREQ(stored.PoolName, "renamed");

    snprintf(config.RemoteControl.Password, sizeof config.RemoteControl.Password, "newsecret42");
    ASSERT_EQ(I(client.SetServerConfig(0, &config)), 0);
    CRemoteCallClient withOld, withNew;
    // The old password stops working at once, on the running server, and the new one is accepted
    // by the same one.
    EXPECT_EQ(I(Connect(withOld, password)), RC_CLIENT_LOGIN_REFUSED);
    EXPECT_EQ(I(Connect(withNew, "newsecret42")), 0);
}

// A change of the server record waits while other work holds the store;
// a login meanwhile is checked at once, against the login that is live
// until the change is stored, and the changed one works once it is.
TEST_F(ManagementCommandsTest, ALoginIsCheckedWhileAServerChangeWaitsForTheStore)
{
    // Bounds the raw connections, so a login that is held up behind the change shows as a failed
    // check and does not hang the test.
    constexpr int kBoundMs = 5000;
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(I(client.GetServerConfig(0, &config)), 0);
    snprintf(config.RemoteControl.Password, sizeof config.RemoteControl.Password, "changed-while-busy");
    // Held through a pointer so that it can be let go in the middle of the test. The changing
    // thread needs the store, and joining it while this lock is still held would wait for good.
    auto busy = std::make_unique<StoreLock>();
    // INT32_MIN stands for a call that has not returned yet; reading it while the lock is held
    // shows whether the change is still waiting.
    std::atomic<int> changed{INT32_MIN};
    std::thread change([&] { changed = setserverconfig(HandleOf(&g_IscsiTargetServer), &config); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the change reaches the store

    RawConnection during(port, nullptr, kBoundMs);
    // The outcomes are kept in variables and asserted after the join. An ASSERT here would leave
    // the function with the thread still joinable, and its destructor would end the process.
    const bool liveLoginAccepted = during.Login("root", password);
    const bool changeWaited = changed == INT32_MIN;
    busy.reset();
    change.join();

    EXPECT_TRUE(changeWaited) << "the change did not wait for the held store, so the login was not tried beside it";
    EXPECT_TRUE(liveLoginAccepted) << "the login waited for the change's store write";
    EXPECT_EQ(changed.load(), 0);
    RawConnection after(port, nullptr, kBoundMs);
    EXPECT_TRUE(after.Login("root", "changed-while-busy"));
}

// A store that cannot be opened: the change is answered as a failure and
// the live record keeps its values.
TEST_F(ManagementCommandsTest, StoreFailuresAreAnsweredAsFailures)
{
    _ISCSI_TARGET record = FileTarget("unstored");
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(I(client.GetServerConfig(0, &config)), 0);
    snprintf(config.PoolName, sizeof config.PoolName, "never-stored");

    StoreClose();
    // Neither missing nor folder exists under the test folder, so the database cannot be opened
    // there.
    SetStoreFolder(dir.file("missing/folder").c_str());
    int setResult = I(client.SetServerConfig(0, &config));
    // Preset to a value that is no handle, so the 0 expected below proves that the failed call
    // cleared it.
    MHANDLE handle = 12345;
    int addResult = I(client.AddTarget(&handle, &record));
    // The working store is put back before the checks, so that the walk below and TearDown run
    // against a folder that opens.
    StoreClose();
    SetStoreFolder(dir.path().c_str());

    EXPECT_NE(setResult, 0);
    // The live record is looked at directly: the change must not be applied in memory when its row
    // could not be written.
    EXPECT_STRNE(g_IscsiTargetServer.GetServerConfigPtr()->PoolName, "never-stored");
    EXPECT_NE(addResult, 0);
    EXPECT_EQ(handle, 0u);
    MHANDLE first = 1;
    EXPECT_EQ(I(client.FindNextTarget(0, &first)), 0);
    EXPECT_EQ(first, 0u) << "a target that could not be stored must not be listed";
}

// Takes one target through its whole life by handle: added, listed, read, disabled and enabled
// again, deleted. After the deletion the handle must be refused and the list empty.
TEST_F(ManagementCommandsTest, TargetLifecycle)
{
    MHANDLE target = AddTarget("disk0");
    // Preset to 1 so that the 0 which ends a walk is seen to be written by the call. A previous
    // handle of 0 asks for the first target.
    MHANDLE next = 1;
    ASSERT_EQ(I(client.FindNextTarget(0, &next)), 0);
    EXPECT_EQ(next, target);
    ASSERT_EQ(I(client.FindNextTarget(target, &next)), 0);
    EXPECT_EQ(next, 0u);

    _ISCSI_TARGET record{};
    ASSERT_EQ(I(client.GetTargetConfig(target, &record)), 0);
    EXPECT_STREQ(record.TargetName, "iqn.2026-01.test.management:disk0");
    // The record was sent with ID 0. Reading back neither 0 nor the new-row marker shows that the
    // number of the stored row was taken into the live target.
    EXPECT_NE(record.ID, 0u);
    EXPECT_NE(record.ID, kStoreNewRowId);
    EXPECT_EQ(record.bEnable, 1);

    DWORD isEx = 7;
    EXPECT_EQ(I(client.GetIsTargetEx(target, &isEx)), 0);
    EXPECT_EQ(isEx, 0u);
    DWORD properties = 0;
    MHANDLE param = 1;
    EXPECT_EQ(I(client.GetTargetProperties(target, &properties, &param)), 0);
    EXPECT_TRUE(properties & TARGET_RUNTIME_ENABLED);

    ASSERT_EQ(I(client.SetTargetEnabled(target, 0)), 0);
    ASSERT_EQ(I(client.GetTargetConfig(target, &record)), 0);
    EXPECT_EQ(record.bEnable, 0);
    _ISCSI_TARGET stored{};
    // LoadTarget finds the row by the ID set in the record, so the service's own copy plays no
    // part in this check.
    stored.ID = record.ID;
    ASSERT_EQ(LoadTarget(&stored), 0);
    EXPECT_EQ(stored.bEnable, 0) << "disabling is stored";
    ASSERT_EQ(I(client.SetTargetEnabled(target, 1)), 0);
    ASSERT_EQ(I(client.GetTargetConfig(target, &record)), 0);
    EXPECT_EQ(record.bEnable, 1);

    // A negative size is refused as a bad parameter. The deletion that follows still succeeds, so
    // the target is left in place by the refusal.
    EXPECT_EQ(I(client.SetTargetCapacity(target, -1)), RC_WIN32_INVALID_PARAMETER);
    ASSERT_EQ(I(client.DeleteTarget(target)), 0);
    // A handle does not outlive its object: the same number that worked a moment ago is now
    // unknown.
    EXPECT_EQ(I(client.GetTargetConfig(target, &record)), RC_UNKNOWN_HANDLE);
    ASSERT_EQ(I(client.FindNextTarget(0, &next)), 0);
    EXPECT_EQ(next, 0u);
}

// A target deleted by one connection while another reads it: the reader
// gets the record or -116, never a freed object (the sanitizer build
// watches the memory).
TEST_F(ManagementCommandsTest, ReadsRacingADeleteSeeTheRecordOrUnknownHandle)
{
    MHANDLE target = AddTarget("raced");
    // The reads need their own connection, so that they can be in progress while the fixture's
    // client sends the deletion.
    CRemoteCallClient reader;
    ASSERT_EQ(I(Connect(reader, password)), 0);
    std::atomic<int> unexpected{0};
    std::thread reading([&] {
        for (int i = 0; i < 200; i++) {
            // Cleared on each round, so a name left from the round before cannot pass for a good
            // answer.
            _ISCSI_TARGET record{};
            int result = I(reader.GetTargetConfig(target, &record));
            // The first unknown-handle answer ends the loop, since the target does not come back.
            // If the deletion comes late, 200 good reads end it instead; both courses are valid.
            if (result == RC_UNKNOWN_HANDLE) break;
            // Anything else counts as unexpected: another result code, or success with a name that
            // is not whole.
            if (result != 0 || std::strcmp(record.TargetName, "iqn.2026-01.test.management:raced") != 0) unexpected++;
        }
    });
    EXPECT_EQ(I(client.DeleteTarget(target)), 0);
    reading.join();
    EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(ManagementCommandsTest, TextsFromTheWireEndInsideTheirFields)
{
    // A name without a terminator ends inside its field, past the longest
    // iSCSI name: refused, nothing added.
    _ISCSI_TARGET record = FileTarget("long");
    // Fills the field to its very last byte, so that no terminator is left in it.
    std::memset(record.TargetName, 'a', sizeof record.TargetName);
    // Writes the 17 characters of the prefix and not the literal's closing zero, which would end
    // the name early. The name begins well and is wrong just in its length.
    std::memcpy(record.TargetName, "iqn.2026-01.test:", 17);
    MHANDLE target = 0;
    EXPECT_EQ(I(client.AddTarget(&target, &record)), RC_WIN32_INVALID_PARAMETER);
    EXPECT_EQ(target, 0u);

    // A path without a terminator is cut inside its field, so it names
    // nothing that exists.
    record = FileTarget("long");
    // The file name gets the same treatment with a record that is otherwise good. A failure is
    // asked for but no particular code.
    std::memset(record.FileName, 'a', sizeof record.FileName);
    EXPECT_NE(I(client.AddTarget(&target, &record)), 0);
    EXPECT_EQ(target, 0u);
}

// Handles that name nothing, or an object of another kind, or an object
// that is gone, are refused before anything is used.
TEST_F(ManagementCommandsTest, UnknownHandlesAnswerUnknownHandle)
{
    // Deleted on the next line: its handle was once valid, which makes it a different case from a
    // number that was not given out.
    MHANDLE deleted = AddTarget("gone");
    ASSERT_EQ(I(client.DeleteTarget(deleted)), 0);
    MHANDLE filter = 0;
    _CLIENTCONFIG record = Filter("10.9.8.7", 0);
    // A live object of another kind. Owner 0 puts the filter on the server-wide list.
    ASSERT_EQ(I(client.AddStaticClient(0, &record, &filter)), 0);

    // The mix covers small and large numbers that name nothing, the handle of a deleted target,
    // and two live objects of the wrong kind, the server itself and an IP filter. Each target
    // command has to check the kind as well as the existence.
    const MHANDLE handles[] = {1, 0xdeadbeefull, ~0ull, deleted, HandleOf(&g_IscsiTargetServer), filter};
    for (MHANDLE h : handles) {
        SCOPED_TRACE(h);
        _ISCSI_TARGET target{};
        _ISCSI_TARGET_EX targetEx{};
        _CLIENTCONFIG client_{};
        // size is in bytes: 64 is the room of the 16 DWORDs in ids.
        DWORD value = 0, other = 0, size = 64, ids[16];
        MHANDLE next = 0;
        EXPECT_EQ(I(client.DeleteTarget(h)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetConfig(h, &target)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetTargetConfig(h, &target)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetTargetEnabled(h, 1)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetTargetCapacity(h, kDiskBytes)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.TargetCommitChange(h)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetPerformance(h, &value, &value, &value, &value, &value, &value)),
            RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetProperties(h, &value, &next)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.AttachToPoolByID(h, 1)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.AttachToPool(h, 0)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.DeleteTargetEx(h)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetConfigEx(h, &targetEx)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetTargetEnabledEx(h, 1)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetIsTargetEx(h, &value)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetExLunStatus(h, &value, &other)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.RebuildTargetEx(h)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.FindNextStaticClient(h, 0, &next)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.FindNextClient(h, 0, &next)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.DeleteClient(h, 1)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetClientConfig(h, 1, &client_)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetClientConfig(h, 1, &client_)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetTargetUsers(h, ids, &size)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.LinkTargetChapByID(h, 1, 1, 0)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.DeleteServerPool(h)), RC_UNKNOWN_HANDLE);
        // The default server's handle is a right one for this call, so 1 is sent in its place in
        // that round.
        EXPECT_EQ(I(client.ServerIsStarted(h == HandleOf(&g_IscsiTargetServer) ? 1 : h, &value)),
            RC_UNKNOWN_HANDLE);
        _ISCSI_APPLICATION app{};
        LARGE_INTEGER offset{}, length{};
        EXPECT_EQ(I(client.FindNextApplication(h, 0, &next)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetApplicationConfig(h, 1, &app)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.SetApplicationConfig(h, 1, &app)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.StartApplicationSync(h, 1, 1, &offset, &length)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetApplicationSyncStatus(h, 1, &value, &other)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.GetApplicationDifferData(h, 1, 0, &offset, &length)), RC_UNKNOWN_HANDLE);
        EXPECT_EQ(I(client.DeleteApplication(h, 1)), RC_UNKNOWN_HANDLE);
        // The filter's handle is valid for the server-wide filter commands, so it is left out
        // here. Deleting it would also spoil the check after the loop.
        if (h != filter) {
            EXPECT_EQ(I(client.GetStaticClientConfig(0, h, &client_)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(client.DeleteStaticClient(0, h)), RC_UNKNOWN_HANDLE);
        }
    }
    // The failed calls changed nothing.
    MHANDLE first = 0;
    // The filter is still the first on its list, so none of the refused deletions took it.
    ASSERT_EQ(I(client.FindNextStaticClient(0, 0, &first)), 0);
    EXPECT_EQ(first, filter);
}

// Walks, reads, changes and deletes filters on the server-wide list, which owner 0 selects, and
// compares the stored rows after a change.
TEST_F(ManagementCommandsTest, ServerWideIpFilters)
{
    _CLIENTCONFIG first = Filter("10.1.2.3", 0), second = Filter("10.1.2.4", 3);
    MHANDLE h1 = 0, h2 = 0;
    ASSERT_EQ(I(client.AddStaticClient(0, &first, &h1)), 0);
    ASSERT_EQ(I(client.AddStaticClient(0, &second, &h2)), 0);
    // Same address as the first filter but another access value: the address alone decides what
    // counts as a duplicate.
    _CLIENTCONFIG duplicate = Filter("10.1.2.3", 2);
    MHANDLE none = 99;
    EXPECT_EQ(I(client.AddStaticClient(0, &duplicate, &none)), RC_ADDRESS_EXISTS);

    MHANDLE next = 0;
    // The walk hands back the filters in the order they were added: h1, then h2, then 0 for the
    // end.
    ASSERT_EQ(I(client.FindNextStaticClient(0, 0, &next)), 0);
    EXPECT_EQ(next, h1);
    ASSERT_EQ(I(client.FindNextStaticClient(0, h1, &next)), 0);
    EXPECT_EQ(next, h2);
    ASSERT_EQ(I(client.FindNextStaticClient(0, h2, &next)), 0);
    EXPECT_EQ(next, 0u);
    next = 5;
    // An unlisted previous filter is answered with success and 0, unlike an unknown target handle
    // in the first argument, which is refused.
    EXPECT_EQ(I(client.FindNextStaticClient(0, 0xfeedull, &next)), 0) << "an unlisted previous ends the walk";
    EXPECT_EQ(next, 0u);

    _CLIENTCONFIG got{};
    ASSERT_EQ(I(client.GetStaticClientConfig(0, h1, &got)), 0);
    EXPECT_EQ(got.IPV4.IPAddress, first.IPV4.IPAddress);

    // A change that names another filter's row only changes its own.
    _CLIENTCONFIG change{};
    ASSERT_EQ(I(client.GetStaticClientConfig(0, h2, &change)), 0);
    // The row's true number is saved, as the next line overwrites it with that of the first
    // filter.
    const DWORD secondId = change.ID;
    // The handle says h2 while the record says the first filter's row. The handle has to win, or
    // the change would overwrite a stranger's row.
    change.ID = got.ID;
    change.bAccess = 2;
    ASSERT_EQ(I(client.SetStaticClientConfig(0, h2, &change)), 0);
    _CLIENTCONFIG row{};
    row.ID = got.ID;
    ASSERT_EQ(LoadFilter(&row), 0);
    EXPECT_EQ(row.IPV4.IPAddress, first.IPV4.IPAddress);
    // Still the access value 0 the first filter was added with; the 2 went to the row of h2, as
    // the next load shows.
    EXPECT_EQ(row.bAccess, 0);
    row = {};
    row.ID = secondId;
    ASSERT_EQ(LoadFilter(&row), 0);
    EXPECT_EQ(row.bAccess, 2);

    ASSERT_EQ(I(client.DeleteStaticClient(0, h1)), 0);
    EXPECT_EQ(I(client.GetStaticClientConfig(0, h1, &got)), RC_UNKNOWN_HANDLE);
}

// The same filter commands with a target as owner. A filter is found just through the owner it was
// added to.
TEST_F(ManagementCommandsTest, TargetIpFilters)
{
    MHANDLE target = AddTarget("filtered");
    _CLIENTCONFIG record = Filter("192.0.2.9", 3);
    MHANDLE filter = 0;
    ASSERT_EQ(I(client.AddStaticClient(target, &record, &filter)), 0);
    MHANDLE next = 0;
    ASSERT_EQ(I(client.FindNextStaticClient(target, 0, &next)), 0);
    EXPECT_EQ(next, filter);
    EXPECT_EQ(I(client.GetStaticClientConfig(0, filter, &record)), RC_UNKNOWN_HANDLE)
        << "a target's filter is not on the server-wide list";
    ASSERT_EQ(I(client.GetStaticClientConfig(target, filter, &record)), 0);
    EXPECT_EQ(record.bAccess, 3);
    ASSERT_EQ(I(client.DeleteStaticClient(target, filter)), 0);
    ASSERT_EQ(I(client.FindNextStaticClient(target, 0, &next)), 0);
    EXPECT_EQ(next, 0u);
}

// The default server appears as the one entry of the pool walk, yet it cannot be deleted through
// the pool command.
TEST_F(ManagementCommandsTest, ServerPoolsAndFeatureSet)
{
    DWORD features = 0;
    ASSERT_EQ(I(client.GetServerFeatureSet(&features)), 0);
    EXPECT_EQ(features, 0x7fffabffu);
    MHANDLE first = 0, next = 1;
    ASSERT_EQ(I(client.FindNextServerPool(0, &first)), 0);
    EXPECT_EQ(first, HandleOf(&g_IscsiTargetServer));
    ASSERT_EQ(I(client.FindNextServerPool(first, &next)), 0);
    EXPECT_EQ(next, 0u);
    // Preset to 9 so the expected 0 must come from the answer. The 0 passed below stands for the
    // default server, which the fixture does not start.
    DWORD started = 9;
    ASSERT_EQ(I(client.ServerIsStarted(0, &started)), 0);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(I(client.DeleteServerPool(first)), RC_UNKNOWN_HANDLE) << "the default server is no pool to delete";
}

TEST_F(ManagementCommandsTest, CapacitiesFromTheWireAreCapped)
{
    MHANDLE target = AddTarget("capped");
    RawConnection raw(port);
    ASSERT_TRUE(raw.Login("root", password));
    RpcWriter params;
    params.U64(target);
    // The capacity a caller claims for its ID buffer, here nearly 4 GiB. The server must not take
    // it as an amount to provide; no user is linked, so the answer is success with a size of 0.
    params.U32(0xFFFFFFFFu);
    ASSERT_TRUE(raw.Send(RPC_GET_TARGET_USERS, params));
    EXPECT_EQ(raw.ReadResult(), 0);
    EXPECT_EQ(raw.ReadU32(), 0u);
}

// Requests shorter than their command's layout end the connection.
TEST_F(ManagementCommandsTest, ShortRequestsCloseTheConnection)
{
    // Commands that change something or carry a whole record, and two that begin with handles.
    // Each has a layout longer than the 7 bytes sent below.
    const uint32_t commands[] = {RPC_SET_SERVER_CONFIG, RPC_ADD_TARGET, RPC_SET_TARGET_CONFIG,
        RPC_SET_TARGET_CONFIG_EX, RPC_ADD_STATIC_CLIENT, RPC_SET_STATIC_CLIENT_CONFIG, RPC_SET_TARGET_ENABLED,
        RPC_GET_CLIENT_CONFIG};
    for (uint32_t command : commands) {
        SCOPED_TRACE(command);
        RawConnection raw(port);
        // Logged in first, so that the closing can be put down to the short request and not to the
        // missing login.
        ASSERT_TRUE(raw.Login("root", password));
        // Seven bytes are one less than a single 64-bit handle.
        ASSERT_TRUE(raw.Send(command, std::vector<uint8_t>(7, 0)));
        EXPECT_TRUE(raw.ClosedByPeer());
    }
}

TEST_F(ManagementCommandsTest, ManagementCommandsNeedALogin)
{
    const uint32_t commands[] = {RPC_GET_SERVER_CONFIG, RPC_FIND_NEXT_TARGET, RPC_GET_SERVER_FEATURE_SET};
    for (uint32_t command : commands) {
        SCOPED_TRACE(command);
        // A fresh connection for each command, since the one before was closed. No Login comes
        // before Send, which is the point of the test.
        RawConnection raw(port);
        ASSERT_TRUE(raw.Send(command, std::vector<uint8_t>(8, 0)));
        EXPECT_TRUE(raw.ClosedByPeer());
    }
}

// The units find a target by the serial they were given (EXTENDED COPY).
TEST_F(ManagementCommandsTest, TargetsAreFoundByTheirHardSerial)
{
    // Another target stands first in the list, so the search has to compare serials and cannot
    // simply return the first one.
    AddTarget("first");
    MHANDLE second = AddTarget("second");
    _ISCSI_TARGET record{};
    ASSERT_EQ(I(client.GetTargetConfig(second, &record)), 0);
    CISCSITarget* found = nullptr;
    // Called in-process, as this lookup is used by the units and not sent as a command. The
    // pointer found is turned into a handle to compare it with the one the client got.
    ASSERT_EQ(FindNextTargetbyHid(record.HardSerial, &found), 0);
    EXPECT_EQ(HandleOf(found), second);

    BYTE unknown[8] = {};
    // Each byte is inverted, so the serial differs from that of the second target in all eight
    // places.
    for (size_t i = 0; i < sizeof unknown; ++i) unknown[i] = static_cast<BYTE>(~record.HardSerial[i]);
    // The address of a local record serves as a marker that is not null. It is compared and not
    // followed; a failed search must leave the caller's pointer as it was.
    CISCSITarget* untouched = reinterpret_cast<CISCSITarget*>(&record);
    EXPECT_EQ(FindNextTargetbyHid(unknown, &untouched), -1);
    EXPECT_EQ(untouched, reinterpret_cast<CISCSITarget*>(&record));
}

// ---- storage pools and codes the service does not serve ----

// The service keeps no storage pools: three pool codes are answered (the
// request is not read) and keep the connection; the other pool codes and
// the add-client code end it.
TEST_F(ManagementCommandsTest, StoragePoolCodesAreAnsweredAsHavingNone)
{
    MHANDLE pool = 7;
    // Room for a pool record with one entry. Its contents stay zero, as the answer does not depend
    // on them.
    std::vector<char> bytes(StoragePoolSize(1));
    EXPECT_EQ(I(storage_pools::AddStoragePool(client, &pool, static_cast<DWORD>(bytes.size()),
                  reinterpret_cast<_STORAGE_POOL*>(bytes.data()))),
        RC_STORAGE_POOLS_NOT_KEPT);
    EXPECT_EQ(pool, 0u);
    EXPECT_EQ(I(storage_pools::DeleteStoragePool(client, 1)), RC_STORAGE_POOLS_NOT_KEPT);
    // Set to 7 again so that the 0 below is seen to come from this call. Finding no pool is a
    // success with an empty answer, while adding or deleting one is refused.
    pool = 7;
    EXPECT_EQ(I(storage_pools::FindNextStoragePool(client, 0, &pool)), 0);
    EXPECT_EQ(pool, 0u);
    EXPECT_TRUE(client.GetConnected()) << "answered codes keep the connection";

    RawConnection raw(port);
    ASSERT_TRUE(raw.Login("root", password));
    ASSERT_TRUE(raw.Send(RPC_FIND_NEXT_STORAGE_POOL, std::vector<uint8_t>(3, 0)));
    EXPECT_EQ(raw.ReadResult(), 0) << "the request is not read, short or not";
    // Eight zero bytes follow the result: the null 64-bit handle. The refused add below sends them
    // as well, so the client can read the same layout in both cases.
    EXPECT_EQ(raw.Read(8), std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(raw.Send(RPC_ADD_STORAGE_POOL));
    EXPECT_EQ(raw.ReadResult(), RC_STORAGE_POOLS_NOT_KEPT);
    EXPECT_EQ(raw.Read(8), std::vector<uint8_t>(8, 0));

    _STORAGE_POOL_STATUS status{};
    // The server gives no answer and closes, so the client reports a negative code of its own. No
    // particular one is asked for.
    EXPECT_LT(I(storage_pools::GetStoragePoolStatus(client, 1, &status)), 0);
    EXPECT_FALSE(client.GetConnected()) << "4103 is not served: the connection ends";
    // The earlier client lost its connection just above, so a new one is needed to try the next
    // code.
    CRemoteCallClient adding;
    ASSERT_EQ(I(Connect(adding, password)), 0);
    _CLIENTCONFIG record = Filter("10.0.0.1", 0);
    EXPECT_LT(I(adding.AddClient(0, &record)), 0);
    EXPECT_FALSE(adding.GetConnected()) << "70 is not served: the connection ends";

    // Volume snapshots fail as the other unserved pool commands do.
    const std::vector<std::pair<const char*, std::function<DWORD(CRemoteCallClient&)>>> snapshots = {
        {"4129", [](CRemoteCallClient& c) {
             _MHS_SNAPSHOT snapshot{};
             MHANDLE made = 0;
             return storage_pools::CreateSnapshot(c, 1, 2, 0, &snapshot, &made);
         }},
        {"4138", [](CRemoteCallClient& c) { return storage_pools::RevertSnapshot(c, 1, 2, "s"); }},
        {"4139", [](CRemoteCallClient& c) { return storage_pools::DeleteSnapshot(c, 1, 2, "s"); }},
    };
    for (const auto& [code, call] : snapshots) {
        // A new connection for each command, as the one used before has been ended by the server.
        CRemoteCallClient volumes;
        ASSERT_EQ(I(Connect(volumes, password)), 0) << code;
        EXPECT_LT(I(call(volumes)), 0) << code;
        EXPECT_FALSE(volumes.GetConnected()) << code << " is not served: the connection ends";
    }
}

// The flat size and image-file functions that no command serves: sizes
// in sectors, a file made or emptied inside the allowed folders only and
// never through a link, and the size of an open descriptor.
TEST_F(ManagementCommandsTest, ImageFileSizesAndNewImageFiles)
{
    // Writes a file of the given length with real bytes in it, so that an emptied file is easy to
    // tell from an untouched one.
    auto writeFile = [](const std::string& path, size_t bytes) {
        std::ofstream out(path, std::ios::binary);
        out << std::string(bytes, 'x');
    };
    const std::string image = dir.file("sized");
    // 3 * 512 + 100 is 1636 bytes. The size is given in whole sectors, so the last 100 bytes are
    // dropped and 3 is expected.
    writeFile(image, 3 * 512 + 100);
    int32_t sectors = 0, sectorSize = 0;
    ASSERT_EQ(getfilesize(image.c_str(), &sectors, &sectorSize), 0);
    EXPECT_EQ(sectors, 3);
    EXPECT_EQ(sectorSize, 512);
    EXPECT_EQ(getfilesize(dir.file("missing").c_str(), &sectors, &sectorSize), -ENOENT);

    ASSERT_EQ(createimagefile(image.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "an existing file is emptied";
    const std::string fresh = dir.file("fresh.img");
    ASSERT_EQ(createimagefile(fresh.c_str()), 0);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // A new image is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string kept = dir.file("kept");
    writeFile(kept, 4096);
    const std::string link = dir.file("link.img");
    ASSERT_EQ(::symlink(kept.c_str(), link.c_str()), 0);
    // The link itself is refused with -ELOOP although the file it leads to lies in the same
    // folder. Following it would have emptied that file.
    EXPECT_EQ(createimagefile(link.c_str()), -ELOOP);
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096) << "the link's target is untouched";

    // Inside the allowed folders only.
    const std::string allowed = dir.file("allowed");
    ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
    // The setting is process-wide and applies to the direct calls here as it does to the commands.
    // The nullptr below lifts it again.
    SetManagementAllowedPaths(allowed.c_str());
    EXPECT_EQ(createimagefile((allowed + "/in.img").c_str()), 0);
    // kept lies beside the allowed folder, not in it. The refusal has to come before the file is
    // opened for emptying, which the size check further down confirms.
    EXPECT_EQ(createimagefile(kept.c_str()), -EACCES);
    EXPECT_EQ(getfilesize(kept.c_str(), &sectors, &sectorSize), -EACCES);
    SetManagementAllowedPaths(nullptr);
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096) << "a refused file is not emptied";
    EXPECT_EQ(::stat((allowed + "/in.img").c_str(), &st), 0);

    // Never the service's own store, though it lies where images may.
    const std::string store = StoreDatabasePath();
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    const off_t storeBytes = st.st_size;
    // The folder limit has been lifted by now, so this refusal is a rule of its own and does not
    // come from the path lying outside.
    EXPECT_EQ(createimagefile(store.c_str()), RC_SERVER_OWN_FILE);
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, storeBytes) << "the store is not emptied";

    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t bytes = 0;
    EXPECT_EQ(blkdev_get_size(fd, &bytes), 0);
    EXPECT_EQ(bytes, 4096u);
    ::close(fd);
    EXPECT_EQ(blkdev_get_size(fd, &bytes), -1) << "a closed descriptor";
    // Character devices open without trouble but have no size to give.
    for (const char* other : {"/dev/null", "/dev/zero"}) {
        const int device = ::open(other, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(device, 0) << other;
        // Preset to 77 to show that a failed call leaves the caller's value alone.
        bytes = 77;
        EXPECT_EQ(blkdev_get_size(device, &bytes), -1) << other << " is neither a disk nor a file";
        EXPECT_EQ(bytes, 77u) << other;
        ::close(device);
    }
}

// ---- super targets in the target, filter, client, CHAP-link and lookup commands ----

// One configuration type of super target, as the test adds it.
struct SuperKind {
    // Becomes the first half of the generated test name, so it has to be made of letters and
    // digits.
    const char* name;
    ULONG type;
    int volumes;   // local volume targets bound into it
    bool enabled;  // added enabled (DATACENTER members are remote: added disabled)
};

// Declared ahead because SuperCommand takes a reference to it, while the class itself needs
// SuperCommand complete for its parameter type.
class SuperTargetCommands;
// One command group run against the super target; what it must answer.
struct SuperCommand {
    // The second half of the generated test name.
    const char* name;
    // A failed ASSERT in here returns from this function alone; nothing follows it in the test
    // that calls it.
    std::function<void(SuperTargetCommands&)> run;
};

// Builds one super target of the wanted kind in SetUp and runs one command group against it. With
// 3 kinds and 12 groups that makes 36 tests, each on a freshly made super target, so a group may
// leave it changed. Stored and Live let a group compare the row on disk with what the service
// answers.
class SuperTargetCommands : public ManagementCommandsTest,
                            public testing::WithParamInterface<std::tuple<SuperKind, SuperCommand>> {
public:
    static constexpr const char* kSuperName = "iqn.2026-01.test.management:super";

    // The volumes are added before the super target because its record refers to them by name. The
    // base SetUp comes first, as the client used for adding them is connected there.
    void SetUp() override
    {
        ManagementCommandsTest::SetUp();
        const SuperKind& kind = Kind();
        _ISCSI_TARGET_EX record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", kSuperName);
        record.ID = 0;  // what a bare client sends: the service numbers it
        record.ConfigurationType = kind.type;
        record.Enabled = kind.enabled;
        record.bMultipleInitiator = 1;
        record.InheritTargetPortal = 1;
        // 2 for the multiple-LUN kind and 3 for RAID, one for each volume bound, but 1 for the
        // datacenter kind, whose single member is remote and is not counted in volumes.
        record.DeviceCount = record.LunCount = kind.type == TARGET_CONFIGURATION_TYPE_DATACENTER ? 1 : kind.volumes;
        record.Params.Raid.BlockSize = 4096;
        record.Params.Raid.CreateNew = 1;
        for (int i = 0; i < kind.volumes; ++i) {
            // After the loop this is the last volume added, for example vol2 for RAID. The groups
            // use it as a plain target whose handle must not be mixed up with the super target's.
            volume = AddTarget("vol" + std::to_string(i));
            // Has to match the name that FileTarget builds from the same vol number, since the
            // volume is found by it.
            snprintf(record.Params.MultiLun.VolumeNames[i], RECORD_NAME_LENGTH,
                "iqn.2026-01.test.management:vol%d", i);
        }
        if (kind.type == TARGET_CONFIGURATION_TYPE_DATACENTER) {
            // This kind has no local volume, so an unrelated target is added to give the groups a
            // plain handle as well.
            volume = AddTarget("plain");
            // The member is only described: nothing in the test serves it, and the super target is
            // added disabled. 3260 is the usual iSCSI port.
            _REMOTE_TARGET& remote = record.Params.Datacenter.Targets[0];
            snprintf(remote.TargetName, sizeof remote.TargetName, "iqn.2026-01.test.remote:disk");
            remote.Portals[0].Address = htonl(INADDR_LOOPBACK);
            remote.Portals[0].Port = 3260;
        }
        ASSERT_EQ(I(client.AddTargetEx(&super, &record)), 0);
        _ISCSI_TARGET_EX added{};
        // Reads the record back for its row number, which Stored, the filter checks and the lookup
        // by stored ID all need.
        ASSERT_EQ(I(client.GetTargetConfigEx(super, &added)), 0);
        superId = added.ID;
        ASSERT_NE(superId, 0u) << "the store's row ID is taken back";
        ASSERT_NE(superId, kStoreNewRowId);
    }

    const SuperKind& Kind() const { return std::get<0>(GetParam()); }

    // Reads the row from the store itself, found by superId. A group compares it with Live to see
    // that a change reached both the disk and the running object.
    _ISCSI_TARGET_EX Stored() const
    {
        _ISCSI_TARGET_EX row{};
        row.ID = superId;
        EXPECT_EQ(LoadTargetEx(&row), 0);
        return row;
    }

    // What the service answers for the running super target. It is not const, as it sends a
    // request through the client.
    _ISCSI_TARGET_EX Live()
    {
        _ISCSI_TARGET_EX record{};
        EXPECT_EQ(I(client.GetTargetConfigEx(super, &record)), 0);
        return record;
    }

    // Passes no buffer, so just the bytes needed come back. One filter needs 4 bytes, which gives
    // 1 row; an owner without filters gives 0.
    static size_t FilterRows(DWORD owner)
    {
        DWORD needed = 0;
        GetFilters(owner, nullptr, 0, &needed);
        return needed / sizeof(DWORD);
    }

    // The end of the service's log, to explain a failed step.
    std::string LogTail() const
    {
        std::ifstream in(dir.file("Quarvell.log"));
        // The parentheses round the first iterator keep this from being read as a function
        // declaration. A log that cannot be opened gives an empty text.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    MHANDLE super = 0;
    DWORD superId = 0;
    MHANDLE volume = 0;  // a plain target beside it
};

TEST_P(SuperTargetCommands, AnswerForTheSuperTarget)
{
    std::get<1>(GetParam()).run(*this);
}

// Two volumes make a multiple-LUN target and three a RAID set. The groups branch on enabled and
// volumes where the datacenter kind has to be treated differently.
const SuperKind kSuperKinds[] = {
    {"MultipleLun", TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN, 2, true},
    {"Raid", TARGET_CONFIGURATION_TYPE_RAID, 3, true},
    {"Datacenter", TARGET_CONFIGURATION_TYPE_DATACENTER, 0, false},
};

// Each entry is a self-contained scenario. Those that send plain-target commands to the super
// target show which of them accept both kinds and which answer that the handle is unknown.
const SuperCommand kSuperCommands[] = {
    {"GetTargetConfig",
        [](SuperTargetCommands& t) {
            _ISCSI_TARGET record{};
            ASSERT_EQ(I(t.client.GetTargetConfig(t.super, &record)), 0);
            EXPECT_STREQ(record.TargetName, SuperTargetCommands::kSuperName);
            EXPECT_EQ(record.ID, t.superId);
            // The super target is described in a plain target's record here, so its own Enabled
            // field has to come through as bEnable.
            EXPECT_EQ(record.bEnable, t.Kind().enabled ? 1 : 0);
            EXPECT_EQ(record.iScsiTargetDeviceType, static_cast<ULONG>(ISCSI_TARGET_TYPE_DISK));
            // The datacenter super target is not running, so no size is demanded of it.
            if (t.Kind().enabled) {
                EXPECT_GT(record.DeviceSize, 0);
            }
        }},
    {"SetTargetConfig",
        [](SuperTargetCommands& t) {
            // The change starts from the record as read, so just the two fields set below differ
            // when it is sent back.
            _ISCSI_TARGET record{};
            ASSERT_EQ(I(t.client.GetTargetConfig(t.super, &record)), 0);
            record.ulAuthMode = 1;
            record.bMultipleInitiator = 0;
            ASSERT_EQ(I(t.client.SetTargetConfig(t.super, &record)), 0);
            EXPECT_EQ(t.Live().ulAuthMode, 1u);
            EXPECT_EQ(t.Stored().ulAuthMode, 1u);
            EXPECT_EQ(t.Stored().bMultipleInitiator, 0);
            EXPECT_EQ(t.Stored().ConfigurationType, t.Kind().type) << "the kind is not the change's to make";
            // The name of a plain target that exists for this kind. Targets and super targets
            // share one set of names, so the rename is refused and the live name stays.
            snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.management:%s",
                t.Kind().volumes > 0 ? "vol0" : "plain");
            EXPECT_EQ(I(t.client.SetTargetConfig(t.super, &record)), RC_NAME_EXISTS);
            EXPECT_STREQ(t.Live().TargetName, SuperTargetCommands::kSuperName);
        }},
    {"SetTargetEnabled",
        [](SuperTargetCommands& t) {
            _ISCSI_TARGET record{};
            if (!t.Kind().enabled) {
                // The datacenter kind starts out disabled, so disabling it is an error of its own
                // and there is nothing more to try.
                EXPECT_EQ(I(t.client.SetTargetEnabled(t.super, 0)), RC_NOT_ENABLED);
                return;
            }
            ASSERT_EQ(I(t.client.SetTargetEnabled(t.super, 0)), 0);
            ASSERT_EQ(I(t.client.GetTargetConfig(t.super, &record)), 0);
            EXPECT_EQ(record.bEnable, 0);
            EXPECT_EQ(t.Stored().Enabled, 0) << "disabling is stored";
            // Repeating a switch is reported, not passed over in silence: disabling twice gives
            // RC_NOT_ENABLED, enabling twice RC_ALREADY_ENABLED.
            EXPECT_EQ(I(t.client.SetTargetEnabled(t.super, 0)), RC_NOT_ENABLED);
            ASSERT_EQ(I(t.client.SetTargetEnabled(t.super, 1)), 0);
            ASSERT_EQ(I(t.client.GetTargetConfig(t.super, &record)), 0);
            EXPECT_EQ(record.bEnable, 1);
            EXPECT_EQ(t.Stored().Enabled, 1);
            EXPECT_EQ(I(t.client.SetTargetEnabled(t.super, 1)), RC_ALREADY_ENABLED);
        }},
    {"PlainTargetOnlyCommands",
        [](SuperTargetCommands& t) {
            DWORD properties = 0;
            MHANDLE param = 0;
            // The handle is live, but these commands look among plain targets alone, so they
            // answer as if it named nothing.
            EXPECT_EQ(I(t.client.SetTargetCapacity(t.super, kDiskBytes * 2)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(t.client.TargetCommitChange(t.super)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(t.client.GetTargetProperties(t.super, &properties, &param)), RC_UNKNOWN_HANDLE);
        }},
    {"GetTargetPerformance",
        [](SuperTargetCommands& t) {
            DWORD v[6] = {1, 1, 1, 1, 1, 1};
            // The call has to accept the super target; the six figures it returns are not checked.
            EXPECT_EQ(I(t.client.GetTargetPerformance(t.super, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])), 0);
        }},
    {"AttachToPool",
        [](SuperTargetCommands& t) {
            // No pool 7 runs: refused, the super target stays where it is.
            const ULONG before = t.Stored().PoolID;
            EXPECT_EQ(I(t.client.AttachToPoolByID(t.super, 7)), RC_NOT_FOUND);
            EXPECT_EQ(t.Live().PoolID, before);
            EXPECT_EQ(t.Stored().PoolID, before);
            ASSERT_EQ(I(t.client.AttachToPoolByID(t.super, 1)), 0) << "the default server's own ID";
            EXPECT_EQ(t.Live().PoolID, 1u);
            EXPECT_EQ(t.Stored().PoolID, 1u);
            // Here 0 is a handle and stands for the default server, whose own PoolID must then be
            // found in the stored row.
            ASSERT_EQ(I(t.client.AttachToPool(t.super, 0)), 0);
            EXPECT_EQ(t.Stored().PoolID, g_IscsiTargetServer.GetServerConfigPtr()->PoolID);
            // By handle an unknown pool is an unknown handle, whereas by ID above it was
            // RC_NOT_FOUND.
            EXPECT_EQ(I(t.client.AttachToPool(t.super, 0xfeedull)), RC_UNKNOWN_HANDLE);
        }},
    {"IpFilters",
        [](SuperTargetCommands& t) {
            // One filter is added, listed, read, changed, looked up and deleted under the super
            // target, with its stored rows counted before and after the deletion.
            _CLIENTCONFIG record = ManagementCommandsTest::Filter("192.0.2.7", 2);
            MHANDLE filter = 0;
            ASSERT_EQ(I(t.client.AddStaticClient(t.super, &record, &filter)), 0);
            MHANDLE next = 0;
            ASSERT_EQ(I(t.client.FindNextStaticClient(t.super, 0, &next)), 0);
            EXPECT_EQ(next, filter);
            _CLIENTCONFIG got{};
            ASSERT_EQ(I(t.client.GetStaticClientConfig(t.super, filter, &got)), 0);
            EXPECT_EQ(got.bAccess, 2);
            got.bAccess = 1;
            ASSERT_EQ(I(t.client.SetStaticClientConfig(t.super, filter, &got)), 0);
            _CLIENTCONFIG row{};
            row.ID = got.ID;
            ASSERT_EQ(LoadFilter(&row), 0);
            EXPECT_EQ(row.bAccess, 1);
            // Its rows are its own, never those of the target of the same row number.
            EXPECT_EQ(SuperTargetCommands::FilterRows(FilterOwner(t.superId, true)), 1u);
            // Plain targets and super targets are numbered separately, so both can have the same
            // row number. FilterOwner gives the super target an owner value of its own, and
            // nothing may lie under the bare number.
            EXPECT_EQ(SuperTargetCommands::FilterRows(t.superId), 0u);
            _CLIENTCONFIG elsewhere{};
            EXPECT_EQ(I(t.client.GetStaticClientConfig(t.volume, filter, &elsewhere)), RC_UNKNOWN_HANDLE);
            MHANDLE found = 0;
            // The lookup takes the owner's handle and the row number and gives back the live
            // handle of the filter.
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_IP_FILTER, t.super, row.ID)), 0);
            EXPECT_EQ(found, filter);
            ASSERT_EQ(I(t.client.DeleteStaticClient(t.super, filter)), 0);
            ASSERT_EQ(I(t.client.FindNextStaticClient(t.super, 0, &next)), 0);
            EXPECT_EQ(next, 0u);
            EXPECT_EQ(SuperTargetCommands::FilterRows(FilterOwner(t.superId, true)), 0u);
        }},
    {"ConnectedClients",
        [](SuperTargetCommands& t) {
            // No initiator has logged in, so the walk ends at once with 0 and the client number 1
            // names nothing.
            MHANDLE next = 5;
            EXPECT_EQ(I(t.client.FindNextClient(t.super, 0, &next)), 0);
            EXPECT_EQ(next, 0u);
            _CLIENTCONFIG record{};
            EXPECT_EQ(I(t.client.GetClientConfig(t.super, 1, &record)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(t.client.SetClientConfig(t.super, 1, &record)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(t.client.DeleteClient(t.super, 1)), RC_UNKNOWN_HANDLE);
        }},
    {"SuperTargetOnlyClientFunctions",
        [](SuperTargetCommands& t) {
            // A plain target's handle is refused by every one of them.
            _CLIENTCONFIG record = ManagementCommandsTest::Filter("192.0.2.9", 1);
            MHANDLE added = 5;
            // These functions are called in-process, not through the client, so they return a
            // signed code directly. The output is cleared on refusal, which the preset 5 makes
            // visible.
            EXPECT_EQ(addclientex(t.volume, &record, &added), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(added, 0u);
            MHANDLE next = 5;
            EXPECT_EQ(findnextclientex(t.volume, 0, &next), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(getclientconfigex(t.volume, 1, &record), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(setclientconfigex(t.volume, 1, &record), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(deleteclientex(t.volume, 1), RC_UNKNOWN_HANDLE);
            // On the super target: no login yet, and an unknown client.
            ASSERT_EQ(findnextclientex(t.super, 0, &next), 0);
            EXPECT_EQ(next, 0u);
            EXPECT_EQ(getclientconfigex(t.super, 1, &record), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(setclientconfigex(t.super, 1, &record), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(deleteclientex(t.super, 1), RC_UNKNOWN_HANDLE);
            // An added client is one of the super target's stored IP filters.
            ASSERT_EQ(addclientex(t.super, &record, &added), 0);
            ASSERT_EQ(I(t.client.FindNextStaticClient(t.super, 0, &next)), 0);
            EXPECT_EQ(next, added);
            EXPECT_EQ(SuperTargetCommands::FilterRows(FilterOwner(t.superId, true)), 1u);
        }},
    {"LoggedInClient",
        [](SuperTargetCommands& t) {
            if (!t.Kind().enabled) GTEST_SKIP() << "only an enabled super target takes logins";
            // A RAID set takes no logins while it builds its parity.
            DWORD status = 1, param = 0;
            // Status 1 means still building. The starting value lets the first poll happen, and
            // 600 polls 100 ms apart give the 60 s named in the message. A kind that builds
            // nothing leaves after the first answer.
            for (int i = 0; i < 600 && status == 1; ++i) {
                ASSERT_EQ(I(t.client.GetTargetExLunStatus(t.super, &status, &param)), 0);
                if (status == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_NE(status, 1u) << "the RAID set was still building after 60 s";
            // Started here and not in the fixture, as just this group needs iSCSI logins. TearDown
            // stops it again.
            ASSERT_EQ(g_IscsiTargetServer.StartServer(1), 0u);
            server_test::RawInitiator initiator(g_IscsiTargetServer.GetServerConfigPtr()->Port);
            ASSERT_TRUE(initiator.Login("Normal", SuperTargetCommands::kSuperName)) << t.LogTail();
            MHANDLE client = 0;
            ASSERT_EQ(I(t.client.FindNextClient(t.super, 0, &client)), 0);
            ASSERT_NE(client, 0u);
            MHANDLE more = 1;
            // Asking for the login after the only one gives 0, so the session is listed once.
            ASSERT_EQ(I(t.client.FindNextClient(t.super, client, &more)), 0);
            EXPECT_EQ(more, 0u);
            _CLIENTCONFIG record{};
            ASSERT_EQ(I(t.client.GetClientConfig(t.super, client, &record)), 0);
            EXPECT_STREQ(record.InitiatorName, "iqn.2026-01.test.raw:init");
            _CLIENTCONFIG other{};
            EXPECT_EQ(I(t.client.GetClientConfig(t.volume, client, &other)), RC_UNKNOWN_HANDLE)
                << "the login is the super target's, not its volume's";
            // Sending a client's record back unchanged is accepted for a live login.
            EXPECT_EQ(I(t.client.SetClientConfig(t.super, client, &record)), 0);
            // The super-target-only functions see the same login.
            MHANDLE viaEx = 0;
            ASSERT_EQ(findnextclientex(t.super, 0, &viaEx), 0);
            EXPECT_EQ(viaEx, client);
            _CLIENTCONFIG exRecord{};
            ASSERT_EQ(getclientconfigex(t.super, client, &exRecord), 0);
            EXPECT_STREQ(exRecord.InitiatorName, "iqn.2026-01.test.raw:init");
            EXPECT_EQ(setclientconfigex(t.super, client, &exRecord), 0);
            EXPECT_EQ(getclientconfigex(t.volume, client, &exRecord), RC_UNKNOWN_HANDLE);
            // A raw initiator that never answers the logout request is
            // dropped once the time the request gave it has passed.
            ASSERT_EQ(I(t.client.DeleteClient(t.super, client)), RC_CONNECTION_DROPPED);
            // The initiator was asked to log out first.
            uint8_t bhs[ISCSI_BHS_SIZE] = {};
            std::string data;
            // The request was sent while DeleteClient waited, and it can still be read from the
            // initiator's connection afterwards.
            ASSERT_TRUE(initiator.Receive(bhs, &data));
            // The opcode is held in the low six bits of the first header byte, so the upper two
            // are masked off before comparing.
            EXPECT_EQ(bhs[0] & 0x3F, ISCSI_OP_ASYNC);
        }},
    {"ChapLinks",
        [](SuperTargetCommands& t) {
            DWORD user = 0, group = 0;
            // kRpcNoId asks for a new user or group, whose number comes back in the last argument.
            ASSERT_EQ(I(t.client.AddEditUser(kRpcNoId, "alice", "secret123456", 0, "", 0, &user)), 0);
            ASSERT_EQ(I(t.client.AddEditGroup(kRpcNoId, "admins", 0, &group)), 0);
            // The user is linked by number and the group by name, which covers both ways. The
            // argument after it tells a user (1) from a group (0), and the last is the access
            // value read back below.
            ASSERT_EQ(I(t.client.LinkTargetExChapByID(t.super, user, 1, 2)), 0);
            ASSERT_EQ(I(t.client.LinkTargetExChap(t.super, "admins", 0, 1)), 0);
            DWORD ids[4] = {};
            // Goes in as the room in bytes, 16, and comes back as the bytes used, 4 for one ID.
            // That is why it is set again before each call.
            DWORD size = sizeof ids;
            ASSERT_EQ(I(t.client.GetTargetExUsers(t.super, ids, &size)), 0);
            ASSERT_EQ(size, sizeof(DWORD));
            EXPECT_EQ(ids[0], user);
            size = sizeof ids;
            ASSERT_EQ(I(t.client.GetTargetExGroups(t.super, ids, &size)), 0);
            ASSERT_EQ(size, sizeof(DWORD));
            EXPECT_EQ(ids[0], group);
            int access = -1;
            ASSERT_EQ(I(t.client.GetTargetExChapAccess(t.super, user, 1, &access)), 0);
            EXPECT_EQ(access, 2);
            ASSERT_EQ(I(t.client.UnlinkTargetExChap(t.super, "alice", 1)), 0);
            size = sizeof ids;
            ASSERT_EQ(I(t.client.GetTargetExUsers(t.super, ids, &size)), 0);
            EXPECT_EQ(size, 0u);
            // Each kind's commands name only that kind's objects.
            size = sizeof ids;
            // CHAP links have separate commands for the two kinds, and each refuses a handle of
            // the other.
            EXPECT_EQ(I(t.client.GetTargetUsers(t.super, ids, &size)), RC_UNKNOWN_HANDLE);
            size = sizeof ids;
            EXPECT_EQ(I(t.client.GetTargetExUsers(t.volume, ids, &size)), RC_UNKNOWN_HANDLE);
            EXPECT_EQ(I(t.client.LinkTargetChapByID(t.super, user, 1, 2)), RC_UNKNOWN_HANDLE);
        }},
    {"LookUpByStoredId",
        [](SuperTargetCommands& t) {
            MHANDLE found = 0;
            // Looks a live handle up from the row number. The owner argument is 0, as a super
            // target belongs to no other object.
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_TARGET_EX, 0, t.superId)), 0);
            EXPECT_EQ(found, t.super);
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_TARGET_EX, 0, t.super)), 0);
            EXPECT_EQ(found, t.super) << "a live handle is accepted as it is";
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_TARGET_EX, 0, t.volume)), 0);
            // Finding nothing is no failure here: the call returns 0 and the handle is
            // kRpcNoObject, so a caller has to check both.
            EXPECT_EQ(found, kRpcNoObject) << "a target's handle is no super target";
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_TARGET, 0, t.super)), 0);
            EXPECT_EQ(found, kRpcNoObject);
            ASSERT_EQ(I(t.client.GetMIdById(&found, MID_TARGET_EX, 0, 0xFFFFFFF0ull)), 0);
            EXPECT_EQ(found, kRpcNoObject);
        }},
};

// Pairs each kind with each command group. A new entry in either table is picked up without any
// other change.
INSTANTIATE_TEST_SUITE_P(Kinds, SuperTargetCommands,
    testing::Combine(testing::ValuesIn(kSuperKinds), testing::ValuesIn(kSuperCommands)),
    [](const testing::TestParamInfo<std::tuple<SuperKind, SuperCommand>>& info) {
        // Gives names such as Raid_IpFilters. They must be unique and hold just letters, digits
        // and underscores, or the suite is not accepted.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- target names and media ----

struct NameCase {
    const char* name;
    const char* targetName;
    // Expected from both adding a target under the name and renaming one to it, as the two go
    // through the same rules.
    int result;
};

class NewTargetNames : public ManagementCommandsTest, public testing::WithParamInterface<NameCase> {};

// Tries one name in both ways, for a new target and for a rename, beside a target that already
// holds the taken name.
TEST_P(NewTargetNames, AddAndRenameTakeOnlyValidFreeNames)
{
    MHANDLE taken = AddTarget("taken");
    MHANDLE renamed = AddTarget("renamed");

    _ISCSI_TARGET record = FileTarget("added");
    snprintf(record.TargetName, sizeof record.TargetName, "%s", GetParam().targetName);
    MHANDLE added = 0;
    EXPECT_EQ(I(client.AddTarget(&added, &record)), GetParam().result);
    // A handle is given exactly when the target was added.
    EXPECT_EQ(added != 0, GetParam().result == 0);

    _ISCSI_TARGET change{};
    ASSERT_EQ(I(client.GetTargetConfig(renamed, &change)), 0);
    snprintf(change.TargetName, sizeof change.TargetName, "%s", GetParam().targetName);
    // A valid name is in use by the new target at this point. It has to go first, or the rename
    // would be refused as a name that exists.
    if (added) {
        ASSERT_EQ(I(client.DeleteTarget(added)), 0);
    }
    EXPECT_EQ(I(client.SetTargetConfig(renamed, &change)), GetParam().result);
    _ISCSI_TARGET after{};
    ASSERT_EQ(I(client.GetTargetConfig(renamed, &after)), 0);
    if (GetParam().result != 0) {
        EXPECT_STREQ(after.TargetName, "iqn.2026-01.test.management:renamed") << "a refused rename changes nothing";
    }
    // The target that owned the name all along is unchanged, whichever way the attempt went.
    ASSERT_EQ(I(client.GetTargetConfig(taken, &after)), 0);
    EXPECT_STREQ(after.TargetName, "iqn.2026-01.test.management:taken");
}

// The valid rows cover the iqn, eui and naa forms; eui and naa carry 16 hexadecimal digits here,
// and the short one has 4. A taken name is recognised without regard to case, and the month 13
// shows that the date part is checked and not just its shape.
INSTANTIATE_TEST_SUITE_P(Names, NewTargetNames,
    testing::Values(NameCase{"Qualified", "iqn.2026-01.test.management:fresh", 0},
        NameCase{"QualifiedWithoutUniquePart", "iqn.2026-01.com.example", 0},
        NameCase{"Eui", "eui.02004567A425678D", 0},
        NameCase{"Naa", "naa.52004567BA64678D", 0},
        NameCase{"TakenName", "iqn.2026-01.test.management:taken", RC_NAME_EXISTS},
        NameCase{"TakenNameInOtherCase", "IQN.2026-01.TEST.MANAGEMENT:TAKEN", RC_NAME_EXISTS},
        NameCase{"PlainWord", "disk0", RC_WIN32_INVALID_PARAMETER},
        NameCase{"Space", "iqn.2026-01.test:two words", RC_WIN32_INVALID_PARAMETER},
        NameCase{"Quote", "iqn.2026-01.test:\"quoted\"", RC_WIN32_INVALID_PARAMETER},
        NameCase{"Newline", "iqn.2026-01.test:a\nb", RC_WIN32_INVALID_PARAMETER},
        NameCase{"InvalidUtf8", "iqn.2026-01.test:\xff\xfe", RC_WIN32_INVALID_PARAMETER},
        NameCase{"BadMonth", "iqn.2026-13.test:disk", RC_WIN32_INVALID_PARAMETER},
        NameCase{"ShortEui", "eui.0200", RC_WIN32_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(ManagementCommandsTest, AStoredNameThatBreaksTheRulesStaysUsable)
{
    // Stored before names were checked: it loads and keeps its name
    // through a change of something else.
    _ISCSI_TARGET record = FileTarget("legacy");
    // Has a blank and no iqn prefix, so the add command would refuse it.
    snprintf(record.TargetName, sizeof record.TargetName, "legacy disk");
    record.ID = 0xFFFFFFFFu;  // a new row
    // Added on the server object itself, past the checks of the management command, as a target
    // loaded from the store would be.
    CISCSITarget* loaded = g_IscsiTargetServer.AddTarget(&record, 0);
    ASSERT_NE(loaded, nullptr);
    MHANDLE target = 0;
    ASSERT_EQ(I(client.FindNextTarget(0, &target)), 0);
    _ISCSI_TARGET change{};
    ASSERT_EQ(I(client.GetTargetConfig(target, &change)), 0);
    change.bReportReadonly = 1;
    // The name is sent back as it was read. It is not held against the change, although the same
    // name would be refused for a new target.
    EXPECT_EQ(I(client.SetTargetConfig(target, &change)), 0);
}

TEST_F(ManagementCommandsTest, UnknownMediaTypesAreRefused)
{
    _ISCSI_TARGET record = FileTarget("strange");
    // A number that is none of the media types; the walk below shows that no target was kept under
    // it.
    record.iScsiTargetMediaType = 0x12345;
    MHANDLE target = 0;
    EXPECT_EQ(I(client.AddTarget(&target, &record)), RC_WIN32_INVALID_PARAMETER);
    EXPECT_EQ(target, 0u);
    MHANDLE first = 1;
    ASSERT_EQ(I(client.FindNextTarget(0, &first)), 0);
    EXPECT_EQ(first, 0u);
}

// A host device was announced to initiators and then refused every command.
TEST_F(ManagementCommandsTest, HostDevicesToPassThroughAreRefusedInWords)
{
    // Both pass-through media types are refused alike. The record is otherwise a good one, so the
    // code can be put down to the media type.
    for (const DWORD media : {ISCSI_TARGET_MEDIA_TYPE_CDROM, ISCSI_TARGET_MEDIA_TYPE_SCSI}) {
        _ISCSI_TARGET record = FileTarget("hostdevice");
        record.iScsiTargetMediaType = media;
        snprintf(record.FileName, sizeof record.FileName, "/dev/sr0");
        MHANDLE target = 0;
        const int code = I(client.AddTarget(&target, &record));
        EXPECT_EQ(code, RC_PASS_THROUGH_UNSUPPORTED) << media;
        EXPECT_EQ(target, 0u);
        // The code has to come with an explanation for the console's user, not just a number, so
        // the wording is checked as well.
        EXPECT_NE(ResultWords(code, ResultContext::Management).find("cannot pass a host CD-ROM or SCSI device"),
                  std::string::npos);
    }
    MHANDLE first = 1;
    ASSERT_EQ(I(client.FindNextTarget(0, &first)), 0);
    EXPECT_EQ(first, 0u) << "nothing is stored";
}

TEST_F(ManagementCommandsTest, ACdpMediumWithTheDiskDeviceTypeIsRefusedAndNothingStored)
{
    _ISCSI_TARGET record = FileTarget("cdpdisk");
    const std::string store = dir.file("cdpdisk-store");
    // The medium is a CDP store while the device type stays a plain disk; the mismatch is refused
    // with a code that names it.
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_CDP;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record.Params.CDP.CreateNew = 1;
    snprintf(record.FileName, sizeof record.FileName, "%s", store.c_str());
    MHANDLE target = 0;
    EXPECT_EQ(I(client.AddTarget(&target, &record)), RC_CDP_NEEDS_CDP_DEVICE_TYPE);
    EXPECT_EQ(target, 0u);
    MHANDLE first = 1;
    ASSERT_EQ(I(client.FindNextTarget(0, &first)), 0);
    EXPECT_EQ(first, 0u) << "nothing is stored";
    // CreateNew was set, so a check that came too late would have left the new store in the
    // folder.
    EXPECT_NE(::access(store.c_str(), F_OK), 0) << "nothing is made";
}

// A recorder's disc is refused past the block count its track and format
// answers hold (a host would read two capacities), before anything is made;
// one at the limit is served. Its image starts empty, so no test writes
// terabytes.
TEST_F(ManagementCommandsTest, ARecorderPastItsBlockCountIsRefusedInWordsAndOneAtItIsAdded)
{
    // A 32-bit block count holds at most 0xFFFFFFFF blocks; at 2048 bytes each that is
    // 8796093020160 bytes, the figure the refusal names.
    constexpr long long kDiscLimit = 0xFFFFFFFFll * 2048;  // 8 TiB less 2 KiB
    // The same count of 512-byte blocks is 2199023255040 bytes, so the limit of a recorder served
    // as a disk is a quarter of the disc's.
    constexpr long long kDiskLimit = 0xFFFFFFFFll * 512;   // served as a disk
    struct Case {
        const char* name;
        DWORD media;
        DWORD deviceType;
        long long bytes;
        int expected;
    };
    // Each device type is tried at its limit and just past it. The CD case is a single byte over,
    // so the size may not be rounded down to whole blocks before it is compared.
    const Case cases[] = {
        {"dvd-at-limit", ISCSI_TARGET_MEDIA_TYPE_DVDRW, ISCSI_TARGET_TYPE_CDROM, kDiscLimit, 0},
        {"dvd-block-over", ISCSI_TARGET_MEDIA_TYPE_DVDRW, ISCSI_TARGET_TYPE_CDROM, kDiscLimit + 2048,
         RC_RECORDER_TOO_LARGE},
        {"cd-byte-over", ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_CDROM, kDiscLimit + 1, RC_RECORDER_TOO_LARGE},
        {"disk-at-limit", ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_DISK, kDiskLimit, 0},
        {"disk-block-over", ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_DISK, kDiskLimit + 512,
         RC_RECORDER_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _ISCSI_TARGET record = FileTarget(c.name);
        // Not the .img file that FileTarget has made: this one does not exist yet, so its absence
        // after a refusal means something.
        const std::string image = dir.file(std::string(c.name) + ".iso");
        record.iScsiTargetMediaType = c.media;
        record.iScsiTargetDeviceType = c.deviceType;
        record.DeviceSize = c.bytes;
        record.Params.VirtualOptical.CreateNew = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", image.c_str());
        MHANDLE target = 0;
        const int code = I(client.AddTarget(&target, &record));
        ASSERT_EQ(code, c.expected);
        if (code != 0) {
            EXPECT_EQ(target, 0u);
            EXPECT_NE(::access(image.c_str(), F_OK), 0) << "nothing is made";
            EXPECT_NE(ResultWords(code, ResultContext::Management).find("8 TiB less 2 KiB (8796093020160 bytes)"),
                      std::string::npos);
            continue;
        }
        ASSERT_NE(target, 0u);
        _ISCSI_TARGET added{};
        ASSERT_EQ(I(client.GetTargetConfig(target, &added)), 0);
        EXPECT_EQ(added.DeviceSize, c.bytes);
        EXPECT_TRUE(added.bEnable) << "the recorder is served";
        // Nor does it grow past the limit afterwards.
        EXPECT_NE(I(client.SetTargetCapacity(target, c.bytes + 2048)), 0);
        ASSERT_EQ(I(client.GetTargetConfig(target, &added)), 0);
        EXPECT_EQ(added.DeviceSize, c.bytes);
        // Deleted so that the last check of the test can demand an empty list.
        EXPECT_EQ(I(client.DeleteTarget(target)), 0);
    }
    MHANDLE first = 1;
    ASSERT_EQ(I(client.FindNextTarget(0, &first)), 0);
    EXPECT_EQ(first, 0u) << "no refused recorder is stored";
}

// ---- folders that management may touch ----

// One command that takes a path, run against a folder: its result, and
// whether it did its work there.
struct PathCase {
    const char* name;
    // Gets the base fixture, as the class with the folders is defined further down. Cases that
    // need the folders cast to it, which holds because they are run by that class alone.
    std::function<int(ManagementCommandsTest&, const std::string& folder)> run;
    // Looks at the disk and not at the answer, so a command that refuses but does its work all the
    // same is noticed.
    std::function<bool(const std::string& folder)> done;
};

bool Exists(const std::string& path)
{
    // lstat does not follow a link at the end of the path, so a link that leads nowhere counts as
    // existing too.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes the file if it is not there and keeps it otherwise, so a case can call it again for each
// folder it is run against.
void MakeFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kDiskBytes), 0);
    ::close(fd);
}

std::u16string Wide(const std::string& text)
{
    // Widens byte by byte, which is right for the plain ASCII paths used here.
    return std::u16string(text.begin(), text.end());
}

// Adds two sibling folders to the fixture and allows one of them. Each case is then run against
// the allowed folder and against three ways of reaching the other.
class ConfinedPaths : public ManagementCommandsTest, public testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override
    {
        // Comes first, since the folders are made inside the base fixture's directory. The limit
        // is set last, when everything it concerns exists.
        ManagementCommandsTest::SetUp();
        allowed = dir.file("allowed");
        outside = dir.file("outside");
        ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
        // A link inside the allowed folder that leads out of it.
        ASSERT_EQ(::symlink(outside.c_str(), (allowed + "/out").c_str()), 0);
        SetManagementAllowedPaths(allowed.c_str());
    }
    void TearDown() override
    {
        // The limit is process-wide and outlives the fixture, so it is lifted here or the next
        // test would run under it.
        SetManagementAllowedPaths(nullptr);
        ManagementCommandsTest::TearDown();
    }

public:
    // Sends a request of wide paths, answers its result.
    int WidePathRequest(uint32_t command, const std::vector<std::string>& paths)
    {
        RawConnection raw(port);
        // INT32_MIN stands for a failed exchange and is neither 0 nor -EACCES, so it cannot pass
        // for either expected answer.
        if (!raw.Login("root", password)) return INT32_MIN;
        RpcWriter params;
        for (const std::string& path : paths) params.WideRequestString(Wide(path).c_str());
        if (!raw.Send(command, params)) return INT32_MIN;
        return raw.ReadResult();
    }

    std::string allowed, outside;
};

TEST_P(ConfinedPaths, InsideTheFoldersWorksOutsideIsRefused)
{
    // Inside the allowed folder the command does its work.
    EXPECT_EQ(GetParam().run(*this, allowed), 0);
    EXPECT_TRUE(GetParam().done(allowed));
    // Outside, directly, through "..", and through a link that leads out.
    for (const std::string& folder : {outside, allowed + "/../outside", allowed + "/out"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(GetParam().run(*this, folder), -EACCES);
        // Looks in the real outside folder, whichever way the path led there.
        EXPECT_FALSE(GetParam().done(outside));
    }
}

// The cases cover commands that make, write, move and delete something, each with a check for the
// trace it leaves on disk.
INSTANTIATE_TEST_SUITE_P(Commands, ConfinedPaths,
    testing::Values(
        PathCase{"AddTarget",
            [](ManagementCommandsTest& t, const std::string& folder) {
                _ISCSI_TARGET record = t.FileTarget("medium");
                snprintf(record.FileName, sizeof record.FileName, "%s/medium.vhd", folder.c_str());
                record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
                // Asks for the medium to be created, so that a file appears exactly where the
                // command was allowed to work.
                record.Params.ImageFile.CreateNew = 1;
                MHANDLE target = 0;
                int result = I(t.client.AddTarget(&target, &record));
                // Frees the target's name for the next folder. The medium stays on disk, as the
                // check for it comes after this deletion.
                if (target) t.client.DeleteTarget(target);
                return result;
            },
            [](const std::string& folder) { return Exists(folder + "/medium.vhd"); }},
        PathCase{"ExportLog",
            [](ManagementCommandsTest& t, const std::string& folder) {
                return I(t.client.ExportLog((folder + "/exported.log").c_str()));
            },
            [](const std::string& folder) { return Exists(folder + "/exported.log"); }},
        PathCase{"CreateDirectory",
            [](ManagementCommandsTest& t, const std::string& folder) {
                return static_cast<ConfinedPaths&>(t).WidePathRequest(RPC_CREATE_DIRECTORY, {folder + "/made"});
            },
            [](const std::string& folder) { return Exists(folder + "/made"); }},
        PathCase{"MoveFile",
            [](ManagementCommandsTest& t, const std::string& folder) {
                auto& self = static_cast<ConfinedPaths&>(t);
                // Made anew for each run, because the allowed run moves it away. The source is
                // always permitted, so the refusal can come from the destination alone.
                MakeFile(self.allowed + "/to-move");
                return self.WidePathRequest(RPC_MOVE_FILE, {self.allowed + "/to-move", folder + "/moved"});
            },
            [](const std::string& folder) { return Exists(folder + "/moved"); }},
        PathCase{"DeleteFile",
            [](ManagementCommandsTest& t, const std::string& folder) {
                // A file stands in both folders before each run. The one outside must still be
                // there after a refusal, which is why this case's check is turned round.
                MakeFile(static_cast<ConfinedPaths&>(t).outside + "/victim");
                MakeFile(static_cast<ConfinedPaths&>(t).allowed + "/victim");
                return static_cast<ConfinedPaths&>(t).WidePathRequest(RPC_DELETE_FILE, {folder + "/victim"});
            },
            [](const std::string& folder) { return !Exists(folder + "/victim"); }}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The free space of a folder says something of the host too: only inside
// the allowed folders is it answered.
TEST_F(ManagementCommandsTest, FreeSpaceIsAnsweredOnlyInsideTheAllowedFolders)
{
    std::string allowed = dir.file("allowed");
    ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
    SetManagementAllowedPaths(allowed.c_str());
    ULARGE_INTEGER available{}, total{}, free{};
    // The image named here does not exist; the free space is still answered, as for a file about
    // to be made.
    EXPECT_EQ(I(client.GetDiskFreeSpaceExI((allowed + "/new.img").c_str(), &available, &total, &free)), 0);
    EXPECT_GT(total.QuadPart, 0u);
    for (const std::string& path : {std::string("/etc"), allowed + "/../outside.img"}) {
        // One variable takes all three figures. Each has to stay 0, so a refusal gives nothing of
        // the host away.
        ULARGE_INTEGER none{};
        EXPECT_EQ(I(client.GetDiskFreeSpaceExI(path.c_str(), &none, &none, &none)), -EACCES) << path;
        EXPECT_EQ(none.QuadPart, 0u) << path;
    }
    // This test uses the plain fixture, whose TearDown does not lift the limit, so it is done by
    // hand.
    SetManagementAllowedPaths(nullptr);
}

TEST_F(ManagementCommandsTest, AnUnchangedPathOfAnExistingTargetStaysUsable)
{
    MHANDLE target = AddTarget("before");  // in the test folder, added before the setting
    std::string allowed = dir.file("allowed");
    ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
    SetManagementAllowedPaths(allowed.c_str());
    _ISCSI_TARGET change{};
    ASSERT_EQ(I(client.GetTargetConfig(target, &change)), 0);
    change.bReportReadonly = 1;
    // The image lies outside the folder allowed meanwhile, but the change leaves its path alone,
    // so it is accepted.
    EXPECT_EQ(I(client.SetTargetConfig(target, &change)), 0);
    snprintf(change.VirtualWrite.VirtualWritePath, sizeof change.VirtualWrite.VirtualWritePath, "/etc");
    // A path that the change newly brings in is checked, even on a target whose image path is let
    // stand.
    EXPECT_EQ(I(client.SetTargetConfig(target, &change)), -EACCES);
    SetManagementAllowedPaths(nullptr);
}

TEST_F(ManagementCommandsTest, SuperTargetPrivateWriteFolderIsConfined)
{
    // Added before the limit is set, as its image lies outside the folder that will be allowed.
    AddTarget("vol0");
    std::string allowed = dir.file("allowed");
    ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
    SetManagementAllowedPaths(allowed.c_str());
    _ISCSI_TARGET_EX record{};
    snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.management:vwsuper");
    record.ConfigurationType = TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN;
    record.bMultipleInitiator = 1;
    record.InheritTargetPortal = 1;
    record.DeviceCount = record.LunCount = 1;
    snprintf(record.Params.MultiLun.VolumeNames[0], RECORD_NAME_LENGTH, "iqn.2026-01.test.management:vol0");
    record.VirtualWrite.VirtualWriteMode = 1;
    snprintf(record.VirtualWrite.VirtualWritePath, sizeof record.VirtualWrite.VirtualWritePath, "/etc");
    MHANDLE super = 0;
    EXPECT_EQ(I(client.AddTargetEx(&super, &record)), -EACCES);
    EXPECT_EQ(super, 0u);
    // The path is the one thing changed since the refused attempt, so the refusal can be put down
    // to it.
    snprintf(record.VirtualWrite.VirtualWritePath, sizeof record.VirtualWrite.VirtualWritePath, "%s", allowed.c_str());
    ASSERT_EQ(I(client.AddTargetEx(&super, &record)), 0);
    _ISCSI_TARGET_EX change{};
    ASSERT_EQ(I(client.GetTargetConfigEx(super, &change)), 0);
    change.bMultipleInitiator = 0;
    // Changing another field leaves the allowed write folder as it is and goes through.
    EXPECT_EQ(I(client.SetTargetConfigEx(super, &change)), 0);
    // Starts with the allowed folder but climbs two levels, to the parent of the test folder, and
    // so has to be resolved before it is judged.
    snprintf(change.VirtualWrite.VirtualWritePath, sizeof change.VirtualWrite.VirtualWritePath, "%s/../..",
        allowed.c_str());
    EXPECT_EQ(I(client.SetTargetConfigEx(super, &change)), -EACCES);
    client.DeleteTargetEx(super);
    SetManagementAllowedPaths(nullptr);
}

}  // namespace
