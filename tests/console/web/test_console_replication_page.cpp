// The replication page in headless Chromium on the real stack: a mirror of
// the first targetd's target to a second targetd, refused in words while
// the partner target is misnamed, then created from the form and watched
// until the first copy reaches 100%; the dashboard counts it as healthy.
// An asynchronous replication and a snapshot schedule are created from the
// form with no work folder typed and run.
// Screenshots are kept in the build tree (test-artifacts/console-replication).
#include "replication_partner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using web_test::Browser;
using web_test::kBin;
using web_test::kMiB;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:partner";

class ReplicationPageTest : public web_test::ConsoleWithPartner {
protected:
    // A schedule made here runs on a short minute, so its first run comes
    // within the test.
    void SetUp() override
    {
        ASSERT_EQ(::setenv("QUARVELL_SCHEDULE_MINUTE_SECONDS", kMinuteSeconds, 1), 0);
        web_test::ConsoleWithPartner::SetUp();
        ::unsetenv("QUARVELL_SCHEDULE_MINUTE_SECONDS");
    }
    // How often text occurs in the first targetd's log.
    size_t LogCount(const std::string& text)
    {
        const std::string log = web_test::ReadFile(targetd_->File("Quarvell.log"));
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }
    // Polls (bounded) until holds() is true.
    template <class Condition>
    static bool Eventually(Condition holds, std::chrono::seconds bound)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return true;
    }
    static constexpr const char* kMinuteSeconds = "15";
    void Keep(Browser& browser, const std::string& step)
    {
        std::filesystem::create_directories(artifacts_);
        EXPECT_TRUE(browser.Screenshot(artifacts_ + "/" + step + ".png")) << step;
    }
    std::string Message(Browser& browser)
    {
        return browser.Text("document.getElementById('message').textContent");
    }
    // Every confirmation's words are kept in window.asked and answered yes
    // (or no), as an administrator who read them would.
    static void AnswerConfirmations(Browser& browser, bool yes)
    {
        browser.Evaluate(std::string("window.asked = []; window.confirm = (text) => { window.asked.push(text); return ") +
                         (yes ? "true" : "false") + "; }");
    }
    // Fills the form (CHAP ticked) and submits it.
    void Create(Browser& browser, const std::string& partnerTarget)
    {
        browser.Evaluate("document.getElementById('is-chap').checked = true;"
                         " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
        browser.Submit("add-application", {{"Host", "127.0.0.1"},
                                           {"Port", std::to_string(partner_->IscsiPort())},
                                           {"PartnerTarget", partnerTarget},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", web_test::kPartnerSecret}});
    }

    // A target of the given server on a new image in owner's folder, made
    // through the console; its stored ID.
    std::string AddTargetOn(const std::string& server, web_test::TargetdChild& owner, const std::string& name,
                            long long bytes, int mediaType)
    {
        Json::Value body;
        body["TargetName"] = name;
        body["DevicePath"] = owner.File(name.substr(name.rfind(':') + 1) + (mediaType == kVhd ? ".vhd" : ".img"));
        body["MediaType"] = mediaType;
        body["DeviceSize"] = static_cast<Json::Int64>(bytes);
        body["Params"]["Image"]["CreateNew"] = 1;
        web_test::Answer added = web_test::Call(*console_, "POST", server + "/targets", web_test::CompactJson(body));
        EXPECT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
        return added.body["ID"].asString();
    }

    // Reads the first row on the page and on REST every 250 ms for ms: never WORKING.
    void NeverWorking(Browser& browser, int ms, const std::string& what)
    {
        SCOPED_TRACE(what);
        std::string seen;
        for (int waited = 0; waited < ms; waited += 250) {
            const std::string shown = browser.Text("document.querySelector('#applications-body td[data-state]')"
                                                   "?.textContent || ''");
            const Json::Value listed = web_test::Call(*console_, "GET", Applications()).body;
            const int status = listed["Applications"][0]["Status"].asInt();
            if (seen.empty() || seen.substr(seen.rfind('\n') + 1) != shown + " " + std::to_string(status))
                seen += "\n" + shown + " " + std::to_string(status);
            EXPECT_NE(shown, "WORKING") << seen;
            EXPECT_NE(status, 3) << listed;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // A failover node's body for the partner server: its target owner,
    // pairing with target name on the first server at iscsiPort.
    static std::string FailoverBody(const std::string& owner, const std::string& name, int iscsiPort)
    {
        Json::Value body;
        body["TargetName"] = owner;
        body["Type"] = 1;
        Json::Value& remote = body["Params"]["Cluster"]["iSCSI"];
        remote["TargetName"] = name;
        remote["IsChap"] = 1;
        remote["UserName"] = web_test::kPartnerUser;
        remote["Password"] = web_test::kPartnerSecret;
        Json::Value pair;
        pair["Host"] = "127.0.0.1";
        pair["Port"] = iscsiPort;
        remote["PortalPairs"].append(pair);
        return web_test::CompactJson(body);
    }
    using Answer = web_test::Answer;

    static constexpr int kVhd = 0x10008;
    static constexpr int kFileImage = 0x10001;
    const std::string artifacts_ = kBin + "../test-artifacts/console-replication";
};

TEST_F(ReplicationPageTest, AMirrorIsCreatedFromTheFormAndItsFirstCopyReachesAHundredPercent)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    AnswerConfirmations(browser, true);
    EXPECT_EQ(browser.Text("document.querySelector('#applications-body td').textContent"),
              "No replication on this server.");

    // A partner target that does not exist: refused in words, nothing stored.
    Create(browser, "iqn.2026-01.test.console:missing");
    std::string refused = browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                          " && document.getElementById('message').textContent");
    EXPECT_NE(refused.find("was not created"), std::string::npos) << refused;
    EXPECT_NE(refused.find("could not be reached"), std::string::npos) << refused;
    Keep(browser, "1-refused");
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // The right partner: created, and the first copy runs to 100%.
    Create(browser, kPartnerDisk);
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application]')"), "true")
        << Message(browser);
    // The list may refresh itself before the add's own answer is shown.
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent.includes('now replicates')"), "false")
        << Message(browser);
    std::string progress;
    for (int wait = 0; wait < 6 && progress != "\"100\""; ++wait)
        progress = browser.WaitFor("document.querySelector('#applications-body td.sync')?.dataset.progress === '100'"
                                   " && document.querySelector('#applications-body td.sync').dataset.progress");
    EXPECT_EQ(progress, "\"100\"") << browser.Text("document.getElementById('applications-body').textContent");
    EXPECT_EQ(browser.Text("document.querySelector('#applications-body td[data-state]').textContent"), "WORKING");
    EXPECT_NE(browser.Text("document.querySelector('#applications-body td.sync').textContent").find("synchronised"),
              std::string::npos);
    EXPECT_EQ(browser.Text("document.getElementById('applications-body').textContent").find(web_test::kPartnerSecret),
              std::string::npos);
    Keep(browser, "2-synchronised");
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;

    // The dashboard counts the mirror as healthy.
    ASSERT_EQ(browser.Load(console_->Url("/dashboard.shtml")), "\"loaded\"");
    EXPECT_EQ(browser.Text("document.getElementById('overview-replications').textContent"), "1 / 1");
    EXPECT_EQ(browser.Text("document.getElementById('overview-failed').textContent"), "0");
    Keep(browser, "3-dashboard");

    // The source restarts: its mirror works on, and the server holds no run
    // any longer. The row says so, not that none ever ran.
    ASSERT_TRUE(targetd_->Restart(web_test::kDefaultLogin)) << targetd_->Diagnostics();
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    const std::string sync = browser.WaitFor(
        "document.querySelector('#applications-body td[data-state]')?.textContent === 'WORKING'"
        " && document.querySelector('#applications-body td.sync').textContent");
    EXPECT_NE(sync.find("no run on record (the server keeps a run's outcome until it restarts)"), std::string::npos)
        << sync << browser.Text("document.getElementById('applications-body').textContent");
    EXPECT_EQ(sync.find("no run yet"), std::string::npos) << sync;
    Keep(browser, "4-after-restart");
}

TEST_F(ReplicationPageTest, AsynchronousReplicationAndASnapshotScheduleAreCreatedWithNoWorkFolderTyped)
{
    // The asynchronous replication's partner, and a VHD partner (it keeps
    // snapshots) for the schedule, whose size the local target takes.
    const std::string asyncTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(asyncTarget));
    constexpr const char* kSnapshotsDisk = "iqn.2026-01.test.console:snapshots";
    constexpr const char* kScheduledDisk = "iqn.2026-01.test.console:scheduled";
    const std::string vhd = AddTargetOn(Partner(), *partner_, kSnapshotsDisk, 64 * kMiB, kVhd);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(vhd));
    const long long vhdBytes =
        web_test::Call(*console_, "GET", Partner() + "/targets/" + vhd).body["DeviceSize"].asInt64();
    ASSERT_GT(vhdBytes, 0);
    AddTargetOn(Server(), *targetd_, kScheduledDisk, vhdBytes, kFileImage);

    // The browser runs nine hours ahead of UTC: what it sends is UTC still.
    ASSERT_EQ(::setenv("TZ", "Asia/Tokyo", 1), 0);
    Browser browser(console_->Folder());
    ::unsetenv("TZ");
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    AnswerConfirmations(browser, true);
    // A mirror keeps no files: the work folder field shows only for the
    // kinds that do, and says where an unnamed one goes.
    const std::string workShown = "String(document.getElementById('work-path').offsetParent !== null)";
    EXPECT_EQ(browser.Text(workShown), "false");
    browser.Evaluate("document.getElementById('kind-select').value = '2';"
                     " document.getElementById('kind-select').dispatchEvent(new Event('change'))");
    EXPECT_NE(browser.Text("document.getElementById('work-path').placeholder").find("a folder of its own"),
              std::string::npos);
    EXPECT_EQ(browser.Text(workShown), "true");
    Keep(browser, "6-async-form");

    auto createFromForm = [&](const std::string& type, const char* owner, const char* partnerTarget,
                              const char* minutes) {
        browser.Evaluate("document.getElementById('is-chap').checked = true;"
                         " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
        browser.Submit("add-application", {{"TargetName", owner},
                                           {"Type", type},
                                           {"Host", "127.0.0.1"},
                                           {"Port", std::to_string(partner_->IscsiPort())},
                                           {"PartnerTarget", partnerTarget},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", web_test::kPartnerSecret},
                                           {"Minutes", minutes},
                                           {"WorkPath", ""}});
        return browser.WaitFor("document.getElementById('message').textContent.includes('now replicates') &&"
                               " document.getElementById('message').textContent",
                               "");
    };
    const std::string asyncMessage = createFromForm("2", web_test::kSeededName, kPartnerDisk, "1440");
    EXPECT_NE(asyncMessage.find(targetd_->File("applications/")), std::string::npos) << asyncMessage;
    // Every minute (a short one here): its first run comes within the test.
    const time_t scheduleMade = time(nullptr);
    const std::string scheduleMessage = createFromForm("3", kScheduledDisk, kSnapshotsDisk, "1");
    EXPECT_NE(scheduleMessage.find(targetd_->File("applications/")), std::string::npos) << scheduleMessage;
    // Its first run is anchored one interval (a minute as the page counts it)
    // after the UTC time it was made, as the form says: an anchor of "now"
    // made the storage server run it at once, beside the first copy's own
    // snapshot, and that run failed on the name the copy had just taken.
    int schedules = 0;
    const Json::Value listed = web_test::Call(*console_, "GET", Server() + "/applications").body;
    const Json::Value& apps =
        listed["Applications"].isArray() ? listed["Applications"] : listed["Applications"]["Applications"];
    for (const Json::Value& app : apps) {
        if (app["Type"].asInt() != 3) continue;
        ++schedules;
        const std::string anchor = app["Params"]["AutoSnapshot"]["CreateTime"].asString();
        struct tm parts {};
        ASSERT_NE(strptime(anchor.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << anchor;
        const long long skew = static_cast<long long>(timegm(&parts)) - static_cast<long long>(time(nullptr));
        EXPECT_LT(std::llabs(skew), 300) << anchor << " is not the UTC time the schedule was made";
        const long long ahead = static_cast<long long>(timegm(&parts)) - static_cast<long long>(scheduleMade);
        EXPECT_GE(ahead, 59) << anchor << " is not one interval after the schedule was made";
        EXPECT_LE(ahead, 61 + 60) << anchor << " is not one interval after the schedule was made";
        EXPECT_EQ(app["Params"]["AutoSnapshot"]["SnapshotsKept"].asInt(), 24);
    }
    EXPECT_EQ(schedules, 1) << listed;

    // Both appear with their kind and work folder, and their first runs end
    // synchronised.
    const std::string rows = "#applications-body tr[data-application]";
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('" + rows + "').length === 2"), "true") << Message(browser);
    std::string done;
    for (int wait = 0; wait < 12 && done != "\"true\""; ++wait)
        done = browser.WaitFor("[...document.querySelectorAll('" + rows + " td.sync')].every("
                               "(cell) => cell.dataset.progress === '100') && 'true'");
    EXPECT_EQ(done, "\"true\"") << browser.Text("document.getElementById('applications-body').textContent");
    const std::string table = browser.Text("document.getElementById('applications-body').textContent");
    EXPECT_NE(table.find("asynchronous replication"), std::string::npos) << table;
    EXPECT_NE(table.find("snapshot schedule"), std::string::npos) << table;
    EXPECT_NE(table.find(targetd_->File("applications/")), std::string::npos) << table;
    Keep(browser, "7-async-and-schedule");

    // The replication copied the target.
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;

    // The schedule's first run, at its first (short) minute, starts and ends
    // well: a copy completes after it and no run fails. Generous bounds: a
    // busy two-core machine copies 64 MiB slowly.
    const std::string started = std::string("Scheduled snapshot to partner target ") + kSnapshotsDisk + " started";
    const size_t copiesBefore = LogCount("completed successfully");
    EXPECT_TRUE(Eventually([&] { return LogCount(started) >= 1; }, std::chrono::seconds(240)))
        << "the schedule did not run at its first minute\n" << web_test::ReadFile(targetd_->File("Quarvell.log"));
    EXPECT_TRUE(Eventually([&] { return LogCount("completed successfully") > copiesBefore; }, std::chrono::seconds(300)))
        << web_test::ReadFile(targetd_->File("Quarvell.log"));
    EXPECT_EQ(LogCount("could not start") + LogCount("Synchronization failed before snapshot") +
                  LogCount("snapshot creation failed"),
              0u)
        << web_test::ReadFile(targetd_->File("Quarvell.log"));
    const Json::Value snapshots = web_test::Call(*console_, "GET", Partner() + "/targets/" + vhd + "/snapshots").body;
    EXPECT_GE(snapshots["ResultCount"].asInt(), 1) << snapshots;

    // The schedule's row says when it runs next, and lists the snapshot
    // its run left on the partner with the time it was taken.
    const std::string schedule = "[...document.querySelectorAll('" + rows +
                                 "')].find(r => r.textContent.includes('snapshot schedule'))";
    EXPECT_NE(browser.WaitFor(schedule + ".querySelector('.next-run').textContent").find("a run every 1 min; next run"),
              std::string::npos);
    // A scheduled snapshot is named by its time on one line.
    std::string taken = snapshots["Snapshots"][0]["Name"].asString();
    ASSERT_EQ(taken.find_first_of("\r\n"), std::string::npos) << snapshots;
    taken += " UTC";
    // The list (newest first) holds the oldest, the first the tree lists,
    // with the space it takes on the partner's disk in words.
    const std::string oldest =
        browser.WaitFor(schedule + ".querySelector('.partner-snapshots li:last-child')?.textContent");
    EXPECT_EQ(oldest.rfind("\"" + taken + ": ", 0), 0u) << oldest << "\n" << browser.Text(schedule + ".textContent");
    EXPECT_NE(oldest.find("iB on disk"), std::string::npos) << oldest;
    // The count, the newest and the oldest show with the space they take
    // together; the list is behind a click.
    const std::string summary = browser.Text(schedule + ".querySelector('.snapshot-summary').textContent");
    EXPECT_NE(summary.find("iB on disk)"), std::string::npos) << summary;
    EXPECT_NE(summary.find(" on " + std::string(kSnapshotsDisk)), std::string::npos) << summary;
    EXPECT_NE(summary.find("keeps 24"), std::string::npos) << summary;
    EXPECT_NE(summary.find("oldest " + taken), std::string::npos) << summary;
    EXPECT_NE(summary.find("newest "), std::string::npos) << summary;
    EXPECT_EQ(browser.Evaluate(schedule + ".querySelector('details.partner-snapshot-details').open"), "false");
    EXPECT_NE(browser.Text(schedule + ".querySelector('.next-run').textContent").find(" UTC"), std::string::npos);
    // Every time the page shows says its zone, whatever the browser's.
    const std::string zoneless = browser.Evaluate(
        "JSON.stringify([...document.body.innerText.matchAll("
        "/(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}(?::\\d{2})?(?:\\.\\d+)?)( UTC)?/g)]"
        ".filter((m) => !m[2]).map((m) => m[1]))");
    EXPECT_EQ(zoneless, "\"[]\"") << browser.Text("document.body.innerText");
    Keep(browser, "8-schedule-runs");
}

// A failover pair needs a target that lets the partner's sessions in beside
// the hosts': on a single-initiator target the console answers the
// service's own code with the words for it, and nothing is stored.
TEST_F(ReplicationPageTest, AFailoverPairOnASingleInitiatorTargetIsRefusedInWords)
{
    constexpr const char* kSingleDisk = "iqn.2026-01.test.console:single";
    AddTargetOn(Server(), *targetd_, kSingleDisk, 16 * kMiB, kFileImage);
    Json::Value body;
    body["TargetName"] = kSingleDisk;
    body["Type"] = 1;
    Json::Value& remote = body["Params"]["Cluster"]["iSCSI"];
    remote["TargetName"] = kPartnerDisk;
    remote["IsChap"] = 0;
    Json::Value pair;
    pair["Host"] = "127.0.0.1";
    pair["Port"] = partner_->IscsiPort();
    remote["PortalPairs"].append(pair);
    web_test::Answer refused = web_test::Call(*console_, "POST", Applications(), web_test::CompactJson(body));
    EXPECT_EQ(refused.body["ReturnCode"].asInt(), -143) << refused.body;
    EXPECT_NE(refused.body["Message"].asString().find("a failover pair needs a target that allows several initiators"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);
}

// The refusal's advice can be followed on the pages: the target's page
// opens a single-initiator target to several initiators (and says so after
// a reload), and the same form then makes the failover node.
TEST_F(ReplicationPageTest, ASingleInitiatorTargetIsOpenedForAFailoverPairOnItsOwnPage)
{
    constexpr const char* kSingleDisk = "iqn.2026-01.test.console:single";
    const std::string id = AddTargetOn(Server(), *targetd_, kSingleDisk, 16 * kMiB, kFileImage);
    ASSERT_EQ(web_test::Call(*console_, "GET", Server() + "/targets/" + id).body["MultipleInititor"].asInt(), 0);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget(kPartnerDisk, 16 * kMiB)));

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    const auto createPair = [&] {
        ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
        AnswerConfirmations(browser, true);
        ASSERT_NE(browser.WaitFor("[...document.getElementById('owner-select').options].some(o => o.value === '" +
                                  std::string(kSingleDisk) + "')"),
                  "false");
        browser.Evaluate("document.getElementById('kind-select').value = '1';"
                         " document.getElementById('kind-select').dispatchEvent(new Event('change'));"
                         " document.querySelector('#add-application [name=FullSync]').checked = false");
        browser.Submit("add-application", {{"TargetName", kSingleDisk},
                                           {"Host", "127.0.0.1"},
                                           {"Port", std::to_string(partner_->IscsiPort())},
                                           {"PartnerTarget", kPartnerDisk},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", web_test::kPartnerSecret}});
    };
    ASSERT_NO_FATAL_FAILURE(createPair());
    const std::string refused = browser.Text(
        "(" + browser.WaitFor("/not created/.test(document.getElementById('message').textContent)"
                              " && document.getElementById('message').textContent") + ")");
    EXPECT_NE(refused.find("allows several initiators"), std::string::npos) << refused;
    EXPECT_NE(refused.find("tick \"several initiators may be logged in at once\" under Who may log in"),
              std::string::npos)
        << refused;
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // The target's page offers the setting the advice names, read from the target.
    const std::string page = console_->Url("/target.shtml?server=" + sid_ + "&id=" + id);
    ASSERT_EQ(browser.Load(page), "\"loaded\"");
    const std::string box = "document.getElementById('multiple-initiators')";
    ASSERT_EQ(browser.Evaluate("!!" + box + " && " + box + ".closest('form').id === 'access-form' && !" + box +
                               ".checked && !" + box + ".disabled"),
              "true");
    EXPECT_NE(browser.Text("document.getElementById('access-note').textContent").find("One initiator at a time"),
              std::string::npos);
    browser.Evaluate(box + ".checked = true; document.getElementById('access-form').requestSubmit()");
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent.includes('saved')"), "false")
        << Message(browser);
    EXPECT_EQ(web_test::Call(*console_, "GET", Server() + "/targets/" + id).body["MultipleInititor"].asInt(), 1);
    ASSERT_EQ(browser.Load(page), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate(box + ".checked"), "true");
    EXPECT_NE(browser.Text("document.getElementById('access-note').textContent").find("Several initiators may"),
              std::string::npos);

    ASSERT_NO_FATAL_FAILURE(createPair());
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent.includes('now replicates')"), "false")
        << Message(browser);
    const Json::Value listed = web_test::Call(*console_, "GET", Applications()).body;
    ASSERT_EQ(listed["ResultCount"].asInt(), 1) << listed;
    EXPECT_EQ(listed["Applications"][0]["Type"].asInt(), 1) << listed;
}

// A failover node is made from the form: the kind asks for the partner's
// CHAP account (refused in words without it), and with it the node is
// created and listed as a failover pair. Made before its partner's node, it
// never reads WORKING (on the page or REST) and says what is missing; once
// the partner's node exists the pair works by itself, an initiator
// (libiscsi) writes and reads through it, and the partner's image holds
// what it wrote. Moved to a partner target without a failover node, it
// never reads WORKING again.
TEST_F(ReplicationPageTest, AFailoverNodeIsCreatedFromTheFormWithThePartnersAccount)
{
    constexpr const char* kNodeDisk = "iqn.2026-01.test.console:node";
    Json::Value target;
    target["TargetName"] = kNodeDisk;
    target["DevicePath"] = targetd_->File("node.img");
    target["MediaType"] = kFileImage;
    target["DeviceSize"] = static_cast<Json::Int64>(16 * kMiB);
    target["MultipleInitiator"] = 1;
    target["Params"]["Image"]["CreateNew"] = 1;
    web_test::Answer added = web_test::Call(*console_, "POST", Server() + "/targets", web_test::CompactJson(target));
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    // The partner target takes the partner's own node later: several initiators.
    target["TargetName"] = kPartnerDisk;
    target["DevicePath"] = partner_->File("partner.img");
    web_test::Answer partnerAdded =
        web_test::Call(*console_, "POST", Partner() + "/targets", web_test::CompactJson(target));
    ASSERT_EQ(partnerAdded.body["ReturnCode"].asInt(), 0) << partnerAdded.body;
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerAdded.body["ID"].asString()));

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    AnswerConfirmations(browser, true);
    ASSERT_NE(browser.WaitFor("[...document.getElementById('owner-select').options].some(o => o.value === '" +
                              std::string(kNodeDisk) + "')"),
              "false");
    browser.Evaluate("document.getElementById('kind-select').value = '1';"
                     " document.getElementById('kind-select').dispatchEvent(new Event('change'))");
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#add-application .failover')].every(f => f.offsetParent !== null)"),
              "true")
        << "the failover kind says which account it needs";
    // With a wrong secret: the partner target refuses the CHAP login, which
    // the page tells apart from a partner that is not reached; nothing is stored.
    struct Refusal {
        int port;
        const char* password;
        const char* said;
        bool namesTheRule;
    };
    const Refusal refusals[] = {{partner_->IscsiPort(), "wrong-secret-16ch", "refused the CHAP login", true},
                                {web_test::FreeLoopbackPort(), web_test::kPartnerSecret, "could not be reached", false}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.said);
        browser.Evaluate("document.getElementById('message').textContent = ''");
        browser.Submit("add-application", {{"TargetName", kNodeDisk},
                                           {"Host", "127.0.0.1"},
                                           {"Port", std::to_string(r.port)},
                                           {"PartnerTarget", kPartnerDisk},
                                           {"UserName", web_test::kPartnerUser},
                                           {"Password", r.password}});
        const std::string refused = browser.Text(
            "(" + browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                  " && /not created/.test(document.getElementById('message').textContent)"
                                  " && document.getElementById('message').textContent") + ")");
        EXPECT_NE(refused.find(r.said), std::string::npos) << refused << Message(browser);
        EXPECT_EQ(refused.find("login rule must name the pair's CHAP user with read-write access") != std::string::npos,
                  r.namesTheRule)
            << refused;
        EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);
    }

    // Every state the new pair's row shows is kept: a pair reads FAIL until
    // it first reaches its partner, and that start is no lost partner.
    browser.Evaluate("window.statesShown = new Set(); const rows = document.getElementById('applications-body');"
                     " new MutationObserver(() => { const r = rows.querySelector('tr[data-application]');"
                     " if (r) window.statesShown.add(r.textContent + ' ' +"
                     " (r.querySelector('td[data-state]')?.title || ''));"
                     " }).observe(rows, { subtree: true, childList: true, characterData: true }); true");
    browser.Submit("add-application", {{"TargetName", kNodeDisk},
                                       {"Host", "127.0.0.1"},
                                       {"Port", std::to_string(partner_->IscsiPort())},
                                       {"PartnerTarget", kPartnerDisk},
                                       {"UserName", web_test::kPartnerUser},
                                       {"Password", web_test::kPartnerSecret}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application]')"), "true")
        << Message(browser);
    EXPECT_NE(browser.WaitFor("document.getElementById('message').textContent.includes('now replicates')"), "false")
        << Message(browser);
    EXPECT_NE(browser.Text("document.getElementById('applications-body').textContent").find("failover pair"),
              std::string::npos);
    Keep(browser, "9-failover-node");
    Json::Value listed = web_test::Call(*console_, "GET", Applications()).body;
    ASSERT_EQ(listed["ResultCount"].asInt(), 1) << listed;
    EXPECT_EQ(listed["Applications"][0]["Type"].asInt(), 1) << listed;

    // Its partner has no node yet: read every 250 ms for 8 s, never WORKING
    // on the page nor on REST, and the page says what is missing.
    const std::string id = listed["Applications"][0]["id"].asString();
    ASSERT_NO_FATAL_FAILURE(NeverWorking(browser, 8000, "made before its partner's node"));
    EXPECT_NE(browser.WaitFor("document.querySelector('#applications-body td[data-state]')?.title.includes("
                              "'has no failover application naming this target')"),
              "false")
        << browser.Text("document.getElementById('applications-body').innerHTML");
    const Json::Value unpaired = web_test::Call(*console_, "GET", Applications()).body["Applications"][0];
    EXPECT_TRUE(unpaired["PartnerUnpaired"].asBool()) << unpaired;
    EXPECT_NE(unpaired["StatusMessage"].asString().find(kPartnerDisk), std::string::npos) << unpaired;
    Keep(browser, "9a-failover-node-without-partner-node");

    // The partner's node, made through the console, names this target: it
    // logs in with the first server's account linked to the node's target.
    Answer user = web_test::Call(*console_, "POST", Server() + "/users",
                                 std::string("{\"Name\":\"") + web_test::kPartnerUser + "\",\"Password\":\"" +
                                     web_test::kPartnerSecret + "\"}");
    ASSERT_EQ(user.body["ReturnCode"].asInt(), 0) << user.body;
    Answer link = web_test::Call(*console_, "POST", Server() + "/targets/" + added.body["ID"].asString() + "/chaps",
                                 "{\"Type\":1,\"Access\":0,\"ID\":" + user.body["ID"].asString() + "}");
    ASSERT_EQ(link.body["ReturnCode"].asInt(), 0) << link.body;
    Answer partnerNode = web_test::Call(*console_, "POST", Partner() + "/applications",
                                        FailoverBody(kPartnerDisk, kNodeDisk, targetd_->IscsiPort()));
    ASSERT_EQ(partnerNode.body["ReturnCode"].asInt(), 0) << partnerNode.body;

    // Its first copy ends; then a pattern goes through the pair.
    if (!web_test::Exists("/usr/bin/qemu-io")) GTEST_FAIL() << "qemu-io missing";
    // The node reads WORKING once its first copy ended (the synchronisation
    // status names no run until then).
    EXPECT_TRUE(Eventually(
        [&] { return web_test::Call(*console_, "GET", Applications()).body["Applications"][0]["Status"].asInt() == 3; },
        std::chrono::seconds(120)))
        << web_test::Call(*console_, "GET", Applications()).body;
    int highest = 0;
    const Json::Value status = WaitRunEnd(id, &highest);
    EXPECT_EQ(status["SyncStatus"].asInt(), 3) << status;
    EXPECT_NE(browser.WaitFor("document.querySelector('#applications-body td[data-state]')?.textContent === 'WORKING'"),
              "false");
    const std::string shown = browser.Text("[...window.statesShown].join('\\n')");
    EXPECT_EQ(shown.find("lost"), std::string::npos) << shown;
    const std::string lun = "iscsi://127.0.0.1:" + std::to_string(targetd_->IscsiPort()) + "/" + kNodeDisk + "/0";
    const auto io = [&](const std::string& command) {
        return web_test::RunTool({"/usr/bin/qemu-io", "-f", "raw", "-c", command, lun}, targetd_->File(""));
    };
    const web_test::CommandResult wrote = io("write -P 0x6b 1M 1M");
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    const web_test::CommandResult read = io("read -P 0x6b 1M 1M");
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("verification failed"), std::string::npos) << read.output;
    // The pair wrote it on the partner too (before the initiator's write
    // was answered).
    const std::string partnerImage = web_test::ReadFile(partner_->File(std::string("partner.img")));
    ASSERT_GE(partnerImage.size(), static_cast<size_t>(2 * kMiB));
    EXPECT_EQ(partnerImage.find_first_not_of('\x6b', kMiB), static_cast<size_t>(2 * kMiB))
        << "the partner lacks what was written through the pair";

    // Moved to a partner target that has no failover node: never WORKING.
    constexpr const char* kThirdDisk = "iqn.2026-01.test.console:third";
    target["TargetName"] = kThirdDisk;
    target["DevicePath"] = partner_->File("third.img");
    web_test::Answer third = web_test::Call(*console_, "POST", Partner() + "/targets", web_test::CompactJson(target));
    ASSERT_EQ(third.body["ReturnCode"].asInt(), 0) << third.body;
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(third.body["ID"].asString()));
    Json::Value body;
    Json::Value& remote = body["Params"]["Cluster"]["iSCSI"];
    remote["TargetName"] = kThirdDisk;
    remote["IsChap"] = 1;
    remote["UserName"] = web_test::kPartnerUser;
    remote["Password"] = web_test::kPartnerSecret;
    Answer moved = web_test::Call(*console_, "PUT", Applications() + "/" + id, web_test::CompactJson(body));
    ASSERT_EQ(moved.body["ReturnCode"].asInt(), 0) << moved.body;
    // (The open page shows what it read before the move until its next read.)
    EXPECT_NE(browser.WaitFor("(document.querySelector('#applications-body td[data-state]')?.textContent || "
                              "'WORKING') !== 'WORKING'"),
              "false");
    ASSERT_NO_FATAL_FAILURE(NeverWorking(browser, 8000, "moved to a partner target without a node"));
    EXPECT_NE(browser.WaitFor("document.querySelector('#applications-body td[data-state]')?.title.includes("
                              "'has no failover application naming this target')"),
              "false")
        << browser.Text("document.getElementById('applications-body').innerHTML");
    Keep(browser, "9b-failover-node-moved-to-a-target-without-a-node");
}

// A verification whose partner stops answering while it runs ends in
// words that say so, where the page shows the run's outcome, and never as
// "differences". The mirror logs in without CHAP: the partner's blocks are
// read and compared by the console's storage server itself.
TEST_F(ReplicationPageTest, AVerificationWhosePartnerStopsEndsInWordsThatAreNotDifferences)
{
    // Equal (all zero) and large enough that the stop lands while it runs.
    constexpr long long kBytes = 512 * kMiB;
    constexpr const char* kBigDisk = "iqn.2026-01.test.console:big";
    constexpr const char* kBigCopy = "iqn.2026-01.test.console:bigcopy";
    AddTargetOn(Server(), *targetd_, kBigDisk, kBytes, kFileImage);
    AddTargetOn(Partner(), *partner_, kBigCopy, kBytes, kFileImage);
    Json::Value body;
    body["TargetName"] = kBigDisk;
    body["Type"] = 0;
    Json::Value& replication = body["Params"]["Replication"];
    replication["IsIscsi"] = 1;
    replication["iSCSI"]["Host"] = "127.0.0.1";
    replication["iSCSI"]["Port"] = partner_->IscsiPort();
    replication["iSCSI"]["TargetName"] = kBigCopy;
    replication["iSCSI"]["IsChap"] = 0;
    web_test::Answer added = web_test::Call(*console_, "POST", Applications(), web_test::CompactJson(body));
    ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.body;
    const std::string id = added.body["ID"].asString();
    const std::string app = Applications() + "/" + id;

    // The page is open before the partner stops (its list asks only the
    // local server, every few seconds).
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");

    // The partner goes on again whatever the test's outcome.
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resume{partner_->Pid()};
    // The partner stops once the run has compared some blocks (its session
    // is then in use; a stop before that is a failed login, other words)
    // and before it is nearly done.
    bool stopped = false;
    for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
        ASSERT_EQ(web_test::Call(*console_, "PUT", app + "/verify", "{}").body["ReturnCode"].asInt(), 0);
        for (int poll = 0; poll < 600 && !stopped; ++poll) {
            const Json::Value now = web_test::Call(*console_, "GET", app + "/status").body;
            if (now["SyncStatus"].asInt() != 2) break;
            if (now["Param"].asInt() >= 1 && now["Param"].asInt() < 90) {
                ASSERT_EQ(::kill(partner_->Pid(), SIGSTOP), 0);
                stopped = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!stopped) {
            int highest = 0;
            WaitRunEnd(id, &highest);
        }
    }
    ASSERT_TRUE(stopped) << "every verification ended before the partner could be stopped";
    const std::string cell = "document.querySelector('#applications-body tr[data-application=\"" + id + "\"] td.sync')";
    std::string words;
    // The run ends when the partner's commands time out, later on a loaded
    // machine.
    for (int wait = 0; wait < 9 && words.find("stopped answering") == std::string::npos; ++wait)
        words = browser.WaitFor(cell + "?.dataset.sync === '6' && " + cell + ".textContent");
    EXPECT_NE(words.find("stopped answering"), std::string::npos) << words;
    EXPECT_EQ(words.find("found blocks that differ"), std::string::npos) << words;
    Keep(browser, "8-verification-partner-stopped");
}

// The partner picked from the servers the console manages: its targets
// listed with size and medium, a size mismatch said before anything is
// sent, and the mirror made from the picked target; the add's words that
// the first copy runs give way to its outcome.
TEST_F(ReplicationPageTest, AMirrorIsCreatedByPickingThePartnersTargetFromAList)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    AddPartnerTarget("iqn.2026-01.test.console:small", 32 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    AnswerConfirmations(browser, true);
    EXPECT_EQ(browser.Text("document.getElementById('partner-server').value"), partnerSid_);
    ASSERT_EQ(browser.WaitFor("document.querySelectorAll('#partner-pick option').length === 4"), "true");
    std::string listed = browser.Text("document.getElementById('partner-pick').textContent");
    EXPECT_NE(listed.find(std::string(kPartnerDisk) + " - 64.0 MiB, Image file"), std::string::npos) << listed;
    EXPECT_NE(listed.find("small - 32.0 MiB, Image file"), std::string::npos) << listed;

    // The smaller one: said at once, and refused before sending.
    const auto pick = [&](const std::string& name) {
        browser.Evaluate("{ const p = document.getElementById('partner-pick'); p.value = " +
                         web_test::CompactJson(Json::Value(name)) + "; p.dispatchEvent(new Event('change')); }");
    };
    pick("iqn.2026-01.test.console:small");
    std::string check = browser.Text("document.getElementById('partner-check').textContent");
    EXPECT_NE(check.find("holds 32.0 MiB but " + std::string(web_test::kSeededName) + " holds 64.0 MiB"),
              std::string::npos)
        << check;
    browser.Evaluate("document.getElementById('add-application').requestSubmit()");
    EXPECT_NE(Message(browser).find("was not created"), std::string::npos) << Message(browser);
    Keep(browser, "4-picker-mismatch");
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);

    // The CHAP account fields, and their hint, show only with CHAP ticked.
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#add-application .chap')].every(f => f.offsetParent === null)"),
              "true");

    // The right one fills the partner's address, port and name.
    pick(kPartnerDisk);
    EXPECT_EQ(browser.Text("document.querySelector('#add-application input[name=PartnerTarget]').value"), kPartnerDisk);
    EXPECT_EQ(browser.Text("document.querySelector('#add-application input[name=Port]').value"),
              std::to_string(partner_->IscsiPort()));
    EXPECT_NE(browser.Text("document.getElementById('partner-check').textContent").find("Same size"),
              std::string::npos);
    browser.Evaluate("document.getElementById('is-chap').checked = true;"
                     " document.getElementById('is-chap').dispatchEvent(new Event('change'))");
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#add-application .chap')].every(f => f.offsetParent !== null)"),
              "true");
    browser.Submit("add-application", {{"UserName", web_test::kPartnerUser}, {"Password", web_test::kPartnerSecret}});
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application]')"), "true")
        << Message(browser);
    EXPECT_NE(browser.Text("document.getElementById('applications-body').textContent").find(kPartnerDisk),
              std::string::npos);
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent.includes('the first copy is done')"),
              "true")
        << Message(browser);
    // At 800 px the mirror's row keeps its actions on the screen.
    browser.Viewport(800, 900);
    EXPECT_EQ(browser.WaitFor("[...document.querySelectorAll('#applications-body button')].every(b =>"
                              " b.getBoundingClientRect().right <= document.documentElement.clientWidth) &&"
                              " document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
              "true");
    Keep(browser, "5-picker-mirror");
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;
}

// The partner target's data is written over by the new replication: the
// form asks first, naming it, and a no leaves it untouched.
TEST_F(ReplicationPageTest, CreatingAReplicationAsksBeforeThePartnersDataIsOverwritten)
{
    const std::string partnerTarget = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(partnerTarget));
    const std::string own = "the partner's own data";
    {
        std::fstream image(partner_->File("partner.img"), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(image.is_open());
        image << own;
    }
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    const std::string partnerAt = std::string(kPartnerDisk) + " at 127.0.0.1:" + std::to_string(partner_->IscsiPort());

    AnswerConfirmations(browser, false);
    Create(browser, kPartnerDisk);
    const std::string kept = browser.WaitFor("document.getElementById('message').classList.contains('error')"
                                             " && document.getElementById('message').textContent");
    EXPECT_NE(kept.find("was not created; " + partnerAt + " keeps its data"), std::string::npos) << kept;
    const std::string asked = browser.Text("window.asked.join('|')");
    for (const std::string& named : {partnerAt, std::string(web_test::kSeededName), std::string("overwritten"),
                                     std::string("all of it by the first copy")})
        EXPECT_NE(asked.find(named), std::string::npos) << named << " not in: " << asked;
    EXPECT_EQ(web_test::Call(*console_, "GET", Applications()).body["ResultCount"].asInt(), 0);
    EXPECT_EQ(web_test::ReadFile(partner_->File("partner.img")).substr(0, own.size()), own);

    AnswerConfirmations(browser, true);
    Create(browser, kPartnerDisk);
    EXPECT_EQ(browser.WaitFor("document.getElementById('message').textContent.includes('the first copy is done')"),
              "true")
        << Message(browser);
    web_test::CommandResult same =
        web_test::RunTool({"/usr/bin/cmp", targetd_->SeededImage(), partner_->File("partner.img")}, "/");
    EXPECT_EQ(same.status, 0) << same.output;
}

// A snapshot schedule to a layered-image partner: the partner target's page
// lists the snapshot the schedule's run left there, as REST does, and serves
// it as a snapshot link made from the page.
TEST_F(ReplicationPageTest, ALayeredPartnersPageShowsTheSchedulesSnapshotsAndServesOneAsALink)
{
    const std::string layered = AddPartnerTarget(kPartnerDisk, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(layered));
    Json::Value body;
    body["TargetName"] = web_test::kSeededName;
    body["Type"] = 3;
    Json::Value& schedule = body["Params"]["AutoSnapshot"];
    schedule["CreatePolicy"] = 1 << 16;  // every minute, a short one here
    // The first run two seconds from now (UTC).
    const time_t first = time(nullptr) + 2;
    struct tm parts {};
    gmtime_r(&first, &parts);
    char anchor[32];
    strftime(anchor, sizeof anchor, "%Y-%m-%d %H:%M:%S", &parts);
    schedule["CreateTime"] = anchor;
    Json::Value& remote = schedule["iSCSI"];
    remote["Host"] = "127.0.0.1";
    remote["Port"] = partner_->IscsiPort();
    remote["TargetName"] = kPartnerDisk;
    remote["IsChap"] = 1;
    remote["UserName"] = web_test::kPartnerUser;
    remote["Password"] = web_test::kPartnerSecret;
    const web_test::Answer made =
        web_test::Call(*console_, "POST", Applications(), web_test::CompactJson(body));
    ASSERT_EQ(made.body["ReturnCode"].asInt(), 0) << made.body;

    // The first scheduled snapshot, as REST lists it (any level of the tree).
    std::string taken;
    const auto firstSnapshot = [&] {
        std::vector<Json::Value> pending{
            web_test::Call(*console_, "GET", Partner() + "/targets/" + layered + "/snapshots").body};
        while (!pending.empty() && taken.empty()) {
            const Json::Value node = pending.back();
            pending.pop_back();
            const Json::Value& list = node["Snapshots"].isArray() ? node["Snapshots"] : node["Snapshots"]["Snapshots"];
            for (const Json::Value& child : list) {
                if (child["ID"].asUInt64() != 0) taken = child["Name"].asString();
                pending.push_back(child);
            }
        }
        return !taken.empty();
    };
    ASSERT_TRUE(Eventually(firstSnapshot, std::chrono::seconds(300)))
        << web_test::ReadFile(targetd_->File("Quarvell.log"));

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    ASSERT_EQ(browser.Load(console_->Url("/target.shtml?server=" + partnerSid_ + "&id=" + layered)), "\"loaded\"");
    EXPECT_EQ(browser.Evaluate("document.getElementById('snapshots-section').hidden"), "false")
        << "a layered image offers its snapshots";
    const std::string node = "#snapshot-tree li[data-snapshot='" + taken + "']";
    EXPECT_EQ(browser.WaitFor("!!document.querySelector(\"" + node + "\")"), "true")
        << browser.Text("document.getElementById('snapshot-tree').textContent");
    Keep(browser, "9-layered-partner-snapshots");

    const std::string link = "iqn.2026-01.test.console:scheduled-link";
    ASSERT_EQ(browser.WaitFor("[...document.getElementById('snapshot-link-pick').options]"
                              ".some((o) => o.value === '" + taken + "')"),
              "true");
    browser.Evaluate("(() => { const f = document.getElementById('snapshot-link-form'); f.elements.Snapshot.value = '" +
                     taken + "'; f.elements.LinkName.value = '" + link + "'; f.requestSubmit(); })()");
    EXPECT_EQ(browser.WaitFor("(t => t.includes(' made') && !t.includes('not made'))"
                              "(document.getElementById('message').textContent)"),
              "true")
        << Message(browser);
    const web_test::CommandResult read = web_test::RunTool(
        {"/usr/bin/qemu-io", "-f", "raw", "-c", "read 0 64k",
         "iscsi://127.0.0.1:" + std::to_string(partner_->IscsiPort()) + "/" + link + "/0"},
        partner_->File(""));
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("failed"), std::string::npos) << "the link serves the snapshot: " << read.output;
}

}  // namespace
