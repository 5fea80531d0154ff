// The snapshot tree of a target through its REST handler, called as the
// targets router calls it, against targetd's management server in-process
// on loopback with a VHD target in the server's folder: the tree, creating,
// renaming, going to, reverting to and deleting snapshots, and the answers
// to media without snapshots, unknown handles, bodies and routes that are
// not what they should be.
#include "common/result_codes.h"
#include "console/rest/handle_aliases.h"
#include "console/rest/snapshots_handler.h"
#include "eventlog/eventlog.h"
#include "rest_host_fixture.h"

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

using console_test::I;
using rest_host_test::Direct;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::ManagedServerTest;
using rest_host_test::Reply;

const std::string kBaseImageAlone =
    "{\n   \"CanBeCommitted\" : 0,\n   \"CanBeDeleted\" : 0,\n   \"CanBeEdited\" : 0,\n   \"Current\" : 0,\n"
    "   \"Description\" : \"BaseImage\",\n   \"ID\" : 0,\n   \"Name\" : \"BaseImage\",\n   \"ResultCount\" : 0\n}\n";

class RestSnapshotsTest : public ManagedServerTest {
protected:
    void SetUp() override
    {
        ManagedServerTest::SetUp();
        if (HasFatalFailure()) return;
        _ISCSI_TARGET record = server.FileTarget("snapshots");
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
        record.DeviceSize = 16ll << 20;
        record.Params.ImageFile.CreateNew = 1;
        std::snprintf(record.FileName, sizeof record.FileName, "%s", server.dir.file("disk.vhd").c_str());
        ASSERT_EQ(I(Client().AddTarget(&target, &record)), 0);
    }

    Reply Request(const char* method, const std::string& path, const std::string& body = "",
                  uint64_t managed = 0, MHANDLE on = 0)
    {
        const uint64_t serverHandle = managed ? managed : handle;
        const MHANDLE targetHandle = on ? on : target;
        return Direct(
            [=](shttpd_arg* a, const char* p, const char* m) {
                target_snapshots_handler(a, p, m, serverHandle, targetHandle);
            },
            method, path.empty() ? nullptr : path.c_str(), body);
    }

    Reply Add(const Json::Value& body) { return Request("POST", "/snapshots", body.toStyledString()); }

    static Json::Value Body(const char* name, MHANDLE parent = 0, int go = 0)
    {
        Json::Value body(Json::objectValue);
        body["Name"] = name;
        body["Description"] = std::string(name) + " described";
        if (parent) body["Parent"] = static_cast<Json::UInt64>(parent);
        if (go) body["Goto"] = go;
        return body;
    }

    // The live handle behind a snapshot ID the answers show.
    MHANDLE Live(uint64_t id) const
    {
        MHANDLE live = 0;
        EXPECT_TRUE(handle_aliases::Resolve(handle, id, &live)) << id;
        return live;
    }

    // The ID of the child of a node's "Snapshots" with that name.
    static MHANDLE Child(const Json::Value& node, const std::string& name)
    {
        for (const Json::Value& element : node["Snapshots"])
            if (element["Name"].asString() == name) return element["ID"].asUInt64();
        ADD_FAILURE() << "no child " << name;
        return 0;
    }

    static std::string Of(MHANDLE snapshot) { return "/snapshots/" + std::to_string(snapshot); }

    MHANDLE target = 0;
};

// base -> {A -> {B}, C}: a node with two children, a chain, and the
// current snapshot marked in its element and its own node.
TEST_F(RestSnapshotsTest, TreeCreateRenameGoToRevertAndDelete)
{
    EXPECT_EQ(Request("GET", "/snapshots").body, kBaseImageAlone);

    const Reply added = Add(Body("A", 0, 1));
    EXPECT_EQ(added.body, "{\n   \"ReturnCode\" : 0\n}\n") << "no ID after an add";
    const MHANDLE a = Child(Request("GET", "/snapshots/").json, "A");
    ASSERT_EQ(Add(Body("B", a)).json["ReturnCode"].asInt(), 0);
    ASSERT_EQ(Add(Body("C", 0)).json["ReturnCode"].asInt(), 0) << "parent 0: the current node, A";

    Reply tree = Request("GET", "/snapshots");
    ASSERT_EQ(tree.status, 200);
    // C went under the current node A; base has A only.
    ASSERT_EQ(tree.json["ResultCount"].asInt(), 1);
    const Json::Value& elementA = tree.json["Snapshots"][0];
    EXPECT_EQ(elementA["Name"].asString(), "A");
    EXPECT_EQ(elementA["Description"].asString(), "A described");
    EXPECT_EQ(elementA["Current"].asInt(), 1);
    EXPECT_EQ(elementA["CanBeEdited"].asInt(), 1);
    const Json::Value& nodeA = elementA["Snapshots"];
    EXPECT_EQ(nodeA["ID"].asUInt64(), a);
    EXPECT_EQ(nodeA["Current"].asInt(), 1);
    EXPECT_FALSE(nodeA.isMember("CanBeEdited")) << "a snapshot's own node";
    ASSERT_EQ(nodeA["ResultCount"].asInt(), 2) << "two children need the size query";
    const MHANDLE b = Child(nodeA, "B");
    const MHANDLE c = Child(nodeA, "C");
    for (const Json::Value& element : nodeA["Snapshots"]) {
        EXPECT_EQ(element["Current"].asInt(), 0);
        EXPECT_EQ(element["Snapshots"]["ResultCount"].asInt(), 0);
        EXPECT_FALSE(element["Snapshots"].isMember("Snapshots"));
        EXPECT_EQ(element["Snapshots"]["ID"], element["ID"]);
    }
    EXPECT_EQ(tree.json["Current"].asInt(), 0) << "the base image is never current";

    // A subtree, whatever follows the id.
    for (const std::string& path : {Of(a), Of(a) + "/anything"}) EXPECT_EQ(Request("GET", path).json, nodeA) << path;

    // Renaming: only the keys given change; names keep their terminator.
    EXPECT_EQ(Request("PUT", Of(b), "{\"Description\": \"only this\"}").json["ReturnCode"].asInt(), 0);
    Json::Value nodeB = Request("GET", Of(b)).json;
    EXPECT_EQ(nodeB["Name"].asString(), "B");
    EXPECT_EQ(nodeB["Description"].asString(), "only this");
    const std::string longName(40, 'n');
    EXPECT_EQ(Request("PUT", Of(b), "{\"Name\": \"" + longName + "\"}").json["ReturnCode"].asInt(), 0);
    nodeB = Request("GET", Of(b)).json;
    EXPECT_EQ(nodeB["Name"].asString(), longName.substr(0, 31));
    EXPECT_EQ(nodeB["Description"].asString(), "only this");

    // Go to B, then revert to it (a leaf): B is current.
    EXPECT_EQ(Request("PUT", Of(b) + "/goto").json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Request("GET", Of(b)).json["Current"].asInt(), 1);
    EXPECT_EQ(Request("PUT", Of(b) + "/revert/").json["ReturnCode"].asInt(), 0);
    MHANDLE current = 0;
    ASSERT_EQ(I(Client().GetCurrentSnapshot(target, &current)), 0);
    EXPECT_EQ(current, Live(b));
    EXPECT_LT(b, 1u << 20) << "IDs are small numbers, never the server's handles";
    EXPECT_EQ(Request("PUT", Of(a) + "/commit/x").json["ReturnCode"].asInt(), RC_NO_SNAPSHOTS)
        << "commit reached; VHD snapshots are not merged";

    EXPECT_EQ(Request("DELETE", Of(c) + "/x").json["ReturnCode"].asInt(), 0);
    EXPECT_NE(Request("DELETE", Of(c)).json["ReturnCode"].asInt(), 0) << "gone already";
    tree = Request("GET", "/snapshots");
    EXPECT_EQ(tree.json["Snapshots"][0]["Snapshots"]["ResultCount"].asInt(), 1);
    EXPECT_EQ(Child(tree.json["Snapshots"][0]["Snapshots"], longName.substr(0, 31)), b);
}

// Each route sends its own command for the target and the snapshot of the
// path, and answers that command's code; the server's commands are
// replaced by stand-ins that record what came.
TEST_F(RestSnapshotsTest, EachRouteSendsItsCommand)
{
    std::mutex lock;
    std::vector<std::vector<uint64_t>> seen;
    struct Route {
        const char* method;
        const char* below;  // after /snapshots/<id>
        uint32_t command;
        int code;
    } routes[] = {
        {"PUT", "/goto/", RPC_SET_CURRENT_SNAPSHOT, -1147}, {"PUT", "/commit/more/segments", RPC_COMMIT_SNAPSHOT, -1149},
        {"PUT", "/REVERT", RPC_REVERT_TO_SNAPSHOT, -1150},  {"DELETE", "", RPC_DELETE_SNAPSHOT, -1151},
    };
    for (const Route& r : routes) {
        server.table.Register(r.command, RpcAccess::LoggedIn, [&lock, &seen, r](RpcCall& call) {
            const uint64_t on = call.params.U64();
            const uint64_t snapshot = call.params.U64();
            std::lock_guard guard(lock);
            seen.push_back({r.command, on, snapshot});
            call.reply.I32(r.code);
            return RpcVerdict::Reply;
        });
    }
    const MHANDLE snapshot = 0x1234567;
    const uint64_t id = handle_aliases::Alias(handle, snapshot);
    for (const Route& r : routes) {
        const Reply reply = Request(r.method, Of(id) + r.below);
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), r.code) << r.method << " " << r.below;
        std::lock_guard guard(lock);
        ASSERT_FALSE(seen.empty()) << r.below;
        EXPECT_EQ(seen.back(), (std::vector<uint64_t>{r.command, target, snapshot})) << r.method << " " << r.below;
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(seen.size(), std::size(routes)) << "one command a request";
}

TEST_F(RestSnapshotsTest, FailuresAndRoutes)
{
    // A medium without snapshots: the base image alone, and a log line.
    _ISCSI_TARGET record = server.FileTarget("memory");
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MEMORY;
    record.FileName[0] = '\0';
    MHANDLE memory = 0;
    ASSERT_EQ(I(Client().AddTarget(&memory, &record)), 0);
    EXPECT_EQ(Request("GET", "/snapshots", "", 0, memory).body, kBaseImageAlone);
    const std::string log = rest_host_test::ConsoleLogText();
    const std::string line = "Snapshot list size query failed: server=" + std::to_string(handle) +
                             " target=" + std::to_string(memory) + " parent=0 ret=ffffff66.";
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(Add(Body("x")).json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Request("POST", "/snapshots", Body("x").toStyledString(), 0, memory).json["ReturnCode"].asInt(),
              RC_NO_SNAPSHOTS);

    // IDs no list gave answer 404; text where an ID belongs 400.
    for (const char* method : {"DELETE", "PUT", "GET"}) {
        const std::string path = Of(0x5eed) + (std::string(method) == "PUT" ? "/revert" : "");
        EXPECT_EQ(Request(method, path).status, 404) << method;
        EXPECT_EQ(Request(method, "/snapshots/undefined").status, 400) << method;
    }

    // Bodies: not JSON, or keys of the wrong type, change nothing.
    const Json::Value before = Request("GET", "/snapshots").json;
    const MHANDLE x = Child(before, "x");
    const std::pair<const char*, std::string> bad[] = {
        {"POST", "not json"},
        {"POST", "{\"Name\": {\"a\": 1}}"},
        {"POST", "{\"Name\": \"y\", \"Parent\": \"12\"}"},
        {"POST", "[1, 2]"},
        {"PUT", "{\"Description\": 5}"},
    };
    for (const auto& [method, body] : bad) {
        const Reply reply = Request(method, std::string(method) == "POST" ? "/snapshots" : Of(x), body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 400) << body;
        EXPECT_FALSE(reply.json["Message"].asString().empty()) << body;
    }
    EXPECT_EQ(Request("GET", "/snapshots").json, before);

    // A server that is not managed: the bare node for the tree, 408 else.
    const uint64_t unmanaged = 12345;
    EXPECT_EQ(Request("GET", "/snapshots", "", unmanaged).body, "{\n   \"ResultCount\" : 0\n}\n");
    const std::pair<const char*, std::string> changes[] = {
        {"POST", "/snapshots"}, {"PUT", Of(x)},          {"PUT", Of(x) + "/goto"}, {"PUT", Of(x) + "/revert"},
        {"PUT", Of(x) + "/commit"}, {"DELETE", Of(x)},
    };
    const uint64_t elsewhere = handle_aliases::Alias(unmanaged, Live(x));
    for (const auto& [method, path] : changes) {
        std::string there = path;
        if (there.rfind(Of(x), 0) == 0) there = Of(elsewhere) + there.substr(Of(x).size());
        EXPECT_EQ(Request(method, there, "{}", unmanaged).status, 408) << method << " " << there;
    }

    const std::pair<const char*, std::string> noRoute[] = {
        {"POST", Of(x)},          {"PUT", "/snapshots"},        {"DELETE", "/snapshots"},
        {"PUT", Of(x) + "/other"}, {"PUT", Of(x) + "/goto/x"},   {"PUT", Of(x) + "/revert/x"},
        {"PATCH", Of(x)},
    };
    for (const auto& [method, path] : noRoute) {
        const Reply reply = Request(method, path);
        EXPECT_EQ(reply.status, 403) << method << " " << path;
        EXPECT_EQ(reply.body, kForbidden) << method << " " << path;
    }
    const std::string unread = "{\n   \"Message\" : \"" + ResultWords(401, ResultContext::Management) +
                               "\",\n   \"ReturnCode\" : 401\n}\n";
    EXPECT_EQ(Request(nullptr, "/snapshots").body, unread) << "no method";
    EXPECT_EQ(Request("GET", "").body, unread) << "no path";
    EXPECT_EQ(Request("GET", "/snapshots").json, before) << "nothing changed on the way";
}

}  // namespace
