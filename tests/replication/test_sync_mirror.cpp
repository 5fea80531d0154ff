// The synchronous mirror against a file partner: writes of the same blocks
// at once reach the local image and the partner in whatever order their
// threads run, and the partner still ends up equal to the local image.
#include "replication/range_guard.h"
#include "replication/sync_mirror.h"

#include "replication_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using target_test::FilePartnerTest;
using target_test::OverlappingWriters;
using target_test::SlowReadLun;

class SyncMirror : public FilePartnerTest {
protected:
    void SetUp() override
    {
        auto lun = std::make_unique<SlowReadLun>(dir_.file("local.img"));
        slowLun_ = lun.get();
        local_ = std::move(lun);
        const _ISCSI_APPLICATION_PARAMS params = PartnerParams();
        mirror_ = std::make_unique<CSyncMirror>("mirror-test", local_.get());
        ASSERT_EQ(mirror_->OpenRangeMap(dir_.file("mirror.ranges"), true), 0);
        ASSERT_EQ(mirror_->Initialize(&params, 0), 0);
    }

    static LARGE_INTEGER At(ULONGLONG offset)
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        return at;
    }
    // The two halves of a host write as the unit's hooks run them.
    int ToPartner(ULONGLONG offset, std::vector<unsigned char>& data)
    {
        ULONG done = 0;
        return mirror_->MirrorWrite(0, At(offset), static_cast<ULONG>(data.size()), data.data(), &done);
    }
    int Local(ULONGLONG offset, std::vector<unsigned char>& data)
    {
        const ULONG length = static_cast<ULONG>(data.size());
        const int rc = local_->VirtualWrite(0, At(offset), length, data.data(), 0);
        mirror_->WriteDone(0, At(offset), length, data.data(), false);
        return rc;
    }

    // The partner equals the local image and nothing waits for a copy.
    bool Converges(std::chrono::seconds bound)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const bool equal = mirror_->GetStatus(0) == MIRROR_STATE_WORKING && SidesEqual();
            if (equal || std::chrono::steady_clock::now() >= until) return equal;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    SlowReadLun* slowLun_ = nullptr;
    std::unique_ptr<CSyncMirror> mirror_;
};

TEST_F(SyncMirror, OverlappingWritesThatReachTheTwoSidesInOppositeOrdersAreCopiedAgain)
{
    // A reaches the partner first and the local image last: without a copy
    // the partner would keep B's data where the local image has A's.
    std::vector<unsigned char> a(8192, 0xAA), b(8192, 0xBB);
    ASSERT_EQ(ToPartner(0, a), 0);
    ASSERT_EQ(ToPartner(4096, b), 0);
    EXPECT_EQ(mirror_->GetStatus(0), MIRROR_STATE_PENDING) << "the overlapping range waits for a copy";
    ASSERT_EQ(Local(4096, b), 0);
    ASSERT_EQ(Local(0, a), 0);
    EXPECT_TRUE(Converges(std::chrono::seconds(20))) << "the partner differs from the local image";
}

TEST_F(SyncMirror, SaysWorkingOnlyOnceTheLastChunkCopiedIsOnThePartner)
{
    // The copy of each chunk now takes a while between its claim and the
    // partner's write: the state read meanwhile must not be WORKING.
    slowLun_->pauseMs = 300;
    std::vector<unsigned char> a(8192, 0xAA), b(8192, 0xBB);
    ASSERT_EQ(ToPartner(0, a), 0);
    ASSERT_EQ(ToPartner(4096, b), 0);
    ASSERT_EQ(Local(4096, b), 0);
    ASSERT_EQ(Local(0, a), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mirror_->GetStatus(0) != MIRROR_STATE_WORKING && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(mirror_->GetStatus(0), MIRROR_STATE_WORKING) << "the copy did not end";
    EXPECT_TRUE(SidesEqual()) << "WORKING while the partner still lacked a chunk";
}

TEST_F(SyncMirror, NeighbouringWritesUnderWayTogetherNeedNoCopy)
{
    // A session's sequential writes share chunks all the time: only bytes
    // written twice at once call for a copy.
    std::vector<unsigned char> first(4096, 0x11), second(4096, 0x22);
    ASSERT_EQ(ToPartner(0, first), 0);
    ASSERT_EQ(ToPartner(4096, second), 0);
    EXPECT_EQ(mirror_->PendingBytes(), 0u);
    ASSERT_EQ(Local(0, first), 0);
    ASSERT_EQ(Local(4096, second), 0);
    EXPECT_EQ(mirror_->GetStatus(0), MIRROR_STATE_WORKING);
    EXPECT_TRUE(SidesEqual());
}

TEST_F(SyncMirror, OverlappingWritesFromManyThreadsLeaveThePartnerEqual)
{
    // Each write pauses between its partner write and its local write.
    const int failures = OverlappingWriters(300, 3, [&](ULONGLONG offset, std::vector<unsigned char>& data) {
        const int rc = ToPartner(offset, data);
        std::this_thread::sleep_for(std::chrono::microseconds(data[0] % 8 * 250));
        return rc != 0 ? rc : Local(offset, data);
    });
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(Converges(std::chrono::seconds(30))) << "the partner differs from the local image";
}

// A host write meets a chunk a copy holds alone: its bounded wait gives up
// holding nothing (the copy's next take is not blocked), and succeeds once
// the chunk is free, also while another host write shares it.
TEST(RangeGuard, ABoundedSharedTakeGivesUpWholeAndSucceedsOnceTheChunkIsFree)
{
    CRangeGuard guard;
    constexpr ULONGLONG kChunk = CRangeGuard::kChunkBytes;
    {
        // The copy holds the second chunk; the write spans the first two.
        CRangeGuard::Range copying(guard, kChunk, kChunk, true);
        CRangeGuard::Range write(guard, 0, 2 * kChunk, std::chrono::milliseconds(50));
        EXPECT_FALSE(write.Held());
    }
    // Nothing of the write stayed held: a copy takes both chunks alone at once.
    {
        std::atomic<bool> took{false};
        std::thread copy([&] {
            CRangeGuard::Range both(guard, 0, 2 * kChunk, true);
            took = true;
        });
        copy.join();
        EXPECT_TRUE(took.load());
    }
    CRangeGuard::Range other(guard, 0, kChunk, false);
    CRangeGuard::Range write(guard, 0, 2 * kChunk, std::chrono::milliseconds(50));
    EXPECT_TRUE(write.Held());
}

}  // namespace
