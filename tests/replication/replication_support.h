// Support of the replication device tests, which compare the two sides
// byte for byte: a local LUN over a small file and a partner file beside
// it, a file's whole contents, and writers that write the same blocks at
// once on purpose.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace target_test {

inline constexpr ULONG kDiskBytes = 4u << 20;

// One LUN over a file, with the capacity the range record sizes itself by.
class FileLun : public ISnapshotExImpl, public IDeviceImpl {
public:
    explicit FileLun(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600))
    {
        if (fd_ < 0 || ::ftruncate(fd_, kDiskBytes) != 0) ADD_FAILURE() << "cannot make " << path;
    }
    ~FileLun() override { ::close(fd_); }
    FileLun(const FileLun&) = delete;
    FileLun& operator=(const FileLun&) = delete;

    int VirtualRead(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        return ::pread(fd_, buffer, length, offset.QuadPart) == static_cast<ssize_t>(length) ? 0 : -5;
    }
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return VirtualRead(lun, offset, length, buffer, 0);
    }
    int VirtualWrite(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        return ::pwrite(fd_, buffer, length, offset.QuadPart) == static_cast<ssize_t>(length) ? 0 : -5;
    }
    ISnapshotImpl* GetSnapshotImplByLun(ULONG) override { return nullptr; }
    IDeviceImpl* GetDeviceImplByLun(ULONG) override { return this; }
    ULONG GetLunCount() override { return 1; }

    int CheckStatus() override { return 0; }
    LONGLONG GetCapacity() override { return kDiskBytes; }
    int GetHardSerial(BYTE*) override { return 0; }
    int SetHardSerial(BYTE*) override { return 0; }
    int DeviceRead(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }
    int DeviceWrite(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }

private:
    int fd_;
};

// The local LUN, whose reads (a catch-up copy's) can be made to take their
// time, so a test can look at the device while a copy is on its way.
class SlowReadLun : public FileLun {
public:
    using FileLun::FileLun;
    int VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
        return FileLun::VirtualRead(lun, offset, length, buffer, flags);
    }
    std::atomic<int> pauseMs{0};
};

inline std::string Contents(const std::string& path)
{
    std::string bytes(kDiskBytes, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::pread(fd, bytes.data(), bytes.size(), 0) : -1;
    if (fd >= 0) ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) bytes.clear();
    return bytes;
}


// A private folder with the local LUN (local.img) and the parameters of a
// file partner (partner.img) beside it. A device the test makes is its own
// member, so it goes before the LUN it writes.
class FilePartnerTest : public testing::Test {
protected:
    _ISCSI_APPLICATION_PARAMS PartnerParams() const
    {
        _ISCSI_APPLICATION_PARAMS params{};
        params.MirrorDrive.m_bISCSI = 0;
        snprintf(params.MirrorDrive.FileMirror.FileName, sizeof params.MirrorDrive.FileMirror.FileName, "%s",
                 dir_.file("partner.img").c_str());
        snprintf(params.MirrorDrive.WorkPath, sizeof params.MirrorDrive.WorkPath, "%s", dir_.path().c_str());
        return params;
    }
    // The partner holds what the local image holds.
    bool SidesEqual() const
    {
        const std::string local = Contents(dir_.file("local.img"));
        return !local.empty() && local == Contents(dir_.file("partner.img"));
    }

    test_support::TempDir dir_{"replication"};
    std::unique_ptr<FileLun> local_ = std::make_unique<FileLun>(dir_.file("local.img"));
};

// Eight writers over the first MiB, 4 KiB to 64 KiB at 4 KiB steps of
// random data, so several threads write the same blocks at once.
// write(offset, data) is one host write, 0 when it succeeded. Answers how
// many failed.
template <class Write>
int OverlappingWriters(int writesEach, unsigned seed, Write write)
{
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (unsigned t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            std::mt19937 random(t * 7919u + seed);
            for (int i = 0; i < writesEach; ++i) {
                const ULONG blocks = 1 + random() % 16;
                const ULONGLONG offset = (random() % (256 - blocks + 1)) * 4096ull;
                std::vector<unsigned char> data(blocks * 4096);
                for (auto& byte : data) byte = static_cast<unsigned char>(random());
                if (write(offset, data) != 0) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    return failures.load();
}

}  // namespace target_test
