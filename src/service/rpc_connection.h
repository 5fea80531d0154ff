// Management connections: admission under the connection limit, one
// detached thread per connection running the request loop, and the
// shut-down of them all when the server stops.
#pragma once

#include "service/rpc_server.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

struct CRpcServer::Shared : std::enable_shared_from_this<CRpcServer::Shared> {
    Shared(const RpcCommandTable& table, RpcServerLimits bounds) : commands(table), limits(bounds) {}

    // Takes an accepted socket: refused (closed) over the limit or while
    // stopping, else served by a thread of its own.
    void Serve(int socket);
    // Shuts every open connection down and waits for their threads.
    void CloseAll();
    uint32_t Active() const;
    // The thread of the connection is done with it: closes it.
    void Finished(int socket);

    const RpcCommandTable& commands;
    const RpcServerLimits limits;
    RpcServerView view;

private:
    mutable std::mutex mLock;
    std::condition_variable mAllClosed;
    std::set<int> mOpen;
    bool mClosing = false;
    uint64_t mSerial = 0;
};

// The request loop of one connection; its parameter is the thread's start
// record, which it frees.
DWORD ControlThread(LPVOID start);
