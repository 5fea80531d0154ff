// A real SMTP server for tests: python3 -m aiosmtpd on a loopback port,
// printing every mail it receives into a file, stopped by its process id.
#pragma once

#include "support/free_port.h"
#include "support/port_owner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace test_support {

class SmtpSink {
public:
    static constexpr const char* kPython = "/usr/bin/python3";

    // On a free loopback port of its own (Port()): when another process takes
    // the port before the sink binds it, the sink starts again on another.
    explicit SmtpSink(const std::string& output) : output_(output)
    {
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            port_ = FreePort();
            Spawn();
            outcome_ = WaitUntilListening(&pid_, {port_}, kStartBoundMs);
            if (outcome_ == ListenOutcome::Listening || outcome_ == ListenOutcome::TimedOut) return;
            Stop();
        }
    }
    ~SmtpSink() { Stop(); }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    uint16_t Port() const { return port_; }

    static bool Available()
    {
        return ::access(kPython, X_OK) == 0 &&
               std::system((std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0;
    }

    // Waits up to boundMs for the sink itself to listen.
    bool WaitAccepting(int boundMs)
    {
        if (outcome_ == ListenOutcome::TimedOut) outcome_ = WaitUntilListening(&pid_, {port_}, boundMs);
        return outcome_ == ListenOutcome::Listening;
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
    // Python starts slowly on a busy machine; the wait for a taken port is cut short.
    static constexpr int kStartBoundMs = 60000;

    void Spawn()
    {
        const std::string listen = "127.0.0.1:" + std::to_string(port_);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {kPython, "-u", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), nullptr};
        if (posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    void Stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    uint16_t port_ = 0;
    std::string output_;
    pid_t pid_ = -1;
    ListenOutcome outcome_ = ListenOutcome::Ended;
};

}  // namespace test_support
