/*
 * Plays the server side of one SMTP dialogue on its own thread, working through a list of replies.
 * The socket is already listening when the thread starts, so a client can connect as soon as the
 * constructor returns. Serve fills received_ and data_ without a lock; the readers join the thread
 * before they look at either.
 */
#include "fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPollMs = 20000;           // a hung client ends the peer
constexpr size_t kTranscriptMax = 1 << 22;  // bytes the peer keeps at most

// Reads byte by byte, so nothing after the newline is taken from the socket. A timeout, a hang-up
// or kTranscriptMax bytes without a newline give false, which ends the dialogue.
bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c = 0;
    while (line->size() < kTranscriptMax) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) return false;
        if (recv(fd, &c, 1, 0) != 1) return false;
        *line += c;
        if (c == '\n') return true;
    }
    return false;
}

void SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, 1);
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
    if (thread_.joinable()) {
        // On Linux this wakes a poll still waiting for a client that never came; accept then fails
        // and Serve returns, so the join need not wait out kPollMs.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
    }
    close(listener_);
}

void FakeSmtpServer::Serve() {
    struct pollfd p {listener_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    size_t next = 0;
    bool inData = false;
    std::string line;
    if (next < replies_.size()) SendAll(fd, replies_[next++]);
    while (next < replies_.size() && ReadLine(fd, &line)) {
        if (inData) {
            if (line == ".\r\n") {
                inData = false;
                received_.push_back("<DATA>");
                SendAll(fd, replies_[next++]);
            } else {
                // Doubled leading dots stay in, so tests can see them.
                data_ += line;
            }
            continue;
        }
        received_.push_back(line);
        const std::string& reply = replies_[next++];
        // A refusal such as 554 leaves inData false, and the next line counts as a command again.
        if (line == "DATA\r\n" && reply.rfind("354", 0) == 0) inData = true;
        SendAll(fd, reply);
    }
    close(fd);
}

std::vector<std::string> FakeSmtpServer::Transcript() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

std::string FakeSmtpServer::Data() {
    if (thread_.joinable()) thread_.join();
    return data_;
}
