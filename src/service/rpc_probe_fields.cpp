// Request and reply fields shared by the host-probe and event-log commands.
#include "service/rpc_probe_commands.h"

#include <algorithm>

RpcWirePath RpcReadPath(RpcReader& params)
{
    RpcWirePath path;
    path.text = params.String(kRpcPathCap + 1);
    // A path cut at a zero byte is another path: refused like one too long
    // (the server answers the refusal as a text with a zero byte).
    path.fits = path.text.size() < kRpcPathCap && !params.TextHoldsZero();
    return path;
}

RpcWireWidePath RpcReadWidePath(RpcReader& params)
{
    RpcWireWidePath path;
    path.text = params.WideString(kRpcWideCapUnits + 1);
    path.fits = path.text.size() < kRpcWideCapUnits && !params.TextHoldsZero();
    return path;
}

void RpcReplySizeAndBytes(RpcWriter& reply, int result, const void* buffer, uint32_t capacity, uint32_t size)
{
    uint32_t held = buffer != nullptr ? std::min(capacity, size) : 0;
    reply.I32(result);
    reply.U32(size);
    reply.Raw(buffer, held);
    reply.Zeros(size - held);
}
