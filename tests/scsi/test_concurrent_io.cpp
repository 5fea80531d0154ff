// Four processing threads drive one unit at once, as a target does: each
// writes and reads its own interleaved stripes with WRITE(16)/READ(16), and
// the backing file must then hold exactly what was written.
#include "unit_fixture.h"

#include <fstream>
#include <thread>

namespace {

// Threads write and read back their own stripes of one shared unit over several rounds, and the
// unit is then flushed and its file compared with the last round's data. The stripes of different
// threads alternate on the disk but never overlap, so a mismatch means that data landed at the
// wrong place or was lost. Expected bytes are computed again from thread, stripe and round instead
// of being kept.
constexpr ULONG kThreads = 4;
constexpr ULONG kStripeBlocks = 16;
constexpr ULONG kStripes = 64;  // per thread
constexpr ULONG kRounds = 3;
// 4 * 64 * 16 = 4096 blocks, 2 MiB: the stripes cover the unit without a gap, so the final
// comparison checks every byte of the file.
constexpr ULONG kUnitBlocks = kThreads * kStripes * kStripeBlocks;

struct ConcurrentCase {
    const char* name;
    ULONG media;
};

class ConcurrentIo : public ::testing::TestWithParam<ConcurrentCase> {};

// The bytes a thread writes to a stripe in a round.
std::vector<UCHAR> StripeData(ULONG thread, ULONG stripe, ULONG round)
{
    std::vector<UCHAR> data(kStripeBlocks * 512);
    // The seed differs for each write as long as rounds stay below 10 and stripes below 10000;
    // otherwise stale or misplaced data could pass as the expected data.
    FillPattern(data.data(), data.size(), thread * 100000 + stripe * 10 + round);
    return data;
}

ULONGLONG StripeLba(ULONG thread, ULONG stripe)
{
    // Thread 1's stripe 2 is the ninth on the disk: (2 * 4 + 1) * 16 = LBA 144.
    return static_cast<ULONGLONG>(stripe * kThreads + thread) * kStripeBlocks;
}

TEST_P(ConcurrentIo, PositionedWritesLandWhereTheyWereSent)
{
    TempDir dir;
    std::string path = dir.file("backing.img");
    {
        // The inner scope closes the stream, so the file has its full size before the unit opens
        // it.
        std::ofstream out(path, std::ios::binary);
        std::vector<char> zeros(kUnitBlocks * 512, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    TestUnit unit(GetParam().media, ISCSI_TARGET_TYPE_DISK, path, 0);
    ASSERT_EQ(0u, unit.initResult);
    ASSERT_EQ(static_cast<LONGLONG>(kUnitBlocks) * 512, unit->GetDeviceSize());

    // One counter per thread, so the threads need no lock; they are read only after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ScopedSession session;
            for (ULONG round = 0; round < kRounds; ++round)
                for (ULONG stripe = 0; stripe < kStripes; ++stripe) {
                    std::vector<UCHAR> data = StripeData(t, stripe, round);
                    TestSrb write(session, Cdb16(0x8A, StripeLba(t, stripe), kStripeBlocks),
                                  SRB_DATA_OUT, static_cast<ULONG>(data.size()));
                    memcpy(write.data(), data.data(), data.size());
                    TestSrb read(session, Cdb16(0x88, StripeLba(t, stripe), kStripeBlocks),
                                 SRB_DATA_IN, static_cast<ULONG>(data.size()));
                    // The order matters: the read is sent only once the write is done, and no
                    // other thread touches this stripe, so it must return this round's bytes.
                    if (unit->ScsiCommand(&write.srb) != SCSI_CMD_DONE ||
                        unit->ScsiCommand(&read.srb) != SCSI_CMD_DONE ||
                        memcmp(read.data(), data.data(), data.size()) != 0)
                        ++failures[t];
                }
        });
    for (auto& thread : threads)
        thread.join();
    for (ULONG t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, failures[t]) << "thread " << t;

    // The flush comes before the file is read through a separate stream, as the unit is still
    // open. The session is filled in afterwards because it is created after the request.
    TestSrb sync(nullptr, {0x35}, SRB_NO_DATA, 0);
    ScopedSession session;
    sync.srb.Session = session;
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&sync.srb));
    std::ifstream in(path, std::ios::binary);
    std::vector<UCHAR> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(static_cast<size_t>(kUnitBlocks) * 512, file.size());
    for (ULONG t = 0; t < kThreads; ++t)
        for (ULONG stripe = 0; stripe < kStripes; ++stripe) {
            // Each round overwrites the one before, so only the data of round 2 may remain.
            std::vector<UCHAR> expected = StripeData(t, stripe, kRounds - 1);
            ASSERT_EQ(0, memcmp(file.data() + StripeLba(t, stripe) * 512, expected.data(),
                                expected.size()))
                << "thread " << t << " stripe " << stripe;
        }
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, ConcurrentIo,
    ::testing::Values(ConcurrentCase{"FileHandle", ISCSI_TARGET_MEDIA_TYPE_DISK},
                      ConcurrentCase{"LayeredImage", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE},
                      ConcurrentCase{"Partition", ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& i) { return std::string(i.param.name); });

}  // namespace
