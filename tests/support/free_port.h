// A loopback TCP port for a server a test starts, that no other test of the
// run is handed and no outgoing connection takes.
//
// Asking the kernel for port 0 and closing the socket gives a port from the
// ephemeral range, which the many client connections of a parallel run reuse
// at once; two tests could also be handed the same number. So the ports come
// from below that range, and each is claimed with a lock file that the test
// process holds until it exits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_support {

constexpr uint16_t kFirstTestPort = 20000;
constexpr uint16_t kLastTestPort = 32000;  // the kernel's ephemeral ports start above

// Nobody listens on or is bound to the port on loopback right now.
inline bool PortBindable(uint16_t port, int family)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        length = sizeof *in;
    }
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return free;
}

// Claims the port for this process; the claim ends when the process does.
inline bool ClaimPort(uint16_t port)
{
    const std::string folder = "/tmp/quarvell-test-ports-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/" + std::to_string(port);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: it is the claim
}

inline uint16_t FreePort(int family = AF_INET)
{
    const unsigned span = kLastTestPort - kFirstTestPort;
    static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
    for (unsigned tried = 0; tried < span; ++tried) {
        const uint16_t port = static_cast<uint16_t>(kFirstTestPort + (next++ % span));
        if (ClaimPort(port) && PortBindable(port, family)) return port;
    }
    return 0;
}

}  // namespace test_support
