// targetd and webconsole laid out and started as scripts/run does it:
// programs, libraries, pages, store and console settings in run/,
// management allowed into run/ only, relative image paths taken there.
#pragma once

#include "targetd_child.h"

#include <filesystem>

namespace web_test {

// targetd and webconsole started from run/ as scripts/run starts them, on
// free loopback ports, with the console's state in a folder of the test.
class ScriptsRunFolder {
public:
    ScriptsRunFolder()
    {
        std::filesystem::create_directories(run_);
        for (const auto& entry : std::filesystem::directory_iterator(kBin)) {
            const std::string name = entry.path().filename().string();
            if (name == "targetd" || name == "webconsole" || entry.path().extension() == ".so")
                std::filesystem::copy_file(entry.path(), run_ + "/" + name);
        }
        std::filesystem::copy(std::string(TEST_SOURCE_DIR) + "/html", run_ + "/html",
                              std::filesystem::copy_options::recursive);
        auto env = kDefaultLogin;
        env.push_back({"QUARVELL_ALLOWED_PATHS", run_});
        env.push_back({"XDG_CONFIG_HOME", dir_.file("config")});
        env.push_back({"HOME", dir_.path()});
        // New ports (and a new store) when another process took one of them
        // before the programs bound it.
        for (int attempt = 0; attempt < test_support::kPortAttempts && !ready_; ++attempt) {
            for (pid_t pid : pids_) Stop(pid);
            pids_.clear();
            std::filesystem::remove(run_ + "/Users.db");
            iscsiPort_ = FreeLoopbackPort();
            managementPort_ = FreeLoopbackPort();
            consolePort_ = FreeLoopbackPort();
            WriteFile(run_ + "/depotline.conf", "[Config]\nHttps = true\nPort = " + std::to_string(consolePort_) +
                                                    "\nBindAddr = 127.0.0.1\n");
            seed_ = RunTool({kBin + "targetd_seed", run_, std::to_string(iscsiPort_), std::to_string(managementPort_)},
                            dir_.path(), kDefaultLogin);
            if (seed_.status != 0)
                return;
            for (const char* program : {"targetd", "webconsole"})
                pids_.push_back(
                    Spawn({run_ + "/" + program}, Environment(env), run_ + "/" + program + ".out", -1, -1, run_).pid);
            const auto targetd = test_support::WaitUntilListening(
                &pids_[0], {static_cast<uint16_t>(iscsiPort_), static_cast<uint16_t>(managementPort_)}, 60000);
            const auto console =
                test_support::WaitUntilListening(&pids_[1], {static_cast<uint16_t>(consolePort_)}, 60000);
            ready_ = targetd == test_support::ListenOutcome::Listening &&
                     console == test_support::ListenOutcome::Listening;
            if (targetd == test_support::ListenOutcome::TimedOut || console == test_support::ListenOutcome::TimedOut)
                return;
        }
    }
    ~ScriptsRunFolder()
    {
        for (pid_t pid : pids_) Stop(pid);
    }
    ScriptsRunFolder(const ScriptsRunFolder&) = delete;
    ScriptsRunFolder& operator=(const ScriptsRunFolder&) = delete;

    bool Ready() const { return ready_; }
    std::string Diagnostics() const
    {
        return seed_.output + ReadFile(run_ + "/targetd.out") + ReadFile(run_ + "/webconsole.out") +
               ReadFile(run_ + "/Quarvell.log");
    }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(consolePort_) + path;
    }
    std::string Portal() const { return "iscsi://127.0.0.1:" + std::to_string(iscsiPort_) + "/"; }
    int ManagementPort() const { return managementPort_; }
    int IscsiPort() const { return iscsiPort_; }
    // Where the README's relative path is on disk: below the folder that
    // holds run/, where scripts/run was started.
    std::string Top(const std::string& relative) const { return dir_.file(relative); }
    const std::string& Folder() const { return dir_.path(); }

private:
    test_support::TempDir dir_{"first-steps"};
    const std::string run_ = dir_.file("run");
    int iscsiPort_ = 0;
    int managementPort_ = 0;
    int consolePort_ = 0;
    CommandResult seed_;
    std::vector<pid_t> pids_;
    bool ready_ = false;
};

}  // namespace web_test
