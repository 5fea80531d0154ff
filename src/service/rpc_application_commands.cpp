// Commands of replication applications, each calling its flat management
// function.
#include "service/rpc_application_commands.h"

#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "service/management_applications.h"
#include "service/rpc_command_shapes.h"

#include <openssl/crypto.h>

#include <string>

using namespace rpc_shapes;

namespace {

// str(260) target name, then the record: 220 and 221.
bool ReadNameAndRecord(RpcCall& call, std::string* name, _ISCSI_APPLICATION* record)
{
    *name = call.params.String(kRpcPathCap);
    // String has no status of its own to return, so a request that ended inside the name shows
    // only in ok().
    return ReadRecord(call.params, record) && call.params.ok();
}

// A short request closes the connection, while a name with a zero byte is a complete request and
// gets a result the client can read.
RpcVerdict CheckCreate(RpcCall& call)
{
    std::string name;
    _ISCSI_APPLICATION record{};
    if (!ReadNameAndRecord(call, &name, &record)) return RpcVerdict::Close;
    // c_str() ends the name at its first zero byte, so a name of "disk", a zero byte and "x" would
    // be taken for "disk"; the function is not called for such a name. A name over its cap also
    // sets TextHoldsZero, and ServeRequest then puts RC_TEXT_TOO_LONG in place of this code.
    const int rc = call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                               : checkapplicationcreate(name.c_str(), &record, sizeof record);
    // Wiped once the call is done with it. A plain memset of a local that is not read again may be
    // optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(&record, sizeof record);
    return ResultOnly(call, rc);
}

RpcVerdict Create(RpcCall& call)
{
    std::string name;
    _ISCSI_APPLICATION record{};
    if (!ReadNameAndRecord(call, &name, &record)) return RpcVerdict::Close;
    // Stays 0 when the name is refused before createapplication is called, so a refusal has the
    // same layout as a success: result, then handle.
    MHANDLE handle = 0;
    call.reply.I32(call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                               : createapplication(&handle, name.c_str(), &record, sizeof record));
    call.reply.U64(handle);
    OPENSSL_cleanse(&record, sizeof record);
    return RpcVerdict::Reply;
}

RpcVerdict GetConfig(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    // Zeroed because the whole record is sent whatever the result is; otherwise a failed call
    // could send leftover stack bytes to the client.
    _ISCSI_APPLICATION record{};
    call.reply.I32(getapplicationconfig(target, application, &record, sizeof record));
    call.reply.Raw(&record, sizeof record);
    return RpcVerdict::Reply;
}

// Nothing here is read through String, so there is no TextHoldsZero test as in Create; the record
// goes on as raw bytes with its size.
RpcVerdict SetConfig(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    _ISCSI_APPLICATION record{};
    if (!ReadRecord(call.params, &record) || !call.params.ok()) return RpcVerdict::Close;
    // The result is kept so that the record can be wiped before the reply is written.
    const int rc = setapplicationconfig(target, application, &record, sizeof record);
    OPENSSL_cleanse(&record, sizeof record);
    return ResultOnly(call, rc);
}

RpcVerdict StartSync(RpcCall& call)
{
    // One statement for each parameter keeps the wire order; as arguments of a single call the
    // reads could run in any order.
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    DWORD full = call.params.U32();
    // The wire value is unsigned and the cast keeps its bits, so 0xFFFFFFFFFFFFFFFF becomes -1.
    auto offset = static_cast<LONGLONG>(call.params.U64());
    auto length = static_cast<LONGLONG>(call.params.U64());
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, startapplicationsync(target, application, full, offset, length));
}

RpcVerdict GetSyncStatus(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    // Both are sent after a failure too, as 0 unless the call set them.
    DWORD status = 0, param = 0;
    call.reply.I32(getapplicationsyncstatus(target, application, &status, &param));
    call.reply.U32(status);
    call.reply.U32(param);
    return RpcVerdict::Reply;
}

// u64 target, u64 application, u32 value: 166 and 230.
template <int (*Function)(MHANDLE, MHANDLE, DWORD)>
RpcVerdict TwoHandlesAndValue(RpcCall& call)
{
    // Function is a template argument, so each instance is an ordinary function that can be
    // registered without a lambda to hold the pointer.
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    DWORD value = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, Function(target, application, value));
}

RpcVerdict GetDifference(RpcCall& call)
{
    MHANDLE target = call.params.U64();
    MHANDLE application = call.params.U64();
    DWORD lun = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    LONGLONG offset = 0, length = 0;
    call.reply.I32(getapplicationdifference(target, application, lun, &offset, &length));
    // The bits go out unchanged: -1 is sent as 0xFFFFFFFFFFFFFFFF, and the client has to read it
    // back as signed.
    call.reply.U64(static_cast<uint64_t>(offset));
    call.reply.U64(static_cast<uint64_t>(length));
    return RpcVerdict::Reply;
}

}  // namespace

// No handler here looks at the login state, because ServeRequest ends a connection that sends a
// LoggedIn code too early without calling the handler.
void RegisterApplicationCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_CHECK_APPLICATION_CREATE, after, CheckCreate);
    table.Register(RPC_CREATE_APPLICATION, after, Create);
    table.Register(RPC_FIND_NEXT_APPLICATION, after, TwoHandlesToHandle(findnextapplication));
    table.Register(RPC_GET_APPLICATION_CONFIG, after, GetConfig);
    table.Register(RPC_SET_APPLICATION_CONFIG, after, SetConfig);
    table.Register(RPC_REPARE_APP_CONNECTION, after, TwoHandles(repareapplicationconnection));
    table.Register(RPC_DELETE_APPLICATION, after, TwoHandles(deleteapplication));
    table.Register(RPC_START_APPLICATION_VERIFY, after, TwoHandles(startapplicationverify));
    table.Register(RPC_START_APPLICATION_SYNC, after, StartSync);
    table.Register(RPC_CANCEL_APPLICATION_SYNC, after, TwoHandles(cancelapplicationsync));
    table.Register(RPC_GET_APPLICATION_SYNC_STATUS, after, GetSyncStatus);
    // The shared shapes have none for two handles and a DWORD, so the template above supplies the
    // handler.
    table.Register(RPC_SET_APPLICATION_SYNC_STATUS, after, TwoHandlesAndValue<setapplicationsyncstatus>);
    table.Register(RPC_GET_APPLICATION_DIFFER_DATA, after, GetDifference);
    table.Register(RPC_CHOOSE_APPLICATION_SPLIT_SIDE, after, TwoHandlesAndValue<chooseapplicationsplitside>);
}
