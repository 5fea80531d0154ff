// Commands of the server and its server pools (10-18).
#include "service/rpc_management_commands.h"

#include "service/management.h"
#include "service/management_records.h"
#include "service/rpc_command_shapes.h"

using namespace rpc_shapes;

namespace {

// A record that cannot be read whole closes the connection before anything is changed.
RpcVerdict SetServerConfig(RpcCall& call)
{
    MHANDLE server = call.params.U64();
    _ISCSI_SERVER_CONFIG config;
    if (!ReadRecord(call.params, &config) || !call.params.ok()) return RpcVerdict::Close;
    int result = setserverconfig(server, &config);
    // Blanked only after setserverconfig has used the record; doing it earlier would store the
    // blanked values.
    BlankServerSecrets(&config);
    return ResultOnly(call, result);
}

RpcVerdict GetServerConfig(RpcCall& call)
{
    MHANDLE server = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    // Zeroed first because the whole record is sent even when the call fails, and it must not
    // carry leftover stack bytes.
    _ISCSI_SERVER_CONFIG config{};
    int result = getserverconfig(server, &config);
    // Must come before the record is copied into the reply, or the client would receive the
    // secrets.
    BlankServerSecrets(&config);
    call.reply.I32(result);
    call.reply.Raw(&config, sizeof config);
    return RpcVerdict::Reply;
}

RpcVerdict GetServerFeatureSet(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.U32(kRpcServerFeatureSet);
    return RpcVerdict::Reply;
}

RpcVerdict AddServerPool(RpcCall& call)
{
    _ISCSI_SERVER_CONFIG config;
    if (!ReadRecord(call.params, &config)) return RpcVerdict::Close;
    MHANDLE pool = 0;
    call.reply.I32(addserverpool(&pool, &config));
    // Written after the call that fills it; the handle is sent on failure too, so the reply keeps
    // one length.
    call.reply.U64(pool);
    return RpcVerdict::Reply;
}

}  // namespace

// Commands with plain arguments use the ready-made shapes; the others have their own handlers
// above.
void RegisterServerCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_SET_SERVER_CONFIG, after, SetServerConfig);
    table.Register(RPC_GET_SERVER_CONFIG, after, GetServerConfig);
    table.Register(RPC_SERVER_IS_STARTED, after, HandleToU32(serverisstarted));
    table.Register(RPC_START_SERVER, after, Handle(startserver));
    table.Register(RPC_STOP_SERVER, after, Handle(stopserver));
    table.Register(RPC_GET_SERVER_FEATURE_SET, after, GetServerFeatureSet);
    table.Register(RPC_FIND_NEXT_SERVER_POOL, after, HandleToHandle(findnextserverpool));
    table.Register(RPC_ADD_SERVER_POOL, after, AddServerPool);
    table.Register(RPC_DELETE_SERVER_POOL, after, Handle(deleteserverpool));
}
