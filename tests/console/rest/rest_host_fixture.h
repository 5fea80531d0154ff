// A console whose registry manages targetd's management server, run
// in-process on loopback: requests go through the native entry point as
// the web front end sends them, or straight into one handler with a
// request record made the way the entry point makes it.
#pragma once

#include "console/native/native_api.h"
#include "console/registry/cluster_base.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/settings/settings_database.h"
#include "eventlog/eventlog.h"
#include "management_fixture.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace rest_host_test {

// The console's own log ("Depotline.log"), where its diagnostics go, opened
// as the console opens it when it is not yet; its whole text.
inline std::string ConsoleLogText()
{
    if (g_dwLogIndex < 0) g_dwLogIndex = CreateSysLog("Depotline.log");
    std::vector<char> text(4u << 20);
    DWORD read = 0;
    if (readlogbufferEx(g_dwLogIndex, 0, static_cast<DWORD>(text.size()), text.data(), &read) != 0) return "";
    return std::string(text.data(), std::min<size_t>(read, text.size()));
}

struct Reply {
    int32_t status = 0;
    std::string head;  // status line and header lines (Direct only)
    std::string body;
    Json::Value json;
};

inline Reply Parsed(int32_t status, std::string body)
{
    Reply reply{status, {}, std::move(body), {}};
    Json::Reader().parse(reply.body, reply.json);
    return reply;
}

inline Reply Call(const char* method, const std::string& path, const char* query = nullptr,
                  const std::string* body = nullptr)
{
    char* out = nullptr;
    int32_t status = 0;
    EXPECT_EQ(StorageServersJsonApi(method, path.c_str(), query, body ? body->c_str() : nullptr, &out, &status), 0);
    const std::string text = out ? out : "";
    StorageServersFree(out);
    return Parsed(status, text);
}

inline Reply Send(const char* method, const std::string& path, const std::string& body)
{
    return Call(method, path, nullptr, &body);
}

inline Reply Send(const char* method, const std::string& path, const Json::Value& body)
{
    return Send(method, path, body.toStyledString());
}

// A literal body would convert to a text as well as to a JSON value.
inline Reply Send(const char* method, const std::string& path, const char* body)
{
    return Send(method, path, std::string(body));
}

// One handler, given the path below the level that routes to it.
using Handler = std::function<void(shttpd_arg*, const char* path, const char* method)>;

inline Reply Direct(const Handler& handler, const char* method, const char* path, const std::string& body = "",
                    const char* query = nullptr)
{
    char headers[128];
    std::snprintf(headers, sizeof headers, "Content-Length: %zu\r\n", body.size());
    request_head head{headers, method, path};
    shttpd_arg arg{};
    arg.request = &head;
    const std::string verb = method ? method : "";
    std::string input = body;
    if (verb == "GET" || verb == "DELETE")
        input = verb + " " + (path ? path : "") + (query ? std::string("?") + query : "") + " HTTP/1.1";
    arg.input.data = input.c_str();
    arg.input.length = static_cast<int32_t>(input.size());
    std::vector<char> output(4 << 20);
    arg.output.data = output.data();
    arg.output.capacity = static_cast<int32_t>(output.size());
    handler(&arg, path, method);
    ReleaseBodyState(&arg);

    const std::string all(output.data(), static_cast<size_t>(arg.output.written));
    int status = 500;
    if (all.empty() || std::sscanf(all.c_str(), "HTTP/1.1 %d", &status) != 1) status = 500;
    const size_t blank = all.find("\r\n\r\n");
    Reply reply = Parsed(status, blank == std::string::npos ? all : all.substr(blank + 4));
    reply.head = blank == std::string::npos ? std::string() : all.substr(0, blank + 2);
    return reply;
}

// The body of an error answer: the status (or the failing command's code)
// and what it means in words.
inline std::string ErrorBody(int code, const std::string& words)
{
    return "{\n   \"Message\" : \"" + words + "\",\n   \"ReturnCode\" : " + std::to_string(code) + "\n}\n";
}
const std::string kForbidden = ErrorBody(403, "no such resource or action");
const std::string kEmptyList = "{\n   \"ResultCount\" : 0\n}\n";

// The management server and a console with its own settings and its
// registry started; the console manages no server yet, and forgets those
// a test adds.
class ConsoleTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        console_settings::terminate_database();
        console_settings::SetSettingsFolder(settings.path().c_str());
        console_settings::initialize_database();
        // The registry starts once in a process, as the console starts it.
        static const int32_t started = StorageServersInit();
        ASSERT_EQ(started, 0);
    }

    void TearDown() override
    {
        ForgetServers();
        console_settings::terminate_database();
        console_settings::SetSettingsFolder(nullptr);
    }

    static void ForgetServers()
    {
        while (CISCSIServer* managed = g_ClusterBase.FindFirstStorageServer())
            g_ClusterBase.DeleteStorageServer(managed);
    }

    // The body of POST /storageservers that adds the management server.
    Json::Value Login(const std::string& name = "127.0.0.1") const
    {
        Json::Value body(Json::objectValue);
        body["ServerName"] = name;
        body["Port"] = server.port;
        body["UserName"] = server.user;
        body["Password"] = server.password;
        return body;
    }

    console_test::ManagementServer server;
    test_support::TempDir settings{"console-rest-settings"};
};

// The management server, added to the console's registry as a managed
// server (stored ID sid, handle handle).
class ManagedServerTest : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        if (HasFatalFailure()) return;

        _ISCSI_SERVER record{};
        std::snprintf(record.ServerName, sizeof record.ServerName, "127.0.0.1");
        std::snprintf(record.UserName, sizeof record.UserName, "%s", server.user.c_str());
        std::snprintf(record.Password, sizeof record.Password, "%s", server.password.c_str());
        record.Port = server.port;
        CISCSIServer* node = nullptr;
        ASSERT_EQ(console_test::I(g_ClusterBase.AddStorageServer(&record, 1, &node)), 0);
        handle = ServerHandle(node);
        sid = record.ID;
    }

    // A path below this server.
    std::string Path(const std::string& below) const { return "/storageservers/" + std::to_string(sid) + below; }

    CRemoteCallClient& Client() const { return *ServerNode(handle)->GetRemoteCall(); }

    uint64_t handle = 0;
    DWORD sid = 0;
};

}  // namespace rest_host_test
