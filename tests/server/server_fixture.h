// Support of the server tests: a store and log in a private folder under the
// build tree, the default server started on a free loopback port with
// file-backed targets, bounded runs of outside programs, and a minimal raw
// initiator for protocol cases the outside tools cannot produce.
#pragma once

#include "support/free_port.h"
#include "support/port_owner.h"
#include "support/raw_initiator.h"
#include "support/run_bounded.h"
#include "support/temp_dir.h"
#include "configdb/access.h"
#include "configdb/chaplinks.h"
#include "configdb/filters.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb/supertargets_table.h"
#include "configdb/users.h"
#include "eventlog/eventlog.h"
#include "iscsi/pdu.h"
#include "iscsi/textkeys.h"
#include "platform/inetaddr.h"
#include "server/portal_server.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

using TempDir = test_support::TempDir;

using test_support::FreePort;

inline int OpenDescriptorCount() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

// Polls a condition every 50 ms for at most `ms`.
template <class Pred>
bool WaitFor(Pred pred, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

constexpr const char* kTargetName = "iqn.2026-01.test.server:disk0";
constexpr long long kDiskBytes = 80ll * 1024 * 1024;
constexpr const char* kSuperName = "iqn.2026-01.test.server:super";

// The default server with its store in a temporary folder, listening on a
// free port of the configured loopback address.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetStoreFolder(dir_.path().c_str());
        SetSysLogFolder(dir_.path().c_str());
        initialize_users();
    }

    void TearDown() override {
        if (g_IscsiTargetServer.GetServerStarted()) g_IscsiTargetServer.StopServer(1);
        // Super targets go first: they hold their volumes.
        while (CISCSITargetEx* t = g_IscsiTargetServer.FindFirstTargetEx())
            if (g_IscsiTargetServer.DeleteTargetEx(t) != 0) break;
        while (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget()) {
            if (g_IscsiTargetServer.DeleteTarget(t) != 0) break;
        }
        while (CISCSIClient* c = g_IscsiTargetServer.FindFirstStaticClient())
            if (g_IscsiTargetServer.DeleteStaticClient(c) != 0) break;
        StoreClose();
    }

    // Configures the default server for 127.0.0.1 (or ::1) on a free port.
    void ConfigureServer(bool ipv6 = false) {
        _ISCSI_SERVER_CONFIG config;
        g_IscsiTargetServer.GetServerConfig(&config);
        LoadServerConfig(0, &config);
        ipv6_ = ipv6;
        port_ = FreePort(ipv6 ? AF_INET6 : AF_INET);
        memset(config.Portal, 0, sizeof config.Portal);
        memset(config.Portal6, 0, sizeof config.Portal6);
        memset(config.AddressV6, 0, sizeof config.AddressV6);
        if (ipv6) {
            config.IPFamily = STORED_AF_INET6;
            netaddr::inet_pton(STORED_AF_INET6, "::1", config.AddressV6);
            memcpy(config.Portal6[0].NatAddress, config.AddressV6, 16);
            config.Portal6[0].ulNatPort = port_;
        } else {
            config.IPFamily = STORED_AF_INET;
            config.AddressV4 = htonl(INADDR_LOOPBACK);
            config.Portal[0].ulNatAddress = htonl(INADDR_LOOPBACK);
            config.Portal[0].ulNatPort = port_;
        }
        config.Port = port_;
        g_IscsiTargetServer.SetServerConfig(&config);
    }

    // Starts the server; when another process took its port since it was
    // chosen, the server moves to another free port (its own portal too).
    void StartServer() {
        ULONG rc = 0;
        for (int attempt = 0; attempt < test_support::kPortAttempts; ++attempt) {
            rc = g_IscsiTargetServer.StartServer(0);
            if (rc == 0 || test_support::ListenerOf(::getpid(), port_) == test_support::PortHolder::Process) break;
            MovePort(FreePort(ipv6_ ? AF_INET6 : AF_INET));
        }
        ASSERT_EQ(0u, rc) << "port " << port_;
    }

    // The server's port and the portal that named it become `port`.
    void MovePort(uint16_t port) {
        _ISCSI_SERVER_CONFIG config;
        g_IscsiTargetServer.GetServerConfig(&config);
        if (config.Portal[0].ulNatPort == port_) config.Portal[0].ulNatPort = port;
        if (config.Portal6[0].ulNatPort == port_) config.Portal6[0].ulNatPort = port;
        config.Port = port;
        port_ = port;
        g_IscsiTargetServer.SetServerConfig(&config);
    }

    // The record of an enabled target of the medium and device type on
    // `file`, taking several initiators, on the server's portals.
    static _ISCSI_TARGET TargetRecord(const std::string& name, ULONG media, ULONG device, const std::string& file,
                                      long long bytes) {
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", name.c_str());
        record.ID = 0xFFFFFFFFu;
        record.bEnable = 1;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = device;
        record.bMultipleInitiator = 1;
        record.DeviceSize = bytes;
        record.InheritTargetPortal = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
        return record;
    }

    // A disk target over a file of `bytes` bytes (made when missing).
    CISCSITarget* AddFileTarget(const std::string& name, long long bytes, ULONG authMode = 0,
                                ULONG multipleInitiators = 1, ULONG reportReadOnly = 0,
                                const _ISCSI_VIRTUAL_WRITE* virtualWrite = nullptr) {
        std::string file = dir_.path() + "/" + name.substr(name.rfind(':') + 1) + ".img";
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ::ftruncate(fd, bytes));
        ::close(fd);
        _ISCSI_TARGET record =
            TargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, file, bytes);
        record.ulAuthMode = authMode;
        record.bMultipleInitiator = multipleInitiators;
        record.bReportReadonly = reportReadOnly;
        if (virtualWrite != nullptr) record.VirtualWrite = *virtualWrite;
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        files_.push_back(file);
        return t;
    }

    // A super target named kSuperName over the named volumes. With
    // `virtualWrite`, its users are linked to the super target itself.
    CISCSITargetEx* AddSuperTarget(ULONG type, const std::vector<std::string>& volumes, ULONG authMode = 0,
                                   ULONG createNew = 0, const _ISCSI_VIRTUAL_WRITE* virtualWrite = nullptr) {
        _ISCSI_TARGET_EX record;
        memset(&record, 0, sizeof record);
        snprintf(record.TargetName, sizeof record.TargetName, "%s", kSuperName);
        record.ID = 0xFFFFFFFFu;
        record.ConfigurationType = type;
        record.Enabled = 1;
        record.bMultipleInitiator = 1;
        record.ulAuthMode = authMode;
        record.InheritAuthorization = virtualWrite != nullptr ? 0 : 1;
        record.InheritTargetPortal = 1;
        if (virtualWrite != nullptr) record.VirtualWrite = *virtualWrite;
        record.DeviceCount = static_cast<ULONG>(volumes.size());
        record.LunCount = record.DeviceCount;
        record.Params.Raid.BlockSize = 4096;
        record.Params.Raid.CreateNew = createNew;
        for (size_t i = 0; i < volumes.size(); ++i)
            snprintf(record.Params.MultiLun.VolumeNames[i], RECORD_NAME_LENGTH, "%s", volumes[i].c_str());
        CISCSITargetEx* t = g_IscsiTargetServer.AddTargetEx(&record, 0);
        EXPECT_NE(nullptr, t) << "AddTargetEx error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        return t;
    }

    // Writes mib MiB of random data to the URL with qemu-img and compares
    // them back over iSCSI; *source is the file of the data written.
    void WriteRandomAndCompare(const std::string& url, int mib, std::string* source) {
        *source = dir_.path() + "/random.raw";
        ASSERT_EQ(0, RunBounded("dd if=/dev/urandom of=" + *source + " bs=1M count=" + std::to_string(mib) +
                                    " status=none", 60).status);
        RunResult convert = RunBounded("qemu-img convert -n -f raw -O raw " + *source + " " + url, 240);
        ASSERT_EQ(0, convert.status) << convert.output;
        RunResult compare = RunBounded("qemu-img compare -f raw -F raw " + *source + " " + url, 240);
        EXPECT_EQ(0, compare.status) << compare.output;
    }
    std::string Url(const std::string& target, const std::string& auth = "", bool ipv6 = false) const {
        std::string host = ipv6 ? "[::1]" : "127.0.0.1";
        return "iscsi://" + auth + host + ":" + std::to_string(port_) + "/" + target + "/0";
    }
    std::string LunUrl(const std::string& target, int lun, const std::string& auth = "") const {
        std::string url = Url(target, auth);
        return url.substr(0, url.size() - 1) + std::to_string(lun);
    }
    std::string Portal(bool ipv6 = false) const {
        return std::string("iscsi://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_);
    }

    TempDir dir_;
    uint16_t port_ = 0;
    bool ipv6_ = false;
    std::vector<std::string> files_;
};

using test_support::RawInitiator;
using test_support::ScsiAnswer;

}  // namespace server_test
