// Users, groups, memberships and CHAP links: the answers management relies
// on, refused values that must leave the store untouched, and the links that
// go with a deleted account.
#include "accounts_fixture.h"

#include <cstring>

using namespace configdb_test;

namespace {

// Runs the account functions against a real store and checks both the codes they return and the
// rows they leave. A typical test sets up accounts with NewUser, NewGroup, Join and AddTarget,
// calls the function in question, then reads the outcome back through another function or with a
// plain SQL count. The counts are absolute, so a test needs a store that starts without accounts.
// Tables of cases run in array order on one store, and a later case may build on what an earlier
// one wrote.
class AccountsTest : public AccountsStoreTest {};

TEST_F(AccountsTest, NewUserWithTakenNameIsRefusedAndChangesNothing)
{
    NewUser("alice", "first-secret");
    // The refused call carries a different password, so the read below can tell a clean refusal
    // from an overwrite of the existing row.
    EXPECT_EQ(addedituser(kStoreNewRowId, "alice", "other-secret", 0, ""), RC_EXISTS);
    EXPECT_EQ(Count("select count(*) from Users"), 1);
    char secret[kChapSecretBufferSize] = {};
    EXPECT_EQ(checkuseraccess("alice", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "first-secret");
}

TEST_F(AccountsTest, RefusedUserValuesStoreNothing)
{
    // One character past the limit; the case text gives the length as 256, so the limit itself is
    // 255.
    const std::string longName(kStoreNameMax + 1, 'n');
    const std::string longSecret(kStoreSecretMax + 1, 's');
    const std::string mutual2000(2000, 'm');
    struct Case {
        const char* what;
        std::string name, password, mutual;
        int expected;
    } cases[] = {
        {"empty name", "", "pw", "", STORE_INVALID_NAME},
        {"name of 256 characters", longName, "pw", "", STORE_INVALID_NAME},
        {"secret of 256 characters", "u1", longSecret, "", STORE_SECRET_TOO_LONG},
        {"mutual secret of 2000 characters", "u2", "pw", mutual2000, STORE_SECRET_TOO_LONG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addedituser(kStoreNewRowId, c.name.c_str(), c.password.c_str(), 1, c.mutual.c_str()), c.expected)
            << c.what;
    }
    // A single count after the loop covers all four cases: a row left by one of them would make it
    // non-zero.
    EXPECT_EQ(Count("select count(*) from Users"), 0);
}

TEST_F(AccountsTest, LongestSecretsRoundTripExactly)
{
    // The two secrets have equal length but different letters, so an answer taken from the wrong
    // column shows up.
    const std::string secret(kStoreSecretMax, 'a');
    const std::string mutual(kStoreSecretMax, 'b');
    NewUser("max", secret, 1, mutual);
    char out[kChapSecretBufferSize];
    // With no zero byte in the buffer, the comparison as a string holds only if the call writes
    // its own terminator behind the 255 characters.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(checkuseraccess("max", out), STORE_CHAP_USER_EXISTS);
    EXPECT_EQ(std::string(out), secret);
    // Filling again removes the terminator left by the first call. Both secrets end at the same
    // index, so an old terminator there would hide a missing new one.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(checkusermutual("max", out), STORE_CHAP_USER_EXISTS);
    EXPECT_EQ(std::string(out), mutual);
}

TEST_F(AccountsTest, EditKeepsWhatIsNotGiven)
{
    const DWORD id = NewUser("bob", "bob-secret", 1, "bob-mutual");
    // In an edit, an empty name, password or mutual secret and a flag of -1 mean "keep the stored
    // value". For a new row an empty name is refused instead, as RefusedUserValuesStoreNothing
    // shows.
    ASSERT_EQ(addedituser(id, "", "", -1, ""), 0);
    char secret[kChapSecretBufferSize] = {};
    DWORD mutualFlag = 0;
    char name[64] = {};
    ASSERT_EQ(getusername(id, name, sizeof name, &mutualFlag), 0);
    EXPECT_STREQ(name, "bob");
    EXPECT_EQ(mutualFlag, 1u);
    EXPECT_EQ(checkuseraccess("bob", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "bob-secret");
    EXPECT_EQ(checkusermutual("bob", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "bob-mutual");

    ASSERT_EQ(addedituser(id, "robert", "new-secret", 0, ""), 0);
    // The rename must move the row rather than copy it, so the old name stops answering.
    EXPECT_EQ(checkuseraccess("bob", secret), STORE_NO_SUCH_CHAP_USER);
    EXPECT_EQ(checkuseraccess("robert", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "new-secret");
}

TEST_F(AccountsTest, RefusedEditChangesNothing)
{
    const DWORD alice = NewUser("alice", "alice-secret");
    NewUser("carol");
    const std::string longName(kStoreNameMax + 1, 'q');
    struct Case {
        const char* what;
        DWORD id;
        const char* name;
        const char* password;
        int expected;
    } cases[] = {
        {"rename onto another user's name", alice, "carol", "changed", RC_EXISTS},
        {"edit of a user that does not exist", 9999, "zed", "changed", RC_NOT_FOUND},
        {"name of 256 characters", alice, longName.c_str(), "changed", STORE_INVALID_NAME},
    };
    // The refused edits all carry the password "changed", so one that was applied in part would
    // show when alice's secret is read below.
    for (const Case& c : cases)
        EXPECT_EQ(addedituser(c.id, c.name, c.password, -1, ""), c.expected) << c.what;
    char secret[kChapSecretBufferSize] = {};
    EXPECT_EQ(checkuseraccess("alice", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "alice-secret");
    // Had the first case renamed alice, two rows would now be called carol.
    EXPECT_EQ(Count("select count(*) from Users where UserName = 'carol'"), 1);
    // The function that sets just the name has to keep the same two rules: no taken name, and no
    // silent success for an ID without a row.
    EXPECT_EQ(setusername(alice, "carol"), RC_EXISTS);
    EXPECT_EQ(setusername(9999, "nobody"), RC_NOT_FOUND);
}

// An older Users table without the mutual columns.
TEST_F(AccountsTest, UsersTableGainsMutualColumnsOnFirstWrite)
{
    Exec("drop table Users");
    Exec("create table Users (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, UserName TEXT, Password TEXT)");
    Exec("insert into Users(UserName, Password) values('old', 'old-secret')");
    char name[64];
    // Starts at 7 so that the 0 expected after the upgrade must have been written by the call.
    DWORD mutualFlag = 7;
    // Reads do not upgrade the table. Until something is written, a query that needs the mutual
    // columns ends in a database error, not in "no such user".
    EXPECT_EQ(getusername(1, name, sizeof name, &mutualFlag), STORE_DATABASE_ERROR);
    char secret[kChapSecretBufferSize] = {};
    EXPECT_EQ(checkusermutual("old", secret), STORE_DATABASE_ERROR);

    // This is the first write: it has to add the missing columns before it can store the new
    // user's flag and mutual secret.
    NewUser("new", "new-secret", 1, "new-mutual");
    ASSERT_EQ(getusername(1, name, sizeof name, &mutualFlag), 0);
    // The row from before the upgrade has never had a flag, and it must read as 0, which means
    // mutual CHAP is off for it.
    EXPECT_EQ(mutualFlag, 0u);
    EXPECT_EQ(checkusermutual("new", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "new-mutual");
    // A second write finds the columns in place and must not add them again, since SQLite refuses
    // a duplicate column.
    EXPECT_EQ(addedituser(kStoreNewRowId, "newer", "pw", 0, ""), 0);
}

// A Users table that cannot gain the columns (here a view): the upgrade's
// failure is reported and no user is written.
TEST_F(AccountsTest, FailedUpgradeIsReported)
{
    Exec("drop table Users");
    Exec("create table OldUsers (ID INTEGER PRIMARY KEY, UserName TEXT, Password TEXT)");
    // SQLite can select from a view but cannot add a column to it, which makes the upgrade step
    // fail while the name Users still exists.
    Exec("create view Users as select * from OldUsers");
    const int rc = addedituser(kStoreNewRowId, "someone", "pw", 0, "");
    EXPECT_NE(rc, 0);
    // The SQLite code comes back as it is, so the caller sees why the write failed.
    EXPECT_EQ(rc, SQLITE_ERROR);
    // The count looks at the table behind the view, because that is where a stored user would have
    // to appear.
    EXPECT_EQ(Count("select count(*) from OldUsers"), 0);
}

TEST_F(AccountsTest, ListsFollowTheTwoCallRule)
{
    for (const char* user : {"u1", "u2", "u3"}) NewUser(user);
    for (const char* group : {"g1", "g2", "g3"}) NewGroup(group, 0);

    DWORD needed = 99;
    // The first call passes no buffer and learns the size in bytes: three IDs of 4 bytes make 12.
    EXPECT_EQ(getusers("", nullptr, 0, &needed), STORE_USER_LIST_TOO_SMALL);
    EXPECT_EQ(needed, 12u);
    DWORD ids[3] = {};
    // Room for 8 bytes holds two of the three IDs. The call must report that the list is too
    // small, not succeed with part of it.
    EXPECT_EQ(getusers("", ids, 8, &needed), STORE_USER_LIST_TOO_SMALL);
    EXPECT_EQ(getusers("", ids, sizeof ids, &needed), 0);
    EXPECT_EQ(needed, 12u);

    // Unlike getusers, getgroups2 has one size parameter for both directions: capacity on the way
    // in, needed bytes on the way out. It therefore has to be set before each call.
    DWORD size = 0;
    EXPECT_EQ(getgroups2("", nullptr, &size), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 12u);
    size = sizeof ids;
    EXPECT_EQ(getgroups2("", ids, &size), 0);
    EXPECT_EQ(size, 12u);

    Join("u2", "g3");
    Join("u3", "g3");
    DWORD g3 = 0, u2 = 0, u3 = 0;
    getgroupid("g3", &g3);
    getuserid("u2", &u2);
    getuserid("u3", &u3);
    // An empty group name lists all users, while a given name narrows the list to that group's
    // members.
    auto members = ReadIdList([](DWORD* out, DWORD cap, DWORD* need) { return getusers("g3", out, cap, need); });
    EXPECT_EQ(members, (std::vector<DWORD>{u2, u3}));
    // ReadIdList passes capacity and needed size separately, so the lambda copies the capacity
    // into the single parameter that getgroups2 both reads and writes.
    auto groups = ReadIdList([](DWORD* out, DWORD cap, DWORD* need) {
        *need = cap;
        return getgroups2("u2", out, need);
    });
    EXPECT_EQ(groups, (std::vector<DWORD>{g3}));
    // The answer here is a yes or no, 1 or 0, and not a result code where 0 would mean success.
    EXPECT_EQ(checkusergroup("u2", "g3"), 1);
    EXPECT_EQ(checkusergroup("u1", "g3"), 0);
}

TEST_F(AccountsTest, EmptyListsAnswerZero)
{
    DWORD needed = 5;
    // Nothing has to be copied, so even a null buffer of size 0 is large enough and the call
    // succeeds. The 5 must still be replaced by 0.
    EXPECT_EQ(getusers("", nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0u);
    DWORD size = 0;
    // A user name that does not exist gives an empty list as well, not an error.
    EXPECT_EQ(getgroups2("nobody", nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(AccountsTest, NameListsJoinAndCut)
{
    NewUser("u");
    NewGroup("a", 0);
    NewGroup("bc", 0);
    Join("u", "a");
    Join("u", "bc");
    // "a,bc" has four characters and needs 5 bytes with its terminator. With 4 bytes the text is
    // cut to "a,b", and with 1 byte there is room for the terminator alone. The cut text stays
    // terminated although the call reports the short buffer.
    struct Case {
        DWORD capacity;
        int expected;
        const char* text;
    } cases[] = {{5, 0, "a,bc"}, {4, RC_BUFFER_TOO_SMALL, "a,b"}, {1, RC_BUFFER_TOO_SMALL, ""}};
    for (const Case& c : cases) {
        char names[16];
        // The fill serves two checks: the text must bring its own terminator, and the byte just
        // behind the capacity must still be an 'x'. The array has to stay larger than the largest
        // capacity for that second check.
        std::memset(names, 'x', sizeof names);
        EXPECT_EQ(getusergroupnames("u", names, c.capacity), c.expected) << c.capacity;
        EXPECT_STREQ(names, c.text) << c.capacity;
        EXPECT_EQ(names[c.capacity], 'x') << "wrote past the capacity " << c.capacity;
    }
    char names[16];
    EXPECT_EQ(getgroupusernames("a", names, sizeof names), 0);
    EXPECT_STREQ(names, "u");
}

// Quotes and SQL text in names are values, never statements.
TEST_F(AccountsTest, NamesWithQuotesAreStoredAsGiven)
{
    // The last two names differ in case alone and must be stored as two users, which makes five
    // rows in total.
    const char* names[] = {"o'brien", "x' or '1'='1", "a\"b;--", "Alice", "alice"};
    // The password is built from the name, so a lookup that lands on another user's row returns a
    // visibly different secret.
    for (const char* name : names) NewUser(name, std::string("pw-") + name);
    EXPECT_EQ(Count("select count(*) from Users"), 5);
    for (const char* name : names) {
        char secret[kChapSecretBufferSize] = {};
        EXPECT_EQ(checkuseraccess(name, secret), STORE_CHAP_USER_EXISTS) << name;
        EXPECT_EQ(std::string(secret), std::string("pw-") + name);
    }
    char secret[kChapSecretBufferSize] = {};
    // Lookup is case-sensitive: this spelling matches neither "Alice" nor "alice".
    EXPECT_EQ(checkuseraccess("ALICE", secret), STORE_NO_SUCH_CHAP_USER);
}

TEST_F(AccountsTest, SetUserPassReportsWhatHappened)
{
    NewUser("pat", "old");
    struct Case {
        const char* user;
        std::string password;
        int expected;
    } cases[] = {
        {"nobody", "new", RC_NOT_FOUND},
        {"pat", std::string(kStoreSecretMax + 1, 'z'), STORE_SECRET_TOO_LONG},
        {"pat", "new", 0},
    };
    // The accepted change comes last, so the read below also shows that the refusals before it did
    // not block it. An unknown user is reported and not created.
    for (const Case& c : cases) EXPECT_EQ(setuserpass(c.user, c.password.c_str()), c.expected) << c.user;
    char secret[kChapSecretBufferSize] = {};
    EXPECT_EQ(checkuseraccess("pat", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "new");
}

TEST_F(AccountsTest, GroupNamesStayUnique)
{
    const DWORD admins = NewGroup("admins", 0);
    NewGroup("readers", 2);
    EXPECT_EQ(addeditgroup(kStoreNewRowId, "admins", 1), RC_EXISTS);
    // The refused edit asks for access 1 while the group has 0, so the access read below shows
    // whether anything was applied despite the refusal.
    EXPECT_EQ(addeditgroup(admins, "readers", 1), RC_EXISTS);
    EXPECT_EQ(setgroupname(admins, "readers"), RC_EXISTS);
    EXPECT_EQ(addeditgroup(9999, "ghost", 1), RC_NOT_FOUND);
    EXPECT_EQ(addeditgroup(kStoreNewRowId, "", 1), STORE_INVALID_NAME);
    DWORD access = 9;
    ASSERT_EQ(getgroupaccess(admins, &access), 0);
    EXPECT_EQ(access, 0u);
    EXPECT_EQ(Count("select count(*) from Groups"), 2);

    // With a free name the same kind of edit goes through and changes name and access together.
    ASSERT_EQ(addeditgroup(admins, "operators", 1), 0);
    char name[32] = {};
    ASSERT_EQ(getgroupname(admins, name, sizeof name), 0);
    EXPECT_STREQ(name, "operators");
    ASSERT_EQ(getgroupaccess(admins, &access), 0);
    EXPECT_EQ(access, 1u);
}

TEST_F(AccountsTest, MembershipChanges)
{
    NewUser("u");
    const DWORD g = NewGroup("g", 0);
    DWORD u = 0;
    getuserid("u", &u);
    // The calls run while the array is being built, in the order written, since a braced list is
    // evaluated from left to right. The loop afterwards just compares results, so reordering the
    // entries changes what the store goes through.
    struct Case {
        const char* what;
        int rc;
        int expected;
    } cases[] = {
        {"unknown group", linkusergroup("u", "nogroup"), RC_NOT_FOUND},
        {"unknown user", linkusergroup("nouser", "g"), RC_NOT_FOUND},
        {"link", linkusergroup("u", "g"), 0},
        {"link again", linkusergroup("u", "g"), 0},
        {"unlink unknown user", unlinkusergroup("nouser", "g"), RC_NOT_FOUND},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    // Linking the same pair twice succeeds and stores a second row, hence 2.
    EXPECT_EQ(Count("select count(*) from Relations"), 2);
    // One unlink has to remove both rows of the pair, otherwise the user would stay a member.
    EXPECT_EQ(unlinkusergroup("u", "g"), 0);
    EXPECT_EQ(Count("select count(*) from Relations"), 0);
    EXPECT_EQ(linkusergroupbyid(u, g), 0);
    EXPECT_EQ(unlinkusergroupbyid(u, g), 0);
    // Linked once more so that unlinkalluser, which takes a group ID, has a row to remove.
    EXPECT_EQ(linkusergroupbyid(u, g), 0);
    EXPECT_EQ(unlinkalluser(g), 0);
    EXPECT_EQ(Count("select count(*) from Relations"), 0);
}

// A link by IDs needs both accounts: a row for an ID no account has yet
// would make the account that later gets that ID a member.
TEST_F(AccountsTest, LinkByIdRefusesIdsOfNoAccount)
{
    const DWORD u = NewUser("u");
    const DWORD g = NewGroup("g", 0);
    // Added last and deleted at once, so its ID was the highest in the table when it went away.
    const DWORD gone = NewUser("gone");
    ASSERT_EQ(deleteuser(gone), 0);
    // This prediction holds only if the ID of a deleted last row is not handed out again. The
    // assertion on the later user checks it, because the test would prove nothing with another ID.
    const DWORD nextUser = gone + 1;
    struct Case {
        const char* what;
        DWORD user, group;
    } cases[] = {
        {"user not yet added", nextUser, g},
        {"deleted user", gone, g},
        {"group not yet added", u, g + 1},
        {"neither", nextUser, g + 1},
        {"ID 0", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(linkusergroupbyid(c.user, c.group), RC_NOT_FOUND) << c.what;
    EXPECT_EQ(Count("select count(*) from Relations"), 0);

    const DWORD later = NewUser("later");
    ASSERT_EQ(later, nextUser);
    // Had the "user not yet added" case stored its row, the new user would be a member of g from
    // the start.
    EXPECT_EQ(Count("select count(*) from Relations where UserID = ?", {later}), 0) << "no membership inherited";
    EXPECT_EQ(linkusergroupbyid(later, g), 0);
    EXPECT_EQ(Count("select count(*) from Relations where UserID = ? and GroupID = ?", {later, g}), 1);
}

TEST_F(AccountsTest, DeletingAnAccountRemovesItsMembershipsAndLinks)
{
    const DWORD t = AddTarget("t");
    const DWORD x = AddTargetEx("x");
    const DWORD u = NewUser("u");
    const DWORD other = NewUser("other");
    const DWORD g = NewGroup("g", 0);
    Join("u", "g");
    Join("other", "g");
    // Type 1 marks a user link and type 0 a group link. The user u is linked in both tables, the
    // other user in the plain one, and the group in both, which gives three plain links and two
    // for the super target.
    ASSERT_EQ(linktargetchap(t, "u", kChapLinkUser, 0), 0);
    ASSERT_EQ(linktargetexchap(x, "u", kChapLinkUser, 0), 0);
    ASSERT_EQ(linktargetchap(t, "other", kChapLinkUser, 0), 0);
    ASSERT_EQ(linktargetchap(t, "g", kChapLinkGroup, 0), 0);
    ASSERT_EQ(linktargetexchap(x, "g", kChapLinkGroup, 0), 0);

    EXPECT_EQ(deleteuser(9999), RC_NOT_FOUND);
    ASSERT_EQ(deleteuser(u), 0);
    EXPECT_EQ(Count("select count(*) from Relations where UserID = ?", {u}), 0);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations where ChapID = ? and Type = 1", {u}), 0);
    // The super target links sit in a table of their own, so deleting a user has to clean two link
    // tables besides the memberships.
    EXPECT_EQ(Count("select count(*) from TargetExChapRelations where ChapID = ? and Type = 1", {u}), 0);
    // The group with the same ID and the other user keep theirs.
    EXPECT_EQ(Count("select count(*) from TargetChapRelations where Type = 0"), 1);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations where ChapID = ? and Type = 1", {other}), 1);

    EXPECT_EQ(deletegroup(9999), RC_NOT_FOUND);
    ASSERT_EQ(deletegroup(g), 0);
    EXPECT_EQ(Count("select count(*) from Relations"), 0);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations where Type = 0"), 0);
    EXPECT_EQ(Count("select count(*) from TargetExChapRelations"), 0);
    // Of the three plain links, u's went with the user and g's with the group. What remains is the
    // link of the other user.
    EXPECT_EQ(Count("select count(*) from TargetChapRelations"), 1);
}

// --- CHAP links -----------------------------------------------------------

TEST_F(AccountsTest, LinkByIdRefusesTheSameLinkTwice)
{
    const DWORD t = AddTarget("t");
    // No account 5 and no super target is ever added, so linking by ID takes the numbers as given.
    // What is refused is a repeat of the same target, account and type; the same number as a group
    // is a different link.
    struct Case {
        DWORD account, type;
        int expected;
    } cases[] = {{5, kChapLinkUser, 0}, {5, kChapLinkUser, RC_NAME_EXISTS}, {5, kChapLinkGroup, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(linktargetchapbyid(t, c.account, c.type, 1), c.expected);
        EXPECT_EQ(linktargetexchapbyid(t, c.account, c.type, 1), c.expected);
    }
}

TEST_F(AccountsTest, LinkByNameTwiceListsTheUserTwice)
{
    const DWORD t = AddTarget("t");
    const DWORD u = NewUser("u");
    EXPECT_EQ(linktargetchap(t, "u", kChapLinkUser, 2), 0);
    // Linking by name does not look for an existing link, unlike linking by ID, so this stores a
    // second row.
    EXPECT_EQ(linktargetchap(t, "u", kChapLinkUser, 2), 0);
    auto users = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(t, out, cap, need); });
    EXPECT_EQ(users, (std::vector<DWORD>{u, u}));
    DWORD needed = 0;
    EXPECT_EQ(gettargetusers(t, nullptr, 0, &needed), RC_BUFFER_TOO_SMALL);
    // The duplicate counts towards the size too: two entries of 4 bytes each.
    EXPECT_EQ(needed, 8u);
}

// By name, every non-zero type names a user and makes a user link.
TEST_F(AccountsTest, AnyNonZeroTypeByNameIsAUserLink)
{
    const DWORD t = AddTarget("t");
    const DWORD u = NewUser("u");
    EXPECT_EQ(linktargetchap(t, "u", 7, 1), 0);
    auto users = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(t, out, cap, need); });
    EXPECT_EQ(users, (std::vector<DWORD>{u}));
    // The unlink must treat 7 as a user link in the same way, or it would not find the row that
    // the link call stored.
    EXPECT_EQ(unlinktargetchap(t, "u", 7), 0);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations"), 0);
}

TEST_F(AccountsTest, UnlinkRemovesOnlyThatKindOfAccount)
{
    const DWORD t = AddTarget("t");
    const DWORD u = NewUser("same-id-user");
    const DWORD g = NewGroup("same-id-group", 0);
    // Both accounts are the first of their table and share one ID. Without that, an unlink that
    // ignored the type would pass unnoticed.
    ASSERT_EQ(u, g);
    ASSERT_EQ(linktargetchap(t, "same-id-user", kChapLinkUser, 0), 0);
    ASSERT_EQ(linktargetchap(t, "same-id-group", kChapLinkGroup, 0), 0);
    // RC_NOT_FOUND is about the account, not the link. The user's name with the group type is
    // looked up among the groups and fails, while removing a link that is already gone returns 0.
    struct Case {
        const char* name;
        DWORD type;
        int expected;
    } cases[] = {
        {"nobody", kChapLinkUser, RC_NOT_FOUND},
        {"same-id-user", kChapLinkGroup, RC_NOT_FOUND},
        {"same-id-user", kChapLinkUser, 0},
        {"same-id-user", kChapLinkUser, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(unlinktargetchap(t, c.name, c.type), c.expected) << c.name;
    auto groups = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetgroups(t, out, cap, need); });
    EXPECT_EQ(groups, (std::vector<DWORD>{g}));
    auto users = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(t, out, cap, need); });
    EXPECT_TRUE(users.empty());
}

TEST_F(AccountsTest, LinkLevels)
{
    const DWORD t = AddTarget("t");
    const DWORD u = NewUser("u");
    ASSERT_EQ(linktargetchap(t, "u", kChapLinkUser, 2), 0);
    DWORD access = 9;
    EXPECT_EQ(gettargetchapaccess(t, u, kChapLinkUser, &access), 0);
    EXPECT_EQ(access, 2u);
    // The type is part of the key: the same target and number asked for as a group have no link.
    EXPECT_EQ(gettargetchapaccess(t, u, kChapLinkGroup, &access), STORE_NO_SUCH_CHAP_LINK);
    // The row goes in by SQL in order to hold a null access level. Number 77 belongs to no
    // account, and the level is read without needing one.
    const DWORD empty = InsertRow("insert into TargetChapRelations(TargetID, ChapID, Type, Access) "
                                  "values(?, 77, 1, NULL)",
                                  {t});
    EXPECT_EQ(gettargetchapaccess(t, 77, kChapLinkUser, &access), 0);
    // A link without a level counts as refused, so missing data never grants access.
    EXPECT_EQ(access, kAccessRefuse);
    // Set back to 9 so that the read by row ID has to deliver the value itself.
    access = 9;
    EXPECT_EQ(getchapaccess(empty, &access), 0);
    EXPECT_EQ(access, kAccessRefuse);
    // The output pointer may be left out; the call then just tells whether the link exists.
    EXPECT_EQ(getchapaccess(empty), 0);
    EXPECT_EQ(getchapaccess(99999, &access), STORE_NO_SUCH_CHAP_LINK);
    EXPECT_EQ(getchapaccessex(99999, &access), STORE_NO_SUCH_CHAP_LINK);
}

TEST_F(AccountsTest, SuperTargetLinksLiveInTheirOwnTable)
{
    const DWORD x = AddTargetEx("x");
    const DWORD u = NewUser("u");
    Exec("drop table if exists TargetExChapRelations");
    {
        // Starts at -1, which is neither answer, so the assertion also fails if the callback never
        // ran. The result leaves through the captured variable because the callback's own return
        // value is a status code.
        int exists = -1;
        StoreCall([&] {
            exists = g_db.tableExists("TargetExChapRelations");
            return 0;
        });
        ASSERT_EQ(exists, 0);
    }
    // The table is known to be absent here, so the link call has to create it before it can store
    // the row.
    ASSERT_EQ(linktargetexchap(x, "u", kChapLinkUser, 1), 0);
    EXPECT_EQ(Count("select count(*) from TargetExChapRelations"), 1);
    EXPECT_EQ(Count("select count(*) from TargetChapRelations"), 0);
    auto users = ReadIdList([x](DWORD* out, DWORD cap, DWORD* need) { return gettargetexusers(x, out, cap, need); });
    EXPECT_EQ(users, (std::vector<DWORD>{u}));
    // The same number asked for as a plain target gives nothing, which shows that the two kinds of
    // target do not share links.
    auto plain = ReadIdList([x](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(x, out, cap, need); });
    EXPECT_TRUE(plain.empty());
    DWORD access = 9;
    EXPECT_EQ(gettargetexchapaccess(x, u, kChapLinkUser, &access), 0);
    EXPECT_EQ(access, 1u);
    EXPECT_EQ(unlinktargetexchap(x, "u", kChapLinkUser), 0);
    EXPECT_EQ(Count("select count(*) from TargetExChapRelations"), 0);
}

TEST_F(AccountsTest, ListsSkipLinksOfGoneTargetsAndAccounts)
{
    const DWORD t = AddTarget("t");
    NewUser("stays");
    const DWORD stays = NewUser("stays2");
    ASSERT_EQ(linktargetchapbyid(t, 4242, kChapLinkUser, 0), 0);  // no such user
    ASSERT_EQ(linktargetchap(t, "stays2", kChapLinkUser, 0), 0);
    auto users = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(t, out, cap, need); });
    // The link to 4242 was accepted, yet the list leaves it out because no user has that ID.
    EXPECT_EQ(users, (std::vector<DWORD>{stays}));
    // The target row is deleted by SQL, without the store's own delete function, so it is the list
    // query that has to notice that the target is gone.
    Exec("delete from Targets where ID = ?", {t});
    users = ReadIdList([t](DWORD* out, DWORD cap, DWORD* need) { return gettargetusers(t, out, cap, need); });
    EXPECT_TRUE(users.empty());
    // No super target was ever stored: its lists are empty, not an error.
    DWORD needed = 7;
    EXPECT_EQ(gettargetexusers(1, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0u);
}

}  // namespace
