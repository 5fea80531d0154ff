// Connected clients and IP filters of a target, and the access decisions
// made from the filters.
#include "target_test_support.h"

#include "common/result_codes.h"
#include "configdb/filters.h"

#include <arpa/inet.h>

#include <thread>

using namespace target_test;

namespace {

// Every test gets one saved memory target without a server. The base SetUp runs first because
// SaveTarget needs the store folder in place, and TearDown goes the other way, deleting the target
// before the store is closed.
class ClientsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        record = MemoryTargetRecord("iqn.2024-01.test:clients", 1 << 20);
        target = new CISCSITarget(nullptr, &record, nullptr);
        ASSERT_EQ(target->SaveTarget(), 0);
    }
    void TearDown() override {
        delete target;
        StoreTest::TearDown();
    }
    // Builds an IPv4 entry that serves both as a filter and as the caller to be judged. The mask
    // of all ones limits it to a single host, and inet_addr yields network byte order, the form
    // the address lookups are given too.
    _CLIENTCONFIG Filter(const char* address, UCHAR access) {
        _CLIENTCONFIG f = {};
        f.AF_Family = 2;
        f.IPV4.IPAddress = inet_addr(address);
        f.IPV4.IPMask = 0xFFFFFFFF;
        f.bAccess = access;
        return f;
    }
    _ISCSI_TARGET record;
    CISCSITarget* target = nullptr;
};

TEST_F(ClientsTest, ConnectedClientsAreFoundByEachKey) {
    LoggedInSession a("iqn.2024-01.test:Alpha"), b("iqn.2024-01.test:beta");
    // Sets this session's ISID apart, so the lookup by ISID below has to pick the second client.
    b.session.isid[5] = 0x77;
    _CLIENTCONFIG ca = {}, cb = {};
    ca.socket = 11;
    ca.AF_Family = 2;
    ca.IPV4.IPAddress = inet_addr("10.1.1.1");
    cb.socket = 12;
    cb.AF_Family = 2;
    cb.IPV4.IPAddress = inet_addr("10.1.1.2");
    ASSERT_EQ(target->AddClient(&ca, &a.session), 0);
    ASSERT_EQ(target->AddClient(&cb, &b.session), 0);
    EXPECT_EQ(target->GetClientCount(), 2u);

    CISCSIClient* first = target->FindFirstClient();
    ASSERT_NE(first, nullptr);
    CISCSIClient* second = target->FindNextClient(first);
    ASSERT_NE(second, nullptr);
    // The walk ends with null after the last client, and the lookups below show that it follows
    // the order of adding.
    EXPECT_EQ(target->FindNextClient(second), nullptr);
    EXPECT_EQ(target->FindClientBySock(12), second);
    EXPECT_EQ(target->FindClientBySession(&a.session), first);
    EXPECT_EQ(target->FindClientBySSID(b.session.isid), second);
    EXPECT_EQ(target->FindClientByAddr(inet_addr("10.1.1.1")), first);
    // The session was named with "Alpha" in mixed case, so this lookup passes only if case is
    // ignored.
    EXPECT_EQ(target->FindClientByName("IQN.2024-01.TEST:ALPHA"), first);
    EXPECT_EQ(target->FindClientBySock(99), nullptr);

    // The counters change after the client was added, so the values read back must come from the
    // live session. The directions are the target's: the 5000 bytes written by the initiator are
    // DataIn, and the 7000 read are DataOut.
    a.session.bytes_written = 5000;
    a.session.bytes_read = 7000;
    _CLIENTCONFIG read;
    ASSERT_EQ(target->GetClientConfig(first, &read), 0);
    EXPECT_EQ(read.DataIn, 5000u);
    EXPECT_EQ(read.DataOut, 7000u);
    EXPECT_EQ(read.socket, 11);

    ASSERT_EQ(target->DeleteClient(first), 0);
    // From here first is a stale handle. Each call has to look it up among the current clients and
    // answer with an error instead of following the pointer.
    EXPECT_EQ(target->DeleteClient(first), RC_UNKNOWN_HANDLE);
    EXPECT_EQ(target->GetClientConfig(first, &read), RC_UNKNOWN_HANDLE);
    EXPECT_EQ(target->SetClientConfig(first, &read), RC_UNKNOWN_HANDLE);
    EXPECT_FALSE(target->IsClientValid(first));
    EXPECT_TRUE(target->IsClientValid(second));
    target->DeleteAllClients();
    EXPECT_EQ(target->GetClientCount(), 0u);
}

TEST_F(ClientsTest, SetClientConfigTakesOnlyTheChangeableFields) {
    LoggedInSession s;
    _CLIENTCONFIG c = {};
    c.ID = 5;
    c.socket = 3;
    strcpy(c.InitiatorName, "iqn.a");
    strcpy(c.ChapName, "user");
    target->AddClient(&c, &s.session);
    CISCSIClient* client = target->FindFirstClient();
    _CLIENTCONFIG change;
    // Every byte is marked, so any field that later reads 0x5A was taken from the caller and any
    // other was kept.
    memset(&change, 0x5A, sizeof change);
    // Ends the marked text, so pcName is a proper string of ten characters.
    change.pcName[10] = 0;
    ASSERT_EQ(target->SetClientConfig(client, &change), 0);
    _CLIENTCONFIG now;
    target->GetClientConfig(client, &now);
    // The identity fields, meaning id, socket and both names, keep their values from AddClient.
    // Access, address and computer name below take the new ones.
    EXPECT_EQ(now.ID, 5u);
    EXPECT_EQ(now.socket, 3);
    EXPECT_STREQ(now.InitiatorName, "iqn.a");
    EXPECT_STREQ(now.ChapName, "user");
    EXPECT_EQ(now.bAccess, 0x5A);
    EXPECT_EQ(now.IPV6.IPAddress[15], 0x5A);
    EXPECT_EQ(now.pcName[0], 0x5A);
}

TEST_F(ClientsTest, FiltersAreStoredReloadedAndDecideAccess) {
    _CLIENTCONFIG ro = Filter("10.0.0.5", ISCSI_ACCESS_READ_ONLY);
    // Both fields are set to non-zero values to show that adding a filter clears them instead of
    // storing what the caller sent.
    ro.bStatus = 9;
    ro.bHasName = 2;
    CISCSIClient* handle = nullptr;
    ASSERT_EQ(target->AddStaticClient(&ro, 1, &handle), 0);
    ASSERT_NE(handle, nullptr);
    _CLIENTCONFIG got;
    ASSERT_EQ(target->GetStaticClientConfig(handle, &got), 0);
    EXPECT_NE(got.ID, 0xFFFFFFFFu);
    EXPECT_EQ(got.bStatus, 0);
    EXPECT_EQ(got.bHasName, 0);
    _CLIENTCONFIG rw = Filter("10.0.0.6", ISCSI_ACCESS_READ_WRITE);
    // The handle output is optional, and null is passed when the caller has no use for it.
    ASSERT_EQ(target->AddStaticClient(&rw, 1, nullptr), 0);
    EXPECT_EQ(target->FindStaticClientByAddress(inet_addr("10.0.0.5")), handle);
    EXPECT_EQ(target->FindStaticClientByAddress(inet_addr("10.0.0.7")), nullptr);

    struct Case {
        const char* address;
        ULONG access;
    } cases[] = {{"10.0.0.5", ISCSI_ACCESS_READ_ONLY}, {"10.0.0.6", ISCSI_ACCESS_READ_WRITE},
                 {"10.0.0.7", ISCSI_ACCESS_REFUSE}};
    for (const Case& c : cases) {
        // The caller's own access is 0, so the answer has to come from the matching filter. The
        // last address matches none and is refused.
        _CLIENTCONFIG who = Filter(c.address, 0);
        EXPECT_EQ(target->GetClientAccess(&who), c.access) << c.address;
    }

    // Another object of the same target reads the stored filters.
    CISCSITarget again(nullptr, target->GetTargetConfigPtr(), nullptr);
    // This object starts from the same record but has its own filter list, so finding two entries
    // proves that they came from the store.
    EXPECT_EQ(again.LoadFilters(), 0);
    int count = 0;
    for (CISCSIClient* f = again.FindFirstStaticClient(); f != nullptr; f = again.FindNextStaticClient(f)) ++count;
    EXPECT_EQ(count, 2);

    EXPECT_EQ(target->DeleteStaticClient(handle), 0);
    EXPECT_EQ(target->DeleteStaticClient(handle), RC_UNKNOWN_HANDLE);
    EXPECT_EQ(target->GetStaticClientConfig(handle, &got), RC_UNKNOWN_HANDLE);
    // With its filter gone, the address that had read-only access falls back to refusal.
    _CLIENTCONFIG who = Filter("10.0.0.5", 0);
    EXPECT_EQ(target->GetClientAccess(&who), static_cast<ULONG>(ISCSI_ACCESS_REFUSE));
}

TEST_F(ClientsTest, InheritedAuthorizationUsesServerWideFilters) {
    _CLIENTCONFIG server = Filter("10.9.9.9", ISCSI_ACCESS_VIRTUAL_WRITE);
    server.ID = 0xFFFFFFFF;
    // The first argument is 0 instead of a target's id, which files the entry as server-wide.
    ASSERT_EQ(addeditfilter(0, &server), 0);
    _CLIENTCONFIG who = Filter("10.9.9.9", 0);
    EXPECT_EQ(target->GetClientAccess(&who), static_cast<ULONG>(ISCSI_ACCESS_REFUSE));
    // The flag is set on the live record and nothing is reloaded, so the next access decision must
    // read it afresh.
    target->GetTargetConfigPtr()->InheritAuthorization = 1;
    EXPECT_EQ(target->GetClientAccess(&who), static_cast<ULONG>(ISCSI_ACCESS_VIRTUAL_WRITE));
}

TEST_F(ClientsTest, ChangingAnIpv6FilterChangesAllSixteenBytes) {
    _CLIENTCONFIG f = {};
    f.AF_Family = 30;
    for (int i = 0; i < 16; ++i) f.IPV6.IPAddress[i] = static_cast<UCHAR>(0x20 + i);
    f.bAccess = ISCSI_ACCESS_READ_ONLY;
    CISCSIClient* handle = nullptr;
    ASSERT_EQ(target->AddStaticClient(&f, 1, &handle), 0);
    _CLIENTCONFIG change;
    target->GetStaticClientConfig(handle, &change);
    const ULONG id = change.ID;
    // The old bytes run from 0x20 to 0x2F and the new ones from 0xF0 down to 0xE1. No position
    // keeps its value, so a copy that stops short shows up.
    for (int i = 0; i < 16; ++i) change.IPV6.IPAddress[i] = static_cast<UCHAR>(0xF0 - i);
    change.ID = id + 1000;  // a foreign row id is not taken from the caller
    ASSERT_EQ(target->SetStaticClientConfig(handle, &change), 0);
    _CLIENTCONFIG now;
    target->GetStaticClientConfig(handle, &now);
    EXPECT_EQ(memcmp(now.IPV6.IPAddress, change.IPV6.IPAddress, 16), 0);
    EXPECT_EQ(now.ID, id);
    // The same filter is read again by id from the store, so the change must have reached the
    // stored row as well as the list in memory.
    _CLIENTCONFIG stored = {};
    stored.ID = id;
    ASSERT_EQ(LoadFilter(&stored), 0);
    EXPECT_EQ(memcmp(stored.IPV6.IPAddress, change.IPV6.IPAddress, 16), 0);
}

TEST_F(ClientsTest, UnknownUserIsRefused) {
    // A user that can't be found gets a definite refusal rather than an error code.
    EXPECT_EQ(target->GetUserAccess("nobody-here"), static_cast<ULONG>(ISCSI_ACCESS_REFUSE));
}

TEST_F(ClientsTest, ConcurrentAddAndDeleteKeepTheListConsistent) {
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<LoggedInSession> sessions(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references, which stay valid because every thread is joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                _CLIENTCONFIG c = {};
                c.socket = t;
                target->AddClient(&c, &sessions[t].session);
                // Each thread has a session of its own, so this finds only its own client and no
                // thread deletes another's.
                CISCSIClient* mine = target->FindClientBySession(&sessions[t].session);
                if (mine != nullptr) target->DeleteClient(mine);
                // The empty walk is the load: other threads delete clients meanwhile, so
                // FindNextClient may be given a handle that has just gone. How many clients it
                // visits is left open.
                for (CISCSIClient* w = target->FindFirstClient(); w != nullptr; w = target->FindNextClient(w)) {
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Each of the 800 adds was paired with a delete, so anything left over means a lost or damaged
    // entry.
    EXPECT_EQ(target->GetClientCount(), 0u);
}

}  // namespace
