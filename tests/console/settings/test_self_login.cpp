// The console's own login through the native entries: the default login of a
// fresh file, saving and loading, texts that keep the stored value, cut
// texts and short buffers, the other fields of the row, and a store that
// cannot be read.
#include "console/native/native_api.h"
#include "settings_fixture.h"

#include <cstring>
#include <string>

namespace {

using namespace settings_test;

class SelfLoginTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        EnsureSelfDatabaseInitialized();
    }

    // The stored login, read with 257-byte buffers.
    std::pair<std::string, std::string> Stored()
    {
        char user[257], password[257];
        EXPECT_EQ(LoadSelfRemoteControl(user, sizeof user, password, sizeof password), 0);
        return {user, password};
    }
};

using Login = std::pair<std::string, std::string>;

// First in the file: the default login is looked up once per process.
TEST_F(SelfLoginTest, DefaultLoginIsASetting)
{
    terminate_database();
    ASSERT_EQ(::remove(dir.file(kSettingsFileName).c_str()), 0);
    ::setenv(kRemoteControlUserEnv, "operator", 1);
    ::setenv(kRemoteControlPasswordEnv, "site-secret", 1);
    EnsureSelfDatabaseInitialized();
    EXPECT_EQ(Stored(), (Login{"operator", "site-secret"}));
}

TEST_F(SelfLoginTest, FreshFileHasTheDefaultLogin)
{
    EXPECT_EQ(Stored(), (Login{"root", "quillfen"}));
}

// Each step saves (user, password) and expects the stored pair after it.
struct SaveStep {
    const char* user;
    const char* password;
    Login stored;
};

TEST_F(SelfLoginTest, SavedLoginLoadsBackAndEmptyTextsKeepTheStoredValue)
{
    const SaveStep steps[] = {
        {"admin", "n3w-pass", {"admin", "n3w-pass"}},
        {nullptr, "second", {"admin", "second"}},
        {"third", nullptr, {"third", "second"}},
        {"", "", {"third", "second"}},
        {nullptr, nullptr, {"third", "second"}},
        {"it's", "pa'ss\"word", {"it's", "pa'ss\"word"}},
    };
    for (const SaveStep& step : steps) {
        SCOPED_TRACE(std::string(step.user ? step.user : "(null)") + " / " +
                     (step.password ? step.password : "(null)"));
        ASSERT_EQ(SaveSelfRemoteControl(step.user, step.password), 0);
        EXPECT_EQ(Stored(), step.stored);
    }
    // It is stored, not only remembered.
    terminate_database();
    EXPECT_EQ(Stored(), (Login{"it's", "pa'ss\"word"}));
}

TEST_F(SelfLoginTest, LongTextsAreCutAndShortBuffersAreBounded)
{
    const std::string longName(300, 'u');
    ASSERT_EQ(SaveSelfRemoteControl(longName.c_str(), "pw"), 0);
    EXPECT_EQ(Stored().first, longName.substr(0, 255));

    // A shorter name after a longer one leaves nothing of the longer behind.
    ASSERT_EQ(SaveSelfRemoteControl("ab", nullptr), 0);
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    for (size_t i = 2; i < sizeof config.RemoteControl.UserName; i++)
        ASSERT_EQ(config.RemoteControl.UserName[i], 0) << i;

    ASSERT_EQ(SaveSelfRemoteControl("abcdefgh", "12345678"), 0);
    char user[5];
    char password[9];
    std::memset(user, 'x', sizeof user);
    std::memset(password, 'x', sizeof password);
    ASSERT_EQ(LoadSelfRemoteControl(user, sizeof user, password, sizeof password), 0);
    EXPECT_EQ(std::string(user), "abcd");
    EXPECT_EQ(std::string(password), "12345678");

    // Missing or empty buffers are left alone.
    char untouched[4] = "zzz";
    EXPECT_EQ(LoadSelfRemoteControl(nullptr, 10, untouched, 0), 0);
    EXPECT_EQ(LoadSelfRemoteControl(untouched, -1, nullptr, 0), 0);
    EXPECT_STREQ(untouched, "zzz");
}

TEST_F(SelfLoginTest, SavingTheLoginKeepsTheRestOfTheRow)
{
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    config.Port = 3300;
    config.Workers = 6;
    std::strcpy(config.PoolName, "Mine");
    config.RemoteControl.HttpPort = 9443;
    config.RemoteControl.Port = 4261;
    ASSERT_EQ(DatabaseSaveServerConfig(0, &config), 0);

    ASSERT_EQ(SaveSelfRemoteControl("admin", "pw"), 0);
    _ISCSI_SERVER_CONFIG after{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &after), 0);
    EXPECT_EQ(after.Port, 3300);
    EXPECT_EQ(after.Workers, 6u);
    EXPECT_STREQ(after.PoolName, "Mine");
    EXPECT_EQ(after.RemoteControl.HttpPort, 9443);
    EXPECT_EQ(after.RemoteControl.Port, 4261);
    EXPECT_STREQ(after.RemoteControl.UserName, "admin");
}

TEST_F(SelfLoginTest, UnreadableStoreIsReportedAndNothingChanges)
{
    ASSERT_EQ(SaveSelfRemoteControl("admin", "pw"), 0);
    terminate_database();
    ASSERT_TRUE(PageCipherSetKeyHex("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"));
    char user[16] = "before";
    char password[16] = "before";
    EXPECT_NE(LoadSelfRemoteControl(user, sizeof user, password, sizeof password), 0);
    EXPECT_STREQ(user, "before");
    EXPECT_STREQ(password, "before");
    EXPECT_NE(SaveSelfRemoteControl("intruder", "x"), 0);

    terminate_database();
    PageCipherResetKey();
    EXPECT_EQ(Stored(), (Login{"admin", "pw"}));
}

TEST_F(SelfLoginTest, RowMissingFromTheTableIsReported)
{
    ASSERT_EQ(Raw("delete from ServerConfig"), 0);
    EXPECT_EQ(SaveSelfRemoteControl("admin", "pw"), RC_NOT_FOUND);
    // Loading still answers the default login.
    EXPECT_EQ(Stored(), (Login{"root", "quillfen"}));
}

}  // namespace
