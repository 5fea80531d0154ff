// Access evaluation at login and the CHAP secret lookups. Every level is
// computed inside one hold of the store lock, so it reflects one state of
// the tables. A failed query leaves the caller's preset (refuse) in place.
#include "configdb/access.h"

#include "configdb/chaplinks.h"
#include "configdb/store.h"
#include "configdb/users.h"
#include "platform/winbase.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A user's level on a target is asked at every login step that checks one
// and for every new partner session, while the store's lock is shared with
// everything else that uses the store: an answer is kept until the store
// commits a change (StoreGeneration), beside the store lock.
class AccessMemo {
public:
    using Key = std::tuple<DWORD, DWORD, std::string>;  // target, super target, user
    // The level kept for the key at that generation, if any.
    std::optional<DWORD> Find(uint64_t generation, const Key& key)
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (generation != mGeneration) return std::nullopt;
        const auto found = mLevels.find(key);
        if (found == mLevels.end()) return std::nullopt;
        return found->second;
    }
    // Keeps a level read after the generation was seen; one read under an
    // older generation than the kept ones is dropped.
    void Keep(uint64_t generation, const Key& key, DWORD level)
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (generation < mGeneration) return;
        if (generation > mGeneration || mLevels.size() >= kMaxKept) {
            mLevels.clear();
            mGeneration = generation;
        }
        mLevels[key] = level;
    }

private:
    // Names come from logins: the memo never grows past this.
    static constexpr size_t kMaxKept = 1024;
    std::mutex mLock;  // guards the fields below; nothing is taken under it
    uint64_t mGeneration = 0;
    std::map<Key, DWORD> mLevels;
};

AccessMemo g_accessMemo;

bool isEmpty(const char* text)
{
    return !text || !*text;
}

// The result of a "select min(...) as Best" query: none when no row matched.
std::optional<DWORD> bestOf(const char* sql, CppSQLite3Params params)
{
    CppSQLite3Query query = g_db.execQuery(sql, params);
    if (query.eof() || query.fieldIsNull("Best")) return std::nullopt;
    return (DWORD)query.getIntField("Best", (int)kAccessRefuse);
}

bool guestAccountExists()
{
    DWORD id = 0;
    return StoreFindUser(kGuestAccountName, &id);
}

// Server-wide: the best Access of the user's groups. Only the guest rule
// admits a name without groups, and only while the guest account exists.
DWORD serverWideLevel(const char* userName)
{
    if (isEmpty(userName)) return kAccessRefuse;
    std::optional<DWORD> best =
        bestOf("select min(Groups.Access) as Best from Groups "
               "join Relations on Relations.GroupID = Groups.ID join Users on Users.ID = Relations.UserID "
               "where Users.UserName = ? COLLATE BINARY and Groups.Access in (0, 1, 2)",
               {userName});
    if (best) return *best;
    if (stricmp(userName, kGuestAccountName) == 0 && guestAccountExists()) return kAccessVirtualWrite;
    return kAccessRefuse;
}

// The best level of a user link on the target held by the user or by the
// guest account; the target row must exist.
std::optional<DWORD> userLinkLevel(const ChapLinkTables& tables, DWORD targetID, const char* userName)
{
    const std::string links = tables.links;
    const std::string targets = tables.targets;
    const std::string sql = "select min(" + links + ".Access) as Best from " + links + " join Users on Users.ID = " +
                            links + ".ChapID join " + targets + " on " + targets + ".ID = " + links +
                            ".TargetID where " + links + ".TargetID = ? and " + links + ".Type = 1 and " + links +
                            ".Access in (0, 1, 2) and (Users.UserName = ? COLLATE BINARY or "
                            "Users.UserName = ? COLLATE BINARY)";
    const char* name = isEmpty(userName) ? kGuestAccountName : userName;
    return bestOf(sql.c_str(), {targetID, name, kGuestAccountName});
}

// The best level of a link of the group on the target; the group and the
// target rows must exist.
std::optional<DWORD> groupLinkLevel(const ChapLinkTables& tables, DWORD groupID, DWORD targetID)
{
    const std::string links = tables.links;
    const std::string targets = tables.targets;
    const std::string sql = "select min(" + links + ".Access) as Best from " + links +
                            " join Groups on Groups.ID = " + links + ".ChapID join " + targets + " on " + targets +
                            ".ID = " + links + ".TargetID where " + links + ".TargetID = ? and " + links +
                            ".Type = 0 and " + links + ".Access in (0, 1, 2) and " + links + ".ChapID = ?";
    return bestOf(sql.c_str(), {targetID, groupID});
}

void lowerByGroups(DWORD* level, const ChapLinkTables& tables, const std::vector<DWORD>& groups, DWORD targetID)
{
    for (DWORD group : groups) {
        std::optional<DWORD> best = groupLinkLevel(tables, group, targetID);
        if (best && *best < *level) *level = *best;
    }
}

// On a target: own or guest user links first; the user's groups can only
// improve on them; the guest account's groups count only without any user
// link.
DWORD targetLevel(const ChapLinkTables& tables, DWORD targetID, const char* userName)
{
    if (!StoreTargetTableExists(tables)) return kAccessRefuse;
    const std::vector<DWORD> userGroups = StoreGroupsOfUser(userName);
    const std::vector<DWORD> guestGroups = StoreGroupsOfUser(kGuestAccountName);
    const std::optional<DWORD> own = userLinkLevel(tables, targetID, userName);
    DWORD level = own.value_or(kAccessRefuse);
    if (level == kAccessReadWrite) return level;
    lowerByGroups(&level, tables, userGroups, targetID);
    if (!own) lowerByGroups(&level, tables, guestGroups, targetID);
    return level;
}

// Never copies more than the login path's buffer holds: a stored secret that
// does not fit is reported, so CHAP fails instead of using a cut secret.
int copySecret(const char* stored, char* secret)
{
    const size_t length = std::strlen(stored);
    if (length > kStoreSecretMax) return STORE_SECRET_TOO_LONG;
    if (secret) std::memcpy(secret, stored, length + 1);
    return STORE_CHAP_USER_EXISTS;
}

// "select *" so a Users table without IsMutual answers the wrapper's
// "Invalid field name requested".
CppSQLite3Query userRow(const char* userName)
{
    return g_db.execQuery("select * from Users where UserName = ? COLLATE BINARY order by ID limit 1", {userName});
}

}  // namespace

extern "C" int getuseraccess(DWORD targetID, const char* userName, DWORD* access, DWORD isTargetEx)
{
    // Seen before the store is read: a change committed meanwhile moves the
    // number again, so no answer is kept under a number newer than it.
    const uint64_t generation = StoreGeneration();
    const AccessMemo::Key key{targetID, isTargetEx != 0 ? 1u : 0u, userName != nullptr ? userName : ""};
    if (const std::optional<DWORD> kept = g_accessMemo.Find(generation, key)) {
        if (access) *access = *kept;
        return 0;
    }
    DWORD level = kAccessRefuse;
    const int rc = StoreCall([&]() -> int {
        InitTargetExChap();
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        level = targetID == 0 ? serverWideLevel(userName) : targetLevel(tables, targetID, userName);
        return 0;
    });
    if (rc != 0) return rc;
    g_accessMemo.Keep(generation, key, level);
    if (access) *access = level;
    return 0;
}

extern "C" int GetGroupMaxAccess(DWORD* access, DWORD groupID, DWORD targetID, DWORD isTargetEx)
{
    if (!access) return 0;
    DWORD level = *access;
    const int rc = StoreCall([&]() -> int {
        const ChapLinkTables tables = StoreChapTables(isTargetEx);
        if (StoreTargetTableExists(tables)) lowerByGroups(&level, tables, {groupID}, targetID);
        return 0;
    });
    // A failure leaves the level as it was.
    if (rc == 0) *access = level;
    return 0;
}

extern "C" int checkuseraccess(const char* userName, char* secret)
{
    if (isEmpty(userName)) return STORE_NO_SUCH_CHAP_USER;
    return StoreCall([&]() -> int {
        CppSQLite3Query user = userRow(userName);
        if (user.eof()) return STORE_NO_SUCH_CHAP_USER;
        return copySecret(user.getStringField("Password"), secret);
    });
}

extern "C" int checkusermutual(const char* userName, char* secret)
{
    if (isEmpty(userName)) return STORE_NO_SUCH_CHAP_USER;
    return StoreCall([&]() -> int {
        CppSQLite3Query user = userRow(userName);
        if (user.eof()) return STORE_NO_SUCH_CHAP_USER;
        if (user.getIntField("IsMutual", 0) == 0) return STORE_CHAP_USER_EXISTS;
        return copySecret(user.getStringField("MutualPassword"), secret);
    });
}

extern "C" int GuestEnabled()
{
    return StoreCall([&]() -> int { return guestAccountExists() ? 1 : 0; });
}
