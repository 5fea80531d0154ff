// The socket side of CSmtp: IPv4 connect with a time limit, whole sends and
// bounded reply lines.
#include "mailnotify/smtp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens an IPv4 socket to the SMTP server and carries the dialogue over it, waiting in poll to
// connect, send or receive. ConnectRemoteServer has to succeed first, since it sets socket_;
// SendText and ReceiveReply throw while that is negative. ReceiveReply calls ReceiveLine until the
// reply ends, and recvLine_ then holds the last line read. Failures leave as ECSmtp, and a failed
// send or receive does not close socket_: that is left to CloseSocket.
constexpr int kWaitMs = 10000;  // per connect, per byte and per send
// A reply may not take longer than this in all, nor have more lines, nor a
// line longer than the receive buffer: a trickling server cannot hold the
// sender thread.
constexpr auto kReplyDeadline = std::chrono::seconds(60);
constexpr int kReplyLinesMax = 100;
constexpr size_t kReplyLineMax = 10240;
constexpr uint16_t kDefaultSmtpPort = 25;

// A port of 0 asks the services database for "mail" over tcp, then falls back to 25. The result is
// in host order, hence ntohs here and htons in ConnectRemoteServer.
uint16_t ResolvePort(uint16_t port) {
    if (port != 0) return port;
    struct servent entry {};
    struct servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r("mail", "tcp", &entry, buffer, sizeof(buffer), &found) == 0 &&
        found != nullptr) {
        return ntohs(static_cast<uint16_t>(found->s_port));
    }
    return kDefaultSmtpPort;
}

bool ResolveIPv4(const std::string& server, in_addr* out) {
    // A numeric address is taken as it stands and needs no name lookup.
    if (inet_pton(AF_INET, server.c_str(), out) == 1) return true;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (server.empty() || getaddrinfo(server.c_str(), nullptr, &hints, &result) != 0 ||
        result == nullptr) {
        return false;
    }
    *out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

// Waits for one poll event; 0 ready, else the error number to throw.
int WaitFor(int fd, short events, int timeoutMs) {
    struct pollfd p {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        // Error and hang-up events count as ready too, so the caller's next socket call must find
        // out what happened.
        if (n > 0) return 0;
        if (n == 0) return SMTP_ERR_SERVER_NOT_RESPONDING;
        if (errno != EINTR) return SMTP_ERR_SELECT;
    }
}

int ReplyCode(const std::string& line) {
    if (line.size() < 3) return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        // For "250" the code grows 2, 25, 250.
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

void CSmtp::CloseSocket() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

void CSmtp::ConnectRemoteServer() {
    // The descriptor stays local until the connect has succeeded, so every failure below closes it
    // in one place and socket_ never names a half-made connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ECSmtp(SMTP_ERR_SOCKET);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ResolvePort(port_));
    int error = 0;
    if (!ResolveIPv4(server_, &address.sin_addr)) {
        error = SMTP_ERR_REMOTE_ADDRESS;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        error = SMTP_ERR_NONBLOCKING;
    } else if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // On a non-blocking socket EINPROGRESS is the normal answer: the attempt goes on and poll
        // reports its end.
        if (errno != EINPROGRESS) {
            error = SMTP_ERR_CONNECT;
        } else {
            int waited = WaitFor(fd, POLLOUT, kWaitMs);
            // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
            // success.
            int soError = 0;
            socklen_t length = sizeof(soError);
            if (waited == SMTP_ERR_SERVER_NOT_RESPONDING) {
                error = SMTP_ERR_CONNECT_TIMEOUT;
            } else if (waited != 0 ||
                       getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 ||
                       soError != 0) {
                error = SMTP_ERR_SELECT;
            }
        }
    }
    if (error != 0) {
        close(fd);
        throw ECSmtp(error);
    }
    socket_ = fd;
}

void CSmtp::SendText(const std::string& text) {
    if (socket_ < 0) throw ECSmtp(SMTP_ERR_CONNECTION_CLOSED);
    size_t sent = 0;
    while (sent < text.size()) {
        int waited = WaitFor(socket_, POLLOUT, kWaitMs);
        if (waited != 0) throw ECSmtp(waited);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process.
        ssize_t n = send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) throw ECSmtp(SMTP_ERR_CONNECTION_CLOSED);
        if (n <= 0) throw ECSmtp(SMTP_ERR_SEND);
        // send may take only part: after 1000 of 3000 bytes the next round starts at byte 1000.
        sent += static_cast<size_t>(n);
    }
}

void CSmtp::ReceiveLine() {
    recvLine_.clear();
    auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) throw ECSmtp(SMTP_ERR_SERVER_NOT_RESPONDING);
        // Near the deadline the wait shrinks to what is left: with 4000 ms to go, poll gets 4000
        // and not 10000.
        int waited = WaitFor(socket_, POLLIN, left < kWaitMs ? static_cast<int>(left) : kWaitMs);
        if (waited != 0) throw ECSmtp(waited);
        char c = 0;
        // Reading single bytes leaves whatever follows the newline in the socket for the next
        // call.
        ssize_t n = recv(socket_, &c, 1, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0 && errno == ECONNRESET) throw ECSmtp(SMTP_ERR_CONNECTION_CLOSED);
        if (n < 0) throw ECSmtp(SMTP_ERR_RECV);
        // A server that hangs up mid-dialogue has not accepted the mail.
        if (n == 0) throw ECSmtp(SMTP_ERR_CONNECTION_CLOSED);
        recvLine_ += c;
        if (c == '\n') return;
        // Tested after the newline, so a line of exactly 10240 bytes passes if its last byte is
        // '\n'.
        if (recvLine_.size() >= kReplyLineMax) throw ECSmtp(SMTP_ERR_LACK_OF_MEMORY);
    }
}

int CSmtp::ReceiveReply() {
    if (socket_ < 0) throw ECSmtp(SMTP_ERR_CONNECTION_CLOSED);
    // A reply continues while its lines carry '-' after the code.
    for (int i = 0; i < kReplyLinesMax; ++i) {
        ReceiveLine();
        // "250-SIZE" goes on and "250 OK" ends the reply. Only the last line's code is returned, 0
        // when it does not start with three digits.
        if (recvLine_.size() < 4 || recvLine_[3] != '-') return ReplyCode(recvLine_);
    }
    throw ECSmtp(SMTP_ERR_UNDEF_XYZ_RESPONSE);
}
