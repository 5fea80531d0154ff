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
    // mappings would pass kAddressBudget. writable: Store may write through
    // it (the descriptor must be open for writing).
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
    // False when the file no longer holds [0, end) although it held
    // [0, known) and keeps that size while served: it was cut short since,
    // and a write there would grow it back with holes where its lost data
    // read as zeros. While the file still reaches `known` this costs one
    // load from memory (the page there stays in the page cache); only then
    // is its size asked. True for an end past `known`, a `known` past the
    // mapping, or with none.
    bool Holds(uint64_t end, uint64_t known) const;
    // Of a file mapped whole.
    bool Holds(uint64_t end) const { return Holds(end, m_bytes); }
    bool IsMapped() const { return m_base != nullptr; }

    // What every mapping of the process may take of its address space
    // together, so that large images leave room for threads and the heap.
    static constexpr uint64_t kAddressBudget = uint64_t(32) << 40;

private:
    bool Within(uint64_t offset, size_t length) const
    {
        return m_base != nullptr && offset <= m_bytes && m_bytes - offset >= length;
    }

    int m_fd = -1;
    unsigned char* m_base = nullptr;
    uint64_t m_bytes = 0;
    bool m_writable = false;
};
