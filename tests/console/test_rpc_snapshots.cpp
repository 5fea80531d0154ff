// The snapshot commands end to end: the console's client against a
// management server over the default server object with a private store,
// on a VHD target in the store's folder. The data path is proved with
// qemu-io over iSCSI on loopback; the wire layouts (the application
// commands' too) with a recording handler; unknown handles, other media and
// short requests with their answers.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "rpc_test_server.h"
#include "server/portal_server.h"
#include "service/management.h"
#include "service/rpc_handshake.h"
#include "service/rpc_management_commands.h"
#include "service/rpc_server.h"
#include "service/rpc_snapshot_commands.h"
#include "targets/iscsi_target.h"
#include "vhd_test_util.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using rpc_test::RawConnection;

int I(DWORD code) { return static_cast<int>(code); }

constexpr long long kDiskBytes = 16ll << 20;
constexpr const char* kVhdTarget = "iqn.2026-01.test.snapshots:vhd";
// A value that stands for no target; the tests use it to get the answer for an unknown handle.
constexpr MHANDLE kUnknown = 0x5eed;

// Each test runs a management server on a thread of its own, with one logged-in client. The server
// object behind it is the global g_IscsiTargetServer, which outlives the test, so TearDown must
// remove the targets and close the store before the next test starts.
class RpcSnapshotsTest : public testing::Test {
protected:
    void SetUp() override
    {
        initialize_users();
        // The store is closed before the folder changes, so that the configuration loaded below
        // comes from this test's folder.
        StoreClose();
        SetStoreFolder(store.dir.path().c_str());
        SetSysLogFolder(store.dir.path().c_str());

        // The default server on loopback ports of its own; its iSCSI side
        // starts only for the test that reads over iSCSI.
        _ISCSI_SERVER_CONFIG config{};
        ASSERT_EQ(LoadServerConfig(0, &config), 0);
        // No automatic start: the iSCSI side runs only when a test calls StartServer.
        config.AutoStart = 0;
        config.IPFamily = STORED_AF_INET;
        memset(config.AddressV6, 0, sizeof config.AddressV6);
        config.AddressV4 = htonl(INADDR_LOOPBACK);
        config.Port = FreeLoopbackPort();
        config.RemoteControl.IPFamily = STORED_AF_INET;
        config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
        config.RemoteControl.Port = FreeLoopbackPort();
        // The ports and addresses must be in the global object before the management server
        // starts, since Start takes its settings from there.
        g_IscsiTargetServer.SetServerConfig(&config);
        iscsiPort = config.Port;
        port = config.RemoteControl.Port;
        // The login as root below uses the password from the loaded configuration.
        password = config.RemoteControl.Password;

        RegisterHandshakeCommands(table);
        RegisterManagementCommands(table);
        server = std::make_unique<CRpcServer>(table);
        server->SetRemoteControlSource(ReadLiveRemoteControl);
        ASSERT_EQ(server->Start(g_IscsiTargetServer.GetServerConfigPtr()), 0);
        // Run occupies its thread until Stop is called, so the test's own thread stays free for
        // the client.
        runner = std::thread([this] { server->Run(); });
        ASSERT_EQ(I(client.ConnectTo("127.0.0.1", port, "root", password.c_str(), 0)), 0);
    }

    void TearDown() override
    {
        // The iSCSI side is stopped through the client, so this has to happen while the management
        // server still answers.
        if (iscsiStarted) client.StopServer(0);
        server->Stop();
        // Joined only after Stop, otherwise Run would not return; the targets are deleted when
        // that thread has ended.
        runner.join();
        // Always takes the first target that is left. The break matters: after a failed deletion
        // the same target would be found again without end.
        while (CISCSITarget* target = g_IscsiTargetServer.FindFirstTarget())
            if (g_IscsiTargetServer.DeleteTarget(target) != 0) break;
        StoreClose();
        SetStoreFolder(nullptr);
    }

    // Creates a target over the client and returns its handle. The file is made new with
    // kDiskBytes; a memory disk passes an empty name. A failure is recorded but does not end the
    // test, and the handle is then 0.
    MHANDLE AddTarget(const char* name, ULONG media, const std::string& file)
    {
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", name);
        record.bEnable = 1;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kDiskBytes;
        record.InheritTargetPortal = 1;
        record.Params.ImageFile.CreateNew = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    MHANDLE AddVhdTarget() { return AddTarget(kVhdTarget, ISCSI_TARGET_MEDIA_TYPE_VHD, store.dir.file("disk.vhd")); }

    // The children of a parent after the two calls the console makes.
    std::vector<_SNAPSHOT_INFO> Children(MHANDLE target, MHANDLE parent)
    {
        _SNAPSHOT_INFO probe{};
        // The first call offers room for a single record, enough for zero or one child; more
        // children make it answer with the size needed.
        DWORD size = sizeof probe;
        int first = I(client.GetSnapshots(target, parent, &probe, &size));
        // A size of 0 means no children and gives an empty list; otherwise the one record is
        // already in probe.
        if (first == 0) return std::vector<_SNAPSHOT_INFO>(size ? 1 : 0, probe);
        EXPECT_EQ(first, RC_BUFFER_TOO_SMALL);
        // The size is in bytes: two children are 2 * 1064 = 2128, which gives two records for the
        // second call.
        std::vector<_SNAPSHOT_INFO> list(size / sizeof(_SNAPSHOT_INFO));
        EXPECT_EQ(I(client.GetSnapshots(target, parent, list.data(), &size)), 0);
        return list;
    }

    // qemu-io over iSCSI to the VHD target: one command, bounded in time.
    bool QemuIo(const std::string& command, std::string* output)
    {
        const std::string url = "iscsi://127.0.0.1:" + std::to_string(iscsiPort) + "/" + kVhdTarget + "/0";
        // After 60 seconds the tool is asked to end, and 5 seconds later it is killed, so a
        // hanging connection cannot block the test run. The raw format keeps qemu from guessing
        // one from the disk's contents.
        int rc = RunTool({"timeout", "-k", "5", "60", "qemu-io", "-f", "raw", "-c", command, url}, output);
        // The output is searched as well as the exit code checked, so a pattern mismatch that is
        // only printed also counts as a failure.
        return rc == 0 && output->find("fail") == std::string::npos && output->find("error") == std::string::npos;
    }

    // Declared first and so destroyed last: the folder is still there while the members below are
    // taken down.
    rpc_test::PrivateStore store;
    RpcCommandTable table;
    std::unique_ptr<CRpcServer> server;
    std::thread runner;
    uint16_t port = 0, iscsiPort = 0;
    bool iscsiStarted = false;
    std::string password;
    CRemoteCallClient client;
};

TEST_F(RpcSnapshotsTest, SnapshotLifeOverTheClient)
{
    const MHANDLE target = AddVhdTarget();
    // This call returns the answer itself, 1 or 0, and not a result code.
    EXPECT_EQ(client.GetSnapshotEnabled(target), 1);

    // Two snapshots of the base image (parent 0 is the current node, still
    // the base), then the first one made current.
    char name[] = "nightly";
    // The last argument 0 leaves the current node as it is, which is why the next snapshot also
    // becomes a child of the base and not of this one.
    EXPECT_EQ(I(client.CreateSnapshot(target, 0, name, nullptr, 0)), 0);
    char second[] = "weekly";
    char description[] = "kept a week";
    EXPECT_EQ(I(client.CreateSnapshot(target, 0, second, description, 0)), 0);
    // The same name under the same parent is refused, and the list below still has two entries.
    EXPECT_EQ(I(client.CreateSnapshot(target, 0, second, description, 0)), RC_SNAPSHOT_NAME_EXISTS);

    std::vector<_SNAPSHOT_INFO> top = Children(target, 0);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_STREQ(top[0].Name, "nightly");
    EXPECT_STREQ(top[1].Name, "weekly");
    EXPECT_STREQ(top[1].Desp, "kept a week");
    // The list keeps the order of creation, so the handles can be taken by position.
    const MHANDLE nightly = top[0].Handle, weekly = top[1].Handle;

    MHANDLE current = 0;
    EXPECT_EQ(I(client.GetCurrentSnapshot(target, &current)), -1) << "the base image is current";
    EXPECT_EQ(I(client.SetCurrentSnapshot(target, nightly)), 0);
    EXPECT_EQ(I(client.GetCurrentSnapshot(target, &current)), 0);
    EXPECT_EQ(current, nightly);
    DWORD count = 0;
    EXPECT_EQ(I(client.GetSnapshotCount(target, &count)), 0);
    EXPECT_EQ(count, 2u);

    _SNAPSHOT_INFO info{};
    // The whole record is sent back on a change, so it is read first and only the name is altered.
    ASSERT_EQ(I(client.GetSnapshot(target, weekly, &info)), 0);
    strcpy(info.Name, "monthly");
    EXPECT_EQ(I(client.SetSnapshotInfo(target, weekly, &info)), 0);
    // Cleared before reading again, so the new name can only come from the server.
    memset(&info, 0, sizeof info);
    ASSERT_EQ(I(client.GetSnapshot(target, weekly, &info)), 0);
    EXPECT_STREQ(info.Name, "monthly");
    EXPECT_EQ(info.Handle, weekly);

    _SNAPSHOT_STAT stat{};
    ASSERT_EQ(I(client.GetSnapshotStat(target, nightly, &stat)), 0);
    EXPECT_EQ(stat.IsActive, 1);
    EXPECT_EQ(stat.CanBeDeleted, 0) << "current, with a sibling";
    ASSERT_EQ(I(client.GetSnapshotStat(target, weekly, &stat)), 0);
    EXPECT_EQ(stat.IsActive, 0);
    EXPECT_EQ(stat.CanBeDeleted, 1);
    EXPECT_EQ(stat.CanRevertTo, 1);

    EXPECT_EQ(I(client.SetCurrentSnapshot(target, weekly)), 0);
    EXPECT_EQ(I(client.GetCurrentSnapshot(target, &current)), 0);
    EXPECT_EQ(current, weekly);
    char byName[] = "nightly";
    // Moves the current position from weekly back to nightly; the next call reverts to the
    // snapshot that is already current, which is accepted too.
    EXPECT_EQ(I(client.RevertToSnapshotByName(target, byName)), 0);
    EXPECT_EQ(I(client.GetCurrentSnapshot(target, &current)), 0);
    EXPECT_EQ(current, nightly) << "a snapshot that is not current is selected";
    EXPECT_EQ(I(client.RevertToSnapshot(target, nightly)), 0);
    EXPECT_EQ(I(client.CommitSnapshot(target, nightly)), RC_NO_SNAPSHOTS) << "VHD snapshots are not merged";
    EXPECT_EQ(I(client.DeleteSnapshotByName(target, byName)), -1) << "deleted by handle only";

    // Weekly can go because it is no longer current. Its handle is dead afterwards, so the same
    // call again gives -1.
    EXPECT_EQ(I(client.DeleteSnapshot(target, weekly)), 0);
    EXPECT_EQ(I(client.DeleteSnapshot(target, weekly)), -1);
    EXPECT_EQ(Children(target, 0).size(), 1u);
    // The files are numbered in order of creation: disk000.rhd belongs to nightly and disk001.rhd
    // to weekly. Only the deleted snapshot's file may be gone.
    EXPECT_FALSE(std::filesystem::exists(store.dir.file("disk001.rhd")));
    EXPECT_TRUE(std::filesystem::exists(store.dir.file("disk000.rhd")));

    // The connection is still in step after every reply shape above.
    EXPECT_EQ(I(client.CheckValid()), 0);
}

// An initiator writes, the console reverts, the initiator reads the data
// of the snapshot time again.
TEST_F(RpcSnapshotsTest, RevertedDataIsWhatAnInitiatorReads)
{
    if (!ToolAvailable("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    const MHANDLE target = AddVhdTarget();
    ASSERT_EQ(I(client.StartServer(0)), 0);
    // Tells TearDown to stop the iSCSI side; set only after the start has succeeded.
    iscsiStarted = true;
    std::string out;
    // Fills the first 64 KiB with 0xa1, the data the snapshot has to preserve.
    ASSERT_TRUE(QemuIo("write -P 0xa1 0 64k", &out)) << out;

    char name[] = "before";
    // The last argument 1 makes the new snapshot current at once, so the next call can fetch its
    // handle and the later writes count as changes made after it.
    ASSERT_EQ(I(client.CreateSnapshot(target, 0, name, nullptr, 1)), 0);
    MHANDLE snapshot = 0;
    ASSERT_EQ(I(client.GetCurrentSnapshot(target, &snapshot)), 0);
    // Writes twice the earlier range: the first 64 KiB replace the 0xa1 data, the second 64 KiB
    // were never written before the snapshot.
    ASSERT_TRUE(QemuIo("write -P 0xb2 0 128k", &out)) << out;
    ASSERT_TRUE(QemuIo("read -P 0xb2 0 128k", &out)) << out;

    ASSERT_EQ(I(client.RevertToSnapshot(target, snapshot)), 0);
    EXPECT_TRUE(QemuIo("read -P 0xa1 0 64k", &out)) << out;
    // The second half must read as zeros again, as it was unwritten at the snapshot time. A revert
    // that restored only overwritten data would fail here.
    EXPECT_TRUE(QemuIo("read -P 0 64k 64k", &out)) << out;
}

TEST_F(RpcSnapshotsTest, HandlesThatNameNoVhdTarget)
{
    const MHANDLE memory = AddTarget("iqn.2026-01.test.snapshots:mem", ISCSI_TARGET_MEDIA_TYPE_MEMORY, "");
    _SNAPSHOT_INFO info{};
    _SNAPSHOT_STAT stat{};
    MHANDLE handle = 0;
    DWORD value = 0;
    char name[] = "s";
    // Each entry takes only the target handle, so one loop can put every command to both targets.
    // The other arguments are fillers, and the variables they fill are not looked at.
    const std::function<DWORD(MHANDLE)> calls[] = {
        [&](MHANDLE t) { return client.CreateSnapshot(t, 0, name, name, 1); },
        [&](MHANDLE t) { return client.GetSnapshotCount(t, &value); },
        [&](MHANDLE t) { return client.GetSnapshot(t, 1, &info); },
        [&](MHANDLE t) { return client.SetSnapshotInfo(t, 1, &info); },
        [&](MHANDLE t) {
            // The variable is shared with the count command and is also the capacity here; it must
            // be 0 because no buffer is passed.
            value = 0;
            return client.GetSnapshots(t, 0, nullptr, &value);
        },
        [&](MHANDLE t) { return client.GetSnapshotByName(t, name, &handle); },
        [&](MHANDLE t) { return client.GetCurrentSnapshot(t, &handle); },
        [&](MHANDLE t) { return client.SetCurrentSnapshot(t, 1); },
        [&](MHANDLE t) { return client.GetSnapshotStat(t, 1, &stat); },
        [&](MHANDLE t) { return client.CommitSnapshot(t, 1); },
        [&](MHANDLE t) { return client.RevertToSnapshot(t, 1); },
        [&](MHANDLE t) { return client.DeleteSnapshot(t, 1); },
        [&](MHANDLE t) { return client.DeleteSnapshotByName(t, name); },
        [&](MHANDLE t) { return client.RevertToSnapshotByName(t, name); },
    };
    struct Case {
        const char* what;
        MHANDLE target;
        int expected;
    };
    for (const Case& c : {Case{"unknown handle", kUnknown, RC_UNKNOWN_HANDLE}, Case{"memory disk", memory, RC_NO_SNAPSHOTS}}) {
        // The index in the message counts from 0 and names the failing entry of the table above.
        for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(I(calls[i](c.target)), c.expected) << c.what << ", call " << i;
        // For both targets this call says 0, simply not enabled, where the others give an error
        // code.
        EXPECT_EQ(client.GetSnapshotEnabled(c.target), 0) << c.what;
    }
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(RpcSnapshotsTest, ListAnswersAndTheNameLookup)
{
    const MHANDLE target = AddVhdTarget();
    char a[] = "a", b[] = "b";
    ASSERT_EQ(I(client.CreateSnapshot(target, 0, a, nullptr, 0)), 0);
    ASSERT_EQ(I(client.CreateSnapshot(target, 0, b, nullptr, 0)), 0);

    // Capacity 0 and a capacity beyond any list are both answered with the
    // size (the latter cut to what the server allocates, then filled).
    struct Case {
        uint32_t capacity;
        int result;
        size_t replyBytes;
    };
    RawConnection raw(port);
    ASSERT_TRUE(raw.Login("root", password));
    // The capacity 1064 is exactly one record, so it is too small for the two that exist; one
    // record alone is not sent.
    for (const Case& c : {Case{0, RC_BUFFER_TOO_SMALL, 0}, Case{1064, RC_BUFFER_TOO_SMALL, 0},
                          Case{0xFFFFFFFFu, 0, 2 * sizeof(_SNAPSHOT_INFO)}}) {
        RpcWriter params;
        // The request is 20 bytes: target and parent with 8 each, then the capacity with 4. Parent
        // 0 is the current node, here the base.
        params.U64(target);
        params.U64(0);
        params.U32(c.capacity);
        ASSERT_TRUE(raw.Send(RPC_GET_SNAPSHOTS, params));
        EXPECT_EQ(raw.ReadResult(), c.result) << c.capacity;
        // The size, 2 * 1064 = 2128, follows the result in failures too; the records come only
        // after a result of 0.
        EXPECT_EQ(raw.ReadU32(), 2 * sizeof(_SNAPSHOT_INFO)) << c.capacity;
        EXPECT_EQ(raw.Read(c.replyBytes).size(), c.replyBytes);
    }
    // Nothing more is on the wire: the next reply is the no-operation's.
    ASSERT_TRUE(raw.Send(RPC_NO_OPERATION));
    EXPECT_EQ(raw.ReadResult(), 0);

    // The lookup by name answers the snapshot's handle, in both forms, and
    // leaves the connection in step.
    MHANDLE found = 0;
    EXPECT_EQ(I(client.GetSnapshotByName(target, a, &found)), 0);
    EXPECT_NE(found, 0u) << "the reply came whole, so its handle is stored";
    char parent[16] = "x", description[16] = "x";
    DWORD cluster = 0;
    // 9 is neither of the two values a flag takes, so a change proves that the reply was stored.
    BOOL current = 9;
    EXPECT_EQ(I(client.GetSnapshotByName(target, a, parent, description, &cluster, &current)), 0);
    EXPECT_NE(current, 9);
    MHANDLE missing = 77;
    char none[] = "none";
    EXPECT_NE(I(client.GetSnapshotByName(target, none, &missing)), 0);
    EXPECT_EQ(I(client.CheckValid()), 0);
}

// What the client puts on the wire, seen by a handler that records it.
TEST_F(RpcSnapshotsTest, RequestLayouts)
{
    std::vector<uint8_t> seen;
    auto record = [&seen](RpcCall& call) {
        // The buffer gets the size of all parameter bytes before they are copied, so the recorded
        // length is that of the request.
        seen.assign(call.params.remaining(), 0);
        call.params.Raw(seen.data(), seen.size());
        // The client returns only after this reply has arrived, so the test reads the bytes when
        // the recording is finished.
        call.reply.I32(0);
        return RpcVerdict::Reply;
    };
    // The recorder takes the place of the real handler for the command. No target is looked up, so
    // the handles below can be arbitrary numbers.
    table.Register(RPC_CREATE_SNAPSHOT, RpcAccess::LoggedIn, record);
    table.Register(RPC_SET_SNAPSHOT_INFO, RpcAccess::LoggedIn, record);

    char name[] = "abc";
    ASSERT_EQ(I(client.CreateSnapshot(0x1122, 0x3344, name, nullptr, 1)), 0);
    // Numbers go lowest byte first: 0x1122 is 22 11 and six zeros. The name has a two-byte length,
    // 4 with its terminator, then its bytes; the absent description and the four-byte flag follow,
    // 28 bytes in all.
    const std::vector<uint8_t> create = {0x22, 0x11, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0, 0, 0, 0, 0, 0,
                                         4, 0, 'a', 'b', 'c', 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(seen, create) << "a null description is an absent text: 00 00";

    _SNAPSHOT_INFO info{};
    info.Handle = 5;
    strcpy(info.Name, "n");
    ASSERT_EQ(I(client.SetSnapshotInfo(1, 2, &info)), 0);
    // Two handles of 8 bytes and the record of 1064 make 1080, so the record begins at byte 16.
    ASSERT_EQ(seen.size(), 1080u);
    EXPECT_EQ(memcmp(seen.data() + 16, &info, sizeof info), 0);
}

// The application commands' layouts: the record right after the name's
// bytes, and the sync range sent only when both ends of it are given.
TEST_F(RpcSnapshotsTest, ApplicationRequestLayouts)
{
    std::vector<uint8_t> seen;
    // Makes a recorder for a command with or without a handle in its reply. The inner function
    // keeps its own copy of the handle, as the parameter is gone once this one returns; 0 means
    // the reply is the result alone.
    auto record = [&seen](uint64_t handle) {
        return [&seen, handle](RpcCall& call) {
            seen.assign(call.params.remaining(), 0);
            call.params.Raw(seen.data(), seen.size());
            call.reply.I32(0);
            if (handle != 0) call.reply.U64(handle);
            return RpcVerdict::Reply;
        };
    };
    table.Register(RPC_CREATE_APPLICATION, RpcAccess::LoggedIn, record(0x77));
    table.Register(RPC_START_APPLICATION_SYNC, RpcAccess::LoggedIn, record(0));

    _ISCSI_APPLICATION app{};
    app.ID = 0xFFFFFFFFu;
    app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    strcpy(app.Params.MirrorDrive.WorkPath, "/var/tmp");
    MHANDLE handle = 0;
    ASSERT_EQ(I(client.CreateApplication(&handle, "0123456789", &app)), 0);
    // Ten digits and a terminator are 11 bytes after the two-byte length. The record therefore
    // starts at byte 13, with no padding to align it.
    ASSERT_EQ(seen.size(), 2u + 11u + sizeof app);
    EXPECT_EQ(memcmp(seen.data() + 13, &app, sizeof app), 0);
    EXPECT_EQ(handle, 0x77u);

    LARGE_INTEGER offset{};
    offset.QuadPart = 4096;
    ASSERT_EQ(I(client.StartApplicationSync(0x11, 0x22, 1, &offset, nullptr)), 0);
    // Target and application handle take 8 bytes each, the next number 4, and the range 16: 36 in
    // all, with the range from byte 20.
    ASSERT_EQ(seen.size(), 36u);
    EXPECT_EQ(seen[0], 0x11);
    EXPECT_EQ(seen[8], 0x22);
    EXPECT_EQ(seen[16], 1);
    // The offset given was 4096, so it would show up as a byte other than zero if it were sent
    // without a length.
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 20, seen.end()), std::vector<uint8_t>(16, 0))
        << "without a length the range goes as zeros";
}

TEST_F(RpcSnapshotsTest, ShortRequestsEndTheConnection)
{
    const MHANDLE target = AddVhdTarget();
    struct Case {
        uint32_t command;
        size_t bytes;  // parameter bytes sent, short of the layout
    };
    // The create request breaks off inside the name's length field, the record and the list
    // request lack their last byte, and the statistics request has the target but no snapshot
    // handle.
    for (const Case& c : {Case{RPC_CREATE_SNAPSHOT, 17}, Case{RPC_SET_SNAPSHOT_INFO, 16 + 1063},
                          Case{RPC_GET_SNAPSHOTS, 19}, Case{RPC_GET_SNAPSHOT_STAT, 8}}) {
        // A new connection for each case, since the server ends the one that sent the short
        // request.
        RawConnection raw(port);
        ASSERT_TRUE(raw.Login("root", password));
        RpcWriter params;
        params.U64(target);
        // The target handle already makes 8 of the bytes, so 17 means nine zeros more, and 8 means
        // none.
        params.Zeros(c.bytes - 8);
        ASSERT_TRUE(raw.Send(c.command, params));
        EXPECT_TRUE(raw.ClosedByPeer()) << c.command;
    }
    // Before a login the commands are not served at all.
    RawConnection anonymous(port);
    RpcWriter params;
    params.U64(target);
    ASSERT_TRUE(anonymous.Send(RPC_GET_SNAPSHOT_ENABLED, params));
    EXPECT_TRUE(anonymous.ClosedByPeer());
    // The cut create request left no snapshot behind, and the fixture's own client is still served
    // after the other connections were closed.
    EXPECT_EQ(Children(target, 0).size(), 0u);
}

}  // namespace
