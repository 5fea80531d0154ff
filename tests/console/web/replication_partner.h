// A second targetd as the partner of a mirror, managed by the same console:
// its targets and its CHAP user are made through the console's REST tree,
// and the mirror's body names it by its loopback iSCSI port.
#pragma once

#include "console_api.h"

#include <chrono>
#include <thread>

namespace web_test {

constexpr const char* kPartnerUser = "replica";
constexpr const char* kPartnerSecret = "replica-secret-16";

class ConsoleWithPartner : public ConsoleWithTargetd {
protected:
    void SetUp() override
    {
        ConsoleWithTargetd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        partner_ = std::make_unique<TargetdChild>();
        ASSERT_TRUE(partner_->Ready()) << partner_->Diagnostics();
        Answer added = Call(*console_, "POST", "/api/storageservers",
                            "{\"ServerName\":\"localhost\",\"Port\":" + std::to_string(partner_->ManagementPort()) +
                                ",\"UserName\":\"root\",\"Password\":\"quillfen\"}");
        ASSERT_EQ(added.body["ReturnCode"].asInt(), 0) << added.head << added.body;
        partnerSid_ = added.body["ID"].asString();
    }
    void TearDown() override
    {
        console_.reset();
        partner_.reset();
        ConsoleWithTargetd::TearDown();
    }

    std::string Partner() const { return "/api/storageservers/" + partnerSid_; }
    std::string Applications() const { return Server() + "/applications"; }

    // A partner target on a new image of the given size; its stored ID.
    std::string AddPartnerTarget(const std::string& name, long long bytes)
    {
        return AddImageTarget(*console_, Partner() + "/targets", name,
                              partner_->File(name.substr(name.rfind(':') + 1) + ".img"), bytes);
    }

    // The partner's CHAP user (made once), linked read-write to the partner
    // target with stored ID target: the mirror logs in with it.
    void LinkPartnerUser(const std::string& target)
    {
        if (partnerUser_.empty()) {
            Answer user = Call(*console_, "POST", Partner() + "/users",
                               std::string("{\"Name\":\"") + kPartnerUser + "\",\"Password\":\"" + kPartnerSecret +
                                   "\"}");
            ASSERT_EQ(user.body["ReturnCode"].asInt(), 0) << user.body;
            partnerUser_ = user.body["ID"].asString();
        }
        Answer link = Call(*console_, "POST", Partner() + "/targets/" + target + "/chaps",
                           "{\"Type\":1,\"Access\":0,\"ID\":" + partnerUser_ + "}");
        ASSERT_EQ(link.body["ReturnCode"].asInt(), 0) << link.body;
    }

    // The body of a mirror of the seeded local target to partner target
    // name over iSCSI, logging in with password.
    std::string MirrorBody(const std::string& name, const std::string& password = kPartnerSecret,
                           int port = -1) const
    {
        Json::Value body;
        body["TargetName"] = kSeededName;
        body["Type"] = 0;
        Json::Value& replication = body["Params"]["Replication"];
        replication["IsIscsi"] = 1;
        Json::Value& remote = replication["iSCSI"];
        remote["Host"] = "127.0.0.1";
        remote["Port"] = port > 0 ? port : partner_->IscsiPort();
        remote["TargetName"] = name;
        remote["IsChap"] = 1;
        remote["UserName"] = kPartnerUser;
        remote["Password"] = password;
        return CompactJson(body);
    }

    // Polls the application's status (bounded) until no run is going; the
    // last status object, and the highest progress seen in *highest.
    Json::Value WaitRunEnd(const std::string& id, int* highest)
    {
        Json::Value status;
        auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
            status = Call(*console_, "GET", Applications() + "/" + id + "/status").body;
            const int state = status["SyncStatus"].asInt();
            if (state == 1 || state == 2) *highest = std::max(*highest, status["Param"].asInt());
            if (status.isMember("SyncStatus") && state != 1 && state != 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return status;
    }

    std::unique_ptr<TargetdChild> partner_;
    std::string partnerSid_;
    std::string partnerUser_;
};

}  // namespace web_test
