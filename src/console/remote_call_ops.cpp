/*
 * Turns the recurring reply layouts into single calls of CRemoteCallClient::Request. The caller
 * supplies the builder of the parameters; the helper adds the reader, which runs once the result
 * code has arrived. A reader has to take the reply's fields off the socket even when the caller
 * wants none of them, or the next request would read them as its own answer.
 */
#include "console/remote_call_ops.h"

namespace rc_ops {

DWORD ResultOnly(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build)
{
    return client.Request(command, build, nullptr);
}

DWORD SizedList(CRemoteCallClient& client, uint32_t command, const Lead& lead, DWORD* buffer, DWORD* length)
{
    DWORD none = 0;
    // The same variable is the capacity on the way out and the server's size on the way back;
    // without length the request asks with capacity 0.
    DWORD* size = length ? length : &none;
    return client.Request(
        command,
        [&](RpcWriter& out) {
            if (lead) lead(out);
            out.U32(*size);
        },
        [&](RpcReplyStream& in, int* result) { return in.SizedList(buffer, size, result); });
}

DWORD ReturnedId(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                 DWORD* out)
{
    DWORD scratch = 0;
    bool completed = false;
    DWORD result = client.Request(command, build, [&](RpcReplyStream& in, int*) {
        int code = in.U32(&scratch);
        completed = code == 0;
        return code;
    });
    // Depends on the read, not on the result: a negative server result with a complete id still
    // sets *out, while a transport failure leaves it untouched.
    if (completed && out) *out = scratch;
    return result;
}

DWORD FixedU32(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
               DWORD* out)
{
    return client.Request(command, build, [&](RpcReplyStream& in, int*) {
        DWORD scratch = 0;
        int code = in.U32(&scratch);
        // Stored from scratch only after a full read, so a broken reply does not reach *out.
        if (out && code == 0) *out = scratch;
        return code;
    });
}

DWORD FixedU64(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
               uint64_t* out)
{
    return client.Request(command, build, [&](RpcReplyStream& in, int*) {
        uint64_t scratch = 0;
        // Scratch serves only to take the bytes when out is null; otherwise they go straight to
        // the caller's variable, which is not to be relied on if the read fails.
        return in.Fixed(out ? out : &scratch, sizeof scratch);
    });
}

DWORD ReturnedHandle(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                     uint64_t* out)
{
    uint64_t scratch = 0;
    bool completed = false;
    DWORD result = client.Request(command, build, [&](RpcReplyStream& in, int*) {
        int code = in.Fixed(&scratch, sizeof scratch);
        completed = code == 0;
        return code;
    });
    // As in ReturnedId, with eight bytes: *out keeps its old value unless the whole handle
    // arrived.
    if (completed && out) *out = scratch;
    return result;
}

DWORD FixedRecord(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                  void* record, size_t size)
{
    return client.Request(command, build, [&](RpcReplyStream& in, int*) {
        return record ? in.Fixed(record, size) : in.Skip(size);
    });
}

}  // namespace rc_ops
