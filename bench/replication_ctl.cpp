// The bench scripts' management client: creates a replication application
// on a running targetd over RemoteCall and times a full synchronisation, so
// bench/replication_bench.sh can stay a shell script; takes the snapshot
// that gives bench/media_bench.sh its layered image.
//
//   replication_ctl create <mgmt-port> <password> <target> mirror|async|failover <partner-port> <partner-target> [work-path]
//       a failover node logs in to its partner as the CHAP user
//       $BENCH_PARTNER_USER with $BENCH_PARTNER_SECRET and is waited for
//       until it serves (bounded to 60 s); $BENCH_FAILOVER_PATHS (1 to 4)
//       portal pairs (four partner sessions each)
//   replication_ctl partner-user <mgmt-port> <password> <target>
//       adds that CHAP user and links it read-write to the target, so a
//       failover partner logging in with it gets the partner commands
//   replication_ctl sync <mgmt-port> <password> <target>
//       prints the seconds the full synchronisation of the target's first
//       application took (polled every 20 ms, bounded to 600 s)
//   replication_ctl snapshot <mgmt-port> <password> <target> <name>
//       takes a snapshot of the target's image and makes it current, so
//       reads and writes go through a layer over the image
//   replication_ctl settle <mgmt-port> <password> <target>
//       waits until the target's first application holds nothing for its
//       partner (working, nothing pending; polled every 20 ms, bounded to
//       600 s) and prints the seconds it waited
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "console/remote_call_client.h"
#include "replication/mirror_partner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Fail(const char* what, long code)
{
    fprintf(stderr, "replication_ctl: %s failed: %ld\n", what, code);
    return 1;
}

MHANDLE TargetByName(CRemoteCallClient& client, const char* name)
{
    MHANDLE handle = 0;
    for (int i = 0; i < 64; ++i) {
        if (client.FindNextTarget(handle, &handle) != 0 || handle == 0) return 0;
        _ISCSI_TARGET record{};
        if (client.GetTargetConfig(handle, &record) == 0 && strcmp(record.TargetName, name) == 0) return handle;
    }
    return 0;
}

const char* PartnerUser() { return getenv("BENCH_PARTNER_USER") != nullptr ? getenv("BENCH_PARTNER_USER") : ""; }
const char* PartnerSecret() { return getenv("BENCH_PARTNER_SECRET") != nullptr ? getenv("BENCH_PARTNER_SECRET") : ""; }

int AddPartnerUser(CRemoteCallClient& client, char** argv)
{
    const MHANDLE target = TargetByName(client, argv[4]);
    if (target == 0) return Fail("find target", -1);
    DWORD user = 0;
    long rc = static_cast<int>(client.AddEditUser(kStoreNewRowId, PartnerUser(), PartnerSecret(), 0, "", 0, &user));
    if (rc != 0) return Fail("add user", rc);
    rc = static_cast<int>(client.LinkTargetChapByID(target, user, kChapLinkUser, ISCSI_ACCESS_READ_WRITE));
    return rc == 0 ? 0 : Fail("link user", rc);
}

// One node of a failover pair. A node works only once its partner's node
// exists too: "settle" waits for both.
int CreateFailover(CRemoteCallClient& client, char** argv, int argc)
{
    _ISCSI_APPLICATION app{};
    app.ID = 0xFFFFFFFFu;
    app.Type = ISCSI_APPLICATION_TYPE_CLUSTER;
    FAIL_OVER& pair = app.Params.FailOver;
    snprintf(pair.iSCSI.TargetName, sizeof pair.iSCSI.TargetName, "%s", argv[7]);
    pair.iSCSI.IsChap = 1;
    snprintf(pair.iSCSI.UserName, sizeof pair.iSCSI.UserName, "%s", PartnerUser());
    snprintf(pair.iSCSI.Password, sizeof pair.iSCSI.Password, "%s", PartnerSecret());
    // $BENCH_FAILOVER_PATHS (1 to 4, default 1) portal pairs, all to the
    // same portal: the device spreads its partner traffic over their sessions.
    const int paths = getenv("BENCH_FAILOVER_PATHS") != nullptr ? atoi(getenv("BENCH_FAILOVER_PATHS")) : 1;
    for (int i = 0; i < 4 && i < (paths < 1 ? 1 : paths); ++i) {
        pair.iSCSI.PortalPairs[i].Host = htonl(INADDR_LOOPBACK);
        pair.iSCSI.PortalPairs[i].Port = static_cast<ULONG>(atoi(argv[6]));
    }
    if (argc > 8) snprintf(pair.WorkPath, sizeof pair.WorkPath, "%s", argv[8]);
    MHANDLE handle = 0;
    const long rc = static_cast<int>(client.CreateApplication(&handle, argv[4], &app));
    return rc == 0 ? 0 : Fail("create application", rc);
}

int Create(CRemoteCallClient& client, char** argv, int argc)
{
    if (strcmp(argv[5], "failover") == 0) return CreateFailover(client, argv, argc);
    _ISCSI_APPLICATION app{};
    app.ID = 0xFFFFFFFFu;
    app.Type = strcmp(argv[5], "async") == 0 ? ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION : ISCSI_APPLICATION_TYPE_MIRROR;
    MIRROR_DRIVE& mirror = app.Params.MirrorDrive;
    mirror.m_bISCSI = 1;
    mirror.iSCSI.Host = htonl(INADDR_LOOPBACK);
    mirror.iSCSI.Port = static_cast<ULONG>(atoi(argv[6]));
    snprintf(mirror.iSCSI.TargetName, sizeof mirror.iSCSI.TargetName, "%s", argv[7]);
    if (argc > 8) snprintf(mirror.WorkPath, sizeof mirror.WorkPath, "%s", argv[8]);
    MHANDLE handle = 0;
    const long rc = static_cast<int>(client.CreateApplication(&handle, argv[4], &app));
    return rc == 0 ? 0 : Fail("create application", rc);
}

int Sync(CRemoteCallClient& client, char** argv)
{
    const MHANDLE target = TargetByName(client, argv[4]);
    MHANDLE app = 0;
    if (target == 0 || client.FindNextApplication(target, 0, &app) != 0 || app == 0) return Fail("find application", -1);
    const auto start = std::chrono::steady_clock::now();
    long rc = static_cast<int>(client.StartApplicationSync(target, app, 1, nullptr, nullptr));
    if (rc != 0) return Fail("start sync", rc);
    DWORD status = 1, param = 0;
    for (int i = 0; i < 30000 && (status == 1 || status == 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (client.GetApplicationSyncStatus(target, app, &status, &param) != 0) return Fail("sync status", -1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 3) return Fail("full synchronisation", static_cast<int>(param));
    printf("%.3f\n", seconds);
    return 0;
}

int Settle(CRemoteCallClient& client, char** argv)
{
    const MHANDLE target = TargetByName(client, argv[4]);
    MHANDLE app = 0;
    if (target == 0 || client.FindNextApplication(target, 0, &app) != 0 || app == 0) return Fail("find application", -1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30000; ++i) {
        _ISCSI_APPLICATION record{};
        if (client.GetApplicationConfig(target, app, &record) != 0) return Fail("application state", -1);
        if (record.Status == MIRROR_STATE_WORKING && record.PendingKiB == 0) {
            printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail("settling", -1);
}

int Snapshot(CRemoteCallClient& client, char** argv)
{
    const MHANDLE target = TargetByName(client, argv[4]);
    if (target == 0) return Fail("find target", -1);
    const long rc = static_cast<int>(client.CreateSnapshot(target, 0, argv[5], nullptr, TRUE));
    return rc == 0 ? 0 : Fail("create snapshot", rc);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool create = argc >= 8 && strcmp(argv[1], "create") == 0;
    const bool sync = argc == 5 && strcmp(argv[1], "sync") == 0;
    const bool user = argc == 5 && strcmp(argv[1], "partner-user") == 0;
    const bool snapshot = argc == 6 && strcmp(argv[1], "snapshot") == 0;
    const bool settle = argc == 5 && strcmp(argv[1], "settle") == 0;
    if (!create && !sync && !user && !snapshot && !settle) {
        fprintf(stderr, "usage: replication_ctl create <mgmt-port> <password> <target> mirror|async|failover "
                        "<partner-port> <partner-target> [work-path]\n       replication_ctl sync <mgmt-port> "
                        "<password> <target>\n       replication_ctl partner-user <mgmt-port> <password> <target>\n"
                        "       replication_ctl snapshot <mgmt-port> <password> <target> <name>\n"
                        "       replication_ctl settle <mgmt-port> <password> <target>\n");
        return 2;
    }
    CRemoteCallClient client;
    const long rc = static_cast<int>(client.ConnectTo("127.0.0.1", static_cast<USHORT>(atoi(argv[2])), "root", argv[3], 0));
    if (rc != 0) return Fail("connect", rc);
    if (snapshot) return Snapshot(client, argv);
    if (settle) return Settle(client, argv);
    return create ? Create(client, argv, argc) : user ? AddPartnerUser(client, argv) : Sync(client, argv);
}
