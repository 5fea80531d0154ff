// A real SMTP sink (aiosmtpd) on a loopback port receives a queued
// notification. Skipped when the sink is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "eventlog/eventlog.h"
#include "support/free_port.h"
#include "mailnotify/mailnotify.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kWaitSteps = 300;  // of 100 ms each
constexpr auto kStep = std::chrono::milliseconds(100);

bool SinkAvailable() {
    std::string command = std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1";
    return access(kPython, X_OK) == 0 && system(command.c_str()) == 0;
}

using test_support::FreePort;

bool Accepting(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Sink {
public:
    Sink(uint16_t port, const fs::path& output) {
        std::string listen = "127.0.0.1:" + std::to_string(port);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("PYTHONUNBUFFERED", "1", 1);
            execl(kPython, kPython, "-m", "aiosmtpd", "-n", "-l", listen.c_str(), nullptr);
            _exit(127);
        }
    }
    ~Sink() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(SmtpSink, QueuedNotificationArrivesWithHeadersAndBody) {
    if (!SinkAvailable()) GTEST_SKIP() << "python3 -m aiosmtpd is not available";
    fs::path dir = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" / "sink";
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetSysLogFolder(dir.c_str());
    SmtpSetSettingsFile((dir / "Smtp.xml").c_str());

    uint16_t port = FreePort();
    fs::path output = dir / "sink.out";
    Sink sink(port, output);
    bool up = false;
    for (int i = 0; i < kWaitSteps && !up; ++i) {
        up = Accepting(port);
        if (!up) std::this_thread::sleep_for(kStep);
    }
    ASSERT_TRUE(up) << ReadFile(output);

    SMTP_HEADER h {};
    h.EnableNotify = 1;
    h.SmtpPort = port;
    strcpy(h.SmtpServer, "127.0.0.1");
    strcpy(h.From, "alerts@example.com");
    strcpy(h.To, "ops@example.com");
    strcpy(h.Cc, "cc@example.com");
    ASSERT_EQ(smtpsetheader(&h, sizeof(h)), 0u);
    ASSERT_EQ(MailNotifyInit(), 0u);
    EXPECT_EQ(SendNotifyMail("Sink subject\r\nBcc: x@example.com", "First line\n.\nLast line"), 1u);

    std::string text;
    for (int i = 0; i < kWaitSteps; ++i) {
        text = ReadFile(output);
        if (text.find("Last line") != std::string::npos) break;
        std::this_thread::sleep_for(kStep);
    }
    MailNotifyDeInit();
    for (const char* expected : {"From: alerts@example.com <alerts@example.com>",
                                 "To: <ops@example.com>", "Cc: <cc@example.com>",
                                 "Subject: Sink subject  Bcc: x@example.com",
                                 "X-Mailer: Morvanto", "X-Priority: 3 (Normal)",
                                 "First line", "\n.\n", "Last line"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find("\nBcc:"), std::string::npos) << text;
    SmtpSetSettingsFile(nullptr);
}
