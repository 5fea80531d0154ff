// The target object: a target's record as the REST answers show it.
#include "console/rest/rest_convert.h"
#include "console/rest/target_record_fields.h"
#include "console/rest/targets_handler.h"

namespace {

// Turns a stored target record into the JSON object that the REST answers show. The entry point is
// target_json_object, which copies the plain fields itself and calls one helper for each nested
// block: caches, virtual write, portals and the medium's parameters. It works from the record
// alone and asks the server nothing; TargetObject reads the record beforehand and adds the serving
// state and super target afterwards. No state is kept between calls, and a zeroed record still
// yields an object with its keys present.
Json::Value Unsigned(DWORD value)
{
    return Json::Value(static_cast<Json::UInt>(value));
}

// Values above 0x7FFFFFFF come out negative: 0xFFFFFFFF is shown as -1, where Unsigned would show
// 4294967295. Swapping the two helpers on a field therefore changes what clients read for large
// values.
Json::Value Signed(DWORD value)
{
    return Json::Value(static_cast<int>(value));
}

// The fields both cache blocks share.
template <class Cache>
Json::Value CacheObject(const Cache& cache)
{
    Json::Value object(Json::objectValue);
    object["EnableCache"] = Unsigned(cache.EnableCache);
    object["Granularity"] = Signed(cache.Granularity);
    object["RefreshTime"] = Signed(cache.RefreshTime);
    object["Flags"] = Signed(cache.Flags);
    object["CacheSize"] = static_cast<Json::Int64>(cache.CacheSize);
    return object;
}

}  // namespace

// Has external linkage, unlike the helpers around it, so a change to its keys or number types can
// reach callers outside this file.
Json::Value VirtualWriteObject(const _ISCSI_VIRTUAL_WRITE& write)
{
    Json::Value object(Json::objectValue);
    object["VirtualWriteMode"] = Signed(write.VirtualWriteMode);
    object["VirtualWriteBlockSize"] = Signed(write.VirtualWriteBlockSize);
    object["VirtualWriteQuota"] = static_cast<Json::Int64>(write.VirtualWriteQuota);
    object["VirtualWritePath"] = FieldText(write.VirtualWritePath);
    return object;
}

namespace {

Json::Value PortalEntry(const std::string& address, DWORD type, USHORT port)
{
    Json::Value entry(Json::objectValue);
    entry["Address"] = address;
    entry["Type"] = Signed(type);
    entry["Port"] = static_cast<int>(port);
    return entry;
}

}  // namespace

Json::Value PortalsObject(const _ISCSI_TARGET_PORTAL (&slots)[ISCSI_MAX_PORTALS])
{
    // Starts as null and becomes an array at the first append, so a target without portals shows
    // null here rather than an empty array.
    Json::Value list;
    // A slot whose address is 0 counts as free and is skipped wherever it stands. Entries close
    // up: with slots 0 and 2 filled, the list has indexes 0 and 1, so a list index is not a slot
    // number.
    for (const _ISCSI_TARGET_PORTAL& portal : slots)
        if (portal.ulNatAddress != 0)
            list.append(PortalEntry(Ip2Str(STORED_AF_INET, &portal.ulNatAddress), portal.ulType, portal.ulNatPort));
    return list;
}

// Same list rules as PortalsObject, null when nothing is listed included, but a slot is taken when
// ipv6valid accepts its address.
Json::Value Portals6Object(const _ISCSI_TARGET_PORTAL6 (&slots)[ISCSI_MAX_PORTALS])
{
    Json::Value list;
    for (const _ISCSI_TARGET_PORTAL6& portal : slots)
        if (netaddr::ipv6valid(portal.NatAddress))
            list.append(PortalEntry(Ip2Str(STORED_AF_INET6, portal.NatAddress), portal.ulType, portal.ulNatPort));
    return list;
}

namespace {

// File system, create-new, sparse and create flags: images, secured images
// and CDP stores lay them out alike.
template <class Image>
Json::Value ImageObject(const Image& image, DWORD second, const char* secondName)
{
    Json::Value object(Json::objectValue);
    object["FileSystem"] = Signed(image.FileSystem);
    object[secondName] = Unsigned(second);
    object["UseSparse"] = Unsigned(image.UseSparse);
    object["CreateFlags"] = Signed(image.CreateFlags);
    return object;
}

Json::Value ExclusiveObject(const _ISCSI_TARGET_EXCLUSIVE_DEVICE& device)
{
    Json::Value object(Json::objectValue);
    object["ExclusiveAccess"] = Unsigned(device.ExclusiveAccess);
    return object;
}

// The medium's parameters under the medium's key; null for media without.
Json::Value Params(const _ISCSI_TARGET& record)
{
    const _ISCSI_TARGET_PARAMS& params = record.Params;
    Json::Value object(Json::objectValue);
    switch (record.iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_MEMORY:
        object["Memory"]["LoadAndSave"] = Unsigned(params.MemorySpace.bLoadAndSave);
        break;
    // The three file media share the ImageFile block and the "Image" key; a client tells them
    // apart by "MediaType".
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        object["Image"] = ImageObject(params.ImageFile, params.ImageFile.CreateNew, "CreateNew");
        break;
    case ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE:
        object["SecurityImage"] =
            ImageObject(params.IndividualImage, params.IndividualImage.ChapEncrypted, "ChapEncrypted");
        break;
    case ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION:
        object["Parition"]["ExclusiveAccess"] = Unsigned(params.PartitionToDisk.ExclusiveAccess);
        object["Parition"]["MakeBootRecordFlags"] = Signed(params.PartitionToDisk.MakeBootRecordFlags);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_DISK:
        object["Disk"] = ExclusiveObject(params.PhysicalDisk);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDROM:
        object["Cdrom"] = ExclusiveObject(params.Optical);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_SCSI:
    case ISCSI_TARGET_MEDIA_TYPE_TAPE:
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
        object["Spti"] = ExclusiveObject(params.SPTI);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDP:
        object["CDP"] = ImageObject(params.CDP, params.CDP.CreateNew, "CreateNew");
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDP_LINK:
        // Uses the same text form as the "CDPHistory" bounds in target_json, so a link's time can
        // be compared with them.
        object["CDPLink"]["TimeLine"] = CdpTimeText(params.CDPLink.Time);
        break;
    case ISCSI_TARGET_MEDIA_TYPE_WEAVELOT:
        object["Weav"]["Address"] = Ip2Str(STORED_AF_INET, &params.WeavV4.Address);
        object["Weav"]["Port"] = static_cast<int>(params.WeavV4.Port);
        break;
    default:
        // Returns null instead of the empty object made above, so "Params" stays in the answer
        // with a null value.
        return Json::Value();
    }
    return object;
}

}  // namespace

Json::Value target_json_object(const _ISCSI_TARGET& record, MHANDLE target)
{
    Json::Value object(Json::objectValue);
    object["id"] = Signed(record.ID);
    // The stored ID again: the live handle is an address inside targetd.
    object["rid"] = Signed(record.ID);
    object["TargetName"] = FieldText(record.TargetName);
    object["Enabled"] = Unsigned(record.bEnable);
    // target_json reads this key back from the finished object to decide whether to add the CDP
    // history, so renaming it affects more than clients.
    object["MediaType"] = Signed(record.iScsiTargetMediaType);
    object["DeviceType"] = Signed(record.iScsiTargetDeviceType);
    object["Authorization"] = Signed(record.ulAuthMode);
    object["LockVolume"] = Unsigned(record.bLockVolume);
    // The key is spelled so in every answer.
    object["MultipleInititor"] = Unsigned(record.bMultipleInitiator);
    object["ReportReadonly"] = Unsigned(record.bReportReadonly);
    // Needs 64 bits: a 5 GiB target is 5368709120 bytes, which a 32-bit cast would show as
    // 1073741824.
    object["DeviceSize"] = static_cast<Json::Int64>(record.DeviceSize);
    object["InheritAuthorization"] = Unsigned(record.InheritAuthorization);
    object["InheritTargetPortal"] = Unsigned(record.InheritTargetPortal);
    object["ServerPool"] = Signed(record.PoolID);
    object["DevicePath"] = FieldText(record.FileName);
    object["Cache"] = CacheObject(record.Cache);
    object["SSDCache"] = CacheObject(record.SSDCache);
    // Must follow the assignment of the whole "SSDCache" object, which would otherwise replace it
    // and drop the path.
    object["SSDCache"]["Path"] = FieldText(record.SSDCache.Perfix);
    object["VirtualWrite"] = VirtualWriteObject(record.VirtualWrite);
    object["Portals"] = PortalsObject(record.Portal);
    object["Portals6"] = Portals6Object(record.Portal6);
    object["Params"] = Params(record);
    return object;
}
