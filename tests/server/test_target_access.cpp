// The access a login gives a connection at each of its steps, by the target's
// authorization mode and medium, the user's and the address's access.
#include "common/client_records.h"
#include "common/target_records.h"
#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Short forms for the case tables below. The rows treat them as ordered, NO lowest, then RO, VW
// and RW, so "the lesser" and "the greater" of two accesses have a meaning.
constexpr ULONG RW = ISCSI_ACCESS_READ_WRITE;
constexpr ULONG VW = ISCSI_ACCESS_VIRTUAL_WRITE;
constexpr ULONG RO = ISCSI_ACCESS_READ_ONLY;
constexpr ULONG NO = ISCSI_ACCESS_REFUSE;

// A target whose store answers are scripted; counts the user look-ups.
class ScriptedTarget : public CISCSITarget {
public:
    // The base gets three null pointers, so mode and medium are written straight into the target's
    // configuration record, and the two store answers come from the overrides below.
    ScriptedTarget(ULONG mode, ULONG media, ULONG byUser, ULONG byAddress)
        : CISCSITarget(nullptr, nullptr, nullptr), m_byUser(byUser), m_byAddress(byAddress) {
        GetTargetConfigPtr()->ulAuthMode = mode;
        GetTargetConfigPtr()->iScsiTargetMediaType = media;
    }
    // Gives the scripted answer whatever the name, but notes the call and the name, so a test can
    // tell a look-up from an access obtained some other way. The name must not be null, as it is
    // assigned to a std::string.
    ULONG GetUserAccess(const char* user) override {
        ++userLookups;
        lastUser = user;
        return m_byUser;
    }
    // Ignores the client record, which lets the tests pass a zeroed one.
    ULONG GetClientAccess(const _CLIENTCONFIG*) override { return m_byAddress; }
    int userLookups = 0;
    std::string lastUser;

private:
    ULONG m_byUser;
    ULONG m_byAddress;
};

// A login's connection: how it authenticated, and the access it holds.
struct LoginState {
    // The case tables fill these fields by position: kind, CHAP done, discovery, access.
    // Reordering them would change the meaning of the rows.
    int32_t authKind = ISCSI_AUTH_KIND_NONE;
    bool chapDone = false;
    bool discovery = false;
    ULONG access = NO;
};

// Turns a LoginState into a session holding one connection. Both structures are initialised before
// they are joined, and the case's values are written last so that initialisation can't overwrite
// them.
struct Session {
    explicit Session(const LoginState& state) {
        iscsi_session_init(&session, "iqn.2024-01.test:initiator");
        iscsi_conn_init(&conn);
        iscsi_session_add_conn(&session, &conn);
        conn.auth_kind = state.authKind;
        // An unfinished login stands at CHALLENGED, an exchange begun but not completed.
        conn.chap_state = state.chapDone ? CHAP_STATE_DONE : CHAP_STATE_CHALLENGED;
        conn.access = static_cast<int32_t>(state.access);
        // The name is set even when the login is not authenticated, so a row expecting "N/A" shows
        // that a name on the connection is not enough to be reported.
        snprintf(conn.user_name, sizeof conn.user_name, "%s", "alice");
        session.discovery = state.discovery ? 1 : 0;
    }
    iscsi_session session;
    iscsi_conn conn;
};

// Both start from NO, so any access a row expects has to come from the decision and not from the
// connection.
const LoginState kChapDone{ISCSI_AUTH_KIND_CHAP, true, false, NO};
const LoginState kNotAuthenticated{ISCSI_AUTH_KIND_NONE, false, false, NO};

}  // namespace

// Both store answers are RW and the login is not authenticated, so a NO shows that this step does
// not grant from the store. The CDP link medium outranks the mode here: by user on a link gives
// VW, while by user on memory gives NO.
TEST(TargetAccess, BindingATargetGivesOpenAndLinkTargetsTheirAccessAndRefusesTheRest) {
    const struct {
        const char* what;
        ULONG mode;
        ULONG media;
        ULONG expected;
    } cases[] = {
        {"open", ISCSI_AUTH_MODE_NONE, ISCSI_TARGET_MEDIA_TYPE_MEMORY, RW},
        {"open CDP link", ISCSI_AUTH_MODE_NONE, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, VW},
        {"by user, CDP link", ISCSI_AUTH_MODE_USER, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, VW},
        {"by user", ISCSI_AUTH_MODE_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY, NO},
        {"by address", ISCSI_AUTH_MODE_ADDRESS, ISCSI_TARGET_MEDIA_TYPE_MEMORY, NO},
        {"both", ISCSI_AUTH_MODE_USER_AND_ADDRESS, ISCSI_TARGET_MEDIA_TYPE_MEMORY, NO},
        {"NTAUTH", ISCSI_AUTH_MODE_NTAUTH, ISCSI_TARGET_MEDIA_TYPE_MEMORY, NO},
        {"NTAUTH with user", ISCSI_AUTH_MODE_NTAUTH_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY, NO},
    };
    for (const auto& c : cases) {
        ScriptedTarget target(c.mode, c.media, RW, RW);
        Session s(kNotAuthenticated);
        // Starts null, so the "N/A" checked below must have been written by the call.
        const char* chapName = nullptr;
        EXPECT_EQ(DecideTargetAccess(&target, &s.session, nullptr, &chapName, AccessStep::TargetBound), c.expected)
            << c.what;
        EXPECT_STREQ(chapName, "N/A") << c.what;
        EXPECT_TRUE(AccessStepSetsConnection(AccessStep::TargetBound, c.mode)) << c.what;
    }
}

// The target's mode stays at by user for all rows, so the CHAP and NTAUTH results differ through
// the connection's own kind. With VW held and RO from the store, CHAP gives RO but NTAUTH keeps
// VW; if the store says RW, NTAUTH rises to RW.
TEST(TargetAccess, ASucceededChapExchangeGivesTheUsersAccessAndNtauthKeepsMoreOfItsOwn) {
    const ULONG known = RW;
    const struct {
        const char* what;
        LoginState state;
        bool hasTarget;
        ULONG byUser;
        // When not null, this replaces the look-up: in "read beforehand" the store would answer
        // NO, yet the result is RW with no look-ups.
        const ULONG* userAccess;  // read before the lock
        ULONG expected;
        int lookups;
    } cases[] = {
        {"discovery lists only", {ISCSI_AUTH_KIND_CHAP, true, true, NO}, true, RW, nullptr, RO, 0},
        {"user reads", kChapDone, true, RO, nullptr, RO, 1},
        {"user refused", kChapDone, true, NO, nullptr, NO, 1},
        {"read beforehand", kChapDone, true, NO, &known, RW, 0},
        {"no target", kChapDone, false, RW, nullptr, NO, 0},
        {"CHAP never keeps the link's", {ISCSI_AUTH_KIND_CHAP, true, false, VW}, true, RO, nullptr, RO, 1},
        {"NTAUTH, user writes", {ISCSI_AUTH_KIND_NTAUTH, true, false, NO}, true, RW, nullptr, RW, 1},
        {"NTAUTH keeps the link's", {ISCSI_AUTH_KIND_NTAUTH, true, false, VW}, true, RO, nullptr, VW, 1},
        {"NTAUTH, user writes on a link", {ISCSI_AUTH_KIND_NTAUTH, true, false, VW}, true, RW, nullptr, RW, 1},
    };
    for (const auto& c : cases) {
        ScriptedTarget target(ISCSI_AUTH_MODE_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY, c.byUser, RW);
        Session s(c.state);
        const char* chapName = nullptr;
        // For "no target" the scripted target still exists but isn't passed, so its counter can be
        // checked to have stayed at 0.
        const ULONG access = DecideTargetAccess(c.hasTarget ? &target : nullptr, &s.session, nullptr, &chapName,
                                                AccessStep::Authenticated, c.userAccess);
        EXPECT_EQ(access, c.expected) << c.what;
        EXPECT_EQ(target.userLookups, c.lookups) << c.what;
        // Without a look-up lastUser was never assigned, so there is no name to compare.
        if (c.lookups != 0) {
            EXPECT_EQ(target.lastUser, "alice") << c.what;
        }
        EXPECT_TRUE(AccessStepSetsConnection(AccessStep::Authenticated, ISCSI_AUTH_MODE_USER)) << c.what;
    }
}

// With both checks in force the lesser access wins: user RO and address RW give RO, user RW and
// address NO give NO. Open and NTAUTH modes return what the connection already holds and don't set
// it again, except that an unauthenticated NTAUTH login is answered NO even while holding RW.
TEST(TargetAccess, ACompletingLoginIsDecidedByTheAuthorizationMode) {
    const struct {
        const char* what;
        ULONG mode;
        LoginState state;
        ULONG byUser;
        ULONG byAddress;
        ULONG expected;
        // Expected name: "alice" only where the mode involves the user and the login is
        // authenticated. By address reports "N/A" even after a finished CHAP exchange.
        const char* chapName;
        bool setsConnection;
    } cases[] = {
        {"open keeps the login's", ISCSI_AUTH_MODE_NONE, {ISCSI_AUTH_KIND_NONE, false, false, RW}, NO, NO, RW, "N/A",
         false},
        {"by address", ISCSI_AUTH_MODE_ADDRESS, kChapDone, RW, RO, RO, "N/A", true},
        {"by user", ISCSI_AUTH_MODE_USER, kChapDone, RO, RW, RO, "alice", true},
        {"by user, not authenticated", ISCSI_AUTH_MODE_USER, kNotAuthenticated, RW, RW, NO, "N/A", true},
        {"both: the user's is less", ISCSI_AUTH_MODE_USER_AND_ADDRESS, kChapDone, RO, RW, RO, "alice", true},
        {"both: the address's is less", ISCSI_AUTH_MODE_USER_AND_ADDRESS, kChapDone, RW, NO, NO, "alice", true},
        {"NTAUTH keeps the login's", ISCSI_AUTH_MODE_NTAUTH, {ISCSI_AUTH_KIND_NTAUTH, true, false, VW}, NO, NO, VW,
         "alice", false},
        {"NTAUTH, not authenticated", ISCSI_AUTH_MODE_NTAUTH_USER, {ISCSI_AUTH_KIND_NTAUTH, false, false, RW}, RW, RW,
         NO, "N/A", false},
    };
    for (const auto& c : cases) {
        ScriptedTarget target(c.mode, ISCSI_TARGET_MEDIA_TYPE_MEMORY, c.byUser, c.byAddress);
        Session s(c.state);
        _CLIENTCONFIG client{};
        const char* chapName = nullptr;
        // The step is left out, so this call depends on the default argument in the function's
        // declaration; the check of AccessStepSetsConnection below names Complete itself.
        EXPECT_EQ(DecideTargetAccess(&target, &s.session, &client, &chapName), c.expected) << c.what;
        EXPECT_STREQ(chapName, c.chapName) << c.what;
        EXPECT_EQ(AccessStepSetsConnection(AccessStep::Complete, c.mode), c.setsConnection) << c.what;
    }
}

// Unlike a completing login, a copy ignores the access the connection holds: an open target gives
// RW although the connection has NO, and NTAUTH gives the store's RO although the connection has
// RW. The by address and by user rows expect the same results as at completion.
TEST(TargetAccess, ACopyReachesOpenAndNtauthTargetsByTheirOwnRulesAndTheRestAsALoginCompletes) {
    const struct {
        const char* what;
        ULONG mode;
        ULONG media;
        LoginState state;
        ULONG byUser;
        ULONG byAddress;
        ULONG expected;
        const char* chapName;
    } cases[] = {
        {"open", ISCSI_AUTH_MODE_NONE, ISCSI_TARGET_MEDIA_TYPE_MEMORY, kNotAuthenticated, NO, NO, RW, "N/A"},
        {"open CDP link", ISCSI_AUTH_MODE_NONE, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, kNotAuthenticated, NO, NO, VW,
         "N/A"},
        {"NTAUTH: the user's, not the session's", ISCSI_AUTH_MODE_NTAUTH, ISCSI_TARGET_MEDIA_TYPE_MEMORY,
         {ISCSI_AUTH_KIND_NTAUTH, true, false, RW}, RO, NO, RO, "alice"},
        {"NTAUTH with user, not authenticated", ISCSI_AUTH_MODE_NTAUTH_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY,
         {ISCSI_AUTH_KIND_NTAUTH, false, false, RW}, RW, RW, NO, "N/A"},
        {"by address", ISCSI_AUTH_MODE_ADDRESS, ISCSI_TARGET_MEDIA_TYPE_MEMORY, kChapDone, RW, RO, RO, "N/A"},
        {"by user", ISCSI_AUTH_MODE_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY, kChapDone, RO, RW, RO, "alice"},
        {"by user, not authenticated", ISCSI_AUTH_MODE_USER, ISCSI_TARGET_MEDIA_TYPE_MEMORY, kNotAuthenticated, RW,
         RW, NO, "N/A"},
    };
    for (const auto& c : cases) {
        ScriptedTarget target(c.mode, c.media, c.byUser, c.byAddress);
        Session s(c.state);
        _CLIENTCONFIG client{};
        const char* chapName = nullptr;
        EXPECT_EQ(DecideTargetAccess(&target, &s.session, &client, &chapName, AccessStep::Copy), c.expected)
            << c.what;
        EXPECT_STREQ(chapName, c.chapName) << c.what;
        // In each mode tried, a copy's answer leaves the connection's access alone, even where
        // completing a login would set it, as with by user.
        EXPECT_FALSE(AccessStepSetsConnection(AccessStep::Copy, c.mode)) << c.what;
    }
}
