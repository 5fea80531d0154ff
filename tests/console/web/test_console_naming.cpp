// Two targetd on one address under one console, in headless Chromium: the
// pages tell the servers apart (address, port and the name each reports),
// the confirmations name the object and its server, deleting a replicated
// target names the replication that goes with it, deleting its partner
// target the replication that copies to it, and the Users page says
// what to do once no server is managed.
#include "replication_partner.h"

#include <gtest/gtest.h>

namespace {

using web_test::Browser;
using web_test::kMiB;

constexpr const char* kPartnerDisk = "iqn.2026-01.test.console:partner";
// Every confirmation is recorded and answered no.
constexpr const char* kRecordConfirmations =
    "window.asked = []; window.confirm = (text) => { window.asked.push(text); return false; }; true";

class ConsoleNaming : public web_test::ConsoleWithPartner {
protected:
    std::string LastAsked(Browser& browser)
    {
        browser.WaitFor("window.asked.length > 0");
        return browser.Text("window.asked[window.asked.length - 1]");
    }
    std::string Port(int port) const { return ":" + std::to_string(port); }
};

TEST_F(ConsoleNaming, ServersAreToldApartAndConfirmationsNameTheObjectItsServerAndWhatGoesWithIt)
{
    ASSERT_NO_FATAL_FAILURE(LinkPartnerUser(AddPartnerTarget(kPartnerDisk, 64 * kMiB)));
    const web_test::Answer mirror = web_test::Call(*console_, "POST", Applications(), MirrorBody(kPartnerDisk));
    ASSERT_EQ(mirror.body["ReturnCode"].asInt(), 0) << mirror.body;
    const Json::Value listed = web_test::Call(*console_, "GET", "/api/storageservers").body;
    const std::string hostName = listed["Servers"][0]["HostName"].asString();
    EXPECT_FALSE(hostName.empty()) << listed;
    EXPECT_EQ(listed["Servers"][1]["HostName"].asString(), hostName) << "both run on this host";

    Browser browser(console_->Folder());
    ASSERT_TRUE(browser.Open("root", "quillfen"));
    // Both servers are on this host: their ports and IDs tell them apart.
    ASSERT_EQ(browser.Load(console_->Url("/replication.shtml?server=" + sid_)), "\"loaded\"");
    const std::string own = browser.Text("document.getElementById('server-select').selectedOptions[0].textContent");
    EXPECT_NE(own.find("127.0.0.1" + Port(targetd_->ManagementPort())), std::string::npos) << own;
    EXPECT_NE(own.find(hostName), std::string::npos) << own;
    const std::string other = browser.Text("document.getElementById('partner-server').selectedOptions[0].textContent");
    EXPECT_NE(other.find("localhost" + Port(partner_->ManagementPort())), std::string::npos) << other;

    // Stopping the replication names the target, its server and its partner.
    browser.Evaluate(kRecordConfirmations);
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#applications-body tr[data-application] button.danger')"),
              "true");
    browser.Evaluate("document.querySelector('#applications-body tr[data-application] button.danger').click()");
    const std::string stop = LastAsked(browser);
    EXPECT_NE(stop.find(std::string("Stop replicating ") + web_test::kSeededName + " on " + own), std::string::npos)
        << stop;
    EXPECT_NE(stop.find(std::string(kPartnerDisk) + " at 127.0.0.1" + Port(partner_->IscsiPort())), std::string::npos)
        << stop;

    // Deleting the replicated target names its server and its replication.
    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml?server=" + sid_)), "\"loaded\"");
    browser.Evaluate(kRecordConfirmations);
    ASSERT_EQ(browser.WaitFor("!!document.querySelector('#targets-body tr[data-target] button.danger')"), "true");
    browser.Evaluate("document.querySelector('#targets-body tr[data-target] button.danger').click()");
    const std::string remove = LastAsked(browser);
    EXPECT_NE(remove.find(std::string("Delete the target ") + web_test::kSeededName + " on " + own),
              std::string::npos)
        << remove;
    EXPECT_NE(remove.find("replications are deleted with it"), std::string::npos) << remove;
    EXPECT_NE(remove.find(kPartnerDisk), std::string::npos) << remove;

    // Deleting the partner target on its own server names the replication
    // on the other server that copies to it.
    ASSERT_EQ(browser.Load(console_->Url("/targets.shtml?server=" + partnerSid_)), "\"loaded\"");
    browser.Evaluate(kRecordConfirmations);
    const std::string partnerRow = "[...document.querySelectorAll('#targets-body tr[data-target]')].find(r =>"
                                   " r.cells[1].textContent === '" + std::string(kPartnerDisk) + "')";
    ASSERT_EQ(browser.WaitFor("!!" + partnerRow), "true");
    browser.Evaluate(partnerRow + ".querySelector('button.danger').click()");
    const std::string removePartner = LastAsked(browser);
    EXPECT_NE(removePartner.find(std::string("It receives the copy of ") + web_test::kSeededName + " on " + own),
              std::string::npos)
        << removePartner;
    EXPECT_EQ(removePartner.find("It has no replication."), std::string::npos) << removePartner;

    // Stopping to manage a server names it by address, port and ID.
    ASSERT_EQ(browser.Load(console_->Url("/servers.shtml")), "\"loaded\"");
    browser.Evaluate(kRecordConfirmations);
    browser.Evaluate("document.querySelector('#servers-body tr[data-server=\"" + partnerSid_ + "\"] button.danger').click()");
    const std::string forget = LastAsked(browser);
    EXPECT_NE(forget.find("Stop managing localhost" + Port(partner_->ManagementPort()) + " (ID " + partnerSid_),
              std::string::npos)
        << forget;

    // With no server left, the Users page says what to do.
    for (const std::string& id : {sid_, partnerSid_})
        ASSERT_EQ(web_test::Call(*console_, "DELETE", "/api/storageservers/" + id).body["ReturnCode"].asInt(), 0);
    ASSERT_EQ(browser.Load(console_->Url("/server.shtml")), "\"loaded\"");
    for (const char* table : {"users-body", "groups-body"})
        EXPECT_EQ(browser.Text(std::string("document.getElementById('") + table + "').textContent"),
                  "Add a storage server first (Storage servers page).")
            << table;
}

}  // namespace
