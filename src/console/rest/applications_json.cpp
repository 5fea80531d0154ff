// The application object of the answers and the records built from the
// request bodies: a mirror's or a snapshot schedule's partner, a failover
// pair's four address pairs, a file mirror's path.
#include "console/rest/applications_handler.h"

#include "common/result_codes.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "platform/utc_text.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace {

constexpr int kInet = 2;  // the family number the answers use for IPv4
constexpr size_t kNameMax = RECORD_NAME_LENGTH - 1;
constexpr size_t kPathMax = RECORD_PATH_LENGTH - 1;
// The array size is part of SetPortalPairs' parameter type, so a PortalPairs field of any other
// length stops the build there.
constexpr int kPortalPairs = 4;

// "iSER" when the partner link runs over RDMA.
const char* Transport(ULONG word)
{
    // Every word but 1 reads as "iSCSI", including the 0 of a freshly cleared record.
    return word == 1 ? "iSER" : "iSCSI";
}

std::string Dotted(ULONG address)
{
    return Ip2Str(kInet, &address);
}

// The partner record is read without its transport: callers hand over the Reserved word of the
// drive or schedule around it. The password leaves only through FakePassword; when a client sends
// the masked text back, SetPassword recognises it and does not store the mask.
Json::Value RemoteObject(const _MIRROR_ISCSI_PARTNER& partner, ULONG transport)
{
    Json::Value remote(Json::objectValue);
    remote["IPFamily"] = kInet;
    remote["Host"] = Dotted(partner.Host);
    remote["Port"] = static_cast<Json::UInt>(partner.Port);
    remote["TargetName"] = FieldText(partner.TargetName);
    remote["IsChap"] = partner.IsChap;
    remote["UserName"] = FieldText(partner.UserName);
    remote["Password"] = FakePassword(FieldText(partner.Password).c_str());
    remote["LocalPortal"] = Dotted(partner.LocalPortal);
    remote["LocalPort"] = static_cast<Json::UInt>(partner.LocalPort);
    remote["TransportProtocol"] = Transport(transport);
    return remote;
}

Json::Value ClusterObject(const FAIL_OVER& failover)
{
    Json::Value cluster(Json::objectValue);
    cluster["DeviceSize"] = static_cast<Json::Int64>(failover.DeviceSize);
    cluster["CreateNew"] = failover.CreateNew;
    cluster["WorkPath"] = FieldText(failover.WorkPath);
    const _FAIL_OVER_PARTNER& partner = failover.iSCSI;
    Json::Value remote(Json::objectValue);
    remote["IPFamily"] = kInet;
    remote["TargetName"] = FieldText(partner.TargetName);
    remote["IsChap"] = partner.IsChap;
    remote["UserName"] = FieldText(partner.UserName);
    remote["Password"] = FakePassword(FieldText(partner.Password).c_str());
    // A failover pair keeps the transport word in the partner record itself, not in the record
    // around it as mirrors and schedules do.
    remote["TransportProtocol"] = Transport(partner.Reserved);
    Json::Value pairs(Json::arrayValue);
    // Cleared pairs are listed too, so an entry's position is its slot: with two pairs configured,
    // entries 2 and 3 still appear, with port 0.
    for (const PORTAL_PAIR& pair : partner.PortalPairs) {
        Json::Value entry(Json::objectValue);
        entry["Host"] = Dotted(pair.Host);
        entry["Port"] = static_cast<Json::UInt>(pair.Port);
        entry["LocalPortal"] = Dotted(pair.LocalPortal);
        entry["LocalPort"] = static_cast<Json::UInt>(pair.LocalPort);
        entry["Type"] = static_cast<Json::UInt>(pair.Type);
        pairs.append(entry);
    }
    remote["PortalPairs"] = pairs;
    cluster["iSCSI"] = remote;
    return cluster;
}

// Type alone decides which member of Params is read; the others are not looked at. A kind without
// a case here gives null, which application_json_object still shows under "Params".
Json::Value ParamsObject(const _ISCSI_APPLICATION& record)
{
    const _ISCSI_APPLICATION_PARAMS& p = record.Params;
    Json::Value params(Json::objectValue);
    switch (record.Type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION: {
        const MIRROR_DRIVE& mirror = p.MirrorDrive;
        Json::Value replication(Json::objectValue);
        replication["DeviceSize"] = static_cast<Json::Int64>(mirror.DeviceSize);
        replication["CreateNew"] = mirror.CreateNew;
        replication["IsIscsi"] = mirror.m_bISCSI;
        replication["WorkPath"] = FieldText(mirror.WorkPath);
        // The flag picks the block that is shown, "iSCSI" or "File". AddMirror and ChangeMirror
        // branch on the same flag, so a client finds the block it has to send back.
        if (mirror.m_bISCSI != 0)
            replication["iSCSI"] = RemoteObject(mirror.iSCSI, mirror.Reserved);
        else
            replication["File"]["FilePath"] = FieldText(mirror.FileMirror.FileName);
        params["Replication"] = replication;
        return params;
    }
    case ISCSI_APPLICATION_TYPE_CLUSTER: params["Cluster"] = ClusterObject(p.FailOver); return params;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT: {
        const AUTO_SNAP& snap = p.AutoSnapshot;
        Json::Value schedule(Json::objectValue);
        schedule["DeviceSize"] = static_cast<Json::Int64>(snap.DeviceSize);
        schedule["CreateNew"] = snap.CreateNew;
        schedule["WorkPath"] = FieldText(snap.WorkPath);
        schedule["CreatePlicy"] = static_cast<Json::UInt>(snap.CreatePlicy);
        schedule["CreateTime"] = Systime2Str(snap.CreateTime);
        // A stored 0 means that no number was ever given, since SetSnapshotsKept refuses 0. The
        // answer then shows the default that stands in for it.
        schedule["SnapshotsKept"] =
            static_cast<Json::UInt>(snap.SnapshotsKept != 0 ? snap.SnapshotsKept : DEFAULT_SCHEDULED_SNAPSHOTS_KEPT);
        schedule["iSCSI"] = RemoteObject(snap.iSCSI, snap.Reserved);
        params["AutoSnapshot"] = schedule;
        return params;
    }
    default: return Json::Value(Json::nullValue);
    }
}

// --- bodies ------------------------------------------------------------------------

// An integer key; a value of another kind throws with the key named. An
// absent block (null) reads as empty throughout.
int64_t Integer(const Json::Value& object, const char* key)
{
    // A null object answers 0 before BodyInteger sees it, so the Add functions can pass on
    // whatever Object returned. A body without "Params" therefore fills zeros instead of failing
    // on a missing parent.
    if (object.isNull()) return 0;
    int64_t number = 0;
    if (!BodyInteger(object, key, &number))
        throw std::invalid_argument(std::string("\"") + key + "\" is not a whole number");
    return number;
}

// An object key (null when absent); a value of another kind throws.
const Json::Value& Object(const Json::Value& object, const char* key)
{
    // Static, because callers keep the returned reference; a local null would be gone by then. The
    // other result points into the body, so it holds only as long as the body does.
    static const Json::Value kNone;
    // A parent that is null or no object gives null as well, so lookups can be chained, as in
    // "Params" and then "Cluster", without a test in between.
    if (!object.isObject() || !HasValue(object, key)) return kNone;
    if (!object[key].isObject()) throw std::invalid_argument(std::string("\"") + key + "\" is not an object");
    return object[key];
}

// max counts the characters without the terminating zero. A null object gives an empty text, in
// line with Integer.
std::string Text(const Json::Value& object, const char* key, size_t max)
{
    return object.isNull() ? std::string() : FieldBodyText(object, key, max);
}

// One byte is held back for the terminator: a field of 256 bytes takes at most 255 characters. The
// text is fetched first, so a refusal throws before the field is touched.
void SetText(char* field, size_t size, const Json::Value& object, const char* key)
{
    SetField(field, size, Text(object, key, size - 1));
}

// A dotted IPv4 address; an empty or absent one is 0 (any).
ULONG Address(const Json::Value& object, const char* key)
{
    // A dotted address has at most 15 characters. The wider limit lets a moderately long wrong
    // text reach Str2Ip, where it is refused as no address rather than as too long.
    const std::string text = Text(object, key, 64);
    ULONG address = 0;
    // Str2Ip answers 1 for success; anything else is refused here. An empty text skips the call,
    // and address keeps its 0.
    if (!text.empty() && Str2Ip(kInet, text.c_str(), &address) != 1)
        throw std::invalid_argument(std::string("\"") + key + "\" is not an IPv4 address");
    return address;
}

// The password of a change: an empty or masked one keeps the stored one,
// which the service does when it is sent empty.
void SetPassword(char* field, size_t size, const Json::Value& object)
{
    const std::string password = Text(object, "Password", size - 1);
    // The field is overwritten even when the password is to be kept: in a change, the record copy
    // holds the stored value at this point, and it is the empty text that tells the service to
    // keep its own. A mask written here would become the password.
    SetField(field, size, KeepsPassword(password) ? std::string() : password);
}

// The partner of a mirror or a snapshot schedule; chapAlways: take the
// login keys even when "IsChap" is absent (an add).
void SetRemote(const Json::Value& remote, _MIRROR_ISCSI_PARTNER* partner, bool chapAlways)
{
    // Both addresses are set whether or not their keys are there, so a change that sends an
    // "iSCSI" block without "Host" or "LocalPortal" stores 0 for it.
    partner->Host = Address(remote, "Host");
    partner->Port = static_cast<ULONG>(Integer(remote, "Port"));
    SetText(partner->TargetName, sizeof partner->TargetName, remote, "TargetName");
    // Flag, user name and password go together: a change without "IsChap" leaves all three as
    // stored, and one with it replaces all three, even when the flag is 0.
    if (chapAlways || HasValue(remote, "IsChap")) {
        partner->IsChap = static_cast<BOOL>(Integer(remote, "IsChap"));
        SetText(partner->UserName, sizeof partner->UserName, remote, "UserName");
        SetPassword(partner->Password, sizeof partner->Password, remote);
    }
    partner->LocalPortal = Address(remote, "LocalPortal");
    partner->LocalPort = static_cast<ULONG>(Integer(remote, "LocalPort"));
}

// The first four entries at most; the others stay cleared.
void SetPortalPairs(const Json::Value& list, PORTAL_PAIR (&pairs)[kPortalPairs])
{
    if (!list.isArray()) throw std::invalid_argument("\"PortalPairs\" is not a list");
    // Cleared only after the list is known to be an array, and before it is read, so a shorter
    // list leaves no old pairs behind: with four stored and two sent, slots 2 and 3 end up zero.
    // From a list of six, entries 4 and 5 are not even checked for their kind.
    for (PORTAL_PAIR& pair : pairs) pair = PORTAL_PAIR{};
    for (Json::ArrayIndex i = 0; i < list.size() && i < kPortalPairs; ++i) {
        const Json::Value& entry = list[i];
        if (!entry.isObject()) throw std::invalid_argument("an entry of \"PortalPairs\" is not an object");
        pairs[i].Host = Address(entry, "Host");
        pairs[i].Port = static_cast<ULONG>(Integer(entry, "Port"));
        pairs[i].LocalPortal = Address(entry, "LocalPortal");
        pairs[i].LocalPort = static_cast<ULONG>(Integer(entry, "LocalPort"));
        pairs[i].Type = static_cast<ULONG>(Integer(entry, "Type"));
    }
}

// Fills a cleared record, so whatever the body leaves out stays 0 or empty. Without "iSCSI" the
// partner is read from null and comes out blank rather than being refused.
void AddCluster(const Json::Value& cluster, FAIL_OVER* failover)
{
    failover->DeviceSize = Integer(cluster, "DeviceSize");
    failover->CreateNew = Integer(cluster, "CreateNew") != 0;
    SetText(failover->WorkPath, sizeof failover->WorkPath, cluster, "WorkPath");
    const Json::Value& remote = Object(cluster, "iSCSI");
    _FAIL_OVER_PARTNER& partner = failover->iSCSI;
    SetText(partner.TargetName, sizeof partner.TargetName, remote, "TargetName");
    partner.IsChap = static_cast<BOOL>(Integer(remote, "IsChap"));
    SetText(partner.UserName, sizeof partner.UserName, remote, "UserName");
    SetPassword(partner.Password, sizeof partner.Password, remote);
    if (HasValue(remote, "PortalPairs")) SetPortalPairs(remote["PortalPairs"], partner.PortalPairs);
}

// A schedule's first run: UTC text (platform/utc_text.h); empty or absent
// starts one interval after the service starts the schedule.
SYSTEMTIME ScheduleTime(const Json::Value& schedule)
{
    const std::string text = Text(schedule, "CreateTime", 64);
    // All fields zero stand for "no start given". A text that cannot be parsed throws instead of
    // ending up as this value, so a typing error cannot pass for a schedule without a start.
    SYSTEMTIME time{};
    if (!text.empty() && !ParseUtcTimeText(text.c_str(), &time))
        throw std::invalid_argument("\"CreateTime\" is not a UTC time as YYYY-MM-DD HH:MM:SS");
    return time;
}

// How many scheduled snapshots to keep: 1 to kMaxSnapshotsKept; absent keeps
// what is stored (a new schedule: the default).
constexpr int64_t kMaxSnapshotsKept = 10000;
void SetSnapshotsKept(const Json::Value& schedule, AUTO_SNAP* snap)
{
    if (schedule.isNull() || !HasValue(schedule, "SnapshotsKept")) return;
    const int64_t kept = Integer(schedule, "SnapshotsKept");
    // Checked while still 64 bits wide: 4294967297 would become 1 in a 32-bit word and look valid.
    // An explicit 0 is refused too, because in the record it stands for the default.
    if (kept < 1 || kept > kMaxSnapshotsKept)
        throw std::invalid_argument("\"SnapshotsKept\" is not a number of snapshots from 1 to 10000");
    snap->SnapshotsKept = static_cast<ULONG>(kept);
}

void AddSchedule(const Json::Value& schedule, AUTO_SNAP* snap)
{
    snap->DeviceSize = Integer(schedule, "DeviceSize");
    snap->CreateNew = Integer(schedule, "CreateNew") != 0;
    SetText(snap->WorkPath, sizeof snap->WorkPath, schedule, "WorkPath");
    snap->CreatePlicy = static_cast<ULONG>(Integer(schedule, "CreatePolicy"));
    snap->CreateTime = ScheduleTime(schedule);
    SetSnapshotsKept(schedule, snap);
    // True, because a new schedule has no stored login to keep: the login keys are read even if
    // "IsChap" is missing.
    SetRemote(Object(schedule, "iSCSI"), &snap->iSCSI, true);
}

void AddMirror(const Json::Value& replication, MIRROR_DRIVE* mirror)
{
    mirror->DeviceSize = Integer(replication, "DeviceSize");
    mirror->CreateNew = Integer(replication, "CreateNew") != 0;
    mirror->m_bISCSI = static_cast<BOOL>(Integer(replication, "IsIscsi"));
    SetText(mirror->WorkPath, sizeof mirror->WorkPath, replication, "WorkPath");
    // m_bISCSI has to be set before this test. Only the chosen side is read: with "IsIscsi" 0, an
    // "iSCSI" block in the body is passed over unchecked, and with 1 a "File" block is.
    if (mirror->m_bISCSI != 0)
        SetRemote(Object(replication, "iSCSI"), &mirror->iSCSI, true);
    else
        SetText(mirror->FileMirror.FileName, sizeof mirror->FileMirror.FileName, Object(replication, "File"),
                "FilePath");
}

// "DeviceSize" and "CreateNew" are not read in a change. Without an "iSCSI" block only the work
// path can change.
void ChangeCluster(const Json::Value& cluster, FAIL_OVER* failover)
{
    if (HasValue(cluster, "WorkPath")) SetText(failover->WorkPath, sizeof failover->WorkPath, cluster, "WorkPath");
    const Json::Value& remote = Object(cluster, "iSCSI");
    if (remote.isNull()) return;
    _FAIL_OVER_PARTNER& partner = failover->iSCSI;
    SetText(partner.TargetName, sizeof partner.TargetName, remote, "TargetName");
    partner.IsChap = static_cast<BOOL>(Integer(remote, "IsChap"));
    // Turning CHAP off leaves the stored user name and password in the record. With CHAP on, the
    // user name is taken from the body, and an empty or masked password is sent on empty.
    if (partner.IsChap != 0) {
        SetText(partner.UserName, sizeof partner.UserName, remote, "UserName");
        SetPassword(partner.Password, sizeof partner.Password, remote);
    }
    if (HasValue(remote, "PortalPairs")) SetPortalPairs(remote["PortalPairs"], partner.PortalPairs);
}

void ChangeSchedule(const Json::Value& schedule, AUTO_SNAP* snap)
{
    if (HasValue(schedule, "WorkPath")) SetText(snap->WorkPath, sizeof snap->WorkPath, schedule, "WorkPath");
    // The policy and its start time are changed as one: a "CreateTime" without "CreatePlicy" is
    // not read, and a policy without a time clears the stored start.
    if (HasValue(schedule, "CreatePlicy")) {
        snap->CreatePlicy = static_cast<ULONG>(Integer(schedule, "CreatePlicy"));
        snap->CreateTime = ScheduleTime(schedule);
    }
    SetSnapshotsKept(schedule, snap);
    const Json::Value& remote = Object(schedule, "iSCSI");
    // False keeps the stored login unless the block brings "IsChap".
    if (!remote.isNull()) SetRemote(remote, &snap->iSCSI, false);
}

void ChangeMirror(const Json::Value& replication, MIRROR_DRIVE* mirror)
{
    if (HasValue(replication, "WorkPath"))
        SetText(mirror->WorkPath, sizeof mirror->WorkPath, replication, "WorkPath");
    // The stored flag decides, not the body: "IsIscsi" is not read here, so a change cannot turn a
    // file mirror into an iSCSI one, and an "iSCSI" block sent for a file mirror has no effect.
    if (mirror->m_bISCSI != 0) {
        const Json::Value& remote = Object(replication, "iSCSI");
        if (!remote.isNull()) SetRemote(remote, &mirror->iSCSI, false);
        return;
    }
    const Json::Value& file = Object(replication, "File");
    if (HasValue(file, "FilePath"))
        SetText(mirror->FileMirror.FileName, sizeof mirror->FileMirror.FileName, file, "FilePath");
}

}  // namespace

// The order of the three conditional blocks matters, since each sets "StatusMessage" and the last
// one that applies wins: a missing pairing on the partner's side over a partner that left, and
// that over a split.
Json::Value application_json_object(const _ISCSI_APPLICATION& record, uint64_t rid)
{
    Json::Value object(Json::objectValue);
    object["id"] = static_cast<Json::UInt>(record.ID);
    object["rid"] = static_cast<Json::UInt64>(rid);
    object["Type"] = static_cast<Json::UInt>(record.Type);
    object["TargetName"] = FieldText(record.TargetName);
    object["Status"] = static_cast<Json::UInt>(record.Status);
    object["PendingKiB"] = static_cast<Json::UInt>(record.PendingKiB);
    if (record.Type == ISCSI_APPLICATION_TYPE_CLUSTER && record.Status == APPLICATION_STATUS_SPLIT) {
        // The choices made on either node of the pair, as "keepdata" names them.
        static const char* const kChoice[] = {"", "local", "partner"};
        // One word carries both choices, this node's in the low byte and the partner's in the
        // next, beside the pair flags tested below. The shift binds tighter than the mask, so
        // 0x0201 gives own 1 ("local") and other 2 ("partner").
        const ULONG own = record.SplitChoices & 0xFF, other = record.SplitChoices >> 8 & 0xFF;
        // The bound keeps a byte without a name from reading past the table; it shows as an empty
        // text.
        object["KeepData"] = own < 3 ? kChoice[own] : "";
        object["PartnerKeepData"] = other < 3 ? kChoice[other] : "";
        // Each node's choice is told from its own side, so equal choices contradict each other: 1
        // and 1 means both keep their own data, 2 and 2 that both give it up. Any other mix, such
        // as one node still undecided, gets the general words for a split.
        const int conflict = own == 1 && other == 1 ? RC_FAILOVER_BOTH_KEEP_OWN
                             : own == 2 && other == 2 ? RC_FAILOVER_BOTH_GIVE_UP
                                                      : RC_FAILOVER_SPLIT;
        object["StatusMessage"] = ReplicationResultWords(conflict);
    }
    if (record.Type == ISCSI_APPLICATION_TYPE_CLUSTER && (record.SplitChoices & APPLICATION_PAIR_LEFT) != 0) {
        object["PartnerLeft"] = true;
        object["StatusMessage"] = "no longer paired: its partner " + FieldText(record.Params.FailOver.iSCSI.TargetName) +
                                  " let this target go; give it a partner or delete it";
    }
    if (record.Type == ISCSI_APPLICATION_TYPE_CLUSTER && (record.SplitChoices & APPLICATION_PAIR_PARTNER_UNPAIRED) != 0) {
        object["PartnerUnpaired"] = true;
        object["StatusMessage"] = "not paired yet: its partner target " +
                                  FieldText(record.Params.FailOver.iSCSI.TargetName) +
                                  " has no failover application naming this target, so this node takes no host "
                                  "commands; create the failover node there (naming this target), or move this node "
                                  "to a partner that has one";
    }
    object["Params"] = ParamsObject(record);
    return object;
}

_ISCSI_APPLICATION ApplicationFromBody(const Json::Value& body)
{
    // Value-initialised, so each field that the body does not set goes out as zero.
    _ISCSI_APPLICATION record{};
    SetText(record.TargetName, sizeof record.TargetName, body, "TargetName");
    record.Type = static_cast<ULONG>(Integer(body, "Type"));
    record.Status = static_cast<ULONG>(Integer(body, "Status"));
    const Json::Value& params = Object(body, "Params");
    _ISCSI_APPLICATION_PARAMS& p = record.Params;
    // The type just read from the body picks the block. A kind without a case leaves Params
    // cleared and is not refused here.
    switch (record.Type) {
    case ISCSI_APPLICATION_TYPE_CLUSTER: AddCluster(Object(params, "Cluster"), &p.FailOver); break;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT: AddSchedule(Object(params, "AutoSnapshot"), &p.AutoSnapshot); break;
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION: AddMirror(Object(params, "Replication"), &p.MirrorDrive); break;
    default: break;
    }
    return record;
}

void ApplyApplicationChanges(const Json::Value& body, _ISCSI_APPLICATION* stored)
{
    const Json::Value& params = Object(body, "Params");
    // Only "Params" is looked at in a change; other top-level keys, such as "TargetName", have no
    // effect.
    if (params.isNull()) return;
    // The setters throw halfway through, for instance at the third portal pair, when earlier
    // fields are already changed. They work on this copy, which replaces the stored record only
    // after the last of them has returned.
    _ISCSI_APPLICATION record = *stored;
    _ISCSI_APPLICATION_PARAMS& p = record.Params;
    // The kind comes from the stored record, so a "Type" in the body cannot make its parameters be
    // read as another kind's.
    switch (record.Type) {
    case ISCSI_APPLICATION_TYPE_CLUSTER: ChangeCluster(Object(params, "Cluster"), &p.FailOver); break;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT:
        ChangeSchedule(Object(params, "AutoSnapshot"), &p.AutoSnapshot);
        break;
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION: ChangeMirror(Object(params, "Replication"), &p.MirrorDrive); break;
    default: break;
    }
    *stored = record;
}
