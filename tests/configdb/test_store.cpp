// The store frame: the database path, the first opening with its schema
// bootstrap, failure handling, the list rule, transactions, bound values,
// many threads at once and a crash in the middle of a write.
#include "configdb/schema.h"
#include "configdb/store.h"
#include "store_fixture.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace configdb_test;

namespace {

// The helpers run their SQL through StoreCall or StoreWriteCall, which open the store on demand
// and turn a thrown database error into a return code. That is why a test may call CountUsers
// straight after StoreClose: the call opens the file again.
class ConfigdbStoreTest : public PrivateStoreTest {
protected:
    std::string DbPath() const { return dir.file("Users.db"); }

    // Opens the store (bootstrap included) and answers the frame's result.
    int Open() { return StoreCall([] { return 0 * g_db.execScalar("select 1"); }); }

    // The names come from the header of the result, so a table without rows still lists its
    // columns. The call's result is dropped: after a failure the list is empty or short. The table
    // name is joined into the SQL because a bound parameter cannot stand for a table; pass plain
    // names only.
    std::vector<std::string> Columns(const char* table)
    {
        std::vector<std::string> names;
        StoreCall([&] {
            CppSQLite3Query q = g_db.execQuery((std::string("select * from ") + table).c_str());
            for (int i = 0; i < q.numFields(); i++) names.emplace_back(q.fieldName(i));
            return 0;
        });
        return names;
    }

    // A false answer covers both a missing table and a failed call, because found is set only when
    // the lambda gets as far as the lookup.
    bool HasTable(const char* table)
    {
        bool found = false;
        StoreCall([&] {
            found = g_db.tableExists(table);
            return 0;
        });
        return found;
    }

    // The NULL ID lets SQLite pick the next one. Name and password are bound, so quotes in them
    // need no escaping. Tests also call this inside another StoreWriteCall and from many threads,
    // so it must not rely on being the outermost call.
    int AddUser(const std::string& name, const std::string& password = "secret")
    {
        return StoreWriteCall([&] {
            g_db.execDML("insert into Users(ID, UserName, Password, IsMutual, MutualPassword) values(NULL, ?, ?, 0, '')",
                         {name, password});
            return 0;
        });
    }

    int CountUsers()
    {
        int count = -1;
        int rc = StoreCall([&] {
            count = g_db.execScalar("select count(*) from users");
            return 0;
        });
        // A failure is folded into a value no count can have: code 19 becomes -1019, which keeps
        // the code readable in the printed mismatch.
        return rc == 0 ? count : -1000 - rc;
    }
};

// Case is ignored because SQLite treats column names that way, so a different spelling in an old
// table still counts as the same column.
bool Contains(const std::vector<std::string>& names, const char* name)
{
    for (const auto& n : names)
        if (strcasecmp(n.c_str(), name) == 0) return true;
    return false;
}

}  // namespace

TEST(ConfigdbStorePath, BesideTheExecutableAndCutAt250)
{
    SetStoreFolder(nullptr);
    // readlink writes no terminator; the zeroed buffer and the byte held back at its end supply
    // one.
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string folder(exe);
    folder.resize(folder.rfind('/'));
    EXPECT_EQ(folder + "/Users.db", StoreDatabasePath());

    // The slash and 299 letters make 300 characters. The folder is cut to 250 before the nine of
    // "/Users.db" are added, so the expected path is 259 long and the file name survives whole.
    std::string longFolder = "/" + std::string(299, 'f');
    SetStoreFolder(longFolder.c_str());
    EXPECT_EQ(longFolder.substr(0, 250) + "/Users.db", StoreDatabasePath());
    // The folder setting outlives the call that makes it, so it is put back before another test
    // runs.
    SetStoreFolder(nullptr);
}

TEST(ConfigdbStoreHex, EncodesLowerCasePairs)
{
    const unsigned char bytes[] = {0x01, 0x23, 0xAB, 0xFF};
    char out[16];
    // With the buffer full of 'z', the comparison matches only if the encoder writes its own
    // terminator after the eight digits. Output therefore needs two characters per byte plus one,
    // nine here.
    std::memset(out, 'z', sizeof out);
    encode_hex_string(bytes, 4, out);
    EXPECT_STREQ("0123abff", out);
    std::memset(out, 'z', sizeof out);
    encode_hex_string(bytes, 0, out);
    // For zero bytes nothing is written, not even a terminator, so the buffer must not be read as
    // a string after such a call.
    EXPECT_EQ('z', out[0]);
}

TEST_F(ConfigdbStoreTest, FirstCallOnAnEmptyFolderCreatesAndUpgradesTheSchema)
{
    ASSERT_EQ(0, Open());
    for (const char* table : {"Users", "Groups", "Relations", "TargetChapRelations", "Targets", "Applications",
                              "PortalAddress", "ServerConfig", "Filters", "storageservers", "PortalAddress6",
                              "isnsservers", "HybridDisks", "StoragePools"})
        EXPECT_TRUE(HasTable(table)) << table;

    // Each entry names columns that must exist once the opening is done, whether the table was
    // created with them or gained them by an upgrade step.
    struct Expect {
        const char* table;
        std::vector<const char*> columns;
    } expected[] = {
        {"Filters", {"IpFamily", "IpAddress6", "MacAddress", "HostName"}},
        {"Targets", {"VirtualWrite", "PoolID", "SSDCache", "Cache", "Params", "HardSerial"}},
        {"ServerConfig", {"Family", "PoolType", "Flags", "Workers", "BindAddress6", "PoolName", "RemoteControl"}},
        {"storageservers", {"RelationID", "flags", "ServerName"}},
        {"Users", {"IsMutual", "MutualPassword"}},
    };
    for (const Expect& e : expected) {
        auto names = Columns(e.table);
        for (const char* column : e.columns) EXPECT_TRUE(Contains(names, column)) << e.table << "." << column;
    }

    StoreCall([] {
        // The bootstrap also inserts a row, the default pool under ID 1; its values are read by
        // column name, so column order does not matter.
        CppSQLite3Query pool = g_db.execQuery("select * from ServerConfig where ID = 1");
        EXPECT_FALSE(pool.eof());
        EXPECT_STREQ("DefaultPool", pool.getStringField("PoolName"));
        EXPECT_EQ(3260, pool.getIntField("BindPort"));
        EXPECT_EQ(1, pool.getIntField("Workers"));
        EXPECT_EQ(2, pool.getIntField("Family"));
        EXPECT_STREQ("::", pool.getStringField("BindAddress6"));
        return 0;
    });

    struct stat st;
    ASSERT_EQ(0, ::stat(DbPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A plain SQLite file keeps its create statements as readable text, so a table name found by
    // strings would mean that the pages reached the disk unenciphered.
    EXPECT_EQ(std::string::npos, RunCommand("strings -n 5 '" + DbPath() + "'").find("ServerConfig"));
}

TEST_F(ConfigdbStoreTest, SecondStartChangesNothing)
{
    ASSERT_EQ(0, Open());
    StoreClose();
    // The bytes are read only after StoreClose, when no open connection can still change the file.
    // The check for emptiness below matters because two failed reads would also compare equal.
    auto before = ReadBytes(DbPath());
    ASSERT_FALSE(before.empty());
    // This opening goes through the bootstrap again. Any write it made, even one that stored the
    // same values, would show up in the byte comparison, as SQLite changes a counter in the file
    // header with a commit.
    ASSERT_EQ(0, Open());
    StoreClose();
    EXPECT_EQ(before, ReadBytes(DbPath()));
}

// An older installed file (made with sqlite3, enciphered with openssl) gains
// the later columns and the default pool; its rows stay.
TEST_F(ConfigdbStoreTest, OlderInstalledFileIsUpgraded)
{
    const std::string plain = dir.file("old.db");
    int status = -1;
    RunCommand("sqlite3 '" + plain +
                   "' \"create table Users(ID integer primary key, UserName text, Password text);"
                   "create table Groups(ID integer primary key, GroupName text, Access integer);"
                   "create table Relations(GroupID integer, UserID integer);"
                   "create table TargetChapRelations(ID integer primary key, TargetID integer, ChapID integer,"
                   " Type integer, Access integer);"
                   "create table Targets(ID integer primary key, TargetName text, Cache text, Params text);"
                   "create table Applications(ID integer primary key, TargetID integer, TargetName text,"
                   " ApplicationType integer, Params text);"
                   "create table PortalAddress(ID integer primary key, Address integer, Port integer,"
                   " TargetID integer, Type integer);"
                   "create table ServerConfig(ID integer primary key, BindAddress integer, BindPort integer,"
                   " Started integer);"
                   "create table Filters(ID integer primary key, IpAddress integer, MacAddress text,"
                   " Access integer, HasName integer, HostName text, TargetID integer);"
                   "insert into ServerConfig values(2, 0, 3270, 1);"
                   "insert into Users(UserName, Password) values('olduser', 'pw');\"",
               &status);
    ASSERT_EQ(0, status);
    // The enciphered copy has to be in place under the store's path before the first Open, or the
    // bootstrap would create a fresh file there.
    ASSERT_EQ(0, OpensslEcb("-e", plain, DbPath()));

    ASSERT_EQ(0, Open());
    EXPECT_TRUE(Contains(Columns("Targets"), "SSDCache"));
    EXPECT_TRUE(Contains(Columns("Filters"), "IpAddress6"));
    EXPECT_TRUE(HasTable("StoragePools"));
    StoreCall([] {
        // The old file held one pool, with ID 2. The second row is the default pool, so an
        // existing pool under another ID does not stop it from being added.
        EXPECT_EQ(2, g_db.execScalar("select count(*) from ServerConfig"));
        // The old table had no Workers column; the row that was already there must read 1 after
        // the upgrade, not NULL.
        EXPECT_EQ(1, g_db.execScalar("select Workers from ServerConfig where ID = 2"));
        EXPECT_EQ(3270, g_db.execScalar("select BindPort from ServerConfig where ID = 2"));
        EXPECT_EQ(1, g_db.execScalar("select count(*) from users where UserName = 'olduser'"));
        return 0;
    });
}

// A base table that cannot be made (a view stands in its name) fails the
// opening: it is logged and printed, every call answers 1000, and once the
// file is mended the next call opens it.
TEST_F(ConfigdbStoreTest, FailedBootstrapIsLoggedAndRetried)
{
    {
        // The file is prepared through a connection of its own, since any StoreCall would run the
        // bootstrap first. The block ends that connection before the store opens the same file.
        CppSQLite3DB db;
        db.open(DbPath().c_str());
        db.execDML("create view Filters as select 1 as x");
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(STORE_DATABASE_ERROR, Open());
    // The second call shows that a failed opening is not remembered as an open store: it fails
    // with the same code instead of working on half a schema.
    EXPECT_EQ(STORE_DATABASE_ERROR, Open());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("load failed " + DbPath() + ", error: SQLITE_ERROR[1]"));

    std::string log;
    for (auto c : ReadBytes(dir.file("Quarvell.log"))) log += (char)c;
    EXPECT_NE(std::string::npos, log.find("CheckDbOpen bootstrap failed for " + DbPath() + ", code: 1, error: "));

    {
        CppSQLite3DB db;
        db.open(DbPath().c_str());
        // Dropping the view frees the name. No StoreClose or restart follows, so the next call
        // alone must retry the opening.
        db.execDML("drop view Filters");
    }
    EXPECT_EQ(0, Open());
    EXPECT_TRUE(HasTable("Filters"));
}

TEST_F(ConfigdbStoreTest, UnopenableFolderAnswersDatabaseNotOpen)
{
    // SQLite creates a missing file but not missing folders, so this opening cannot succeed.
    SetStoreFolder(dir.file("no/such/folder").c_str());
    testing::internal::CaptureStdout();
    int code = 0;
    int rc = StoreCall([&] {
        try {
            g_db.execQuery("select 1");
        } catch (const CppSQLite3Exception& e) {
            code = e.errorCode();
            EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.errorMessage());
            // The exception is caught only to look at its code and text. It has to go on to the
            // frame, which makes the 1000 in rc out of it.
            throw;
        }
        return 0;
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1000, rc);
    EXPECT_EQ(1000, code);
}

TEST_F(ConfigdbStoreTest, ListRuleReportsNeededSize)
{
    ASSERT_EQ(0, Open());
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(0, AddUser(name));
    DWORD ids[3] = {0, 0, 0};
    // Capacity counts bytes. Three users need 3 * 4 = 12, so 11 is one short and 12 just fits. The
    // code for a short buffer is the caller's choice: the same empty request answers -112 or -2
    // depending on shortCode.
    struct Case {
        DWORD capacity;
        bool withArray;
        int shortCode;
        int result;
    } cases[] = {{0, false, RC_BUFFER_TOO_SMALL, -112}, {11, true, RC_BUFFER_TOO_SMALL, -112},
                 {0, false, STORE_USER_LIST_TOO_SMALL, -2}, {12, true, RC_BUFFER_TOO_SMALL, 0}};
    for (const Case& c : cases) {
        // The odd start value shows whether the size was written; it must be, for refused requests
        // as well as for the one that fits.
        DWORD needed = 99;
        int rc = StoreCall([&] {
            CppSQLite3Table t = g_db.getTable("select * from users order by ID");
            return StoreWriteIdList(t, "ID", c.withArray ? ids : nullptr, c.capacity, &needed, c.shortCode);
        });
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(12u, needed);
    }
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(3u, ids[2]);

    DWORD needed = 99;
    // An empty list is no short buffer: zero bytes are needed, so a null array with capacity 0
    // answers 0.
    EXPECT_EQ(0, StoreCall([&] {
        CppSQLite3Table t = g_db.getTable("select * from groups");
        return StoreWriteIdList(t, "ID", nullptr, 0, &needed);
    }));
    EXPECT_EQ(0u, needed);
}

TEST_F(ConfigdbStoreTest, WritesOfOneCallAreAllOrNothing)
{
    ASSERT_EQ(0, Open());
    // The index makes a second 'taken' fail. The number of changed rows is multiplied away, as in
    // Open.
    StoreCall([] { return g_db.execDML("create unique index uname on Users(UserName)") * 0; });
    ASSERT_EQ(0, AddUser("taken"));

    // The first insert succeeds before the second one throws, so the final count shows whether it
    // was rolled back with it.
    int rc = StoreWriteCall([] {
        g_db.execDML("insert into Users(UserName) values('first')");
        g_db.execDML("insert into Users(UserName) values('taken')");
        return 0;
    });
    EXPECT_EQ(SQLITE_CONSTRAINT, rc);
    // Nothing throws here; a non-zero return value alone must undo the insert.
    rc = StoreWriteCall([] {
        g_db.execDML("insert into Users(UserName) values('second')");
        return RC_EXISTS;
    });
    EXPECT_EQ(RC_EXISTS, rc);
    EXPECT_EQ(1, CountUsers());

    // Store functions that call each other nest their transactions.
    rc = StoreWriteCall([&] {
        g_db.execDML("insert into Users(UserName) values('outer')");
        return AddUser("inner");
    });
    EXPECT_EQ(0, rc);
    // The row 'taken' plus 'outer' and 'inner'. AddUser starts its own write call within the outer
    // one, and both rows must survive the outer commit.
    EXPECT_EQ(3, CountUsers());
}

TEST_F(ConfigdbStoreTest, QuotedNameRoundTripsAndDropsNothing)
{
    ASSERT_EQ(0, Open());
    // Joined into the statement, this text would end the literal and run a second command. Bound
    // as a value it is stored letter for letter.
    const std::string name = "O'Brien'); drop table users;--";
    ASSERT_EQ(0, AddUser(name, "it's"));
    std::string found, password;
    ASSERT_EQ(0, StoreCall([&] {
        CppSQLite3Query q = g_db.execQuery("select * from users where UserName = ?", {name});
        if (q.eof()) return RC_NOT_FOUND;
        found = q.getStringField("UserName");
        password = q.getStringField("Password");
        return 0;
    }));
    EXPECT_EQ(name, found);
    EXPECT_EQ("it's", password);
    EXPECT_TRUE(HasTable("Users"));
    EXPECT_EQ(1, CountUsers());
}

TEST_F(ConfigdbStoreTest, DeletedIdsAreNeverReused)
{
    ASSERT_EQ(0, Open());
    ASSERT_EQ(0, AddUser("one"));
    ASSERT_EQ(0, AddUser("two"));
    // ID 2 is the highest one. A plain integer key would hand out the highest remaining ID plus
    // one, 2 again; the 3 expected below needs AUTOINCREMENT.
    StoreCall([] { return 0 * g_db.execDML("delete from users where ID = 2"); });
    ASSERT_EQ(0, AddUser("three"));
    StoreCall([] {
        EXPECT_EQ(3, g_db.execScalar("select ID from users where UserName = 'three'"));
        return 0;
    });
}

// Sixteen threads of mixed calls on the one connection; the store lock
// serialises them (TSan checks the rest).
TEST_F(ConfigdbStoreTest, SixteenThreadsOfMixedCalls)
{
    ASSERT_EQ(0, Open());
    constexpr int kThreads = 16, kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs. The rest is captured by reference, which holds because all threads are
        // joined before the locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const std::string name = "user-" + std::to_string(t) + "-" + std::to_string(i);
                if (AddUser(name) != 0) failures++;
                DWORD needed = 0;
                int rc = StoreCall([&] {
                    // Reading the table and sizing the array happen within one StoreCall, so no
                    // other thread can add a user in between and make the array too small.
                    CppSQLite3Table all = g_db.getTable("select * from users");
                    std::vector<DWORD> ids((size_t)all.numRows());
                    return StoreWriteIdList(all, "ID", ids.data(), (DWORD)(ids.size() * 4), &needed);
                });
                // A needed size of 0 is a failure as well: this thread's own user was just added
                // and is not deleted before the next step.
                if (rc != 0 || needed == 0) failures++;
                // Of 25 rounds, 0, 5, 10, 15 and 20 delete their user again, five per thread.
                // Lookup, relation and delete form one transaction.
                if (i % 5 == 0) {
                    rc = StoreWriteCall([&] {
                        int id = g_db.execScalar("select ID from users where UserName = ?", {name});
                        g_db.execDML("insert into Relations(GroupID, UserID) values(?, ?)", {t, id});
                        return g_db.execDML("delete from users where ID = ?", {id}) == 1 ? 0 : RC_NOT_FOUND;
                    });
                    if (rc != 0) failures++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    // 16 * (25 - 5) = 320 users stay, and the deleting rounds leave 16 * 5 = 80 relations.
    EXPECT_EQ(kThreads * (kRounds - kRounds / 5), CountUsers());
    StoreCall([] {
        EXPECT_EQ(kThreads * (kRounds / 5), g_db.execScalar("select count(*) from Relations"));
        EXPECT_STREQ("ok", g_db.execQuery("PRAGMA integrity_check").getStringField(0));
        return 0;
    });
}

// A process killed in the middle of a write transaction leaves a hot
// journal; the next opening rolls it back through the cipher.
TEST_F(ConfigdbStoreTest, CrashMidTransactionRollsBackThroughTheCipher)
{
    ASSERT_EQ(0, Open());
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, AddUser("keep" + std::to_string(i)));
    StoreClose();
    const auto before = ReadBytes(DbPath());

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The store was closed above because an SQLite connection must not be carried across a fork;
    // the child opens its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        int rc = StoreCall([] {
            // 400 rows of about 2000 bytes are far more than five cached pages, so SQLite has to
            // write changed pages to the database file before any commit. Without this the file
            // might stay untouched and there would be nothing to roll back.
            g_db.execDML("PRAGMA cache_size=5");
            // The transaction is begun by hand inside a plain StoreCall, because StoreWriteCall
            // would commit it on return. It must still be open when the process dies.
            g_db.execDML("BEGIN IMMEDIATE");
            for (int i = 0; i < 400; i++)
                g_db.execDML("insert into Users(UserName, Password) values(?, ?)",
                             {"lost" + std::to_string(i), std::string(2000, 'x')});
            return 0;
        });
        char c = rc == 0 ? 'k' : 'f';
        if (::write(fds[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    // A failed ASSERT leaves the test early. The destructor then still kills and collects the
    // child, which would otherwise wait in pause for good.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ::close(fds[1]);
    char c = 0;
    // The byte arrives only after all inserts. The parent has closed its own write end, so if the
    // child dies first, read answers 0 instead of blocking.
    ASSERT_EQ(1, ::read(fds[0], &c, 1));
    ::close(fds[0]);
    ASSERT_EQ('k', c);

    const std::string journal = DbPath() + "-journal";
    struct stat st;
    ASSERT_EQ(0, ::stat(journal.c_str(), &st));
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(before, ReadBytes(DbPath())) << "the transaction did not reach the database file";
    kill(pid, SIGKILL);
    // The child holds the write lock until it is gone, so it is waited for before the store opens
    // the file again.
    waitpid(pid, nullptr, 0);

    // This call reopens the file and so triggers the rollback; only the ten committed users may be
    // left.
    EXPECT_EQ(10, CountUsers());
    StoreCall([] {
        EXPECT_STREQ("ok", g_db.execQuery("PRAGMA integrity_check").getStringField(0));
        return 0;
    });
    StoreClose();
    // Deciphering with openssl and checking with the stock sqlite3 shows that the restored pages
    // were enciphered on their way back, not just readable by the store itself.
    ASSERT_EQ(0, OpensslEcb("-d", DbPath(), dir.file("plain.db")));
    EXPECT_EQ("ok\n", RunCommand("sqlite3 '" + dir.file("plain.db") + "' 'PRAGMA integrity_check'"));
    EXPECT_EQ("10\n", RunCommand("sqlite3 '" + dir.file("plain.db") + "' 'select count(*) from Users'"));
}
