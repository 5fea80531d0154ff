// Storage pools through the REST tree against a management server whose
// pool commands are stand-ins for a server that keeps pools: a pool is
// shown with its live handle as "rid", and a refused add answers the
// server's code in words and leaves the record and the refusal's text on
// standard error.
#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "console/storage_pool_records.h"
#include "rest_host_fixture.h"

#include <cstring>
#include <string>

namespace {

using rest_host_test::Reply;
using rest_host_test::Send;

// Wider than 32 bits, so a value cut to an int would show.
constexpr MHANDLE kPoolHandle = 0x7F00112233445566ull;
// The stored ID, answered as "id". It differs from the handle, so the list test can tell which of
// the two landed in "id" and which in "rid".
constexpr ULONG kPoolId = 5;
constexpr uint32_t kGetStoragePoolConfig = 4100;
constexpr uint32_t kGetStoragePoolStatus = 4103;
constexpr int kRefusal = -28;

class StoragePoolsTest : public rest_host_test::ManagedServerTest {
protected:
    // An ASSERT that fails inside the base SetUp returns from that function alone, so the flag has
    // to be looked at here before the server's table is touched.
    void SetUp() override
    {
        ManagedServerTest::SetUp();
        if (HasFatalFailure()) return;
        // One pool; a new one is refused for want of room.
        server.table.Register(RPC_FIND_NEXT_STORAGE_POOL, RpcAccess::LoggedIn, [](RpcCall& call) {
            // The list is walked by handle: 0 asks for the first pool, and a handle of 0 in the
            // answer ends the walk. A nonzero previous handle gets 0, so the walk stops after one
            // pool.
            const uint64_t previous = call.params.U64();
            call.reply.I32(0);
            call.reply.U64(previous == 0 ? kPoolHandle : 0);
            return RpcVerdict::Reply;
        });
        server.table.Register(kGetStoragePoolConfig, RpcAccess::LoggedIn, [](RpcCall& call) {
            const bool known = call.params.U64() == kPoolHandle;
            // Value-initialised because the whole record goes out as raw bytes; a field left unset
            // here must read as zero.
            _STORAGE_POOL pool{};
            std::snprintf(pool.PoolName, sizeof pool.PoolName, "fast");
            pool.ID = kPoolId;
            pool.Enabled = 1;
            pool.DiskCount = 1;
            std::snprintf(pool.Disks[0].Path, sizeof pool.Disks[0].Path, "/dev/null");
            // An unknown handle gets -1, yet the size and the record still follow, so the answer
            // has one layout either way.
            call.reply.I32(known ? 0 : -1);
            call.reply.U32(sizeof pool);
            call.reply.Raw(&pool, sizeof pool);
            return RpcVerdict::Reply;
        });
        server.table.Register(kGetStoragePoolStatus, RpcAccess::LoggedIn, [](RpcCall& call) {
            _STORAGE_POOL_STATUS status{};
            status.Capacity.MetadataSize = 100;
            status.Capacity.DataSize = 200;
            status.UsedMetadata = 30;
            status.UsedData = 50;
            call.reply.I32(0);
            // Unlike the configuration above, the status goes out without its size in front.
            call.reply.Raw(&status, sizeof status);
            return RpcVerdict::Reply;
        });
        server.table.Register(RPC_ADD_STORAGE_POOL, RpcAccess::LoggedIn, [](RpcCall& call) {
            call.reply.I32(kRefusal);
            // The handle's place is filled even on a refusal; the test below checks that no "ID"
            // is made of this 0.
            call.reply.U64(0);
            return RpcVerdict::Reply;
        });
    }
};

TEST_F(StoragePoolsTest, APoolIsListedWithItsLiveHandle)
{
    const Reply reply = rest_host_test::Call("GET", Path("/storagepools"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json["ResultCount"].asInt(), 1) << reply.body;
    const Json::Value& pool = reply.json["StoragePools"][0];
    EXPECT_EQ(pool["id"].asInt(), static_cast<int>(kPoolId));
    EXPECT_EQ(pool["rid"].asUInt64(), kPoolHandle) << reply.body;
    EXPECT_EQ(pool["Name"].asString(), "fast");
    EXPECT_EQ(pool["DataUseRate"].asInt(), 30);
    EXPECT_EQ(pool["Disks"][0]["Path"].asString(), "/dev/null");
}

TEST_F(StoragePoolsTest, ARefusedAddAnswersTheCodeAndLogsTheRecord)
{
    Json::Value body(Json::objectValue);
    body["Name"] = "slow";
    body["DiskCount"] = 2;
    body["DataCopies"] = 1;
    body["MetadataCopies"] = 2;
    body["MetadataSize"] = 4096;
    // Appending to the missing "Disks" key turns it into an array. Two entries agree with the
    // DiskCount of 2 sent above.
    for (const char* path : {"/dev/sdx", "/dev/sdy"}) {
        Json::Value disk(Json::objectValue);
        disk["Path"] = path;
        disk["Type"] = 1;
        body["Disks"].append(disk);
    }
    testing::internal::CaptureStderr();
    const Reply reply = Send("POST", Path("/storagepools"), body);
    // Taken right after the request and before the first ASSERT, since a failed ASSERT leaves the
    // test and would leave standard error captured.
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.status, 507) << reply.body;
    EXPECT_EQ(reply.json["ReturnCode"].asInt(), kRefusal) << reply.body;
    EXPECT_FALSE(reply.json.isMember("ID")) << reply.body;
    EXPECT_NE(reply.json["Message"].asString().find("refused"), std::string::npos) << reply.body;
    // The copies are 2 for metadata and 1 for data, so a log line that swapped the two would not
    // match.
    EXPECT_NE(logged.find("storage_pool_add failed: code=-28 name=slow diskCount=2 metadataCopies=2 dataCopies=1 "
                          "metadataSize=4096\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("storage_pool_add message: " + ResultWords(kRefusal, ResultContext::Management) + "\n"), std::string::npos)
        << logged;
    // Disks are counted from 0 in the log, so disk[1] is the second one, /dev/sdy.
    EXPECT_NE(logged.find("storage_pool_add disk[1]: path=/dev/sdy type=1\n"), std::string::npos) << logged;
    EXPECT_TRUE(Client().GetConnected()) << "a refusal keeps the connection";
}

}  // namespace
