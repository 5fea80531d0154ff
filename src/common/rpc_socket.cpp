/*
 * Moves whole buffers over a socket by handing one send or recv step to a shared loop, which turns
 * the outcome into an RpcIo. The time-outs bound each call, not the whole transfer.
 */
#include "common/rpc_socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Sending and receiving loop alike: a part at a time until all has moved,
// again after a signal, and a peer that moves nothing has closed.
template <class Step>
RpcIo MoveAll(size_t length, int* error, Step step)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // The step is asked for at least one byte here, so 0 cannot mean an empty request. Bytes
        // already moved are not reported.
        if (n == 0) return RpcIo::Closed;
        if (errno == EINTR) continue;
        if (error) *error = errno;
        return RpcIo::Failed;
    }
    return RpcIo::Done;
}

}  // namespace

RpcIo RpcSendAll(int socket, const void* data, size_t length, int* error)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    return MoveAll(length, error, [&](size_t done) {
        return ::send(socket, bytes + done, length - done, MSG_NOSIGNAL);
    });
}

RpcIo RpcRecvAll(int socket, void* buffer, size_t length, int* error)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    return MoveAll(length, error, [&](size_t done) { return ::recv(socket, bytes + done, length - done, 0); });
}

bool RpcSetSocketTimeouts(int socket, uint32_t sendMs, uint32_t recvMs)
{
    // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us.
    timeval send{static_cast<time_t>(sendMs / 1000), static_cast<suseconds_t>((sendMs % 1000) * 1000)};
    timeval recv{static_cast<time_t>(recvMs / 1000), static_cast<suseconds_t>((recvMs % 1000) * 1000)};
    // If the first call fails the second is skipped; false can also mean only the send time-out
    // took effect.
    return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) == 0 &&
           ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &recv, sizeof recv) == 0;
}
