/*
 * Settles the configuration at start-up and records the process id. conf reads the file first,
 * then fills in Home, the port and the TLS file paths, and prints the outcome last, so the lines
 * show the values in use rather than those written in the file. pid_save needs only the
 * executable's folder and does not depend on conf.
 */
#include "console/web/console_config.h"

#include "console/web/console_folders.h"
#include "console/web/front_log.h"
#include "console/web/path_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void PrintSettled(const std::string& path, const ConfigSection& section)
{
    FrontPrint("load config " + path + "\n");
    FrontPrint(std::string("https: ") + (section.Https ? "true" : "false") + "\n");
    FrontPrint("home: " + section.Home + "\n");
    FrontPrint("port: " + std::to_string(section.Port) + "\n");
    FrontPrint("server cert file: " + section.ServerCertFile + "\n");
    FrontPrint("server key file: " + section.ServerKeyFile + "\n");
}

}  // namespace

void conf(ConsoleContext& context, const std::string& executableFolder)
{
    context.activeConfigPath = JoinPath(executableFolder, kConfigFileName);
    ConfigSection& section = context.config.Config;
    // Relative paths from the file are resolved against this folder, not against the working
    // directory.
    std::string base = executableFolder;
    std::string error;
    if (ReadConfigFile(context.activeConfigPath, context.config, error)) {
        base = DirName(context.activeConfigPath);
    } else {
        section.Https = false;
        section.Port = default_ports;
    }
    // The live token is computed from the login; a Token in the file is ignored.
    section.Token.clear();

    // Tested before resolving, since only a Home left unset is searched for; a given one is taken
    // relative to base.
    if (section.Home.empty()) {
        section.Home = FindWebHome(executableFolder);
    } else {
        // A Home of blanks only names the base folder, never the root folder.
        section.Home = ResolveAgainst(base, section.Home);
        if (section.Home.empty())
            section.Home = base;
        if (section.Home.back() != '/')
            section.Home += "/";
    }
    // A missing Port and "Port = 0" look the same here and give 3262 with Https or 80 without.
    // After a failed read Port is already 3262, so 80 is not chosen.
    if (section.Port == 0)
        section.Port = section.Https ? default_ports : default_port;

    std::string state = StateFolder(executableFolder);
    // Only the default names lie in the state folder; a path given in the file is resolved against
    // base.
    section.ServerKeyFile = section.ServerKeyFile.empty() ? JoinPath(state, "server.key")
                                                          : ResolveAgainst(base, section.ServerKeyFile);
    section.ServerCertFile = section.ServerCertFile.empty() ? JoinPath(state, "certchain.pem")
                                                            : ResolveAgainst(base, section.ServerCertFile);
    PrintSettled(context.activeConfigPath, section);
}

void pid_save(const std::string& executableFolder)
{
    std::string path = JoinPath(StateFolder(executableFolder), kPidFileName);
    // MakeFolders gives back an error text, empty on success; the folder must exist because
    // O_CREAT makes only the file.
    std::string error = MakeFolders(DirName(path), 0755);
    if (!error.empty()) {
        FrontPrint("failed to create pid directory:" + error + "\n");
        return;
    }
    // Without O_TRUNC a shorter id would keep old digits: 678 written over 12345 would read 67845.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        FrontPrint("failed to open:open " + path + ": " + std::strerror(errno) + "\n");
        return;
    }
    // Only the digits are written, with no line end.
    std::string pid = std::to_string(::getpid());
    ssize_t written = ::write(fd, pid.data(), pid.size());
    (void)written;
    ::close(fd);
}
