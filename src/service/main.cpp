// The entry of targetd: a diagnostic when the only argument names one,
// else the service, brought up in a fixed order and then managed over
// RemoteCall on this thread for the life of the process.
#include "configdb/pagecipher.h"
#include "configdb/store.h"
#include "configdb/store_check.h"
#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "platform/locked_open.h"
#include "scsi/unit_seams.h"
#include "server/portal_server.h"
#include "service/management.h"
#include "service/management_snapshots.h"
#include "service/path_confinement.h"
#include "service/rpc_management_commands.h"
#include "service/rpc_server.h"
#include "service/service_diagnostics.h"
#include "service/stop_signals.h"
#include "replication/replication_application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kRunPathLength = 300;
char g_runPath[kRunPathLength];

// The management server over the process's command table, checking logins
// against the live block that setserverconfig changes. Returns only when
// it cannot start.
int RunControlServer(_ISCSI_SERVER_CONFIG* config)
{
    static CRpcServer* server = new CRpcServer(DefaultRpcCommandTable());  // never stops
    server->SetRemoteControlSource(ReadLiveRemoteControl);
    int result = server->Start(config);
    if (result != 0) return result;
    server->Run();
    return -1;
}

// Said in the log and on standard error; the file stays as it is.
int StopForStore(const std::string& problem)
{
    SysLog("", kLogError, "targetd stops: %s.", problem.c_str());
    std::fprintf(stderr, "targetd stops: %s.\n", problem.c_str());
    return EXIT_FAILURE;
}

// One line naming the port that could not be taken, in the log and on
// standard error. Target and application threads run already: the process
// ends without running static destructors under them.
[[noreturn]] void StopForPort(const char* which, unsigned port, int error)
{
    // Socket calls answer negated system errors, the management server plain ones.
    const int code = error < 0 ? -error : error;
    const std::string reason = code > 0 && code < 4096 ? std::strerror(code) : "the port could not be opened";
    SysLog("", kLogError, "targetd stops: it cannot listen on its %s port %u: %s.", which, port, reason.c_str());
    std::fprintf(stderr, "targetd stops: it cannot listen on its %s port %u: %s.\n", which, port, reason.c_str());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

extern "C" const char* GetRunPath()
{
    return g_runPath;
}

int main(int argc, char** argv)
{
    if (argc == 2 && RunDiagnostic(argv[1])) std::exit(0);

    // SIGTERM and SIGINT are waited for by one thread of their own, which
    // stops the service cleanly; every thread started from here blocks them.
    BlockStopSignals();
    std::strncpy(g_runPath, argv[0] ? argv[0] : "", kRunPathLength - 1);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Writes to a connection the peer has closed fail instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    // A mistyped store key would leave the store under the built-in key unsaid.
    const std::string keyProblem = PageCipherKeySettingProblem();
    if (!keyProblem.empty()) return StopForStore(keyProblem);
    initialize_users();
    // A store that cannot be used whole stops the service before anything
    // reads an empty configuration from it or writes over it.
    const std::string storeProblem = StoreOpenAtStart();
    if (!storeProblem.empty()) return StopForStore(storeProblem);
    // Image parents named inside files are confined like client paths,
    // from the first target opened.
    InstallManagementPathGuard();
    SetHeldFileLog([](const char* path) {
        SysLog("", kLogError, "The file %s is held by another process (another server serves or writes it); it is "
               "not opened here: a file serves one server.", path);
    });
    // A recorder publishes its ejected discs as targets of this server.
    ScsiUnitHooks hooks = GetScsiUnitHooks();
    hooks.AddTarget = addtarget;
    // A snapshot a partner deletes takes its snapshot links along, as one
    // deleted through management does.
    hooks.DeleteSnapshot = DeleteUnitSnapshot;
    SetScsiUnitHooks(&hooks);
    // Replication hooks and the partner check, before any target enables.
    InstallApplicationHooks();
    g_IscsiTargetServer.LoadAll();
    // A stop asked while the targets loaded waits until they are listed.
    WatchStopSignals();
    WarnTargetsOverServerOwnFiles();
    ApplyLoginFromEnvironment();
    // Mail settings and the notification sender, before management can
    // change them.
    MailNotifyInit();
    NameThisServerInMail();
    RegisterManagementCommands(DefaultRpcCommandTable());

    _ISCSI_SERVER_CONFIG* config = g_IscsiTargetServer.GetServerConfigPtr();
    // A server that cannot take its ports serves nobody: it stops, so that
    // whatever started it sees the failure.
    if (config->AutoStart && !g_IscsiTargetServer.IsListening())
        StopForPort("iSCSI", config->Port, static_cast<int>(g_IscsiTargetServer.GetLastError()));
    const int error = RunControlServer(config);
    StopForPort("management", config->RemoteControl.Port, error);
}
