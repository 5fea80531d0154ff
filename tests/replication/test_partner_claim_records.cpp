// Which source holds each partner target: target names match whatever
// their case (iSCSI names are case-insensitive), a restart reads the same
// holders back, and a forgotten target takes any source again.
#include "support/temp_dir.h"
#include "replication/partner_claim_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kFirst = 0x1111, kSecond = 0x2222;

struct NameCase {
    const char* label;
    const char* claimedAs;
    const char* askedAs;
};

class PartnerClaimNames : public testing::TestWithParam<NameCase> {};

TEST_P(PartnerClaimNames, TheHolderIsFoundAndAnotherSourceRefusedWhateverTheCase)
{
    test_support::TempDir dir;
    PartnerClaimRecords records(dir.path());
    ASSERT_TRUE(records.Take(GetParam().claimedAs, PartnerClaimAct::Claim, kFirst, "10.0.0.1", nullptr));
    std::string from;
    EXPECT_EQ(records.Holder(GetParam().askedAs, &from), kFirst);
    EXPECT_EQ(from, "10.0.0.1");
    std::string holder;
    EXPECT_FALSE(records.Take(GetParam().askedAs, PartnerClaimAct::Claim, kSecond, "10.0.0.2", &holder));
    EXPECT_EQ(holder, "10.0.0.1");
    // A restart reads the holder back from the file.
    PartnerClaimRecords again(dir.path());
    EXPECT_EQ(again.Holder(GetParam().askedAs, nullptr), kFirst);
    again.Forget(GetParam().askedAs);
    EXPECT_EQ(again.Holder(GetParam().claimedAs, nullptr), 0u);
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
    ASSERT_TRUE(records.Take("IQN.2026-01.test:disk1", PartnerClaimAct::Claim, kSecond, "10.0.0.2", nullptr));
    EXPECT_EQ(records.Holder("iqn.2026-01.test:DISK", nullptr), kFirst);
    EXPECT_EQ(records.Holder("iqn.2026-01.test:disk1", nullptr), kSecond);
    EXPECT_EQ(records.Holder("iqn.2026-01.test:dis", nullptr), 0u);
}

}  // namespace
