// The failover device against a real partner: this project's server on
// loopback serves the partner's target and answers the partner vendor
// commands, with the partner's application state set by the test. Writes
// reach the partner; a partner gone during writes makes either name queue and
// recover, and only reservation data alone lets the names decide; a PENDING node refuses
// writes, serves reads from its partner and, when they fail, turns FAIL and
// mails exactly one alert to an aiosmtpd sink; reservation state reaches
// the partner.
#include "server_fixture.h"
#include "takeover_test_support.h"

#include "mailnotify/mailnotify.h"
#include "support/loopback_mail.h"
#include "support/smtp_sink.h"
#include "scsi/logical_unit.h"
#include "scsi/pr_lists.h"
#include "scsi/unit_seams.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_device.h"
#include "takeover/failover_text.h"
#include "common/idle_work.h"
#include "partner/partner_initiator.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <thread>

using server_test::ServerFixture;
using server_test::WaitFor;
using takeover_test::FileDevice;
using takeover_test::Pattern;
using takeover_test::ReadAt;

namespace {

constexpr long long kDisk = 16ll << 20;
constexpr int kStateWaitMs = 30000;  // bound of every wait for a state
const char* kPartnerName = server_test::kTargetName;

std::atomic<ULONG> g_partnerState{FAILOVER_STATE_WORKING};

BOOL PartnerSessionTrusted(const iscsi_session*, void*) { return TRUE; }
ULONG PartnerApplicationState(CLinkNode*, ULONG* dirty) {
    if (dirty != nullptr) *dirty = 0;
    return g_partnerState.load();
}
// A partner failing over holds writes this node lacks, and says so as a
// real node does; a node serving alone with nothing of its own would not.
ULONG PartnerApplicationFlags(CLinkNode*) {
    return (g_partnerState.load() == FAILOVER_STATE_FAILOVERING ? PARTNER_SYNC_DATA_DUE : 0) | PARTNER_SYNC_PAIRED;
}
// The identity the partner's application claimed this node's target with.
constexpr uint64_t kPartnerSource = 0x5eed0f0a11;

// A local target name that loses (or wins) the tie-break against the partner.
std::string LocalName(bool yields) {
    for (int i = 0;; ++i) {
        std::string name = "iqn.2026-01.test.local:node" + std::to_string(i);
        if ((FailOverShouldYieldPrOnlyService(name.c_str(), kPartnerName) != FALSE) == yields) return name;
    }
}

LARGE_INTEGER At(int64_t v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using test_support::SmtpSink;

class FailoverPairTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        g_partnerState = FAILOVER_STATE_WORKING;
        ScsiUnitHooks hooks{};
        hooks.SessionIsAuthenticatedPartner = PartnerSessionTrusted;
        hooks.ApplicationStatus = PartnerApplicationState;
        hooks.ApplicationPairFlags = PartnerApplicationFlags;
        SetScsiUnitHooks(&hooks);
        ConfigureServer();
        partner_ = AddFileTarget(kPartnerName, kDisk);
        ASSERT_NE(nullptr, partner_);
        StartServer();
        local_ = std::make_unique<FileDevice>(dir_.path() + "/local.img", kDisk);
        // The partner target has its failover node, as a real pair's has.
        AttachPartnerApplication();
    }
    void TearDown() override {
        device_.reset();
        if (attached_) partner_->GetSCSIRef()->DeleteApplication(partnerApp_);  // the list frees it
        ServerFixture::TearDown();
        SetScsiUnitHooks(nullptr);
    }

    // The partner's unit reports an application in g_partnerState.
    void AttachPartnerApplication() {
        if (attached_) return;
        partnerApp_ = new CLinkNode;
        partner_->GetSCSIRef()->AddApplication(partnerApp_, 0);
        attached_ = true;
    }

    FAIL_OVER Params() const {
        FAIL_OVER p{};
        p.DeviceSize = kDisk;
        snprintf(p.iSCSI.TargetName, sizeof p.iSCSI.TargetName, "%s", kPartnerName);
        p.iSCSI.PortalPairs[0].Host = htonl(INADDR_LOOPBACK);
        p.iSCSI.PortalPairs[0].Port = port_;
        snprintf(p.WorkPath, sizeof p.WorkPath, "%s/work/queues", dir_.path().c_str());
        return p;
    }

    // The partner target has no application at all (none made there yet).
    void DetachPartnerApplication() {
        if (!attached_) return;
        partner_->GetSCSIRef()->DeleteApplication(partnerApp_);
        attached_ = false;
    }

    void StartDevice(bool yields, uint32_t appId = 7, bool claimed = true) {
        name_ = LocalName(yields);
        device_ = std::make_unique<CTakeover>(name_.c_str(), local_.get());
        if (claimed) device_->PartnerClaimed(kPartnerSource);
        FAIL_OVER p = Params();
        ASSERT_EQ(0, device_->Initialize(appId, &p, 4096, 1, 0));
    }

    bool WaitState(uint32_t state) {
        return WaitFor([&] { return device_->GetStatus(0, nullptr) == state; }, kStateWaitMs);
    }

    // A host write: the check before the command, the local write, then
    // the after-write hook. Answers the hook's result.
    int HostWrite(int64_t offset, const std::vector<uint8_t>& data, uint32_t* done) {
        if (!device_->CanServeHostCommand()) return -1000;
        if (local_->VirtualWrite(0, At(offset), static_cast<ULONG>(data.size()),
                                 const_cast<uint8_t*>(data.data()), 0) != 0)
            return -1001;
        return device_->MirrorWrite(0, At(offset), static_cast<uint32_t>(data.size()),
                                    const_cast<uint8_t*>(data.data()), done, 0);
    }

    // The after-write step as a command's run whose answer may wait for
    // the partner (held): the result the host would be answered.
    int Replicate(int64_t offset, const std::vector<uint8_t>& data, uint32_t* done, bool held) {
        void* buffer = const_cast<uint8_t*>(data.data());
        const auto length = static_cast<uint32_t>(data.size());
        if (!held) return device_->MirrorWrite(0, At(offset), length, buffer, done, 0);
        HeldEnd end;
        const int rc = device_->MirrorWrite(0, At(offset), length, buffer, done, 0, end.Arm());
        if (rc != FAILOVER_WRITE_PENDING) return rc;
        ++heldWrites_;
        return end.Wait();
    }

    // One held write's end, told on whichever thread ends it.
    struct HeldEnd {
        std::mutex lock;
        std::condition_variable ended;
        bool over = false;
        int result = 0;
        FAILOVER_WRITE_END end{&HeldEnd::Ended, this};
        const FAILOVER_WRITE_END* Arm() {
            over = false;
            return &end;
        }
        static void Ended(void* context, int result) {
            auto* self = static_cast<HeldEnd*>(context);
            std::lock_guard<std::mutex> guard(self->lock);
            self->result = result;
            self->over = true;
            self->ended.notify_all();
        }
        // The result; -2000 when nothing ended in time.
        int Wait() {
            std::unique_lock<std::mutex> guard(lock);
            return ended.wait_for(guard, std::chrono::milliseconds(kStateWaitMs), [&] { return over; }) ? result
                                                                                                         : -2000;
        }
    };

    // Eight writers of 800 held writes each, window of them out at once,
    // over 64 KiB where they meet each other; batched: each holds its
    // partner sends as a receive thread does and lets them go before it
    // waits. Both images end equal, nothing failed or is left to settle.
    void RunOverlappingWriters(int window, bool batched) {
        constexpr int kWriters = 8;
        constexpr int kWrites = 800;
        constexpr int64_t kSpan = 64 << 10;
        std::atomic<int> failures{0}, pending{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                std::optional<idle_work::ThreadScope> scope;
                if (batched) scope.emplace();
                std::mt19937 random(static_cast<uint32_t>(w + 100 * window));
                std::vector<HeldEnd> ends(static_cast<size_t>(window));
                std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(window));
                std::vector<bool> out(static_cast<size_t>(window));
                auto wait = [&](int slot) {
                    if (batched) idle_work::Run();
                    if (ends[slot].Wait() != 0) failures.fetch_add(1);
                    out[slot] = false;
                };
                for (int i = 0; i < kWrites; ++i) {
                    const int slot = i % window;
                    if (out[slot]) wait(slot);
                    const uint32_t length = 4096u * (1 + random() % 8);
                    const int64_t offset = static_cast<int64_t>(random() % ((kSpan - length) / 4096)) * 4096;
                    buffers[slot] = Pattern(length, static_cast<uint32_t>(w * kWrites + i));
                    uint32_t done = 0;
                    if (!device_->BeginHostWrite(0, At(offset), length) ||
                        local_->VirtualWrite(0, At(offset), length, buffers[slot].data(), 0) != 0) {
                        failures.fetch_add(1);
                        continue;
                    }
                    const int rc = device_->MirrorWrite(0, At(offset), length, buffers[slot].data(), &done, 0,
                                                        ends[slot].Arm());
                    if (rc == FAILOVER_WRITE_PENDING) {
                        out[slot] = true;
                        pending.fetch_add(1);
                    } else if (rc != 0 || done != length) {
                        failures.fetch_add(1);
                    }
                }
                for (int slot = 0; slot < window; ++slot)
                    if (out[slot]) wait(slot);
            });
        for (std::thread& writer : writers) writer.join();
        EXPECT_EQ(0, failures.load()) << Log();
        EXPECT_GT(pending.load(), kWriters * kWrites / 2) << "the working pair's writes go out held";
        EXPECT_TRUE(ReadAt(files_[0], 0, kSpan) == ReadAt(dir_.path() + "/local.img", 0, kSpan)) << "both images equal";
        EXPECT_FALSE(device_->HasLocalDataDirty()) << Log();
        EXPECT_EQ(0u, device_->GetUnsettledBytes());
    }

    std::string Log() const { return Slurp(dir_.path() + "/Quarvell.log"); }

    CISCSITarget* partner_ = nullptr;
    std::unique_ptr<FileDevice> local_;
    std::unique_ptr<CTakeover> device_;
    std::string name_;
    CLinkNode* partnerApp_ = nullptr;
    bool attached_ = false;
    std::atomic<int> heldWrites_{0};  // held writes that went out without a thread waiting
};

// The same with the after-write step run waited (false) or held (true).
class FailoverPairPathTest : public FailoverPairTest, public ::testing::WithParamInterface<bool> {};
std::string PathName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Held" : "Waited"; }

TEST_F(FailoverPairTest, WritesReachThePartnerWhileWorking) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    EXPECT_NE(std::string(device_->GetDirtyQueueFileName()).find(dir_.path() + "/work/queues/morvanto_failover7_"),
              std::string::npos)
        << "the queue file is named from the whole work path";
    struct Case {
        int64_t offset;
        size_t bytes;
    };
    uint32_t seed = 1;
    for (const Case& c : {Case{0, 512}, Case{1 << 20, 5u << 20}, Case{kDisk - 8192, 8192}}) {
        std::vector<uint8_t> data = Pattern(c.bytes, seed++);
        uint32_t done = 0;
        ASSERT_EQ(0, HostWrite(c.offset, data, &done)) << c.offset;
        EXPECT_EQ(c.bytes, done);
        EXPECT_TRUE(ReadAt(files_[0], c.offset, c.bytes) == data) << "partner copy at " << c.offset;
    }
    EXPECT_FALSE(device_->HasLocalDataDirty()) << Log();
    uint32_t done = 9;
    std::vector<uint8_t> odd(1000);
    EXPECT_EQ(PELLARIX_ERR_WRITE_ERROR, device_->MirrorWrite(0, At(0), 1000, odd.data(), &done, 0));
    EXPECT_EQ(0u, done);
    EXPECT_NE(std::string::npos, Log().find("invalid replicated write request"));
}

// Two host writes under way together, written locally first to second but
// replicated second to first. Where they share blocks the range goes to the
// partner again as the local image holds it; neighbours need nothing more.
TEST_F(FailoverPairTest, HostWritesUnderWayTogetherLeaveThePartnerEqual) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    struct Case {
        const char* name;
        int64_t second;  // offset of the second 8 KiB write; the first is at 1 MiB
        bool readsBack;
    };
    const int64_t first = 1 << 20;
    uint32_t seed = 10;
    for (const Case& c : {Case{"overlapping", first + 4096, true}, Case{"neighbouring", first + 8192, false}}) {
        std::vector<uint8_t> a = Pattern(8192, seed++), b = Pattern(8192, seed++);
        const int readsBefore = local_->reads_.load();
        device_->BeginHostWrite(0, At(first), 8192);
        device_->BeginHostWrite(0, At(c.second), 8192);
        ASSERT_EQ(0, local_->VirtualWrite(0, At(first), 8192, a.data(), 0)) << c.name;
        ASSERT_EQ(0, local_->VirtualWrite(0, At(c.second), 8192, b.data(), 0)) << c.name;
        uint32_t done = 0;
        ASSERT_EQ(0, device_->MirrorWrite(0, At(c.second), 8192, b.data(), &done, 0)) << c.name;
        ASSERT_EQ(0, device_->MirrorWrite(0, At(first), 8192, a.data(), &done, 0)) << c.name;
        EXPECT_TRUE(ReadAt(files_[0], first, 16384) == ReadAt(dir_.path() + "/local.img", first, 16384))
            << c.name << ": the partner differs from the local image";
        EXPECT_EQ(c.readsBack, local_->reads_.load() > readsBefore) << c.name;
    }
    EXPECT_FALSE(device_->HasLocalDataDirty()) << Log();
}

// Host commands are answered from a recent partner reply; once the partner
// owns the service and synchronises it, this node stops serving all the same.
// Eight host writers at once over ranges that meet each other: their
// writes go out over all the sessions of the pair, side by side, and both
// images still end equal.
TEST_F(FailoverPairTest, EightWritersOfOverlappingRangesLeaveBothImagesEqual) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    ASSERT_TRUE(WaitFor([&] { return partner_->GetClientCount() >= FAILOVER_SESSIONS_PER_PAIR; }, kStateWaitMs))
        << "every session of the pair logs on; the partner has " << partner_->GetClientCount();
    constexpr int kWriters = 8;
    constexpr int kWrites = 1000;
    constexpr int64_t kSpan = 64 << 10;  // every writer within 64 KiB, so that they meet
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 random(static_cast<uint32_t>(w + 1));
            for (int i = 0; i < kWrites; ++i) {
                const uint32_t length = 4096u * (1 + random() % 8);
                const int64_t offset = static_cast<int64_t>(random() % ((kSpan - length) / 4096)) * 4096;
                const std::vector<uint8_t> data = Pattern(length, static_cast<uint32_t>(w * kWrites + i));
                uint32_t done = 0;
                if (!device_->BeginHostWrite(0, At(offset), length) || HostWrite(offset, data, &done) != 0 ||
                    done != length)
                    failures.fetch_add(1);
            }
        });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(0, failures.load()) << Log();
    EXPECT_TRUE(ReadAt(files_[0], 0, kSpan) == ReadAt(dir_.path() + "/local.img", 0, kSpan)) << "both images equal";
    EXPECT_FALSE(device_->HasLocalDataDirty()) << Log();
    EXPECT_EQ(0u, device_->GetUnsettledBytes());
}

// Eight writers, each with several held writes out at once over ranges
// that meet each other and its own: no thread waits for the partner, the
// writes that met one another go again from the local image, and both
// images end equal with nothing left to settle.
TEST_F(FailoverPairTest, EightWritersWithSeveralHeldWritesOutEachLeaveBothImagesEqual) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    ASSERT_TRUE(WaitFor([&] { return partner_->GetClientCount() >= FAILOVER_SESSIONS_PER_PAIR; }, kStateWaitMs));
    RunOverlappingWriters(8, false);
}

// The same from writers that hold their partner sends until they would
// wait, as a host connection's receive thread does, with a few writes out
// each and with many (eight writers of sixteen): runs of held sends spread
// over the sessions.
TEST_F(FailoverPairTest, EightBatchingWritersLeaveBothImagesEqualWithFewOrManyWritesOut) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    ASSERT_TRUE(WaitFor([&] { return partner_->GetClientCount() >= FAILOVER_SESSIONS_PER_PAIR; }, kStateWaitMs));
    for (int window : {4, 16}) {
        SCOPED_TRACE("writes out per writer: " + std::to_string(window));
        RunOverlappingWriters(window, true);
    }
}

TEST_F(FailoverPairTest, WorkingNodeStandsByOnceItsPartnerOwnsASynchronisingService) {
    AttachPartnerApplication();
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(device_->CanServeHostCommand()) << i;
    g_partnerState = FAILOVER_STATE_FAILOVERING;
    EXPECT_TRUE(WaitFor([&] { return !device_->CanServeHostCommand(); }, 30000)) << Log();
    EXPECT_EQ(FAILOVER_STATE_PENDING, device_->GetStatus(0, nullptr));
}

// A partner gone during host writes makes them dirty data whichever way the
// two names hash: the node keeps serving, queues, and recovers.
class FailoverNameOrderTest : public FailoverPairTest, public testing::WithParamInterface<bool> {};

TEST_P(FailoverNameOrderTest, NodeQueuesWhileThePartnerIsAwayAndRecovers) {
    StartDevice(GetParam());
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));

    std::vector<std::pair<int64_t, std::vector<uint8_t>>> written;
    for (int i = 0; i < 6; ++i) {
        written.emplace_back((i * 3 + 1) * 65536ll, Pattern(65536 + 512 * i, 100 + i));
        uint32_t done = 0;
        ASSERT_EQ(0, HostWrite(written.back().first, written.back().second, &done)) << i << Log();
        EXPECT_EQ(written.back().second.size(), done) << "the host sees success while the local copy is good";
    }
    EXPECT_EQ(FAILOVER_STATE_FAILOVERING, device_->GetStatus(0, nullptr));
    EXPECT_TRUE(device_->HasLocalDataDirty());
    EXPECT_GT(device_->GetDirtyQueueIndexBytes(), 0u);
    uint64_t writtenBytes = 0;
    for (const auto& write : written) writtenBytes += write.second.size();
    EXPECT_GE(device_->GetQueuedBytes(), writtenBytes) << "the amount shown pending covers every queued write";
    EXPECT_TRUE(device_->CanServeHostCommand());
    EXPECT_EQ(std::string::npos, Log().find("yielded service")) << "only reservation data lets the names decide";

    StartServer();
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    EXPECT_FALSE(device_->HasLocalDataDirty());
    for (const auto& [offset, data] : written)
        EXPECT_TRUE(ReadAt(files_[0], offset, data.size()) == data) << "recovered range at " << offset;
    EXPECT_NE(std::string::npos, Log().find("changed to working state because the partner server was recovered"));
}

INSTANTIATE_TEST_SUITE_P(Names, FailoverNameOrderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LocalNameHashesHigher" : "LocalNameHashesLower");
                         });

// Only reservation data waits for a partner out of sight (no dirty data, no
// pair ready): the name whose hash is higher stands by, the other serves.
TEST_F(FailoverPairTest, ReservationOnlyAmbiguityIsDecidedByTheNames) {
    for (bool yields : {true, false}) {
        SCOPED_TRACE(yields ? "higher hash" : "lower hash");
        StartDevice(yields, yields ? 11 : 12);
        ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
        ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
        ASSERT_TRUE(WaitFor([&] { return !device_->HasReadySyncPortal(); }, kStateWaitMs));
        std::vector<UCHAR> block(sizeof(_SCSI_SYNC_PR_KEY) + PARTNER_PR_CLOSING_BYTES);
        auto* head = reinterpret_cast<_SCSI_SYNC_PR_KEY*>(block.data());
        memcpy(head->SyncSignature, SCSI_SYNC_SIGNATURE, sizeof head->SyncSignature);
        ASSERT_EQ(0, device_->QueuePRSynchronize(head, 0));
        if (yields) {
            EXPECT_TRUE(WaitState(FAILOVER_STATE_PENDING)) << Log();
            EXPECT_FALSE(device_->CanServeHostCommand());
        } else {
            // It serves on, alone: it cannot say the partner holds its data.
            ::usleep(1000 * 1000);
            EXPECT_EQ(FAILOVER_STATE_FAILOVERING, device_->GetStatus(0, nullptr)) << Log();
            EXPECT_TRUE(device_->CanServeHostCommand());
        }
        EXPECT_FALSE(device_->HasLocalDataDirty());
        device_.reset();
        StartServer();
    }
}

TEST_F(FailoverPairTest, PendingNodeServesReadsFromItsPartnerAndAlertsOnceWhenTheyFail) {
    if (!SmtpSink::Available()) GTEST_FAIL() << "python3 -m aiosmtpd is not available";
    const std::string sinkOut = dir_.path() + "/sink.out";
    SmtpSink sink(sinkOut);
    ASSERT_TRUE(sink.WaitAccepting(15000));
    const uint16_t smtpPort = sink.Port();
    SmtpSetSettingsFile((dir_.path() + "/Smtp.xml").c_str());
    SMTP_HEADER h = test_support::LoopbackMailSettings(smtpPort);
    ASSERT_EQ(0u, smtpsetheader(&h, sizeof h));
    ASSERT_EQ(0u, MailNotifyInit());
    TakeoverSetMailSignature("Storage operations, building 4");

    // The partner owns the service and is synchronising: this node waits.
    g_partnerState = FAILOVER_STATE_FAILOVERING;
    AttachPartnerApplication();
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_PENDING)) << Log();
    EXPECT_FALSE(device_->CanServeHostCommand()) << "writes are refused on the standby";

    std::vector<uint8_t> theirs = Pattern(3u << 20, 77);
    {
        int fd = ::open(files_[0].c_str(), O_WRONLY);
        ASSERT_EQ(static_cast<ssize_t>(theirs.size()), ::pwrite(fd, theirs.data(), theirs.size(), 1 << 20));
        ::close(fd);
    }
    std::vector<uint8_t> got(theirs.size());
    uint32_t done = 0;
    EXPECT_EQ(2u, device_->BeforeRead(0, At(1 << 20), static_cast<uint32_t>(got.size()), got.data(), &done));
    EXPECT_EQ(theirs.size(), done);
    EXPECT_TRUE(got == theirs) << "read served from the partner";
    EXPECT_EQ(0, local_->reads_.load());

    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            std::vector<uint8_t> buffer(4096);
            uint32_t n = 0;
            if (device_->BeforeRead(0, At(0), 4096, buffer.data(), &n) == 1) failed.fetch_add(1);
        });
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(3, failed.load());
    EXPECT_EQ(FAILOVER_STATE_FAIL, device_->GetStatus(0, nullptr));
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(1u, device_->BeforeRead(0, At(0), 4096, buffer.data(), &done))
        << "a failed node without a valid copy serves no stale reads";
    EXPECT_FALSE(device_->CanServeHostCommand());

    ASSERT_TRUE(WaitFor([&] { return Slurp(sinkOut).find("Storage operations, building 4") != std::string::npos; },
                        30000))
        << Slurp(sinkOut);
    MailNotifyDeInit();
    const std::string mail = Slurp(sinkOut);
    EXPECT_EQ(1u, Count(mail, "Subject: Quarvell X Alert")) << mail;
    EXPECT_NE(std::string::npos, mail.find(std::string("Target IQN: ") + name_));
    EXPECT_EQ(std::string::npos, mail.find("http")) << "no web address in the alert";
    SmtpSetSettingsFile(nullptr);
}

TEST_F(FailoverPairTest, ReservationStateReachesThePartner) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    // One registration, as the unit hands it over.
    std::vector<uint8_t> block(sizeof(_SCSI_SYNC_PR_KEY) + sizeof(spc_pr_key) + PARTNER_PR_CLOSING_BYTES);
    _SCSI_SYNC_PR_KEY head{};
    memcpy(head.SyncSignature, SCSI_SYNC_SIGNATURE, 8);
    head.RegistrationCount = 1;
    memcpy(block.data(), &head, sizeof head);
    spc_pr_key key{};
    key.key = 0x1122334455667788ull;
    snprintf(key.initiator, sizeof key.initiator, "iqn.2026-01.test.host:one");
    memcpy(block.data() + sizeof head, &key, sizeof key);
    ASSERT_EQ(0, device_->PRSynchronize(reinterpret_cast<_SCSI_SYNC_PR_KEY*>(block.data()), static_cast<uint32_t>(block.size())));

    // READ KEYS on the partner: the one key listed (0 when none or unread).
    auto listedKey = [&] {
        CISCSIInitiator reader(nullptr, nullptr);
        if (reader.Logon(0, htonl(INADDR_LOOPBACK), port_, kPartnerName, "", "", 1) != 0) return 0ull;
        UCHAR cdb[16] = {0x5E, 0x00};
        cdb[8] = 64;
        UCHAR keys[64] = {};
        ULONG got = 0;
        const int rc = reader.iScsiCommand(cdb, nullptr, 0, keys, sizeof keys, &got, nullptr, nullptr, 8000);
        reader.Logout();
        if (rc != 0 || got < 16 || ((keys[4] << 24u) | (keys[5] << 16u) | (keys[6] << 8u) | keys[7]) != 8u)
            return 0ull;
        uint64_t listed = 0;
        for (int i = 0; i < 8; ++i) listed = (listed << 8) | keys[8 + i];
        return static_cast<unsigned long long>(listed);
    };
    EXPECT_EQ(key.key, listedKey());

    // Queued while the partner is away, pushed once it is back.
    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
    key.key = 0xAABBCCDDull;
    memcpy(block.data() + sizeof head, &key, sizeof key);
    EXPECT_EQ(0, device_->QueuePRSynchronize(reinterpret_cast<_SCSI_SYNC_PR_KEY*>(block.data()), static_cast<uint32_t>(block.size())));
    StartServer();
    ASSERT_TRUE(WaitFor([&] { return listedKey() == key.key; }, kStateWaitMs)) << Log();
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
}


// ---- kill -9 of the node during its writes and its recovery ----

// The node runs in a child process (this executable again, selected by
// TAKEOVER_CHILD_MODE): "writer" takes host writes and notes each before
// and after its acknowledgement; "recover" runs the device until it is
// WORKING with nothing dirty.
// The write of the cut test: 12 KiB across a 64 KiB boundary.
constexpr int64_t kCutAt = (3 << 20) - 8192;
constexpr uint32_t kCutBytes = 12288;
constexpr uint32_t kKillWriters = 8;
// Held writes out at once per writer of the held kill test, each slot in a
// region of its own so that a slot's writes stay in order.
constexpr uint32_t kHeldWindow = 4;

struct ChildRecord {
    uint32_t seq;
    uint32_t acked;
    int64_t offset;
    uint32_t length;
};

const char* Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

void AppendRecord(int fd, const ChildRecord& r) {
    if (::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) ::fdatasync(fd);
}

TEST(TakeoverChild, Run) {
    const std::string mode = Env("TAKEOVER_CHILD_MODE");
    if (mode.empty()) GTEST_SKIP() << "runs only as the node process of the kill tests";
    const std::string dir = Env("TAKEOVER_CHILD_DIR");
    SetSysLogFolder(dir.c_str());
    FileDevice local(dir + "/local.img", kDisk);
    FAIL_OVER p{};
    p.DeviceSize = kDisk;
    snprintf(p.iSCSI.TargetName, sizeof p.iSCSI.TargetName, "%s", kPartnerName);
    p.iSCSI.PortalPairs[0].Host = htonl(INADDR_LOOPBACK);
    p.iSCSI.PortalPairs[0].Port = static_cast<ULONG>(atoi(Env("TAKEOVER_CHILD_PORT")));
    snprintf(p.WorkPath, sizeof p.WorkPath, "%s/work", dir.c_str());
    const std::string name = LocalName(false);
    CTakeover device(name.c_str(), &local);
    device.PartnerClaimed(kPartnerSource);
    ASSERT_EQ(0, device.Initialize(3, &p, 4096, 1, 0));
    if (mode == "cut") {
        // A host write that reached the local image only: the process ends
        // (kill -9) before its after-write step.
        ASSERT_TRUE(WaitFor([&] { return device.GetStatus(0, nullptr) == FAILOVER_STATE_WORKING; }, kStateWaitMs));
        const std::vector<uint8_t> data = Pattern(kCutBytes, 77);
        ASSERT_TRUE(device.BeginHostWrite(0, At(kCutAt), kCutBytes));
        ASSERT_EQ(0, local.VirtualWrite(0, At(kCutAt), kCutBytes, const_cast<uint8_t*>(data.data()), 0));
        printf("cut\n");
        fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "writer") {
        ASSERT_TRUE(WaitFor([&] { return device.GetStatus(0, nullptr) == FAILOVER_STATE_WORKING; }, kStateWaitMs));
        printf("ready\n");
        fflush(stdout);
        char go[8] = {};
        ASSERT_GT(::read(0, go, sizeof go), 0);
        int log = ::open((dir + "/records").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        uint32_t x = 12345;
        for (uint32_t seq = 1; seq < 100000; ++seq) {
            x = x * 1664525u + 1013904223u;
            const uint32_t length = 4096u * (1 + (x >> 8) % 16);
            const int64_t offset = static_cast<int64_t>((x >> 4) % ((kDisk - length) / 4096)) * 4096;
            const std::vector<uint8_t> data = Pattern(length, seq);
            AppendRecord(log, {seq, 0, offset, length});
            if (!device.CanServeHostCommand()) continue;
            if (local.VirtualWrite(0, At(offset), length, const_cast<uint8_t*>(data.data()), 0) != 0) continue;
            uint32_t done = 0;
            if (device.MirrorWrite(0, At(offset), length, const_cast<uint8_t*>(data.data()), &done, 0) == 0 &&
                done == length)
                AppendRecord(log, {seq, 1, offset, length});
        }
        return;
    }
    if (mode == "writers") {
        // Eight host writers, each in its own eighth of the disk, with the
        // partner up: at the kill writes are out on several sessions.
        ASSERT_TRUE(WaitFor([&] { return device.GetStatus(0, nullptr) == FAILOVER_STATE_WORKING; }, kStateWaitMs));
        printf("ready\n");
        fflush(stdout);
        char go[8] = {};
        ASSERT_GT(::read(0, go, sizeof go), 0);
        const int log = ::open((dir + "/records").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < kKillWriters; ++w)
            writers.emplace_back([&, w] {
                constexpr int64_t kRegion = kDisk / kKillWriters;
                uint32_t x = 777 + w;
                for (uint32_t i = 1; i < 1000000; ++i) {
                    x = x * 1664525u + 1013904223u;
                    const uint32_t seq = w * 1000000 + i;
                    const uint32_t length = 4096u * (1 + (x >> 8) % 8);
                    const int64_t offset = w * kRegion + static_cast<int64_t>((x >> 4) % ((kRegion - length) / 4096)) * 4096;
                    const std::vector<uint8_t> data = Pattern(length, seq);
                    AppendRecord(log, {seq, 0, offset, length});
                    if (!device.CanServeHostCommand() || !device.BeginHostWrite(0, At(offset), length)) continue;
                    if (local.VirtualWrite(0, At(offset), length, const_cast<uint8_t*>(data.data()), 0) != 0) continue;
                    uint32_t done = 0;
                    if (device.MirrorWrite(0, At(offset), length, const_cast<uint8_t*>(data.data()), &done, 0) == 0 &&
                        done == length)
                        AppendRecord(log, {seq, 1, offset, length});
                }
            });
        for (std::thread& writer : writers) writer.join();
        return;
    }
    if (mode == "heldwriters") {
        // The same with held writes: each writer keeps kHeldWindow out, and
        // a write counts as acknowledged when its end says so.
        ASSERT_TRUE(WaitFor([&] { return device.GetStatus(0, nullptr) == FAILOVER_STATE_WORKING; }, kStateWaitMs));
        printf("ready\n");
        fflush(stdout);
        char go[8] = {};
        ASSERT_GT(::read(0, go, sizeof go), 0);
        const int log = ::open((dir + "/records").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        struct Slot {
            int log;
            ChildRecord record;
            std::vector<uint8_t> data;
            std::atomic<bool> out{false};
            FAILOVER_WRITE_END end{&Slot::Ended, this};
            static void Ended(void* context, int result) {
                auto* slot = static_cast<Slot*>(context);
                if (result == 0) AppendRecord(slot->log, {slot->record.seq, 1, slot->record.offset, slot->record.length});
                slot->out.store(false);
            }
        };
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < kKillWriters; ++w)
            writers.emplace_back([&, w] {
                constexpr int64_t kRegion = kDisk / kKillWriters / kHeldWindow;
                std::vector<Slot> slots(kHeldWindow);
                uint32_t x = 999 + w;
                for (uint32_t i = 1; i < 1000000; ++i) {
                    const uint32_t index = i % kHeldWindow;
                    Slot& slot = slots[index];
                    while (slot.out.load()) ::usleep(100);
                    x = x * 1664525u + 1013904223u;
                    const uint32_t seq = w * 1000000 + i;
                    const uint32_t length = 4096u * (1 + (x >> 8) % 8);
                    const int64_t offset = (w * kHeldWindow + index) * kRegion +
                                           static_cast<int64_t>((x >> 4) % ((kRegion - length) / 4096)) * 4096;
                    slot.log = log;
                    slot.record = {seq, 0, offset, length};
                    slot.data = Pattern(length, seq);
                    AppendRecord(log, slot.record);
                    if (!device.CanServeHostCommand() || !device.BeginHostWrite(0, At(offset), length)) continue;
                    if (local.VirtualWrite(0, At(offset), length, slot.data.data(), 0) != 0) continue;
                    uint32_t done = 0;
                    slot.out = true;
                    const int rc = device.MirrorWrite(0, At(offset), length, slot.data.data(), &done, 0, &slot.end);
                    if (rc == FAILOVER_WRITE_PENDING) continue;
                    slot.out = false;
                    if (rc == 0 && done == length) AppendRecord(log, {seq, 1, offset, length});
                }
            });
        for (std::thread& writer : writers) writer.join();
        return;
    }
    printf("started\n");
    fflush(stdout);
    ASSERT_TRUE(WaitFor(
        [&] {
            uint32_t dirty = 1;
            return device.GetStatus(0, &dirty) == FAILOVER_STATE_WORKING && dirty == 0;
        },
        60000));
    printf("done\n");
    fflush(stdout);
}

// One child process with its standard input and output on pipes.
class NodeProcess {
public:
    NodeProcess(const std::string& mode, const std::string& dir, uint16_t port)
        : errors_(dir + "/" + mode + ".stderr") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Kept for the failure message (a sanitizer's report above all).
            int err = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            setenv("TAKEOVER_CHILD_MODE", mode.c_str(), 1);
            setenv("TAKEOVER_CHILD_DIR", dir.c_str(), 1);
            setenv("TAKEOVER_CHILD_PORT", std::to_string(port).c_str(), 1);
            execl("/proc/self/exe", "takeover_pair_tests", "--gtest_filter=TakeoverChild.Run", nullptr);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~NodeProcess() {
        Kill();
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    // Waits at most ms for a line containing `word`.
    bool Expect(const std::string& word, int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[256];
                ssize_t n = ::read(out_, buffer, sizeof buffer);
                if (n <= 0) return seen_.find(word) != std::string::npos;
                seen_.append(buffer, n);
            }
            if (seen_.find(word) != std::string::npos) return true;
        }
        return false;
    }
    // What the child printed on standard error (the tail).
    // What the child wrote to standard error, and what it printed.
    std::string Errors() const {
        const std::string text = Slurp(errors_) + "\n-- printed:\n" + seen_;
        return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
    }
    void Say(const char* text) {
        if (::write(in_, text, strlen(text)) < 0) {}
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int Wait() {
        int status = -1;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    std::string errors_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string seen_;
};

TEST_F(FailoverPairTest, KillDuringWritesAndRecoveryLosesNoAcknowledgedWrite) {
    const std::string node = dir_.path() + "/node";
    ::mkdir(node.c_str(), 0700);
    std::mt19937 random(static_cast<uint32_t>(time(nullptr)));
    {
        NodeProcess writer("writer", node, port_);
        ASSERT_TRUE(writer.Expect("ready", kStateWaitMs)) << writer.Errors();
        ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
        writer.Say("go\n");
        ::usleep(1000000 + random() % 1000000);
        writer.Kill();  // kill -9 in the middle of host writes
    }
    uint64_t queued = 0;
    for (const auto& entry : std::filesystem::directory_iterator(node + "/work"))
        if (entry.path().extension() == ".lck") queued = std::filesystem::file_size(entry.path());
    ASSERT_GT(queued, FAILOVER_QUEUE_HEADER_BYTES) << "the writes while the partner was away are queued";
    StartServer();
    constexpr int kTrials = 20;
    for (int trial = 0; trial < kTrials; ++trial) {
        NodeProcess recover("recover", node, port_);
        ASSERT_TRUE(recover.Expect("started", 60000)) << trial << recover.Errors();
        ::usleep(random() % 400000);
        recover.Kill();  // kill -9 at a random moment of the recovery
    }
    NodeProcess last("recover", node, port_);
    ASSERT_TRUE(last.Expect("done", 90000)) << last.Errors();
    EXPECT_EQ(0, last.Wait());

    // Every acknowledged write is on the partner; only a write that was
    // never acknowledged (the one cut by the kill) may differ.
    std::vector<ChildRecord> records;
    {
        int fd = ::open((node + "/records").c_str(), O_RDONLY);
        ChildRecord r;
        while (::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) records.push_back(r);
        ::close(fd);
    }
    std::map<uint32_t, ChildRecord> intents;
    size_t acked = 0;
    for (const ChildRecord& r : records) {
        if (r.acked) {
            intents.erase(r.seq);
            ++acked;
        } else {
            intents[r.seq] = r;
        }
    }
    ASSERT_GT(acked, 0u);
    std::vector<uint8_t> local = ReadAt(node + "/local.img", 0, kDisk);
    std::vector<uint8_t> partner = ReadAt(files_[0], 0, kDisk);
    ASSERT_EQ(static_cast<size_t>(kDisk), local.size());
    ASSERT_EQ(static_cast<size_t>(kDisk), partner.size());
    for (const auto& [seq, r] : intents) {
        (void)seq;
        memset(local.data() + r.offset, 0, r.length);
        memset(partner.data() + r.offset, 0, r.length);
    }
    EXPECT_LE(intents.size(), 1u) << "at most the write in flight at the kill is unacknowledged";
    EXPECT_TRUE(local == partner) << acked << " acknowledged writes";
    printf("%zu acknowledged writes, %llu queue bytes at the kill\n", acked, static_cast<unsigned long long>(queued));
}

// Eight writers on the serving node (each waiting for its write, or with
// several held writes out), the partner up, and the node killed (-9) with
// writes out on several partner sessions. Started again, it
// settles what was under way; every acknowledged write is then on the
// partner, and both images are equal.
TEST_P(FailoverPairPathTest, KillWithWritesOutOnSeveralSessionsLosesNoAcknowledgedWrite) {
    const bool held = GetParam();
    const std::string node = dir_.path() + "/node";
    ::mkdir(node.c_str(), 0700);
    std::mt19937 random(static_cast<uint32_t>(time(nullptr)));
    {
        NodeProcess writers(held ? "heldwriters" : "writers", node, port_);
        ASSERT_TRUE(writers.Expect("ready", kStateWaitMs)) << writers.Errors();
        ASSERT_TRUE(WaitFor([&] { return partner_->GetClientCount() >= FAILOVER_SESSIONS_PER_PAIR; }, kStateWaitMs));
        writers.Say("go\n");
        ::usleep(1000000 + random() % 1000000);
        writers.Kill();
    }
    NodeProcess recover("recover", node, port_);
    ASSERT_TRUE(recover.Expect("done", 90000)) << recover.Errors();
    EXPECT_EQ(0, recover.Wait());

    // Each writer's records in order: an acknowledged write's data stands
    // unless a later write of that writer, cut by the kill, covers it.
    std::vector<uint8_t> expected(kDisk);
    std::vector<bool> known(kDisk / 512, false);
    size_t acked = 0, cut = 0;
    {
        std::map<uint32_t, ChildRecord> bySeq;
        int fd = ::open((node + "/records").c_str(), O_RDONLY);
        ChildRecord r;
        while (::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
            if (r.acked) bySeq[r.seq].acked = 1;
            else bySeq[r.seq] = r;
        }
        ::close(fd);
        for (const auto& [seq, record] : bySeq) {
            const size_t first = static_cast<size_t>(record.offset / 512), count = record.length / 512;
            if (record.acked) {
                const std::vector<uint8_t> data = Pattern(record.length, seq);
                std::copy(data.begin(), data.end(), expected.begin() + record.offset);
                ++acked;
            } else {
                ++cut;
            }
            std::fill(known.begin() + first, known.begin() + first + count, record.acked != 0);
        }
    }
    ASSERT_GT(acked, 0u);
    EXPECT_LE(cut, static_cast<size_t>(kKillWriters * (held ? kHeldWindow : 1)))
        << "at most the writes each writer had out are cut";
    const std::vector<uint8_t> partner = ReadAt(files_[0], 0, kDisk);
    ASSERT_EQ(static_cast<size_t>(kDisk), partner.size());
    size_t missing = 0;
    for (size_t sector = 0; sector < known.size(); ++sector)
        if (known[sector] && memcmp(partner.data() + sector * 512, expected.data() + sector * 512, 512) != 0) ++missing;
    EXPECT_EQ(0u, missing) << "sectors of acknowledged writes missing on the partner, of " << acked << " writes";
    EXPECT_TRUE(ReadAt(node + "/local.img", 0, kDisk) == partner) << "both images equal";
    printf("%zu acknowledged writes, %zu cut by the kill\n", acked, cut);
}

// The node is killed between a host write's local write and its partner
// copy. Started again, it finds the write in its record, takes the
// partner's copy of those chunks (the partner may have served since) and
// says WORKING only with the two images equal.
TEST_F(FailoverPairTest, WriteCutByAKillIsSettledBeforeTheNodeWorksAgain) {
    const std::string node = dir_.path() + "/node";
    ::mkdir(node.c_str(), 0700);
    {
        NodeProcess cut("cut", node, port_);
        ASSERT_TRUE(cut.Expect("cut", kStateWaitMs)) << cut.Errors();
        cut.Kill();
    }
    ASSERT_FALSE(ReadAt(node + "/local.img", kCutAt, kCutBytes) == ReadAt(files_[0], kCutAt, kCutBytes))
        << "the write reached one side only";
    NodeProcess recover("recover", node, port_);
    ASSERT_TRUE(recover.Expect("done", 60000)) << recover.Errors();
    EXPECT_EQ(0, recover.Wait());
    EXPECT_TRUE(ReadAt(node + "/local.img", 0, kDisk) == ReadAt(files_[0], 0, kDisk)) << "both images equal";
    EXPECT_NE(std::string::npos, Slurp(node + "/Quarvell.log").find("copied from the partner"));
}

// ---- a partner process stopped with SIGSTOP ----

// The partner in a child process: the fixture's server, its port and
// backing file announced on standard output, then it serves until killed.
TEST_F(FailoverPairTest, PartnerProcess) {
    if (std::string(Env("TAKEOVER_PARTNER_PROCESS")).empty())
        GTEST_SKIP() << "runs only as the partner process of the SIGSTOP test";
    printf("port=%u file=%s\n", port_, files_[0].c_str());
    fflush(stdout);
    // Serves until its input closes; a stop and continue may interrupt the
    // read, which is no reason to end.
    char line[8];
    for (;;) {
        ssize_t n = ::read(0, line, sizeof line);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
}

TEST_P(FailoverPairPathTest, StoppedPartnerTimesOutQueuesAndRecoversAfterContinue) {
    g_IscsiTargetServer.StopServer(1);  // this process's server is not the partner here
    const std::string partnerErr = dir_.path() + "/partner.stderr";
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    pid_t partner = fork();
    if (partner == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The partner's own diagnostics (a sanitizer's report above all) are
        // kept for the failure message.
        int err = ::open(partnerErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        setenv("TAKEOVER_PARTNER_PROCESS", "1", 1);
        execl("/proc/self/exe", "takeover_pair_tests", "--gtest_filter=FailoverPairTest.PartnerProcess", nullptr);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string announced;
    ASSERT_TRUE(WaitFor(
        [&] {
            pollfd p{out[0], POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 0) > 0) {
                ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0) announced.append(buffer, n);
            }
            const size_t at = announced.find("port=");
            return at != std::string::npos && announced.find('\n', at) != std::string::npos;
        },
        30000));
    unsigned partnerPort = 0;
    char partnerFile[512] = {};
    ASSERT_EQ(2, sscanf(announced.c_str() + announced.find("port="), "port=%u file=%511s", &partnerPort, partnerFile)) << announced;
    port_ = static_cast<uint16_t>(partnerPort);
    struct Reaper {
        pid_t pid;
        int input;
        ~Reaper() {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ::close(input);
        }
    } reaper{partner, in[1]};

    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    std::vector<uint8_t> first = Pattern(1 << 20, 11);
    uint32_t done = 0;
    ASSERT_EQ(0, HostWrite(0, first, &done));
    ASSERT_TRUE(ReadAt(partnerFile, 0, first.size()) == first);

    ASSERT_EQ(0, kill(partner, SIGSTOP));
    std::vector<uint8_t> second = Pattern(3u << 20, 12);
    // The partner stops between the host-command check and the write: the
    // replicated write times out, is aborted, and the range is queued.
    ASSERT_EQ(0, local_->VirtualWrite(0, At(2 << 20), static_cast<ULONG>(second.size()), second.data(), 0));
    ASSERT_EQ(0, Replicate(2 << 20, second, &done, GetParam())) << "the host sees success while the partner hangs";
    EXPECT_EQ(second.size(), done);
    EXPECT_EQ(FAILOVER_STATE_FAILOVERING, device_->GetStatus(0, nullptr));
    // The silence is noticed by a time-out: the write's own (waited or
    // held), or that of the state thread's partner pull when it raced the
    // write (slow builds).
    const std::string log = Log();
    EXPECT_TRUE(log.find("replicated write timed out; aborting pending async writes") != std::string::npos ||
                log.find("replicated write unanswered; aborting pending async writes") != std::string::npos ||
                log.find("iScsiCommand timed out") != std::string::npos)
        << log;
    std::vector<uint8_t> third = Pattern(64 << 10, 13);
    ASSERT_EQ(0, HostWrite(8 << 20, third, &done)) << "A keeps serving";

    ASSERT_EQ(0, kill(partner, SIGCONT));
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log() << "\npartner's errors:\n" << Slurp(partnerErr);
    EXPECT_FALSE(device_->HasLocalDataDirty());
    EXPECT_TRUE(ReadAt(partnerFile, 2 << 20, second.size()) == second);
    EXPECT_TRUE(ReadAt(partnerFile, 8 << 20, third.size()) == third);
    EXPECT_TRUE(ReadAt(partnerFile, 0, kDisk) == ReadAt(dir_.path() + "/local.img", 0, kDisk)) << "files end equal";
    EXPECT_NE(std::string::npos, Log().find("changed to working state because the partner server was recovered"));
}
INSTANTIATE_TEST_SUITE_P(Paths, FailoverPairPathTest, ::testing::Bool(), PathName);
}  // namespace

// A node whose partner target has no failover application for it (none made
// there yet, or the node was moved to a target without one), or whose
// partner's application never claimed this node's target, has no pair: it
// never reads WORKING and takes no host command, and says what is missing.
// It works once the missing side is there.
TEST_F(FailoverPairTest, NodeNeverWorksWhileItsPartnerHasNoApplicationForIt) {
    struct Case {
        const char* name;
        bool partnerApplication;  // the partner target has a failover application
        bool claimed;             // that application claimed this node's target
    };
    const Case cases[] = {
        {"partner target without an application", false, true},
        {"partner application that never claimed this target", true, false},
        {"neither", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.partnerApplication) DetachPartnerApplication();
        StartDevice(false, 7, c.claimed);
        // Read every 50 ms for 3 s: never WORKING, on the device or as reported.
        bool everWorking = false;
        for (int i = 0; i < 60; ++i) {
            const uint32_t state = device_->GetStatus(0, nullptr);
            everWorking = everWorking || state == FAILOVER_STATE_WORKING ||
                          device_->DecideReported(state) == FAILOVER_STATE_WORKING;
            ::usleep(50 * 1000);
        }
        EXPECT_FALSE(everWorking) << Log();
        ASSERT_TRUE(WaitState(FAILOVER_STATE_PENDING)) << Log();
        EXPECT_EQ(static_cast<uint32_t>(PairGap::PartnerHasNoApplication), device_->PairGapNow());
        EXPECT_FALSE(device_->CanServeHostCommand());
        EXPECT_NE(std::string::npos, Log().find("has no failover application naming this target")) << Log();

        // The missing side comes: the pair works.
        AttachPartnerApplication();
        if (!c.claimed) device_->PartnerClaimed(kPartnerSource);
        EXPECT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
        EXPECT_EQ(0u, device_->PairGapNow());
        EXPECT_TRUE(device_->CanServeHostCommand());
        device_.reset();
    }
}

// A working node whose partner's application goes (the partner target
// answers on, without one) stops working as a pair.
TEST_F(FailoverPairTest, WorkingNodeStandsByOnceItsPartnerHasNoApplication) {
    StartDevice(false);
    ASSERT_TRUE(WaitState(FAILOVER_STATE_WORKING)) << Log();
    DetachPartnerApplication();
    EXPECT_TRUE(WaitState(FAILOVER_STATE_PENDING)) << Log();
    EXPECT_FALSE(device_->CanServeHostCommand());
    EXPECT_EQ(FAILOVER_STATE_PENDING, device_->DecideReported(FAILOVER_STATE_WORKING));
}
