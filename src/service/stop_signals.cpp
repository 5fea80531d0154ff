#include "service/stop_signals.h"

#include "eventlog/eventlog.h"
#include "server/portal_server.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void Say(const char* line)
{
    SysLog("", kLogInfo, "%s", line);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// No new sessions, then every target stops serving: its writes flushed and
// its files closed (their locks go with them). The stored records keep
// their state, so the next start serves the same targets.
void StopServing()
{
    g_IscsiTargetServer.StopServer(0);
    std::vector<CISCSITargetEx*> supers;
    {
        LinkSyncGuard hold(&g_IscsiTargetServer);
        for (CISCSITargetEx* t = g_IscsiTargetServer.FindFirstTargetEx(); t != nullptr;
             t = g_IscsiTargetServer.FindNextTargetEx(t))
            supers.push_back(t);
    }
    for (CISCSITargetEx* t : supers) t->DisableTargetEx(0);
    std::vector<CISCSITarget*> targets;
    {
        LinkSyncGuard hold(&g_IscsiTargetServer);
        for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t != nullptr; t = g_IscsiTargetServer.FindNextTarget(t))
            targets.push_back(t);
    }
    for (CISCSITarget* t : targets) t->DisableTarget(0);
}

void WaitAndStop()
{
    const sigset_t set = StopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    char line[160];
    std::snprintf(line, sizeof line, "targetd stops: %s received; its targets stop being served and their files are "
                  "closed.", signal == SIGINT ? "SIGINT" : "SIGTERM");
    Say(line);
    StopServing();
    Say("targetd stopped: every target's files are closed.");
    // Management and replication threads still run: the process ends
    // without running static destructors under them.
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace

void BlockStopSignals()
{
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals()
{
    std::thread(WaitAndStop).detach();
}
