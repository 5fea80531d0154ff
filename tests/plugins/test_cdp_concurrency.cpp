// The CDP store written from several threads at once, each on its own part
// of the disk, two of them also on one shared range and all of them on
// pieces that overlap their neighbours': every earlier time a thread marked
// between its writes reads its part as it was then, before and after a
// reopen, the shared range holds one of the writes made to it, and the
// overlapping pieces hold last writes whole.
#include "support/temp_dir.h"
#include "platform/winfileobj.h"
#include "plugins/cdp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint64_t kDisk = 8 << 20;
constexpr uint32_t kPart = 64 * 1024;
constexpr int kThreads = 8;
constexpr int kWrites = 12;
constexpr uint64_t kShared = kDisk - kPart;  // the range two threads both write
// Where every thread also writes a piece of its own, each overlapping the
// pieces of the three threads before and after it.
constexpr uint64_t kOverlap = kShared - kPart;
constexpr uint32_t kOverlapStep = 4096;
constexpr uint32_t kOverlapPiece = 4 * kOverlapStep;

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(offset);
    return v;
}

// A data file given the disk's whole size and mapped, as a served CDP
// disk's is, so the store's writes go through the mapping.
void ServeData(CWinFile& data)
{
    LARGE_INTEGER size{};
    ASSERT_EQ(0, data.GetSize(&size));
    if (size.QuadPart < LONGLONG(kDisk)) {
        ASSERT_EQ(0, data.SetSize(At(kDisk)));
    }
    data.MapForReadsAndWrites();
}

struct Store {
    explicit Store(const std::string& dir)
        : classFile((dir + "/vol.cls").c_str(), 0, 0), dataFile((dir + "/vol.cdp").c_str(), 0, 0),
          cdp(nullptr, &classFile, &dataFile)
    {
    }
    // Opened, and its files mapped, as a served CDP disk's are.
    int Open()
    {
        const int rc = cdp.Initialize(At(kDisk));
        if (rc == 0) {
            ServeData(dataFile);
            classFile.MapForReadsAndWrites();
        }
        return rc;
    }
    CWinFile classFile, dataFile;
    CCDP cdp;
};

struct Timeline {
    std::vector<ULONGLONG> marks;
    std::vector<std::vector<uint8_t>> states;  // the thread's part at each mark
};

ULONGLONG Mark()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ULONGLONG t = CCDP::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
}

// Times the journal no longer holds are refused; every later one reads as
// it was.
void ExpectTimelines(CCDP& cdp, const std::vector<Timeline>& timelines, const char* when)
{
    const ULONGLONG historyStart = cdp.HistoryStart();
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < timelines[t].marks.size(); ++i) {
            std::vector<uint8_t> got(kPart);
            const int expect = timelines[t].marks[i] < historyStart ? -ENODATA : 0;
            ASSERT_EQ(expect, cdp.VirtualRead(At(uint64_t(t) * kPart), kPart, got.data(), timelines[t].marks[i]))
                << "thread " << t << " mark " << i << " " << when;
            if (expect == 0) {
                EXPECT_EQ(timelines[t].states[i], got) << "thread " << t << " mark " << i << " " << when;
            }
        }
    }
}

// The word every 4 KiB of thread t's overlapping piece holds after its
// write i.
uint32_t OverlapWord(int t, int i) { return (uint32_t(t + 1) << 16) | uint32_t(i + 1); }

// Each thread writes `writes` pieces of several sizes and places into its
// own part, marking a time before each; the first two also write the
// shared range after each piece, and every thread its overlapping piece.
std::vector<Timeline> WriteAtOnce(CCDP& cdp, int writes)
{
    std::vector<Timeline> timelines(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cdp, &timelines, t, writes] {
            Timeline& line = timelines[t];
            std::vector<uint8_t> part(kPart, 0);
            for (int i = 0; i < writes; ++i) {
                line.marks.push_back(Mark());
                line.states.push_back(part);
                const uint32_t length = 4096 * (1 + i % 4);
                const uint32_t within = 512 * ((i * 13 + t) % 64) % (kPart - length + 1) / 512 * 512;
                std::vector<uint8_t> data(length, static_cast<uint8_t>(t * 16 + i + 1));
                ASSERT_EQ(0, cdp.VirtualWrite(At(uint64_t(t) * kPart + within), length, data.data()));
                std::copy(data.begin(), data.end(), part.begin() + within);
                if (t < 2) {
                    std::vector<uint8_t> shared(kPart, static_cast<uint8_t>(0xA0 + t));
                    ASSERT_EQ(0, cdp.VirtualWrite(At(kShared), kPart, shared.data()));
                }
                const std::vector<uint32_t> piece(kOverlapPiece / 4, OverlapWord(t, i));
                ASSERT_EQ(0, cdp.VirtualWrite(At(kOverlap + uint64_t(t) * kOverlapStep), kOverlapPiece, piece.data()));
            }
            line.marks.push_back(CDP_TIME_NOW);
            line.states.push_back(part);
        });
    }
    for (std::thread& th : threads)
        th.join();
    return timelines;
}

// Writes of one range keep their order: every 4 KiB the overlapping pieces
// cover holds, whole, the last write of one of the threads whose piece
// covers it (an earlier write of a thread landing after a later one, or
// two writes mixed, shows as anything else).
void ExpectOverlapHoldsLastWrites(CCDP& cdp, int writes, const char* when)
{
    constexpr int kBlocks = (kThreads - 1) * kOverlapStep / 4096 + kOverlapPiece / 4096;
    std::vector<uint32_t> got(kBlocks * 1024);
    ASSERT_EQ(0, cdp.VirtualRead(At(kOverlap), kBlocks * 4096, got.data(), CDP_TIME_NOW));
    for (int b = 0; b < kBlocks; ++b) {
        const uint32_t* words = got.data() + b * 1024;
        bool last = false;
        for (int t = 0; t < kThreads; ++t) {
            const bool covers = uint64_t(t) * kOverlapStep <= uint64_t(b) * 4096 &&
                                uint64_t(b) * 4096 < uint64_t(t) * kOverlapStep + kOverlapPiece;
            last = last || (covers && words[0] == OverlapWord(t, writes - 1));
        }
        EXPECT_TRUE(last && std::count(words, words + 1024, words[0]) == 1024)
            << "block " << b << " of the overlapping pieces holds " << std::hex << words[0] << " " << when;
    }
}

TEST(CdpConcurrency, ThreadsWritingAtOnceKeepEachPartsHistory)
{
    test_support::TempDir dir;
    ULONGLONG beforeAll = 0;  // after the journal was made: it holds nothing older
    std::vector<Timeline> timelines;
    {
        Store s(dir.path());
        ASSERT_EQ(0, s.Open());
        beforeAll = Mark();
        timelines = WriteAtOnce(s.cdp, kWrites);
        ExpectTimelines(s.cdp, timelines, "while open");
        std::vector<uint8_t> shared(kPart);
        ASSERT_EQ(0, s.cdp.VirtualRead(At(kShared), kPart, shared.data(), CDP_TIME_NOW));
        EXPECT_TRUE(shared == std::vector<uint8_t>(kPart, 0xA0) || shared == std::vector<uint8_t>(kPart, 0xA1));
        ExpectOverlapHoldsLastWrites(s.cdp, kWrites, "while open");
        ASSERT_EQ(0, s.cdp.Flush());
    }
    Store again(dir.path());
    ASSERT_EQ(0, again.Open());
    ExpectTimelines(again.cdp, timelines, "after reopen");
    ExpectOverlapHoldsLastWrites(again.cdp, kWrites, "after reopen");
    // Before any write the shared range and the overlapping pieces were
    // zeros: undoing every write made to them, newest first, must come back
    // there.
    std::vector<uint8_t> first(2 * kPart, 0xEE);
    ASSERT_EQ(0, again.cdp.VirtualRead(At(kOverlap), 2 * kPart, first.data(), beforeAll));
    EXPECT_EQ(std::vector<uint8_t>(2 * kPart, 0), first);
}

// Threads writing pieces of a few blocks into one small region at once,
// each piece overlapping many others: at every time a write was made or
// acknowledged, and now, each block reads whole as one write left it, one
// not yet begun then never, nor one that a write begun after it was
// acknowledged had replaced by then; before and after a reopen.
TEST(CdpConcurrency, OverlappingWritesAtOnceReadAtEveryTimeInAnOrderTheyCouldHaveHad)
{
    // The region starts off any power-of-two boundary past 8 KiB, so pieces
    // fall across whatever alignment the store may cut ranges at.
    constexpr int kBlocks = 32, kPieces = 300;
    constexpr uint64_t kRegion = 10 * 4096;
    struct Made {
        int from, to;  // blocks
        ULONGLONG begun, acknowledged;
    };
    // Thread t's write i holds the word (t + 1) << 16 | (i + 1); 0: the disk
    // before them all, "acknowledged" at time 0.
    std::vector<std::vector<Made>> made(kThreads, std::vector<Made>(kPieces));
    test_support::TempDir dir;
    Store s(dir.path());
    ASSERT_EQ(0, s.Open());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&s, &made, t] {
            for (int i = 0; i < kPieces; ++i) {
                const int blocks = 1 + (i + t) % 3, from = (i * 7 + t * 3) % (kBlocks - blocks + 1);
                const std::vector<uint32_t> piece(blocks * 1024, OverlapWord(t, i));
                Made& m = made[t][i];
                m = {from, from + blocks, CCDP::Now(), 0};
                ASSERT_EQ(0, s.cdp.VirtualWrite(At(kRegion + uint64_t(from) * 4096), blocks * 4096, piece.data()));
                m.acknowledged = CCDP::Now();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();

    // When block b, left as `word`, had been written again by a write begun
    // after that one was acknowledged, at the earliest (found once for each).
    std::map<std::pair<int, uint32_t>, ULONGLONG> replaced;
    auto replacedAt = [&](int b, uint32_t word, const Made& m) {
        auto [at, fresh] = replaced.try_emplace({b, word}, CDP_TIME_NOW);
        if (fresh)
            for (const std::vector<Made>& line : made)
                for (const Made& later : line)
                    if (later.from <= b && b < later.to && later.begun > m.acknowledged)
                        at->second = std::min(at->second, later.acknowledged);
        return at->second;
    };
    // Whether block b may read as `word` at `time`.
    auto may = [&](int b, uint32_t word, ULONGLONG time) {
        Made m{0, kBlocks, 0, 0};
        if (word != 0) {
            const int t = int(word >> 16) - 1, i = int(word & 0xFFFF) - 1;
            if (t < 0 || t >= kThreads || i < 0 || i >= kPieces)
                return false;
            m = made[t][i];
        }
        return m.from <= b && b < m.to && m.begun <= time && replacedAt(b, word, m) >= time;
    };
    auto expectOrder = [&](CCDP& cdp, const char* when) {
        std::vector<ULONGLONG> times = {CDP_TIME_NOW};
        for (const std::vector<Made>& line : made)
            for (int i = 0; i < kPieces; i += 10)
                times.insert(times.end(), {line[i].begun, line[i].acknowledged});
        int wrong = 0;
        for (const ULONGLONG time : times) {
            std::vector<uint32_t> got(kBlocks * 1024);
            ASSERT_EQ(0, cdp.VirtualRead(At(kRegion), kBlocks * 4096, got.data(), time));
            for (int b = 0; b < kBlocks; ++b) {
                const uint32_t* words = got.data() + b * 1024;
                if (std::count(words, words + 1024, words[0]) != 1024 || !may(b, words[0], time)) {
                    if (++wrong <= 5)
                        ADD_FAILURE() << "block " << b << " at " << time << " reads " << std::hex << words[0] << " "
                                      << when;
                }
            }
        }
        EXPECT_EQ(0, wrong) << when;
    };
    expectOrder(s.cdp, "while open");
    ASSERT_EQ(0, s.cdp.Flush());
    Store again(dir.path());
    ASSERT_EQ(0, again.Open());
    expectOrder(again.cdp, "after reopen");
}

// A journal of 1 MiB that the writes go round several times: drops made
// ahead of the head are flushed while other threads still append, and
// whatever history the ring keeps reads as it was, before and after a
// reopen.
TEST(CdpConcurrency, ThreadsGoingRoundASmallJournalKeepTheHistoryItHolds)
{
    test_support::TempDir dir;
    CdpSetJournalCapacity(1 << 20);
    std::vector<Timeline> timelines;
    {
        Store s(dir.path());
        ASSERT_EQ(0, s.Open());
        CdpSetJournalCapacity(0);
        // 8 threads x 40 writes of 10 KiB on average and 40 of 16 KiB, two
        // of them with a further 64 KiB each: some 13 MiB through a 1 MiB
        // ring.
        timelines = WriteAtOnce(s.cdp, 40);
        // The oldest history went; the last writes' is kept.
        ULONGLONG lastMark = 0;
        for (const Timeline& line : timelines)
            lastMark = std::max(lastMark, line.marks[39]);
        EXPECT_GT(s.cdp.HistoryStart(), timelines[0].marks[0]);
        EXPECT_LT(s.cdp.HistoryStart(), lastMark);
        ExpectTimelines(s.cdp, timelines, "while open");
        ExpectOverlapHoldsLastWrites(s.cdp, 40, "while open");
    }
    Store again(dir.path());
    ASSERT_EQ(0, again.Open());
    ExpectTimelines(again.cdp, timelines, "after reopen");
    ExpectOverlapHoldsLastWrites(again.cdp, 40, "after reopen");
}

// A journal file that passes every call to the file; a test's journal
// changes the calls it watches.
class JournalFile : public IFileImpl {
public:
    explicit JournalFile(const std::string& path) : m_file(path.c_str(), 0, 0) {}
    int CreateFile(DWORD disposition, DWORD flags, DWORD* created) override
    {
        return m_file.CreateFile(disposition, flags, created);
    }
    int VirtualRead(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done) override
    {
        return m_file.VirtualRead(offset, length, buffer, done);
    }
    int VirtualReadThrough(LARGE_INTEGER offset, DWORD length, void* buffer) override
    {
        return m_file.VirtualReadThrough(offset, length, buffer);
    }
    int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer, DWORD* done) override
    {
        return m_file.VirtualWrite(offset, length, buffer, done);
    }
    int GetSize(LARGE_INTEGER* size) override { return m_file.GetSize(size); }
    int Flush() override { return m_file.Flush(); }
    int WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer) override
    {
        return m_file.WriteThrough(offset, length, buffer);
    }

protected:
    CWinFile m_file;
};

// A journal file whose flushes and writes through wait at a gate while it
// is closed, and which counts those and header writes from the last Recount
// on.
class GatedJournal : public JournalFile {
public:
    explicit GatedJournal(const std::string& path) : JournalFile(path) {}
    void Recount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entered = 0;
        m_headers = 0;
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Whether a flush came to the closed gate within the bound.
    bool FlushWaits()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered > 0; });
    }
    bool HeaderWritten()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_headers > 0;
    }
    int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer, DWORD* done) override
    {
        if (offset.QuadPart < 4096) {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_headers;
        }
        return m_file.VirtualWrite(offset, length, buffer, done);
    }
    int Flush() override
    {
        PassGate();
        return m_file.Flush();
    }
    int WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer) override
    {
        PassGate();
        return m_file.WriteThrough(offset, length, buffer);
    }

private:
    void PassGate()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_entered = 0;
    int m_headers = 0;
};

enum class FlushOf { SynchronizeCache, DroppedRecords };

class CdpFlushUnderWay : public testing::TestWithParam<FlushOf> {};

// A journal flush that takes long, whether an initiator's SYNCHRONIZE CACHE
// or the header naming records dropped ahead of the head, holds up no write
// that does not need it; every write is there once the flush has ended.
TEST_P(CdpFlushUnderWay, HoldsUpNoWrite)
{
    const bool drops = GetParam() == FlushOf::DroppedRecords;
    test_support::TempDir dir;
    GatedJournal journal(dir.path() + "/vol.cls");
    CWinFile data((dir.path() + "/vol.cdp").c_str(), 0, 0);
    if (drops)
        CdpSetJournalCapacity(1 << 20);
    CCDP cdp(nullptr, &journal, &data);
    ASSERT_EQ(0, cdp.Initialize(At(kDisk)));
    CdpSetJournalCapacity(0);
    auto write = [&cdp](uint32_t n) {
        const std::vector<uint32_t> piece(1024, n);
        return cdp.VirtualWrite(At((n % 512) * 4096ull), 4096, piece.data());
    };
    ASSERT_EQ(0, write(1));  // the first record's header is flushed here
    uint32_t written = 1;
    // The ring's first drop: the append that makes it lies in the space it
    // drops, so it waits for the flush.
    journal.Recount();
    while (drops && !journal.HeaderWritten() && written < 2000)
        ASSERT_EQ(0, write(++written));
    journal.Recount();
    journal.Close();
    std::future<int> flush;
    if (drops) {
        // The next drop is made a slice ahead of the head: the write that
        // makes it comes back while its drop's flush waits at the gate.
        std::future<int> writes = std::async(std::launch::async, [&] {
            while (!journal.HeaderWritten() && written < 4000)
                if (int rc = write(++written); rc != 0)
                    return rc;
            return 0;
        });
        const bool returned = writes.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the write that dropped records waited for their flush";
        EXPECT_TRUE(journal.FlushWaits()) << "the drop's header was not flushed";
        journal.Open();
        ASSERT_EQ(0, writes.get());
        ASSERT_TRUE(journal.HeaderWritten()) << "no drop after " << written << " writes through a 1 MiB journal";
    } else {
        flush = std::async(std::launch::async, [&cdp] { return cdp.Flush(); });
        EXPECT_TRUE(journal.FlushWaits()) << "the flush did not reach the journal";
        std::future<int> one = std::async(std::launch::async, [&] { return write(++written); });
        const bool returned = one.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "a write waited for another initiator's flush";
        journal.Open();
        EXPECT_EQ(0, one.get());
        EXPECT_EQ(0, flush.get());
    }
    // Round the ring again, then every slot holds its last write.
    for (uint32_t i = 0; i < 600; ++i)
        ASSERT_EQ(0, write(++written));
    for (uint32_t n = written - 511; n <= written; ++n) {
        std::vector<uint32_t> now(1024);
        ASSERT_EQ(0, cdp.VirtualRead(At((n % 512) * 4096ull), 4096, now.data(), CDP_TIME_NOW));
        ASSERT_EQ(std::vector<uint32_t>(1024, n), now) << "slot of write " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, CdpFlushUnderWay, testing::Values(FlushOf::SynchronizeCache, FlushOf::DroppedRecords),
                         [](const testing::TestParamInfo<FlushOf>& info) {
                             return info.param == FlushOf::SynchronizeCache ? "SynchronizeCache" : "DroppedRecords";
                         });

}  // namespace

// A journal file whose record writes take a while, so writers pile up
// behind each other unless they write their records side by side, and one
// of whose record writes fails once FailLater is called.
class SlowJournal : public JournalFile {
public:
    explicit SlowJournal(const std::string& path) : JournalFile(path) {}
    // The `count`-th record write from now fails.
    void FailLater(int count) { m_failAt = m_recordWrites.load() + count; }
    int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer, DWORD* done) override
    {
        if (offset.QuadPart < 4096)  // the header
            return m_file.VirtualWrite(offset, length, buffer, done);
        const int writing = ++m_writing;
        for (int seen = mostAtOnce.load(); seen < writing && !mostAtOnce.compare_exchange_weak(seen, writing);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const int rc = ++m_recordWrites == m_failAt ? -EIO : m_file.VirtualWrite(offset, length, buffer, done);
        --m_writing;
        return rc;
    }

    std::atomic<int> mostAtOnce{0};  // record writes under way at once, at most

private:
    std::atomic<int> m_failAt{0};
    std::atomic<int> m_recordWrites{0};
    std::atomic<int> m_writing{0};
};

// Writers with no pause between their writes, their records going to the
// journal side by side, one record's write failing: every write told it
// failed left the disk as it was, every other is there now, and the time
// before them all reads as it was (each written record undone, none of the
// failed ones taken).
TEST(CdpConcurrency, RecordsWrittenSideBySideAndOneOfThemFailing)
{
    constexpr int kSlots = kPart / 4096;  // 4 KiB writes, one slot each, per thread
    constexpr uint8_t kBefore = 0x5A;
    test_support::TempDir dir;
    SlowJournal journal(dir.path() + "/vol.cls");
    CWinFile data((dir.path() + "/vol.cdp").c_str(), 0, 0);
    CCDP cdp(nullptr, &journal, &data);
    ASSERT_EQ(0, cdp.Initialize(At(kDisk)));
    const std::vector<uint8_t> before(kThreads * kPart, kBefore);
    ASSERT_EQ(0, cdp.VirtualWrite(At(0), kThreads * kPart, before.data()));
    const ULONGLONG beforeAll = Mark();
    journal.FailLater(6);
    std::vector<std::vector<int>> outcomes(kThreads, std::vector<int>(kSlots));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cdp, &outcomes, t] {
            for (int i = 0; i < kSlots; ++i) {
                const std::vector<uint8_t> piece(4096, static_cast<uint8_t>(0x80 + t * kSlots + i));
                outcomes[t][i] = cdp.VirtualWrite(At(uint64_t(t) * kPart + i * 4096ull), 4096, piece.data());
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_GE(journal.mostAtOnce.load(), 2) << "the records were written one at a time";
    int failed = 0;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<uint8_t> now(kSlots * 4096), then(kSlots * 4096, 0xEE);
        ASSERT_EQ(0, cdp.VirtualRead(At(uint64_t(t) * kPart), kSlots * 4096, now.data(), CDP_TIME_NOW));
        ASSERT_EQ(0, cdp.VirtualRead(At(uint64_t(t) * kPart), kSlots * 4096, then.data(), beforeAll));
        EXPECT_EQ(kSlots * 4096, std::count(then.begin(), then.end(), kBefore)) << "thread " << t;
        for (int i = 0; i < kSlots; ++i) {
            const int rc = outcomes[t][i];
            EXPECT_TRUE(rc == 0 || rc == -EIO) << "thread " << t << " write " << i << ": " << rc;
            failed += rc != 0;
            const uint8_t expect = rc == 0 ? static_cast<uint8_t>(0x80 + t * kSlots + i) : kBefore;
            EXPECT_EQ(4096, std::count(now.begin() + i * 4096, now.begin() + (i + 1) * 4096, expect))
                << "thread " << t << " write " << i << (rc == 0 ? " (acknowledged)" : " (failed)");
        }
    }
    EXPECT_GE(failed, 1);
}

// A journal file that counts flushes of the whole file and writes through.
class CountingJournal : public JournalFile {
public:
    using JournalFile::JournalFile;
    int Flush() override
    {
        ++flushes;
        return m_file.Flush();
    }
    int WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer) override
    {
        ++writesThrough;
        return m_file.WriteThrough(offset, length, buffer);
    }
    std::atomic<int> flushes{0}, writesThrough{0};
};

// Going round the journal drops old records again and again; each drop puts
// only the header on stable storage: a flush of the whole journal there
// would have every write wait for the journal's writeback to the disk.
TEST(CdpConcurrency, DropsPutOnlyTheHeaderOnStableStorage)
{
    test_support::TempDir dir;
    CountingJournal journal(dir.path() + "/vol.cls");
    CWinFile data((dir.path() + "/vol.cdp").c_str(), 0, 0);
    CdpSetJournalCapacity(1 << 20);
    CCDP cdp(nullptr, &journal, &data);
    const int opened = cdp.Initialize(At(kDisk));
    CdpSetJournalCapacity(0);
    ASSERT_EQ(0, opened);
    const ULONGLONG start = cdp.HistoryStart();
    // Some 4 times round with 4 KiB writes.
    for (uint32_t n = 0; n < 1000; ++n) {
        const std::vector<uint32_t> piece(1024, n);
        ASSERT_EQ(0, cdp.VirtualWrite(At((n % 256) * 4096ull), 4096, piece.data()));
    }
    EXPECT_GT(cdp.HistoryStart(), start) << "nothing was dropped";
    EXPECT_EQ(0, journal.flushes.load());
    EXPECT_GE(journal.writesThrough.load(), 3);
}

// A journal file whose next whole-record write, once armed, waits at a gate
// until let go and then fails, having written nothing: the record of a
// writer the process's end caught before it had written it.
class StalledRecordJournal : public JournalFile {
public:
    using JournalFile::JournalFile;
    void Arm()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_armed = true;
    }
    // Whether a record write came to the gate within the bound.
    bool Stalled()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_stalled; });
    }
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_letGo = true;
        }
        m_changed.notify_all();
    }
    int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer, DWORD* done) override
    {
        if (offset.QuadPart >= 4096 && length > 48) {  // a whole record, not the header put in first
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_armed) {
                m_armed = false;
                m_stalled = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_letGo; });
                return -EIO;
            }
        }
        return m_file.VirtualWrite(offset, length, buffer, done);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false, m_stalled = false, m_letGo = false;
};

// One writer held in the middle of writing its record: a write of another
// range goes on and is acknowledged meanwhile, reads of the past undo it
// and leave the held one out, and a store opened over the files as they are
// then (what the process's end would leave) passes over the record never
// written, keeps the later ones and goes on appending after them.
TEST(CdpConcurrency, AWriterHeldInItsRecordHoldsUpNoOtherAndAReopenPassesOverIt)
{
    constexpr uint8_t kBefore = 0x5A;
    test_support::TempDir dir;
    const std::string journalPath = dir.path() + "/vol.cls", dataPath = dir.path() + "/vol.cdp";
    StalledRecordJournal journal(journalPath);
    CWinFile data(dataPath.c_str(), 0, 0);
    CCDP cdp(nullptr, &journal, &data);
    ASSERT_EQ(0, cdp.Initialize(At(kDisk)));
    ServeData(data);
    const std::vector<uint8_t> before(2 * kPart, kBefore);
    ASSERT_EQ(0, cdp.VirtualWrite(At(0), 2 * kPart, before.data()));
    const ULONGLONG beforeAll = Mark();
    auto write = [](CCDP& store, uint64_t offset, uint8_t value) {
        const std::vector<uint8_t> piece(4096, value);
        return store.VirtualWrite(At(offset), 4096, piece.data());
    };
    // Both parts as they read at `time`: the held slot at 0, the other at kPart.
    auto expectParts = [&](CCDP& store, ULONGLONG time, uint8_t held, uint8_t other, const char* when) {
        std::vector<uint8_t> got(2 * kPart, 0xEE), expect(2 * kPart, kBefore);
        std::fill(expect.begin(), expect.begin() + 4096, held);
        std::fill(expect.begin() + kPart, expect.begin() + kPart + 4096, other);
        ASSERT_EQ(0, store.VirtualRead(At(0), 2 * kPart, got.data(), time)) << when;
        EXPECT_EQ(expect, got) << when;
    };

    journal.Arm();
    std::future<int> held = std::async(std::launch::async, [&] { return write(cdp, 0, 0x11); });
    ASSERT_TRUE(journal.Stalled());
    std::future<int> other = std::async(std::launch::async, [&] { return write(cdp, kPart, 0x22); });
    const bool returned = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        journal.LetGo();
    ASSERT_TRUE(returned) << "a write of another range waited for the record taken before its own";
    ASSERT_EQ(0, other.get());
    const ULONGLONG between = Mark();
    ASSERT_EQ(0, write(cdp, kPart, 0x33));
    expectParts(cdp, CDP_TIME_NOW, kBefore, 0x33, "now, the first writer held");
    expectParts(cdp, between, kBefore, 0x22, "between the other's writes, the first writer held");
    expectParts(cdp, beforeAll, kBefore, kBefore, "before them all, the first writer held");

    {
        // The files as the process's end would leave them now.
        Store after(dir.path());
        ASSERT_EQ(0, after.Open());
        expectParts(after.cdp, CDP_TIME_NOW, kBefore, 0x33, "now, reopened");
        expectParts(after.cdp, between, kBefore, 0x22, "between the other's writes, reopened");
        expectParts(after.cdp, beforeAll, kBefore, kBefore, "before them all, reopened");
        journal.LetGo();
        EXPECT_EQ(-EIO, held.get());
        ASSERT_EQ(0, write(after.cdp, 0, 0x44));
        ASSERT_EQ(0, after.cdp.Flush());
    }
    Store again(dir.path());
    ASSERT_EQ(0, again.Open());
    expectParts(again.cdp, CDP_TIME_NOW, 0x44, 0x33, "now, written after the reopen");
    expectParts(again.cdp, between, kBefore, 0x22, "between the other's writes, written after the reopen");
    expectParts(again.cdp, beforeAll, kBefore, kBefore, "before them all, written after the reopen");
}

// A writer held in the middle of writing its record holds its whole range:
// writes overlapping either end of it wait until it has ended (here failed),
// and land after it; a write elsewhere on the disk goes on meanwhile.
TEST(CdpConcurrency, WritesOverlappingAHeldWriteWaitForItWhereverTheyTouchIt)
{
    constexpr uint64_t kHeldAt = 60 * 1024, kHeldLength = 140 * 1024;
    test_support::TempDir dir;
    StalledRecordJournal journal(dir.path() + "/vol.cls");
    CWinFile data((dir.path() + "/vol.cdp").c_str(), 0, 0);
    CCDP cdp(nullptr, &journal, &data);
    ASSERT_EQ(0, cdp.Initialize(At(kDisk)));
    ServeData(data);
    auto write = [&cdp](uint64_t offset, uint64_t length, uint8_t value) {
        const std::vector<uint8_t> piece(length, value);
        return cdp.VirtualWrite(At(offset), static_cast<ULONG>(length), piece.data());
    };
    journal.Arm();
    std::future<int> held = std::async(std::launch::async, [&] { return write(kHeldAt, kHeldLength, 0x11); });
    ASSERT_TRUE(journal.Stalled());
    struct Waiting {
        uint64_t offset;
        uint8_t value;
        std::future<int> done;
    };
    std::vector<Waiting> overlapping;
    for (const auto& [offset, value] : {std::pair<uint64_t, uint8_t>{kHeldAt - 4096, 0x21},
                                        {kHeldAt + kHeldLength - 4096, 0x22}, {kHeldAt + 64 * 1024, 0x23}})
        overlapping.push_back({offset, value, std::async(std::launch::async, [&write, offset = offset, value = value] {
                                   return write(offset, 8192, value);
                               })});
    std::future<int> beside = std::async(std::launch::async, [&] { return write(kDisk / 2, 4096, 0x31); });
    const bool besideReturned = beside.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    bool overlapReturned = false;
    for (Waiting& w : overlapping)
        overlapReturned = overlapReturned || w.done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    journal.LetGo();
    EXPECT_TRUE(besideReturned) << "a write far from the held one waited for it";
    EXPECT_FALSE(overlapReturned) << "a write overlapping the held one went on while it was held";
    EXPECT_EQ(-EIO, held.get());
    EXPECT_EQ(0, beside.get());
    std::vector<uint8_t> expect(kHeldLength + 8192, 0), got(kHeldLength + 8192, 0xEE);
    for (Waiting& w : overlapping) {
        ASSERT_EQ(0, w.done.get());
        std::fill_n(expect.begin() + static_cast<ptrdiff_t>(w.offset - (kHeldAt - 4096)), 8192, w.value);
    }
    ASSERT_EQ(0, cdp.VirtualRead(At(kHeldAt - 4096), static_cast<ULONG>(got.size()), got.data(), CDP_TIME_NOW));
    EXPECT_EQ(expect, got);
}

// The journal of the killed writer below: one that keeps every record, or a
// small one the writes go round many times, dropping old records as they go.
enum class KilledJournal { NeverFull, GoingRound };

class CdpWriterKilled : public testing::TestWithParam<KilledJournal> {};

// A process writing from several threads at once, killed (SIGKILL) in the
// middle: the journal reopens, every slot holds its last acknowledged write
// or the one in flight, and every time the journal still holds (the time
// before them all, when it is kept, and the time each write was
// acknowledged) reads as it was then.
TEST_P(CdpWriterKilled, LeavesEveryAcknowledgedWriteAndThePastItHolds)
{
    const bool round = GetParam() == KilledJournal::GoingRound;
    constexpr int kWriters = 8;
    constexpr int kSlots = kPart / 4096;
    constexpr uint8_t kBefore = 0x5A;
    constexpr uint32_t kBeforeWord = 0x5A5A5A5A;
    // How far a writer may run ahead of the slowest: the journal's last
    // records then hold some of every writer's, however the writers are
    // scheduled (writers wait for no other's record).
    constexpr uint32_t kLead = 8;
    // Going round: some 30 times round a 1 MiB journal of 4,144-byte records.
    const uint32_t ackedBeforeKill = round ? 1000 : 300;
    constexpr uint32_t kMaxWrites = 4096;  // a writer stops there, to be killed
    test_support::TempDir dir;
    ULONGLONG beforeAll = 0;
    {
        Store s(dir.path());
        if (round)
            CdpSetJournalCapacity(1 << 20);
        const int opened = s.Open();
        CdpSetJournalCapacity(0);
        ASSERT_EQ(0, opened);
        const std::vector<uint8_t> before(kWriters * kPart, kBefore);
        ASSERT_EQ(0, s.cdp.VirtualWrite(At(0), kWriters * kPart, before.data()));
        ASSERT_EQ(0, s.cdp.Flush());
        beforeAll = Mark();
    }
    // Write n of writer t goes to slot n % kSlots of its part, every word of
    // it n + 1; acked[t]: the writes it has been told are done; marks: the
    // store's time just after each was.
    struct Shared {
        std::atomic<uint32_t> acked[kWriters];
        ULONGLONG marks[kWriters][kMaxWrites];
    };
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));
    for (int t = 0; t < kWriters; ++t)
        new (&shared->acked[t]) std::atomic<uint32_t>(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store s(dir.path());
        if (s.Open() != 0)
            _exit(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&s, shared, t] {
                for (uint32_t n = 0; n < kMaxWrites; ++n) {
                    for (int other = 0; other < kWriters; ++other)
                        while (n > shared->acked[other].load() + kLead)
                            std::this_thread::yield();
                    const std::vector<uint32_t> piece(1024, n + 1);
                    if (s.cdp.VirtualWrite(At(uint64_t(t) * kPart + (n % kSlots) * 4096ull), 4096, piece.data()) != 0)
                        _exit(3);
                    shared->marks[t][n] = CCDP::Now();
                    shared->acked[t].store(n + 1);
                }
                for (;;)
                    pause();
            });
        }
        for (std::thread& th : threads)
            th.join();
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto enough = [&] {
        for (int t = 0; t < kWriters; ++t)
            if (shared->acked[t].load() < ackedBeforeKill)
                return false;
        return true;
    };
    int status = 0;
    while (!enough() && std::chrono::steady_clock::now() < deadline && waitpid(child, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_TRUE(enough());

    Store again(dir.path());
    ASSERT_EQ(0, again.Open());
    const ULONGLONG historyStart = again.cdp.HistoryStart();
    if (round) {
        EXPECT_GT(historyStart, beforeAll) << "the journal did not go round";
    } else {
        EXPECT_LE(historyStart, beforeAll);
    }
    // The part of writer t as it was once write `last` was acknowledged
    // (-1: before them all), write `last` + 1 having perhaps begun in the
    // same microsecond; whether the read is so.
    auto expectPartAt = [&](int t, int64_t last, const std::vector<uint32_t>& got, const char* when) {
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            int64_t n = last - (last + kSlots - slot) % kSlots;  // its last write, numbered from 0
            const uint32_t expect = n >= 0 ? uint32_t(n) + 1 : kBeforeWord;
            const uint32_t* words = got.data() + slot * 1024;
            const bool next = (last + 1) % kSlots == slot && words[0] == uint32_t(last) + 2;
            if (std::count(words, words + 1024, next ? uint32_t(last) + 2 : expect) != 1024) {
                ADD_FAILURE() << "writer " << t << " slot " << slot << " " << when << " holds " << words[0]
                              << ", expected " << expect;
                return false;
            }
        }
        return true;
    };
    for (int t = 0; t < kWriters; ++t) {
        const uint32_t acked = shared->acked[t].load();
        std::vector<uint32_t> got(kPart / 4);
        // Now: the last acknowledged write, or the one in flight.
        ASSERT_EQ(0, again.cdp.VirtualRead(At(uint64_t(t) * kPart), kPart, got.data(), CDP_TIME_NOW));
        expectPartAt(t, int64_t(acked) - 1, got, "now");
        ASSERT_EQ(beforeAll < historyStart ? -ENODATA : 0,
                  again.cdp.VirtualRead(At(uint64_t(t) * kPart), kPart, got.data(), beforeAll));
        if (beforeAll >= historyStart)
            expectPartAt(t, -1, got, "before all");
        // The times kept, some 64 of them spread out and the last 16.
        uint32_t kept = 0;
        while (kept < acked && shared->marks[t][kept] < historyStart)
            ++kept;
        const uint32_t step = std::max<uint32_t>(1, (acked - kept) / 64);
        for (uint32_t k = kept; k < acked; ++k) {
            if ((k - kept) % step != 0 && k + 16 < acked)
                continue;
            ASSERT_EQ(0, again.cdp.VirtualRead(At(uint64_t(t) * kPart), kPart, got.data(), shared->marks[t][k]))
                << "writer " << t << " write " << k;
            if (!expectPartAt(t, k, got, ("when write " + std::to_string(k) + " was acknowledged").c_str()))
                break;
        }
        if (round) {
            EXPECT_LT(kept + 16, acked) << "writer " << t << ": the journal kept too little to check";
        }
    }
    munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Journal, CdpWriterKilled, testing::Values(KilledJournal::NeverFull, KilledJournal::GoingRound),
                         [](const testing::TestParamInfo<KilledJournal>& info) {
                             return info.param == KilledJournal::NeverFull ? "NeverFull" : "GoingRound";
                         });
