// Reply shapes shared by the client's operations, so each operation is its
// request layout only.
#pragma once

#include "console/remote_call_client.h"

#include <functional>

namespace rc_ops {

// Writes the fields before a list request's capacity.
using Lead = std::function<void(RpcWriter&)>;

// The result only.
DWORD ResultOnly(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build);
// The lead fields and *length as the capacity; a sized list into buffer,
// *length receiving the server's size.
DWORD SizedList(CRemoteCallClient& client, uint32_t command, const Lead& lead, DWORD* buffer, DWORD* length);
// A u32 stored in *out (when given) only after the request completed.
DWORD ReturnedId(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                 DWORD* out);
// A u32 read into *out (when given) whatever the result.
DWORD FixedU32(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
               DWORD* out);
inline DWORD FixedU32(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                      int* out)
{
    return FixedU32(client, command, build, reinterpret_cast<DWORD*>(out));
}

// A u64 read into *out (when given) whatever the result.
DWORD FixedU64(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
               uint64_t* out);
// A u64 stored in *out (when given) only after the whole reply was read.
DWORD ReturnedHandle(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                     uint64_t* out);
// A raw record of size bytes read into record (when given, else dropped)
// whatever the result.
DWORD FixedRecord(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
                  void* record, size_t size);

}  // namespace rc_ops
