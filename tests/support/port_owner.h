// Who listens on a TCP port: the program a test started, another process,
// or nobody. A port found free and claimed by the test can still be taken
// before the program binds it (by a process that does not claim ports), so
// a fixture that starts a server waits until its own process holds the
// listening socket and starts it again on another port when someone else
// does. Read from /proc/net/tcp{,6} (the socket's inode) and the process's
// descriptors, so connecting to the port, which reaches any listener, is
// never taken as proof.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The inodes of the sockets listening on the TCP port, any address, IPv4 and IPv6.
inline std::set<unsigned long> ListeningInodes(uint16_t port)
{
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inode != 0) inodes.insert(inode);
        }
    }
    return inodes;
}

// The socket inodes among the process's open descriptors.
inline std::set<unsigned long> SocketInodesOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return inodes;
    while (dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

enum class PortHolder { Nobody, Process, Other };

// Whether the process listens on the port, another process does, or nobody.
inline PortHolder ListenerOf(pid_t pid, uint16_t port)
{
    const std::set<unsigned long> listening = ListeningInodes(port);
    if (listening.empty()) return PortHolder::Nobody;
    for (unsigned long inode : SocketInodesOf(pid))
        if (listening.count(inode) != 0) return PortHolder::Process;
    return PortHolder::Other;
}

enum class ListenOutcome { Listening, PortTaken, Ended, TimedOut };

inline const char* Describe(ListenOutcome outcome)
{
    switch (outcome) {
    case ListenOutcome::Listening: return "listening";
    case ListenOutcome::PortTaken: return "another process holds a port";
    case ListenOutcome::Ended: return "the program ended";
    case ListenOutcome::TimedOut: return "the program did not listen in time";
    }
    return "?";
}

// Polls every 50 ms for at most boundMs until the process listens on every
// port, another process holds one of them, or the process ends (reaped then:
// *pid becomes -1). A child of this process only.
inline ListenOutcome WaitUntilListening(pid_t* pid, const std::vector<uint16_t>& ports, int boundMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        if (*pid <= 0) return ListenOutcome::Ended;
        bool all = true;
        for (uint16_t port : ports) {
            const PortHolder holder = ListenerOf(*pid, port);
            if (holder == PortHolder::Other) return ListenOutcome::PortTaken;
            all = all && holder == PortHolder::Process;
        }
        if (all) return ListenOutcome::Listening;
        if (::waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return ListenOutcome::Ended;
        }
        if (std::chrono::steady_clock::now() >= until) return ListenOutcome::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Attempts at starting a server whose port was taken by someone else.
constexpr int kPortAttempts = 5;

}  // namespace test_support
