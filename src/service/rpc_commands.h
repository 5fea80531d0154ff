// The command table of the management server: handlers registered by
// command code, each marked as served before login (the handshake) or only
// after it. The server looks every request up here; a code nobody
// registered ends the connection.
//
// A handler reads all its parameters first, returns Close when the reader
// failed (the request was shorter than its layout), and only then acts. It
// writes the whole reply: the i32 result, then the command's reply data.
// Handles that a handler takes from the wire are looked up on the server's
// own lists (or in the connection's table) before they are used; they are
// never dereferenced as pointers.
#pragma once

#include "common/records.h"
#include "common/rpc_codec.h"
#include "common/rpc_protocol.h"

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// Capacities a request asks for (ID lists, log reads, ...) are cut to this
// many bytes before anything is allocated.
constexpr uint32_t kRpcMaxListBytes = 1u << 20;
// No reply is longer than this; a handler that would build one fails.
constexpr size_t kRpcMaxReplyBytes = 16u << 20;

// What a handler may know of the server that runs it.
struct RpcServerView {
    // The live configuration of the default server.
    _ISCSI_SERVER_CONFIG* config = nullptr;
    // Copies the live remote-management block (the login checked by command 1).
    std::function<void(_REMOTE_CONTROL*)> readRemoteControl;
};

// One management connection.
struct RpcConnection {
    int socket = -1;
    uint64_t serial = 0;  // numbers connections for log lines
    bool loggedIn = false;
    const RpcServerView* server = nullptr;
    std::string peer;           // the source address, as log lines name it
    bool peerLoopback = false;  // the connection comes from this host
};

// One request being served.
struct RpcCall {
    uint32_t command;
    RpcReader& params;
    RpcWriter& reply;
    RpcConnection& connection;
};

enum class RpcVerdict {
    Reply,  // send what the handler wrote
    Close,  // malformed request: end the connection without a reply
};

enum class RpcAccess {
    Handshake,  // served on any connection (version, login, service name)
    LoggedIn,   // served only after a successful login on the connection
};

using RpcHandler = std::function<RpcVerdict(RpcCall&)>;

struct RpcCommandEntry {
    RpcAccess access = RpcAccess::LoggedIn;
    RpcHandler handler;
};

class RpcCommandTable {
public:
    // Replaces any handler registered earlier for the code.
    void Register(uint32_t code, RpcAccess access, RpcHandler handler);
    bool Unregister(uint32_t code);
    // Copies the entry; false when no handler serves the code.
    bool Find(uint32_t code, RpcCommandEntry* entry) const;
    size_t Count() const;

private:
    mutable std::shared_mutex mLock;  // guards mEntries; handlers run after it is let go
    std::unordered_map<uint32_t, RpcCommandEntry> mEntries;
};

// The process's table, with the handshake commands registered. The service
// registers the rest before it starts the management server.
RpcCommandTable& DefaultRpcCommandTable();

// Reply helpers. A capacity from the wire cut to kRpcMaxListBytes.
uint32_t RpcCapCapacity(uint32_t capacity);
// Result, then the size; the IDs follow only for result 0. A size beyond
// the buffer the store was given is answered as -112, never read past.
void RpcReplySizedList(RpcWriter& reply, int result, const void* ids, uint32_t size, uint32_t bufferBytes);
