/*
 * Answers questions about the machine a storage server runs on: its devices, volumes, addresses,
 * folders and free space, and the targets that another portal offers. All handlers but discovery
 * run their work inside WithServer, which supplies the client for the calls; discovery first reads
 * a request body and opens the server itself. The list handlers collect JSON items and send them
 * through AnswerList. Browsing first finds out whether the host has one tree or drive letters, and
 * on a one-tree host checks the path with the server before it lists anything.
 */
#include "console/rest/host_lists_handler.h"
#include "console/rest/targets_handler.h"

#include "common/probe_records.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Room the lists are read into.
constexpr size_t kScsiDeviceSlots = 64;
// Room for 512 IPv4 or 128 IPv6 addresses.
constexpr DWORD kAddressBytes = 2048;
constexpr size_t kIPv4Bytes = 4;
constexpr size_t kIPv6Bytes = 16;
constexpr size_t kDiscoveredTargetSlots = 128;
constexpr DWORD kHostTextSize = 256;

// Drive type of a CD/DVD drive.
constexpr DWORD kDriveCdrom = 5;
// Platform ids above this have one tree of paths, shown as the root "R:".
constexpr DWORD kLastLetteredPlatform = 15;
// FolderOf strips this prefix again by its length of 2, so the two have to change together.
constexpr const char* kOneTreeRoot = "R:";
constexpr const char* kDriveLabel = "Local Disk";

// Listings of a folder that never opened.
constexpr MHANDLE kNoSearch = ~0ull;
// As signed numbers, the two values are -1 and -2; FindNextFileI likewise answers -2 for a request
// that could not be sent.
constexpr MHANDLE kSearchNotSent = ~1ull;

// A list answer: "ResultCount", and the list under key when not empty.
void AnswerList(shttpd_arg* arg, const char* key, const Json::Value& items)
{
    Json::Value answer(Json::objectValue);
    answer["ResultCount"] = static_cast<int>(items.size());
    if (!items.empty()) answer[key] = items;
    ReturnResponse(arg, answer);
}

// The host's SCSI devices as the server lists them; empty when it fails.
std::vector<_SPTI_SCSI_DEVICE_DESP> ReadScsiDevices(CRemoteCallClient& client)
{
    std::vector<_SPTI_SCSI_DEVICE_DESP> devices(kScsiDeviceSlots);
    // The size goes in as the room in bytes and comes back as the bytes the server reports.
    DWORD size = static_cast<DWORD>(devices.size() * sizeof(_SPTI_SCSI_DEVICE_DESP));
    if (client.GetScsiDevices(&size, devices.data()) != 0) return {};
    // The reported size is capped at the slots, because a larger one would make resize append
    // empty devices that the server never listed. The division drops a record that is only partly
    // there.
    devices.resize(std::min<size_t>(size / sizeof(_SPTI_SCSI_DEVICE_DESP), kScsiDeviceSlots));
    return devices;
}

// The call's result is not looked at: size starts at 0, and a failure that writes nothing is shown
// as that.
int64_t DiskSize(CRemoteCallClient& client, const char* device)
{
    LARGE_INTEGER size{};
    client.GetDiskSize(device, &size);
    return size.QuadPart;
}

// The addresses of one family as the server lists them, as text.
template <DWORD (CRemoteCallClient::*List)(unsigned char*, DWORD*)>
Json::Value AddressList(CRemoteCallClient& client, int family, size_t addressBytes)
{
    Json::Value items(Json::arrayValue);
    std::vector<unsigned char> buffer(kAddressBytes);
    DWORD size = kAddressBytes;
    if ((client.*List)(buffer.data(), &size) != 0) return items;
    // The count is taken from the smaller of the reported size and the buffer, so the loop stays
    // inside what was allocated. An incomplete last address is dropped: 18 bytes of IPv6 give one
    // address.
    const size_t count = std::min<size_t>(size, kAddressBytes) / addressBytes;
    for (size_t i = 0; i < count; ++i) {
        Json::Value item(Json::objectValue);
        item["Address"] = Ip2Str(family, buffer.data() + i * addressBytes);
        items.append(item);
    }
    return items;
}

Json::Value DiscoveredTarget(const _DISCOVERED_TARGET& target)
{
    Json::Value item(Json::objectValue);
    item["TargetName"] = FieldText(target.TargetName);
    item["DeviceType"] = static_cast<Json::UInt>(target.DeviceType);
    item["BlockSize"] = static_cast<Json::UInt>(target.BlockSize);
    item["LogicalAddress"] = static_cast<Json::Int64>(target.LogicalAddress);
    Json::Value portals(Json::arrayValue);
    for (const _DISCOVERED_PORTAL& portal : target.Portals) {
        // The portals are a fixed array, and address 0 marks a slot without one.
        if (portal.Address == 0) continue;
        Json::Value entry(Json::objectValue);
        entry["IPFamily"] = STORED_AF_INET;
        entry["Address"] = Ip2Str(STORED_AF_INET, &portal.Address);
        entry["Port"] = static_cast<int>(portal.Port);
        portals.append(entry);
    }
    // Set even when no portal was found, unlike the list in AnswerList, which is left out when
    // empty.
    item["Portals"] = portals;
    return item;
}

// The portal and its CHAP login from a discovery body; false when a key
// has the wrong type.
struct PortalLogin {
    std::string host;
    int64_t port = 0;
    std::string user;
    std::string secret;
};

// Reading stops at the first key of the wrong type, with the earlier ones already filled in, so
// login must not be used after a false.
bool ReadPortalLogin(const Json::Value& body, PortalLogin* login)
{
    return BodyText(body, "HostName", &login->host) && BodyInteger(body, "Port", &login->port) &&
           BodyText(body, "UserName", &login->user) && BodyText(body, "Password", &login->secret);
}

// ---- files ----

// Room for a path and for the allowed folders answered by the server.
constexpr DWORD kServerPathText = 1024;
constexpr DWORD kAllowedFoldersText = 4096;

// The server's answer for a path management may look at (0, -EACCES,
// -ENAMETOOLONG, ...); *allowed: its allowed folders, "" when any path is.
int CheckServerPath(CRemoteCallClient& client, const std::string& path, std::string* allowed)
{
    // Both buffers start cleared, so a call that fails without writing leaves *allowed empty, just
    // as a server without limits does. An empty text alone therefore proves nothing, and the code
    // has to be looked at with it.
    char absolute[kServerPathText] = {};
    char folders[kAllowedFoldersText] = {};
    // The cast brings the unsigned answer back to a signed code, without which no comparison with
    // a negative errno would read as intended: on Linux 0xFFFFFFF3 is -13, which is -EACCES.
    const int code = static_cast<int>(client.ResolveManagementPath(path.c_str(), absolute, sizeof absolute, folders,
                                                                   sizeof folders));
    *allowed = folders;
    return code;
}

// A path the server refused or could not look at, in words with an HTTP
// error status (and the server's code).
void RefusePath(shttpd_arg* arg, int code, const std::string& path, const std::string& allowed)
{
    // Has to stand before the general -EACCES answer below, which would otherwise take these paths
    // too and blame the allowed folders instead of the path's parent elements.
    if (code == -EACCES && !ParentElementWords(path).empty())
        return RestError(arg, 403, ParentElementWords(path), "Path", code);
    if (code == RC_SERVER_OWN_FILE)
        return RestError(arg, 409, path + ": " + ResultWords(code, ResultContext::Management), "Path", code);
    if (code == -EACCES)
        return RestError(arg, 403, path + " is outside the folders the storage server may use (" + allowed + ")",
                         "Path", code);
    if (code == -ENAMETOOLONG) return RestError(arg, 400, "the path is too long for the storage server", "Path", code);
    if (code == -ENOENT) return RestError(arg, 404, path + " does not exist on the storage server", "Path", code);
    RestError(arg, NotAskedStatus(code), "the storage server could not look at " + path + ": " +
                            ResultWords(code, ResultContext::Management) + " (code " + std::to_string(code) + ")",
              "Path", code);
}

bool OneTree(CRemoteCallClient& client)
{
    // Cleared first: if the read fails without writing, the platform is 0 and the host counts as
    // one with drive letters.
    OSVERSIONINFOA version{};
    client.GetOSVersion(&version);
    return version.dwPlatformId > kLastLetteredPlatform;
}

Json::Value RootItem(const std::string& name, DWORD type)
{
    Json::Value item(Json::objectValue);
    item["Name"] = name;
    item["Label"] = kDriveLabel;
    item["Type"] = static_cast<int>(type);
    return item;
}

void AnswerRoots(shttpd_arg* arg, CRemoteCallClient& client, bool oneTree)
{
    Json::Value items(Json::arrayValue);
    std::string allowed;
    // The path "." is asked about only to learn the allowed folders. With none named and no
    // refusal, the whole tree is offered as one root.
    if (oneTree && CheckServerPath(client, ".", &allowed) != -EACCES && allowed.empty()) {
        items.append(RootItem(kOneTreeRoot, 0));
    } else if (oneTree) {
        // Confined to its allowed folders, the server is browsed from them.
        for (size_t start = 0; start <= allowed.size();) {
            // Splits the list at colons and skips empty parts. "/a::/b" gives "R:/a" from 0 to 2,
            // nothing at 3, then "R:/b" from 4 to the end at 6; start becomes 7 and the loop ends.
            size_t end = allowed.find(':', start);
            if (end == std::string::npos) end = allowed.size();
            if (end > start) items.append(RootItem(kOneTreeRoot + allowed.substr(start, end - start), 0));
            start = end + 1;
        }
    } else {
        const DWORD drives = client.GetLogicalDrivesI();
        for (char letter = 'C'; letter <= 'Z'; ++letter) {
            // Bit 0 stands for A, so C is bit 2: a mask of 12 offers C and D. Drives A and B are
            // never offered, as the loop starts at C.
            if ((drives & (1u << (letter - 'A'))) == 0) continue;
            const char drive[] = {letter, ':', '\0'};
            items.append(RootItem(drive, client.GetDriveTypeI(drive)));
        }
    }
    // An empty list may only mean that the calls failed. When AnswerUnreachable returns true, it
    // has already answered, and a second answer must not follow.
    if (items.empty() && AnswerUnreachable(arg, client, "its folders")) return;
    AnswerList(arg, "Letters", items);
}

// The folder a path below /files/ names, as shown in "CurrentPath".
std::string FolderOf(const char* below, bool oneTree)
{
    // "R:/srv/img/" becomes "/srv/img", and "R:/" becomes an empty text. AnswerFolder and
    // SearchPattern both rely on that empty text for the root of the tree.
    std::string folder = below;
    if (oneTree && folder.compare(0, 2, kOneTreeRoot) == 0) folder.erase(0, 2);
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder;
}

// What the server's folder listing is asked for.
std::vector<WCHAR> SearchPattern(const std::string& folder, bool oneTree)
{
    // One tree is asked for with a closing slash, so "/srv" becomes "/srv/" and the empty root
    // becomes "/". A drive needs a wildcard instead: "C:" becomes "C:\*".
    std::string pattern = folder + (oneTree ? "/" : "\\*");
    ReplaceStr(pattern, "%20", " ");
    // ReplaceStr starts over from the front after each replacement, so a longer run of backslashes
    // shrinks to a single one as well.
    ReplaceStr(pattern, "\\\\", "\\");
    // The extra element stays zero and ends the text, because the length handed to strtochar16
    // does not count it.
    std::vector<WCHAR> wide(pattern.size() + 1, 0);
    strtochar16(wide.data(), pattern.c_str(), static_cast<int>(pattern.size()));
    return wide;
}

Json::Value FileItem(const WIN32_FIND_DATAW& data)
{
    char name[MAX_PATH + 1] = {};
    char16tostr(name, data.cFileName, MAX_PATH);
    Json::Value item(Json::objectValue);
    item["Name"] = name;
    item["Attribute"] = static_cast<Json::UInt>(data.dwFileAttributes);
    return item;
}

Json::Value FolderEntries(CRemoteCallClient& client, const std::vector<WCHAR>& pattern)
{
    Json::Value items(Json::arrayValue);
    WIN32_FIND_DATAW data{};
    const MHANDLE search = client.FindFirstFileI(pattern.data(), &data);
    // None of these three values is an open search, so there is nothing to close. The caller gets
    // an empty list and has to find out whether the server failed.
    if (search == 0 || search == kNoSearch || search == kSearchNotSent) return items;
    // Only a positive answer means another entry: a request that could not
    // be sent answers -2 and must end the walk too.
    BOOL more = TRUE;
    while (more > 0) {
        if (data.cFileName[0] != 0) items.append(FileItem(data));
        // Cleared before each call, so an answer that leaves the record unwritten cannot show the
        // previous entry a second time.
        data = WIN32_FIND_DATAW{};
        more = client.FindNextFileI(search, &data);
    }
    // The loop has no other exit, so each search that was opened is closed here.
    client.FindCloseI(search);
    return items;
}

void AnswerFolder(shttpd_arg* arg, CRemoteCallClient& client, const char* below, bool oneTree)
{
    // The folder's path has the room of a host path and no more.
    if (std::strlen(below) >= MAX_PATH) return HttpError(arg, 400);
    const std::string folder = FolderOf(below, oneTree);
    std::string allowed;
    if (oneTree) {
        // FolderOf turns the root into an empty text, which is asked about as "/".
        const int checked = CheckServerPath(client, folder.empty() ? "/" : folder, &allowed);
        // Only a refused or overlong path ends here. Other codes, such as that of a folder that
        // does not exist, go on to the listing.
        if (checked == -EACCES || checked == -ENAMETOOLONG) return RefusePath(arg, checked, folder, allowed);
    }
    const Json::Value items = FolderEntries(client, SearchPattern(folder, oneTree));
    // A server that gave no list is never shown as an empty folder.
    if (items.empty() && AnswerUnreachable(arg, client, ("the entries of " + folder).c_str())) return;
    Json::Value answer(Json::objectValue);
    answer["CurrentPath"] = folder;
    answer["Slash"] = "/";
    answer["ResultCount"] = static_cast<int>(items.size());
    if (!items.empty()) answer["files"] = items;
    ReturnResponse(arg, answer);
}

}  // namespace

// Answers 0 when something was replaced and -1 when the pattern is empty or not found, so -1 is
// not always an error.
int ReplaceStr(std::string& text, const std::string& pattern, const std::string& replacement)
{
    // An empty pattern is found at every position, and the loop below would never end.
    if (pattern.empty()) return -1;
    // A replacement holding the pattern would be found again forever; the
    // search then goes on behind it.
    const bool reenters = replacement.find(pattern) != std::string::npos;
    size_t at = text.find(pattern);
    if (at == std::string::npos) return -1;
    while (at != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        // Starting over from the front also catches a pattern that a replacement forms with its
        // neighbours. The other way, "a" to "aa" in "aba" gives "aaba", goes on at 2, gives
        // "aabaa" and ends at 5.
        at = text.find(pattern, reenters ? at + replacement.size() : 0);
    }
    return 0;
}

const char* BusTypeName(int busType)
{
    // By bus type number; 0 and numbers past the end are unknown.
    static const char* const kNames[] = {"Unknown", "SCSI", "ATAPI", "ATA",  "1394", "SSA", "Fibre",   "USB",
                                         "RAID",    "iSCSI", "SAS",  "SATA", "SD",   "MMC", "Virtual", "File Virtual"};
    // The upper bound comes from the table, so a name added at the end is picked up without
    // further change: 15 is "File Virtual", 16 is "Unknown".
    return busType > 0 && busType < static_cast<int>(std::size(kNames)) ? kNames[busType] : kNames[0];
}

const char* DeviceTypeName(int deviceType)
{
    // By SCSI peripheral device type.
    static const char* const kNames[] = {"Disk",    "Tape",         "Printer",        "Processor", "Worm",
                                         "cdrom",   "Scanner",      "Optical Disk",   "Medium Changer",
                                         "Network"};
    // Unlike with the bus types, 0 is a real value here, the disk that global_disks_json selects,
    // so only negative numbers and those from 10 on are unknown.
    return deviceType >= 0 && deviceType < static_cast<int>(std::size(kNames)) ? kNames[deviceType] : "Unknown";
}

std::string DriveDescription(const _INQUIRYDATA& inquiry)
{
    auto trimmed = [](const char* field, size_t size) {
        // INQUIRY texts have a fixed width, are padded with spaces and need not end in a zero, so
        // the length is searched for within the field only.
        std::string text(field, strnlen(field, size));
        // For a field of nothing but spaces, find_last_not_of gives npos; adding 1 wraps it to 0,
        // and the whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    const std::string vendor = trimmed(inquiry.VendorId, sizeof inquiry.VendorId);
    const std::string product = trimmed(inquiry.ProductId, sizeof inquiry.ProductId);
    const std::string revision = trimmed(inquiry.ProductRevisionLevel, sizeof inquiry.ProductRevisionLevel);
    if (vendor.empty() && product.empty() && revision.empty()) return "CD/DVD Drive";
    return vendor + " " + product + " " + revision;
}

void global_scsis_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        Json::Value items(Json::arrayValue);
        for (const _SPTI_SCSI_DEVICE_DESP& device : ReadScsiDevices(client)) {
            const std::string name = FieldText(device.DeviceName);
            Json::Value item(Json::objectValue);
            item["DeviceName"] = name;
            item["Description"] = FieldText(device.Description);
            // The size takes one more call to the server for each device in the list.
            item["Size"] = static_cast<Json::Int64>(DiskSize(client, name.c_str()));
            item["BusType"] = device.BusType;
            item["DeviceType"] = device.DeviceType;
            item["DeviceTypeName"] = DeviceTypeName(device.DeviceType);
            item["BusTypeName"] = BusTypeName(device.BusType);
            items.append(item);
        }
        AnswerList(arg, "SCSIs", items);
    });
}

void global_disks_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        Json::Value items(Json::arrayValue);
        for (const _SPTI_SCSI_DEVICE_DESP& device : ReadScsiDevices(client)) {
            if (device.DeviceType != 0) continue;
            const std::string name = FieldText(device.DeviceName);
            // A size that came with the list saves the extra call; 0 counts as not given, and the
            // device is asked.
            const int64_t size =
                device.DiskSize != 0 ? static_cast<int64_t>(device.DiskSize) : DiskSize(client, name.c_str());
            Json::Value item(Json::objectValue);
            // The number is the position among the disks shown, not among all devices: a tape
            // followed by two disks gives IDs 0 and 1. It can change whenever the list does.
            item["ID"] = static_cast<int>(items.size());
            item["DeviceName"] = name;
            item["Description"] = FieldText(device.Description);
            item["Size"] = static_cast<Json::Int64>(size);
            item["BusType"] = device.BusType;
            item["BusTypeName"] = BusTypeName(device.BusType);
            items.append(item);
        }
        AnswerList(arg, "Disks", items);
    });
}

void global_volumes_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        Json::Value items(Json::arrayValue);
        // The first call only learns the size the list needs.
        DWORD size = 0;
        // The expected answer to a call without a buffer is "too small". Anything else, success
        // included, leaves the list empty.
        if (static_cast<int>(client.GetVolumes(nullptr, 0, &size)) == kHostListTooSmall) {
            std::vector<ISCSI_VOLUMES> volumes(size / sizeof(ISCSI_VOLUMES));
            // Rounded down to whole records, so the capacity named to the server is never more
            // than what was allocated. A size below one record gives an empty vector, and the
            // second call is left out.
            const DWORD capacity = static_cast<DWORD>(volumes.size() * sizeof(ISCSI_VOLUMES));
            size = capacity;
            if (!volumes.empty() && client.GetVolumes(volumes.data(), capacity, &size) == 0) {
                // The second call reports its own size, which may differ from the first; the list
                // is cut to it but never grows past the capacity.
                volumes.resize(std::min<size_t>(size, capacity) / sizeof(ISCSI_VOLUMES));
                for (const ISCSI_VOLUMES& volume : volumes) {
                    if (volume.DeviceName[0] == '\0') continue;
                    Json::Value item(Json::objectValue);
                    item["DeviceName"] = FieldText(volume.DeviceName);
                    item["Letter"] = FieldText(volume.Letter);
                    item["FirstMountPoint"] = FieldText(volume.FirstMountPoint);
                    items.append(item);
                }
            }
        }
        AnswerList(arg, "Volumes", items);
    });
}

void global_cdroms_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        Json::Value items(Json::arrayValue);
        for (char letter = 'C'; letter <= 'Y'; ++letter) {
            char device[8];
            // Two spellings of one drive are needed: the Windows device path, such as \\.\D:, for
            // the size and the inquiry, and plain "D:" for the drive type.
            std::snprintf(device, sizeof device, "\\\\.\\%c:", letter);
            const int64_t size = DiskSize(client, device);
            const char drive[] = {letter, ':', '\0'};
            if (client.GetDriveTypeI(drive) != kDriveCdrom) continue;
            _INQUIRYDATA inquiry{};
            Json::Value item(Json::objectValue);
            item["Drive"] = drive;
            // "Unknown" means that the drive did not answer the inquiry. One that answers with
            // blank fields is shown as "CD/DVD Drive" by DriveDescription.
            item["Description"] = client.Inquiry(device, &inquiry) == 0 ? DriveDescription(inquiry) : "Unknown";
            item["Size"] = static_cast<Json::Int64>(size);
            items.append(item);
        }
        AnswerList(arg, "CDROMs", items);
    });
}

void global_ipv4s_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        // Call, family and address size have to match: with 16 bytes per address, four IPv4
        // addresses would be read as one.
        AnswerList(arg, "IPV4s",
                   AddressList<&CRemoteCallClient::GetHostIPAddress>(client, STORED_AF_INET, kIPv4Bytes));
    });
}

void global_ipv6s_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        AnswerList(arg, "IPV6s",
                   AddressList<&CRemoteCallClient::GetHostIPAddress6>(client, STORED_AF_INET6, kIPv6Bytes));
    });
}

void global_info_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        // Cleared first: a failed read shows the empty text, never old memory.
        char version[kHostTextSize] = {};
        char host[kHostTextSize] = {};
        char temp[kHostTextSize] = {};
        OSVERSIONINFOA os{};
        client.RemoteCallGetVersion(version, sizeof version);
        client.GetRemoteComputerName(host, sizeof host);
        client.GetRemoteTempPath(temp, sizeof temp);
        client.GetOSVersion(&os);
        Json::Value answer(Json::objectValue);
        answer["Version"] = FieldText(version);
        answer["HostName"] = FieldText(host);
        answer["TempPath"] = FieldText(temp);
        answer["Platform"] = static_cast<Json::UInt>(os.dwPlatformId);
        // Where images may go: relative paths lead into the data folder.
        std::string dataFolder, allowed;
        // The two folder keys appear only when the server could be asked for them, so a client
        // must expect them to be missing.
        if (ServerImageFolders(client, &dataFolder, &allowed)) {
            answer["DataFolder"] = dataFolder;
            answer["AllowedFolders"] = allowed;
        }
        ReturnResponse(arg, answer);
    });
}

void global_discovery_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    bool done = false;
    // On false the function returns without opening the server or sending anything itself.
    if (!post_handler(arg, &done)) return;
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    if (!done) return HttpError(arg, 500);
    // A body that cannot be read, and a failed discovery, are answered in
    // words with an error status.
    Json::Value body;
    PortalLogin login;
    std::string unread;
    if (!ParseBody(arg, &body, &unread)) return RestError(arg, 400, BodyRefusalWords(unread));
    if (!ReadPortalLogin(body, &login))
        return RestError(arg, 400, "the body must give HostName, UserName and Password as texts and Port as a number");
    std::vector<_DISCOVERED_TARGET> targets(kDiscoveredTargetSlots);
    DWORD size = static_cast<DWORD>(targets.size() * sizeof(_DISCOVERED_TARGET));
    const DWORD capacity = size;
    // It is the storage server that asks the portal, so host and port are reached from its
    // network, not from the console's.
    const DWORD found = managed.client().Iscsi_Discovery(login.host.c_str(), static_cast<USHORT>(login.port),
                                                         login.user.c_str(), login.secret.c_str(), targets.data(),
                                                         &size, TRUE);
    // The portal's own connection failures are not the storage server's.
    if (found != 0 && IsSocketErrorCode(static_cast<int>(found)) && managed.client().GetConnected()) {
        // A socket error with the client still connected can only concern the portal. Without that
        // second test, a lost link to the storage server would be blamed on the portal.
        const std::string words = "the portal " + login.host + ":" + std::to_string(login.port) +
                                  " could not be asked for its targets: " +
                                  ResultWords(static_cast<int>(found), ResultContext::Connection);
        return ReturnResult(arg, found, kRestNoId, words.c_str(), ResultContext::Connection);
    }
    if (found != 0)
        return ReturnResult(arg, found, kRestNoId, FailureText(managed.client(), static_cast<int>(found)).c_str());
    Json::Value items(Json::arrayValue);
    // size was overwritten by the call; the smaller of it and the room keeps the loop inside the
    // slots.
    const size_t count = std::min(size, capacity) / sizeof(_DISCOVERED_TARGET);
    for (size_t i = 0; i < count; ++i) items.append(DiscoveredTarget(targets[i]));
    AnswerList(arg, "Targets", items);
}

void global_files_json(shttpd_arg* arg, const char* path, const char*, uint64_t server)
{
    WithServer(arg, server, [arg, path](CRemoteCallClient& client) {
        const bool oneTree = OneTree(client);
        const char* child = nullptr;
        // GetChild is tested first, so child is not read when there is none. Both "/files" and
        // "/files/" list the roots, while "/files/R:/srv" goes on with "R:/srv".
        if (GetChild(path, "/files", &child) != 0 || child[1] == '\0') return AnswerRoots(arg, client, oneTree);
        AnswerFolder(arg, client, child + 1, oneTree);
    });
}

void global_freespace_json(shttpd_arg* arg, const char*, const char*, uint64_t server)
{
    char path[MAX_PATH + 1] = {};
    if (!QueryValue(arg, "Path", path, sizeof path) || path[0] == '\0')
        return RestError(arg, 400, "the query must name the folder or file: Path=...", "Path");
    // The lambda holds path by reference, so it has to run before this function returns.
    WithServer(arg, server, [arg, &path](CRemoteCallClient& client) {
        ULARGE_INTEGER available{};
        ULARGE_INTEGER total{};
        ULARGE_INTEGER free{};
        Json::Value answer(Json::objectValue);
        const DWORD result = client.GetDiskFreeSpaceExI(path, &available, &total, &free);
        std::string allowed;
        // The allowed folders are asked for only after a refusal, because RefusePath names them in
        // its words.
        if (static_cast<int>(result) == -EACCES) CheckServerPath(client, path, &allowed);
        if (result != 0) return RefusePath(arg, static_cast<int>(result), path, allowed);
        answer["Path"] = path;
        // "FreeBytes" is what the caller may still use, which can be less than all the free space
        // on the disk; that third value is read but not shown.
        answer["FreeBytes"] = static_cast<Json::UInt64>(available.QuadPart);
        answer["TotalBytes"] = static_cast<Json::UInt64>(total.QuadPart);
        ReturnResult(arg, 0, answer);
    });
}
