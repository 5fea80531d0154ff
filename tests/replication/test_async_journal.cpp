// The asynchronous replication device against a file partner: host writes
// from many threads, overlapping on purpose, are answered before their
// journal records are written, and the partner still ends up equal to the
// local image, with the journal cut back once shipped.
#include "replication/async_replication.h"
#include "replication/replication_alerts.h"

#include "replication_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using target_test::FilePartnerTest;
using target_test::OverlappingWriters;

long long FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Whether the range record's file marks no chunk: every byte of its
// bitmaps, after the 4096-byte header, is zero.
bool RangeRecordClear(const std::string& path)
{
    const std::string bytes = ReadWhole(path);
    return bytes.size() > 4096 && bytes.find_first_not_of('\0', 4096) == std::string::npos;
}

// Polls `done` every 20 ms for at most `bound`.
template <class Done>
bool Within(std::chrono::seconds bound, Done done)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

class AsyncJournal : public FilePartnerTest {
protected:
    void SetUp() override
    {
        auto lun = std::make_unique<target_test::SlowReadLun>(dir_.file("local.img"));
        slowLun_ = lun.get();
        local_ = std::move(lun);
        const _ISCSI_APPLICATION_PARAMS params = PartnerParams();
        device_ = std::make_unique<CDeferredRepPlugIn>("async-test", local_.get());
        ASSERT_EQ(device_->Initialize(7, &params, 65536, 0, 0), 0);
    }

    // A host write as the hooks run it: range recorded, local write, record.
    int HostWrite(ULONGLONG offset, std::vector<unsigned char>& data)
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        const ULONG length = static_cast<ULONG>(data.size());
        if (int rc = device_->BeginWrite(0, at, length); rc != 0) return rc;
        if (int rc = local_->VirtualWrite(0, at, length, data.data(), 0); rc != 0) return rc;
        // Other writers of the range get time to overtake this one between
        // its local write and its record.
        std::this_thread::sleep_for(std::chrono::microseconds(data[0] % 8 * 250));
        ULONG done = 0;
        return device_->MirrorWrite(0, at, length, data.data(), &done, 0);
    }

    bool Drained(std::chrono::seconds bound)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (device_->Pending() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return device_->Pending() == 0;
    }

    void Restart()
    {
        device_.reset();
        const _ISCSI_APPLICATION_PARAMS params = PartnerParams();
        device_ = std::make_unique<CDeferredRepPlugIn>("async-test", local_.get());
        ASSERT_EQ(device_->Initialize(7, &params, 65536, 1, 0), 0);
    }

    target_test::SlowReadLun* slowLun_ = nullptr;
    std::unique_ptr<CDeferredRepPlugIn> device_;
};

TEST_F(AsyncJournal, OverlappingWritesFromManyThreadsLeaveThePartnerEqualAndTheJournalCutBack)
{
    // Each write pauses between its local write and its record, so the
    // journal's order decides what the partner ends with.
    const int failures = OverlappingWriters(
        400, 1, [&](ULONGLONG offset, std::vector<unsigned char>& data) { return HostWrite(offset, data); });
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(Drained(std::chrono::seconds(60))) << device_->Pending() << " bytes still pending";
    EXPECT_TRUE(SidesEqual()) << "the partner differs from the local image";
    const std::string journal = dir_.file("deferred-7.journal");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FileSize(journal) != 4096 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FileSize(journal), 4096) << "a shipped journal is cut back to its header";
}

TEST_F(AsyncJournal, AWriteAnsweredJustBeforeTheDeviceStopsReachesThePartnerAfterTheNextStart)
{
    // The writer appends what was queued before it goes; the next start
    // ships it.
    std::vector<unsigned char> data(8192, 0x5A);
    ASSERT_EQ(HostWrite(65536, data), 0);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    EXPECT_TRUE(SidesEqual());
}

TEST_F(AsyncJournal, SaysWorkingOnlyOnceTheLastRangeCopiedIsOnThePartner)
{
    // Ranges recorded before a stop are copied from the local image at the
    // next start; each copy now takes a while between taking its range off
    // the record and the partner's write, and the state read meanwhile must
    // not be WORKING.
    device_.reset();
    std::vector<unsigned char> data(65536, 0xC3);
    LARGE_INTEGER at;
    for (const LONGLONG chunk : {0, 2, 5}) {
        at.QuadPart = chunk * 65536;
        ASSERT_EQ(local_->VirtualWrite(0, at, 65536, data.data(), 0), 0);
    }
    {
        CDirtyRangeMap recorded;
        ASSERT_EQ(recorded.OpenFor(local_.get(), dir_.file("deferred-7.ranges"), true), 0);
        for (const ULONGLONG chunk : {0, 2, 5}) ASSERT_TRUE(recorded.MarkDirty(0, chunk * 65536, 65536));
        recorded.Close();
    }
    slowLun_->pauseMs = 300;
    ASSERT_NO_FATAL_FAILURE(Restart());
    const bool working = Within(std::chrono::seconds(30), [&] { return device_->GetStatus(0, nullptr) == MIRROR_STATE_WORKING; });
    ASSERT_TRUE(working) << "the copies did not end";
    EXPECT_TRUE(SidesEqual()) << "WORKING while the partner still lacked a range";
}

TEST_F(AsyncJournal, AJournalThatStartedOverReplaysNoOlderRecordAfterARestart)
{
    // The shipper waits on the first MiB (as it would on a full copy) while
    // four rounds over its 16 chunks are journaled: once shipped, the
    // journal starts over in the same file with these 64 records behind.
    std::vector<unsigned char> older(65536, 0xA1);
    {
        CRangeGuard::Range held(device_->SyncGuard(), 0, 1 << 20, true);
        for (ULONGLONG i = 0; i < 64; ++i) ASSERT_EQ(HostWrite(i % 16 * 65536, older), 0);
    }
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    // One round of records as large, shipped too: the older records of the
    // same chunks line up behind them. The range record is left to forget
    // the chunks (it does each second), so nothing is copied at the start.
    std::vector<unsigned char> newer(65536, 0xB2);
    for (ULONGLONG i = 0; i < 16; ++i) ASSERT_EQ(HostWrite(i * 65536, newer), 0);
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return RangeRecordClear(dir_.file("deferred-7.ranges")); }))
        << "the range record never forgot the shipped chunks";
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    EXPECT_TRUE(SidesEqual()) << "records of an older round went to the partner after the newer ones";
}

TEST_F(AsyncJournal, RecordsAppendedAfterTheJournalStartedOverOutliveAKillBeforeTheyAreShipped)
{
    // A record's CRC carries the generation it is appended in: the records
    // of a journal that started over (its second generation) must pass
    // their CRC at the next start, as the only trace of writes answered
    // before a kill.
    const std::string journal = dir_.file("deferred-7.journal");
    const std::string ranges = dir_.file("deferred-7.ranges");
    std::vector<unsigned char> older(65536, 0xA1);
    for (ULONGLONG i = 0; i < 16; ++i) ASSERT_EQ(HostWrite(i * 65536, older), 0);
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
        const std::string header = ReadWhole(journal);
        uint32_t generation = 0;
        if (header.size() >= 28) memcpy(&generation, header.data() + 24, sizeof generation);
        return generation != 0;
    })) << "the shipped journal never started over";
    // The range record forgets shipped chunks each second. Without them it
    // is what a kill leaves after a shipper whose sends failed forgot the
    // ranges of appended records: only the journal holds their data.
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return RangeRecordClear(ranges); }))
        << "the range record never forgot the shipped chunks";
    const std::string rangesAtKill = ReadWhole(ranges);
    const std::string partnerBefore = ReadWhole(dir_.file("partner.img"));
    std::string journalAtKill;
    std::vector<unsigned char> newer(65536, 0xB2);
    {
        // The shipper waits while the newer records are appended; the
        // journal is taken as a kill -9 would leave it.
        CRangeGuard::Range held(device_->SyncGuard(), 0, 1 << 20, true);
        for (ULONGLONG i = 0; i < 16; ++i) ASSERT_EQ(HostWrite(i * 65536, newer), 0);
        const size_t lastByte = 4096 + 16 * (24 + 65536) - 1;
        ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
            const std::string bytes = ReadWhole(journal);
            return bytes.size() > lastByte && static_cast<unsigned char>(bytes[lastByte]) == 0xB2;
        })) << "the newer records were never appended";
        journalAtKill = ReadWhole(journal);
    }
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    device_.reset();
    WriteWhole(dir_.file("partner.img"), partnerBefore);
    WriteWhole(journal, journalAtKill);
    WriteWhole(ranges, rangesAtKill);
    ASSERT_FALSE(SidesEqual());
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(Drained(std::chrono::seconds(30)));
    EXPECT_TRUE(SidesEqual()) << "records of the journal's second generation were dropped at the start";
}

// The "partner away" alert waits for the threshold from the first look that
// found the partner away, whatever that look's tick, across the tick's wrap.
TEST(PartnerAwayClock, AlertsOnlyOnceThePartnerStayedAwayForTheThreshold)
{
    struct Case {
        const char* name;
        DWORD first;  // the first look that finds the partner away
        DWORD now;    // a later look
        DWORD thresholdMs;
        bool alert;
    };
    const Case cases[] = {
        {"at once, an even tick", 1000, 1000, 300000, false},
        {"at once, an odd tick", 1001, 1001, 300000, false},
        {"just short of the threshold", 1000, 300999, 300000, false},
        {"at the threshold", 1000, 301001, 300000, true},
        {"across the wrap, past it", 0xFFFFF000u, 0x00001000u, 5000, true},
        {"across the wrap, short of it", 0xFFFFF000u, 0x00001000u, 10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAwayClock clock;
        const bool atFirst = clock.AwayFor(c.first, c.thresholdMs);
        EXPECT_EQ(clock.AwayFor(c.now, c.thresholdMs), c.alert);
        EXPECT_FALSE(atFirst);
    }
    // A partner back in between: its next absence counts from zero.
    CAwayClock clock;
    EXPECT_FALSE(clock.AwayFor(1000, 60000));
    clock.Reset();
    EXPECT_FALSE(clock.AwayFor(200000, 60000));
    EXPECT_TRUE(clock.AwayFor(260001, 60000));
}

// An alert mail says when it happened (in UTC, labelled), what to do, and
// which server holds the partner target, not only the target's name.
TEST(ReplicationAlertText, SaysWhenWhatToDoAndWhichServer)
{
    struct Case {
        const char* name;
        ReplicationAlert kind;
        ULONG host;  // as the records keep it
        const char* partnerLine;
        const char* advice;
    };
    const ULONG loopback = htonl(0x7F000001);
    const Case cases[] = {
        {"partner away, over iSCSI", ReplicationAlert::AsyncPartnerAway, loopback,
         "Partner: iqn.2026-01.test:partner on 127.0.0.1 port 3270\n", "What to do: Check that the partner server"},
        {"partner back", ReplicationAlert::AsyncRecovered, loopback,
         "Partner: iqn.2026-01.test:partner on 127.0.0.1 port 3270\n", "What to do: Nothing"},
        {"mirror to a file", ReplicationAlert::MirrorDegraded, 0, "Partner: iqn.2026-01.test:partner\n",
         "What to do: Check that the partner server"},
        {"partner's disk full", ReplicationAlert::PartnerDiskFull, loopback,
         "Partner: iqn.2026-01.test:partner on 127.0.0.1 port 3270\n", "What to do: Free space"},
    };
    const time_t when = 1797417296;  // 2026-12-16 10:34:56 UTC
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            ReplicationAlertText(c.kind, "iqn.2026-01.test:local", "iqn.2026-01.test:partner", "", c.host, 3270, when);
        EXPECT_NE(text.find("\nTime: 2026-12-16 10:34:56 UTC\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.partnerLine), std::string::npos) << text;
        EXPECT_NE(text.find(c.advice), std::string::npos) << text;
        EXPECT_NE(text.find("Target IQN: iqn.2026-01.test:local\n"), std::string::npos) << text;
    }
}

}  // namespace
