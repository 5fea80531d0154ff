/*
 * Brings the console up in a fixed order, then serves until a listener ends. The key setting and
 * the log name are settled before the native layer starts, and the command line can end the run
 * before a context exists. The context then takes login settings and configuration, and the router
 * and listeners work from it.
 */
#include "console/web/web_console_main.h"

#include "configdb/pagecipher.h"
#include "console/native/native_api.h"
#include "console/web/command_line.h"
#include "console/web/config_file.h"
#include "console/web/console_config.h"
#include "console/web/console_context.h"
#include "console/web/console_folders.h"
#include "console/web/front_log.h"
#include "console/web/listeners.h"
#include "console/web/router.h"
#include "console/web/self_signed_cert.h"
#include "eventlog/eventlog.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::vector<std::string> Arguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    // Starts at 1 to leave out the program name: argc 3 gives two arguments, argc 0 none.
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

// Returns only when no listener opens, with 1. Once serving ends, _Exit leaves without running
// destructors, so the caller's context and router are never torn down.
int Serve(ConsoleContext& context, const Router& router)
{
    const ConfigSection& section = context.config.Config;
    TlsFiles tls{section.ServerCertFile, section.ServerKeyFile};
    Listeners listeners(router, section.Https ? &tls : nullptr);
    if (listeners.Open(section.BindAddr, section.Port) == 0) {
        FrontLog("ListenerAndServe: no listeners started");
        return 1;
    }
    FrontPrint(std::string("WEB ") + (section.Https ? "https" : "http") + " server started on port " +
               std::to_string(section.Port) + "\n");
    std::string error = listeners.ServeUntilFirstEnds();
    FrontLog("ListenerAndServe:" + error);
    // The process ends here; the other listeners need no orderly stop.
    std::_Exit(1);
}

}  // namespace

int RunWebConsole(int argc, char** argv)
{
    // By default, writing to a connection the peer has closed would raise SIGPIPE and end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // A mistyped key would keep the settings database under the built-in key unsaid.
    if (const std::string problem = PageCipherKeySettingProblem(); !problem.empty()) {
        std::fprintf(stderr, "webconsole stops: %s.\n", problem.c_str());
        return 1;
    }
    // The console's default log is its own: under the name targetd's log has,
    // two processes in one folder would write over each other's lines.
    SetSysLogDefaultName(kConsoleLogName);
    StorageServersInit();

    CommandLine line = ParseCommandLine(Arguments(argc, argv), argc > 0 ? argv[0] : "webconsole");
    // A negative exitStatus means start-up goes on; 0 or more is the status to end with.
    if (line.exitStatus >= 0)
        return line.exitStatus;

    auto context = std::make_unique<ConsoleContext>();
    // Defaults go in first because a failed load is only logged and start-up continues.
    context->login.SetDefaults();
    std::string error = context->login.loadSelfRemoteControl();
    if (!error.empty())
        FrontLog("load self remote control failed, using defaults: " + error);

    std::string executableFolder = ExecutableFolder(error);
    if (executableFolder.empty()) {
        FrontLog(error);
        return 1;
    }
    conf(*context, executableFolder);
    pid_save(executableFolder);

    Router router(*context);
    const ConfigSection& section = context->config.Config;
    if (!EnsureCertificate(section.ServerCertFile, section.ServerKeyFile))
        return 1;
    int status = Serve(*context, router);
    return status;
}
