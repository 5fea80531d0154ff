// Reply shapes of the host-probe and event-log operations: a size and that
// many bytes whatever the result, wide strings, and operations whose result
// is a value rather than a code.
#pragma once

#include "console/remote_call_client.h"

namespace rc_ops {

// u32 size into *size, then the bytes: when they fit the capacity all go
// into buffer; otherwise the first capacity bytes do, the rest is read and
// dropped and *result becomes -112 (the server's size stays in *size).
int SizeAndBytes(RpcReplyStream& in, void* buffer, DWORD capacity, DWORD* size, int* result);
// u16 B and B bytes of UTF-16; min(B / 2, capacity) units into buffer, up to
// a zero unit and zero-filled after it.
int WideString(RpcReplyStream& in, WCHAR* buffer, DWORD capacityUnits);

// The request, then a size and bytes into buffer (capacity bytes).
DWORD SizeAndBytesRequest(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                          void* buffer, DWORD capacity, DWORD* size);
// For the operations whose result is a value (a line count, a drive mask,
// a found entry): the server's result; 0 after a transport failure, -2 when
// the request cannot be built. read may take reply fields after the result.
DWORD ValueRequest(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                   const CRemoteCallClient::ReadReply& read = nullptr);

}  // namespace rc_ops
