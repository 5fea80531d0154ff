// Import of an older database: a file of the older tables, written here
// with SQLite itself through the page cipher, is imported and every row
// checked; crafted files (over-long values, missing tables and columns, no
// file, no database) import what they can and report the rest.
#include "common/record_types.h"
#include "configdb/older_import.h"
#include "configdb/pagecipher_vfs.h"
#include "configdb/serverconfig.h"
#include "configdb/targets_table.h"
#include "tables_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

using namespace configdb_test;

namespace {

// The older release's tables, as the import reads them.
const char kOlderUsers[] = "create table users (ID INTEGER PRIMARY KEY, UserName TEXT, Password TEXT)";
const char kOlderGroups[] = "create table groups (ID INTEGER PRIMARY KEY, GroupName TEXT, Access INTEGER)";
const char kOlderRelations[] = "create table relations (GroupID INTEGER, UserID INTEGER)";
// There is no address family among these columns, so imported filters read back with IpFamily
// NULL.
const char kOlderFilters[] =
    "create table filters (ID INTEGER PRIMARY KEY, IpAddress INTEGER, Access INTEGER, HasName INTEGER, "
    "HostName TEXT, TargetID INTEGER)";
// Only the column list is kept here, without a closing bracket or trailing comma, because
// OlderTargets ends it in one of two ways.
const char kOlderTargetColumns[] =
    "ID INTEGER PRIMARY KEY, TargetName TEXT, Enabled INTEGER, MediaType INTEGER, DeviceType INTEGER, "
    "AuthMode INTEGER, LockVolume INTEGER, MultipleInitiator INTEGER, ReportReadonly INTEGER, HardSerial TEXT, "
    "DeviceSize INTEGER, StartOffset INTEGER, Source TEXT, VirtualWriteMode INTEGER, VirtualWriteQuota INTEGER, "
    "InheritAuthorization INTEGER, InheritTargetPortal INTEGER, VirtualWritePath TEXT, Params TEXT";
const char kOlderApplications[] =
    "create table applications (ID INTEGER PRIMARY KEY, TargetID INTEGER, TargetName TEXT, "
    "ApplicationType INTEGER, Params TEXT)";
const char kOlderPortals[] =
    "create table PortalAddress (ID INTEGER PRIMARY KEY, Address INTEGER, Port INTEGER, Type INTEGER, "
    "TargetID INTEGER)";
const char kOlderChapLinks[] =
    "create table TargetChapRelations (ID INTEGER PRIMARY KEY, TargetID INTEGER, ChapID INTEGER, Type INTEGER, "
    "Access INTEGER)";
const char kOlderServerConfig[] =
    "create table ServerConfig (ID INTEGER PRIMARY KEY, BindAddress INTEGER, BindPort INTEGER, Started INTEGER)";

// Builds the create statement in both forms an older file may have. Cache goes last, so the shared
// column list stays the same whether or not it follows.
std::string OlderTargets(bool withCache)
{
    return std::string("create table Targets (") + kOlderTargetColumns + (withCache ? ", Cache TEXT)" : ")");
}

// A target row of the older table; the texts are this test's own.
std::string OlderTargetInsert(int id, const std::string& name, const std::string& source, const char* cache)
{
    // The columns are named rather than taken by position, so one insert fits the table with Cache
    // and the table without it.
    std::string columns = "ID, TargetName, Enabled, MediaType, DeviceType, AuthMode, LockVolume, "
                          "MultipleInitiator, ReportReadonly, HardSerial, DeviceSize, StartOffset, Source, "
                          "VirtualWriteMode, VirtualWriteQuota, InheritAuthorization, InheritTargetPortal, "
                          "VirtualWritePath, Params";
    // Several values are chosen to show a loss on the way: 5000000000 does not fit in 32 bits,
    // 65537 does not fit in 16, and the sixteen hex digits of the serial must load as eight bytes.
    // The ID is repeated in the virtual write path, so a row can be told from its neighbours.
    // Names and sources are pasted in unescaped and must not contain a single quote.
    std::string values = std::to_string(id) + ", '" + name +
                         "', 1, 65537, 0, 2, 1, 0, 1, '0102030405060708', 5000000000, 4096, '" + source +
                         "', 1, 300, 1, 0, '/vw/" + std::to_string(id) + "', 'cGFyYW1z'";
    // A null pointer leaves the column out, as the table without Cache requires; an empty text
    // still names the column and stores an empty value.
    if (cache) {
        columns += ", Cache";
        values += std::string(", '") + cache + "'";
    }
    return "insert into Targets(" + columns + ") values(" + values + ")";
}

// An older database file beside Users.db, written through the page cipher.
class OlderFile {
public:
    // Registers the cipher layer before opening, since SQLite finds a file-system layer by its
    // name. An existing file is opened and kept, so a test that wants a fresh one removes it
    // first. EXPECT is used because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    explicit OlderFile(const std::string& path)
    {
        EXPECT_EQ(PageCipherVfsRegister(), SQLITE_OK);
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPageCipherVfsName),
                  SQLITE_OK);
    }
    // Closing happens here, so the tests put the object in a block of its own: the file is
    // finished and released before the import opens it.
    ~OlderFile() { sqlite3_close(mDb); }
    OlderFile(const OlderFile&) = delete;
    OlderFile& operator=(const OlderFile&) = delete;

    void Exec(const std::string& sql)
    {
        // SQLite allocates the message and the caller frees it. It stays null on success, which
        // sqlite3_free accepts.
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }

private:
    sqlite3* mDb = nullptr;
};

class OlderImportTest : public TablesTest {
protected:
    // The import is given the bare name "old20.db" and finds it in the test's directory, so this
    // name and the one in Import must stay the same.
    std::string OlderPath() const { return dir.file("old20.db"); }

    // Runs the import and hands back its report. The call must return 0 even when single steps
    // fail: a missing table or column shows up in that step's problem text, not in the return
    // code.
    ImportReport Import()
    {
        ImportReport report;
        EXPECT_EQ(ImportOlderDatabase("old20.db", &report), 0);
        return report;
    }

    // Every row of a query, its columns joined by '|'.
    std::vector<std::string> Rows(const std::string& sql)
    {
        std::vector<std::string> rows;
        // The query runs inside StoreCall, and its result code is checked afterwards so that a
        // failure names the SQL. The rows are collected by reference, outside the call.
        const int rc = StoreCall([&] {
            CppSQLite3Table table = g_db.getTable(sql.c_str());
            for (int r = 0; r < table.numRows(); r++) {
                table.setRow(r);
                std::string line;
                // A NULL is written out as the word NULL, which keeps it apart from an empty text.
                // A filter without host name and family thus reads "167772161|1|0||0|NULL": the
                // host name is empty, the family is NULL.
                for (int c = 0; c < table.numFields(); c++)
                    line += (c ? "|" : "") + std::string(table.fieldIsNull(c) ? "NULL" : table.getStringField(c));
                rows.push_back(line);
            }
            return 0;
        });
        EXPECT_EQ(rc, 0) << sql;
        return rows;
    }

    std::string Log() const
    {
        std::string text;
        for (unsigned char c : ReadBytes(dir.file("Quarvell.log"))) text += (char)c;
        return text;
    }

    // Checks the counts of one step and that it reported no problem; skipped rows alone do not
    // count as one. A missing step ends only this helper, not the test that called it.
    static void ExpectStep(const ImportReport& report, const char* table, int copied, int skipped)
    {
        const ImportStepReport* step = report.step(table);
        ASSERT_NE(step, nullptr) << table;
        EXPECT_EQ(step->copied, copied) << table;
        EXPECT_EQ(step->skipped, skipped) << table;
        EXPECT_EQ(step->problem, "") << table;
    }

    // The store as a running service leaves it: a user in a group, linked
    // to a target, and a second server pool.
    void PopulateStore()
    {
        // The order of these calls fixes the IDs the tests rely on: keeper is user 1, Staff and
        // Ops are groups 1 and 2, and store-target is target 1. The older files reuse these
        // numbers on purpose.
        NewUser("keeper", "keeper-secret");
        NewGroup("Staff", 0);
        NewGroup("Ops", 1);
        Join("keeper", "Staff");
        InsertedRecord<_ISCSI_TARGET>("store-target", addedittarget);
        // The link is made to target 1 by number, so the target has to be the first one inserted.
        ASSERT_EQ(linktargetchap(1, "keeper", 1, 0), 0);
        DWORD pool = 0;
        ASSERT_EQ(dbaddserverpool(&pool, "second", 2, 0, "::", 3300, 1), 0);
        // The new pool must get ID 2, because the import test expects the older settings in row 1
        // and this pool untouched in row 2.
        ASSERT_EQ(pool, 2u);
    }
};

// Older IDs that collide with unrelated store rows never carry rights over:
// the membership of the skipped group and the rows of the skipped target
// stay out.
TEST_F(OlderImportTest, ImportsEveryTableOfAnOlderFile)
{
    PopulateStore();
    {
        // The block ends the older file's connection before Import reads the file.
        OlderFile older(OlderPath());
        for (const std::string& sql :
             {std::string(kOlderUsers), std::string(kOlderGroups), std::string(kOlderRelations),
              std::string(kOlderFilters), OlderTargets(true), std::string(kOlderApplications),
              std::string(kOlderPortals), std::string(kOlderChapLinks), std::string(kOlderServerConfig)})
            older.Exec(sql);
        // The doubled quote is SQL's way to write one quote, so the second secret is pw'2 and must
        // arrive in that form.
        older.Exec("insert into users values(1, 'olduser1', 'pw1'), (2, 'olduser2', 'pw''2')");
        // Staff meets a store group of the same name and ID, Admins meets Ops under ID 2, and only
        // Readers finds both its name and ID free. That gives one group copied and two skipped.
        older.Exec("insert into groups values(1, 'Staff', 0), (2, 'Admins', 0), (5, 'Readers', 2)");
        // Membership (1, 1) is kept because group 1 is Staff on both sides. (2, 2) is dropped, as
        // ID 2 means Admins in the older file but Ops in the store. (5, 2) follows the copied
        // group Readers.
        older.Exec("insert into relations values(1, 1), (2, 2), (5, 2)");
        older.Exec(OlderTargetInsert(3, "iqn.old:disk1", "/images/disk1.img", "Y2FjaGU="));
        // ID 1 already belongs to store-target, so this target is skipped, and with it the filter,
        // application and portal below that name target 1.
        older.Exec(OlderTargetInsert(1, "iqn.old:clash", "/images/clash.img", "Y2FjaGU="));
        // Target ID 0 belongs to no target row, yet such a filter is copied; the row for target 1
        // is skipped although the store has a target with that ID.
        older.Exec("insert into filters(IpAddress, Access, HasName, HostName, TargetID) values"
                   "(16909060, 2, 1, 'host-a', 3), (167772161, 1, 0, NULL, 0), (1, 0, 0, '', 1)");
        older.Exec("insert into applications(TargetID, TargetName, ApplicationType, Params) values"
                   "(3, 'iqn.old:disk1', 2, 'YXBw'), (1, 'iqn.old:clash', 2, 'YXBw')");
        older.Exec("insert into PortalAddress(Address, Port, Type, TargetID) values"
                   "(167772161, 3260, 1, 3), (167772162, 3261, 2, 0), (167772163, 3262, 1, 1)");
        // The links go to user 1, group 2 and group 5. The middle one is skipped, since group 2 of
        // the older file was not copied and the store's group 2 is a different one.
        older.Exec("insert into TargetChapRelations(TargetID, ChapID, Type, Access) values"
                   "(3, 1, 1, 0), (3, 2, 0, 1), (3, 5, 0, 2)");
        // Two older rows end as one: the values of the second (2, 3270, 1) land in the default
        // pool's row 1, and the step counts one copied and none skipped.
        older.Exec("insert into ServerConfig values(1, 1, 3261, 0), (2, 2, 3270, 1)");
    }

    const ImportReport report = Import();
    ExpectStep(report, "users", 2, 0);
    ExpectStep(report, "groups", 1, 2);
    ExpectStep(report, "relations", 2, 1);
    ExpectStep(report, "Targets", 1, 1);
    ExpectStep(report, "filters", 2, 1);
    ExpectStep(report, "applications", 1, 1);
    ExpectStep(report, "PortalAddress", 2, 1);
    ExpectStep(report, "TargetChapRelations", 2, 1);
    ExpectStep(report, "ServerConfig", 1, 0);

    // The users are replaced, and the replaced user's membership and link
    // went with it.
    EXPECT_EQ(Rows("select ID, UserName, Password from Users order by ID"),
              (std::vector<std::string>{"1|olduser1|pw1", "2|olduser2|pw'2"}));
    EXPECT_EQ(Rows("select ID, GroupName, Access from Groups order by ID"),
              (std::vector<std::string>{"1|Staff|0", "2|Ops|1", "5|Readers|2"}));
    EXPECT_EQ(Rows("select GroupID, UserID from Relations order by GroupID"),
              (std::vector<std::string>{"1|1", "5|2"}));
    // The store's Ops must not gain olduser2 merely because it shares ID 2 with the older group
    // Admins.
    EXPECT_EQ(checkusergroup("olduser2", "Ops"), 0);

    EXPECT_EQ(Rows("select ID, TargetName, Enabled, MediaType, DeviceType, AuthMode, LockVolume, MultipleInitiator, "
                   "ReportReadonly, HardSerial, DeviceSize, StartOffset, Source, VirtualWriteMode, "
                   "VirtualWriteQuota, InheritAuthorization, InheritTargetPortal, VirtualWritePath, Cache, Params "
                   "from Targets where ID = 3"),
              std::vector<std::string>{"3|iqn.old:disk1|1|65537|0|2|1|0|1|0102030405060708|5000000000|4096|"
                                       "/images/disk1.img|1|300|1|0|/vw/3|Y2FjaGU=|cGFyYW1z"});
    // Loading the row through the store's own loader shows that the copied texts are usable: the
    // serial is turned into bytes, the size keeps more than 32 bits, and the parameters start with
    // the decoded text.
    auto loaded = LoadedRecord<_ISCSI_TARGET>(3, LoadTarget);
    EXPECT_STREQ(loaded->TargetName, "iqn.old:disk1");
    EXPECT_STREQ(loaded->FileName, "/images/disk1.img");
    EXPECT_EQ(loaded->DeviceSize, 5000000000LL);
    EXPECT_EQ(std::memcmp(loaded->HardSerial, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(std::memcmp(&loaded->Params, "params", 6), 0);
    // The colliding older target has not overwritten the store's row.
    EXPECT_EQ(Rows("select TargetName from Targets where ID = 1"), std::vector<std::string>{"store-target"});

    EXPECT_EQ(Rows("select IpAddress, Access, HasName, HostName, TargetID, IpFamily from Filters order by ID"),
              (std::vector<std::string>{"16909060|2|1|host-a|3|NULL", "167772161|1|0||0|NULL"}));
    EXPECT_EQ(Rows("select TargetID, TargetName, ApplicationType, Params from Applications"),
              std::vector<std::string>{"3|iqn.old:disk1|2|YXBw"});
    EXPECT_EQ(Rows("select Address, Port, Type, TargetID from PortalAddress order by ID"),
              (std::vector<std::string>{"167772161|3260|1|3", "167772162|3261|2|0"}));
    EXPECT_EQ(Rows("select TargetID, ChapID, Type, Access from TargetChapRelations order by ID"),
              (std::vector<std::string>{"3|1|1|0", "3|5|0|2"}));
    // The start value 9 shows that the call really writes its result. olduser2 has no link of its
    // own on target 3, so level 2 can only come through the group Readers, which proves that
    // membership and link still fit together after the import.
    DWORD access = 9;
    ASSERT_EQ(getuseraccess(3, "olduser2", &access, 0), 0);
    EXPECT_EQ(access, 2u);

    // The older server's settings are the default pool's; pool 2 keeps its own.
    EXPECT_EQ(Rows("select ID, BindAddress, BindPort, Started from ServerConfig order by ID"),
              (std::vector<std::string>{"1|2|3270|1", "2|0|3300|1"}));
}

// A file of only an older Targets table without Cache: the targets come
// over with no cache settings, every other step reports its missing table
// and leaves the store as it was.
TEST_F(OlderImportTest, MissingTablesAndTheCachelessTargetsForm)
{
    PopulateStore();
    {
        OlderFile older(OlderPath());
        older.Exec(OlderTargets(false));
        older.Exec(OlderTargetInsert(7, "iqn.old:nocache", "/images/nc.img", nullptr));
    }
    const ImportReport report = Import();
    ExpectStep(report, "Targets", 1, 0);
    for (const char* table :
         {"users", "groups", "relations", "filters", "applications", "PortalAddress", "TargetChapRelations"}) {
        const ImportStepReport* step = report.step(table);
        ASSERT_NE(step, nullptr) << table;
        // Only part of the message is compared, as SQLite appends the table's name to it.
        EXPECT_NE(step->problem.find("no such table"), std::string::npos) << table << ": " << step->problem;
    }
    // The missing column is stored as NULL, not as an empty text.
    EXPECT_EQ(Rows("select ID, TargetName, Cache, Source from Targets where ID = 7"),
              std::vector<std::string>{"7|iqn.old:nocache|NULL|/images/nc.img"});
    EXPECT_EQ(Rows("select UserName from Users"), std::vector<std::string>{"keeper"});
    // Replacing the users would also remove keeper's membership and link, so one row left in each
    // table shows that the users step stopped before clearing anything.
    EXPECT_EQ(Count("select count(*) from Relations"), 1);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations"), 1);
}

// Values longer than the fields they load into skip their rows; the rest
// comes over, and the log names rows by position, never by their texts.
TEST_F(OlderImportTest, OverlongValuesSkipTheirRows)
{
    const std::string longName(300, 'n');
    const std::string longSecret(300, 's');
    const std::string longPath(300, 'p');
    {
        OlderFile older(OlderPath());
        for (const std::string& sql : {std::string(kOlderUsers), std::string(kOlderFilters), OlderTargets(true),
                                       std::string(kOlderApplications)})
            older.Exec(sql);
        // Of five users only the third is copied: the first name is too long, the second has too
        // long a secret, the fourth has no name, and the fifth repeats the name "ok". For a
        // repeated name the earlier row stands, so its secret remains ok-secret.
        older.Exec("insert into users values(1, '" + longName + "', 'pw'), (2, 'fine', '" + longSecret +
                   "'), (3, 'ok', 'ok-secret'), (4, '', 'x'), (5, 'ok', 'twice')");
        older.Exec(OlderTargetInsert(1, longName, "/a.img", ""));
        older.Exec(OlderTargetInsert(2, "iqn.long:path", longPath, ""));
        older.Exec(OlderTargetInsert(3, "iqn.ok", "/ok.img", ""));
        // The second filter names target 3, the one target that is copied, so the over-long host
        // name is the only reason for a skip here.
        older.Exec("insert into filters(IpAddress, Access, HasName, HostName, TargetID) values(1, 0, 1, '" +
                   std::string(200, 'h') + "', 0), (2, 0, 1, 'short', 3)");
        older.Exec("insert into applications(TargetID, TargetName, ApplicationType, Params) values"
                   "(3, '" + longPath + "', 1, ''), (3, 'iqn.ok', 1, '')");
    }
    const ImportReport report = Import();
    ExpectStep(report, "users", 1, 4);
    ExpectStep(report, "Targets", 1, 2);
    ExpectStep(report, "filters", 1, 1);
    ExpectStep(report, "applications", 1, 1);
    EXPECT_EQ(Rows("select ID, UserName, Password from Users"), std::vector<std::string>{"3|ok|ok-secret"});
    EXPECT_EQ(Rows("select ID, TargetName from Targets"), std::vector<std::string>{"3|iqn.ok"});
    EXPECT_EQ(Rows("select HostName, TargetID from Filters"), std::vector<std::string>{"short|3"});
    EXPECT_EQ(Rows("select TargetName from Applications"), std::vector<std::string>{"iqn.ok"});

    // Positions count from 1. Neither the secret of a skipped row nor that of an imported one may
    // appear in the log.
    const std::string log = Log();
    EXPECT_NE(log.find("Import of users: row 1 skipped: the user name is empty or too long."), std::string::npos);
    EXPECT_NE(log.find("Import of users: row 2 skipped: the secret is too long."), std::string::npos);
    EXPECT_NE(log.find("Import of Targets: row 2 skipped: a path is too long."), std::string::npos);
    EXPECT_EQ(log.find(longSecret), std::string::npos);
    EXPECT_EQ(log.find("ok-secret"), std::string::npos);
}

// An older users table that gives no usable user, or lacks a column, must
// not leave the service without its accounts.
TEST_F(OlderImportTest, StoreKeepsItsUsersWhenNoneCanBeCopied)
{
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        const char* problem;
    } cases[] = {
        {"every name too long",
         {kOlderUsers, "insert into users values(1, '" + std::string(300, 'n') + "', 'pw')"},
         "no user could be copied"},
        {"no Password column",
         {"create table users (ID INTEGER PRIMARY KEY, UserName TEXT)", "insert into users values(1, 'u')"},
         "the column Password is missing"},
    };
    PopulateStore();
    for (const Case& c : cases) {
        // Each case needs a new file, because OlderFile would open the previous one and creating
        // the users table again would fail. On the first pass there is nothing to remove, and the
        // result is ignored.
        std::remove(OlderPath().c_str());
        {
            OlderFile older(OlderPath());
            for (const std::string& sql : c.statements) older.Exec(sql);
        }
        const ImportReport report = Import();
        const ImportStepReport* users = report.step("users");
        ASSERT_NE(users, nullptr) << c.what;
        EXPECT_NE(users->problem.find(c.problem), std::string::npos) << c.what << ": " << users->problem;
        EXPECT_EQ(users->copied, 0) << c.what;
        EXPECT_EQ(Rows("select UserName from Users"), std::vector<std::string>{"keeper"}) << c.what;
        // The membership is checked as well as the name: a user deleted and put back would have
        // lost it.
        EXPECT_EQ(checkusergroup("keeper", "Staff"), 1) << c.what;
    }
}

// Nothing to read is reported, not imported: a missing file is not
// created, a file that is not a database is refused.
TEST_F(OlderImportTest, UnreadableSourcesChangeNothing)
{
    PopulateStore();
    // These bytes do not decipher to a SQLite header, which is what makes the engine answer
    // SQLITE_NOTADB.
    WriteBytes(dir.file("garbage.db"), RandomBytes(8192, 7));
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"missing.db", SQLITE_CANTOPEN}, {"garbage.db", SQLITE_NOTADB}, {"", RC_WIN32_INVALID_PARAMETER}};
    for (const Case& c : cases) EXPECT_EQ(LoadFromDB20B(c.name), c.expected) << c.name;
    // The word struct is needed, since a function of the same name hides the type. A failing stat
    // proves that the import did not create the missing file.
    struct stat info;
    EXPECT_NE(stat(dir.file("missing.db").c_str(), &info), 0);
    EXPECT_EQ(Rows("select UserName from Users"), std::vector<std::string>{"keeper"});
    EXPECT_EQ(LoadFromDB20B(nullptr), RC_WIN32_INVALID_PARAMETER);
    // With no databases and no report there is nothing to copy, and the call counts that as
    // success.
    EXPECT_EQ(CopyTables(nullptr, nullptr, nullptr), 0);
}

}  // namespace
