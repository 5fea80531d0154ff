// Support of the failover tests: a local device over a file (the target a
// failover device replicates), and a device that counts or fails what the
// dirty queue's recovery writes.
#pragma once

#include "common/device_interfaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace takeover_test {

// The bytes come from a generator started by seed, so the same size and seed give the same data in
// any process. A test can keep just the seed and rebuild what it expects; a shorter request gives
// the first bytes of a longer one.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // The low bits of this generator repeat after a few steps, as its modulus is a power of
        // two, so the top byte is taken.
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// All or nothing: a file that cannot be opened, or that ends before offset + bytes, gives an empty
// vector, so the size tells a failed read from a good one.
inline std::vector<uint8_t> ReadAt(const std::string& file, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return {};
    ssize_t n = ::pread(fd, out.data(), bytes, static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes)) out.clear();
    return out;
}

// One LUN over a file; writes go to the file, reads come from it.
class FileDevice : public ISnapshotExImpl {
public:
    FileDevice(const std::string& path, int64_t bytes) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd_ >= 0 && ::ftruncate(fd_, bytes) != 0) {}
    }
    ~FileDevice() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // A short read counts as a failure too, so 0 means the whole range arrived. Each call is
    // counted, including those through VirtualReadThrough, which lets a test tell whether the
    // local image was read.
    int VirtualRead(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override {
        reads_.fetch_add(1);
        return ::pread(fd_, buffer, length, offset.QuadPart) == static_cast<ssize_t>(length) ? 0 : -5;
    }
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override {
        return VirtualRead(lun, offset, length, buffer, 0);
    }
    int VirtualWrite(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override {
        // pwrite carries its own offset, so writers on several threads can share fd_ without
        // moving a common file position.
        return ::pwrite(fd_, buffer, length, offset.QuadPart) == static_cast<ssize_t>(length) ? 0 : -5;
    }
    ISnapshotImpl* GetSnapshotImplByLun(ULONG) override { return nullptr; }
    IDeviceImpl* GetDeviceImplByLun(ULONG) override { return nullptr; }
    ULONG GetLunCount() override { return 1; }
    int IsRdmaEnabled() override { return 0; }
    int Sync() { return ::fdatasync(fd_); }

    std::atomic<int> reads_{0};

private:
    int fd_ = -1;
};

// A parent for the queue alone: reads zeros, records or refuses writes.
class RecordingParent : public ISnapshotExImpl {
public:
    struct Write {
        uint32_t lun;
        int64_t offset;
        uint32_t length;
    };
    int VirtualRead(ULONG, LARGE_INTEGER, ULONG length, void* buffer, ULONG) override {
        memset(buffer, 0, length);
        return 0;
    }
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override {
        return VirtualRead(lun, offset, length, buffer, 0);
    }
    int VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void*, ULONG) override {
        std::lock_guard<std::mutex> hold(lock_);
        // Refused writes return before they are recorded, so writes_ lists only accepted ones.
        if (failWrites_) return -11;
        writes_.push_back({lun, offset.QuadPart, length});
        return 0;
    }
    ISnapshotImpl* GetSnapshotImplByLun(ULONG) override { return nullptr; }
    IDeviceImpl* GetDeviceImplByLun(ULONG) override { return nullptr; }
    ULONG GetLunCount() override { return 1; }

    std::mutex lock_;
    std::vector<Write> writes_;
    bool failWrites_ = false;
};

}  // namespace takeover_test
