// A replication row says one status in every column. The replication page
// in headless Chromium on the real stack, its list answers replaced in the
// page by a mirror that goes degraded -> pending -> synchronised (the
// states a storage server reports while its partner is away, returns and
// has been copied to), then a verification that found differences, and a
// failover pair's node serving alone after a synchronised run (with and
// without writes its partner lacks), a node its partner left, and a split
// pair: the state and synchronisation cells agree at each, and the page
// stays within a 1280-pixel window.
#include "console_api.h"

#include <gtest/gtest.h>

namespace {

using web_test::Browser;

struct Step {
    const char* name;
    int type;        // 0 mirror, 1 failover pair
    int status;      // the device's state: 5 DEGRADED, 2 PENDING, 3 WORKING
    int pendingKiB;  // what is left to copy to the partner
    int syncStatus;  // the last run: 1 synchronising, 3 synchronised
    int syncParam;
    const char* expected;  // data-status of both cells
    const char* stateWords;
    const char* syncWords;
    bool left = false;  // the node's partner let its target go
};

// After a full first copy (run 3), the partner goes away with 11 MiB
// written, comes back and is copied to.
const Step kSteps[] = {
    {"degraded", 0, 5, 11264, 3, 0, "degraded", "DEGRADED: 11.0 MiB to copy to the partner", "degraded: 11.0 MiB"},
    {"pending", 0, 2, 5120, 3, 0, "pending", "PENDING: 5.0 MiB left to copy", "pending: 5.0 MiB left to copy"},
    {"pending while a run goes", 0, 3, 1024, 1, 90, "pending", "PENDING: 1.0 MiB left to copy", "synchronising 90%"},
    {"synchronised", 0, 3, 0, 3, 0, "synchronised", "WORKING", "synchronised"},
    // The device still working, its verification found a 256 KiB chunk differing (-140).
    {"differences found", 0, 3, 0, 6, -140, "differs", "DIFFERS", "the verification failed"},
    {"differences due", 0, 2, 256, 6, -140, "differs", "DIFFERS: 256 KiB to copy again", "the verification failed"},
    // A pair's node serving while its partner is gone, after a synchronised
    // run: with writes its partner lacks, and with none (its partner may
    // take writes this node lacks).
    {"pair serving alone with writes for the partner", 1, 4, 2048, 3, 0, "failovering",
     "FAILOVERING: 2.0 MiB left to copy", "the partner lacks writes"},
    {"pair serving alone without", 1, 4, 0, 3, 0, "failovering", "FAILOVERING",
     "this node holds nothing its partner lacks; any writes its partner takes meanwhile are missing here"},
    // A node whose partner moved its pair elsewhere.
    {"pair left by its partner", 1, 1, 0, 3, 0, "left", "FAIL: no longer paired",
     "no longer paired: its partner iqn.2026-01.test.console:copy let this target go", true},
    // Both nodes took writes while apart: the row offers to keep either side's data.
    {"split pair", 1, 6, 0, 3, 0, "split", "SPLIT: both nodes took writes while apart; choose whose data stays",
     "split: the nodes hold different data"},
    // A new pair reads FAIL until its first state step reaches the partner:
    // the row must not call the partner lost.
    {"pair starting", 1, 1, 0, 0, 0, "failed", "FAIL", "failed: this node has not reached its partner yet"},
    // After the server restarted, a working mirror whose first copy ended
    // before: the server holds no run, and the row says no more than that.
    {"working after a restart", 0, 3, 0, 0, 0, "other", "WORKING",
     "no run on record (the server keeps a run's outcome until it restarts)"},
};

class ReplicationStatus : public web_test::ConsoleWithTargetd {};

TEST_F(ReplicationStatus, TheRowsColumnsAgreeThroughDegradedPendingAndSynchronised)
{
    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    // Every state's row fits the window of a laptop.
    browser.Viewport(1280, 900);
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    // The page's own list calls answer the step's record from here on.
    browser.Evaluate("window.stepAnswer = null; const real = window.fetch;"
                     " window.fetch = (input, init) => window.stepAnswer && String(input).endsWith('/applications')"
                     " && (!init || init.method === 'GET') ? Promise.resolve(new Response(JSON.stringify("
                     "window.stepAnswer), { status: 200, headers: { 'Content-Type': 'application/json' } }))"
                     " : real(input, init); true");
    const std::string row = "#applications-body tr[data-application=\"1\"]";
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        Json::Value app;
        app["id"] = 1;
        app["TargetName"] = web_test::kSeededName;
        app["Type"] = step.type;
        app["Status"] = step.status;
        app["PendingKiB"] = step.pendingKiB;
        app["Params"]["Replication"]["iSCSI"]["Host"] = "127.0.0.1";
        app["Params"]["Replication"]["iSCSI"]["Port"] = 3260;
        app["Params"]["Replication"]["iSCSI"]["TargetName"] = "iqn.2026-01.test.console:copy";
        if (step.left) {
            app["PartnerLeft"] = true;
            app["StatusMessage"] = "no longer paired: its partner iqn.2026-01.test.console:copy let this target go; "
                                   "give it a partner or delete it";
        }
        app["SyncStatus"]["SyncStatus"] = step.syncStatus;
        app["SyncStatus"]["Param"] = static_cast<Json::UInt>(static_cast<uint32_t>(step.syncParam));
        Json::Value answer;
        answer["ResultCount"] = 1;
        answer["Applications"].append(app);
        browser.Evaluate("window.stepAnswer = " + web_test::CompactJson(answer) + "; true");
        const std::string state = "document.querySelector('" + row + " td[data-state]')";
        const std::string sync = "document.querySelector('" + row + " td.sync')";
        // The step's row is up once its state words show.
        ASSERT_EQ(browser.WaitFor(state + "?.textContent === " + web_test::CompactJson(Json::Value(step.stateWords))),
                  "true")
            << browser.Text("document.getElementById('applications-body').textContent");
        EXPECT_EQ(browser.Text(state + ".dataset.status"), step.expected);
        EXPECT_EQ(browser.Text(sync + ".dataset.status"), step.expected);
        const std::string syncText = browser.Text(sync + ".textContent");
        EXPECT_NE(syncText.find(step.syncWords), std::string::npos) << syncText;
        // A left node shows no copy held, and names its partner as the former one.
        if (step.left) {
            EXPECT_EQ(browser.Text(sync + ".dataset.progress"), "0");
            const std::string shown = browser.Text("document.querySelector('" + row + "').textContent");
            EXPECT_NE(shown.find("former partner: iqn.2026-01.test.console:copy"), std::string::npos) << shown;
        }
        // Only a synchronised replication shows a full bar or the word.
        const bool synchronised = std::string(step.expected) == "synchronised";
        EXPECT_EQ(browser.Text(sync + ".dataset.progress") == "100", synchronised) << syncText;
        EXPECT_EQ(syncText.find("synchronised") != std::string::npos, synchronised) << syncText;
        // WORKING with no run on record is the device's word alone, never "synchronised".
        const bool workingUnrecorded = step.status == 3 && step.syncStatus == 0 && step.pendingKiB == 0;
        EXPECT_EQ(browser.Text(state + ".textContent").find("WORKING") != std::string::npos,
                  synchronised || workingUnrecorded);
        // No state of the device tells that a partner is lost, nor that no run ever ended.
        const std::string rowText = browser.Text("document.querySelector('" + row + "').textContent") + " " +
                                    browser.Text(state + ".title");
        EXPECT_EQ(rowText.find("lost"), std::string::npos) << rowText;
        EXPECT_EQ(rowText.find("no run yet"), std::string::npos) << rowText;
        // Green is for a working replica alone.
        EXPECT_EQ(browser.Text(state + ".className") == "status-on", synchronised || workingUnrecorded);
        EXPECT_EQ(browser.Evaluate("document.documentElement.scrollWidth <= 1280"), "true")
            << "the page is " << browser.Evaluate("document.documentElement.scrollWidth") << " px wide";
    }
    // The split pair's row, with its most buttons, in a narrow window too.
    browser.Viewport(800, 900);
    EXPECT_EQ(browser.WaitFor("document.documentElement.scrollWidth <= 800"), "true")
        << "the page is " << browser.Evaluate("document.documentElement.scrollWidth") << " px wide at 800";
}

}  // namespace
