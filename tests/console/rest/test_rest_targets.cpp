// The targets resource through the native entry point, against targetd's
// management server in-process on loopback: a file-backed target added,
// listed, shown, changed, disabled and enabled, grown and removed; paging;
// how a change merges into the stored record; the bodies of an add by
// medium and the object an answer shows; the throughput window; and the
// answers to bad ids, bad bodies, unknown servers and a lost connection.
#include "console/rest/rest_convert.h"
#include "console/rest/targets_handler.h"
#include "rest_host_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using console_test::I;
using rest_host_test::Call;
using rest_host_test::kEmptyList;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::Reply;
using rest_host_test::Send;

// The code of an answer: success with 200, a refusal with an error status.
int ReturnCode(const Reply& reply)
{
    // A missing "ReturnCode" reads as 0 in JsonCpp, so an answer without the key counts as a
    // success and must then carry status 200.
    const int code = reply.json["ReturnCode"].asInt();
    if (code == 0) {
        EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
        EXPECT_GE(reply.status, 400) << reply.body;
    }
    return code;
}

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with whatever value the reader left.
Json::Value Parse(const char* text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Runs the console against an in-process management server that is added through REST, as a client
// would do it. The tests share "base", the path of that server's targets, and build their requests
// on it. Helpers that return a value use EXPECT rather than ASSERT, because ASSERT needs a void
// function; after a failure they return what they have, and a test that cannot go on must assert
// on it itself.
class TargetsRestTest : public rest_host_test::ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        if (HasFatalFailure()) return;

        const Reply added = Send("POST", "/storageservers", Login());
        // Checked with ASSERT because "sid" and "base" come from this answer, and without them the
        // requests of the tests would go to a wrong path.
        ASSERT_EQ(ReturnCode(added), 0) << added.body;
        sid = added.json["ID"].asInt64();
        base = "/storageservers/" + std::to_string(sid) + "/targets";
    }

    // The add body of a file-backed disk over a fresh image file.
    Json::Value FileTargetBody(const std::string& name) const
    {
        // The name decides the target name and the file path, so calling this again with the same
        // name gives a body that can be compared with what Add sent.
        const _ISCSI_TARGET record = server.FileTarget(name);
        Json::Value body(Json::objectValue);
        body["TargetName"] = record.TargetName;
        body["DevicePath"] = record.FileName;
        body["MediaType"] = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        body["DeviceType"] = ISCSI_TARGET_TYPE_DISK;
        body["MultipleInitiator"] = 1;
        body["DeviceSize"] = static_cast<Json::Int64>(console_test::ManagementServer::kDiskBytes);
        body["InheritTargetPortal"] = 1;
        // 0 takes the image file as it is; tests that want the server to write a new file set this
        // to 1. Indexing the missing "Params" and "Image" keys creates both objects.
        body["Params"]["Image"]["CreateNew"] = 0;
        return body;
    }

    // Adds a target through REST; its stored ID.
    int64_t Add(const std::string& name)
    {
        // A refused add has no "ID", which reads as 0, so tests that depend on the target assert
        // that the result is above 0.
        const Reply reply = Send("POST", base, FileTargetBody(name));
        EXPECT_EQ(ReturnCode(reply), 0) << reply.body;
        return reply.json["ID"].asInt64();
    }

    // The child brings its own leading "/", as in "/disable"; nothing is put between it and the
    // ID.
    std::string Path(int64_t id, const std::string& child = "") const
    {
        return base + "/" + std::to_string(id) + child;
    }

    Json::Value Show(int64_t id) const
    {
        const Reply reply = Call("GET", Path(id));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json;
    }

    // The live handle targetd has for a stored ID.
    MHANDLE LiveHandle(int64_t id) const
    {
        // Asks targetd over the console's own connection to the server, found by the stored server
        // ID. If the server is not managed, the result stays kRpcNoObject, which the caller has to
        // check for.
        RestServer managed(g_ClusterBase.IdToMId(static_cast<uint64_t>(sid), 0));
        MHANDLE handle = kRpcNoObject;
        EXPECT_TRUE(managed.valid());
        if (managed.valid()) {
            EXPECT_EQ(I(managed.client().GetMIdById(&handle, MID_TARGET, 0, id)), 0);
        }
        return handle;
    }

    // The log the console shares with the in-process server.
    std::string DefaultLog() const
    {
        // A log that cannot be opened reads as an empty string.
        std::ifstream file(server.dir.file("Quarvell.log"));
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Stored ID of the server; SetUp fills it before it builds "base" from it.
    int64_t sid = 0;
    std::string base;
};

// One target goes through its whole life, and the steps build on each other: the change is
// compared with the object first listed, the growth is measured on the file named in the add body,
// and the removal comes last.
TEST_F(TargetsRestTest, AddListShowChangeDisableEnableGrowAndRemove)
{
    const Json::Value body = FileTargetBody("life");
    const int64_t id = Add("life");
    ASSERT_GT(id, 0);
    const MHANDLE handle = LiveHandle(id);
    // kRpcNoObject here would mean that targetd does not know the stored ID the add answered.
    ASSERT_NE(handle, kRpcNoObject);

    const Reply list = Call("GET", base);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.json["ResultCount"].asInt(), 1);
    EXPECT_FALSE(list.json.isMember("TotalCount"));
    const Json::Value object = list.json["Targets"][0];
    // Pins the number of keys in a target's object; adding or dropping a key in the answer means
    // changing this number too.
    EXPECT_EQ(object.size(), 23u) << object.toStyledString();
    EXPECT_EQ(object["Serving"].asString(), "served");
    EXPECT_EQ(object["ServingWords"].asString(), "");
    EXPECT_EQ(object["id"].asInt64(), id);
    EXPECT_EQ(object["rid"].asInt64(), id) << "the stored ID, never the live handle (an address inside targetd)";
    EXPECT_EQ(object["TargetName"], body["TargetName"]);
    EXPECT_EQ(object["DevicePath"], body["DevicePath"]);
    EXPECT_EQ(object["Enabled"].asUInt(), 1u);
    EXPECT_EQ(object["MediaType"].asUInt(), ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE);
    EXPECT_EQ(object["DeviceType"].asUInt(), ISCSI_TARGET_TYPE_DISK);
    EXPECT_EQ(object["MultipleInititor"].asUInt(), 1u) << "an add takes \"MultipleInitiator\"";
    EXPECT_EQ(object["DeviceSize"].asInt64(), console_test::ManagementServer::kDiskBytes);
    EXPECT_EQ(object["InheritTargetPortal"].asUInt(), 1u);
    // isNull is also true for a key that is not there, so this line alone does not tell a null
    // list from a missing one; the count of keys above does its part.
    EXPECT_TRUE(object["Portals"].isNull());
    EXPECT_TRUE(object["Portals6"].isNull());
    EXPECT_EQ(object["Params"]["Image"].size(), 4u);
    EXPECT_EQ(object["Cache"]["EnableCache"].asUInt(), 0u);
    // The list and the single answer must show the same object, key for key.
    EXPECT_EQ(Show(id), object);
    EXPECT_EQ(Call("GET", base + "/").json, list.json) << "a trailing \"/\" names the list too";

    // Holds the keys to be changed and leaves out the medium and the size, which must come back as
    // they were. "MultipleInititor" is spelt as the answers spell it, since a change does not take
    // the other spelling.
    Json::Value change = Parse(R"({"TargetName": "iqn.2026-01.test.console:renamed", "Authorization": 1,
        "ReportReadonly": 1, "MultipleInititor": 0,
        "Portals": [{"Address": "192.0.2.1", "Port": 3260, "Type": 1}, {"Address": "192.0.2.2", "Port": 3270, "Type": 0}],
        "Portals6": [{"Address": "2001:db8::1", "Port": 3260, "Type": 2}]})");
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), change)), 0);
    Json::Value changed = Show(id);
    EXPECT_EQ(changed["TargetName"].asString(), "iqn.2026-01.test.console:renamed");
    EXPECT_EQ(changed["Authorization"].asInt(), 1);
    EXPECT_EQ(changed["ReportReadonly"].asUInt(), 1u);
    EXPECT_EQ(changed["MultipleInititor"].asUInt(), 0u);
    // Compared as a whole, so the order of the portals and the port and type of each must come
    // back as sent.
    EXPECT_EQ(changed["Portals"], change["Portals"]);
    ASSERT_EQ(changed["Portals6"].size(), 1u);
    EXPECT_EQ(changed["Portals6"][0]["Port"].asInt(), 3260);
    EXPECT_EQ(changed["Portals6"][0]["Type"].asInt(), 2);
    EXPECT_EQ(changed["MediaType"], object["MediaType"]);
    EXPECT_EQ(changed["DeviceSize"], object["DeviceSize"]);

    EXPECT_EQ(ReturnCode(Send("PUT", Path(id, "/disable"), "")), 0);
    EXPECT_EQ(Show(id)["Enabled"].asUInt(), 0u);
    EXPECT_EQ(Show(id)["Serving"].asString(), "not enabled");
    EXPECT_NE(Show(id)["ServingWords"].asString().find("not enabled"), std::string::npos);
    // The path also ends in "/", so this covers a capital letter and a trailing slash in one
    // request.
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id, "/Enable/"), "")), 0) << "actions ignore letter case";
    EXPECT_EQ(Show(id)["Enabled"].asUInt(), 1u);

    // Twice the size the target was added with, so the growth shows both in the record and in the
    // length of the file.
    const long long grown = 2 * console_test::ManagementServer::kDiskBytes;
    Json::Value size(Json::objectValue);
    size["DeviceSize"] = static_cast<Json::Int64>(grown);
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id, "/expend"), size)), 0);
    EXPECT_EQ(Show(id)["DeviceSize"].asInt64(), grown);
    struct stat file {};
    // The file is looked at directly, because the size in the answer comes from the record and
    // would not show whether the image followed.
    ASSERT_EQ(::stat(body["DevicePath"].asCString(), &file), 0);
    EXPECT_EQ(file.st_size, grown) << "the image file itself grew";

    EXPECT_EQ(ReturnCode(Call("DELETE", Path(id))), 0);
    EXPECT_EQ(Call("GET", base).body, kEmptyList);
    // The ID was valid a moment ago; once the target is removed it is answered like any unknown
    // ID, with 403 and the ID in the words.
    const Reply gone = Call("GET", Path(id));
    EXPECT_EQ(gone.status, 403);
    EXPECT_EQ(gone.body, ErrorBody(403, "no target has the ID " + std::to_string(id)));
}

// A file another target has (here by a second name, a hard link the
// console cannot tell from another file) is refused by the server; the
// answer names the file and says why, and nothing is added.
TEST_F(TargetsRestTest, AFileAnotherTargetHasIsRefusedNamingTheFile)
{
    const Json::Value first = FileTargetBody("held");
    ASSERT_GT(Add("held"), 0);
    const std::string second = server.dir.file("second-name.img");
    // Both names lie in the server's folder, as a hard link cannot cross file systems. The two
    // paths differ but lead to the same file.
    ASSERT_EQ(::link(first["DevicePath"].asCString(), second.c_str()), 0);
    // A target name of its own, so the refusal can come from the file and not from a name already
    // taken.
    Json::Value body = FileTargetBody("again");
    body["DevicePath"] = second;
    const Reply refused = Send("POST", base, body);
    EXPECT_EQ(ReturnCode(refused), RC_FILE_OF_ANOTHER_TARGET) << refused.body;
    const std::string message = refused.json["Message"].asString();
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means that the
    // message begins with the path.
    EXPECT_EQ(message.rfind(second + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("another target's"), std::string::npos) << message;
    EXPECT_EQ(Call("GET", base).json["ResultCount"].asInt(), 1) << "nothing is added";
}

// The server's own store is refused as a new image even with the
// overwrite confirmed: the answer names the file and says whose it is,
// and the store keeps its bytes.
TEST_F(TargetsRestTest, TheServersStoreIsRefusedNamingTheFile)
{
    const std::string store = server.dir.file("Users.db");
    struct stat before {};
    // The store has to exist before the request, or there would be no size to compare with
    // afterwards.
    ASSERT_EQ(::stat(store.c_str(), &before), 0);
    Json::Value body = FileTargetBody("store");
    body["DevicePath"] = store;
    // Asks for a new image in place of an existing file and confirms it below, so the missing
    // confirmation cannot be the reason for the refusal.
    body["Params"]["Image"]["CreateNew"] = 1;
    body["Overwrite"] = 1;
    const Reply refused = Send("POST", base, body);
    EXPECT_EQ(ReturnCode(refused), RC_SERVER_OWN_FILE) << refused.body;
    const std::string message = refused.json["Message"].asString();
    EXPECT_EQ(message.rfind(store + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("one of the storage server's own"), std::string::npos) << message;
    struct stat after {};
    ASSERT_EQ(::stat(store.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "the store keeps its bytes";
    EXPECT_EQ(Call("GET", base).body, kEmptyList) << "nothing is added";
}

// A new image with the overwrite confirmed whose size no file there can
// have (ext4 stops at 16 TiB, VHD and VHDX well below) fails, and the
// file it was to replace keeps its bytes.
TEST_F(TargetsRestTest, AFailedNewImageLeavesTheFileItWasToReplaceWhole)
{
    const std::string kept = server.dir.file("kept.img");
    {
        // The inner block closes the stream, which puts the bytes into the file before the server
        // is asked to replace it.
        std::ofstream file(kept, std::ios::binary);
        file << std::string(8192, 'k');
    }
    // The passes share one file: what one medium leaves behind is what the next one starts from,
    // and the content is compared after each.
    for (const DWORD media : {ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_MEDIA_TYPE_VHD,
                              ISCSI_TARGET_MEDIA_TYPE_VHDX}) {
        SCOPED_TRACE(media);
        Json::Value body = FileTargetBody("overwrite");
        body["DevicePath"] = kept;
        body["MediaType"] = media;
        // 1 << 50 bytes is 1 PiB, 64 times the 16 TiB named above.
        body["DeviceSize"] = static_cast<Json::Int64>(1ll << 50);
        body["Params"]["Image"]["CreateNew"] = 1;
        body["Overwrite"] = 1;
        const Reply refused = Send("POST", base, body);
        // The exact code is left open. Bodies refused by the handler's own checks answer a
        // positive 400, so a negative code shows that the request got further than those.
        EXPECT_LT(refused.json["ReturnCode"].asInt(), 0) << refused.body;
        std::ifstream file(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
                  std::string(8192, 'k'))
            << "the file lost its bytes";
    }
    EXPECT_EQ(Call("GET", base).body, kEmptyList) << "nothing is added";
}

TEST_F(TargetsRestTest, ListPagesInTheServersOrder)
{
    // A braced list is evaluated from left to right, so the targets are added in this order and
    // ids[0] is the first one.
    const std::vector<int64_t> ids = {Add("page0"), Add("page1"), Add("page2")};
    // Start counts from 0 and End is not included: 1 to 3 gives the second and third target.
    // "TotalCount" still tells all 3.
    const Reply page = Call("GET", base, "Start=1&End=3");
    EXPECT_EQ(page.json["TotalCount"].asInt(), 3);
    ASSERT_EQ(page.json["ResultCount"].asInt(), 2);
    EXPECT_EQ(page.json["Targets"][0]["id"].asInt64(), ids[1]);
    EXPECT_EQ(page.json["Targets"][1]["id"].asInt64(), ids[2]);
    // A page needs both numbers. With End missing, Start empty or no query, the whole list comes
    // back, without "TotalCount".
    for (const char* query : {"Start=2", "Start=&End=2", ""}) {
        const Reply all = Call("GET", base, query);
        EXPECT_EQ(all.json["ResultCount"].asInt(), 3) << query;
        EXPECT_FALSE(all.json.isMember("TotalCount")) << query;
    }
    EXPECT_EQ(Call("GET", base, "Start=3&End=1").json["Targets"].size(), 0u) << "an end not above start lists nothing";
}

// A change writes only the keys it has over the stored record.
TEST_F(TargetsRestTest, ChangesMergeIntoTheStoredRecord)
{
    const int64_t id = Add("merge");
    const Json::Value before = Show(id);
    // Compared with the object read before, so a key missing from the body must not be taken as
    // zero or as an empty text.
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), "{}")), 0);
    EXPECT_EQ(Show(id), before) << "an empty change changes nothing";

    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"Portals": [
        {"Address": "192.0.2.1", "Port": 1, "Type": 0}, {"Address": "192.0.2.2", "Port": 2, "Type": 0},
        {"Address": "192.0.2.3", "Port": 3, "Type": 0}]})"))),
              0);
    // Two entries over three stored portals: slots 0 and 1 are overwritten and slot 2 stays.
    // Sending a shorter list therefore does not remove portals.
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"Portals": [
        {"Address": "198.51.100.1", "Port": 11, "Type": 1}, {"Address": "198.51.100.2", "Port": 12, "Type": 1}]})"))),
              0);
    const Json::Value portals = Show(id)["Portals"];
    ASSERT_EQ(portals.size(), 3u);
    EXPECT_EQ(portals[0]["Address"].asString(), "198.51.100.1");
    EXPECT_EQ(portals[1]["Port"].asInt(), 12);
    EXPECT_EQ(portals[2]["Address"].asString(), "192.0.2.3") << "a slot beyond the list keeps its portal";

    Json::Value many(Json::objectValue);
    for (int i = 0; i < 40; i++) {
        Json::Value entry(Json::objectValue);
        entry["Address"] = "203.0.113." + std::to_string(i + 1);
        entry["Port"] = 3260;
        entry["Type"] = 0;
        many["Portals"].append(entry);
    }
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), many)), 0);
    EXPECT_EQ(Show(id)["Portals"].size(), 32u) << "the first 32 entries are taken";

    // Turned on first with a full set of values, so the next change has a size of 8192 that its 5
    // could overwrite.
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"Cache": {"EnableCache": 1, "CacheSize": 8192,
        "Granularity": 4, "RefreshTime": 5, "Flags": 0}})"))),
              0);
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"Cache": {"EnableCache": 0, "CacheSize": 5}})"))), 0);
    const Json::Value cache = Show(id)["Cache"];
    EXPECT_EQ(cache["EnableCache"].asUInt(), 0u);
    EXPECT_EQ(cache["CacheSize"].asInt64(), 8192) << "a cache turned off keeps its size";
    EXPECT_EQ(cache["Granularity"].asInt(), 4);

    // The add stored 1, so still reading 1 after a change that says 0 shows that the key was
    // passed over, though the change itself answers 0.
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"MultipleInitiator": 0})"))), 0);
    EXPECT_EQ(Show(id)["MultipleInititor"].asUInt(), 1u) << "a change takes only \"MultipleInititor\"";
    // Both keys are valid in an add. In a change they are ignored rather than refused: the code is
    // 0 and the record keeps its medium and size. Growing has its own route, "/expend".
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id), Parse(R"({"MediaType": 65536, "DeviceSize": 1})"))), 0);
    EXPECT_EQ(Show(id)["MediaType"], before["MediaType"]) << "a change keeps the medium";
    EXPECT_EQ(Show(id)["DeviceSize"], before["DeviceSize"]);
}

TEST_F(TargetsRestTest, ThroughputAndItsWindow)
{
    const int64_t id = Add("speed");
    const Reply now = Call("GET", Path(id, "/performance"));
    ASSERT_EQ(now.status, 200);
    for (const char* key :
         {"ReadSpeed", "WriteSpeed", "AvgReadSpeed", "AvgWriteSpeed", "AvgReadAccess", "AvgWriteAccess"})
        EXPECT_TRUE(now.json[key].isInt()) << key;
    // Together with the six names above this leaves no room for another key.
    EXPECT_EQ(now.json.size(), 6u);

    // Asked twice because the window is kept between calls: it must have its full length from the
    // first call and must not grow with the second.
    for (int call = 0; call < 2; call++) {
        const Reply window = Call("GET", Path(id, "/performances"));
        ASSERT_EQ(window.status, 200);
        EXPECT_EQ(window.json["ResultCount"].asInt(), kPerformanceSamples);
        EXPECT_EQ(window.json["Performances"].size(), static_cast<Json::ArrayIndex>(kPerformanceSamples));
        EXPECT_TRUE(window.json["AvgWriteAccess"].isInt());
    }
    // An ID this far above the one just added belongs to no target here.
    EXPECT_EQ(Call("GET", Path(id + 1000, "/performance")).status, 403);
}

// The window of readings, without a server.
TEST(TargetPerformanceWindow, ShiftsOneReadingPerCall)
{
    Json::Value window;
    // The first two numbers are the read and write speed, the third is the average read speed and
    // the sixth the average write access. The window starts as null, so this first push also has
    // to create it.
    PushPerformance(&window, TargetSpeeds{7, 9, 1, 2, 3, 4});
    ASSERT_EQ(window["Performances"].size(), 36u);
    EXPECT_EQ(window["ResultCount"].asInt(), 36);
    // Readings not yet taken show as zeros at the front; the newest one is at index 35.
    for (int i = 0; i < 35; i++) EXPECT_EQ(window["Performances"][i]["ReadSpeed"].asInt(), 0) << i;
    EXPECT_EQ(window["Performances"][35]["ReadSpeed"].asInt(), 7);
    EXPECT_EQ(window["Performances"][35]["WriteSpeed"].asInt(), 9);

    // 36 more readings push out the 7 and 9 from above. Call 1 ends at index 0 with a read speed
    // of 101, call 36 at index 35 with 136.
    for (DWORD call = 1; call <= 36; call++) PushPerformance(&window, TargetSpeeds{100 + call, 200 + call, call, 0, 0, 5});
    for (int i = 0; i < 36; i++) {
        EXPECT_EQ(window["Performances"][i]["ReadSpeed"].asInt(), 101 + i) << "all 36 samples come from calls";
        EXPECT_EQ(window["Performances"][i]["WriteSpeed"].asInt(), 201 + i);
    }
    // The averages are those of the latest reading, not a mean over the window: call 36 passed 36
    // as its average read speed.
    EXPECT_EQ(window["AvgReadSpeed"].asInt(), 36);
    EXPECT_EQ(window["AvgWriteAccess"].asInt(), 5);
    // The list, its count and the four averages make six keys.
    EXPECT_EQ(window.size(), 6u);
}

// What an add body becomes, by medium, and what the answers show of it.
TEST(TargetBodies, AddTakesTheMediumsParameters)
{
    // Sends the answers' spelling "MultipleInititor" on purpose; an add reads "MultipleInitiator",
    // so the flag has to stay 0.
    const _ISCSI_TARGET memory = TargetFromBody(Parse(R"({"TargetName": "m", "DevicePath": "",
        "MediaType": 65536, "MultipleInititor": 1})"));
    EXPECT_EQ(memory.Params.MemorySpace.bLoadAndSave, 0) << "no \"Params\": not saved";
    EXPECT_EQ(memory.bMultipleInitiator, 0) << "an add does not take the answers' spelling";
    // The body says nothing about it: a new target starts enabled.
    EXPECT_EQ(memory.bEnable, 1);
    EXPECT_EQ(TargetFromBody(Parse(R"({"TargetName": "m", "DevicePath": "", "MediaType": 65536,
        "Params": {"Memory": {"LoadAndSave": 1}}})")).Params.MemorySpace.bLoadAndSave, 1);

    const _ISCSI_TARGET recorder = TargetFromBody(Parse(R"({"TargetName": "r", "DevicePath": "/x.iso",
        "MediaType": 65546, "Params": {"VirtualOptical": {"CreateNew": 1, "UseSparse": 1, "AutoMount": 1}}})"));
    EXPECT_EQ(recorder.Params.VirtualOptical.CreateFlags, 32u);
    EXPECT_EQ(recorder.Params.VirtualOptical.CreateNew, 1);
    // The object is built from the record in memory, so the shape of an answer can be checked
    // without a server.
    EXPECT_EQ(target_json_object(recorder, 1)["Params"]["Spti"]["ExclusiveAccess"].asUInt(), 1u)
        << "a recorder shows its parameters as \"Spti\"";

    // A CDP link's time is stored as the CDP journal counts it (microseconds
    // since 1970, UTC); the add, the change and the answer all use the text.
    const _ISCSI_TARGET link = TargetFromBody(Parse(R"({"TargetName": "l", "DevicePath": "/j",
        "MediaType": 65549, "Params": {"CDPLink": {"TimeLine": "1970-01-02 00:00:00 0"}}})"));
    // One day after the start of 1970 is 86400 seconds, times 1000000 for microseconds. The last 0
    // in the text is the milliseconds.
    EXPECT_EQ(link.Params.CDPLink.Time, 86400LL * 1000000);
    EXPECT_EQ(target_json_object(link, 1)["Params"]["CDPLink"]["TimeLine"].asString(), "1970-01-02 00:00:00.000")
        << "the one form every time of the answers has";
    // A copy, because the changes below build on each other and "link" keeps the time it was added
    // with.
    _ISCSI_TARGET changed = link;
    ApplyTargetChanges(Parse(R"({"Params": {"CDPLink": {"TimeLine": "2026-12-14 10:07:33 250"}}})"), &changed);
    // 2026-12-14 10:07:33 UTC is 1797242853 seconds after the start of 1970. The 250 after the
    // space counts milliseconds, which adds 250000 microseconds.
    EXPECT_EQ(changed.Params.CDPLink.Time, 1797242853LL * 1000000 + 250000);
    EXPECT_EQ(target_json_object(changed, 1)["Params"]["CDPLink"]["TimeLine"].asString(), "2026-12-14 10:07:33.250");
    // After a point the digits are a fraction, so .45 is 450 milliseconds and not 45.
    ApplyTargetChanges(Parse(R"({"Params": {"CDPLink": {"TimeLine": "2026-12-14 10:07:33.45"}}})"), &changed);
    EXPECT_EQ(changed.Params.CDPLink.Time, 1797242853LL * 1000000 + 450000) << "a fraction of a second";
    ApplyTargetChanges(Parse(R"({"Params": {"CDPLink": {}}})"), &changed);
    EXPECT_EQ(changed.Params.CDPLink.Time, 1797242853LL * 1000000 + 450000) << "a change without a time keeps it";
    EXPECT_ANY_THROW(ApplyTargetChanges(Parse(R"({"Params": {"CDPLink": {"TimeLine": 42}}})"), &changed))
        << "a number is not the time's form";
    // CdpTimeFromText answers 0 for a text it does not take: a month 13, a 30 February, a time
    // before 1970, four digits of fraction, a time zone, a "T" between date and time, another
    // order of the date, or plain words.
    for (const char* none : {"2026-13-14 10:07:33", "tomorrow", "1969-12-31 23:59:59", "yesterday",
                             "14/12/2026 10:07", "2026-02-30 10:07:33", "2026-12-14 10:07:33.4567",
                             "2026-12-14 10:07:33 UTC+9", "2026-12-14T10:07:33"})
        EXPECT_EQ(CdpTimeFromText(none), 0) << none << ": no time the journal can hold";

    const _ISCSI_TARGET weav = TargetFromBody(Parse(R"({"TargetName": "w", "DevicePath": "",
        "MediaType": 262144, "Params": {"Weav": {"Address": "192.0.2.9", "Port": 3260}}})"));
    // A dotted IPv4 address gives family 0, and the answer below turns the stored address back
    // into the same text.
    EXPECT_EQ(weav.Params.WeavV4.IPFamily, 0u);
    EXPECT_EQ(weav.Params.WeavV4.Port, 3260);
    EXPECT_EQ(target_json_object(weav, 1)["Params"]["Weav"]["Address"].asString(), "192.0.2.9");

    const _ISCSI_TARGET disk = TargetFromBody(Parse(R"({"TargetName": "d", "DevicePath": "/dev/sdz",
        "MediaType": 65540, "Params": {"Disk": {"ExclusiveAccess": 1, "CreateNew": 1}}})"));
    EXPECT_EQ(disk.Params.PhysicalDisk.ExclusiveAccess, 1);
    EXPECT_EQ(disk.Params.PhysicalDisk.Reserved, 1u);

    const _ISCSI_TARGET snapshotLink = TargetFromBody(Parse(R"({"TargetName": "s", "DevicePath": "",
        "MediaType": 65550, "VirtualWrite": {"VirtualWritePath": "/writes"}})"));
    // "VirtualWrite" stands beside "Params" in the body, not inside it, and this medium shows no
    // "Params" at all.
    EXPECT_STREQ(snapshotLink.VirtualWrite.VirtualWritePath, "/writes");
    EXPECT_TRUE(target_json_object(snapshotLink, 1)["Params"].isNull());

    Json::Value longName = Parse(R"({"DevicePath": "", "MediaType": 65537})");
    // 300 characters are cut to 255. The text is not refused for its length.
    longName["TargetName"] = std::string(300, 'n');
    const _ISCSI_TARGET cut = TargetFromBody(longName);
    // strnlen stops at the end of the field, so the check does not read past it even if the
    // terminator were missing.
    EXPECT_EQ(std::string(cut.TargetName, strnlen(cut.TargetName, sizeof cut.TargetName)), std::string(255, 'n'))
        << "a text never runs past its field";
}

// One target serves as the witness: its object is read before the bad requests and must be the
// same after the bodies and again after the routes.
TEST_F(TargetsRestTest, BadBodiesBadIdsAndFailedCommands)
{
    const int64_t id = Add("errors");
    const std::string missingFile = server.dir.file("missing/none.img");

    // Each of these bodies starts as a valid one and has one thing spoilt, so the refusal can be
    // traced to that.
    Json::Value wrongType = FileTargetBody("wrong-type");
    wrongType["TargetName"] = 5;
    Json::Value sizeZero = FileTargetBody("size-zero");
    sizeZero["DeviceSize"] = 0;
    // Asks for a new image, where the size comes from the body and not from an existing file.
    sizeZero["Params"]["Image"]["CreateNew"] = 1;
    Json::Value unknownMedium = FileTargetBody("unknown-medium");
    unknownMedium["MediaType"] = 0x30000;
    Json::Value noName = FileTargetBody("no-name");
    noName["TargetName"] = "";
    Json::Value noSuchFile = FileTargetBody("no-file");
    noSuchFile["DevicePath"] = missingFile;
    // The HTTP status and the "ReturnCode" are kept apart because they can differ: growing to
    // nothing answers 422 with the code RC_WIN32_INVALID_PARAMETER.
    struct BodyCase {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int status;
        int code;
    } bodies[] = {
        {"add, not JSON", "POST", base, "{not json", 400, 400},
        {"add, a number for a text", "POST", base, wrongType.toStyledString(), 400, 400},
        {"add, a list for the body", "POST", base, "[1, 2]", 400, 400},
        {"change, not JSON", "PUT", Path(id), "{\"TargetName\": ", 400, 400},
        {"change, text for a number", "PUT", Path(id), R"({"Authorization": "one"})", 400, 400},
        {"change, portals not a list of objects", "PUT", Path(id), R"({"Portals": [1]})", 400, 400},
        {"grow, not JSON", "PUT", Path(id, "/expend"), "nothing", 400, 400},
        {"grow to nothing", "PUT", Path(id, "/expend"), R"({"DeviceSize": 0})", 422, RC_WIN32_INVALID_PARAMETER},
        {"attach, not JSON", "PUT", Path(id, "/attach"), "", 400, 400},
        {"attach to a pool that does not exist", "PUT", Path(id, "/attach"), R"({"PoolID": 777})", 404, 404},
        {"attach to pool 0", "PUT", Path(id, "/attach"), R"({"PoolID": 0})", 400, 400},
        {"add, size 0", "POST", base, sizeZero.toStyledString(), 400, 400},
        {"add, unknown medium", "POST", base, unknownMedium.toStyledString(), 400, 400},
        {"add, no name", "POST", base, noName.toStyledString(), 400, 400},
    };
    const Json::Value before = Show(id);
    for (const BodyCase& c : bodies) {
        const Reply reply = Send(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), c.code) << c.what << ": " << reply.body;
        if (c.status != 200) {
            EXPECT_FALSE(reply.json["Message"].asString().empty()) << c.what;
        }
    }
    EXPECT_EQ(Show(id), before) << "a failed change changes nothing";

    // The body itself is in order; it is opening the file that fails. This is the case that leaves
    // a line in the console's log, looked for below.
    const Reply failed = Send("POST", base, noSuchFile);
    EXPECT_NE(ReturnCode(failed), 0);
    EXPECT_FALSE(failed.json.isMember("ID"));
    EXPECT_FALSE(failed.json["Message"].asString().empty()) << failed.body;
    // The one target is the one added at the start, so this also covers the adds of the table
    // above.
    EXPECT_EQ(Call("GET", base).json["ResultCount"].asInt(), 1) << "failed adds add nothing";
    EXPECT_NE(rest_host_test::ConsoleLogText().find("API add target failed: server="), std::string::npos)
        << "the console's diagnostics go to its own log";
    EXPECT_EQ(DefaultLog().find("API add target failed"), std::string::npos) << "never the storage server's";

    // Used both in the paths and in the expected words, so the answer must repeat the ID it was
    // asked for.
    const std::string unknown = std::to_string(id + 1000);
    struct RouteCase {
        const char* method;
        std::string path;
        int status;
    } routes[] = {
        {"GET", base + "/" + unknown, 403},
        {"PUT", base + "/" + unknown + "/enable", 403},
        {"DELETE", base + "/" + unknown, 403},
        {"GET", base + "/" + unknown + "/performances", 403},
        {"GET", "/storageservers/" + std::to_string(sid + 1000) + "/targets", 404},
        {"DELETE", base + "/" + std::to_string(id) + "x", 400},
        {"DELETE", base + "/undefined", 400},
        {"GET", Path(id, "/unknown"), 403},
        {"GET", Path(id, "/enable"), 403},
        {"POST", Path(id), 403},
        {"PUT", base, 403},
    };
    // The "{}" is valid JSON, so a refusal here comes from the path or the method and not from the
    // body.
    for (const RouteCase& c : routes) {
        const Reply reply = Send(c.method, c.path, "{}");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        // The two kinds of 403 differ in their words: an ID without a target is named, a route
        // that does not exist gets the fixed text. The status is looked at first, because the path
        // of the unknown server may contain the same digits but answers 404.
        if (c.status == 403 && c.path.find(unknown) != std::string::npos) {
            EXPECT_EQ(reply.json["Message"].asString(), "no target has the ID " + unknown) << c.method << " " << c.path;
        } else if (c.status == 403) {
            EXPECT_EQ(reply.body, kForbidden) << c.method << " " << c.path;
        }
        EXPECT_FALSE(reply.json["Message"].asString().empty()) << c.method << " " << c.path;
    }
    EXPECT_EQ(Show(id), before) << "no route changed anything";

    // Without a managed server the server segment names none; 0 never does.
    ForgetServers();
    // From here on "base" leads nowhere, so nothing that needs the target can come after this. An
    // ID of 0 is refused as malformed, while 1 is a proper ID that no server has.
    EXPECT_EQ(Call("GET", "/storageservers/0/targets").status, 400);
    EXPECT_EQ(Call("GET", "/storageservers/1/targets").status, 404);

    // An operation reached with a server that is not managed.
    std::vector<char> output(4096);
    shttpd_arg arg{};
    // The buffer, its size and the number of bytes written so far, which starts at 0.
    arg.output = {output.data(), static_cast<int32_t>(output.size()), 0};
    target_json(&arg, 0, 1);
    // 28 is the length of the status line with its line end; the headers and the body after it are
    // not compared.
    EXPECT_EQ(std::string(output.data(), 28), "HTTP/1.1 408 Request Error\r\n");
}

// A required text missing, misspelt or of another type is refused with 400
// in words naming the key, never the JSON library's; nothing is added.
TEST_F(TargetsRestTest, AMissingOrMistypedRequiredFieldIsNamed)
{
    Json::Value missing = FileTargetBody("no-path");
    missing.removeMember("DevicePath");
    Json::Value misspelt = FileTargetBody("misspelt-path");
    // The value is copied to the wrong key before the right one is removed. The answer must name
    // the key that is missing, not the one that was misspelt.
    misspelt["DevicePth"] = misspelt["DevicePath"];
    misspelt.removeMember("DevicePath");
    Json::Value number = FileTargetBody("number-path");
    number["DevicePath"] = 7;
    Json::Value noName = FileTargetBody("x");
    noName.removeMember("TargetName");
    const struct {
        const char* what;
        Json::Value body;
        const char* field;
    } cases[] = {
        {"no DevicePath", missing, "DevicePath"},
        {"DevicePath misspelt", misspelt, "DevicePath"},
        {"a number for DevicePath", number, "DevicePath"},
        {"no TargetName", noName, "TargetName"},
    };
    // "Field" gives the key to a program and "Message" the words to a reader. The word "requires"
    // serves as the mark of the JSON library's own wording.
    for (const auto& c : cases) {
        const Reply reply = Send("POST", base, c.body);
        EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.json["Field"].asString(), c.field) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.json["Message"].asString().find("requires"), std::string::npos) << c.what << ": " << reply.body;
    }
    // This test adds no target of its own, so the count must be 0 after the refusals.
    EXPECT_EQ(Call("GET", base).json["ResultCount"].asInt(), 0) << "nothing was added";
}

TEST_F(TargetsRestTest, ALostConnectionFailsTheLookup)
{
    const int64_t id = Add("lost");
    // The target is added first, as that needs the server. Stopping it leaves the console with the
    // server still on its list but no one to answer.
    server.server->Stop();
    // Reading and disabling both have to look the target up first, and a lookup that cannot reach
    // the server answers 502, not the 403 of an unknown ID.
    EXPECT_EQ(ReturnCode(Call("GET", Path(id))), 502);
    EXPECT_EQ(ReturnCode(Send("PUT", Path(id, "/disable"), "")), 502);
    EXPECT_NE(rest_host_test::ConsoleLogText().find("API target lookup failed: server="), std::string::npos);
}

}  // namespace
