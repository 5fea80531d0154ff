// The application object and the records built from request bodies, with
// no server: the shape of each kind, the four address pairs of a failover
// pair, a split pair's choices, partial changes, masked secrets and
// malformed bodies.
#include "console/rest/applications_handler.h"

#include "common/result_codes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

_ISCSI_APPLICATION Cluster()
{
    return ApplicationFromBody(Parse(R"({"TargetName":"t","Type":1,"Params":{"Cluster":{"WorkPath":"/w","iSCSI":{
        "TargetName":"p","IsChap":1,"UserName":"u","Password":"secret","PortalPairs":[
        {"Host":"10.0.0.1","Port":3260},{"Host":"10.0.0.2"},{"Host":"10.0.0.3"},{"Host":"10.0.0.4"},
        {"Host":"10.0.0.5"},{"Host":"10.0.0.6"}]}}}})"));
}

TEST(ApplicationRecords, AClusterTakesTheFirstFourPairsAndShowsFourWithTheSecretMasked)
{
    _ISCSI_APPLICATION record = Cluster();
    EXPECT_EQ(record.Params.FailOver.iSCSI.PortalPairs[3].Host, inet_addr("10.0.0.4"));
    EXPECT_STREQ(record.Params.FailOver.iSCSI.Password, "secret");
    Json::Value object = application_json_object(record, 77);
    const Json::Value& remote = object["Params"]["Cluster"]["iSCSI"];
    ASSERT_EQ(remote["PortalPairs"].size(), 4u);
    EXPECT_EQ(remote["PortalPairs"][0]["Host"].asString(), "10.0.0.1");
    EXPECT_EQ(remote["PortalPairs"][1]["LocalPortal"].asString(), "0.0.0.0");
    EXPECT_EQ(remote["Password"].asString(), "******");
    EXPECT_EQ(object["rid"].asUInt64(), 77u);
}

// A split pair shows each node's choice as "keepdata" names it, and says
// in words when the two contradict each other.
struct SplitChoiceCase {
    const char* name;
    ULONG choices;  // this node's in the low byte, the other's in the next
    const char* own;
    const char* other;
    int words;  // the code whose words the state says
};

class SplitChoiceRecords : public testing::TestWithParam<SplitChoiceCase> {};

TEST_P(SplitChoiceRecords, ShowBothChoicesAndAContradictionInWords)
{
    const SplitChoiceCase& c = GetParam();
    _ISCSI_APPLICATION record = Cluster();
    record.Status = APPLICATION_STATUS_SPLIT;
    record.SplitChoices = c.choices;
    const Json::Value object = application_json_object(record, 1);
    EXPECT_EQ(object["KeepData"].asString(), c.own);
    EXPECT_EQ(object["PartnerKeepData"].asString(), c.other);
    EXPECT_EQ(object["StatusMessage"].asString(), ReplicationResultWords(c.words));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, SplitChoiceRecords,
    testing::Values(SplitChoiceCase{"NoneYet", 0, "", "", RC_FAILOVER_SPLIT},
                    SplitChoiceCase{"OneSideChose", 1, "local", "", RC_FAILOVER_SPLIT},
                    SplitChoiceCase{"Consistent", 1 | 2 << 8, "local", "partner", RC_FAILOVER_SPLIT},
                    SplitChoiceCase{"BothKeepTheirOwn", 1 | 1 << 8, "local", "local", RC_FAILOVER_BOTH_KEEP_OWN},
                    SplitChoiceCase{"BothKeepThePartners", 2 | 2 << 8, "partner", "partner", RC_FAILOVER_BOTH_GIVE_UP}),
    [](const testing::TestParamInfo<SplitChoiceCase>& info) { return std::string(info.param.name); });

// A node whose partner let its target go says so, naming that partner as
// the one it had; a node still paired says nothing of the kind.
TEST(ApplicationRecords, ANodeLeftByItsPartnerSaysItIsNoLongerPaired)
{
    _ISCSI_APPLICATION record = Cluster();
    record.Status = 1;
    Json::Value object = application_json_object(record, 1);
    EXPECT_FALSE(object.isMember("PartnerLeft"));
    EXPECT_FALSE(object.isMember("StatusMessage"));
    record.SplitChoices = APPLICATION_PAIR_LEFT;
    object = application_json_object(record, 1);
    EXPECT_TRUE(object["PartnerLeft"].asBool());
    EXPECT_EQ(object["StatusMessage"].asString(),
              "no longer paired: its partner p let this target go; give it a partner or delete it");
    EXPECT_FALSE(object.isMember("KeepData")) << "a left node is not split";
}

TEST(ApplicationRecords, AClusterChangeWithoutChapKeepsTheLoginAndOnePairClearsTheOthers)
{
    _ISCSI_APPLICATION record = Cluster();
    ApplyApplicationChanges(
        Parse(R"({"Params":{"Cluster":{"iSCSI":{"TargetName":"q","PortalPairs":[{"Host":"10.0.0.9"}]}}}})"), &record);
    const _FAIL_OVER_PARTNER& partner = record.Params.FailOver.iSCSI;
    EXPECT_EQ(partner.IsChap, 0);
    EXPECT_STREQ(partner.UserName, "u");
    EXPECT_STREQ(partner.Password, "secret");
    EXPECT_EQ(partner.PortalPairs[0].Host, inet_addr("10.0.0.9"));
    EXPECT_EQ(partner.PortalPairs[1].Host, 0u);
    EXPECT_STREQ(record.Params.FailOver.WorkPath, "/w");
}

TEST(ApplicationRecords, AFileMirrorShowsItsPathAndChangesItOnlyThroughFile)
{
    _ISCSI_APPLICATION record = ApplicationFromBody(
        Parse(R"({"TargetName":"t","Type":0,"Params":{"Replication":{"IsIscsi":0,"File":{"FilePath":"/a"}}}})"));
    ApplyApplicationChanges(Parse(R"({"Params":{"Replication":{"iSCSI":{"TargetName":"x"}}}})"), &record);
    Json::Value replication = application_json_object(record, 1)["Params"]["Replication"];
    EXPECT_EQ(replication["File"]["FilePath"].asString(), "/a");
    EXPECT_FALSE(replication.isMember("iSCSI"));
    ApplyApplicationChanges(Parse(R"({"Params":{"Replication":{"File":{"FilePath":"/b"}}}})"), &record);
    EXPECT_STREQ(record.Params.MirrorDrive.FileMirror.FileName, "/b");
}

TEST(ApplicationRecords, AnEmptyOrMaskedSecretInAMirrorChangeIsSentEmptySoTheStoredOneStays)
{
    _ISCSI_APPLICATION record = ApplicationFromBody(Parse(R"({"TargetName":"t","Type":0,"Params":{"Replication":{
        "IsIscsi":1,"iSCSI":{"Host":"127.0.0.1","Port":3260,"TargetName":"p","IsChap":1,"UserName":"u",
        "Password":"secret"}}}})"));
    for (const char* password : {"", "******"}) {
        _ISCSI_APPLICATION changed = record;
        ApplyApplicationChanges(Parse(std::string(R"({"Params":{"Replication":{"iSCSI":{"Host":"127.0.0.1",
            "TargetName":"p","IsChap":1,"UserName":"u","Password":")") + password + "\"}}}}"), &changed);
        EXPECT_EQ(changed.Params.MirrorDrive.iSCSI.Password[0], 0) << password;
        EXPECT_EQ(changed.Params.MirrorDrive.iSCSI.Host, inet_addr("127.0.0.1"));
    }
}

TEST(ApplicationRecords, AKindAboveThreeShowsNoParametersAndTheScheduleSpellsItsPolicyAsStored)
{
    _ISCSI_APPLICATION record{};
    record.Type = 5;
    EXPECT_TRUE(application_json_object(record, 1)["Params"].isNull());
    _ISCSI_APPLICATION schedule = ApplicationFromBody(
        Parse(R"({"TargetName":"t","Type":3,"Params":{"AutoSnapshot":{"CreatePolicy":2,"iSCSI":{"Host":"10.1.1.1"}}}})"));
    Json::Value shown = application_json_object(schedule, 1)["Params"]["AutoSnapshot"];
    EXPECT_EQ(shown["CreatePlicy"].asInt(), 2);
    EXPECT_EQ(shown["iSCSI"]["Host"].asString(), "10.1.1.1");
}

// A schedule's first run is UTC text in the one form; a time that is not
// one is refused rather than stored as zeros (which would start the
// schedule at another time). The number kept shows the default for older
// records and takes 1 to 10000.
TEST(ApplicationRecords, AScheduleTakesItsUtcTimeAndTheNumberOfSnapshotsItKeeps)
{
    _ISCSI_APPLICATION schedule = ApplicationFromBody(Parse(R"({"TargetName":"t","Type":3,"Params":{"AutoSnapshot":
        {"CreatePolicy":65538,"CreateTime":"2026-12-14 22:57:05","iSCSI":{"Host":"10.1.1.1"}}}})"));
    const SYSTEMTIME& first = schedule.Params.AutoSnapshot.CreateTime;
    EXPECT_EQ(first.wYear, 2026u);
    EXPECT_EQ(first.wDay, 14u);
    EXPECT_EQ(first.wHour, 22u);
    Json::Value shown = application_json_object(schedule, 1)["Params"]["AutoSnapshot"];
    EXPECT_EQ(shown["CreateTime"].asString(), "2026-12-14 22:57:05.000");
    EXPECT_EQ(shown["SnapshotsKept"].asUInt(), 24u) << "a record that names none keeps the default";
    EXPECT_EQ(schedule.Params.AutoSnapshot.SnapshotsKept, 0u);

    ApplyApplicationChanges(Parse(R"({"Params":{"AutoSnapshot":{"SnapshotsKept":3}}})"), &schedule);
    EXPECT_EQ(schedule.Params.AutoSnapshot.SnapshotsKept, 3u);
    const _ISCSI_APPLICATION before = schedule;
    for (const char* body : {R"({"Params":{"AutoSnapshot":{"SnapshotsKept":0}}})",
                             R"({"Params":{"AutoSnapshot":{"SnapshotsKept":10001}}})",
                             R"({"Params":{"AutoSnapshot":{"CreatePlicy":65536,"CreateTime":"14/12/2026 10:07"}}})",
                             R"({"Params":{"AutoSnapshot":{"CreatePlicy":65536,"CreateTime":"tomorrow"}}})"}) {
        _ISCSI_APPLICATION changed = schedule;
        EXPECT_THROW(ApplyApplicationChanges(Parse(body), &changed), std::exception) << body;
    }
    EXPECT_EQ(std::memcmp(&schedule, &before, sizeof schedule), 0);
    EXPECT_THROW(ApplicationFromBody(Parse(R"({"TargetName":"t","Type":3,"Params":{"AutoSnapshot":
        {"CreatePolicy":65538,"CreateTime":"2026-12-15 07:57:05 JST","iSCSI":{"Host":"10.1.1.1"}}}})")),
                 std::exception);
}

TEST(ApplicationRecords, MalformedBodiesThrowAndLeaveTheRecordUntouched)
{
    _ISCSI_APPLICATION record = Cluster();
    _ISCSI_APPLICATION before = record;
    for (const char* body : {R"({"Params":{"Cluster":{"iSCSI":{"PortalPairs":[{"Port":"x"}]}}}})",
                             R"({"Params":{"Cluster":{"iSCSI":{"PortalPairs":[{"Host":"nowhere"}]}}}})",
                             R"({"Params":{"Cluster":{"WorkPath":7}}})", R"({"Params":{"Cluster":[]}})"}) {
        EXPECT_THROW(ApplyApplicationChanges(Parse(body), &record), std::exception) << body;
        EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << body;
    }
    EXPECT_THROW(ApplicationFromBody(Parse(R"({"TargetName":")" + std::string(300, 'n') + "\"}")), std::length_error);
}

// The device's states and the runs as the service answers them.
constexpr ULONG kPending = 2, kWorking = 3, kDegraded = 5;
constexpr DWORD kNoRun = 0, kSynchronised = 3;

struct Reads {
    const char* name;
    // What the service answers to each read of the record (state, KiB
    // still to copy; the last one again once they run out) and of the run.
    std::vector<std::pair<ULONG, ULONG>> records;
    std::vector<DWORD> runs;
    ULONG status;  // the reading's
    ULONG pendingKiB;
    DWORD run;
    int recordReads;
};

// A write recorded for a partner that stopped answering, or a catch-up
// that ended, between the record's read and the run's: the reading pairs
// the state with a run read after it, and the service is asked a bounded
// number of times.
const Reads kReads[] = {
    {"steady", {{kWorking, 0}}, {kSynchronised}, kWorking, 0, kSynchronised, 2},
    {"a write recorded between the reads", {{kWorking, 0}, {kDegraded, 1024}}, {kNoRun, kNoRun}, kDegraded, 1024,
     kNoRun, 3},
    {"a catch-up ended between the reads", {{kPending, 64}, {kWorking, 0}}, {kNoRun, kSynchronised}, kWorking, 0,
     kSynchronised, 3},
    {"a state that changes at every read", {{kWorking, 0}, {kDegraded, 64}, {kWorking, 0}, {kDegraded, 64}, {kWorking, 0}},
     {kNoRun}, kDegraded, 64, kNoRun, 4},
};

TEST(ApplicationRecords, TheRecordAndItsRunAreReadAsOne)
{
    for (const Reads& reads : kReads) {
        SCOPED_TRACE(reads.name);
        size_t recordAt = 0, runAt = 0;
        ApplicationReading reading;
        const DWORD code = ReadApplicationAsOne(
            [&](_ISCSI_APPLICATION* record) {
                const auto& [status, pending] = reads.records[std::min(recordAt++, reads.records.size() - 1)];
                record->Status = status;
                record->PendingKiB = pending;
                return DWORD{0};
            },
            [&](DWORD* run, DWORD* param) {
                *run = reads.runs[std::min(runAt++, reads.runs.size() - 1)];
                *param = 0;
                return DWORD{0};
            },
            &reading);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(reading.record.Status, reads.status);
        EXPECT_EQ(reading.record.PendingKiB, reads.pendingKiB);
        EXPECT_EQ(reading.run, reads.run);
        EXPECT_EQ(static_cast<int>(recordAt), reads.recordReads);
    }
    // A failed call ends the reading with its code.
    ApplicationReading reading;
    EXPECT_EQ(ReadApplicationAsOne([](_ISCSI_APPLICATION*) { return static_cast<DWORD>(RC_UNKNOWN_HANDLE); },
                                   [](DWORD*, DWORD*) { return DWORD{0}; }, &reading),
              static_cast<DWORD>(RC_UNKNOWN_HANDLE));
    const DWORD closed = static_cast<DWORD>(-4);
    int recordReads = 0;
    EXPECT_EQ(ReadApplicationAsOne([&](_ISCSI_APPLICATION*) { return recordReads++ == 0 ? DWORD{0} : closed; },
                                   [](DWORD*, DWORD*) { return DWORD{0}; }, &reading),
              closed);
}

}  // namespace
