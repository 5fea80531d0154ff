// Commands that look at the server's host: its disks and volumes, files and
// folders, operating system, name and addresses (160-204). The requests
// that name a drive letter, a volume GUID or a raw SCSI device have no
// meaning on this host and get fixed, empty answers.
#include "service/rpc_probe_commands.h"

#include "common/result_codes.h"
#include "platform/hostdisks.h"
#include "service/management_host_probes.h"
#include "service/path_confinement.h"
#include "common/probe_records.h"

#include <array>
#include <cerrno>
#include <new>
#include <vector>

namespace {

// The computer name buffer of command 185 (without its terminator's slot).
constexpr DWORD kComputerNameLength = 259;

RpcVerdict ResultOnly(RpcCall& call, int result)
{
    call.reply.I32(result);
    return RpcVerdict::Reply;
}

// A buffer of whole elements for a capacity in bytes from the wire, already
// cut to the limit; false when it cannot be had (the connection is then
// closed).
template <class Element>
bool Allocate(std::vector<Element>& buffer, uint32_t capacity)
{
    try {
        buffer.assign((capacity + sizeof(Element) - 1) / sizeof(Element), Element{});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// What a read-only probe is called in the line of a refusal. With allowed
// folders set, even whether a host file exists is answered only inside them.
constexpr const char* kProbeName = "file probe";

// ---- disks and volumes ----

RpcVerdict GetScsiDevices(RpcCall& call)
{
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    std::vector<uint8_t> buffer;
    if (!call.params.ok() || !Allocate(buffer, capacity)) return RpcVerdict::Close;
    DWORD size = capacity;
    int result = getscsidevices(&size, capacity ? buffer.data() : nullptr);
    RpcReplySizeAndBytes(call.reply, result, buffer.data(), capacity, size);
    return RpcVerdict::Reply;
}

RpcVerdict GetVolumes(RpcCall& call)
{
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    std::vector<uint8_t> buffer;
    if (!call.params.ok() || !Allocate(buffer, capacity)) return RpcVerdict::Close;
    DWORD size = 0;
    int result = getvolumes(capacity ? buffer.data() : nullptr, capacity, &size);
    RpcReplySizedList(call.reply, result, buffer.data(), size, capacity);
    return RpcVerdict::Reply;
}

RpcVerdict GetDiskSize(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    uint64_t size = 0;
    int result = -ENAMETOOLONG;
    if (path.fits) result = ConfineManagementPath(path.text, kProbeName);
    if (path.fits && result == 0) result = getdisksize(path.text.c_str(), &size);
    call.reply.I32(result);
    call.reply.U64(size);
    return RpcVerdict::Reply;
}

RpcVerdict GetVolumeSize(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    uint64_t size = 0;
    call.reply.I32(getvolumesize(path.text.c_str(), &size));
    call.reply.U64(size);
    return RpcVerdict::Reply;
}

RpcVerdict GetDriveType(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, getdrivetype(path.text.c_str()));
}

RpcVerdict GetLogicalDrives(RpcCall& call)
{
    return ResultOnly(call, getlogicaldrives());
}

// ---- fixed answers: no SCSI pass-through or volume names here ----

RpcVerdict ZeroRecord(RpcCall& call, size_t bytes)
{
    call.reply.I32(0);
    call.reply.Zeros(bytes);
    return RpcVerdict::Reply;
}

RpcVerdict Inquiry(RpcCall& call)
{
    return ZeroRecord(call, sizeof(_INQUIRYDATA));
}

RpcVerdict ReadCaps(RpcCall& call)
{
    return ZeroRecord(call, sizeof(_READ_CAPACITY_DATA));
}

// The console shows it where an image's path is chosen, so that a sparse
// image larger than the disk is not made without a word.
RpcVerdict GetDiskFreeSpaceEx(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    uint64_t space[3] = {0, 0, 0};
    int result = path.fits ? 0 : -ENAMETOOLONG;
    // A relative path is asked of the folder a target add would put it in.
    const std::string absolute = result == 0 ? AbsoluteManagementPath(path.text) : std::string();
    if (result == 0) result = ConfineManagementPath(absolute, "free-space probe");
    if (result == 0) result = getdiskfreespace(absolute.c_str(), &space[0], &space[1], &space[2]);
    call.reply.I32(result);
    for (uint64_t value : space) call.reply.U64(value);
    return RpcVerdict::Reply;
}

RpcVerdict GetVolumeName(RpcCall& call)
{
    call.params.WideString(kRpcWideCapUnits);
    if (!call.params.ok()) return RpcVerdict::Close;
    call.reply.I32(0);
    call.reply.WideReplyString(u"");
    return RpcVerdict::Reply;
}

RpcVerdict GetVolumeMountPoint(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.String("");
    return RpcVerdict::Reply;
}

RpcVerdict GetRemoteTempPath(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.String(kRpcRemoteTempPath);
    return RpcVerdict::Reply;
}

// ---- the host ----

RpcVerdict GetOsVersion(RpcCall& call)
{
    _OSVERSIONINFOA info{};
    call.reply.I32(getosversion(&info));
    call.reply.Raw(&info, sizeof info);
    return RpcVerdict::Reply;
}

RpcVerdict GetRemoteComputerName(RpcCall& call)
{
    char name[kComputerNameLength + 1] = {};
    int result = getremotecomputername(name, kComputerNameLength);
    call.reply.I32(result);
    call.reply.String(name);
    return RpcVerdict::Reply;
}

RpcVerdict GetHostIpAddress(RpcCall& call)
{
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    std::vector<uint32_t> addresses;
    if (!call.params.ok() || !Allocate(addresses, capacity)) return RpcVerdict::Close;
    uint32_t size = capacity;
    int result = gethostipaddress(addresses.data(), &size);
    RpcReplySizeAndBytes(call.reply, result, addresses.data(), capacity, size);
    return RpcVerdict::Reply;
}

RpcVerdict GetHostIpAddress6(RpcCall& call)
{
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    std::vector<std::array<uint8_t, 16>> addresses;
    if (!call.params.ok() || !Allocate(addresses, capacity)) return RpcVerdict::Close;
    uint32_t size = capacity;
    auto* slots = reinterpret_cast<uint8_t(*)[16]>(addresses.data());
    int result = gethostipaddress6(addresses.empty() ? nullptr : slots, &size);
    RpcReplySizeAndBytes(call.reply, result, addresses.data(), capacity, size);
    return RpcVerdict::Reply;
}

// ---- files and folders ----

RpcVerdict FileIsExist(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (!path.fits) return ResultOnly(call, -ENAMETOOLONG);
    if (int refused = ConfineManagementPath(path.text, kProbeName)) return ResultOnly(call, refused);
    return ResultOnly(call, fileisexist(path.text.c_str()));
}

RpcVerdict FilePathIsExist(RpcCall& call)
{
    RpcWirePath path = RpcReadPath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (!path.fits) return ResultOnly(call, -ENAMETOOLONG);
    if (int refused = ConfineManagementPath(path.text, kProbeName)) return ResultOnly(call, refused);
    return ResultOnly(call, filepathisexist(path.text.c_str()));
}

RpcVerdict FindFirstFile(RpcCall& call)
{
    RpcWireWidePath folder = RpcReadWidePath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    _WIN32_FIND_DATAW data{};
    int result = folder.fits ? ConfineManagementPath(folder.text, "folder listing") : -ENAMETOOLONG;
    MHANDLE search = result == 0 ? findfirstfile(folder.text.c_str(), &data) : kNoFileSearch;
    call.reply.I32(result);
    call.reply.U64(search);
    call.reply.Raw(&data, sizeof data);
    return RpcVerdict::Reply;
}

RpcVerdict FindNextFile(RpcCall& call)
{
    MHANDLE search = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    _WIN32_FIND_DATAW data{};
    call.reply.I32(findnextfile(search, &data));
    call.reply.Raw(&data, sizeof data);
    return RpcVerdict::Reply;
}

RpcVerdict CloseFileSearch(RpcCall& call)
{
    MHANDLE search = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, findclose(search));
}

RpcVerdict GetFileAttributes(RpcCall& call)
{
    RpcWireWidePath path = RpcReadWidePath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    // The result is always 0; a refused path reads as one whose attributes
    // cannot be had.
    const bool allowed = path.fits && ConfineManagementPath(path.text, kProbeName) == 0;
    call.reply.I32(0);
    call.reply.U32(allowed ? getfileattributes(path.text.c_str()) : INVALID_FILE_ATTRIBUTES);
    return RpcVerdict::Reply;
}

// What a path-changing command is called in the line of a refusal.
const char* PathChangeName(uint32_t command)
{
    switch (command) {
    case RPC_CREATE_DIRECTORY:
    case RPC_CREATE_DIRECTORY_EX:
        return "directory creation";
    case RPC_DELETE_FILE:
        return "file deletion";
    case RPC_MOVE_FILE:
        return "file move";
    default:
        return "file change";
    }
}

// Commands that change one path.
template <int (*Change)(const WCHAR*)>
RpcVerdict OnePathChange(RpcCall& call)
{
    RpcWireWidePath path = RpcReadWidePath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (!path.fits) return ResultOnly(call, -ENAMETOOLONG);
    // The guard first, so that an own file spelt with ".." is named for what it is.
    if (int refused = GuardManagementFile(path.text, PathChangeName(call.command))) return ResultOnly(call, refused);
    if (int refused = ConfineManagementPath(path.text, PathChangeName(call.command)))
        return ResultOnly(call, refused);
    return ResultOnly(call, Change(path.text.c_str()));
}

// Commands that take two paths (template and new folder, old and new name).
template <int (*Change)(const WCHAR*, const WCHAR*)>
RpcVerdict TwoPathChange(RpcCall& call)
{
    RpcWireWidePath first = RpcReadWidePath(call.params);
    RpcWireWidePath second = RpcReadWidePath(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    // A new folder's template is never used (the folder is made as any
    // other), so only the folder made is checked; a move takes its source
    // away too.
    const bool firstUsed = call.command != RPC_CREATE_DIRECTORY_EX;
    if ((firstUsed && !first.fits) || !second.fits) return ResultOnly(call, -ENAMETOOLONG);
    const bool bothChange = call.command == RPC_MOVE_FILE;
    for (const RpcWireWidePath* path : {&first, &second})
        if (path == &second || bothChange)
            if (int refused = GuardManagementFile(path->text, PathChangeName(call.command)))
                return ResultOnly(call, refused);
    for (const RpcWireWidePath* path : {&first, &second})
        if (path == &second || firstUsed)
            if (int refused = ConfineManagementPath(path->text, PathChangeName(call.command)))
                return ResultOnly(call, refused);
    return ResultOnly(call, Change(first.text.c_str(), second.text.c_str()));
}

}  // namespace

void RegisterHostProbeCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_GET_SCSI_DEVICES, after, GetScsiDevices);
    table.Register(RPC_GET_VOLUMES, after, GetVolumes);
    table.Register(RPC_GET_DISK_SIZE, after, GetDiskSize);
    table.Register(RPC_GET_VOLUME_SIZE, after, GetVolumeSize);
    table.Register(RPC_GET_DRIVE_TYPE, after, GetDriveType);
    table.Register(RPC_GET_LOGICAL_DRIVES, after, GetLogicalDrives);
    table.Register(RPC_INQUIRY, after, Inquiry);
    table.Register(RPC_READ_CAPS, after, ReadCaps);
    table.Register(RPC_GET_DISK_FREE_SPACE_EX, after, GetDiskFreeSpaceEx);
    table.Register(RPC_GET_VOLUME_NAME, after, GetVolumeName);
    table.Register(RPC_GET_VOLUME_MOUNT_POINT, after, GetVolumeMountPoint);
    table.Register(RPC_GET_REMOTE_TEMP_PATH, after, GetRemoteTempPath);
    table.Register(RPC_GET_OS_VERSION, after, GetOsVersion);
    table.Register(RPC_GET_REMOTE_COMPUTER_NAME, after, GetRemoteComputerName);
    table.Register(RPC_GET_HOST_IP_ADDRESS, after, GetHostIpAddress);
    table.Register(RPC_GET_HOST_IP_ADDRESS6, after, GetHostIpAddress6);
    table.Register(RPC_FILE_IS_EXIST, after, FileIsExist);
    table.Register(RPC_FILE_PATH_IS_EXIST, after, FilePathIsExist);
    table.Register(RPC_FIND_FIRST_FILE, after, FindFirstFile);
    table.Register(RPC_FIND_NEXT_FILE, after, FindNextFile);
    table.Register(RPC_FIND_CLOSE, after, CloseFileSearch);
    table.Register(RPC_GET_FILE_ATTRIBUTES, after, GetFileAttributes);
    table.Register(RPC_CREATE_DIRECTORY, after, OnePathChange<createdirectory>);
    table.Register(RPC_DELETE_FILE, after, OnePathChange<deletefile>);
    table.Register(RPC_CREATE_DIRECTORY_EX, after, TwoPathChange<createdirectoryex>);
    table.Register(RPC_MOVE_FILE, after, TwoPathChange<movefile>);
}
