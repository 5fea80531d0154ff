// Idle TCP connections from loopback addresses other than 127.0.0.1, as a
// crowd of strangers would open them to a port on 127.0.0.1: one at a time,
// or a flood that opens each connection again as soon as the server closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// The process's open-file limit raised to hold the flood's sockets; false
// when the hard limit does not allow it.
inline bool RaiseOpenFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A TCP connection from the source address to the port on 127.0.0.1; -1
// when it cannot be made.
inline int ConnectFrom(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection (end of stream or reset).
inline bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// perAddress idle connections from each of `addresses` loopback addresses
// from 127.0.0.2 on, each opened again as soon as the server closes it,
// for at most `bound` or until Stop.
class RefillingFlood {
public:
    // False (with errno) when a first connection could not be made.
    bool Open(int port, int addresses, int perAddress, std::chrono::seconds bound)
    {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < perAddress; ++i) {
                const std::string source = "127.0.0." + std::to_string(2 + a);
                const int fd = ConnectFrom(source, port);
                if (fd < 0) return false;
                connections_.emplace_back(source, fd);
            }
        thread_ = std::thread([this, port, bound] { Refill(port, bound); });
        return true;
    }
    ~RefillingFlood()
    {
        Stop();
        for (auto& connection : connections_)
            if (connection.second >= 0) ::close(connection.second);
    }
    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    long long Reopened() const { return reopened_.load(); }

private:
    void Refill(int port, std::chrono::seconds bound)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        std::vector<pollfd> waits(connections_.size());
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
            for (size_t i = 0; i < connections_.size(); ++i) waits[i] = {connections_[i].second, POLLIN, 0};
            if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
            for (size_t i = 0; i < connections_.size(); ++i) {
                if (waits[i].revents == 0 || !ClosedByPeer(connections_[i].second)) continue;
                ::close(connections_[i].second);
                connections_[i].second = ConnectFrom(connections_[i].first, port);
                ++reopened_;
            }
            // A stranger reconnects at once; the pause only spares the machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::pair<std::string, int>> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> reopened_{0};
};

}  // namespace test_support
