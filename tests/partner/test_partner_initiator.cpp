// The partner initiator against this project's own server on loopback:
// logon under the partner sync name with the probe of LUN 0, block I/O
// round trips (R2Ts answered by the receive thread), concurrent callers,
// the vendor commands as the server answers a session that did not
// authenticate as a partner, the server going away and coming back, and
// stops that must return while a reconnect is pending.
#include "server_fixture.h"

#include "iscsi/initiator.h"
#include "iscsi/pdu.h"
#include "scsi/unit_seams.h"
#include "partner/partner_initiator.h"
#include "partner/initiator_device.h"
#include "replication/mirror_partner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using server_test::ServerFixture;
using server_test::WaitFor;

namespace {

constexpr long long kDiskBytes = 16ll << 20;
const ULONG kLoopback = htonl(INADDR_LOOPBACK);
constexpr int kWaitMs = 15000;  // bound of every wait for the logon thread

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Counts the callback's transitions.
struct StatusLog {
    std::atomic<int> ups{0};
    std::atomic<int> downs{0};
    static void Callback(ULONG loggedOn, void* context) {
        auto* self = static_cast<StatusLog*>(context);
        (loggedOn ? self->ups : self->downs).fetch_add(1);
    }
};

class PartnerInitiatorTest : public ServerFixture {
protected:
    void StartTarget() {
        ConfigureServer();
        ASSERT_NE(nullptr, AddFileTarget(server_test::kTargetName, kDiskBytes));
        StartServer();
    }
    int LogonNow(CISCSIInitiator& initiator) {
        return initiator.Logon(0, kLoopback, port_, server_test::kTargetName, "", "", 1);
    }
    StatusLog status_;
};

TEST_F(PartnerInitiatorTest, LogonProbesTheLunAndMatchesTheLibrary) {
    StartTarget();
    CISCSIInitiator initiator(StatusLog::Callback, &status_);
    EXPECT_EQ(0u, initiator.GetLoggedOn()) << "nothing happens before a logon";
    ASSERT_EQ(0, LogonNow(initiator));
    EXPECT_EQ(1u, initiator.GetLoggedOn());
    EXPECT_EQ(1, status_.ups.load());
    EXPECT_STREQ(SCSI_PARTNER_SYNC_INITIATOR, initiator.GetSession()->initiator_name);
    EXPECT_EQ(static_cast<unsigned long long>(kDiskBytes / 512 - 1), initiator.GetLogicalAddress());
    EXPECT_EQ(512u, initiator.GetBlockSize());
    EXPECT_EQ("Morvanto", std::string(initiator.GetInquiryData()->VendorId, 8));
    const PARTNER_CONNECTION_PAIR* pair = initiator.GetConnectionPair();
    // A packed record: its fields are read by value.
    const USHORT remotePort = pair->RemotePort;
    const ULONG remoteAddress = pair->RemoteAddress;
    const sockaddr_in local = pair->Local;
    EXPECT_EQ(htons(port_), remotePort);
    EXPECT_EQ(kLoopback, remoteAddress);
    EXPECT_EQ(kLoopback, local.sin_addr.s_addr);

    // The command set through the receive thread agrees with the probe.
    ULONG last32 = 0, block = 0;
    ASSERT_EQ(0, initiator.iScsiReadCaps(0, &last32, &block));
    EXPECT_EQ(initiator.GetLogicalAddress(), last32);
    EXPECT_EQ(512u, block);
    ULONGLONG last64 = 0;
    ASSERT_EQ(0, initiator.iscsi_scsi_read_caps16(0, &last64, &block));
    EXPECT_EQ(initiator.GetLogicalAddress(), last64);
    _INQUIRYDATA inquiry{};
    ASSERT_EQ(0, initiator.iscsi_scsi_inquiry(0, &inquiry));
    EXPECT_EQ(0, memcmp(&inquiry, initiator.GetInquiryData(), sizeof inquiry));
    UCHAR serial[8] = {}, zero[8] = {};
    initiator.GetHardSerial(serial);
    EXPECT_NE(0, memcmp(serial, zero, sizeof serial)) << "page 0x83 gave an identifier";

    // A second Logon while logged on changes nothing.
    EXPECT_EQ(0, initiator.Logon(0, kLoopback, port_ + 1, "iqn.other", "", "", 1));
    EXPECT_EQ(1, status_.ups.load());
    initiator.Logout();
    EXPECT_EQ(0u, initiator.GetLoggedOn());
    EXPECT_EQ(1, status_.downs.load());
}

struct UnconfiguredCase {
    const char* label;
    ULONG host;
    int port;
    const char* target;
};

TEST_F(PartnerInitiatorTest, UnconfiguredLogonAndCommandsFailFast) {
    const UnconfiguredCase cases[] = {
        {"empty target", kLoopback, 3260, ""},
        {"null target", kLoopback, 3260, nullptr},
        {"no host", 0, 3260, "iqn.x"},
        {"no port", kLoopback, 0, "iqn.x"},
    };
    for (const UnconfiguredCase& c : cases) {
        CISCSIInitiator initiator(nullptr, nullptr);
        EXPECT_EQ(PARTNER_NOT_READY, initiator.Logon(0, c.host, c.port, c.target, nullptr, nullptr, 1)) << c.label;
        EXPECT_EQ(PARTNER_NOT_READY, initiator.iSCSILogon(1)) << c.label;
        UCHAR block[512];
        ULONG done = 7;
        EXPECT_EQ(PARTNER_NOT_READY, initiator.iScsiRead16(0, block, 0, 1, &done)) << c.label;
        EXPECT_EQ(0u, done) << c.label;
        EXPECT_EQ(PARTNER_NOT_READY, initiator.iscsi_scsi_write16(0, block, 0, 1, &done)) << c.label;
        EXPECT_EQ(PARTNER_FAILED, initiator.iscsi_scsi_read_caps(0, &done, &done)) << c.label;
    }
    // A refused reservation-state buffer is not sent.
    CISCSIInitiator initiator(nullptr, nullptr);
    ULONG length = 0;
    UCHAR buffer[32];
    EXPECT_EQ(PARTNER_FAILED, initiator.iScsiSyncPRKeyRequest(0, buffer, &length));
    length = 32;
    EXPECT_EQ(PARTNER_FAILED, initiator.iScsiSyncPRKeyRequest(0, nullptr, &length));
    EXPECT_EQ(0u, length);
}

// Writes large enough to need R2Ts, answered by the receive thread, read
// back through READ(16) and seen in the backing file.
TEST_F(PartnerInitiatorTest, WriteReadRoundTripAcrossR2Ts) {
    StartTarget();
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(initiator));
    struct Case {
        ULONGLONG lba;
        ULONG blocks;
    };
    const Case cases[] = {{0, 1}, {7, 8}, {100, 4088}, {kDiskBytes / 512 - 3, 3}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = Pattern(c.blocks * 512ull, seed++);
        ULONG done = 0;
        ASSERT_EQ(0, initiator.iscsi_scsi_write16(0, data.data(), c.lba, c.blocks, &done)) << c.lba;
        EXPECT_EQ(data.size(), done);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(0, initiator.iscsi_scsi_read16(0, back.data(), c.lba, c.blocks, &done)) << c.lba;
        EXPECT_EQ(data.size(), done);
        EXPECT_TRUE(back == data) << c.lba;

        std::vector<uint8_t> onDisk(data.size());
        int fd = ::open(files_[0].c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(onDisk.size()), ::pread(fd, onDisk.data(), onDisk.size(), c.lba * 512));
        ::close(fd);
        EXPECT_TRUE(onDisk == data) << c.lba;
    }
    // Past the end of the medium: CHECK CONDITION.
    std::vector<uint8_t> block(512);
    ULONG done = 0;
    EXPECT_EQ(2, initiator.iScsiRead16(0, block.data(), kDiskBytes / 512, 1, &done));
    EXPECT_EQ(1u, initiator.GetLoggedOn()) << "a SCSI error keeps the session";
}

// Many threads share one session; each gets its own data back.
TEST_F(PartnerInitiatorTest, ConcurrentCallersAndAsynchronousCommands) {
    StartTarget();
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(initiator));
    constexpr int kThreads = 6;
    constexpr ULONG kBlocks = 600;  // beyond the first burst
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const ULONGLONG lba = static_cast<ULONGLONG>(t) * 2048;
                const std::vector<uint8_t> data = Pattern(kBlocks * 512, t * 10 + round);
                ULONG done = 0;
                std::vector<uint8_t> back(data.size());
                if (initiator.iScsiWrite16(0, data.data(), lba, kBlocks, &done) != 0 || done != data.size() ||
                    initiator.iScsiRead16(0, back.data(), lba, kBlocks, &done) != 0 || back != data)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());

    // An asynchronous read completes through its event and words.
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint8_t> back(kBlocks * 512);
    ULONG done = 0, status = 12345;
    ASSERT_EQ(PARTNER_PENDING, initiator.iScsiRead16(0, back.data(), 0, kBlocks, &done, event, &status));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kWaitMs));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(back.size(), done);
    EXPECT_TRUE(back == Pattern(kBlocks * 512, 2)) << "thread 0's last round";
    CloseHandle(event);
}

// Writes sent with a completion callback from several threads at once: each
// callback runs exactly once, with the command's own result and byte count,
// the data land; a cut of the session ends what is still out, failed, once;
// and a command that could not be sent never calls back.
struct CallbackEnds {
    std::atomic<int> calls{0};
    std::atomic<int> result{12345};
    std::atomic<ULONG> transferred{0};
    static void Done(void* context, int result, ULONG transferred) {
        auto* self = static_cast<CallbackEnds*>(context);
        self->result = result;
        self->transferred = transferred;
        self->calls.fetch_add(1);
    }
};

TEST_F(PartnerInitiatorTest, CommandsWithACallbackEndOnceEachAnsweredOrCut) {
    StartTarget();
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(initiator));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 32;
    constexpr ULONG kBlocks = 16;
    std::vector<std::vector<uint8_t>> data(kThreads * kPerThread);
    std::vector<CallbackEnds> ends(data.size());
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const size_t n = static_cast<size_t>(t * kPerThread + i);
                data[n] = Pattern(kBlocks * 512, static_cast<uint32_t>(n + 100));
                if (initiator.iScsiWrite16Then(0, data[n].data(), n * kBlocks, kBlocks, &CallbackEnds::Done,
                                               &ends[n]) != PARTNER_PENDING)
                    refused.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(0, refused.load());
    ASSERT_TRUE(WaitFor([&] { return std::all_of(ends.begin(), ends.end(), [](const CallbackEnds& e) {
                                  return e.calls.load() != 0; }); }, kWaitMs));
    for (size_t n = 0; n < ends.size(); ++n) {
        EXPECT_EQ(1, ends[n].calls.load()) << "write " << n;
        EXPECT_EQ(0, ends[n].result.load()) << "write " << n;
        EXPECT_EQ(kBlocks * 512, ends[n].transferred.load()) << "write " << n;
    }
    std::vector<uint8_t> back(data.size() * kBlocks * 512);
    ULONG done = 0;
    ASSERT_EQ(0, initiator.iScsiRead16(0, back.data(), 0, static_cast<ULONG>(data.size()) * kBlocks, &done));
    for (size_t n = 0; n < data.size(); ++n)
        EXPECT_TRUE(std::equal(data[n].begin(), data[n].end(), back.begin() + n * kBlocks * 512)) << "write " << n;

    // Cut with writes out: whatever the partner had not answered ends failed.
    std::vector<CallbackEnds> cut(64);
    const std::vector<uint8_t> big = Pattern(64 * 1024, 7);
    for (size_t n = 0; n < cut.size(); ++n)
        ASSERT_EQ(PARTNER_PENDING, initiator.iScsiWrite16Then(0, big.data(), n * 128, 128, &CallbackEnds::Done,
                                                              &cut[n]));
    initiator.AbortOutstandingCommands(0);
    ASSERT_TRUE(WaitFor([&] { return std::all_of(cut.begin(), cut.end(), [](const CallbackEnds& e) {
                                  return e.calls.load() != 0; }); }, kWaitMs));
    for (const CallbackEnds& e : cut) {
        EXPECT_EQ(1, e.calls.load());
        EXPECT_TRUE(e.result.load() == 0 || e.result.load() == PARTNER_FAILED) << e.result.load();
    }
    // Not logged on: refused at once, and no callback follows.
    CallbackEnds never;
    EXPECT_EQ(PARTNER_NOT_READY, initiator.iScsiWrite16Then(0, big.data(), 0, 8, &CallbackEnds::Done, &never));
    ASSERT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 1; }, kWaitMs)) << "reconnected";
    EXPECT_EQ(0, never.calls.load());
}

// A group of writes sent side by side on one partner session: the call
// returns once every piece is answered, with the data on the partner; a
// piece the partner cannot take as it stands fails the group while the
// others still land; with the partner away the group fails at once.
TEST_F(PartnerInitiatorTest, PiecesWrittenSideBySideAllLandOrTheGroupFails) {
    StartTarget();
    MIRROR_DRIVE params{};
    params.m_bISCSI = 1;
    params.iSCSI.Host = kLoopback;
    params.iSCSI.Port = port_;
    strncpy(params.iSCSI.TargetName, server_test::kTargetName, sizeof params.iSCSI.TargetName - 1);
    CMirrorPartner partner;
    ASSERT_EQ(0, partner.Open(params, nullptr, "side-by-side", true));
    CISCSIInitiator reader(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(reader));
    const auto onPartner = [&](ULONGLONG offset, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> back(data.size());
        ULONG done = 0;
        return reader.iScsiRead16(0, back.data(), offset / 512, static_cast<ULONG>(data.size() / 512), &done) == 0 &&
               back == data;
    };

    struct Case {
        const char* name;
        size_t pieces;
        bool oneMisaligned;
    };
    const Case cases[] = {{"one piece", 1, false}, {"a full group", 32, false}, {"more than a group", 45, false},
                          {"one piece off the block size", 12, true}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> data;
        std::vector<CMirrorPartner::Piece> pieces;
        for (size_t i = 0; i < c.pieces; ++i) {
            // Scattered, of several sizes, none touching another.
            const ULONG length = static_cast<ULONG>(512 * (1 + i % 9));
            data.push_back(Pattern(length, seed++));
            const ULONGLONG offset = ((i * 37) % c.pieces) * 16384 + (c.oneMisaligned && i == 5 ? 100 : 0);
            pieces.push_back({0, offset, length, data.back().data()});
        }
        const int rc = partner.WriteSideBySide(pieces.data(), pieces.size());
        EXPECT_EQ(c.oneMisaligned, rc != 0) << rc;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i].offset % 512 != 0) continue;
            EXPECT_TRUE(onPartner(pieces[i].offset, data[i])) << "piece " << i;
        }
    }

    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
    ASSERT_TRUE(WaitFor([&] { return !partner.Ready(); }, kWaitMs));
    const std::vector<uint8_t> data = Pattern(4096, 99);
    const CMirrorPartner::Piece away[] = {{0, 0, 4096, data.data()}, {0, 8192, 4096, data.data()}};
    EXPECT_NE(0, partner.WriteSideBySide(away, 2));
    partner.Close();
}

// Snapshot names and descriptions sent in-band come back from the partner
// byte for byte: UTF-8 text, line breaks and control bytes alike.
TEST_F(PartnerInitiatorTest, SnapshotNamesCrossInBandAsTheyAre) {
    StartTarget();
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(initiator));
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"caf\xc3\xa9 \xe2\x82\xac", "na\xc3\xafve \xf0\x9f\x93\xb8"},
        {"2026-12-15\r\n12:49:40", "line\r\nbreak"},
        {"ctl\x03\x1f", "bell\x07"},
    };
    for (const auto& [name, description] : taken)
        ASSERT_EQ(0, initiator.CreateSnapshot(0, name.c_str(), description.c_str(), 1)) << name;
    std::vector<std::pair<std::string, std::string>> found;
    ULONGLONG node = 0;
    for (size_t bound = 0; bound < taken.size() + 1; ++bound) {
        std::vector<_SNAPSHOT_INFO> list(4);
        ULONG bytes = static_cast<ULONG>(list.size() * sizeof(_SNAPSHOT_INFO));
        ASSERT_EQ(0, initiator.GetSnapshots(node, list.data(), &bytes));
        if (bytes == 0) break;
        found.emplace_back(list[0].Name, list[0].Desp);
        node = list[0].Handle;
    }
    EXPECT_EQ(taken, found);
}

// The vendor codes reach the partner's unit; a session that did not
// authenticate as the partner gets the unit's ordinary answers.
TEST_F(PartnerInitiatorTest, VendorCommandsAsAnsweredToAPlainSession) {
    StartTarget();
    CISCSIInitiator initiator(nullptr, nullptr);
    ASSERT_EQ(0, LogonNow(initiator));
    const int kCheckCondition = 2;

    int state = 0;
    UCHAR digest[20] = {};
    ULONG done = 0;
    _SCSI_CDB_SYNC_DEVICE_PARAM param{};
    memcpy(param.SyncSignature, SCSI_SYNC_SIGNATURE, 8);
    std::vector<UCHAR> prBlock(sizeof(_SCSI_SYNC_PR_KEY) + PARTNER_PR_CLOSING_BYTES, 0);
    memcpy(prBlock.data(), SCSI_SYNC_SIGNATURE, 8);
    UCHAR prState[64] = {};
    ULONG prLength = sizeof prState;
    struct Case {
        const char* label;
        int result;
    };
    const Case cases[] = {
        {"0xF0 check state", initiator.iScsiSyncCheckState(0, &state)},
        {"0xF2 device param", initiator.iScsiSyncDeviceParam(0, &param)},
        {"0xF3 pr key", initiator.iScsiSyncPRKey(0, reinterpret_cast<_SCSI_SYNC_PR_KEY*>(prBlock.data()))},
        {"0xF4 pr key request", initiator.iScsiSyncPRKeyRequest(0, prState, &prLength)},
        {"0xF5 verify", initiator.iScsiVerify16(0, digest, 0, 8, &done)},
    };
    for (const Case& c : cases) EXPECT_EQ(kCheckCondition, c.result) << c.label;
    EXPECT_EQ(0u, prLength);
    EXPECT_EQ(1u, initiator.GetLoggedOn()) << "refused commands keep the session";

    // The snapshot codes are ordinary in-band management, served to this
    // read-write session: its queries are answered, the layered image takes
    // a snapshot and reverts to it, and handles that name no snapshot fail.
    ULONG count = 0, canDelete = 0;
    ULONGLONG current = 0;
    _SNAPSHOT_INFO info{};
    const Case queries[] = {
        {"0xE3 count", initiator.GetSnapshotCount(&count)},
        {"0xE7 current", initiator.GetCurrentSnapshot(&current)},
        {"0xEC can be deleted", initiator.SnapshotCanBeDeleted(1, &canDelete)},
        {"0xE2 create", initiator.CreateSnapshot(0, "snap", "described", 1)},
        {"0xEA revert", initiator.RevertToSnapshot()},
    };
    for (const Case& c : queries) EXPECT_EQ(0, c.result) << c.label;
    const Case refused[] = {
        {"0xE4 get", initiator.GetSnapshot(0, &info)},
        {"0xE8 set current", initiator.SetCurrentSnapshot(1)},
        {"0xEB delete", initiator.DeleteSnapshot(1)},
    };
    for (const Case& c : refused) EXPECT_EQ(kCheckCondition, c.result) << c.label;
    EXPECT_EQ(1u, initiator.GetLoggedOn());
}

// The server stops: the session goes down (callback 0), commands fail fast,
// and when the server is back the logon thread logs on again by itself.
TEST_F(PartnerInitiatorTest, ServerAwayAndBackReconnects) {
    StartTarget();
    CISCSIInitiator initiator(StatusLog::Callback, &status_);
    ASSERT_EQ(0, LogonNow(initiator));
    // RDMA is tried first; having come up over TCP, later logons ask for TCP.
    EXPECT_STREQ("auto", initiator.GetSession()->transport);
    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
    ASSERT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 0; }, kWaitMs));
    EXPECT_GE(status_.downs.load(), 1);
    std::vector<uint8_t> block(512);
    ULONG done = 0;
    EXPECT_EQ(PARTNER_NOT_READY, initiator.iScsiRead16(0, block.data(), 0, 1, &done));

    StartServer();
    ASSERT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 1; }, kWaitMs)) << "reconnected";
    EXPECT_GE(status_.ups.load(), 2);
    EXPECT_STREQ("tcp", initiator.GetSession()->transport);
    const std::vector<uint8_t> data = Pattern(4096, 5);
    ASSERT_EQ(0, initiator.iScsiWrite16(0, data.data(), 10, 8, &done));
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(0, initiator.iScsiRead16(0, back.data(), 10, 8, &done));
    EXPECT_TRUE(back == data);

    // A drop asked for by a caller is also reconnected.
    const int upsBefore = status_.ups.load();
    initiator.AbortOutstandingCommands(0);
    EXPECT_EQ(0u, initiator.GetLoggedOn());
    ASSERT_TRUE(WaitFor([&] { return initiator.GetLoggedOn() == 1; }, kWaitMs));
    EXPECT_GT(status_.ups.load(), upsBefore);
}

// Stops while the partner is away: Logout and the destructor return at once
// rather than after the reconnect interval.
TEST_F(PartnerInitiatorTest, StopWhileReconnectingReturns) {
    StartTarget();
    for (int round = 0; round < 2; ++round) {
        auto initiator = std::make_unique<CISCSIInitiator>(StatusLog::Callback, &status_);
        if (!g_IscsiTargetServer.GetServerStarted()) StartServer();
        ASSERT_EQ(0, LogonNow(*initiator));
        ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
        ASSERT_TRUE(WaitFor([&] { return initiator->GetLoggedOn() == 0; }, kWaitMs));
        if (round == 0) {
            initiator->Logout();
            EXPECT_EQ(0u, initiator->GetLoggedOn());
            // After a stop, an explicit logon clears the gate again; with no
            // server it fails and leaves the thread retrying until destroyed.
            EXPECT_NE(0, initiator->iSCSILogon(1));
        }
        initiator.reset();  // joins the logon thread
    }
}

// Without the partner at all: a delayed logon is taken by the thread and
// keeps failing quietly; the object still stops.
TEST_F(PartnerInitiatorTest, DelayedLogonToAnAbsentPartner) {
    ConfigureServer();  // a port nobody listens on
    CISCSIInitiator initiator(StatusLog::Callback, &status_);
    EXPECT_EQ(0, initiator.Logon(0, kLoopback, port_, server_test::kTargetName, "", "", 0));
    EXPECT_TRUE(WaitFor([&] { return initiator.GetLastError() != 0; }, kWaitMs));
    EXPECT_EQ(0u, initiator.GetLoggedOn());
    EXPECT_EQ(0, status_.ups.load());
    initiator.Logout();
}

// The remote device of a data-center set: usable once its server comes up
// after the first logon failed; a lost session is reported even when it is
// back before anyone looked; a request answered at once still signals the
// caller's event; offsets and lengths go out in whole 512-byte blocks.
TEST_F(PartnerInitiatorTest, RemoteDeviceJoinsWhenItsServerComesUp) {
    ConfigureServer();
    ASSERT_NE(nullptr, AddFileTarget(server_test::kTargetName, kDiskBytes));
    _REMOTE_TARGET remote{};
    snprintf(remote.TargetName, sizeof remote.TargetName, "%s", server_test::kTargetName);
    remote.Portals[0].Address = kLoopback;
    remote.Portals[0].Port = port_;
    CInitiatorDevice device;
    EXPECT_EQ(0, device.Initialize(&remote)) << "handed to the logon thread";
    EXPECT_EQ(-1, device.CheckStatus());

    StartServer();
    ASSERT_TRUE(WaitFor([&] { return device.CheckStatus() == 0; }, kWaitMs));
    EXPECT_EQ(kDiskBytes, device.GetCapacity());

    const std::vector<uint8_t> data = Pattern(4096 + 300, 9);
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASYNC_CONTEXT context{};
    context.bAsync = 1;
    context.CompletionEvent = event;
    LARGE_INTEGER at;
    at.QuadPart = 4096 + 100;  // block 8
    const int rc = device.DeviceWrite(at, static_cast<ULONG>(data.size()), const_cast<uint8_t*>(data.data()), &context);
    EXPECT_TRUE(rc == 0 || rc == PARTNER_PENDING) << rc;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kWaitMs));
    EXPECT_EQ(0u, context.IoStatus);
    EXPECT_EQ(4096u, context.BytesTransferred) << "the remainder past whole blocks is dropped";
    std::vector<uint8_t> back(4096);
    ASYNC_CONTEXT plain{};
    at.QuadPart = 4096;
    ASSERT_EQ(0, device.DeviceRead(at, 4096, back.data(), &plain));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));

    // Lost and back between two looks: still seen away once.
    device.GetInitiator()->AbortOutstandingCommands(0);
    ASSERT_TRUE(WaitFor([&] { return device.GetInitiator()->GetLoggedOn() == 1; }, kWaitMs));
    EXPECT_EQ(-1, device.CheckStatus());
    EXPECT_EQ(0, device.CheckStatus());

    ASSERT_EQ(0u, g_IscsiTargetServer.StopServer(1));
    ASSERT_TRUE(WaitFor([&] { return device.CheckStatus() == -1; }, kWaitMs));
    context = ASYNC_CONTEXT{};
    context.CompletionEvent = event;
    EXPECT_EQ(PARTNER_NOT_READY, device.DeviceRead(at, 4096, back.data(), &context));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0)) << "signalled though answered at once";
    EXPECT_NE(0u, context.IoStatus);
    CloseHandle(event);
}

}  // namespace
