// The volume-snapshot operations of the console's client put on the wire
// what a server that keeps storage volumes reads: recorded by stand-ins of
// the three commands on a management server on loopback.
#include "rpc_probe_fixture.h"

#include "common/result_codes.h"
#include "console/remote_call_storage_pools.h"

#include <cstring>

namespace {

using namespace rpc_probe_test;

// Each test registers a canned reply for a command number, makes the client call, then compares
// the recorded request byte for byte with one built by hand. The expected bytes come from U64Bytes
// and Concat rather than from the client's own encoder, so an encoding mistake cannot cancel
// itself out. The reply has to be registered before the call that uses it.
constexpr uint32_t kCreateVolumeSnapshot = 4129;
constexpr uint32_t kRevertVolumeSnapshot = 4138;
constexpr uint32_t kDeleteVolumeSnapshot = 4139;

// Least significant byte first, whatever the host's byte order: 0x10 becomes 10 00 00 00 00 00 00
// 00.
std::vector<uint8_t> U64Bytes(uint64_t value)
{
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// The i32 result 0 that every reply starts with.
const std::vector<uint8_t> kSuccess = {0, 0, 0, 0};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

using VolumeSnapshots = ProbeServerTest;

TEST_F(VolumeSnapshots, CreateSendsTheHandlesAndTheWholeRecord)
{
    // The reply carries the new handle after the result; its eight bytes all differ, so a swapped
    // or truncated read changes the value.
    StandIn(kCreateVolumeSnapshot, Concat({kSuccess, U64Bytes(0x1122334455667788ull)}));
    // Zeroed because the whole structure is compared, including the bytes behind the short
    // strings.
    _MHS_SNAPSHOT snapshot{};
    snapshot.Type = 3;
    std::snprintf(snapshot.SnapshotName, sizeof snapshot.SnapshotName, "nightly");
    std::snprintf(snapshot.SnapshotDesp, sizeof snapshot.SnapshotDesp, "before the upgrade");
    MHANDLE made = 0;
    ASSERT_EQ(I(storage_pools::CreateSnapshot(client, 0x10, 0x20, 0x30, &snapshot, &made)), 0);
    EXPECT_EQ(made, 0x1122334455667788ull);
    std::vector<uint8_t> record(sizeof snapshot);
    std::memcpy(record.data(), &snapshot, sizeof snapshot);
    const std::vector<uint8_t> sent = LastRequest();
    // Three 8-byte handles plus the record. The literal 1288 pins the structure's size, which the
    // comparison below would not, since it follows sizeof.
    ASSERT_EQ(sent.size(), 24u + 1288u);
    EXPECT_EQ(sent, Concat({U64Bytes(0x10), U64Bytes(0x20), U64Bytes(0x30), record}));
}

TEST_F(VolumeSnapshots, RevertAndDeleteSendTheHandlesAndTheName)
{
    for (uint32_t command : {kRevertVolumeSnapshot, kDeleteVolumeSnapshot}) {
        StandIn(command, kSuccess);
        const DWORD code = command == kRevertVolumeSnapshot
                               ? storage_pools::RevertSnapshot(client, 7, 9, "daily")
                               : storage_pools::DeleteSnapshot(client, 7, 9, "daily");
        ASSERT_EQ(I(code), 0) << command;
        // Two handles, the u16 6 and the five characters with their zero.
        const std::vector<uint8_t> name = {6, 0, 'd', 'a', 'i', 'l', 'y', 0};
        EXPECT_EQ(LastRequest(), Concat({U64Bytes(7), U64Bytes(9), name})) << command;
        // 8 + 8 + 2 + 6 = 24 bytes.
        EXPECT_EQ(LastRequest().size(), 24u) << command;
    }
}

TEST_F(VolumeSnapshots, AMissingNameIsRefusedWithoutSending)
{
    // Both commands get a success reply, so a request sent by mistake would be recorded rather
    // than go unnoticed.
    StandIn(kRevertVolumeSnapshot, kSuccess);
    StandIn(kDeleteVolumeSnapshot, kSuccess);
    EXPECT_EQ(I(storage_pools::RevertSnapshot(client, 1, 2, nullptr)), RC_WIN32_INVALID_PARAMETER);
    EXPECT_EQ(I(storage_pools::DeleteSnapshot(client, 1, 2, nullptr)), RC_WIN32_INVALID_PARAMETER);
    EXPECT_TRUE(LastRequest().empty()) << "nothing reached the server";
    EXPECT_TRUE(client.GetConnected());
}

}  // namespace
