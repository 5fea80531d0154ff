// Blocks of a logical unit kept in a data file on a fast local disk, indexed
// in memory or in a mapped index file that survives a crash of the service.
// The cache stands between the unit and its device: write-through writes
// reach the device at once, write-back writes stay in the cache until their
// blocks are evicted or the cache is committed. Each call holds the cache's
// lock for its whole length, device I/O included.
#pragma once

#include "common/device_interfaces.h"
#include "platform/lrucache.h"
#include "platform/pagering.h"
#include "scsi/cache_blocks.h"

#include <cstddef>
#include <mutex>
#include <string>

// Flags of the SSD-cache settings.
constexpr ULONG SSD_CACHE_PERSISTENT_INDEX = 0x1;
constexpr ULONG SSD_CACHE_WRITE_BACK = 0x2;

// Slots beyond the cache size that hold evicted blocks still being written back.
constexpr ULONGLONG SSD_CACHE_RESERVE_SLOTS = 10240;

// One cached block; in the persistent form a page of the index file.
#pragma pack(push, 1)
struct SSD_CACHE_ENTRY {
    ULONGLONG chkid;  // block number on the device: byte offset / granularity
    ULONGLONG slot;   // data slot of the block's bytes, SSD_CACHE_NO_SLOT without data
};
#pragma pack(pop)
static_assert(sizeof(SSD_CACHE_ENTRY) == 16);
static_assert(offsetof(SSD_CACHE_ENTRY, slot) == 8);

constexpr ULONGLONG SSD_CACHE_NO_SLOT = ~0ull;

class CSSDCache : public ISnapshotImpl {
public:
    // path: the cache files' common path, without extension. refreshTime
    // comes with the settings; nothing refreshes by time.
    CSSDCache(ISnapshotImpl* backEnd, const char* path, LONGLONG cacheSize, ULONG refreshTime,
              ULONG granularity, ULONG flags);
    ~CSSDCache() override;
    CSSDCache(const CSSDCache&) = delete;
    CSSDCache& operator=(const CSSDCache&) = delete;

    // Who the persistent index belongs to (the unit's target and medium). An
    // index left with blocks by another owner is refused, never served.
    void SetOwner(const std::string& identity);

    // Opens the files (a persistent index is reloaded); 0, or the error.
    int Initialize();

    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    // Write-back or write-through by the settings; 0, or the error.
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualWriteWB(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);
    // Writes to the device now, whatever the mode, refreshing cached copies.
    int WriteThrough(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);
    // Evicts every block, writing write-back data to the device; the cache is
    // empty afterwards. 0, or the first failed write-back.
    int CommitCache();
    // Zeroes the cached bytes of a range the unit zeroes on its device.
    void ZeroRange(LARGE_INTEGER offset, ULONGLONG length);
    // Blocks reaching past this many bytes of the device are never cached;
    // 0 sets no limit.
    void SetDeviceLimit(ULONGLONG bytes);

    bool IsWriteBack() const { return (m_flags & SSD_CACHE_WRITE_BACK) != 0; }
    bool IsPersistent() const { return (m_flags & SSD_CACHE_PERSISTENT_INDEX) != 0; }
    std::string DataPath() const;
    std::string IndexPath() const;
    // Blocks currently holding data.
    ULONG CachedBlocks();

    // Data slots of a cache: its blocks plus, with a persistent index or
    // write-back, the reserve.
    static ULONGLONG SlotCount(LONGLONG cacheSize, ULONG granularity, ULONG flags);
    static ULONGLONG DataFileBytes(LONGLONG cacheSize, ULONG granularity, ULONG flags);

private:
    static int CompareKey(void* value, void* key);
    static int32_t HashKey(void* key);
    static void* KeyOf(void* value);
    static int LoadEntry(void* key, void** value, void* user);
    static int UnloadEntries(void** values, uint32_t n, void* user);
    static int ReloadEntry(void* user, void* page);

    // Set-up steps of Initialize.
    int OpenDataFile();
    int MapIndex();
    int SizeDataFile();
    int StampOwner(bool fresh);
    bool IndexHoldsEntries();
    // Releases everything; with keepEntries nothing is written to the index
    // or the device on the way.
    void Teardown(bool keepEntries);

    // Data slots and entries.
    ULONGLONG TakeSlot(SSD_CACHE_ENTRY* entry);
    void GiveBackSlot(ULONGLONG slot);
    void RecordSlot(SSD_CACHE_ENTRY* entry, ULONGLONG slot);
    void ForgetSlot(SSD_CACHE_ENTRY* entry);
    // Forgets a copy that can no longer be trusted; its slot is freed.
    void DropCopy(SSD_CACHE_ENTRY* entry);
    void PersistEntry(SSD_CACHE_ENTRY* entry);
    int ReadSlot(ULONGLONG slot, ULONG at, void* out, size_t bytes);
    int WriteSlot(ULONGLONG slot, ULONG at, const void* in, size_t bytes, bool sync);
    SSD_CACHE_ENTRY* Find(ULONGLONG chkid);
    int WriteBackRuns(void** values, uint32_t n);
    void ReleaseEntry(SSD_CACHE_ENTRY* entry);

    // Write-back: evictions whose write-back failed earlier go first, so the
    // device is never read or written under a block still queued.
    int BeginWriteBack();
    // Write-back: the blocks the lookups of a request evicted go to the
    // device before the request reads the device.
    int SettleEvictions();

    bool Cacheable(const CacheBlockSpan& span) const;
    int ReadCached(ULONGLONG offset, ULONG length, UCHAR* out);
    int ReadUncached(LARGE_INTEGER offset, ULONG length, UCHAR* out);
    // Reads a run of blocks in one device request, serves the caller's part
    // and keeps the blocks whose entries are still there.
    int FillRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length, UCHAR* out);
    int WriteBackCached(LARGE_INTEGER offset, ULONG length, const UCHAR* in);
    // Stores a run of written blocks that were not cached; a block that
    // finds no room goes to the device.
    int CacheWrittenRun(ULONGLONG first, ULONGLONG count, ULONGLONG offset, ULONG length,
                        const UCHAR* in);
    int UpdateCopies(ULONGLONG offset, ULONG length, const UCHAR* in);
    int WriteThroughLocked(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);

    CHAR m_path[256] = {};
    LONGLONG m_cacheSize;
    // Guards the index, the slots and their files; held over the device's
    // transfers, so it comes before the device's own locks.
    std::mutex m_lock;
    ISnapshotImpl* m_backEnd;
    ULONG m_granularity;
    ULONG m_flags;
    lru_cache* m_lru = nullptr;
    pmmap m_indexMap = {};
    dpage_ring* m_index = nullptr;    // persistent index: the entries
    page_ring* m_freeSlots = nullptr;  // index in memory: the free data slots
    int m_dataFd = -1;
    ULONGLONG m_existingDataBytes = 0;  // the data file's size as found
    ULONGLONG m_dataFileBytes = 0;
    bool m_syncData = false;   // data written back to the disk at once
    bool m_keepEntries = false;  // unloading leaves the index and the device alone
    ULONGLONG m_slots = 0;
    ULONGLONG m_deviceLimit = 0;
    std::string m_owner;
};
