// The bridge to the native REST tree and the dashboard summary built on it.
#include "console/web/dashboard_summary.h"
#include "console/web/storage_servers_bridge.h"
#include "fake_native_layer.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

using web_test::MakeRequest;

class BridgeTest : public testing::Test {
protected:
    void SetUp() override { fake_native::Reset(); }
    httplib::Response Send(const std::string& method, const std::string& target, const std::string& body = "")
    {
        httplib::Response response;
        storageServersHandler(MakeRequest(method, target, body), response);
        return response;
    }
};

TEST_F(BridgeTest, RequestsReachTheNativeTree)
{
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* path;
        const char* query;
        std::string nativeBody;
    };
    const Case cases[] = {
        {"GET", "/api/storageservers", "", "/storageservers", "", ""},
        {"GET", "/api/storageservers/1/targets?Start=0&End=10", "", "/storageservers/1/targets", "Start=0&End=10", ""},
        {"POST", "/api/storageservers?x=%41", "{\"a\":1}", "/storageservers", "x=%41", "{\"a\":1}"},
    };
    for (const Case& c : cases) {
        Send(c.method, c.target, c.body);
        fake_native::Call call = fake_native::Calls().back();
        EXPECT_EQ(call.method, c.method) << c.target;
        EXPECT_EQ(call.path, c.path) << c.target;
        EXPECT_EQ(call.query, c.query) << c.target;
        EXPECT_EQ(call.body, c.nativeBody) << c.target;
    }
    // A zero byte inside a body would cut it short on its way: refused,
    // and nothing reaches the native tree.
    const size_t callsBefore = fake_native::Calls().size();
    httplib::Response cut = Send("PUT", "/api/storageservers/2", std::string("{\"a\"\0:1}", 8));
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(fake_native::Calls().size(), callsBefore);
    httplib::Response response = Send("GET", "/api/storageservers");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(response.body.find("\"ResultCount\" : 1"), std::string::npos);  // the POST above added one
}

TEST_F(BridgeTest, NativeStatusesAndFailures)
{
    fake_native::Script("GET", "/storageservers/9", {0, 403, "{\"ReturnCode\":403}", false});
    fake_native::Script("GET", "/storageservers/8", {-2, 500, "", false});
    fake_native::Script("GET", "/storageservers/7", {0, 0, "", true});

    httplib::Response refused = Send("GET", "/api/storageservers/9");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"ReturnCode\":403}");
    EXPECT_EQ(refused.get_header_value("Content-Type"), "application/json; charset=utf-8");

    httplib::Response failed = Send("GET", "/api/storageservers/8");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.get_header_value("Content-Type"), "application/text");

    httplib::Response empty = Send("GET", "/api/storageservers/7");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
}

TEST_F(BridgeTest, DecodeEncodesTheQueryAndReportsErrors)
{
    QueryValues query = {{"start", {"0"}}, {"end", {"100000"}}, {"a b", {"x&y", "z"}}};
    EXPECT_EQ(EncodeQuery(query), "a+b=x%26y&a+b=z&end=100000&start=0");

    Json::Value value(7);
    fake_native::Script("GET", "/e", {0, 200, "", false});
    EXPECT_EQ(decodeStorageServersResponse("GET", "/e", nullptr, value), "");
    EXPECT_EQ(value.asInt(), 7);  // an empty body leaves the destination alone
    fake_native::Script("GET", "/s", {0, 404, "x", false});
    EXPECT_EQ(decodeStorageServersResponse("GET", "/s", nullptr, value), "storage servers api returned status 404 for /s");
    fake_native::Script("GET", "/n", {-3, 0, "", false});
    EXPECT_EQ(decodeStorageServersResponse("GET", "/n", nullptr, value), "storage servers api failed: -3");
    fake_native::Script("GET", "/j", {0, 200, "{", false});
    EXPECT_EQ(decodeStorageServersResponse("GET", "/j", nullptr, value).rfind("unmarshal /j failed: ", 0), 0u);
}

TEST(DashboardRules, ReplicationClassesAndOrder)
{
    // Healthy only WORKING with nothing left to copy and no failed run or
    // difference; every other state apart (a DEGRADED mirror or a
    // FAILOVERING node whose last run succeeded is not healthy).
    struct Case {
        int64_t status;
        bool hasSync;
        int64_t sync;
        int64_t param;
        int64_t pendingKiB;
        ReplicationClass expected;
    };
    const Case cases[] = {
        {1, false, 0, 0, 0, ReplicationClass::Failed},      {0, true, 3, 0, 0, ReplicationClass::Syncing},
        {3, true, 4, -5, 0, ReplicationClass::Failed},      {3, false, 0, 0, 0, ReplicationClass::Healthy},
        {3, true, 5, 0, 0, ReplicationClass::Healthy},      {3, true, 3, 0, 0, ReplicationClass::Healthy},
        {3, true, 3, 0, 64, ReplicationClass::Pending},     {3, true, 2, 0, 0, ReplicationClass::Syncing},
        {3, true, 6, -140, 0, ReplicationClass::Differs},   {3, true, 6, -137, 0, ReplicationClass::Failed},
        {5, true, 3, 0, 28672, ReplicationClass::Degraded}, {5, true, 0, 0, 0, ReplicationClass::Degraded},
        {5, true, 5, 0, 0, ReplicationClass::Degraded},     {4, true, 5, 0, 0, ReplicationClass::Failovering},
        {4, false, 0, 0, 0, ReplicationClass::Failovering}, {4, true, 2, 0, 0, ReplicationClass::Failovering},
        {2, true, 3, 0, 0, ReplicationClass::Pending},      {6, false, 0, 0, 0, ReplicationClass::Split},
        {6, true, 6, -140, 0, ReplicationClass::Split},     {7, true, 3, 0, 0, ReplicationClass::None},
    };
    for (const Case& c : cases) {
        ReplicationReading reading;
        reading.status = c.status;
        reading.hasSync = c.hasSync;
        reading.syncStatus = c.sync;
        reading.syncParam = c.param;
        reading.pendingKiB = c.pendingKiB;
        EXPECT_EQ(ClassifyReplication(reading), c.expected) << c.status << "/" << c.sync << "/" << c.param;
    }

    std::vector<dashboardServerSummary> servers(3);
    servers[0].name = "b";
    servers[0].status = 1;
    servers[1].name = "a";
    servers[1].status = 1;
    servers[2].name = "c";
    SortSummaries(servers);
    EXPECT_EQ(servers[0].name + servers[1].name + servers[2].name, "abc");
}

class DashboardTest : public testing::Test {
protected:
    void SetUp() override { fake_native::Reset(); }
    Json::Value Summary(int expectedStatus = 200)
    {
        httplib::Response response;
        dashboardSummaryHandler(MakeRequest("GET", "/api/dashboard/summary"), response);
        EXPECT_EQ(response.status, expectedStatus);
        Json::Value value;
        if (expectedStatus == 200) {
            EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(response.body.back(), '\n');
            std::string errors;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            EXPECT_TRUE(reader->parse(response.body.data(), response.body.data() + response.body.size(), &value, &errors));
        } else {
            body_ = response.body;
        }
        return value;
    }
    std::string body_;
};

TEST_F(DashboardTest, NoServers)
{
    Json::Value summary = Summary();
    EXPECT_TRUE(summary["servers"].isArray());
    EXPECT_EQ(summary["servers"].size(), 0u);
    for (const std::string& key : summary["overview"].getMemberNames())
        EXPECT_EQ(summary["overview"][key].asInt64(), 0) << key;
    EXPECT_EQ(summary["generatedAt"].asString().size(), 20u);
    EXPECT_EQ(summary["generatedAt"].asString().back(), 'Z');
}

TEST_F(DashboardTest, CountsOneServer)
{
    const int64_t GiB = 1024ll * 1024 * 1024;
    int64_t id = fake_native::AddServer("alpha", "fe80::2", 3261, true);
    fake_native::AddTarget(id, "t1", true, 10 * GiB);
    fake_native::AddTarget(id, "t2", true, 20 * GiB);
    fake_native::AddTarget(id, "t3", false, 30 * GiB);
    std::string base = "/storageservers/" + std::to_string(id);
    fake_native::Script("GET", base + "/serverpools",
                        {0, 200, "{\"ResultCount\":2,\"ServerPools\":[{\"Started\":1},{\"Started\":0}]}", false});
    fake_native::Script("GET", base + "/storagepools",
                        {0, 200, "{\"StoragePools\":[{\"Enabled\":1,\"Capacity\":107374182400}]}", false});
    fake_native::Script("GET", base + "/applications",
                        {0, 200,
                         "{\"Applications\":[{\"Status\":1},{\"Status\":0,\"SyncStatus\":{\"SyncStatus\":3}},"
                         "{\"Status\":3,\"SyncStatus\":{\"SyncStatus\":4}},{\"Status\":3},"
                         "{\"Status\":4,\"SyncStatus\":{\"SyncStatus\":5}},{\"Status\":4,\"SyncStatus\":{\"SyncStatus\":7}}]}",
                         false});

    Json::Value summary = Summary();
    const Json::Value& server = summary["servers"][0];
    EXPECT_EQ(server["name"].asString(), "alpha");
    EXPECT_EQ(server["address"].asString(), "fe80::2:3261");
    EXPECT_EQ(server["targets"].asInt(), 3);
    EXPECT_EQ(server["enabledTargets"].asInt(), 2);
    EXPECT_EQ(server["provisionedBytes"].asInt64(), 60 * GiB);
    EXPECT_EQ(server["activeServerPools"].asInt(), 1);
    EXPECT_EQ(server["onlineStoragePools"].asInt(), 1);
    EXPECT_EQ(server["storagePoolCapacityBytes"].asInt64(), 100 * GiB);
    EXPECT_EQ(server["replications"].asInt(), 6);
    // The two FAILOVERING nodes are not healthy, whatever their last run said.
    EXPECT_EQ(server["healthyReplications"].asInt(), 1);
    EXPECT_EQ(server["syncingReplications"].asInt(), 1);
    EXPECT_EQ(server["failedReplications"].asInt(), 2);
    EXPECT_EQ(server["failoveringReplications"].asInt(), 2);
    EXPECT_EQ(server["lastUpdated"], summary["generatedAt"]);
    const Json::Value& overview = summary["overview"];
    EXPECT_EQ(overview["disabledTargets"].asInt(), 1);
    EXPECT_EQ(overview["connectedServers"].asInt(), 1);
    EXPECT_EQ(overview["provisionedBytes"].asInt64(), 60 * GiB);

    // Every list is asked for whole, with the query the native paging ignores.
    for (const fake_native::Call& call : fake_native::Calls())
        EXPECT_EQ(call.query, "end=100000&start=0") << call.path;
}

// Provisioned space counts each image once: a super target's size is its
// members' again, two targets on one file share it, and a snapshot or CDP
// link adds nothing to the image it serves.
TEST_F(DashboardTest, ProvisionedCountsEachImageOnce)
{
    const int64_t MiB = 1024ll * 1024;
    int64_t id = fake_native::AddServer("alpha", "127.0.0.1", 3261, true);
    std::string base = "/storageservers/" + std::to_string(id);
    fake_native::Script("GET", base + "/targets",
                        {0, 200,
                         "{\"Targets\":[{\"Enabled\":1,\"DeviceSize\":" + std::to_string(100 * MiB) +
                             ",\"DevicePath\":\"/srv/a.img\"},{\"Enabled\":1,\"DeviceSize\":" +
                             std::to_string(100 * MiB) +
                             ",\"DevicePath\":\"/srv/a.img\"},{\"Enabled\":0,\"DeviceSize\":" +
                             std::to_string(50 * MiB) + ",\"DevicePath\":\"/srv/b.img\"},{\"Enabled\":1,"
                             "\"DeviceSize\":" + std::to_string(8 * MiB) + ",\"DevicePath\":\"\"},"
                             "{\"Enabled\":1,\"DeviceSize\":" + std::to_string(8 * MiB) + ",\"DevicePath\":\"\"},"
                             // Links serve the image of the target they name.
                             "{\"Enabled\":1,\"MediaType\":65549,\"DeviceSize\":" + std::to_string(100 * MiB) +
                             ",\"DevicePath\":\"iqn.2026-01.test:a\"},"
                             "{\"Enabled\":1,\"MediaType\":65550,\"DeviceSize\":" + std::to_string(100 * MiB) +
                             ",\"DevicePath\":\"iqn.2026-01.test:a\"}]}",
                         false});
    fake_native::Script("GET", base + "/targetexs",
                        {0, 200, "{\"Targets\":[{\"Enabled\":1,\"DeviceSize\":" + std::to_string(150 * MiB) + "}]}",
                         false});

    Json::Value summary = Summary();
    EXPECT_EQ(summary["servers"][0]["provisionedBytes"].asInt64(), 166 * MiB) << summary;
    EXPECT_EQ(summary["overview"]["provisionedBytes"].asInt64(), 166 * MiB);
    EXPECT_EQ(summary["overview"]["totalTargets"].asInt(), 7);
    EXPECT_EQ(summary["overview"]["enabledAdvancedTargets"].asInt(), 1);
}

TEST_F(DashboardTest, FailingListsKeepTheServerListCounts)
{
    int64_t id = fake_native::AddServer("down", "", 3261, false);
    fake_native::AddTarget(id, "t1", true, 1);
    std::string base = "/storageservers/" + std::to_string(id);
    fake_native::Script("GET", base + "/targets", {0, 408, "", false});
    fake_native::Script("GET", base + "/serverpools", {-2, 0, "", false});
    fake_native::Script("GET", base + "/storagepools", {0, 200, "{\"StoragePools\":{}}", false});
    fake_native::Script("GET", base + "/applications", {0, 200, "{\"Applications\":[{\"Status\":\"x\"}]}", false});

    Json::Value summary = Summary();
    const Json::Value& server = summary["servers"][0];
    EXPECT_EQ(server["targets"].asInt(), 1);
    EXPECT_EQ(server["enabledTargets"].asInt(), 0);
    EXPECT_EQ(server["status"].asInt(), 0);
    EXPECT_EQ(server["storagePools"].asInt(), 0);
    EXPECT_EQ(server["replications"].asInt(), 0);
}

TEST_F(DashboardTest, ServerListFailures)
{
    const std::pair<fake_native::Scripted, const char*> cases[] = {
        {{-2, 0, "", false}, "storage servers api failed: -2"},
        {{0, 403, "", false}, "storage servers api returned status 403 for /storageservers"},
        {{0, 200, "{\"Servers\":[{\"id\":\"one\"}]}", false}, "unmarshal /storageservers failed: "},
    };
    for (const auto& [script, text] : cases) {
        fake_native::Script("GET", "/storageservers", script);
        Summary(500);
        EXPECT_EQ(body_.rfind(text, 0), 0u) << body_;
    }
}

// A DEGRADED mirror with 28 MiB not yet copied and a FAILOVERING pair, both
// of whose last runs succeeded, beside one healthy mirror: one of three
// healthy, each of the others counted apart with what is left to copy.
TEST_F(DashboardTest, DegradedAndFailoveringAreCountedApartNeverHealthy)
{
    int64_t id = fake_native::AddServer("beta", "127.0.0.1", 3261, true);
    std::string base = "/storageservers/" + std::to_string(id);
    fake_native::Script("GET", base + "/applications",
                        {0, 200,
                         "{\"Applications\":["
                         "{\"Type\":0,\"Status\":5,\"PendingKiB\":28672,\"SyncStatus\":{\"SyncStatus\":3}},"
                         "{\"Type\":1,\"Status\":4,\"PendingKiB\":1024,\"SyncStatus\":{\"SyncStatus\":5}},"
                         "{\"Type\":0,\"Status\":3,\"PendingKiB\":0,\"SyncStatus\":{\"SyncStatus\":3}}]}",
                         false});
    const Json::Value summary = Summary();
    for (const Json::Value* counts : {&summary["servers"][0], &summary["overview"]}) {
        const Json::Value& c = *counts;
        EXPECT_EQ(c["healthyReplications"].asInt(), 1) << c;
        EXPECT_EQ(c["degradedReplications"].asInt(), 1) << c;
        EXPECT_EQ(c["failoveringReplications"].asInt(), 1) << c;
        EXPECT_EQ(c["failedReplications"].asInt(), 0) << c;
        EXPECT_EQ(c["leftToCopyKiB"].asInt(), 28672 + 1024) << c;
    }
    EXPECT_EQ(summary["overview"]["totalReplications"].asInt(), 3);
}
