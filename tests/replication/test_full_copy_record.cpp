// The record of a full copy under way: what a restart reads back of a copy
// cut short (also a torn record), how a verification's differences join it,
// and that a finished copy leaves no record.
#include "support/temp_dir.h"
#include "replication/full_copy_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

constexpr ULONGLONG kMiB = 1024 * 1024;

struct FullCopyRecordTest : testing::Test {
    std::string Path() const { return dir.file("fullcopy-7.progress"); }
    bool Exists() const
    {
        struct stat info;
        return ::stat(Path().c_str(), &info) == 0;
    }
    // What a restart reads back.
    bool Reopened(ULONGLONG* start, ULONGLONG* end, ULONGLONG* done) const
    {
        CFullCopyRecord again;
        again.Open(Path());
        return again.Get(start, end, done);
    }

    test_support::TempDir dir{"full-copy-record"};
    CFullCopyRecord record;
};

TEST_F(FullCopyRecordTest, ACopyCutShortIsReadBackWhereItsLastStoreLeftIt)
{
    record.Open(Path());
    EXPECT_FALSE(record.Unfinished()) << "no file: no copy under way";
    ASSERT_EQ(record.Begin(0, 64 * kMiB, 0), 0);
    EXPECT_TRUE(record.Unfinished());
    EXPECT_EQ(record.Remaining(64 * kMiB), 64 * kMiB);
    // Steps below the store step are kept in memory only; a forced one lands.
    record.Advance(CFullCopyRecord::kStoreStepBytes / 2);
    ULONGLONG start = 1, end = 0, done = 1;
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(done, 0u);
    record.Advance(CFullCopyRecord::kStoreStepBytes + kMiB);
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 64 * kMiB);
    EXPECT_EQ(done, CFullCopyRecord::kStoreStepBytes + kMiB);
    record.Advance(20 * kMiB, true);
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(done, 20 * kMiB);
    EXPECT_EQ(record.Remaining(64 * kMiB), 44 * kMiB);
    // Never backwards, never past the range.
    record.Advance(kMiB, true);
    record.Advance(100 * kMiB, true);
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(done, 64 * kMiB);

    record.Finish();
    EXPECT_FALSE(record.Unfinished());
    EXPECT_FALSE(Exists());
    EXPECT_FALSE(Reopened(&start, &end, &done));
}

TEST_F(FullCopyRecordTest, ATornRecordMeansTheWholeUnitFromItsStart)
{
    record.Open(Path());
    ASSERT_EQ(record.Begin(8 * kMiB, 16 * kMiB, 12 * kMiB), 0);
    {
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.put('\x7f');
    }
    ULONGLONG start = 1, end = 0, done = 1;
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, CFullCopyRecord::kWholeUnit);
    EXPECT_EQ(done, 0u);
    CFullCopyRecord again;
    again.Open(Path());
    EXPECT_EQ(again.Remaining(32 * kMiB), 32 * kMiB) << "capped at the unit's size";
}

TEST_F(FullCopyRecordTest, DifferencesJoinWhatACopyLeft)
{
    record.Open(Path());
    ASSERT_EQ(record.Include(5 * kMiB, 6 * kMiB), 0);
    ULONGLONG start = 0, end = 0, done = 0;
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(start, 5 * kMiB);
    EXPECT_EQ(end, 6 * kMiB);
    EXPECT_EQ(done, 5 * kMiB);
    ASSERT_EQ(record.Include(kMiB, 2 * kMiB), 0);
    ASSERT_TRUE(Reopened(&start, &end, &done));
    EXPECT_EQ(start, kMiB);
    EXPECT_EQ(end, 6 * kMiB);
    EXPECT_EQ(done, kMiB);
}

// Differences a verification found are not a copy begun, also after a
// restart: a copy that begins makes them one, and differences found while
// a copy is due join it as a copy. Only a record of found differences goes
// with FinishFoundOnly.
TEST_F(FullCopyRecordTest, FoundDifferencesStayApartFromACopyBegunOverRestarts)
{
    auto reopenedFoundOnly = [&] {
        CFullCopyRecord again;
        again.Open(Path());
        return again.Unfinished() && again.FoundOnly();
    };
    record.Open(Path());
    ASSERT_EQ(record.Include(5 * kMiB, 6 * kMiB), 0);
    EXPECT_TRUE(record.FoundOnly());
    EXPECT_TRUE(reopenedFoundOnly());
    ASSERT_EQ(record.Begin(5 * kMiB, 6 * kMiB, 5 * kMiB), 0);
    EXPECT_FALSE(record.FoundOnly());
    EXPECT_FALSE(reopenedFoundOnly());
    ASSERT_EQ(record.Include(kMiB, 2 * kMiB), 0);
    EXPECT_FALSE(record.FoundOnly()) << "differences found while a copy is due join that copy";
    EXPECT_FALSE(record.FinishFoundOnly());
    EXPECT_TRUE(Exists());

    record.Finish();
    ASSERT_EQ(record.Include(kMiB, 2 * kMiB), 0);
    CFullCopyRecord restarted;
    restarted.Open(Path());
    ASSERT_TRUE(restarted.FoundOnly());
    EXPECT_TRUE(restarted.FinishFoundOnly());
    EXPECT_FALSE(restarted.Unfinished());
    EXPECT_FALSE(Exists());
}

}  // namespace
