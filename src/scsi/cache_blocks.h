// Block arithmetic and scratch memory shared by the RAM and SSD caches of a
// logical unit: a byte request is cut into the cache's fixed-size blocks.
#pragma once

#include "platform/lrucache.h"
#include "platform/winbase.h"
#include "platform/wintypes.h"

#include <algorithm>
#include <memory>

// The blocks of a cache's granularity that a byte range covers (length > 0).
struct CacheBlockSpan {
    ULONGLONG first;
    ULONGLONG last;
    ULONGLONG count() const { return last - first + 1; }
};

inline CacheBlockSpan BlocksOf(ULONGLONG offset, ULONGLONG length, ULONG granularity)
{
    return {offset / granularity, (offset + length - 1) / granularity};
}

// The part of one block that a byte range covers.
struct CachePiece {
    ULONG inBlock;         // first byte of the block inside the range
    ULONG bytes;           // bytes of the block inside the range
    ULONGLONG inRequest;   // where they stand in the range
};

inline CachePiece PieceOf(ULONGLONG block, ULONGLONG offset, ULONGLONG length, ULONG granularity)
{
    ULONGLONG blockStart = block * granularity;
    ULONGLONG from = std::max(blockStart, offset);
    ULONGLONG to = std::min(blockStart + granularity, offset + length);
    return {static_cast<ULONG>(from - blockStart), static_cast<ULONG>(to - from), from - offset};
}

// Neighbouring blocks are moved together, but never more than this at once.
constexpr ULONGLONG kCacheMaxRunBytes = 16ull << 20;

inline ULONGLONG MaxRunBlocks(ULONG granularity)
{
    return std::max<ULONGLONG>(1, kCacheMaxRunBytes / granularity);
}

// Page-aligned memory, so that the device's uncached I/O can use it directly.
struct CacheScratchFree {
    void operator()(UCHAR* p) const { VirtualFree(p, 0, 0); }
};
using CacheScratch = std::unique_ptr<UCHAR, CacheScratchFree>;

inline CacheScratch AllocCacheScratch(size_t bytes)
{
    return CacheScratch(static_cast<UCHAR*>(VirtualAlloc(nullptr, bytes, 0, 0)));
}

// Calls fn(value) for every value on one of an LRU cache's lists (its
// recency list or its eviction queue), in list order.
template <typename Fn>
void ForEachLruValue(LIST_ENTRY* list, Fn fn)
{
    for (LIST_ENTRY* p = list->Flink; p != list; p = p->Flink)
        fn(CONTAINING_RECORD(p, lru_entry, link)->value);
}
