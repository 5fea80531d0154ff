/*
 * Maps command codes to handlers under a reader-writer lock and writes size-prefixed list replies.
 * Changes take the lock exclusively, while lookups share it. Find hands out a copy of the entry,
 * so a handler can run unlocked even if its code is unregistered meanwhile.
 */
#include "service/rpc_commands.h"

#include "common/result_codes.h"
#include "service/rpc_handshake.h"

#include <mutex>

void RpcCommandTable::Register(uint32_t code, RpcAccess access, RpcHandler handler)
{
    std::unique_lock lock(mLock);
    mEntries[code] = RpcCommandEntry{access, std::move(handler)};
}

bool RpcCommandTable::Unregister(uint32_t code)
{
    std::unique_lock lock(mLock);
    return mEntries.erase(code) != 0;
}

bool RpcCommandTable::Find(uint32_t code, RpcCommandEntry* entry) const
{
    std::shared_lock lock(mLock);
    auto it = mEntries.find(code);
    // An empty handler counts as not served, since calling it would throw.
    if (it == mEntries.end() || !it->second.handler) return false;
    *entry = it->second;
    return true;
}

size_t RpcCommandTable::Count() const
{
    std::shared_lock lock(mLock);
    return mEntries.size();
}

RpcCommandTable& DefaultRpcCommandTable()
{
    static RpcCommandTable* table = [] {
        auto* created = new RpcCommandTable;
        RegisterHandshakeCommands(*created);
        return created;
    }();
    return *table;
}

uint32_t RpcCapCapacity(uint32_t capacity)
{
    return capacity > kRpcMaxListBytes ? kRpcMaxListBytes : capacity;
}

void RpcReplySizedList(RpcWriter& reply, int result, const void* ids, uint32_t size, uint32_t bufferBytes)
{
    // With 600 bytes of IDs and a 512-byte buffer, the client gets RC_BUFFER_TOO_SMALL and the
    // size 600, but no IDs.
    if (result == 0 && size > bufferBytes) result = RC_BUFFER_TOO_SMALL;
    reply.I32(result);
    reply.U32(size);
    if (result == 0 && size != 0) reply.Raw(ids, size);
}
