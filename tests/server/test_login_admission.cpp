// The places of connections not yet logged in: the cap per address and the
// cap in total, places given back once, and deadlines.
#include "server/login_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LoginAdmission, CapsPerAddressAndInTotalAndGivesPlacesBackOnce)
{
    CLoginAdmission logins;
    logins.SetLimits(LoginLimits{1000, 2, 3});
    const uint64_t a1 = logins.Admit("10.0.0.1", 0), a2 = logins.Admit("10.0.0.1", 0);
    EXPECT_NE(a1, 0u);
    EXPECT_NE(a2, 0u);
    EXPECT_EQ(logins.Admit("10.0.0.1", 0), 0u) << "the address's cap";
    const uint64_t b1 = logins.Admit("10.0.0.2", 0);
    EXPECT_NE(b1, 0u) << "another address has room of its own";
    EXPECT_EQ(logins.Admit("10.0.0.3", 0), 0u) << "the total cap";
    logins.Leave(a1);
    logins.Leave(a1);  // a second give-back of one place frees nothing more
    EXPECT_EQ(logins.Pending(), 2u);
    EXPECT_NE(logins.Admit("10.0.0.3", 0), 0u);
    EXPECT_EQ(logins.Admit("10.0.0.1", 0), 0u);
}

TEST(LoginAdmission, APlaceExpiresAtItsDeadlineUnlessGivenBack)
{
    CLoginAdmission logins;
    logins.SetLimits(LoginLimits{1000, 4, 4});
    const uint64_t kept = logins.Admit("10.0.0.1", 5000), left = logins.Admit("10.0.0.1", 5000);
    EXPECT_FALSE(logins.Expired(kept, 5999));
    EXPECT_TRUE(logins.Expired(kept, 6000));
    logins.Leave(left);
    EXPECT_FALSE(logins.Expired(left, 6000)) << "a connection that logged in has no deadline";
}

}  // namespace
