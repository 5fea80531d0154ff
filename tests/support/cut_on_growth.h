// A file cut by someone else at the very moment the code under test grows
// it or writes to it: the test arms a file, and the first pwrite or
// ftruncate that takes it past its size is followed at once by a truncation
// to the size asked for, before the caller goes on (or the next pwrite or
// fallocate of it, its next append, or its next growing ftruncate is
// preceded by one). Linked into a test program, this replaces the C
// library's pwrite, pwritev2, ftruncate and fallocate for that program
// alone.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Arms the cut of the file at `path` (by its inode) to `cutTo` bytes.
void CutAfterNextGrowth(const std::string& path, uint64_t cutTo);
// Arms the cut of the file at `path` to `cutTo` bytes just before the next
// pwrite or fallocate of it.
void CutBeforeNextWrite(const std::string& path, uint64_t cutTo);
// Arms the cut of the file at `path` to `cutTo` bytes just before the next
// append to it (pwritev2 with RWF_APPEND).
void CutBeforeNextAppend(const std::string& path, uint64_t cutTo);
// Arms the cut of the file at `path` to `cutTo` bytes just before the next
// ftruncate that takes it past its size.
void CutBeforeNextGrowth(const std::string& path, uint64_t cutTo);
// Whether the armed cut was made; disarms it.
bool CutWasMade();

}  // namespace test_support
