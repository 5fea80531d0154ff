// The SSD cache of a logical unit: set-up of its files, the LRU callbacks
// and the data slots. The transfers are in ssd_cache_io.cpp.
#include "scsi/ssd_cache.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

constexpr uint32_t kEntryBytes = sizeof(SSD_CACHE_ENTRY);

// At most this much of the common path is used before the extension.
constexpr int kPathChars = 251;

int ErrnoOr(int fallback)
{
    return errno > 0 ? errno : fallback;
}

// A cache file another unit or process holds: said, naming the file.
int CacheHeldElsewhere(const std::string& path)
{
    SysLog("", kLogError, "CACHE: the SSD cache file %s is held by another unit or process (another server uses it); "
           "the cache is not loaded.", path.c_str());
    return RC_FILE_OF_ANOTHER_TARGET;
}

// State of one reload of a persistent index.
struct Reload {
    CSSDCache* cache;
    std::unordered_set<ULONGLONG> seen;
};

}  // namespace

CSSDCache::CSSDCache(ISnapshotImpl* backEnd, const char* path, LONGLONG cacheSize,
                     ULONG refreshTime, ULONG granularity, ULONG flags)
    : m_cacheSize(cacheSize), m_backEnd(backEnd),
      m_granularity(granularity), m_flags(flags)
{
    snprintf(m_path, sizeof(m_path), "%s", path != nullptr ? path : "");
}

CSSDCache::~CSSDCache()
{
    bool keep = false;
    if (m_lru != nullptr && IsWriteBack()) {
        lru_merge_start(m_lru);
        int rc = lru_commit(m_lru);
        if (rc != 0) {
            // A persistent index keeps the blocks for the next start; without
            // one they are lost with the cache.
            SysLog("", kLogError, "CACHE: Can't write cached blocks back to the device, err: %d ! %s", rc,
                   IsPersistent() ? "They stay in the cache files." : "Their data are lost.");
            keep = true;
        }
    }
    Teardown(keep);
}

void CSSDCache::SetOwner(const std::string& identity)
{
    m_owner = identity;
}

ULONGLONG CSSDCache::SlotCount(LONGLONG cacheSize, ULONG granularity, ULONG flags)
{
    if (granularity == 0 || cacheSize <= 0)
        return 0;
    ULONGLONG reserve = (flags & (SSD_CACHE_PERSISTENT_INDEX | SSD_CACHE_WRITE_BACK))
                            ? SSD_CACHE_RESERVE_SLOTS
                            : 0;
    return static_cast<ULONGLONG>(cacheSize) / granularity + reserve;
}

ULONGLONG CSSDCache::DataFileBytes(LONGLONG cacheSize, ULONG granularity, ULONG flags)
{
    ULONGLONG reserve = (flags & (SSD_CACHE_PERSISTENT_INDEX | SSD_CACHE_WRITE_BACK))
                            ? SSD_CACHE_RESERVE_SLOTS
                            : 0;
    return static_cast<ULONGLONG>(cacheSize) + reserve * granularity;
}

std::string CSSDCache::DataPath() const
{
    char path[kPathChars + 8];
    snprintf(path, sizeof(path), "%.*s.dat", kPathChars, m_path);
    return path;
}

std::string CSSDCache::IndexPath() const
{
    char path[kPathChars + 8];
    snprintf(path, sizeof(path), "%.*s.idx", kPathChars, m_path);
    return path;
}

int CSSDCache::Initialize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ULONGLONG blocks = m_granularity != 0 && m_cacheSize > 0
                           ? static_cast<ULONGLONG>(m_cacheSize) / m_granularity
                           : 0;
    int rc = EINVAL;
    if (blocks > 0 && blocks <= UINT32_MAX && m_path[0] != '\0')
        rc = lru_init(&m_lru, static_cast<uint32_t>(blocks), CompareKey, HashKey, KeyOf,
                      LoadEntry, UnloadEntries, this);
    if (rc != 0) {
        SysLog("", kLogError, "CACHE: Can't initialize cache for target, err: %d !", rc);
        return rc;
    }
    m_slots = SlotCount(m_cacheSize, m_granularity, m_flags);
    m_dataFileBytes = DataFileBytes(m_cacheSize, m_granularity, m_flags);
    rc = OpenDataFile();
    if (rc == 0 && IsPersistent()) {
        rc = MapIndex();
    } else if (rc == 0) {
        m_freeSlots = page_ring_create(0, sizeof(ULONGLONG), m_slots);
        if (m_freeSlots == nullptr)
            rc = ENOMEM;
    }
    if (rc == 0)
        rc = SizeDataFile();
    if (rc != 0) {
        SysLog("", kLogError, "CACHE: Can't map cache file for target, err: %d !", rc);
        Teardown(true);
        return rc;
    }
    m_syncData = IsPersistent();
    if (IsPersistent()) {
        // Reloaded blocks beyond the capacity leave now; a write-back that
        // fails stays queued and goes first at the next transfer.
        lru_merge_end(m_lru);
    }
    return 0;
}

int CSSDCache::OpenDataFile()
{
    std::string path = DataPath();
    m_dataFd = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (m_dataFd == kFileHeldElsewhere) return CacheHeldElsewhere(path);
    if (m_dataFd < 0)
        return -m_dataFd;
    struct stat st;
    if (fstat(m_dataFd, &st) != 0)
        return ErrnoOr(-1);
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    m_existingDataBytes = static_cast<ULONGLONG>(st.st_size);
    // Two units naming the same cache files would serve each other's blocks,
    // in this process or another (a second server in the same folder).
    if (flock(m_dataFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = ErrnoOr(EBUSY);
        return error == EWOULDBLOCK ? CacheHeldElsewhere(path) : error;
    }
    return 0;
}

int CSSDCache::MapIndex()
{
    ULONGLONG size = dpage_ring_size(kEntryBytes, m_slots);
    if (size == 0 || size < 48 + m_slots * (kEntryBytes + 16) + MD5_DIGEST_LENGTH_BYTES)
        return EINVAL;
    std::string path = IndexPath();
    struct stat st;
    // An index made for other settings may hold write-back blocks: it is
    // refused, never cut to the new size.
    if (lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) ||
         (st.st_size != 0 && static_cast<ULONGLONG>(st.st_size) != size)))
        return EINVAL;
    int fd = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (fd == kFileHeldElsewhere) return CacheHeldElsewhere(path);
    if (fd < 0)
        return -fd;
    // Disk blocks are reserved now, so a store into the mapping never meets
    // a full disk.
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    close(fd);
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
        return rc;
    rc = pmmap_map(&m_indexMap, path.c_str(), size);
    if (rc != 0)
        return rc;
    bool fresh = static_cast<dpage_ring_header*>(m_indexMap.address)->magic != kPageRingMagic;
    m_index = dpage_ring_load_if(m_indexMap.address, kEntryBytes, m_slots);
    if (m_index == nullptr)
        return EINVAL;
    if (fresh) {
        // A page never used must not read as a block with data.
        for (ULONGLONG n = 0; n < m_slots; ++n)
            *static_cast<SSD_CACHE_ENTRY*>(dpage_ring_at(m_index, n)) = {0, SSD_CACHE_NO_SLOT};
    }
    rc = StampOwner(fresh);
    if (rc != 0)
        return rc;
    dpage_ring_set_persist(m_index, pmmap_sync, &m_indexMap);
    lru_merge_start(m_lru);
    Reload reload{this, {}};
    return dpage_ring_r_for_each_ref(m_index, ReloadEntry, &reload);
}

int CSSDCache::StampOwner(bool fresh)
{
    // The owner's digest sits in the index image's padding after the pages.
    UCHAR digest[MD5_DIGEST_LENGTH_BYTES];
    MD5_CONTEXT context;
    MD5Init(&context);
    MD5Update(&context, m_owner.data(), static_cast<uint32_t>(m_owner.size()));
    MD5Final(digest, &context);
    UCHAR* stamp = static_cast<UCHAR*>(m_indexMap.address) + m_indexMap.length - sizeof(digest);
    if (!fresh && IndexHoldsEntries() && memcmp(stamp, digest, sizeof(digest)) != 0) {
        SysLog("", kLogError, "CACHE: %s holds blocks of another target; it is not used.",
               IndexPath().c_str());
        return EEXIST;
    }
    memcpy(stamp, digest, sizeof(digest));
    return 0;
}

bool CSSDCache::IndexHoldsEntries()
{
    // The in-use flags, not the counts, are what a crash leaves exact.
    return dpage_ring_r_at(m_index, 0) != nullptr;
}

int CSSDCache::ReloadEntry(void* user, void* page)
{
    auto* reload = static_cast<Reload*>(user);
    CSSDCache* self = reload->cache;
    auto* entry = static_cast<SSD_CACHE_ENTRY*>(page);
    // An entry's data live in its own page's slot; anything else is damage.
    if (entry->slot != SSD_CACHE_NO_SLOT && entry->slot != dpage_ring_index(self->m_index, entry))
        return EINVAL;
    // Two entries of one block: which copy is newer cannot be told.
    if (!reload->seen.insert(entry->chkid).second)
        return EEXIST;
    return lru_set(self->m_lru, &entry->chkid, entry);
}

int CSSDCache::SizeDataFile()
{
    if (m_index != nullptr && IndexHoldsEntries()) {
        // The reloaded blocks live in this file: it must be the one they
        // were written to.
        return m_existingDataBytes == m_dataFileBytes ? 0 : EINVAL;
    }
    if (ftruncate(m_dataFd, static_cast<off_t>(m_dataFileBytes)) != 0)
        return ErrnoOr(-1);
    return 0;
}

void CSSDCache::Teardown(bool keepEntries)
{
    m_keepEntries = keepEntries;
    lru_destroy(m_lru);
    m_lru = nullptr;
    if (m_index != nullptr)
        dpage_ring_free(m_index);
    m_index = nullptr;
    pmmap_unmap(&m_indexMap);
    if (m_freeSlots != nullptr)
        page_ring_free(m_freeSlots);
    m_freeSlots = nullptr;
    if (m_dataFd >= 0)
        close(m_dataFd);
    m_dataFd = -1;
}

int CSSDCache::CompareKey(void* value, void* key)
{
    return static_cast<SSD_CACHE_ENTRY*>(value)->chkid == *static_cast<ULONGLONG*>(key) ? 0 : 1;
}

int32_t CSSDCache::HashKey(void* key)
{
    return static_cast<int32_t>(static_cast<uint32_t>(*static_cast<ULONGLONG*>(key)));
}

void* CSSDCache::KeyOf(void* value)
{
    return &static_cast<SSD_CACHE_ENTRY*>(value)->chkid;
}

int CSSDCache::LoadEntry(void* key, void** value, void* user)
{
    auto* self = static_cast<CSSDCache*>(user);
    SSD_CACHE_ENTRY* entry;
    if (self->m_index != nullptr) {
        // A free page reads "no data" on disk already (it is freed so).
        void* page = nullptr;
        dpage_ring_get_ref(self->m_index, &page);
        if (page == nullptr)
            return ENOSPC;
        entry = static_cast<SSD_CACHE_ENTRY*>(page);
    } else {
        entry = new (std::nothrow) SSD_CACHE_ENTRY;
        if (entry == nullptr)
            return ENOMEM;
    }
    entry->chkid = *static_cast<ULONGLONG*>(key);
    entry->slot = SSD_CACHE_NO_SLOT;
    *value = entry;
    return 0;
}

int CSSDCache::UnloadEntries(void** values, uint32_t n, void* user)
{
    auto* self = static_cast<CSSDCache*>(user);
    if (self->m_keepEntries) {
        if (self->m_index == nullptr)
            for (uint32_t i = 0; i < n; ++i)
                delete static_cast<SSD_CACHE_ENTRY*>(values[i]);
        return 0;
    }
    if (self->IsWriteBack()) {
        int rc = self->WriteBackRuns(values, n);
        if (rc != 0)
            return rc;
    }
    for (uint32_t i = 0; i < n; ++i)
        self->ReleaseEntry(static_cast<SSD_CACHE_ENTRY*>(values[i]));
    return 0;
}

int CSSDCache::WriteBackRuns(void** values, uint32_t n)
{
    auto at = [&](uint32_t i) { return static_cast<SSD_CACHE_ENTRY*>(values[i]); };
    ULONGLONG maxRun = MaxRunBlocks(m_granularity);
    for (uint32_t i = 0; i < n;) {
        if (at(i)->slot == SSD_CACHE_NO_SLOT) {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < n && end - i < maxRun && at(end)->slot != SSD_CACHE_NO_SLOT &&
               at(end)->chkid == at(end - 1)->chkid + 1 && at(end)->slot == at(end - 1)->slot + 1)
            ++end;
        ULONG bytes = static_cast<ULONG>((end - i) * static_cast<ULONGLONG>(m_granularity));
        CacheScratch scratch = AllocCacheScratch(bytes);
        if (scratch == nullptr)
            return ENOMEM;
        int rc = ReadSlot(at(i)->slot, 0, scratch.get(), bytes);
        if (rc != 0)
            return rc;
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(at(i)->chkid * m_granularity);
        rc = m_backEnd->VirtualWrite(offset, bytes, scratch.get(), VIRTUAL_IO_BYPASS_CACHE);
        if (rc != 0)
            return rc;
        i = end;
    }
    return 0;
}

void CSSDCache::ReleaseEntry(SSD_CACHE_ENTRY* entry)
{
    if (m_index != nullptr) {
        // Freed pages read "no data" on disk, so a crash before the page is
        // reused never revives the old block.
        if (entry->slot != SSD_CACHE_NO_SLOT)
            ForgetSlot(entry);
        int rc = dpage_ring_put_ref(m_index, entry);
        if (rc != 0)
            printf("error: %d\n", rc);
        return;
    }
    if (entry->slot != SSD_CACHE_NO_SLOT)
        GiveBackSlot(entry->slot);
    delete entry;
}

ULONGLONG CSSDCache::TakeSlot(SSD_CACHE_ENTRY* entry)
{
    if (m_index != nullptr)
        return dpage_ring_index(m_index, entry);
    ULONGLONG slot = SSD_CACHE_NO_SLOT;
    if (page_ring_pop(m_freeSlots, &slot, 1) != 0)
        return SSD_CACHE_NO_SLOT;
    return slot;
}

void CSSDCache::GiveBackSlot(ULONGLONG slot)
{
    if (m_freeSlots != nullptr && slot != SSD_CACHE_NO_SLOT)
        page_ring_push(m_freeSlots, &slot, 1);
}

void CSSDCache::RecordSlot(SSD_CACHE_ENTRY* entry, ULONGLONG slot)
{
    entry->slot = slot;
    if (m_index != nullptr)
        PersistEntry(entry);
}

void CSSDCache::ForgetSlot(SSD_CACHE_ENTRY* entry)
{
    entry->slot = SSD_CACHE_NO_SLOT;
    if (m_index != nullptr)
        PersistEntry(entry);
}

void CSSDCache::DropCopy(SSD_CACHE_ENTRY* entry)
{
    ULONGLONG slot = entry->slot;
    ForgetSlot(entry);
    GiveBackSlot(slot);
}

void CSSDCache::PersistEntry(SSD_CACHE_ENTRY* entry)
{
    int rc = pmmap_sync(&m_indexMap, entry, kEntryBytes);
    if (rc != 0)
        printf("error: %d\n", rc);
}

int CSSDCache::ReadSlot(ULONGLONG slot, ULONG at, void* out, size_t bytes)
{
    auto* to = static_cast<UCHAR*>(out);
    off_t position = static_cast<off_t>(slot * m_granularity + at);
    while (bytes > 0) {
        ssize_t got = pread(m_dataFd, to, bytes, position);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? EIO : ErrnoOr(EIO);  // a cut data file reads short
        to += got;
        position += got;
        bytes -= static_cast<size_t>(got);
    }
    return 0;
}

int CSSDCache::WriteSlot(ULONGLONG slot, ULONG at, const void* in, size_t bytes, bool sync)
{
    const auto* from = static_cast<const UCHAR*>(in);
    off_t position = static_cast<off_t>(slot * m_granularity + at);
    while (bytes > 0) {
        ssize_t put = pwrite(m_dataFd, from, bytes, position);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return ErrnoOr(EIO);
        from += put;
        position += put;
        bytes -= static_cast<size_t>(put);
    }
    if (sync && fdatasync(m_dataFd) != 0)
        return ErrnoOr(EIO);
    return 0;
}

SSD_CACHE_ENTRY* CSSDCache::Find(ULONGLONG chkid)
{
    void* value = nullptr;
    return lru_find(m_lru, &chkid, &value) == 0 ? static_cast<SSD_CACHE_ENTRY*>(value) : nullptr;
}

bool CSSDCache::Cacheable(const CacheBlockSpan& span) const
{
    // A request of more blocks than the cache holds would evict its own
    // blocks while it is served.
    if (span.count() > m_lru->capacity)
        return false;
    return m_deviceLimit == 0 || (span.last + 1) * m_granularity <= m_deviceLimit;
}

int CSSDCache::BeginWriteBack()
{
    if (m_lru->evicted.Flink != &m_lru->evicted) {
        int rc = lru_merge_end(m_lru);
        if (rc != 0)
            return rc;
    }
    lru_merge_start(m_lru);
    return 0;
}

void CSSDCache::SetDeviceLimit(ULONGLONG bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_deviceLimit = bytes;
}

ULONG CSSDCache::CachedBlocks()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ULONG held = 0;
    if (m_lru != nullptr)
        ForEachLruValue(&m_lru->recency, [&](void* value) {
            if (static_cast<SSD_CACHE_ENTRY*>(value)->slot != SSD_CACHE_NO_SLOT)
                ++held;
        });
    return held;
}
