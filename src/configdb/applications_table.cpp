// The Applications and ApplicationExs tables.
#include "configdb/applications_table.h"

#include "configdb/schema.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "configdb/supertargets_table.h"
#include "configdb/users.h"  // kStoreNewRowId

#include <cstring>
#include <string>

namespace {

// AUTOINCREMENT keeps SQLite from handing a deleted row's ID to a later row; the insert passes
// NULL as ID to have a new one assigned.
const char kCreateApplicationExs[] =
    "CREATE TABLE ApplicationExs (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT DEFAULT '0', "
    "TargetID INTEGER NOT NULL, TargetName TEXT NOT NULL, ApplicationType INTEGER NOT NULL, "
    "Params TEXT NOT NULL)";

// The statements of one of the two tables; the owner lookup is by name.
struct ApplicationTable {
    // Takes the target name and yields the owner's ID, which the insert then stores beside the
    // name.
    const char* findOwner;
    const char* insert;
    const char* updateParams;
    const char* select;
    const char* listOwner;
    const char* remove;
    // When set, read_params checks the decoded length of failover parameters before it settles on
    // a layout.
    bool convertsOldFailover;
};

const ApplicationTable kApplications = {
    "select ID from Targets where TargetName=?",
    "insert into Applications(ID, TargetID, TargetName, ApplicationType, Params) values(NULL,?,?,?,?)",
    "update Applications set Params=? where ID=?",
    "select * from Applications where ID=?",
    "select ID from Applications where TargetID=? order by ID",
    "delete from Applications where ID=?",
    true};

const ApplicationTable kApplicationExs = {
    "select ID from TargetExs where TargetName=?",
    "insert into ApplicationExs(ID, TargetID, TargetName, ApplicationType, Params) values(NULL,?,?,?,?)",
    "update ApplicationExs set Params=? where ID=?",
    "select * from ApplicationExs where ID=?",
    "select ID from ApplicationExs where TargetID=? order by ID",
    "delete from ApplicationExs where ID=?",
    false};

// ApplicationExs comes to exist on first use; its owners' table too.
void prepare(const ApplicationTable& table)
{
    // Compares addresses, not contents, so the functions must be handed kApplicationExs itself; a
    // copy of it would skip the table creation.
    if (&table != &kApplicationExs) return;
    CreateTableIfMissing(g_db, "ApplicationExs", kCreateApplicationExs);
    // findOwner for this table reads TargetExs, and SQLite cannot prepare a statement on a table
    // that does not exist.
    InitTargetEx();
}

// Resolves the owner by name, inserts the row and reads it back by its new ID. The caller's ID is
// written only after that last step, so a failure leaves it at kStoreNewRowId.
int insert_application(const ApplicationTable& table, _ISCSI_APPLICATION* a, const std::string& params)
{
    const std::string name = FieldText(a->TargetName, sizeof a->TargetName);
    CppSQLite3Query owner = g_db.execQuery(table.findOwner, {name});
    if (owner.eof()) return RC_TARGET_UNAVAILABLE;
    // The ID is copied out while the query is still open; finalize then ends the query before the
    // insert runs.
    const int ownerId = owner.getIntField(0, 0);
    owner.finalize();
    g_db.execDML(table.insert, {ownerId, name, a->Type, params});
    const long long id = g_db.lastRowId();
    if (g_db.execQuery(table.select, {id}).eof()) return RC_NOT_FOUND;
    a->ID = (ULONG)id;
    return 0;
}

int add_or_edit(const ApplicationTable& table, _ISCSI_APPLICATION* a)
{
    return StoreWriteCall([&]() -> int {
        prepare(table);
        // The raw bytes of the union are the storage format, so a change to its member layout
        // changes what rows already stored decode to.
        const std::string params = EncodeStoredBlock(&a->Params, sizeof a->Params);
        if (a->ID != kStoreNewRowId) {
            // TargetName and Type of the record play no part here; an edit cannot move a row to
            // another target or change its type.
            g_db.execDML(table.updateParams, {params, a->ID});
            return 0;
        }
        return insert_application(table, a, params);
    });
}

int list(const ApplicationTable& table, DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreCall([&]() -> int {
        prepare(table);
        CppSQLite3Table rows = g_db.getTable(table.listOwner, {targetId});
        return StoreWriteIdList(rows, "ID", ids, capacity, needed);
    });
}

// Decodes the stored parameters; a failover pair of fewer than 1152 bytes is
// the older layout (missing bytes count as zero) and is converted.
void read_params(const ApplicationTable& table, const char* text, _ISCSI_APPLICATION* a)
{
    // Types other than the cluster one, and all ApplicationExs rows, are decoded straight into the
    // record without a look at the length.
    if (!(table.convertsOldFailover && a->Type == ISCSI_APPLICATION_TYPE_CLUSTER)) {
        DecodeStoredBlock(text, &a->Params, sizeof a->Params);
        return;
    }
    // Decoding goes to a zeroed local, so the bytes a short block lacks read as zero and the
    // conversion never reads from the record it is filling.
    _ISCSI_APPLICATION_PARAMS decoded;
    std::memset(&decoded, 0, sizeof decoded);
    if (DecodeStoredBlock(text, &decoded, sizeof decoded) == (int)sizeof decoded) {
        a->Params = decoded;
        return;
    }
    // The same decoded bytes are now viewed through the union's older member, so no second
    // decoding is needed.
    ConvertOldFailover(decoded.OldFailover, &a->Params.FailOver);
}

int load(const ApplicationTable& table, _ISCSI_APPLICATION* a)
{
    return StoreCall([&]() -> int {
        prepare(table);
        CppSQLite3Query query = g_db.execQuery(table.select, {a->ID});
        if (query.eof()) return RC_NOT_FOUND;
        StoredRow row(query);
        a->ID = (ULONG)row.integer("ID", 0);
        StoreCopyText(a->TargetName, sizeof a->TargetName, row.text("TargetName"));
        // Type must be set before read_params runs, which picks the layout by it; a value left
        // over from the caller would select the wrong branch.
        a->Type = (ULONG)row.integer("ApplicationType", 0);
        read_params(table, row.text("Params"), a);
        return 0;
    });
}

int remove_row(const ApplicationTable& table, DWORD id)
{
    return StoreCall([&]() -> int {
        prepare(table);
        // execDML answers the number of rows changed, so zero means that no row had this ID.
        return g_db.execDML(table.remove, {id}) == 0 ? RC_NOT_FOUND : 0;
    });
}

}  // namespace

// Clears the result first, so everything the older layout has no field for, such as the portal
// pairs after the first, ends as zero. For the same reason old must not lie inside converted.
void ConvertOldFailover(const FAIL_OVER_OLD& old, FAIL_OVER* converted)
{
    std::memset(converted, 0, sizeof *converted);
    converted->DeviceSize = old.DeviceSize;
    // The sizes are those of the destination fields, so each older field must be at least as long
    // as its successor.
    std::memcpy(converted->iSCSI.TargetName, old.iSCSI.TargetName, sizeof converted->iSCSI.TargetName);
    converted->iSCSI.IsChap = old.iSCSI.IsChap;
    std::memcpy(converted->iSCSI.UserName, old.iSCSI.UserName, sizeof converted->iSCSI.UserName);
    std::memcpy(converted->iSCSI.Password, old.iSCSI.Password, sizeof converted->iSCSI.Password);
    PORTAL_PAIR& pair = converted->iSCSI.PortalPairs[0];
    pair.Host = old.iSCSI.Host;
    pair.Port = old.iSCSI.Port;
    pair.LocalPortal = old.iSCSI.LocalPortal;
    pair.LocalPort = old.iSCSI.LocalPort;
    pair.Type = 1;
    std::memcpy(converted->WorkPath, old.WorkPath, sizeof converted->WorkPath);
}

// Works on the Applications statements, for which prepare creates nothing; the table must already
// exist.
extern "C" int addeditapplication(_ISCSI_APPLICATION* application)
{
    return add_or_edit(kApplications, application);
}

extern "C" int GetApplications(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return list(kApplications, targetId, ids, capacity, needed);
}

extern "C" int LoadApplication(_ISCSI_APPLICATION* application)
{
    return load(kApplications, application);
}

extern "C" int DeleteApplication(DWORD applicationId)
{
    return remove_row(kApplications, applicationId);
}

// Like the other functions for super targets, it may be the first to touch ApplicationExs, and so
// creates it along with its owners' table.
extern "C" int addeditapplicationex(_ISCSI_APPLICATION* application)
{
    return add_or_edit(kApplicationExs, application);
}

extern "C" int GetApplicationExs(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return list(kApplicationExs, targetId, ids, capacity, needed);
}

extern "C" int LoadApplicationEx(_ISCSI_APPLICATION* application)
{
    return load(kApplicationExs, application);
}

extern "C" int DeleteApplicationEx(DWORD applicationId)
{
    return remove_row(kApplicationExs, applicationId);
}
