// Positioned whole-range transfers on a descriptor, shared by the device
// layers. pread/pwrite need no lock, so concurrent requests do not queue.
#pragma once

#include <cstddef>
#include <cstdint>

// Moves length bytes at offset, retrying short transfers. 0, or a negative
// errno. A read that meets the end of the file stops there: *done (when
// given) holds what was moved, and the result is still 0.
int PluginReadAt(int fd, void* buffer, size_t length, uint64_t offset, size_t* done);
int PluginWriteAt(int fd, const void* buffer, size_t length, uint64_t offset, size_t* done);
// The size of a regular file or block device in bytes; 0, or a negative errno.
int PluginDescriptorSize(int fd, uint64_t* size);
// Makes a range read as zeros: punches a hole where the file system can,
// else writes zeros in bounded chunks. 0, or a negative errno.
int PluginZeroRange(int fd, uint64_t offset, uint64_t length);
