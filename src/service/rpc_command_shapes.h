// Handlers of the common request shapes of the management commands, so
// each command is its flat function and shape only. Every shape reads its
// whole request first and ends the connection when it is shorter than its
// layout; output values start zeroed, so unset reply fields are zero.
#pragma once

#include "common/records.h"
#include "service/rpc_commands.h"

namespace rpc_shapes {

// u64 handle -> result only.
RpcHandler Handle(int (*function)(MHANDLE));
// u64, u64 -> result only.
RpcHandler TwoHandles(int (*function)(MHANDLE, MHANDLE));
// u64, u32 -> result only.
RpcHandler HandleAndU32(int (*function)(MHANDLE, DWORD));
// u64 -> result, u64.
RpcHandler HandleToHandle(int (*function)(MHANDLE, MHANDLE*));
// u64, u64 -> result, u64.
RpcHandler TwoHandlesToHandle(int (*function)(MHANDLE, MHANDLE, MHANDLE*));
// u64 -> result, u32.
RpcHandler HandleToU32(int (*function)(MHANDLE, DWORD*));
// u64 -> result, u32, u32.
RpcHandler HandleToTwoU32(int (*function)(MHANDLE, DWORD*, DWORD*));

// Reads a raw record of its exact size; false when the request is short.
template <class Record>
bool ReadRecord(RpcReader& params, Record* record)
{
    return params.Raw(record, sizeof *record);
}

inline RpcVerdict ResultOnly(RpcCall& call, int result)
{
    call.reply.I32(result);
    return RpcVerdict::Reply;
}

}  // namespace rpc_shapes
