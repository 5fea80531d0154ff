// targetd's management server in-process for the console's tests: the
// default server object with a private store and logs, its command table
// with every management command, listening on a free loopback port; the
// iSCSI server itself is not started. Targets are small file-backed disks.
#pragma once

#include "common/result_codes.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "console/remote_call_client.h"
#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "rpc_test_server.h"
#include "server/portal_server.h"
#include "service/management.h"
#include "service/rpc_handshake.h"
#include "service/rpc_management_commands.h"
#include "service/rpc_server.h"
#include "support/temp_dir.h"
#include "targets/target_client.h"
#include "targets/iscsi_target.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace console_test {

inline int I(DWORD code)
{
    return static_cast<int>(code);
}

class ManagementServer {
public:
    // Starts the server; check started() before use.
    ManagementServer() : dir("console-rest")
    {
        initialize_users();
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        SetSysLogFolder(dir.path().c_str());
        SmtpSetSettingsFile(dir.file("Smtp.xml").c_str());

        _ISCSI_SERVER_CONFIG config{};
        if (LoadServerConfig(0, &config) != 0) return;
        config.AutoStart = 0;
        config.Port = rpc_test::FreeLoopbackPort();
        config.RemoteControl.IPFamily = STORED_AF_INET;
        config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
        config.RemoteControl.Port = rpc_test::FreeLoopbackPort();
        g_IscsiTargetServer.SetServerConfig(&config);
        // The service's start-up load gives the default server its stored
        // record, pool 1; a change keeps the running server's pool ID.
        g_IscsiTargetServer.GetServerConfigPtr()->PoolID = config.PoolID;
        user = config.RemoteControl.UserName;
        password = config.RemoteControl.Password;
        port = config.RemoteControl.Port;

        RegisterHandshakeCommands(table);
        RegisterManagementCommands(table);
        server = std::make_unique<CRpcServer>(table);
        server->SetRemoteControlSource(ReadLiveRemoteControl);
        if (server->Start(g_IscsiTargetServer.GetServerConfigPtr()) != 0) return;
        runner = std::thread([this] { server->Run(); });
    }

    ~ManagementServer()
    {
        if (runner.joinable()) {
            server->Stop();
            runner.join();
        }
        while (CISCSITarget* target = g_IscsiTargetServer.FindFirstTarget())
            if (g_IscsiTargetServer.DeleteTarget(target) != 0) break;
        while (CISCSIClient* filter = g_IscsiTargetServer.FindFirstStaticClient())
            if (g_IscsiTargetServer.DeleteStaticClient(filter) != 0) break;
        // Pools stay on the default server's chain for the life of the
        // process; each test leaves it as it found it.
        while (CIocpServer* pool = g_IscsiTargetServer.GetNextServer())
            if (g_IscsiTargetServer.DeleteServerPool(pool) != 0) break;
        StoreClose();
        SetStoreFolder(nullptr);
        SmtpMessage = SMTP_HEADER{};
        SmtpSetSettingsFile(nullptr);
    }

    bool started() const { return runner.joinable(); }

    DWORD Connect(CRemoteCallClient& client) const
    {
        return client.ConnectTo("127.0.0.1", port, user.c_str(), password.c_str(), 0);
    }

    // A stored, enabled target over a small image file.
    _ISCSI_TARGET FileTarget(const std::string& name) const
    {
        const std::string file = dir.file(name + ".img");
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, kDiskBytes), 0);
        ::close(fd);
        _ISCSI_TARGET record{};
        std::snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.console:%s", name.c_str());
        record.bEnable = 1;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kDiskBytes;
        record.InheritTargetPortal = 1;
        std::snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
        return record;
    }

    static constexpr long long kDiskBytes = 1024 * 1024;

    test_support::TempDir dir;
    RpcCommandTable table;
    std::unique_ptr<CRpcServer> server;
    std::string user;
    std::string password;
    uint16_t port = 0;

private:
    std::thread runner;
};

}  // namespace console_test
