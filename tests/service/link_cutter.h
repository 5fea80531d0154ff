// A TCP forwarder on loopback that stands for the network between two
// servers: it forwards every connection to one port until it is cut; cut,
// it resets every connection it carries and closes each new one at once,
// as a network that drops the link does, until it is joined again. Silenced,
// it drops the link without a word: it neither forwards, reads nor accepts
// and closes nothing, so the kernels' buffers fill and both ends' sends
// block and reads wait, as when a network drops packets without a reset;
// joined again, everything it held flows on. Slowed, it forwards every
// byte late but in order, as a slow network does: held during the first
// holdMs of every everyMs (all connections, both ways, at once), or each
// byte delayMs from its arrival. Every wait is bounded (poll every 50 ms,
// 5 ms while slowed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
    // Holds every byte while the time within each everyMs lies in its first holdMs.
    void HoldEvery(int holdMs, int everyMs)
    {
        everyMs_ = everyMs;
        holdMs_ = holdMs;
    }
    // Forwards each byte delayMs after it arrived.
    void DelayEach(int delayMs)
    {
        everyMs_ = 0;
        holdMs_ = delayMs;
    }
    // Forwards at once again (what is held still goes at its time).
    void Unslow() { holdMs_ = 0; }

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

    using Clock = std::chrono::steady_clock;
    // Bytes read from one end, to go to the other at `due`.
    struct Held {
        Clock::time_point due;
        std::vector<char> bytes;
    };

    // When bytes read now may go on: at once, or as the slowing says (never
    // before bytes read earlier).
    Clock::time_point DueOf(Clock::time_point now, Clock::time_point after) const
    {
        const int hold = holdMs_, every = everyMs_;
        Clock::time_point due = now;
        if (hold > 0 && every == 0) {
            due = now + std::chrono::milliseconds(hold);
        } else if (hold > 0) {
            const long long phase =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count() % every;
            if (phase < hold) due = now + std::chrono::milliseconds(hold - phase);
        }
        return due < after ? after : due;
    }

    static bool SendAll(int fd, const char* data, size_t length)
    {
        for (size_t sent = 0; sent < length;) {
            const ssize_t w = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<size_t>(w);
        }
        return true;
    }

    // Both ways until either side closes, the link is cut or the forwarder ends.
    void Pump(int client, int server)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        std::vector<char> buffer(65536);
        std::deque<Held> held[2];  // what was read from each end, oldest first
        bool closed = false;
        while (!stop_ && !cut_ && !closed) {
            if (silent_) {
                ::usleep(50 * 1000);
                continue;
            }
            const bool slowed = holdMs_ > 0 || !held[0].empty() || !held[1].empty();
            if (::poll(ends, 2, slowed ? 5 : 50) > 0) {
                for (int from = 0; from < 2 && !closed; from++) {
                    if (!ends[from].revents) continue;
                    const ssize_t n = ::read(ends[from].fd, buffer.data(), buffer.size());
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    const Clock::time_point now = Clock::now();
                    const Clock::time_point due = DueOf(now, held[from].empty() ? now : held[from].back().due);
                    if (due <= now && held[from].empty())
                        closed = !SendAll(ends[1 - from].fd, buffer.data(), static_cast<size_t>(n));
                    else
                        held[from].push_back({due, std::vector<char>(buffer.data(), buffer.data() + n)});
                }
            }
            const Clock::time_point now = Clock::now();
            for (int from = 0; from < 2 && !closed; from++) {
                while (!closed && !held[from].empty() && held[from].front().due <= now) {
                    const std::vector<char>& bytes = held[from].front().bytes;
                    closed = !SendAll(ends[1 - from].fd, bytes.data(), bytes.size());
                    held[from].pop_front();
                }
            }
        }
        Reset(client);
        Reset(server);
    }

    uint16_t toPort_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> holdMs_{0};
    std::atomic<int> everyMs_{0};
    const Clock::time_point epoch_ = Clock::now();
    std::thread accepter_;
    std::mutex lock_;
    std::vector<std::thread> pumps_;
};

}  // namespace link_test
