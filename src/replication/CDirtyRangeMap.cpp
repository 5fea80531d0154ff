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
#include "replication/CDirtyRangeMap.h"

#include "common/device_interfaces.h"
#include "platform/fileio.h"
#include "platform/winbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'A', 'N', 'G', 'E', '1'};
constexpr uint32_t kVersion = 1;
constexpr ULONGLONG kHeaderBytes = 4096;
constexpr off_t kFlagOffset = 12;
// A write whose end was never reported (its local write failed) stops
// holding its chunks after this long; the chunk is copied again.
constexpr DWORD kBusyExpiryMs = 60000;

#pragma pack(push, 1)
// Packed so the flag always lies at byte 12 (8 of magic, 4 of version): SetFlag rewrites those
// four bytes alone, without touching the rest of the header.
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

}  // namespace

// Locks the stripes that guard the bitmap bytes of chunks first to last, both included. Chunks 5
// to 17 lie in bytes 0 to 2, so the stripes of those three bytes are taken. A range of kStripes
// bytes or more takes them all.
CDirtyRangeMap::Hold::Hold(const CDirtyRangeMap& map, ULONGLONG first, ULONGLONG last) : m_map(map), m_mask(0)
{
    const ULONGLONG from = first / 8, to = last / 8;
    if (to - from + 1 >= kStripes)
        m_mask = kAll;
    else
        for (ULONGLONG byte = from; byte <= to; ++byte) m_mask |= 1ull << StripeOfByte(byte);
    // Each round takes the lowest set bit and clears it, so stripes are locked in ascending order,
    // as the whole-map constructor does too. Two holds that overlap therefore cannot wait on each
    // other in a circle.
    for (uint64_t left = m_mask; left != 0; left &= left - 1) m_map.m_stripes[__builtin_ctzll(left)].lock.lock();
}

CDirtyRangeMap::Hold::Hold(const CDirtyRangeMap& map) : m_map(map), m_mask(kAll)
{
    for (Stripe& stripe : m_map.m_stripes) stripe.lock.lock();
}

CDirtyRangeMap::Hold::~Hold()
{
    for (uint64_t left = m_mask; left != 0; left &= left - 1) m_map.m_stripes[__builtin_ctzll(left)].lock.unlock();
}

// Loads the map or writes a new one, with all stripes held. Returns 0 or a negative errno. The
// descriptor is published last, so the calls that test m_fd first find the map closed until its
// bitmaps and counts are in place.
int CDirtyRangeMap::Open(const std::string& path, ULONGLONG lunBytes, ULONG luns, bool fresh)
{
    Close();
    Hold all(*this);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    // Rounded up, so a partly used last chunk is covered too: 100000 bytes give 2 chunks.
    const ULONGLONG chunks = (lunBytes + kChunkBytes - 1) / kChunkBytes;
    // The bitmaps follow each other without padding: LUN n starts at bit n * chunks. With 2 chunks
    // per LUN, LUN 1 starts at bit 2 of byte 0, so one byte can hold chunks of several LUNs.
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
        // Cutting the file to nothing first drops the old bits; extending it after the header
        // makes every bitmap byte read as zero.
        if (::ftruncate(fd, 0) != 0 || WriteFully(fd, &header, sizeof header, &zero).failed ||
            ::ftruncate(fd, static_cast<off_t>(kHeaderBytes + bytes)) != 0 || ::fsync(fd) != 0) {
            const int error = errno != 0 ? -errno : -EIO;
            ::close(fd);
            return error;
        }
        // The LUNs in use come first in the bitmap, so one run of bits covers them: with 2 chunks
        // per LUN and 3 LUNs, bits 0 to 5 are set.
        for (ULONGLONG i = 0; unreadable && i < chunks * (luns < kMaxLuns ? luns : kMaxLuns); ++i)
            m_disk[i / 8] = static_cast<uint8_t>(m_disk[i / 8] | (1u << (i % 8)));
        const uint64_t at = kHeaderBytes;
        if (unreadable && WriteFully(fd, m_disk.data(), bytes, &at).failed) {
            ::close(fd);
            return -EIO;
        }
    }
    m_path = path;
    m_chunksPerLun = chunks;
    // From here the two bitmaps part: m_dirty says what still has to be copied, m_disk mirrors
    // what the file says. A bit may stay in m_disk after it has left m_dirty, until Flush clears
    // it.
    m_dirty = m_disk;
    ULONGLONG dirty = 0;
    for (uint8_t b : m_dirty) dirty += static_cast<ULONGLONG>(__builtin_popcount(b));
    m_dirtyCount = dirty;
    for (Stripe& stripe : m_stripes) stripe.busy.clear();
    m_fd = fd;
    return 0;
}

// All LUNs share one bitmap size, so the largest capacity decides it. Without a target the map has
// no chunks, and Range then refuses every request.
int CDirtyRangeMap::OpenFor(ISnapshotExImpl* target, const std::string& path, bool fresh)
{
    ULONGLONG largest = 0;
    const ULONG luns = target != nullptr ? std::max<ULONG>(target->GetLunCount(), 1) : 1;
    for (ULONG lun = 0; target != nullptr && lun < luns; ++lun)
        if (IDeviceImpl* device = target->GetDeviceImplByLun(lun))
            largest = std::max<ULONGLONG>(largest, static_cast<ULONGLONG>(device->GetCapacity()));
    return Open(path, largest, luns, fresh);
}

// Taking all stripes waits for the calls that hold one; those that come later see -1 and give up.
// A second Close does nothing.
void CDirtyRangeMap::Close()
{
    Hold all(*this);
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

// Turns a byte range of one LUN into chunk numbers across the whole map, both ends included. With
// 10 chunks per LUN, LUN 2, offset 65536 and length 65537 give chunks 21 and 22. A range running
// past the LUN's end is clipped, so it cannot spill into the next LUN's bits.
bool CDirtyRangeMap::Range(ULONG lun, ULONGLONG offset, ULONGLONG length, ULONGLONG* first, ULONGLONG* last) const
{
    const ULONGLONG chunks = m_chunksPerLun.load();
    if (m_fd.load() < 0 || lun >= kMaxLuns || length == 0) return false;
    ULONGLONG end = (offset + length - 1) / kChunkBytes;
    if (offset / kChunkBytes >= chunks) return false;
    if (end >= chunks) end = chunks - 1;
    *first = lun * chunks + offset / kChunkBytes;
    *last = lun * chunks + end;
    return true;
}

// The caller holds the stripe of this chunk's byte, since the byte is read, changed and written
// back. The early return keeps m_dirtyCount equal to the number of set bits.
void CDirtyRangeMap::SetDirty(ULONGLONG index)
{
    if (Dirty(index)) return;
    m_dirty[index / 8] = static_cast<uint8_t>(m_dirty[index / 8] | (1u << (index % 8)));
    m_dirtyCount.fetch_add(1);
}

// The caller holds the stripes of the range. Chunks already recorded cost no file access, so
// repeated writes to one place stay cheap. Otherwise whole bytes are written: chunks 5 to 17
// rewrite bytes 0 to 2.
bool CDirtyRangeMap::RecordLocked(ULONGLONG first, ULONGLONG last)
{
    bool missing = false;
    for (ULONGLONG i = first; i <= last && !missing; ++i) missing = !Recorded(i);
    if (!missing) return true;
    for (ULONGLONG i = first; i <= last; ++i)
        m_disk[i / 8] = static_cast<uint8_t>(m_disk[i / 8] | (1u << (i % 8)));
    const size_t from = static_cast<size_t>(first / 8), to = static_cast<size_t>(last / 8);
    const uint64_t at = kHeaderBytes + from;
    if (WriteFully(m_fd.load(), &m_disk[from], to - from + 1, &at).failed) return false;
    m_flushNeeded = true;
    return true;
}

// Called before a host write goes anywhere; a false result means the write must not be made. On
// success the chunks count as busy until the matching End. toPartner is set only if no copy was
// asked for and none of the chunks is already waiting for one.
bool CDirtyRangeMap::Begin(ULONG lun, ULONGLONG offset, ULONGLONG length, bool needCopy, bool* toPartner)
{
    *toPartner = false;
    ULONGLONG first = 0, last = 0;
    // Outside the map (past every LUN's end) nothing can be recorded: such a
    // write goes to the partner itself, or is refused when it must wait.
    if (!Range(lun, offset, length, &first, &last)) {
        *toPartner = !needCopy;
        return m_fd.load() >= 0 && !needCopy;
    }
    Hold hold(*this, first, last);
    if (m_fd.load() < 0) return false;  // closed meanwhile
    // Recording comes before the counting below, so a failure here leaves no busy entry behind.
    if (!RecordLocked(first, last)) return false;
    const DWORD now = GetTickCount();
    bool copy = needCopy;
    for (ULONGLONG i = first; i <= last; ++i) {
        Busy& busy = BusyOf(i)[i];
        // Once two writes have met on a chunk it stays shared until its entry is erased. If A
        // begins, then B, and A ends, the count is back to 1 but SoleWriter still answers no for
        // B.
        busy.shared = busy.shared || busy.count != 0;
        ++busy.count;
        busy.since = now;
        copy = copy || Dirty(i);
    }
    // One chunk that needs a copy puts the whole range down for copying, because the write is
    // either passed on whole or not at all.
    if (copy)
        for (ULONGLONG i = first; i <= last; ++i) SetDirty(i);
    *toPartner = !copy;
    return true;
}

void CDirtyRangeMap::End(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    const Span span{lun, offset, length};
    End(&span, 1);
}

// Each span is locked by itself, so a long list does not keep other writers out. When a count
// reaches zero the entry goes, which lets Claim take the chunk and Flush clear its bit.
void CDirtyRangeMap::End(const Span* spans, size_t count)
{
    for (size_t n = 0; n < count; ++n) {
        ULONGLONG first = 0, last = 0;
        if (!Range(spans[n].lun, spans[n].offset, spans[n].length, &first, &last)) continue;
        Hold hold(*this, first, last);
        for (ULONGLONG i = first; i <= last; ++i) {
            auto& busy = BusyOf(i);
            auto it = busy.find(i);
            if (it == busy.end()) continue;  // expired meanwhile
            if (--it->second.count == 0) busy.erase(it);
        }
    }
}

// To be asked between a write's Begin and End: its own entry is the count of 1 that is looked for.
// No entry at all also answers no.
bool CDirtyRangeMap::SoleWriter(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    ULONGLONG first = 0, last = 0;
    if (!Range(lun, offset, length, &first, &last)) return false;
    Hold hold(*this, first, last);
    for (ULONGLONG i = first; i <= last; ++i) {
        auto& busy = BusyOf(i);
        auto it = busy.find(i);
        if (it == busy.end() || it->second.count != 1 || it->second.shared) return false;
    }
    return true;
}

// Sets the chunks to be copied in memory first and then makes sure the file has them. The result
// tells whether the record stands; the chunks stay dirty in memory either way.
bool CDirtyRangeMap::MarkDirty(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    ULONGLONG first = 0, last = 0;
    if (!Range(lun, offset, length, &first, &last)) return false;
    Hold hold(*this, first, last);
    if (m_fd.load() < 0) return false;
    for (ULONGLONG i = first; i <= last; ++i) SetDirty(i);
    return RecordLocked(first, last);
}

bool CDirtyRangeMap::AwaitsCopy(ULONG lun, ULONGLONG offset, ULONGLONG length) const
{
    ULONGLONG first = 0, last = 0;
    // A range that runs past the map is not all recorded.
    if (!Range(lun, offset, length, &first, &last) || (offset + length - 1) / kChunkBytes >= m_chunksPerLun.load())
        return false;
    Hold hold(*this, first, last);
    for (ULONGLONG i = first; i <= last; ++i)
        if (!Dirty(i) || !Recorded(i)) return false;
    return true;
}

// The caller holds the stripe. The unsigned difference stays right when the tick counter wraps:
// from 0xFFFFFF00 to 0x100 is 512 ms. The chunk is made dirty before its entry goes, so its bit in
// the file is not cleared.
void CDirtyRangeMap::ExpireLocked(Stripe& stripe)
{
    const DWORD now = GetTickCount();
    for (auto it = stripe.busy.begin(); it != stripe.busy.end();) {
        if (now - it->second.since < kBusyExpiryMs) {
            ++it;
            continue;
        }
        SetDirty(it->first);
        it = stripe.busy.erase(it);
    }
}

// Searches from the given position, itself included, to the end of the last LUN, without wrapping
// round. The position is left as it was when nothing is found. The locks are gone on return, so
// the answer is only a hint, which Claim checks again.
bool CDirtyRangeMap::NextDirty(ULONG* lun, ULONGLONG* offset) const
{
    if (m_dirtyCount.load() == 0) return false;
    Hold all(*this);
    const ULONGLONG chunks = m_chunksPerLun.load();
    if (m_dirtyCount.load() == 0 || chunks == 0 || *lun >= kMaxLuns) return false;
    const ULONGLONG total = chunks * kMaxLuns;
    for (ULONGLONG i = *lun * chunks + *offset / kChunkBytes; i < total; ++i) {
        if (m_dirty[i / 8] == 0) {
            // Moves to the last chunk of this byte, and the loop's increment to the next byte:
            // from 10 to 15, then 16.
            i |= 7;  // a whole clean byte
            continue;
        }
        if (!Dirty(i)) continue;
        *lun = static_cast<ULONG>(i / chunks);
        *offset = (i % chunks) * kChunkBytes;
        return true;
    }
    return false;
}

// Takes one chunk for copying; Release must follow. Refused when the chunk is no longer dirty or a
// write is on it. Expired entries are dropped first, so a write that never ended cannot block its
// chunk for good.
bool CDirtyRangeMap::Claim(ULONG lun, ULONGLONG offset)
{
    ULONGLONG first = 0, last = 0;
    if (!Range(lun, offset, 1, &first, &last)) return false;
    Hold hold(*this, first, first);
    ExpireLocked(m_stripes[StripeOf(first)]);
    auto& busy = BusyOf(first);
    if (!Dirty(first) || busy.count(first) != 0) return false;
    // Cleared before the copy rather than after it, so a chunk marked dirty during the copy stays
    // marked. The busy entry below meanwhile keeps the bit in the file, and a process killed in
    // mid-copy finds the chunk recorded.
    m_dirty[first / 8] = static_cast<uint8_t>(m_dirty[first / 8] & ~(1u << (first % 8)));
    m_dirtyCount.fetch_sub(1);
    busy[first] = Busy{1, GetTickCount()};
    return true;
}

// A failed copy puts the chunk back among the dirty ones before the busy entry goes. After a good
// copy the dirty bit is left as it is, so a mark made meanwhile still counts.
void CDirtyRangeMap::Release(ULONG lun, ULONGLONG offset, bool copied)
{
    ULONGLONG first = 0, last = 0;
    if (!Range(lun, offset, 1, &first, &last)) return;
    Hold hold(*this, first, first);
    if (!copied) SetDirty(first);
    auto& busy = BusyOf(first);
    auto it = busy.find(first);
    if (it != busy.end() && --it->second.count == 0) busy.erase(it);
}

// Counts whole chunks, so it is an upper bound: a write of one byte counts as 65536.
ULONGLONG CDirtyRangeMap::DirtyBytes() const
{
    return m_dirtyCount.load() * kChunkBytes;
}

// Clears from the file the bits of chunks that are neither dirty nor busy, then forces the file to
// the disk. With chunks 0 to 2 recorded, 0 dirty and 1 busy, only bit 2 is cleared.
void CDirtyRangeMap::Flush()
{
    int fd = -1;
    {
        Hold all(*this);
        fd = m_fd.load();
        if (fd < 0) return;
        for (Stripe& stripe : m_stripes) ExpireLocked(stripe);
        for (size_t byte = 0; byte < m_disk.size(); ++byte) {
            if (m_disk[byte] == 0) continue;
            uint8_t keep = m_dirty[byte];
            const auto& busy = m_stripes[StripeOfByte(byte)].busy;
            for (ULONG bit = 0; bit < 8 && !busy.empty(); ++bit)
                if (busy.count(byte * 8ull + bit) != 0) keep = static_cast<uint8_t>(keep | (1u << bit));
            // This pass only takes bits away; setting them is RecordLocked's work.
            keep &= m_disk[byte];
            if (keep == m_disk[byte]) continue;
            const uint8_t old = m_disk[byte];
            m_disk[byte] = keep;
            const uint64_t at = kHeaderBytes + byte;
            if (WriteFully(fd, &keep, 1, &at).failed) {
                // The file may still hold the old byte, so the bitmap in memory goes back to it
                // and the next Flush tries again.
                m_disk[byte] = old;
                continue;
            }
            m_flushNeeded = true;
        }
        // Reset before the sync and under the locks: a chunk recorded while the disk is busy sets
        // it again and is synced by the next Flush.
        if (!m_flushNeeded.exchange(false)) return;
    }
    // Host writes record their chunks meanwhile: the disk's wait is not theirs.
    if (::fdatasync(fd) != 0) m_flushNeeded = true;
}

bool CDirtyRangeMap::Flag() const
{
    return m_flag.load() != 0;
}

// The map gives the flag no meaning of its own. CSyncMirror uses it to remember over a restart
// that a degradation was reported. On a closed map only the value in memory changes.
void CDirtyRangeMap::SetFlag(bool on)
{
    int fd = -1;
    {
        Hold all(*this);
        m_flag = on ? 1 : 0;
        fd = m_fd.load();
        if (fd < 0) return;
        const uint32_t flag = m_flag.load();
        const uint64_t at = kFlagOffset;
        WriteFully(fd, &flag, sizeof flag, &at);
    }
    ::fdatasync(fd);
}
