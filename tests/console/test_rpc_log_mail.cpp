// The event-log and mail commands end to end, and the client's error text:
// the console's client against the management server on loopback, with the
// server's log and mail settings in the test's own folder.
#include "rpc_probe_fixture.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "support/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Exercises the log and mail commands through a client that is already logged in, and checks the
// replies against the files the server writes. The log tests first clear and refill the log, so
// that replies can be compared byte for byte with the file on disk. The mail tests point the
// settings at a file in the test's folder before the server comes up, then look at both the reply
// and that file. Raw connections send the short and oversized requests. The last part checks the
// text the client gives for its latest failing result.
extern char** environ;

namespace {

using namespace rpc_probe_test;

// Binary mode keeps the log's \r\n line ends as they are on disk. A file that is missing or empty
// gives an empty string, so a caller can poll for a file before it exists.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- event log ----

class LogCommands : public ProbeServerTest {
protected:
    std::string LogFile() const { return store.dir.file("Quarvell.log"); }

    // Clears the log and writes three known lines; answers the log's text.
    std::string ThreeLines()
    {
        // The wait has to come before the clear: a trace line that lands after it would be counted
        // as a fourth line and shift the expected text.
        WaitForTheAcceptLoop();
        EXPECT_EQ(I(client.ClearLog()), 0);
        SysLog("disk1", kLogError, "probe line %d", 0);
        // A line without a source is written and counted like the others, and its text with blanks
        // must come back uncut.
        SysLog(nullptr, kLogInfo, "probe line %d with blanks", 1);
        SysLog("disk2", kLogWarning, "probe line %d", 2);
        return ReadWhole(LogFile());
    }

    // The server's accept loop logs a trace line each time it waits again,
    // after it took the client's connection: on a slow run that line could
    // land between the known lines. It is the second such line.
    void WaitForTheAcceptLoop()
    {
        // A steady clock keeps the 20 second limit right even if the system time is changed during
        // the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const std::string log = ReadWhole(LogFile());
            // The second search starts one character after the first hit, so the same trace line
            // cannot be found twice.
            const size_t first = log.find("control select");
            if (first != std::string::npos && log.find("control select", first + 1) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This records a failure without leaving the test, and the log's text shows how far the
        // server came.
        ADD_FAILURE() << "the accept loop never waited again after the client's login: " << ReadWhole(LogFile());
    }
};

TEST_F(LogCommands, LinesAreCountedAndReadByRange)
{
    const std::string text = ThreeLines();
    const size_t second = text.find("\r\n") + 2;
    ASSERT_EQ(I(client.GetLogLines()), 3);

    char range[4096];
    // The 0x55 fill makes bytes that the reply did not write stand out in the comparisons.
    std::memset(range, 0x55, sizeof range);
    DWORD size = sizeof range;
    ASSERT_EQ(I(client.ReadLogLines(1, 3, range, &size)), 0);
    EXPECT_EQ(std::string(range, size), text.substr(second));
    EXPECT_NE(std::string(range, size).find(" probe line 1 with blanks\r\n"), std::string::npos);

    // A first line longer than the capacity: -1, and the capacity's worth of
    // zero bytes still follows the size.
    char small[10];
    std::memset(small, 0x55, sizeof small);
    size = sizeof small;
    EXPECT_EQ(I(client.ReadLogLines(0, 3, small, &size)), -1);
    // The size stays at 10, the capacity, although no line fitted.
    EXPECT_EQ(size, sizeof small);
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '\0'));

    // The size is the capacity on the way in and the byte count on the way out, so it must be set
    // again; the call before left 10 in it.
    size = sizeof range;
    // A range past the last line is no error: the result is 0 with no bytes.
    EXPECT_EQ(I(client.ReadLogLines(7, 9, range, &size)), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(LogCommands, RawReadsExportAndClear)
{
    const std::string text = ThreeLines();
    std::vector<char> buffer(1 << 16);
    DWORD read = 0;
    ASSERT_EQ(I(client.ReadLogBuffer(0, static_cast<DWORD>(buffer.size()), buffer.data(), &read)), 0);
    EXPECT_EQ(std::string(buffer.data(), read), text);
    // Offset 4 and length 6 give bytes 4 to 9: raw reads go by bytes and may begin in the middle
    // of a line.
    ASSERT_EQ(I(client.ReadLogBuffer(4, 6, buffer.data(), &read)), 0);
    EXPECT_EQ(std::string(buffer.data(), read), text.substr(4, 6));
    // An offset of 1 GiB lies far past the end of the file; the call succeeds and reads nothing.
    ASSERT_EQ(I(client.ReadLogBuffer(1u << 30, 100, buffer.data(), &read)), 0);
    EXPECT_EQ(read, 0u);

    const std::string exported = store.dir.file("exported.log");
    EXPECT_EQ(I(client.ExportLog(exported.c_str())), 0);
    EXPECT_EQ(ReadWhole(exported), text);

    EXPECT_EQ(I(client.ClearLog()), 0);
    EXPECT_EQ(I(client.GetLogLines()), 0);
    EXPECT_EQ(I(client.ReadLogBuffer(0, 100, buffer.data(), &read)), 0);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(ReadWhole(exported), text);  // the export is a copy
}

TEST_F(LogCommands, ExportRefusesLinksAndOverlongPathsAndReportsFailures)
{
    ThreeLines();
    const std::string victim = store.dir.file("victim");
    { std::ofstream(victim) << "keep me"; }
    const std::string link = store.dir.file("link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    std::string overlong = Dir() + "/";
    // Fills up to kRpcPathCap + 10 characters whatever the length of the test folder's path, so
    // the case does not depend on where that folder is.
    overlong += std::string(kRpcPathCap + 10 - overlong.size(), 'e');
    struct Case {
        const char* what;
        std::string destination;
        int result;
    } cases[] = {
        {"a symbolic link", link, -ELOOP},
        {"a path longer than its field", overlong, -ENAMETOOLONG},
        {"a missing folder", store.dir.file("no/such.log"), -ENOENT},
    };
    // Failures of the file system come back as negated errno values, so each case has its own
    // code.
    for (const Case& c : cases) EXPECT_EQ(I(client.ExportLog(c.destination.c_str())), c.result) << c.what;
    // The unchanged text proves that the link was refused before its target was opened for writing
    // and cut to nothing.
    EXPECT_EQ(ReadWhole(victim), "keep me");
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(LogCommands, MalformedAndHugeRequests)
{
    ThreeLines();
    const std::string text = ReadWhole(LogFile());
    // Each request stops before its layout ends: 4 of 8 bytes, 8 of 12 bytes, and a text that
    // announces 20 bytes but carries one.
    for (auto& [command, params] : std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{
             {RPC_READ_LOG_BUFFER, {0, 0, 0, 0}},
             {RPC_READ_LOG_LINES, {0, 0, 0, 0, 3, 0, 0, 0}},
             {RPC_EXPORT_LOG, {20, 0, '/'}},
         }) {
        // A new login for each case, because the server answers a short request by closing the
        // connection.
        auto raw = RawLoggedIn();
        ASSERT_TRUE(raw->Send(command, params));
        EXPECT_TRUE(raw->ClosedByPeer()) << command;
    }

    // Lengths and capacities of 4 GiB are cut before anything is allocated.
    auto raw = RawLoggedIn();
    RpcWriter buffer;
    buffer.U32(0);
    buffer.U32(0xFFFFFFFFu);
    ASSERT_TRUE(raw->Send(RPC_READ_LOG_BUFFER, buffer));
    EXPECT_EQ(raw->ReadResult(), 0);
    uint32_t size = raw->ReadU32();
    // The log may have grown since it was read above, so the reply may be longer. The check also
    // keeps the prefix comparison below within the bytes received.
    ASSERT_GE(size, text.size());
    std::vector<uint8_t> bytes = raw->Read(size);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + text.size()), text);

    RpcWriter lines;
    lines.U32(0);
    lines.U32(0xFFFFFFFFu);
    lines.U32(0xFFFFFFFFu);
    ASSERT_TRUE(raw->Send(RPC_READ_LOG_LINES, lines));
    EXPECT_EQ(raw->ReadResult(), 0);
    size = raw->ReadU32();
    EXPECT_LE(size, kRpcMaxListBytes);
    // Exactly the announced number of bytes must follow the size, even when the capacity was cut.
    EXPECT_EQ(raw->Read(size).size(), size);
}

// ---- mail settings and the test notification ----

class MailCommands : public ProbeServerTest {
protected:
    void SetUp() override
    {
        // The settings file is chosen and loaded before the base class brings the server up, so
        // the server never works with settings from elsewhere.
        SmtpSetSettingsFile(SettingsFile().c_str());
        SmtpLoad();
        ProbeServerTest::SetUp();
    }
    void TearDown() override
    {
        // Runs after every test of this class, also after those that never called MailNotifyInit.
        MailNotifyDeInit();
        SmtpSetSettingsFile(nullptr);
    }

    std::string SettingsFile() const { return store.dir.file("Smtp.xml"); }

    // Builds a complete record for the loopback address. The record starts as zeros, so the bytes
    // behind each copied text are zero too; the password must fit its field with its terminator.
    static SMTP_HEADER Settings(int enable, uint16_t port, const char* password)
    {
        SMTP_HEADER header{};
        header.EnableNotify = enable;
        header.SmtpPort = port;
        std::strcpy(header.SmtpServer, "127.0.0.1");
        std::strcpy(header.LoginName, "mailer");
        std::strcpy(header.Password, password);
        std::strcpy(header.From, "alerts@example.com");
        std::strcpy(header.To, "ops@example.com");
        return header;
    }
};

TEST_F(MailCommands, PasswordNeverComesBackAndAnEmptyOneKeepsTheStoredOne)
{
    SMTP_HEADER sent = Settings(1, 2525, "s3cret");
    ASSERT_EQ(I(client.SmtpSetHeader(&sent)), 0);
    SMTP_HEADER got;
    std::memset(&got, 0x55, sizeof got);
    ASSERT_EQ(I(client.SmtpGetHeader(&got)), 0);
    // Compares the whole field, not just its first byte, so a remnant behind the terminator would
    // fail the test.
    EXPECT_EQ(std::string(got.Password, sizeof got.Password), std::string(sizeof got.Password, '\0'));
    EXPECT_STREQ(got.LoginName, "mailer");
    EXPECT_STREQ(got.To, "ops@example.com");
    EXPECT_EQ(got.SmtpPort, 2525);
    // The password is in the stored file, so its absence from the reply is the server's blanking
    // and not a lost setting.
    EXPECT_NE(ReadWhole(SettingsFile()).find("Password=\"s3cret\""), std::string::npos);

    // What a console sends back after reading: the blank password keeps the stored one.
    std::strcpy(got.To, "night@example.com");
    ASSERT_EQ(I(client.SmtpSetHeader(&got)), 0);
    std::string stored = ReadWhole(SettingsFile());
    EXPECT_NE(stored.find("Password=\"s3cret\""), std::string::npos);
    EXPECT_NE(stored.find("night@example.com"), std::string::npos);

    std::strcpy(got.Password, "n3w");
    ASSERT_EQ(I(client.SmtpSetHeader(&got)), 0);
    EXPECT_NE(ReadWhole(SettingsFile()).find("Password=\"n3w\""), std::string::npos);
    ASSERT_EQ(I(client.SmtpGetHeader(&got)), 0);
    EXPECT_EQ(got.Password[0], '\0');

    auto raw = RawLoggedIn();
    // One byte short of the record: the request is not taken with a missing end, the connection is
    // closed.
    ASSERT_TRUE(raw->Send(RPC_SMTP_SET_HEADER, std::vector<uint8_t>(sizeof(SMTP_HEADER) - 1)));
    EXPECT_TRUE(raw->ClosedByPeer());
}

TEST_F(MailCommands, TestNotificationAnswersWhatTheSmtpServerSaid)
{
    ASSERT_EQ(MailNotifyInit(), 0u);
    struct Case {
        const char* what;
        SMTP_HEADER settings;
        int result;
    } cases[] = {
        {"notifications off", Settings(0, 2525, "x"), PELLARIX_ERR_UNKNOW},
        {"no sender", [] {
             SMTP_HEADER h = Settings(1, 2525, "x");
             // An empty sender, with everything else as in a working setup, is enough to get -1.
             h.From[0] = 0;
             return h;
         }(), PELLARIX_ERR_UNKNOW},
        {"nothing listens on the SMTP port", Settings(1, static_cast<uint16_t>(rpc_test::FreeLoopbackPort()), "x"),
         RC_MAIL_SERVER_UNREACHABLE},
    };
    for (Case& c : cases) {
        // The settings are replaced before each send, so every case is judged by its own record.
        // Only the unreachable server has a code of its own; the other two share -1.
        ASSERT_EQ(I(client.SmtpSetHeader(&c.settings)), 0) << c.what;
        EXPECT_EQ(I(client.SmtpSentNotifyMail("Probe title", "Probe body")), c.result) << c.what;
    }
}

using test_support::SmtpSink;

// Polls a condition every 100 ms, at most 300 times.
template <class Condition>
bool Eventually(Condition condition)
{
    // The condition is tried before the first pause, so one that already holds returns at once;
    // the pauses add up to 30 seconds at most.
    for (int step = 0; step < 300; step++) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(MailCommands, TestNotificationReachesARealSink)
{
    if (!SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    const std::string output = store.dir.file("sink.out");
    SmtpSink sink(output);
    // The port is used only once the sink accepts connections; otherwise the test ends here with
    // the sink's output.
    ASSERT_TRUE(sink.WaitAccepting(60000)) << ReadWhole(output);
    const uint16_t port = sink.Port();

    ASSERT_EQ(MailNotifyInit(), 0u);
    SMTP_HEADER settings = Settings(1, port, "");
    settings.LoginName[0] = 0;  // the sink offers no AUTH
    ASSERT_EQ(I(client.SmtpSetHeader(&settings)), 0);
    ASSERT_EQ(I(client.SmtpSentNotifyMail("Probe title", "Probe body from the console")), 0);
    // The sink is a separate process and its output may appear after the command has answered,
    // hence the polling. The subject precedes the body in a message, so the check after this one
    // needs no wait.
    EXPECT_TRUE(Eventually([&] { return ReadWhole(output).find("Probe body from the console") != std::string::npos; }))
        << ReadWhole(output);
    EXPECT_NE(ReadWhole(output).find("Subject: Probe title"), std::string::npos);
}

// ---- error text ----

class ErrorText : public ProbeServerTest {};

TEST_F(ErrorText, NamesTheLastFailingResult)
{
    char text[64];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(I(client.GetErrorMessage(text, sizeof text)), 0);
    // Before any failure the text is empty, and the call still writes the terminator over the
    // fill.
    EXPECT_STREQ(text, "");

    // Notifications are off: the test mail fails with -1.
    EXPECT_EQ(I(client.SmtpSentNotifyMail("t", "c")), PELLARIX_ERR_UNKNOW);
    SysLog(nullptr, kLogInfo, "a line to count");
    EXPECT_GT(I(client.GetLogLines()), 0);  // a value, not a failure
    EXPECT_EQ(I(client.GetErrorMessage(text, sizeof text)), 0);
    EXPECT_STREQ(text, "PELLARIX_ERR_UNKNOW (-1)");
    // The capacity counts the terminator: 8 leaves room for the seven characters "PELLARI".
    EXPECT_EQ(I(client.GetErrorMessage(text, 8)), 0);
    EXPECT_STREQ(text, "PELLARI");
    // Nothing went to the server, so the connection is as it was.
    EXPECT_TRUE(client.GetConnected());

    // A platform error without a name in the table: the caller shows the system's text.
    const std::string overlong(kRpcPathCap + 1, 'e');
    EXPECT_EQ(I(client.ExportLog(overlong.c_str())), -ENAMETOOLONG);
    EXPECT_EQ(I(client.GetErrorMessage(text, sizeof text)), 0);
    // The empty text also shows that the newer failure has replaced the -1, whose name would
    // otherwise still be given.
    EXPECT_STREQ(text, "");
}

}  // namespace
