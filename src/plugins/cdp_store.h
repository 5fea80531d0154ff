// The continuous-data-protection store of a CDP disk: the data file holds
// the disk as it is now; the class file is a journal that keeps, for every
// write, the data it replaced and when, so the disk can be read as it was
// at an earlier time. The journal is a ring of bounded size: when it is
// full the oldest records are dropped, and times before the newest dropped
// record can no longer be read.
//
// Data file: the disk's bytes at their offsets (past its end reads as
// zeros).
// Class file, little-endian:
//   offset 0, 4096 bytes: header
//     0  char[8] "QCDPJRN1"
//     8  u64     ring capacity in bytes (the ring starts at 4096)
//     16 u64     ring position of the oldest record
//     24 u64     sequence number of the oldest record
//     32 u64     history start: times before it are not kept (0: all)
//     40 u32     CRC-32C of bytes 0-39
//   ring records, 8-byte aligned, each whole inside the ring (a record that
//   would cross the ring's end starts again at ring position 0):
//     0  u32 "CDPR" (0x52504443)
//     4  u32 CRC-32C of the record with this field zero
//     8  u64 sequence number (one more than the record before)
//     16 u64 time of the write, microseconds since 1970-01-01 UTC
//     24 u64 disk offset
//     32 u32 length
//     36 12 bytes zero
//     48 the data the write replaced (length bytes)
// The header is rewritten (and put on stable storage) before a record
// overwrites the oldest ones; at open the records are followed from the oldest by
// sequence number until one's header does not check. Records are dropped a slice of
// the ring ahead of the head, so the flush runs while later appends still
// fill space dropped before; only an append that reaches space whose drop
// is not yet flushed waits for it; the flush itself runs on a thread of
// the store's own, so the append that dropped goes on with its write. That
// flush writes the header through by itself (its own range synced, not the
// whole journal), so it costs one small write whatever the journal holds
// unwritten; a newer header in the file is always as safe as an older one,
// since each names records still intact. A
// record's place and sequence number are taken, and its 48-byte header
// written, under the journal lock, and the whole record written outside
// it; a write changes the data file only once its own record is whole.
// Each writer writes its own record, side by side with the others, and
// waits for no other: at open a record whose header checks but whose whole
// does not was still being written when the process ended, so its write
// never changed the data file; it is passed over (its header names its
// length) and the records after it still count.
#pragma once

#include "platform/winfileobj.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

// The journal's size for stores made from now on (bytes, at least 1 MiB;
// 0: back to the environment variable QUARVELL_CDP_JOURNAL_MB, else the
// default).
void CdpSetJournalCapacity(ULONGLONG bytes);
ULONGLONG CdpJournalCapacity();

// A point in time meaning "now" for reads.
constexpr ULONGLONG CDP_TIME_NOW = ~0ull;

class CCDP {
public:
    // The files are the caller's (nothing is done with them here until
    // Initialize); the first is not used and may be null.
    CCDP(IFileImpl* unused, IFileImpl* classFile, IFileImpl* dataFile);
    ~CCDP();
    CCDP(const CCDP&) = delete;
    CCDP& operator=(const CCDP&) = delete;

    // Opens (or makes) both files for a disk of deviceSize bytes. 0, or a
    // negative errno (-EINVAL for a journal that does not check).
    int Initialize(LARGE_INTEGER deviceSize);
    // The range as it was at `time` (CDP_TIME_NOW: the latest data). 0, or
    // -ERANGE outside the disk, -ENODATA for a time older than the history
    // kept, or an I/O error.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONGLONG time);
    // Keeps the replaced data in the journal, then writes. 0 or an error.
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer);
    // Puts both files on stable storage; writes go on meanwhile.
    int Flush();

    // Now, in the store's time unit.
    static ULONGLONG Now();
    // The oldest time that can still be read: when the journal was made, or
    // the newest time dropped from it (0: everything).
    ULONGLONG HistoryStart();
    // The time of the newest write the journal holds (0: none yet).
    ULONGLONG NewestWrite();

private:
    struct Record {
        uint64_t sequence, time, offset, at;  // at: ring position
        uint32_t length;
    };
    // The header naming the oldest record kept; `flush`: on stable storage
    // before it returns. *written: its generation (headers count from 1).
    int WriteHeader(bool flush = true, uint64_t* written = nullptr);
    // Writes the newest header through to stable storage, then has the file
    // end with the newest again (one written meanwhile may have gone in
    // first); *generation: the one now on stable storage.
    int WriteHeaderThrough(uint64_t* generation);
    // HistoryStart under the lock.
    uint64_t OldestKept() const;
    int LoadRecords();
    // Drops the records in the way of an append at `place` and those a
    // slice further, and writes the header naming the oldest kept; the
    // flush is left to SyncHeader. 0 or an error; *header: that header's
    // generation (else 0).
    // Records still being written are not dropped: *unwritten names one in
    // the way of the append itself, to be waited for (else 0).
    int DropAhead(uint64_t place, uint64_t bytes, bool wraps, uint64_t* unwritten, uint64_t* header);
    // Whether [place, place+bytes) holds a dropped record whose drop is not
    // yet flushed; the generation to wait for then goes to *generation.
    bool WaitsForDrop(uint64_t place, uint64_t bytes, uint64_t* generation);
    // Writes headers through until the one of `generation` (or a newer one)
    // is on stable storage (one caller writes, the others wait for it); 0 or
    // an error.
    int SyncHeader(uint64_t generation);
    // Has the flusher thread flush the header of `generation`; when the
    // thread cannot be started, flushes here. 0 or an error.
    int FlushAhead(uint64_t generation);
    void FlusherMain();
    uint64_t RecordBytes(uint32_t length) const { return (48 + uint64_t(length) + 7) & ~uint64_t(7); }
    // Journals a record whose data (the `length` bytes a write replaces)
    // already sit at its byte 48, its padding zero; fills its header.
    // Takes a place and a sequence number for a record, holding the journal
    // lock in `hold`, which it may let go while it waits for a drop's flush
    // or for records in the way to be written; *sync: a drop to flush once
    // it is let go. The record's header is filled and written to its place;
    // WriteRecord writes the whole.
    int Reserve(uint64_t offset, uint32_t length, uint8_t* record, std::unique_lock<std::shared_mutex>& hold,
                uint64_t* sync, Record* reserved);
    // Writes a reserved record (writers write theirs side by side); a
    // record that could not be written is forgotten. 0 or an error.
    int WriteRecord(const Record& reserved, uint8_t* record);
    // Counts the record of `sequence` written (or forgotten).
    void MarkWritten(uint64_t sequence);
    void Forget(uint64_t sequence);
    // Waits until every record up to `sequence` is written (or forgotten).
    void WaitWritten(uint64_t sequence);
    // Takes the stripes the range touches, in order, so no write in flight
    // overlaps it; ReleaseRange lets them go.
    void HoldRange(uint64_t offset, uint64_t length);
    void ReleaseRange(uint64_t offset, uint64_t length);

    IFileImpl* m_class;
    IFileImpl* m_data;
    uint64_t m_deviceSize = 0;
    uint64_t m_capacity = 0;
    uint64_t m_historyStart = 0;
    uint64_t m_nextSequence = 1;
    uint64_t m_head = 0;  // ring position of the next record
    std::deque<Record> m_records;  // oldest first
    // Ring space of dropped records that may not be written over until the
    // header that drops them is flushed, with that header's generation.
    struct DroppedSpace {
        uint64_t from, to, generation;
    };
    std::deque<DroppedSpace> m_dropping;
    // The newest header written (its fields; the rest of its 4096 bytes are
    // zero) and how many have been, under m_headerLock, which also keeps
    // header writes in the order they were made.
    std::mutex m_headerLock;
    uint8_t m_headerImage[48] = {};
    uint64_t m_headerGeneration = 0;
    std::mutex m_syncLock;              // the sync's fields below; nothing is taken under it
    std::condition_variable m_synced;   // a sync ended
    // On stable storage (changed under m_syncLock; an append reads it
    // without, so appends do not take turns at that lock).
    std::atomic<uint64_t> m_syncedGeneration{0};
    bool m_syncing = false;
    // Asked of the flusher thread (all under m_syncLock): the newest header
    // generation to flush, the newest it has tried, and its end.
    uint64_t m_flushWanted = 0;
    uint64_t m_flushTried = 0;
    bool m_flusherStopping = false;
    std::condition_variable m_flushAsked;  // the flusher has a generation to flush, or is to stop
    std::thread m_flusher;
    // Records up to this sequence number are written (or forgotten), and so
    // are those in m_writtenAhead; reads of the past leave out the others,
    // whose writes have not yet changed the data file, and only records up
    // to it are dropped.
    std::atomic<uint64_t> m_writtenThrough{0};
    std::mutex m_writtenLock;            // guards the two fields below; nothing is taken under it
    std::condition_variable m_written;   // m_writtenThrough moved on
    // Records written while one before them was still being written
    // (ascending), and the threads asleep in WaitWritten (under m_writtenLock).
    std::vector<uint64_t> m_writtenAhead;
    int m_writtenWaiters = 0;
    // The journal: appends exclusive, reads of the past shared. A write
    // reads the data it replaces and writes its own outside it, holding its
    // range, so writes of different ranges overlap and those of one range
    // keep their order in the journal.
    std::shared_mutex m_lock;
    // The disk in 64 KiB granules, each held through one of the stripes
    // (chosen by a hash of its number, so that writes a regular stride apart
    // do not all meet on a few): writes of one range take turns, writes of
    // different ranges take different locks (each on a cache line of its
    // own), not one lock of them all.
    static constexpr uint64_t kGranule = 64 * 1024;
    static constexpr size_t kStripes = 1024;
    struct alignas(64) Stripe {
        std::mutex lock;  // held over its granules' write, before m_lock
    };
    Stripe m_stripes[kStripes];
};
