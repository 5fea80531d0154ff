/*
 * Records which clusters of a disk were written while they still have to be copied to the partner,
 * and later replays that record. Writes go through VirtualWrite and VirtualWriteAlign, which
 * append fixed-size entries to a locked queue file. CommitToParent reads entries from the queue's
 * start, sorts and merges them into batches, and lets a pool of workers read and write each range
 * through the parent. The start moves forward after a whole pass has succeeded, so an interruption
 * leads to repeated copies, not to lost ones. m_queueLock guards the file and its two bounds,
 * while stripe locks keep a batch apart from other holders of the same disk regions. Initialize
 * has to succeed before anything is recorded or committed.
 */
#include "takeover/failover_queue.h"

#include "common/idle_work.h"
#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "scsi/unit_seams.h"
#include "takeover/failover_text.h"

#include <fcntl.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

#pragma pack(push, 1)
// On-disk layout, packed so that the fields lie at fixed byte offsets. WriteHeader pads or cuts
// the file to FAILOVER_QUEUE_HEADER_BYTES, and the entries begin there. `start` is counted from
// that point, not from the beginning of the file.
struct QueueHeader {
    uint16_t version;
    UCHAR tag[8];
    uint16_t reserved;
    uint32_t clusterSize;
    uint64_t start;
};
static_assert(sizeof(QueueHeader) == 24);

// One written cluster. The byte position is cluster times the cluster size in the header, so
// entries have a meaning only together with the size they were recorded with. `one` is stored as 1
// and not looked at when committing.
struct QueueEntry {
    uint32_t lun;
    uint32_t cluster;
    uint32_t one;
};
static_assert(sizeof(QueueEntry) == FAILOVER_QUEUE_ENTRY_BYTES);
#pragma pack(pop)

// Byte offset of QueueHeader::start: 2 + 8 + 2 + 4 = 16. It has to follow any change to the packed
// header, since PersistDirtyQueueStart overwrites just these eight bytes.
constexpr uint64_t kStartOffset = 16;
// With 12-byte entries one read takes at most 3 MiB, which also bounds the sort buffer and how
// much is copied again after a failed pass.
constexpr uint32_t kEntriesPerRead = 262144;
constexpr uint32_t kMinimumBatch = 2u << 20;
constexpr uint64_t kRegionShift = 23;  // 8 MiB stripe regions

// Callers clear errno before the transfer, so a stale value from an earlier call is not reported.
// The fallback keeps a failure from turning into 0, which would read as success.
uint32_t Errno()
{
    return errno != 0 ? static_cast<uint32_t>(errno) : 29u;
}

// Whole positioned transfers; short only at end of file.
ssize_t PreadAll(int fd, void* buffer, size_t length, uint64_t offset)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done, offset + done);
        // An interrupted call has moved nothing, so the loop repeats it from the same position.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file gives a count below length, and callers compare the count with what they
        // asked for to notice it.
        if (n == 0)
            break;
        done += n;
    }
    return static_cast<ssize_t>(done);
}

ssize_t PwriteAll(int fd, const void* buffer, size_t length, uint64_t offset)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, length - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that accepts zero bytes ends the loop instead of spinning; the short count tells
        // the caller that it failed.
        if (n <= 0)
            return n < 0 ? -1 : static_cast<ssize_t>(done);
        done += n;
    }
    return static_cast<ssize_t>(done);
}

// Tells whether the disk's last cluster has an index that fits the 32 bits of QueueEntry::cluster.
// With 4096-byte clusters the limit is exactly 16 TiB: its last byte lies in cluster 0xFFFFFFFF,
// and one byte more would need a 33rd bit. A length of zero or below counts as fitting.
bool FitsIndex(int64_t deviceLength, uint32_t cluster)
{
    return deviceLength <= 0 || static_cast<uint64_t>(deviceLength - 1) / cluster <= 0xFFFFFFFFull;
}

// Hashes a LUN and region to a stripe. The mask works as a modulo only while FAILOVER_STRIPE_COUNT
// is a power of two. Two regions may share a stripe, which costs an unneeded wait, but the same
// region gives the same stripe every time, so a real overlap is not missed.
uint32_t StripeOf(uint32_t lun, uint64_t region)
{
    uint64_t x = region ^ (static_cast<uint64_t>(lun) * 0x9E3779B97F4A7C15ull);
    uint64_t d = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>((d ^ (d >> 33)) & (FAILOVER_STRIPE_COUNT - 1));
}

// One recovery run's batches and workers.
struct Batch {
    uint32_t lun;
    int64_t offset;
    uint32_t length;
};

// Bounded hand-over from one submitting thread to the workers. The first error sticks for the life
// of the object, so each recovery run builds a new one. Batches accepted before an error are still
// carried out.
class CommitQueue {
public:
    CommitQueue(CFailoverHelper* owner, uint32_t maxBatch) : m_owner(owner), m_maxBatch(maxBatch)
    {
        InitializeCriticalSection(&m_lock);
        m_work = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        // Drained and space start out set because an empty queue has nothing outstanding and has
        // room; a WaitDrained without any Submit returns at once.
        m_drained = CreateEvent(nullptr, TRUE, TRUE, nullptr);
        m_space = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    }
    ~CommitQueue()
    {
        // The workers wait on these events and take this lock, so they have to be joined before
        // either is destroyed.
        Stop();
        CloseHandle(m_work);
        CloseHandle(m_drained);
        CloseHandle(m_space);
        DeleteCriticalSection(&m_lock);
    }

    // On failure some workers may already be running. Nothing is undone here: the destructor's
    // Stop joins those that started and frees their buffers.
    uint32_t Start()
    {
        if (m_work == nullptr || m_drained == nullptr || m_space == nullptr)
            return 8;
        for (uint32_t i = 0; i < FAILOVER_COMMIT_WORKERS; ++i) {
            Worker& w = m_workers[i];
            w.queue = this;
            // One buffer per worker, sized for the largest batch. Submit does not check lengths,
            // so the submitter must keep each batch within m_maxBatch.
            w.buffer = static_cast<UCHAR*>(PlatformAlignedAlloc(m_maxBatch, 512));
            if (w.buffer == nullptr)
                return 8;
            w.thread = CreateThread(nullptr, 0, WorkerProc, &w, 0, nullptr);
            if (w.thread == nullptr)
                return 8;
        }
        return 0;
    }

    // Blocks while FAILOVER_COMMIT_OUTSTANDING batches are queued or being copied. Returns 0 once
    // the batch is queued, not once it is copied; a nonzero result is the error of some earlier
    // batch, and the new one is then not taken.
    uint32_t Submit(uint32_t lun, int64_t offset, uint32_t length)
    {
        for (;;) {
            {
                CriticalSectionGuard hold(&m_lock);
                if (m_firstError != 0)
                    return m_firstError;
                if (m_outstanding < FAILOVER_COMMIT_OUTSTANDING) {
                    m_batches.push_back({lun, offset, length});
                    ++m_outstanding;
                    ++m_submitted;
                    m_submittedBytes += length;
                    // Drained is reset in the same locked step that raises the count. Otherwise
                    // WaitDrained could see the old signal and report the pass as finished with
                    // this batch still queued.
                    ResetEvent(m_drained);
                    if (m_outstanding >= FAILOVER_COMMIT_OUTSTANDING)
                        ResetEvent(m_space);
                    SetEvent(m_work);
                    return 0;
                }
                // Reset under the lock, after seeing the queue full: a worker that finishes later
                // must take the lock first and so sets the event after this reset, and the wake-up
                // is not lost.
                ResetEvent(m_space);
            }
            // The wait for room runs without the lock.
            WaitForSingleObject(m_space, INFINITE);
        }
    }

    // Waits until no batch is queued or active, then gives the first error of the run, or 0. The
    // 30-second timeout does not give up; it writes a line with the counts and waits again.
    uint32_t WaitDrained(const char* file)
    {
        for (;;) {
            DWORD woke = WaitForSingleObject(m_drained, 30000);
            if (woke == WAIT_OBJECT_0)
                break;
            if (woke != WAIT_TIMEOUT)
                return static_cast<uint32_t>(-1);
            CriticalSectionGuard hold(&m_lock);
            SysLog("", kLogTrace,
                   "[FailOver] dirty queue commit wait: file=%s submittedBatches=%u completedBatches=%u "
                   "submittedMB=%lu completedMB=%lu outstanding=%u active=%u workers=%u firstError=%x.",
                   file, m_submitted, m_completed, m_submittedBytes >> 20, m_completedBytes >> 20, m_outstanding,
                   m_active, FAILOVER_COMMIT_WORKERS, m_firstError);
        }
        CriticalSectionGuard hold(&m_lock);
        uint32_t error = m_firstError;
        return error;
    }

    // Lets the workers finish what is queued, then joins them. May be called twice, as
    // CommitToParent and then the destructor do, because handles and buffers are cleared once
    // released.
    void Stop()
    {
        {
            CriticalSectionGuard hold(&m_lock);
            m_stop = true;
            SetEvent(m_work);
            SetEvent(m_space);
        }
        for (Worker& w : m_workers) {
            if (w.thread != nullptr) {
                WaitForSingleObject(w.thread, INFINITE);
                CloseHandle(w.thread);
                w.thread = nullptr;
            }
            PlatformAlignedFree(w.buffer);
            w.buffer = nullptr;
        }
        m_batches.clear();
    }

    uint32_t Completed()
    {
        CriticalSectionGuard hold(&m_lock);
        uint32_t n = m_completed;
        return n;
    }

private:
    struct Worker {
        CommitQueue* queue = nullptr;
        HANDLE thread = nullptr;
        UCHAR* buffer = nullptr;
    };

    static DWORD WorkerProc(LPVOID parameter)
    {
        Worker* w = static_cast<Worker*>(parameter);
        w->queue->Run(w->buffer);
        return 0;
    }

    // Worker loop. The stop flag ends it only when the queue is empty, so accepted batches are
    // still copied after Stop is called.
    void Run(UCHAR* buffer)
    {
        for (;;) {
            Batch batch{};
            bool taken = false;
            {
                CriticalSectionGuard hold(&m_lock);
                if (m_batches.empty() && m_stop)
                    return;
                if (m_batches.empty()) {
                    // Reached only while m_stop is false, so the signal that Stop gives is not
                    // reset and every worker sees it.
                    ResetEvent(m_work);
                } else {
                    batch = m_batches.front();
                    m_batches.erase(m_batches.begin());
                    ++m_active;
                    taken = true;
                }
            }
            if (!taken) {
                // Nothing queued: the wait for work runs without the lock.
                WaitForSingleObject(m_work, INFINITE);
                continue;
            }

            LARGE_INTEGER at;
            at.QuadPart = batch.offset;
            uint32_t lunOut = 0;
            uint32_t rc = m_owner->CommitBatchToParent(batch.lun, at, batch.length, buffer, &lunOut);

            // The copy ran without the lock; the result and the counts are changed in one locked
            // step, so whoever wakes on drained finds m_firstError already set.
            CriticalSectionGuard hold(&m_lock);
            if (rc == 0) {
                ++m_completed;
                m_completedBytes += batch.length;
            } else if (m_firstError == 0) {
                m_firstError = rc;
            }
            --m_active;
            --m_outstanding;
            if (m_outstanding < FAILOVER_COMMIT_OUTSTANDING)
                SetEvent(m_space);
            // Failed batches lower the count too. Without that, one error would leave WaitDrained
            // waiting forever.
            if (m_outstanding == 0)
                SetEvent(m_drained);
        }
    }

    CFailoverHelper* m_owner;
    uint32_t m_maxBatch;
    CRITICAL_SECTION m_lock;  // guards the batches and the counts below; let go for every wait and copy
    // Manual-reset, each set and reset under m_lock: batches are queued (or
    // the workers are to stop), none is outstanding, there is room for one.
    HANDLE m_work, m_drained, m_space;
    std::vector<Batch> m_batches;
    bool m_stop = false;
    uint32_t m_firstError = 0;
    // Queued plus active batches, which is what the limit in Submit applies to; m_active is the
    // part that workers hold right now.
    uint32_t m_outstanding = 0;
    uint32_t m_active = 0;
    uint32_t m_submitted = 0;
    uint32_t m_completed = 0;
    uint64_t m_submittedBytes = 0;
    uint64_t m_completedBytes = 0;
    Worker m_workers[FAILOVER_COMMIT_WORKERS];
};

}  // namespace

// Rounds the request up to a multiple of 512, at least 4096, then doubles it until the disk's last
// cluster fits a 32-bit index. A request of 5000 gives 5120; a 20 TiB disk with a request of 4096
// gives 8192. Doubling stops at 0x80000000, since one more step would overflow to 0.
uint32_t FailoverClusterSize(int64_t deviceLength, uint32_t requested)
{
    uint32_t size = requested < 4097 ? 4096 : (requested + 511) / 512 * 512;
    while (!FitsIndex(deviceLength, size) && size < 0x80000000u)
        size *= 2;
    return size;
}

CFailoverHelper::CFailoverHelper(ISnapshotExImpl* parent) : m_parent(parent)
{
    InitializeCriticalSection(&m_queueLock);
}

// No other thread may still be using the queue, as its lock goes first.
CFailoverHelper::~CFailoverHelper()
{
    DeleteCriticalSection(&m_queueLock);
    if (m_queueFd >= 0) {
        // Entries appended since the last flush reach the disk at a stop.
        fdatasync(m_queueFd);
        close(m_queueFd);
    }
    if (m_sideFd >= 0)
        close(m_sideFd);
}

// Writes a new header with start 0 and drops any entries. The truncation also lengthens a new file
// with zeros up to the full header size, and the sync makes the empty queue durable before entries
// are added.
uint32_t CFailoverHelper::WriteHeader(uint32_t clusterSize)
{
    QueueHeader header{};
    header.version = FAILOVER_QUEUE_VERSION;
    memcpy(header.tag, SCSI_SYNC_SIGNATURE, sizeof header.tag);
    header.clusterSize = clusterSize;
    header.start = 0;
    errno = 0;
    ssize_t n = PwriteAll(m_queueFd, &header, sizeof header, 0);
    if (n != static_cast<ssize_t>(sizeof header)) {
        uint32_t error = n < 0 ? Errno() : 29u;
        SysLog("", kLogError, "Failover pair: the record of writes for the partner, %s, could not be written (its header).", m_queuePath);
        return error;
    }
    if (ftruncate(m_queueFd, FAILOVER_QUEUE_HEADER_BYTES) != 0 || fdatasync(m_queueFd) != 0)
        return Errno();
    return 0;
}

// For a queue with nothing pending: its file is emptied and takes the cluster size now in
// m_clusterSize. Calling it with entries left to copy would lose them.
uint32_t CFailoverHelper::RestartClean(const char* why, uint32_t stored)
{
    SysLog("", kLogTrace,
           "[FailOver] dirty queue %s; resetting clean queue: file=%s oldClusterSize=%u newClusterSize=%u "
           "deviceLength=%ld.",
           why, m_queuePath, stored, m_clusterSize, m_deviceLength);
    if (uint32_t rc = WriteHeader(m_clusterSize))
        return rc;
    m_queueStart = m_queueEnd = 0;
    return 0;
}

// The bounds are noted whether or not the queue could be opened, and the result of opening is
// passed on unchanged.
uint32_t CFailoverHelper::Initialize(LARGE_INTEGER deviceLength, const char* base, uint32_t requested)
{
    const uint32_t rc = OpenQueue(deviceLength, base, requested);
    NoteBounds();
    return rc;
}

// Chooses a cluster size for the disk, then takes the existing queue file or makes a new one. The
// first open has no O_CREAT, so an earlier run's record is recognised and not mistaken for an
// empty queue.
uint32_t CFailoverHelper::OpenQueue(LARGE_INTEGER deviceLength, const char* base, uint32_t requested)
{
    m_deviceLength = deviceLength.QuadPart;
    m_clusterSize = FailoverClusterSize(m_deviceLength, requested);
    if (m_clusterSize != requested)
        SysLog("", kLogTrace,
               "[FailOver] dirty queue selected cluster size: path=%s deviceLength=%ld requested=%u selected=%u.",
               base, m_deviceLength, requested, m_clusterSize);
    if (snprintf(m_queuePath, sizeof m_queuePath, "%s.lck", base) >= static_cast<int>(sizeof m_queuePath) ||
        snprintf(m_sidePath, sizeof m_sidePath, "%s.cfg", base) >= static_cast<int>(sizeof m_sidePath))
        return 87;  // a cut name would be another file

    // A failure to open or size this file is tolerated and does not affect the result.
    m_sideFd = OpenLockedFile(m_sidePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (m_sideFd >= 0 && ftruncate(m_sideFd, m_deviceLength / (1 << 20)) != 0) {
        // The side file holds nothing the queue needs.
    }

    m_queueFd = OpenLockedFile(m_queuePath, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0, LockedPath::Own);
    if (m_queueFd < 0) {
        // OpenLockedFile hands back a negative errno. It is returned as a positive code and the
        // member put back to -1, so later calls see a closed queue. Any error but a missing file
        // ends here, so an unreadable record is not replaced.
        if (m_queueFd != -ENOENT)
            return static_cast<uint32_t>(-std::exchange(m_queueFd, -1));
        // O_EXCL makes this fail if the file has appeared since the first open, rather than
        // writing a fresh header over it.
        m_queueFd = OpenLockedFile(m_queuePath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
        if (m_queueFd < 0) {
            uint32_t error = static_cast<uint32_t>(-std::exchange(m_queueFd, -1));
            SysLog("", kLogWarning, "Failover application, file to create file %s.", m_queuePath);
            return error;
        }
        uint32_t rc = WriteHeader(m_clusterSize);
        if (rc != 0)
            return rc;
        m_queueStart = m_queueEnd = 0;
        return 0;
    }
    return TakeStoredQueue();
}

// The queue file an earlier run left: its header read and checked, and its
// bounds taken; a clean one starts anew with the cluster size chosen now.
uint32_t CFailoverHelper::TakeStoredQueue()
{
    QueueHeader header{};
    errno = 0;
    ssize_t n = PreadAll(m_queueFd, &header, sizeof header, 0);
    if (n != static_cast<ssize_t>(sizeof header)) {
        uint32_t error = n < 0 ? Errno() : 30u;
        SysLog("", kLogError, "Failover pair: the record of writes for the partner, %s, could not be read (its header).", m_queuePath);
        return error;
    }
    if (memcmp(header.tag, SCSI_SYNC_SIGNATURE, sizeof header.tag) != 0) {
        SysLog("", kLogError, "Failover application can't verify local save file, the file was corrupted.");
        // With the descriptor at -1, the recording and committing methods answer 87 and the
        // unrecognised file stays as it is.
        close(m_queueFd);
        m_queueFd = -1;
        return static_cast<uint32_t>(-1);
    }
    struct stat st{};
    if (fstat(m_queueFd, &st) != 0)
        return Errno();
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const uint64_t end = length > FAILOVER_QUEUE_HEADER_BYTES ? length - FAILOVER_QUEUE_HEADER_BYTES : 0;
    // Something is left to copy unless the stored start is a whole number of entries and equals
    // the end. With 36 bytes of entries, a start of 36 is clean, while 24 or a damaged 7 is
    // pending. A doubtful start thus counts as unfinished work.
    const bool pending = length > FAILOVER_QUEUE_HEADER_BYTES &&
                         !(header.start % FAILOVER_QUEUE_ENTRY_BYTES == 0 && header.start == end);
    uint32_t stored = header.clusterSize;
    // Entry positions cannot be worked out without a valid size. With entries pending the method
    // refuses; a clean queue loses nothing by starting anew.
    if (stored == 0 || stored % 512 != 0) {
        if (pending) {
            SysLog("", kLogError,
                   "Failover pair: the record of writes for the partner, %s, is damaged (its block size is not valid) and still names writes "
                   "to copy: a full synchronisation is needed.",
                   m_queuePath);
            return 30;
        }
        return RestartClean("cluster size is invalid", stored);
    }
    if (!FitsIndex(m_deviceLength, stored)) {
        if (pending) {
            SysLog("", kLogError,
                   "Failover pair: the record of writes for the partner, %s, cannot cover the target's grown disk while it still names writes "
                   "to copy: a full synchronisation is needed.",
                   m_queuePath);
            return 30;
        }
        return RestartClean("cluster size upgraded for device capacity", stored);
    }
    // Only a smaller stored size is replaced. A larger one is kept even on a clean queue, so
    // m_clusterSize can end up above what OpenQueue selected.
    if (!pending && stored < m_clusterSize)
        return RestartClean("cluster size upgraded on clean queue", stored);
    // Pending entries keep the size they were recorded with.
    m_clusterSize = stored;
    m_queueEnd = end;
    m_queueStart = header.start;
    if (m_queueEnd < m_queueStart || m_queueStart % FAILOVER_QUEUE_ENTRY_BYTES != 0) {
        SysLog("", kLogTrace,
               "[FailOver] dirty queue persisted progress is invalid: file=%s start=%lu end=%lu. Resetting "
               "progress.",
               m_queuePath, m_queueStart, m_queueEnd);
        // With unusable progress the whole queue counts as uncopied. Going back to 0 repeats some
        // copies; any other guess could skip entries.
        m_queueStart = 0;
        if (uint32_t rc = PersistDirtyQueueStart(0))
            return rc;
    }
    // Everything was copied before the last stop, so the used entries are dropped now and the file
    // does not keep growing.
    if (m_queueEnd > 0 && m_queueEnd <= m_queueStart)
        return CutToHeader();
    return 0;
}

// Caller holds the queue lock or runs before anyone else can.
uint32_t CFailoverHelper::CutToHeader()
{
    // The file is cut before the start is stored. If the process ends between the two, the next
    // run finds a start beyond an end of 0 and resets it; the bounds in memory go to 0 even if the
    // cut fails.
    uint32_t error = ftruncate(m_queueFd, FAILOVER_QUEUE_HEADER_BYTES) == 0 ? 0 : Errno();
    m_atom.Lock();
    m_queueStart = 0;
    m_queueEnd = 0;
    m_atom.Release();
    NoteBounds();
    uint32_t stored = PersistDirtyQueueStart(0);
    return error != 0 ? error : stored;
}

// Overwrites the progress field alone and leaves the rest of the header untouched. It does not
// sync; a later fdatasync of the queue file takes it along.
uint32_t CFailoverHelper::PersistDirtyQueueStart(uint64_t start)
{
    errno = 0;
    ssize_t n = PwriteAll(m_queueFd, &start, sizeof start, kStartOffset);
    if (n != static_cast<ssize_t>(sizeof start)) {
        uint32_t error = n < 0 ? Errno() : 29u;
        SysLog("", kLogError, "Failover pair: the record of writes for the partner, %s, could not be written (how far the copy got).", m_queuePath);
        return error;
    }
    return 0;
}

uint32_t CFailoverHelper::AdvanceDirtyQueueStart(uint64_t bytes)
{
    CriticalSectionGuard hold(&m_queueLock);
    uint64_t end = m_atom.InterlockedAccess64(&m_queueEnd);
    uint64_t start = m_atom.InterlockedAccess64(&m_queueStart);
    // Clamped to the end so the start cannot pass it, for instance when DropEntries emptied the
    // queue during a pass. With start 24, end 60 and 48 bytes, the next start is 60 and 36 is
    // added.
    uint64_t next = std::min(start + bytes, end);
    m_atom.InterlockedAdd64(&m_queueStart, static_cast<int64_t>(next - start));
    NoteBounds();
    uint32_t rc = PersistDirtyQueueStart(next);
    return rc;
}

// Writes the entries behind the current end, then moves the end, both under the queue lock, so
// readers of the bounds do not see half-written entries. lun, offset and length serve the log line
// only.
uint32_t CFailoverHelper::AppendEntries(const void* entries, uint32_t bytes, uint32_t lun, LARGE_INTEGER offset,
                                        uint32_t length)
{
    CriticalSectionGuard hold(&m_queueLock);
    const uint64_t end = m_atom.InterlockedAccess64(&m_queueEnd);
    errno = 0;
    ssize_t n = PwriteAll(m_queueFd, entries, bytes, FAILOVER_QUEUE_HEADER_BYTES + end);
    uint32_t error = 0;
    if (n != static_cast<ssize_t>(bytes))
        error = n < 0 ? Errno() : 29u;
    if (error == 0) {
        m_atom.InterlockedAdd64(&m_queueEnd, bytes);
        NoteBounds();
        // One ticket per successful append, not per entry. WaitDurable compares tickets to learn
        // which appends a sync has covered.
        ++m_appendTickets;
    } else {
        SysLog("", kLogError,
               "Failover pair: the record of writes for the partner, %s, could not be written (a write of %u bytes at byte %ld of LUN %u).",
               m_queuePath, length, offset.QuadPart, lun);
        // A torn entry must not count: the end stays where it was.
        if (ftruncate(m_queueFd, FAILOVER_QUEUE_HEADER_BYTES + end) != 0) {
        }
    }
    // The entry is in the file (a kill of the service loses none); it is
    // forced to the disk with the others by FlushAppends, once a second, as
    // a mirror's record of writes is. A write of a node serving alone waits
    // for no sync of its own.
    return error;
}

// Waits for the appends made up to this moment; those that arrive during the wait are left to the
// next flush.
uint32_t CFailoverHelper::FlushAppends()
{
    uint64_t ticket = 0;
    {
        CriticalSectionGuard hold(&m_queueLock);
        ticket = m_appendTickets;
    }
    return WaitDurable(ticket);
}

// Flushes under way together share one fdatasync: the first waiter syncs
// for every ticket taken so far, the others wait for it. (An entry whose
// sync failed stays in the queue: copying its range once more is harmless.)
uint32_t CFailoverHelper::WaitDurable(uint64_t ticket)
{
    std::unique_lock<std::mutex> guard(m_syncLock);
    while (m_syncedTickets < ticket) {
        // A failed ticket keeps its error until a sync covering it succeeds. Flushing again with
        // no new append returns the same error without another fdatasync.
        if (m_failedTickets >= ticket)
            return m_syncError;
        if (m_syncing) {
            m_syncDone.wait(guard);
            continue;
        }
        m_syncing = true;
        guard.unlock();
        uint64_t covered = 0;
        {
            CriticalSectionGuard hold(&m_queueLock);
            // Read before the sync starts: an append that lands during fdatasync may not be
            // covered by it and must not be counted. If a waiter with ticket 5 syncs while 7 are
            // taken, the waiter with ticket 7 is satisfied as well.
            covered = m_appendTickets;
        }
        const uint32_t error = fdatasync(m_queueFd) == 0 ? 0 : Errno();
        guard.lock();
        m_syncing = false;
        if (error == 0) {
            m_syncedTickets = std::max(m_syncedTickets, covered);
        } else {
            m_failedTickets = std::max(m_failedTickets, covered);
            m_syncError = error;
        }
        // Wakes all waiters, since each has its own ticket to check; one whose ticket is newer
        // than this sync goes on to run the next.
        m_syncDone.notify_all();
    }
    return 0;
}

// Widens a byte range to whole clusters, start down and end up. With 4096-byte clusters, 4000
// bytes at 5000 become 8192 bytes at 4096, which is clusters 1 and 2. A zero length on a cluster
// boundary records nothing, but inside a cluster it still names that cluster.
uint32_t CFailoverHelper::VirtualWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length)
{
    if (m_queueFd < 0 || m_clusterSize == 0 || offset.QuadPart < 0)
        return 87;
    const uint64_t first = static_cast<uint64_t>(offset.QuadPart) / m_clusterSize * m_clusterSize;
    const uint64_t last = (static_cast<uint64_t>(offset.QuadPart) + length + m_clusterSize - 1) / m_clusterSize *
                          m_clusterSize;
    LARGE_INTEGER aligned;
    aligned.QuadPart = static_cast<LONGLONG>(first);
    // VirtualWriteAlign takes a 32-bit length, so a wider span is refused here rather than cut
    // short, which would leave clusters unrecorded.
    if (last - first > 0xFFFFFFFFull)
        return 87;
    return VirtualWriteAlign(lun, aligned, static_cast<uint32_t>(last - first));
}

// Needs an offset on a cluster boundary; the length is rounded up. One entry is made per cluster,
// and repeated writes to a cluster add repeated entries, which SubmitEntries merges later.
uint32_t CFailoverHelper::VirtualWriteAlign(uint32_t lun, LARGE_INTEGER offset, uint32_t length)
{
    if (m_queueFd < 0 || m_clusterSize == 0 || offset.QuadPart < 0 || offset.QuadPart % m_clusterSize != 0)
        return 87;
    const uint64_t clusters = (static_cast<uint64_t>(length) + m_clusterSize - 1) / m_clusterSize;
    if (clusters == 0)
        return 0;
    std::vector<QueueEntry> entries;
    try {
        entries.resize(clusters);
    } catch (const std::bad_alloc&) {
        return 8;
    }
    const uint64_t firstCluster = static_cast<uint64_t>(offset.QuadPart) / m_clusterSize;
    for (uint64_t i = 0; i < clusters; ++i) {
        const uint64_t cluster = firstCluster + i;
        // All entries are built before any is written, so a range that passes the 32-bit index
        // leaves the queue unchanged.
        if (cluster > 0xFFFFFFFFull) {
            SysLog("", kLogError,
                   "Failover pair: the record of writes for the partner, %s, cannot hold a write of %u bytes at byte %ld of LUN %u: it lies "
                   "beyond the disk the record covers.",
                   m_queuePath, length, offset.QuadPart, lun);
            return 87;
        }
        entries[i] = {lun, static_cast<uint32_t>(cluster), 1};
    }
    return AppendEntries(entries.data(), static_cast<uint32_t>(clusters * sizeof(QueueEntry)), lun, offset, length);
}

// Takes both bounds under one lock so that they belong together. Null pointers are skipped. The
// count leaves out a partial entry at the end: start 12 and end 48 give 3 entries.
void CFailoverHelper::GetDirtyQueueInfo(uint64_t* start, uint64_t* end, uint32_t* pendingEntries)
{
    uint64_t s = 0;
    uint64_t e = 0;
    {
        CriticalSectionGuard hold(&m_queueLock);
        s = m_atom.InterlockedAccess64(&m_queueStart);
        e = m_atom.InterlockedAccess64(&m_queueEnd);
    }
    if (start != nullptr)
        *start = s;
    if (end != nullptr)
        *end = e;
    if (pendingEntries != nullptr)
        *pendingEntries = e > s ? static_cast<uint32_t>((e - s) / FAILOVER_QUEUE_ENTRY_BYTES) : 0;
}

// Empties the queue file if everything in it has been copied. With entries still pending it
// changes nothing and returns -1 as an unsigned value. Test and cut share one lock, so no append
// can slip in between.
uint32_t CFailoverHelper::TryZeroDrityData()
{
    CriticalSectionGuard hold(&m_queueLock);
    uint32_t rc = static_cast<uint32_t>(-1);
    if (m_atom.InterlockedAccess64(&m_queueStart) >= m_atom.InterlockedAccess64(&m_queueEnd))
        rc = CutToHeader();
    return rc;
}

// Discards all entries, copied or not. The sync runs after the queue lock is released, so appends
// need not wait for the disk.
uint32_t CFailoverHelper::DropEntries()
{
    uint32_t rc = 0;
    {
        CriticalSectionGuard hold(&m_queueLock);
        rc = CutToHeader();
    }
    // Nothing is left to copy: failures before belong to no later outage.
    if (rc == 0)
        m_copyFailures = 0;
    if (rc == 0 && fdatasync(m_queueFd) != 0)
        return Errno();
    return rc;
}

// Locks the stripes of all 8 MiB regions a range touches and lists them for LeaveCommitIoRange. A
// range from byte 8000000 of 1000000 bytes crosses 8388608 and so covers regions 0 and 1. On an
// error or a zero length nothing is held, and once the arguments are accepted the count is 0 in
// these cases.
uint32_t CFailoverHelper::EnterCommitIoRange(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* stripes,
                                             uint32_t capacity, uint32_t* count)
{
    if (stripes == nullptr || count == nullptr || capacity == 0)
        return 87;
    *count = 0;
    if (length == 0)
        return 0;
    if (offset.QuadPart < 0 || static_cast<uint64_t>(offset.QuadPart) + length < static_cast<uint64_t>(offset.QuadPart))
        return 87;
    const uint64_t firstRegion = static_cast<uint64_t>(offset.QuadPart) >> kRegionShift;
    const uint64_t lastRegion = (static_cast<uint64_t>(offset.QuadPart) + length - 1) >> kRegionShift;
    bool taken[FAILOVER_STRIPE_COUNT] = {};
    uint32_t distinct = 0;
    // A range spanning more regions than there are stripes takes them all, which also keeps the
    // hashing loop below short for very long ranges.
    if (lastRegion - firstRegion + 1 > FAILOVER_STRIPE_COUNT) {
        if (capacity < FAILOVER_STRIPE_COUNT)
            return 8;
        std::fill(std::begin(taken), std::end(taken), true);
        distinct = FAILOVER_STRIPE_COUNT;
    } else {
        for (uint64_t r = firstRegion; r <= lastRegion; ++r) {
            uint32_t s = StripeOf(lun, r);
            // Several regions may hash to one stripe, which is listed once; the capacity is
            // compared with distinct stripes, not regions.
            if (!taken[s]) {
                taken[s] = true;
                ++distinct;
            }
        }
        if (distinct > capacity)
            return 8;
    }
    std::bitset<FAILOVER_STRIPE_COUNT> wanted;
    uint32_t n = 0;
    for (uint32_t s = 0; s < FAILOVER_STRIPE_COUNT; ++s) {
        if (taken[s]) {
            wanted.set(s);
            stripes[n++] = s;
        }
    }
    std::unique_lock<std::mutex> hold(m_stripeLock);
    if ((m_stripeHeld & wanted).any()) {
        // A write this thread ran earlier may hold the stripes until the
        // partner answers it, and its send may still be put off on this
        // thread: it leaves before this one waits.
        hold.unlock();
        idle_work::Run();
        hold.lock();
    }
    // The stripes are taken all together or not at all. A waiter holds none of its set meanwhile,
    // so two overlapping ranges cannot each sit on a part the other needs.
    m_stripeFreed.wait(hold, [&] { return (m_stripeHeld & wanted).none(); });
    m_stripeHeld |= wanted;
    *count = n;
    return 0;
}

// Expects the list and count that EnterCommitIoRange gave. A count of 0 releases nothing.
void CFailoverHelper::LeaveCommitIoRange(const uint32_t* stripes, uint32_t count)
{
    {
        std::lock_guard<std::mutex> hold(m_stripeLock);
        for (uint32_t i = count; i > 0; --i)
            m_stripeHeld.reset(stripes[i - 1]);
    }
    // Waiters want different sets, so waking just one could pick a thread that is still blocked
    // while another could go on.
    m_stripeFreed.notify_all();
}

int CFailoverHelper::ReadParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer)
{
    return m_parent == nullptr ? -5 : m_parent->VirtualRead(lun, offset, length, buffer, 0);
}

int CFailoverHelper::WriteParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer)
{
    return m_parent == nullptr ? -5 : m_parent->VirtualWrite(lun, offset, length, buffer, 0);
}

// Copies one range: reads it through the parent and writes it back through the parent at the same
// place. The stripes stay held across both steps, so a write that takes the same stripes cannot
// land between them and be overwritten with older data. The buffer must hold length bytes.
// Negative codes come back as large unsigned values, still nonzero.
uint32_t CFailoverHelper::CommitBatchToParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer,
                                              uint32_t* lunOut)
{
    if (lunOut != nullptr)
        *lunOut = lun;
    if (length == 0)
        return 0;
    std::unique_ptr<uint32_t[]> stripes(new (std::nothrow) uint32_t[FAILOVER_STRIPE_COUNT]);
    if (stripes == nullptr)
        return 8;
    uint32_t count = 0;
    if (uint32_t rc = EnterCommitIoRange(lun, offset, length, stripes.get(), FAILOVER_STRIPE_COUNT, &count))
        return rc;
    int rc = ReadParent(lun, offset, length, buffer);
    const bool readFailed = rc != 0;
    if (!readFailed)
        rc = WriteParent(lun, offset, length, buffer);
    // A partner that goes away fails every batch under way and every run
    // until it is back: the first failure is told, the others are counted.
    if (rc != 0 && m_copyFailures.fetch_add(1) == 0)
        SysLog("", kLogError, "Failover pair: a recorded write (%u bytes at byte %llu of LUN %u) could not be %s (%s). It stays "
               "recorded and is copied again; further failures are counted until the record is copied whole.",
               length, static_cast<unsigned long long>(offset.QuadPart), lun,
               readFailed ? "read to be copied" : "copied", FailOverErrorString(rc).text);
    LeaveCommitIoRange(stripes.get(), count);
    return static_cast<uint32_t>(rc);
}

// What one commit covers: a whole cluster, and at least 4 KiB (whole clusters).
uint32_t CFailoverHelper::CommitUnit() const
{
    if (m_clusterSize >= 4096)
        return m_clusterSize;
    if (m_clusterSize == 0 || 4096 % m_clusterSize == 0)
        return 4096;
    return (4096 + m_clusterSize - 1) / m_clusterSize * m_clusterSize;
}

namespace {

// One read of the queue's entries, sorted, handed to the workers as batches
// of adjacent commit units (each unit once). 30: an entry names a place
// beyond the disk.
uint32_t SubmitEntries(CommitQueue* queue, std::vector<QueueEntry>& index, uint32_t n, uint32_t unit,
                       uint32_t maxBatch, uint32_t clusterSize, int64_t deviceLength, const char* path)
{
    std::sort(index.begin(), index.begin() + n, [](const QueueEntry& a, const QueueEntry& b) {
        return a.lun != b.lun ? a.lun < b.lun : a.cluster < b.cluster;
    });
    bool haveBatch = false;
    Batch batch{};
    int64_t lastUnit = -1;
    uint32_t lastLun = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const QueueEntry& e = index[i];
        const int64_t offset = static_cast<int64_t>(e.cluster) * clusterSize;
        // An entry is refused only if it begins at or past the end of the disk; a last cluster
        // that merely reaches over the end is valid.
        if (offset + static_cast<int64_t>(clusterSize) > deviceLength && offset >= deviceLength) {
            SysLog("", kLogError,
                   "Failover pair: the record of writes for the partner, %s, is damaged: an entry names a place beyond the disk.",
                   path);
            return 30;
        }
        const int64_t unitStart = offset / unit * unit;
        if (haveBatch && e.lun == lastLun && unitStart == lastUnit)
            continue;  // the same commit unit again
        lastLun = e.lun;
        lastUnit = unitStart;
        // The disk's last unit may be short: on 10000 bytes the unit at 8192 has 1808.
        const uint32_t unitLength = static_cast<uint32_t>(std::min<int64_t>(unit, deviceLength - unitStart));
        // Growth stops at maxBatch because the workers' buffers have that size. A fresh batch fits
        // by itself, as maxBatch is at least one unit.
        if (haveBatch && batch.lun == e.lun && batch.offset + batch.length == unitStart &&
            static_cast<uint64_t>(batch.length) + unitLength <= maxBatch) {
            batch.length += unitLength;
            continue;
        }
        if (haveBatch) {
            // An error here leaves earlier batches with the workers. The caller then returns
            // without moving the start, so the whole read is taken up again later.
            if (uint32_t rc = queue->Submit(batch.lun, batch.offset, batch.length))
                return rc;
        }
        batch = {e.lun, unitStart, unitLength};
        haveBatch = true;
    }
    return haveBatch ? queue->Submit(batch.lun, batch.offset, batch.length) : 0;
}

}  // namespace

// Reads n entries from the queue's start into `into`: 0,
// or the failure (logged).
uint32_t CFailoverHelper::ReadEntries(void* into, uint64_t start, uint32_t n)
{
    const uint32_t bytes = n * FAILOVER_QUEUE_ENTRY_BYTES;
    ssize_t got = 0;
    {
        CriticalSectionGuard hold(&m_queueLock);
        errno = 0;
        got = PreadAll(m_queueFd, into, bytes, FAILOVER_QUEUE_HEADER_BYTES + start);
    }
    if (got == static_cast<ssize_t>(bytes))
        return 0;
    const uint32_t error = got < 0 ? Errno() : 30u;
    SysLog("", kLogError, "Failover pair: the record of writes for the partner, %s, could not be read.", m_queuePath);
    return error;
}

// Every tenth of a whole recovery's entries, a line.
void CFailoverHelper::LogCommitProgress(uint64_t consumed, uint32_t pendingAtStart, uint32_t* nextPercent)
{
    if (pendingAtStart == 0)
        return;
    // Entries appended during the run are consumed too, so the share can pass 100 and is capped.
    // With 2000 entries at the start and 470 consumed it is 23: the line says 20 and the next is
    // due at 30. After 100 the next mark is 110, which the cap keeps out of reach.
    const uint32_t percent = static_cast<uint32_t>(std::min<uint64_t>(100, consumed * 100 / pendingAtStart));
    if (percent < *nextPercent)
        return;
    uint64_t s = 0, e = 0;
    uint32_t p = 0;
    GetDirtyQueueInfo(&s, &e, &p);
    SysLog("", kLogTrace,
           "[FailOver] dirty queue recovery progress: file=%s percent=%u%% consumedEntries=%lu "
           "recoveryEntries=%lu pendingEntries=%u queueStart=%lu queueEnd=%lu.",
           m_queuePath, percent / 10 * 10, consumed, static_cast<uint64_t>(pendingAtStart), p, s, e);
    *nextPercent = percent / 10 * 10 + 10;
}

// Copies pending entries to the partner in passes. A limit of 0 runs until the queue is empty,
// including entries added meanwhile; otherwise it stops after that many bytes' worth of entries
// and returns 0 even if more remain. Expects to be the sole run, since each pass advances the
// shared start. Early returns rely on the CommitQueue destructor to join the workers.
uint32_t CFailoverHelper::CommitToParent(uint32_t limitBytes)
{
    if (m_queueFd < 0)
        return 87;
    const uint32_t unit = CommitUnit();
    // Sizes the workers' buffers, so it must hold at least one whole commit unit even when
    // clusters are larger than 2 MiB.
    const uint32_t maxBatch = std::max({kMinimumBatch, unit, m_clusterSize});

    std::vector<QueueEntry> index;
    try {
        index.resize(kEntriesPerRead);
    } catch (const std::bad_alloc&) {
        return 8;
    }
    std::unique_ptr<CommitQueue> queue(new (std::nothrow) CommitQueue(this, maxBatch));
    if (queue == nullptr)
        return 8;
    if (uint32_t rc = queue->Start())
        return rc;

    uint64_t start = 0, end = 0;
    uint32_t pendingAtStart = 0;
    GetDirtyQueueInfo(&start, &end, &pendingAtStart);
    // The limit is counted in queue entries, rounded up: 1 MiB with 4096-byte clusters is 256.
    // Repeated entries count each time, so less data may be copied. UINT64_MAX stands for no
    // limit.
    uint64_t clustersLeft = limitBytes == 0 ? UINT64_MAX : (static_cast<uint64_t>(limitBytes) + m_clusterSize - 1) /
                                                                m_clusterSize;
    if (limitBytes == 0)
        SysLog("", kLogTrace,
               "[FailOver] dirty queue commit start: file=%s pendingEntries=%u recoveryEntries=%lu "
               "recoveryDirtyMB=%lu queueStart=%lu queueEnd=%lu cluster=%u commitUnit=%u maxBatch=%u "
               "workers=%u maxOutstanding=%u.",
               m_queuePath, pendingAtStart, static_cast<uint64_t>(pendingAtStart),
               static_cast<uint64_t>(pendingAtStart) * m_clusterSize >> 20, start, end, m_clusterSize, unit, maxBatch,
               FAILOVER_COMMIT_WORKERS, FAILOVER_COMMIT_OUTSTANDING);
    uint64_t consumed = 0;
    uint32_t nextPercent = 10;
    uint32_t processed = 0;
    while (start < end && clustersLeft > 0) {
        uint64_t available = (end - start) / FAILOVER_QUEUE_ENTRY_BYTES;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({available, kEntriesPerRead, clustersLeft}));
        // The bounds differ by less than one entry, for example 7 bytes. Going on would loop
        // without progress.
        if (n == 0) {
            SysLog("", kLogError,
                   "Failover pair: the record of writes for the partner, %s, is cut short (its last entry is incomplete).",
                   m_queuePath);
            return 30;
        }
        if (uint32_t rc = ReadEntries(index.data(), start, n))
            return rc;
        if (uint32_t rc = SubmitEntries(queue.get(), index, n, unit, maxBatch, m_clusterSize, m_deviceLength,
                                        m_queuePath))
            return rc;
        if (uint32_t rc = queue->WaitDrained(m_queuePath))
            return rc;  // the start stays: the pass is committed again next time
        // Comes after WaitDrained has reported every batch of the pass as copied. Moving the start
        // earlier would skip ranges whose copy failed or was cut off.
        if (uint32_t rc = AdvanceDirtyQueueStart(static_cast<uint64_t>(n) * FAILOVER_QUEUE_ENTRY_BYTES))
            return rc;
        processed += n;
        consumed += n;
        if (clustersLeft != UINT64_MAX)
            clustersLeft -= std::min<uint64_t>(clustersLeft, n);
        LogCommitProgress(consumed, pendingAtStart, &nextPercent);
        // Fetched anew so that entries appended during the pass are seen by the loop condition.
        GetDirtyQueueInfo(&start, &end, nullptr);
    }
    if (limitBytes == 0) {
        uint32_t pending = 0;
        GetDirtyQueueInfo(&start, &end, &pending);
        SysLog("", kLogTrace,
               "[FailOver] dirty queue commit finished: file=%s processedEntries=%u committedBatches=%u "
               "pendingEntries=%u queueStart=%lu queueEnd=%lu.",
               m_queuePath, processed, queue->Completed(), pending, start, end);
        // Reached after an unlimited run without an error, so the failures counted so far have
        // been made good. The exchange reads and clears the counter in one step.
        if (const uint32_t failed = m_copyFailures.exchange(0))
            SysLog("", kLogInfo, "Failover pair: the record of writes for the partner was copied whole again, after %u %s "
                   "that failed.", failed, failed == 1 ? "copy" : "copies");
    }
    queue->Stop();
    return 0;
}
