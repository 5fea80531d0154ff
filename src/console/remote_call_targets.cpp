// Client operations of the server and its server pools, targets, super
// targets, IP filters and connected clients.
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

namespace {

// A record travels raw at its full size; an absent one as zeros, so the
// request keeps its layout.
template <class Record>
void PutRecord(RpcWriter& out, const Record* record)
{
    // Both branches write sizeof(Record) bytes, so the struct's memory layout is the wire layout.
    // Adding a field to a record changes each request that carries it.
    if (record)
        out.Raw(record, sizeof *record);
    else
        out.Zeros(sizeof(Record));
}

CRemoteCallClient::BuildRequest OneHandle(MHANDLE handle)
{
    // Captured by value: the builder is returned and runs after this function's parameter is gone.
    return [handle](RpcWriter& out) { out.U64(handle); };
}

// The first argument is written first. Callers pass the owning or target handle first and the
// client or pool handle second; a swap would compile without a warning.
CRemoteCallClient::BuildRequest TwoHandles(MHANDLE first, MHANDLE second)
{
    return [first, second](RpcWriter& out) {
        out.U64(first);
        out.U64(second);
    };
}

// The handle goes out as 64 bits and the value as 32 bits, so this serves flags and IDs but not a
// second handle.
CRemoteCallClient::BuildRequest HandleAndU32(MHANDLE handle, DWORD value)
{
    return [handle, value](RpcWriter& out) {
        out.U64(handle);
        out.U32(value);
    };
}

}  // namespace

// ---- the server and its server pools ----

DWORD CRemoteCallClient::SetServerConfig(MHANDLE hServer, _ISCSI_SERVER_CONFIG* ServiceConfig)
{
    // The handle selects the server and the record follows it. A null ServiceConfig does not
    // cancel the call: the server receives a record full of zeros.
    return ResultOnly(*this, RPC_SET_SERVER_CONFIG, [&](RpcWriter& out) {
        out.U64(hServer);
        PutRecord(out, ServiceConfig);
    });
}

DWORD CRemoteCallClient::GetServerConfig(MHANDLE hServer, _ISCSI_SERVER_CONFIG* ServiceConfig)
{
    // The reply is read at the record's full size, the same size PutRecord writes in
    // SetServerConfig, so the two stay in step when the struct changes.
    return FixedRecord(*this, RPC_GET_SERVER_CONFIG, OneHandle(hServer), ServiceConfig, sizeof(_ISCSI_SERVER_CONFIG));
}

DWORD CRemoteCallClient::ServerIsStarted(MHANDLE hServer, DWORD* bStarted)
{
    return FixedU32(*this, RPC_SERVER_IS_STARTED, OneHandle(hServer), bStarted);
}

DWORD CRemoteCallClient::StartServer(MHANDLE hServer)
{
    return ResultOnly(*this, RPC_START_SERVER, OneHandle(hServer));
}

DWORD CRemoteCallClient::StopServer(MHANDLE hServer)
{
    return ResultOnly(*this, RPC_STOP_SERVER, OneHandle(hServer));
}

DWORD CRemoteCallClient::GetServerFeatureSet(DWORD* FeatureSet)
{
    // This command has no request fields, so a null builder is passed in place of a function that
    // writes nothing.
    return FixedU32(*this, RPC_GET_SERVER_FEATURE_SET, nullptr, FeatureSet);
}

DWORD CRemoteCallClient::FindNextServerPool(MHANDLE StartServer, MHANDLE* FindServer)
{
    return FixedU64(*this, RPC_FIND_NEXT_SERVER_POOL, OneHandle(StartServer), FindServer);
}

DWORD CRemoteCallClient::AddServerPool(MHANDLE* hServer, _ISCSI_SERVER_CONFIG* ServiceConfig)
{
    // hServer is purely an output here. Its value on entry is not sent; the request is the record
    // alone.
    return FixedU64(*this, RPC_ADD_SERVER_POOL, [&](RpcWriter& out) { PutRecord(out, ServiceConfig); }, hServer);
}

DWORD CRemoteCallClient::DeleteServerPool(MHANDLE hServer)
{
    return ResultOnly(*this, RPC_DELETE_SERVER_POOL, OneHandle(hServer));
}

// ---- targets ----

DWORD CRemoteCallClient::AddTarget(MHANDLE* hServer, _ISCSI_TARGET* ServiceConfig)
{
    // The parameter called hServer receives the 64-bit value of the reply to the add-target
    // command. In the target operations below, the same name carries the target's handle, not a
    // server's.
    return FixedU64(*this, RPC_ADD_TARGET, [&](RpcWriter& out) { PutRecord(out, ServiceConfig); }, hServer);
}

DWORD CRemoteCallClient::DeleteTarget(MHANDLE hServer)
{
    return ResultOnly(*this, RPC_DELETE_TARGET, OneHandle(hServer));
}

DWORD CRemoteCallClient::FindNextTarget(MHANDLE StartServer, MHANDLE* FindServer)
{
    return FixedU64(*this, RPC_FIND_NEXT_TARGET, OneHandle(StartServer), FindServer);
}

DWORD CRemoteCallClient::GetTargetConfig(MHANDLE hServer, _ISCSI_TARGET* ServiceConfig)
{
    return FixedRecord(*this, RPC_GET_TARGET_CONFIG, OneHandle(hServer), ServiceConfig, sizeof(_ISCSI_TARGET));
}

DWORD CRemoteCallClient::SetTargetConfig(MHANDLE hServer, _ISCSI_TARGET* ServiceConfig)
{
    return ResultOnly(*this, RPC_SET_TARGET_CONFIG, [&](RpcWriter& out) {
        out.U64(hServer);
        PutRecord(out, ServiceConfig);
    });
}

DWORD CRemoteCallClient::SetTargetEnabled(MHANDLE hServer, DWORD bEnable)
{
    return ResultOnly(*this, RPC_SET_TARGET_ENABLED, HandleAndU32(hServer, bEnable));
}

// The size is written as a signed 64-bit number, so a negative value is sent unchanged; no range
// is checked on this side.
DWORD CRemoteCallClient::SetTargetCapacity(MHANDLE hTarget, LONGLONG Size)
{
    return ResultOnly(*this, RPC_SET_TARGET_CAPACITY, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.I64(Size);
    });
}

DWORD CRemoteCallClient::TargetCommitChange(MHANDLE hTarget)
{
    return ResultOnly(*this, RPC_TARGET_COMMIT_CHANGE, OneHandle(hTarget));
}

DWORD CRemoteCallClient::GetTargetPerformance(MHANDLE hTarget, DWORD* ReadSpeed, DWORD* WriteSpeed,
                                              DWORD* AvgReadSpeed, DWORD* AvgWriteSpeed, DWORD* AvgReadAccess,
                                              DWORD* AvgWriteAccess)
{
    // The order of this array is the order of the six numbers in the reply. Moving an entry would
    // put a value in the wrong output without any error.
    DWORD* outputs[] = {ReadSpeed, WriteSpeed, AvgReadSpeed, AvgWriteSpeed, AvgReadAccess, AvgWriteAccess};
    return Request(RPC_GET_TARGET_PERFORMANCE, OneHandle(hTarget), [&](RpcReplyStream& in, int*) {
        for (DWORD* output : outputs) {
            DWORD scratch = 0;
            // A null output still takes its number off the stream. If ReadSpeed is null, the first
            // number goes to scratch and WriteSpeed still gets the second; skipping the read would
            // shift all the later values by one.
            int code = in.U32(output ? output : &scratch);
            // The first failed read ends the loop. Outputs filled before it keep their new values,
            // so a caller should use none of them unless the call succeeds.
            if (code) return code;
        }
        return 0;
    });
}

// Both pointers must be valid: unlike GetTargetPerformance, there is no scratch variable for an
// output the caller does not want. If the second read fails, *First has already been overwritten.
DWORD CRemoteCallClient::GetCdpHistory(MHANDLE hTarget, ULONGLONG* First, ULONGLONG* Newest)
{
    return Request(RPC_GET_CDP_HISTORY, OneHandle(hTarget), [&](RpcReplyStream& in, int*) {
        int code = in.Fixed(First, sizeof *First);
        if (code == 0) code = in.Fixed(Newest, sizeof *Newest);
        return code;
    });
}

DWORD CRemoteCallClient::GetTargetProperties(MHANDLE hTarget, DWORD* Properties, MHANDLE* hParam)
{
    return Request(RPC_GET_TARGET_PROPERTIES, OneHandle(hTarget), [&](RpcReplyStream& in, int*) {
        DWORD properties = 0;
        MHANDLE param = 0;
        // Either output may be null; its field is then read into a local, so that the 32-bit
        // properties and the handle after them are each taken from their own place in the reply.
        int code = in.U32(Properties ? Properties : &properties);
        // sizeof param is the size of an MHANDLE and holds for both destinations. Taking sizeof
        // hParam would measure the pointer instead.
        if (code == 0) code = in.Fixed(hParam ? hParam : &param, sizeof param);
        return code;
    });
}

DWORD CRemoteCallClient::GetTargetServing(MHANDLE hTarget, DWORD* State, std::string* Words)
{
    return Request(RPC_GET_TARGET_SERVING, OneHandle(hTarget), [&](RpcReplyStream& in, int*) {
        // The text is received in a fixed buffer, whose size is passed on as the limit for the
        // read. State and Words must both be valid pointers.
        char words[1024] = {};
        int code = in.U32(State);
        if (code == 0) code = in.String(words, sizeof words);
        // Words is assigned only after both reads succeed, so a failed call leaves the caller's
        // string as it was. *State may already have changed by then.
        if (code == 0) *Words = words;
        return code;
    });
}

DWORD CRemoteCallClient::AttachToPoolByID(MHANDLE hTarget, DWORD PoolID)
{
    // The pool is given here by a 32-bit ID, while AttachToPool sends a 64-bit handle under
    // another command; the two values are not interchangeable.
    return ResultOnly(*this, RPC_ATTACH_TO_POOL_BY_ID, HandleAndU32(hTarget, PoolID));
}

DWORD CRemoteCallClient::AttachToPool(MHANDLE hTarget, MHANDLE hPool)
{
    return ResultOnly(*this, RPC_ATTACH_TO_POOL, TwoHandles(hTarget, hPool));
}

// ---- super targets ----

DWORD CRemoteCallClient::AddTargetEx(MHANDLE* hTargetEx, _ISCSI_TARGET_EX* ServiceConfig)
{
    return FixedU64(*this, RPC_ADD_TARGET_EX, [&](RpcWriter& out) { PutRecord(out, ServiceConfig); }, hTargetEx);
}

DWORD CRemoteCallClient::DeleteTargetEx(MHANDLE hTargetEx)
{
    return ResultOnly(*this, RPC_DELETE_TARGET_EX, OneHandle(hTargetEx));
}

DWORD CRemoteCallClient::FindNextTargetEx(MHANDLE StartTargetEx, MHANDLE* FindTargetEx)
{
    return FixedU64(*this, RPC_FIND_NEXT_TARGET_EX, OneHandle(StartTargetEx), FindTargetEx);
}

DWORD CRemoteCallClient::GetTargetConfigEx(MHANDLE hTargetEx, _ISCSI_TARGET_EX* ServiceConfig)
{
    return FixedRecord(*this, RPC_GET_TARGET_CONFIG_EX, OneHandle(hTargetEx), ServiceConfig,
        sizeof(_ISCSI_TARGET_EX));
}

DWORD CRemoteCallClient::SetTargetConfigEx(MHANDLE hTargetEx, _ISCSI_TARGET_EX* ServiceConfig)
{
    // Same layout as SetTargetConfig, handle first and then the record, but with the larger-family
    // command and the _ISCSI_TARGET_EX record. The record type must match the command, since its
    // size is not sent.
    return ResultOnly(*this, RPC_SET_TARGET_CONFIG_EX, [&](RpcWriter& out) {
        out.U64(hTargetEx);
        PutRecord(out, ServiceConfig);
    });
}

DWORD CRemoteCallClient::SetTargetEnabledEx(MHANDLE hTargetEx, DWORD bEnable)
{
    return ResultOnly(*this, RPC_SET_TARGET_ENABLED_EX, HandleAndU32(hTargetEx, bEnable));
}

DWORD CRemoteCallClient::GetIsTargetEx(MHANDLE hTargetEx, DWORD* bValue)
{
    return FixedU32(*this, RPC_GET_IS_TARGET_EX, OneHandle(hTargetEx), bValue);
}

DWORD CRemoteCallClient::GetTargetExLunStatus(MHANDLE hTargetEx, DWORD* Status, DWORD* Param)
{
    return Request(RPC_GET_TARGET_EX_LUN_STATUS, OneHandle(hTargetEx), [&](RpcReplyStream& in, int*) {
        // One scratch variable can stand in for both fields because its value is never looked at.
        // The reads still happen, so Param gets the second number even when Status is null.
        DWORD scratch = 0;
        int code = in.U32(Status ? Status : &scratch);
        if (code == 0) code = in.U32(Param ? Param : &scratch);
        return code;
    });
}

DWORD CRemoteCallClient::RebuildTargetEx(MHANDLE hTargetEx)
{
    return ResultOnly(*this, RPC_REBUILD_TARGET_EX, OneHandle(hTargetEx));
}

// ---- IP filters and connected clients ----

DWORD CRemoteCallClient::AddStaticClient(MHANDLE hServer, _CLIENTCONFIG* ClientConfig, MHANDLE* hNew)
{
    // The new handle comes back through ReturnedHandle, while the other add operations here that
    // give a handle use FixedU64. Keep that difference when using one as a pattern for another.
    return ReturnedHandle(
        *this, RPC_ADD_STATIC_CLIENT,
        [&](RpcWriter& out) {
            out.U64(hServer);
            PutRecord(out, ClientConfig);
        },
        hNew);
}

DWORD CRemoteCallClient::FindNextStaticClient(MHANDLE hServer, MHANDLE hStartClient, MHANDLE* FindClient)
{
    return FixedU64(*this, RPC_FIND_NEXT_STATIC_CLIENT, TwoHandles(hServer, hStartClient), FindClient);
}

DWORD CRemoteCallClient::DeleteStaticClient(MHANDLE hServer, MHANDLE hClient)
{
    return ResultOnly(*this, RPC_DELETE_STATIC_CLIENT, TwoHandles(hServer, hClient));
}

DWORD CRemoteCallClient::SetStaticClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig)
{
    // Target, client and record, in that order. SetClientConfig writes the same three fields, so
    // only the command decides whether a static client or a client is changed.
    return ResultOnly(*this, RPC_SET_STATIC_CLIENT_CONFIG, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hClient);
        PutRecord(out, ClientConfig);
    });
}

DWORD CRemoteCallClient::GetStaticClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig)
{
    return FixedRecord(*this, RPC_GET_STATIC_CLIENT_CONFIG, TwoHandles(hTarget, hClient), ClientConfig,
        sizeof(_CLIENTCONFIG));
}

DWORD CRemoteCallClient::AddClient(MHANDLE hServer, _CLIENTCONFIG* ClientConfig)
{
    // The request has the same fields as AddStaticClient, but only a result is returned: the
    // caller gets no handle for the added client.
    return ResultOnly(*this, RPC_ADD_CLIENT, [&](RpcWriter& out) {
        out.U64(hServer);
        PutRecord(out, ClientConfig);
    });
}

DWORD CRemoteCallClient::FindNextClient(MHANDLE hServer, MHANDLE hStartClient, MHANDLE* FindClient)
{
    return FixedU64(*this, RPC_FIND_NEXT_CLIENT, TwoHandles(hServer, hStartClient), FindClient);
}

DWORD CRemoteCallClient::DeleteClient(MHANDLE hServer, MHANDLE hClient)
{
    return ResultOnly(*this, RPC_DELETE_CLIENT, TwoHandles(hServer, hClient));
}

DWORD CRemoteCallClient::SetClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig)
{
    return ResultOnly(*this, RPC_SET_CLIENT_CONFIG, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hClient);
        PutRecord(out, ClientConfig);
    });
}

DWORD CRemoteCallClient::GetClientConfig(MHANDLE hTarget, MHANDLE hClient, _CLIENTCONFIG* ClientConfig)
{
    // The handle order matches SetClientConfig, so a record read here can be changed and written
    // back with the same pair of handles.
    return FixedRecord(*this, RPC_GET_CLIENT_CONFIG, TwoHandles(hTarget, hClient), ClientConfig,
        sizeof(_CLIENTCONFIG));
}
