// The dirty-range queue of a failover pair: a file of the regions written
// locally but not yet on the partner, appended durably before a host write
// is acknowledged, and the recovery that copies them to the partner with
// eight workers while stripe locks keep foreground writes of the same
// regions in order.
#pragma once

#include "common/atom.h"
#include "common/device_interfaces.h"
#include "platform/wintypes.h"

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// File layout: a 64 KiB header, then 12-byte entries.
inline constexpr uint64_t FAILOVER_QUEUE_HEADER_BYTES = 65536;
inline constexpr uint32_t FAILOVER_QUEUE_ENTRY_BYTES = 12;
inline constexpr uint16_t FAILOVER_QUEUE_VERSION = 0x0100;
inline constexpr uint32_t FAILOVER_STRIPE_COUNT = 1024;
inline constexpr uint32_t FAILOVER_COMMIT_WORKERS = 8;
inline constexpr uint32_t FAILOVER_COMMIT_OUTSTANDING = 32;

// Cluster of the queue for a device: a request up to 4096 gives 4096, a
// larger one whole sectors; doubled until every cluster index fits 32 bits.
uint32_t FailoverClusterSize(int64_t deviceLength, uint32_t requested);

class CFailoverHelper {
public:
    explicit CFailoverHelper(ISnapshotExImpl* parent);
    ~CFailoverHelper();
    CFailoverHelper(const CFailoverHelper&) = delete;
    CFailoverHelper& operator=(const CFailoverHelper&) = delete;

    // Opens or creates "<base>.lck" and "<base>.cfg"; 0 or an error code.
    uint32_t Initialize(LARGE_INTEGER deviceLength, const char* base, uint32_t requestedClusterSize);
    // Records a written range (widened to whole clusters) in the file; it is
    // on the disk after the next FlushAppends.
    uint32_t VirtualWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length);
    // Forces every entry appended so far to the disk; 0 or the sync's error.
    uint32_t FlushAppends();
    uint32_t VirtualWriteAlign(uint32_t lun, LARGE_INTEGER offset, uint32_t length);
    // Whether the queue holds entries; read without a lock (every host
    // write of a working pair asks).
    BOOL IsDataDrity() const { return m_dirty.load(std::memory_order_acquire) ? TRUE : FALSE; }
    void GetDirtyQueueInfo(uint64_t* start, uint64_t* end, uint32_t* pendingEntries);
    // Copies pending ranges to the parent; limitBytes 0 = everything.
    uint32_t CommitToParent(uint32_t limitBytes);
    // Cuts an empty queue back to its header; -1 while entries remain.
    uint32_t TryZeroDrityData();
    // Cuts the queue back to its header whatever it holds (a split's side
    // whose data a full copy replaces or drops).
    uint32_t DropEntries();

    uint32_t EnterCommitIoRange(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* stripes,
                                uint32_t capacity, uint32_t* count);
    void LeaveCommitIoRange(const uint32_t* stripes, uint32_t count);
    uint32_t AdvanceDirtyQueueStart(uint64_t bytes);
    uint32_t PersistDirtyQueueStart(uint64_t start);
    uint32_t CommitBatchToParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer,
                                 uint32_t* lunOut);

    uint32_t GetClusterSize() const { return m_clusterSize; }
    const char* GetQueueFileName() const { return m_queuePath; }
    const char* GetSideFileName() const { return m_sidePath; }

private:
    int ReadParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer);
    int WriteParent(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer);
    uint32_t WriteHeader(uint32_t clusterSize);
    // A queue that names no write to copy starts again empty at the present
    // cluster size; why says so in the trace.
    uint32_t RestartClean(const char* why, uint32_t stored);
    uint32_t CutToHeader();
    uint32_t OpenQueue(LARGE_INTEGER deviceLength, const char* base, uint32_t requested);
    uint32_t TakeStoredQueue();
    // CommitToParent's steps.
    uint32_t CommitUnit() const;
    uint32_t ReadEntries(void* into, uint64_t start, uint32_t n);
    void LogCommitProgress(uint64_t consumed, uint32_t pendingAtStart, uint32_t* nextPercent);
    // After every change of the queue's bounds, under the queue lock (or
    // before anyone else uses the queue).
    void NoteBounds() { m_dirty.store(m_queueStart < m_queueEnd, std::memory_order_release); }
    uint32_t AppendEntries(const void* entries, uint32_t bytes, uint32_t lun, LARGE_INTEGER offset,
                           uint32_t length);

    uint32_t m_clusterSize = 0;
    int64_t m_deviceLength = 0;
    int m_queueFd = -1;
    int m_sideFd = -1;
    char m_sidePath[260] = {};
    char m_queuePath[260] = {};
    // Guards the queue file's contents and ends and m_appendTickets; taken
    // after the failover device's state lock, never together with m_syncLock.
    CRITICAL_SECTION m_queueLock;
    // The stripes are taken all at once or not at all (a range waits until
    // none of its stripes is held), which orders writers of a region like
    // ascending locks would, without holding up to 1024 mutexes at a time.
    std::mutex m_stripeLock;  // guards m_stripeHeld; nothing is taken under it
    std::condition_variable m_stripeFreed;  // stripes were let go
    std::bitset<FAILOVER_STRIPE_COUNT> m_stripeHeld;
    ISnapshotExImpl* m_parent;
    uint64_t m_queueStart = 0;
    uint64_t m_queueEnd = 0;
    std::atomic<bool> m_dirty{false};  // m_queueStart < m_queueEnd
    // Batches that failed to reach the partner since the record was last
    // copied whole; only the first of them is logged.
    std::atomic<uint32_t> m_copyFailures{0};
    // Group commit of appends: each append takes a ticket once its entries
    // are written; one fdatasync covers every ticket taken before it began.
    std::mutex m_syncLock;  // guards the tickets' counts and m_syncing; let go for the queue lock and the sync
    std::condition_variable m_syncDone;  // a sync ended
    uint64_t m_appendTickets = 0;  // under the queue lock
    uint64_t m_syncedTickets = 0;  // under m_syncLock
    uint64_t m_failedTickets = 0;  // tickets whose fdatasync failed
    bool m_syncing = false;
    uint32_t m_syncError = 0;
    uint32_t WaitDurable(uint64_t ticket);
    CAtom m_atom;
};
