// The console's guards against losing data and against other sites, on the
// real stack: targetd as a child with one seeded image target, the real
// webconsole managing it, curl for the REST answers and headless chromium
// for a page of another origin that tries to act with the administrator's
// credentials.
#include "console_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using web_test::Answer;
using web_test::Browser;
using web_test::Call;
using web_test::CommandResult;
using web_test::ConsoleProcess;
using web_test::Curl;
using web_test::Exists;
using web_test::kBin;
using web_test::kConsoleHeader;
using web_test::kLogin;
using web_test::kMiB;
using web_test::kSeededName;
using web_test::ParseJson;
using web_test::ReadFile;
using web_test::TargetdChild;

// A file of the given size whose bytes are not all alike.
void WritePattern(const std::string& path, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ImageBody(const std::string& name, const std::string& path, long long size, int createNew,
                      int overwrite = 0)
{
    Json::Value body;
    body["TargetName"] = name;
    body["DevicePath"] = path;
    body["MediaType"] = 0x10001;
    body["DeviceSize"] = static_cast<Json::Int64>(size);
    body["MultipleInitiator"] = 1;
    body["Params"]["Image"]["CreateNew"] = createNew;
    body["Params"]["Image"]["UseSparse"] = 1;
    if (overwrite) body["Overwrite"] = overwrite;
    return web_test::CompactJson(body);
}

class ConsoleGuardsTest : public web_test::ConsoleWithTargetd {};

// The form's defaults ("create a new image") over a file that holds data,
// a file that already backs a target, and a creation that fails: the
// file's bytes are the same before and after, and a failed creation leaves
// no file of its own behind.
TEST_F(ConsoleGuardsTest, TargetAddNeverDestroysAFile)
{
    const std::string data = targetd_->File("data.img");
    WritePattern(data, 2 * kMiB);
    const std::string before = ReadFile(data);
    const std::string seededBefore = ReadFile(targetd_->SeededImage());

    Answer refused = Call(*console_, "POST", Targets(), ImageBody("iqn.2026-01.test.console:data", data, kMiB, 1));
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body["Field"].asString(), "Overwrite");
    EXPECT_NE(refused.body["Message"].asString().find("holds 2097152 bytes"), std::string::npos) << refused.body;
    EXPECT_TRUE(ReadFile(data) == before) << "the image was changed";

    Answer shared = Call(*console_, "POST", Targets(),
                         ImageBody("iqn.2026-01.test.console:again", targetd_->SeededImage(), 64 * kMiB, 0));
    EXPECT_EQ(shared.status, 409) << shared.body;
    EXPECT_NE(shared.body["Message"].asString().find(std::string("already backs the target ") + kSeededName),
              std::string::npos)
        << shared.body;
    const std::string seeded = targetd_->SeededImage();
    const std::string otherSpelling =
        seeded.substr(0, seeded.rfind('/')) + "/.//" + seeded.substr(seeded.rfind('/') + 1);
    Answer respelled =
        Call(*console_, "POST", Targets(), ImageBody("iqn.2026-01.test.console:again", otherSpelling, kMiB, 1, 1));
    EXPECT_EQ(respelled.status, 409) << respelled.body;
    EXPECT_TRUE(ReadFile(targetd_->SeededImage()) == seededBefore) << "the seeded image was changed";

    // The name is taken: targetd fails the add after making the file.
    const std::string fresh = targetd_->File("fresh.img");
    Answer failed = Call(*console_, "POST", Targets(), ImageBody(kSeededName, fresh, kMiB, 1));
    EXPECT_EQ(failed.status, 409);
    EXPECT_EQ(failed.body["ReturnCode"].asInt(), -111) << failed.body;
    EXPECT_FALSE(Exists(fresh));
    EXPECT_EQ(TargetCount(), 1);

    // Confirmed on its own key, the overwrite goes ahead.
    Answer confirmed =
        Call(*console_, "POST", Targets(), ImageBody("iqn.2026-01.test.console:data", data, kMiB, 1, 1));
    EXPECT_EQ(confirmed.body["ReturnCode"].asInt(), 0) << confirmed.body;
    EXPECT_EQ(TargetCount(), 2);
}

// The storage server's refusals of disk adds and changes, each of another
// code: an error status for each (4xx, a refusal of the request), its code
// and words in the body, and nothing made or changed. Then the words of a
// path with "..", a negative length and a missing file's parent.
TEST_F(ConsoleGuardsTest, EveryRefusalOfADiskAddOrChangeAnswersAnErrorStatus)
{
    const std::string seeded = Call(*console_, "GET", Targets()).body["Targets"][0]["id"].asString();
    ASSERT_FALSE(seeded.empty());
    const std::string store = targetd_->File("Users.db");
    const std::string log = targetd_->File("Quarvell.log");
    const std::string storeBefore = ReadFile(store);
    const std::string imageBefore = ReadFile(targetd_->SeededImage());
    const std::string fresh = targetd_->File("fresh.img");
    Json::Value memory;
    memory["TargetName"] = "iqn.2026-01.test.console:memory";
    memory["DevicePath"] = "";
    memory["MediaType"] = 0x10000;
    memory["DeviceSize"] = static_cast<Json::Int64>(1) << 60;
    Json::Value cdp = memory;
    cdp["TargetName"] = "iqn.2026-01.test.console:cdp";
    cdp["DevicePath"] = targetd_->File("journal.cdp");
    cdp["MediaType"] = 0x1000C;
    cdp["DeviceSize"] = static_cast<Json::Int64>(kMiB);
    cdp["DeviceType"] = 0;
    cdp["Params"]["Image"]["CreateNew"] = 1;
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        int status;
        int code;
    };
    const Case cases[] = {
        {"a name taken", "POST", Targets(), ImageBody(kSeededName, fresh, kMiB, 1), 409, RC_NAME_EXISTS},
        {"not an iSCSI name", "POST", Targets(), ImageBody("not an iscsi name", fresh, kMiB, 1), 422,
         RC_WIN32_INVALID_PARAMETER},
        {"a memory disk beyond memory", "POST", Targets(), web_test::CompactJson(memory), 422,
         RC_MEMORY_DISK_TOO_LARGE},
        {"a CDP disk of another device type", "POST", Targets(), web_test::CompactJson(cdp), 422,
         RC_CDP_NEEDS_CDP_DEVICE_TYPE},
        {"the store as an image", "POST", Targets(), ImageBody("iqn.2026-01.test.console:store", store, kMiB, 0), 409,
         RC_SERVER_OWN_FILE},
        {"the log as a new image", "POST", Targets(), ImageBody("iqn.2026-01.test.console:log", log, kMiB, 1, 1), 409,
         RC_SERVER_OWN_FILE},
        {"a smaller size", "PUT", Targets() + "/" + seeded + "/expend", "{\"DeviceSize\":1048576}", 422,
         RC_SIZE_SMALLER},
        {"an invalid new name", "PUT", Targets() + "/" + seeded, "{\"TargetName\":\"not an iscsi name\"}", 422,
         RC_WIN32_INVALID_PARAMETER},
    };
    const int before = web_test::RefusalsSeen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer refused = Call(*console_, c.method, c.path, c.body);
        EXPECT_EQ(refused.status, c.status) << refused.head << refused.body;
        EXPECT_EQ(refused.body["ReturnCode"].asInt(), c.code) << refused.body;
        EXPECT_FALSE(refused.body["Message"].asString().empty()) << refused.body;
        EXPECT_EQ(refused.body["Message"].asString().find("PELLARIX"), std::string::npos) << refused.body;
    }
    std::printf("%d refusals of disk adds and changes, each with an error status\n",
                web_test::RefusalsSeen() - before);
    EXPECT_EQ(TargetCount(), 1);
    EXPECT_FALSE(Exists(fresh));
    EXPECT_TRUE(ReadFile(store) == storeBefore) << "the store was changed";
    EXPECT_TRUE(ReadFile(targetd_->SeededImage()) == imageBefore) << "the seeded image was changed";
    EXPECT_EQ(Call(*console_, "GET", Targets() + "/" + seeded).body["DeviceSize"].asInt64(), 64 * kMiB);

    // A negative length is no body too large.
    CommandResult negative = Curl(*console_, {"-u", kLogin, "-X", "POST", "-H", kConsoleHeader, "-H",
                                              "Content-Type: application/json", "-H", "Content-Length: -1",
                                              "--data-binary", "{}"},
                                  Targets());
    EXPECT_NE(negative.output.find("HTTP/1.1 400"), std::string::npos) << negative.output;
    EXPECT_NE(negative.output.find("Content-Length is not a whole number"), std::string::npos) << negative.output;

    // With the folders limited, a path through ".." is refused for what it
    // is, though it leads inside them.
    const std::string folder = std::filesystem::path(store).parent_path().string();
    ASSERT_TRUE(targetd_->Restart({{"QUARVELL_ALLOWED_PATHS", folder},
                                   {"QUARVELL_REMOTE_USER", ""}, {"QUARVELL_REMOTE_PASSWORD", ""}}))
        << targetd_->Diagnostics();
    Answer dotted;
    for (int tries = 0; tries < 60; ++tries) {
        dotted = Call(*console_, "POST", Targets(), ImageBody("iqn.2026-01.test.console:dots", "img/../Users.db", kMiB, 0));
        if (dotted.status < 500) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(dotted.status, 403) << dotted.body;
    const std::string words = dotted.body["Message"].asString();
    EXPECT_NE(words.find("holds a \"..\" element"), std::string::npos) << dotted.body;
    EXPECT_EQ(words.find("is outside the folders"), std::string::npos) << dotted.body;
    EXPECT_TRUE(ReadFile(store) == storeBefore) << "the store was changed";
}

// A zero byte in any text of a body (a name, a path, a CHAP secret, a
// server's password), in a query or raw in the body answers 400 in words
// and makes or stores nothing: it is never cut there.
TEST_F(ConsoleGuardsTest, AZeroByteInAnyTextIsRefusedAndStoresNothing)
{
    const std::string made = targetd_->File("cut.img");
    const std::string users = Server() + "/users";
    const int usersBefore = Call(*console_, "GET", users).body["ResultCount"].asInt();
    const int serversBefore = Call(*console_, "GET", "/api/storageservers").body["ResultCount"].asInt();
    const std::string raw = targetd_->File("raw-body.json");
    const char rawText[] = "{\"TargetName\":\"iqn.2026-01.test.console:raw\0x\"}";
    web_test::WriteFile(raw, std::string(rawText, sizeof rawText - 1));
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        const char* field;
    };
    const std::string image = "\"DevicePath\":\"" + made + "\",\"MediaType\":65537,\"DeviceSize\":1048576,"
                              "\"Params\":{\"Image\":{\"CreateNew\":1}}";
    const Case cases[] = {
        {"a target name", Targets(), "{\"TargetName\":\"iqn.2026-01.test.console:a\\u0000b\"," + image + "}",
         "TargetName"},
        {"a device path", Targets(),
         "{\"TargetName\":\"iqn.2026-01.test.console:b\",\"DevicePath\":\"" + made +
             "\\u0000.x\",\"MediaType\":65537,\"DeviceSize\":1048576,\"Params\":{\"Image\":{\"CreateNew\":1}}}",
         "DevicePath"},
        {"a CHAP secret", users, "{\"Name\":\"alice\",\"Password\":\"a\\u0000bcdefghijklm\"}", "Password"},
        {"a mutual CHAP secret", users,
         "{\"Name\":\"bob\",\"Password\":\"bcdefghijklmno\",\"IsMutual\":1,\"MutualPassword\":\"x\\u0000yzabcdefghij\"}",
         "MutualPassword"},
        {"a CHAP user name", users, "{\"Name\":\"carol\\u0000x\",\"Password\":\"cdefghijklmnop\"}", "Name"},
        {"a key", Targets(), "{\"TargetName\":\"iqn.2026-01.test.console:c\",\"Par\\u0000ams\":1," + image + "}",
         "Par"},
        {"a server's password", "/api/storageservers",
         "{\"ServerName\":\"127.0.0.1\",\"Port\":1,\"UserName\":\"root\",\"Password\":\"quill\\u0000fen\"}",
         "Password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer refused = Call(*console_, "POST", c.path, c.body);
        EXPECT_EQ(refused.status, 400) << refused.body;
        const std::string words = refused.body["Message"].asString();
        EXPECT_NE(words.find("a zero byte (\\u0000) in "), std::string::npos) << refused.body;
        EXPECT_NE(words.find(c.field), std::string::npos) << refused.body;
    }
    Answer query = Call(*console_, "GET", Server() + "/freespace?Path=" + targetd_->File("a%00b"));
    EXPECT_EQ(query.status, 400) << query.body;
    CommandResult rawBody = Curl(*console_, {"-u", kLogin, "-X", "POST", "-H", kConsoleHeader, "-H",
                                             "Content-Type: application/json", "--data-binary", "@" + raw},
                                 Targets());
    EXPECT_NE(rawBody.output.find("HTTP/1.1 400"), std::string::npos) << rawBody.output;
    EXPECT_NE(rawBody.output.find("zero byte"), std::string::npos) << rawBody.output;

    EXPECT_EQ(TargetCount(), 1);
    EXPECT_FALSE(Exists(made));
    EXPECT_EQ(Call(*console_, "GET", users).body["ResultCount"].asInt(), usersBefore);
    EXPECT_EQ(Call(*console_, "GET", "/api/storageservers").body["ResultCount"].asInt(), serversBefore);
}

// Bodies and ids that do not say what they mean answer 400 naming the
// wrong key; ids of nothing answer 404 (a server) or 403 (an object on
// it); nothing is changed by either.
TEST_F(ConsoleGuardsTest, MalformedRequestsAreRefusedInWords)
{
    const std::string image = targetd_->File("new.img");
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        int status;
        const char* field;
    };
    const std::string server = "/api/storageservers/" + sid_;
    const Case cases[] = {
        {"size 0", "POST", Targets(), ImageBody("iqn.2026-01.x:a", image, 0, 1), 400, "DeviceSize"},
        {"size below 0", "POST", Targets(), ImageBody("iqn.2026-01.x:a", image, -5, 1), 400, "DeviceSize"},
        {"unknown medium", "POST", Targets(),
         "{\"TargetName\":\"iqn.2026-01.x:a\",\"DevicePath\":\"" + image + "\",\"MediaType\":12345,\"DeviceSize\":1}",
         400, "MediaType"},
        {"name of the wrong type", "POST", Targets(), "{\"TargetName\":5,\"MediaType\":65537}", 400, "TargetName"},
        {"body not JSON", "POST", Targets(), "{nope", 400, nullptr},
        {"port out of range", "PUT", server, "{\"Port\":70000}", 400, "Port"},
        {"server id not a number", "DELETE", "/api/storageservers/undefined", "", 400, nullptr},
        {"server id with trailing text", "DELETE", "/api/storageservers/" + sid_ + "x", "", 400, nullptr},
        {"server of no id", "DELETE", "/api/storageservers/99", "", 404, nullptr},
        {"target of no id", "GET", Targets() + "/999", "", 403, nullptr},
        {"target id not a number", "DELETE", Targets() + "/abc", "", 400, nullptr},
        // One reading of IDs for every route: digits only, 1 to the largest 64-bit ID.
        {"server id -1", "GET", "/api/storageservers/-1", "", 400, nullptr},
        {"target id -1", "GET", Targets() + "/-1", "", 400, nullptr},
        {"server id 0", "GET", "/api/storageservers/0", "", 400, nullptr},
        {"target id with a leading zero", "GET", Targets() + "/01", "", 400, nullptr},
        {"server id beyond the largest", "GET", "/api/storageservers/9223372036854775808", "", 400, nullptr},
        {"target id beyond the largest", "GET", Targets() + "/9223372036854775808", "", 400, nullptr},
        {"server id of twenty digits", "GET", "/api/storageservers/99999999999999999999", "", 400, nullptr},
        {"unknown fields of a server change", "PUT", server, "{\"ServerName\":\"changed\",\"Colour\":1,\"Shade\":2}",
         400, "Colour, Shade"},
    };
    for (const Case& c : cases) {
        Answer answer = Call(*console_, c.method, c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_FALSE(answer.body["Message"].asString().empty()) << c.what << ": " << answer.head;
        if (c.field) {
            EXPECT_EQ(answer.body["Field"].asString(), c.field) << c.what;
        }
        EXPECT_NE(answer.head.find("application/json"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(Exists(image));
    EXPECT_EQ(TargetCount(), 1);
    Json::Value servers = Call(*console_, "GET", "/api/storageservers").body;
    ASSERT_EQ(servers["ResultCount"].asInt(), 1) << servers;

    EXPECT_NE(Call(*console_, "GET", server).body["ServerName"].asString(), "changed") << "nothing is stored";

    // A state change from a page of the console's own host and port but
    // another scheme is another site's.
    const std::string host = console_->HostPort();
    for (const char* scheme : {"http://", "https://"}) {
        const bool own = console_->Url("").rfind(scheme, 0) == 0;
        Answer answer = Call(*console_, "PUT", server, "{\"ServerName\":\"localhost\"}",
                             {"-H", kConsoleHeader, "-H", "Content-Type: application/json", "-H",
                              std::string("Origin: ") + scheme + host});
        EXPECT_EQ(answer.status, own ? 200 : 403) << scheme << ": " << answer.body;
    }

    // A change names only what changes (it is kept once the server takes
    // it); ids shown are stored ids.
    Answer renamed = Call(*console_, "PUT", server, "{\"ServerName\":\"localhost\"}");
    EXPECT_EQ(renamed.body["ReturnCode"].asInt(), 0) << renamed.body;
    Json::Value shown = Call(*console_, "GET", server).body;
    EXPECT_EQ(shown["ServerName"].asString(), "localhost");
    EXPECT_EQ(shown["Port"].asInt(), targetd_->ManagementPort());
    EXPECT_EQ(shown["UserName"].asString(), "root");
    EXPECT_EQ(shown["rid"].asString(), sid_);
    Json::Value target = Call(*console_, "GET", Targets()).body["Targets"][0];
    EXPECT_EQ(target["rid"], target["id"]);
}

// Every answer carries the security headers; the log export comes as a
// file to save; a missing page is 404.
TEST_F(ConsoleGuardsTest, AnswersCarryHeadersAndTheLogIsAnAttachment)
{
    for (const std::string path : {"/", "/api/storageservers", "/missing.shtml", "/api/nothing"}) {
        Answer answer = Call(*console_, "GET", path);
        EXPECT_NE(answer.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << path;
        EXPECT_NE(answer.head.find("X-Frame-Options: DENY"), std::string::npos) << path;
        EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << path;
    }
    EXPECT_EQ(Call(*console_, "GET", "/missing.shtml").status, 404);
    Answer log = Call(*console_, "GET", "/api/storageservers/" + sid_ + "/logs/export");
    EXPECT_EQ(log.status, 200);
    EXPECT_NE(log.head.find("Content-Disposition: attachment; filename=\"storageserver.log\""), std::string::npos)
        << log.head;
}

// A page of another origin, opened in a browser that sends the console's
// credentials with every request, posts a form and fetches: the console
// changes nothing. curl without the console header is refused the same way.
TEST_F(ConsoleGuardsTest, AnotherSiteCannotActThroughTheBrowser)
{
    const std::string image = targetd_->SeededImage();
    const std::string before = ReadFile(image);
    test_support::TempDir site{"other-site"};
    const std::string targets = console_->Url(Targets());
    const std::string overwrite = ImageBody("iqn.2026-01.test.console:evil", image, kMiB, 1, 1);
    web_test::WriteFile(site.file("form.html"),
                        "<form id=f method=POST enctype=text/plain action='" + targets +
                            "'><input name='" + overwrite.substr(0, overwrite.size() - 1) +
                            ",\"x\":\"' value='\"}'></form><script>document.getElementById('f').submit()</script>");
    web_test::WriteFile(site.file("fetch.html"),
                        "<script>window.results = [];"
                        "const body = " + web_test::CompactJson(Json::Value(overwrite)) + ";"
                        "fetch('" + targets + "', {method: 'POST', mode: 'no-cors', credentials: 'include',"
                        " headers: {'Content-Type': 'text/plain'}, body}).then(() => results.push('plain sent'),"
                        " () => results.push('plain blocked'));"
                        "fetch('" + targets + "', {method: 'POST', credentials: 'include', headers:"
                        " {'Content-Type': 'application/json', 'X-Depotline-Console': '1'}, body})"
                        ".then(() => results.push('json answered'), () => results.push('json blocked'));"
                        "</script>");
    const int sitePort = web_test::FreeLoopbackPort();
    web_test::Spawned server =
        web_test::Spawn({"/usr/bin/python3", "-m", "http.server", std::to_string(sitePort), "--bind", "127.0.0.1",
                         "--directory", site.path()},
                        web_test::Environment({}), site.file("server.out"));
    for (int wait = 0; wait < 200 && !web_test::Accepts(sitePort); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(web_test::Accepts(sitePort)) << ReadFile(site.file("server.out"));
    const std::string site_url = "http://127.0.0.1:" + std::to_string(sitePort);

    {
        Browser browser(console_->Folder());
        ASSERT_TRUE(browser.Open("root", "quillfen"));
        browser.Evaluate("location.href = '" + site_url + "/fetch.html'");
        // The two answers come in either order.
        EXPECT_EQ(browser.WaitFor("window.results && window.results.length === 2 && window.results.sort().join()"),
                  "\"json blocked,plain sent\"");
        browser.Evaluate("location.href = '" + site_url + "/form.html'");
        // The form's answer replaces the page: the console's refusal.
        EXPECT_NE(browser.WaitFor("location.href.startsWith('" + console_->Url("") +
                                  "') && document.body && document.body.textContent"),
                  "");
        EXPECT_NE(browser.Text("document.body.textContent").find("another site"), std::string::npos)
            << browser.Text("document.body.textContent");
    }
    web_test::Stop(server.pid);
    EXPECT_EQ(TargetCount(), 1);
    EXPECT_TRUE(ReadFile(image) == before) << "the image was changed from another site";

    Answer plain = Call(*console_, "POST", Targets(), overwrite, {"-H", "Content-Type: text/plain"});
    EXPECT_EQ(plain.status, 403);
    EXPECT_NE(plain.body["Message"].asString().find("X-Depotline-Console"), std::string::npos) << plain.body;
    EXPECT_EQ(TargetCount(), 1);
}

// The pages put failures in words that tell them apart: a storage server
// nobody answers at, a wrong login, a server managed already, an image that
// would be overwritten, and a console that is gone.
TEST_F(ConsoleGuardsTest, PagesTellFailuresApart)
{
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    const auto failure = [&browser](const std::string& previous) {
        return browser.Text("(" + browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                                  " && document.getElementById('message').textContent",
                                                  web_test::CompactJson(Json::Value(previous))) +
                            ")");
    };
    ASSERT_EQ(browser.Load(console_->Url("/servers.shtml")), "\"loaded\"");
    const std::string closed = std::to_string(web_test::FreeLoopbackPort());
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", closed}, {"Password", "quillfen"}});
    const std::string unreachable = failure("");
    EXPECT_NE(unreachable.find("the storage server is unreachable (connection refused)"), std::string::npos)
        << unreachable;
    const std::string port = std::to_string(targetd_->ManagementPort());
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", port}, {"Password", "wrong"}});
    const std::string wrong = failure(unreachable);
    EXPECT_NE(wrong.find("the user name or password is wrong"), std::string::npos) << wrong;
    browser.Submit("add-server", {{"ServerName", "127.0.0.1"}, {"Port", port}, {"Password", "quillfen"}});
    const std::string exists = failure(wrong);
    EXPECT_NE(exists.find("exists already"), std::string::npos) << exists;

    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml")), "\"loaded\"");
    browser.Submit("add-target", {{"TargetName", "iqn.2026-01.test.console:over"},
                                  {"DevicePath", targetd_->SeededImage()}, {"SizeMiB", "1"}});
    const std::string shared = failure("");
    EXPECT_NE(shared.find("one file backs one target"), std::string::npos) << shared;

    console_.reset();
    browser.Submit("add-target", {{"TargetName", "iqn.2026-01.test.console:gone"},
                                  {"DevicePath", targetd_->File("gone.img")}, {"SizeMiB", "1"}});
    const std::string gone = failure(shared);
    EXPECT_NE(gone.find("the console cannot be reached"), std::string::npos) << gone;
}

// The add form over files that hold data: each attempt asks its own
// question naming the file and its size; a "no" keeps the bytes, and
// nothing of an earlier attempt carries over to the next.
TEST_F(ConsoleGuardsTest, EachOverwriteAsksItsOwnQuestionAndANoKeepsTheBytes)
{
    const std::string first = targetd_->File("first.img");
    const std::string second = targetd_->File("second.img");
    WritePattern(first, kMiB);
    WritePattern(second, 4 * kMiB);
    const std::string firstBytes = ReadFile(first);
    const std::string secondBytes = ReadFile(second);

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml")), "\"loaded\"");
    browser.Evaluate("window.asked = []; window.confirm = (text) => { window.asked.push(text); return false; }");
    const auto attempt = [&](const std::string& name, const std::string& path, const std::string& previous) {
        browser.Submit("add-target", {{"TargetName", name}, {"MediaType", "65537"}, {"DevicePath", path},
                                      {"SizeMiB", "8"}});
        return browser.WaitFor("document.getElementById('message').textContent", previous);
    };
    const std::string one = attempt("iqn.2026-01.test.console:first", first, "");
    EXPECT_NE(one.find("keeps its data"), std::string::npos) << one;
    const std::string two = attempt("iqn.2026-01.test.console:second", second, one);
    EXPECT_NE(two.find("keeps its data"), std::string::npos) << two;
    Json::Value asked;
    ASSERT_TRUE(ParseJson(browser.Evaluate("window.asked"), asked));
    ASSERT_EQ(asked.size(), 2u) << asked;
    EXPECT_NE(asked[0].asString().find(first + " already holds 1048576 bytes"), std::string::npos) << asked;
    EXPECT_NE(asked[1].asString().find(second + " already holds 4194304 bytes"), std::string::npos) << asked;
    EXPECT_TRUE(ReadFile(first) == firstBytes) << "the first file was changed";
    EXPECT_TRUE(ReadFile(second) == secondBytes) << "the second file was changed";
    EXPECT_EQ(TargetCount(), 1);

    // A yes to this attempt's own question, and only then, replaces the file.
    browser.Evaluate("window.confirm = (text) => { window.asked.push(text); return true; }");
    const std::string three = attempt("iqn.2026-01.test.console:second", second, two);
    EXPECT_NE(three.find("added"), std::string::npos) << three;
    EXPECT_EQ(TargetCount(), 2);
}

// The add form with "create a new image" over the server's own store and
// log (with the browser in a zone far from UTC): the server's refusal comes
// first and no question about replacing the file is asked, even one a yes
// would answer; the files stay as they were.
TEST_F(ConsoleGuardsTest, TheServersOwnFilesAreRefusedBeforeAnyReplaceQuestion)
{
    web_test::ScopedEnv zone("TZ", "Pacific/Chatham");
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml")), "\"loaded\"");
    browser.Evaluate("window.asked = []; window.confirm = (text) => { window.asked.push(text); return true; }");
    std::string previous;
    for (const char* own : {"Users.db", "Quarvell.log"}) {
        SCOPED_TRACE(own);
        const std::string path = targetd_->File(own);
        const std::string before = ReadFile(path);
        ASSERT_FALSE(before.empty()) << path;
        browser.Submit("add-target", {{"TargetName", std::string("iqn.2026-01.test.console:own-") + (own[0] == 'U' ? "store" : "log")},
                                      {"MediaType", "65537"}, {"DevicePath", path}, {"SizeMiB", "8"}});
        const std::string shown = browser.WaitFor("document.getElementById('message').textContent", previous);
        previous = shown;
        EXPECT_NE(shown.find("one of the storage server's own"), std::string::npos) << shown;
        EXPECT_NE(shown.find("HTTP 409"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(" added"), std::string::npos) << shown;
        EXPECT_EQ(browser.Evaluate("window.asked"), "[]") << "asked to replace " << path;
        if (own[0] == 'U') {
            EXPECT_TRUE(ReadFile(path) == before) << "the store was changed";
        }
    }
    EXPECT_EQ(TargetCount(), 1);
}

// Wrong passwords from one address: a few are answered 401, then even the
// right one waits (429), a page says so in words with the time left, and
// the console logs the burst once.
TEST_F(ConsoleGuardsTest, PasswordGuessingIsSlowedAndLoggedOnce)
{
    // The browser starts first: on a busy machine its start can outlast the
    // first pause (10 s), and the page below must come while it holds.
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    for (int guess = 0; guess < 5; ++guess) {
        CommandResult wrong = Curl(*console_, {"-u", "root:guess" + std::to_string(guess)}, "/api/self/config");
        EXPECT_NE(wrong.output.find(" 401 "), std::string::npos) << wrong.output;
    }
    for (int more = 0; more < 3; ++more) {
        CommandResult held = Curl(*console_, {"-u", kLogin}, "/api/self/config");
        EXPECT_NE(held.output.find(" 429 "), std::string::npos) << held.output;
        EXPECT_NE(held.output.find("Retry-After: "), std::string::npos) << held.output;
    }
    // A browser asking for a page meanwhile is told so in words, with the
    // time left, not shown the API's JSON.
    EXPECT_EQ(browser.Load(console_->Url("/dashboard.shtml")), "\"locked-out\"");
    const std::string shown = browser.Text("document.body.innerText");
    EXPECT_NE(shown.find("Too many wrong logins from this address. The console takes a login again in "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" seconds, at "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" UTC."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ReturnCode"), std::string::npos) << shown;
    const std::string log = console_->Output();
    size_t lines = 0;
    for (size_t at = log.find("wrong passwords from 127.0.0.1"); at != std::string::npos;
         at = log.find("wrong passwords from 127.0.0.1", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
