// CHAP links of targets and super targets. The two sets of functions share
// one body each; only the link and target tables differ. Table names in the
// statements are this file's constants; every value is bound.
#include "configdb/chaplinks.h"

#include "configdb/access.h"
#include "configdb/schema.h"
#include "configdb/store.h"
#include "configdb/users.h"

#include <string>

namespace {

// The name in this statement must stay equal to kTargetExChapTables.links, by which
// InitTargetExChap looks for the table.
const char kCreateTargetExChap[] =
    "CREATE TABLE TargetExChapRelations (ID INTEGER DEFAULT '0' NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "TargetID INTEGER DEFAULT '0' NOT NULL, ChapID INTEGER DEFAULT '0' NOT NULL, "
    "Type INTEGER DEFAULT '0' NOT NULL, Access INTEGER DEFAULT '0' NOT NULL)";

// Link tables of other stores that also point at users and groups.
const char kNfsLinkTable[] = "NFSTargetChapRelations";

// By name, any non-zero type names a user, so the link must say user too:
// a link of another type would be neither listed nor evaluated.
DWORD linkTypeOf(DWORD type)
{
    return type == kChapLinkGroup ? kChapLinkGroup : kChapLinkUser;
}

const char* accountTable(DWORD type)
{
    return type == kChapLinkGroup ? "Groups" : "Users";
}

// Expects a type already reduced by linkTypeOf: anything but the group type is looked up among the
// users.
bool findAccount(const char* name, DWORD type, DWORD* accountID)
{
    return type == kChapLinkGroup ? StoreFindGroup(name, accountID) : StoreFindUser(name, accountID);
}

// The accounts of one kind linked to the target, whose target and account
// rows exist; an account linked twice is listed twice.
int listLinkedAccounts(DWORD isTargetEx, DWORD targetID, DWORD type, DWORD* ids, DWORD capacity,
                       DWORD* needed)
{
    // Callers may pass no needed pointer; the scratch value gives the code below a place to write
    // in either case.
    DWORD scratch = 0;
    DWORD* size = needed ? needed : &scratch;
    return StoreCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        // The statement joins the target table and could not be prepared without it. The link
        // table needs no such test, as StoreChapTables has just created it for super targets.
        if (!StoreTargetTableExists(tables)) {
            *size = 0;
            return 0;
        }
        const std::string account = accountTable(type);
        const std::string links = tables.links;
        const std::string targets = tables.targets;
        // For users of a super target this selects Users.ID from TargetExChapRelations, joined to
        // Users by ChapID and to TargetExs by TargetID. The inner joins drop links whose account
        // or target is gone, and the alias ID is the column name StoreWriteIdList is given.
        const std::string sql = "select " + account + ".ID as ID from " + links + " join " + account + " on " +
                                account + ".ID = " + links + ".ChapID join " + targets + " on " + targets +
                                ".ID = " + links + ".TargetID where " + links + ".TargetID = ? and " + links +
                                ".Type = ? order by " + links + ".ID";
        CppSQLite3Table table = g_db.getTable(sql.c_str(), {targetID, type});
        return StoreWriteIdList(table, "ID", ids, capacity, size);
    });
}

// Inserts without looking for an equal link; a caller that wants none twice must check first, as
// linkById does.
void insertLink(const ChapLinkTables& tables, DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    const std::string sql =
        std::string("insert into ") + tables.links + "(TargetID, ChapID, Type, Access) values(?, ?, ?, ?)";
    g_db.execDML(sql.c_str(), {targetID, accountID, type, access});
}

// Resolves the name and stores the reduced type, so a type of 7 is written as 1. It does not look
// for an existing link: a second call adds a second row, and linkAccess goes on answering from the
// one with the lower ID.
int linkByName(DWORD isTargetEx, DWORD targetID, const char* name, DWORD type, DWORD access)
{
    return StoreWriteCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        const DWORD kind = linkTypeOf(type);
        DWORD accountID = 0;
        if (!findAccount(name, kind, &accountID)) return RC_NOT_FOUND;
        insertLink(tables, targetID, accountID, kind, access);
        return 0;
    });
}

// Takes the account ID and the type as given, without looking the account up. A link to an account
// that does not exist is stored, but the joins in listLinkedAccounts leave it out.
int linkById(DWORD isTargetEx, DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    return StoreWriteCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        const std::string sql =
            std::string("select ID from ") + tables.links + " where TargetID = ? and ChapID = ? and Type = ?";
        // Only the same target, account and type count as a duplicate; the access level is not
        // compared, so linking again does not change the level of an existing link.
        CppSQLite3Query existing = g_db.execQuery(sql.c_str(), {targetID, accountID, type});
        if (!existing.eof()) return RC_NAME_EXISTS;
        // Ends the lookup on the link table before the insert writes to that same table.
        existing.finalize();
        insertLink(tables, targetID, accountID, type, access);
        return 0;
    });
}

// The account must still exist, since its ID is found by name. One call deletes every row that
// matches, so links made twice by linkByName go together.
int unlinkByName(DWORD isTargetEx, DWORD targetID, const char* name, DWORD type)
{
    return StoreWriteCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        // Must be the same reduction that linkByName applies, or the delete would search for a
        // type that was never stored.
        const DWORD kind = linkTypeOf(type);
        DWORD accountID = 0;
        if (!findAccount(name, kind, &accountID)) return RC_NOT_FOUND;
        const std::string sql =
            std::string("delete from ") + tables.links + " where TargetID = ? and ChapID = ? and Type = ?";
        g_db.execDML(sql.c_str(), {targetID, accountID, kind});
        return 0;
    });
}

DWORD linkAccessOf(CppSQLite3Query& query)
{
    // The second argument stands in for a NULL level, so an empty field reads as refusal and not
    // as 0.
    return (DWORD)query.getIntField("Access", (int)kAccessRefuse);
}

// Looks only at the link row itself; whether its target and account still exist is not checked. On
// a miss the caller's access value stays as it was.
int linkExists(DWORD isTargetEx, DWORD linkID, DWORD* access)
{
    return StoreCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        const std::string sql = std::string("select Access from ") + tables.links + " where ID = ?";
        CppSQLite3Query query = g_db.execQuery(sql.c_str(), {linkID});
        if (query.eof()) return STORE_NO_SUCH_CHAP_LINK;
        if (access) *access = linkAccessOf(query);
        return 0;
    });
}

int linkAccess(DWORD isTargetEx, DWORD targetID, DWORD accountID, DWORD type, DWORD* access)
{
    return StoreCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        // The same pair may be linked more than once, so ordering by ID makes the oldest row
        // decide and keeps the answer stable between calls.
        const std::string sql = std::string("select Access from ") + tables.links +
                                " where TargetID = ? and ChapID = ? and Type = ? order by ID limit 1";
        CppSQLite3Query query = g_db.execQuery(sql.c_str(), {targetID, accountID, type});
        if (query.eof()) return STORE_NO_SUCH_CHAP_LINK;
        if (access) *access = linkAccessOf(query);
        return 0;
    });
}

// Works by account ID alone, across all targets, so it can run whether or not the account row is
// still there.
void removeLinksFrom(const char* table, DWORD accountID, DWORD type)
{
    // A link table may never have been created; it then holds nothing to remove, and a delete on
    // it would fail.
    if (!g_db.tableExists(table)) return;
    // Any non-zero type of a by-ID link points at a user.
    const std::string sql = std::string("delete from ") + table + " where ChapID = ? and " +
                            (type == kChapLinkGroup ? "Type = 0" : "Type <> 0");
    g_db.execDML(sql.c_str(), {accountID});
}

}  // namespace

extern "C" void InitTargetExChap()
{
    CreateTableIfMissing(g_db, kTargetExChapTables.links, kCreateTargetExChap);
}

ChapLinkTables StoreChapTables(DWORD isTargetEx)
{
    // Only the super-target link table is created on demand; the names for plain targets are
    // returned without any check.
    if (!isTargetEx) return kTargetChapTables;
    InitTargetExChap();
    return kTargetExChapTables;
}

bool StoreTargetTableExists(const ChapLinkTables& tables)
{
    return g_db.tableExists(tables.targets);
}

void StoreRemoveAccountLinks(DWORD accountID, DWORD type)
{
    // Names the link tables directly instead of going through StoreChapTables, so removing an
    // account does not create the super-target table as a side effect.
    removeLinksFrom(kTargetChapTables.links, accountID, type);
    removeLinksFrom(kTargetExChapTables.links, accountID, type);
    removeLinksFrom(kNfsLinkTable, accountID, type);
}

extern "C" int gettargetgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return listLinkedAccounts(0, targetID, kChapLinkGroup, ids, capacity, needed);
}

extern "C" int gettargetusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return listLinkedAccounts(0, targetID, kChapLinkUser, ids, capacity, needed);
}

// On a store without super targets this creates the link table, then answers an empty list because
// TargetExs is missing.
extern "C" int gettargetexgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return listLinkedAccounts(1, targetID, kChapLinkGroup, ids, capacity, needed);
}

extern "C" int gettargetexusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return listLinkedAccounts(1, targetID, kChapLinkUser, ids, capacity, needed);
}

extern "C" int linktargetchap(DWORD targetID, const char* name, DWORD type, DWORD access)
{
    return linkByName(0, targetID, name, type, access);
}

extern "C" int linktargetexchap(DWORD targetID, const char* name, DWORD type, DWORD access)
{
    return linkByName(1, targetID, name, type, access);
}

// Unlike linktargetchap, a repeated call is refused rather than stored as a second link.
extern "C" int linktargetchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    return linkById(0, targetID, accountID, type, access);
}

extern "C" int linktargetexchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    return linkById(1, targetID, accountID, type, access);
}

extern "C" int unlinktargetchap(DWORD targetID, const char* name, DWORD type)
{
    return unlinkByName(0, targetID, name, type);
}

extern "C" int unlinktargetexchap(DWORD targetID, const char* name, DWORD type)
{
    return unlinkByName(1, targetID, name, type);
}

// Takes the ID of the link row, not of the target or the account. Plain and super-target links are
// numbered separately, so the same ID may name a different link in getchapaccessex.
extern "C" int getchapaccess(DWORD linkID, DWORD* access)
{
    return linkExists(0, linkID, access);
}

extern "C" int getchapaccessex(DWORD linkID, DWORD* access)
{
    return linkExists(1, linkID, access);
}

// The type is compared exactly as given, so a link stored with type 1 is not found by asking for
// another non-zero type.
extern "C" int gettargetchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access)
{
    return linkAccess(0, targetID, accountID, type, access);
}

extern "C" int gettargetexchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access)
{
    return linkAccess(1, targetID, accountID, type, access);
}
