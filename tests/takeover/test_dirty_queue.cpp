// The dirty-range queue on its own: the file it writes, the cluster it
// picks, reopening, refusing a foreign file, recovery through a parent
// (merging, resuming after a failed pass), the stripe locks; and the small
// rules of the failover device (error texts, the tie-break of partners).
#include "takeover_test_support.h"

#include "common/idle_work.h"
#include "eventlog/eventlog.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

using takeover_test::RecordingParent;

namespace {

// One record as it lies in the queue file after the header: three 32-bit fields, 12 bytes with no
// padding. Queue positions in the tests count in these units, so 12 is one entry and 36 is three.
struct Entry {
    uint32_t lun, cluster, one;
};

uint64_t FileSize(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<Entry> Entries(const std::string& path) {
    std::vector<Entry> out;
    uint64_t size = FileSize(path);
    // A file no longer than its header has no entries; the check also keeps the unsigned
    // subtraction below from wrapping to a huge size.
    if (size <= FAILOVER_QUEUE_HEADER_BYTES) return out;
    std::vector<uint8_t> raw = takeover_test::ReadAt(path, FAILOVER_QUEUE_HEADER_BYTES, size - FAILOVER_QUEUE_HEADER_BYTES);
    out.resize(raw.size() / sizeof(Entry));
    memcpy(out.data(), raw.data(), out.size() * sizeof(Entry));
    return out;
}

LARGE_INTEGER At(int64_t v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}

// Each test opens its queues as locals of its body. They are given a pointer to parent_, so they
// must be gone before the fixture's members are destroyed, which the end of the body ensures.
class DirtyQueueTest : public ::testing::Test {
protected:
    std::string Base() const { return dir_.path() + "/queue"; }
    std::string File() const { return Base() + ".lck"; }
    // The stripes of the 4 KiB at offset 0, held until the test leaves them.
    static std::vector<uint32_t> HoldFirstBlock(CFailoverHelper& q, uint32_t* count) {
        // Has room for every stripe, but just the first *count slots matter; the caller passes
        // that count back to LeaveCommitIoRange.
        std::vector<uint32_t> held(FAILOVER_STRIPE_COUNT);
        EXPECT_EQ(0u, q.EnterCommitIoRange(0, At(0), 4096, held.data(), FAILOVER_STRIPE_COUNT, count));
        return held;
    }
    // The queue is returned even when Initialize refuses, with the result in rc_, so that a test
    // can examine a refusal.
    std::unique_ptr<CFailoverHelper> Open(int64_t device = 64ll << 20, uint32_t cluster = 4096) {
        auto q = std::make_unique<CFailoverHelper>(&parent_);
        rc_ = q->Initialize(At(device), Base().c_str(), cluster);
        return q;
    }
    test_support::TempDir dir_;
    RecordingParent parent_;
    uint32_t rc_ = 0;
};

struct ClusterCase {
    const char* name;
    int64_t device;
    uint32_t requested;
    uint32_t expected;
};

class ClusterSizeTest : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterSizeTest, PicksTheSize) {
    EXPECT_EQ(GetParam().expected, FailoverClusterSize(GetParam().device, GetParam().requested));
}

// The cluster number in an entry has 32 bits, which bounds how many clusters a device may have. 20
// TiB in 4096-byte clusters would be 5,368,709,120, past 4,294,967,296, so the size doubles and
// leaves 2,684,354,560. 32 TiB in 8192-byte clusters is exactly 4,294,967,296, which still fits as
// numbers start at 0. A request of 6000 is rounded up to 12 sectors of 512, 6144.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ClusterSizeTest,
    ::testing::Values(ClusterCase{"small_request", 1ll << 30, 512, 4096},
                      ClusterCase{"whole_sectors", 1ll << 30, 6000, 6144},
                      ClusterCase{"tib_keeps_4096", 1ll << 40, 4096, 4096},
                      ClusterCase{"twenty_tib_doubles", 20ll << 40, 4096, 8192},
                      ClusterCase{"thirty_two_tib", 32ll << 40, 4096, 8192}),
    [](const ::testing::TestParamInfo<ClusterCase>& info) { return std::string(info.param.name); });

TEST_F(DirtyQueueTest, NewFileHasItsHeaderAndEntriesAreWholeClusters) {
    auto q = Open();
    ASSERT_EQ(0u, rc_);
    EXPECT_EQ(FAILOVER_QUEUE_HEADER_BYTES, FileSize(File()));
    std::vector<uint8_t> head = takeover_test::ReadAt(File(), 0, 24);
    ASSERT_EQ(24u, head.size());
    EXPECT_EQ(0x00, head[0]);
    EXPECT_EQ(0x01, head[1]) << "version 256, little-endian";
    uint32_t cluster = 0;
    memcpy(&cluster, head.data() + 12, 4);
    EXPECT_EQ(4096u, cluster);
    EXPECT_FALSE(q->IsDataDrity());

    // 6000 bytes at 1000 touch clusters 0 and 1.
    ASSERT_EQ(0u, q->VirtualWrite(3, At(1000), 6000));
    // The last byte is 1000 + 6000 - 1 = 6999, and 6999 / 4096 is 1, so the write is queued as two
    // entries that hold cluster numbers, not byte offsets.
    std::vector<Entry> e = Entries(File());
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(3u, e[0].lun);
    EXPECT_EQ(0u, e[0].cluster);
    EXPECT_EQ(1u, e[1].cluster);
    EXPECT_EQ(1u, e[1].one);
    EXPECT_TRUE(q->IsDataDrity());
    uint32_t pending = 0;
    // Outputs the caller does not want may be null. The pending figure counts entries, 2 here, not
    // their 24 bytes.
    q->GetDirtyQueueInfo(nullptr, nullptr, &pending);
    EXPECT_EQ(2u, pending);
    EXPECT_EQ(87u, q->VirtualWriteAlign(0, At(100), 4096)) << "unaligned offset";
}

TEST_F(DirtyQueueTest, PendingEntriesSurviveReopenAndACommittedQueueIsCut) {
    {
        auto q = Open();
        ASSERT_EQ(0u, q->VirtualWrite(0, At(8192), 4096));
    }
    {
        auto q = Open();
        ASSERT_EQ(0u, rc_);
        EXPECT_TRUE(q->IsDataDrity()) << "entries written before a restart are still pending";
        // Everything committed but not cut (a stop between the two steps).
        ASSERT_EQ(0u, q->AdvanceDirtyQueueStart(12));
        EXPECT_FALSE(q->IsDataDrity());
    }
    auto q = Open();
    ASSERT_EQ(0u, rc_);
    EXPECT_EQ(FAILOVER_QUEUE_HEADER_BYTES, FileSize(File())) << "start == end is cut back on open";
    EXPECT_FALSE(q->IsDataDrity());
}

// Appends from many writers at once share their syncs; every one of them
// returns once its entry is in the file, and none is lost or torn.
TEST_F(DirtyQueueTest, AppendsFromManyWritersAtOnceAreAllRecorded) {
    auto q = Open();
    ASSERT_EQ(0u, rc_);
    // 8 x 200 writes, each to a cluster of its own: writer 2's write 5 goes to 2 * 200 + 5 = 405.
    // The numbers run from 0 to 1599, so the file must hold each of them once.
    constexpr int kWriters = 8, kEach = 200;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i)
                if (q->VirtualWrite(0, At((static_cast<int64_t>(w) * kEach + i) * 4096), 4096) != 0) ++failed;
        });
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(0, failed.load());
    const std::vector<Entry> entries = Entries(File());
    ASSERT_EQ(static_cast<size_t>(kWriters * kEach), entries.size());
    std::vector<bool> seen(kWriters * kEach);
    for (const Entry& e : entries) {
        ASSERT_LT(e.cluster, seen.size());
        // With 1600 entries, none out of range and none repeated, every cluster written must be
        // there.
        EXPECT_FALSE(seen[e.cluster]) << e.cluster;
        seen[e.cluster] = true;
    }
}

TEST_F(DirtyQueueTest, ForeignFileIsRefusedAndLeftAlone) {
    // The tail is as long as two whole entries, so the size alone looks like a queue and the
    // refusal has to come from the content.
    std::string junk(FAILOVER_QUEUE_HEADER_BYTES + 24, 'x');
    int fd = ::open(File().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), ::write(fd, junk.data(), junk.size()));
    ::close(fd);
    auto q = Open();
    EXPECT_EQ(static_cast<uint32_t>(-1), rc_);
    EXPECT_EQ(junk.size(), FileSize(File()));
    std::vector<uint8_t> back = takeover_test::ReadAt(File(), 0, 16);
    EXPECT_EQ('x', back[2]);
}

TEST_F(DirtyQueueTest, CommitMergesRepeatsAndNeighboursAndCutsTheQueue) {
    auto q = Open();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, q->VirtualWrite(0, At(40960), 4096));
    ASSERT_EQ(0u, q->CommitToParent(0));
    ASSERT_EQ(1u, parent_.writes_.size()) << "one cluster queued three times is written once";
    EXPECT_EQ(40960, parent_.writes_[0].offset);
    EXPECT_EQ(4096u, parent_.writes_[0].length);
    uint64_t start = 0, end = 0;
    q->GetDirtyQueueInfo(&start, &end, nullptr);
    // Start is counted from the end of the header: three entries of 12 bytes are 36, the repeats
    // included. The commit moves start, and TryZeroDrityData then cuts the file.
    EXPECT_EQ(36u, start);
    EXPECT_EQ(0u, q->TryZeroDrityData());
    EXPECT_EQ(FAILOVER_QUEUE_HEADER_BYTES, FileSize(File()));

    // Neighbours in scattered order become one batch; another LUN its own.
    parent_.writes_.clear();
    // Clusters 3 to 6 make one write at 3 * 4096 = 12288 of 4 * 4096 = 16384 bytes, whatever order
    // they were queued in.
    for (int64_t c : {5, 3, 4, 6}) ASSERT_EQ(0u, q->VirtualWrite(0, At(c * 4096), 4096));
    ASSERT_EQ(0u, q->VirtualWrite(1, At(4 * 4096), 4096));
    ASSERT_EQ(0u, q->CommitToParent(0));
    ASSERT_EQ(2u, parent_.writes_.size());
    std::sort(parent_.writes_.begin(), parent_.writes_.end(),
              [](const auto& a, const auto& b) { return a.lun < b.lun; });
    EXPECT_EQ(3 * 4096, parent_.writes_[0].offset);
    EXPECT_EQ(4u * 4096, parent_.writes_[0].length);
    EXPECT_EQ(1u, parent_.writes_[1].lun);
}

TEST_F(DirtyQueueTest, FailedPassKeepsItsStartAndResumes) {
    auto q = Open();
    ASSERT_EQ(0u, q->VirtualWrite(0, At(0), 3 * 4096));
    parent_.failWrites_ = true;
    EXPECT_NE(0u, q->CommitToParent(0));
    EXPECT_TRUE(q->IsDataDrity());
    EXPECT_EQ(static_cast<uint32_t>(-1), q->TryZeroDrityData()) << "entries remain";
    // Closed before the new queue is opened: the assignment below would build the new one first
    // and destroy the old one after, with both on the same file for a time.
    q.reset();

    // A restart resumes from the stored start.
    parent_.failWrites_ = false;
    q = Open();
    ASSERT_EQ(0u, rc_);
    ASSERT_TRUE(q->IsDataDrity());
    ASSERT_EQ(0u, q->CommitToParent(0));
    ASSERT_EQ(1u, parent_.writes_.size());
    EXPECT_EQ(3u * 4096, parent_.writes_[0].length);
    EXPECT_FALSE(q->IsDataDrity());
}

// A partner that goes away fails every batch of a recovery run, and every
// run until it returns: one line tells it, one line with the count tells
// when the record was copied whole again.
TEST_F(DirtyQueueTest, CopyFailuresOfOneOutageMakeOneLineAndACount) {
    // Sets the log folder for this test and resets it on each way out, a failed ASSERT included.
    // It is declared before the queue and so destroyed after it, and lines logged while the queue
    // closes still go to this folder.
    struct LogHere {
        explicit LogHere(const std::string& folder) { SetSysLogFolder(folder.c_str()); }
        ~LogHere() { SetSysLogFolder(nullptr); }
    } logHere(dir_.path());
    const std::string log = dir_.path() + "/Quarvell.log";
    auto lines = [&](const std::string& what) {
        const std::string text = test_support::FileContents(log);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    auto q = Open(1ll << 30);
    ASSERT_EQ(0u, rc_);
    // Clusters 64 KiB apart never merge: each is a batch of its own.
    constexpr int kBatches = 40;
    for (int i = 0; i < kBatches; ++i) ASSERT_EQ(0u, q->VirtualWrite(0, At(i * 65536ll), 4096));
    parent_.failWrites_ = true;
    EXPECT_NE(0u, q->CommitToParent(0));
    EXPECT_NE(0u, q->CommitToParent(0)) << "a second run of the same outage";
    EXPECT_EQ(1u, lines("could not be copied")) << test_support::FileContents(log);
    EXPECT_EQ(1u, lines("could not be copied (ret=-11 (hex=0xfffffff5, the partner server is not logged on))"));
    EXPECT_EQ(0u, lines("errno"));
    EXPECT_EQ(0u, lines("copied whole again"));

    parent_.failWrites_ = false;
    ASSERT_EQ(0u, q->CommitToParent(0));
    EXPECT_FALSE(q->IsDataDrity());
    const std::string text = test_support::FileContents(log);
    // The match points into text, so the log is kept in a named string that outlives it.
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(text, counted, std::regex("copied whole again, after ([0-9]+) copies that failed")))
        << text;
    // How many batches a run tries before it gives up is left open: at least one failure in each
    // of the two runs makes 2, all 40 in both make 80.
    EXPECT_GE(std::stoi(counted[1]), 2) << "both runs' failures are counted";
    EXPECT_LE(std::stoi(counted[1]), 2 * kBatches);

    // The next outage is told again.
    ASSERT_EQ(0u, q->VirtualWrite(0, At(0), 4096));
    parent_.failWrites_ = true;
    EXPECT_NE(0u, q->CommitToParent(0));
    EXPECT_EQ(2u, lines("could not be copied"));
}

TEST_F(DirtyQueueTest, StripeLocksOfARange) {
    auto q = Open(20ll << 30);
    std::vector<uint32_t> stripes(FAILOVER_STRIPE_COUNT);
    uint32_t count = 0;
    // The longest range a 32-bit length can give in whole 4 KiB blocks, 4096 bytes short of 4 GiB.
    // It still touches 512 regions of 8 MiB, the last not to its end.
    ASSERT_EQ(0u, q->EnterCommitIoRange(0, At(0), 0xFFFFF000u, stripes.data(), FAILOVER_STRIPE_COUNT, &count));
    EXPECT_LE(count, 512u) << "4 GiB is 512 regions";
    EXPECT_TRUE(std::is_sorted(stripes.begin(), stripes.begin() + count));
    q->LeaveCommitIoRange(stripes.data(), count);
    EXPECT_EQ(8u, q->EnterCommitIoRange(0, At(0), 0xFFFFF000u, stripes.data(), 4, &count)) << "too many";
    EXPECT_EQ(87u, q->EnterCommitIoRange(0, At(-512), 512, stripes.data(), FAILOVER_STRIPE_COUNT, &count));
    ASSERT_EQ(0u, q->EnterCommitIoRange(0, At(0), 0, stripes.data(), FAILOVER_STRIPE_COUNT, &count));
    EXPECT_EQ(0u, count);
}

// A commit batch and a foreground write of the same 8 MiB region never
// overlap: the second waits until the first leaves.
TEST_F(DirtyQueueTest, RangesOfOneRegionExcludeEachOther) {
    auto q = Open();
    uint32_t count = 0;
    const std::vector<uint32_t> held = HoldFirstBlock(*q, &count);
    ASSERT_NE(0u, count);
    std::atomic<bool> released{false};
    std::atomic<bool> sawRelease{false};
    std::thread other([&] {
        std::vector<uint32_t> mine(FAILOVER_STRIPE_COUNT);
        uint32_t n = 0;
        // 1 MiB shares no byte with the block at 0, but lies in the same 8 MiB region, so this
        // call has to wait.
        if (q->EnterCommitIoRange(0, At(1 << 20), 4096, mine.data(), FAILOVER_STRIPE_COUNT, &n) == 0) {
            sawRelease = released.load();
            q->LeaveCommitIoRange(mine.data(), n);
        }
    });
    // Time for the other thread to reach its wait. If it starts later it still sees released set,
    // so a slow machine cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the stripes are left: the other way round, the thread could enter and read false
    // though the lock worked.
    released = true;
    q->LeaveCommitIoRange(held.data(), count);
    other.join();
    EXPECT_TRUE(sawRelease.load());
}

// A host connection's receive thread puts off the partner send of a write
// that holds a region's stripes until the partner answers; a second write
// of that region read in the same burst must not wait on the same thread
// for a send only that thread can make.
TEST_F(DirtyQueueTest, AWaitForStripesFirstRunsTheWorkThisThreadPutOff) {
    auto q = Open();
    uint32_t count = 0;
    const std::vector<uint32_t> held = HoldFirstBlock(*q, &count);
    ASSERT_NE(0u, count);
    std::atomic<bool> left{false};
    const auto leave = [&] {
        // Both the put-off send and the watchdog may call this; the exchange lets just the first
        // one leave the range, as by the second call its stripes are no longer held.
        if (!left.exchange(true)) q->LeaveCommitIoRange(held.data(), count);
    };
    struct Send : IIdleWork {
        std::function<void()> answered;
        void RunIdle() override { answered(); }
    };
    auto send = std::make_shared<Send>();
    send->answered = leave;
    std::atomic<bool> waitedOut{false};
    std::atomic<bool> entered{false};
    // Without the put-off work running first, only this ends the wait.
    std::thread watchdog([&] {
        // Waits up to 100 x 100 ms = 10 s, and ends early once the range is entered.
        for (int i = 0; i < 100 && !entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!entered.load()) {
            waitedOut = true;
            leave();
        }
    });
    {
        idle_work::ThreadScope receiving;
        idle_work::Defer(send.get(), send);
        std::vector<uint32_t> mine(FAILOVER_STRIPE_COUNT);
        uint32_t n = 0;
        // This same thread took the region's stripes above, and the put-off send is what leaves
        // them. It has to run inside this call, or the thread waits for itself until the watchdog
        // steps in.
        const uint32_t rc = q->EnterCommitIoRange(0, At(1 << 20), 4096, mine.data(), FAILOVER_STRIPE_COUNT, &n);
        entered = true;
        EXPECT_EQ(0u, rc);
        if (rc == 0) q->LeaveCommitIoRange(mine.data(), n);
    }
    watchdog.join();
    EXPECT_FALSE(waitedOut.load()) << "the wait ended only when the watchdog left the range";
}

struct ErrorCase {
    const char* name;
    int code;
    const char* expected;
};

class ErrorTextTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTextTest, Formats) {
    char text[256];
    FormatFailOverError(static_cast<uint32_t>(GetParam().code), text);
    EXPECT_STREQ(GetParam().expected, text);
}

// The engine's own meaning comes first, so -1 is not reported as errno 1. A negative code without
// one falls back to the system error of its absolute value, as -13 does to errno 13. 5000 has
// neither and shows just the number.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    ::testing::Values(
        ErrorCase{"named", -103, "ret=-103 (hex=0xffffff99, app=PELLARIX_ERR_WRITE_ERROR)"},
        ErrorCase{"general_failure_is_no_errno", -1, "ret=-1 (hex=0xffffffff, app=PELLARIX_ERR_UNKNOW)"},
        // The engine's codes share numbers with system errors (-11 is EAGAIN).
        ErrorCase{"partner_not_logged_on", -11, "ret=-11 (hex=0xfffffff5, the partner server is not logged on)"},
        ErrorCase{"long_words_to_their_first_clause", -165, "ret=-165 (hex=0xffffff5b, the failover pair is split)"},
        ErrorCase{"clause_ends_outside_brackets", -156,
                  "ret=-156 (hex=0xffffff64, the partner target already receives the copy of another application "
                  "(the partner server keeps a record of which source writes to each of its targets, whichever "
                  "server that source is on))"},
        ErrorCase{"errno", -13, "ret=-13 (hex=0xfffffff3, errno=13: Permission denied)"},
        ErrorCase{"partner_socket_error", -111, "ret=-111 (hex=0xffffff91, errno=111: Connection refused)"},
        ErrorCase{"plain", 5000, "ret=5000 (hex=0x00001388)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(FailOverTieBreak, ExactlyOneOfTwoNamedPartnersYields) {
    const char* a = "iqn.2026-01.test:a";
    const char* b = "iqn.2026-01.test:b";
    // Each partner asks with its own name first, so swapping the names must swap the answer.
    EXPECT_NE(FailOverShouldYieldPrOnlyService(a, b), FailOverShouldYieldPrOnlyService(b, a));
    const bool aYields = FailOverNameHash(a) > FailOverNameHash(b);
    EXPECT_EQ(aYields, FailOverShouldYieldPrOnlyService(a, b) != FALSE);
    // Without a partner name there is nobody to give way to, so the node does not yield.
    EXPECT_FALSE(FailOverShouldYieldPrOnlyService(a, ""));
    EXPECT_FALSE(FailOverShouldYieldPrOnlyService(a, nullptr));
    // The same name on both sides ranks nobody: both stop.
    EXPECT_TRUE(FailOverShouldYieldPrOnlyService(a, a));
    // Fixed results pin the hash: partners that computed it differently could both yield or both
    // go on serving.
    EXPECT_EQ(0x811C9DC5u, FailOverNameHash(""));
    EXPECT_EQ(0xE40C292Cu, FailOverNameHash("a"));
}

}  // namespace
