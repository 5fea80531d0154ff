/*
 * Turns plain management functions into command handlers. Each factory returns a lambda that holds
 * the function pointer; the command table stores it and the connection loop calls it for a request
 * with that code. The lambda takes its parameters from the call's reader in wire order, calls the
 * function and writes the function's return value as the i32 result, followed by any output
 * values. A function's failure is therefore an ordinary reply, and only a short request yields
 * Close.
 */
#include "service/rpc_command_shapes.h"

namespace rpc_shapes {

RpcHandler Handle(int (*function)(MHANDLE))
{
    // The pointer is copied into the lambda, which outlives this call.
    return [function](RpcCall& call) {
        MHANDLE handle = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        return ResultOnly(call, function(handle));
    };
}

RpcHandler TwoHandles(int (*function)(MHANDLE, MHANDLE))
{
    return [function](RpcCall& call) {
        // Separate statements fix which handle is read first; argument evaluation order would not.
        MHANDLE first = call.params.U64();
        MHANDLE second = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        return ResultOnly(call, function(first, second));
    };
}

RpcHandler HandleAndU32(int (*function)(MHANDLE, DWORD))
{
    return [function](RpcCall& call) {
        MHANDLE handle = call.params.U64();
        DWORD value = call.params.U32();
        if (!call.params.ok()) return RpcVerdict::Close;
        return ResultOnly(call, function(handle, value));
    };
}

RpcHandler HandleToHandle(int (*function)(MHANDLE, MHANDLE*))
{
    return [function](RpcCall& call) {
        MHANDLE handle = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        MHANDLE out = 0;
        // The result must precede the handle, and the call must finish before out is written
        // below.
        call.reply.I32(function(handle, &out));
        call.reply.U64(out);
        return RpcVerdict::Reply;
    };
}

RpcHandler TwoHandlesToHandle(int (*function)(MHANDLE, MHANDLE, MHANDLE*))
{
    return [function](RpcCall& call) {
        MHANDLE first = call.params.U64();
        MHANDLE second = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        MHANDLE out = 0;
        call.reply.I32(function(first, second, &out));
        call.reply.U64(out);
        return RpcVerdict::Reply;
    };
}

RpcHandler HandleToU32(int (*function)(MHANDLE, DWORD*))
{
    return [function](RpcCall& call) {
        MHANDLE handle = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD out = 0;
        call.reply.I32(function(handle, &out));
        call.reply.U32(out);
        return RpcVerdict::Reply;
    };
}

RpcHandler HandleToTwoU32(int (*function)(MHANDLE, DWORD*, DWORD*))
{
    return [function](RpcCall& call) {
        MHANDLE handle = call.params.U64();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD first = 0, second = 0;
        // After a failure both values still follow the result, so the reply's length does not
        // depend on it.
        call.reply.I32(function(handle, &first, &second));
        call.reply.U32(first);
        call.reply.U32(second);
        return RpcVerdict::Reply;
    };
}

}  // namespace rpc_shapes
