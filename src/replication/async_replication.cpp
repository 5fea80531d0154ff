// Asynchronous replication device.
//
// Journal file "<WorkPath>/deferred-<application id>.journal" (0600):
//   header, 4096 bytes: magic "QVDJRNL1", u32 version 1, u32 application id,
//     u64 head: the offset of the first record the partner has not
//     confirmed; u32 generation; the rest zero.
//   records from offset 4096, in acknowledgement order, each:
//     u32 magic 0x4345524A ("JREC"), u32 LUN, u64 byte offset, u32 length,
//     u32 CRC-32C of these 20 bytes and the data, exclusive-or the
//     generation, then length data bytes;
//   then 24 zero bytes, the journal's end, unless the file ends there.
// A journal whose records are all on the partner starts over at offset 4096
// with the next generation, writing over the file's pages that are there
// already (a page the file must first be given costs several times the copy
// into one): the records behind its end are of an older generation and fail
// their CRC. Once it has been shipped and idle for a while the file is cut
// back to its header.
// A record holds the range as it stood on the local device when its place
// was taken: the write's own data while no other write of its chunks was
// under way since it began, else the range read back under the journal
// lock. So the last record of any range carries the range's final contents
// whatever order concurrent writes took. A record is queued before the host is answered and appended by the
// journal writer soon after; its range stays in the range record below
// until then, so a kill -9 of this process cannot lose an acknowledged
// write (it is copied from the local image at the next start), and a torn
// last record fails its CRC at recovery. The head moves only after the
// partner confirmed the record, so a restart re-sends at most what was in
// flight.
//
// Beside it, "deferred-<application id>.ranges" (CDirtyRangeMap's format)
// records each write's range before the local write; the ranges found there
// at start, and those of writes made while the journal was at its bound
// (QUARVELL_REPLICATION_JOURNAL_MB, 1024 by default), are copied from the
// local image after the journal's records. A record whose whole range is
// to be copied so is not sent: each range goes to the partner once.
#include "replication/async_replication.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/crc32c.h"
#include "platform/fileio.h"
#include "platform/locked_open.h"
#include "platform/take_soon.h"
#include "platform/winbase.h"
#include "partner/partner_initiator.h"
#include "replication/application_files.h"
#include "replication/replication_alerts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'D', 'J', 'R', 'N', 'L', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kRecordMagic = 0x4345524Au;
constexpr ULONGLONG kHeaderBytes = 4096;
constexpr off_t kHeadOffset = 16;
constexpr off_t kGenerationOffset = 24;
constexpr ULONG kMaxRecordBytes = 16u << 20;
constexpr auto kRetryWait = std::chrono::milliseconds(500);
constexpr unsigned long kDefaultBoundMiB = 1024;
constexpr unsigned long kDefaultAlertSeconds = 300;
constexpr DWORD kFlushMs = 1000;
// How often the shipper stores its head while it ships.
constexpr DWORD kHeadStoreMs = 100;
// Records queued for the journal writer before a host write waits for room;
// a queue buffer holds one record of the largest size on its own, and the
// journal's end mark behind the last record.
constexpr size_t kQueueBytes = 8u << 20;
// How long the journal writer gathers records before it appends them.
constexpr auto kAppendGather = std::chrono::microseconds(200);
// The largest piece of one append's write to the journal file.
constexpr ULONGLONG kAppendPieceBytes = 64u << 10;
// What the shipper reads from the journal in one go (its records go to the
// partner in groups, CShipGroup).
constexpr ULONGLONG kShipBatchBytes = 1u << 20;
// A shipped journal keeps its file space this long without writes before it
// is cut back to its header.
constexpr DWORD kIdleCutMs = 10000;

#pragma pack(push, 1)
struct RecordHeader {
    uint32_t magic;
    uint32_t lun;
    uint64_t offset;
    uint32_t length;
    uint32_t crc;
};
#pragma pack(pop)
static_assert(sizeof(RecordHeader) == 24);
constexpr size_t kEndMark = sizeof(RecordHeader);  // zero bytes behind the last record
constexpr size_t kQueueBufferBytes = std::max<size_t>(kQueueBytes, sizeof(RecordHeader) + kMaxRecordBytes) + kEndMark;

uint32_t RecordCrc(const RecordHeader& header, const void* data, uint32_t generation)
{
    uint32_t crc = 0;
    crc32c(&header, offsetof(RecordHeader, crc), CRC32C_START, &crc);
    return crc32c(data, header.length, 0, &crc) ^ generation;
}

bool ReadAt(int fd, void* buffer, size_t length, off_t offset)
{
    const uint64_t at = static_cast<uint64_t>(offset);
    const FileTransfer t = ReadFully(fd, buffer, length, &at);
    return !t.failed && t.done == length;
}

bool WriteAt(int fd, const void* buffer, size_t length, off_t offset)
{
    const uint64_t at = static_cast<uint64_t>(offset);
    return !WriteFully(fd, buffer, length, &at).failed;
}

}  // namespace

CDeferredRepPlugIn::CDeferredRepPlugIn(const char* targetName, ISnapshotExImpl* target) : m_target(target)
{
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
}

CDeferredRepPlugIn::~CDeferredRepPlugIn()
{
    Stop();
    {
        std::unique_lock<std::shared_mutex> guard(m_partnerLock);
        m_partner.Close();
    }
    if (m_journal >= 0) ::close(m_journal);
    const std::string ranges = m_map.Path();
    m_map.Close();
    if (!m_removeFiles.load()) return;
    if (!m_journalPath.empty()) ::unlink(m_journalPath.c_str());
    if (!ranges.empty()) ::unlink(ranges.c_str());
}

void CDeferredRepPlugIn::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_stopping = true;
        m_appenderStop = true;
    }
    m_wake.notify_all();
    m_appendWake.notify_all();
    m_roomWake.notify_all();
    // The writer appends what was queued before it goes.
    if (m_appender.joinable()) m_appender.join();
    if (m_shipper.joinable()) m_shipper.join();
    // The shipper stores its head now and then: a stop stores the last one.
    if (m_journal >= 0) StoreHead(m_head);
    m_stop = false;
    m_stopping = false;
}

HANDLE CDeferredRepPlugIn::GetFileHandle() const
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_partner.IsIscsi() ? -1 : m_partner.File()));
}

int CDeferredRepPlugIn::OpenJournal(const char* folder, ULONG id, bool fresh)
{
    if (folder == nullptr || folder[0] == '\0') return RC_WIN32_INVALID_PARAMETER;
    struct stat info;
    if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return -ENOTDIR;
    const std::string base = std::string(folder) + "/deferred-" + std::to_string(id);
    const std::string path = base + ".journal";
    // The journal is this application's alone: a second application or
    // server given the same work folder is refused it.
    const int fd = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (fd == kFileHeldElsewhere) return RC_FILE_OF_ANOTHER_TARGET;
    if (fd < 0) return fd;
    m_journalPath = path;
    m_id = id;
    unsigned char header[kHeaderBytes] = {};
    if (::fstat(fd, &info) == 0 && static_cast<ULONGLONG>(info.st_size) >= kHeaderBytes &&
        ReadAt(fd, header, sizeof header, 0) && memcmp(header, kMagic, sizeof kMagic) == 0) {
        memcpy(&m_head, header + kHeadOffset, sizeof m_head);
        memcpy(&m_generation, header + kGenerationOffset, sizeof m_generation);
        m_tail = m_fileBytes = static_cast<ULONGLONG>(info.st_size);
        m_journal = fd;
    } else {
        // A new (or unreadable) journal starts empty.
        m_journal = fd;
        m_head = m_tail = m_fileBytes = kHeaderBytes;
        m_generation = 0;
        if (::ftruncate(fd, 0) != 0 || !WriteHeader(false) || ::fsync(fd) != 0) {
            const int error = errno != 0 ? -errno : -EIO;
            ::close(fd);
            m_journal = -1;
            return error;
        }
    }
    Recover();
    m_lastAppend = GetTickCount();
    const int rc = m_map.OpenFor(m_target, base + ".ranges", fresh);
    if (rc != 0) return rc;
    // Ranges left from before are copied before the journal takes records again.
    m_overflow = m_map.AnyDirty();
    if (m_overflow)
        SysLog(m_targetName, kLogWarning, "Async replication: %llu bytes of ranges written before the last stop are copied "
               "to the partner from the local image.", static_cast<unsigned long long>(m_map.DirtyBytes()));
    return 0;
}

// Keeps the records of the journal's generation from the head up to its end
// mark, or up to the first one that is not whole (a torn append that was
// never acknowledged); the file ends there from now on.
void CDeferredRepPlugIn::Recover()
{
    if (m_head < kHeaderBytes || m_head > m_tail) m_head = m_tail < kHeaderBytes ? kHeaderBytes : m_tail;
    ULONGLONG at = m_head;
    std::vector<unsigned char> data;
    while (at + sizeof(RecordHeader) <= m_tail) {
        RecordHeader header;
        if (!ReadAt(m_journal, &header, sizeof header, static_cast<off_t>(at)) || header.magic != kRecordMagic ||
            header.length > kMaxRecordBytes || at + sizeof header + header.length > m_tail)
            break;
        data.resize(header.length);
        if (!ReadAt(m_journal, data.data(), header.length, static_cast<off_t>(at + sizeof header)) ||
            RecordCrc(header, data.data(), m_generation) != header.crc)
            break;
        at += sizeof header + header.length;
    }
    if (at == m_tail) return;
    unsigned char end[kEndMark];
    const bool ended = at + kEndMark <= m_tail && ReadAt(m_journal, end, sizeof end, static_cast<off_t>(at)) &&
                       std::all_of(end, end + sizeof end, [](unsigned char b) { return b == 0; });
    if (!ended)
        SysLog(m_targetName, kLogWarning, "Async replication journal: %llu bytes of an unfinished record dropped.",
               static_cast<unsigned long long>(m_tail - at));
    if (::ftruncate(m_journal, static_cast<off_t>(at)) == 0) m_tail = m_fileBytes = at;
}

bool CDeferredRepPlugIn::WriteHeader(bool endMark)
{
    // The end mark first: until the header names the new generation and
    // head, the old head still stands behind it.
    const unsigned char end[kEndMark] = {};
    if (endMark && !WriteAt(m_journal, end, sizeof end, static_cast<off_t>(kHeaderBytes))) return false;
    unsigned char header[kHeaderBytes] = {};
    memcpy(header, kMagic, sizeof kMagic);
    memcpy(header + 8, &kVersion, sizeof kVersion);
    memcpy(header + 12, &m_id, sizeof m_id);
    memcpy(header + kHeadOffset, &m_head, sizeof m_head);
    memcpy(header + kGenerationOffset, &m_generation, sizeof m_generation);
    return WriteAt(m_journal, header, sizeof header, 0);
}

void CDeferredRepPlugIn::StoreHead(ULONGLONG head)
{
    WriteAt(m_journal, &head, sizeof head, kHeadOffset);
    m_headStoredAt = GetTickCount();
}

void CDeferredRepPlugIn::StartOver()
{
    const ULONGLONG head = m_head;
    const uint32_t generation = m_generation;
    m_head = kHeaderBytes;
    ++m_generation;
    // A file cut back to its header ends the journal itself.
    if (WriteHeader(m_fileBytes > kHeaderBytes)) {
        m_tail = kHeaderBytes;
        return;
    }
    // The journal goes on where it was.
    m_head = head;
    m_generation = generation;
    StoreHead(m_head);
}

void CDeferredRepPlugIn::CutBackWhenIdle()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_head != kHeaderBytes || m_tail != kHeaderBytes || m_fileBytes <= kHeaderBytes || m_appending ||
        m_fill->used != 0 || TickElapsed(GetTickCount(), m_lastAppend) < kIdleCutMs)
        return;
    if (::ftruncate(m_journal, static_cast<off_t>(kHeaderBytes)) == 0) m_fileBytes = kHeaderBytes;
}

int CDeferredRepPlugIn::Initialize(ULONG id, const _ISCSI_APPLICATION_PARAMS* params, ULONG, ULONG load, ULONG repair)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    Stop();
    m_bound = static_cast<ULONGLONG>(ReplicationSetting("QUARVELL_REPLICATION_JOURNAL_MB", kDefaultBoundMiB)) << 20;
    int rc = 0;
    if (!repair || m_journal < 0) {
        if (m_journal >= 0) ::close(m_journal);
        m_journal = -1;
        const char* work = params->MirrorDrive.WorkPath;
        const std::string folder = ApplicationFilesFolder(std::string(work, strnlen(work, sizeof params->MirrorDrive.WorkPath)), id);
        rc = OpenJournal(folder.c_str(), id, load == 0);
    }
    if (rc == 0) {
        std::unique_lock<std::shared_mutex> guard(m_partnerLock);
        rc = m_partner.Open(params->MirrorDrive, m_target, m_targetName, load == 0 && !repair);
    }
    if (rc != 0) return rc;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_appenderStop = false;
        // Pages of the buffers are taken as records first fill them.
        for (QueueBuffer& buffer : m_buffers)
            if (buffer.bytes == nullptr) buffer.bytes.reset(new unsigned char[kQueueBufferBytes]);
    }
    m_appender = std::thread(&CDeferredRepPlugIn::AppendLoop, this);
    m_shipper = std::thread(&CDeferredRepPlugIn::ShipLoop, this);
    return 0;
}

int CDeferredRepPlugIn::BeginWrite(ULONG lun, LARGE_INTEGER offset, ULONG length)
{
    if (length == 0) return 0;
    if (offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    bool unused = false;
    if (m_map.Begin(lun, static_cast<ULONGLONG>(offset.QuadPart), length, m_overflow.load(), &unused)) {
        TrackBegin(lun, static_cast<ULONGLONG>(offset.QuadPart), length);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_failed)
        SysLog(m_targetName, kLogError, "Async replication: the range record %s cannot be written (error %d); host writes "
               "are refused.", m_map.Path().c_str(), errno);
    m_failed = true;
    return PELLARIX_ERR_WRITE_ERROR;
}

int CDeferredRepPlugIn::MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG*, ULONG)
{
    if (length == 0) return 0;
    // BeginWrite refused such a write: nothing of it is under way.
    if (offset.QuadPart < 0 || m_target == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    // The range stays recorded until this write is in the journal: the
    // journal writer ends it once the record is appended, every other way
    // out of here ends it now.
    struct EndRange {
        CDeferredRepPlugIn& device;
        ULONG lun;
        ULONGLONG at;
        ULONG length;
        bool queued = false;
        ~EndRange()
        {
            if (queued) return;
            device.m_map.End(lun, at, length);
            device.TrackEnd(lun, at, length);
        }
    } end{*this, lun, at, length};
    // Larger than a record: the range is copied from the local image.
    if (length > kMaxRecordBytes) return m_map.MarkDirty(lun, at, length) ? 0 : PELLARIX_ERR_WRITE_ERROR;
    // Every session's writes take this lock for a moment each.
    std::unique_lock<std::mutex> guard(m_lock, std::defer_lock);
    platform::TakeSoon(guard);
    if (m_journal < 0) return PELLARIX_ERR_UNKNOW;
    const ULONGLONG record = sizeof(RecordHeader) + length;
    m_roomWake.wait(guard, [&] {
        return m_appenderStop || m_fill->used == 0 || m_fill->used + record <= kQueueBytes;
    });
    const ULONGLONG journal = m_tail + m_appendingBytes + m_fill->used;
    if (!m_overflow && journal + record + kEndMark - kHeaderBytes > m_bound) {
        m_overflow = true;
        SysLog(m_targetName, kLogWarning,
               "Async replication journal reached its bound of %llu MiB: writes are recorded as ranges and copied "
               "from the local image once the journal is shipped.",
               static_cast<unsigned long long>(m_bound >> 20));
    }
    if (m_overflow || m_appenderStop) {
        // No wake for the shipper: it waits for journal records only, and
        // copies the recorded ranges on its own at least every kRetryWait.
        guard.unlock();
        return m_map.MarkDirty(lun, at, length) ? 0 : PELLARIX_ERR_WRITE_ERROR;
    }
    QueueBuffer& fill = *m_fill;
    const size_t before = fill.used;
    const void* copyFrom = nullptr;
    unsigned char* slot = nullptr;
    const int rc = QueueRecord(lun, offset, length, buffer, &copyFrom, &slot);
    end.queued = rc == 0;
    // The writer is woken when it sleeps, and when the queue passes half
    // full while it gathers.
    const bool wake = rc == 0 && (m_appenderWaits || (before < kQueueBytes / 2 && fill.used >= kQueueBytes / 2));
    if (wake) m_appenderWaits = false;
    guard.unlock();
    if (copyFrom != nullptr) {
        memcpy(slot, copyFrom, length);
        fill.copying.fetch_sub(1, std::memory_order_release);
    }
    if (wake) m_appendWake.notify_one();
    return rc;
}

int CDeferredRepPlugIn::QueueRecord(ULONG lun, LARGE_INTEGER offset, ULONG length, const void* buffer,
                                    const void** copyFrom, unsigned char** slot)
{
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    const RecordHeader header{kRecordMagic, lun, at, length, 0};
    QueueBuffer& fill = *m_fill;
    unsigned char* place = fill.bytes.get() + fill.used;
    memcpy(place, &header, sizeof header);
    // The range as it now stands: its place is taken under the same lock as
    // every other record's, so the last record of a range always carries
    // its final contents. While no other write of the range is under way,
    // that is this write's own data (any write that begins later queues
    // after this one), copied in by the caller outside the lock.
    if (buffer != nullptr && Alone(lun, at, length)) {
        *copyFrom = buffer;
        *slot = place + sizeof header;
        fill.copying.fetch_add(1, std::memory_order_relaxed);
    } else if (m_target->VirtualRead(lun, offset, length, place + sizeof header, 0) != 0) {
        return PELLARIX_ERR_READ_ERROR;
    }
    fill.used += sizeof header + length;
    fill.ranges.push_back({lun, at, length});
    return 0;
}

void CDeferredRepPlugIn::AppendLoop()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        while (!m_appenderStop && m_fill->used == 0) {
            m_appenderWaits = true;
            m_appendWake.wait(guard);
        }
        m_appenderWaits = false;
        // Stopping, the writer still appends what was queued.
        if (m_fill->used == 0) return;
        // A moment for the writes right behind this one: one append takes
        // them all, and their writers find the writer awake and need not
        // wake it.
        m_appendWake.wait_for(guard, kAppendGather,
                              [&] { return m_appenderStop || m_fill->used >= kQueueBytes / 2; });
        QueueBuffer& batch = *m_fill;
        m_fill = &batch == &m_buffers[0] ? &m_buffers[1] : &m_buffers[0];
        const ULONGLONG at = m_tail;
        const uint32_t generation = m_generation;
        m_appendingBytes = batch.used;
        m_appending = true;
        guard.unlock();
        m_roomWake.notify_all();
        // The last copies into the batch end within moments.
        while (batch.copying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        const bool appended = AppendBatch(batch, at, generation);
        guard.lock();
        m_appending = false;
        m_appendingBytes = 0;
        if (appended) {
            m_tail = at + batch.used;
            m_fileBytes = std::max(m_fileBytes, m_tail + kEndMark);
            m_lastAppend = GetTickCount();
        } else {
            m_fileBytes = at;
            if (!m_overflow) {
                // The ranges are copied from the local image instead, once
                // the journal is shipped; until then writes are only recorded.
                m_overflow = true;
                SysLog(m_targetName, kLogError, "Async replication journal: records could not be appended (error %d); the "
                       "writes are copied from the local image instead.", errno);
            }
        }
        guard.unlock();
        for (const CDirtyRangeMap::Span& range : batch.ranges) {
            if (!appended) m_map.MarkDirty(range.lun, range.offset, range.length);
            TrackEnd(range.lun, range.offset, range.length);
        }
        m_map.End(batch.ranges.data(), batch.ranges.size());
        m_wake.notify_one();
        batch.used = 0;
        batch.ranges.clear();
        guard.lock();
    }
}

bool CDeferredRepPlugIn::AppendBatch(QueueBuffer& batch, ULONGLONG at, uint32_t generation)
{
    // Each record's CRC over its header and its data, as they now stand.
    unsigned char* records = batch.bytes.get();
    for (size_t i = 0; i + sizeof(RecordHeader) <= batch.used;) {
        RecordHeader header;
        memcpy(&header, records + i, sizeof header);
        header.crc = RecordCrc(header, records + i + sizeof header, generation);
        memcpy(records + i, &header, sizeof header);
        i += sizeof header + header.length;
    }
    // The end mark goes with the records: what lies behind it in the file
    // is of an older generation.
    memset(records + batch.used, 0, kEndMark);
    // In pieces that end on kAppendPieceBytes boundaries of the file: the
    // kernel gives a write's new pages folios as large as the write, and
    // large ones are slow to come by (several times the copy into them).
    const size_t total = batch.used + kEndMark;
    bool written = true;
    for (size_t done = 0; written && done < total;) {
        const ULONGLONG offset = at + done;
        const size_t piece = std::min<size_t>(total - done, kAppendPieceBytes - offset % kAppendPieceBytes);
        written = WriteAt(m_journal, records + done, piece, static_cast<off_t>(offset));
        done += piece;
    }
    if (written) return true;
    const int error = errno;
    // What did get in is cut again, so no half record stays behind.
    if (::ftruncate(m_journal, static_cast<off_t>(at)) != 0)
        SysLog(m_targetName, kLogError, "Async replication journal: a failed append could not be cut, error %d.", errno);
    errno = error;
    return false;
}

namespace {

constexpr uint32_t kTrackShared = 1u << 31;

// The slots of a range's chunks: neighbouring chunks have neighbouring
// slots, so no write larger than a record meets its own slot twice.
template <class Visit>
void ForEachSlot(ULONG lun, ULONGLONG offset, ULONGLONG length, size_t slots, Visit visit)
{
    if (length == 0) return;
    const ULONGLONG first = offset / CDirtyRangeMap::kChunkBytes;
    const ULONGLONG last = (offset + length - 1) / CDirtyRangeMap::kChunkBytes;
    for (ULONGLONG chunk = first; chunk <= last; ++chunk)
        if (!visit(static_cast<size_t>((chunk + lun * 0x9E3779B1ull) & (slots - 1)))) return;
}

// Swaps each slot's word for step(count, shared bit) until the swap holds;
// a step that answers false leaves the word as it is.
template <class Step>
void ChangeSlots(std::atomic<uint32_t>* tracked, ULONG lun, ULONGLONG offset, ULONGLONG length, size_t slots,
                 Step step)
{
    ForEachSlot(lun, offset, length, slots, [&](size_t slot) {
        std::atomic<uint32_t>& word = tracked[slot];
        uint32_t old = word.load();
        uint32_t next;
        do {
            if (!step(old & ~kTrackShared, old & kTrackShared, &next)) return true;
        } while (!word.compare_exchange_weak(old, next));
        return true;
    });
}

}  // namespace

void CDeferredRepPlugIn::TrackBegin(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    ChangeSlots(m_tracked.get(), lun, offset, length, kTrackSlots, [](uint32_t count, uint32_t shared, uint32_t* next) {
        *next = (count + 1) | shared | (count != 0 ? kTrackShared : 0);
        return true;
    });
}

void CDeferredRepPlugIn::TrackEnd(ULONG lun, ULONGLONG offset, ULONGLONG length)
{
    ChangeSlots(m_tracked.get(), lun, offset, length, kTrackSlots, [](uint32_t count, uint32_t shared, uint32_t* next) {
        if (count == 0) return false;
        *next = count == 1 ? 0 : (count - 1) | shared;
        return true;
    });
}

bool CDeferredRepPlugIn::Alone(ULONG lun, ULONGLONG offset, ULONGLONG length) const
{
    bool alone = true;
    ForEachSlot(lun, offset, length, kTrackSlots, [&](size_t slot) {
        alone = m_tracked[slot].load() == 1;
        return alone;
    });
    return alone;
}

ULONGLONG CDeferredRepPlugIn::Pending()
{
    ULONGLONG pending = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A range whose copy is on its way is not on the partner yet.
        pending = m_tail - m_head + m_appendingBytes + m_fill->used + m_map.UncopiedBytes();
    }
    // The journal holds a block as often as it was written (and record
    // headers): what is left to copy is never more than the disks.
    const ULONGLONG disks = CDirtyRangeMap::TargetBytes(m_target);
    return disks != 0 ? std::min(pending, disks) : pending;
}

ULONG CDeferredRepPlugIn::GetStatus(ULONG, ULONG* dirty)
{
    const ULONGLONG pending = Pending();
    if (dirty != nullptr) *dirty = static_cast<ULONG>(pending > 0xFFFFFFFFull ? 0xFFFFFFFFull : pending);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_failed) return MIRROR_STATE_FAIL;
    }
    if (!m_partner.Ready() || !PartnerAnswers()) return MIRROR_STATE_DEGRADED;
    return pending != 0 ? MIRROR_STATE_PENDING : MIRROR_STATE_WORKING;
}

bool CDeferredRepPlugIn::PartnerAnswers() const
{
    // A partner write takes well under this while the partner answers.
    constexpr DWORD kAnswerMs = 3000;
    const DWORD since = m_sendingSince.load();
    // The send may have begun after this thread read the clock (and the
    // mark is the tick with its low bit set): a wait below zero is none.
    if (since != 0 && TickElapsed(GetTickCount(), since) >= kAnswerMs) return false;
    return !m_lastSendFailed.load();
}

// One read takes the records of a batch from head on (tail: the journal's
// end); a record larger than a batch is read whole on its own. False when
// the journal could not be read or its first record is damaged.
bool CDeferredRepPlugIn::ReadBatch(std::vector<unsigned char>& data, ULONGLONG head, ULONGLONG tail, ULONGLONG* have)
{
    *have = std::min(tail - head, kShipBatchBytes);
    data.resize(*have);
    if (*have < sizeof(RecordHeader) || !ReadAt(m_journal, data.data(), *have, static_cast<off_t>(head))) return false;
    RecordHeader first;
    memcpy(&first, data.data(), sizeof first);
    if (first.magic != kRecordMagic || first.length > kMaxRecordBytes || head + sizeof first + first.length > tail)
        return false;
    if (sizeof first + first.length > *have) {
        *have = sizeof first + first.length;
        data.resize(*have);
        if (!ReadAt(m_journal, data.data(), *have, static_cast<off_t>(head))) return false;
    }
    return true;
}

bool CDeferredRepPlugIn::ShipBatch(std::vector<unsigned char>& data)
{
    ULONGLONG head, tail;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_head >= m_tail) {
            // Everything is on the partner: the journal starts over (not
            // while the writer appends at the present tail).
            if (m_tail > kHeaderBytes && !m_appending) StartOver();
            return false;
        }
        head = m_head;
        tail = m_tail;
    }
    ULONGLONG have = 0;
    if (!ReadBatch(data, head, tail, &have)) return false;
    // Records whose ranges do not overlap go to the partner side by side;
    // a record that overlaps one of them waits for the next group, so the
    // partner still takes every range's records in journal order.
    ULONGLONG shipped = 0;
    bool whole = true;
    CShipGroup& group = m_shipGroup;
    group.Clear();
    ULONGLONG grouped = 0;  // the end of the group's records in data
    ULONGLONG unsent = 0;   // data of records whose ranges are copied instead
    const auto sendGroup = [&] {
        if (group.Empty()) {
            shipped = grouped;  // records left unsent, if any
            return true;
        }
        bool ok = false;
        {
            const std::vector<CMirrorPartner::Piece>& writes = group.Writes();
            CRangeGuard::Range syncing(m_syncGuard, group.Spans().data(), group.Spans().size());
            m_sendingSince = GetTickCount() | 1;
            ok = m_partner.Ready() && m_partner.WriteSideBySide(writes.data(), writes.size()) == 0;
            m_sendingSince = 0;
        }
        m_lastSendFailed = !ok;
        group.Clear();
        if (ok) shipped = grouped;
        return ok;
    };
    // Ranges marked after this look are only sent once more.
    const bool anyAwaitCopy = m_map.AnyDirty();
    {
        std::shared_lock<std::shared_mutex> partner(m_partnerLock);
        ULONGLONG at = 0;
        while (whole && at + sizeof(RecordHeader) <= have) {
            RecordHeader header;
            memcpy(&header, data.data() + at, sizeof header);
            if (header.magic != kRecordMagic || header.length > kMaxRecordBytes) {
                sendGroup();  // what came before it still goes
                whole = false;
                break;
            }
            if (at + sizeof header + header.length > have) break;  // the rest comes with the next batch
            // A range that is copied from the local image once the journal
            // is shipped gets its newest data then: its older record would
            // only be sent twice. Its chunks stay recorded until that copy.
            if (anyAwaitCopy && m_map.AwaitsCopy(header.lun, header.offset, header.length)) {
                at += sizeof header + header.length;
                grouped = at;
                unsent += header.length;
                continue;
            }
            const void* record = data.data() + at + sizeof header;
            if (group.Take(header.lun, header.offset, header.length, record) != CShipGroup::Add::Added) {
                if (!sendGroup()) {
                    whole = false;
                    break;
                }
                group.Take(header.lun, header.offset, header.length, record);  // an empty group takes any record
            }
            at += sizeof header + header.length;
            grouped = at;
        }
        if (whole && !sendGroup()) whole = false;
    }
    if (shipped == 0) return false;
    bool caughtUp = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (shipped == grouped) m_unsentBytes += unsent;
        m_head = head + shipped;
        caughtUp = m_head >= m_tail;
    }
    // The head is stored now and then, outside the journal lock: its write
    // waits for the writer's append to the same file, and host writes must
    // not wait behind it. After a restart the records past the stored head
    // go again, in order, which leaves the partner as it was.
    if (caughtUp || TickElapsed(GetTickCount(), m_headStoredAt) >= kHeadStoreMs) StoreHead(head + shipped);
    return whole;
}

void CDeferredRepPlugIn::CopyRanges()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_head < m_tail || !m_map.AnyDirty() || !m_partner.Ready()) return;
    }
    ULONGLONG copied = 0;
    int rc = 0;
    {
        std::shared_lock<std::shared_mutex> partner(m_partnerLock);
        rc = m_partner.CopyRecorded(m_map, m_syncGuard, m_target, m_stopping, &copied);
    }
    // The copies are partner writes too: the partner answers as they went
    // (records of these ranges may all have been left unsent).
    if (rc != CMirrorPartner::kCopyBusy) m_lastSendFailed = rc != 0;
    if (rc != 0) return;
    // Every range is on the partner: the journal takes records again.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_overflow || m_head < m_tail || m_map.AnyDirty()) return;
    m_overflow = false;
    SysLog(m_targetName, kLogInfo, "Async replication: the recorded ranges are on the partner (%llu bytes copied; %llu "
           "bytes of journal records were not sent, the copy carried their ranges); the journal takes the writes "
           "again.", static_cast<unsigned long long>(copied), static_cast<unsigned long long>(m_unsentBytes));
    m_unsentBytes = 0;
}

// One mail when the partner stays away past the alert threshold, one when
// it is back and holds everything.
void CDeferredRepPlugIn::WatchPartner(CAwayClock* away)
{
    const MIRROR_DRIVE& p = m_partner.Params();
    const char* partner = p.m_bISCSI ? p.iSCSI.TargetName : p.FileMirror.FileName;
    const ULONG host = p.m_bISCSI ? p.iSCSI.Host : 0;
    if (!m_partner.Ready()) {
        const DWORD threshold =
            static_cast<DWORD>(ReplicationSetting("QUARVELL_REPLICATION_ALERT_SECONDS", kDefaultAlertSeconds)) * 1000;
        if (away->AwayFor(GetTickCount(), threshold) && !m_map.Flag()) {
            m_map.SetFlag(true);
            SendReplicationAlert(ReplicationAlert::AsyncPartnerAway, m_targetName, partner, "", host, p.iSCSI.Port);
        }
        return;
    }
    away->Reset();
    if (m_map.Flag() && Pending() == 0) {
        m_map.SetFlag(false);
        SendReplicationAlert(ReplicationAlert::AsyncRecovered, m_targetName, partner, "", host, p.iSCSI.Port);
    }
}

void CDeferredRepPlugIn::ShipLoop()
{
    std::vector<unsigned char> data;
    CAwayClock away;
    DWORD lastFlush = GetTickCount();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_stop) return;
        }
        // A shipped batch is the partner's answer: it is back, whether or
        // not the watcher below looks before it goes away again.
        if (ShipBatch(data)) {
            away.Reset();
            continue;
        }
        CopyRanges();
        CutBackWhenIdle();
        WatchPartner(&away);
        if (GetTickCount() - lastFlush >= kFlushMs) {
            m_map.Flush();
            lastFlush = GetTickCount();
        }
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait_for(guard, kRetryWait, [&] { return m_stop || (m_head < m_tail && m_partner.Ready()); });
        if (m_stop) return;
    }
}
