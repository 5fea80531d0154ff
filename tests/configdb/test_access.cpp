// Access evaluation and CHAP secrets: a matrix of users, groups and the
// guest account over targets, a super target, a deleted target row and the
// server-wide level; mutual secrets; secrets too long for the login path.
#include "accounts_fixture.h"

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

using namespace configdb_test;

namespace {

// Builds accounts, groups and links in a private store, then compares the level or secret a login
// would get with the expected one. Levels are numbers where lower grants more: 0 read-write, 1
// virtual write, 2 read-only, 3 refused. Target ID 0 asks for the server-wide level, which comes
// from a user's groups instead of links. Tests name their targets through the map `where`, which
// has to be filled before Link or AccessOf is called. Later tests cover store failures, overlong
// secrets, concurrent changes and the generation number that tells caches when to ask again.
constexpr DWORD kServerWide = 0;

class AccessTest : public AccountsStoreTest {
protected:
    // The ID alone does not identify a target, as both tables count from their own start;
    // isTargetEx says which one the ID belongs to.
    struct Where {
        DWORD id;
        DWORD isTargetEx;
    };

    // The world of the matrix. Target T1 and super target X1 get the same ID,
    // so a link read from the wrong table would show.
    void BuildWorld()
    {
        for (const char* t : {"T1", "T2", "T3", "T4", "Tdel"}) where[t] = {AddTarget(t), 0};
        where["X1"] = {AddTargetEx("X1"), 1};
        where["server"] = {kServerWide, 0};
        // Holds because T1 and X1 are each the first row of their table; adding another target
        // before either would break the overlap the matrix relies on.
        ASSERT_EQ(where["T1"].id, where["X1"].id);

        NewGroup("gRO", kAccessReadOnly);
        NewGroup("gVW", kAccessVirtualWrite);
        NewGroup("gA", kAccessReadWrite);
        NewGroup("gGuest", kAccessReadOnly);
        const DWORD gB = NewGroup("gB", kAccessReadWrite);
        for (const char* u : {"alice", "bob", "carol", "erin", "frank", "dave", "Guest"}) NewUser(u);
        Join("alice", "gRO");
        Join("alice", "gVW");
        Join("carol", "gRO");
        Join("erin", "gA");
        Join("dave", "gB");
        Join("Guest", "gGuest");

        Link("T1", "Guest", kChapLinkUser, 1);
        Link("T1", "alice", kChapLinkUser, 0);
        // Erin's own link is the weaker one here (2 against her group's 0), so a lookup that
        // stopped at the own link would answer 2 instead of 0.
        Link("T2", "erin", kChapLinkUser, 2);
        Link("T2", "gA", kChapLinkGroup, 0);
        Link("T2", "gB", kChapLinkGroup, 0);
        Link("T3", "gGuest", kChapLinkGroup, 2);
        Link("T4", "gGuest", kChapLinkGroup, 0);
        Link("T4", "frank", kChapLinkUser, 2);
        Link("Tdel", "bob", kChapLinkUser, 0);
        Link("X1", "alice", kChapLinkUser, 2);
        Link("X1", "gA", kChapLinkGroup, 1);

        // Removed by a plain statement after bob was linked at level 0, so the matrix can show
        // that a link to a target without a row grants nothing.
        Exec("delete from Targets where ID = ?", {where["Tdel"].id});
        // Comes after dave joined gB and gB was linked to T2, so that there is both a membership
        // and a link for the deletion to take away.
        ASSERT_EQ(deletegroup(gB), 0);
    }

    void Link(const char* target, const char* account, DWORD type, DWORD access)
    {
        // An unknown name would make operator[] add an entry with ID 0, which means server-wide,
        // so a mistyped target shows up as odd levels and not as a missing target.
        const Where& w = where[target];
        const int rc = w.isTargetEx ? linktargetexchap(w.id, account, type, access)
                                    : linktargetchap(w.id, account, type, access);
        ASSERT_EQ(rc, 0) << account << " on " << target;
    }

    DWORD AccessOf(const char* user, const char* target)
    {
        const Where& w = where[target];
        // Starts at refusal, so a lookup that succeeds without writing a level reads as no access.
        DWORD access = kAccessRefuse;
        EXPECT_EQ(getuseraccess(w.id, user, &access, w.isTargetEx), 0) << user << " on " << target;
        return access;
    }

    std::map<std::string, Where> where;
};

// The rows fix the order of precedence. A user's own link and the links of the user's groups
// compete, and the lower number wins: erin on T2 has 2 and 0 and gets 0. The guest account's
// groups count only when there is no own link: on T4 the guest group's link is 0, which bob gets,
// while frank keeps his own 2.
TEST_F(AccessTest, Matrix)
{
    BuildWorld();
    struct Case {
        const char* user;
        const char* target;
        DWORD expected;
        const char* why;
    } cases[] = {
        {"alice", "server", 1, "best of her groups' levels 2 and 1"},
        {"carol", "server", 2, "her one group"},
        {"erin", "server", 0, "read-write group"},
        {"bob", "server", 3, "no group"},
        {"dave", "server", 3, "his group was deleted"},
        {"Guest", "server", 2, "the guest account's own group"},
        {"GUEST", "server", 1, "guest rule: any letter case, guest account exists"},
        {"guest", "server", 1, "guest rule"},
        {"", "server", 3, "an empty name has no groups"},

        {"alice", "T1", 0, "own link"},
        {"bob", "T1", 1, "the guest account's own link counts for everyone"},
        {"carol", "T1", 1, "guest link; her group is not linked"},
        {"Guest", "T1", 1, "the guest account itself"},

        {"erin", "T2", 0, "own link 2, her group's link 0 wins"},
        {"bob", "T2", 3, "nothing admits him"},
        {"Guest", "T2", 3, "no guest link and no guest group link"},
        {"", "T2", 3, "an empty name never means every group"},
        {"dave", "T2", 3, "the link of his deleted group went with it"},

        {"carol", "T3", 2, "the guest account's group link"},
        {"bob", "T3", 2, "the guest account's group link"},
        {"Guest", "T3", 2, "its own group"},

        {"bob", "T4", 0, "the guest group's link, no own link"},
        {"frank", "T4", 2, "an own link stands before the guest groups"},

        {"bob", "Tdel", 3, "the target row was deleted"},

        {"alice", "X1", 2, "super-target link, not T1's level 0"},
        {"erin", "X1", 1, "her group's super-target link"},
        {"bob", "X1", 3, "the guest link of T1 is not one of X1"},
        {"carol", "X1", 3, "nothing on X1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessOf(c.user, c.target), c.expected) << c.user << " on " << c.target << ": " << c.why;
}

// A CHAP-less login arrives as "Guest": only an account of exactly that
// name lends it rights, never a named user that merely looks like it.
TEST_F(AccessTest, LoginAsGuestGetsOnlyTheGuestAccountsRights)
{
    // BuildWorld is not used because it creates the account "Guest", whose absence the first half
    // of this test needs.
    const DWORD t = AddTarget("t");
    where["t"] = {t, 0};
    where["server"] = {kServerWide, 0};
    NewGroup("admins", kAccessReadWrite);
    NewUser("GUEST");
    NewUser("guest");
    Join("GUEST", "admins");
    Join("guest", "admins");
    Link("t", "GUEST", kChapLinkUser, 0);
    Link("t", "admins", kChapLinkGroup, 0);
    // Two accounts differing from "Guest" only in letter case exist by now, so the check for the
    // guest account must compare names exactly.
    EXPECT_EQ(GuestEnabled(), 0);
    EXPECT_EQ(AccessOf("Guest", "t"), 3u);
    EXPECT_EQ(AccessOf("Guest", "server"), 3u);

    NewUser("Guest");
    EXPECT_EQ(GuestEnabled(), 1);
    // The new account has no link and no group, so the target still refuses it, while server-wide
    // the guest rule gives 1. In the matrix the same account is in gGuest and gets that group's 2
    // instead.
    EXPECT_EQ(AccessOf("Guest", "t"), 3u);
    EXPECT_EQ(AccessOf("Guest", "server"), 1u);
    EXPECT_EQ(AccessOf("GUEST", "t"), 0u);
}

// "Lowers" refers to the number, so rights can only grow. With a preset of 3, gGuest's link to T3
// brings it to 2; with a preset of 1 the same link changes nothing. A group without a link to the
// target, an unknown group and a deleted target all answer 0 and leave the preset as it was.
TEST_F(AccessTest, GroupMaxAccessOnlyLowers)
{
    BuildWorld();
    DWORD gA = 0, gRO = 0, gGuest = 0;
    getgroupid("gA", &gA);
    getgroupid("gRO", &gRO);
    getgroupid("gGuest", &gGuest);
    struct Case {
        DWORD preset, group;
        const char* target;
        DWORD expected;
    } cases[] = {
        {3, gA, "T2", 0}, {1, gRO, "T2", 1}, {1, gGuest, "T3", 1}, {3, gGuest, "T3", 2},
        {3, gA, "X1", 1}, {3, gA, "Tdel", 3}, {3, 9999, "T2", 3},
    };
    for (const Case& c : cases) {
        DWORD access = c.preset;
        EXPECT_EQ(GetGroupMaxAccess(&access, c.group, where[c.target].id, where[c.target].isTargetEx), 0);
        EXPECT_EQ(access, c.expected) << c.group << " on " << c.target;
    }
}

// A failed evaluation leaves the caller's preset, so the login is refused.
TEST_F(AccessTest, StoreFailureLeavesThePreset)
{
    const DWORD t = AddTarget("t");
    NewUser("u");
    // Linked at level 0 so that a lookup which wrote a level before failing would show up as full
    // access.
    ASSERT_EQ(linktargetchap(t, "u", kChapLinkUser, 0), 0);
    Exec("drop table Relations");
    for (DWORD target : {t, kServerWide}) {
        DWORD access = kAccessRefuse;
        EXPECT_NE(getuseraccess(target, "u", &access, 0), 0);
        EXPECT_EQ(access, kAccessRefuse);
    }
}

// No super target has been added, yet the lookup must succeed and refuse, not report a store
// error.
TEST_F(AccessTest, SuperTargetsBeforeAnyIsStored)
{
    NewUser("u");
    DWORD access = kAccessRefuse;
    EXPECT_EQ(getuseraccess(1, "u", &access, 1), 0);
    EXPECT_EQ(access, kAccessRefuse);
}

// The return code tells only whether the account exists. "plain" has a mutual password stored but
// its mutual flag is 0, so checkusermutual answers STORE_CHAP_USER_EXISTS and leaves the buffer
// alone; a caller has to prepare the buffer to notice that.
TEST_F(AccessTest, ChapSecrets)
{
    NewUser("plain", "plain-secret", 0, "not-used");
    NewUser("mutual", "mutual-secret", 1, "target-secret");
    const std::string untouched = "<untouched>";
    struct Case {
        const char* user;
        bool mutual;
        int expected;
        std::string secret;
    } cases[] = {
        {"plain", false, STORE_CHAP_USER_EXISTS, "plain-secret"},
        {"plain", true, STORE_CHAP_USER_EXISTS, untouched},
        {"mutual", false, STORE_CHAP_USER_EXISTS, "mutual-secret"},
        {"mutual", true, STORE_CHAP_USER_EXISTS, "target-secret"},
        {"nobody", false, STORE_NO_SUCH_CHAP_USER, untouched},
        {"nobody", true, STORE_NO_SUCH_CHAP_USER, untouched},
        {"", false, STORE_NO_SUCH_CHAP_USER, untouched},
        {"MUTUAL", true, STORE_NO_SUCH_CHAP_USER, untouched},
    };
    for (const Case& c : cases) {
        char secret[kChapSecretBufferSize] = {};
        std::strcpy(secret, untouched.c_str());
        const int rc = c.mutual ? checkusermutual(c.user, secret) : checkuseraccess(c.user, secret);
        EXPECT_EQ(rc, c.expected) << c.user << (c.mutual ? " mutual" : "");
        EXPECT_EQ(std::string(secret), c.secret) << c.user << (c.mutual ? " mutual" : "");
    }
}

// Secrets of 2000 characters (stored by an older release or by hand) are
// neither copied past the login path's buffer nor handed out cut.
TEST_F(AccessTest, OverlongStoredSecretsAreReportedNotCopied)
{
    const DWORD big = NewUser("big", "short", 1, "short-mutual");
    const std::string huge(2000, 'h');
    EXPECT_EQ(addedituser(big, "", "", -1, huge.c_str()), STORE_SECRET_TOO_LONG);
    EXPECT_EQ(addedituser(big, "", huge.c_str(), -1, ""), STORE_SECRET_TOO_LONG);
    // Written by a plain statement because addedituser refuses secrets of this length, as the two
    // calls above show.
    Exec("update Users set Password = ?, MutualPassword = ? where UserName = 'big'", {huge, huge});

    struct Case {
        const char* what;
        int (*lookup)(const char*, char*);
    } cases[] = {{"secret", checkuseraccess}, {"mutual secret", checkusermutual}};
    for (const Case& c : cases) {
        // Exactly the login path's buffer on the heap, so a write past it shows.
        std::vector<char> buffer(kChapSecretBufferSize, 'c');
        EXPECT_EQ(c.lookup("big", buffer.data()), STORE_SECRET_TOO_LONG) << c.what;
        // Compares the whole buffer, so even a shortened copy or a lone terminator would fail.
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(kChapSecretBufferSize, 'c')) << c.what;
    }
}

// Logins read while management writes; every answer is one of the states
// the writers leave behind.
TEST_F(AccessTest, LookupsAndChangesFromManyThreads)
{
    BuildWorld();
    const DWORD t2 = where["T2"].id;
    std::atomic<bool> stop{false};
    std::atomic<int> wrongAccess{0}, wrongSecret{0};
    std::thread writer([&] {
        // Each round changes the password, removes erin's own link and restores it at 1 or 2. A
        // reader may meet any of these states, but gA's link to T2 stays at 0 throughout, so the
        // expected level never changes.
        for (int i = 0; i < 100; i++) {
            setuserpass("erin", (i % 2) ? "p1" : "p2");
            unlinktargetchap(t2, "erin", kChapLinkUser);
            linktargetchap(t2, "erin", kChapLinkUser, (i % 2) ? 1 : 2);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300 && !stop; i++) {
                DWORD access = kAccessRefuse;
                // Her read-write group decides whatever her own link is.
                if (getuseraccess(t2, "erin", &access, 0) != 0 || access != 0) wrongAccess++;
                // Cleared in each round, so a lookup that wrote nothing leaves an empty text,
                // which matches none of the three valid passwords, and an earlier answer cannot
                // pass for a new one.
                char secret[kChapSecretBufferSize] = {};
                if (checkuseraccess("erin", secret) != STORE_CHAP_USER_EXISTS) wrongSecret++;
                const std::string s = secret;
                if (s != "user-secret" && s != "p1" && s != "p2") wrongSecret++;
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrongAccess.load(), 0);
    EXPECT_EQ(wrongSecret.load(), 0);
}

}  // namespace

// Answers cached by the store's generation (a partner session's rights, a
// user's level on a target) are asked again after every committed change, a
// withdrawal included, and only then: reads leave the number alone.
TEST_F(AccessTest, GenerationMovesOnEveryCommittedChangeOnly)
{
    const DWORD t = AddTarget("t");
    NewUser("partner");
    ASSERT_EQ(linktargetchap(t, "partner", kChapLinkUser, kAccessReadWrite), 0);
    DWORD access = kAccessRefuse;
    // The first lookup may create the super targets' link table.
    ASSERT_EQ(getuseraccess(t, "partner", &access, 0), 0);
    const uint64_t linked = StoreGeneration();
    ASSERT_EQ(getuseraccess(t, "partner", &access, 0), 0);
    EXPECT_EQ(access, kAccessReadWrite);
    char secret[kChapSecretBufferSize] = {};
    checkuseraccess("partner", secret);
    EXPECT_EQ(StoreGeneration(), linked) << "a read moved the generation";

    ASSERT_EQ(unlinktargetchap(t, "partner", kChapLinkUser), 0);
    const uint64_t withdrawn = StoreGeneration();
    EXPECT_NE(withdrawn, linked) << "withdrawing a link left the generation";
    // The variable still holds read-write from the lookup before, so this also shows that
    // getuseraccess overwrites the caller's value on success, where GetGroupMaxAccess would only
    // lower it.
    ASSERT_EQ(getuseraccess(t, "partner", &access, 0), 0);
    EXPECT_EQ(access, kAccessRefuse);
    // A kept answer goes with the next commit, a grant as a withdrawal.
    ASSERT_EQ(linktargetchap(t, "partner", kChapLinkUser, kAccessReadOnly), 0);
    ASSERT_EQ(getuseraccess(t, "partner", &access, 0), 0);
    EXPECT_EQ(access, kAccessReadOnly);

    Exec("update Users set Password = 'other' where UserName = 'partner'");
    EXPECT_NE(StoreGeneration(), withdrawn) << "a statement of its own left the generation";
    // Read again after the update, so that only the close can account for a difference. The number
    // stays readable while the store is closed, and its change makes answers cached before a
    // reopen stale.
    const uint64_t beforeReopen = StoreGeneration();
    StoreClose();
    EXPECT_NE(StoreGeneration(), beforeReopen) << "closing the store left the generation";
}
