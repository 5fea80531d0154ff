// The node-cluster tables, the hybrid disks and the iSNS servers: one table
// of cases drives the family they share (create, add with a unique key,
// list, get, delete), then the behaviour each table has of its own.
#include "configdb/hybrid_disks.h"
#include "configdb/isns_servers.h"
#include "configdb/nfs_targets.h"
#include "configdb/older_import.h"
#include "configdb/storage_pools.h"
#include "configdb/storage_servers.h"
#include "configdb/weav_tables.h"
#include "keyed_tables_fixture.h"

#include <functional>

using namespace configdb_test;

namespace {

// Adds nothing to TablesTest; the class only gives these tests a suite name of their own.
class ClusterTablesTest : public TablesTest {};

// Size of the text buffers that most reads here use. It is also the limit TextOf scans to, so a
// buffer handed to TextOf must be at least this long.
constexpr DWORD kTextSize = 64;

// One table of the family, driven through its own functions by its key.
struct KeyedTable {
    const char* name;
    int (*create)();  // null: the store's opening creates the table
    // Takes nothing but the key: the other columns are fixed in each table's lambda, so a refused
    // second add can only be due to the key.
    std::function<int(DWORD* id, const char* key)> add;
    // Hands back the key column of a row together with the getter's own return code; the string is
    // assigned even when the getter fails.
    std::function<int(DWORD id, std::string* key)> getKey;
    // A std::function and not a plain pointer because the list of HybridDisks needs a pool number,
    // which its lambda supplies.
    std::function<int(DWORD* ids, DWORD capacity, DWORD* needed)> list;
    int (*remove)(DWORD id);
};

// The length is bounded, so a buffer without a terminator gives 64 characters instead of a read
// past its end.
std::string TextOf(const char* buffer)
{
    return std::string(buffer, strnlen(buffer, kTextSize));
}

// Each entry adds rows that differ in the key alone. In weavclusters, for instance, each row has
// cluster 7 and node 3, so two adds with different addresses must both succeed and a repeated
// address must not.
std::vector<KeyedTable> FamilyTables()
{
    return {
        {"weavclusters", InitWeavClusterNodes,
         [](DWORD* id, const char* key) { return addweavclusternode(id, 7, 3, key); },
         [](DWORD id, std::string* key) {
             // Zeroed first because getKey is also called for a deleted row: if the getter then
             // writes nothing, TextOf still reads defined bytes and gives an empty string.
             char address[kTextSize] = {};
             const int rc = getweavclusternode(id, address, kTextSize);
             *key = TextOf(address);
             return rc;
         },
         getweavclusternodes, deleteweavclusternode},
        {"weavdisks", InitWeavDisks, [](DWORD* id, const char* key) { return addweavdisk(id, key, "/mnt/a"); },
         [](DWORD id, std::string* key) {
             // The path is the key. Both rows share the mount "/mnt/a", which shows that mounts
             // may repeat.
             char path[kTextSize] = {}, mount[kTextSize] = {};
             const int rc = getweavdisk(id, path, mount, kTextSize);
             *key = TextOf(path);
             return rc;
         },
         getweavdisks, deleteweavdisk},
        {"weavnodes", InitWeavNodes,
         [](DWORD* id, const char* key) { return addweavnode(id, 1, "node", key, "user", "pw", 3261); },
         [](DWORD id, std::string* key) {
             // The address is the key; both rows have the name "node", so node names may repeat.
             char name[kTextSize] = {}, address[kTextSize] = {};
             USHORT port = 0;
             const int rc = getweavnodename(id, name, kTextSize, address, kTextSize, &port);
             *key = TextOf(address);
             return rc;
         },
         getweavnodes, deleteweavnode},
        {"weavservices", InitWeavServices,
         [](DWORD* id, const char* key) { return addweavservice(id, "run", key, "c1"); },
         [](DWORD id, std::string* key) {
             // The key is the datastores text, the middle one of three; command and clusters are
             // the same in both rows.
             char command[kTextSize] = {}, datastores[kTextSize] = {}, clusters[kTextSize] = {};
             const int rc =
                 getweavservice(id, command, kTextSize, datastores, kTextSize, clusters, kTextSize);
             *key = TextOf(datastores);
             return rc;
         },
         getweavservices, deleteweavservice},
        {"HybridDisks", nullptr, [](DWORD* id, const char* key) { return AddHybridDisk(id, key, 1, 0, 0); },
         [](DWORD id, std::string* key) {
             // Pool and flags are passed as null because only the path matters here. The add above
             // puts its rows in pool 1 and the list below asks for pool 1; the two numbers have to
             // stay equal.
             char path[kTextSize] = {};
             DWORD type = 0;
             const int rc = GetHybridDisk(id, nullptr, path, kTextSize, &type, nullptr);
             *key = TextOf(path);
             return rc;
         },
         [](DWORD* ids, DWORD capacity, DWORD* needed) { return GetHybridDisks(1, ids, capacity, needed); },
         DeleteHybridDisk},
        {"isnsservers", nullptr, [](DWORD* id, const char* key) { return dbaddisnsserver(id, 2, key, 3205); },
         [](DWORD id, std::string* key) {
             char address[kTextSize] = {};
             USHORT port = 0;
             const int rc = dbgetisnsserver(id, address, kTextSize, &port);
             *key = TextOf(address);
             return rc;
         },
         dbgetisnsservers, dbdeleteisnsserver},
    };
}

// The second row is the one deleted: row 1 of isnsservers cannot go.
TEST_F(ClusterTablesTest, EveryTableKeepsItsKeyUniqueAndFollowsTheListRule)
{
    // All tables are driven in the one store of this test. Each has its own rows, so the order of
    // the entries does not matter.
    for (const KeyedTable& t : FamilyTables()) {
        SCOPED_TRACE(t.name);
        DWORD first = 0, second = 0, unused = 0;
        // These tables do not come with the store. Until create has run, listing and adding fail
        // with SQLite's general error, which proves that neither function makes the table by
        // itself.
        if (t.create) {
            EXPECT_EQ(t.list(nullptr, 0, &unused), SQLITE_ERROR);
            EXPECT_EQ(t.add(&first, "before"), SQLITE_ERROR);
            EXPECT_EQ(t.create(), 0);
            // Creating a table that already exists must succeed as well, so callers may repeat it.
            EXPECT_EQ(t.create(), 0);
        }
        // Also shows that the failed add of "before" left no row behind.
        ExpectEmptyList(t.list);
        // The quotes in the key would end an SQL string literal early if the text were pasted into
        // the statement as it is.
        ASSERT_EQ(t.add(&first, "key-'a'"), 0);
        ASSERT_EQ(t.add(&second, "key-b"), 0);
        EXPECT_NE(first, second);
        // The same quoted key again: the uniqueness check has to cope with the quotes just as the
        // insert does.
        EXPECT_EQ(t.add(&unused, "key-'a'"), RC_EXISTS);
        ExpectListRule(t.list, {first, second});

        std::string key;
        ASSERT_EQ(t.getKey(first, &key), 0);
        EXPECT_EQ(key, "key-'a'");
        ASSERT_EQ(t.getKey(second, &key), 0);
        EXPECT_EQ(key, "key-b");

        EXPECT_EQ(t.remove(second), 0);
        // Deleting a missing row is reported and not passed over, and the getter below gives the
        // same code for it.
        EXPECT_EQ(t.remove(second), RC_NOT_FOUND);
        EXPECT_EQ(t.getKey(second, &key), RC_NOT_FOUND);
        ExpectListRule(t.list, {first});
    }
}

TEST_F(ClusterTablesTest, NodeAndServiceFieldsRoundTrip)
{
    // None of the three tables exists in a new store, so each must be created before the first
    // add.
    ASSERT_EQ(InitWeavNodes(), 0);
    ASSERT_EQ(InitWeavServices(), 0);
    ASSERT_EQ(InitWeavDisks(), 0);
    DWORD node = 0, service = 0, disk = 0;
    // Name and password carry quotes, to check that both the insert and the reads keep them.
    ASSERT_EQ(addweavnode(&node, 5, "node-'1'", "10.0.0.5", "admin", "p'w", 4000), 0);
    ASSERT_EQ(addweavservice(&service, "mount -a", "ds1,ds2", "c1;c2"), 0);
    ASSERT_EQ(addweavdisk(&disk, "/dev/sdb", "/mnt/sdb"), 0);

    char name[kTextSize], address[kTextSize], user[kTextSize], password[kTextSize];
    USHORT port = 0;
    // A node is read in two halves: this getter gives name, address and port, the next one user
    // and password, with a single size for both buffers.
    ASSERT_EQ(getweavnodename(node, name, sizeof name, address, sizeof address, &port), 0);
    EXPECT_TRUE(ZeroFilledText(name, sizeof name, "node-'1'"));
    EXPECT_TRUE(ZeroFilledText(address, sizeof address, "10.0.0.5"));
    EXPECT_EQ(port, 4000);
    ASSERT_EQ(getweavnodeuser(node, user, password, kTextSize), 0);
    EXPECT_TRUE(ZeroFilledText(user, kTextSize, "admin"));
    EXPECT_TRUE(ZeroFilledText(password, kTextSize, "p'w"));
    // Neither getter used above hands out NodeID, so the column is read with SQL.
    EXPECT_EQ(Count("select NodeID from weavnodes where ID = ?", {node}), 5);

    // Buffers of different sizes, each cut on its own.
    char command[6], datastores[kTextSize], clusters[3];
    // "mount -a" has 8 characters for a buffer of 6 and "c1;c2" has 5 for a buffer of 3, while
    // "ds1,ds2" fits. The call still returns 0: cutting a text is not an error.
    ASSERT_EQ(getweavservice(service, command, sizeof command, datastores, sizeof datastores, clusters,
                             sizeof clusters),
              0);
    EXPECT_TRUE(ZeroFilledText(command, sizeof command, "mount -a"));
    EXPECT_TRUE(ZeroFilledText(datastores, sizeof datastores, "ds1,ds2"));
    EXPECT_TRUE(ZeroFilledText(clusters, sizeof clusters, "c1;c2"));

    char path[kTextSize], mount[kTextSize];
    ASSERT_EQ(getweavdisk(disk, path, mount, kTextSize), 0);
    EXPECT_TRUE(ZeroFilledText(path, kTextSize, "/dev/sdb"));
    EXPECT_TRUE(ZeroFilledText(mount, kTextSize, "/mnt/sdb"));
}

TEST_F(ClusterTablesTest, ClusterNodesListEveryClusterAndDeleteByCluster)
{
    ASSERT_EQ(InitWeavClusterNodes(), 0);
    // Rows a and c belong to cluster 1 and b to cluster 2, so deleting cluster 1 must take the two
    // outer rows and leave the middle one.
    DWORD a = 0, b = 0, c = 0;
    ASSERT_EQ(addweavclusternode(&a, 1, 10, "10.0.0.1"), 0);
    ASSERT_EQ(addweavclusternode(&b, 2, 11, "10.0.0.2"), 0);
    ASSERT_EQ(addweavclusternode(&c, 1, 12, "10.0.0.3"), 0);
    ExpectListRule(getweavclusternodes, {a, b, c});
    // Checks two columns with one number: cluster 2 and node 11 give 2 * 100 + 11 = 211.
    EXPECT_EQ(Count("select ClusterID * 100 + NodeID from weavclusters where ID = ?", {b}), 211);

    EXPECT_EQ(deleteallweavclusternode(1), 0);
    ExpectListRule(getweavclusternodes, {b});
    // With no row of the cluster left, the bulk delete answers like a single delete of a missing
    // row.
    EXPECT_EQ(deleteallweavclusternode(1), RC_NOT_FOUND);
}

TEST_F(ClusterTablesTest, HybridDiskPathsAreUniqueAcrossPools)
{
    DWORD first = 0, unused = 0;
    ASSERT_EQ(AddHybridDisk(&first, "/dev/sdc", 1, 2, 0x40), 0);
    // Another pool does not help: the path must be unique in the whole table.
    EXPECT_EQ(AddHybridDisk(&unused, "/dev/sdc", 2, 2, 0), RC_EXISTS);
    // The id pointer may be null. The new row's id is then taken to be first + 1 below, which also
    // means that the refused add used up no id.
    EXPECT_EQ(AddHybridDisk(nullptr, "/dev/sdd", 2, 3, 0), 0);
    ExpectListRule([](DWORD* ids, DWORD cap, DWORD* need) { return GetHybridDisks(1, ids, cap, need); }, {first});
    ExpectListRule([](DWORD* ids, DWORD cap, DWORD* need) { return GetHybridDisks(2, ids, cap, need); },
                   {first + 1});

    DWORD pool = 0, type = 0, flags = 0;
    char path[kTextSize];
    ASSERT_EQ(GetHybridDisk(first, &pool, path, sizeof path, &type, &flags), 0);
    EXPECT_EQ(pool, 1u);
    EXPECT_TRUE(ZeroFilledText(path, sizeof path, "/dev/sdc"));
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(flags, 0x40u);
}

// Entry 1 is refused before the store is touched, even when it cannot open.
TEST_F(ClusterTablesTest, FirstIsnsEntryCannotBeDeleted)
{
    DWORD id = 0;
    ASSERT_EQ(dbaddisnsserver(&id, 2, "10.1.1.1", 3205), 0);
    // The first row of an empty table gets id 1, the very entry that is protected; the rest of the
    // test depends on it.
    ASSERT_EQ(id, 1u);
    EXPECT_EQ(dbdeleteisnsserver(1), STORE_REFUSED_DEFAULT_ENTRY);
    ExpectListRule(dbgetisnsservers, {1});
    // The getter gives address and port only, so the family is checked with SQL.
    EXPECT_EQ(Count("select Family from isnsservers where ID = 1"), 2);

    // The open store has to be closed first, so that the next call which needs it must open it in
    // a folder that does not exist.
    StoreClose();
    SetStoreFolder(dir.file("no/such/folder").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbdeleteisnsserver(1), STORE_REFUSED_DEFAULT_ENTRY);
    // Id 2 passes the check for the protected entry, gets as far as opening the store and fails
    // there. That contrast shows the refusal above came earlier.
    EXPECT_EQ(dbdeleteisnsserver(2), STORE_DATABASE_ERROR);
    testing::internal::GetCapturedStdout();
}

// Rows written by hand or by an older release without a port.
TEST_F(ClusterTablesTest, NullPortsReadAsZero)
{
    // Only weavnodes needs creating; the other two tables are there once the store is open.
    ASSERT_EQ(InitWeavNodes(), 0);
    // Written with SQL because the add functions take the port as a number and cannot store NULL.
    const DWORD node = InsertRow("insert into weavnodes(NodeName, Address, Port, UserName, Password) "
                                 "values('n', 'a', NULL, 'u', 'p')");
    const DWORD isns = InsertRow("insert into isnsservers(Address, Port) values('a', NULL)");
    const DWORD server = InsertRow("insert into storageservers(ServerName, Port, UserName, Password) "
                                   "values('s', NULL, 'u', 'p')");
    char a[kTextSize], b[kTextSize];
    const std::pair<const char*, std::function<int(USHORT*)>> reads[] = {
        {"weavnodes", [&](USHORT* port) { return getweavnodename(node, a, kTextSize, b, kTextSize, port); }},
        {"isnsservers", [&](USHORT* port) { return dbgetisnsserver(isns, a, kTextSize, port); }},
        {"storageservers", [&](USHORT* port) { return getstorageservername(server, a, kTextSize, port); }},
    };
    for (const auto& [table, read] : reads) {
        // Starts at 7 so that a getter which leaves the port alone is caught.
        USHORT port = 7;
        EXPECT_EQ(read(&port), 0) << table;
        EXPECT_EQ(port, 0) << table;
    }
}

// A store that cannot be opened answers the wrapper's code from every kind
// of function, and no output is written.
TEST_F(ClusterTablesTest, UnopenableStoreAnswersDatabaseNotOpen)
{
    StoreClose();
    SetStoreFolder(dir.file("no/such/folder").c_str());
    testing::internal::CaptureStdout();
    // Marker values: the checks after the loop tell from them which outputs were written.
    DWORD id = 0x55, needed = 0x55;
    char text[8] = "keep";
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"DatabaseAddStoragePool", [&] { return DatabaseAddStoragePool(&id, "p", 1, 0); }},
        {"getstorageservers", [&] { return getstorageservers(0, nullptr, 0, &needed); }},
        {"getstorageservername", [&] { return getstorageservername(1, text, sizeof text, nullptr); }},
        {"AddHybridDisk", [&] { return AddHybridDisk(&id, "/dev/x", 1, 0, 0); }},
        {"InitWeavNodes", [&] { return InitWeavNodes(); }},
        {"deleteweavdisk", [&] { return deleteweavdisk(3); }},
        {"getnfstargetuseraccess", [&] { return getnfstargetuseraccess(1, "u", nullptr); }},
        {"LoadFromDB20B", [&] { return LoadFromDB20B("old.db"); }},
    };
    for (const auto& [function, call] : calls) EXPECT_EQ(call(), STORE_DATABASE_ERROR) << function;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, 0x55u);
    // The list function sets its count to 0 even though the store did not open, so a caller that
    // ignores the return code sees no rows.
    EXPECT_EQ(needed, 0u);
    EXPECT_STREQ(text, "keep");
}

}  // namespace
