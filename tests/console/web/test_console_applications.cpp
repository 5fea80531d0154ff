// The replication applications of the REST API on the real stack: two
// targetd children managed by one webconsole, curl for every route. A
// mirror of the first server's target to the second's is refused in words
// when the partner cannot serve it, then created, synchronised, verified,
// changed and removed; the partner's CHAP secret is never answered.
#include "common/record_types.h"
#include "common/result_codes.h"
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using web_test::Answer;
using web_test::Call;
using web_test::kMiB;
using web_test::kPartnerSecret;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:partner";
constexpr long long kDiskBytes = 64 * kMiB;

// A mirror the pre-check refuses, and the words its answer must hold.
struct RefusedCase {
    const char* name;
    const char* partnerTarget;  // null: the disk of the right size
    const char* password;       // null: the right secret
    bool closedPort;            // a port nothing listens on
    int code;
    const char* words;
};

const RefusedCase kRefused[] = {
    {"NoPartnerListening", nullptr, nullptr, true, -401, "could not be reached"},
    {"WrongSecret", nullptr, "wrong-secret-16ch", false, -172, "refused the CHAP login"},
    {"UnknownPartnerTarget", "iqn.2026-01.test.console:nothing", nullptr, false, -401, "did not let this server in"},
    {"PartnerSmaller", "iqn.2026-01.test.console:small", nullptr, false, -404, "smaller"},
    {"PartnerLarger", "iqn.2026-01.test.console:large", nullptr, false, -405, "larger"},
};

// A request that names no valid route or body, and its answer.
struct RouteCase {
    const char* name;
    const char* method;
    const char* path;  // below /applications; "{id}" is the mirror's ID
    const char* body;
    int status;
    const char* key;  // a key the answer must have
};

const RouteCase kRouteErrors[] = {
    {"UnknownId", "GET", "/999", "", 403, "Message"},
    {"IdNotANumber", "GET", "/undefined", "", 400, "Message"},
    {"UnknownAction", "PUT", "/{id}/bogus", "{}", 403, "Message"},
    {"SyncWithMore", "PUT", "/{id}/sync/x", "{}", 403, "Message"},
    {"PostOnOne", "POST", "/{id}", "{}", 403, "Message"},
    {"NotJson", "POST", "", "{", 400, "Message"},
    {"NameOfWrongKind", "POST", "", "{\"TargetName\":5,\"Type\":0}", 400, "Message"},
    {"NoTarget", "POST", "", "{\"Type\":0}", 400, "Field"},
    {"PortOfWrongKind", "PUT", "/{id}", "{\"Params\":{\"Replication\":{\"iSCSI\":{\"Port\":\"x\"}}}}", 400, "Message"},
    {"HostNotAnAddress", "PUT", "/{id}", "{\"Params\":{\"Replication\":{\"iSCSI\":{\"Host\":\"nowhere\"}}}}", 400,
     "Message"},
    {"SyncRangeOfWrongKind", "PUT", "/{id}/sync", "{\"FullSync\":\"yes\"}", 400, "Field"},
    {"KeepNeitherSide", "PUT", "/{id}/keepdata", "{\"Keep\":\"both\"}", 400, "Field"},
};

class ConsoleApplicationsTest : public web_test::ConsoleWithPartner {};

TEST_F(ConsoleApplicationsTest, PreCheckRefusalsAreAnsweredInWordsAndStoreNothing)
{
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget(kPartnerDisk, kDiskBytes)));
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget("iqn.2026-01.test.console:small", kDiskBytes / 2)));
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget("iqn.2026-01.test.console:large", kDiskBytes * 2)));
    const int closed = web_test::FreeLoopbackPort();

    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        Answer refused = Call(*console_, "POST", Applications(),
                              MirrorBody(c.partnerTarget ? c.partnerTarget : kPartnerDisk,
                                         c.password ? c.password : kPartnerSecret, c.closedPort ? closed : -1));
        EXPECT_EQ(refused.body["ReturnCode"].asInt(), c.code) << refused.body;
        EXPECT_NE(refused.body["Message"].asString().find(c.words), std::string::npos) << refused.body;
        EXPECT_EQ(refused.body["Message"].asString().find("PELLARIX"), std::string::npos) << refused.body;
    }
    Json::Value listed = Call(*console_, "GET", Applications()).body;
    EXPECT_EQ(listed["ResultCount"].asInt(), 0) << listed;
    EXPECT_FALSE(listed.isMember("Applications")) << listed;
}

// A mirror or an asynchronous replication to a file has no partner target
// to check: the console makes it, lists it with its file and removes it;
// one over the server's own store is refused in the server's words.
TEST_F(ConsoleApplicationsTest, AReplicationToAFileIsMadeAndOneOverTheStoreIsRefused)
{
    const auto toFile = [](int type, const std::string& file) {
        Json::Value body;
        body["TargetName"] = web_test::kSeededName;
        body["Type"] = type;
        body["Params"]["Replication"]["IsIscsi"] = 0;
        body["Params"]["Replication"]["File"]["FilePath"] = file;
        return web_test::CompactJson(body);
    };
    for (const int type : {ISCSI_APPLICATION_TYPE_MIRROR, ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION}) {
        SCOPED_TRACE(type);
        const std::string copy = targetd_->File("copy-" + std::to_string(type) + ".img");
        Answer added = Call(*console_, "POST", Applications(), toFile(type, copy));
        ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body << targetd_->Diagnostics();
        const std::string id = added.body["ID"].asString();
        Json::Value listed = Call(*console_, "GET", Applications()).body;
        ASSERT_EQ(listed["ResultCount"].asInt(), 1) << listed;
        EXPECT_EQ(listed["Applications"][0]["Params"]["Replication"]["File"]["FilePath"].asString(), copy) << listed;
        EXPECT_EQ(Call(*console_, "DELETE", Applications() + "/" + id).body["ReturnCode"].asInt(), 0);
    }
    Answer refused = Call(*console_, "POST", Applications(),
                          toFile(ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION, targetd_->File("Users.db")));
    EXPECT_EQ(refused.body["ReturnCode"].asInt(), RC_SERVER_OWN_FILE) << refused.body;
    EXPECT_NE(refused.body["Message"].asString().find("one of the storage server's own"), std::string::npos)
        << refused.body;
    EXPECT_EQ(Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // A work folder named but not there is made, as for every kind; one
    // below a file is refused in words, and nothing is stored.
    Json::Value missing;
    ASSERT_TRUE(web_test::ParseJson(toFile(ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION, targetd_->File("copy-w.img")),
                                    missing));
    missing["Params"]["Replication"]["WorkPath"] = targetd_->File("no-such-folder/work");
    Answer made = Call(*console_, "POST", Applications(), web_test::CompactJson(missing));
    ASSERT_EQ(made.body["ReturnCode"].asInt(), 0) << made.body << targetd_->Diagnostics();
    EXPECT_TRUE(web_test::Exists(targetd_->File("no-such-folder/work"))) << "the work folder is made";
    EXPECT_EQ(Call(*console_, "DELETE", Applications() + "/" + made.body["ID"].asString()).body["ReturnCode"].asInt(),
              0);
    missing["Params"]["Replication"]["WorkPath"] = targetd_->File("copy-w.img/work");
    { std::ofstream(targetd_->File("copy-w.img")) << "x"; }
    Answer unmade = Call(*console_, "POST", Applications(), web_test::CompactJson(missing));
    EXPECT_GE(unmade.status, 400) << unmade.body;
    EXPECT_NE(unmade.body["Message"].asString().find("not a folder"), std::string::npos) << unmade.body;
    EXPECT_EQ(Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);
}

TEST_F(ConsoleApplicationsTest, MirrorIsCreatedSynchronisedVerifiedChangedAndRemoved)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, kDiskBytes);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    // Different bytes on the two disks, so a full synchronisation has work.
    {
        std::ofstream image(targetd_->SeededImage(), std::ios::in | std::ios::out | std::ios::binary);
        std::string data(kMiB, 'q');
        for (int i = 0; i < 8; ++i) image.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    Answer added = Call(*console_, "POST", Applications(), MirrorBody(kPartnerDisk));
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body << targetd_->Diagnostics();
    const std::string id = added.body["ID"].asString();

    // The list of the server, of the target and one application.
    Json::Value listed = Call(*console_, "GET", Applications()).body;
    ASSERT_EQ(listed["ResultCount"].asInt(), 1) << listed;
    const Json::Value& mirror = listed["Applications"][0];
    EXPECT_EQ(mirror["id"].asString(), id);
    EXPECT_EQ(mirror["TargetName"].asString(), web_test::kSeededName);
    EXPECT_EQ(mirror["Status"].asInt(), 3) << "the partner is logged on: " << mirror;
    EXPECT_TRUE(mirror["SyncStatus"].isMember("SyncStatus")) << mirror;
    const Json::Value& remote = mirror["Params"]["Replication"]["iSCSI"];
    EXPECT_EQ(remote["Host"].asString(), "127.0.0.1");
    EXPECT_EQ(remote["Port"].asInt(), partner_->IscsiPort());
    EXPECT_EQ(remote["UserName"].asString(), web_test::kPartnerUser);
    EXPECT_EQ(remote["TransportProtocol"].asString(), "iSCSI");
    Json::Value targets = Call(*console_, "GET", Targets()).body;
    const std::string targetId = targets["Targets"][0]["id"].asString();
    EXPECT_EQ(Call(*console_, "GET", Targets() + "/" + targetId + "/applications").body["ResultCount"].asInt(), 1);
    Json::Value one = Call(*console_, "GET", Applications() + "/" + id).body;
    EXPECT_EQ(one["Params"]["Replication"]["IsIscsi"].asInt(), 1) << one;
    for (const std::string& text : {web_test::CompactJson(listed), web_test::CompactJson(one)})
        EXPECT_EQ(text.find(kPartnerSecret), std::string::npos) << "the partner's secret is answered: " << text;

    // A change with an empty password keeps the stored secret: the next
    // synchronisation still logs in to the partner.
    Answer changed = Call(*console_, "PUT", Applications() + "/" + id,
                          "{\"Params\":{\"Replication\":{\"iSCSI\":{\"Host\":\"127.0.0.1\",\"Port\":" +
                              std::to_string(partner_->IscsiPort()) + ",\"TargetName\":\"" + kPartnerDisk +
                              "\",\"IsChap\":1,\"UserName\":\"replica\",\"Password\":\"\"}}}}");
    EXPECT_EQ(changed.body["ReturnCode"].asInt(), 0) << changed.body;

    Answer sync = Call(*console_, "PUT", Applications() + "/" + id + "/sync", "{\"FullSync\":1}");
    ASSERT_EQ(sync.body["ReturnCode"].asInt(), 0) << sync.body;
    int highest = 0;
    Json::Value ended = WaitRunEnd(id, &highest);
    EXPECT_EQ(ended["SyncStatus"].asInt(), 3) << ended << targetd_->Diagnostics();
    EXPECT_LE(highest, 100) << "progress is a percentage";
    EXPECT_TRUE(ended.isMember("DiffOffset") && ended.isMember("DiffLength")) << ended;
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;

    Answer verify = Call(*console_, "PUT", Applications() + "/" + id + "/verify/", "{}");
    ASSERT_EQ(verify.body["ReturnCode"].asInt(), 0) << verify.body;
    EXPECT_EQ(WaitRunEnd(id, &highest)["SyncStatus"].asInt(), 5);

    // Cancel with nothing running, and a reset: either done, or refused in words.
    for (const char* action : {"/cancelsync", "/resetsync", "/repair"}) {
        Answer answer = Call(*console_, "PUT", Applications() + "/" + id + action, "{}");
        if (answer.body["ReturnCode"].asInt() != 0) {
            EXPECT_GE(answer.status, 400) << action << answer.body;
            EXPECT_FALSE(answer.body["Message"].asString().empty()) << action << answer.body;
        }
    }
    EXPECT_EQ(Call(*console_, "GET", Applications() + "/" + id + "/status/").body["SyncStatus"].asInt(), 0)
        << "the reset clears the finished state";
    // A mirror is no split failover pair: the choice of a side is refused in words.
    Answer keep = Call(*console_, "PUT", Applications() + "/" + id + "/keepdata", "{\"Keep\":\"local\"}");
    EXPECT_EQ(keep.body["ReturnCode"].asInt(), RC_FAILOVER_NOT_SPLIT) << keep.body;
    EXPECT_NE(keep.body["Message"].asString().find("is not split"), std::string::npos) << keep.body;

    for (const RouteCase& c : kRouteErrors) {
        std::string path = c.path;
        if (size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
        SCOPED_TRACE(std::string(c.name) + ": " + c.method + " " + path);
        Answer answer = Call(*console_, c.method, Applications() + path, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_TRUE(answer.body.isMember(c.key)) << answer.body;
    }
    EXPECT_EQ(Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 1) << "a bad request changed nothing";

    Answer removed = Call(*console_, "DELETE", Applications() + "/" + id + "/anything");
    EXPECT_EQ(removed.body["ReturnCode"].asInt(), 0) << removed.body;
    Json::Value none = Call(*console_, "GET", Applications()).body;
    EXPECT_EQ(none["ResultCount"].asInt(), 0) << none;
    EXPECT_EQ(Call(*console_, "GET", Applications() + "/" + id).status, 403);
}

}  // namespace
