#include "service/rpc_connection.h"

#include "common/result_codes.h"
#include "common/rpc_socket.h"
#include "eventlog/eventlog.h"
#include "platform/winthread.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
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
    std::string peer;
    bool peerLoopback;
    bool queued;
};

// A failed transfer as the log lines print it: -1 for a closed peer.
unsigned IoError(RpcIo io, int error)
{
    return io == RpcIo::Closed ? static_cast<unsigned>(-1) : static_cast<unsigned>(error);
}

int MillisecondsUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Exactly length bytes moved before the deadline, however the peer spaces
// them: a peer that trickles a request, or reads a reply a little at a time,
// is timed on the whole of it. step moves what it can without waiting.
template <class Step>
RpcIo MoveBefore(int socket, short events, size_t length, Clock::time_point deadline, int* error, Step step)
{
    size_t done = 0;
    while (done < length) {
        int waitMs = MillisecondsUntil(deadline);
        if (waitMs == 0) {
            *error = ETIMEDOUT;
            return RpcIo::Failed;
        }
        pollfd wait{socket, events, 0};
        int ready = ::poll(&wait, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            *error = errno;
            return RpcIo::Failed;
        }
        if (ready <= 0) continue;
        ssize_t moved = step(done);
        if (moved == 0) return RpcIo::Closed;
        if (moved < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            *error = errno;
            return RpcIo::Failed;
        }
        done += static_cast<size_t>(moved);
    }
    return RpcIo::Done;
}

RpcIo RecvBefore(int socket, void* buffer, size_t length, Clock::time_point deadline, int* error)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    return MoveBefore(socket, POLLIN, length, deadline, error,
        [&](size_t done) { return ::recv(socket, bytes + done, length - done, MSG_DONTWAIT); });
}

RpcIo SendBefore(int socket, const void* data, size_t length, Clock::time_point deadline, int* error)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    return MoveBefore(socket, POLLOUT, length, deadline, error,
        [&](size_t done) { return ::send(socket, bytes + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

// The time a reply of this size may take to be read: the transfer time-out,
// and beyond it a second for each replyBytesPerSecond bytes, so a large
// answer to a slow link still goes while a client that stops reading holds
// its thread for a bounded time only.
Clock::duration ReplyTime(const RpcServerLimits& limits, size_t bytes)
{
    const uint64_t rate = limits.replyBytesPerSecond ? limits.replyBytesPerSecond : 1;
    return std::chrono::milliseconds(limits.transferTimeoutMs) +
        std::chrono::milliseconds(static_cast<uint64_t>(bytes) * 1000 / rate);
}

// Sleeps until the time, unless the connection ends first (the peer
// leaves, or the server shuts it down); false then.
bool WaitWhileOpen(int socket, Clock::time_point until)
{
    for (;;) {
        int waitMs = MillisecondsUntil(until);
        if (waitMs == 0) return true;
        // Only the end of the connection wakes this; bytes sent meanwhile wait.
        pollfd wait{socket, POLLRDHUP, 0};
        int ready = ::poll(&wait, 1, waitMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) return false;
    }
}

// Why a login was answered with a refusal without its password being
// looked at, naming the user it gave.
std::string UncheckedLoginWords(int refusal, const std::vector<uint8_t>& params)
{
    RpcReader reader(params.data(), params.size());
    const std::string user = reader.String(kRpcNameCap);
    const std::string who = "the login of the user \"" + user + "\"";
    if (refusal == RC_LOGIN_QUEUE_FULL)
        return who + " waited in vain behind the logins its address may have waiting at once; it was answered "
                     "with a refusal";
    return who + " came after too many failed attempts and its turn would come too late; it was answered with "
                 "a refusal";
}

class ConnectionLoop {
public:
    ConnectionLoop(CRpcServer::Shared& shared, const ConnectionStart& start)
        : mShared(shared), mLoginDeadline(Clock::now() + std::chrono::milliseconds(shared.limits.loginTimeoutMs))
    {
        mConnection.socket = start.socket;
        mConnection.serial = start.serial;
        mConnection.server = &shared.view;
        mConnection.peer = start.peer;
        mConnection.peerLoopback = start.peerLoopback;
        mQueued = start.queued;
        // A queue that does not move in time ends in a refusal of the login
        // the client reads, within the first half of the login time, so the
        // refusal still has time to be read and sent.
        const uint32_t waitMs = std::min(shared.limits.queueWaitMs, shared.limits.loginTimeoutMs / 2);
        mQueueUntil = Clock::now() + std::chrono::milliseconds(waitMs);
    }

    void Run()
    {
        // Every line a connection sets off before its login, whatever writes
        // it, passes the strangers' gate: anyone may open connections.
        StrangerLines stranger(true);
        for (;;) {
            stranger.Set(!mConnection.loggedIn);
            if (!WaitForRequest() || !ServeRequest()) break;
        }
    }

private:
    // A connection over its address's limit waits for a place before its
    // login is checked; its version and service-name requests are answered
    // at once meanwhile, so a client that only asks whether the server is
    // there is never held up by the logins of its address. False when the
    // connection was ended meanwhile.
    bool TakeQueuedPlace()
    {
        mQueued = false;
        CRpcServer::Shared::Room room = mShared.AwaitRoom(mConnection.socket, mConnection.peer, mQueueUntil);
        if (room == CRpcServer::Shared::Room::Ended) return false;
        if (room == CRpcServer::Shared::Room::TimedOut) mLoginRefusal = RC_LOGIN_QUEUE_FULL;
        return true;
    }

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
            if (ready > 0) return !ClosedByClient();
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            if (mConnection.loggedIn) return Expired("idle");
        }
    }

    // A client that leaves between requests has done nothing wrong.
    bool ClosedByClient()
    {
        uint8_t byte;
        if (::recv(mConnection.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
        if (!Quiet())
            SysLog(nullptr, kLogTrace, "Quarvell X control connection closed by the client. socket=%d.",
                mConnection.socket);
        return true;
    }

    // A connection shut down to make room for another ends without lines.
    bool Quiet() const { return mShared.Displaced(mConnection.socket); }

    bool Expired(const char* what)
    {
        if (!Quiet())
            SysLog(nullptr, kLogWarning, "A management connection from %s was closed: it exceeded its %s time.",
                mConnection.peer.c_str(), what);
        return false;
    }

    // Before login the whole request must arrive by the login deadline;
    // afterwards each receive within the transfer time-out.
    RpcIo Receive(void* buffer, size_t length, int* error)
    {
        if (mConnection.loggedIn) return RpcRecvAll(mConnection.socket, buffer, length, error);
        return RecvBefore(mConnection.socket, buffer, length, mLoginDeadline, error);
    }

    void LogReceiveFailure(RpcIo io, int error, int command)
    {
        if (Quiet()) return;
        if (!mConnection.loggedIn && io == RpcIo::Failed && error == ETIMEDOUT) {
            Expired("login");
            return;
        }
        if (command < 0)
            SysLog(nullptr, kLogWarning, "Quarvell X control connection recv failed, error %u.", IoError(io, error));
        else
            SysLog(nullptr, kLogWarning, "Quarvell X control connection recv failed, error %u, cmd: %d.", IoError(io, error),
                command);
    }

    // Login attempts take their turn in the pacing of their source address:
    // *refusal 0 to check it, or a code to answer instead (its turn would
    // come too late); false when the connection ended meanwhile.
    bool AwaitLoginTurn(int* refusal)
    {
        *refusal = 0;
        Clock::time_point deadline = mConnection.loggedIn
            ? Clock::now() + std::chrono::milliseconds(mShared.limits.transferTimeoutMs)
            : mLoginDeadline;
        Clock::time_point turn = mShared.guard.ReserveAttempt(mConnection.peer, deadline);
        if (turn == Clock::time_point::max()) {
            *refusal = RC_LOGIN_PACED;
            return true;
        }
        if (WaitWhileOpen(mConnection.socket, turn)) return true;
        mShared.guard.Abandoned({mConnection.peer}, turn);
        return false;
    }

    bool SendReply(const RpcWriter& reply, int command)
    {
        int error = 0;
        const Clock::time_point deadline = Clock::now() + ReplyTime(mShared.limits, reply.size());
        RpcIo io = SendBefore(mConnection.socket, reply.data(), reply.size(), deadline, &error);
        if (io == RpcIo::Done) return true;
        if (io == RpcIo::Failed && error == ETIMEDOUT && !Quiet()) {
            SysLog(nullptr, kLogWarning, "A management connection from %s was closed: it did not read its reply to command %d "
                "(%zu bytes) in time.", mConnection.peer.c_str(), command, reply.size());
            return false;
        }
        SysLog(nullptr, kLogWarning, "Quarvell X control connection send failed, error %u, cmd: %d, result: %d.",
            IoError(io, error), command, static_cast<int>(RpcLoadU32(reply.data())));
        return false;
    }

    void NoteLogin()
    {
        if (mConnection.loggedIn) {
            mShared.guard.Succeeded(mConnection.peer);
        } else {
            mShared.guard.Failed(mConnection.peer);
        }
        mShared.SetLoggedIn(mConnection.socket, mConnection.loggedIn);
    }

    bool ServeRequest()
    {
        RPC_COMMAND header{};
        int error = 0;
        RpcIo io = Receive(&header, sizeof header, &error);
        if (io != RpcIo::Done) {
            LogReceiveFailure(io, error, -1);
            return false;
        }
        int command = static_cast<int>(header.Command);
        uint32_t maxLength = mConnection.loggedIn ? kRpcMaxParameterBytes : mShared.limits.maxPendingRequestBytes;
        if (header.Length > maxLength) {
            SysLog(nullptr, kLogWarning, "Quarvell X control connection recv failed, error %u, cmd: %d.", 0u, command);
            return false;
        }
        std::vector<uint8_t> params(header.Length);
        io = Receive(params.data(), params.size(), &error);
        if (io != RpcIo::Done) {
            LogReceiveFailure(io, error, command);
            return false;
        }

        RpcCommandEntry entry;
        if (!mShared.commands.Find(header.Command, &entry)) return false;  // not served: no reply
        if (entry.access == RpcAccess::LoggedIn && !mConnection.loggedIn) {
            SysLog(nullptr, kLogWarning, "A management connection from %s was closed: it sent a command before logging in.",
                mConnection.peer.c_str());
            return false;
        }

        bool login = header.Command == RPC_CHECK_PASSWORD;
        if (login) {
            if (mQueued && !TakeQueuedPlace()) return false;
            int refusal = mLoginRefusal;
            if (refusal == 0 && !AwaitLoginTurn(&refusal)) return false;
            if (refusal != 0) {
                // The login's own answer with the refusal's code, not
                // accepted; the connection then ends.
                mShared.guard.Refused(mConnection.peer, UncheckedLoginWords(refusal, params).c_str());
                RpcWriter reply(kRpcMaxReplyBytes);
                reply.I32(refusal);
                reply.U32(0);
                SendReply(reply, command);
                return false;
            }
        }
        RpcReader reader(params.data(), params.size());
        RpcWriter reply(kRpcMaxReplyBytes);
        RpcCall call{header.Command, reader, reply, mConnection};
        RpcVerdict verdict = entry.handler(call);
        if (login && verdict == RpcVerdict::Reply) NoteLogin();
        if (reader.TextHoldsZero() && verdict == RpcVerdict::Reply && reply.size() >= sizeof(int32_t)) {
            // Whatever refused it (a path refused as unusable, say), the
            // client reads why: the zero byte, or a text over its cap.
            const bool cut = reader.TextCut();
            const int32_t answered = static_cast<int32_t>(RpcLoadU32(reply.data()));
            // A path command that said its name is too long already said why.
            if (answered != 0 && !(cut && answered == -ENAMETOOLONG))
                reply.PatchU32(0, static_cast<uint32_t>(cut ? RC_TEXT_TOO_LONG : RC_TEXT_HOLDS_ZERO_BYTE));
            SysLog(nullptr, kLogWarning, "A management request from %s (command %d) sent a name, secret or path %s; it was "
                "answered with result %d.", mConnection.peer.c_str(), command,
                cut ? "longer than the server takes" : "with a zero byte inside its text",
                static_cast<int>(RpcLoadU32(reply.data())));
        }
        if (verdict != RpcVerdict::Reply || !reply.ok() || reply.size() < sizeof(int32_t)) {
            SysLog(nullptr, kLogWarning, "Quarvell X control connection closed: malformed request, cmd: %d.", command);
            return false;
        }
        return SendReply(reply, command);
    }

    CRpcServer::Shared& mShared;
    RpcConnection mConnection;
    const Clock::time_point mLoginDeadline;
    // Waits for a place of its address before its login is checked, until
    // mQueueUntil.
    bool mQueued = false;
    Clock::time_point mQueueUntil;
    // Set when the queue did not move in time: the login is refused with it.
    int mLoginRefusal = 0;
};

}  // namespace

uint32_t CRpcServer::Shared::PendingFrom(const std::string& address, bool queued) const
{
    uint32_t count = 0;
    for (const auto& [fd, open] : mOpen)
        if (!open.displaced && open.pending && open.queued == queued && open.address == address) count++;
    return count;
}

bool CRpcServer::Shared::MakeRoom(const std::string& address, bool* queued)
{
    uint32_t live = 0, pending = 0;
    std::map<std::string, uint32_t> pendingBy;
    for (const auto& [fd, open] : mOpen) {
        if (open.displaced) continue;
        live++;
        if (!open.pending) continue;
        pending++;
        pendingBy[open.address]++;
    }
    *queued = PendingFrom(address, false) >= limits.login.pendingPerAddress;
    if (*queued && PendingFrom(address, true) >= limits.queuedPerAddress) {
        guard.Refused(address, "too many connections waiting for a login");
        return false;
    }
    if (live < limits.maxConnections && pending < limits.maxPendingConnections) return true;
    // The oldest waiting connection of the address with the most of them.
    int victim = -1;
    uint32_t most = 0;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [fd, open] : mOpen) {
        if (open.displaced || !open.pending) continue;
        uint32_t count = pendingBy[open.address];
        if (count > most || (count == most && open.serial < oldest)) {
            victim = fd;
            most = count;
            oldest = open.serial;
        }
    }
    if (victim < 0) {
        guard.Refused(address, "every management connection is in use");
        return false;
    }
    mOpen[victim].displaced = true;
    guard.Refused(mOpen[victim].address, "connection displaced while waiting for a login");
    ::shutdown(victim, SHUT_RDWR);
    mRoomChanged.notify_all();
    return true;
}

void CRpcServer::Shared::Serve(int socket)
{
    // A connection nobody knows yet: what its admission writes is a stranger's.
    StrangerLines stranger(true);
    bool loopback = false;
    std::string peer = RpcPeerAddress(socket, &loopback);
    uint64_t serial = 0;
    bool queued = false;
    {
        std::lock_guard lock(mLock);
        if (mClosing || !MakeRoom(peer, &queued)) {
            ::close(socket);
            return;
        }
        serial = ++mSerial;
        mOpen[socket] = Open{peer, serial, true, false, queued};
    }
    RpcSetSocketTimeouts(socket, limits.transferTimeoutMs, limits.transferTimeoutMs);
    auto* start = new ConnectionStart{shared_from_this(), socket, serial, peer, loopback, queued};
    HANDLE thread = CreateThread(nullptr, 0, ControlThread, start, 0, nullptr);
    if (!thread) {
        delete start;
        Finished(socket);
        return;
    }
    CloseHandle(thread);  // runs detached
}

void CRpcServer::Shared::SetLoggedIn(int socket, bool loggedIn)
{
    std::lock_guard lock(mLock);
    auto found = mOpen.find(socket);
    if (found != mOpen.end()) found->second.pending = !loggedIn;
    mRoomChanged.notify_all();
}

CRpcServer::Shared::Room CRpcServer::Shared::AwaitRoom(int socket, const std::string& address,
    std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(mLock);
    for (;;) {
        auto found = mOpen.find(socket);
        if (mClosing || found == mOpen.end() || found->second.displaced) return Room::Ended;
        if (PendingFrom(address, false) < limits.login.pendingPerAddress) {
            found->second.queued = false;
            return Room::Free;
        }
        if (mRoomChanged.wait_until(lock, until) == std::cv_status::timeout) {
            // Its login is answered (a refusal) outside the queue.
            found = mOpen.find(socket);
            if (found != mOpen.end()) found->second.queued = false;
            return Room::TimedOut;
        }
    }
}

bool CRpcServer::Shared::Displaced(int socket) const
{
    std::lock_guard lock(mLock);
    auto found = mOpen.find(socket);
    return found != mOpen.end() && found->second.displaced;
}

void CRpcServer::Shared::Finished(int socket)
{
    // Closed under the lock, so CloseAll never shuts down a number that a
    // new socket has taken meanwhile.
    std::lock_guard lock(mLock);
    mOpen.erase(socket);
    ::close(socket);
    mAllClosed.notify_all();
    mRoomChanged.notify_all();
}

void CRpcServer::Shared::CloseAll()
{
    std::unique_lock lock(mLock);
    mClosing = true;
    for (const auto& [socket, open] : mOpen) ::shutdown(socket, SHUT_RDWR);
    mRoomChanged.notify_all();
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
    ConnectionLoop(*start->shared, *start).Run();
    start->shared->Finished(start->socket);
    return 0;
}
