/*
 * Checks that mail settings survive the trip from a caller's record to the XML file and back, and
 * that a bad record changes nothing. smtpsetheader stores a whole SMTP_HEADER, smtpgetheader hands
 * out a copy with the password blanked, and SmtpLoad fills the global SmtpMessage from the file.
 * The fixture gives each test a settings file of its own, while SmtpMessage is shared by them all.
 * A test that expects the settings to stay therefore copies SmtpMessage first and compares
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"

namespace fs = std::filesystem;

namespace {

class MailSettings : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The directory is named after the test and outlives the run, so a file left by an earlier
        // run has to go: several tests assert that no settings file exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "Smtp.xml";
        SmtpSetSettingsFile(file_.c_str());
        SetSysLogFolder(dir_.c_str());
    }
    void TearDown() override { SmtpSetSettingsFile(nullptr); }
    void Write(const std::string& text) { std::ofstream(file_) << text; }
    std::string Read() {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
    fs::path file_;
};

// The record starts zeroed, so the bytes behind each terminator are zero too; the round-trip test
// compares whole records with memcmp and relies on that. The password holds quotes and angle
// brackets because these must be escaped inside an XML attribute.
SMTP_HEADER Sample() {
    SMTP_HEADER h {};
    h.EnableNotify = 1;
    h.Authorization = 3;
    h.SmtpPort = 2525;
    strcpy(h.SmtpServer, "mail.example.com");
    strcpy(h.LoginName, "mailer");
    strcpy(h.Password, "p@ss \"word\" <x>");
    strcpy(h.From, "alerts@example.com");
    strcpy(h.To, "ops@example.com");
    strcpy(h.Cc, "cc@example.com");
    strcpy(h.Bcc, "");
    return h;
}

}  // namespace

// 1807 is one byte less than the 1808 passed along with the null pointer, so length and pointer
// are tested apart.
TEST_F(MailSettings, ShortBuffersAreRefused) {
    char buffer[sizeof(SMTP_HEADER)] = {};
    EXPECT_EQ(smtpgetheader(buffer, 1807), 87u);
    EXPECT_EQ(smtpsetheader(buffer, 1807), 87u);
    EXPECT_EQ(smtpgetheader(nullptr, 1808), 87u);
    EXPECT_FALSE(fs::exists(file_));
}

struct LoadCase {
    const char* name;
    const char* file;  // null = no file
    int enable;
    int port;
    int authorization;
    const char* server;
};

// A missing port and port 0 both load as 25, and the element's name does not matter: services and
// cfg are read alike. Unreadable text still answers 0 and gives the defaults.
TEST_F(MailSettings, LoadDefaultsAndValues) {
    const LoadCase cases[] = {
        {"no file", nullptr, 0, 25, 0, ""},
        {"port 0", "<services SmtpPort=\"0\" EnableNotify=\"1\"/>", 1, 25, 0, ""},
        {"no port", "<services SmtpServer=\"h\"/>", 0, 25, 0, "h"},
        {"values", "<cfg EnableNotify=\"1\" SmtpPort=\"587\" Authorization=\"2\" SmtpServer=\"s\"/>",
         1, 587, 2, "s"},
        {"garbage", "not xml at all <", 0, 25, 0, ""},
    };
    // The cases share SmtpMessage, so their order counts: "garbage" follows "values" and must show
    // 0, 25, 0 and an empty server, not the 1, 587, 2 and "s" loaded just before.
    for (const LoadCase& c : cases) {
        fs::remove(file_);
        if (c.file != nullptr) Write(c.file);
        EXPECT_EQ(SmtpLoad(), 0u);
        EXPECT_EQ(SmtpMessage.EnableNotify, c.enable) << c.name;
        EXPECT_EQ(SmtpMessage.SmtpPort, c.port) << c.name;
        EXPECT_EQ(SmtpMessage.Authorization, c.authorization) << c.name;
        EXPECT_STREQ(SmtpMessage.SmtpServer, c.server) << c.name;
    }
}

TEST_F(MailSettings, SaveLoadRoundTripIsPrivateAndKeepsOtherContent) {
    Write("<?xml version=\"1.0\"?><services Other=\"keep\"><child a=\"1\"/></services>");
    SMTP_HEADER h = Sample();
    EXPECT_EQ(smtpsetheader(&h, sizeof(h)), 0u);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // Write created the file with the process's default mode, so saving has to narrow the rights
    // of a file that already exists.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = Read();
    EXPECT_NE(text.find("Other=\"keep\""), std::string::npos);
    EXPECT_NE(text.find("<child a=\"1\""), std::string::npos);
    // Attributes in their order, integers in decimal.
    size_t last = 0;
    for (const char* name : {"EnableNotify=\"1\"", "SmtpServer=", "SmtpPort=\"2525\"",
                             "Authorization=\"3\"", "LoginName=", "Password=", "From=", "To=",
                             "Cc=", "Bcc="}) {
        size_t at = text.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    // Overwrites every byte, so a match below can come only from the load. The bytes behind each
    // terminator must be zero again as well, or memcmp would differ.
    memset(&SmtpMessage, 0xAB, sizeof(SmtpMessage));
    SmtpLoad();
    EXPECT_EQ(memcmp(&SmtpMessage, &h, sizeof(h)), 0);
}

// A caller can read the settings, change one field and send the record back without ever seeing
// the password: an empty one means "keep what is stored". The final SmtpLoad shows that the kept
// password reached the file too.
TEST_F(MailSettings, PasswordIsBlankedOnReadAndKeptWhenSentBackEmpty) {
    SMTP_HEADER h = Sample();
    ASSERT_EQ(smtpsetheader(&h, sizeof(h)), 0u);
    SMTP_HEADER out {};
    ASSERT_EQ(smtpgetheader(&out, sizeof(out)), 0u);
    EXPECT_EQ(out.Password[0], '\0');
    EXPECT_STREQ(out.LoginName, "mailer");
    strcpy(out.To, "new@example.com");
    ASSERT_EQ(smtpsetheader(&out, sizeof(out)), 0u);
    SmtpLoad();
    EXPECT_STREQ(SmtpMessage.Password, h.Password);
    EXPECT_STREQ(SmtpMessage.To, "new@example.com");
}

// A record of random bytes (as a fuzzed RemoteCall frame brings) is not
// stored: no settings file appears and the settings stay.
TEST_F(MailSettings, GarbageSettingsAreRefusedAndNothingIsWritten) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SMTP_HEADER h;
        unsigned state = seed;
        for (size_t i = 0; i < sizeof h; ++i) {
            state = state * 1103515245u + 12345u;
            // The bytes are the same on every run, so a failing seed can be repeated. They are
            // taken from bit 16 upwards because the low bits of such a generator repeat after a
            // short period.
            reinterpret_cast<unsigned char*>(&h)[i] = static_cast<unsigned char>(state >> 16);
        }
        const SMTP_HEADER before = SmtpMessage;
        EXPECT_EQ(smtpsetheader(&h, sizeof h), 87u) << seed;
        EXPECT_EQ(memcmp(&before, &SmtpMessage, sizeof before), 0) << seed;
    }
    EXPECT_FALSE(fs::exists(file_));
}

// A field that fills its 256 bytes has no end: refused whole (87), never
// stored cut to another address, server or secret; 255 bytes are taken.
TEST_F(MailSettings, UnterminatedFieldsAreRefusedWhole) {
    const SMTP_HEADER sample = Sample();
    ASSERT_EQ(smtpsetheader(&sample, sizeof sample), 0u);
    const SMTP_HEADER stored = SmtpMessage;
    for (size_t offset : {offsetof(SMTP_HEADER, SmtpServer), offsetof(SMTP_HEADER, LoginName),
                          offsetof(SMTP_HEADER, Password), offsetof(SMTP_HEADER, From), offsetof(SMTP_HEADER, To),
                          offsetof(SMTP_HEADER, Cc), offsetof(SMTP_HEADER, Bcc)}) {
        // Starting from a fresh sample keeps the other fields valid, so the refusal can come only
        // from the field filled here.
        SMTP_HEADER h = Sample();
        char* field = reinterpret_cast<char*>(&h) + offset;
        memset(field, 'a', SMTP_TEXT_LENGTH);
        EXPECT_EQ(smtpsetheader(&h, sizeof(h)), 87u) << "field at " << offset;
        EXPECT_EQ(memcmp(&stored, &SmtpMessage, sizeof stored), 0) << "field at " << offset;
    }
    SMTP_HEADER h = Sample();
    memset(h.SmtpServer, 'a', SMTP_TEXT_LENGTH - 1);
    h.SmtpServer[SMTP_TEXT_LENGTH - 1] = '\0';
    ASSERT_EQ(smtpsetheader(&h, sizeof(h)), 0u);
    SmtpLoad();
    EXPECT_EQ(strlen(SmtpMessage.SmtpServer), SMTP_TEXT_LENGTH - 1);
}

// Where stored is not 0 the loop never gets to SendNotifyMail, and expected goes unread.
struct NotifyCase {
    const char* name;
    int enable;
    const char* from;
    const char* to;
    uint32_t expected;
    uint32_t stored;  // what storing the settings answers
};

// Settings with line breaks in an address are refused when stored, and the
// ones before them stay.
TEST_F(MailSettings, SendNotifyMailQueuesOnlyBuildableMails) {
    MailNotifyInit();
    const NotifyCase cases[] = {
        {"off", 0, "a@example.com", "b@example.com", 0, 0},
        {"bad recipient", 1, "a@example.com", "b@example.com\r\nRCPT TO:<c@x.com>", 0, 87},
        {"bad sender", 1, "a@example.com>\r\nDATA", "b@example.com", 0, 87},
        {"empty recipient", 1, "a@example.com", "", 0, 0},
    };
    for (const NotifyCase& c : cases) {
        SMTP_HEADER h = Sample();
        h.EnableNotify = c.enable;
        strcpy(h.From, c.from);
        strcpy(h.To, c.to);
        const SMTP_HEADER before = SmtpMessage;
        ASSERT_EQ(smtpsetheader(&h, sizeof(h)), c.stored) << c.name;
        if (c.stored != 0) {
            EXPECT_EQ(memcmp(&before, &SmtpMessage, sizeof before), 0) << c.name;
            // The earlier settings are still in force, so sending now would test those: after "bad
            // recipient" SmtpMessage still has EnableNotify 0 from "off".
            continue;
        }
        EXPECT_EQ(SendNotifyMail("subject", "body"), c.expected) << c.name;
    }
    MailNotifyDeInit();
}
