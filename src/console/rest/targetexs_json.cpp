// The super-target object and the bodies of a super-target add and change.
#include "console/remote_call_client.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/target_record_fields.h"
#include "console/rest/targetexs_handler.h"
#include "console/rest/targets_handler.h"

#include <strings.h>

namespace {

// Keeps the full DWORD range, so 0xFFFFFFFF is answered as 4294967295.
Json::Value Unsigned(DWORD value)
{
    return Json::Value(static_cast<Json::UInt>(value));
}

// Reads the same 32 bits as a signed number, so 0xFFFFFFFF is answered as -1 and not as
// 4294967295.
Json::Value Signed(DWORD value)
{
    return Json::Value(static_cast<int>(value));
}

// The way back from both forms: 4294967295 is taken unsigned, and -1 goes through asInt to the
// same 0xFFFFFFFF. A missing key is a null value, which jsoncpp turns into 0. The value must be a
// number or null, as asInt throws on an object or a list.
DWORD Word(const Json::Value& value)
{
    return value.isUInt() ? value.asUInt() : static_cast<DWORD>(value.asInt());
}

// For changes: a key that is absent or null keeps the stored value, while an explicit 0 replaces
// it.
DWORD WordOr(const Json::Value& value, DWORD stored)
{
    return value.isNull() ? stored : Word(value);
}

// The size of the volume target of that name (letter case ignored), 0
// when the server has none.
uint64_t VolumeSize(CRemoteCallClient& client, const std::string& name)
{
    MHANDLE previous = 0;
    MHANDLE next = 0;
    // Handle 0 starts the walk, and a next of 0 ends it. The walk starts afresh for each name
    // looked up, so showing a record costs up to one pass over the targets per member.
    while (client.FindNextTarget(previous, &next) == 0 && next != 0) {
        _ISCSI_TARGET target{};
        // A target whose record can't be read ends the search with size 0; the targets behind it
        // are not tried.
        if (client.GetTargetConfig(next, &target) != 0) return 0;
        if (strcasecmp(FieldText(target.TargetName).c_str(), name.c_str()) == 0) return target.DeviceSize;
        previous = next;
    }
    return 0;
}

// The stored count limited to the length of the member arrays, so that a larger count in a record
// can't lead the loops past their end. Reading and writing members both go through it.
size_t MemberCount(const _ISCSI_TARGET_EX& record)
{
    return std::min<size_t>(record.DeviceCount, ISCSI_TARGET_EX_MAX_DEVICES);
}

// A RAID set without members still answers its three settings, with no "VolumeNames" key at all. A
// LUN set has nothing but its members, so without any the whole block is null.
Json::Value VolumesObject(CRemoteCallClient& client, const _ISCSI_TARGET_EX& record, bool raid)
{
    const _ISCSI_TARGET_EX_VOLUMES& volumes = raid ? record.Params.Raid : record.Params.MultiLun;
    Json::Value object(Json::objectValue);
    if (raid) {
        object["RaidLevel"] = Signed(volumes.RaidLevel);
        object["CreateNew"] = Unsigned(volumes.CreateNew);
        object["BlockSize"] = Signed(volumes.BlockSize);
    } else if (MemberCount(record) == 0) {
        return Json::Value();
    }
    for (size_t i = 0; i < MemberCount(record); i++) {
        Json::Value entry(Json::objectValue);
        entry["VolumeName"] = FieldText(volumes.VolumeNames[i]);
        // A member whose volume target no longer exists stays in the list with size 0.
        entry["VolumeSize"] = static_cast<Json::Int64>(VolumeSize(client, FieldText(volumes.VolumeNames[i])));
        object["VolumeNames"].append(entry);
    }
    return object;
}

Json::Value RemotePortals(const _PORTAL (&portals)[4])
{
    Json::Value list;
    for (const _PORTAL& portal : portals) {
        // Address 0 marks an unused slot. Skipping it closes the gaps: with slots 0 and 2 in use
        // the answer has entries 0 and 1, so an entry's index is not its slot number. With no slot
        // in use the result is null, not an empty list.
        if (portal.Address == 0) continue;
        Json::Value entry(Json::objectValue);
        entry["Address"] = Ip2Str(STORED_AF_INET, &portal.Address);
        entry["Port"] = static_cast<int>(portal.Port);
        list.append(entry);
    }
    return list;
}

Json::Value DatacenterObject(const _ISCSI_TARGET_EX& record)
{
    const _ISCSI_TARGET_EX_DATACENTER& set = record.Params.Datacenter;
    Json::Value object(Json::objectValue);
    object["RaidLevel"] = Signed(set.RaidLevel);
    object["CreateNew"] = Unsigned(set.CreateNew);
    object["BlockSize"] = Signed(set.BlockSize);
    for (size_t i = 0; i < MemberCount(record); i++) {
        const _REMOTE_TARGET& remote = set.Targets[i];
        Json::Value entry(Json::objectValue);
        entry["TargetName"] = FieldText(remote.TargetName);
        entry["UserName"] = FieldText(remote.UserName);
        // A remote target's secret is never shown.
        entry["Password"] = FakePassword(FieldText(remote.Password).c_str());
        entry["IsChap"] = Unsigned(remote.IsChap);
        entry["RemotePortals"] = RemotePortals(remote.Portals);
        object["Targets"].append(entry);
    }
    return object;
}

// Only the block that matches the kind is read, and it is answered under that kind's own key. For
// other kinds the whole "Params" value is null.
Json::Value ParamsObject(CRemoteCallClient& client, const _ISCSI_TARGET_EX& record)
{
    Json::Value params(Json::objectValue);
    switch (record.ConfigurationType) {
    case TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN: params["MultiLun"] = VolumesObject(client, record, false); break;
    case TARGET_CONFIGURATION_TYPE_RAID: params["Raid"] = VolumesObject(client, record, true); break;
    case TARGET_CONFIGURATION_TYPE_DATACENTER: params["Datacenter"] = DatacenterObject(record); break;
    default: return Json::Value();
    }
    return params;
}

// Body portals of a remote target: {"HostName", "Port"}, entry i to slot i.
void TakeRemotePortals(const Json::Value& list, _PORTAL (&portals)[4])
{
    // Entries past the fourth are ignored, and slots beyond the end of a shorter list keep what
    // they held. A null list has size 0 and changes nothing.
    for (Json::ArrayIndex i = 0; i < list.size() && i < 4; i++) {
        Str2Ip(STORED_AF_INET, list[i]["HostName"].asCString(), &portals[i].Address);
        portals[i].Port = static_cast<USHORT>(Word(list[i]["Port"]));
    }
}

// Members from the body's "Params", by the record's kind; entries missing
// below the count give empty names.
void TakeMembers(const Json::Value& params, _ISCSI_TARGET_EX* record)
{
    // The kind and DeviceCount must already be set in the record, because they choose the block
    // and how many slots are written. Entries in the body beyond the count are ignored.
    const size_t count = MemberCount(*record);
    if (record->ConfigurationType == TARGET_CONFIGURATION_TYPE_DATACENTER) {
        const Json::Value& in = params["Datacenter"];
        // Without a block for the record's own kind nothing changes; a block sent under another
        // kind's key is not looked at.
        if (in.isNull()) return;
        _ISCSI_TARGET_EX_DATACENTER& set = record->Params.Datacenter;
        // Once the block is present its settings are replaced, not merged: a body that leaves out
        // "BlockSize" sets it to 0.
        set.RaidLevel = Word(in["RaidLevel"]);
        set.CreateNew = Word(in["CreateNew"]);
        set.BlockSize = Word(in["BlockSize"]);
        // The test for an empty list keeps the stored members when a body sends only settings.
        // Without it, each slot below the count would have its names blanked. A list that is
        // merely short does blank the rest: with a count of 3 and two entries, the third slot
        // loses its names and password.
        for (size_t i = 0; i < count && !in["Targets"].empty(); i++) {
            const Json::Value& entry = in["Targets"][static_cast<Json::ArrayIndex>(i)];
            _REMOTE_TARGET& remote = set.Targets[i];
            SetField(remote.TargetName, FieldValueText(entry["TargetName"], "TargetName", 255));
            SetField(remote.UserName, FieldValueText(entry["UserName"], "UserName", 255));
            SetField(remote.Password, FieldValueText(entry["Password"], "Password", 255));
            remote.IsChap = Word(entry["IsChap"]);
            TakeRemotePortals(entry["Portals"], remote.Portals);
        }
        return;
    }
    const bool raid = record->ConfigurationType == TARGET_CONFIGURATION_TYPE_RAID;
    // Kinds without a volume list take no members from the body.
    if (!raid && record->ConfigurationType != TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN) return;
    const Json::Value& in = params[raid ? "Raid" : "MultiLun"];
    if (in.isNull()) return;
    _ISCSI_TARGET_EX_VOLUMES& volumes = raid ? record->Params.Raid : record->Params.MultiLun;
    if (raid) {
        volumes.RaidLevel = Word(in["RaidLevel"]);
        volumes.CreateNew = Word(in["CreateNew"]);
        volumes.BlockSize = Word(in["BlockSize"]);
    }
    // Unlike the data-center branch, a missing "VolumeNames" list is not skipped here: the names
    // below the count all become empty. A change to a RAID set's settings therefore has to send
    // its names again.
    for (size_t i = 0; i < count; i++) {
        const Json::Value& entry = in["VolumeNames"][static_cast<Json::ArrayIndex>(i)];
        SetField(volumes.VolumeNames[i], FieldValueText(entry["VolumeName"], "VolumeName", 255));
    }
}

// The fourth kind can be added too, but it has no member block: ParamsObject answers null for it
// and TakeMembers leaves its record alone.
bool IsKnownKind(int64_t kind)
{
    return kind == TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN || kind == TARGET_CONFIGURATION_TYPE_RAID ||
           kind == TARGET_CONFIGURATION_TYPE_DATACENTER || kind == TARGET_CONFIGURATION_TYPE_TORVANEX;
}

}  // namespace

// Building the object may call the server again: for LUN and RAID sets the member sizes are looked
// up through client. The other fields come from the arguments alone.
Json::Value targetex_json_object(CRemoteCallClient& client, const _ISCSI_TARGET_EX& record, uint64_t deviceSize,
                                 const LunStatus& lun)
{
    Json::Value object(Json::objectValue);
    object["id"] = Signed(record.ID);
    // The stored ID again: the live handle is an address inside targetd.
    object["rid"] = Signed(record.ID);
    object["TargetName"] = FieldText(record.TargetName);
    object["ConfigurationType"] = Signed(record.ConfigurationType);
    object["Enabled"] = Unsigned(record.Enabled);
    object["DeviceSize"] = static_cast<Json::Int64>(deviceSize);
    object["MultipleInititor"] = Unsigned(record.bMultipleInitiator);
    // The count as stored, not limited as in MemberCount, so it can be larger than the number of
    // members listed under "Params".
    object["DeviceCount"] = Signed(record.DeviceCount);
    object["LunCount"] = Signed(record.LunCount);
    object["Authorization"] = Signed(record.ulAuthMode);
    object["InheritAuthorization"] = Unsigned(record.InheritAuthorization);
    object["InheritTargetPortal"] = Unsigned(record.InheritTargetPortal);
    object["Flags"] = Signed(record.Flags);
    object["ServerPool"] = Signed(record.PoolID);
    object["VirtualWrite"] = VirtualWriteObject(record.VirtualWrite);
    object["Portals"] = PortalsObject(record.Portal);
    object["Portals6"] = Portals6Object(record.Portal6);
    object["Params"] = ParamsObject(client, record);
    // The outer key is an object that jsoncpp creates on this first access; the state itself sits
    // one level down under the same name.
    object["LunStatus"]["LunStatus"] = static_cast<int>(lun.status);
    object["LunStatus"]["Param"] = static_cast<int>(lun.param);
    return object;
}

// Runs before TargetExFromBody or ApplyTargetExChanges, which convert without checking. Each
// refusal sends its answer first and then yields false through the comma operator, so the caller
// must not answer again.
bool CheckTargetExBody(shttpd_arg* arg, const Json::Value& body, bool adding)
{
    std::string name;
    if (!BodyText(body, "TargetName", &name))
        return RestError(arg, 400, "the name must be a text", "TargetName"), false;
    if (!CheckTargetNameLength(arg, name)) return false;
    if (adding && name.empty()) return RestError(arg, 400, "a super target needs a name", "TargetName"), false;
    for (const char* key : {"ConfigurationType", "MultipleInititor", "DeviceCount", "LunCount", "Authorization",
                            "InheritAuthorization", "InheritTargetPortal", "Flags"}) {
        // Starts at 0 for each key, so an add without "ConfigurationType" is checked as kind 0.
        int64_t number = 0;
        // The upper bound is the largest DWORD: 4294967295 passes, 4294967296 does not. This is
        // what lets Word convert these keys without loss.
        if (!BodyInteger(body, key, &number) || number < 0 || number > 0xFFFFFFFFLL)
            return RestError(arg, 400, std::string("\"") + key + "\" must be a whole number of at least 0", key), false;
        // 16 members pass and 17 are refused here, rather than being cut down silently by
        // MemberCount later.
        if (std::string(key) == "DeviceCount" && number > static_cast<int64_t>(ISCSI_TARGET_EX_MAX_DEVICES))
            return RestError(arg, 400, "a super target has at most 16 members", key), false;
        if (adding && std::string(key) == "ConfigurationType" && !IsKnownKind(number))
            return RestError(arg, 400, "the kind must be 0 (LUNs), 1 (RAID set) or 2 (data-center set)", key),
                   false;
    }
    // Both are later indexed by key, which jsoncpp allows only on an object or null; a text or
    // list would throw there.
    for (const char* key : {"Params", "VirtualWrite"})
        if (!body[key].isNull() && !body[key].isObject())
            return RestError(arg, 400, std::string("\"") + key + "\" must be an object", key), false;
    return true;
}

// Expects a body that passed CheckTargetExBody with adding set. The record starts zeroed, so keys
// the body leaves out end up as 0. Portal slots are not read from an add and stay zero.
_ISCSI_TARGET_EX TargetExFromBody(const Json::Value& body)
{
    _ISCSI_TARGET_EX record{};
    SetField(record.TargetName, FieldBodyText(body, "TargetName", 255));
    // Not stored yet: the service gives the super target its ID.
    record.ID = 0xFFFFFFFFu;
    record.ConfigurationType = Word(body["ConfigurationType"]);
    record.Enabled = 1;
    // The key is spelled so in the answers and in the bodies.
    record.bMultipleInitiator = Word(body["MultipleInititor"]);
    record.DeviceCount = Word(body["DeviceCount"]);
    record.LunCount = Word(body["LunCount"]);
    record.ulAuthMode = Word(body["Authorization"]);
    record.InheritAuthorization = Word(body["InheritAuthorization"]);
    record.InheritTargetPortal = Word(body["InheritTargetPortal"]);
    record.Flags = Word(body["Flags"]);
    if (!body["VirtualWrite"].isNull()) TakeVirtualWrite(body["VirtualWrite"], &record.VirtualWrite);
    // Must follow the kind and DeviceCount above: with the count still 0 no member would be taken.
    TakeMembers(body["Params"], &record);
    return record;
}

// Works on the record as read from the server, so whatever is not named here survives the change.
// That includes the ID, Enabled, PoolID and LunCount, even if the body carries a value for them.
void ApplyTargetExChanges(const Json::Value& body, _ISCSI_TARGET_EX* record)
{
    if (!body["TargetName"].isNull()) SetField(record->TargetName, FieldBodyText(body, "TargetName", 255));
    record->bMultipleInitiator = WordOr(body["MultipleInititor"], record->bMultipleInitiator);
    record->ulAuthMode = WordOr(body["Authorization"], record->ulAuthMode);
    record->InheritAuthorization = WordOr(body["InheritAuthorization"], record->InheritAuthorization);
    record->InheritTargetPortal = WordOr(body["InheritTargetPortal"], record->InheritTargetPortal);
    // Lowering the count alone hides members without erasing them: going from 3 to 2 leaves the
    // third name in its slot, and a later 3 without "Params" would list it again.
    record->DeviceCount = WordOr(body["DeviceCount"], record->DeviceCount);
    record->Flags = WordOr(body["Flags"], record->Flags);
    // TakeVirtualWrite leaves the other fields alone for mode 0, so clearing the block has to
    // happen here. A block that is present but lacks "VirtualWriteMode" reads as mode 0 and is
    // cleared as well; only an absent or null block keeps the stored one.
    const Json::Value& write = body["VirtualWrite"];
    if (!write.isNull()) {
        // Mode 0 turns virtual writes off and forgets the whole block.
        if (Word(write["VirtualWriteMode"]) == 0)
            record->VirtualWrite = {};
        else
            TakeVirtualWrite(write, &record->VirtualWrite);
    }
    // A list shorter than the slots doesn't remove portals: one entry rewrites slot 0 and leaves
    // the others in place.
    if (!body["Portals"].isNull()) TakePortals(body["Portals"], record->Portal);
    if (!body["Portals6"].isNull()) TakePortals6(body["Portals6"], record->Portal6);
    // Comes after DeviceCount so that the new count applies: a body that raises it from 2 to 3 and
    // sends three names fills all three slots.
    if (!body["Params"].isNull()) TakeMembers(body["Params"], record);
}
