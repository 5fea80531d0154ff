// Commands of targets (21-32) and super targets (40-51).
#include "service/rpc_management_commands.h"

#include "eventlog/eventlog.h"
#include "service/management.h"
#include "service/management_records.h"
#include "service/path_confinement.h"
#include "service/rpc_command_shapes.h"

#include <cerrno>
#include <cstring>
#include <string>

using namespace rpc_shapes;

namespace {

// ---- targets ----

// A path field of the record, when it names one and differs from what the
// target already has: confined to the folders management may use.
int ConfineRecordPath(const char* field, size_t cap, const char* kept, const char* what)
{
    std::string path(field, strnlen(field, cap));
    if (path.empty() || (kept != nullptr && strncmp(field, kept, cap) == 0)) return 0;
    return ConfineManagementPath(path, what);
}

// A link's fields name what it reads, not files: its medium field names
// the source target, and a snapshot link's private-write field the
// source's snapshot.
bool IsLink(ULONG media)
{
    return media == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK || media == ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK;
}

// The files a target record asks the service to open or create: its
// medium, its private-write folder and its SSD cache folder (stored or used). Paths the
// target already has (current) stay allowed, so existing targets can
// still be changed in other ways. 0, or -EACCES.
int ConfineTargetPaths(const _ISCSI_TARGET& record, const _ISCSI_TARGET* current)
{
    ULONG media = current ? current->iScsiTargetMediaType : record.iScsiTargetMediaType;
    int refused = 0;
    if (media != ISCSI_TARGET_MEDIA_TYPE_MEMORY && !IsLink(media))
        refused = ConfineRecordPath(record.FileName, sizeof record.FileName, current ? current->FileName : nullptr,
            "target medium");
    if (refused == 0 && media != ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK)
        refused = ConfineRecordPath(record.VirtualWrite.VirtualWritePath, sizeof record.VirtualWrite.VirtualWritePath,
            current ? current->VirtualWrite.VirtualWritePath : nullptr, "target private-write folder");
    // The folder is checked even while the cache is off: turning it on
    // later changes no path.
    if (refused == 0)
        refused = ConfineRecordPath(record.SSDCache.Perfix, sizeof record.SSDCache.Perfix,
            current ? current->SSDCache.Perfix : nullptr, "target SSD cache folder");
    return refused;
}

// A relative medium path is taken inside the data folder; the folders above
// a new image are made once the path is allowed. 0 or -errno.
int PlaceNewTargetFile(_ISCSI_TARGET* record)
{
    if (!TargetFileMedium(record->iScsiTargetMediaType)) return 0;
    const std::string given(record->FileName, strnlen(record->FileName, sizeof record->FileName));
    const std::string absolute = AbsoluteManagementPath(given);
    if (absolute.size() >= sizeof record->FileName) return -ENAMETOOLONG;
    std::memcpy(record->FileName, absolute.c_str(), absolute.size() + 1);
    if (!TargetCreatesFile(*record)) return 0;
    if (int refused = ConfineManagementPath(absolute, "target medium")) return refused;
    return CreateManagementParentFolders(absolute);
}

RpcVerdict AddTarget(RpcCall& call)
{
    _ISCSI_TARGET record;
    if (!ReadRecord(call.params, &record)) return RpcVerdict::Close;
    BoundTargetRecord(&record);
    const int socket = call.connection.socket;
    SysLog(nullptr, kLogTrace, "Quarvell X control add target begin. socket=%d target=%s media=%u device=%s.", socket,
        record.TargetName, record.iScsiTargetMediaType, record.FileName);
    MHANDLE target = 0;
    // A refused add leaves none of the folders and files it made.
    ManagementCreations made;
    int result = PlaceNewTargetFile(&record);
    if (result == 0) result = ConfineTargetPaths(record, nullptr);
    if (result == 0) result = addtarget(&target, &record, sizeof record);
    if (result == 0) made.Keep();
    SysLog(nullptr, kLogTrace, "Quarvell X control add target end. socket=%d target=%s ret=%d handle=%p.", socket,
        record.TargetName, result, reinterpret_cast<void*>(static_cast<uintptr_t>(target)));
    call.reply.I32(result);
    call.reply.U64(target);
    return RpcVerdict::Reply;
}

RpcVerdict GetTargetConfig(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    _ISCSI_TARGET record{};
    call.reply.I32(gettargetconfig(target, &record, sizeof record));
    call.reply.Raw(&record, sizeof record);
    return RpcVerdict::Reply;
}

RpcVerdict SetTargetConfig(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    _ISCSI_TARGET record;
    if (!ReadRecord(call.params, &record) || !call.params.ok()) return RpcVerdict::Close;
    _ISCSI_TARGET current{};
    if (gettargetconfig(target, &current, sizeof current) == 0)
        if (int refused = ConfineTargetPaths(record, &current)) return ResultOnly(call, refused);
    return ResultOnly(call, settargetconfig(target, &record, sizeof record));
}

RpcVerdict SetTargetCapacity(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    LONGLONG size = call.params.I64();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, settargetcapacity(target, size));
}

RpcVerdict GetTargetPerformance(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    DWORD values[6] = {};
    call.reply.I32(gettargetperformance(target, &values[0], &values[1], &values[2], &values[3], &values[4],
        &values[5]));
    for (DWORD value : values) call.reply.U32(value);
    return RpcVerdict::Reply;
}

RpcVerdict GetCdpHistory(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    ULONGLONG first = 0;
    ULONGLONG newest = 0;
    call.reply.I32(getcdphistory(target, &first, &newest));
    call.reply.U64(first);
    call.reply.U64(newest);
    return RpcVerdict::Reply;
}

RpcVerdict GetTargetProperties(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    DWORD properties = 0;
    MHANDLE param = 0;
    call.reply.I32(gettargetproperties(target, &properties, &param));
    call.reply.U32(properties);
    call.reply.U64(param);
    return RpcVerdict::Reply;
}

RpcVerdict GetTargetServing(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    DWORD state = TARGET_SERVING_NOT_ENABLED;
    char words[1024] = "";
    call.reply.I32(gettargetserving(target, &state, words, sizeof words));
    call.reply.U32(state);
    call.reply.String(words, strlen(words));
    return RpcVerdict::Reply;
}

// ---- super targets ----

// A super target's virtual-write clients get their stores made in its
// private-write folder, so that folder is confined like a target's.
int ConfineTargetExPaths(const _ISCSI_TARGET_EX& record, const _ISCSI_TARGET_EX* current)
{
    return ConfineRecordPath(record.VirtualWrite.VirtualWritePath, sizeof record.VirtualWrite.VirtualWritePath,
        current ? current->VirtualWrite.VirtualWritePath : nullptr, "super target private-write folder");
}

RpcVerdict AddTargetEx(RpcCall& call)
{
    _ISCSI_TARGET_EX record;
    if (!ReadRecord(call.params, &record)) return RpcVerdict::Close;
    MHANDLE target = 0;
    int result = ConfineTargetExPaths(record, nullptr);
    if (result == 0) result = addtargetex(&target, &record);
    call.reply.I32(result);
    call.reply.U64(target);
    return RpcVerdict::Reply;
}

RpcVerdict GetTargetConfigEx(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    _ISCSI_TARGET_EX record{};
    int result = gettargetconfigex(target, &record);
    BlankTargetExSecrets(&record);
    call.reply.I32(result);
    call.reply.Raw(&record, sizeof record);
    return RpcVerdict::Reply;
}

RpcVerdict SetTargetConfigEx(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    _ISCSI_TARGET_EX record;
    if (!ReadRecord(call.params, &record) || !call.params.ok()) return RpcVerdict::Close;
    _ISCSI_TARGET_EX current{};
    if (gettargetconfigex(target, &current) == 0)
        if (int refused = ConfineTargetExPaths(record, &current)) return ResultOnly(call, refused);
    return ResultOnly(call, settargetconfigex(target, &record));
}

}  // namespace

void RegisterTargetCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_ADD_TARGET, after, AddTarget);
    table.Register(RPC_DELETE_TARGET, after, Handle(deletetarget));
    table.Register(RPC_FIND_NEXT_TARGET, after, HandleToHandle(findnexttarget));
    table.Register(RPC_GET_TARGET_CONFIG, after, GetTargetConfig);
    table.Register(RPC_SET_TARGET_CONFIG, after, SetTargetConfig);
    table.Register(RPC_SET_TARGET_ENABLED, after, HandleAndU32(settargetenable));
    table.Register(RPC_SET_TARGET_CAPACITY, after, SetTargetCapacity);
    table.Register(RPC_TARGET_COMMIT_CHANGE, after, Handle(targetcommitchange));
    table.Register(RPC_GET_TARGET_PERFORMANCE, after, GetTargetPerformance);
    table.Register(RPC_GET_TARGET_PROPERTIES, after, GetTargetProperties);
    table.Register(RPC_GET_CDP_HISTORY, after, GetCdpHistory);
    table.Register(RPC_GET_TARGET_SERVING, after, GetTargetServing);
    table.Register(RPC_ATTACH_TO_POOL_BY_ID, after, HandleAndU32(attachtargettopoolbyid));
    table.Register(RPC_ATTACH_TO_POOL, after, TwoHandles(attachtargettopool));

    table.Register(RPC_ADD_TARGET_EX, after, AddTargetEx);
    table.Register(RPC_DELETE_TARGET_EX, after, Handle(deletetargetex));
    table.Register(RPC_FIND_NEXT_TARGET_EX, after, HandleToHandle(findnexttargetex));
    table.Register(RPC_GET_TARGET_CONFIG_EX, after, GetTargetConfigEx);
    table.Register(RPC_SET_TARGET_CONFIG_EX, after, SetTargetConfigEx);
    table.Register(RPC_SET_TARGET_ENABLED_EX, after, HandleAndU32(settargetenableex));
    table.Register(RPC_GET_IS_TARGET_EX, after, HandleToU32(getistargetex));
    table.Register(RPC_GET_TARGET_EX_LUN_STATUS, after, HandleToTwoU32(getlunstatus));
    table.Register(RPC_REBUILD_TARGET_EX, after, Handle(rebuildtargetex));
}
