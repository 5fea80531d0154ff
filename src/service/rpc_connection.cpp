#include "service/rpc_connection.h"

#include "common/rpc_socket.h"
#include "eventlog/eventlog.h"
#include "platform/winthread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What a connection thread is handed.
struct ConnectionStart {
    std::shared_ptr<CRpcServer::Shared> shared;
    int socket;
    uint64_t serial;
};

// A failed transfer as the log lines print it: -1 for a closed peer.
unsigned IoError(RpcIo io, int error)
{
    return io == RpcIo::Closed ? static_cast<unsigned>(-1) : static_cast<unsigned>(error);
}

class ConnectionLoop {
public:
    ConnectionLoop(CRpcServer::Shared& shared, int socket, uint64_t serial)
        : mShared(shared), mLoginDeadline(Clock::now() + std::chrono::milliseconds(shared.limits.loginTimeoutMs))
    {
        mConnection.socket = socket;
        mConnection.serial = serial;
        mConnection.server = &shared.view;
    }

    void Run()
    {
        while (WaitForRequest() && ServeRequest()) {
        }
    }

private:
    // Waits for the first byte of the next request within the time a
    // connection may stay quiet; false when it must end.
    bool WaitForRequest()
    {
        for (;;) {
            int waitMs = static_cast<int>(mShared.limits.idleTimeoutMs);
            if (!mConnection.loggedIn) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mLoginDeadline - Clock::now());
                if (left.count() <= 0) return Expired("login");
                if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
            }
            pollfd wait{mConnection.socket, POLLIN, 0};
            int ready = ::poll(&wait, 1, waitMs);
            if (ready > 0) return true;
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            if (mConnection.loggedIn) return Expired("idle");
        }
    }

    bool Expired(const char* what)
    {
        SysLog(nullptr, 1, "Quarvell X control connection closed: %s time-out. socket=%d.", what, mConnection.socket);
        return false;
    }

    bool ServeRequest()
    {
        RPC_COMMAND header{};
        int error = 0;
        RpcIo io = RpcRecvAll(mConnection.socket, &header, sizeof header, &error);
        if (io != RpcIo::Done) {
            SysLog(nullptr, 1, "Quarvell X control connection recv failed, error %u.", IoError(io, error));
            return false;
        }
        int command = static_cast<int>(header.Command);
        if (header.Length > kRpcMaxParameterBytes) {
            SysLog(nullptr, 1, "Quarvell X control connection recv failed, error %u, cmd: %d.", 0u, command);
            return false;
        }
        std::vector<uint8_t> params(header.Length);
        io = RpcRecvAll(mConnection.socket, params.data(), params.size(), &error);
        if (io != RpcIo::Done) {
            SysLog(nullptr, 1, "Quarvell X control connection recv failed, error %u, cmd: %d.", IoError(io, error),
                command);
            return false;
        }

        RpcCommandEntry entry;
        if (!mShared.commands.Find(header.Command, &entry)) return false;  // not served: no reply
        if (entry.access == RpcAccess::LoggedIn && !mConnection.loggedIn) {
            SysLog(nullptr, 1, "Quarvell X control connection closed: command %d before login. socket=%d.", command,
                mConnection.socket);
            return false;
        }

        RpcReader reader(params.data(), params.size());
        RpcWriter reply(kRpcMaxReplyBytes);
        RpcCall call{header.Command, reader, reply, mConnection};
        if (entry.handler(call) != RpcVerdict::Reply || !reply.ok() || reply.size() < sizeof(int32_t)) {
            SysLog(nullptr, 1, "Quarvell X control connection closed: malformed request, cmd: %d.", command);
            return false;
        }
        io = RpcSendAll(mConnection.socket, reply.data(), reply.size(), &error);
        if (io != RpcIo::Done) {
            SysLog(nullptr, 1, "Quarvell X control connection send failed, error %u, cmd: %d, result: %d.",
                IoError(io, error), command, static_cast<int>(RpcLoadU32(reply.data())));
            return false;
        }
        return true;
    }

    CRpcServer::Shared& mShared;
    RpcConnection mConnection;
    const Clock::time_point mLoginDeadline;
};

}  // namespace

void CRpcServer::Shared::Serve(int socket)
{
    uint64_t serial = 0;
    {
        std::lock_guard lock(mLock);
        if (mClosing || mOpen.size() >= limits.maxConnections) {
            size_t open = mOpen.size();
            ::close(socket);
            if (!mClosing)
                SysLog(nullptr, 1, "Quarvell X control connection refused: %u connections open.",
                    static_cast<unsigned>(open));
            return;
        }
        mOpen.insert(socket);
        serial = ++mSerial;
    }
    RpcSetSocketTimeouts(socket, limits.transferTimeoutMs, limits.transferTimeoutMs);
    auto* start = new ConnectionStart{shared_from_this(), socket, serial};
    HANDLE thread = CreateThread(nullptr, 0, ControlThread, start, 0, nullptr);
    if (!thread) {
        delete start;
        Finished(socket);
        return;
    }
    CloseHandle(thread);  // runs detached
}

void CRpcServer::Shared::Finished(int socket)
{
    // Closed under the lock, so CloseAll never shuts down a number that a
    // new socket has taken meanwhile.
    std::lock_guard lock(mLock);
    mOpen.erase(socket);
    ::close(socket);
    mAllClosed.notify_all();
}

void CRpcServer::Shared::CloseAll()
{
    std::unique_lock lock(mLock);
    mClosing = true;
    for (int socket : mOpen) ::shutdown(socket, SHUT_RDWR);
    mAllClosed.wait(lock, [this] { return mOpen.empty(); });
}

uint32_t CRpcServer::Shared::Active() const
{
    std::lock_guard lock(mLock);
    return static_cast<uint32_t>(mOpen.size());
}

DWORD ControlThread(LPVOID param)
{
    std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(param));
    ConnectionLoop(*start->shared, start->socket, start->serial).Run();
    start->shared->Finished(start->socket);
    return 0;
}
