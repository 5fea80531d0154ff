// Block arithmetic and scratch memory shared by the RAM and SSD caches of a
// logical unit: a byte request is cut into the cache's fixed-size blocks.
#pragma once

#include "platform/lrucache.h"
#include "platform/winbase.h"
#include "platform/wintypes.h"

#include <algorithm>
#include <memory>
#include <vector>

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

// Looks the span's blocks up one at a time and hands each to
// visit(chkid, value, &served), whose non-zero answer ends the walk. A
// later lookup may evict a block looked up earlier, so no entry is held
// across lookups: each block is served at once or left to be fetched.
template <typename Visit>
int LookUpBlocks(lru_cache* lru, const CacheBlockSpan& span, std::vector<bool>* served, Visit visit)
{
    served->assign(span.count(), false);
    for (ULONGLONG i = 0; i < served->size(); ++i) {
        ULONGLONG chkid = span.first + i;
        void* value = nullptr;
        int rc = lru_get(lru, &chkid, &value);
        if (rc != 0)
            return rc;
        bool done = false;
        rc = visit(chkid, value, &done);
        if (rc != 0)
            return rc;
        (*served)[i] = done;
    }
    return 0;
}

// Hands each run of blocks not served, at most maxRun long, to
// fill(first block, count); a non-zero answer ends the walk.
template <typename Fill>
int ForEachUnservedRun(const std::vector<bool>& served, ULONGLONG firstBlock, ULONGLONG maxRun, Fill fill)
{
    for (size_t i = 0; i < served.size();) {
        if (served[i]) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < served.size() && !served[end] && end - i < maxRun)
            ++end;
        int rc = fill(firstBlock + i, end - i);
        if (rc != 0)
            return rc;
        i = end;
    }
    return 0;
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
