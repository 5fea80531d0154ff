// The RAM read cache of a logical unit.
#include "scsi/read_cache.h"

#include "eventlog/eventlog.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

CLRUCache::CLRUCache(ISnapshotImpl* backEnd, LONGLONG cacheSize, ULONG refreshTime,
                     ULONG granularity)
    : m_cacheSize(cacheSize), m_backEnd(backEnd),
      m_granularity(granularity)
{
}

CLRUCache::~CLRUCache()
{
    lru_destroy(m_lru);
}

int CLRUCache::Initialize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    int rc = EINVAL;
    if (m_granularity != 0 && m_cacheSize > 0) {
        // A 64 MiB cache with 64 KiB blocks gets 1024 entries, and a remainder is dropped. A cache
        // smaller than one block gives 0 and is refused with EINVAL, as is a count beyond the
        // index's 32 bits.
        ULONGLONG blocks = static_cast<ULONGLONG>(m_cacheSize) / m_granularity;
        if (blocks > 0 && blocks <= UINT32_MAX)
            rc = lru_init(&m_lru, static_cast<uint32_t>(blocks), CompareKey, HashKey, KeyOf,
                          LoadBlock, UnloadBlocks, this);
    }
    if (rc != 0)
        SysLog("", kLogError, "CACHE: Can't initialize cache for target, err: %d !", rc);
    return rc;
}

int CLRUCache::CompareKey(void* value, void* key)
{
    return static_cast<Block*>(value)->chkid == *static_cast<ULONGLONG*>(key) ? 0 : 1;
}

// Only the low 32 bits are hashed, so blocks 5 and 4294967301 collide; CompareKey tells them apart
// by the full number.
int32_t CLRUCache::HashKey(void* key)
{
    return static_cast<int32_t>(static_cast<uint32_t>(*static_cast<ULONGLONG*>(key)));
}

// The key lives inside the block itself, so chkid must not change while the index holds the block.
void* CLRUCache::KeyOf(void* value)
{
    return &static_cast<Block*>(value)->chkid;
}

// The new entry has a number but no data. FillRun attaches the data later, which lets neighbouring
// missing blocks arrive in one back-end read.
int CLRUCache::LoadBlock(void* key, void** value, void*)
{
    auto* block = new (std::nothrow) Block{*static_cast<ULONGLONG*>(key), nullptr};
    if (block == nullptr)
        return ENOMEM;
    *value = block;
    return 0;
}

int CLRUCache::UnloadBlocks(void** values, uint32_t n, void*)
{
    for (uint32_t i = 0; i < n; ++i) {
        auto* block = static_cast<Block*>(values[i]);
        // free matches the malloc in FillRun and delete the new in LoadBlock. An entry that was
        // never filled has null data, which free accepts.
        free(block->data);
        delete block;
    }
    return 0;
}

bool CLRUCache::Cacheable(const CacheBlockSpan& span) const
{
    // A request of more blocks than the cache holds would evict its own
    // blocks while it is served.
    if (span.count() > m_lru->capacity)
        return false;
    // FillRun reads whole blocks, so the end of the last block counts, not the end of the request.
    // With 65536-byte blocks and a limit of 100000, block 0 ends at 65536 and is cacheable; block
    // 1 would end at 131072 and is not.
    return m_deviceLimit == 0 || (span.last + 1) * m_granularity <= m_deviceLimit;
}

// A block found may still have null data, so callers must test for that before using it.
CLRUCache::Block* CLRUCache::Find(ULONGLONG chkid)
{
    void* value = nullptr;
    return lru_find(m_lru, &chkid, &value) == 0 ? static_cast<Block*>(value) : nullptr;
}

void CLRUCache::DropData(Block* block)
{
    free(block->data);
    block->data = nullptr;
}

// Works in two passes under one lock: blocks that hold data are copied out first, then the gaps
// are read from the back end run by run.
int CLRUCache::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG)
{
    if (length == 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    // Such a request goes to the back end in one piece. Writes pass through the cache, so the back
    // end is current even for blocks held here.
    if (m_lru == nullptr || !Cacheable(span))
        return m_backEnd->VirtualRead(offset, length, buffer, 0);

    auto* out = static_cast<UCHAR*>(buffer);
    std::vector<bool> served;
    int rc = LookUpBlocks(m_lru, span, &served, [&](ULONGLONG chkid, void* value, bool* done) {
        auto* block = static_cast<Block*>(value);
        // Leaving *done false marks the block as a gap for the second pass.
        if (block->data == nullptr)
            return 0;
        // A read of 6000 bytes at 5000 with 4096-byte blocks touches blocks 1 and 2: 3192 bytes
        // from position 904 of block 1, then 2808 bytes from the start of block 2, placed at 3192
        // in the request.
        CachePiece piece = PieceOf(chkid, start, length, m_granularity);
        memcpy(out + piece.inRequest, block->data + piece.inBlock, piece.bytes);
        *done = true;
        return 0;
    });
    if (rc != 0)
        return rc;
    // If only block 12 of blocks 10 to 13 was served, the gaps are 10 to 11 and 13, each read
    // separately.
    return ForEachUnservedRun(served, span.first, MaxRunBlocks(m_granularity), [&](ULONGLONG first, ULONGLONG count) {
        return FillRun(first, count, start, length, out);
    });
}

// offset and length describe the caller's whole request, not the run, because PieceOf needs them
// to place each block's bytes in out. The caller holds m_lock.
int CLRUCache::FillRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length,
                       UCHAR* out)
{
    ULONG bytes = static_cast<ULONG>(count * m_granularity);
    CacheScratch scratch = AllocCacheScratch(bytes);
    if (scratch == nullptr)
        return ENOMEM;
    LARGE_INTEGER at;
    // The read starts and ends on block boundaries even if the caller wants less, since a kept
    // block must be complete.
    at.QuadPart = static_cast<LONGLONG>(first * m_granularity);
    int rc = m_backEnd->VirtualRead(at, bytes, scratch.get(), 0);
    // Nothing has been attached yet, so the entries stay empty and a later read tries the back end
    // again.
    if (rc != 0)
        return rc;
    for (ULONGLONG k = 0; k < count; ++k) {
        const UCHAR* fetched = scratch.get() + k * m_granularity;
        CachePiece piece = PieceOf(first + k, offset, length, m_granularity);
        // The caller's bytes are copied before the entry is looked up, so an eviction cannot cost
        // the request its data.
        memcpy(out + piece.inRequest, fetched + piece.inBlock, piece.bytes);
        Block* block = Find(first + k);
        if (block == nullptr || block->data != nullptr)
            continue;  // evicted meanwhile: served, not kept
        auto* copy = static_cast<UCHAR*>(malloc(m_granularity));
        if (copy == nullptr)
            return ENOMEM;
        memcpy(copy, fetched, m_granularity);
        block->data = copy;
    }
    return 0;
}

int CLRUCache::VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return VirtualRead(offset, length, buffer, 0);
}

int CLRUCache::VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (length == 0 || m_lru == nullptr)
        return m_backEnd->VirtualWrite(offset, length, buffer, flags);
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    const auto* in = static_cast<const UCHAR*>(buffer);
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid) {
        Block* block = Find(chkid);
        if (block == nullptr || block->data == nullptr)
            continue;  // writes never bring a block in
        CachePiece piece = PieceOf(chkid, start, length, m_granularity);
        memcpy(block->data + piece.inBlock, in + piece.inRequest, piece.bytes);
    }
    // The held blocks already contain the new bytes at this point. No reader can see them before
    // the back end has answered, because the lock is held across both steps.
    int rc = m_backEnd->VirtualWrite(offset, length, buffer, flags);
    if (rc != 0) {
        // What the back end holds after a refused write is unknown; the
        // next read takes it from there.
        for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid)
            if (Block* block = Find(chkid))
                DropData(block);
    }
    return rc;
}

void CLRUCache::ZeroRange(LARGE_INTEGER offset, ULONGLONG length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A negative offset would become a huge unsigned block number, so it is turned away before the
    // conversion.
    if (length == 0 || m_lru == nullptr || offset.QuadPart < 0)
        return;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    // The range test belongs in here because the walk over the recency list passes in blocks from
    // anywhere on the device.
    auto zero = [&](Block* block) {
        if (block->data == nullptr || block->chkid < span.first || block->chkid > span.last)
            return;
        CachePiece piece = PieceOf(block->chkid, start, length, m_granularity);
        memset(block->data + piece.inBlock, 0, piece.bytes);
    };
    // A long range is matched against the blocks held rather than looked up
    // block by block.
    if (span.count() > m_lru->count) {
        // Zeroing 1 TiB with 64 KiB blocks would take 16777216 lookups; this walk costs only as
        // many steps as there are entries.
        ForEachLruValue(&m_lru->recency, [&](void* value) { zero(static_cast<Block*>(value)); });
        return;
    }
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid)
        if (Block* block = Find(chkid))
            zero(block);
}

void CLRUCache::DropAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lru != nullptr)
        lru_commit(m_lru);
}

// Blocks already held are not dropped. The limit is tested in VirtualRead, which then passes them
// by.
void CLRUCache::SetDeviceLimit(ULONGLONG bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_deviceLimit = bytes;
}

// Entries still waiting for data are not counted, so the result can be below the index's own
// count. The call may have to wait for a running back-end transfer.
ULONG CLRUCache::CachedBlocks()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ULONG held = 0;
    if (m_lru != nullptr)
        ForEachLruValue(&m_lru->recency, [&](void* value) {
            if (static_cast<Block*>(value)->data != nullptr)
                ++held;
        });
    return held;
}
