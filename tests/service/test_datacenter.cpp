// A data-center super target over three targets served by three more
// targetd processes on loopback: host writes land on the members in the
// parity layout (each member's image is read back and the array put together
// from it), a member killed with -9 leaves the set degraded and reads rebuilt
// from the other two, and once it runs again the writes it missed are
// carried to it until its image agrees with the layout again; a member that
// is not there when the set starts is rebuilt in full when it comes up.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "scsi/raid_layout.h"
#include "replication_services.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::HaveTools;
using replication_test::I;
using replication_test::Service;
using targetd_test::WaitFor;

constexpr int kMembers = 3;
constexpr long long kMemberBytes = 24ll << 20;
constexpr long long kWrittenBytes = 8ll << 20;
constexpr ULONG kStripeBytes = 64 * 1024;
constexpr const char* kSetName = "iqn.2026-01.test.datacenter:set";
constexpr std::array<const char*, kMembers> kMemberNames = {
    "iqn.2026-01.test.datacenter:m0", "iqn.2026-01.test.datacenter:m1", "iqn.2026-01.test.datacenter:m2"};
// Bound of the waits for the set's state after a member leaves or returns
// (a rebuild under AddressSanitizer on a busy two-core machine included).
constexpr int kStateBoundMs = 240000;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Datacenter : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools()) GTEST_FAIL() << "qemu-img, cmp or libiscsi-bin is not installed";
        head.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        for (Service& member : members) {
            member.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
            ASSERT_NO_FATAL_FAILURE(member.Start());
        }
        ASSERT_NO_FATAL_FAILURE(head.Start());
        for (int i = 0; i < kMembers; ++i) ASSERT_NE(members[i].AddFileTarget(kMemberNames[i], kMemberBytes), 0u);
    }

    MHANDLE AddSet()
    {
        _ISCSI_TARGET_EX record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", kSetName);
        record.ID = kRpcNoId;
        record.ConfigurationType = TARGET_CONFIGURATION_TYPE_DATACENTER;
        record.Enabled = 1;
        record.bMultipleInitiator = 1;
        record.InheritAuthorization = 1;
        record.InheritTargetPortal = 1;
        record.DeviceCount = kMembers;
        record.LunCount = 1;
        record.Params.Datacenter.CreateNew = 1;
        record.Params.Datacenter.BlockSize = kStripeBytes;
        for (int i = 0; i < kMembers; ++i) {
            _REMOTE_TARGET& remote = record.Params.Datacenter.Targets[i];
            snprintf(remote.TargetName, sizeof remote.TargetName, "%s", kMemberNames[i]);
            remote.Portals[0].Address = htonl(INADDR_LOOPBACK);
            remote.Portals[0].Port = members[i].process.iscsiPort;
        }
        MHANDLE handle = 0;
        EXPECT_EQ(I(head.client.AddTargetEx(&handle, &record)), 0) << head.process.Log();
        return handle;
    }

    // The set is whole: a member whose write failed on a busy machine (it is
    // taken away and its journal replayed a round later) has caught up.
    bool WholeAgain(MHANDLE set)
    {
        return WaitFor([&] { return SetStatus(set) == RAID_STATUS_NORMAL; }, kStateBoundMs);
    }

    DWORD SetStatus(MHANDLE set)
    {
        DWORD status = 0xFF;
        DWORD param = 0;
        if (head.client.GetTargetExLunStatus(set, &status, &param) != 0) return 0xFF;
        return status;
    }

    // Random bytes written from the start of the set with qemu-img.
    std::string WriteRandom(const char* file)
    {
        const std::string source = head.process.dir.file(file);
        EXPECT_EQ(RunBounded("head -c " + std::to_string(kWrittenBytes) + " /dev/urandom > '" + source + "'", 60).status,
                  0);
        RunResult convert =
            RunBounded("qemu-img convert -n -f raw -O raw '" + source + "' " + head.process.Url(kSetName), 120);
        EXPECT_EQ(convert.status, 0) << convert.output << head.process.Log();
        return source;
    }

    // The set's bytes read back through iSCSI, compared with the source.
    RunResult ReadBackEquals(const std::string& source)
    {
        const std::string copy = head.process.dir.file("readback.raw");
        RunResult read = RunBounded("qemu-img convert -f raw -O raw " + head.process.Url(kSetName) + " '" + copy + "'", 120);
        if (read.status != 0) return read;
        return RunBounded("cmp -n " + std::to_string(kWrittenBytes) + " '" + source + "' '" + copy + "'", 60);
    }

    // Puts the array's first bytes together from the member images by the
    // header on member 0, and checks every row's parity on the way.
    ::testing::AssertionResult LayoutHolds(const std::string& source)
    {
        std::array<std::string, kMembers> images;
        for (int i = 0; i < kMembers; ++i) images[i] = ReadFile(members[i].Image(kMemberNames[i]));
        RAID_HEADER header{};
        memcpy(&header, images[0].data(), sizeof header);
        if (header.StripeSize != kStripeBytes || header.MemberCount != kMembers)
            return ::testing::AssertionFailure() << "member 0 carries no header of this set";
        const std::string expected = ReadFile(source);
        const LONGLONG start = RaidDataStart(header);
        const ULONG row = (kMembers - 1) * kStripeBytes;
        for (LONGLONG offset = 0; offset < kWrittenBytes; offset += row) {
            const LONGLONG at = start + offset / (kMembers - 1);
            const ULONG parity = RaidParityMember(offset, kStripeBytes, kMembers);
            std::string xorAll(kStripeBytes, '\0');
            ULONG place = 0;
            for (int m = 0; m < kMembers; ++m) {
                const std::string chunk = images[m].substr(at, kStripeBytes);
                for (ULONG b = 0; b < kStripeBytes; ++b) xorAll[b] ^= chunk[b];
                if (static_cast<ULONG>(m) == parity) continue;
                if (chunk != expected.substr(offset + place * kStripeBytes, kStripeBytes))
                    return ::testing::AssertionFailure() << "member " << m << " holds other data in row at " << offset;
                ++place;
            }
            if (xorAll != std::string(kStripeBytes, '\0'))
                return ::testing::AssertionFailure() << "parity of the row at " << offset << " does not match";
        }
        return ::testing::AssertionSuccess();
    }

    void TearDown() override
    {
        for (Service& member : members)
            if (member.process.pid > 0) ::kill(member.process.pid, SIGCONT);
    }

    Service head;
    std::array<Service, kMembers> members;
};

TEST_F(Datacenter, WritesReachTheMembersSurviveALostMemberAndAreCarriedToItWhenItReturns)
{
    const MHANDLE set = AddSet();
    ASSERT_NE(set, 0u);
    EXPECT_EQ(SetStatus(set), RAID_STATUS_NORMAL) << head.process.Log();

    const std::string first = WriteRandom("first.raw");
    EXPECT_TRUE(WholeAgain(set)) << head.process.Log();
    EXPECT_TRUE(LayoutHolds(first));
    RunResult same = ReadBackEquals(first);
    EXPECT_EQ(same.status, 0) << same.output;

    // A member gone: reads are rebuilt from the other two, writes go on.
    members[1].process.Kill();
    same = ReadBackEquals(first);
    EXPECT_EQ(same.status, 0) << "reconstructed from the others: " << same.output << head.process.Log();
    EXPECT_TRUE(WaitFor([&] { return SetStatus(set) == RAID_STATUS_DEGRADED; }, kStateBoundMs));
    const std::string second = WriteRandom("second.raw");
    same = ReadBackEquals(second);
    EXPECT_EQ(same.status, 0) << same.output;
    EXPECT_FALSE(LayoutHolds(second)) << "the stopped member cannot hold the second data";

    // Back: what it missed is carried to it and the set is whole again.
    members[1].process.Start();
    ASSERT_TRUE(members[1].process.WaitListening()) << members[1].process.Log();
    EXPECT_TRUE(WholeAgain(set)) << head.process.Log();
    EXPECT_TRUE(LayoutHolds(second));

    // With another member gone the returned one serves its part.
    members[2].process.Kill();
    same = ReadBackEquals(second);
    EXPECT_EQ(same.status, 0) << same.output;
}

TEST_F(Datacenter, ASetStartedWithoutAMemberRebuildsItWhenItComesUp)
{
    const MHANDLE set = AddSet();
    ASSERT_NE(set, 0u);
    const std::string first = WriteRandom("first.raw");
    // Only a whole set can lose a member and keep every row.
    ASSERT_TRUE(WholeAgain(set)) << head.process.Log();
    EXPECT_TRUE(LayoutHolds(first));

    // Both go down; the member comes back later on a blank disk.
    members[1].process.Kill();
    head.process.Kill();
    const std::string image = members[1].Image(kMemberNames[1]);
    ASSERT_EQ(::truncate(image.c_str(), 0), 0);
    ASSERT_EQ(::truncate(image.c_str(), kMemberBytes), 0);
    ASSERT_NO_FATAL_FAILURE(head.Start());
    MHANDLE again = 0;
    ASSERT_EQ(I(head.client.FindNextTargetEx(0, &again)), 0);
    EXPECT_EQ(SetStatus(again), RAID_STATUS_DEGRADED) << head.process.Log();
    RunResult same = ReadBackEquals(first);
    EXPECT_EQ(same.status, 0) << same.output;
    const std::string second = WriteRandom("second.raw");

    members[1].process.Start();
    ASSERT_TRUE(members[1].process.WaitListening()) << members[1].process.Log();
    EXPECT_TRUE(WholeAgain(again)) << head.process.Log();
    EXPECT_TRUE(LayoutHolds(second)) << "the blank member was rebuilt";
}

}  // namespace
