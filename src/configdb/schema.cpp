// The schema of "Users.db": the base tables a fresh install needs and the
// start-up steps that create later tables and add later columns. Table ids
// are AUTOINCREMENT so a deleted row's id is never given to a new row: rows
// of other tables keep referring to it.
#include "configdb/schema.h"

#include "configdb/store.h"
#include "eventlog/eventlog.h"

namespace {

// Brings a store file of any age up to the current schema when it is opened. StoreBootstrap runs
// the steps in one transaction: missing base tables are created first, then each step creates its
// own later table or adds columns to an existing one. The steps look at what the file already
// holds, through CreateTableIfMissing and AddMissingColumns, so they can run at each start. All of
// them work on the shared g_db, and the order matters because several steps read tables that only
// CreateBaseTables makes.
struct TableDefinition {
    const char* name;
    const char* create;
};

// The installed form of the base tables; the start-up steps add the later
// columns of Targets, ServerConfig and Filters as they would on an old file.
const TableDefinition kBaseTables[] = {
    {"Users",
     "CREATE TABLE Users (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, UserName TEXT, "
     "Password TEXT, IsMutual Integer, MutualPassword varchar(2048))"},
    {"Groups",
     "CREATE TABLE Groups (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, GroupName TEXT, "
     "Access INTEGER)"},
    {"Relations", "CREATE TABLE Relations (GroupID INTEGER, UserID INTEGER)"},
    {"TargetChapRelations",
     "CREATE TABLE TargetChapRelations (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "TargetID INTEGER, ChapID INTEGER, Type INTEGER, Access INTEGER)"},
    {"Targets",
     "CREATE TABLE Targets (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, TargetName TEXT, "
     "Enabled INTEGER, MediaType INTEGER, DeviceType INTEGER, AuthMode INTEGER, "
     "LockVolume INTEGER, MultipleInitiator INTEGER, ReportReadonly INTEGER, HardSerial TEXT, "
     "DeviceSize INTEGER, StartOffset INTEGER, Source TEXT, VirtualWriteMode INTEGER, "
     "VirtualWriteQuota INTEGER, VirtualWritePath TEXT, InheritAuthorization INTEGER, "
     "InheritTargetPortal INTEGER, Cache TEXT, Params TEXT)"},
    {"Applications",
     "CREATE TABLE Applications (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "TargetID INTEGER, TargetName TEXT, ApplicationType INTEGER, Params TEXT)"},
    {"PortalAddress",
     "CREATE TABLE PortalAddress (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "Address INTEGER DEFAULT '0', Port INTEGER, TargetID INTEGER DEFAULT '-1', "
     "Type INTEGER DEFAULT '0')"},
    {"ServerConfig",
     "CREATE TABLE ServerConfig (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "BindAddress integer, BindPort integer, Started integer, RemoteControl varchar(2048))"},
    {"Filters",
     "CREATE TABLE Filters (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, IpAddress integer, "
     "MacAddress TEXT, Access integer, HasName integer, HostName TEXT, TargetID integer)"},
};

// RelationID and Flags are part of a new table here, while InitStorageServers adds them to a table
// that was created without them.
const char kCreateStorageServers[] =
    "CREATE TABLE storageservers (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Type INTEGER DEFAULT '0' NULL, ServerName VARCHAR(256) NOT NULL, "
    "Port INTEGER DEFAULT '3261' NULL, UserName VARCHAR(256) NOT NULL, "
    "Password VARCHAR(256) NOT NULL, RelationID INTEGER DEFAULT '0' NULL, "
    "Flags INTEGER DEFAULT '0' NULL)";

// Address is text, the form SavePortals6 writes, whereas PortalAddress keeps an IPv4 address as a
// number.
const char kCreatePortalAddress6[] =
    "CREATE TABLE PortalAddress6 (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Address TEXT DEFAULT '' NOT NULL, Port INTEGER DEFAULT '0' NOT NULL, "
    "TargetID INTEGER DEFAULT '-1' NOT NULL, Type INTEGER DEFAULT '0' NULL)";

// 3205 is the registered port of iSNS.
const char kCreateISNSServers[] =
    "CREATE TABLE isnsservers (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Address VARCHAR(256) NOT NULL, Port INTEGER DEFAULT '3205' NULL, Family INTEGER NULL)";

// Apart from ID, no column has a default and none may be NULL, so an insert must give all four
// values.
const char kCreateHybridDisks[] =
    "CREATE TABLE HybridDisks (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "StorageID INTEGER NOT NULL, DiskPath VARCHAR(256) NOT NULL, Type INTEGER NOT NULL, "
    "Flags INTEGER NOT NULL)";

const char kCreateStoragePools[] =
    "CREATE TABLE StoragePools (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Name VARCHAR(256) NOT NULL, Enabled INTEGER NOT NULL, Flags INTEGER NOT NULL)";

// The ID of the pool row that intiserverconfig makes sure exists.
constexpr int kDefaultPoolId = 1;

}  // namespace

// True only when this call made the table. An existing table is not compared with the statement,
// so a column added to a CREATE text reaches old files only through AddMissingColumns as well.
bool CreateTableIfMissing(CppSQLite3DB& db, const char* table, const char* createStatement)
{
    if (db.tableExists(table)) return false;
    db.execDML(createStatement);
    return true;
}

// Answers the names of the columns it added, in list order. selectAll has to select every column,
// since a column absent from its result is taken as missing. The names come from the statement and
// not from a row, so an empty table works too.
std::vector<std::string> AddMissingColumns(CppSQLite3DB& db, const char* selectAll,
                                           std::initializer_list<ColumnUpgrade> columns)
{
    // The pointers refer to the caller's list, which lives until the call returns.
    std::vector<const ColumnUpgrade*> missing;
    {
        CppSQLite3Query query = db.execQuery(selectAll);
        for (const ColumnUpgrade& c : columns)
            if (!query.fieldExists(c.column)) missing.push_back(&c);
        // The query is closed before the table is altered, so that no read of it is still open
        // when its columns change. This is why the missing columns are collected first and added
        // in a second loop.
        query.finalize();
    }
    std::vector<std::string> added;
    for (const ColumnUpgrade* c : missing) {
        // A failing statement throws and ends the loop. Columns added before it are undone only if
        // the surrounding transaction is rolled back.
        db.execDML(c->statement);
        added.emplace_back(c->column);
    }
    return added;
}

void CreateBaseTables()
{
    for (const TableDefinition& table : kBaseTables)
        if (CreateTableIfMissing(g_db, table.name, table.create))
            SysLog("", kLogInfo, "Created missing base table %s.", table.name);
}

// Neither column has a default, so rows from before the upgrade read NULL in both. SQLite ignores
// case in table names, so this is the Filters table of kBaseTables.
void intifilters()
{
    AddMissingColumns(g_db, "SELECT * FROM filters",
                      {{"IpFamily", "alter table filters add IpFamily integer"},
                       {"IpAddress6", "alter table filters add IpAddress6 varchar(128)"}});
}

// On a table just created the second call finds its columns present. On an older one the defaults
// make existing rows read 0 in the added columns.
void InitStorageServers()
{
    CreateTableIfMissing(g_db, "storageservers", kCreateStorageServers);
    AddMissingColumns(
        g_db, "SELECT * FROM storageservers",
        {{"RelationID", "alter table storageservers add RelationID INTEGER DEFAULT '0'"},
         {"flags", "alter table storageservers add flags INTEGER DEFAULT '0'"}});
}

void InitPortalAddress6()
{
    CreateTableIfMissing(g_db, "PortalAddress6", kCreatePortalAddress6);
}

// The columns have to be added first, because the insert below names Family, PoolType, Workers,
// Flags, PoolName and BindAddress6, none of which the base table has.
void intiserverconfig()
{
    AddMissingColumns(g_db, "SELECT * FROM ServerConfig",
                      {{"Family", "alter table ServerConfig add Family integer"},
                       {"PoolType", "alter table ServerConfig add PoolType integer"},
                       {"Flags", "alter table ServerConfig add Flags integer"},
                       {"Workers", "alter table ServerConfig add Workers integer default 1"},
                       {"BindAddress6", "alter table ServerConfig add BindAddress6 varchar(128)"},
                       {"PoolName", "alter table ServerConfig add PoolName varchar(256)"}});

    // Looks for ID 1 itself, not for any row: a table that holds only pools 2 and 3 still gets the
    // default pool.
    CppSQLite3Query pool = g_db.execQuery("SELECT id FROM ServerConfig WHERE id=?", {kDefaultPoolId});
    const bool present = !pool.eof();
    pool.finalize();
    // An existing row 1 is left as it is, so changed settings survive a restart. A new one gets
    // port 3260, one worker and unset addresses (0 and '::').
    if (!present)
        g_db.execDML("INSERT INTO ServerConfig(ID,BindAddress,BindPort,Started,Family,PoolType,"
                     "Workers,Flags,PoolName,BindAddress6) "
                     "VALUES(?,0,3260,1,2,0,1,0,'DefaultPool','::')",
                     {kDefaultPoolId});
    // Adding Workers above already gives old rows 1 through its default. This catches rows in
    // which the column existed but held NULL.
    g_db.execDML("UPDATE ServerConfig SET Workers=1 WHERE Workers IS NULL");
}

// Targets from before the upgrade read PoolID 0, and NULL in the two text columns.
void InitTarget()
{
    AddMissingColumns(g_db, "SELECT * FROM targets",
                      {{"VirtualWrite", "alter table targets add VirtualWrite text"},
                       {"PoolID", "alter table targets add PoolID INTEGER DEFAULT '0'"},
                       {"SSDCache", "alter table targets add SSDCache text"}});
}

void InitISNSServers()
{
    CreateTableIfMissing(g_db, "isnsservers", kCreateISNSServers);
}

void InitHybridDisks()
{
    // Only database errors are swallowed, and only in this step; an error in any other step leaves
    // StoreBootstrap before its commit.
    try {
        CreateTableIfMissing(g_db, "HybridDisks", kCreateHybridDisks);
    } catch (const CppSQLite3Exception&) {
        // The hybrid disks are optional: the opening goes on without them.
    }
}

void InitStoragePools()
{
    CreateTableIfMissing(g_db, "StoragePools", kCreateStoragePools);
}

// CreateBaseTables must stay first: the filter, server configuration and target steps select from
// tables they do not create, and would throw on an empty file. On a file that is already current,
// the steps find nothing to create or add.
void StoreBootstrap()
{
    StoreTransaction transaction;
    CreateBaseTables();
    intifilters();
    InitStorageServers();
    InitPortalAddress6();
    intiserverconfig();
    InitTarget();
    InitISNSServers();
    InitHybridDisks();
    InitStoragePools();
    // Reached only when each step has returned, so a half-upgraded schema is not committed.
    transaction.commit();
}
