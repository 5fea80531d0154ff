// Dirty-range map of a replication device.
//
// File (0600): header, 4096 bytes: magic "QVRANGE1", u32 version 1, u32 the
// flag word, u64 chunk bytes (65536), u64 chunks per LUN; the rest zero.
// Then 16 bitmaps, one per LUN, each (chunks per LUN + 7) / 8 bytes: bit i
// of byte j set when chunk 8j+i may differ on the partner. Bits are set
// with pwrite before the host write they cover goes anywhere: the page
// cache keeps them through a kill of the process, and Flush forces them to
// the disk every second. A bit is cleared in the file only once the chunk
// is on both sides and no write or copy is under way on it.
#include "partner/dirty_range_map.h"

#include "common/device_interfaces.h"
#include "common/result_codes.h"
#include "platform/fileio.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'A', 'N', 'G', 'E', '1'};
constexpr uint32_t kVersion = 1;
constexpr ULONGLONG kHeaderBytes = 4096;
constexpr off_t kFlagOffset = 12;
// A write whose end was never reported (its local write failed) stops
// holding its chunks after this long; the chunk is copied again.
constexpr DWORD kBusyExpiryMs = 60000;

#pragma pack(push, 1)
struct MapHeader {
    char magic[8];
    uint32_t version;
    uint32_t flag;
    uint64_t chunkBytes;
    uint64_t chunksPerLun;
};
#pragma pack(pop)
static_assert(sizeof(MapHeader) == 32);
static_assert(offsetof(MapHeader, flag) == kFlagOffset);

constexpr uint32_t kAllShards = 0xFFFF;  // one bit per shard

}  // namespace

CDirtyRangeMap::Busy* CDirtyRangeMap::BusyTable::Find(ULONGLONG index)
{
    if (m_size == 0) return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t at = Home(index);; at = (at + 1) & mask) {
        Slot& slot = m_slots[at];
        if (slot.index == index) return &slot.busy;
        if (slot.index == kFree) return nullptr;
    }
}

CDirtyRangeMap::Busy& CDirtyRangeMap::BusyTable::Get(ULONGLONG index)
{
    // At most half full: a look stays a step or two.
    if ((m_size + 1) * 2 > m_slots.size()) Grow();
    const size_t mask = m_slots.size() - 1;
    for (size_t at = Home(index);; at = (at + 1) & mask) {
        Slot& slot = m_slots[at];
        if (slot.index == index) return slot.busy;
        if (slot.index == kFree) {
            slot.index = index;
            slot.busy = Busy{};
            ++m_size;
            return slot.busy;
        }
    }
}

void CDirtyRangeMap::BusyTable::Erase(ULONGLONG index)
{
    if (m_size == 0) return;
    const size_t mask = m_slots.size() - 1;
    for (size_t at = Home(index);; at = (at + 1) & mask) {
        if (m_slots[at].index == kFree) return;
        if (m_slots[at].index == index) return EraseAt(at);
    }
}

template <class Drop>
void CDirtyRangeMap::BusyTable::EraseIf(Drop drop)
{
    // A slot that was emptied is looked at again: a record behind it may
    // have moved into it.
    for (size_t at = 0; at < m_slots.size() && m_size != 0;) {
        Slot& slot = m_slots[at];
        if (slot.index != kFree && drop(slot.index, slot.busy))
            EraseAt(at);
        else
            ++at;
    }
}

void CDirtyRangeMap::BusyTable::EraseAt(size_t at)
{
    const size_t mask = m_slots.size() - 1;
    size_t gap = at;
    for (size_t next = (gap + 1) & mask; m_slots[next].index != kFree; next = (next + 1) & mask) {
        // A record moves into the gap unless its home lies between the gap
        // and where it stands.
        const size_t home = Home(m_slots[next].index);
        if (((next - home) & mask) >= ((next - gap) & mask)) {
            m_slots[gap] = m_slots[next];
            gap = next;
        }
    }
    m_slots[gap].index = kFree;
    // A table a disk-wide range grew is given back once it is empty again.
    constexpr size_t kKeptSlots = 4096;
    if (--m_size == 0 && m_slots.size() > kKeptSlots) Clear();
}

void CDirtyRangeMap::BusyTable::Grow()
{
    std::vector<Slot> old = std::move(m_slots);
    const size_t slots = old.empty() ? kFirstSlots : old.size() * 2;
    m_slots.assign(slots, Slot{});
    m_shift = static_cast<unsigned>(64 - __builtin_ctzll(slots));
    m_size = 0;
    for (const Slot& slot : old)
        if (slot.index != kFree) Get(slot.index) = slot.busy;
}

void CDirtyRangeMap::BusyTable::Clear()
{
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_size = 0;
    m_shift = 64;
}

// The shards of a set, taken in shard order so that two ranges never wait
// for each other in a circle.
class CDirtyRangeMap::Locked {
public:
    Locked(const CDirtyRangeMap& map, uint32_t shards) : m_map(map), m_shards(shards)
    {
        for (uint32_t i = 0; i < kShards; ++i)
            if ((m_shards >> i) & 1) m_map.m_shards[i].lock.lock();
    }
    ~Locked()
    {
        for (uint32_t i = 0; i < kShards; ++i)
            if ((m_shards >> i) & 1) m_map.m_shards[i].lock.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    const CDirtyRangeMap& m_map;
    uint32_t m_shards;
};

uint32_t CDirtyRangeMap::ShardsOf(ULONGLONG first, ULONGLONG last)
{
    const ULONGLONG from = first / kShardChunks, to = last / kShardChunks;
    if (to - from + 1 >= kShards) return kAllShards;
    uint32_t shards = 0;
    for (ULONGLONG group = from; group <= to; ++group) shards |= 1u << (group % kShards);
    return shards;
}

bool CDirtyRangeMap::HoldRange(ULONG lun, ULONGLONG offset, ULONGLONG length, ULONGLONG* first, ULONGLONG* last,
                               std::optional<Locked>* held) const
{
    for (;;) {
        if (!Range(lun, offset, length, first, last)) return false;
        held->emplace(*this, ShardsOf(*first, *last));
        // An Open or Close between the look and the locks moved the map: look again.
        ULONGLONG from = 0, to = 0;
        if (Range(lun, offset, length, &from, &to) && from == *first && to == *last) return true;
        held->reset();
    }
}

int CDirtyRangeMap::Open(const std::string& path, ULONGLONG lunBytes, ULONG luns, bool fresh)
{
    Close();
    Locked all(*this, kAllShards);
    const int fd = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (fd == kFileHeldElsewhere) return RC_FILE_OF_ANOTHER_TARGET;
    if (fd < 0) return fd;
    const ULONGLONG chunks = (lunBytes + kChunkBytes - 1) / kChunkBytes;
    const size_t bytes = static_cast<size_t>((chunks * kMaxLuns + 7) / 8);
    m_disk.assign(bytes, 0);
    MapHeader header{};
    const uint64_t zero = 0;
    const FileTransfer got = ReadFully(fd, &header, sizeof header, &zero);
    const bool same = !fresh && got.done == sizeof header && memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
                      header.chunkBytes == kChunkBytes && header.chunksPerLun == chunks;
    if (same) {
        const uint64_t at = kHeaderBytes;
        ReadFully(fd, m_disk.data(), bytes, &at);  // a short file holds zeros past its end
        m_flag = header.flag;
    } else {
        // A map written for another size (or torn) cannot say which chunks
        // differ: all of them are copied. A new map starts empty.
        const bool unreadable = !fresh && got.done != 0;
        memset(&header, 0, sizeof header);
        memcpy(header.magic, kMagic, sizeof kMagic);
        header.version = kVersion;
        header.chunkBytes = kChunkBytes;
        header.chunksPerLun = chunks;
        m_flag = 0;
        if (::ftruncate(fd, 0) != 0 || WriteFully(fd, &header, sizeof header, &zero).failed ||
            ::ftruncate(fd, static_cast<off_t>(kHeaderBytes + bytes)) != 0 || ::fsync(fd) != 0) {
            const int error = errno != 0 ? -errno : -EIO;
            ::close(fd);
            return error;
        }
        for (ULONGLONG i = 0; unreadable && i < chunks * (luns < kMaxLuns ? luns : kMaxLuns); ++i)
            m_disk[i / 8] = static_cast<uint8_t>(m_disk[i / 8] | (1u << (i % 8)));
        const uint64_t at = kHeaderBytes;
        if (unreadable && WriteFully(fd, m_disk.data(), bytes, &at).failed) {
            ::close(fd);
            return -EIO;
        }
    }
    m_fd = fd;
    m_path = path;
    m_chunksPerLun = chunks;
    m_dirty = m_disk;
    ULONGLONG dirty = 0;
    for (uint8_t b : m_dirty) dirty += static_cast<ULONGLONG>(__builtin_popcount(b));
    m_dirtyCount = dirty;
    m_claimed = 0;
    for (Shard& shard : m_shards) shard.busy.Clear();
    return 0;
}

int CDirtyRangeMap::OpenFor(ISnapshotExImpl* target, const std::string& path, bool fresh)
{
    ULONGLONG largest = 0;
    const ULONG luns = target != nullptr ? std::max<ULONG>(target->GetLunCount(), 1) : 1;
    for (ULONG lun = 0; target != nullptr && lun < luns; ++lun)
        if (IDeviceImpl* device = target->GetDeviceImplByLun(lun))
            largest = std::max<ULONGLONG>(largest, static_cast<ULONGLONG>(device->GetCapacity()));
    return Open(path, largest, luns, fresh);
}

ULONGLONG CDirtyRangeMap::TargetBytes(ISnapshotExImpl* target)
{
    ULONGLONG bytes = 0;
    const ULONG luns = target != nullptr ? target->GetLunCount() : 0;
    for (ULONG lun = 0; lun < luns; ++lun)
        if (IDeviceImpl* device = target->GetDeviceImplByLun(lun))
            bytes += static_cast<ULONGLONG>(std::max<LONGLONG>(device->GetCapacity(), 0));
    return bytes;
}

void CDirtyRangeMap::Close()
{
    Locked all(*this, kAllShards);
    if (m_fd >= 0) {
        ::fdatasync(m_fd);
        ::close(m_fd);
    }
    m_fd = -1;
}

bool CDirtyRangeMap::Range(ULONG lun, ULONGLONG offset, ULONGLONG length, ULONGLONG* first, ULONGLONG* last) const
{
    const ULONGLONG chunks = m_chunksPerLun.load(std::memory_order_relaxed);
    if (m_fd.load(std::memory_order_relaxed) < 0 || lun >= kMaxLuns || length == 0) return false;
    ULONGLONG end = (offset + length - 1) / kChunkBytes;
    if (offset / kChunkBytes >= chunks) return false;
    if (end >= chunks) end = chunks - 1;
    *first = lun * chunks + offset / kChunkBytes;
    *last = lun * chunks + end;
    return true;
}

void CDirtyRangeMap::SetDirty(ULONGLONG index)
{
    if (Dirty(index)) return;
    m_dirty[index / 8] = static_cast<uint8_t>(m_dirty[index / 8] | (1u << (index % 8)));
    ++m_dirtyCount;
}

bool CDirtyRangeMap::RecordLocked(ULONGLONG first, ULONGLONG last)
{
    bool missing = false;
    for (ULONGLONG i = first; i <= last && !missing; ++i) missing = !Recorded(i);
    if (!missing) return true;
    for (ULONGLONG i = first; i <= last; ++i)
        m_disk[i / 8] = static_cast<uint8_t>(m_disk[i / 8] | (1u << (i % 8)));
    const size_t from = static_cast<size_t>(first / 8), to = static_cast<size_t>(last / 8);
    const uint64_t at = kHeaderBytes + from;
    if (WriteFully(m_fd, &m_disk[from], to - from + 1, &at).failed) return false;
    m_flushNeeded.store(true);
    return true;
}

bool CDirtyRangeMap::Begin(ULONG lun, ULONGLONG offset, ULONGLONG length, bool needCopy, bool* toPartner)
{
    *toPartner = false;
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    // Outside the map (past every LUN's end) nothing can be recorded: such a
    // write goes to the partner itself, or is refused when it must wait.
    if (!HoldRange(lun, offset, length, &first, &last, &held)) {
        *toPartner = !needCopy;
        return m_fd >= 0 && !needCopy;
    }
    if (!RecordLocked(first, last)) return false;
    const DWORD now = GetTickCount();
    bool copy = needCopy;
    for (ULONGLONG i = first; i <= last; ++i) {
        Busy& busy = m_shards[ShardOf(i)].busy.Get(i);
        busy.shared = busy.shared || busy.count != 0;
        ++busy.count;
        busy.since = now;
        copy = copy || Dirty(i);
    }
    if (copy)
        for (ULONGLONG i = first; i <= last; ++i) SetDirty(i);
    *toPartner = !copy;
    return true;
}

void CDirtyRangeMap::DropLocked(Shard& shard, ULONGLONG index, const Busy& busy)
{
    if (busy.copying) --m_claimed;
    shard.busy.Erase(index);
}

void CDirtyRangeMap::End(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    const Span span{lun, offset, length};
    End(&span, 1);
}

void CDirtyRangeMap::End(const Span* spans, size_t count)
{
    for (size_t n = 0; n < count; ++n) {
        std::optional<Locked> held;
        ULONGLONG first = 0, last = 0;
        if (HoldRange(spans[n].lun, spans[n].offset, spans[n].length, &first, &last, &held)) EndLocked(first, last);
    }
}

void CDirtyRangeMap::EndLocked(ULONGLONG first, ULONGLONG last)
{
    for (ULONGLONG i = first; i <= last; ++i) {
        Shard& shard = m_shards[ShardOf(i)];
        Busy* busy = shard.busy.Find(i);
        if (busy == nullptr) continue;  // expired meanwhile
        if (--busy->count == 0) DropLocked(shard, i, *busy);
    }
}

bool CDirtyRangeMap::SoleWriter(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    if (!HoldRange(lun, offset, length, &first, &last, &held)) return false;
    for (ULONGLONG i = first; i <= last; ++i) {
        const Busy* busy = m_shards[ShardOf(i)].busy.Find(i);
        if (busy == nullptr || busy->count != 1 || busy->shared) return false;
    }
    return true;
}

bool CDirtyRangeMap::MarkDirty(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    if (!HoldRange(lun, offset, length, &first, &last, &held)) return false;
    for (ULONGLONG i = first; i <= last; ++i) SetDirty(i);
    return RecordLocked(first, last);
}

bool CDirtyRangeMap::AwaitsCopy(ULONG lun, ULONGLONG offset, ULONGLONG length) const
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    // A range that runs past the map is not all recorded.
    if (!HoldRange(lun, offset, length, &first, &last, &held) ||
        (offset + length - 1) / kChunkBytes >= m_chunksPerLun.load())
        return false;
    for (ULONGLONG i = first; i <= last; ++i)
        if (!Dirty(i) || !Recorded(i)) return false;
    return true;
}

void CDirtyRangeMap::ExpireLocked(Shard& shard)
{
    if (shard.busy.Empty()) return;
    const DWORD now = GetTickCount();
    shard.busy.EraseIf([&](ULONGLONG index, const Busy& busy) {
        if (now - busy.since < kBusyExpiryMs) return false;
        SetDirty(index);
        if (busy.copying) --m_claimed;
        return true;
    });
}

bool CDirtyRangeMap::NextDirty(ULONG* lun, ULONGLONG* offset) const
{
    if (m_dirtyCount.load() == 0 || *lun >= kMaxLuns) return false;
    Locked all(*this, kAllShards);
    if (m_chunksPerLun == 0) return false;
    const ULONGLONG total = m_chunksPerLun * kMaxLuns;
    for (ULONGLONG i = Index(*lun, *offset); i < total; ++i) {
        if (m_dirty[i / 8] == 0) {
            i |= 7;  // a whole clean byte
            continue;
        }
        if (!Dirty(i)) continue;
        *lun = static_cast<ULONG>(i / m_chunksPerLun);
        *offset = (i % m_chunksPerLun) * kChunkBytes;
        return true;
    }
    return false;
}

bool CDirtyRangeMap::Claim(ULONG lun, ULONGLONG offset)
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    if (!HoldRange(lun, offset, 1, &first, &last, &held)) return false;
    Shard& shard = m_shards[ShardOf(first)];
    ExpireLocked(shard);
    if (!Dirty(first) || shard.busy.Find(first) != nullptr) return false;
    // Counted as claimed before its bit goes, so that the chunk is never
    // seen as neither waiting nor being copied.
    ++m_claimed;
    m_dirty[first / 8] = static_cast<uint8_t>(m_dirty[first / 8] & ~(1u << (first % 8)));
    --m_dirtyCount;
    shard.busy.Get(first) = Busy{1, GetTickCount(), false, true};
    return true;
}

void CDirtyRangeMap::Release(ULONG lun, ULONGLONG offset, bool copied)
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    if (!HoldRange(lun, offset, 1, &first, &last, &held)) return;
    if (!copied) SetDirty(first);
    Shard& shard = m_shards[ShardOf(first)];
    Busy* busy = shard.busy.Find(first);
    if (busy == nullptr) return;  // expired meanwhile
    if (std::exchange(busy->copying, false)) --m_claimed;
    if (--busy->count == 0) DropLocked(shard, first, *busy);
}

ULONGLONG CDirtyRangeMap::DirtyBytes() const
{
    return m_dirtyCount.load() * kChunkBytes;
}

ULONGLONG CDirtyRangeMap::DirtyBytesIn(ULONG lun, ULONGLONG offset, ULONGLONG length) const
{
    std::optional<Locked> held;
    ULONGLONG first = 0, last = 0;
    if (!HoldRange(lun, offset, length, &first, &last, &held)) return 0;
    ULONGLONG chunks = 0, i = first;
    for (; i <= last && i % 8 != 0; ++i) chunks += Dirty(i) ? 1 : 0;
    for (; i + 8 <= last + 1; i += 8) chunks += static_cast<ULONGLONG>(std::popcount(m_dirty[i / 8]));
    for (; i <= last; ++i) chunks += Dirty(i) ? 1 : 0;
    return chunks * kChunkBytes;
}

void CDirtyRangeMap::Flush()
{
    // A shard at a time: host writes of the others go on meanwhile.
    constexpr size_t kShardBytes = kShardChunks / 8;
    for (uint32_t s = 0; s < kShards; ++s) {
        Locked held(*this, 1u << s);
        if (m_fd < 0) return;
        Shard& shard = m_shards[s];
        ExpireLocked(shard);
        for (size_t from = s * kShardBytes; from < m_disk.size(); from += kShards * kShardBytes) {
            for (size_t byte = from; byte < from + kShardBytes && byte < m_disk.size(); ++byte) {
                if (m_disk[byte] == 0) continue;
                uint8_t keep = m_dirty[byte];
                for (ULONG bit = 0; bit < 8; ++bit)
                    if (shard.busy.Find(byte * 8ull + bit) != nullptr) keep = static_cast<uint8_t>(keep | (1u << bit));
                keep &= m_disk[byte];
                if (keep == m_disk[byte]) continue;
                const uint8_t old = m_disk[byte];
                m_disk[byte] = keep;
                const uint64_t at = kHeaderBytes + byte;
                if (WriteFully(m_fd, &keep, 1, &at).failed) {
                    m_disk[byte] = old;
                    continue;
                }
                m_flushNeeded.store(true);
            }
        }
    }
    if (!m_flushNeeded.exchange(false)) return;
    // Host writes record their chunks meanwhile: the disk's wait is not theirs.
    const int fd = m_fd;
    if (fd < 0 || ::fdatasync(fd) == 0) return;
    m_flushNeeded.store(true);
}

bool CDirtyRangeMap::Flag() const
{
    return m_flag.load() != 0;
}

void CDirtyRangeMap::SetFlag(bool on)
{
    std::unique_lock<std::mutex> guard(m_flagLock);
    const uint32_t flag = on ? 1 : 0;
    m_flag = flag;
    const int fd = m_fd;
    if (fd < 0) return;
    const uint64_t at = kFlagOffset;
    WriteFully(fd, &flag, sizeof flag, &at);
    guard.unlock();
    ::fdatasync(fd);
}
