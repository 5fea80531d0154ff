// Reads (and, where asked, writes) of a file through a shared mapping of
// it: a block already in the page cache is copied without a system call,
// which on a virtual machine costs more than the copy, and a write through
// the mapping leaves the file's inode lock alone, which every write(2) to
// the file takes in turn. Other writes still go through the file (the
// mapping sees them, as it is the same page cache). A page the kernel
// cannot bring in or give room on disk (an I/O error, a file cut short by
// someone else, a full disk) raises SIGBUS; the copy catches it and tells
// the caller, who transfers the range with pread or pwrite and gets the
// error or the short transfer as before.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

// What a medium answers for a range its file no longer holds: the file was
// cut short while served (a fixed-size image never shrinks by itself).
constexpr int kMediumFileCut = ENXIO;

class CMappedFile {
public:
    CMappedFile() = default;
    ~CMappedFile() { Unmap(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Maps the first bytes of a regular file (more than it holds is fine: a
    // file that grows later is seen as it grows); false (nothing mapped) for
    // anything else, when the address space refuses, or when the process's
    // mappings would pass kAddressBudget; Holds then asks a regular file's
    // size. writable: Store may write through it (where the descriptor is
    // open for writing).
    bool Map(int fd, uint64_t bytes, bool writable = false);
    void Unmap();
    // Copies [offset, offset + length) into out; false when the range lies
    // outside the mapping or a page of it could not be brought in. Bytes
    // past the file's end but within its last page read as zeros, so a
    // caller that must see a short read keeps its ranges within the file.
    bool Copy(uint64_t offset, size_t length, void* out) const;
    // Copies in over [offset, offset + length) of a writable mapping; false
    // when there is none, the range lies outside it, or a page of it could
    // not be brought in or given room (part of the range may be written).
    // Bytes stored past the file's end but within its last page are not
    // the file's: only a file that keeps its size is written through it.
    bool Store(uint64_t offset, size_t length, const void* in) const;
    // False when the file was cut short since it held [0, known), a size
    // it keeps while served, and [0, end) lies within that: a write there
    // would grow it back with holes where its lost data read as zeros. A
    // cut once seen stays seen until the file is mapped again. Asked after a transfer, it tells whether every byte
    // of it was in the file all along. While the file still reaches
    // `known` this costs one load from memory (the page there stays in the
    // page cache); its size is asked when that page is gone, for a range
    // in the last page of `known` (a cut within a page leaves the page
    // mapped, its tail zeros) and without a mapping (past the address
    // budget, ThreadSanitizer). True for an end past `known`, or for a
    // file never mapped (not a regular file).
    bool Holds(uint64_t end, uint64_t known) const;
    // Of the whole file as mapped.
    bool Holds(uint64_t end) const { return Holds(end, m_fileBytes); }
    // After a read of [offset, offset + length) from the file that gave
    // `moved` bytes: true when the file was cut short before or while it
    // was read. A short read within what the file held is a cut whatever
    // the mapping still shows (the kernel lowers the size first and takes
    // the pages after).
    bool CutShort(uint64_t offset, uint64_t moved, uint64_t length) const
    {
        return (moved < length && m_fd >= 0 && offset + moved < m_fileBytes) || !Holds(offset + length);
    }
    // Writes in over [offset, offset + length) of a file that keeps its
    // `known` size while served, without growing it back past a cut (0 or
    // a negated errno). A cut that races the write answers -kMediumFileCut,
    // never an acknowledgement of bytes the file lost, and every write
    // after it does too. (A range past `known` is written as asked.)
    template <class Write>
    int StoreWithin(uint64_t offset, size_t length, const void* in, uint64_t known, Write&& write) const
    {
        const uint64_t end = offset + length;
        if (end <= known && m_cut.load(std::memory_order_relaxed))
            return -kMediumFileCut;
        // A file written in order (a journal) has the page the last write
        // filled in place and writable: a store there costs no fault, where
        // write() queues every writer on the file's inode and page locks.
        if (m_storesFirst && Store(offset, length, in))
            return Holds(end, known) ? 0 : -kMediumFileCut;
        // Below the page of its last byte write() is the fast way in (a
        // store through the mapping first reads in each page it does not
        // fill). It grows a file cut meanwhile to below that page at most,
        // so that page stays gone and the check after it tells the cut: a
        // load of that page (its size where the page is gone). Asked before
        // too, so a cut made earlier is not grown back at all: there a load
        // where that page is in place (it was loaded before, or it is the
        // last page of the file as mapped, which an image read its footer
        // or end from), else the size (a file's new end may be a page it has
        // on disk only, whose first load costs more than asking). The check
        // after loads it anyway: the writes after it find it in place.
        if (m_fd >= 0 && known > 0 && end <= LastPageStart(known)) {
            const bool loaded = m_loadedKnown.load(std::memory_order_relaxed) == known ||
                                LastPageStart(known) == LastPageStart(m_fileBytes);
            if (loaded ? !Holds(end, known) : CutSince(known))
                return -kMediumFileCut;
            const int rc = write();
            if (rc != 0)
                return rc;
            return Holds(end, known) ? 0 : -kMediumFileCut;
        }
        // The last page only through the mapping, which never grows the file.
        if (Store(offset, length, in))
            return Holds(end, known) ? 0 : -kMediumFileCut;
        // A page of a range the file holds faulted: no room on disk, an I/O
        // error or a cut. A write() could grow the file back over a cut made
        // meanwhile (one ending at the file's end leaves its size as it
        // was), so room is asked for without growing the file and the store
        // tried once more; write() only where the file system cannot.
        if (m_writable && Within(offset, length) && end <= known) {
            if (CutSince(known))
                return -kMediumFileCut;
            const int reserved = ReserveWithin(offset, length);
            if (reserved == 0 && Store(offset, length, in))
                return Holds(end, known) ? 0 : -kMediumFileCut;
            if (CutSince(known))
                return -kMediumFileCut;
            if (reserved != -EOPNOTSUPP)
                return reserved != 0 ? reserved : -EIO;
        }
        // Its size, not a load: a cut takes the pages from the lowest up,
        // so the last one may still be there while this range is gone.
        uint64_t before = 0;
        const bool sized = SizeNow(&before);
        if (sized && end <= known && before < known) {
            m_cut.store(true, std::memory_order_relaxed);
            return -kMediumFileCut;
        }
        const int rc = write();
        if (rc != 0)
            return rc;
        // A cut between the two grew the file back to the write's end at
        // most, shorter than it was.
        uint64_t after = 0;
        return !sized || !SizeNow(&after) || after >= before ? 0 : -kMediumFileCut;
    }
    // Of the whole file as mapped (a file never mapped is written as it is).
    template <class Write>
    int StoreWithin(uint64_t offset, size_t length, const void* in, Write&& write) const
    {
        return StoreWithin(offset, length, in, m_fileBytes, write);
    }
    // Where the page holding byte known - 1 begins: Holds of a range below
    // it loads that page rather than asking the file's size.
    static uint64_t LastPageStart(uint64_t known);
    // Writes go through the mapping first, also below the last page.
    void PreferStores() { m_storesFirst = true; }
    // The file's size when mapped (0: not a regular file).
    uint64_t KnownBytes() const { return m_fileBytes; }

    // What every mapping of the process may take of its address space
    // together, so that large images leave room for threads and the heap.
    static constexpr uint64_t kAddressBudget = uint64_t(32) << 40;

private:
    // The file's size now, asked of it; false when not known.
    bool SizeNow(uint64_t* bytes) const;
    // True (and remembered) when the file is now shorter than `known`.
    bool CutSince(uint64_t known) const;
    // Gives the range room on disk without changing the file's size: 0 or a
    // negated errno (-EOPNOTSUPP where the file system cannot).
    int ReserveWithin(uint64_t offset, size_t length) const;
    bool Within(uint64_t offset, size_t length) const
    {
        return m_base != nullptr && offset <= m_bytes && m_bytes - offset >= length;
    }

    int m_fd = -1;  // of a regular file, mapped or not
    uint64_t m_fileBytes = 0;  // its size when mapped
    unsigned char* m_base = nullptr;
    uint64_t m_bytes = 0;
    bool m_writable = false;
    bool m_storesFirst = false;
    // A cut seen: the file's lost data are never served again as zeros,
    // whatever a write or a regrowth did to its size since.
    mutable std::atomic<bool> m_cut{false};
    // A `known` whose last page a load found in place: loading it again
    // costs no fault.
    mutable std::atomic<uint64_t> m_loadedKnown{0};
};
