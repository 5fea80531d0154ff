// The login token, Basic authentication and the loading of the login.
#include "console/web/basic_auth.h"
#include "console/web/console_login.h"
#include "console/web/md5_crypt.h"
#include "fake_native_layer.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
#include <thread>

using web_test::BasicHeader;
using web_test::MakeRequest;
using web_test::ScopedEnv;

// Checks the password hash, the Basic check built on it, and the way a login is loaded, saved and
// replaced. The hash tests stand alone, the first comparing with the system's own crypt. The login
// tests share a fixture that resets the fake native store and clears both environment settings, so
// a new ConsoleLogin starts from the built-in default. Tests that need a stored login put it into
// the fake first and then load it into the ConsoleLogin.
TEST(Md5CryptTest, MatchesTheSystemCryptForTheStandardMagic)
{
    // The 41-byte password exceeds the 16 bytes of one MD5 digest, so the digest is mixed in more
    // than once. The last row has bytes above 0x7f and a salt of eight characters, the most that
    // this scheme uses.
    const std::pair<const char*, const char*> cases[] = {
        {"", "abc"}, {"quillfen", "saltsalt"}, {"a much longer password than sixteen bytes", "x"},
        {"p\xc3\xa4ss", "12345678"},
    };
    for (const auto& [password, salt] : cases) {
        std::string setting = std::string("$1$") + salt;
        // crypt_r needs this zeroed before its first call, and its result may point into it, so it
        // must outlive the comparison below.
        crypt_data data{};
        const char* expected = crypt_r(password, setting.c_str(), &data);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(Md5Crypt(password, "$1$", salt), expected) << password;
    }
}

TEST(Md5CryptTest, TokenForm)
{
    std::string token = AuthToken("quillfen");
    // The prefix takes 18 characters and the hash 22, since 128 bits at six bits a character need
    // 22.
    EXPECT_EQ(token.size(), 40u);
    EXPECT_EQ(token.substr(0, 18), "$ssss$Rv8TnqZ3wKb$");
    // The search starts at 18, past the last '$', which is not in the hash alphabet.
    EXPECT_EQ(token.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 18),
              std::string::npos);
    EXPECT_NE(AuthToken("quillfem"), token);
}

class LoginTest : public testing::Test {
protected:
    // The fake's state is shared by the whole process, so a login left by an earlier test would
    // show up here.
    void SetUp() override { fake_native::Reset(); }
    ScopedEnv user_{"QUARVELL_REMOTE_USER", std::nullopt};
    ScopedEnv password_{"QUARVELL_REMOTE_PASSWORD", std::nullopt};
};

TEST_F(LoginTest, BasicAuthenticationAcceptsExactlyTheLogin)
{
    ConsoleLogin login;
    struct Case {
        std::string authorization;
        bool accepted;
    };
    // The second row swaps the six characters of "Basic " for lower case: the scheme ignores case,
    // while user and password do not.
    const Case cases[] = {
        {BasicHeader("root", "quillfen"), true},
        {"basic " + BasicHeader("root", "quillfen").substr(6), true},
        {BasicHeader("root", "quillfeN"), false},
        {BasicHeader("Root", "quillfen"), false},
        {BasicHeader("admin", "quillfen"), false},
        {BasicHeader("root", ""), false},
        {"", false},
        {"Basic !!!!", false},
        {"Basic cm9vdA==", false},  // "root" without ':'
        {"Bearer abc", false},
    };
    for (const Case& c : cases) {
        httplib::Response response;
        EXPECT_EQ(Authenticate(login, MakeRequest("GET", "/", "", c.authorization), response), c.accepted)
            << c.authorization;
        if (!c.accepted) {
            EXPECT_EQ(response.status, 401);
            EXPECT_EQ(response.get_header_value("WWW-Authenticate"), "Basic realm=\"Depotline\"");
            EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
            EXPECT_EQ(response.body, "401 Unauthorized\n");
        }
    }
    // A password may hold ':' after the first one.
    login.Replace("admin", "pa:ss");
    httplib::Response response;
    // The decoded text is "admin:pa:ss", and only the first ':' splits it.
    EXPECT_TRUE(Authenticate(login, MakeRequest("GET", "/", "", BasicHeader("admin", "pa:ss")), response));
    EXPECT_EQ(login.Secret2("admin", "any realm"), AuthToken("pa:ss"));
    // Replace left no trace of the default user, so it now has no secret.
    EXPECT_EQ(login.Secret2("root", "any realm"), "");
}

TEST_F(LoginTest, LoadTakesStoredLoginAndDefaultsForEmptyFields)
{
    fake_native::SetLogin({"admin", "s3cret", 0, 0, 0});
    ConsoleLogin login;
    EXPECT_EQ(login.loadSelfRemoteControl(), "");
    EXPECT_TRUE(login.Accepts("admin", "s3cret"));
    EXPECT_FALSE(login.Accepts("root", "quillfen"));

    // Empty fields bring back the defaults, not the login loaded just before.
    fake_native::SetLogin({"", "", 0, 0, 0});
    EXPECT_EQ(login.loadSelfRemoteControl(), "");
    EXPECT_TRUE(login.Accepts("root", "quillfen"));
}

TEST_F(LoginTest, FailedLoadKeepsTheLoginAndDefaultIsASetting)
{
    ScopedEnv password("QUARVELL_REMOTE_PASSWORD", "from-env");
    ConsoleLogin login;
    EXPECT_TRUE(login.Accepts("root", "from-env"));
    // The third field is the code that the load reports, so "admin" must not be taken over.
    fake_native::SetLogin({"admin", "x", -5, 0, 0});
    EXPECT_EQ(login.loadSelfRemoteControl(), "LoadSelfRemoteControl failed: -5");
    EXPECT_TRUE(login.Accepts("root", "from-env"));
    EXPECT_FALSE(login.Accepts("root", "quillfen"));
}

TEST_F(LoginTest, SaveReportsTheStoreCode)
{
    EXPECT_EQ(saveSelfRemoteControl("admin", "new"), "");
    EXPECT_EQ(fake_native::Login().user, "admin");
    // Changing a copy of the store keeps its other fields as the save left them.
    fake_native::LoginStore store = fake_native::Login();
    store.saveResult = -161;
    fake_native::SetLogin(store);
    EXPECT_EQ(saveSelfRemoteControl("admin", "new"), "SaveSelfRemoteControl failed: -161");
}

// Checks see the old or the new login whole while it is replaced.
TEST_F(LoginTest, ReplaceIsSeenWholeByConcurrentChecks)
{
    ConsoleLogin login;
    login.Replace("a", "pa");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread checker([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            // Only a/pa and b/pb are ever stored, so a crossed pair can match only if one check
            // mixes two logins.
            if (login.Accepts("a", "pb") || login.Accepts("b", "pa"))
                torn++;
        }
    });
    for (int i = 0; i < 50; ++i)
        login.Replace(i % 2 ? "a" : "b", i % 2 ? "pa" : "pb");
    stop = true;
    // The join comes before torn is read, so the last check is counted too.
    checker.join();
    EXPECT_EQ(torn, 0);
}
