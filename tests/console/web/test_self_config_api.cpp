// /api/self: reading and storing the listening settings, changing the login.
#include "console/web/console_config.h"
#include "console/web/self_config_api.h"
#include "fake_native_layer.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using web_test::MakeRequest;
using web_test::ReadFile;
using web_test::WriteFile;

class SelfConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake_native::Reset();
        context_.activeConfigPath = dir_.file("conf/depotline.conf");
        context_.config.Config.Port = 3262;
    }
    httplib::Response Call(void (*handler)(ConsoleContext&, const httplib::Request&, httplib::Response&),
                           const std::string& method, const std::string& body)
    {
        httplib::Response response;
        handler(context_, MakeRequest(method, "/api/self/x", body), response);
        return response;
    }

    test_support::TempDir dir_{"web"};
    ConsoleContext context_;
};

TEST_F(SelfConfigTest, GetShowsInMemorySettings)
{
    httplib::Response response = Call(api_self_config_get, "GET", "");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, "{\"BindAddr\":\"\",\"Https\":false,\"Port\":3262,\"ReturnCode\":0}\n");
}

TEST_F(SelfConfigTest, PutWritesTheFileAndTheNewValues)
{
    httplib::Response response = Call(api_self_config_put, "PUT", "{\"https\":true,\"PORT\":8443,\"BindAddr\":\"\"} trailing");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ReturnCode\":0}\n");
    EXPECT_EQ(ReadFile(context_.activeConfigPath), "[Config]\n\nHttps = true\nPort = 8443\nBindAddr = ");
    EXPECT_EQ(Call(api_self_config_get, "GET", "").body,
              "{\"BindAddr\":\"\",\"Https\":true,\"Port\":8443,\"ReturnCode\":0}\n");

    WriteFile(context_.activeConfigPath, "; Port = 1\n[config]\nport = 80\n[Other]\nx = y\n");
    Call(api_self_config_put, "PUT", "{\"Port\":9000,\"BindAddr\":\"127.0.0.1\"}");
    EXPECT_EQ(ReadFile(context_.activeConfigPath),
              "; Port = 1\n[config]\nPort = 9000\nHttps = false\nBindAddr = 127.0.0.1\n[Other]\nx = y\n");
    EXPECT_EQ(Call(api_self_config_get, "GET", "").body,
              "{\"BindAddr\":\"127.0.0.1\",\"Https\":false,\"Port\":9000,\"ReturnCode\":0}\n");
}

TEST_F(SelfConfigTest, PutRefusals)
{
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    const char* kUnreadable =
        "{\"Message\":\"the body is not a JSON object of Https (true or false), Port (a whole number) and "
        "BindAddr (text)\",\"ReturnCode\":-3}\n";
    // Nested past what the reader takes: refused in words, not dropped.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"not json", 400, kUnreadable},
        {deep.c_str(), 400, "{\"Message\":\"the body's JSON nests too deeply\",\"ReturnCode\":-3}\n"},
        {"", 400, kUnreadable},
        {"{\"Https\":\"yes\",\"Port\":8443}", 400, kUnreadable},
        {"{\"Port\":8443.5}", 400, kUnreadable},
        {"[1]", 400, kUnreadable},
        {"{\"Port\":0}", 400,
         "{\"Field\":\"Port\",\"Message\":\"the port must be between 1 and 65535\",\"ReturnCode\":-3}\n"},
        {"{\"Port\":65536}", 400,
         "{\"Field\":\"Port\",\"Message\":\"the port must be between 1 and 65535\",\"ReturnCode\":-3}\n"},
        {"{\"Port\":8443,\"BindAddr\":\"1.2.3.4\\nHome = /\"}", 400,
         "{\"Field\":\"BindAddr\",\"Message\":\"the bind address holds a line end or control character\","
         "\"ReturnCode\":-3}\n"},
        // Settings the console could not listen with at its next start.
        {"{\"Port\":8443,\"BindAddr\":\"not-an-address\"}", 400,
         "{\"Field\":\"BindAddr\",\"Message\":\"\\\"not-an-address\\\" is not an IPv4 or IPv6 address\","
         "\"ReturnCode\":-3}\n"},
        {"{\"Port\":8443,\"BindAddr\":\"999.1.1.1\"}", 400,
         "{\"Field\":\"BindAddr\",\"Message\":\"\\\"999.1.1.1\\\" is not an IPv4 or IPv6 address\","
         "\"ReturnCode\":-3}\n"},
    };
    for (const Case& c : cases) {
        httplib::Response response = Call(api_self_config_put, "PUT", c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.body, c.answer) << c.body;
    }
    EXPECT_EQ(ReadFile(context_.activeConfigPath), "");
    EXPECT_EQ(context_.config.Config.Port, 3262);

    // An address of no interface of this host, and a port another program
    // holds: refused in words, the file left as it was.
    const std::string kept = "[Config]\nPort = 3262\n";
    std::filesystem::create_directories(dir_.file("conf"));
    WriteFile(context_.activeConfigPath, kept);
    httplib::Response foreign = Call(api_self_config_put, "PUT", "{\"Port\":8443,\"BindAddr\":\"192.0.2.77\"}");
    EXPECT_NE(foreign.body.find("192.0.2.77 is not an address of this host"), std::string::npos) << foreign.body;
    EXPECT_EQ(foreign.status, 400);
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int taken = ntohs(address.sin_port);
    httplib::Response busy = Call(api_self_config_put, "PUT",
                                  "{\"Port\":" + std::to_string(taken) + ",\"BindAddr\":\"127.0.0.1\"}");
    ::close(holder);
    EXPECT_NE(busy.body.find("the port " + std::to_string(taken) + " is in use on 127.0.0.1"), std::string::npos)
        << busy.body;
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(ReadFile(context_.activeConfigPath), kept);
    EXPECT_EQ(context_.config.Config.Port, 3262);

    // A file that cannot be written: -161 in words and nothing changes in memory.
    WriteFile(dir_.file("file"), "x");
    context_.activeConfigPath = dir_.file("file/depotline.conf");
    httplib::Response unwritable = Call(api_self_config_put, "PUT", "{\"Port\":8443}");
    EXPECT_EQ(unwritable.status, 500);
    EXPECT_EQ(unwritable.body, "{\"Message\":\"the settings could not be written to " + context_.activeConfigPath +
                                   "\",\"ReturnCode\":-161}\n");
    EXPECT_EQ(context_.config.Config.Port, 3262);
}

TEST_F(SelfConfigTest, LoginChange)
{
    auto change = [&](const std::string& user, const std::string& password, const std::string& newPassword) {
        std::string body = "{\"RemoteControl\":{\"UserName\":\"" + user + "\",\"Password\":\"" + password +
                           "\",\"NewPassword\":\"" + newPassword + "\"}}";
        return Call(api_request_self, "PUT", body);
    };
    const char* kWrongLogin = "{\"Message\":\"the current user name or password is wrong\",\"ReturnCode\":-321}\n";
    const std::string longPassword(256, 'p');
    const std::string longUser(256, 'u');
    struct Case {
        const char* user;
        const char* password;
        const char* newPassword;
        int status;
        const char* answer;
    };
    const Case refused[] = {
        {"root", "wrong", "new", 403, kWrongLogin},
        {"admin", "quillfen", "new", 403, kWrongLogin},
        {longUser.c_str(), "quillfen", "new", 403, kWrongLogin},
        {"root", "quillfen", "   ", 400,
         "{\"Field\":\"NewPassword\",\"Message\":\"the new password is empty\",\"ReturnCode\":-3}\n"},
        {"root", "quillfen", longPassword.c_str(), 400,
         "{\"Message\":\"the user name and the password are at most 255 bytes, without a zero byte\","
         "\"ReturnCode\":-3}\n"},
    };
    for (const Case& c : refused) {
        httplib::Response response = change(c.user, c.password, c.newPassword);
        EXPECT_EQ(response.status, c.status) << c.password;
        EXPECT_EQ(response.body, c.answer) << c.password;
    }
    EXPECT_EQ(fake_native::Login().saves, 0);

    httplib::Response response = Call(api_request_self, "PUT", "{\"RemoteControl\":{}} x");
    EXPECT_EQ(response.status, 400);  // only blanks may follow the value

    // An empty user name keeps the current one; the new password is taken as given.
    EXPECT_EQ(change("", "quillfen", "new pass ").body, "{\"ReturnCode\":0}\n");
    EXPECT_TRUE(context_.login.Accepts("root", "new pass "));
    EXPECT_FALSE(context_.login.Accepts("root", "quillfen"));
    EXPECT_FALSE(context_.login.Accepts("root", "new pass"));
    EXPECT_EQ(fake_native::Login().password, "new pass ");

    EXPECT_EQ(change(" admin ", "new pass ", "other").body, kWrongLogin);
    EXPECT_EQ(change("root", "new pass ", "other").body, "{\"ReturnCode\":0}\n");

    // A login the store does not take leaves the current one in force.
    fake_native::LoginStore store = fake_native::Login();
    store.saveResult = -161;
    fake_native::SetLogin(store);
    httplib::Response unstored = change("root", "other", "third");
    EXPECT_EQ(unstored.status, 500);
    EXPECT_NE(unstored.body.find("\"Message\":\"the new login could not be stored: "), std::string::npos)
        << unstored.body;
    EXPECT_NE(unstored.body.find("\"ReturnCode\":-161}"), std::string::npos) << unstored.body;
    EXPECT_TRUE(context_.login.Accepts("root", "other"));
}
