// The settings database: a fresh file, the StorageServers rows, the server
// configuration row with its remote-control block in both stored forms,
// upgrades of older files, the page cipher on disk and a wrong key, and
// concurrent callers.
#include "settings_fixture.h"

#include "configdb/stored_fields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace settings_test;

// Exercises the settings database through its own calls and checks each effect by reading it back,
// from the tables or from the raw file. The fixture points the store at a private folder and
// creates the file, so a test starts with the default rows present. Tests that need another
// starting point close the connection, remove the file or change the cipher key, and let the next
// call open the store again. Raw statements plant rows and older tables that the normal calls
// would not write. The connection, the folder and the key belong to the whole process, so the
// order of closing and changing them matters.
class SettingsDatabaseTest : public SettingsTest {
protected:
    void SetUp() override
    {
        // The base part has to run first: it closes a connection left open and selects this test's
        // folder, so that the file created next lands there.
        SettingsTest::SetUp();
        initialize_database();
    }
    // Starts again from an empty folder, with the connection closed.
    void RemoveFile()
    {
        // Closing comes before removing, because a removed file lives on under an open descriptor
        // and later statements would still go to it.
        terminate_database();
        // The file must exist, which holds after SetUp. A failed assertion here returns from this
        // helper only, and the calling test goes on.
        ASSERT_EQ(::remove(dir.file(kSettingsFileName).c_str()), 0);
    }

    // Adds one server of the managed type and returns the call's result. Whatever ID the call left
    // in the record goes to lastId, after a refusal too.
    int Add(const char* name, const char* user = "root", const char* password = "pw", USHORT port = 3261)
    {
        _ISCSI_SERVER record{};
        // If the call fails without touching the record, lastId gets this marker and not the ID of
        // an earlier add.
        record.ID = STORAGE_SERVER_NO_ID;
        int result = DatabaseAddStorageServer(&record, STORAGE_SERVER_TYPE_MANAGED, name, user, password, port);
        lastId = record.ID;
        return result;
    }
    // Lists the managed servers in the order the database gives them. The first call has no buffer
    // and only learns the size; with no rows it answers 0 and a size of 0, otherwise
    // RC_BUFFER_TOO_SMALL and the size to allocate.
    std::vector<DWORD> Ids()
    {
        DWORD size = 0;
        int first = DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, nullptr, 0, &size);
        if (size == 0) {
            EXPECT_EQ(first, 0);
            return {};
        }
        EXPECT_EQ(first, RC_BUFFER_TOO_SMALL);
        // The size counts bytes, four for each ID, so a size of 8 makes room for two IDs.
        std::vector<DWORD> ids(size / 4);
        EXPECT_EQ(DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, ids.data(), size, &size), 0);
        return ids;
    }

    // Overwritten by every Add, so a test that needs an ID later copies it first.
    ULONG lastId = 0;
};

// ---- a fresh file ----

TEST_F(SettingsDatabaseTest, FreshFolderGetsBothTablesAndTheDefaultRow)
{
    // SetUp has already made a file; removing it makes the checks below look at one created from
    // nothing here.
    RemoveFile();
    initialize_database();
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(kSettingsFileName).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: reading and writing for the
    // owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    // Asking for row 0 answers the row whose ID is 1, so 0 serves as the way to name the default
    // row.
    EXPECT_EQ(config.PoolID, 1u);
    EXPECT_STREQ(config.PoolName, "DefaultPool");
    EXPECT_EQ(config.Port, 3260);
    EXPECT_EQ(config.Workers, 1u);
    EXPECT_EQ(config.AutoStart, 1u);
    EXPECT_EQ(config.IPFamily, 2u);
    EXPECT_STREQ(config.RemoteControl.UserName, "root");
    EXPECT_STREQ(config.RemoteControl.Password, "quillfen");
    EXPECT_EQ(config.RemoteControl.Port, 3261);
    EXPECT_EQ(config.RemoteControl.HttpPort, 3262);
    EXPECT_TRUE(Ids().empty());

    // Running the bootstrap again adds no second row.
    initialize_database();
    // SettingsCall hands back what the lambda returns, so the row count arrives as the result.
    int rows = SettingsCall([] { return g_db.execScalar("select count(*) from ServerConfig"); });
    EXPECT_EQ(rows, 1);
}

// Runs inside the private folder, so the file made by the fallback does not end up in the
// directory the tests were started from.
TEST_F(SettingsDatabaseTest, FolderThatCannotBeOpenedFallsBackToTheCurrentFolder)
{
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Without this the file from SetUp would satisfy the existence check at the end.
    RemoveFile();
    // The parent folder does not exist, and SQLite creates files but no directories, so opening
    // there has to fail.
    SetSettingsFolder(dir.file("missing/folder").c_str());
    initialize_database();
    EXPECT_EQ(Add("fallback"), 0);
    EXPECT_EQ(::access(dir.file(kSettingsFileName).c_str(), F_OK), 0);
    terminate_database();
    // The working directory is shared by the whole process, so later tests need the previous one
    // back.
    ASSERT_EQ(::chdir(previous), 0);
}

// ---- StorageServers ----

TEST_F(SettingsDatabaseTest, StorageServerRowsRoundTrip)
{
    // Quotes and SQL in values are data, never statement text.
    const char* name = "o'brien.example'; drop table StorageServers; --";
    ASSERT_EQ(Add("first.example", "admin", "s3cret", 4000), 0);
    const ULONG first = lastId;
    ASSERT_EQ(Add(name, "us'er", "pa'ss"), 0);
    const ULONG second = lastId;
    EXPECT_NE(first, second);
    // Compared without sorting: the list has to come in the order the rows were added.
    EXPECT_EQ(Ids(), (std::vector<DWORD>{first, second}));

    char text[256], password[256];
    USHORT port = 0;
    ASSERT_EQ(DatabaseGetStorageServerName((int)second, text, sizeof text, &port), 0);
    EXPECT_STREQ(text, name);
    EXPECT_EQ(port, 3261);
    // One size covers both buffers, so they must be equally large; here both have 256 bytes.
    ASSERT_EQ(DatabaseGetStorageServerUser((int)second, text, password, sizeof text), 0);
    EXPECT_STREQ(text, "us'er");
    EXPECT_STREQ(password, "pa'ss");

    ASSERT_EQ(DatabaseSetStorageServer((int)first, "renamed.example", 5000, "u2", "p2"), 0);
    ASSERT_EQ(DatabaseGetStorageServerName((int)first, text, sizeof text, &port), 0);
    EXPECT_STREQ(text, "renamed.example");
    EXPECT_EQ(port, 5000);
    ASSERT_EQ(DatabaseGetStorageServerUser((int)first, text, password, sizeof text), 0);
    EXPECT_STREQ(text, "u2");
    EXPECT_STREQ(password, "p2");

    // Starting at -1 shows that the 0 of a new row was really written by the call.
    int relation = -1;
    ASSERT_EQ(DatabaseGetStorageServerRelation((int)first, &relation), 0);
    EXPECT_EQ(relation, 0);
    ASSERT_EQ(DatabaseSetStorageServerRelation((int)first, 7), 0);
    ASSERT_EQ(DatabaseSetStorageServerFlags((int)first, 3), 0);
    // Read after the flags were set, so this also shows that writing the flags leaves the relation
    // at 7.
    ASSERT_EQ(DatabaseGetStorageServerRelation((int)first, &relation), 0);
    EXPECT_EQ(relation, 7);
    EXPECT_EQ(SettingsCall([&] { return g_db.execScalar("select Flags from StorageServers where ID=?", {first}); }),
              3);

    ASSERT_EQ(DatabaseDeleteStorageServer((int)first), 0);
    // Deleting a row that is already gone is an error, not a silent success.
    EXPECT_EQ(DatabaseDeleteStorageServer((int)first), RC_NOT_FOUND);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{second}));
    EXPECT_EQ(DatabaseGetStorageServerName((int)first, text, sizeof text, &port), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseGetStorageServerUser((int)first, text, password, sizeof text), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseGetStorageServerRelation((int)first, &relation), RC_NOT_FOUND);
}

TEST_F(SettingsDatabaseTest, SecondRowOfTheSameAddressPortAndTypeIsRefused)
{
    ASSERT_EQ(Add("twice.example"), 0);
    const ULONG id = lastId;
    lastId = 12345;
    // The user and password differ from the first row, which shows that they play no part in
    // deciding what counts as a duplicate.
    EXPECT_EQ(Add("twice.example", "other", "other"), RC_EXISTS);
    EXPECT_EQ(lastId, STORAGE_SERVER_NO_ID);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{id}));
    // Two services on one host are two servers: the port tells them apart.
    ASSERT_EQ(Add("twice.example", "root", "pw", 3300), 0);
    const ULONG otherPort = lastId;
    EXPECT_NE(otherPort, id);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{id, otherPort}));
    EXPECT_EQ(Add("twice.example", "root", "pw", 3300), RC_EXISTS);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{id, otherPort}));
    // Another type is another list.
    _ISCSI_SERVER record{};
    // The same address and port are accepted under type 1. Ids() asks for the managed type only,
    // so its list stays as it was.
    EXPECT_EQ(DatabaseAddStorageServer(&record, 1, "twice.example", "u", "p", 3261), 0);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{id, otherPort}));
}

TEST_F(SettingsDatabaseTest, ListAndTextsStayInsideTheCallersBuffers)
{
    ASSERT_EQ(Add("a.example"), 0);
    ASSERT_EQ(Add("b.example", "longuser", "longpassword"), 0);
    DWORD size = 0;
    EXPECT_EQ(DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, nullptr, 0, &size), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    // The third entry is a guard: two IDs fill 8 bytes, and a write past them would change 0xABCD.
    DWORD ids[3] = {0, 0, 0xABCD};
    size = 0;
    // Four bytes would hold one of the two IDs, but a short buffer gets none of them, only the
    // size needed.
    EXPECT_EQ(DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, ids, 4, &size), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, ids, 8, &size), 0);
    EXPECT_EQ(ids[2], 0xABCDu);

    // Six bytes hold five characters and the terminator, so "longuser" becomes "longu" and
    // "longpassword" becomes "longp", and the call still succeeds.
    char user[6], password[6];
    ASSERT_EQ(DatabaseGetStorageServerUser((int)ids[1], user, password, sizeof user), 0);
    EXPECT_STREQ(user, "longu");
    EXPECT_STREQ(password, "longp");
    USHORT port = 0;
    // A caller that wants only the port may pass no name buffer.
    EXPECT_EQ(DatabaseGetStorageServerName((int)ids[1], nullptr, 0, &port), 0);
    EXPECT_EQ(port, 3261);
}

// ---- the server configuration row ----

TEST_F(SettingsDatabaseTest, ServerConfigurationRoundTrips)
{
    initialize_database();
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    // These values differ from the defaults of a fresh row, such as 3260 for the port and 1 for
    // the workers, so a load that fell back to the defaults would be noticed.
    config.Port = 3270;
    config.Workers = 4;
    config.Flags = 1;
    config.AutoStart = 0;
    config.IPFamily = 30;
    // Most of the bytes are zero with a 9 at the end, so treating the address as text would lose
    // its tail.
    const unsigned char address[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    std::memcpy(config.AddressV6, address, sizeof address);
    std::strcpy(config.PoolName, "Pool'A");
    std::strcpy(config.RemoteControl.UserName, "admin");
    std::strcpy(config.RemoteControl.Password, "n3w'pass");
    config.RemoteControl.HttpPort = 8443;
    ASSERT_EQ(DatabaseSaveServerConfig(0, &config), 0);

    // Closing the connection makes the next load read from the file and not from anything
    // remembered. It also asks for row 1 where the save used 0, since both name the same row.
    terminate_database();
    _ISCSI_SERVER_CONFIG loaded{};
    ASSERT_EQ(DatabaseLoadServerConfig(1, &loaded), 0);
    EXPECT_EQ(loaded.Port, 3270);
    EXPECT_EQ(loaded.Workers, 4u);
    EXPECT_EQ(loaded.Flags, 1u);
    EXPECT_EQ(loaded.AutoStart, 0u);
    EXPECT_EQ(loaded.IPFamily, 30u);
    EXPECT_EQ(std::memcmp(loaded.AddressV6, address, sizeof address), 0);
    EXPECT_STREQ(loaded.PoolName, "Pool'A");
    // Compares the whole block byte by byte, including what follows the ends of the texts.
    EXPECT_EQ(std::memcmp(&loaded.RemoteControl, &config.RemoteControl, sizeof config.RemoteControl), 0);

    // Saving only updates: an unknown ID is refused and no row is made for it, while loading the
    // same ID succeeds with defaults.
    EXPECT_EQ(DatabaseSaveServerConfig(7, &config), RC_NOT_FOUND);
    // A row that does not exist loads as the defaults.
    _ISCSI_SERVER_CONFIG missing{};
    ASSERT_EQ(DatabaseLoadServerConfig(7, &missing), 0);
    EXPECT_EQ(missing.Port, 3260);
    EXPECT_STREQ(missing.RemoteControl.UserName, "root");
}

// The stored block as the table holds it, and what loads from it.
struct StoredBlockCase {
    // Also used as the test name, so it may hold only letters, digits and underscores and must be
    // unique in the list.
    const char* label;
    bool oldForm;
    USHORT port;
    // Used for the current form only; the branch for the old form never reads it.
    USHORT httpPort;
    USHORT loadedPort;
    USHORT loadedHttpPort;
    const char* loadedUser;
};

// GoogleTest finds this through the namespace of its argument and prints the label in failures
// instead of the raw bytes of the struct.
void PrintTo(const StoredBlockCase& c, std::ostream* out)
{
    *out << c.label;
}

// Adds only the parameter interface, because the fixture already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class StoredBlockTest : public SettingsDatabaseTest, public testing::WithParamInterface<StoredBlockCase> {};

TEST_P(StoredBlockTest, LoadsAsStored)
{
    const StoredBlockCase& c = GetParam();
    initialize_database();
    std::string text;
    if (c.oldForm) {
        _REMOTE_CONTROL_OLD old{};
        old.Port = c.port;
        std::strcpy(old.UserName, "olduser");
        std::strcpy(old.Password, "oldpass");
        text = EncodeStoredBlock(&old, sizeof old);
    } else {
        _REMOTE_CONTROL block{};
        block.IPFamily = 2;
        block.Port = c.port;
        block.HttpPort = c.httpPort;
        std::strcpy(block.UserName, "olduser");
        std::strcpy(block.Password, "oldpass");
        text = EncodeStoredBlock(&block, sizeof block);
    }
    // Writes the column directly, so the loader meets exactly this block and nothing the save call
    // might have adjusted.
    ASSERT_EQ(Raw("update ServerConfig set RemoteControl=? where ID=1", {text}), 0);
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    EXPECT_EQ(config.RemoteControl.Port, c.loadedPort);
    EXPECT_EQ(config.RemoteControl.HttpPort, c.loadedHttpPort);
    EXPECT_STREQ(config.RemoteControl.UserName, c.loadedUser);
}

// A missing web port is filled in alone: 4000 and "olduser" stay and 3262 is added. A missing main
// port discards the whole block, so in the last case neither 9000 nor "olduser" survives and the
// defaults 3261, 3262 and "root" load.
INSTANTIATE_TEST_SUITE_P(Forms, StoredBlockTest,
    testing::Values(StoredBlockCase{"OldWithPort", true, 4000, 0, 4000, 3262, "olduser"},
                    StoredBlockCase{"OldWithoutPort", true, 0, 0, 3261, 3262, "root"},
                    StoredBlockCase{"CurrentWithoutWebPort", false, 4000, 0, 4000, 3262, "olduser"},
                    StoredBlockCase{"CurrentWithoutPort", false, 0, 9000, 3261, 3262, "root"}),
    [](const testing::TestParamInfo<StoredBlockCase>& info) { return std::string(info.param.label); });

TEST_F(SettingsDatabaseTest, OlderFilesAreUpgraded)
{
    // Tables as older consoles made them, before the later columns.
    RemoveFile();
    // This table has no Flags column and none for the relation, which the calls after the upgrade
    // need.
    ASSERT_EQ(Raw("CREATE TABLE StorageServers(ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, Type INTEGER, "
                  "ServerName VARCHAR(256) NOT NULL, Port INTEGER, UserName VARCHAR(256) NOT NULL, "
                  "Password VARCHAR(256) NOT NULL)"),
              0);
    ASSERT_EQ(Raw("insert into StorageServers(Type, ServerName, Port, UserName, Password) "
                  "values(0, 'kept.example', 3261, 'root', 'pw')"),
              0);
    // This one lacks the RemoteControl column and one for the workers, so their values after
    // loading have to come from the defaults.
    ASSERT_EQ(Raw("CREATE TABLE ServerConfig(ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, PoolType INTEGER, "
                  "Family INTEGER, PoolName VARCHAR(256), BindAddress VARCHAR(256), BindPort INTEGER, "
                  "Started INTEGER, Flags INTEGER)"),
              0);
    ASSERT_EQ(Raw("insert into ServerConfig(PoolType, Family, PoolName, BindAddress, BindPort, Started, Flags) "
                  "values(0, 2, 'DefaultPool', '0.0.0.0', 3260, 1, 0)"),
              0);
    // Runs only after both tables hold a row, so the upgrade has to keep existing data.
    initialize_database();

    int relation = -1;
    // The row inserted above is the first in its table and so has ID 1. Setting its flags fails
    // unless the column was added.
    ASSERT_EQ(DatabaseSetStorageServerFlags(1, 2), 0);
    ASSERT_EQ(DatabaseGetStorageServerRelation(1, &relation), 0);
    EXPECT_EQ(relation, 0);

    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &config), 0);
    EXPECT_EQ(config.Workers, 1u);
    EXPECT_STREQ(config.RemoteControl.UserName, "root");
    // Loading could answer defaults without the new column; saving and loading a changed name
    // shows that it really stores.
    std::strcpy(config.RemoteControl.UserName, "upgraded");
    ASSERT_EQ(DatabaseSaveServerConfig(0, &config), 0);
    _ISCSI_SERVER_CONFIG loaded{};
    ASSERT_EQ(DatabaseLoadServerConfig(0, &loaded), 0);
    EXPECT_STREQ(loaded.RemoteControl.UserName, "upgraded");
}

// ---- the page cipher ----

TEST_F(SettingsDatabaseTest, FileOnDiskIsEnciphered)
{
    ASSERT_EQ(Add("plainly-visible-host.example", "visible-user", "visible-password"), 0);
    // The file is read from outside the database, so the connection is closed first and nothing is
    // left waiting to be written.
    terminate_database();
    const std::string bytes = FileBytes();
    // In an empty file none of the texts would be found, and the search below would pass without
    // proving anything.
    ASSERT_FALSE(bytes.empty());
    // Covers row values, a table name, the default password and the text that begins every
    // ordinary SQLite file, so data, schema and header are each looked at.
    for (const char* text : {"plainly-visible-host", "visible-user", "visible-password", "SQLite format 3",
                             "StorageServers", "quillfen"})
        EXPECT_EQ(bytes.find(text), std::string::npos) << text;
}

TEST_F(SettingsDatabaseTest, AnotherKeyFailsCleanlyAndLeavesTheFileAlone)
{
    ASSERT_EQ(Add("keyed.example"), 0);
    terminate_database();
    const std::string before = FileBytes();

    // The key is changed while no connection is open, so the next open is the first to use it.
    ASSERT_TRUE(PageCipherSetKeyHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    initialize_database();
    DWORD size = 0;
    EXPECT_NE(DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, nullptr, 0, &size), 0);
    // A caller that looks only at the size sees an empty list.
    EXPECT_EQ(size, 0u);
    _ISCSI_SERVER_CONFIG config{};
    EXPECT_NE(DatabaseLoadServerConfig(0, &config), 0);
    EXPECT_NE(DatabaseSaveServerConfig(0, &config), 0);
    EXPECT_NE(Add("other.example"), 0);
    // Closes first, so that a change still pending would reach the file before the comparison.
    terminate_database();
    EXPECT_EQ(FileBytes(), before);

    PageCipherResetKey();
    // With the first key back the single row is "keyed.example"; the refused add left nothing.
    EXPECT_EQ(Ids().size(), 1u);
}

// ---- concurrent callers ----

TEST_F(SettingsDatabaseTest, ConcurrentCallersAreSerialised)
{
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own list, so the lists
    // need no lock.
    std::vector<std::vector<ULONG>> added(kThreads);
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                // Repeated in every round, so the bootstrap competes with the adds and loads of
                // the other threads.
                initialize_database();
                _ISCSI_SERVER record{};
                std::string name = "host-" + std::to_string(t) + "-" + std::to_string(i);
                // A failed add is not reported here, but it leaves the list short of ten and is
                // caught after the join.
                if (DatabaseAddStorageServer(&record, 0, name.c_str(), "u", "p", 3261) == 0)
                    added[t].push_back(record.ID);
                _ISCSI_SERVER_CONFIG config{};
                EXPECT_EQ(DatabaseLoadServerConfig(0, &config), 0);
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::set<ULONG> ids;
    for (const auto& list : added) {
        EXPECT_EQ(list.size(), (size_t)kEach);
        ids.insert(list.begin(), list.end());
    }
    // The set drops duplicates, so 4 × 10 = 40 entries mean that no ID was given out twice.
    EXPECT_EQ(ids.size(), (size_t)(kThreads * kEach));
    EXPECT_EQ(Ids().size(), (size_t)(kThreads * kEach));
}

}  // namespace
