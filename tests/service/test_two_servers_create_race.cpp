// Two targetd asked for a new image on one path at the same moment, round
// after round, on every medium that makes its file: exactly one answers 0
// and serves it, the other is refused without touching it, and after both
// are killed and started again each winner serves its file with every write
// it acknowledged.
#include "common/result_codes.h"
#include "replication_services.h"
#include "support/cdb.h"
#include "support/raw_initiator.h"

#include <latch>
#include <map>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;
using test_support::Cdb10Bytes;
using test_support::RawInitiator;

// 16 MiB holds exactly 256 chunks of 64 KiB. Offset() has that 256 written into it, so a smaller
// disk would need a smaller modulus there.
constexpr long long kBytes = 16ll << 20;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kChunk = 64 * 1024;
constexpr int kChunks = 4;
constexpr int kRounds = 20;

struct Medium {
    const char* name;
    ULONG media;
    const char* extension;
};

// GoogleTest picks this up by its name and signature, so a failing case shows the medium's name
// rather than the bytes of the struct.
void PrintTo(const Medium& m, std::ostream* out) { *out << m.name; }

_ISCSI_TARGET NewRecord(const Medium& m, const std::string& name, const std::string& file)
{
    // CDP carries its create flag in its own parameter block, so its record is built as one for an
    // existing image and then switched to create.
    if (m.media != ISCSI_TARGET_MEDIA_TYPE_CDP) return targetd_test::NewImageTargetRecord(name, m.media, file, kBytes);
    _ISCSI_TARGET cdp = targetd_test::ImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_CDP, file, kBytes);
    cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
    cdp.Params.CDP.CreateNew = 1;
    cdp.Params.CDP.UseSparse = 1;
    return cdp;
}

// Spreads the chunks over the disk: i = 0, 1, 2, 3 gives chunks 0, 37, 74, 111, so i = 1 starts at
// byte 2424832. As 37 and 256 share no factor, offsets repeat only after 256 values of i.
long long Offset(int i) { return (i * 37ll % 256) * kChunk; }
// Each round and chunk has a fill byte of its own, from 1 (round 0, chunk 0) to 80 (round 19,
// chunk 3). Zero is never used, so a chunk that reads back as zeros counts as lost. This holds
// while kRounds * kChunks stays below 256.
std::string Pattern(int round, int i) { return std::string(kChunk, static_cast<char>(1 + round * kChunks + i)); }

// What the check after the restart needs: the server to log in to, the target's name, and the
// round from which Pattern() rebuilds the expected data.
struct Won {
    int round;
    int server;  // 0: the first, 1: the second
    std::string name;
};

class TwoServersCreateOnePath : public testing::TestWithParam<Medium> {};

TEST_P(TwoServersCreateOnePath, ExactlyOneWinsAndKeepsEveryWriteItAcknowledged)
{
    const Medium& m = GetParam();
    Service servers[2];
    for (Service& s : servers) s.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    for (Service& s : servers) ASSERT_NO_FATAL_FAILURE(s.Start());

    std::vector<Won> winners;
    std::map<int, int> loserAnswers;
    for (int round = 0; round < kRounds; ++round) {
        // Both servers get this same path, in the first one's folder. They can also share the
        // target name, since each has a store of its own.
        const std::string file = servers[0].process.dir.file("race-" + std::to_string(round) + m.extension);
        const std::string name = std::string("iqn.2026-01.test.race:") + m.name + "-" + std::to_string(round);
        int answers[2] = {-1, -1};
        // A latch cannot be reset, so each round makes a new one. Both threads build their records
        // before waiting on it, which leaves only the two AddTarget calls to race.
        std::latch start(2);
        std::vector<std::thread> adds;
        for (int s = 0; s < 2; ++s)
            adds.emplace_back([&, s] {
                _ISCSI_TARGET record = NewRecord(m, name, file);
                MHANDLE handle = 0;
                start.arrive_and_wait();
                answers[s] = I(servers[s].client.AddTarget(&handle, &record));
            });
        for (std::thread& t : adds) t.join();
        // True only when one answer is 0 and the other is not; two successes or two refusals end
        // the test. The loser's code is not checked here, only tallied for the summary.
        ASSERT_TRUE((answers[0] == 0) != (answers[1] == 0))
            << "round " << round << ": answers " << answers[0] << " and " << answers[1] << "\n"
            << servers[0].process.Log() << servers[1].process.Log();
        const int winner = answers[0] == 0 ? 0 : 1;
        ++loserAnswers[answers[1 - winner]];
        winners.push_back({round, winner, name});
        RawInitiator session(servers[winner].process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", name)) << servers[winner].process.Log();
        // 0x2A is WRITE(10). A status other than 0 ends the test, so every chunk looked for after
        // the restart was acknowledged.
        for (int i = 0; i < kChunks; ++i)
            ASSERT_EQ(session.Command(Cdb10Bytes(0x2A, Offset(i), kChunk), kChunk, true, Pattern(round, i)).status, 0)
                << "round " << round << " chunk " << i;
    }

    // Killed and started again: each winner serves its file as it left it.
    for (Service& s : servers) s.process.Kill();
    // Both servers are down before either starts again. Only the process is restarted, as the
    // checks below use iSCSI sessions alone.
    for (Service& s : servers) {
        s.process.Start();
        ASSERT_TRUE(s.process.WaitListening()) << s.process.Log();
    }
    int lost = 0, served = 0;
    for (const Won& won : winners) {
        RawInitiator session(servers[won.server].process.iscsiPort);
        ASSERT_TRUE(session.connected());
        // An unserved winner fails the test but not the loop, so the others are still checked. Its
        // chunks are not added to lost.
        if (!session.Login("Normal", won.name)) {
            ADD_FAILURE() << won.name << " is not served after the restart\n" << servers[won.server].process.Log();
            continue;
        }
        ++served;
        for (int i = 0; i < kChunks; ++i) {
            // 0x28 is READ(10). A failed read and wrong data both count as one lost chunk.
            const test_support::ScsiAnswer read = session.Command(Cdb10Bytes(0x28, Offset(i), kChunk), kChunk, false);
            if (read.status != 0 || read.data != Pattern(won.round, i)) ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "acknowledged writes lost";
    std::string outcomes;
    for (const auto& [answer, count] : loserAnswers) outcomes += " " + std::to_string(answer) + " x" + std::to_string(count);
    int firstWon = 0;
    for (const Won& won : winners) firstWon += won.server == 0;
    std::printf("%s: %d rounds, one winner each (first %d, second %d), losers answered%s; %d winners served after "
                "restart, %d of %d acknowledged writes lost\n",
                m.name, kRounds, firstWon, kRounds - firstWon, outcomes.c_str(), served, lost, kRounds * kChunks);
}

// The name also ends up in the test's name and the target's, so it must be unique and keep to
// letters and digits.
const Medium kMedia[] = {
    {"Image", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ".img"},
    {"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, ".vhd"},
    {"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, ".vhdx"},
    {"Cdp", ISCSI_TARGET_MEDIA_TYPE_CDP, ".dat"},
};

INSTANTIATE_TEST_SUITE_P(Media, TwoServersCreateOnePath, testing::ValuesIn(kMedia),
                         [](const testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
