// Users, groups and memberships. Names are matched exactly (COLLATE BINARY,
// whatever the installed file declares), so "guest" is never "Guest" and one
// account's rights never leak to a look-alike name.
#include "configdb/users.h"

#include "configdb/chaplinks.h"
#include "configdb/schema.h"
#include "configdb/store.h"

#include <cstring>

namespace {

// Keeps users, groups and the Relations rows that join them, and answers lookups by ID or by exact
// name. The exported functions check their arguments first, then run their SQL on the shared g_db
// inside StoreCall or StoreWriteCall; the helpers and the Store functions that query g_db take no
// lock and count on the caller's. Listings go through a table of IDs, which is either handed out
// as it is or turned into joined names. Deleting an account also removes its memberships and CHAP
// links, so that nothing is left under its ID.
bool isEmpty(const char* text)
{
    return !text || !*text;
}

// Lets a null text be bound as an empty string, so that SQL compares or stores '' and not NULL.
const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// Length is counted in bytes without the terminator: 255 fit a 256-byte field, 256 are refused.
bool nameUsable(const char* name)
{
    return !isEmpty(name) && std::strlen(name) <= kStoreNameMax;
}

// Null passes because it means that no secret was given; each caller decides what that stands for.
bool secretFits(const char* secret)
{
    return !secret || std::strlen(secret) <= kStoreSecretMax;
}

// Keeps the table's order and its duplicates. Moves the table's current row, so the caller must
// not rely on its position afterwards.
std::vector<DWORD> idsOf(CppSQLite3Table& table)
{
    std::vector<DWORD> ids;
    for (int row = 0; row < table.numRows(); row++) {
        table.setRow(row);
        ids.push_back((DWORD)table.getIntField("ID", 0));
    }
    return ids;
}

// Every user, or the members of the named group (a member linked twice is
// listed twice).
CppSQLite3Table usersTable(const char* groupName)
{
    // An empty name widens the result to every user. A caller for whom an empty group must mean
    // "nobody" has to check before calling.
    if (isEmpty(groupName)) return g_db.getTable("select ID from Users order by ID");
    return g_db.getTable(
        "select Users.ID as ID from Users join Relations on Relations.UserID = Users.ID "
        "join Groups on Groups.ID = Relations.GroupID "
        "where Groups.GroupName = ? COLLATE BINARY order by Users.ID",
        {groupName});
}

// The strict form: an empty name is compared like any other and never means every group.
// StoreGroupsOfUser and groupsTable share it.
CppSQLite3Table groupsOfUserTable(const char* userName)
{
    return g_db.getTable(
        "select Groups.ID as ID from Groups join Relations on Relations.GroupID = Groups.ID "
        "join Users on Users.ID = Relations.UserID "
        "where Users.UserName = ? COLLATE BINARY order by Groups.ID",
        {userName});
}

// Every group, or the groups the named user belongs to.
CppSQLite3Table groupsTable(const char* userName)
{
    if (isEmpty(userName)) return g_db.getTable("select ID from Groups order by ID");
    return groupsOfUserTable(userName);
}

// Only asks whether the query has a first row, so the selected column does not matter. The
// statement ends with the local query object, before the caller goes on to write.
bool rowExists(const char* sql, CppSQLite3Params params)
{
    CppSQLite3Query query = g_db.execQuery(sql, params);
    return !query.eof();
}

bool userExists(DWORD userID)
{
    return rowExists("select ID from Users where ID = ?", {userID});
}

bool groupExists(DWORD groupID)
{
    return rowExists("select ID from Groups where ID = ?", {groupID});
}

// Two accounts of one name would make lookups by name pick either of them.
bool userNameTakenByOther(const char* userName, DWORD userID)
{
    return rowExists("select ID from Users where UserName = ? COLLATE BINARY and ID <> ? limit 1",
                     {userName, userID});
}

bool groupNameTakenByOther(const char* groupName, DWORD groupID)
{
    return rowExists("select ID from Groups where GroupName = ? COLLATE BINARY and ID <> ? limit 1",
                     {groupName, groupID});
}

// The mutual-CHAP columns came after the first release; an older Users table
// gains them before a user is written.
void ensureMutualColumns()
{
    AddMissingColumns(g_db, "SELECT * FROM users",
                      {{"IsMutual", "alter table Users add IsMutual Integer"},
                       {"MutualPassword", "alter table Users add MutualPassword varchar(2048)"}});
}

// An ID without a row gives an empty name, which still takes its place between the commas. The
// column must be one the SQL selects. Names stored longer than 255 bytes are cut to that length.
std::string nameOfRow(const char* sql, DWORD id, const char* column)
{
    CppSQLite3Query query = g_db.execQuery(sql, {id});
    if (query.eof()) return std::string();
    std::string name = query.getStringField(column);
    if (name.size() > kStoreNameMax) name.resize(kStoreNameMax);
    return name;
}

// The names joined with ","; when they do not fit, the start of the text,
// cut and terminated, and -112.
int writeJoinedNames(const std::vector<std::string>& parts, char* names, DWORD capacity)
{
    // With no buffer nothing may be copied, and as no text is shorter than 0 the answer is then
    // RC_BUFFER_TOO_SMALL, even for an empty list.
    if (!names) capacity = 0;
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) joined += ',';
        joined += parts[i];
    }
    StoreCopyText(names, capacity, joined.c_str());
    // The terminator needs a byte too. "ab" and "cd" join to 5 characters, "ab,cd", so a capacity
    // of 6 succeeds and 5 gives -112.
    return joined.size() < capacity ? 0 : RC_BUFFER_TOO_SMALL;
}

// A new user needs a usable name; missing secrets are stored as empty texts. isMutual is stored as
// given, so -1 has no "keep" meaning here.
int addUser(const char* userName, const char* password, int isMutual, const char* mutualPassword)
{
    if (!nameUsable(userName)) return STORE_INVALID_NAME;
    return StoreWriteCall([&]() -> int {
        ensureMutualColumns();
        DWORD existing = 0;
        // The lookup and the insert share one StoreWriteCall, so the name is checked in the same
        // call that takes it.
        if (StoreFindUser(userName, &existing)) return RC_EXISTS;
        g_db.execDML("insert into Users(ID, UserName, Password, IsMutual, MutualPassword) "
                     "values(NULL, ?, ?, ?, ?)",
                     {userName, orEmpty(password), isMutual, orEmpty(mutualPassword)});
        return 0;
    });
}

// Empty texts and isMutual -1 keep what is stored. All changes or none.
int editUser(DWORD userID, const char* userName, const char* password, int isMutual,
             const char* mutualPassword)
{
    // An empty name is fine here, as it means "keep"; only an over-long one is refused, before the
    // store is entered.
    if (!isEmpty(userName) && !nameUsable(userName)) return STORE_INVALID_NAME;
    return StoreWriteCall([&]() -> int {
        ensureMutualColumns();
        // Checked up front because each update below is optional: an edit that changes nothing
        // must still report an unknown ID.
        if (!userExists(userID)) return RC_NOT_FOUND;
        if (!isEmpty(userName)) {
            // Tested before the first update, so a refused rename leaves the secrets and the
            // mutual flag unchanged as well.
            if (userNameTakenByOther(userName, userID)) return RC_EXISTS;
            g_db.execDML("update Users set UserName = ? where ID = ?", {userName, userID});
        }
        // An empty password cannot clear the stored one through this path; setuserpass accepts an
        // empty text and stores it.
        if (!isEmpty(password))
            g_db.execDML("update Users set Password = ? where ID = ?", {password, userID});
        if (!isEmpty(mutualPassword))
            g_db.execDML("update Users set MutualPassword = ? where ID = ?", {mutualPassword, userID});
        // Only -1 is special. 0 is a real value and turns the flag off.
        if (isMutual != -1)
            g_db.execDML("update Users set IsMutual = ? where ID = ?", {isMutual, userID});
        return 0;
    });
}

}  // namespace

// Goes to groupsOfUserTable directly, since groupsTable would answer an empty name with every
// group and so give a nameless user all their rights.
std::vector<DWORD> StoreGroupsOfUser(const char* userName)
{
    if (isEmpty(userName)) return {};
    CppSQLite3Table table = groupsOfUserTable(userName);
    return idsOf(table);
}

// Leaves *userID untouched when nothing matches, so callers must test the result first. Should
// several rows carry the name, the lowest ID wins, which keeps the answer the same from call to
// call.
bool StoreFindUser(const char* userName, DWORD* userID)
{
    CppSQLite3Query query = g_db.execQuery(
        "select ID from Users where UserName = ? COLLATE BINARY order by ID limit 1", {orEmpty(userName)});
    if (query.eof()) return false;
    *userID = (DWORD)query.getIntField("ID", 0);
    return true;
}

// Works as StoreFindUser does, on Groups: exact bytes, the lowest ID first, and no write to
// *groupID without a match.
bool StoreFindGroup(const char* groupName, DWORD* groupID)
{
    CppSQLite3Query query = g_db.execQuery(
        "select ID from Groups where GroupName = ? COLLATE BINARY order by ID limit 1", {orEmpty(groupName)});
    if (query.eof()) return false;
    *groupID = (DWORD)query.getIntField("ID", 0);
    return true;
}

extern "C" int getusers(const char* groupName, DWORD* ids, DWORD capacity, DWORD* needed)
{
    // The count is optional for the caller; the scratch value gives the list writer somewhere to
    // put it. It is zeroed before the store call, so a failure there does not leave an old count
    // behind.
    DWORD scratch = 0;
    DWORD* size = needed ? needed : &scratch;
    *size = 0;
    return StoreCall([&]() -> int {
        CppSQLite3Table table = usersTable(groupName);
        // This list has its own code for a buffer that is too small; getgroups2 passes none and
        // gets the writer's default.
        return StoreWriteIdList(table, "ID", ids, capacity, size, STORE_USER_LIST_TOO_SMALL);
    });
}

extern "C" int getgroups2(const char* userName, DWORD* ids, DWORD* size)
{
    DWORD scratch = 0;
    DWORD* inOut = size ? size : &scratch;
    // *size carries the capacity in and the count out, so the capacity is copied before the list
    // writer gets the same variable. A null size means a capacity of 0.
    const DWORD capacity = *inOut;
    return StoreCall([&]() -> int {
        CppSQLite3Table table = groupsTable(userName);
        return StoreWriteIdList(table, "ID", ids, capacity, inOut);
    });
}

// Both name lists read under one hold of the lock, so the text is one
// consistent snapshot.
extern "C" int getusergroupnames(const char* userName, char* names, DWORD capacity)
{
    return StoreCall([&]() -> int {
        CppSQLite3Table table = groupsTable(userName);
        std::vector<std::string> parts;
        for (DWORD id : idsOf(table))
            parts.push_back(nameOfRow("select GroupName from Groups where ID = ?", id, "GroupName"));
        return writeJoinedNames(parts, names, capacity);
    });
}

// The counterpart for users: the members of the named group, or every user for an empty name. A
// user linked twice appears twice in the text.
extern "C" int getgroupusernames(const char* groupName, char* names, DWORD capacity)
{
    return StoreCall([&]() -> int {
        CppSQLite3Table table = usersTable(groupName);
        std::vector<std::string> parts;
        for (DWORD id : idsOf(table))
            parts.push_back(nameOfRow("select UserName from Users where ID = ?", id, "UserName"));
        return writeJoinedNames(parts, names, capacity);
    });
}

// "select *" so that a Users table without the mutual columns answers the
// wrapper's "Invalid field name requested" until addedituser has added them.
extern "C" int getusername(DWORD userID, char* name, DWORD capacity, DWORD* isMutual)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select * from Users where ID = ?", {userID});
        if (query.eof()) return RC_NOT_FOUND;
        // Read before the name is copied, so when the column is missing the call fails with the
        // caller's buffer still untouched.
        const int mutual = query.getIntField("IsMutual", 0);
        StoreCopyText(name, capacity, query.getStringField("UserName"));
        if (isMutual) *isMutual = (DWORD)mutual;
        return 0;
    });
}

extern "C" int getuserid(const char* userName, DWORD* userID)
{
    return StoreCall([&]() -> int {
        // Looked up into a local, so the caller's variable changes only on success. A null userID
        // turns the call into a plain existence test.
        DWORD id = 0;
        if (!StoreFindUser(userName, &id)) return RC_NOT_FOUND;
        if (userID) *userID = id;
        return 0;
    });
}

extern "C" int getgroupname(DWORD groupID, char* name, DWORD capacity)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select GroupName from Groups where ID = ?", {groupID});
        if (query.eof()) return RC_NOT_FOUND;
        StoreCopyText(name, capacity, query.getStringField("GroupName"));
        return 0;
    });
}

extern "C" int getgroupid(const char* groupName, DWORD* groupID)
{
    return StoreCall([&]() -> int {
        DWORD id = 0;
        if (!StoreFindGroup(groupName, &id)) return RC_NOT_FOUND;
        if (groupID) *groupID = id;
        return 0;
    });
}

// An unknown group is RC_NOT_FOUND and leaves *access alone, so the caller must check the result
// before using the rights.
extern "C" int getgroupaccess(DWORD groupID, DWORD* access)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select Access from Groups where ID = ?", {groupID});
        if (query.eof()) return RC_NOT_FOUND;
        if (access) *access = (DWORD)query.getIntField("Access", 0);
        return 0;
    });
}

// Membership and the store's error codes come back in the same int, so a caller must compare with
// 1; testing for non-zero would take an error for membership. Unknown users and unknown groups
// both give 0.
extern "C" int checkusergroup(const char* userName, const char* groupName)
{
    return StoreCall([&]() -> int {
        return rowExists("select Users.ID from Users join Relations on Relations.UserID = Users.ID "
                         "join Groups on Groups.ID = Relations.GroupID "
                         "where Users.UserName = ? COLLATE BINARY and Groups.GroupName = ? COLLATE BINARY "
                         "limit 1",
                         {orEmpty(userName), orEmpty(groupName)})
                   ? 1
                   : 0;
    });
}

extern "C" int addedituser(DWORD userID, const char* userName, const char* password, int isMutual,
                           const char* mutualPassword, DWORD /*accessMode*/)
{
    // Both secrets are checked before the add and edit paths part, so neither writes anything when
    // one of them is too long. 255 bytes pass, 256 do not.
    if (!secretFits(password) || !secretFits(mutualPassword)) return STORE_SECRET_TOO_LONG;
    if (userID == kStoreNewRowId) return addUser(userName, password, isMutual, mutualPassword);
    return editUser(userID, userName, password, isMutual, mutualPassword);
}

extern "C" int setusername(DWORD userID, const char* userName)
{
    if (!nameUsable(userName)) return STORE_INVALID_NAME;
    return StoreWriteCall([&]() -> int {
        // The name test comes before the row test: an unknown ID with a name in use answers
        // RC_EXISTS, and RC_NOT_FOUND only with a free name.
        if (userNameTakenByOther(userName, userID)) return RC_EXISTS;
        return g_db.execDML("update Users set UserName = ? where ID = ?", {userName, userID}) ? 0 : RC_NOT_FOUND;
    });
}

// The password-change vendor command reports success only when a row took
// the new secret.
extern "C" int setuserpass(const char* userName, const char* password)
{
    // Null is refused and not taken as "keep", because the caller must not be told of a change
    // that did not happen. An empty text is a valid new secret here.
    if (!password) return RC_WIN32_INVALID_PARAMETER;
    if (!secretFits(password)) return STORE_SECRET_TOO_LONG;
    return StoreWriteCall([&]() -> int {
        // Addresses the user by exact name and leaves the mutual secret as it is.
        const int changed = g_db.execDML("update Users set Password = ? where UserName = ? COLLATE BINARY",
                                         {password, orEmpty(userName)});
        return changed ? 0 : RC_NOT_FOUND;
    });
}

extern "C" int deleteuser(DWORD userID)
{
    return StoreWriteCall([&]() -> int {
        // The account row goes first because its count tells whether the ID existed; for an
        // unknown ID nothing else is touched.
        if (!g_db.execDML("delete from Users where ID = ?", {userID})) return RC_NOT_FOUND;
        g_db.execDML("delete from Relations where UserID = ?", {userID});
        // User and group IDs come from separate tables, so user 3 and group 3 can both exist. The
        // link kind keeps the removal to this user's links.
        StoreRemoveAccountLinks(userID, kChapLinkUser);
        return 0;
    });
}

// Unlike a user edit, this has no "keep" values: the name is required and Access is overwritten
// each time. Use setgroupname to rename a group without touching its rights.
extern "C" int addeditgroup(DWORD groupID, const char* groupName, DWORD access)
{
    if (!nameUsable(groupName)) return STORE_INVALID_NAME;
    return StoreWriteCall([&]() -> int {
        if (groupID == kStoreNewRowId) {
            DWORD existing = 0;
            if (StoreFindGroup(groupName, &existing)) return RC_EXISTS;
            g_db.execDML("insert into Groups(ID, GroupName, Access) values(NULL, ?, ?)", {groupName, access});
            return 0;
        }
        // Here existence is tested before the name, so an unknown ID answers RC_NOT_FOUND even
        // when the name is in use; setgroupname reports the name first.
        if (!groupExists(groupID)) return RC_NOT_FOUND;
        if (groupNameTakenByOther(groupName, groupID)) return RC_EXISTS;
        g_db.execDML("update Groups set GroupName = ?, Access = ? where ID = ?", {groupName, access, groupID});
        return 0;
    });
}

extern "C" int setgroupname(DWORD groupID, const char* groupName)
{
    if (!nameUsable(groupName)) return STORE_INVALID_NAME;
    return StoreWriteCall([&]() -> int {
        if (groupNameTakenByOther(groupName, groupID)) return RC_EXISTS;
        return g_db.execDML("update Groups set GroupName = ? where ID = ?", {groupName, groupID}) ? 0
                                                                                                 : RC_NOT_FOUND;
    });
}

// Follows the order of deleteuser: the group row decides the answer, then memberships and CHAP
// links go. The member accounts themselves stay.
extern "C" int deletegroup(DWORD groupID)
{
    return StoreWriteCall([&]() -> int {
        if (!g_db.execDML("delete from Groups where ID = ?", {groupID})) return RC_NOT_FOUND;
        g_db.execDML("delete from Relations where GroupID = ?", {groupID});
        StoreRemoveAccountLinks(groupID, kChapLinkGroup);
        return 0;
    });
}

// The group is looked up first, as the management answers rely on.
extern "C" int linkusergroup(const char* userName, const char* groupName)
{
    return StoreWriteCall([&]() -> int {
        DWORD groupID = 0, userID = 0;
        if (!StoreFindGroup(groupName, &groupID)) return RC_NOT_FOUND;
        if (!StoreFindUser(userName, &userID)) return RC_NOT_FOUND;
        // Existing links are not looked for here. Where a pair is stored twice, the listings show
        // it twice, and either unlink function removes both rows at once.
        g_db.execDML("insert into Relations(GroupID, UserID) values(?, ?)", {groupID, userID});
        return 0;
    });
}

// A link to an ID no account has would pass to the account that later gets
// that ID, so both must exist; the group is checked first, as by name.
extern "C" int linkusergroupbyid(DWORD userID, DWORD groupID)
{
    return StoreWriteCall([&]() -> int {
        if (!groupExists(groupID)) return RC_NOT_FOUND;
        if (!userExists(userID)) return RC_NOT_FOUND;
        g_db.execDML("insert into Relations(GroupID, UserID) values(?, ?)", {groupID, userID});
        return 0;
    });
}

// Unknown names answer RC_NOT_FOUND, the group first as in linkusergroup. Two known accounts that
// were not linked answer 0, as the wanted state already holds.
extern "C" int unlinkusergroup(const char* userName, const char* groupName)
{
    return StoreWriteCall([&]() -> int {
        DWORD groupID = 0, userID = 0;
        if (!StoreFindGroup(groupName, &groupID)) return RC_NOT_FOUND;
        if (!StoreFindUser(userName, &userID)) return RC_NOT_FOUND;
        g_db.execDML("delete from Relations where GroupID = ? and UserID = ?", {groupID, userID});
        return 0;
    });
}

// Checks neither account, unlike linkusergroupbyid, so it can also clear a link whose user or
// group is gone. The single delete is atomic in SQLite by itself.
extern "C" int unlinkusergroupbyid(DWORD userID, DWORD groupID)
{
    return StoreCall([&]() -> int {
        g_db.execDML("delete from Relations where GroupID = ? and UserID = ?", {groupID, userID});
        return 0;
    });
}

// Empties the group but keeps its row, its Access value and its CHAP links; deletegroup removes
// those too. A group that is unknown or has no members answers 0.
extern "C" int unlinkalluser(DWORD groupID)
{
    return StoreCall([&]() -> int {
        g_db.execDML("delete from Relations where GroupID = ?", {groupID});
        return 0;
    });
}
