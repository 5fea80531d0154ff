// Which source holds each partner target: target names match whatever
// their case (iSCSI names are case-insensitive), a restart reads the same
// holders back, and a forgotten target takes any source again.
#include "support/temp_dir.h"
#include "replication/partner_claim_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <stdio.h>
#include <unistd.h>

namespace {

// Both ids must be nonzero and differ from each other, since Holder answers 0 for a target that no
// source holds.
constexpr uint64_t kFirst = 0x1111, kSecond = 0x2222;

// The two spellings of a case differ in letter case alone. The label becomes part of the test's
// name, so gtest needs it unique and made of letters, digits or underscores.
struct NameCase {
    const char* label;
    const char* claimedAs;
    const char* askedAs;
};

class PartnerClaimNames : public testing::TestWithParam<NameCase> {};

// The target is claimed under one spelling and asked for, contested and forgotten under the other,
// then checked under the first again, so the match has to work in both directions.
TEST_P(PartnerClaimNames, TheHolderIsFoundAndAnotherSourceRefusedWhateverTheCase)
{
    test_support::TempDir dir;
    PartnerClaimRecords records(dir.path());
    ASSERT_TRUE(records.Take(GetParam().claimedAs, PartnerClaimAct::Claim, kFirst, "10.0.0.1", nullptr));
    std::string from;
    EXPECT_EQ(records.Holder(GetParam().askedAs, &from), kFirst);
    EXPECT_EQ(from, "10.0.0.1");
    std::string holder;
    // A refused claim hands back the address of the source that holds the target, not the address
    // of the one asking.
    EXPECT_FALSE(records.Take(GetParam().askedAs, PartnerClaimAct::Claim, kSecond, "10.0.0.2", &holder));
    EXPECT_EQ(holder, "10.0.0.1");
    // A restart reads the holder back from the file.
    PartnerClaimRecords again(dir.path());
    // The first object is still alive here, so the claim must have reached the file by the time
    // Take returned, not when the object goes.
    EXPECT_EQ(again.Holder(GetParam().askedAs, nullptr), kFirst);
    again.Forget(GetParam().askedAs);
    EXPECT_EQ(again.Holder(GetParam().claimedAs, nullptr), 0u);
    // The same claim by the second source was refused above; only the Forget in between lets it
    // through.
    EXPECT_TRUE(again.Take(GetParam().claimedAs, PartnerClaimAct::Claim, kSecond, "10.0.0.2", nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Names, PartnerClaimNames,
    testing::Values(NameCase{"SameCase", "iqn.2026-01.test:disk", "iqn.2026-01.test:disk"},
                    NameCase{"ClaimedUpperAskedLower", "IQN.2026-01.Test:Disk", "iqn.2026-01.test:disk"},
                    NameCase{"ClaimedLowerAskedMixed", "iqn.2026-01.test:disk", "Iqn.2026-01.TEST:disk"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(PartnerClaimRecords, NamesThatOnlyBeginAlikeAreDifferentTargets)
{
    PartnerClaimRecords records("");
    ASSERT_TRUE(records.Take("iqn.2026-01.test:disk", PartnerClaimAct::Claim, kFirst, "10.0.0.1", nullptr));
    // This name is the first one plus a single character, so a comparison that stopped at the
    // shorter length would refuse the claim.
    ASSERT_TRUE(records.Take("IQN.2026-01.test:disk1", PartnerClaimAct::Claim, kSecond, "10.0.0.2", nullptr));
    EXPECT_EQ(records.Holder("iqn.2026-01.test:DISK", nullptr), kFirst);
    EXPECT_EQ(records.Holder("iqn.2026-01.test:disk1", nullptr), kSecond);
    EXPECT_EQ(records.Holder("iqn.2026-01.test:dis", nullptr), 0u);
}

}  // namespace

namespace {

// A record file damaged in any of the ways a disk or a hand leaves it is
// named as damaged, never read as fewer entries: no source is taken and
// no other writer is let in until it is mended or moved aside.
struct DamageCase {
    const char* label;
    // Gets the intact file's bytes and returns what is written in their place.
    std::string (*damage)(const std::string& whole);
};

class PartnerSourcesDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(PartnerSourcesDamage, IsNamedAndHoldsEveryTargetUntilMovedAside)
{
    test_support::TempDir dir;
    const std::string path = dir.path() + "/" + kPartnerSourcesFileName;
    {
        // The scope ends this object before the file is read and overwritten, so the damage is met
        // by a new one.
        PartnerClaimRecords records(dir.path());
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(records.Take("iqn.2026-01.test:disk" + std::to_string(i), PartnerClaimAct::Claim, kFirst + i,
                                     "10.0.0." + std::to_string(i), nullptr));
    }
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(whole.empty());
    // The temporary stream closes at the end of the statement, so the damaged bytes are in the
    // file before the next object opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << GetParam().damage(whole);

    PartnerClaimRecords records(dir.path());
    EXPECT_EQ(records.Holder("iqn.2026-01.test:disk0", nullptr), 0u);
    // A holder of 0 alone would look like an unclaimed target; this flag tells the two apart.
    EXPECT_TRUE(records.Unreadable());
    // Starts as true so that the check below proves Take cleared it. The claim repeats the
    // recorded id and address of disk5: even the rightful holder is refused while the file is
    // damaged.
    bool fresh = true;
    EXPECT_FALSE(records.Take("iqn.2026-01.test:disk5", PartnerClaimAct::Claim, kFirst + 5, "10.0.0.5", nullptr,
                              nullptr, &fresh));
    EXPECT_FALSE(fresh);

    // Moved aside: the first claim takes the target and is new to it.
    ASSERT_EQ(::rename(path.c_str(), (path + ".damaged").c_str()), 0);
    // The same object goes on after the rename, so its earlier finding of damage must not outlast
    // the damaged file.
    EXPECT_TRUE(records.Take("iqn.2026-01.test:disk5", PartnerClaimAct::Claim, kFirst + 5, "10.0.0.5", nullptr,
                             nullptr, &fresh));
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(records.Unreadable());
    EXPECT_TRUE(records.Take("iqn.2026-01.test:disk5", PartnerClaimAct::Claim, kFirst + 5, "10.0.0.5", nullptr,
                             nullptr, &fresh));
    EXPECT_FALSE(fresh) << "the second claim of the same source is not new";
    PartnerClaimRecords again(dir.path());
    EXPECT_EQ(again.Holder("iqn.2026-01.test:disk5", nullptr), kFirst + 5);
    EXPECT_FALSE(again.Unreadable());
}

std::string CutToHalf(const std::string& whole) { return whole.substr(0, whole.size() / 2); }
// Searches from the middle for the next line end and keeps it: with a newline at 170 in 300 bytes,
// 171 bytes stay. Only whole lines remain, so no torn line gives the loss away.
std::string CutAtALine(const std::string& whole) { return whole.substr(0, whole.find('\n', whole.size() / 2) + 1); }
// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string Garbage(const std::string& whole)
{
    std::string bytes(whole.size(), '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}
// Flips the lowest bit of the byte after the first tab, turning a '1' into a '0', for example.
// Length and line count stay the same, so only the content can show the change.
std::string OneByteChanged(const std::string& whole)
{
    std::string bytes = whole;
    bytes[bytes.find('\t') + 1] ^= 0x01;
    return bytes;
}
// A file that exists but is empty counts as damaged, unlike a missing one, which lets a first
// claim through.
std::string Emptied(const std::string&) { return ""; }

INSTANTIATE_TEST_SUITE_P(Damage, PartnerSourcesDamage,
                         testing::Values(DamageCase{"CutToHalf", CutToHalf}, DamageCase{"CutAtALine", CutAtALine},
                                         DamageCase{"Garbage", Garbage},
                                         DamageCase{"OneByteChanged", OneByteChanged},
                                         DamageCase{"Emptied", Emptied}),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

TEST(PartnerClaimRecords, AFileOfTheEarlierFormIsReadAndAClaimOnALostEntryIsNew)
{
    test_support::TempDir dir;
    // One line holds the id as 16 hex digits, the address and the target name, split by tabs;
    // 0000000000001111 reads back as kFirst.
    std::ofstream(dir.path() + "/" + kPartnerSourcesFileName, std::ios::binary)
        << "0000000000001111\t10.0.0.1\tiqn.2026-01.test:disk\n";
    PartnerClaimRecords records(dir.path());
    EXPECT_EQ(records.Holder("iqn.2026-01.test:disk", nullptr), kFirst);
    bool fresh = true;
    EXPECT_TRUE(records.Take("iqn.2026-01.test:disk", PartnerClaimAct::Claim, kFirst, "10.0.0.1", nullptr, nullptr,
                             &fresh));
    // An entry read from this form counts as an earlier claim by the same source, so the claim is
    // not new.
    EXPECT_FALSE(fresh);
    // An entry the partner lost: the source's next claim is new to it.
    ::unlink((dir.path() + "/" + kPartnerSourcesFileName).c_str());
    // A new object stands for the restart. The missing file is no damage, so the claim is
    // accepted, and fresh, false until now, must be set by Take.
    PartnerClaimRecords restarted(dir.path());
    EXPECT_TRUE(restarted.Take("iqn.2026-01.test:disk", PartnerClaimAct::Claim, kFirst, "10.0.0.1", nullptr, nullptr,
                               &fresh));
    EXPECT_TRUE(fresh);
}

}  // namespace
