// The console's client against a management server started on loopback
// with a private store: connecting and the handshake outcomes, the account
// operations end to end, the two-call list rule, CHAP links through a
// handle resolver, lost connections and reconnecting.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "configdb/access.h"
#include "configdb/chaplinks.h"
#include "configdb/targets_table.h"
#include "configdb/users.h"
#include "rpc_test_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using rpc_test::PrivateStore;
using rpc_test::TestServer;

int I(DWORD code)
{
    return static_cast<int>(code);
}

class RemoteCallClientTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    // The last argument, 0, asks for the outcome of the login itself; with 1 the call answers
    // RC_CLIENT_CONNECTING and leaves the work to the background.
    DWORD Connect(CRemoteCallClient& client, const std::string& password)
    {
        return client.ConnectTo("127.0.0.1", server.port, server.User().c_str(), password.c_str(), 0);
    }
    // For tests that need a working session. A failed assertion ends this helper only, not the
    // test that called it.
    void ConnectGood()
    {
        ASSERT_EQ(I(Connect(client, server.Password())), 0);
        ASSERT_TRUE(client.GetConnected());
    }

    // The IDs of a list after the two calls callers make.
    template <class List>
    std::vector<DWORD> TwoCalls(List list)
    {
        // Asks for the size with no buffer, then fetches into one of exactly that size. With three
        // IDs the first call gives 12 bytes, the vector gets three entries, and the second call
        // must report 12 again.
        DWORD size = 0;
        int first = I(list(nullptr, &size));
        if (size == 0) {
            EXPECT_EQ(first, 0);
            return {};
        }
        // Only checks for a failure, since user lists and group lists answer a short buffer with
        // different codes.
        EXPECT_NE(first, 0);
        std::vector<DWORD> ids(size / 4);
        DWORD capacity = size;
        EXPECT_EQ(I(list(ids.data(), &capacity)), 0);
        EXPECT_EQ(capacity, size);
        // Sorting makes the result independent of the server's order, so an expected list of
        // several IDs has to be sorted too.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The order of these members matters: they are destroyed in reverse, so the client goes first,
    // then the server, and the store outlives both.
    PrivateStore store;
    TestServer server;
    CRemoteCallClient client;
};

// ---- connecting ----

TEST_F(RemoteCallClientTest, ConnectsWithTheConfiguredLogin)
{
    ConnectGood();
    EXPECT_TRUE(client.StateChanged());
    DWORD family = 0;
    in_addr address{};
    // The return value is a yes or no, not a result code: 1 means connected and the outputs were
    // filled.
    EXPECT_EQ(client.GetIP(&family, &address), 1u);
    EXPECT_EQ(family, 2u);
    // The address is in network byte order, hence the conversion of the constant.
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(I(client.CheckValid()), 0);
    char version[12] = {};
    EXPECT_EQ(I(client.RemoteCallGetVersion(version, sizeof version)), 0);
    EXPECT_STREQ(version, "8.0");
    EXPECT_EQ(client.RemoteCallCheckPassword(), 1u);
}

TEST_F(RemoteCallClientTest, WrongPasswordIsRefused)
{
    EXPECT_EQ(I(Connect(client, server.Password() + "-wrong")), RC_CLIENT_LOGIN_REFUSED);
    EXPECT_FALSE(client.GetConnected());
    // An arbitrary value, to show that GetIP leaves its output alone when there is no connection.
    // The address pointer may be null.
    DWORD family = 77;
    EXPECT_EQ(client.GetIP(&family, nullptr), 0u);
    EXPECT_EQ(family, 77u);  // untouched
    // Without a connection every operation answers -4.
    EXPECT_EQ(I(client.DeleteUser(1)), RC_CLIENT_NOT_CONNECTED);
}

TEST_F(RemoteCallClientTest, HandshakeOutcomes)
{
    // The first two rows fail while connecting. The third shows that connecting accepts the
    // service name in other capitals, while the later CheckValid does not.
    struct Case {
        const char* what;
        const char* version;
        const char* service;
        int connect;
        // Looked at only when connect is 0, since the other rows leave no connection to check.
        int checkValid;
    } cases[] = {
        {"another version", "8.1", kRpcServiceName, RC_CLIENT_BAD_VERSION, 0},
        {"another service", "8.0", "Some Other Service", RC_CLIENT_NOT_OUR_SERVICE, 0},
        {"our service in capitals", "8.0", "MORVANTO ISCSI TARGET SERVICE", 0, RC_CLIENT_NOT_OUR_SERVICE},
    };
    for (const auto& c : cases) {
        std::string version = c.version, service = c.service;
        // Takes the place of the handler used so far, including the one from the previous case. It
        // holds its own copy of the text, as it stays in the table after this round's variables
        // are gone.
        server.table.Register(RPC_GET_VERSION, RpcAccess::Handshake, [version](RpcCall& call) {
            call.reply.I32(0);
            call.reply.String(version.c_str());
            return RpcVerdict::Reply;
        });
        server.table.Register(RPC_GET_SERVICE_NAME, RpcAccess::Handshake, [service](RpcCall& call) {
            call.reply.I32(0);
            call.reply.String(service.c_str());
            return RpcVerdict::Reply;
        });
        // A new client for each case, so that no state from the previous outcome carries over.
        CRemoteCallClient fresh;
        EXPECT_EQ(I(Connect(fresh, server.Password())), c.connect) << c.what;
        EXPECT_EQ(fresh.GetConnected() != 0, c.connect == 0) << c.what;
        if (c.connect == 0) {
            EXPECT_EQ(I(fresh.CheckValid()), c.checkValid) << c.what;
        }
    }
}

TEST_F(RemoteCallClientTest, NothingListensThere)
{
    // A port on which no server was started, so the system refuses the connection. The client
    // passes that on as the negated errno value.
    uint16_t closed = rpc_test::FreeLoopbackPort();
    CRemoteCallClient fresh;
    EXPECT_EQ(I(fresh.ConnectTo("127.0.0.1", closed, "root", "x", 0)), -ECONNREFUSED);
    EXPECT_FALSE(fresh.GetConnected());
}

TEST_F(RemoteCallClientTest, BackgroundConnectionByTheReconnectThread)
{
    EXPECT_EQ(I(client.ConnectTo("127.0.0.1", server.port, server.User().c_str(), server.Password().c_str(), 1)),
        RC_CLIENT_CONNECTING);
    // Waits at most 400 × 25 ms = 10 s and stops as soon as the connection is up, which leaves
    // room for the reconnect thread's 5 s round.
    for (int i = 0; i < 400 && !client.GetConnected(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(RemoteCallClientTest, LostConnectionIsMarkedAndComesBack)
{
    ConnectGood();
    // Connecting has set the flag; clearing it makes the later check see only the change caused by
    // the loss.
    client.SetStateChanged(0);
    // The client keeps trying the address it was given, so the new server has to listen on this
    // same port.
    uint16_t port = server.port;
    server.Stop();
    // The server closed the connection: the next request fails on the wire.
    int failed = I(client.DeleteUser(1));
    // Which code appears depends on where the closed socket is noticed: when sending, when
    // reading, or before either.
    EXPECT_TRUE(failed == RC_CLIENT_NOT_CONNECTED || failed == -ECONNRESET || failed == -EPIPE) << failed;
    EXPECT_FALSE(client.GetConnected());
    EXPECT_TRUE(client.StateChanged());
    // Set by the loss; the end of the test finds it cleared after a new login and an answered
    // request.
    EXPECT_TRUE(client.GetWaitState());
    // The loss is already known here, so only one code is possible.
    EXPECT_EQ(I(client.DeleteUser(1)), RC_CLIENT_NOT_CONNECTED);

    // A server on the same port again: the reconnect thread logs in anew.
    client.SetStateChanged(0);
    ASSERT_TRUE(server.Start(port));
    for (int i = 0; i < 400 && !client.GetConnected(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(client.GetConnected());
    EXPECT_TRUE(client.StateChanged());
    DWORD size = 0;
    // The store has no users, so the size query succeeds with 0 and not with a short-buffer code.
    EXPECT_EQ(I(client.GetUsers(nullptr, nullptr, &size)), 0);
    EXPECT_FALSE(client.GetWaitState());
}

// The server closes a connection that sat idle, or goes away and comes
// back: the next request is made on a new connection, and answers.
TEST(RemoteCallClientReopen, ConnectionClosedWhileIdleIsMadeAgainForTheNextRequest)
{
    // Builds its own server because the fixture's has no special limits. The store is declared
    // first so that it outlives the server.
    PrivateStore store;
    RpcServerLimits limits;
    // The pauses below last 700 ms, well past this limit, so each request finds its connection
    // closed by the server.
    limits.idleTimeoutMs = 200;
    TestServer server(limits);
    ASSERT_TRUE(server.Start());
    CRemoteCallClient client;
    ASSERT_EQ(I(client.ConnectTo("127.0.0.1", server.port, server.User().c_str(), server.Password().c_str(), 0)), 0);
    for (int round = 0; round < 2; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // A read, then a change, each on a connection the server closed.
        DWORD size = 0;
        // The result is not checked: with a user present, a call without a buffer answers a
        // short-buffer code. The size tells enough, 0 bytes in round 0 and 4 in round 1.
        client.GetUsers(nullptr, nullptr, &size);
        EXPECT_EQ(size, 4u * round) << "round " << round;
        EXPECT_TRUE(client.GetConnected()) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(I(client.AddEditUser(kRpcNoId, ("idle" + std::to_string(round)).c_str(), "secret12345", 0, "", 0,
                                         nullptr)),
                  0)
            << "round " << round;
    }
    DWORD size = 0;
    client.GetUsers(nullptr, nullptr, &size);
    // Two rounds with one user each make 2 × 4 = 8 bytes.
    EXPECT_EQ(size, 8u) << "each change ran once";
}

TEST_F(RemoteCallClientTest, ServerRestartedBetweenRequestsIsReachedAtOnce)
{
    ConnectGood();
    const uint16_t port = server.port;
    // No request is made between stopping and starting, so the client still holds the old
    // connection and must notice and replace it within the next call.
    server.Stop();
    ASSERT_TRUE(server.Start(port));
    // Well before the reconnect thread's next round (5 s).
    DWORD size = 0;
    EXPECT_EQ(I(client.GetUsers(nullptr, nullptr, &size)), 0);
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(RemoteCallClientTest, RequestsFromManyThreadsAreServedOneAtATime)
{
    ConnectGood();
    DWORD id = 0;
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "shared", "secret", 0, "", 0, &id)), 0);
    // The threads only count mismatches, and the test judges the total once they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The four threads share one client and its one connection, with 4 × 50 × 2 = 400 requests
        // in total.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                DWORD ids[4] = {};
                DWORD size = sizeof ids;
                char name[32] = {};
                // The two kinds of request alternate, so a reply handed to the wrong thread would
                // show up as a wrong size, ID or name. One user makes a list of 4 bytes.
                if (client.GetUsers(nullptr, ids, &size) != 0 || size != 4 || ids[0] != id) wrong++;
                if (client.GetUserNameFromID(id, name, sizeof name, nullptr) != 0 || std::strcmp(name, "shared"))
                    wrong++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(client.GetConnected());
}

TEST_F(RemoteCallClientTest, RequestsThatCannotBeEncodedAreNotSent)
{
    ConnectGood();
    // Far longer than a request can carry, so the call fails on the client's side before anything
    // is sent.
    std::string huge(70000, 'u');
    DWORD id = 5;
    EXPECT_EQ(I(client.AddEditUser(kRpcNoId, huge.c_str(), "pw", 0, "", 0, &id)), RC_CLIENT_NO_MEMORY);
    // Still 5, because no reply came in. A refusal by the server would have put kRpcNoId here.
    EXPECT_EQ(id, 5u);
    // The connection is untouched and serves the next request.
    EXPECT_TRUE(client.GetConnected());
    DWORD size = 0;
    EXPECT_EQ(I(client.GetUsers(nullptr, nullptr, &size)), 0);
}

// ---- accounts ----

TEST_F(RemoteCallClientTest, UsersGroupsAndMemberships)
{
    ConnectGood();
    DWORD admins = 0, staff = 0, alice = 0, bob = 0;
    ASSERT_EQ(I(client.AddEditGroup(kRpcNoId, "admins", kAccessReadWrite, &admins)), 0);
    ASSERT_EQ(I(client.AddEditGroup(kRpcNoId, "staff", kAccessReadOnly, &staff)), 0);
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "alice", "alice-secret", 1, "alice-mutual", 0, &alice)), 0);
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "bob", "bob-secret", 0, "", 0, &bob)), 0);
    EXPECT_NE(admins, staff);
    EXPECT_NE(alice, bob);

    // Memberships can be made by name or by ID; the lists below must show both kinds alike.
    EXPECT_EQ(I(client.LinkUserGroup("alice", "admins")), 0);
    EXPECT_EQ(I(client.LinkUserGroupByID(bob, admins)), 0);
    EXPECT_EQ(I(client.LinkUserGroupByID(bob, staff)), 0);

    std::vector<DWORD> everybody = {alice, bob};
    std::sort(everybody.begin(), everybody.end());
    // A null group name lists every user, and a group's name only its members. GetGroups works the
    // same way with a user's name.
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetUsers(nullptr, b, s); }), everybody);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetUsers("admins", b, s); }), everybody);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetUsers("staff", b, s); }),
        std::vector<DWORD>{bob});
    std::vector<DWORD> bothGroups = {admins, staff};
    std::sort(bothGroups.begin(), bothGroups.end());
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetGroups(nullptr, b, s); }), bothGroups);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetGroups("bob", b, s); }), bothGroups);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetGroups("alice", b, s); }),
        std::vector<DWORD>{admins});

    char name[128];
    // Filled with a visible mark, so that bytes the call did not write can be recognised. "alice"
    // and its terminator take positions 0 to 5, and position 6 is the first that must keep the
    // mark.
    std::memset(name, '#', sizeof name);
    unsigned mutual = 9;
    EXPECT_EQ(I(client.GetUserNameFromID(alice, name, sizeof name, &mutual)), 0);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(name[6], '#');  // the rest of the buffer is untouched
    EXPECT_EQ(mutual, 1u);
    EXPECT_EQ(I(client.GetUserNameFromID(bob, name, sizeof name, nullptr)), 0);
    EXPECT_STREQ(name, "bob");
    EXPECT_EQ(I(client.GetGroupName(staff, name, sizeof name)), 0);
    EXPECT_STREQ(name, "staff");
    unsigned access = 99;
    EXPECT_EQ(I(client.GetGroupAccess(staff, &access)), 0);
    EXPECT_EQ(access, kAccessReadOnly);

    EXPECT_EQ(I(client.UnLinkUserGroupByID(bob, staff)), 0);
    EXPECT_EQ(I(client.UnlinkUserGroup("alice", "admins")), 0);
    // Alice has left the group and Bob has only left "staff", so he alone remains in "admins".
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetUsers("admins", b, s); }),
        std::vector<DWORD>{bob});

    // Renaming keeps the ID, which is why the old IDs still find the new names below.
    EXPECT_EQ(I(client.SetUserName(bob, "robert")), 0);
    EXPECT_EQ(I(client.SetGroupName(staff, "crew")), 0);
    EXPECT_EQ(I(client.GetUserNameFromID(bob, name, sizeof name, nullptr)), 0);
    EXPECT_STREQ(name, "robert");
    EXPECT_EQ(I(client.GetGroupName(staff, name, sizeof name)), 0);
    EXPECT_STREQ(name, "crew");

    EXPECT_EQ(I(client.DeleteUser(bob)), 0);
    EXPECT_EQ(I(client.DeleteGroup(staff)), 0);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetUsers(nullptr, b, s); }),
        std::vector<DWORD>{alice});
}

TEST_F(RemoteCallClientTest, ListTwoCallRuleOnTheWire)
{
    ConnectGood();
    std::vector<DWORD> ids;
    for (const char* user : {"u1", "u2", "u3"}) {
        DWORD id = 0;
        ASSERT_EQ(I(client.AddEditUser(kRpcNoId, user, "secret", 0, "", 0, &id)), 0);
        ids.push_back(id);
    }
    // Three users need 3 × 4 = 12 bytes. With 8 bytes two IDs would fit, yet none is copied; with
    // 4096 the size comes back as the 12 bytes used, not the capacity.
    struct Case {
        DWORD capacity;
        int result;
        DWORD size;
    } cases[] = {
        {0, STORE_USER_LIST_TOO_SMALL, 12},
        {8, STORE_USER_LIST_TOO_SMALL, 12},
        {12, 0, 12},
        {4096, 0, 12},
    };
    for (const auto& c : cases) {
        // One entry more than the capacity, so that even a capacity of 0 leaves an entry to
        // inspect.
        std::vector<DWORD> buffer(c.capacity / 4 + 1, 0xABABABAB);
        DWORD size = c.capacity;
        EXPECT_EQ(I(client.GetUsers(nullptr, buffer.data(), &size)), c.result) << c.capacity;
        EXPECT_EQ(size, c.size) << c.capacity;
        if (c.result == 0) {
            std::vector<DWORD> got(buffer.begin(), buffer.begin() + 3);
            // Compared unsorted, so the IDs must arrive in the order the users were added.
            EXPECT_EQ(got, ids);
        } else {
            EXPECT_EQ(buffer[0], 0xABABABABu) << "no IDs after a failure";
        }
    }
    // Groups answer -112 for a short buffer.
    DWORD group = 0;
    ASSERT_EQ(I(client.AddEditGroup(kRpcNoId, "g", 0, &group)), 0);
    DWORD size = 0;
    EXPECT_EQ(I(client.GetGroups(nullptr, nullptr, &size)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
}

TEST_F(RemoteCallClientTest, StoreFailuresAreReported)
{
    ConnectGood();
    DWORD first = 0, again = 0;
    ASSERT_EQ(I(client.AddEditGroup(kRpcNoId, "ops", 1, &first)), 0);
    // A second group of that name fails, and reports the existing one's ID.
    EXPECT_NE(I(client.AddEditGroup(kRpcNoId, "ops", 1, &again)), 0);
    EXPECT_EQ(again, first);

    DWORD none = 0;
    EXPECT_NE(I(client.AddEditUser(kRpcNoId, "", "pw", 0, "", 0, &none)), 0);
    // A refused add replaces the caller's value with the marker for no ID, so it cannot pass for a
    // real one.
    EXPECT_EQ(none, kRpcNoId);

    char name[64] = "unchanged";
    EXPECT_EQ(I(client.GetUserNameFromID(4242, name, sizeof name, nullptr)), RC_NOT_FOUND);
    // A failed lookup still writes to the buffer: the old text gives way to an empty one.
    EXPECT_STREQ(name, "");
    unsigned access = 7;
    EXPECT_EQ(I(client.GetGroupAccess(4242, &access)), RC_NOT_FOUND);
    EXPECT_EQ(access, 0u);  // the zero the server sent
    EXPECT_NE(I(client.LinkUserGroup("nobody", "ops")), 0);
    EXPECT_NE(I(client.DeleteUser(4242)), 0);
}

// A CHAP user name an initiator cannot type is refused by the service,
// whoever sends it; a name stored before is kept on an edit.
TEST_F(RemoteCallClientTest, UserNamesInitiatorsCannotTypeAreRefused)
{
    ConnectGood();
    DWORD id = 0;
    // Each name breaks the rule with a different character: a space, a tab, a semicolon and a
    // quote.
    for (const char* name : {"john smith", "tab\there", "semi;colon", "quote'd"}) {
        EXPECT_EQ(I(client.AddEditUser(kRpcNoId, name, "secret-123456", 0, "", 0, &id)), RC_WIN32_INVALID_PARAMETER)
            << name;
        EXPECT_EQ(id, kRpcNoId) << name;
    }
    // Shows what is allowed: letters and digits with a dot, an underscore, a colon and a hyphen.
    // Its ID is used for the edits below.
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "Jo.Smith_2:a-b", "secret-123456", 0, "", 0, &id)), 0);
    // Renaming and editing are separate ways to change a name, and both have to apply the check.
    EXPECT_EQ(I(client.SetUserName(id, "jo smith")), RC_WIN32_INVALID_PARAMETER);
    EXPECT_EQ(I(client.AddEditUser(id, "jo smith", "", -1, "", 0, nullptr)), RC_WIN32_INVALID_PARAMETER);
    char name[64] = {};
    EXPECT_EQ(I(client.GetUserNameFromID(id, name, sizeof name, nullptr)), 0);
    EXPECT_STREQ(name, "Jo.Smith_2:a-b");

    // One stored with a space before the service checked names keeps it.
    DWORD old = 0;
    // Goes straight to the store and so past the service's check, the only way here to plant such
    // a name.
    ASSERT_EQ(addedituser(kStoreNewRowId, "old name", "secret-123456", 0, ""), 0);
    ASSERT_EQ(getuserid("old name", &old), 0);
    // Accepted in spite of the space, because the name equals the stored one; only the password
    // changes.
    EXPECT_EQ(I(client.AddEditUser(old, "old name", "new-secret-1234", 0, "", 0, nullptr)), 0);
}

TEST_F(RemoteCallClientTest, EmptyPasswordOnAnEditKeepsTheStoredOne)
{
    ConnectGood();
    DWORD id = 0;
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "carol", "first-secret", 1, "mutual-secret", 0, &id)), 0);
    // Both secrets are empty on this edit, and both must survive it.
    ASSERT_EQ(I(client.AddEditUser(id, "carol", "", 1, "", 0, nullptr)), 0);
    char secret[kChapSecretBufferSize] = {};
    // Read from the store directly, to see the secret itself. Success is STORE_CHAP_USER_EXISTS
    // here, not 0.
    EXPECT_EQ(checkuseraccess("carol", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "first-secret");
    EXPECT_EQ(checkusermutual("carol", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "mutual-secret");

    ASSERT_EQ(I(client.AddEditUser(id, "carol", "second-secret", 1, "", 0, nullptr)), 0);
    EXPECT_EQ(checkuseraccess("carol", secret), STORE_CHAP_USER_EXISTS);
    EXPECT_STREQ(secret, "second-secret");
}

// ---- CHAP links through a handle resolver ----

class ChapLinkTest : public RemoteCallClientTest {
protected:
    // Arbitrary numbers that the resolver only compares; nothing is ever read at these addresses.
    static constexpr MHANDLE kTargetHandle = 0x7f0000001000ull;
    static constexpr MHANDLE kTargetExHandle = 0x7f0000002000ull;

    void SetUp() override
    {
        _ISCSI_TARGET target{};
        // Asks for a new row; the ID it was given is read back from the same struct.
        target.ID = kStoreNewRowId;
        std::snprintf(target.TargetName, sizeof target.TargetName, "%s", "iqn.2006-03.test:disk");
        ASSERT_EQ(addedittarget(&target), 0);
        targetId = target.ID;
        // Handles of the live objects are checked identities, never pointers.
        RegisterChapLinkCommands(server.table, [this](uint64_t handle, RpcTargetKind kind, DWORD* id) {
            // The kind must match as well as the handle, so a target's handle given to a
            // super-target command falls through to RC_UNKNOWN_HANDLE.
            if (handle == kTargetHandle && kind == RpcTargetKind::Target) {
                *id = targetId;
                return 0;
            }
            if (handle == kTargetExHandle && kind == RpcTargetKind::SuperTarget) {
                *id = 1;
                return 0;
            }
            return RC_UNKNOWN_HANDLE;
        });
        // The target and the commands are in place before the server starts, so the first request
        // already finds them.
        RemoteCallClientTest::SetUp();
        ConnectGood();
    }

    // The resolver reads this through the fixture at each call, so it has to be set before a
    // request arrives.
    DWORD targetId = 0;
};

TEST_F(ChapLinkTest, LinkListAndUnlink)
{
    DWORD user = 0, group = 0;
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "dave", "dave-secret", 0, "", 0, &user)), 0);
    ASSERT_EQ(I(client.AddEditGroup(kRpcNoId, "readers", kAccessReadOnly, &group)), 0);

    // One link is made by ID to a user and the other by name to a group. The kind argument decides
    // which of the two the ID or name refers to.
    EXPECT_EQ(I(client.LinkTargetChapByID(kTargetHandle, user, kChapLinkUser, kAccessReadWrite)), 0);
    EXPECT_EQ(I(client.LinkTargetChap(kTargetHandle, "readers", kChapLinkGroup, kAccessReadOnly)), 0);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetTargetUsers(kTargetHandle, b, s); }),
        std::vector<DWORD>{user});
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetTargetGroups(kTargetHandle, b, s); }),
        std::vector<DWORD>{group});
    // A value no access right uses here, so the check shows that the call wrote the answer.
    int access = -5;
    EXPECT_EQ(I(client.GetTargetChapAccess(kTargetHandle, group, kChapLinkGroup, &access)), 0);
    EXPECT_EQ(access, static_cast<int>(kAccessReadOnly));

    // Removes a link by name; a group link made by name is gone from the list that is read by
    // handle.
    EXPECT_EQ(I(client.UnlinkTargetChap(kTargetHandle, "readers", kChapLinkGroup)), 0);
    EXPECT_EQ(TwoCalls([&](DWORD* b, DWORD* s) { return client.GetTargetGroups(kTargetHandle, b, s); }),
        std::vector<DWORD>{});
}

TEST_F(ChapLinkTest, HandlesThatNameNoTargetOfThatKindAnswerUnknownHandle)
{
    DWORD user = 0;
    ASSERT_EQ(I(client.AddEditUser(kRpcNoId, "erin", "erin-secret", 0, "", 0, &user)), 0);
    struct Case {
        const char* what;
        // Holds the call itself, so the requests run one by one in the loop and not while the
        // table is built.
        std::function<DWORD()> call;
    } cases[] = {
        {"unknown handle", [&] { return client.LinkTargetChapByID(0x1234, user, kChapLinkUser, 0); }},
        {"super target to a target command",
            [&] { return client.LinkTargetChapByID(kTargetExHandle, user, kChapLinkUser, 0); }},
        {"target to a super-target command",
            [&] { return client.LinkTargetExChapByID(kTargetHandle, user, kChapLinkUser, 0); }},
        {"by name", [&] { return client.LinkTargetChap(0, "erin", kChapLinkUser, 0); }},
        {"unlink", [&] { return client.UnlinkTargetChap(0x99, "erin", kChapLinkUser); }},
    };
    for (const auto& c : cases) EXPECT_EQ(I(c.call()), RC_UNKNOWN_HANDLE) << c.what;

    // Room for 16 IDs of 4 bytes. The size must drop to 0 on failure, so a caller does not take
    // the untouched array for a list.
    DWORD size = 64;
    DWORD ids[16];
    EXPECT_EQ(I(client.GetTargetUsers(0x1234, ids, &size)), RC_UNKNOWN_HANDLE);
    EXPECT_EQ(size, 0u);
    int access = 5;
    EXPECT_EQ(I(client.GetTargetExChapAccess(kTargetHandle, user, kChapLinkUser, &access)), RC_UNKNOWN_HANDLE);
    // A failed query resets the access value to 0 instead of leaving the caller's 5.
    EXPECT_EQ(access, 0);
    // Nothing was stored by the refused links.
    size = 0;
    EXPECT_EQ(I(client.GetTargetUsers(kTargetHandle, nullptr, &size)), 0);
    EXPECT_EQ(size, 0u);
}

}  // namespace
