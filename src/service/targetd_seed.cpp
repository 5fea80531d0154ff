// Writes the store of a targetd folder: the default server on loopback with
// the given iSCSI and management ports, and the targets named on the command
// line, so that targetd serves them as soon as it starts from that folder.
// scripts/run seeds its first store with it, the iSCSI bench its own.
//
//   targetd_seed <folder> <iscsi-port> <management-port> <target>...
//   target: file,<name>,<bytes>,<path>   a file-backed disk image
//           vhd,<name>,<bytes>,<path>    a dynamic VHD image (made when missing)
//           vhdx,<name>,<bytes>,<path>   a VHDX image (made when missing)
//           cdp,<name>,<bytes>,<path>    a CDP disk (its journal beside the file)
//           memory,<name>,<bytes>        a memory disk
//           multilun,<name>,<volume>,... a super target whose LUNs are the
//                                        named targets, in order
//   A relative <path> is taken inside <folder> (and may start with that
//   folder's own name), as management takes it; it is stored absolute.
#include "common/records.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb/supertargets_table.h"
#include "configdb/targets_table.h"
#include "service/path_confinement.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator, size_t parts)
{
    // The last part keeps any further separators (a path may hold one).
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < parts) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

bool ParsePort(const char* text, uint16_t* port)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value <= 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool ParseBytes(const std::string& text, long long* bytes)
{
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0 || value <= 0) return false;
    *bytes = value;
    return true;
}

// The medium and device type of a file-backed kind; false for others.
bool FileKind(const std::string& kind, ULONG* media, ULONG* deviceType)
{
    static const struct {
        const char* kind;
        ULONG media;
        ULONG deviceType;
    } kinds[] = {
        {"file", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK},
        {"vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK},
        {"vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK},
        {"cdp", ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE},
    };
    for (const auto& k : kinds)
        if (kind == k.kind) {
            *media = k.media;
            *deviceType = k.deviceType;
            return true;
        }
    return false;
}

// Fills a disk target record from "<kind>,name,bytes,path" or
// "memory,name,bytes" (commas, since target names hold colons).
bool MakeTarget(const std::string& spec, _ISCSI_TARGET* record)
{
    std::memset(record, 0, sizeof *record);
    const std::string kind = spec.substr(0, spec.find(','));
    ULONG media = ISCSI_TARGET_MEDIA_TYPE_MEMORY, deviceType = ISCSI_TARGET_TYPE_DISK;
    const bool onFile = FileKind(kind, &media, &deviceType);
    if (!onFile && kind != "memory") return false;
    std::vector<std::string> parts = Split(spec, ',', onFile ? 4 : 3);
    long long bytes = 0;
    if (parts.size() < 3 || parts[1].empty() || parts[1].size() >= sizeof record->TargetName ||
        !ParseBytes(parts[2], &bytes))
        return false;
    if (onFile) {
        if (parts.size() != 4 || parts[3].empty() || parts[3].size() >= sizeof record->FileName) return false;
        // Stored as the service resolves a path from management: a relative
        // one would be opened against its working folder, outside the
        // allowed folders when those are set.
        const std::string path = AbsoluteManagementPath(parts[3]);
        if (path.size() >= sizeof record->FileName) return false;
        std::snprintf(record->FileName, sizeof record->FileName, "%s", path.c_str());
        record->Params.ImageFile.CreateNew = kind == "vhd" || kind == "vhdx" ? 1 : 0;
    }
    record->iScsiTargetMediaType = media;
    std::snprintf(record->TargetName, sizeof record->TargetName, "%s", parts[1].c_str());
    record->ID = 0xFFFFFFFFu;
    record->bEnable = 1;
    record->iScsiTargetDeviceType = deviceType;
    record->bMultipleInitiator = 1;
    record->DeviceSize = bytes;
    record->InheritTargetPortal = 1;
    return true;
}

// Fills a multiple-LUN super target record from "multilun,name,volume,...".
bool MakeSuperTarget(const std::string& spec, _ISCSI_TARGET_EX* record)
{
    std::memset(record, 0, sizeof *record);
    std::vector<std::string> parts = Split(spec, ',', ~size_t{0});
    const size_t volumes = parts.size() < 3 ? 0 : parts.size() - 2;
    if (volumes == 0 || volumes > ISCSI_TARGET_EX_MAX_DEVICES || parts[1].empty() || parts[1].size() >= sizeof record->TargetName)
        return false;
    std::snprintf(record->TargetName, sizeof record->TargetName, "%s", parts[1].c_str());
    record->ID = 0xFFFFFFFFu;
    record->ConfigurationType = TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN;
    record->Enabled = 1;
    record->bMultipleInitiator = 1;
    record->InheritAuthorization = 1;
    record->InheritTargetPortal = 1;
    record->DeviceCount = static_cast<ULONG>(volumes);
    record->LunCount = record->DeviceCount;
    for (size_t i = 0; i < volumes; ++i) {
        if (parts[2 + i].empty() || parts[2 + i].size() >= RECORD_NAME_LENGTH) return false;
        std::snprintf(record->Params.MultiLun.VolumeNames[i], RECORD_NAME_LENGTH, "%s", parts[2 + i].c_str());
    }
    return true;
}

// Stores one target or super target description; 0, 1 when the store
// refused it, 2 when it does not parse.
int StoreDescription(const std::string& spec)
{
    int rc;
    std::string name;
    if (spec.rfind("multilun,", 0) == 0) {
        _ISCSI_TARGET_EX record;
        if (!MakeSuperTarget(spec, &record)) return 2;
        rc = addedittargetex(&record);
        name = record.TargetName;
    } else {
        _ISCSI_TARGET record;
        if (!MakeTarget(spec, &record)) return 2;
        rc = addedittarget(&record);
        name = record.TargetName;
    }
    if (rc != 0) std::fprintf(stderr, "cannot store target %s: %d\n", name.c_str(), rc);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    uint16_t iscsiPort = 0, managementPort = 0;
    if (argc < 4 || !ParsePort(argv[2], &iscsiPort) || !ParsePort(argv[3], &managementPort)) {
        std::fprintf(stderr,
                     "usage: %s <folder> <iscsi-port> <management-port> "
                     "[<file|vhd|vhdx|cdp>,<name>,<bytes>,<path> | memory,<name>,<bytes> | "
                     "multilun,<name>,<volume>,...]...\n",
                     argv[0]);
        return 2;
    }
    initialize_users();
    StoreClose();
    // Absolute, so that the data folder (where relative image paths lead)
    // is the one the service sees whatever its working folder.
    char* folder = ::realpath(argv[1], nullptr);
    SetStoreFolder(folder != nullptr ? folder : argv[1]);
    std::free(folder);

    _ISCSI_SERVER_CONFIG config{};
    if (LoadServerConfig(0, &config) != 0) {
        std::fprintf(stderr, "cannot read the server configuration in %s\n", argv[1]);
        return 1;
    }
    config.IPFamily = STORED_AF_INET;
    std::memset(config.AddressV6, 0, sizeof config.AddressV6);
    config.AddressV4 = htonl(INADDR_LOOPBACK);
    config.Port = iscsiPort;
    config.AutoStart = 1;
    std::memset(config.Portal, 0, sizeof config.Portal);
    std::memset(config.Portal6, 0, sizeof config.Portal6);
    config.Portal[0].ulNatAddress = htonl(INADDR_LOOPBACK);
    config.Portal[0].ulNatPort = iscsiPort;
    config.RemoteControl.IPFamily = STORED_AF_INET;
    std::memset(config.RemoteControl.AddressV6, 0, sizeof config.RemoteControl.AddressV6);
    config.RemoteControl.AddressV4 = htonl(INADDR_LOOPBACK);
    config.RemoteControl.Port = managementPort;
    if (SaveServerConfig(0, &config) != 0) {
        std::fprintf(stderr, "cannot write the server configuration in %s\n", argv[1]);
        return 1;
    }

    int status = 0;
    for (int i = 4; i < argc && status == 0; ++i) {
        status = StoreDescription(argv[i]);
        if (status == 2) std::fprintf(stderr, "bad target description: %s\n", argv[i]);
    }
    StoreClose();
    SetStoreFolder(nullptr);
    return status;
}
