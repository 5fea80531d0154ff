// Commands of IP filters (61-65) and connected clients (71-74).
#include "service/rpc_management_commands.h"

#include "common/result_codes.h"
#include "configdb/filters.h"
#include "service/management.h"
#include "service/rpc_command_shapes.h"

using namespace rpc_shapes;

namespace {

// Two kinds of bad input end differently: a request too short for the handle and record closes the
// connection, while a complete record that fails the filter check is answered with a result.
RpcVerdict AddStaticClient(RpcCall& call)
{
    MHANDLE owner = call.params.U64();
    // Left unset because ReadRecord must fill it whole; when that fails the handler returns before
    // the record is looked at.
    _CLIENTCONFIG record;
    if (!ReadRecord(call.params, &record) || !call.params.ok()) return RpcVerdict::Close;
    MHANDLE filter = 0;
    // A refused record never reaches addstaticclient, so filter is still 0 in the reply.
    call.reply.I32(FilterRecordAcceptable(&record) ? addstaticclient(owner, &record, &filter)
                                                   : RC_WIN32_INVALID_PARAMETER);
    call.reply.U64(filter);
    return RpcVerdict::Reply;
}

// u64 owner, u64 client, record -> result only. A filter's record is
// checked before it is stored.
RpcHandler SetConfig(int (*function)(MHANDLE, MHANDLE, _CLIENTCONFIG*), bool filter)
{
    // Captured by value: the handler runs long after SetConfig has returned and its parameters are
    // gone.
    return [function, filter](RpcCall& call) {
        MHANDLE owner = call.params.U64();
        MHANDLE client = call.params.U64();
        _CLIENTCONFIG record;
        if (!ReadRecord(call.params, &record) || !call.params.ok()) return RpcVerdict::Close;
        // Tested only after the whole request was read, so the record is complete here.
        if (filter && !FilterRecordAcceptable(&record)) return ResultOnly(call, RC_WIN32_INVALID_PARAMETER);
        return ResultOnly(call, function(owner, client, &record));
    };
}

// u64 owner, u64 client -> result, record.
RpcHandler GetConfig(int (*function)(MHANDLE, MHANDLE, _CLIENTCONFIG*))
{
    return [function](RpcCall& call) {
        MHANDLE owner = call.params.U64();
        MHANDLE client = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        // The record is sent even when the function fails, so it starts zeroed to keep stack
        // contents out of the reply.
        _CLIENTCONFIG record{};
        call.reply.I32(function(owner, client, &record));
        call.reply.Raw(&record, sizeof record);
        return RpcVerdict::Reply;
    };
}

}  // namespace

void RegisterClientCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_ADD_STATIC_CLIENT, after, AddStaticClient);
    table.Register(RPC_FIND_NEXT_STATIC_CLIENT, after, TwoHandlesToHandle(findnextstaticclient));
    table.Register(RPC_DELETE_STATIC_CLIENT, after, TwoHandles(deletestaticclient));
    // The flag is true here because this record is a filter's; RPC_SET_CLIENT_CONFIG passes false,
    // and its record goes to setclientconfig without the FilterRecordAcceptable test.
    table.Register(RPC_SET_STATIC_CLIENT_CONFIG, after, SetConfig(setstaticclientconfig, true));
    table.Register(RPC_GET_STATIC_CLIENT_CONFIG, after, GetConfig(getstaticclientconfig));
    table.Register(RPC_FIND_NEXT_CLIENT, after, TwoHandlesToHandle(findnextclient));
    table.Register(RPC_DELETE_CLIENT, after, TwoHandles(deleteclient));
    table.Register(RPC_SET_CLIENT_CONFIG, after, SetConfig(setclientconfig, false));
    table.Register(RPC_GET_CLIENT_CONFIG, after, GetConfig(getclientconfig));
}
