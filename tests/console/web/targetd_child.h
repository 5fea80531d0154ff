// targetd as a child of a console test: its own folder with its libraries
// beside it, its store seeded with one file-backed target, iSCSI and
// management on free loopback ports.
#pragma once

#include "browser_driver.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace web_test {

constexpr long long kMiB = 1024 * 1024;
constexpr const char* kSeededName = "iqn.2026-01.test.console:disk0";
constexpr const char* kAddedName = "iqn.2026-01.test.console:disk1";

// Neither program may take its login from the caller's environment.
inline const std::vector<std::pair<std::string, std::string>> kDefaultLogin = {{"QUARVELL_REMOTE_USER", ""},
                                                                         {"QUARVELL_REMOTE_PASSWORD", ""}};

// targetd in a folder of its own with its libraries beside it (it loads them
// from there), its store written by targetd_seed before it starts.
class TargetdChild {
public:
    TargetdChild()
    {
        for (const auto& entry : std::filesystem::directory_iterator(kBin)) {
            std::string name = entry.path().filename().string();
            if (name == "targetd" || (name.rfind("lib", 0) == 0 && entry.path().extension() == ".so"))
                std::filesystem::copy_file(entry.path(), dir_.file(name));
        }
        web_test::WriteFile(SeededImage(), "");
        std::filesystem::resize_file(SeededImage(), 64 * kMiB);
        // A new store on other ports when another process took one of them
        // before targetd bound it.
        for (int attempt = 0; attempt < test_support::kPortAttempts && !ready_; ++attempt) {
            Stop();
            std::filesystem::remove(dir_.file("Users.db"));
            iscsiPort_ = FreeLoopbackPort();
            managementPort_ = FreeLoopbackPort();
            seed_ = RunTool({kBin + "targetd_seed", dir_.path(), std::to_string(iscsiPort_),
                             std::to_string(managementPort_),
                             std::string("file,") + kSeededName + "," + std::to_string(64 * kMiB) + "," + SeededImage()},
                            dir_.path(), kDefaultLogin);
            if (seed_.status != 0)
                return;
            if (Launch(kDefaultLogin) == test_support::ListenOutcome::TimedOut)
                return;
        }
    }
    // Stops it and starts it again on its store and ports with these
    // variables set (a login given by the environment, say); true once it
    // listens.
    bool Restart(const std::vector<std::pair<std::string, std::string>>& env)
    {
        Stop();
        Launch(env);
        return ready_;
    }
    ~TargetdChild() { Stop(); }
    void Stop()
    {
        web_test::Stop(process_.pid);
        process_.pid = -1;
    }
    TargetdChild(const TargetdChild&) = delete;
    TargetdChild& operator=(const TargetdChild&) = delete;

    bool Ready() const { return ready_; }
    // The process, for a test that stops and continues it.
    pid_t Pid() const { return process_.pid; }
    std::string Diagnostics() const
    {
        return seed_.output + ReadFile(dir_.file("targetd.out")) + ReadFile(dir_.file("Quarvell.log"));
    }
    int ManagementPort() const { return managementPort_; }
    int IscsiPort() const { return iscsiPort_; }
    std::string File(const std::string& name) const { return dir_.file(name); }
    std::string SeededImage() const { return dir_.file("disk0.img"); }

    // The target names that SendTargets announces to an initiator.
    std::vector<std::string> Announced() const
    {
        CommandResult listed =
            RunTool({"/usr/bin/iscsi-ls", "iscsi://127.0.0.1:" + std::to_string(iscsiPort_) + "/"}, dir_.path());
        std::vector<std::string> names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Target:", 0) == 0)
                names.push_back(line.substr(7, line.find(' ') - 7));
        return names;
    }
    bool Announces(const std::string& name) const
    {
        std::vector<std::string> names = Announced();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // The byte size an initiator logged in to the target's LUN 0 reads,
    // or -1 when it cannot log in.
    long long Capacity(const std::string& name) const
    {
        CommandResult read = RunTool({"/usr/bin/iscsi-readcapacity16",
                                      "iscsi://127.0.0.1:" + std::to_string(iscsiPort_) + "/" + name + "/0"},
                                     dir_.path());
        size_t at = read.output.find("Total size:");
        if (read.status != 0 || at == std::string::npos)
            return -1;
        return std::atoll(read.output.c_str() + at + 11);
    }

private:
    test_support::ListenOutcome Launch(std::vector<std::pair<std::string, std::string>> env)
    {
        env.push_back({"XDG_CONFIG_HOME", dir_.file("config")});
        env.push_back({"HOME", dir_.path()});
        process_ = web_test::Spawn({dir_.file("targetd")}, web_test::Environment(env), dir_.file("targetd.out"), -1,
                                   -1, dir_.path());
        const auto outcome = test_support::WaitUntilListening(
            &process_.pid, {static_cast<uint16_t>(iscsiPort_), static_cast<uint16_t>(managementPort_)}, 30000);
        ready_ = outcome == test_support::ListenOutcome::Listening;
        return outcome;
    }

    test_support::TempDir dir_{"console-targetd"};
    int iscsiPort_ = 0;
    int managementPort_ = 0;
    CommandResult seed_;
    web_test::Spawned process_;
    bool ready_ = false;
};

}  // namespace web_test
