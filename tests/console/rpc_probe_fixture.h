// A management server on loopback serving the host-probe, event-log and
// mail commands with a private store and log, and a client logged in to it.
#pragma once

#include "console/remote_call_client.h"
#include "rpc_test_server.h"
#include "service/rpc_probe_commands.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rpc_probe_test {

inline int I(DWORD code)
{
    return static_cast<int>(code);
}

// Paths go to the wide-string commands unit by unit.
inline std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class ProbeServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        RegisterHostProbeCommands(server.table);
        RegisterLogCommands(server.table);
        RegisterMailCommands(server.table);
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(I(client.ConnectTo("127.0.0.1", server.port, server.User().c_str(), server.Password().c_str(), 0)),
                  0);
    }

    // A raw connection that has logged in, for byte-level requests.
    std::unique_ptr<rpc_test::RawConnection> RawLoggedIn()
    {
        auto raw = std::make_unique<rpc_test::RawConnection>(server.port);
        EXPECT_TRUE(raw->connected);
        EXPECT_TRUE(raw->Login(server.User(), server.Password()));
        return raw;
    }

    // Registers a stand-in for a command that keeps the request's parameter
    // bytes (LastRequest) and answers with the given reply bytes.
    void StandIn(uint32_t command, std::vector<uint8_t> reply)
    {
        server.table.Register(command, RpcAccess::LoggedIn, [this, reply](RpcCall& call) {
            std::vector<uint8_t> params(call.params.remaining());
            call.params.Raw(params.data(), params.size());
            {
                std::lock_guard lock(requestLock);
                lastRequest = params;
            }
            call.reply.Raw(reply.data(), reply.size());
            return RpcVerdict::Reply;
        });
    }
    std::vector<uint8_t> LastRequest()
    {
        std::lock_guard lock(requestLock);
        return lastRequest;
    }

    const std::string& Dir() const { return store.dir.path(); }

    // Before the server, so a stand-in never outlives them.
    std::mutex requestLock;
    std::vector<uint8_t> lastRequest;

    rpc_test::PrivateStore store;
    rpc_test::TestServer server;
    CRemoteCallClient client;
};

}  // namespace rpc_probe_test
