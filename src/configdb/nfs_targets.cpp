// NFS targets and their links. Names are matched exactly, as for the
// accounts themselves; every value is bound.
#include "configdb/nfs_targets.h"

#include "configdb/access.h"
#include "configdb/chaplinks.h"
#include "configdb/keyed_rows.h"
#include "configdb/schema.h"
#include "configdb/users.h"

#include <optional>
#include <vector>

namespace {

// Links users and groups to NFS targets and works out the access a user ends up with. Calls that
// list or change links open a store call and create the link table first, then run bound
// statements. The level of a user comes from getnfstargetuseraccess through target_level, which
// merges user links and group links; a smaller number is the better access. NFSTargets is not
// created on the way, so statements that join it need InitNFSTarget to have run.
const char kCreateNfsTargets[] =
    "CREATE TABLE NFSTargets (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, TargetName VARCHAR(256) NOT NULL, "
    "Enabled INTEGER DEFAULT '0' NULL, Dedicated INTEGER DEFAULT '0' NULL, AuthMode INTEGER DEFAULT '0' NULL, "
    "Flags INTEGER DEFAULT '0' NULL, Path VARCHAR(256) NOT NULL)";

// No unique key covers target, account and type, so the table itself accepts repeated links; only
// linknfstargetchapbyid looks for an existing one.
const char kCreateNfsLinks[] =
    "CREATE TABLE NFSTargetChapRelations (ID INTEGER DEFAULT '0' NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "TargetID INTEGER DEFAULT '0' NOT NULL, ChapID INTEGER DEFAULT '0' NOT NULL, "
    "Type INTEGER DEFAULT '0' NOT NULL, Access INTEGER DEFAULT '0' NOT NULL)";

// By name, any non-zero type names a user, so the link says user too: a
// link of another type would be neither listed nor evaluated.
DWORD link_type_of(DWORD type)
{
    return type == kChapLinkGroup ? kChapLinkGroup : kChapLinkUser;
}

bool find_account(const char* name, DWORD kind, DWORD* accountID)
{
    const char* text = StoreTextOrEmpty(name);
    return kind == kChapLinkGroup ? StoreFindGroup(text, accountID) : StoreFindUser(text, accountID);
}

void insert_link(DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    g_db.execDML("insert into NFSTargetChapRelations(TargetID, ChapID, Type, Access) values(?, ?, ?, ?)",
                 {targetID, accountID, type, access});
}

// The accounts of one kind linked to an existing NFS target; an account
// linked twice is listed twice.
int list_linked(DWORD targetID, DWORD kind, DWORD* ids, DWORD capacity, DWORD* needed)
{
    // The joins drop links whose account or target row is gone, so an unknown target gives an
    // empty list. Rows come in the order the links were made.
    const char* sql = kind == kChapLinkGroup
                          ? "select Groups.ID as ID from NFSTargetChapRelations "
                            "join Groups on Groups.ID = NFSTargetChapRelations.ChapID "
                            "join NFSTargets on NFSTargets.ID = NFSTargetChapRelations.TargetID "
                            "where NFSTargetChapRelations.TargetID = ? and NFSTargetChapRelations.Type = 0 "
                            "order by NFSTargetChapRelations.ID"
                          : "select Users.ID as ID from NFSTargetChapRelations "
                            "join Users on Users.ID = NFSTargetChapRelations.ChapID "
                            "join NFSTargets on NFSTargets.ID = NFSTargetChapRelations.TargetID "
                            "where NFSTargetChapRelations.TargetID = ? and NFSTargetChapRelations.Type = 1 "
                            "order by NFSTargetChapRelations.ID";
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        // Opens a second store call inside this one, so the store lock has to allow nesting on one
        // thread.
        return StoreListRowIds(sql, {targetID}, ids, capacity, needed);
    });
}

// The result of a "select min(...) as Best" query: none when no row matched.
std::optional<DWORD> best_of(const char* sql, CppSQLite3Params params)
{
    CppSQLite3Query query = g_db.execQuery(sql, params);
    // min() over no rows still returns one row, holding NULL. The null test is therefore what
    // detects that nothing matched.
    if (query.eof() || query.fieldIsNull("Best")) return std::nullopt;
    return (DWORD)query.getIntField("Best", (int)kAccessRefuse);
}

// The best level of a user link of the user or of the guest account.
std::optional<DWORD> user_link_level(DWORD targetID, const char* userName)
{
    // A link with level 3 is filtered out, so target_level sees it as no user link at all.
    return best_of("select min(L.Access) as Best from NFSTargetChapRelations L "
                   "join Users on Users.ID = L.ChapID join NFSTargets on NFSTargets.ID = L.TargetID "
                   "where L.TargetID = ? and L.Type = 1 and L.Access in (0, 1, 2) and "
                   "(Users.UserName = ? COLLATE BINARY or Users.UserName = ? COLLATE BINARY)",
                   {targetID, StoreTextOrEmpty(userName), kGuestAccountName});
}

std::optional<DWORD> group_link_level(DWORD groupID, DWORD targetID)
{
    return best_of("select min(L.Access) as Best from NFSTargetChapRelations L "
                   "join Groups on Groups.ID = L.ChapID join NFSTargets on NFSTargets.ID = L.TargetID "
                   "where L.TargetID = ? and L.Type = 0 and L.Access in (0, 1, 2) and L.ChapID = ?",
                   {targetID, groupID});
}

void lower_by_groups(DWORD* level, const std::vector<DWORD>& groups, DWORD targetID)
{
    for (DWORD group : groups) {
        const std::optional<DWORD> best = group_link_level(group, targetID);
        if (best && *best < *level) *level = *best;
    }
}

DWORD target_level(DWORD targetID, const char* userName)
{
    const std::vector<DWORD> userGroups = StoreGroupsOfUser(userName);
    const std::vector<DWORD> guestGroups = StoreGroupsOfUser(kGuestAccountName);
    const std::optional<DWORD> own = user_link_level(targetID, userName);
    // Without a usable user link the search starts at refuse, which any group link of level 0 to 2
    // improves on.
    DWORD level = own.value_or(kAccessRefuse);
    // Nothing improves on read-write, so the group queries are skipped.
    if (level == kAccessReadWrite) return level;
    lower_by_groups(&level, userGroups, targetID);
    // With no user link, user groups giving 2 and guest groups giving 1 end at 1. With a user link
    // of 2 the guest groups are not asked and the level stays 2. The guest account's own user link
    // counts as a user link here.
    if (!own) lower_by_groups(&level, guestGroups, targetID);
    return level;
}

}  // namespace

void CreateNfsLinkTable()
{
    CreateTableIfMissing(g_db, "NFSTargetChapRelations", kCreateNfsLinks);
}

extern "C" int InitNFSTarget()
{
    return StoreCall([&]() -> int {
        CreateTableIfMissing(g_db, "NFSTargets", kCreateNfsTargets);
        return 0;
    });
}

extern "C" int InitNFSTargetChap()
{
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        return 0;
    });
}

extern "C" int getnfstargetgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return list_linked(targetID, kChapLinkGroup, ids, capacity, needed);
}

extern "C" int getnfstargetusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return list_linked(targetID, kChapLinkUser, ids, capacity, needed);
}

extern "C" int linknfstargetchap(DWORD targetID, const char* name, DWORD type, DWORD access)
{
    return StoreWriteCall([&]() -> int {
        CreateNfsLinkTable();
        // The reduced type serves both the account search and the stored row, so the ID always
        // belongs to the table the link's type points to.
        const DWORD kind = link_type_of(type);
        DWORD accountID = 0;
        if (!find_account(name, kind, &accountID)) return STORE_NO_SUCH_ACCOUNT;
        insert_link(targetID, accountID, kind, access);
        return 0;
    });
}

extern "C" int linknfstargetchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access)
{
    return StoreWriteCall([&]() -> int {
        CreateNfsLinkTable();
        CppSQLite3Query existing = g_db.execQuery(
            "select ID from NFSTargetChapRelations where TargetID = ? and ChapID = ? and Type = ?",
            {targetID, accountID, type});
        if (!existing.eof()) return RC_NAME_EXISTS;
        // Ends the select before the insert; the query object would otherwise stay open until the
        // lambda returns.
        existing.finalize();
        // The type is stored as passed, so callers give 0 or 1, the two values the list and level
        // queries look for.
        insert_link(targetID, accountID, type, access);
        return 0;
    });
}

extern "C" int unlinknfstargetchap(DWORD targetID, const char* name, DWORD type)
{
    return StoreWriteCall([&]() -> int {
        CreateNfsLinkTable();
        // Reduced as in linknfstargetchap: a link added by name with type 5 was stored as 1 and is
        // found again with type 5.
        const DWORD kind = link_type_of(type);
        DWORD accountID = 0;
        if (!find_account(name, kind, &accountID)) return STORE_NO_SUCH_ACCOUNT;
        g_db.execDML("delete from NFSTargetChapRelations where TargetID = ? and ChapID = ? and Type = ?",
                     {targetID, accountID, kind});
        // Also 0 when the account had no link; repeated links of the pair all go at once.
        return 0;
    });
}

extern "C" int unlinkallnfstargetchap(DWORD targetID)
{
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        // Takes user and group links alike, as the type is not part of the condition.
        g_db.execDML("delete from NFSTargetChapRelations where TargetID = ?", {targetID});
        return 0;
    });
}

extern "C" int getnfstargetchapaccessbyid(DWORD linkID)
{
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        CppSQLite3Query query = g_db.execQuery("select ID from NFSTargetChapRelations where ID = ?", {linkID});
        return query.eof() ? STORE_NO_SUCH_CHAP_LINK : 0;
    });
}

extern "C" int getnfstargetchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access)
{
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        // Of repeated links the oldest counts here, while the level queries take the smallest:
        // links of 2 and then 0 give 2 here but 0 for the user.
        CppSQLite3Query query = g_db.execQuery("select Access from NFSTargetChapRelations where TargetID = ? and "
                                               "ChapID = ? and Type = ? order by ID limit 1",
                                               {targetID, accountID, type});
        if (query.eof()) return STORE_NO_SUCH_CHAP_LINK;
        if (access) *access = (DWORD)query.getIntField("Access", (int)kAccessRefuse);
        return 0;
    });
}

extern "C" int GetNFSGroupMaxAccess(DWORD* access, DWORD groupID, DWORD targetID)
{
    if (!access) return 0;
    // Works on a copy, so a query that fails leaves the caller's value alone.
    DWORD level = *access;
    const int rc = StoreCall([&]() -> int {
        // The value on entry is the limit to beat: 3 with a group link of 1 becomes 1, while 0
        // stays 0. Callers must set it first.
        lower_by_groups(&level, {groupID}, targetID);
        return 0;
    });
    if (rc == 0) *access = level;
    return 0;
}

// Server-wide the NFS links play no part: the level is the one an iSCSI
// login gets from the user's groups and the guest rule.
extern "C" int getnfstargetuseraccess(DWORD targetID, const char* userName, DWORD* access)
{
    return StoreCall([&]() -> int {
        CreateNfsLinkTable();
        if (targetID == 0) return getuseraccess(0, userName, access, 0);
        const DWORD level = target_level(targetID, userName);
        // Written only after the queries succeeded, so on an error code the caller's value is
        // unchanged.
        if (access) *access = level;
        return 0;
    });
}
