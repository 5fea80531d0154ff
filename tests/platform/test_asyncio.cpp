// Completion-routine file I/O: reads and writes complete on workers, signal
// their events, report failures to the routine, and the queue is bounded.
#include "platform/asyncio.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr LONG kBoundMs = 60000;  // a safety bound, never the expected path

// One request and what its routine reported.
struct Request {
    OVERLAPPED o{};  // first, so the routine finds the request from it
    HANDLE done = nullptr;
    // Atomic because a worker increments it while the test thread may read it. The plain fields
    // beside it are read only after a wait on `done` has succeeded.
    std::atomic<int> calls{0};
    // Starts at a value no test expects, so a routine that never stored its result can't pass for
    // success with 0.
    DWORD error = 0xFFFFFFFFu;
    DWORD bytes = 0xFFFFFFFFu;
    HANDLE gate = nullptr;  // when set, the routine waits for it
    HANDLE entered = nullptr;
};

// Runs on a worker. Results are stored before any event is set, and `done` is signalled last,
// because the test may then close that event and let the request go out of scope.
void Routine(DWORD error, DWORD bytes, LPOVERLAPPED o)
{
    auto* r = reinterpret_cast<Request*>(o);
    r->error = error;
    r->bytes = bytes;
    r->calls++;
    // Signalled before the wait on the gate, so a test can tell that this worker is now held.
    if (r->entered != nullptr)
        SetEvent(r->entered);
    if (r->gate != nullptr)
        WaitForSingleObject(r->gate, kBoundMs);
    SetEvent(r->done);
}

class AsyncIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, hence the writable string; `dir_` takes the name only
        // once the folder exists.
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/plat-asyncio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = ::CreateFile((dir_ + "/data").c_str(), 0, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        CloseHandle(file_);
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(dir_, ec);
    }

    static void Prepare(Request& r, uint64_t offset)
    {
        SetOverlappedOffset(&r.o, offset);
        // Manual-reset, so the event stays set if the routine finishes before the test starts
        // waiting.
        r.done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    }

    static void Finish(Request& r)
    {
        ASSERT_EQ(WaitForSingleObject(r.done, kBoundMs), 0u);
        EXPECT_EQ(r.calls.load(), 1);
        CloseHandle(r.done);
    }

    std::string dir_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST(AsyncIoSizing, WorkersFollowProcessorCount)
{
    struct {
        // Unknown counts (-1, 0) give 4 workers; the rest are clamped to 2..16, so 1 gives 2, 8
        // stays 8 and 24 gives 16.
        long processors;
        int workers;
    } cases[] = {{-1, 4}, {0, 4}, {1, 2}, {2, 2}, {8, 8}, {16, 16}, {24, 16}, {1000, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(AsyncIoWorkersFor(c.processors), c.workers) << c.processors;
}

TEST(AsyncIoArguments, MissingOverlappedOrRoutineIsRefused)
{
    char buffer[8];
    OVERLAPPED o{};
    errno = 0;
    // The missing argument is reported at once through errno, even though the handle is invalid
    // too. An invalid handle alone is accepted and reaches the routine as EBADF, as EdgeResults
    // checks.
    EXPECT_FALSE(ReadFileEx(INVALID_HANDLE_VALUE, buffer, 8, nullptr, Routine));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(WriteFileEx(INVALID_HANDLE_VALUE, buffer, 8, &o, nullptr));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(AsyncIoTest, WriteThenReadCompletesWithCounts)
{
    const char text[] = "completion routine data";
    Request w;
    Prepare(w, 4096);
    // The size counts the terminating zero (24 bytes), which the string comparison on the data
    // read back relies on.
    ASSERT_TRUE(WriteFileEx(file_, text, sizeof(text), &w.o, Routine));
    Finish(w);
    EXPECT_EQ(w.error, 0u);
    EXPECT_EQ(w.bytes, sizeof(text));
    EXPECT_GE(AsyncIoWorkerCount(), 2);
    EXPECT_LE(AsyncIoWorkerCount(), 16);

    char back[sizeof(text)] = {};
    Request r;
    Prepare(r, 4096);
    ASSERT_TRUE(ReadFileEx(file_, back, sizeof(back), &r.o, Routine));
    Finish(r);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.bytes, sizeof(text));
    EXPECT_STREQ(back, text);
}

TEST_F(AsyncIoTest, EdgeResults)
{
    char buffer[64];
    struct {
        const char* what;
        bool invalidHandle;
        // Each test starts with an empty file, so 1 MiB is past its end: success with 0 bytes, not
        // an error.
        uint64_t offset;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {"read beyond the end", false, 1 << 20, 0, 0},
        {"read on an invalid handle", true, 0, EBADF, 0},
    };
    for (const auto& c : cases) {
        Request r;
        Prepare(r, c.offset);
        ASSERT_TRUE(ReadFileEx(c.invalidHandle ? INVALID_HANDLE_VALUE : file_, buffer,
                               sizeof(buffer), &r.o, Routine))
            << c.what;
        Finish(r);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
    }
}

TEST_F(AsyncIoTest, ManyConcurrentWritesLandAtTheirOffsets)
{
    // Kept below the queue limit, so no request is refused even if the workers lag behind.
    constexpr int kRequests = 300;
    constexpr DWORD kBlock = 512;
    std::vector<std::vector<char>> blocks(kRequests);
    // Sized once and never grown: pending requests point into the elements.
    std::vector<Request> requests(kRequests);
    for (int i = 0; i < kRequests; i++) {
        // Neighbouring blocks get different letters (block 25 is 'Z', block 26 'A' again), so data
        // landing one block off shows up.
        blocks[i].assign(kBlock, static_cast<char>('A' + i % 26));
        Prepare(requests[i], static_cast<uint64_t>(i) * kBlock);
        ASSERT_TRUE(WriteFileEx(file_, blocks[i].data(), kBlock, &requests[i].o, Routine));
    }
    // All writes must finish before the reads start, since concurrent requests have no set order.
    for (auto& r : requests) {
        Finish(r);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.bytes, kBlock);
    }
    std::vector<std::vector<char>> back(kRequests, std::vector<char>(kBlock));
    std::vector<Request> reads(kRequests);
    for (int i = 0; i < kRequests; i++) {
        Prepare(reads[i], static_cast<uint64_t>(i) * kBlock);
        ASSERT_TRUE(ReadFileEx(file_, back[i].data(), kBlock, &reads[i].o, Routine));
    }
    for (int i = 0; i < kRequests; i++) {
        Finish(reads[i]);
        EXPECT_EQ(back[i], blocks[i]) << i;
    }
}

// With every worker held in a routine, the queue takes 1024 requests and
// refuses the next; all queued ones complete once the workers are free.
TEST_F(AsyncIoTest, FullQueueRefusesWithEagainAndDrains)
{
    char byte = 0;
    Request warm;
    Prepare(warm, 0);
    ASSERT_TRUE(ReadFileEx(file_, &byte, 1, &warm.o, Routine));
    Finish(warm);
    const int workers = AsyncIoWorkerCount();
    ASSERT_GT(workers, 0);

    // Manual-reset, so a single SetEvent releases every holder.
    HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::vector<Request> holders(workers);
    for (auto& h : holders) {
        Prepare(h, 0);
        h.gate = gate;
        h.entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(ReadFileEx(file_, &byte, 1, &h.o, Routine));
    }
    // Until every holder is inside its routine, some could still occupy queue places and the count
    // below would be off.
    for (auto& h : holders)
        ASSERT_EQ(WaitForSingleObject(h.entered, kBoundMs), 0u);

    std::vector<Request> queued(kAsyncIoQueueLimit);
    std::vector<char> sink(kAsyncIoQueueLimit);
    for (int i = 0; i < kAsyncIoQueueLimit; i++) {
        Prepare(queued[i], 0);
        ASSERT_TRUE(ReadFileEx(file_, &sink[i], 1, &queued[i].o, Routine)) << i;
    }
    Request extra;
    errno = 0;
    EXPECT_FALSE(ReadFileEx(file_, &byte, 1, &extra.o, Routine));
    EXPECT_EQ(errno, EAGAIN);

    SetEvent(gate);
    for (auto& h : holders) {
        Finish(h);
        CloseHandle(h.entered);
    }
    for (auto& q : queued)
        Finish(q);
    // Checked after the queue has drained: a refused request never reaches its routine.
    EXPECT_EQ(extra.calls.load(), 0);
    CloseHandle(gate);
}

}  // namespace
