// The private copy-on-write disk of a virtual-write client: the client reads
// the shared unit where it has written nothing and its own blocks where it
// has; its writes never reach the unit.
//
// Store file "<prefix>.cdp" (owner-only, never through a symbolic link):
//   offset 0, 4096 bytes: header, little-endian
//     0  char[8] "QVWSTOR1"
//     8  u32     format version (1)
//     12 u32     block size in bytes (a multiple of 512, at most 1 MiB)
//     16 u64     device size in bytes when the store was made
//     24 u32     CRC-32C of bytes 0-23
//     28 u64     slots the file held whole at its last flush (0: none
//                known; stores of earlier versions leave it blank)
//     36 u32     CRC-32C of bytes 28-35
//   from 4096: slots of (block size + 16) bytes, slot i at 4096 + i * (block
//   size + 16): the block's whole data, then a 16-byte tag
//     u64 block number, u32 "VWBK" (0x4B425756), u32 CRC-32C of the 12 bytes
//   A slot whose tag does not check (a write cut short at the end) is ignored
//   and reused. A file shorter than the slots its last flush made whole
//   was cut short: it is refused (ENODATA) rather than read as if the
//   blocks it lost had never been written. A block is copied whole into its slot the first time the
//   client writes any part of it (the rest read from the unit), and
//   overwritten in place afterwards.
//
// Mode: a kept store (VirtualWriteMode 1) is reopened at the client's next
// login with what it holds; any other mode starts empty at login and is
// removed when the session ends. One session at a time: the file is locked.
// Quota: the bytes of blocks the store may hold (slots x block size);
// 0 or less is no limit. A write that needs more is refused whole with
// RC_WIN32_DISK_FULL and changes nothing.
//
// Writes of different blocks run at once: a block already held is written
// in place, and only the first writes of one block wait for each other
// (its slot is taken and filled once). The block-to-slot table is read
// without a lock; a slot is entered there only after its data and tag are
// written, so a reader never follows a slot before its data. A store with
// a quota takes its writes one at a time, so a write fits whole or not at
// all.
#pragma once

#include "common/device_interfaces.h"
#include "platform/striped_shared_mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSnapshot {
public:
    // The unit whose data the client sees where it has written nothing.
    explicit CSnapshot(ISnapshotImpl* base);
    ~CSnapshot();
    CSnapshot(const CSnapshot&) = delete;
    CSnapshot& operator=(const CSnapshot&) = delete;

    // Opens or makes "<filePrefix>.cdp" for a device of size bytes. 0, or
    // RC_WIN32_INVALID_PARAMETER (bad size or block size, or a store that
    // does not match), ENODATA for a kept store cut short, EBUSY when
    // another session holds the store, or another positive errno.
    ULONG Initialize(LONGLONG size, const char* filePrefix, ULONG blockSize, BOOL keep, LONGLONG quota);

    // 0 on success with the whole range moved; RC_WIN32_INVALID_PARAMETER
    // outside the device, RC_WIN32_DISK_FULL over quota or on a full disk,
    // else a read or write fault (a write fault, with nothing written, for
    // a file cut short while open).
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer);
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer);
    // Puts the store's written data on stable storage, and then, when no
    // new slot is being written, records in the header how many slots the
    // file holds whole; 0 or a positive errno.
    int Flush();

    // Forgets every block the store holds (the client sees the unit again);
    // 0 or a positive errno.
    int Discard();
    // The blocks the store holds, by number, and their size.
    std::vector<uint64_t> HeldBlocks();
    ULONG BlockSize() const { return m_blockSize; }

    // Bytes of blocks the store holds.
    ULONGLONG UsedBytes();
    const std::string& FilePath() const { return m_path; }

    // A block's first write that leaves its data as the unit reads them
    // takes no slot: the block goes on reading the unit. Only for a unit
    // that no longer changes under the store (a snapshot layer's parent),
    // where a whole copy written again costs no space; set before the first
    // write.
    void SetSkipUnchanged(bool skip) { m_skipUnchanged = skip; }

private:
    // Block number -> slot + 1 (0: not held), in chunks made at first use.
    class SlotTable {
    public:
        void Reset(uint64_t blocks);
        uint64_t Get(uint64_t block) const;
        void Set(uint64_t block, uint64_t slotPlusOne);
        void Clear();
        template <typename F> void ForEach(F f) const;

    private:
        static constexpr uint64_t kChunkEntries = 4096;
        struct Chunk {
            std::atomic<uint64_t> entries[kChunkEntries] = {};
        };
        std::unique_ptr<std::atomic<Chunk*>[]> m_chunks;
        uint64_t m_chunkCount = 0;
    };

    int LoadSlots();
    uint64_t SlotOffset(uint64_t slot) const;
    int ReadBase(uint64_t offset, uint32_t length, uint8_t* out);
    int ReadRange(uint64_t offset, uint32_t length, uint8_t* out);
    int WriteBlock(uint64_t block, uint32_t within, uint32_t length, const uint8_t* data);
    int WriteFreshBlock(uint64_t block, uint32_t within, uint32_t length, const uint8_t* data);
    int WriteWholeSlots(uint64_t slots);
    bool FileHoldsItsSlots() const;

    ISnapshotImpl* m_base;
    std::string m_path;
    int m_fd = -1;
    bool m_keep = false;
    bool m_skipUnchanged = false;
    uint32_t m_blockSize = 0;
    uint64_t m_deviceSize = 0;
    uint64_t m_quotaBlocks = 0;  // 0: no limit
    std::atomic<uint64_t> m_nextSlot{0};
    // Slots whose write has ended; a failed one stops the record of whole
    // slots for the session (the file may end inside it).
    std::atomic<uint64_t> m_filledSlots{0};
    // The end of the furthest slot entered in the table: a file shorter was
    // cut while open, and is not grown again by a write over what it lost.
    std::atomic<uint64_t> m_enteredEnd{0};
    std::atomic<bool> m_slotFailed{false};
    std::mutex m_recordLock;  // the header's count of whole slots and its write; taken after m_lock
    uint64_t m_recordedSlots = 0;  // under m_recordLock
    std::atomic<uint64_t> m_heldBlocks{0};
    SlotTable m_slots;
    // I/O shared, Discard alone.
    StripedSharedMutex m_lock;
    // The first writes of one block, by block number.
    static constexpr size_t kFreshLocks = 64;
    std::mutex m_fresh[kFreshLocks];  // taken under m_lock (shared), nothing under them
    // A store with a quota: one write at a time.
    std::mutex m_quotaLock;
};
