// A TCP forwarder on loopback that stands for the network between two
// servers: it forwards every connection to one port until it is cut; cut,
// it resets every connection it carries and closes each new one at once,
// as a network that drops the link does, until it is joined again. Silenced,
// it drops the link without a word: it neither forwards, reads nor accepts
// and closes nothing, so the kernels' buffers fill and both ends' sends
// block and reads wait, as when a network drops packets without a reset;
// joined again, everything it held flows on. Every wait is bounded (poll
// every 50 ms).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace link_test {

class LinkCutter {
public:
    explicit LinkCutter(uint16_t toPort) : toPort_(toPort)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listen_, 64) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        accepter_ = std::thread([this] { Accept(); });
    }
    ~LinkCutter()
    {
        stop_ = true;
        accepter_.join();
        std::lock_guard<std::mutex> hold(lock_);
        for (std::thread& pump : pumps_) pump.join();
        ::close(listen_);
    }
    LinkCutter(const LinkCutter&) = delete;
    LinkCutter& operator=(const LinkCutter&) = delete;

    void Cut() { cut_ = true; }
    void Silence() { silent_ = true; }
    void Join()
    {
        cut_ = false;
        silent_ = false;
    }

    uint16_t port = 0;

private:
    static void Reset(int fd)
    {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }

    void Accept()
    {
        while (!stop_) {
            pollfd ready{listen_, POLLIN, 0};
            // Silenced, connections wait in the listen queue (then SYNs go unanswered).
            if (silent_) {
                ::usleep(50 * 1000);
                continue;
            }
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (cut_) {
                Reset(client);
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(toPort_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                Reset(client);
                ::close(server);
                continue;
            }
            std::lock_guard<std::mutex> hold(lock_);
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    // Both ways until either side closes, the link is cut or the forwarder ends.
    void Pump(int client, int server)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        std::vector<char> buffer(65536);
        while (!stop_ && !cut_) {
            if (silent_) {
                ::usleep(50 * 1000);
                continue;
            }
            if (::poll(ends, 2, 50) <= 0) continue;
            bool closed = false;
            for (int from = 0; from < 2 && !closed; from++) {
                if (!ends[from].revents) continue;
                const ssize_t n = ::read(ends[from].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    closed = true;
                    break;
                }
                for (ssize_t sent = 0; sent < n && !closed;) {
                    const ssize_t w = ::send(ends[1 - from].fd, buffer.data() + sent, static_cast<size_t>(n - sent),
                                             MSG_NOSIGNAL);
                    if (w <= 0) closed = true;
                    else sent += w;
                }
            }
            if (closed) break;
        }
        Reset(client);
        Reset(server);
    }

    uint16_t toPort_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> silent_{false};
    std::thread accepter_;
    std::mutex lock_;
    std::vector<std::thread> pumps_;
};

}  // namespace link_test
