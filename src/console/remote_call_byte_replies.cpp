/*
 * Reads replies that announce their own length, and takes bytes that do not fit off the socket
 * too, so that the connection stays in step for the next request. SizeAndBytesRequest runs such a
 * reader inside Request, while ValueRequest keeps transport codes from passing for values.
 */
#include "console/remote_call_byte_replies.h"

#include "common/result_codes.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace rc_ops {

namespace {

// No command answers more than this; a larger size is no answer of ours.
constexpr DWORD kMaxDroppedBytes = 64u << 20;

}  // namespace

int SizeAndBytes(RpcReplyStream& in, void* buffer, DWORD capacity, DWORD* size, int* result)
{
    if (buffer == nullptr) capacity = 0;
    int code = in.U32(size);
    if (code) return code;
    if (*size <= capacity) return *size ? in.Fixed(buffer, *size) : 0;
    // The size is larger than the capacity here, so the subtraction cannot wrap. With capacity 100
    // and size 250, 100 bytes are stored and 150 dropped.
    if (*size - capacity > kMaxDroppedBytes) return -EPROTO;
    if (capacity) {
        code = in.Fixed(buffer, capacity);
        if (code) return code;
    }
    *result = RC_BUFFER_TOO_SMALL;
    return in.Skip(*size - capacity);
}

int WideString(RpcReplyStream& in, WCHAR* buffer, DWORD capacityUnits)
{
    uint16_t bytes = 0;
    int code = in.Fixed(&bytes, sizeof bytes);
    if (code) return code;
    // The spare unit makes room for an odd byte count: 5 bytes fit in the 3 units, of which at
    // most 2 are copied.
    std::vector<WCHAR> units(bytes / 2 + 1, 0);
    code = in.Fixed(units.data(), bytes);
    if (code || buffer == nullptr) return code;
    size_t copied = std::min<size_t>(bytes / 2, capacityUnits);
    utf16ncpy(buffer, units.data(), copied);
    return 0;
}

DWORD SizeAndBytesRequest(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                          void* buffer, DWORD capacity, DWORD* size)
{
    DWORD scratch = 0;
    return client.Request(command, build, [&](RpcReplyStream& in, int* result) {
        return SizeAndBytes(in, buffer, capacity, size ? size : &scratch, result);
    });
}

DWORD ValueRequest(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                   const CRemoteCallClient::ReadReply& read)
{
    bool completed = false;
    DWORD result = client.Request(command, build, [&](RpcReplyStream& in, int* value) {
        int code = read ? read(in, value) : 0;
        completed = code == 0;
        return code;
    });
    if (completed) return result;
    // Without a complete reply the code is the transport's, and a -4 would read as a drive mask or
    // a line count.
    return static_cast<int>(result) == RC_CLIENT_NO_MEMORY ? result : 0;
}

}  // namespace rc_ops
