// NFS targets: links of users and groups by name and by ID, their lists and
// levels, and the access a user gets from own, group and guest links.
#include "configdb/nfs_targets.h"
#include "keyed_tables_fixture.h"

using namespace configdb_test;

namespace {

class NfsTargetsTest : public TablesTest {
protected:
    DWORD AddNfsTarget(const std::string& name)
    {
        EXPECT_EQ(InitNFSTarget(), 0);
        return InsertRow("insert into NFSTargets(TargetName, Path) values(?, ?)", {name, "/export/" + name});
    }

    static auto UsersOf(DWORD target)
    {
        return [target](DWORD* ids, DWORD capacity, DWORD* needed) {
            return getnfstargetusers(target, ids, capacity, needed);
        };
    }

    static auto GroupsOf(DWORD target)
    {
        return [target](DWORD* ids, DWORD capacity, DWORD* needed) {
            return getnfstargetgroups(target, ids, capacity, needed);
        };
    }

    static DWORD AccessOf(DWORD target, const char* user)
    {
        DWORD access = 99;
        EXPECT_EQ(getnfstargetuseraccess(target, user, &access), 0) << user;
        return access;
    }
};

TEST_F(NfsTargetsTest, ListsNeedTheNfsTargetsTable)
{
    DWORD needed = 0;
    EXPECT_EQ(getnfstargetgroups(1, nullptr, 0, &needed), SQLITE_ERROR);
    EXPECT_EQ(getnfstargetusers(1, nullptr, 0, &needed), SQLITE_ERROR);
    const DWORD target = AddNfsTarget("share");
    ExpectEmptyList(GroupsOf(target));
    ExpectEmptyList(UsersOf(target));
}

TEST_F(NfsTargetsTest, LinksByNameAndByIdListAndReadBack)
{
    const DWORD target = AddNfsTarget("share");
    const DWORD other = AddNfsTarget("other");
    const DWORD alice = NewUser("alice");
    const DWORD bob = NewUser("bob");
    const DWORD staff = NewGroup("staff", 0);

    EXPECT_EQ(linknfstargetchap(target, "nobody", 1, 0), STORE_NO_SUCH_ACCOUNT);
    EXPECT_EQ(linknfstargetchap(target, "nogroup", 0, 0), STORE_NO_SUCH_ACCOUNT);
    EXPECT_EQ(linknfstargetchap(target, "alice", 1, 2), 0);
    EXPECT_EQ(linknfstargetchap(target, "alice", 1, 1), 0);  // a second row
    EXPECT_EQ(linknfstargetchapbyid(target, bob, 1, 0), 0);
    EXPECT_EQ(linknfstargetchapbyid(target, bob, 1, 0), RC_NAME_EXISTS);
    EXPECT_EQ(linknfstargetchap(target, "staff", 0, 1), 0);
    EXPECT_EQ(linknfstargetchap(other, "bob", 5, 2), 0);  // any non-zero type names a user

    ExpectListRule(UsersOf(target), {alice, alice, bob});
    ExpectListRule(GroupsOf(target), {staff});
    ExpectListRule(UsersOf(other), {bob});

    DWORD access = 99;
    ASSERT_EQ(getnfstargetchapaccess(target, alice, 1, &access), 0);
    EXPECT_EQ(access, 2u);  // the first link
    ASSERT_EQ(getnfstargetchapaccess(target, staff, 0, &access), 0);
    EXPECT_EQ(access, 1u);
    EXPECT_EQ(getnfstargetchapaccess(other, staff, 0, &access), STORE_NO_SUCH_CHAP_LINK);

    const DWORD firstLink = (DWORD)Count("select min(ID) from NFSTargetChapRelations");
    EXPECT_EQ(getnfstargetchapaccessbyid(firstLink), 0);
    EXPECT_EQ(getnfstargetchapaccessbyid(firstLink + 100), STORE_NO_SUCH_CHAP_LINK);
}

// Unlinking a group leaves the user link whose user has the group's ID.
TEST_F(NfsTargetsTest, UnlinkRemovesOnlyThatKindOfLink)
{
    const DWORD target = AddNfsTarget("share");
    const DWORD other = AddNfsTarget("other");
    const DWORD user = NewUser("same-id");
    const DWORD group = NewGroup("same-id-group", 0);
    ASSERT_EQ(user, group);
    ASSERT_EQ(linknfstargetchap(target, "same-id", 1, 0), 0);
    ASSERT_EQ(linknfstargetchap(target, "same-id-group", 0, 0), 0);
    ASSERT_EQ(linknfstargetchap(other, "same-id", 1, 0), 0);

    EXPECT_EQ(unlinknfstargetchap(target, "missing", 0), STORE_NO_SUCH_ACCOUNT);
    EXPECT_EQ(unlinknfstargetchap(target, "same-id-group", 0), 0);
    ExpectEmptyList(GroupsOf(target));
    ExpectListRule(UsersOf(target), {user});

    EXPECT_EQ(unlinkallnfstargetchap(target), 0);
    ExpectEmptyList(UsersOf(target));
    ExpectListRule(UsersOf(other), {user});
}

// A link table installed without NOT NULL can hold a NULL level: no access.
TEST_F(NfsTargetsTest, NullLinkLevelReadsAsNoAccess)
{
    Exec("create table NFSTargetChapRelations (ID INTEGER PRIMARY KEY AUTOINCREMENT, TargetID INTEGER, "
         "ChapID INTEGER, Type INTEGER, Access INTEGER)");
    Exec("insert into NFSTargetChapRelations(TargetID, ChapID, Type, Access) values(4, 5, 1, NULL)");
    DWORD access = 0;
    ASSERT_EQ(getnfstargetchapaccess(4, 5, 1, &access), 0);
    EXPECT_EQ(access, 3u);
}

// One scene, many questions: own links, group links, the guest account's
// links and groups, and links of other targets.
TEST_F(NfsTargetsTest, UserAccessCombinesOwnGroupAndGuestLinks)
{
    const DWORD t1 = AddNfsTarget("t1");
    const DWORD t2 = AddNfsTarget("t2");
    const DWORD t3 = AddNfsTarget("t3");
    const DWORD t4 = AddNfsTarget("t4");
    for (const char* user : {"alice", "bob", "carol", "dave", "erin", "Guest"}) NewUser(user);
    NewGroup("admins", 0);
    NewGroup("plain", 2);
    NewGroup("guests", 1);
    Join("alice", "admins");
    Join("carol", "plain");
    Join("Guest", "guests");

    ASSERT_EQ(linknfstargetchap(t1, "alice", 1, 2), 0);
    ASSERT_EQ(linknfstargetchap(t1, "admins", 0, 0), 0);
    ASSERT_EQ(linknfstargetchap(t1, "Guest", 1, 1), 0);
    ASSERT_EQ(linknfstargetchap(t2, "guests", 0, 2), 0);
    ASSERT_EQ(linknfstargetchap(t3, "guests", 0, 0), 0);
    ASSERT_EQ(linknfstargetchap(t3, "dave", 1, 2), 0);

    struct Case {
        DWORD target;
        const char* user;
        DWORD expected;
    } cases[] = {
        {t1, "alice", 0},  // own level 2, own group level 0
        {t1, "bob", 1},    // only the guest account's user link
        {t1, "", 1},       // an empty name has no groups of its own
        {t2, "carol", 2},  // own group without link, the guest's group
        {t3, "dave", 2},   // own link: the guest's groups do not count
        {t3, "erin", 0},   // no link: the guest's groups count
        {t4, "alice", 3},  // links of other targets do not count
        {0, "alice", 0},   // server-wide: the group's own access
        {0, "carol", 2},
        {0, "bob", 3},
        {0, "GUEST", 1},  // the guest rule, while the account "Guest" exists
    };
    for (const Case& c : cases) EXPECT_EQ(AccessOf(c.target, c.user), c.expected) << c.user << " on " << c.target;

    DWORD id = 0;
    ASSERT_EQ(getuserid("Guest", &id), 0);
    ASSERT_EQ(deleteuser(id), 0);
    EXPECT_EQ(AccessOf(0, "GUEST"), 3u);
}

TEST_F(NfsTargetsTest, GroupMaxAccessOnlyLowers)
{
    const DWORD target = AddNfsTarget("share");
    const DWORD group = NewGroup("g", 0);
    const DWORD unlinked = NewGroup("h", 0);
    ASSERT_EQ(linknfstargetchap(target, "g", 0, 1), 0);
    struct Case {
        DWORD group, start, expected;
    } cases[] = {{group, 3, 1}, {group, 0, 0}, {unlinked, 2, 2}};
    for (const Case& c : cases) {
        DWORD access = c.start;
        EXPECT_EQ(GetNFSGroupMaxAccess(&access, c.group, target), 0);
        EXPECT_EQ(access, c.expected) << c.group << " from " << c.start;
    }
}

}  // namespace
