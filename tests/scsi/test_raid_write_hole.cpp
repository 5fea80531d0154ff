// The write hole of a parity set: a crash between the member writes of one
// row leaves the row torn (some chunks new, others old, the parity matching
// neither). The crash is taken at the moment one member's write would reach
// its disk: that write is dropped, the in-flight record is copied as it
// stood on disk, and the set is opened again from the member files and that
// record. The repair at the opening must leave every row whole.
#include "test_raid_fixture.h"

#include "scsi/raid_write_intent.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t kMembers = 3;
constexpr ULONG kRow = (kMembers - 1) * kStripe;

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A member whose next data write, once armed, is the crash: the write never
// reaches the disk and the callback saves what else is on disk then.
class CrashingMember : public IDeviceImpl {
public:
    explicit CrashingMember(FileMember* inner) : m_inner(inner) {}
    std::function<void()> onCrash;
    bool armed = false;

    int CheckStatus() override { return m_inner->CheckStatus(); }
    LONGLONG GetCapacity() override { return m_inner->GetCapacity(); }
    int GetHardSerial(BYTE* serial) override { return m_inner->GetHardSerial(serial); }
    int SetHardSerial(BYTE* serial) override { return m_inner->SetHardSerial(serial); }
    int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override
    {
        return m_inner->DeviceRead(offset, length, buffer, context);
    }
    int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override
    {
        if (!armed || offset.QuadPart < kMemberDataStart)
            return m_inner->DeviceWrite(offset, length, buffer, context);
        armed = false;
        onCrash();
        context->BytesTransferred = length;
        context->IoStatus = 0;
        if (context->CompletionEvent != nullptr)
            SetEvent(context->CompletionEvent);
        return 0;
    }

private:
    FileMember* m_inner;
};

struct TornRow {
    const char* name;
    size_t crashedMember;  // whose chunk of row 0 never reaches its disk
    bool memberAway;       // member 2 is away while the row is written
};

class RaidWriteHole : public RaidFixture, public ::testing::WithParamInterface<TornRow> {
protected:
    // XOR of the members' chunks of the row at array offset 0.
    bool RowIsWhole()
    {
        std::vector<UCHAR> sum(kStripe, 0);
        for (size_t m = 0; m < kMembers; ++m) {
            std::vector<UCHAR> chunk = ReadFileBytes(MemberPath(m), kMemberDataStart, kStripe);
            for (ULONG b = 0; b < kStripe; ++b)
                sum[b] ^= chunk[b];
        }
        return sum == std::vector<UCHAR>(kStripe, 0);
    }

    // Each stripe of what the set reads is the old or the new data of the
    // row, never a mixture of the two.
    static ::testing::AssertionResult OldOrNew(const std::vector<UCHAR>& got, const std::vector<UCHAR>& before,
                                               const std::vector<UCHAR>& after)
    {
        for (ULONG at = 0; at < kRow; at += kStripe) {
            const bool old = memcmp(got.data() + at, before.data() + at, kStripe) == 0;
            const bool now = memcmp(got.data() + at, after.data() + at, kStripe) == 0;
            if (!old && !now)
                return ::testing::AssertionFailure() << "the stripe at " << at << " is neither old nor new";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(RaidWriteHole, ACrashBetweenMemberWritesIsRepairedAtTheNextStart)
{
    const TornRow& torn = GetParam();
    MakeMembers(kMembers);
    std::vector<UCHAR> before = Pattern(2 * kRow, 71);
    std::vector<UCHAR> after = Pattern(kRow, 72);
    std::string recordOnDisk;
    std::string recordPath;
    {
        auto created = CreateSet(RAID_TYPE_PARITY);
        ASSERT_EQ(WriteAt(*created, 0, before), 0);
    }
    OpenMembers(kMembers);
    CrashingMember crashing(members[torn.crashedMember].get());
    std::vector<IDeviceImpl*> list;
    for (size_t m = 0; m < kMembers; ++m)
        list.push_back(m == torn.crashedMember ? static_cast<IDeviceImpl*>(&crashing) : members[m].get());
    {
        CSoftRaid set(const_cast<char*>("iqn.2026-01.test:raid"), list.data(), kMembers);
        set.SetJournalFolder(dir.path().c_str());
        ASSERT_EQ(set.Initialize(kStripe, RAID_TYPE_PARITY, 0, 0), 0);
        ASSERT_NE(set.GetWriteIntent(), nullptr);
        recordPath = set.GetWriteIntent()->GetPath();
        if (torn.memberAway) {
            // Known away before the row is written: a read of row 0 asks it.
            members[2]->SetAway(true);
            std::vector<UCHAR> first(kRow);
            ASSERT_EQ(ReadAt(set, 0, first), 0);
        }
        crashing.onCrash = [&] { recordOnDisk = ReadWhole(recordPath); };
        crashing.armed = true;
        WriteAt(set, 0, after);
        ASSERT_FALSE(recordOnDisk.empty()) << "the crash point was never reached";
    }
    EXPECT_FALSE(RowIsWhole()) << "the dropped write tears the row";
    // The service died at the crash point: the record is as it was then.
    WriteWhole(recordPath, recordOnDisk);
    OpenMembers(kMembers);
    auto set = OpenSet();
    if (!torn.memberAway) {
        EXPECT_TRUE(RowIsWhole());
    }
    std::vector<UCHAR> back(kRow);
    ASSERT_EQ(ReadAt(*set, 0, back), 0);
    EXPECT_TRUE(OldOrNew(back, before, after));
    if (torn.memberAway) {
        // The away member's chunk exists only through the parity: the
        // recorded data made the row whole with it.
        EXPECT_EQ(back, after);
        ULONG detail = 0;
        ASSERT_TRUE(DriveJournalsUntil(*set, kMembers, [&] { return set->GetRaidStatus(&detail) == RAID_STATUS_NORMAL; }));
        EXPECT_TRUE(RowIsWhole());
    }
    // Any one member away: the others give the same bytes.
    for (size_t m = 0; m < kMembers; ++m) {
        members[m]->SetAway(true);
        std::vector<UCHAR> without(kRow);
        EXPECT_EQ(ReadAt(*set, 0, without), 0);
        EXPECT_EQ(without, back) << "member " << m << " away";
        members[m]->SetAway(false);
        set.reset();
        OpenMembers(kMembers);
        set = OpenSet();
    }
    std::vector<UCHAR> rest(kRow);
    ASSERT_EQ(ReadAt(*set, kRow, rest), 0);
    EXPECT_EQ(0, memcmp(rest.data(), before.data() + kRow, kRow)) << "the next row is untouched";
}

INSTANTIATE_TEST_SUITE_P(Rows, RaidWriteHole,
                         ::testing::Values(TornRow{"DataMemberMissedItsChunk", 1, false},
                                           TornRow{"ParityMemberMissedItsChunk", 0, false},
                                           TornRow{"TornWhileAMemberWasAway", 1, true}),
                         [](const ::testing::TestParamInfo<TornRow>& info) { return std::string(info.param.name); });

TEST(RaidWriteIntent, ATornOrClearedRecordIsNoRecord)
{
    TempDir dir{"intent"};
    CRaidWriteIntent intent;
    ASSERT_EQ(intent.Open(dir.file("set.wip")), 0);
    LONGLONG offset = 0;
    ULONG length = 0;
    std::vector<UCHAR> data;
    EXPECT_FALSE(intent.ReadPending(&offset, &length, &data)) << "a new file";
    std::vector<UCHAR> payload = Pattern(8192, 5);
    ASSERT_EQ(intent.Begin(65536, 8192, payload.data()), 0);
    ASSERT_TRUE(intent.ReadPending(&offset, &length, &data));
    EXPECT_EQ(offset, 65536);
    EXPECT_EQ(length, 8192u);
    EXPECT_EQ(data, payload);
    // One byte of the data changed, as a write torn by the crash leaves it.
    std::string bytes = ReadWhole(dir.file("set.wip"));
    bytes[sizeof(RAID_WRITE_INTENT) + 100] ^= 1;
    WriteWhole(dir.file("set.wip"), bytes);
    EXPECT_FALSE(intent.ReadPending(&offset, &length, &data));
    ASSERT_EQ(intent.Begin(0, 4096, nullptr), 0);
    ASSERT_TRUE(intent.ReadPending(&offset, &length, &data));
    EXPECT_TRUE(data.empty());
    intent.End();
    EXPECT_FALSE(intent.ReadPending(&offset, &length, &data));
}

}  // namespace
