// A management server for tests: its own command table, a store and logs in
// a private folder, listening on a free loopback port chosen at start, and a
// raw connection that speaks the wire format byte by byte.
#pragma once

#include "common/rpc_codec.h"
#include "common/rpc_protocol.h"
#include "support/free_port.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb_test_util.h"
#include "eventlog/eventlog.h"
#include "service/rpc_account_commands.h"
#include "service/rpc_handshake.h"
#include "service/rpc_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace rpc_test {

// Safety bound of every wait in these tests; a wait that ends by it fails.
constexpr int kWaitBoundMs = 30000;

inline uint16_t FreeLoopbackPort() { return test_support::FreePort(); }

// Store and logs in a private folder for the life of the object.
class PrivateStore {
public:
    PrivateStore()
    {
        initialize_users();
        StoreClose();
        SetStoreFolder(dir.path().c_str());
        SetSysLogFolder(dir.path().c_str());
    }
    ~PrivateStore()
    {
        StoreClose();
        SetStoreFolder(nullptr);
    }
    configdb_test::TempDir dir;
};

// Lines of the private folder's default log that contain the text.
inline int LogLinesWith(const PrivateStore& store, const std::string& text)
{
    std::ifstream log(store.dir.path() + "/Quarvell.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos) count++;
    return count;
}

class TestServer {
public:
    explicit TestServer(RpcServerLimits limits = {}) : limits_(limits)
    {
        RegisterHandshakeCommands(table);
        RegisterAccountCommands(table);
    }
    ~TestServer() { Stop(); }

    // Loads the default server's configuration from the store, points its
    // management block at loopback and a free port (or the given one), and
    // runs the server.
    bool Start(uint16_t fixedPort = 0)
    {
        EXPECT_EQ(LoadServerConfig(0, &config), 0);
        for (int attempt = 0; attempt < 5; attempt++) {
            port = fixedPort ? fixedPort : FreeLoopbackPort();
            config.RemoteControl.IPFamily = 2;
            config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
            config.RemoteControl.Port = port;
            server = std::make_unique<CRpcServer>(table, limits_);
            if (server->Start(&config) == 0 && server->Discovery().Running()) {
                runner = std::thread([this] { server->Run(); });
                return true;
            }
            server.reset();
        }
        return false;
    }

    void Stop()
    {
        if (server) server->Stop();
        if (runner.joinable()) runner.join();
        server.reset();
    }

    std::string User() const { return config.RemoteControl.UserName; }
    std::string Password() const { return config.RemoteControl.Password; }

    RpcCommandTable table;
    _ISCSI_SERVER_CONFIG config{};
    uint16_t port = 0;
    std::unique_ptr<CRpcServer> server;

private:
    RpcServerLimits limits_;
    std::thread runner;
};

// A connection that sends requests as bytes and reads replies as bytes.
class RawConnection {
public:
    // From the given loopback source address (127.0.0.2, ...) when one is
    // named; every wait bounded by boundMs. A receive buffer of that many
    // bytes (0: the system's) keeps what the server can send ahead small.
    explicit RawConnection(uint16_t port, const char* source = nullptr, int boundMs = kWaitBoundMs,
        int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval bound{boundMs / 1000, (boundMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { Close(); }

    void Close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool SendBytes(const std::vector<uint8_t>& bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The header with the given length field, then the parameter bytes.
    bool Send(uint32_t command, const std::vector<uint8_t>& params, uint32_t length)
    {
        RpcWriter request;
        request.U32(command);
        request.U32(length);
        request.Raw(params.data(), params.size());
        return SendBytes(request.bytes());
    }
    bool Send(uint32_t command, const std::vector<uint8_t>& params = {})
    {
        return Send(command, params, static_cast<uint32_t>(params.size()));
    }
    bool Send(uint32_t command, const RpcWriter& params) { return Send(command, params.bytes()); }

    // Exactly n bytes, or an empty vector when the connection ended first.
    std::vector<uint8_t> Read(size_t n)
    {
        std::vector<uint8_t> bytes(n);
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(fd, bytes.data() + done, n - done, 0);
            if (got <= 0) return {};
            done += static_cast<size_t>(got);
        }
        return bytes;
    }

    int32_t ReadResult()
    {
        auto bytes = Read(4);
        return bytes.size() == 4 ? static_cast<int32_t>(RpcLoadU32(bytes.data())) : INT32_MIN;
    }
    uint32_t ReadU32() { return static_cast<uint32_t>(ReadResult()); }
    std::string ReadString()
    {
        auto prefix = Read(2);
        if (prefix.size() != 2) return "<closed>";
        auto text = Read(prefix[0] | prefix[1] << 8);
        return std::string(text.begin(), text.end());
    }

    // True when the server ended the connection without sending anything
    // more; false when a byte arrived or the bound ran out.
    bool ClosedByPeer()
    {
        uint8_t byte;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    bool Login(const std::string& user, const std::string& password)
    {
        RpcWriter params;
        params.String(user.c_str());
        params.String(password.c_str());
        if (!Send(RPC_CHECK_PASSWORD, params)) return false;
        return ReadResult() == 0 && ReadU32() == 1;
    }

    int fd = -1;
    bool connected = false;
};

}  // namespace rpc_test
