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
        iscsiPort_ = FreeLoopbackPort();
        managementPort_ = FreeLoopbackPort();
        consolePort_ = FreeLoopbackPort();
        WriteFile(run_ + "/depotline.conf", "[Config]\nHttps = true\nPort = " +
                                                          std::to_string(consolePort_) + "\nBindAddr = 127.0.0.1\n");
        seed_ = RunTool({kBin + "targetd_seed", run_, std::to_string(iscsiPort_), std::to_string(managementPort_)},
                        dir_.path(), kDefaultLogin);
        auto env = kDefaultLogin;
        env.push_back({"QUARVELL_ALLOWED_PATHS", run_});
        env.push_back({"XDG_CONFIG_HOME", dir_.file("config")});
        env.push_back({"HOME", dir_.path()});
        for (const char* program : {"targetd", "webconsole"})
            pids_.push_back(Spawn({run_ + "/" + program}, Environment(env),
                                            run_ + "/" + program + ".out", -1, -1, run_)
                                .pid);
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && !Ready())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ScriptsRunFolder()
    {
        for (pid_t pid : pids_) Stop(pid);
    }
    ScriptsRunFolder(const ScriptsRunFolder&) = delete;
    ScriptsRunFolder& operator=(const ScriptsRunFolder&) = delete;

    bool Ready() const
    {
        return seed_.status == 0 && Accepts(iscsiPort_) && Accepts(managementPort_) &&
               Accepts(consolePort_);
    }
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
};

}  // namespace web_test
