// Reading the bodies of a target add and a target change into the record.
// A key of the wrong JSON type (or a missing text that is copied) makes the
// JSON library throw; the request then fails as a whole and the record is
// never sent.
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/target_record_fields.h"
#include "console/rest/targets_handler.h"

#include <arpa/inet.h>


namespace {

// The create-flags bit that mounts a new optical medium at once.
constexpr DWORD kOpticalAutoMount = 0x20;

// A 32-bit field from an integer key, signed or not; a missing key reads 0.
DWORD Word(const Json::Value& value)
{
    return value.isUInt() ? value.asUInt() : static_cast<DWORD>(value.asInt());
}

bool Present(const Json::Value& value)
{
    return !value.isNull();
}

// An IPv4 portal address as the C library reads it (INADDR_NONE for text
// that is not an address), in network byte order.
ULONG PortalAddress(const Json::Value& value)
{
    return static_cast<ULONG>(inet_addr(value.asCString()));
}

// The host devices' parameters, the same for a new target and a change:
// true when the medium is one of them.
bool TakeHostDeviceParams(const Json::Value& params, ULONG media, _ISCSI_TARGET_PARAMS& out)
{
    switch (media) {
    case ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION:
        out.PartitionToDisk.ExclusiveAccess = Word(params["Parition"]["ExclusiveAccess"]);
        out.PartitionToDisk.MakeBootRecordFlags = Word(params["Parition"]["MakeBootRecordFlags"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_DISK:
        out.PhysicalDisk.ExclusiveAccess = Word(params["Disk"]["ExclusiveAccess"]);
        out.PhysicalDisk.Reserved = Word(params["Disk"]["CreateNew"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDROM:
        out.Optical.ExclusiveAccess = Word(params["Cdrom"]["ExclusiveAccess"]);
        break;
    default:
        return false;
    }
    return true;
}

// The medium's parameters of a new target, by the media type of the body.
void TakeNewParams(const Json::Value& body, _ISCSI_TARGET* record)
{
    const Json::Value& params = body["Params"];
    _ISCSI_TARGET_PARAMS& out = record->Params;
    if (TakeHostDeviceParams(params, record->iScsiTargetMediaType, out)) return;
    switch (record->iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_MEMORY: {
        const Json::Value& loadAndSave = params["Memory"]["LoadAndSave"];
        if (Present(loadAndSave)) out.MemorySpace.bLoadAndSave = Word(loadAndSave);
        break;
    }
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX: {
        const Json::Value& image = params["Image"];
        out.ImageFile.FileSystem = Word(image["FileSystem"]);
        out.ImageFile.CreateNew = Word(image["CreateNew"]);
        out.ImageFile.UseSparse = Word(image["UseSparse"]);
        out.ImageFile.CreateFlags = Word(image["CreateFlags"]);
        break;
    }
    case ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE: {
        const Json::Value& image = params["SecurityImage"];
        out.IndividualImage.FileSystem = Word(image["FileSystem"]);
        out.IndividualImage.ChapEncrypted = Word(image["ChapEncrypted"]);
        out.IndividualImage.UseSparse = Word(image["UseSparse"]);
        out.IndividualImage.CreateFlags = Word(image["CreateFlags"]);
        break;
    }
    case ISCSI_TARGET_MEDIA_TYPE_SCSI:
    case ISCSI_TARGET_MEDIA_TYPE_TAPE:
        out.SPTI.ExclusiveAccess = Word(params["Spti"]["ExclusiveAccess"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW: {
        const Json::Value& optical = params["VirtualOptical"];
        out.VirtualOptical.CreateNew = Word(optical["CreateNew"]);
        out.VirtualOptical.UseSparse = Word(optical["UseSparse"]);
        out.VirtualOptical.CreateFlags = Word(optical["AutoMount"]) != 0 ? kOpticalAutoMount : 0;
        break;
    }
    case ISCSI_TARGET_MEDIA_TYPE_CDP: {
        const Json::Value& cdp = params["CDP"];
        out.CDP.FileSystem = Word(cdp["FileSystem"]);
        out.CDP.CreateNew = Word(cdp["CreateNew"]);
        out.CDP.UseSparse = Word(cdp["UseSparse"]);
        out.CDP.CreateFlags = Word(cdp["CreateFlags"]);
        break;
    }
    case ISCSI_TARGET_MEDIA_TYPE_CDP_LINK:
        out.CDPLink.Time = CdpTimeFromText(params["CDPLink"]["TimeLine"].asCString());
        break;
    case ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK:
        SetField(record->VirtualWrite.VirtualWritePath, RequiredText(body["VirtualWrite"]["VirtualWritePath"], "VirtualWrite.VirtualWritePath"));
        break;
    case ISCSI_TARGET_MEDIA_TYPE_WEAVELOT:
        Str2Ip(STORED_AF_INET, params["Weav"]["Address"].asCString(), &out.WeavV4.Address);
        out.WeavV4.Port = static_cast<USHORT>(Word(params["Weav"]["Port"]));
        break;
    case ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR:
        out.StorageVolume.VolumeType = Word(params["StorageVolume"]["VolumeType"]);
        break;
    default:
        break;
    }
}

// The medium's parameters a change may set, by the stored media type.
void TakeChangedParams(const Json::Value& params, _ISCSI_TARGET* record)
{
    _ISCSI_TARGET_PARAMS& out = record->Params;
    if (TakeHostDeviceParams(params, record->iScsiTargetMediaType, out)) return;
    switch (record->iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_MEMORY:
        out.MemorySpace.bLoadAndSave = Word(params["Memory"]["LoadAndSave"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE:
        out.IndividualImage.ChapEncrypted = Word(params["SecurityImage"]["ChapEncrypted"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_SCSI:
    case ISCSI_TARGET_MEDIA_TYPE_TAPE:
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
        out.SPTI.ExclusiveAccess = Word(params["Spti"]["ExclusiveAccess"]);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDP_LINK:
        // In the text form the add takes and the answers show.
        if (Present(params["CDPLink"]["TimeLine"]))
            out.CDPLink.Time = CdpTimeFromText(params["CDPLink"]["TimeLine"].asCString());
        break;
    case ISCSI_TARGET_MEDIA_TYPE_WEAVELOT:
        Str2Ip(STORED_AF_INET, params["Weav"]["Address"].asCString(), &out.WeavV4.Address);
        out.WeavV4.Port = static_cast<USHORT>(Word(params["Weav"]["Port"]));
        break;
    default:
        break;  // images, CDP stores, mirrors, links and volumes take nothing
    }
}

}  // namespace

void TakeVirtualWrite(const Json::Value& write, _ISCSI_VIRTUAL_WRITE* out)
{
    out->VirtualWriteMode = Word(write["VirtualWriteMode"]);
    if (out->VirtualWriteMode == 0) return;
    out->VirtualWriteBlockSize = Word(write["VirtualWriteBlockSize"]);
    out->VirtualWriteQuota = write["VirtualWriteQuota"].asInt64();
    SetField(out->VirtualWritePath, RequiredText(write["VirtualWritePath"], "VirtualWritePath"));
}

namespace {

// A cache turned off keeps its other settings.
template <class Cache>
bool TakeCache(const Json::Value& cache, Cache* out)
{
    out->EnableCache = Word(cache["EnableCache"]);
    if (out->EnableCache == 0) return false;
    out->CacheSize = cache["CacheSize"].asInt64();
    out->Granularity = Word(cache["Granularity"]);
    out->RefreshTime = Word(cache["RefreshTime"]);
    out->Flags = Word(cache["Flags"]);
    return true;
}

}  // namespace

void TakePortals(const Json::Value& list, _ISCSI_TARGET_PORTAL (&slots)[ISCSI_MAX_PORTALS])
{
    for (Json::ArrayIndex i = 0; i < list.size() && i < ISCSI_MAX_PORTALS; i++) {
        const Json::Value& entry = list[i];
        _ISCSI_TARGET_PORTAL& slot = slots[i];
        slot.ulNatAddress = PortalAddress(entry["Address"]);
        slot.ulNatPort = static_cast<USHORT>(Word(entry["Port"]));
        slot.ulType = Word(entry["Type"]);
    }
}

void TakePortals6(const Json::Value& list, _ISCSI_TARGET_PORTAL6 (&slots)[ISCSI_MAX_PORTALS])
{
    for (Json::ArrayIndex i = 0; i < list.size() && i < ISCSI_MAX_PORTALS; i++) {
        const Json::Value& entry = list[i];
        _ISCSI_TARGET_PORTAL6& slot = slots[i];
        Str2Ip(STORED_AF_INET6, entry["Address"].asCString(), slot.NatAddress);
        slot.ulNatPort = static_cast<USHORT>(Word(entry["Port"]));
        slot.ulType = Word(entry["Type"]);
    }
}

namespace {

// A 32-bit flag or number of a change: the body's value when it has the
// key, else the stored one.
DWORD WordOr(const Json::Value& value, DWORD stored)
{
    return Present(value) ? Word(value) : stored;
}

}  // namespace

_ISCSI_TARGET TargetFromBody(const Json::Value& body)
{
    _ISCSI_TARGET record{};
    SetField(record.TargetName, RequiredText(body["TargetName"], "TargetName"));
    SetField(record.FileName, RequiredText(body["DevicePath"], "DevicePath"));
    record.bEnable = 1;
    record.iScsiTargetMediaType = Word(body["MediaType"]);
    record.iScsiTargetDeviceType = Word(body["DeviceType"]);
    record.ulAuthMode = Word(body["Authorization"]);
    record.bLockVolume = Word(body["LockVolume"]);
    // An add takes the key spelled right; answers and changes use the other.
    record.bMultipleInitiator = Word(body["MultipleInitiator"]);
    record.bReportReadonly = Word(body["ReportReadonly"]);
    record.DeviceSize = body["DeviceSize"].asInt64();
    record.InheritAuthorization = Word(body["InheritAuthorization"]);
    record.InheritTargetPortal = Word(body["InheritTargetPortal"]);
    TakeNewParams(body, &record);
    return record;
}

void ApplyTargetChanges(const Json::Value& body, _ISCSI_TARGET* record)
{
    if (Present(body["TargetName"])) SetField(record->TargetName, RequiredText(body["TargetName"], "TargetName"));
    if (Present(body["DevicePath"])) SetField(record->FileName, RequiredText(body["DevicePath"], "DevicePath"));
    record->ulAuthMode = WordOr(body["Authorization"], record->ulAuthMode);
    record->bLockVolume = WordOr(body["LockVolume"], record->bLockVolume);
    record->bMultipleInitiator = WordOr(body["MultipleInititor"], record->bMultipleInitiator);
    record->bReportReadonly = WordOr(body["ReportReadonly"], record->bReportReadonly);
    record->InheritAuthorization = WordOr(body["InheritAuthorization"], record->InheritAuthorization);
    record->InheritTargetPortal = WordOr(body["InheritTargetPortal"], record->InheritTargetPortal);
    if (Present(body["VirtualWrite"])) TakeVirtualWrite(body["VirtualWrite"], &record->VirtualWrite);
    if (Present(body["Cache"])) TakeCache(body["Cache"], &record->Cache);
    if (Present(body["SSDCache"]) && TakeCache(body["SSDCache"], &record->SSDCache))
        SetField(record->SSDCache.Perfix, RequiredText(body["SSDCache"]["Path"], "SSDCache.Path"));
    if (Present(body["Portals"])) TakePortals(body["Portals"], record->Portal);
    if (Present(body["Portals6"])) TakePortals6(body["Portals6"], record->Portal6);
    if (Present(body["Params"])) TakeChangedParams(body["Params"], record);
}
