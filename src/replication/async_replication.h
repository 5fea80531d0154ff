// The asynchronous replication device of a replication application: host
// writes are acknowledged once local and recorded in a durable ordered
// journal under the application's WorkPath; a background shipper sends the
// journal to the partner in order and catches a returning partner up.
// Each write's range is first put in a dirty-range record, so a write that
// was local but not yet in the journal when the process died is copied
// from the local image at the next start. That lets a host write be
// answered once its record is queued: a journal writer thread appends the
// queued records in order, many in one system call, off the host's path.
// The journal never grows past its bound: past it, writes are only recorded
// as ranges, copied once the journal is shipped. A shipped journal starts
// over at its beginning in the file space it has (a new generation); it is
// cut back to its header once it has been idle a while.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "partner/dirty_range_map.h"
#include "replication/mirror_partner.h"
#include "replication/range_guard.h"
#include "replication/ship_group.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CAwayClock;

class CDeferredRepPlugIn {
public:
    CDeferredRepPlugIn(const char* targetName, ISnapshotExImpl* target);
    ~CDeferredRepPlugIn();
    CDeferredRepPlugIn(const CDeferredRepPlugIn&) = delete;
    CDeferredRepPlugIn& operator=(const CDeferredRepPlugIn&) = delete;

    // Opens (or recovers) the journal of application id under WorkPath and
    // the partner, and starts the shipper. With load 0 the partner must
    // answer now; with load 1 it is caught up when it returns.
    int Initialize(ULONG id, const _ISCSI_APPLICATION_PARAMS* params, ULONG clusterSize, ULONG load, ULONG repair);
    // Before the local write: the range is recorded; 0, or the failure (the
    // host write is then refused).
    int BeginWrite(ULONG lun, LARGE_INTEGER offset, ULONG length);
    // Records the range as it now stands on the local device; 0 when it is
    // in the journal or recorded as a range.
    int MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, ULONG flags);
    // 0: reads are served locally.
    ULONG BeforeRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done) { return 0; }
    // 3 WORKING when the partner has everything, 2 PENDING while journal
    // records or ranges wait (*dirty: their bytes), 5 DEGRADED while the
    // partner is away or does not answer, 1 FAIL when writes cannot be
    // recorded.
    ULONG GetStatus(ULONG wait, ULONG* dirty);
    // The partner took the last write, and none waits long for it.
    bool PartnerAnswers() const;

    CISCSIInitiator* GetInitiator() const { return m_partner.Initiator(); }
    HANDLE GetFileHandle() const;
    ULONG IsIscsi() const { return m_partner.IsIscsi(); }
    const MIRROR_DRIVE& GetParams() const { return m_partner.Params(); }
    // Held shared while a record is shipped; a full copy holds it alone per
    // chunk.
    CRangeGuard& SyncGuard() { return m_syncGuard; }
    // The journal's bytes and the recorded ranges not yet on the partner.
    ULONGLONG Pending();
    // Removes the journal and the record when the device goes.
    void RemoveFilesOnClose() { m_removeFiles = true; }

private:
    int OpenJournal(const char* folder, ULONG id, bool fresh);
    void Recover();
    void Stop();
    void ShipLoop();
    // Ships the records at the head, up to a batch; false when there is
    // none or one failed (the head then stands before it).
    bool ReadBatch(std::vector<unsigned char>& data, ULONGLONG head, ULONGLONG tail, ULONGLONG* have);
    bool ShipBatch(std::vector<unsigned char>& data);
    struct QueueBuffer;
    // Queues the record of a range for the journal writer (m_lock held):
    // *copyFrom set when the caller copies its data into *slot after
    // unlocking; 0, or the failure.
    int QueueRecord(ULONG lun, LARGE_INTEGER offset, ULONG length, const void* buffer, const void** copyFrom,
                    unsigned char** slot);
    void AppendLoop();
    // Appends one batch of queued records at the tail, with the mark of
    // the journal's end behind them; false on failure.
    bool AppendBatch(QueueBuffer& batch, ULONGLONG at, uint32_t generation);
    // The shipped journal starts over at its header (m_lock held).
    void StartOver();
    // Copies the recorded ranges once the journal is shipped.
    void CopyRanges();
    void WatchPartner(CAwayClock* away);
    // Stores the head in the header (from the shipper, or with it stopped).
    void StoreHead(ULONGLONG head);
    // Host writes under way, per 64 KiB chunk, counted without a lock from
    // BeginWrite to the end of their record (or of MirrorWrite): whether a
    // write is alone on its chunks is asked for every record under m_lock.
    // Chunks share slots (a write then counts as not alone: its record
    // reads the range back).
    void TrackBegin(ULONG lun, ULONGLONG offset, ULONGLONG length);
    void TrackEnd(ULONG lun, ULONGLONG offset, ULONGLONG length);
    // No other write was under way on the range's chunks at any time since
    // this one began.
    bool Alone(ULONG lun, ULONGLONG offset, ULONGLONG length) const;
    // Writes the header (and with endMark the end mark of an empty
    // journal); false on failure.
    bool WriteHeader(bool endMark);
    // Cuts the file back to its header once the journal was shipped and
    // idle a while.
    void CutBackWhenIdle();

    char m_targetName[RECORD_PATH_LENGTH] = {};
    ISnapshotExImpl* m_target;
    CMirrorPartner m_partner;
    std::shared_mutex m_partnerLock;  // Initialize replaces the partner alone
    CRangeGuard m_syncGuard;
    int m_journal = -1;
    std::string m_journalPath;
    ULONG m_id = 0;
    CDirtyRangeMap m_map;
    ULONGLONG m_bound = 0;  // the journal's largest size
    // Past the bound: ranges only, until all are copied. Set and cleared
    // under m_lock; host writes read it without.
    std::atomic<bool> m_overflow{false};
    ULONGLONG m_unsentBytes = 0;  // records not sent since the last copy: their ranges are copied
    bool m_failed = false;
    std::atomic<bool> m_stopping{false};
    // Tick at which the partner write under way was sent (0: none), and
    // whether the last one failed: a partner that does not answer is
    // degraded even while its session stands.
    std::atomic<DWORD> m_sendingSince{0};
    std::atomic<bool> m_lastSendFailed{false};
    std::atomic<bool> m_removeFiles{false};
    std::mutex m_lock;  // the journal's tail and head, the queued records, the overflow state
    std::condition_variable m_wake;  // records to ship, or the shipper is to stop
    ULONGLONG m_head = 0;
    DWORD m_headStoredAt = 0;  // tick of the last head stored (the shipper's own)
    ULONGLONG m_tail = 0;
    // The records' generation: a journal that starts over writes its
    // records anew over the last ones, which no longer count.
    uint32_t m_generation = 0;
    ULONGLONG m_fileBytes = 0;  // the file's size: the journal starts over in it
    DWORD m_lastAppend = 0;     // tick of the last append (the idle cut waits on it)
    bool m_stop = false;
    std::thread m_shipper;
    CShipGroup m_shipGroup;  // the shipper's own: its buffers are reused

    // Records queued by host writes, laid out as in the journal (their CRC
    // is filled in when appended), and the ranges they hold: each range
    // stays in flight in m_map until its record is in the journal. Host
    // writes fill one buffer while the journal writer appends the other: a
    // record's place is taken under m_lock, in journal order, and its data
    // copied in after, outside the lock; the writer waits for those copies
    // before it appends the buffer.
    struct QueueBuffer {
        std::unique_ptr<unsigned char[]> bytes;  // never grown: copies into it run outside the lock
        size_t used = 0;
        std::vector<CDirtyRangeMap::Span> ranges;
        std::atomic<int> copying{0};  // records whose data is still being copied in
    };
    QueueBuffer m_buffers[2];
    QueueBuffer* m_fill = &m_buffers[0];  // the one host writes queue into
    ULONGLONG m_appendingBytes = 0;  // taken by the writer, not yet at the tail
    bool m_appending = false;
    bool m_appenderWaits = false;  // the writer sleeps until a record is queued
    // Set from Stop until the writer starts again: meanwhile writes are
    // recorded as ranges only.
    bool m_appenderStop = false;
    std::condition_variable m_appendWake;  // records were queued
    std::condition_variable m_roomWake;    // the queue has room again
    std::thread m_appender;
    // Per slot: the writes under way (low bits) and whether more than one
    // was since the slot was last free (top bit).
    static constexpr size_t kTrackSlots = 1u << 16;
    std::unique_ptr<std::atomic<uint32_t>[]> m_tracked{new std::atomic<uint32_t>[kTrackSlots]()};
};
