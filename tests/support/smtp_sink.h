// A real SMTP server for tests: python3 -m aiosmtpd on a loopback port,
// printing every mail it receives into a file, stopped by its process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace test_support {

class SmtpSink {
public:
    static constexpr const char* kPython = "/usr/bin/python3";

    SmtpSink(uint16_t port, const std::string& output) : port_(port), output_(output)
    {
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {kPython, "-u", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), nullptr};
        if (posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SmtpSink()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    static bool Available()
    {
        return ::access(kPython, X_OK) == 0 &&
               std::system((std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0;
    }

    // Waits up to boundMs for the sink to take connections.
    bool WaitAccepting(int boundMs) const
    {
        for (int waited = 0;; waited += 100) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (ok) return true;
            if (waited >= boundMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Everything the sink printed so far (the received mails).
    std::string Output() const
    {
        std::ifstream in(output_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    uint16_t port_;
    std::string output_;
    pid_t pid_ = -1;
};

}  // namespace test_support
