// The durable record of what a replication partner may lack: one bit per
// 64 KiB chunk of each LUN, set in the file before a host write goes
// anywhere and cleared only once both sides hold the chunk. A write whose
// partner copy failed, a write made while the partner is away, and a write
// under way when the process died are all found here again and copied from
// the local image later, so the two sides never silently differ.
#pragma once

#include "platform/wintypes.h"

class ISnapshotExImpl;

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CDirtyRangeMap {
public:
    static constexpr ULONGLONG kChunkBytes = 64 * 1024;
    static constexpr ULONG kMaxLuns = 16;

    CDirtyRangeMap() = default;
    ~CDirtyRangeMap() { Close(); }
    CDirtyRangeMap(const CDirtyRangeMap&) = delete;
    CDirtyRangeMap& operator=(const CDirtyRangeMap&) = delete;

    // Opens or creates the file for luns LUNs of up to lunBytes each. fresh
    // (a new application) starts empty; otherwise every chunk the file holds
    // needs a copy, and all of them when the file cannot be read. 0 or
    // -errno.
    int Open(const std::string& path, ULONGLONG lunBytes, ULONG luns, bool fresh);
    // The same for the LUNs of a target, each as large as its largest.
    int OpenFor(ISnapshotExImpl* target, const std::string& path, bool fresh);
    // The bytes of all of a target's LUNs: more is never left to copy.
    static ULONGLONG TargetBytes(ISnapshotExImpl* target);
    void Close();
    const std::string& Path() const { return m_path; }

    // A host write begins: its chunks are recorded (on disk before this
    // returns) and in flight until End. With needCopy, or when a chunk of
    // the range already needs one, the whole range needs a copy and
    // *toPartner is false; else the caller writes the partner itself.
    // False when the record could not be written. A range outside the map
    // (past the LUNs' end) is not recorded: it goes to the partner, or is
    // refused when it needs a copy.
    bool Begin(ULONG lun, ULONGLONG offset, ULONGLONG length, bool needCopy, bool* toPartner);
    void End(ULONG lun, ULONGLONG offset, ULONGLONG length);
    // End of many writes under one lock.
    struct Span {
        ULONG lun;
        ULONGLONG offset;
        ULONGLONG length;
    };
    void End(const Span* spans, size_t count);
    // Whether one write alone (between its Begin and End) covers the range's
    // chunks: no other write or copy of them was under way at any time since
    // it began, so nothing else can have written them after it.
    bool SoleWriter(ULONG lun, ULONGLONG offset, ULONGLONG length);
    // The range needs a copy (its partner write failed, or it was kept out
    // of a journal). False when the record could not be written, or the
    // range lies outside the map.
    bool MarkDirty(ULONG lun, ULONGLONG offset, ULONGLONG length);

    // Whether every chunk of the range needs a copy and is recorded as
    // such in the file: a copy from the local image, with data as new as
    // any older record of the range, will carry it.
    bool AwaitsCopy(ULONG lun, ULONGLONG offset, ULONGLONG length) const;

    // The next chunk at or after *cursor (LUN-major) that needs a copy; false
    // when none is left. The chunk may still be busy: Claim tells.
    bool NextDirty(ULONG* lun, ULONGLONG* offset) const;
    // Takes the chunk for a copy when it needs one and no write is under
    // way on it; the caller holds the chunk's write guard alone. The chunk
    // stays recorded on disk until Release.
    bool Claim(ULONG lun, ULONGLONG offset);
    // Ends a copy: copied false puts the chunk back.
    void Release(ULONG lun, ULONGLONG offset, bool copied);

    ULONGLONG DirtyBytes() const;
    // Bytes of the chunks of a range that need a copy.
    ULONGLONG DirtyBytesIn(ULONG lun, ULONGLONG offset, ULONGLONG length) const;
    bool AnyDirty() const { return DirtyBytes() != 0; }
    // Chunks that need a copy or whose copy is under way (claimed, not yet
    // released): until none is left the partner may still lack one.
    bool AnyUncopied() const { return m_dirtyCount.load() != 0 || m_claimed.load() != 0; }
    ULONGLONG UncopiedBytes() const { return (m_dirtyCount.load() + m_claimed.load()) * kChunkBytes; }
    // Clears on disk the chunks that neither need a copy nor are busy, and
    // forces the file to stable storage when anything changed. Called by
    // one thread at a time, never with Close.
    void Flush();

    // A one-word flag kept in the file's header (an alert already sent).
    bool Flag() const;
    void SetFlag(bool on);

private:
    struct Busy {
        ULONG count;
        DWORD since;
        bool shared = false;  // more than one holder since the chunk became busy
        bool copying = false;  // a copy claimed it and has not released it
    };
    // The busy chunks of a shard by chunk index: open addressing in one
    // array, so that a host write's Begin and End allocate nothing (the
    // array grows only past the most chunks ever busy at once).
    class BusyTable {
    public:
        Busy* Find(ULONGLONG index);
        const Busy* Find(ULONGLONG index) const { return const_cast<BusyTable*>(this)->Find(index); }
        // The chunk's record, a new one (zero count) when it had none.
        Busy& Get(ULONGLONG index);
        void Erase(ULONGLONG index);
        // Visits every record; drop(index, busy) true erases it.
        template <class Drop>
        void EraseIf(Drop drop);
        void Clear();
        bool Empty() const { return m_size == 0; }

    private:
        static constexpr ULONGLONG kFree = ~0ull;
        static constexpr size_t kFirstSlots = 64;
        struct Slot {
            ULONGLONG index = kFree;
            Busy busy{};
        };
        size_t Home(ULONGLONG index) const { return static_cast<size_t>((index * 0x9E3779B97F4A7C15ull) >> m_shift); }
        // Empties slot at, moving up the records behind it that would no
        // longer be found past the gap.
        void EraseAt(size_t at);
        void Grow();
        std::vector<Slot> m_slots;
        size_t m_size = 0;
        unsigned m_shift = 64;
    };
    // Chunks go to shards of kShardChunks (whole bytes of both bitmaps), in
    // turn, so that writes of different regions take different locks. An
    // operation on a range holds the shards of its chunks, taken in shard
    // order; Open and Close hold all of them.
    static constexpr ULONGLONG kShardChunks = 64;
    static constexpr uint32_t kShards = 16;
    struct alignas(64) Shard {
        std::mutex lock;  // guards busy and its chunks' bits; a range takes its shards in order
        BusyTable busy;  // its chunks with writes or a copy under way
    };
    // Drops the chunk's record (its shard held).
    void DropLocked(Shard& shard, ULONGLONG index, const Busy& busy);
    class Locked;
    static uint32_t ShardOf(ULONGLONG index) { return static_cast<uint32_t>(index / kShardChunks % kShards); }
    static uint32_t ShardsOf(ULONGLONG first, ULONGLONG last);
    ULONGLONG Index(ULONG lun, ULONGLONG offset) const { return lun * m_chunksPerLun.load(std::memory_order_relaxed) + offset / kChunkBytes; }
    bool Dirty(ULONGLONG index) const { return (m_dirty[index / 8] >> (index % 8)) & 1; }
    void SetDirty(ULONGLONG index);
    bool Recorded(ULONGLONG index) const { return (m_disk[index / 8] >> (index % 8)) & 1; }
    // Sets the on-disk bits of [first, last]; false when the file refused.
    bool RecordLocked(ULONGLONG first, ULONGLONG last);
    // Ends the holds of a write on [first, last] (their shards held).
    void EndLocked(ULONGLONG first, ULONGLONG last);
    void ExpireLocked(Shard& shard);
    // Holds the shards of the range's chunks, *first and *last its chunk
    // indexes; false (nothing held) when the range lies outside the map.
    bool HoldRange(ULONG lun, ULONGLONG offset, ULONGLONG length, ULONGLONG* first, ULONGLONG* last,
                   std::optional<Locked>* held) const;
    bool Range(ULONG lun, ULONGLONG offset, ULONGLONG length, ULONGLONG* first, ULONGLONG* last) const;

    mutable Shard m_shards[kShards];
    std::string m_path;
    std::atomic<int> m_fd{-1};
    std::atomic<ULONGLONG> m_chunksPerLun{0};
    std::vector<uint8_t> m_disk;   // what the file holds
    std::vector<uint8_t> m_dirty;  // chunks the partner may lack
    std::atomic<ULONGLONG> m_dirtyCount{0};
    // Chunks claimed by a copy: their bit is clear while the copy is on its way.
    std::atomic<ULONGLONG> m_claimed{0};
    std::atomic<bool> m_flushNeeded{false};
    std::atomic<uint32_t> m_flag{0};
    std::mutex m_flagLock;  // the flag's write to the file; nothing is taken under it
};
