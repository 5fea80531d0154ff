// Reads of an image file through a shared read-only mapping of it: a block
// already in the page cache is copied without a system call, which on a
// virtual machine costs more than the copy. Writes still go through the
// file (the mapping sees them, as it is the same page cache). A page the
// kernel cannot bring in (an I/O error, a file cut short by someone else)
// raises SIGBUS; the copy catches it and tells the caller, who reads the
// range with pread and gets the error or the short read as before.
#pragma once

#include <cstddef>
#include <cstdint>

class CMappedFile {
public:
    CMappedFile() = default;
    ~CMappedFile() { Unmap(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Maps the first bytes of a regular file (more than it holds is fine: a
    // file that grows later is seen as it grows); false (nothing mapped) for
    // anything else, when the address space refuses, or when the process's
    // mappings would pass kAddressBudget.
    bool Map(int fd, uint64_t bytes);
    void Unmap();
    // Copies [offset, offset + length) into out; false when the range lies
    // outside the mapping or a page of it could not be brought in. Bytes
    // past the file's end but within its last page read as zeros, so a
    // caller that must see a short read keeps its ranges within the file.
    bool Copy(uint64_t offset, size_t length, void* out) const;

    // What every mapping of the process may take of its address space
    // together, so that large images leave room for threads and the heap.
    static constexpr uint64_t kAddressBudget = uint64_t(32) << 40;

private:
    const unsigned char* m_base = nullptr;
    uint64_t m_bytes = 0;
};
