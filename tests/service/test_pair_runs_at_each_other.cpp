// Two targetd processes on loopback with eight failover pairs between them
// (each node holds one target of every pair, named at the other's). In each
// round both nodes of every pair start a verification at the same moment.
// Each start logs on to the other node's target, so a start that held its
// own target's lock meanwhile would keep the other node's logon waiting
// until one of them timed out. Every start is answered within 2 s, none
// fails but with a refusal that names the other node's run, every run ends
// clean, and the pairs read WORKING once the rounds are over.
#include "common/result_codes.h"
#include "replication_services.h"

#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using replication_test::I;
using replication_test::PairTo;
using replication_test::Service;
using replication_test::Setting;
using rpc_test::FreeLoopbackPort;
using targetd_test::WaitFor;

constexpr int kPairs = 8;
constexpr long long kDiskBytes = 2ll * 1024 * 1024;
constexpr const char* kUser = "pair";
constexpr const char* kSecret = "pair-secret-1234";
// What a start may take, whatever the other node does at that moment.
constexpr long long kStartBoundMs = 2000;
// Application and run states as RemoteCall reports them.
constexpr DWORD kWorking = 3, kSynchronising = 1, kVerifying = 2, kVerifyDone = 5;

// One node's side of one pair, with a management connection of its own so
// that its start goes out beside the others'.
struct Side {
    std::string name;
    MHANDLE target = 0;
    MHANDLE app = 0;
    std::unique_ptr<CRemoteCallClient> caller = std::make_unique<CRemoteCallClient>();
};

// What one start answered and how long it took.
struct Started {
    int rc = 0;
    long long ms = 0;
};

class PairsRunningAtEachOther : public testing::Test {
protected:
    void SetUp() override
    {
        for (Service& node : nodes_) node.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        for (Service& node : nodes_) ASSERT_NO_FATAL_FAILURE(node.Start());
        for (int n = 0; n < 2; ++n) {
            std::vector<MHANDLE> owned;
            for (int p = 0; p < kPairs; ++p) {
                Side& side = sides_[n][p];
                side.name = "iqn.2026-01.test.crossruns:" + std::string(n == 0 ? "a" : "b") + std::to_string(p);
                side.target = nodes_[n].AddFileTarget(side.name.c_str(), kDiskBytes);
                ASSERT_NE(side.target, 0u) << nodes_[n].process.Log();
                owned.push_back(side.target);
                ASSERT_EQ(I(side.caller->ConnectTo("127.0.0.1", nodes_[n].process.managementPort, "root",
                                                   nodes_[n].process.password.c_str(), 0)),
                          0);
            }
            ASSERT_NO_FATAL_FAILURE(nodes_[n].LinkPartnerAccount(owned, kUser, kSecret));
        }
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < kPairs; ++p) {
                Side& side = sides_[n][p];
                _ISCSI_APPLICATION app =
                    PairTo(nodes_[1 - n], sides_[1 - n][p].name.c_str(),
                           nodes_[n].process.dir.file("work-" + std::to_string(p)), kDiskBytes, kUser, kSecret);
                ASSERT_EQ(I(nodes_[n].client.CreateApplication(&side.app, side.name.c_str(), &app)), 0)
                    << side.name << Logs();
            }
        ASSERT_TRUE(WaitFor([&] { return AllWorking(); }, 120000)) << Logs();
        // Each creation's own first synchronisation (a quick one, which logs
        // on to the other node) ends first: a start meanwhile may be answered
        // that this node's run is under way.
        const auto firstSyncsEnded = [&] {
            return replication_test::Count(Logs(), replication_test::kFirstSyncEnded) >= 2 * kPairs;
        };
        ASSERT_TRUE(WaitFor(firstSyncsEnded, 120000)) << Logs();
    }

    void TearDown() override
    {
        for (Service& node : nodes_) {
            const std::string report = node.SanitizerReport();
            if (!report.empty()) ADD_FAILURE() << report;
        }
    }

    std::string Logs() const { return nodes_[0].process.Log() + nodes_[1].process.Log(); }

    DWORD Status(int n, int p)
    {
        _ISCSI_APPLICATION read{};
        const Side& side = sides_[n][p];
        return nodes_[n].client.GetApplicationConfig(side.target, side.app, &read) == 0 ? read.Status : 0;
    }

    bool AllWorking()
    {
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < kPairs; ++p)
                if (Status(n, p) != kWorking) return false;
        return true;
    }

    // The run state of the side once no run is under way (bounded), with
    // its parameter.
    DWORD RunEnd(int n, int p, DWORD* param)
    {
        const Side& side = sides_[n][p];
        DWORD status = 0;
        WaitFor(
            [&] {
                return nodes_[n].client.GetApplicationSyncStatus(side.target, side.app, &status, param) == 0 &&
                       status != kSynchronising && status != kVerifying;
            },
            60000);
        return status;
    }

    // Both nodes of every pair start a verification, all released at once.
    std::array<std::array<Started, kPairs>, 2> StartAllAtOnce()
    {
        std::array<std::array<Started, kPairs>, 2> started{};
        std::latch ready(2 * kPairs);
        std::vector<std::thread> starters;
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < kPairs; ++p)
                starters.emplace_back([&, n, p] {
                    Side& side = sides_[n][p];
                    ready.arrive_and_wait();
                    const auto begin = std::chrono::steady_clock::now();
                    started[n][p].rc = I(side.caller->StartApplicationVerify(side.target, side.app));
                    started[n][p].ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count();
                });
        for (std::thread& starter : starters) starter.join();
        return started;
    }

    Service nodes_[2];
    Side sides_[2][kPairs];
};

TEST_F(PairsRunningAtEachOther, EveryStartIsAnsweredInTimeAndEveryRunEnds)
{
    const int rounds = Setting("CROSS_RUN_ROUNDS", 20);
    long long longest = 0;
    int runs = 0, refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto started = StartAllAtOnce();
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < kPairs; ++p) {
                const Started& s = started[n][p];
                const std::string who = "round " + std::to_string(round) + ", " + sides_[n][p].name;
                longest = std::max(longest, s.ms);
                EXPECT_LE(s.ms, kStartBoundMs) << who << " waited for its start's answer";
                if (s.rc == 0) {
                    ++runs;
                    continue;
                }
                // Only the other node's run may stand in the way, and it says so.
                ++refused;
                EXPECT_EQ(s.rc, RC_FAILOVER_PARTNER_COPIES)
                    << who << ": " << ResultWords(s.rc, ResultContext::Replication);
            }
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < kPairs; ++p) {
                if (started[n][p].rc != 0) continue;
                DWORD param = 0;
                EXPECT_EQ(RunEnd(n, p, &param), kVerifyDone)
                    << "round " << round << ", " << sides_[n][p].name << ": "
                    << ResultWords(static_cast<int>(param), ResultContext::Replication);
            }
        if (HasFailure()) break;
    }
    if (HasFailure()) printf("The nodes' logs:\n%s\n", Logs().c_str());
    printf("%d rounds: %d verifications ran, %d refused; the longest start took %lld ms\n", rounds, runs, refused,
           longest);
    EXPECT_TRUE(WaitFor([&] { return AllWorking(); }, 30000)) << Logs();
}

}  // namespace
