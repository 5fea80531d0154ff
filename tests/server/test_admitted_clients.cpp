// The clients admitted lately are kept per CHAP account: no other account's
// logins, from any address, push a client out; an account that fills its
// share makes room among its own, the oldest of the address first.
#include "server/login_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(AdmittedClients, AnotherAccountsLoginsNeverEvictAClient) {
    AdmittedClients admitted(std::chrono::hours(24), 16, 4);
    admitted.Admit("alice", "192.0.2.1", "iqn.victim");
    // Many more logins than either cap, of another account, from the
    // victim's own address and from others.
    for (int i = 0; i < 5000; i++)
        admitted.Admit("bob", i % 2 == 0 ? "192.0.2.1" : "198.51.100." + std::to_string(i % 200),
                       "iqn.other" + std::to_string(i));
    EXPECT_TRUE(admitted.Admitted("192.0.2.1", "iqn.victim"));
    EXPECT_FALSE(admitted.Admitted("192.0.2.2", "iqn.victim")) << "admitted from its own address only";
}

TEST(AdmittedClients, AFullAccountMakesRoomAmongItsOwnOldestOfTheAddressFirst) {
    AdmittedClients admitted(std::chrono::hours(24), 6, 3);
    for (int i = 0; i < 3; i++) admitted.Admit("alice", "192.0.2.1", "iqn.a" + std::to_string(i));
    // The address's fourth pushes out its own oldest.
    admitted.Admit("alice", "192.0.2.1", "iqn.a3");
    EXPECT_FALSE(admitted.Admitted("192.0.2.1", "iqn.a0"));
    EXPECT_TRUE(admitted.Admitted("192.0.2.1", "iqn.a1"));
    // The account's seventh, from elsewhere, pushes out the account's oldest.
    for (int i = 0; i < 3; i++) admitted.Admit("alice", "192.0.2.2", "iqn.b" + std::to_string(i));
    admitted.Admit("alice", "192.0.2.3", "iqn.c0");
    EXPECT_FALSE(admitted.Admitted("192.0.2.1", "iqn.a1"));
    EXPECT_TRUE(admitted.Admitted("192.0.2.3", "iqn.c0"));
}

TEST(AdmittedClients, AnAdmissionLastsItsTimeOnly) {
    AdmittedClients admitted(std::chrono::milliseconds(50));
    admitted.Admit("alice", "192.0.2.1", "iqn.a");
    EXPECT_TRUE(admitted.Admitted("192.0.2.1", "iqn.a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(admitted.Admitted("192.0.2.1", "iqn.a"));
}

}  // namespace
