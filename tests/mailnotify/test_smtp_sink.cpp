// A real SMTP sink (aiosmtpd) on a loopback port receives a queued
// notification. Skipped when the sink is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "eventlog/eventlog.h"
#include "support/loopback_mail.h"
#include "support/smtp_sink.h"
#include "mailnotify/mailnotify.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitSteps = 300;  // of 100 ms each
constexpr auto kStep = std::chrono::milliseconds(100);

using test_support::SmtpSink;
using test_support::LoopbackMailSettings;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SmtpSink, QueuedNotificationArrivesWithHeadersAndBody) {
    if (!SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    fs::path dir = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" / "sink";
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetSysLogFolder(dir.c_str());
    SmtpSetSettingsFile((dir / "Smtp.xml").c_str());

    fs::path output = dir / "sink.out";
    SmtpSink sink(output.string());
    ASSERT_TRUE(sink.WaitAccepting(kWaitSteps * 100)) << ReadFile(output);
    const uint16_t port = sink.Port();

    SMTP_HEADER h = LoopbackMailSettings(port);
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

// Wrong mail settings: a port nothing listens on, or a server that takes the
// connection and never answers. The caller is never held (the mail is only
// queued), and the log says in words which mail was lost and why.
TEST(SmtpSink, AMailThatCannotBeSentIsLoggedInWordsWithoutHoldingTheCaller) {
    struct Case {
        const char* name;
        bool listening;  // the port takes connections and then says nothing
        const char* words;
        const char* folder;  // a log of its own: the event log keeps its file open
    };
    const Case cases[] = {
        {"nothing listens", false, "The SMTP server could not be reached", "closed"},
        {"silent server", true, "Server not responding", "silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" / c.folder;
        fs::remove_all(dir);
        fs::create_directories(dir);
        SetSysLogFolder(dir.c_str());
        SmtpSetSettingsFile((dir / "Smtp.xml").c_str());
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const uint16_t port = ntohs(address.sin_port);
        // The kernel completes the handshake for a listening socket that never accepts.
        if (c.listening) {
            ASSERT_EQ(listen(fd, 4), 0);
        } else {
            close(fd);
            fd = -1;
        }

        SMTP_HEADER h = LoopbackMailSettings(port);
        ASSERT_EQ(smtpsetheader(&h, sizeof(h)), 0u);
        ASSERT_EQ(MailNotifyInit(), 0u);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(SendNotifyMail("Lost alert", "body"), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the caller waited for SMTP";

        const std::string expected = "The mail \"Lost alert\" was not sent through the SMTP server 127.0.0.1 port " +
                                     std::to_string(port) + " and is dropped: " + c.words;
        std::string log;
        for (int i = 0; i < kWaitSteps; ++i) {
            log = ReadFile(dir / "Quarvell.log");
            if (log.find(expected) != std::string::npos) break;
            std::this_thread::sleep_for(kStep);
        }
        MailNotifyDeInit();
        if (fd >= 0) close(fd);
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_NE(log.find("occurred while sending mail"), std::string::npos) << log;
    }
    SmtpSetSettingsFile(nullptr);
}
