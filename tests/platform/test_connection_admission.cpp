// Places of connections not yet trusted: the cap per address and the cap in
// total, places given back once, deadlines fixed and renewed, and the fair
// share that lets a new address in when a crowd holds the whole total.
#include "platform/connection_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConnectionAdmission, CapsPerAddressAndInTotalAndGivesPlacesBackOnce)
{
    CConnectionAdmission places;
    places.SetLimits(AdmissionLimits{1000, 2, 3});
    const uint64_t a1 = places.Admit("10.0.0.1", 0).ticket, a2 = places.Admit("10.0.0.1", 0).ticket;
    EXPECT_NE(a1, 0u);
    EXPECT_NE(a2, 0u);
    const Admission overAddress = places.Admit("10.0.0.1", 0);
    EXPECT_EQ(overAddress.ticket, 0u) << "the address's cap";
    EXPECT_EQ(overAddress.cap, AdmissionCap::Address);
    EXPECT_TRUE(overAddress.firstTime);
    EXPECT_FALSE(places.Admit("10.0.0.1", 0).firstTime) << "a cap reached is reported once";
    EXPECT_NE(places.Admit("10.0.0.2", 0).ticket, 0u) << "another address has room of its own";
    places.Leave(a1);
    places.Leave(a1);  // a second give-back of one place frees nothing more
    EXPECT_EQ(places.Pending(), 2u);
    EXPECT_NE(places.Admit("10.0.0.3", 0).ticket, 0u);
    EXPECT_EQ(places.Pending(), 3u);
}

TEST(ConnectionAdmission, APlaceExpiresAtItsDeadlineUnlessGivenBackOrTouched)
{
    CConnectionAdmission places;
    places.SetLimits(AdmissionLimits{1000, 4, 4});
    const uint64_t kept = places.Admit("10.0.0.1", 5000).ticket, left = places.Admit("10.0.0.1", 5000).ticket;
    EXPECT_FALSE(places.Expired(kept, 5999));
    EXPECT_TRUE(places.Expired(kept, 6000));
    places.Touch(kept, 5900);
    EXPECT_FALSE(places.Expired(kept, 6899)) << "a sign of life renews the deadline";
    EXPECT_TRUE(places.Expired(kept, 6900));
    places.Leave(left);
    EXPECT_FALSE(places.Expired(left, 9000)) << "a place given back has no deadline";
}

// A total of 8 held by crowds: which newcomers get in, and whose place they take.
TEST(ConnectionAdmission, ANewcomerBelowItsShareTakesTheOldestPlaceOfTheLargestHolder)
{
    CConnectionAdmission places;
    places.SetLimits(AdmissionLimits{1000, 8, 8});
    std::vector<uint64_t> crowdA, crowdB;
    for (int i = 0; i < 5; ++i) crowdA.push_back(places.Admit("10.0.0.1", i).ticket);
    for (int i = 0; i < 3; ++i) crowdB.push_back(places.Admit("10.0.0.2", i).ticket);
    const Admission newcomer = places.Admit("10.0.0.9", 10);
    EXPECT_NE(newcomer.ticket, 0u);
    EXPECT_EQ(newcomer.cap, AdmissionCap::Total);
    EXPECT_TRUE(newcomer.firstTime);
    EXPECT_EQ(newcomer.displaced, crowdA.front()) << "the oldest place of the address holding the most";
    EXPECT_EQ(places.Pending(), 8u);
    EXPECT_FALSE(places.Expired(crowdA.front(), 1000000)) << "a displaced place is gone";
    places.Leave(crowdA.front());
    EXPECT_EQ(places.Pending(), 8u) << "giving a displaced place back frees nothing more";

    // A at 4, B at 3, the newcomer at 1: B (share 8/3 = 2) is over its share.
    const Admission fromB = places.Admit("10.0.0.2", 11);
    EXPECT_EQ(fromB.ticket, 0u);
    EXPECT_EQ(fromB.displaced, 0u);
    // A second newcomer address below its share still gets in, from A.
    const Admission second = places.Admit("10.0.0.10", 12);
    EXPECT_NE(second.ticket, 0u);
    EXPECT_EQ(second.displaced, crowdA[1]);
    EXPECT_FALSE(second.firstTime) << "the full total is reported once";
    // A (3) and B (3) level: neither takes the other's places.
    EXPECT_EQ(places.Admit("10.0.0.1", 13).ticket, 0u);
    EXPECT_EQ(places.Admit("10.0.0.2", 13).ticket, 0u);
    EXPECT_EQ(places.PendingFrom("10.0.0.1"), 3u);
    EXPECT_EQ(places.PendingFrom("10.0.0.2"), 3u);
}

// The service out of room (descriptors low) long before the total is full:
// the places held then are what is shared.
TEST(ConnectionAdmission, AServiceOutOfRoomSharesThePlacesItHoldsAsAFullTotalWould)
{
    CConnectionAdmission places;
    places.SetLimits(AdmissionLimits{1000, 64, 512});
    std::vector<uint64_t> crowdA;
    for (int i = 0; i < 4; ++i) crowdA.push_back(places.Admit("10.0.0.1", i).ticket);
    for (int i = 0; i < 4; ++i) places.Admit("10.0.0.2", i);
    const Admission newcomer = places.Admit("10.0.0.9", 10, true);
    EXPECT_NE(newcomer.ticket, 0u) << "an address holding nothing";
    EXPECT_EQ(newcomer.cap, AdmissionCap::Service);
    EXPECT_FALSE(newcomer.firstTime) << "the service reports its own lack of room";
    EXPECT_EQ(newcomer.displaced, crowdA.front());
    EXPECT_EQ(places.Pending(), 8u) << "one place for another, never one more";

    // A at 3, B at 4, the newcomer at 1 (share 8/3 = 2): the crowds are refused.
    const Admission fromB = places.Admit("10.0.0.2", 11, true);
    EXPECT_EQ(fromB.ticket, 0u);
    EXPECT_EQ(fromB.displaced, 0u);
    EXPECT_EQ(fromB.cap, AdmissionCap::Service);
    EXPECT_EQ(places.Admit("10.0.0.1", 11, true).ticket, 0u);
    EXPECT_EQ(places.PendingFrom("10.0.0.9"), 1u);

    // With no place held there is none to take.
    CConnectionAdmission empty;
    EXPECT_EQ(empty.Admit("10.0.0.1", 0, true).ticket, 0u);
    // With room again, the caps alone decide.
    EXPECT_NE(places.Admit("10.0.0.2", 12).ticket, 0u);
}

}  // namespace
