// Commands of a target's snapshots (140-153, 159), each calling its flat
// management function.
#include "service/rpc_snapshot_commands.h"

#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "service/management_snapshots.h"
#include "service/rpc_command_shapes.h"

#include <string>
#include <vector>

using namespace rpc_shapes;

namespace {

// Fields are read in wire order and checked once at the end, so a short request closes the
// connection before any snapshot is made.
RpcVerdict CreateSnapshot(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE parent = call.params.U64();
    std::string name = call.params.String(kRpcLongTextCap);
    std::string description = call.params.String(kRpcLongTextCap);
    DWORD goTo = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    // The texts go on as C strings, which end at the first zero byte: a name of "ab", a zero and
    // "cd" would become "ab". Such a request is answered with an error code and the connection
    // stays open.
    if (call.params.TextHoldsZero()) return ResultOnly(call, RC_TEXT_HOLDS_ZERO_BYTE);
    return ResultOnly(call, createsnapshot(target, parent, name.c_str(), description.c_str(), goTo));
}

// u64 target, u64 snapshot -> result, then the record whatever the result.
template <class Record>
RpcHandler RecordOfSnapshot(int (*function)(MHANDLE, MHANDLE, Record*))
{
    // The function pointer is captured by value, so the handler stays usable after this function
    // has returned.
    return [function](RpcCall& call) {
        MHANDLE target = call.params.U64();
        MHANDLE snapshot = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        // Zeroed so that a failing call sends zeros and not stack contents.
        Record record{};
        call.reply.I32(function(target, snapshot, &record));
        call.reply.Raw(&record, sizeof record);
        return RpcVerdict::Reply;
    };
}

// The target and snapshot handles come before the record on the wire, and nothing is set unless
// all three were read.
RpcVerdict SetSnapshotInfo(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE snapshot = call.params.U64();
    _SNAPSHOT_INFO info;
    if (!ReadRecord(call.params, &info) || !call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, setsnapshot(target, snapshot, &info));
}

// Lists the snapshots under a parent into a buffer sized by the client's capacity, which is capped
// and then rounded down. With records of 100 bytes, a capacity of 250 would give two records and a
// bufferBytes of 200.
RpcVerdict GetSnapshots(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE parent = call.params.U64();
    uint32_t capacity = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    // Whole records only, in a buffer no larger than the cap of a list.
    std::vector<_SNAPSHOT_INFO> list(RpcCapCapacity(capacity) / sizeof(_SNAPSHOT_INFO));
    const auto bufferBytes = static_cast<DWORD>(list.size() * sizeof(_SNAPSHOT_INFO));
    // Goes in as the room available and may come back changed, so bufferBytes keeps the real
    // length of the buffer for the reply.
    DWORD size = bufferBytes;
    // With no room for even one record the function gets a null buffer and a size of 0.
    int result = getsnapshots(target, parent, list.empty() ? nullptr : list.data(), &size);
    RpcReplySizedList(call.reply, result, list.data(), size, bufferBytes);
    return RpcVerdict::Reply;
}

RpcVerdict GetSnapshotByName(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    std::string name = call.params.String(kRpcNameCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    MHANDLE snapshot = 0;
    // A refused text takes the place of the call's result and leaves the handle 0, so the reply
    // still has both its fields. The result must be written first, since that call is what fills
    // the handle.
    call.reply.I32(call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                               : getsnapshotbyname(target, name.c_str(), &snapshot));
    call.reply.U64(snapshot);
    return RpcVerdict::Reply;
}

// u64 target, str(256) name -> result only.
RpcHandler ByName(int (*function)(MHANDLE, const char*))
{
    // Shared by delete and revert, where a name cut at a zero byte could hit a different snapshot;
    // it is refused before the function is called.
    return [function](RpcCall& call) {
        MHANDLE target = call.params.U64();
        std::string name = call.params.String(kRpcNameCap);
        if (!call.params.ok()) return RpcVerdict::Close;
        if (call.params.TextHoldsZero()) return ResultOnly(call, RC_TEXT_HOLDS_ZERO_BYTE);
        return ResultOnly(call, function(target, name.c_str()));
    };
}

}  // namespace

// The by-name commands have their own ids beside the ones that take a snapshot handle. Every entry
// requires a login.
void RegisterSnapshotCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_CREATE_SNAPSHOT, after, CreateSnapshot);
    table.Register(RPC_GET_SNAPSHOT_COUNT, after, HandleToU32(getsnapshotcount));
    table.Register(RPC_GET_SNAPSHOT, after, RecordOfSnapshot(getsnapshot));
    table.Register(RPC_SET_SNAPSHOT_INFO, after, SetSnapshotInfo);
    table.Register(RPC_GET_SNAPSHOTS, after, GetSnapshots);
    table.Register(RPC_GET_SNAPSHOT_BY_NAME, after, GetSnapshotByName);
    table.Register(RPC_GET_CURRENT_SNAPSHOT, after, HandleToHandle(getcurrentsnapshot));
    table.Register(RPC_SET_CURRENT_SNAPSHOT, after, TwoHandles(setcurrentsnapshot));
    table.Register(RPC_GET_SNAPSHOT_STAT, after, RecordOfSnapshot(getsnapshotstat));
    table.Register(RPC_COMMIT_SNAPSHOT, after, TwoHandles(commitsnapshot));
    table.Register(RPC_REVERT_TO_SNAPSHOT, after, TwoHandles(reverttosnapshot));
    table.Register(RPC_DELETE_SNAPSHOT, after, TwoHandles(deletesnapshot));
    table.Register(RPC_DELETE_SNAPSHOT_BY_NAME, after, ByName(deletesnapshotbyname));
    table.Register(RPC_REVERT_TO_SNAPSHOT_BY_NAME, after, ByName(reverttosnapshotbyname));
    table.Register(RPC_GET_SNAPSHOT_ENABLED, after, Handle(getsnapshot_enabled));
}
