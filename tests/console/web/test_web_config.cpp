// The configuration file, its settling at start-up, the folders, paths,
// listen addresses and the command line.
#include "console/web/command_line.h"
#include "console/web/config_file.h"
#include "console/web/console_config.h"
#include "console/web/listeners.h"
#include "console/web/path_text.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using web_test::ReadFile;
using web_test::ScopedEnv;
using web_test::WriteFile;

// Checks how the console gets its settings: reading and editing the configuration text, resolving
// paths, splitting listen addresses and parsing the command line. Those tests are mostly tables of
// inputs with the exact result for each. The SettleConfigTest cases then run conf() as a whole:
// they write a file into a temporary executable folder, let conf() fill a ConsoleContext and look
// at the settled values there. What the parser leaves after a failed read matters to them, since
// conf() keeps some of those values and drops others.
TEST(ConfigFileTest, ReadsKeysValuesAndComments)
{
    Configure config;
    std::string error;
    ASSERT_TRUE(ParseConfigText("; comment\n# another\n[config]\n  https  =  yes \nPORT=8443\n"
                                "BindAddr = \"127.0.0.1\"\nHome = www\nServerKeyFile=k.pem\nServerCertFile = c.pem\n",
                                "f", config, error))
        << error;
    EXPECT_TRUE(config.Config.Https);
    EXPECT_EQ(config.Config.Port, 8443);
    EXPECT_EQ(config.Config.BindAddr, "127.0.0.1");
    EXPECT_EQ(config.Config.Home, "www");
    EXPECT_EQ(config.Config.ServerKeyFile, "k.pem");
    EXPECT_EQ(config.Config.ServerCertFile, "c.pem");
}

TEST(ConfigFileTest, BooleanForms)
{
    struct Case {
        const char* line;
        bool expected;
    };
    // A key without '=' counts as true, and the words are matched without regard to case.
    const Case cases[] = {{"Https", true},         {"Https = on", true},   {"Https = 1", true},
                          {"Https = TRUE", true},  {"Https = off", false}, {"Https = no", false},
                          {"Https = 0", false},    {"Https = false", false}};
    for (const Case& c : cases) {
        Configure config;
        // Starting from the opposite value makes a line that sets nothing fail the test.
        config.Config.Https = !c.expected;
        std::string error;
        EXPECT_TRUE(ParseConfigText(std::string("[Config]\n") + c.line + "\n", "f", config, error)) << c.line;
        EXPECT_EQ(config.Config.Https, c.expected) << c.line;
    }
}

TEST(ConfigFileTest, FailuresAndWhatStaysRead)
{
    struct Case {
        const char* text;
        bool ok;
        const char* bindAfter;  // what BindAddr holds after the read
    };
    // The two kinds of failure differ in what follows them. An unknown key or section is noted and
    // reading goes on, while a bad value, an unclosed header or a key before any section ends it,
    // so BindAddr stays empty.
    const Case cases[] = {
        // An unknown key fails the read, but the keys after it still apply.
        {"[Config]\nColour = red\nBindAddr = 10.0.0.1\n", false, "10.0.0.1"},
        {"[Other]\nx = 1\n[Config]\nBindAddr = 10.0.0.2\n", false, "10.0.0.2"},
        // A syntax error stops reading there.
        {"[Config]\nPort = many\nBindAddr = 10.0.0.3\n", false, ""},
        {"[Config\nBindAddr = 10.0.0.4\n", false, ""},
        {"BindAddr = 10.0.0.5\n", false, ""},
        {"[Config]\nHttps = maybe\n", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        Configure config;
        std::string error;
        EXPECT_EQ(ParseConfigText(c.text, "f", config, error), c.ok) << c.text;
        EXPECT_EQ(config.Config.BindAddr, c.bindAfter) << c.text;
        EXPECT_EQ(error.empty(), c.ok) << c.text;
    }
    Configure config;
    std::string error;
    // A file that cannot be opened is a failure here, unlike empty text, and the message names its
    // path.
    EXPECT_FALSE(ReadConfigFile("/nonexistent/depotline.conf", config, error));
    EXPECT_NE(error.find("/nonexistent/depotline.conf"), std::string::npos);
}

TEST(ConfigFileTest, UpdateConfFieldCases)
{
    struct Case {
        const char* content;
        const char* key;
        const char* value;
        const char* expected;
    };
    // Only the first matching key in the section changes: "Port = 1, Port = 2" set to 3 leaves the
    // second line alone. The key is found in any case but written as given, and commented lines do
    // not match. A missing key goes to the end of its section, before the next header, and a
    // missing section is added at the end of the text. The first row gets an empty line because
    // the text after its final newline counts as a line. A replaced line loses its '\r'.
    const Case cases[] = {
        {"[Config]\n", "Https", "true", "[Config]\n\nHttps = true"},
        {"[config]\nport = 80\n;Port = 1\n", "Port", "8443", "[config]\nPort = 8443\n;Port = 1\n"},
        {"[Config]\nHttps = true\n[Other]\nBindAddr = x\n", "BindAddr", "",
         "[Config]\nHttps = true\nBindAddr = \n[Other]\nBindAddr = x\n"},
        {"top = 1\n[Other]\na = b", "Port", "1", "top = 1\n[Other]\na = b\n[Config]\nPort = 1"},
        {"[Config]\nPort = 1\nPort = 2\n", "Port", "3", "[Config]\nPort = 3\nPort = 2\n"},
        {"[Config]\r\nPort = 1\r\n", "Port", "3", "[Config]\r\nPort = 3\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updateConfField(c.content, "Config", c.key, c.value), c.expected) << c.content;
}

TEST(PathTextTest, CleanJoinAndResolve)
{
    // A ".." at the root is dropped, but in a relative path it stays once nothing is left to
    // cancel: in "a/../../b" the first ".." removes "a" and the second remains, giving "../b".
    const std::pair<const char*, const char*> cleaned[] = {
        {"", "."},           {"/", "/"},           {"/a/./b/../c/", "/a/c"}, {"/../x", "/x"},
        {"a/../../b", "../b"}, {"//a//b", "/a/b"}, {"a/..", "."},
    };
    for (const auto& [in, out] : cleaned)
        EXPECT_EQ(CleanPath(in), out) << in;
    // Blanks around the path are trimmed before it is joined to the base.
    EXPECT_EQ(ResolveAgainst("/opt/c", " www "), "/opt/c/www");
    // An absolute path ignores the base, and cleaning takes off its final slash.
    EXPECT_EQ(ResolveAgainst("/opt/c", "/srv/web/"), "/srv/web");
    EXPECT_EQ(ResolveAgainst("/opt/c", "../k.pem"), "/opt/k.pem");
    // Blanks alone give an empty string, not the base folder, so a caller can tell that no path
    // was set.
    EXPECT_EQ(ResolveAgainst("/opt/c", "   "), "");
    EXPECT_EQ(DirName("/opt/c/depotline.conf"), "/opt/c");
}

TEST(ListenAddressTest, SplitHostPortCases)
{
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        int port;
    };
    // An IPv6 host needs brackets, because in "::1:3262" the port cannot be told from the address;
    // the brackets are not part of the host returned. Port 0 is accepted, while 70000 is above the
    // limit of 65535.
    const Case cases[] = {
        {"127.0.0.1:8443", true, "127.0.0.1", 8443}, {"[::1]:3262", true, "::1", 3262},
        {"[::]:0", true, "::", 0},                    {"0.0.0.0:3262", true, "0.0.0.0", 3262},
        {"::1:3262", false, "", 0},                   {"127.0.0.1:70000", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},               {"127.0.0.1", false, "", 0},
        {"[::1]3262", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        std::string error;
        EXPECT_EQ(SplitHostPort(c.address, host, port, error), c.ok) << c.address;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(CommandLineTest, OptionF)
{
    struct Case {
        std::vector<std::string> arguments;
        bool f;
        int exitStatus;
    };
    // An exitStatus of -1 means that the program goes on, 0 that help was asked for, and 2 that
    // the arguments were wrong. Parsing stops at the first argument that is not an option, so the
    // "-x" after "rest" is no error.
    const Case cases[] = {
        {{}, false, -1},           {{"-f"}, true, -1},         {{"--f"}, true, -1},
        {{"-f=false"}, false, -1}, {{"--f=true"}, true, -1},   {{"-f", "rest", "-x"}, true, -1},
        {{"-h"}, false, 0},        {{"--help"}, false, 0},     {{"-x"}, false, 2},
        {{"-f=maybe"}, false, 2},
    };
    for (const Case& c : cases) {
        CommandLine line = ParseCommandLine(c.arguments, "webconsole");
        EXPECT_EQ(line.exitStatus, c.exitStatus) << testing::PrintToString(c.arguments);
        // When the program is to exit, f has no meaning and is not compared.
        if (line.exitStatus < 0) {
            EXPECT_EQ(line.f, c.f) << testing::PrintToString(c.arguments);
        }
    }
}

// conf() over a folder that stands for the executable's, with the user's
// configuration folder inside the test's folder.
class SettleConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        exe_ = dir_.file("bin");
        ASSERT_EQ(::mkdir(exe_.c_str(), 0755), 0);
    }
    // An empty text writes no file at all, so conf() runs without one. The result refers to
    // context_, which lives as long as the test.
    ConsoleContext& Settle(const std::string& file)
    {
        if (!file.empty())
            WriteFile(exe_ + "/depotline.conf", file);
        conf(context_, exe_);
        return context_;
    }

    test_support::TempDir dir_{"web"};
    // Must stay declared after dir_, since members are built in order and this one takes its path
    // from dir_.
    ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.file("config")};
    std::string exe_;
    ConsoleContext context_;
};

TEST_F(SettleConfigTest, WithoutFileHttpOn3262AndStateFolder)
{
    // The folder is made before conf() runs, and Home then names it with a final slash.
    ASSERT_EQ(::mkdir((exe_ + "/html").c_str(), 0755), 0);
    const ConfigSection& s = Settle("").config.Config;
    EXPECT_FALSE(s.Https);
    EXPECT_EQ(s.Port, 3262);
    EXPECT_EQ(s.Home, exe_ + "/html/");
    std::string state = dir_.file("config/Morvanto/Depotline");
    EXPECT_EQ(s.ServerKeyFile, state + "/server.key");
    EXPECT_EQ(s.ServerCertFile, state + "/certchain.pem");
    // The path is set even though no such file exists.
    EXPECT_EQ(context_.activeConfigPath, exe_ + "/depotline.conf");
}

TEST_F(SettleConfigTest, PortZeroByProtocol)
{
    // With HTTPS on and no Port line, the port becomes 3262.
    EXPECT_EQ(Settle("[Config]\nHttps = true\n").config.Config.Port, 3262);
    // A second run gets a fresh context, so nothing settled by the first can carry over.
    ConsoleContext other;
    WriteFile(exe_ + "/depotline.conf", "[Config]\nHttps = false\nPort = 0\n");
    conf(other, exe_);
    // A file that turns HTTPS off and gives port 0 leads to 80, whereas having no file at all
    // leads to 3262.
    EXPECT_EQ(other.config.Config.Port, 80);
}

TEST_F(SettleConfigTest, FailedReadKeepsPathsAndIgnoresToken)
{
    // The unknown key "Colour" makes the read fail after the other lines were taken in. Https and
    // Port then go back to false and 3262, but Home and the key path keep the file's values,
    // resolved against the executable's folder.
    const ConfigSection& s =
        Settle("[Config]\nHttps = true\nPort = 9000\nToken = $ssss$x$y\nHome = www\nServerKeyFile = k/server.key\n"
               "Colour = red\n")
            .config.Config;
    EXPECT_FALSE(s.Https);
    EXPECT_EQ(s.Port, 3262);
    EXPECT_EQ(s.Home, exe_ + "/www/");
    EXPECT_EQ(s.ServerKeyFile, exe_ + "/k/server.key");
    EXPECT_TRUE(s.Token.empty());
}

TEST_F(SettleConfigTest, HomeForms)
{
    EXPECT_EQ(Settle("[Config]\nHome = /srv/web\n").config.Config.Home, "/srv/web/");
    ConsoleContext blank;
    // ResolveAgainst turns blanks into an empty string, and adding the final slash to that alone
    // would give "/".
    WriteFile(exe_ + "/depotline.conf", "[Config]\nHome = \"  \"\n");
    conf(blank, exe_);
    // Blanks name the folder of the file, never the root folder.
    EXPECT_EQ(blank.config.Config.Home, exe_ + "/");
}

TEST_F(SettleConfigTest, StateFolderFallsBackToExecutableFolder)
{
    // With XDG_CONFIG_HOME gone, the user's folder would be sought under HOME, so both must be
    // unset to reach the fallback.
    ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    const ConfigSection& s = Settle("").config.Config;
    EXPECT_EQ(s.ServerKeyFile, exe_ + "/server.key");
    pid_save(exe_);
    // The file holds the bare process number, without a newline.
    EXPECT_EQ(ReadFile(exe_ + "/depotline.pid"), std::to_string(::getpid()));
}
