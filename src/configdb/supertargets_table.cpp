// The TargetExs table, its portal tables and their upgrade on every call.
#include "configdb/supertargets_table.h"

#include "configdb/portal_rows.h"
#include "configdb/schema.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "configdb/users.h"  // kStoreNewRowId
#include "eventlog/eventlog.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores super targets as rows of TargetExs, with their IPv4 and IPv6 portals in two further
// tables tied to them by TargetID. Every exported function goes through SuperTargetCall, which
// takes the store lock, opens the database and repairs the schema before the body runs. Adding and
// editing also go through a savepoint, so a super target and its portal rows change together or
// not at all. Scalar settings have a column each, while Params and VirtualWrite are kept as base64
// of the raw structures. Reading starts from a zeroed record, so whatever a row lacks stays zero.
const char kCreateTargetExs[] =
    "CREATE TABLE TargetExs (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "TargetName VARCHAR(256) NOT NULL, Enabled INTEGER DEFAULT '0' NULL, "
    "ConfigurationType INTEGER DEFAULT '0' NULL, AuthMode INTEGER DEFAULT '0' NULL, "
    "MultipleInitiator INTEGER DEFAULT '0' NULL, InheritAuthorization INTEGER DEFAULT '0' NULL, "
    "InheritTargetPortal INTEGER DEFAULT '0' NULL, DeviceCount INTEGER DEFAULT '0' NULL, "
    "PoolID INTEGER DEFAULT '0' NULL, Flags INTEGER DEFAULT '0' NULL, Volumes TEXT NULL, "
    "Params TEXT NULL, VirtualWrite TEXT NULL)";

const char kCreatePortalAddressEx[] =
    "CREATE TABLE PortalAddressEx (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Address INTEGER DEFAULT '0' NOT NULL, Port INTEGER DEFAULT '0' NOT NULL, "
    "TargetID INTEGER DEFAULT '-1' NOT NULL, Type INTEGER DEFAULT '0' NULL)";

// IpAddress6 is not created here: upgrade_tables adds it straight afterwards, to new tables as
// well as old ones, and its two closing updates depend on it.
const char kCreatePortalAddressEx6[] =
    "CREATE TABLE PortalAddressEx6 (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Address TEXT DEFAULT '' NOT NULL, Port INTEGER DEFAULT '0' NOT NULL, "
    "TargetID INTEGER DEFAULT '-1' NOT NULL, Type INTEGER DEFAULT '0' NULL)";

// Takes the names AddMissingColumns reports, so a call that finds the schema complete logs
// nothing.
void log_added(const char* table, const std::vector<std::string>& columns)
{
    for (const std::string& column : columns)
        SysLog("", kLogTrace, "Updated %s schema: added column %s.", table, column.c_str());
}

// Tables are created before their columns are checked, since the SELECT and ALTER statements fail
// on a table that is not there. An exception in any step skips the later ones and is caught in
// InitTargetEx.
void upgrade_tables()
{
    CreateTableIfMissing(g_db, "TargetExs", kCreateTargetExs);
    CreateTableIfMissing(g_db, "PortalAddressEx", kCreatePortalAddressEx);
    CreateTableIfMissing(g_db, "PortalAddressEx6", kCreatePortalAddressEx6);
    // PoolID is left out of this list, so a file without it stays readable and loads as pool 0
    // until a function that writes the column calls ensure_pool_column.
    log_added("TargetExs",
              AddMissingColumns(
                  g_db, "SELECT * FROM TargetExs",
                  {{"Enabled", "alter table TargetExs add Enabled INTEGER DEFAULT '0' NULL"},
                   {"ConfigurationType", "alter table TargetExs add ConfigurationType INTEGER DEFAULT '0' NULL"},
                   {"AuthMode", "alter table TargetExs add AuthMode INTEGER DEFAULT '0' NULL"},
                   {"MultipleInitiator", "alter table TargetExs add MultipleInitiator INTEGER DEFAULT '0' NULL"},
                   {"InheritAuthorization",
                    "alter table TargetExs add InheritAuthorization INTEGER DEFAULT '0' NULL"},
                   {"InheritTargetPortal", "alter table TargetExs add InheritTargetPortal INTEGER DEFAULT '0' NULL"},
                   {"DeviceCount", "alter table TargetExs add DeviceCount INTEGER DEFAULT '0' NULL"},
                   {"Flags", "alter table TargetExs add Flags INTEGER DEFAULT '0' NULL"},
                   {"Volumes", "alter table TargetExs add Volumes TEXT NULL"},
                   {"Params", "alter table TargetExs add Params TEXT NULL"},
                   {"VirtualWrite", "alter table TargetExs add VirtualWrite TEXT NULL"}}));
    // SQLite refuses to add a NOT NULL column without a non-null default, so any such column added
    // here must bring one, as Port does with '0' and TargetID with '-1'.
    log_added("PortalAddressEx",
              AddMissingColumns(
                  g_db, "SELECT * FROM PortalAddressEx",
                  {{"Address", "alter table PortalAddressEx add Address INTEGER DEFAULT '0' NOT NULL"},
                   {"Port", "alter table PortalAddressEx add Port INTEGER DEFAULT '0' NOT NULL"},
                   {"TargetID", "alter table PortalAddressEx add TargetID INTEGER DEFAULT '-1' NOT NULL"},
                   {"Type", "alter table PortalAddressEx add Type INTEGER DEFAULT '0' NULL"}}));
    log_added("PortalAddressEx6",
              AddMissingColumns(
                  g_db, "SELECT * FROM PortalAddressEx6",
                  {{"Address", "alter table PortalAddressEx6 add Address TEXT DEFAULT '' NOT NULL"},
                   {"IpAddress6", "alter table PortalAddressEx6 add IpAddress6 varchar(128)"},
                   {"Port", "alter table PortalAddressEx6 add Port INTEGER DEFAULT '0' NOT NULL"},
                   {"TargetID", "alter table PortalAddressEx6 add TargetID INTEGER DEFAULT '-1' NOT NULL"},
                   {"Type", "alter table PortalAddressEx6 add Type INTEGER DEFAULT '0' NULL"}}));
    // Older files kept the IPv6 address in only one of the two columns.
    g_db.execDML("update PortalAddressEx6 set IpAddress6 = Address where (IpAddress6 is null or "
                 "IpAddress6 = '') and Address is not null and Address <> ''");
    // Fills the opposite direction: a row with IpAddress6 'fe80::1' and an empty Address ends with
    // 'fe80::1' in both. Rows with both columns filled match neither update, so repeating the pair
    // on later calls changes nothing, and two differing values are both kept.
    g_db.execDML("update PortalAddressEx6 set Address = IpAddress6 where (Address is null or "
                 "Address = '') and IpAddress6 is not null and IpAddress6 <> ''");
}

// Older files lack PoolID; the writing functions add it.
void ensure_pool_column()
{
    log_added("TargetExs",
              AddMissingColumns(g_db, "SELECT * FROM TargetExs LIMIT 1",
                                {{"PoolID", "alter table TargetExs add PoolID INTEGER DEFAULT '0' NULL"}}));
}

// The frame of this table: the upgrade runs first on every call.
template <class Body>
int SuperTargetCall(Body&& body)
{
    // The upgrade sits inside StoreCall because it uses the shared connection, which needs the
    // lock held and the database opened first.
    return StoreCall([&]() -> int {
        InitTargetEx();
        return body();
    });
}

// Schema changes come before the savepoint, so a body that fails or throws rolls back its rows but
// not an added column. Any result other than 0 leaves without commit, and the destructor then
// undoes the writes.
template <class Body>
int SuperTargetWriteCall(Body&& body)
{
    return SuperTargetCall([&]() -> int {
        ensure_pool_column();
        StoreTransaction transaction;
        const int result = body();
        if (result == 0) transaction.commit();
        return result;
    });
}

struct TargetExTexts {
    std::string name;
    std::string params;
    std::string virtualWrite;
};

// The blocks are stored as the structures lie in memory, so reordering or resizing their members
// changes the meaning of rows already saved. The name is taken with a bound because a full field
// may have no terminator.
TargetExTexts encode_target_ex(const _ISCSI_TARGET_EX* t)
{
    return {FieldText(t->TargetName, sizeof t->TargetName), EncodeStoredBlock(&t->Params, sizeof t->Params),
            EncodeStoredBlock(&t->VirtualWrite, sizeof t->VirtualWrite)};
}

// A super target that inherits the server's portals keeps none of its own.
void save_portals(const _ISCSI_TARGET_EX* t)
{
    // Zeroed arrays are passed instead of skipping the saves; skipping would leave in place the
    // rows stored before the super target was switched to inheriting.
    static const _ISCSI_TARGET_PORTAL kNone4[ISCSI_MAX_PORTALS] = {};
    static const _ISCSI_TARGET_PORTAL6 kNone6[ISCSI_MAX_PORTALS] = {};
    const bool own = t->InheritTargetPortal == 0;
    SavePortals4(kPortalAddressEx, t->ID, own ? t->Portal : kNone4, PortalAddressAndType4);
    SavePortals6(kPortalAddressEx6, t->ID, own ? t->Portal6 : kNone6, PortalAddressAndType6);
}

// Must run inside the write frame: the name check, the new row and its portals belong to one
// transaction. The name is checked first, so a duplicate is refused before anything is written.
int insert_target_ex(_ISCSI_TARGET_EX* t, const TargetExTexts& x)
{
    if (!g_db.execQuery("select ID from TargetExs where TargetName=?", {x.name}).eof()) return RC_NAME_EXISTS;
    g_db.execDML("insert into TargetExs(ID, TargetName, Enabled, ConfigurationType, AuthMode, MultipleInitiator, "
                 "InheritAuthorization, InheritTargetPortal, DeviceCount, PoolID, Flags, VirtualWrite, Params) "
                 "values(NULL,?,?,?,?,?,?,?,?,?,?,?,?)",
                 {x.name, t->Enabled, t->ConfigurationType, t->ulAuthMode, t->bMultipleInitiator,
                  t->InheritAuthorization, t->InheritTargetPortal, t->DeviceCount, t->PoolID, t->Flags,
                  x.virtualWrite, x.params});
    // Read before the portals are saved, because the last row id belongs to the connection and
    // each further insert moves it on.
    const long long id = g_db.lastRowId();
    if (g_db.execQuery("select ID from TargetExs where ID=?", {id}).eof()) return RC_NOT_FOUND;
    // save_portals takes the owner of the portal rows from t->ID, so the new id has to be set
    // first; it is also how the caller learns it.
    t->ID = (ULONG)id;
    save_portals(t);
    return 0;
}

// Portal rows are written only for a stored super target.
int update_target_ex(const _ISCSI_TARGET_EX* t, const TargetExTexts& x)
{
    const int changed = g_db.execDML(
        "update TargetExs set TargetName=?, Enabled=?, ConfigurationType=?, AuthMode=?, MultipleInitiator=?, "
        "InheritAuthorization=?, InheritTargetPortal=?, PoolID=?, DeviceCount=?, Flags=?, VirtualWrite=?, "
        "Params=? where ID=?",
        {x.name, t->Enabled, t->ConfigurationType, t->ulAuthMode, t->bMultipleInitiator, t->InheritAuthorization,
         t->InheritTargetPortal, t->PoolID, t->DeviceCount, t->Flags, x.virtualWrite, x.params, t->ID});
    // SQLite counts matched rows even when their values stay the same, so an edit that alters only
    // portals still reaches this save. With an unknown ID the count is 0 and no ownerless portal
    // rows appear.
    if (changed) save_portals(t);
    return 0;
}

// Negative values are dealt with before the cast, since -1 would otherwise become a huge unsigned
// count. Results lie between 0 and ISCSI_TARGET_EX_MAX_DEVICES, whatever the column holds.
ULONG bounded_device_count(int stored)
{
    if (stored < 0) return 0;
    return stored > (int)ISCSI_TARGET_EX_MAX_DEVICES ? (ULONG)ISCSI_TARGET_EX_MAX_DEVICES : (ULONG)stored;
}

// Expects a zeroed record: a block that is empty, unreadable or shorter than its structure leaves
// the remaining bytes as they were.
void read_target_ex_row(const StoredRow& row, _ISCSI_TARGET_EX* t)
{
    t->ID = (ULONG)row.integer("ID", 0);
    StoreCopyText(t->TargetName, sizeof t->TargetName, row.text("TargetName"));
    t->Enabled = row.integer("Enabled", 0);
    t->ulAuthMode = (ULONG)row.integer("AuthMode", 0);
    t->ConfigurationType = (ULONG)row.integer("ConfigurationType", 0);
    t->bMultipleInitiator = row.integer("MultipleInitiator", 0);
    t->DeviceCount = bounded_device_count(row.integer("DeviceCount", 0));
    t->InheritAuthorization = row.integer("InheritAuthorization", 0);
    t->InheritTargetPortal = row.integer("InheritTargetPortal", 0);
    t->PoolID = (ULONG)row.integer("PoolID", 0);
    t->Flags = (ULONG)row.integer("Flags", 0);
    DecodeStoredBlock(row.text("Params"), &t->Params, sizeof t->Params);
    // The path comes from raw stored bytes, so its last byte is forced to a terminator once
    // anything was decoded.
    if (DecodeStoredBlock(row.text("VirtualWrite"), &t->VirtualWrite, sizeof t->VirtualWrite) > 0)
        TerminateField(t->VirtualWrite.VirtualWritePath, sizeof t->VirtualWrite.VirtualWritePath);
}

}  // namespace

// Takes no lock and opens nothing itself, so a direct caller must already be inside the store lock
// with the database open. Exceptions end here in the log; the calling function carries on, and its
// own statements report what still fails.
void InitTargetEx()
{
    try {
        upgrade_tables();
    } catch (const CppSQLite3Exception& e) {
        SysLog("", kLogError, "InitTargetEx database exception, code: %d, error: %s.", e.errorCode(), e.errorMessage());
    } catch (...) {
        SysLog("", kLogError, "InitTargetEx unknown database exception.");
    }
}

extern "C" int addedittargetex(_ISCSI_TARGET_EX* target)
{
    // The limit is applied to the caller's record, so the caller sees the reduced count too.
    if (target->DeviceCount > ISCSI_TARGET_EX_MAX_DEVICES) target->DeviceCount = ISCSI_TARGET_EX_MAX_DEVICES;
    return SuperTargetWriteCall([&]() -> int {
        const TargetExTexts texts = encode_target_ex(target);
        // kStoreNewRowId in ID asks for a new row; any other value names the row to update.
        if (target->ID == kStoreNewRowId) return insert_target_ex(target, texts);
        return update_target_ex(target, texts);
    });
}

// A table that cannot be read is an error, not an empty list: the service
// must not start as though no super targets were configured.
extern "C" int GetTargetExs(DWORD* ids, DWORD capacity, DWORD* needed)
{
    return SuperTargetCall([&]() -> int {
        try {
            CppSQLite3Table table = g_db.getTable("select ID from TargetExs order by ID");
            // Ids go out in ascending order; a caller can pass capacity 0 to learn the size, for
            // example 12 bytes for three rows.
            return StoreWriteIdList(table, "ID", ids, capacity, needed);
        } catch (const CppSQLite3Exception& e) {
            SysLog("", kLogError, "GetTargetExs database exception, code: %d, error: %s.", e.errorCode(), e.errorMessage());
            // Rethrown so that StoreCall turns it into the function's result code.
            throw;
        } catch (...) {
            SysLog("", kLogError, "GetTargetExs unknown database exception.");
            throw;
        }
    });
}

extern "C" int LoadTargetEx(_ISCSI_TARGET_EX* target)
{
    // The id is the only input and is kept across the clearing. When no row matches, the caller is
    // left with a zeroed record carrying just that id.
    const ULONG id = target->ID;
    std::memset(target, 0, sizeof *target);
    target->ID = id;
    return SuperTargetCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select * from TargetExs where ID=?", {id});
        if (query.eof()) return RC_NOT_FOUND;
        read_target_ex_row(StoredRow(query), target);
        // All values have been copied into the record by now, so the row's text pointers are no
        // longer needed. Only IPv4 portals follow; Portal6 stays zero and is fetched through
        // GetTargetExPortal6.
        query.finalize();
        LoadPortals4(kPortalAddressEx, id, target->Portal);
        return 0;
    });
}

extern "C" int dbdeletetargetex(DWORD targetId)
{
    return SuperTargetCall([&]() -> int {
        // The number of deleted rows tells an unknown id from a successful delete.
        return g_db.execDML("delete from TargetExs where ID=?", {targetId}) == 0 ? RC_NOT_FOUND : 0;
    });
}

extern "C" int GetTargetExPortal(DWORD targetId, _ISCSI_TARGET_PORTAL* portals)
{
    return SuperTargetCall([&]() -> int {
        // TargetExs is not consulted, so 0 means the portals were queried, not that the super
        // target exists.
        LoadPortals4(kPortalAddressEx, targetId, portals);
        return 0;
    });
}

extern "C" int GetTargetExPortal6(DWORD targetId, _ISCSI_TARGET_PORTAL6* portals)
{
    return SuperTargetCall([&]() -> int {
        LoadPortals6(kPortalAddressEx6, targetId, portals);
        return 0;
    });
}

extern "C" int dbattachtargetextopool(DWORD targetId, DWORD poolId)
{
    return SuperTargetCall([&]() -> int {
        // The update names PoolID, which an older file may still lack. A single statement needs no
        // savepoint of its own.
        ensure_pool_column();
        g_db.execDML("update TargetExs set PoolID=? where ID=?", {poolId, targetId});
        return 0;
    });
}
