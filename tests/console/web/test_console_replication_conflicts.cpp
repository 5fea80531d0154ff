// Replications that would write over each other, tried from the replication
// page in headless Chromium with two targetd: a mirror onto a partner target
// that an asynchronous replication already fills, a second mirror of a
// target that has one, and a target as its own partner; and a target of
// the partner server onto the same partner target. Each is refused in
// words, nothing is stored, and the partner's copy stays the first source's
// (cmp). Screenshots go to test-artifacts/console-replication.
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using web_test::Browser;
using web_test::kBin;
using web_test::kMiB;

constexpr const char* kFirstCopy = "iqn.2026-01.test.console:rep1";
constexpr const char* kSecondCopy = "iqn.2026-01.test.console:rep2";
constexpr const char* kThirdCopy = "iqn.2026-01.test.console:rep3";
constexpr const char* kMirrored = "iqn.2026-01.test.console:m1";
constexpr const char* kSelf = "iqn.2026-01.test.console:r3";
constexpr const char* kOtherSource = "iqn.2026-01.test.console:x2";

struct Conflict {
    const char* name;
    const char* owner;
    const char* partnerTarget;
    bool onThisServer;  // the partner address is the owner's own server
    const char* words;
};

const Conflict kConflicts[] = {
    {"partner in use", kMirrored, kSecondCopy, false, "already receives another application's copy"},
    {"second mirror", kMirrored, kThirdCopy, false, "has a synchronous mirror already"},
    {"own partner", kSelf, kSelf, true, "cannot be its own partner"},
};

class ReplicationConflicts : public web_test::ConsoleWithPartner {
protected:
    std::string AddLocalTarget(const std::string& name, long long bytes)
    {
        return web_test::AddImageTarget(*console_, Targets(), name,
                                        targetd_->File(name.substr(name.rfind(':') + 1) + ".img"), bytes);
    }
    std::string Body(const char* owner, int type, const char* partnerTarget) const
    {
        Json::Value body;
        web_test::ParseJson(MirrorBody(partnerTarget), body);
        body["TargetName"] = owner;
        body["Type"] = type;
        body["Status"] = 2;  // the first copy is the whole target
        return web_test::CompactJson(body);
    }
    web_test::CommandResult Write(const std::string& target, const char* pattern)
    {
        return web_test::RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", pattern,
                                  "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + target + "/0"},
                                 "/");
    }
};

TEST_F(ReplicationConflicts, ConflictingReplicationsAreRefusedInWordsAndThePartnerKeepsItsCopy)
{
    for (const char* name : {kFirstCopy, kSecondCopy, kThirdCopy})
        ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget(name, 64 * kMiB)));
    AddLocalTarget(kMirrored, 64 * kMiB);
    AddLocalTarget(kSelf, 64 * kMiB);
    // m1 holds other data than the seeded disk: a copy of it on rep2 shows.
    const web_test::CommandResult written = Write(kMirrored, "write -P 9 40M 1M");
    ASSERT_EQ(written.status, 0) << written.output;

    // The seeded disk replicated asynchronously to rep2, first copy done;
    // m1 mirrored to rep1.
    const web_test::Answer async = web_test::Call(*console_, "POST", Applications(),
                                                  Body(web_test::kSeededName, 2, kSecondCopy));
    ASSERT_EQ(async.body["ReturnCode"].asInt(), 0) << async.body;
    // The first copy starts in the background once the device is up.
    int state = 0;
    for (int poll = 0; poll < 300 && state != 3; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state = web_test::Call(*console_, "GET", Applications() + "/" + async.body["ID"].asString() + "/status")
                    .body["SyncStatus"]
                    .asInt();
    }
    EXPECT_EQ(state, 3);
    const web_test::Answer mirror =
        web_test::Call(*console_, "POST", Applications(), Body(kMirrored, 0, kFirstCopy));
    ASSERT_EQ(mirror.body["ReturnCode"].asInt(), 0) << mirror.body;

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('#applications-body tr[data-application]').length === 2"),
              "true");
    for (const Conflict& conflict : kConflicts) {
        SCOPED_TRACE(conflict.name);
        browser.Evaluate("window.confirm = () => true;"
                         " document.getElementById('message').textContent = '';"
                         " document.getElementById('message').className = '';"
                         " document.getElementById('is-chap').checked = true;"
                         " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
        const int port = conflict.onThisServer ? targetd_->IscsiPort() : partner_->IscsiPort();
        browser.Submit("add-application", {{"TargetName", conflict.owner},
                                           {"Type", "0"},
                                           {"Host", "127.0.0.1"},
                                           {"Port", std::to_string(port)},
                                           {"PartnerTarget", conflict.partnerTarget},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", web_test::kPartnerSecret}});
        const std::string refused = browser.WaitFor(
            "document.getElementById('message').classList.contains('error')"
            " && document.getElementById('message').textContent");
        EXPECT_NE(refused.find("was not created"), std::string::npos) << refused;
        EXPECT_NE(refused.find(conflict.words), std::string::npos) << refused;
    }
    std::filesystem::create_directories(kBin + "../test-artifacts/console-replication");
    EXPECT_TRUE(browser.Screenshot(kBin + "../test-artifacts/console-replication/9-conflicts-refused.png"));
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 2);

    // A target of the partner server itself onto rep2: another server's
    // replication fills it, which the console sees across its servers.
    web_test::AddImageTarget(*console_, Partner() + "/targets", kOtherSource, partner_->File("x2.img"), 64 * kMiB);
    const web_test::Answer across =
        web_test::Call(*console_, "POST", Partner() + "/applications", Body(kOtherSource, 0, kSecondCopy));
    EXPECT_EQ(across.body["ReturnCode"].asInt(), -147) << across.body;
    EXPECT_NE(across.body["Message"].asString().find(std::string("already receives the copy of ") +
                                                     web_test::kSeededName),
              std::string::npos)
        << across.body;
    EXPECT_EQ(web_test::Call(*console_, "GET", Partner() + "/applications").body["ResultCount"].asInt(), 0);

    // rep2 is still the seeded disk's copy, and r3 was never written.
    const web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("rep2.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;
    const web_test::CommandResult untouched =
        web_test::RunTool({"/usr/bin/cmp", "-n", std::to_string(64 * kMiB), targetd_->File("r3.img"), "/dev/zero"},
                          "/");
    EXPECT_EQ(untouched.status, 0) << untouched.output;
}

}  // namespace
