// The storage-servers tree through the native entry point, against
// targetd's management server in-process on loopback: adding it as a
// managed server, listing, showing, changing and removing it, object
// lookups through its client, paging, the network search, and the answers
// to failed adds, unknown paths and bodies that are not what they should be.
#include "console/rest/servers_handler.h"
#include "rest_host_fixture.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using console_test::I;
using rest_host_test::Call;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::Reply;
using rest_host_test::Send;

// Sends requests to the /storageservers paths and checks the status and JSON answered, then reads
// the state they leave behind: the settings database through StoredRows, the mail settings in
// SmtpMessage. Most tests start with AddManaged, which posts Login() and returns the ID their
// paths are built from; the paging test puts records straight into g_ClusterBase instead. The
// search test replaces the network search through SetServerDiscovery, a hook kept outside the
// fixture, so TearDown clears it before the base class cleans up.
class StorageServersTest : public rest_host_test::ConsoleTest {
protected:
    void TearDown() override
    {
        // The hook outlives a test object, so a lambda left installed here would answer the
        // searches of a later test.
        SetServerDiscovery(nullptr);
        ConsoleTest::TearDown();
    }

    // Adds the management server; its stored ID.
    int64_t AddManaged()
    {
        const Reply reply = Send("POST", "/storageservers", Login());
        // EXPECT and not ASSERT, because a fatal googletest assertion needs a function returning
        // void. After a failed add the missing ID reads as 0, which callers catch by requiring an
        // ID above 0.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 0) << reply.body;
        return reply.json["ID"].asInt64();
    }

    static std::vector<DWORD> StoredRows()
    {
        DWORD size = 0;
        // With no buffer, the first call only reports the size needed, in bytes and not in rows: 4
        // bytes mean one ID. The second call is left out when there are no rows.
        console_settings::DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, nullptr, 0, &size);
        std::vector<DWORD> ids(size / sizeof(DWORD));
        if (size) console_settings::DatabaseGetStorageServers(STORAGE_SERVER_TYPE_MANAGED, ids.data(), size, &size);
        return ids;
    }
};

TEST_F(StorageServersTest, AddListShowLookUpAndRemove)
{
    const int64_t id = AddManaged();
    ASSERT_GT(id, 0);
    EXPECT_EQ(StoredRows(), std::vector<DWORD>{static_cast<DWORD>(id)});
    // The stored ID and the live handle are different numbers; RestServer takes the handle, so the
    // ID is converted first.
    const uint64_t handle = g_ClusterBase.IdToMId(static_cast<uint64_t>(id), 0);
    RestServer managed(handle);
    ASSERT_TRUE(managed.valid());

    // A target added on the storage server resolves through the lookup.
    _ISCSI_TARGET record = server.FileTarget("rest");
    MHANDLE target = 0;
    ASSERT_EQ(I(managed.client().AddTarget(&target, &record)), 0);
    _ISCSI_TARGET stored{};
    ASSERT_EQ(I(managed.client().GetTargetConfig(target, &stored)), 0);
    MHANDLE found = 0;
    EXPECT_TRUE(LookUpObject(nullptr, managed.client(), MID_TARGET, 0, stored.ID, &found));
    EXPECT_EQ(found, target);
    // The return value and the handle say different things: a lookup that finds nothing still
    // returns true, and only kRpcNoObject tells that the object does not exist. Adding 500 gives
    // an ID that the single target does not have.
    EXPECT_TRUE(LookUpObject(nullptr, managed.client(), MID_TARGET, 0, stored.ID + 500, &found));
    EXPECT_EQ(found, kRpcNoObject);
    EXPECT_TRUE(LookUpObject(nullptr, managed.client(), MID_TARGET, 0, -1, &found)) << "no id, no lookup";
    EXPECT_EQ(found, kRpcNoObject);

    const Reply list = Call("GET", "/storageservers");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.json["ResultCount"].asInt(), 1);
    // TotalCount comes only with a page, that is when both Start and End are given, so its absence
    // marks a full list.
    EXPECT_FALSE(list.json.isMember("TotalCount"));
    const Json::Value& object = list.json["Servers"][0];
    EXPECT_EQ(object["id"].asInt64(), id);
    EXPECT_EQ(object["rid"].asInt64(), id) << "the stored ID, never the registry node's address";
    EXPECT_EQ(object["ServerName"].asString(), "127.0.0.1");
    EXPECT_EQ(object["ServerFamily"].asInt(), 2);
    EXPECT_EQ(object["ServerIP"].asString(), "127.0.0.1");
    EXPECT_EQ(object["Port"].asInt(), server.port);
    EXPECT_EQ(object["UserName"].asString(), server.user);
    EXPECT_EQ(object["Status"].asUInt(), 1u);
    EXPECT_EQ(object["StatusText"].asString(), "connected");
    // The one target is the one added above through the managed client, so the count comes from
    // the storage server.
    EXPECT_EQ(object["Targets"].asInt(), 1);
    EXPECT_FALSE(object["HostName"].asString().empty()) << "the name the server reports";
    // Eleven members are checked by name above; the fixed size of 12 makes the test fail when a
    // member is added to or dropped from the answer.
    EXPECT_EQ(object.size(), 12u);
    // The raw body is searched, so the password would be found under any member name.
    EXPECT_EQ(list.body.find(server.password), std::string::npos) << "the password is never shown";

    const Reply first = Call("GET", "/storageservers/0");
    EXPECT_EQ(first.status, 400) << "IDs start at 1: 0 names no server, not the first one";
    // Text where an ID belongs names no server, rather than the first one.
    for (const std::string& path : std::vector<std::string>{"/storageservers/abc", "/storageservers/undefined",
                                   "/storageservers/" + std::to_string(id) + "x"}) {
        // DELETE makes a misread ID show: if the stored ID were 7, a parser that stops at the
        // first non-digit would read "7x" as 7 and remove the server. The count after the loop
        // proves that it is still listed.
        const Reply one = Call("DELETE", path);
        EXPECT_EQ(one.status, 400) << path;
        EXPECT_NE(one.json["Message"].asString().find("is not a number"), std::string::npos) << path;
    }
    EXPECT_EQ(Call("GET", "/storageservers").json["ResultCount"].asInt(), 1);
    EXPECT_EQ(Call("GET", "/storageservers/" + std::to_string(id)).json, object);
    // The same path position takes either the stored ID or the live handle, and both give the
    // object the list gave.
    EXPECT_EQ(Call("GET", "/storageservers/" + std::to_string(handle)).json, object) << "a live handle names itself";

    // The extra path segment names no resource, so the request acts on the server itself.
    const Reply removed = Call("DELETE", "/storageservers/" + std::to_string(id) + "/anything");
    EXPECT_EQ(removed.json["ReturnCode"].asInt(), 0);
    // An empty list leaves the Servers member out altogether; it does not send an empty array.
    EXPECT_EQ(Call("GET", "/storageservers").body, "{\n   \"ResultCount\" : 0\n}\n");
    EXPECT_TRUE(StoredRows().empty());
    const Reply again = Call("DELETE", "/storageservers/" + std::to_string(id));
    EXPECT_EQ(again.status, 404) << "an id that names no server";
    EXPECT_EQ(again.json["Message"].asString(), "no managed storage server has the ID " + std::to_string(id));
}

TEST_F(StorageServersTest, FailedAddsAnswerTheCodeAndItsTextAndListNothing)
{
    // The server is added first so that the last case meets a stored name, and so that a count of
    // 1 at the end means the failed adds left nothing.
    const int64_t id = AddManaged();
    ASSERT_GT(id, 0);

    Json::Value wrongPassword = Login();
    wrongPassword["Password"] = server.password + "-wrong";
    Json::Value closedPort = Login();
    closedPort["Port"] = rpc_test::FreeLoopbackPort();
    struct Case {
        const char* what;
        Json::Value body;
        // Signed, since one code is a negated errno value while the others are RC_ constants.
        int code;
        int status;
        std::string message;  // empty: any text
    } cases[] = {
        {"wrong password", wrongPassword, RC_CLIENT_LOGIN_REFUSED, 422, ""},
        {"nobody listening", closedPort, -ECONNREFUSED, 502, "the storage server is unreachable (connection refused)"},
        {"name already stored", Login(), RC_EXISTS, 409, ""},
    };
    // The wrong-password body has the same name and port as the stored server, yet is answered
    // with the refused login and not RC_EXISTS: the login is tried before the name is checked
    // against stored ones.
    for (const Case& c : cases) {
        const Reply reply = Send("POST", "/storageservers", c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), c.code) << c.what;
        EXPECT_FALSE(reply.json.isMember("ID")) << c.what;
        EXPECT_TRUE(reply.json["Message"].isString()) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.json["Message"].asString(), c.message) << c.what;
        }
    }
    EXPECT_EQ(Call("GET", "/storageservers").json["ResultCount"].asInt(), 1);
    // The list and the database are checked separately, because a failed add could leave an entry
    // in just one of them.
    EXPECT_EQ(StoredRows().size(), 1u);
}

// A change is tried before it is kept: a login the server refuses leaves the
// working entry, live and stored, as it was; a good one is stored and used
// (an empty password keeps the one in use, a missing port keeps the port).
TEST_F(StorageServersTest, UpdateIsTriedThenStoredAndUsed)
{
    const int64_t id = AddManaged();
    const std::string path = "/storageservers/" + std::to_string(id);
    // Reads the row from the database by ID, so it shows what was stored whatever the live entry
    // says.
    auto storedName = [&] {
        char name[256] = {};
        USHORT port = 0;
        EXPECT_EQ(console_settings::DatabaseGetStorageServerName(static_cast<int>(id), name, sizeof name, &port), 0);
        return std::string(name);
    };

    Json::Value wrong(Json::objectValue);
    wrong["UserName"] = "someone";
    wrong["Password"] = "not-the-password";
    const Reply refused = Send("PUT", path, wrong);
    EXPECT_NE(refused.json["ReturnCode"].asInt(), 0);
    EXPECT_FALSE(refused.json["Message"].asString().empty()) << refused.body;
    Json::Value shown = Call("GET", path).json;
    EXPECT_EQ(shown["UserName"].asString(), server.user) << "a refused change changes nothing";
    EXPECT_EQ(shown["Status"].asUInt(), 1u);

    Json::Value change(Json::objectValue);
    // Another name for the same loopback host, so the new entry can connect. User name and port
    // are not sent, and the login succeeds only if they and the password are carried over from the
    // entry in use.
    change["ServerName"] = "localhost";
    change["Password"] = "";
    EXPECT_EQ(Send("PUT", path + "/anything", change).json["ReturnCode"].asInt(), 0);
    shown = Call("GET", path).json;
    EXPECT_EQ(shown["id"].asInt64(), id) << "the entry keeps its ID";
    EXPECT_EQ(shown["ServerName"].asString(), "localhost");
    EXPECT_EQ(shown["Port"].asInt(), server.port);
    EXPECT_EQ(shown["Status"].asUInt(), 1u) << "connected with the changed entry";
    EXPECT_EQ(storedName(), "localhost") << "the stored row changes with it";
    EXPECT_EQ(Call("GET", "/storageservers").json["ResultCount"].asInt(), 1);

    change["Password"] = std::string(400, 'p');
    const Reply tooLong = Send("PUT", path, change);
    EXPECT_EQ(tooLong.status, 400);
    // Field names the offending member, so a caller can tell which input to correct.
    EXPECT_EQ(tooLong.json["Field"].asString(), "Password");

    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string answer;
    } failures[] = {
        {"not JSON", "{", 400,
         ErrorBody(400, "the body is not JSON: * Line 1, Column 2\\n  Missing '}' or object member name\\n")},
        {"port of the wrong type", "{\"ServerName\": \"x\", \"Port\": \"abc\"}", 400,
         "{\n   \"Field\" : \"Port\",\n   \"Message\" : \"the port must be a number from 1 to 65535\",\n"
         "   \"ReturnCode\" : 400\n}\n"},
        {"port out of range", "{\"Port\": 70000}", 400,
         "{\n   \"Field\" : \"Port\",\n   \"Message\" : \"the port must be a number from 1 to 65535\",\n"
         "   \"ReturnCode\" : 400\n}\n"},
    };
    for (const Case& c : failures) {
        // Sent as raw text, because a Json::Value could not produce the broken "{" body.
        const Reply reply = Call("PUT", path, nullptr, &c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.answer) << c.what;
    }
    // The second body also carried the valid name "x", so this shows that one bad member keeps the
    // whole change from being applied.
    EXPECT_EQ(Call("GET", path).json["ServerName"].asString(), "localhost") << "a failed change changes nothing";
}

TEST_F(StorageServersTest, PagingOverFiveServers)
{
    // Listed without a connection: nothing listens on the port.
    const uint16_t closed = rpc_test::FreeLoopbackPort();
    for (ULONG i = 0; i < 5; i++) {
        _ISCSI_SERVER record{};
        record.ID = 100 + i;
        std::snprintf(record.ServerName, sizeof record.ServerName, "127.0.0.1");
        record.Port = closed;
        // Added directly to the registry, since a POST would try to log in and fail on the closed
        // port.
        ASSERT_EQ(I(g_ClusterBase.AddStorageServer(&record, 0, nullptr)), 0);
    }
    // Start counts from 0 and End is not included: of the IDs 100 to 104, positions 2 and 3 are
    // 102 and 103, so ResultCount is 2 while TotalCount stays 5.
    const Reply page = Call("GET", "/storageservers", "Start=2&End=4");
    EXPECT_EQ(page.json["ResultCount"].asInt(), 2);
    EXPECT_EQ(page.json["TotalCount"].asInt(), 5);
    ASSERT_EQ(page.json["Servers"].size(), 2u);
    EXPECT_EQ(page.json["Servers"][0]["id"].asInt(), 102);
    EXPECT_EQ(page.json["Servers"][1]["id"].asInt(), 103);
    const Json::Value& unconnected = page.json["Servers"][0];
    EXPECT_EQ(unconnected["Status"].asUInt(), 0u);
    EXPECT_EQ(unconnected["ServerFamily"].asInt(), 0);
    EXPECT_EQ(unconnected["ServerIP"].asString(), "");

    // A page needs both bounds. With one missing or empty, the whole list comes back without
    // TotalCount.
    for (const char* query : {"Start=2", "Start=&End=4", ""}) {
        const Reply all = Call("GET", "/storageservers", query);
        EXPECT_EQ(all.json["ResultCount"].asInt(), 5) << query;
        EXPECT_FALSE(all.json.isMember("TotalCount")) << query;
    }
}

TEST_F(StorageServersTest, FindServersListsWhatTheSearchFinds)
{
    // The real search, sent to the management server's discovery port on
    // loopback instead of the network's broadcast address.
    const uint16_t port = server.port;
    // The port the handler asks for is ignored and the test server's port used. The answer below
    // still says 3261, so Port reports the port asked for and not the one that replied.
    SetServerDiscovery([port](DWORD, char* list, DWORD* size) {
        return CRemoteCallClient::DiscoveryAt("127.0.0.1", port, list, size, 500);
    });
    const Reply found = Call("GET", "/storageservers/findservers");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.json["ResultCount"].asUInt(), 1u) << found.body;
    EXPECT_EQ(found.json["Servers"][0]["Address"].asString(), "127.0.0.1");
    EXPECT_EQ(found.json["Servers"][0]["Port"].asInt(), 3261);

    // Pairs of address and host name, the second without a name.
    SetServerDiscovery([](DWORD port, char* list, DWORD* size) {
        EXPECT_EQ(port, 3261u);
        // size works both ways: it brings in the buffer's capacity and must leave holding the
        // bytes written.
        EXPECT_EQ(*size, 1024u);
        // Each text ends in a zero byte, and the literal's own terminator supplies the second,
        // empty host name: 10 + 4 + 10 + 1 = 25 bytes. The literals are split because "\0"
        // followed directly by "192" would be read as the octal escape \01.
        static const char answers[] = "192.0.2.1\0" "one\0" "192.0.2.2\0";
        std::memcpy(list, answers, sizeof answers);
        *size = sizeof answers;
        return DWORD{0};
    });
    const Reply two = Call("POST", "/storageservers/findservers");
    // The answer names where it looked, found or not.
    const std::string where = "   \"SearchedPort\" : 3261,\n   \"SearchedWhere\" : \"UDP port 3261 of the local network "
                              "(broadcast to 255.255.255.255) and of this host (127.0.0.1)\"";
    EXPECT_EQ(two.body, "{\n   \"ResultCount\" : 2,\n" + where + ",\n   \"Servers\" : [\n      {\n         \"Address\" : "
                        "\"192.0.2.1\",\n         \"HostName\" : \"one\",\n         \"Port\" : 3261\n      },\n"
                        "      {\n         \"Address\" : \"192.0.2.2\",\n         \"HostName\" : \"\",\n         "
                        "\"Port\" : 3261\n      }\n   ]\n}\n");
    SetServerDiscovery([](DWORD, char*, DWORD* size) {
        *size = 0;
        return DWORD{0};
    });
    EXPECT_EQ(Call("GET", "/storageservers/findservers").body, "{\n   \"ResultCount\" : 0,\n" + where + "\n}\n");
}

// The mail settings of a server: shown with the password blank, changed
// field by field, a missing text clearing its field and an empty password
// keeping the stored one.
TEST_F(StorageServersTest, MailSettings)
{
    const std::string path = "/storageservers/" + std::to_string(AddManaged()) + "/smtp";
    Json::Value settings(Json::objectValue);
    settings["EnableNotify"] = 1;
    settings["SmtpServer"] = "mail.example.test";
    settings["SmtpPort"] = 2525;
    settings["AuthNeeded"] = 1;
    settings["LoginName"] = "mailer";
    settings["Password"] = "mail-secret";
    settings["From"] = "console@example.test";
    settings["To"] = "admin@example.test";
    settings["Cc"] = "cc@example.test";
    settings["Bcc"] = "bcc@example.test";
    EXPECT_EQ(Send("PUT", path, settings).json["ReturnCode"].asInt(), 0);
    // The management server runs in this process, so its settings can be read directly without a
    // request.
    EXPECT_STREQ(SmtpMessage.Password, "mail-secret");

    const Reply shown = Call("GET", path);
    ASSERT_EQ(shown.status, 200);
    Json::Value expected = settings;
    expected["Password"] = "";
    // Whole objects are compared, so a member missing from the answer or added to it fails too.
    EXPECT_EQ(shown.json, expected);
    EXPECT_EQ(shown.body.find("mail-secret"), std::string::npos);

    // What a reader got back, sent again without Cc and with a From that
    // fills its field: stored whole.
    Json::Value change = shown.json;
    change.removeMember("Cc");
    // One less than the array size, which leaves room for the terminating zero.
    change["From"] = std::string(sizeof SmtpMessage.From - 1, 'f');
    EXPECT_EQ(Send("PUT", path, change).json["ReturnCode"].asInt(), 0);
    EXPECT_STREQ(SmtpMessage.Password, "mail-secret") << "an empty password keeps the stored one";
    EXPECT_STREQ(SmtpMessage.Cc, "");
    EXPECT_EQ(std::string(SmtpMessage.From), change["From"].asString());
    EXPECT_EQ(Call("GET", path).json["Cc"].asString(), "");

    // One byte more in any text is refused in words, and nothing is stored:
    // cut, it would be another recipient, server or password.
    const SMTP_HEADER before = SmtpMessage;
    for (const char* key : {"SmtpServer", "LoginName", "Password", "From", "To", "Cc", "Bcc"}) {
        Json::Value longer = change;
        // The size of From serves for every key, so this relies on no other text field being
        // larger than From.
        longer[key] = std::string(sizeof SmtpMessage.From, 'x');
        const Reply reply = Send("PUT", path, longer);
        EXPECT_EQ(reply.status, 400) << key;
        EXPECT_NE(reply.json["Message"].asString().find(key), std::string::npos) << key << ": " << reply.body;
        EXPECT_EQ(std::memcmp(&before, &SmtpMessage, sizeof before), 0) << key << " changed the stored settings";
    }

    Json::Value wrongType = change;
    wrongType["To"] = 5;
    const std::string notJson = "{";
    // Both requests are sent while the list is built, before the first check runs.
    for (const Reply& reply : {Send("PUT", path, wrongType), Call("PUT", path, nullptr, &notJson)}) {
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["ReturnCode"].asInt(), 400);
        EXPECT_FALSE(reply.json["Message"].asString().empty());
    }
    // To is the field the wrongly typed body tried to change.
    EXPECT_STREQ(SmtpMessage.To, "admin@example.test") << "a malformed body changes nothing";
}

// Resources below a server that this console does not serve yet answer as
// unknown paths; an id that names no server answers 404.
TEST_F(StorageServersTest, UnservedResourcesAnswerAsUnknownPaths)
{
    const int64_t id = AddManaged();
    const std::string base = "/storageservers/" + std::to_string(id);
    struct Case {
        const char* method;
        std::string path;
    } cases[] = {
        {"POST", base},
        {"PUT", base + "/applications/"},
    };
    for (const Case& c : cases) {
        // Sent without a body: the path and method alone decide the refusal.
        const Reply reply = Call(c.method, c.path);
        EXPECT_EQ(reply.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, kForbidden) << c.method << " " << c.path;
    }
    // Super targets and applications are served: none yet.
    for (const char* resource : {"/targetexs", "/applications"}) {
        const Reply listed = Call("GET", base + resource);
        EXPECT_EQ(listed.status, 200) << resource;
        EXPECT_EQ(listed.json["ResultCount"].asInt(), 0) << listed.body;
    }
    const Reply unknown = Call("GET", "/storageservers/999");
    // A well-formed number that matches no server gives 404, while text in the same place gives
    // 400.
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, ErrorBody(404, "no managed storage server has the ID 999"));
    // A child that is no resource acts on the server itself.
    EXPECT_EQ(Call("GET", base + "/whatever").json["id"].asInt64(), id);
}

}  // namespace
