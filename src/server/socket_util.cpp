// Socket helpers of the portal server.
#include "server/socket_util.h"

#include "iscsi/session.h"
#include "platform/inetaddr.h"
#include "server/portal_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {
// Wraps the socket and clock calls the server's connections rely on. One pair of functions sets a
// socket's options, two send loops turn partial and interrupted sends into a single yes or no, and
// the address helper records both ends of the connection in its iscsi_conn. Nothing is kept
// between calls.
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;
}

int SetSocketKeepAlive(int socket) {
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -errno;
    int idle = SERVER_KEEPALIVE_IDLE_S, interval = SERVER_KEEPALIVE_INTERVAL_S, count = SERVER_KEEPALIVE_COUNT;
    // Each timing is tried even when an earlier one failed, so rc holds the error of the last
    // failure.
    int rc = 0;
    if (setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) rc = -errno;
    if (setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) rc = -errno;
    if (setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) rc = -errno;
    return rc;
}

void ConfigureAcceptedSocket(int socket) {
    int on = 1, size = kSocketBufferBytes;
    // Results are ignored here and below: a refused option does not end the connection.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    SetSocketKeepAlive(socket);
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication; 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SendAll(int socket, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::send(socket, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A false answer can follow a partial send, and the caller is not told how many bytes went
        // out.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAllVectors(int socket, iovec* vectors, size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t sent = static_cast<size_t>(n);
        // With vectors of 48 and 512 bytes and 100 sent, the first is dropped, 52 remain, and the
        // second advances by 52 to 460 bytes. The >= also drops empty vectors behind a finished
        // one; sending only those would return 0 and count as failure.
        while (count > 0 && sent >= vectors->iov_len) {
            sent -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + sent;
            vectors->iov_len -= sent;
        }
    }
    return true;
}

void FillConnectionAddresses(int socket, iscsi_conn* conn, ULONG* peer4) {
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    bool haveLocal = getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    memset(conn->remote_address, 0, sizeof conn->remote_address);
    memset(conn->local_address, 0, sizeof conn->local_address);
    *peer4 = 0;
    // The peer's family picks the branch. If getpeername fails, the zeroed storage falls through
    // to IPv4 with address and port 0.
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        conn->address_family = STORED_AF_INET6;
        memcpy(conn->remote_address, &in6->sin6_addr, 16);
        conn->remote_port = in6->sin6_port;
        // A local address that is unavailable or of another family stays all zero.
        if (haveLocal && local.ss_family == AF_INET6)
            memcpy(conn->local_address, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, 16);
        return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    conn->address_family = STORED_AF_INET;
    memcpy(conn->remote_address, &in->sin_addr.s_addr, 4);
    conn->remote_port = in->sin_port;
    *peer4 = in->sin_addr.s_addr;
    if (haveLocal && local.ss_family == AF_INET)
        memcpy(conn->local_address, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr, 4);
}
