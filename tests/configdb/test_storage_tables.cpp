// Storage pools and storage servers: round trips through their functions,
// the list rule, taken names, missing rows, a pool's disks going with it,
// and an older storageservers table brought up to date at opening.
#include "configdb/hybrid_disks.h"
#include "configdb/storage_pools.h"
#include "configdb/storage_servers.h"
#include "keyed_tables_fixture.h"

using namespace configdb_test;

namespace {

// Exercises the storage pool, storage server and hybrid disk functions on a database supplied by
// the TablesTest base. The Add helpers insert an entry, check the result and hand back the new ID,
// which the tests then use for reading, changing, listing and deleting. Raw SQL counts back this
// up where a getter cannot show the effect, such as rows left behind or the Flags column. The last
// test swaps in an older table and closes the store, so that the next call has to open the file
// again and upgrade it.
class StorageTablesTest : public TablesTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
    // after a failure the test goes on with whatever ID was set.
    DWORD AddPool(const char* name, DWORD enabled, DWORD flags)
    {
        DWORD id = 0;
        EXPECT_EQ(DatabaseAddStoragePool(&id, name, enabled, flags), 0) << name;
        return id;
    }

    // The defaults let a test name only the type and name when the login and port do not matter to
    // it.
    DWORD AddServer(DWORD type, const char* name, const char* user = "admin", const char* password = "pw",
                    DWORD port = 3261)
    {
        DWORD id = 0;
        EXPECT_EQ(addstorageserver(&id, type, name, user, password, port), 0) << name;
        return id;
    }

    DWORD AddDisk(const char* path, DWORD pool)
    {
        DWORD id = 0;
        EXPECT_EQ(AddHybridDisk(&id, path, pool, 1, 0), 0) << path;
        return id;
    }
};

TEST_F(StorageTablesTest, PoolsRoundTripUnderTheListRule)
{
    ExpectEmptyList(DatabaseGetStoragePools);
    const DWORD a = AddPool("fast", 1, 0x10);
    const DWORD b = AddPool("o'brien", 0, 0);
    // All 32 flag bits are set, so a value cut or sign-changed on its way through the database
    // would not compare equal.
    const DWORD c = AddPool("archive", 1, 0xFFFFFFFF);

    DWORD unused = 0;
    // The other arguments differ from the first "fast" pool, so the name alone causes the refusal;
    // the count confirms that no row was added.
    EXPECT_EQ(DatabaseAddStoragePool(&unused, "fast", 0, 0), RC_EXISTS);
    EXPECT_EQ(Count("select count(*) from StoragePools"), 3);
    ExpectListRule(DatabaseGetStoragePools, {a, b, c});

    struct Expected {
        DWORD id;
        const char* name;
        DWORD enabled, flags;
    } expected[] = {{a, "fast", 1, 0x10}, {b, "o'brien", 0, 0}, {c, "archive", 1, 0xFFFFFFFF}};
    for (const Expected& e : expected) {
        char name[32];
        // Fills the buffer with letters beforehand, so bytes the getter leaves behind the name are
        // noticed. The 9s do the same for the two numbers, whose stored values here are never 9.
        std::memset(name, 'x', sizeof name);
        DWORD enabled = 9, flags = 9;
        ASSERT_EQ(DatabaseGetStoragePool(e.id, name, sizeof name, &enabled, &flags), 0) << e.name;
        EXPECT_TRUE(ZeroFilledText(name, sizeof name, e.name));
        EXPECT_EQ(enabled, e.enabled);
        EXPECT_EQ(flags, e.flags);
    }

    char shortName[4];
    // Four bytes hold "arc" and the terminator, so "archive" is cut and the call still succeeds.
    // Passing null for enabled and flags skips those outputs.
    ASSERT_EQ(DatabaseGetStoragePool(c, shortName, sizeof shortName, nullptr, nullptr), 0);
    EXPECT_TRUE(ZeroFilledText(shortName, sizeof shortName, "arc"));
    EXPECT_EQ(DatabaseGetStoragePool(c + 100, shortName, sizeof shortName, nullptr, nullptr), RC_NOT_FOUND);
}

// Deleting a pool takes its member disks and nothing else; a pool that is
// not there deletes as done.
TEST_F(StorageTablesTest, DeletingAPoolRemovesOnlyItsDisks)
{
    const DWORD pool = AddPool("p1", 1, 0);
    const DWORD other = AddPool("p2", 1, 0);
    AddDisk("/dev/disk1", pool);
    AddDisk("/dev/disk2", pool);
    // A disk in a second pool shows that the deletion is limited to the given pool.
    const DWORD kept = AddDisk("/dev/disk3", other);

    EXPECT_EQ(DatabaseDeleteStoragePool(pool), 0);
    EXPECT_EQ(ReadIdList([](DWORD* ids, DWORD cap, DWORD* need) { return DatabaseGetStoragePools(ids, cap, need); }),
              std::vector<DWORD>{other});
    EXPECT_EQ(Count("select count(*) from HybridDisks"), 1);
    ExpectListRule([&](DWORD* ids, DWORD cap, DWORD* need) { return GetHybridDisks(other, ids, cap, need); },
                   {kept});
    // Repeating the deletion succeeds again, unlike deletestorageserver, which answers
    // RC_NOT_FOUND the second time.
    EXPECT_EQ(DatabaseDeleteStoragePool(pool), 0);
}

TEST_F(StorageTablesTest, ServersRoundTripPerType)
{
    const DWORD a = AddServer(0, "nas-1", "root", "s3cr'et", 3261);
    const DWORD b = AddServer(1, "nas-1", "ops", "other", 4000);  // same name, other type
    const DWORD c = AddServer(0, "nas-2");
    DWORD unused = 0;
    // The same name is refused only within one type; the entry of type 1 above was accepted.
    EXPECT_EQ(addstorageserver(&unused, 0, "nas-1", "x", "y", 1), RC_EXISTS);

    ExpectListRule([](DWORD* ids, DWORD cap, DWORD* need) { return getstorageservers(0, ids, cap, need); }, {a, c});
    ExpectListRule([](DWORD* ids, DWORD cap, DWORD* need) { return getstorageservers(1, ids, cap, need); }, {b});
    ExpectEmptyList([](DWORD* ids, DWORD cap, DWORD* need) { return getstorageservers(7, ids, cap, need); });

    char name[64], user[64], password[64];
    USHORT port = 0;
    ASSERT_EQ(getstorageservername(a, name, sizeof name, &port), 0);
    EXPECT_TRUE(ZeroFilledText(name, sizeof name, "nas-1"));
    EXPECT_EQ(port, 3261);
    // One size covers both buffers, so user and password must be at least that large.
    ASSERT_EQ(getstorageserveruser(a, user, password, sizeof user), 0);
    EXPECT_TRUE(ZeroFilledText(user, sizeof user, "root"));
    EXPECT_TRUE(ZeroFilledText(password, sizeof password, "s3cr'et"));
    // Starts at 9 so that the 0 of a new server has to be written by the call.
    DWORD relation = 9;
    ASSERT_EQ(getstorageserverrelation(a, &relation), 0);
    EXPECT_EQ(relation, 0u);

    // 70000 does not fit in 16 bits: 70000 - 65536 leaves 4464, which is what the getter returns
    // as the port.
    ASSERT_EQ(setstorageservers(a, "nas-9", 70000, "new-user", "new-pw"), 0);
    ASSERT_EQ(setstorageserverflags(a, 0x21), 0);
    ASSERT_EQ(setstorageserverrelation(a, 42), 0);
    ASSERT_EQ(getstorageservername(a, name, sizeof name, &port), 0);
    EXPECT_STREQ(name, "nas-9");
    EXPECT_EQ(port, (USHORT)70000);  // the stored port read as 16 bits
    ASSERT_EQ(getstorageserveruser(a, user, password, sizeof user), 0);
    EXPECT_STREQ(user, "new-user");
    EXPECT_STREQ(password, "new-pw");
    ASSERT_EQ(getstorageserverrelation(a, &relation), 0);
    EXPECT_EQ(relation, 42u);
    // Reads Flags with SQL, as none of the getters used here returns it.
    EXPECT_EQ(Count("select Flags from storageservers where ID = ?", {a}), 0x21);

    EXPECT_EQ(deletestorageserver(a), 0);
    EXPECT_EQ(deletestorageserver(a), RC_NOT_FOUND);
    ExpectListRule([](DWORD* ids, DWORD cap, DWORD* need) { return getstorageservers(0, ids, cap, need); }, {c});
}

// A change of a server that is not there is reported, not taken for saved.
TEST_F(StorageTablesTest, MissingServerAnswersNotFound)
{
    // One real row is present, so an update that ignored the ID would find something to change and
    // not answer RC_NOT_FOUND.
    AddServer(0, "present");
    const DWORD missing = 999;
    char text[16];
    USHORT port = 0;
    DWORD relation = 0;
    // The calls run in the order written, as C++ guarantees for a braced list. The text buffer can
    // serve as both user and password because only the result codes are examined.
    const std::pair<const char*, int> answers[] = {
        {"getstorageservername", getstorageservername(missing, text, sizeof text, &port)},
        {"getstorageserveruser", getstorageserveruser(missing, text, text, sizeof text)},
        {"getstorageserverrelation", getstorageserverrelation(missing, &relation)},
        {"setstorageservers", setstorageservers(missing, "n", 1, "u", "p")},
        {"setstorageserverflags", setstorageserverflags(missing, 1)},
        {"setstorageserverrelation", setstorageserverrelation(missing, 1)},
        {"deletestorageserver", deletestorageserver(missing)},
    };
    for (const auto& [function, rc] : answers) EXPECT_EQ(rc, RC_NOT_FOUND) << function;
    // Setting a missing server must not insert it, in contrast to SaveServerConfig, which creates
    // the pool's row.
    EXPECT_EQ(Count("select count(*) from storageservers where ServerName = 'n'"), 0);
}

// A file from before RelationID and Flags: the opening adds both, 0 in the
// rows already there; a NULL port reads as 0.
TEST_F(StorageTablesTest, OlderServersTableGainsItsColumnsAtOpening)
{
    Exec("drop table storageservers");
    Exec("create table storageservers (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, Type INTEGER, "
         "ServerName VARCHAR(256) NOT NULL, Port INTEGER, UserName VARCHAR(256) NOT NULL, "
         "Password VARCHAR(256) NOT NULL)");
    // The row exists before the upgrade, so the test covers filling the new columns in old rows
    // and not just adding them.
    const DWORD id = InsertRow("insert into storageservers(Type, ServerName, Port, UserName, Password) "
                               "values(0, 'old', NULL, 'u', 'p')");
    // The upgrade runs when the file is opened. Without closing here, the following calls would
    // keep using the open store and the old table.
    StoreClose();

    DWORD relation = 9;
    // The first call after closing, so it is the one that opens the store again.
    ASSERT_EQ(getstorageserverrelation(id, &relation), 0);
    EXPECT_EQ(relation, 0u);
    EXPECT_EQ(Count("select count(*) from storageservers where Flags = 0 and RelationID = 0"), 1);
    char name[16];
    // Starts at 7 so that a port left untouched cannot pass for the 0 expected from NULL.
    USHORT port = 7;
    ASSERT_EQ(getstorageservername(id, name, sizeof name, &port), 0);
    EXPECT_STREQ(name, "old");
    EXPECT_EQ(port, 0);
}

}  // namespace
