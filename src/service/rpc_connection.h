// Management connections: admission under the connection limits, one
// detached thread per connection running the request loop, and the
// shut-down of them all when the server stops.
#pragma once

#include "service/rpc_login_guard.h"
#include "service/rpc_server.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct CRpcServer::Shared : std::enable_shared_from_this<CRpcServer::Shared> {
    Shared(const RpcCommandTable& table, RpcServerLimits bounds)
        : commands(table), limits(bounds), guard(bounds.login)
    {
    }

    // Takes an accepted socket: refused (closed) over the limits or while
    // stopping, else served by a thread of its own (one over its address's
    // limit waits in the queue before its login is checked).
    void Serve(int socket);
    enum class Room { Free, TimedOut, Ended };
    // A queued connection waits for a place among its address's connections
    // that wait for a login, until the time: Ended when it was shut down.
    Room AwaitRoom(int socket, const std::string& address, std::chrono::steady_clock::time_point until);
    // Shuts every open connection down and waits for their threads.
    void CloseAll();
    uint32_t Active() const;
    // The connection's login state changed (it stops or starts counting
    // among the connections that wait for a login).
    void SetLoggedIn(int socket, bool loggedIn);
    // The connection was shut down to make room for a newer one; its end is
    // not worth a log line of its own.
    bool Displaced(int socket) const;
    // The thread of the connection is done with it: closes it.
    void Finished(int socket);

    const RpcCommandTable& commands;
    const RpcServerLimits limits;
    RpcServerView view;
    RpcLoginGuard guard;

private:
    struct Open {
        std::string address;
        uint64_t serial = 0;
        bool pending = true;  // not logged in
        bool displaced = false;
        bool queued = false;  // its login waits for a place of its address
    };
    // Under mLock: room for a connection from the address, displacing a
    // waiting one when the limits are reached; false when there is none.
    // *queued: it is to wait for a place of its address first.
    bool MakeRoom(const std::string& address, bool* queued);
    // Under mLock: the address's connections that wait for a login, the
    // queued ones apart.
    uint32_t PendingFrom(const std::string& address, bool queued) const;

    mutable std::mutex mLock;  // guards the fields below; nothing is taken under it
    std::condition_variable mAllClosed;  // the last connection ended
    // Signalled when a connection logs in, ends or is shut down: a queued
    // one may find its place.
    std::condition_variable mRoomChanged;
    std::map<int, Open> mOpen;
    bool mClosing = false;
    uint64_t mSerial = 0;
};

// The request loop of one connection; its parameter is the thread's start
// record, which it frees.
DWORD ControlThread(LPVOID start);
