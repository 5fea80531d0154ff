// Recently read blocks of a logical unit kept in memory, in front of the
// unit's block I/O. Reads fill it; writes go through to the back end and
// refresh only blocks already held, so it never holds data the back end
// lacks. Each call holds the cache's lock for its whole length, back-end I/O
// included, so no fill can race a write to the same block.
#pragma once

#include "common/device_interfaces.h"
#include "platform/lrucache.h"
#include "scsi/cache_blocks.h"

#include <mutex>

class CLRUCache : public ISnapshotImpl {
public:
    // refreshTime comes with the settings; nothing refreshes by time.
    CLRUCache(ISnapshotImpl* backEnd, LONGLONG cacheSize, ULONG refreshTime, ULONG granularity);
    ~CLRUCache() override;
    CLRUCache(const CLRUCache&) = delete;
    CLRUCache& operator=(const CLRUCache&) = delete;

    // Creates the block index (no block memory yet); 0, or the error (12
    // when memory is short, 22 for settings that give no block).
    int Initialize();

    // 0, or the back end's error or 12; the flags are not used.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    // The back end's result; cached copies of a write the back end refused
    // are dropped, so a later read shows what the back end holds.
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;

    // Zeroes the cached bytes of a range the unit zeroed on its device.
    void ZeroRange(LARGE_INTEGER offset, ULONGLONG length);
    // Forgets every block (the device changed beneath the cache).
    void DropAll();
    // Blocks reaching past this many bytes of the device are never cached;
    // 0 sets no limit.
    void SetDeviceLimit(ULONGLONG bytes);

    ULONG Granularity() const { return m_granularity; }
    // Blocks currently holding data.
    ULONG CachedBlocks();

private:
    struct Block {
        ULONGLONG chkid;  // block number: byte offset / granularity
        UCHAR* data;      // granularity bytes, null until filled
    };

    static int CompareKey(void* value, void* key);
    static int32_t HashKey(void* key);
    static void* KeyOf(void* value);
    static int LoadBlock(void* key, void** value, void* user);
    static int UnloadBlocks(void** values, uint32_t n, void* user);

    bool Cacheable(const CacheBlockSpan& span) const;
    Block* Find(ULONGLONG chkid);
    // Reads a run of blocks in one back-end request, serves the caller's
    // part and attaches the blocks still held.
    int FillRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length, UCHAR* out);
    void DropData(Block* block);

    LONGLONG m_cacheSize;
    // Guards the blocks held; held over the back end's transfers, so it
    // comes before the back end's locks (the SSD cache's, the medium's).
    std::mutex m_lock;
    ISnapshotImpl* m_backEnd;
    ULONG m_granularity;
    lru_cache* m_lru = nullptr;
    ULONGLONG m_deviceLimit = 0;
};
