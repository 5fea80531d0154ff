// Reads and writes through the SSD cache of a logical unit: misses are
// fetched from the device in runs of neighbouring blocks; write-through
// writes refresh cached copies and reach the device at once; write-back
// writes stay in the cache until eviction or commit.
#include "scsi/ssd_cache.h"

#include "eventlog/eventlog.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

LARGE_INTEGER ByteOffset(ULONGLONG bytes)
{
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(bytes);
    return offset;
}

}  // namespace

int CSSDCache::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG)
{
    if (length == 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lru == nullptr)
        return m_backEnd->VirtualRead(offset, length, buffer, VIRTUAL_IO_BYPASS_CACHE);
    if (IsWriteBack()) {
        int rc = BeginWriteBack();
        if (rc != 0)
            return rc;
    }
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    auto* out = static_cast<UCHAR*>(buffer);
    int rc = Cacheable(BlocksOf(start, length, m_granularity)) ? ReadCached(start, length, out)
                                                                : ReadUncached(offset, length, out);
    if (IsWriteBack()) {
        int end = lru_merge_end(m_lru);
        if (rc == 0)
            rc = end;
    }
    return rc;
}

int CSSDCache::VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return VirtualRead(offset, length, buffer, 0);
}

int CSSDCache::ReadUncached(LARGE_INTEGER offset, ULONG length, UCHAR* out)
{
    int rc = m_backEnd->VirtualRead(offset, length, out, VIRTUAL_IO_BYPASS_CACHE);
    if (rc != 0 || !IsWriteBack())
        return rc;
    // Write-back blocks are newer than the device.
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid) {
        SSD_CACHE_ENTRY* entry = Find(chkid);
        if (entry == nullptr || entry->slot == SSD_CACHE_NO_SLOT)
            continue;
        CachePiece piece = PieceOf(chkid, start, length, m_granularity);
        rc = ReadSlot(entry->slot, piece.inBlock, out + piece.inRequest, piece.bytes);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int CSSDCache::ReadCached(ULONGLONG offset, ULONG length, UCHAR* out)
{
    // A later lookup of the same request may evict an entry looked up
    // earlier, so no entry is held across lookups: each block is served at
    // once or marked to be fetched.
    CacheBlockSpan span = BlocksOf(offset, length, m_granularity);
    std::vector<bool> served;
    int rc = LookUpBlocks(m_lru, span, &served, [&](ULONGLONG chkid, void* value, bool* done) {
        auto* entry = static_cast<SSD_CACHE_ENTRY*>(value);
        if (entry->slot == SSD_CACHE_NO_SLOT)
            return 0;
        CachePiece piece = PieceOf(chkid, offset, length, m_granularity);
        int read = ReadSlot(entry->slot, piece.inBlock, out + piece.inRequest, piece.bytes);
        if (read == 0) {
            *done = true;
            return 0;
        }
        // A write-back copy may be the only one; a write-through copy is
        // fetched from the device again.
        if (IsWriteBack())
            return read;
        DropCopy(entry);
        return 0;
    });
    if (rc != 0)
        return rc;
    rc = SettleEvictions();
    if (rc != 0)
        return rc;
    return ForEachUnservedRun(served, span.first, MaxRunBlocks(m_granularity), [&](ULONGLONG first, ULONGLONG count) {
        return FillRun(first, count, offset, length, out);
    });
}

int CSSDCache::SettleEvictions()
{
    // A lookup may evict a write-back block that the same request looks up
    // later; its bytes must be on the device before the device is read for
    // the fresh entry.
    return IsWriteBack() ? lru_merge_end(m_lru) : 0;
}

int CSSDCache::FillRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length,
                       UCHAR* out)
{
    ULONG bytes = static_cast<ULONG>(count * m_granularity);
    CacheScratch scratch = AllocCacheScratch(bytes);
    if (scratch == nullptr)
        return ENOMEM;
    int rc = m_backEnd->VirtualRead(ByteOffset(first * m_granularity), bytes, scratch.get(),
                                    VIRTUAL_IO_BYPASS_CACHE);
    if (rc != 0)
        return rc;
    for (ULONGLONG k = 0; k < count; ++k) {
        const UCHAR* block = scratch.get() + k * m_granularity;
        CachePiece piece = PieceOf(first + k, offset, length, m_granularity);
        memcpy(out + piece.inRequest, block + piece.inBlock, piece.bytes);
        SSD_CACHE_ENTRY* entry = Find(first + k);
        if (entry == nullptr || entry->slot != SSD_CACHE_NO_SLOT)
            continue;  // evicted meanwhile: served, not kept
        // The data file written first, the entry then: an entry never names
        // a slot whose bytes are not its block's.
        ULONGLONG slot = TakeSlot(entry);
        if (slot == SSD_CACHE_NO_SLOT)
            continue;
        if (WriteSlot(slot, 0, block, m_granularity, m_syncData) != 0) {
            GiveBackSlot(slot);  // served from the device, left uncached
            continue;
        }
        RecordSlot(entry, slot);
    }
    return 0;
}

int CSSDCache::VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    if (IsWriteBack())
        return VirtualWriteWB(offset, length, buffer, flags);
    return WriteThrough(offset, length, buffer, flags);
}

int CSSDCache::WriteThrough(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lru == nullptr)
        return m_backEnd->VirtualWrite(offset, length, buffer, flags | VIRTUAL_IO_BYPASS_CACHE);
    if (!IsWriteBack())
        return WriteThroughLocked(offset, length, buffer, flags);
    int rc = BeginWriteBack();
    if (rc != 0)
        return rc;
    rc = WriteThroughLocked(offset, length, buffer, flags);
    int end = lru_merge_end(m_lru);
    return rc != 0 ? rc : end;
}

int CSSDCache::WriteThroughLocked(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    ULONG deviceFlags = flags | VIRTUAL_IO_BYPASS_CACHE;
    if (length == 0)
        return m_backEnd->VirtualWrite(offset, length, buffer, deviceFlags);
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    const auto* in = static_cast<const UCHAR*>(buffer);
    if (IsWriteBack()) {
        // The cached copy stays the newest whatever the device answers.
        int rc = UpdateCopies(start, length, in);
        if (rc != 0)
            return rc;
        return m_backEnd->VirtualWrite(offset, length, buffer, deviceFlags);
    }
    // While a copy is refreshed its entry reads "no data", so a crash between
    // the copy and the device write never leaves a copy the device lacks.
    std::vector<std::pair<SSD_CACHE_ENTRY*, ULONGLONG>> refreshed;
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid) {
        SSD_CACHE_ENTRY* entry = Find(chkid);
        if (entry == nullptr || entry->slot == SSD_CACHE_NO_SLOT)
            continue;  // writes never bring a block in
        ULONGLONG slot = entry->slot;
        ForgetSlot(entry);
        CachePiece piece = PieceOf(chkid, start, length, m_granularity);
        if (WriteSlot(slot, piece.inBlock, in + piece.inRequest, piece.bytes, m_syncData) != 0) {
            GiveBackSlot(slot);
            continue;
        }
        refreshed.emplace_back(entry, slot);
    }
    int rc = m_backEnd->VirtualWrite(offset, length, buffer, deviceFlags);
    // After a refused write the device's bytes are unknown; they are read
    // from there next time.
    for (auto& [entry, slot] : refreshed) {
        if (rc == 0)
            RecordSlot(entry, slot);
        else
            GiveBackSlot(slot);
    }
    return rc;
}

int CSSDCache::UpdateCopies(ULONGLONG offset, ULONG length, const UCHAR* in)
{
    CacheBlockSpan span = BlocksOf(offset, length, m_granularity);
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid) {
        SSD_CACHE_ENTRY* entry = Find(chkid);
        if (entry == nullptr || entry->slot == SSD_CACHE_NO_SLOT)
            continue;
        CachePiece piece = PieceOf(chkid, offset, length, m_granularity);
        int rc = WriteSlot(entry->slot, piece.inBlock, in + piece.inRequest, piece.bytes, false);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int CSSDCache::VirtualWriteWB(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    if (length == 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lru == nullptr)
        return m_backEnd->VirtualWrite(offset, length, buffer, flags | VIRTUAL_IO_BYPASS_CACHE);
    int rc = BeginWriteBack();
    if (rc != 0)
        return rc;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    if (Cacheable(BlocksOf(start, length, m_granularity)))
        rc = WriteBackCached(offset, length, static_cast<const UCHAR*>(buffer));
    else
        rc = WriteThroughLocked(offset, length, buffer, flags);
    int end = lru_merge_end(m_lru);
    return rc != 0 ? rc : end;
}

int CSSDCache::WriteBackCached(LARGE_INTEGER offset, ULONG length, const UCHAR* in)
{
    // As in ReadCached, no entry is held across lookups.
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    std::vector<bool> stored;
    int rc = LookUpBlocks(m_lru, span, &stored, [&](ULONGLONG chkid, void* value, bool* done) {
        auto* entry = static_cast<SSD_CACHE_ENTRY*>(value);
        if (entry->slot == SSD_CACHE_NO_SLOT)
            return 0;
        CachePiece piece = PieceOf(chkid, start, length, m_granularity);
        int written = WriteSlot(entry->slot, piece.inBlock, in + piece.inRequest, piece.bytes, false);
        *done = written == 0;
        return written;
    });
    if (rc != 0)
        return rc;
    rc = SettleEvictions();
    if (rc != 0)
        return rc;
    return ForEachUnservedRun(stored, span.first, MaxRunBlocks(m_granularity), [&](ULONGLONG first, ULONGLONG count) {
        return CacheWrittenRun(first, count, start, length, in);
    });
}

int CSSDCache::CacheWrittenRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length,
                               const UCHAR* in)
{
    ULONGLONG runStart = first * m_granularity;
    ULONGLONG runEnd = (first + count) * m_granularity;
    bool whole = runStart >= offset && runEnd <= offset + length;
    CacheScratch scratch;
    if (!whole) {
        // Blocks the write covers only in part are completed from the device.
        ULONG bytes = static_cast<ULONG>(count * m_granularity);
        scratch = AllocCacheScratch(bytes);
        if (scratch == nullptr)
            return ENOMEM;
        int rc = m_backEnd->VirtualRead(ByteOffset(runStart), bytes, scratch.get(),
                                        VIRTUAL_IO_BYPASS_CACHE);
        if (rc != 0)
            return rc;
    }
    for (ULONGLONG k = 0; k < count; ++k) {
        ULONGLONG chkid = first + k;
        CachePiece piece = PieceOf(chkid, offset, length, m_granularity);
        const UCHAR* image = in + piece.inRequest;
        if (!whole) {
            UCHAR* block = scratch.get() + k * m_granularity;
            memcpy(block + piece.inBlock, in + piece.inRequest, piece.bytes);
            image = block;
        }
        SSD_CACHE_ENTRY* entry = Find(chkid);
        if (entry != nullptr && entry->slot == SSD_CACHE_NO_SLOT) {
            ULONGLONG slot = TakeSlot(entry);
            if (slot != SSD_CACHE_NO_SLOT &&
                WriteSlot(slot, 0, image, m_granularity, m_syncData) == 0) {
                RecordSlot(entry, slot);
                continue;
            }
            GiveBackSlot(slot);
        }
        // No room in the cache for this block: its part of the write goes to
        // the device now.
        int rc = m_backEnd->VirtualWrite(ByteOffset(chkid * m_granularity + piece.inBlock),
                                         piece.bytes, const_cast<UCHAR*>(in + piece.inRequest),
                                         VIRTUAL_IO_BYPASS_CACHE);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int CSSDCache::CommitCache()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lru == nullptr)
        return 0;
    // Every eviction is queued, so a write-back that fails keeps its blocks.
    lru_merge_start(m_lru);
    return lru_commit(m_lru);
}

void CSSDCache::ZeroRange(LARGE_INTEGER offset, ULONGLONG length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (length == 0 || m_lru == nullptr || offset.QuadPart < 0)
        return;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    CacheBlockSpan span = BlocksOf(start, length, m_granularity);
    std::vector<UCHAR> zeros(m_granularity, 0);
    auto zero = [&](void* value) {
        auto* entry = static_cast<SSD_CACHE_ENTRY*>(value);
        if (entry->slot == SSD_CACHE_NO_SLOT || entry->chkid < span.first || entry->chkid > span.last)
            return;
        CachePiece piece = PieceOf(entry->chkid, start, length, m_granularity);
        if (WriteSlot(entry->slot, piece.inBlock, zeros.data(), piece.bytes, m_syncData) == 0)
            return;
        if (!IsWriteBack()) {
            DropCopy(entry);
            return;
        }
        SysLog("", kLogError, "CACHE: Can't zero cached block %llu in %s !",
               static_cast<unsigned long long>(entry->chkid), DataPath().c_str());
    };
    // Blocks still queued for write-back must carry the zeros too.
    ForEachLruValue(&m_lru->evicted, zero);
    if (span.count() > m_lru->count) {
        ForEachLruValue(&m_lru->recency, zero);
        return;
    }
    for (ULONGLONG chkid = span.first; chkid <= span.last; ++chkid)
        if (SSD_CACHE_ENTRY* entry = Find(chkid))
            zero(entry);
}
