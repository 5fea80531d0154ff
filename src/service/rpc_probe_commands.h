// The RemoteCall commands that look at the server's host (160-204), read
// and manage its event log (210-214) and its mail settings (240-242). All of
// them are served only after login.
#pragma once

#include "service/rpc_commands.h"

void RegisterHostProbeCommands(RpcCommandTable& table);
void RegisterLogCommands(RpcCommandTable& table);
void RegisterMailCommands(RpcCommandTable& table);
void RegisterPathCommands(RpcCommandTable& table);

// Reads a path field of the request: str(260), or a wide string of 260
// units. A path that needs the whole field or more has no room for its
// terminator: it is refused (fits = false) rather than cut into another path.
struct RpcWirePath {
    std::string text;
    bool fits = false;
};
RpcWirePath RpcReadPath(RpcReader& params);
struct RpcWireWidePath {
    std::u16string text;
    bool fits = false;
};
RpcWireWidePath RpcReadWidePath(RpcReader& params);

// The result, the u32 size and then size bytes whatever the result: the
// buffer's bytes as far as its capacity reaches, zeros beyond (a failing
// list reports the size it needs).
void RpcReplySizeAndBytes(RpcWriter& reply, int result, const void* buffer, uint32_t capacity, uint32_t size);
