// The console's REST API as a script reaches it on the real stack: curl with
// the administrator's login and the console header, and a fixture that
// starts targetd (one seeded image target) and webconsole managing it.
#pragma once

#include "browser_driver.h"
#include "common/result_codes.h"
#include "targetd_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace web_test {

constexpr const char* kLogin = "root:quillfen";
constexpr const char* kConsoleHeader = "X-Depotline-Console: 1";

struct Answer {
    int status = 0;
    std::string head;
    Json::Value body;
};

// The refusals (answers with a failing code) Call has seen in this process.
inline int& RefusalsSeen()
{
    static int seen = 0;
    return seen;
}

// One request with curl: status, header block and decoded body.
inline Answer Call(const ConsoleProcess& console, const std::string& method, const std::string& path,
                   const std::string& body = "",
                   std::vector<std::string> extra = {"-H", kConsoleHeader, "-H", "Content-Type: application/json"})
{
    std::vector<std::string> arguments = {"-u", kLogin, "-X", method};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (!body.empty()) {
        arguments.push_back("--data-binary");
        arguments.push_back(body);
    }
    CommandResult result = Curl(console, arguments, path);
    Answer answer;
    const size_t split = result.output.find("\r\n\r\n");
    answer.head = result.output.substr(0, split);
    std::sscanf(result.output.c_str(), "HTTP/%*s %d", &answer.status);
    if (split != std::string::npos) ParseJson(result.output.substr(split + 4), answer.body);
    // A refusal never reads as success: a failing code comes with an error
    // status (a script's "curl -f" sees it), success with 200.
    if (answer.body.isObject() && answer.body["ReturnCode"].isInt()) {
        const int code = answer.body["ReturnCode"].asInt();
        const bool done = code == 0 || code == RC_CONNECTION_DROPPED || code == RC_PENDING;
        if (done)
            EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.body;
        else
            EXPECT_GE(answer.status, 400) << method << " " << path << " answered code " << code
                                          << " with a success status: " << answer.body;
        if (!done) ++RefusalsSeen();
    }
    return answer;
}

// A target on a new image file of the given size, added under targets (the
// targets path of a server); its stored ID.
inline std::string AddImageTarget(const ConsoleProcess& console, const std::string& targets, const std::string& name,
                                  const std::string& path, long long bytes)
{
    Json::Value body;
    body["TargetName"] = name;
    body["DevicePath"] = path;
    body["MediaType"] = 0x10001;
    body["DeviceSize"] = static_cast<Json::Int64>(bytes);
    body["Params"]["Image"]["CreateNew"] = 1;
    Answer added = Call(console, "POST", targets, CompactJson(body));
    EXPECT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    return added.body["ID"].asString();
}

// targetd with its seeded target and webconsole managing it as server sid_.
class ConsoleWithTargetd : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools() || !Exists("/usr/bin/iscsi-ls") || !Exists("/usr/bin/python3"))
            GTEST_FAIL() << "curl, openssl, chromium, python3 or the libiscsi tools missing";
        for (const char* program : {"webconsole", "targetd", "targetd_seed"})
            if (!Exists(kBin + program)) GTEST_FAIL() << program << " is not built";
        targetd_ = std::make_unique<TargetdChild>();
        ASSERT_TRUE(targetd_->Ready()) << targetd_->Diagnostics();
        console_ = std::make_unique<ConsoleProcess>("webconsole", true);
        ASSERT_TRUE(console_->Ready()) << console_->Output();
        Answer added = Call(*console_, "POST", "/api/storageservers",
                            "{\"ServerName\":\"127.0.0.1\",\"Port\":" + std::to_string(targetd_->ManagementPort()) +
                                ",\"UserName\":\"root\",\"Password\":\"quillfen\"}");
        ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.head << added.body;
        sid_ = added.body["ID"].asString();
    }
    void TearDown() override
    {
        console_.reset();
        targetd_.reset();
    }
    std::string Server() const { return "/api/storageservers/" + sid_; }
    std::string Targets() const { return Server() + "/targets"; }
    int TargetCount() const { return Call(*console_, "GET", Targets()).body["ResultCount"].asInt(); }

    std::unique_ptr<TargetdChild> targetd_;
    std::unique_ptr<ConsoleProcess> console_;
    std::string sid_;
};

}  // namespace web_test
