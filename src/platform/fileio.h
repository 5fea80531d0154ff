// Whole transfers on a descriptor: short counts and interrupted calls are
// continued until the transfer is done, the file ends (reads) or it fails.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileTransfer {
    size_t done;  // bytes moved before the end or the failure
    bool failed;  // errno tells why
};

// At the 64-bit offset when it is given, else at the current position.
FileTransfer ReadFully(int fd, void* buffer, size_t length, const uint64_t* offset);
FileTransfer WriteFully(int fd, const void* buffer, size_t length, const uint64_t* offset);
