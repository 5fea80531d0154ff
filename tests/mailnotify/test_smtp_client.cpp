/*
 * Runs the SMTP client against a scripted peer and checks both sides: the error number the client
 * throws, and the commands and text the peer received. A test builds a script, fills a CSmtp with
 * the peer's port, sends, then reads Transcript or Data, which wait until the peer has finished.
 * The script must hold one reply for the greeting, for each command and for the whole text,
 * because the peer hangs up when it runs out. Header layout, message lines, address checks, error
 * texts and Base64 are tested without a peer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fake_smtp_server.h"
#include "mailnotify/smtp_client.h"

namespace {

// A hyphen after the code says that more lines follow, a space marks the last one. The client has
// to read all three lines as one reply, or it would take the rest for answers to later commands.
const std::string kEhloMulti = "250-fake.example\r\n250-SIZE 1000000\r\n250 AUTH LOGIN PLAIN\r\n";

// Seven replies, for greeting, EHLO, MAIL, RCPT, DATA, the text and QUIT. There is one for RCPT,
// so the script fits a mail with exactly one recipient.
std::vector<std::string> OpenRelayScript() {
    return {"220 fake ESMTP\r\n", kEhloMulti, "250 sender ok\r\n", "250 rcpt ok\r\n",
            "354 go on\r\n", "250 queued\r\n", "221 bye\r\n"};
}

// Sets no login, and without one the client goes from EHLO straight to MAIL FROM. Tests that want
// AUTH add the login and password afterwards.
void Fill(CSmtp* mail, uint16_t port) {
    mail->SetSMTPServer("127.0.0.1", port);
    mail->SetSenderName("Storage");
    mail->SetSenderMail("alerts@example.com");
    mail->SetSubject("Disk state");
    mail->AddRecipient("ops@example.com");
    mail->AddMsgLine("all good");
}

// Turns the outcome into a number that a table can hold: 0 when Send returns, otherwise the number
// in the exception. Any other exception type passes through and fails the test.
int SendAndCatch(CSmtp* mail) {
    try {
        mail->Send();
    } catch (const ECSmtp& e) {
        return e.GetErrorNum();
    }
    return 0;
}

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0;
    }));
}

// Matches at the start of the data or right after a line break, so text inside another header's
// value does not count: "Subject: Alert  Bcc: x" has no "Bcc:" line.
bool HasHeaderLine(const std::string& data, const std::string& prefix) {
    return data.rfind(prefix, 0) == 0 || data.find("\r\n" + prefix) != std::string::npos;
}

// Uses the client library's own encoder, so the login test shows what is sent and where; that the
// encoding itself is right is shown by Base64RoundTrips.
std::string B64(const std::string& s) {
    return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

}  // namespace

TEST(SmtpClient, OpenRelayDeliversWithoutAuth) {
    FakeSmtpServer server(OpenRelayScript());
    CSmtp mail;
    Fill(&mail, server.Port());
    EXPECT_EQ(SendAndCatch(&mail), 0);
    std::vector<std::string> t = server.Transcript();
    // Seven replies give six entries, since the greeting answers no command. The assertion stops
    // the test before the indexing below could run past the end.
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(t[1], "MAIL FROM:<alerts@example.com>\r\n");
    EXPECT_EQ(t[2], "RCPT TO:<ops@example.com>\r\n");
    EXPECT_EQ(t[3], "DATA\r\n");
    EXPECT_EQ(t[4], "<DATA>");
    EXPECT_EQ(t[5], "QUIT\r\n");
    EXPECT_EQ(Count(t, "AUTH"), 0u);
    std::string data = server.Data();
    EXPECT_TRUE(HasHeaderLine(data, "From: Storage <alerts@example.com>\r\n"));
    EXPECT_TRUE(HasHeaderLine(data, "To: <ops@example.com>\r\n"));
    EXPECT_TRUE(HasHeaderLine(data, "Subject: Disk state\r\n"));
    EXPECT_TRUE(HasHeaderLine(data, "X-Priority: 3 (Normal)\r\n"));
    // The first empty line ends the header, so this finds the text as the start of the body.
    EXPECT_NE(data.find("\r\n\r\nall good\r\n"), std::string::npos);
}

// The script has three replies more than the open relay's: one each for AUTH LOGIN, the user name
// and the password. Both credentials travel as lines of their own, at entries 2 and 3 after EHLO
// and AUTH LOGIN.
TEST(SmtpClient, AuthLoginSendsBase64Credentials) {
    FakeSmtpServer server({"220 fake\r\n", kEhloMulti, "334 VXNlcm5hbWU6\r\n",
                           "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                           "354 go\r\n", "250 ok\r\n", "221 bye\r\n"});
    CSmtp mail;
    Fill(&mail, server.Port());
    mail.SetLogin("mailuser");
    mail.SetPassword("s3cret pass");
    EXPECT_EQ(SendAndCatch(&mail), 0);
    std::vector<std::string> t = server.Transcript();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[1], "AUTH LOGIN\r\n");
    EXPECT_EQ(t[2], B64("mailuser") + "\r\n");
    EXPECT_EQ(t[3], B64("s3cret pass") + "\r\n");
}

struct FailureCase {
    const char* name;
    bool login;
    const char* password;
    std::vector<std::string> replies;
    int expected;
};

// Each script stops at the step that is to fail. With only the greeting, the peer closes at once
// and the client finds the end of the connection where the EHLO reply should be: 400. A wrong code
// at the same place gives that command's own number, 301 for EHLO.
TEST(SmtpClient, DialogueFailuresCarryTheirNumbers) {
    const std::string g = "220 fake\r\n";
    const std::string ok = "250 ok\r\n";
    std::string manyLines;
    // 150 continuation lines with no closing "250 " line, sent as a single reply. The client must
    // give up with 407 instead of collecting lines for as long as they come.
    for (int i = 0; i < 150; ++i) manyLines += "250-more\r\n";
    const FailureCase cases[] = {
        {"greeting 421", false, "", {"421 busy\r\n"}, 401},
        {"EHLO refused", false, "", {g, "500 what\r\n"}, 301},
        {"no AUTH support", true, "pw", {g, kEhloMulti, "502 no auth\r\n"}, 302},
        {"login refused", true, "pw", {g, ok, "334 VXNlcm5hbWU6\r\n", "501 bad\r\n"}, 407},
        {"wrong password", true, "pw",
         {g, ok, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 bad\r\n"}, 406},
        {"empty password", true, "", {g, ok, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n"}, 205},
        {"MAIL FROM refused", false, "", {g, ok, "550 no\r\n"}, 300},
        {"RCPT refused", false, "", {g, ok, ok, "550 unknown user\r\n"}, 305},
        {"DATA refused", false, "", {g, ok, ok, ok, "554 no data\r\n"}, 303},
        {"body refused", false, "", {g, ok, ok, ok, "354 go\r\n", "554 spam\r\n"}, 306},
        {"QUIT not 221", false, "", {g, ok, ok, ok, "354 go\r\n", ok, "500 huh\r\n"}, 304},
        {"drop after greeting", false, "", {g}, 400},
        {"drop after EHLO", false, "", {g, ok}, 400},
        {"drop after DATA 354", false, "", {g, ok, ok, ok, "354 go\r\n"}, 400},
        {"drop before QUIT reply", false, "", {g, ok, ok, ok, "354 go\r\n", ok}, 400},
        {"endless reply", false, "", {g, manyLines}, 407},
        {"overlong line", false, "", {g, "250 " + std::string(20000, 'x') + "\r\n"}, 408},
    };
    for (const FailureCase& c : cases) {
        // The peer serves one connection, so each case needs its own.
        FakeSmtpServer server(c.replies);
        CSmtp mail;
        Fill(&mail, server.Port());
        if (c.login) {
            mail.SetLogin("user");
            mail.SetPassword(c.password);
        }
        EXPECT_EQ(SendAndCatch(&mail), c.expected) << c.name;
        server.Transcript();
    }
}

TEST(SmtpClient, ClosedPortFailsToConnect) {
    // Port 0 lets the kernel pick a free port. The socket never listens and is closed before the
    // client tries, so the number is valid but nobody answers there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);  // the port is now closed
    CSmtp mail;
    Fill(&mail, ntohs(a.sin_port));
    int error = SendAndCatch(&mail);
    EXPECT_TRUE(error == 104 || error == 109) << error;
}

// Recipients, Bcc recipients and the sender go through the same list; the first two answer 206,
// the sender 201. The entries with line breaks or angle brackets would otherwise be able to close
// the address and add commands of their own.
TEST(SmtpClient, BadAddressesAreRefusedBeforeAnyDialogue) {
    const char* bad[] = {"", "nobody", "@example.com", "a@", "a b@example.com", "a@b@c",
                         "<a@example.com>", "a@example.com,b@example.com",
                         "a@example.com\r\nRCPT TO:<x@evil.com>", "a@example.com>\r\nRSET",
                         "a\n@example.com"};
    for (const char* mail : bad) {
        CSmtp m;
        // Set back to 0 before each call, so a call that wrongly accepts the address shows as 0
        // and not as the number of the call before.
        int r = 0;
        try { m.AddRecipient(mail); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 206) << mail;
        r = 0;
        try { m.AddBCCRecipient(mail); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 206) << mail;
        r = 0;
        try { m.SetSenderMail(mail); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 201) << mail;
    }
    // 82 characters, 70 of them before the @: well formed, but still refused for its length.
    std::string tooLong = std::string(70, 'a') + "@example.com";
    CSmtp m;
    EXPECT_THROW(m.AddRecipient(tooLong.c_str()), ECSmtp);
    EXPECT_THROW(m.AddRecipient(nullptr), ECSmtp);
    EXPECT_NO_THROW(m.AddRecipient("first.last+tag@mail.example.com"));
}

TEST(SmtpClient, HeaderTextCannotAddHeaders) {
    FakeSmtpServer server(OpenRelayScript());
    CSmtp mail;
    Fill(&mail, server.Port());
    // Each CR and each LF turns into one space, so "Alert\r\nBcc:" becomes "Alert  Bcc:" with two
    // spaces and stays within the subject's line. The setters below try a lone LF, an empty line
    // that would end the header early, and a lone CR.
    mail.SetSubject("Alert\r\nBcc: victim@example.com");
    mail.SetSenderName("Name\nX-Injected: 1");
    mail.SetXMailer("M\r\n\r\nbody");
    mail.SetReplyTo("r@example.com\rCc: other@example.com");
    EXPECT_EQ(SendAndCatch(&mail), 0);
    std::string data = server.Data();
    for (const char* header : {"Bcc:", "X-Injected:", "Cc:"}) {
        EXPECT_FALSE(HasHeaderLine(data, header)) << header;
    }
    EXPECT_TRUE(HasHeaderLine(data, "Subject: Alert  Bcc: victim@example.com\r\n"));
    // The address named in the subject must not become a recipient either: one RCPT, for the
    // address that Fill added.
    EXPECT_EQ(Count(server.Transcript(), "RCPT"), 1u);
}

TEST(SmtpClient, BodyCannotEndDataOrStartCommands) {
    FakeSmtpServer server(OpenRelayScript());
    CSmtp mail;
    Fill(&mail, server.Port());
    mail.DelMsgLines();
    // One call may carry several lines. A bare LF goes out as CRLF, and the line holding a single
    // dot goes out as two dots; sent as it is, it would end the text and the peer would take the
    // next line for a command.
    mail.AddMsgLine("line one\r\n.\r\nMAIL FROM:<evil@example.com>\nRCPT TO:<x@example.com>");
    mail.AddMsgLine(".leading dot");
    mail.AddMsgLine(std::string(2500, 'z').c_str());
    EXPECT_EQ(SendAndCatch(&mail), 0);
    std::vector<std::string> t = server.Transcript();
    // The peer files lines of the text under Data, not in the transcript, so a second MAIL FROM
    // here would mean that the body had broken out of DATA.
    EXPECT_EQ(Count(t, "MAIL FROM"), 1u);
    EXPECT_EQ(Count(t, "RCPT TO"), 1u);
    std::string data = server.Data();
    EXPECT_NE(data.find("\r\nline one\r\n..\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:"),
              std::string::npos);
    EXPECT_NE(data.find("\r\n..leading dot\r\n"), std::string::npos);
    // Long lines are split after 998 characters, which makes 1000 with CRLF: 2500 is 998 + 998 +
    // 504.
    EXPECT_NE(data.find(std::string(998, 'z') + "\r\n" + std::string(998, 'z') + "\r\n" +
                        std::string(504, 'z') + "\r\n"),
              std::string::npos);
}

struct HeaderCase {
    const char* name;
    const char* senderName;
    const char* subject;
    int priority;
    bool lines;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

TEST(SmtpClient, HeaderLayout) {
    // An empty name or subject goes out as a space, hence the two spaces after "From:" and
    // "Subject:". Priority 5 falls back to 3, the normal one.
    const HeaderCase cases[] = {
        {"empty sender name", "", "S", 3, true, {"From:  <alerts@example.com>\r\n"}, {}},
        {"priority 5", "N", "S", 5, true, {"X-Priority: 3 (Normal)\r\n"}, {}},
        {"priority 2", "N", "S", 2, true, {"X-Priority: 2 (High)\r\n"}, {}},
        {"priority 4", "N", "S", 4, true, {"X-Priority: 4 (Low)\r\n"}, {}},
        {"empty subject", "N", "", 3, true, {"Subject:  \r\n"}, {}},
        {"cc and bcc", "N", "S", 3, true,
         {"Cc: <cc@example.com>\r\n", "MIME-Version: 1.0\r\n",
          "Content-type: text/plain; charset=US-ASCII\r\n", "Content-Transfer-Encoding: 7bit\r\n",
          "X-Mailer: Morvanto\r\n"},
         {"Bcc:"}},
    };
    for (const HeaderCase& c : cases) {
        CSmtp mail;
        mail.SetSenderName(c.senderName);
        mail.SetSenderMail("alerts@example.com");
        mail.SetSubject(c.subject);
        mail.SetXPriority(static_cast<CSmptXPriority>(c.priority));
        mail.SetXMailer("Morvanto");
        mail.AddRecipient("ops@example.com");
        mail.AddCCRecipient("cc@example.com");
        mail.AddBCCRecipient("bcc@example.com");
        std::string header = mail.FormatHeader();
        EXPECT_EQ(header.rfind("Date: ", 0), 0u) << c.name;
        // A date a reader can place: two-digit time fields and a zone.
        const std::string date = header.substr(0, header.find("\r\n"));
        EXPECT_TRUE(std::regex_match(date, std::regex(R"(Date: \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")))
            << c.name << ": " << date;
        // The header brings its own closing empty line, so the body can follow it directly.
        EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n") << c.name;
        for (const char* p : c.present) EXPECT_TRUE(HasHeaderLine(header, p)) << c.name << ": " << p;
        for (const char* a : c.absent) EXPECT_FALSE(HasHeaderLine(header, a)) << c.name << ": " << a;
    }
}

// Eight replies, one more than the open relay's, because the Bcc address takes a RCPT of its own.
TEST(SmtpClient, BccGetsRcptAndEmptyBodyIsOneSpaceLine) {
    std::vector<std::string> script = {"220 fake\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                       "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 bye\r\n"};
    FakeSmtpServer server(script);
    CSmtp mail;
    Fill(&mail, server.Port());
    mail.DelMsgLines();
    mail.AddBCCRecipient("hidden@example.com");
    EXPECT_EQ(SendAndCatch(&mail), 0);
    std::vector<std::string> t = server.Transcript();
    EXPECT_EQ(Count(t, "RCPT TO:<hidden@example.com>"), 1u);
    std::string data = server.Data();
    // The hidden address belongs in the RCPT command alone; anywhere in the text it would show the
    // other recipients who else got the mail.
    EXPECT_EQ(data.find("hidden@"), std::string::npos);
    // The header's empty line, the one-space body, then the line before ".".
    EXPECT_EQ(data.substr(data.size() - 9), "\r\n\r\n \r\n\r\n");
}

TEST(SmtpClient, MessageLineIndexesAreChecked) {
    CSmtp mail;
    mail.AddMsgLine("a");
    mail.AddMsgLine("b");
    EXPECT_STREQ(mail.GetMsgLineText(1), "b");
    // With two lines stored, 0 and 1 are valid and 2 is the first index outside. 0xFFFFFFFF
    // catches a check written as index + 1, which would wrap to 0 and pass.
    for (uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
        int r = 0;
        try { mail.GetMsgLineText(index); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 412);
        r = 0;
        try { mail.ModMsgLine(index, "x"); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 412);
        r = 0;
        try { mail.DelMsgLine(index); } catch (const ECSmtp& e) { r = e.GetErrorNum(); }
        EXPECT_EQ(r, 412);
    }
    // A null text leaves the line as it was.
    mail.ModMsgLine(0, nullptr);
    EXPECT_STREQ(mail.GetMsgLineText(0), "a");
    mail.DelMsgLine(0);
    EXPECT_EQ(mail.GetMsgLines(), 1u);
}

// 0 has an empty text, and a number outside the table, here -5, gets a fixed text instead of
// failing.
TEST(SmtpClient, ErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {102, "Function send() failed"},
        {203, "Undefined at least one reciepent"},
        {400, "Server has closed the connection"},
        {412, "Specified line number is out of message size"},
        {109, "The SMTP server could not be reached (the connection was refused or broke off)"},
        {403, "The SMTP server did not take the connection within 10 s"},
        {-5, "Undefined error id"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(ECSmtp(number).GetErrorText(), text) << number;
}

// Covers the three input lengths modulo 3: "f" needs two padding signs, "fo" one, "foo" none. The
// last pair is built with an explicit length, since its first byte is zero and would otherwise end
// the string; the bytes 00 FF 10 split into the values 0, 15, 60 and 16, which give "AP8Q".
TEST(SmtpClient, Base64RoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(B64(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
}
