// Writes the store of a targetd folder: the default server on loopback with
// the given iSCSI and management ports, and the targets named on the command
// line, so that targetd serves them as soon as it starts from that folder.
// scripts/run seeds its first store with it, the iSCSI bench its own.
//
//   targetd_seed <folder> <iscsi-port> <management-port> <target>...
//   target: file,<name>,<bytes>,<path>   a file-backed disk image
//           memory,<name>,<bytes>        a memory disk
#include "common/records.h"
#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb/targets_table.h"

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

// Fills a disk target record from "file,name,bytes,path" or "memory,name,bytes"
// (commas, since target names hold colons).
bool MakeTarget(const std::string& spec, _ISCSI_TARGET* record)
{
    std::memset(record, 0, sizeof *record);
    const std::string kind = spec.substr(0, spec.find(','));
    std::vector<std::string> parts = Split(spec, ',', kind == "file" ? 4 : 3);
    long long bytes = 0;
    if (parts.size() < 3 || parts[1].empty() || parts[1].size() >= sizeof record->TargetName ||
        !ParseBytes(parts[2], &bytes))
        return false;
    if (kind == "file") {
        if (parts.size() != 4 || parts[3].empty() || parts[3].size() >= sizeof record->FileName) return false;
        record->iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        std::snprintf(record->FileName, sizeof record->FileName, "%s", parts[3].c_str());
    } else if (kind == "memory") {
        record->iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MEMORY;
        record->Params.MemorySpace.bLoadAndSave = 0;
    } else {
        return false;
    }
    std::snprintf(record->TargetName, sizeof record->TargetName, "%s", parts[1].c_str());
    record->ID = 0xFFFFFFFFu;
    record->bEnable = 1;
    record->iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    record->bMultipleInitiator = 1;
    record->DeviceSize = bytes;
    record->InheritTargetPortal = 1;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    uint16_t iscsiPort = 0, managementPort = 0;
    if (argc < 4 || !ParsePort(argv[2], &iscsiPort) || !ParsePort(argv[3], &managementPort)) {
        std::fprintf(stderr,
                     "usage: %s <folder> <iscsi-port> <management-port> "
                     "[file,<name>,<bytes>,<path> | memory,<name>,<bytes>]...\n",
                     argv[0]);
        return 2;
    }
    initialize_users();
    StoreClose();
    SetStoreFolder(argv[1]);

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
    for (int i = 4; i < argc; ++i) {
        _ISCSI_TARGET record;
        if (!MakeTarget(argv[i], &record)) {
            std::fprintf(stderr, "bad target description: %s\n", argv[i]);
            status = 2;
            break;
        }
        int rc = addedittarget(&record);
        if (rc != 0) {
            std::fprintf(stderr, "cannot store target %s: %d\n", record.TargetName, rc);
            status = 1;
            break;
        }
    }
    StoreClose();
    SetStoreFolder(nullptr);
    return status;
}
