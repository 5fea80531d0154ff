// The failover partner's clock: how long a waiter has found the partner
// silent, and the verdict of silence that the first waiter to find it
// records for all, which stands until the partner brings bytes again.
#include "common/partner_records.h"

#include <gtest/gtest.h>

namespace {

// A tick this many milliseconds before now (never 0).
ULONG Before(ULONG ms)
{
    const ULONG tick = GetTickCount() - ms;
    return tick != 0 ? tick : 1;
}

TEST(PartnerClock, SilenceCountsFromTheWaitOrTheLastBytesWhicheverCameLater)
{
    PartnerClock clock;
    const ULONG now = Before(0);
    // Nothing heard yet: the waiter's own wait.
    EXPECT_EQ(clock.SilentFor(now, now - 1000), 1000u);
    EXPECT_FALSE(clock.Silent(now, now - (PARTNER_SILENT_MS - 1)));
    EXPECT_FALSE(clock.FoundSilent());
    clock.NoteHeard();
    const ULONG heard = clock.Heard();
    ASSERT_NE(heard, 0u);
    // Bytes after the wait began: silence from them; before it: from the wait.
    EXPECT_EQ(clock.SilentFor(heard + 700, heard - 5000), 700u);
    EXPECT_EQ(clock.SilentFor(heard + 700, heard + 200), 500u);
    EXPECT_FALSE(clock.FoundSilent());
}

TEST(PartnerClock, AVerdictOfSilenceHoldsForEveryWaiterUntilThePartnerBringsBytes)
{
    PartnerClock clock;
    // The verdict lies a moment in the past, so that bytes noted now come after it.
    const ULONG found = Before(50);
    ASSERT_TRUE(clock.Silent(found, found - PARTNER_SILENT_MS));
    EXPECT_TRUE(clock.FoundSilent());
    // A waiter that began just now waits out no silence of its own.
    EXPECT_EQ(clock.SilentFor(found, found - 5), PARTNER_SILENT_MS);
    EXPECT_TRUE(clock.Silent(found, found - 5));
    // Longer silences still read as they are.
    EXPECT_EQ(clock.SilentFor(found, found - 4000), 4000u);

    clock.NoteHeard();
    EXPECT_FALSE(clock.FoundSilent());
    EXPECT_LT(clock.SilentFor(clock.Heard(), clock.Heard() - 5), PARTNER_SILENT_MS);
    EXPECT_FALSE(clock.Silent(clock.Heard() + 10, clock.Heard() - 5));
}

}  // namespace
