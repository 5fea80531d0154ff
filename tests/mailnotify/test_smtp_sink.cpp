// A real SMTP sink (aiosmtpd) on a loopback port receives a queued
// notification. Skipped when the sink is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "eventlog/eventlog.h"
#include "support/smtp_sink.h"
#include "mailnotify/mailnotify.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitSteps = 300;  // of 100 ms each
constexpr auto kStep = std::chrono::milliseconds(100);

using test_support::SmtpSink;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SmtpSink, QueuedNotificationArrivesWithHeadersAndBody) {
    if (!SmtpSink::Available()) GTEST_SKIP() << "python3 -m aiosmtpd is not available";
    fs::path dir = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" / "sink";
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetSysLogFolder(dir.c_str());
    SmtpSetSettingsFile((dir / "Smtp.xml").c_str());

    fs::path output = dir / "sink.out";
    SmtpSink sink(output.string());
    ASSERT_TRUE(sink.WaitAccepting(kWaitSteps * 100)) << ReadFile(output);
    const uint16_t port = sink.Port();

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
