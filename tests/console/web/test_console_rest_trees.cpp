// The super-target and storage-pool trees of the REST API on the real
// stack: targetd as a child, the real webconsole managing it, curl for
// every route. Super targets are made of two image targets; the service
// keeps no storage pools, which the console answers in words without
// losing its connection to the server.
#include "console_api.h"

#include <gtest/gtest.h>

namespace {

using web_test::Answer;
using web_test::Call;
using web_test::kMiB;

// Each test adds vol1 and vol2 as image targets of their own first; the super target then refers
// to them by these names.
constexpr const char* kVolume1 = "iqn.2026-01.test.console:vol1";
constexpr const char* kVolume2 = "iqn.2026-01.test.console:vol2";
constexpr const char* kSuper = "iqn.2026-01.test.console:super";

// Builds the JSON that creates a super target. count fills both DeviceCount and LunCount, while
// the list always holds the two volumes, so the body agrees with itself only when count is 2.
std::string SuperBody(const std::string& name, int count)
{
    Json::Value body;
    body["TargetName"] = name;
    body["ConfigurationType"] = 0;
    body["DeviceCount"] = count;
    body["LunCount"] = count;
    for (const char* volume : {kVolume1, kVolume2}) {
        Json::Value entry;
        entry["VolumeName"] = volume;
        // JsonCpp makes the missing Params and MultiLun objects on first use and turns the null
        // VolumeNames into an array at the first append, so the entries keep the loop's order:
        // vol1, then vol2.
        body["Params"]["MultiLun"]["VolumeNames"].append(entry);
    }
    return web_test::CompactJson(body);
}

// One request and what its answer must show. "{id}" in the path is the
// super target's ID. code: the body's ReturnCode (unchecked when
// kAnyCode); key: a key the body must have (may be empty); words: the
// answer must explain a failure in a "Message".
constexpr int kAnyCode = 12345;
// The tables fill these fields by position, so a new field belongs at the end or every row must
// change. path is relative to the server's own URL, which RunCases puts in front.
struct RouteCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // kAnyCode is allowed here too, and then means 200 or any status from 400 up, as in
    // MissingMember.
    int status;
    int code;
    const char* key;
};

// The rows run in order against one super target, each on the state the row before left. Disable
// therefore comes before Enable, and no row may delete the target or create another, since the
// test counts them at the end.
const RouteCase kSuperTargetCases[] = {
    {"List", "GET", "/targetexs", "", 200, kAnyCode, "Targets"},
    {"ListSlash", "GET", "/targetexs/", "", 200, kAnyCode, "Targets"},
    {"Show", "GET", "/targetexs/{id}", "", 200, kAnyCode, "Params"},
    {"ShowAnyChild", "GET", "/targetexs/{id}/anything", "", 200, kAnyCode, "LunStatus"},
    {"LunStatus", "GET", "/targetexs/{id}/lunstatus", "", 200, kAnyCode, "Param"},
    {"Disable", "PUT", "/targetexs/{id}/disable", "{}", 200, 0, ""},
    {"Enable", "PUT", "/targetexs/{id}/Enable/", "{}", 200, 0, ""},
    {"ChangeKeepsName", "PUT", "/targetexs/{id}", "{\"Flags\":0}", 200, 0, ""},
    {"Rebuild", "PUT", "/targetexs/{id}/rebuild", "{}", 200, kAnyCode, "ReturnCode"},
    {"Performance", "GET", "/targetexs/{id}/performance", "", 200, kAnyCode, ""},
    {"Performances", "GET", "/targetexs/{id}/performances", "", 200, kAnyCode, ""},
    {"ChapLinks", "GET", "/targetexs/{id}/chaps", "", 200, kAnyCode, ""},
    {"Initiators", "GET", "/targetexs/{id}/initiators", "", 200, kAnyCode, ""},
    {"IpFilters", "GET", "/targetexs/{id}/ipfilters", "", 200, kAnyCode, ""},
    {"Applications", "GET", "/targetexs/{id}/applications", "", 200, kAnyCode, "ResultCount"},
    {"ApplicationsAreOnlyListed", "PUT", "/targetexs/{id}/applications", "{}", 403, 403, "Message"},
    {"UnknownId", "GET", "/targetexs/999", "", 403, 403, "Message"},
    {"IdNotANumber", "GET", "/targetexs/1x", "", 400, 400, "Message"},
    {"UnknownAction", "PUT", "/targetexs/{id}/bogus", "{}", 403, 403, "Message"},
    {"NameOfWrongKind", "POST", "/targetexs", "{\"TargetName\":5}", 400, 400, "Field"},
    {"TooManyMembers", "POST", "/targetexs", "{\"TargetName\":\"n\",\"DeviceCount\":17}", 400, 400, "Field"},
    {"UnknownKind", "POST", "/targetexs", "{\"TargetName\":\"n\",\"ConfigurationType\":9}", 400, 400, "Field"},
    {"NotJson", "POST", "/targetexs", "{", 400, 400, "Message"},
    {"MissingMember", "POST", "/targetexs",
     "{\"TargetName\":\"iqn.2026-01.test.console:lost\",\"DeviceCount\":1,\"LunCount\":1,"
     "\"Params\":{\"MultiLun\":{\"VolumeNames\":[{\"VolumeName\":\"iqn.2026-01.test.console:none\"}]}}}",
     kAnyCode, kAnyCode, "Message"},
};

// No pool is ever made here, so the paths use a fixed ID of 1 and need no "{id}". ListAgain comes
// last to show that listing still works after the refusals.
const RouteCase kStoragePoolCases[] = {
    {"List", "GET", "/storagepools", "", 200, kAnyCode, "ResultCount"},
    // The service answers that it keeps none: a refusal, its code, in words.
    {"Add", "POST", "/storagepools", "{\"Name\":\"pool1\",\"DiskCount\":0}", 422, RC_STORAGE_POOLS_NOT_KEPT, "Message"},
    {"AddWithoutName", "POST", "/storagepools", "{\"DiskCount\":0}", 400, 400, "Message"},
    {"Show", "GET", "/storagepools/1", "", 403, 403, "Message"},
    {"Enable", "PUT", "/storagepools/1/enable", "{}", 403, 403, "Message"},
    {"AddDisk", "PUT", "/storagepools/1/add-disk", "{\"DiskType\":1,\"DiskPath\":\"/dev/null\"}", 403, 403,
     "Message"},
    {"Volumes", "GET", "/storagepools/1/volumes", "", 403, 403, "Message"},
    {"Delete", "DELETE", "/storagepools/1", "", 403, 403, "Message"},
    {"IdNotANumber", "GET", "/storagepools/undefined", "", 400, 400, "Message"},
    {"ListAgain", "GET", "/storagepools/", "", 200, kAnyCode, "ResultCount"},
};

class ConsoleRestTreesTest : public web_test::ConsoleWithTargetd {
protected:
    // Adds a 1 MiB image target through the console. The ASSERT ends only this helper, not the
    // calling test, so a failed add shows up again in the later checks.
    void AddVolume(const char* name, const std::string& file)
    {
        Json::Value body;
        body["TargetName"] = name;
        body["DevicePath"] = targetd_->File(file);
        body["MediaType"] = 0x10001;
        body["DeviceSize"] = static_cast<Json::Int64>(kMiB);
        // Nothing in the tests writes the image file beforehand, so the request itself asks for it
        // to be created.
        body["Params"]["Image"]["CreateNew"] = 1;
        Answer added = Call(*console_, "POST", Targets(), web_test::CompactJson(body));
        ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    }

    // Runs the cases; after each, the server's targets still answer, so no
    // request cost the console its management connection.
    void RunCases(const RouteCase* cases, size_t count, const std::string& id)
    {
        for (size_t i = 0; i < count; ++i) {
            const RouteCase& c = cases[i];
            std::string path = c.path;
            // Replaces the first "{id}" only, 4 being its length: with ID 7,
            // "/targetexs/{id}/disable" becomes "/targetexs/7/disable".
            if (size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
            Answer answer = Call(*console_, c.method, Server() + path, c.body);
            SCOPED_TRACE(std::string(c.name) + ": " + c.method + " " + path);
            EXPECT_TRUE(c.status == kAnyCode ? answer.status == 200 || answer.status >= 400 : answer.status == c.status)
                << answer.status << " " << answer.body;
            if (c.code != kAnyCode) {
                EXPECT_EQ(answer.body["ReturnCode"].asInt(), c.code) << answer.body;
            }
            // Must come before the lookups of "Message" below: JsonCpp's operator[] on a non-const
            // object adds a null member for a missing name, after which isMember would be true for
            // any answer.
            if (*c.key) {
                EXPECT_TRUE(answer.body.isMember(c.key)) << answer.body;
            }
            // A failure is always explained in words, never a bare code.
            if (answer.body["ReturnCode"].asInt() != 0 && answer.body.isMember("ReturnCode")) {
                EXPECT_FALSE(answer.body["Message"].asString().empty()) << answer.body;
            }
            // A body without a Message reads as an empty string, so plain successes pass this as
            // well.
            EXPECT_EQ(answer.body["Message"].asString().find("PELLARIX"), std::string::npos) << answer.body;
            // Three are the two volumes plus the one target the fixture starts with. The super
            // target is not among them, as the storage pool test expects the same count without
            // one.
            EXPECT_EQ(TargetCount(), 3) << "the console lost the server after " << c.name;
        }
    }
};

TEST_F(ConsoleRestTreesTest, SuperTargetRoutes)
{
    AddVolume(kVolume1, "vol1.img");
    AddVolume(kVolume2, "vol2.img");
    Answer added = Call(*console_, "POST", Server() + "/targetexs", SuperBody(kSuper, 2));
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    const std::string id = added.body["ID"].asString();
    EXPECT_NE(id, "0") << "a super target must be named by a stored ID";

    Json::Value shown = Call(*console_, "GET", Server() + "/targetexs/" + id).body;
    EXPECT_EQ(shown["TargetName"].asString(), kSuper);
    ASSERT_EQ(shown["Params"]["MultiLun"]["VolumeNames"].size(), 2u) << shown;
    // The second entry must be vol2: members come back in the order they were sent.
    EXPECT_EQ(shown["Params"]["MultiLun"]["VolumeNames"][1]["VolumeName"].asString(), kVolume2);
    // SuperBody sends names only, so this size was filled in from the volume, which AddVolume made
    // 1 MiB large.
    EXPECT_EQ(shown["Params"]["MultiLun"]["VolumeNames"][1]["VolumeSize"].asInt64(), kMiB);
    EXPECT_TRUE(targetd_->Announces(kSuper));

    // The same body again, so both the name and its volumes are already in use; the check accepts
    // any refusal that comes with words.
    Answer taken = Call(*console_, "POST", Server() + "/targetexs", SuperBody(kSuper, 2));
    EXPECT_NE(taken.body["ReturnCode"].asInt(), 0) << taken.body;
    EXPECT_FALSE(taken.body["Message"].asString().empty()) << taken.body;

    RunCases(kSuperTargetCases, std::size(kSuperTargetCases), id);
    // ChangeKeepsName sent only Flags, and a change without a TargetName must leave the old one in
    // place.
    EXPECT_EQ(Call(*console_, "GET", Server() + "/targetexs/" + id).body["TargetName"].asString(), kSuper);

    // The extra path segment after the ID is ignored, and the super target is deleted all the
    // same.
    Answer removed = Call(*console_, "DELETE", Server() + "/targetexs/" + id + "/whatever");
    EXPECT_EQ(removed.body["ReturnCode"].asInt(), 0) << removed.body;
    // Zero also shows that none of the refused POST rows left a super target behind.
    EXPECT_EQ(Call(*console_, "GET", Server() + "/targetexs").body["ResultCount"].asInt(), 0);
    EXPECT_EQ(Call(*console_, "GET", Server() + "/targetexs/" + id).status, 403);
}

TEST_F(ConsoleRestTreesTest, StoragePoolRoutesAnswerInWords)
{
    AddVolume(kVolume1, "vol1.img");
    AddVolume(kVolume2, "vol2.img");
    RunCases(kStoragePoolCases, std::size(kStoragePoolCases), "");
    // The List rows have already checked that ResultCount is present, so 0 is a real count here
    // and not a missing member read as null. It shows that the refused adds stored nothing.
    EXPECT_EQ(Call(*console_, "GET", Server() + "/storagepools").body["ResultCount"].asInt(), 0);
}

}  // namespace
