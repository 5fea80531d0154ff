// targetd as a child process of a test: a folder of its own under the
// build tree with the program and its libraries copied in, a store seeded
// through the store's own functions, bounded waits for its ports, bounded
// runs of the initiator tools, and a kill by process id.
#pragma once

#include "common/records.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb_test_util.h"
#include "rpc_test_server.h"
#include "support/free_port.h"
#include "support/port_owner.h"
#include "support/run_bounded.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace targetd_test {

// Bound of every wait for the child.
constexpr int kStartBoundMs = 60000;

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Polls the condition every 50 ms for at most ms.
template <class Condition>
bool WaitFor(Condition condition, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

inline bool CanConnect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// An enabled disk target of that medium on the file as it is.
inline _ISCSI_TARGET ImageTargetRecord(const std::string& name, ULONG media, const std::string& file, long long bytes)
{
    _ISCSI_TARGET record{};
    snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
    record.bEnable = 1;
    record.iScsiTargetMediaType = media;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record.bMultipleInitiator = 1;
    record.DeviceSize = bytes;
    record.InheritTargetPortal = 1;
    snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
    return record;
}

// An enabled disk target on a new file of that size (created 0600).
inline _ISCSI_TARGET FileTargetRecord(const std::string& name, const std::string& file, long long bytes,
                                      ULONG authMode = 0)
{
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    EXPECT_GE(fd, 0) << file;
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    _ISCSI_TARGET record = ImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, file, bytes);
    record.ulAuthMode = authMode;
    return record;
}

// An enabled disk target on a new image of that medium (VHD, VHDX), made
// by the server when the target is added.
inline _ISCSI_TARGET NewImageTargetRecord(const std::string& name, ULONG media, const std::string& file,
                                          long long bytes)
{
    _ISCSI_TARGET record = ImageTargetRecord(name, media, file, bytes);
    record.Params.ImageFile.CreateNew = 1;
    return record;
}

// An enabled MULTIPLE_LUN super target over the named volumes (LUN i is
// volume i), new (ID 0xFFFFFFFF), inheriting the server's portals and access.
inline _ISCSI_TARGET_EX MultiLunRecord(const std::string& name, const std::vector<std::string>& volumes)
{
    _ISCSI_TARGET_EX record{};
    record.ID = 0xFFFFFFFFu;
    snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
    record.Enabled = 1;
    record.ConfigurationType = TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN;
    record.DeviceCount = record.LunCount = static_cast<ULONG>(volumes.size());
    record.bMultipleInitiator = 1;
    record.InheritAuthorization = 1;
    record.InheritTargetPortal = 1;
    for (size_t i = 0; i < volumes.size() && i < ISCSI_TARGET_EX_MAX_DEVICES; ++i)
        snprintf(record.Params.MultiLun.VolumeNames[i], RECORD_NAME_LENGTH, "%s", volumes[i].c_str());
    return record;
}

// In a child before exec: the folder becomes a read-only mount seen by
// this process only (root passes permission bits, so a mount is the only
// read-only folder it meets), and the child works in it.
inline bool MountFolderReadOnly(const std::string& folder)
{
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return false;
    return ::chdir(folder.c_str()) == 0;
}

class TargetdProcess {
public:
    TargetdProcess()
    {
        const std::string built = TARGETD_PATH;
        const std::string folder = built.substr(0, built.rfind('/'));
        for (const char* name :
             {"targetd", "libconfigdb.so", "libeventlog.so", "libmailnotify.so", "libvhdimage.so",
              "libtakeover.so"})
            EXPECT_EQ(RunBounded("cp '" + folder + "/" + name + "' '" + dir.path() + "/'", 30).status, 0) << name;
    }
    ~TargetdProcess() { Kill(); }
    TargetdProcess(const TargetdProcess&) = delete;
    TargetdProcess& operator=(const TargetdProcess&) = delete;

    // Writes the default server's configuration into the folder's store:
    // iSCSI and management on loopback with the given ports. Until the
    // program has listened on them once, WaitListening may move them to
    // others when another process takes one first.
    void Seed(uint16_t iscsi, uint16_t management)
    {
        portsMovable_ = true;
        iscsiPort = iscsi;
        managementPort = management;
        initialize_users();
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        _ISCSI_SERVER_CONFIG config{};
        ASSERT_EQ(LoadServerConfig(0, &config), 0);
        config.IPFamily = STORED_AF_INET;
        std::memset(config.AddressV6, 0, sizeof config.AddressV6);
        config.AddressV4 = htonl(INADDR_LOOPBACK);
        config.Port = iscsi;
        config.AutoStart = 1;
        std::memset(config.Portal, 0, sizeof config.Portal);
        std::memset(config.Portal6, 0, sizeof config.Portal6);
        config.Portal[0].ulNatAddress = htonl(INADDR_LOOPBACK);
        config.Portal[0].ulNatPort = iscsi;
        config.RemoteControl.IPFamily = STORED_AF_INET;
        std::memset(config.RemoteControl.AddressV6, 0, sizeof config.RemoteControl.AddressV6);
        config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
        config.RemoteControl.Port = management;
        password = config.RemoteControl.Password;
        ASSERT_EQ(SaveServerConfig(0, &config), 0);
        StoreClose();
        SetStoreFolder(nullptr);
    }

    // Starts the program with the arguments; stdout and stderr go to files.
    void Start(const std::vector<std::string>& arguments = {})
    {
        Kill();
        arguments_ = arguments;
        std::vector<std::string> argv = {"./targetd"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            int out = ::open("targetd.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (readOnlyFolder && !MountFolderReadOnly(dir.path())) ::_exit(125);
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv("./targetd", raw.data());
            ::_exit(127);
        }
    }

    // The program itself listens on the iSCSI (and management) port. When
    // another process took a port that nobody has been told of yet, the
    // store gets new ports and the program starts again on them.
    bool WaitListening(bool management = true)
    {
        std::vector<uint16_t> ports = {iscsiPort};
        if (management) ports.push_back(managementPort);
        for (int attempt = 1;; ++attempt) {
            const test_support::ListenOutcome outcome = test_support::WaitUntilListening(&pid, ports, kStartBoundMs);
            if (outcome == test_support::ListenOutcome::Listening) {
                portsMovable_ = false;
                return true;
            }
            const bool taken = outcome == test_support::ListenOutcome::PortTaken ||
                               (outcome == test_support::ListenOutcome::Ended &&
                                ReadText(dir.file("targetd.out")).find("in use") != std::string::npos);
            std::fprintf(stderr, "targetd on ports %u and %u: %s\n", iscsiPort, managementPort,
                         test_support::Describe(outcome));
            if (!taken || !portsMovable_ || attempt >= test_support::kPortAttempts) return false;
            Kill();
            Seed(test_support::FreePort(), test_support::FreePort());
            ports = {iscsiPort};
            if (management) ports.push_back(managementPort);
            Start(arguments_);
        }
    }

    bool Running()
    {
        if (pid <= 0) return false;
        if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
        pid = -1;  // reaped: the number is no longer ours
        return false;
    }

    // The exit status once the child has ended within ms (-1 while it still
    // runs, -2 after a signal ended it).
    int WaitExit(int ms)
    {
        if (pid <= 0) return -1;
        int status = 0;
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    std::string Output() const { return ReadText(dir.file("targetd.out")); }

    void Kill()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string Log() const { return ReadText(dir.file("Quarvell.log")); }
    std::string Portal() const { return "iscsi://127.0.0.1:" + std::to_string(iscsiPort); }
    std::string Url(const std::string& target, const std::string& login = "") const
    {
        return "iscsi://" + login + "127.0.0.1:" + std::to_string(iscsiPort) + "/" + target + "/0";
    }

    configdb_test::TempDir dir;
    // The child sees its folder read-only (a private read-only mount).
    bool readOnlyFolder = false;
    uint16_t iscsiPort = 0;
    uint16_t managementPort = 0;
    std::string password;
    pid_t pid = -1;

private:
    std::vector<std::string> arguments_;
    bool portsMovable_ = false;
};

}  // namespace targetd_test
