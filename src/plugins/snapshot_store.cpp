// The virtual-write client's copy-on-write store (format in snapshot_store.h).
#include "plugins/snapshot_store.h"

#include "common/result_codes.h"
#include "platform/crc32c.h"
#include "platform/locked_open.h"
#include "platform/path_guard.h"
#include "plugins/plugin_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'W', 'S', 'T', 'O', 'R', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderBytes = 4096;
constexpr uint32_t kTagBytes = 16;
constexpr uint32_t kTagMagic = 0x4B425756;  // "VWBK"
constexpr uint32_t kMaxBlockSize = 1u << 20;
constexpr size_t kWholeSlotsAt = 28;  // u64, then its CRC-32C

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t GetLE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void MakeTag(uint64_t block, uint8_t* tag)
{
    PutLE64(tag, block);
    PutLE32(tag + 8, kTagMagic);
    PutLE32(tag + 12, crc32c(tag, 12, CRC32C_START, nullptr));
}

bool TagValid(const uint8_t* tag, uint64_t* block)
{
    if (GetLE32(tag + 8) != kTagMagic || GetLE32(tag + 12) != crc32c(tag, 12, CRC32C_START, nullptr))
        return false;
    *block = GetLE64(tag);
    return true;
}

int IoError(int negatedErrno, int fault)
{
    return negatedErrno == -ENOSPC || negatedErrno == -EDQUOT ? RC_WIN32_DISK_FULL : fault;
}

}  // namespace

void CSnapshot::SlotTable::Reset(uint64_t blocks)
{
    Clear();
    m_chunkCount = (blocks + kChunkEntries - 1) / kChunkEntries;
    m_chunks = std::make_unique<std::atomic<Chunk*>[]>(m_chunkCount);
    for (uint64_t i = 0; i < m_chunkCount; ++i) m_chunks[i].store(nullptr);
}

uint64_t CSnapshot::SlotTable::Get(uint64_t block) const
{
    if (block / kChunkEntries >= m_chunkCount)
        return 0;
    const Chunk* chunk = m_chunks[block / kChunkEntries].load(std::memory_order_acquire);
    return chunk == nullptr ? 0 : chunk->entries[block % kChunkEntries].load(std::memory_order_acquire);
}

// Entries of one block are set by one writer at a time (its first-write
// lock); a chunk may be made by two at once, and one of them keeps it.
void CSnapshot::SlotTable::Set(uint64_t block, uint64_t slotPlusOne)
{
    std::atomic<Chunk*>& place = m_chunks[block / kChunkEntries];
    Chunk* chunk = place.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        auto made = std::make_unique<Chunk>();
        if (place.compare_exchange_strong(chunk, made.get(), std::memory_order_acq_rel))
            chunk = made.release();
    }
    chunk->entries[block % kChunkEntries].store(slotPlusOne, std::memory_order_release);
}

void CSnapshot::SlotTable::Clear()
{
    for (uint64_t i = 0; i < m_chunkCount; ++i) delete m_chunks[i].exchange(nullptr);
}

template <typename F> void CSnapshot::SlotTable::ForEach(F f) const
{
    for (uint64_t i = 0; i < m_chunkCount; ++i) {
        const Chunk* chunk = m_chunks[i].load(std::memory_order_acquire);
        for (uint64_t j = 0; chunk != nullptr && j < kChunkEntries; ++j)
            if (uint64_t entry = chunk->entries[j].load(std::memory_order_acquire); entry != 0)
                f(i * kChunkEntries + j, entry - 1);
    }
}

CSnapshot::CSnapshot(ISnapshotImpl* base) : m_base(base) {}

CSnapshot::~CSnapshot()
{
    m_slots.Clear();
    if (m_fd < 0)
        return;
    // A store that is not kept goes with the session; the lock goes with
    // the descriptor.
    if (!m_keep)
        PAL_RemoveGuardedFile(m_path.c_str());
    close(m_fd);
}

ULONG CSnapshot::Initialize(LONGLONG size, const char* filePrefix, ULONG blockSize, BOOL keep, LONGLONG quota)
{
    if (m_fd >= 0 || m_base == nullptr || filePrefix == nullptr || filePrefix[0] == '\0' || size <= 0 ||
        blockSize == 0 || blockSize % 512 != 0 || blockSize > kMaxBlockSize)
        return RC_WIN32_INVALID_PARAMETER;
    m_path = std::string(filePrefix) + ".cdp";
    m_keep = keep != FALSE;
    m_blockSize = blockSize;
    m_deviceSize = static_cast<uint64_t>(size);
    m_quotaBlocks = quota > 0 ? (static_cast<uint64_t>(quota) + blockSize - 1) / blockSize : 0;
    int fd = OpenLockedFile(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return static_cast<ULONG>(-fd);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return static_cast<ULONG>(error);
    }
    m_fd = fd;
    int rc = LoadSlots();
    if (rc != 0) {
        // Someone else's store (or one made for another block size) stays
        // as it is.
        close(m_fd);
        m_fd = -1;
        return static_cast<ULONG>(rc);
    }
    return 0;
}

int CSnapshot::LoadSlots()
{
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return errno;
    const uint64_t blocks = (m_deviceSize + m_blockSize - 1) / m_blockSize;
    m_slots.Reset(blocks);
    m_heldBlocks = 0;
    m_nextSlot = 0;
    uint8_t header[kHeaderBytes] = {};
    if (!m_keep || st.st_size == 0) {
        // A fresh store: nothing of an earlier session is seen.
        if (ftruncate(m_fd, 0) != 0)
            return errno;
        memcpy(header, kMagic, sizeof kMagic);
        PutLE32(header + 8, kVersion);
        PutLE32(header + 12, m_blockSize);
        PutLE64(header + 16, m_deviceSize);
        PutLE32(header + 24, crc32c(header, 24, CRC32C_START, nullptr));
        PutLE32(header + kWholeSlotsAt + 8, crc32c(header + kWholeSlotsAt, 8, CRC32C_START, nullptr));
        m_recordedSlots = 0;
        m_filledSlots = 0;
        m_enteredEnd = kHeaderBytes;
        int rc = PluginWriteAt(m_fd, header, sizeof header, 0, nullptr);
        return rc == 0 ? 0 : -rc;
    }
    size_t got = 0;
    int rc = PluginReadAt(m_fd, header, sizeof header, 0, &got);
    if (rc != 0)
        return -rc;
    if (got != sizeof header)
        return ENODATA;  // cut inside its header
    if (memcmp(header, kMagic, sizeof kMagic) != 0 || GetLE32(header + 8) != kVersion ||
        GetLE32(header + 24) != crc32c(header, 24, CRC32C_START, nullptr) || GetLE32(header + 12) != m_blockSize)
        return RC_WIN32_INVALID_PARAMETER;
    // The slots a flush made whole must all be there: fewer, and the file
    // was cut short, its lost blocks would read as the unit's.
    const bool recorded = GetLE32(header + kWholeSlotsAt + 8) == crc32c(header + kWholeSlotsAt, 8, CRC32C_START, nullptr);
    m_recordedSlots = recorded ? GetLE64(header + kWholeSlotsAt) : 0;
    if (static_cast<uint64_t>(st.st_size) < SlotOffset(m_recordedSlots))
        return ENODATA;
    const uint64_t stride = uint64_t(m_blockSize) + kTagBytes;
    const uint64_t slots = (static_cast<uint64_t>(st.st_size) - kHeaderBytes) / stride;
    uint64_t next = 0;
    for (uint64_t slot = 0; slot < slots; ++slot) {
        uint8_t tag[kTagBytes];
        got = 0;
        rc = PluginReadAt(m_fd, tag, sizeof tag, SlotOffset(slot) + m_blockSize, &got);
        if (rc != 0)
            return -rc;
        uint64_t block;
        // A block beyond the device (it shrank) is not the client's data
        // any more; a slot cut short is reused. A block found in two slots
        // is the later one's.
        if (got == sizeof tag && TagValid(tag, &block) && block < blocks) {
            if (m_slots.Get(block) == 0)
                ++m_heldBlocks;
            m_slots.Set(block, slot + 1);
            // New blocks go after the last valid slot: a slot cut short at
            // the end is written over.
            next = slot + 1;
        }
    }
    m_nextSlot = next;
    m_filledSlots = next;
    m_enteredEnd = SlotOffset(next);
    return 0;
}

uint64_t CSnapshot::SlotOffset(uint64_t slot) const
{
    return kHeaderBytes + slot * (uint64_t(m_blockSize) + kTagBytes);
}

int CSnapshot::ReadBase(uint64_t offset, uint32_t length, uint8_t* out)
{
    // The last block of a device whose size is not a whole number of
    // blocks: past the device reads as zeros.
    uint32_t inside = offset >= m_deviceSize ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, m_deviceSize - offset));
    if (inside < length)
        memset(out + inside, 0, length - inside);
    if (inside == 0)
        return 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return m_base->VirtualRead(at, inside, out, 0) == 0 ? 0 : RC_WIN32_READ_FAULT;
}

// Runs of blocks the client has not written come from the unit in one
// request each.
int CSnapshot::ReadRange(uint64_t offset, uint32_t length, uint8_t* out)
{
    uint64_t runStart = offset;
    uint32_t runLength = 0;
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end) {
        const uint64_t block = at / m_blockSize;
        const uint32_t within = static_cast<uint32_t>(at % m_blockSize);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m_blockSize - within, end - at));
        const uint64_t slot = m_slots.Get(block);
        if (slot == 0) {
            if (runLength == 0)
                runStart = at;
            runLength += n;
        } else {
            if (runLength != 0) {
                int rc = ReadBase(runStart, runLength, out + (runStart - offset));
                if (rc != 0)
                    return rc;
                runLength = 0;
            }
            // A store cut short ends the read: the rest of the buffer is
            // not the client's data.
            size_t got = 0;
            int rc = PluginReadAt(m_fd, out + (at - offset), n, SlotOffset(slot - 1) + within, &got);
            if (rc != 0 || got != n)
                return RC_WIN32_READ_FAULT;
        }
        at += n;
    }
    return runLength != 0 ? ReadBase(runStart, runLength, out + (runStart - offset)) : 0;
}

int CSnapshot::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    if (m_fd < 0 || buffer == nullptr || offset.QuadPart < 0 ||
        static_cast<uint64_t>(offset.QuadPart) + length > m_deviceSize)
        return RC_WIN32_INVALID_PARAMETER;
    std::shared_lock<StripedSharedMutex> hold(m_lock);
    return ReadRange(static_cast<uint64_t>(offset.QuadPart), length, static_cast<uint8_t*>(buffer));
}

// One block's part of a write: in place when the store holds the block.
int CSnapshot::WriteBlock(uint64_t block, uint32_t within, uint32_t length, const uint8_t* data)
{
    uint64_t slot = m_slots.Get(block);
    if (slot == 0) {
        std::lock_guard<std::mutex> first(m_fresh[block % kFreshLocks]);
        slot = m_slots.Get(block);
        if (slot == 0)
            return WriteFreshBlock(block, within, length, data);
    }
    int rc = PluginWriteAt(m_fd, data, length, SlotOffset(slot - 1) + within, nullptr);
    return rc == 0 ? 0 : IoError(rc, RC_WIN32_WRITE_FAULT);
}

// A block the store does not hold yet, under the block's first-write lock:
// copied whole from the unit with the data over it, it takes a new slot
// with its tag in one write, and is entered in the table after that.
int CSnapshot::WriteFreshBlock(uint64_t block, uint32_t within, uint32_t length, const uint8_t* data)
{
    thread_local std::vector<uint8_t> slotBytes;
    slotBytes.resize(size_t(m_blockSize) + kTagBytes);
    uint8_t* bytes = slotBytes.data();
    if (m_skipUnchanged || within != 0 || length != m_blockSize) {
        int rc = ReadBase(block * m_blockSize, m_blockSize, bytes);
        if (rc != 0)
            return rc;
        if (m_skipUnchanged && memcmp(bytes + within, data, length) == 0)
            return 0;
    }
    memcpy(bytes + within, data, length);
    MakeTag(block, bytes + m_blockSize);
    const uint64_t slot = m_nextSlot.fetch_add(1);
    int rc = PluginWriteAt(m_fd, bytes, slotBytes.size(), SlotOffset(slot), nullptr);
    if (rc != 0) {
        m_slotFailed = true;
        return IoError(rc, RC_WIN32_WRITE_FAULT);
    }
    ++m_filledSlots;
    const uint64_t end = SlotOffset(slot + 1);
    for (uint64_t seen = m_enteredEnd.load(); seen < end && !m_enteredEnd.compare_exchange_weak(seen, end);) {
    }
    m_slots.Set(block, slot + 1);
    ++m_heldBlocks;
    return 0;
}

int CSnapshot::VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer)
{
    if (m_fd < 0 || buffer == nullptr || offset.QuadPart < 0 ||
        static_cast<uint64_t>(offset.QuadPart) + length > m_deviceSize)
        return RC_WIN32_INVALID_PARAMETER;
    const uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    const uint64_t end = start + length;
    std::shared_lock<StripedSharedMutex> hold(m_lock);
    std::unique_lock<std::mutex> quota(m_quotaLock, std::defer_lock);
    if (m_quotaBlocks != 0 && length != 0) {
        // The whole write fits, or none of it is taken.
        quota.lock();
        uint64_t fresh = 0;
        for (uint64_t block = start / m_blockSize; block <= (end - 1) / m_blockSize; ++block)
            fresh += m_slots.Get(block) == 0 ? 1 : 0;
        if (m_heldBlocks.load() + fresh > m_quotaBlocks)
            return RC_WIN32_DISK_FULL;
    }
    if (!FileHoldsItsSlots())
        return RC_WIN32_WRITE_FAULT;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    for (uint64_t at = start; at < end;) {
        const uint32_t within = static_cast<uint32_t>(at % m_blockSize);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m_blockSize - within, end - at));
        int rc = WriteBlock(at / m_blockSize, within, n, data + (at - start));
        if (rc != 0)
            return rc;
        at += n;
    }
    return 0;
}

// False when the file was cut below a slot the table names: a write
// there, or a new slot after them, would grow it back with holes where
// the lost blocks then read as zeros.
bool CSnapshot::FileHoldsItsSlots() const
{
    // The end first: a slot entered after it was read may have grown the
    // file past it, never one entered before.
    const uint64_t entered = m_enteredEnd.load();
    struct stat st;
    return fstat(m_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= entered;
}

int CSnapshot::Flush()
{
    if (m_fd < 0)
        return EBADF;
    // Discard truncates under the lock held alone: no record of the slots
    // it drops is written meanwhile.
    std::shared_lock<StripedSharedMutex> hold(m_lock);
    // Every slot taken has been written when the count of written slots,
    // read first, equals the count taken, read after it.
    const uint64_t filled = m_filledSlots.load();
    const uint64_t taken = m_nextSlot.load();
    if (fdatasync(m_fd) != 0)
        return errno;
    if (!m_keep || m_slotFailed.load() || filled != taken)
        return 0;
    std::lock_guard<std::mutex> record(m_recordLock);
    return taken > m_recordedSlots ? WriteWholeSlots(taken) : 0;
}

// The count of whole slots in the header, on stable storage; under
// m_recordLock.
int CSnapshot::WriteWholeSlots(uint64_t slots)
{
    uint8_t field[12];
    PutLE64(field, slots);
    PutLE32(field + 8, crc32c(field, 8, CRC32C_START, nullptr));
    int rc = -PluginWriteAt(m_fd, field, sizeof field, kWholeSlotsAt, nullptr);
    if (rc == 0 && fdatasync(m_fd) != 0)
        rc = errno;
    if (rc != 0)
        return rc;
    m_recordedSlots = slots;
    return 0;
}

int CSnapshot::Discard()
{
    std::unique_lock<StripedSharedMutex> hold(m_lock);
    if (m_fd < 0)
        return EBADF;
    // The header stays, its count of whole slots cleared first; the slots go.
    {
        std::lock_guard<std::mutex> record(m_recordLock);
        if (int rc = WriteWholeSlots(0); rc != 0)
            return rc;
    }
    if (ftruncate(m_fd, static_cast<off_t>(kHeaderBytes)) != 0 || fdatasync(m_fd) != 0)
        return errno;
    m_slots.Clear();
    m_heldBlocks = 0;
    m_nextSlot = 0;
    m_filledSlots = 0;
    m_enteredEnd = kHeaderBytes;
    m_slotFailed = false;
    return 0;
}

std::vector<uint64_t> CSnapshot::HeldBlocks()
{
    std::shared_lock<StripedSharedMutex> hold(m_lock);
    std::vector<uint64_t> out;
    out.reserve(m_heldBlocks.load());
    m_slots.ForEach([&](uint64_t block, uint64_t) { out.push_back(block); });
    return out;
}

ULONGLONG CSnapshot::UsedBytes()
{
    return static_cast<ULONGLONG>(m_heldBlocks.load()) * m_blockSize;
}

