// A file cut by someone else at the very moment the code under test grows
// it: the test arms a file, and the first pwrite or ftruncate that takes it
// past its size is followed at once by a truncation to the size asked for,
// before the caller goes on. Linked into a test program, this replaces the
// C library's pwrite and ftruncate for that program alone.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Arms the cut of the file at `path` (by its inode) to `cutTo` bytes.
void CutAfterNextGrowth(const std::string& path, uint64_t cutTo);
// Whether the armed cut was made; disarms it.
bool CutWasMade();

}  // namespace test_support
