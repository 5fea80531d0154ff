// Every device layer a logical unit reaches passes the same table: its size,
// positioned reads and writes, refusals outside the device and concurrent
// writers; then what is particular to each layer.
#include "support/temp_dir.h"
#include "common/result_codes.h"
#include "plugins/layered_image.h"
#include "plugins/imagereader.h"
#include "plugins/partitiondisk.h"
#include "plugins/ramdisk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives four unlike storage interfaces through one set of parameterised tests. Adapters derived
// from Device turn each layer's own handle type, size query and transfer count into plain offsets
// and an int that is 0 on success. For each test the fixture writes a patterned file, opens an
// adapter on it through the factory in DeviceCase, and keeps the same bytes in memory as the
// expected answer. The tests after the table call the layers directly, for behaviour the common
// face cannot express, such as commit, growth, zeroing and locking.
constexpr size_t kDeviceBytes = 1 << 20;

using TempDir = test_support::TempDir;

// The i >> 8 term shifts each run of 256 bytes by one, so data displaced by 256 bytes does not
// compare equal. With seed 5, byte 0 is 5, byte 1 is 36 and byte 256 is 6. The sequence repeats
// after 65536 bytes, so a shift of exactly that much goes unseen.
std::vector<unsigned char> Pattern(size_t length, unsigned seed)
{
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>((i * 31 + seed + (i >> 8)) & 0xFF);
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // The stream closes when the function returns, so the bytes have left its buffer before a
    // caller opens a device on the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadFileBytes(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, which then fails the caller's
    // comparison.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER value;
    value.QuadPart = static_cast<LONGLONG>(offset);
    return value;
}

// One device layer behind a common face; answers are 0 on success.
class Device {
public:
    // The fixture destroys adapters through a Device pointer, and their destructors release the
    // layer's handle.
    virtual ~Device() = default;
    virtual uint64_t Size() = 0;
    virtual int Read(uint64_t offset, uint32_t length, void* buffer) = 0;
    virtual int Write(uint64_t offset, uint32_t length, const void* buffer) = 0;
    // Tests ask this to decide whether a write must succeed, must be refused or is skipped.
    virtual bool Writable() const { return true; }
};

class MemoryDevice : public Device {
public:
    explicit MemoryDevice(const std::string& file)
    {
        // Zeroing the whole record first leaves the fields not set below at zero rather than at
        // stack garbage.
        _ISCSI_TARGET record{};
        record.DeviceSize = kDeviceBytes;
        record.Params.MemorySpace.bLoadAndSave = TRUE;
        // Bounded by the field's size, so a long path is cut off but still terminated.
        snprintf(record.FileName, sizeof(record.FileName), "%s", file.c_str());
        EXPECT_EQ(0, MemDiskNew(&m_handle, &record, 0));
    }
    ~MemoryDevice() override { MemDiskFree(m_handle); }
    uint64_t Size() override
    {
        void* base = nullptr;
        size_t size = 0;
        // A nonzero answer means success here, the reverse of the read and write calls; failure is
        // reported as size 0, which cannot match the expected size.
        return MemDiskGetBase(m_handle, &base, &size) ? size : 0;
    }
    int Read(uint64_t offset, uint32_t length, void* buffer) override
    {
        return MemDiskRead(m_handle, At(offset), length, buffer);
    }
    int Write(uint64_t offset, uint32_t length, const void* buffer) override
    {
        return MemDiskWrite(m_handle, At(offset), length, buffer);
    }

private:
    HANDLE m_handle = nullptr;
};

// Read-only adapter: Write answers -EROFS itself without calling the layer, so the write tests
// here check that the medium stays as it was.
class RawImageDevice : public Device {
public:
    explicit RawImageDevice(const std::string& file)
    {
        WCHAR wide[MAX_PATH] = {};
        // Widens byte by byte; going through unsigned char keeps bytes of 0x80 and above from
        // being sign-extended. Stopping at MAX_PATH - 1 leaves the last zero of the array as
        // terminator.
        for (size_t i = 0; i < file.size() && i < MAX_PATH - 1; ++i)
            wide[i] = static_cast<unsigned char>(file[i]);
        EXPECT_EQ(0, OpenImage(&m_handle, wide));
    }
    ~RawImageDevice() override { CloseImage(m_handle); }
    uint64_t Size() override
    {
        LARGE_INTEGER size{};
        return GetImageSize(m_handle, &size) == 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
    }
    int Read(uint64_t offset, uint32_t length, void* buffer) override
    {
        ULONG done = 0;
        int rc = ReadImage(m_handle, At(offset), length, buffer, &done);
        // A call that succeeds but moves fewer bytes than asked counts as -EIO, so 0 from an
        // adapter with a transfer count means the full length.
        return rc == 0 && done != length ? -EIO : rc;
    }
    int Write(uint64_t, uint32_t, const void*) override { return -EROFS; }
    bool Writable() const override { return false; }

private:
    HANDLE m_handle = nullptr;
};

class FlatImageDevice : public Device {
public:
    explicit FlatImageDevice(const std::string& file) : m_image(nullptr, nullptr, nullptr)
    {
        // Size 0 and no options: the existing file is opened and its own length becomes the image
        // size, as the size test confirms.
        EXPECT_EQ(0u, m_image.Initialize(file.c_str(), 0, 0, 0, nullptr));
    }
    uint64_t Size() override { return m_image.GetSize(); }
    int Read(uint64_t offset, uint32_t length, void* buffer) override
    {
        ULONG done = 0;
        ULONG rc = m_image.Read(At(offset), length, buffer, &done, nullptr, 0, nullptr);
        // The layer returns its codes as ULONG; the cast to int gives a negated errno its sign
        // back.
        return rc == 0 && done != length ? -EIO : static_cast<int>(rc);
    }
    int Write(uint64_t offset, uint32_t length, const void* buffer) override
    {
        ULONG done = 0;
        ULONG rc = m_image.Write(At(offset), length, buffer, &done, nullptr, 0, nullptr);
        return rc == 0 && done != length ? -EIO : static_cast<int>(rc);
    }

private:
    CXImage m_image;
};

class PartitionDevice : public Device {
public:
    explicit PartitionDevice(const std::string& file)
    {
        EXPECT_EQ(0, PartDiskNew(&m_handle, nullptr, file.c_str(), 512, 0));
    }
    ~PartitionDevice() override { PartDiskFree(m_handle); }
    uint64_t Size() override { return static_cast<uint64_t>(PartDiskGetSize(m_handle)); }
    int Read(uint64_t offset, uint32_t length, void* buffer) override
    {
        ULONG done = 0;
        int rc = PartDiskRead(m_handle, At(offset), length, buffer, &done, nullptr, nullptr);
        return rc == 0 && done != length ? -EIO : rc;
    }
    int Write(uint64_t offset, uint32_t length, const void* buffer) override
    {
        ULONG done = 0;
        int rc = PartDiskWrite(m_handle, At(offset), length, buffer, &done, nullptr, nullptr);
        return rc == 0 && done != length ? -EIO : rc;
    }

private:
    // This layer's handle is an integer, not a HANDLE as in the adapters above.
    ULONGLONG m_handle = 0;
};

struct DeviceCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores, as GoogleTest requires.
    const char* name;
    std::function<std::unique_ptr<Device>(const std::string& file)> open;
};

class DeviceConformance : public ::testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override
    {
        m_file = m_dir.file("device.img");
        m_initial = Pattern(kDeviceBytes, 5);
        // The file must be complete before the factory runs, since the layers take their contents
        // from it and some also their size.
        WriteFileBytes(m_file, m_initial);
        m_device = GetParam().open(m_file);
        ASSERT_NE(m_device, nullptr);
    }
    std::vector<unsigned char> ReadAll()
    {
        std::vector<unsigned char> bytes(kDeviceBytes);
        EXPECT_EQ(0, m_device->Read(0, kDeviceBytes, bytes.data()));
        return bytes;
    }

    // Members are destroyed in reverse order, so m_device closes its file before m_dir goes; keep
    // the directory declared first.
    TempDir m_dir;
    std::string m_file;
    std::vector<unsigned char> m_initial;
    std::unique_ptr<Device> m_device;
};

TEST_P(DeviceConformance, ReportsTheSizeOfItsMedium)
{
    EXPECT_EQ(kDeviceBytes, m_device->Size());
}

TEST_P(DeviceConformance, PositionedReadsReturnTheMediumsBytes)
{
    struct Range {
        uint64_t offset;
        uint32_t length;
    };
    // Covers both ends of the device, an unaligned range inside one sector (123 to 199), the very
    // last byte and the whole medium in one call.
    const Range ranges[] = {{0, 512}, {4096, 4096}, {kDeviceBytes - 512, 512}, {123, 77},
                            {kDeviceBytes - 1, 1}, {0, kDeviceBytes}};
    for (const Range& r : ranges) {
        // The filler makes a read that reports success without filling the buffer show up as a
        // mismatch.
        std::vector<unsigned char> got(r.length, 0xEE);
        ASSERT_EQ(0, m_device->Read(r.offset, r.length, got.data())) << r.offset;
        EXPECT_EQ(0, memcmp(got.data(), m_initial.data() + r.offset, r.length)) << r.offset;
    }
}

TEST_P(DeviceConformance, RefusesRangesPastTheEnd)
{
    std::vector<unsigned char> buffer(1024, 0xAB);
    // Starts 512 bytes before the end and runs 512 past it; the next read lies wholly outside.
    EXPECT_NE(0, m_device->Read(kDeviceBytes - 512, 1024, buffer.data()));
    EXPECT_NE(0, m_device->Read(kDeviceBytes + 4096, 512, buffer.data()));
    EXPECT_NE(0, m_device->Write(kDeviceBytes - 512, 1024, buffer.data()));
    // The refused write must not have stored its first half, the 512 bytes that do fit.
    EXPECT_EQ(m_initial, ReadAll());
}

TEST_P(DeviceConformance, WritesReadBackOrAreRefusedWhenReadOnly)
{
    std::vector<unsigned char> data = Pattern(8192, 99);
    int rc = m_device->Write(65536, 8192, data.data());
    // Starts as the untouched medium and takes the new data only if the layer is writable, so the
    // final comparison also catches bytes changed outside 65536 to 73727 and a refused write that
    // left traces.
    std::vector<unsigned char> expected = m_initial;
    if (m_device->Writable()) {
        ASSERT_EQ(0, rc);
        memcpy(expected.data() + 65536, data.data(), data.size());
    } else {
        EXPECT_NE(0, rc);
    }
    EXPECT_EQ(expected, ReadAll());
}

TEST_P(DeviceConformance, ConcurrentWritersToDisjointRangesAllLand)
{
    if (!m_device->Writable())
        GTEST_SKIP() << "read-only layer";
    constexpr int kThreads = 4;
    // 262144 bytes per thread: thread 1 covers offsets 262144 to 524287 in 64 writes of 4096.
    constexpr uint32_t kSlice = kDeviceBytes / kThreads;
    std::vector<std::thread> threads;
    // Starting at -1 makes a result that was never stored count as a failure. Each thread sets its
    // own element, so no lock is needed.
    std::vector<int> results(kThreads, -1);
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char> data = Pattern(kSlice, 200 + t);
            int rc = 0;
            for (uint32_t at = 0; at < kSlice && rc == 0; at += 4096)
                rc = m_device->Write(t * kSlice + at, 4096, data.data() + at);
            results[t] = rc;
        });
    // Joining comes before the results and the medium are read, and before the locals the threads
    // refer to go out of scope.
    for (auto& thread : threads)
        thread.join();
    std::vector<unsigned char> expected;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, results[t]);
        std::vector<unsigned char> slice = Pattern(kSlice, 200 + t);
        expected.insert(expected.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(expected, ReadAll());
}

INSTANTIATE_TEST_SUITE_P(
    Layers, DeviceConformance,
    ::testing::Values(
        DeviceCase{"MemoryDisk", [](const std::string& f) { return std::unique_ptr<Device>(new MemoryDevice(f)); }},
        DeviceCase{"RawImage", [](const std::string& f) { return std::unique_ptr<Device>(new RawImageDevice(f)); }},
        DeviceCase{"FlatImage", [](const std::string& f) { return std::unique_ptr<Device>(new FlatImageDevice(f)); }},
        DeviceCase{"Partition", [](const std::string& f) { return std::unique_ptr<Device>(new PartitionDevice(f)); }}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

TEST(MemoryDisk, CommitWritesTheMemoryBackToItsFile)
{
    TempDir dir;
    std::string file = dir.file("memory.img");
    _ISCSI_TARGET record{};
    record.DeviceSize = 65536;
    record.Params.MemorySpace.bLoadAndSave = TRUE;
    snprintf(record.FileName, sizeof(record.FileName), "%s", file.c_str());
    HANDLE disk = nullptr;
    ASSERT_EQ(0, MemDiskNew(&disk, &record, 1));  // new: nothing loaded
    std::vector<unsigned char> data = Pattern(65536, 3);
    ASSERT_EQ(0, MemDiskWrite(disk, At(0), 65536, data.data()));
    ASSERT_EQ(0, MemDiskCommit(disk));
    MemDiskFree(disk);
    // Vector equality includes the length, so a file longer or shorter than the disk fails too.
    EXPECT_EQ(data, ReadFileBytes(file));
}

TEST(MemoryDisk, WithoutAFileCommitDoesNotApplyAndSizeZeroIsRefused)
{
    _ISCSI_TARGET record{};
    record.DeviceSize = 4096;
    HANDLE disk = nullptr;
    ASSERT_EQ(0, MemDiskNew(&disk, &record, 0));
    EXPECT_EQ(RC_NOT_APPLICABLE, MemDiskCommit(disk));
    std::vector<unsigned char> data(4096, 0x5A), got(4096);
    ASSERT_EQ(0, MemDiskWrite(disk, At(0), 4096, data.data()));
    EXPECT_EQ(0, MemDiskZero(disk, 1024, 2048));
    // 2048 + 4096 runs past the 4096-byte disk. Had the call cleared the part that fits, bytes
    // 3072 to 4095 would no longer be 0x5A in the comparison below.
    EXPECT_EQ(-EINVAL, MemDiskZero(disk, 2048, 4096));
    ASSERT_EQ(0, MemDiskRead(disk, At(0), 4096, got.data()));
    memset(data.data() + 1024, 0, 2048);
    EXPECT_EQ(data, got);
    MemDiskFree(disk);
    record.DeviceSize = 0;
    EXPECT_EQ(-EINVAL, MemDiskNew(&disk, &record, 0));
}

TEST(FlatImage, CreatesGrowsAndZeroesRanges)
{
    TempDir dir;
    std::string file = dir.file("flat.img");
    CXImage image(nullptr, nullptr, nullptr);
    // Created with size 0, so the image is empty until ExpandSize gives it room.
    ASSERT_EQ(0u, image.Initialize(file.c_str(), 0, 0, XIMAGE_OPTION_CREATE, nullptr));
    EXPECT_EQ(0u, image.GetSize());
    LARGE_INTEGER size = At(1 << 20);
    ASSERT_EQ(0u, image.ExpandSize(size));
    EXPECT_EQ(static_cast<ULONGLONG>(1 << 20), image.GetSize());
    // Expanding to less than the current size is refused with its own code.
    EXPECT_EQ(static_cast<ULONG>(RC_SIZE_SMALLER), image.ExpandSize(At(4096)));

    std::vector<unsigned char> data = Pattern(8192, 1), got(8192);
    ULONG done = 0;
    ASSERT_EQ(0u, image.Write(At(4096), 8192, data.data(), &done, nullptr, 0, nullptr));
    // Clears image offsets 4608 to 5631, which are bytes 512 to 1535 of the buffer read back from
    // 4096. Unlike the calls around it, ZeroRange answers true on success.
    ASSERT_TRUE(image.ZeroRange(At(4096 + 512), 1024));
    ASSERT_EQ(0u, image.Read(At(4096), 8192, got.data(), &done, nullptr, 0, nullptr));
    memset(data.data() + 512, 0, 1024);
    EXPECT_EQ(data, got);
    EXPECT_FALSE(image.ZeroRange(At((1 << 20) - 512), 1024));
    EXPECT_EQ(0u, image.Flush());
}

TEST(FlatImage, OpenedReadOnlyRefusesWritesAndAMissingFileIsNotCreated)
{
    TempDir dir;
    std::string file = dir.file("ro.img");
    WriteFileBytes(file, Pattern(4096, 2));
    CXImage image(nullptr, nullptr, nullptr);
    ASSERT_EQ(0u, image.Initialize(file.c_str(), 0, 0, XIMAGE_OPTION_READ_ONLY, nullptr));
    std::vector<unsigned char> data(512, 1);
    // A nonzero start shows that the refused write resets the count itself.
    ULONG done = 7;
    EXPECT_EQ(static_cast<ULONG>(EROFS), image.Write(At(0), 512, data.data(), &done, nullptr, 0, nullptr));
    EXPECT_EQ(0u, done);

    CXImage missing(nullptr, nullptr, nullptr);
    // The size given does not imply creation; without XIMAGE_OPTION_CREATE a missing path is an
    // error. This code is a negated errno, while the refused write above returns EROFS as a
    // positive value.
    EXPECT_EQ(static_cast<ULONG>(-ENOENT),
              missing.Initialize(dir.file("absent.img").c_str(), 4096, 0, 0, nullptr));
}

TEST(PartitionDisk, LockIsExclusiveAcrossHandles)
{
    TempDir dir;
    std::string file = dir.file("part.img");
    WriteFileBytes(file, Pattern(4096, 4));
    ULONGLONG first = 0, second = 0;
    ASSERT_EQ(0, PartDiskNew(&first, nullptr, file.c_str(), 512, 0));
    ASSERT_EQ(0, PartDiskNew(&second, nullptr, file.c_str(), 512, PARTDISK_OPTION_READ_ONLY));
    EXPECT_EQ(0, LockPartition(first));
    // The lock belongs to the handle, not the process: a second handle on the same file is turned
    // away at once instead of waiting.
    EXPECT_EQ(-EWOULDBLOCK, LockPartition(second));
    EXPECT_EQ(0, UnLockPartition(first));
    EXPECT_EQ(0, LockPartition(second));
    std::vector<unsigned char> data(512, 9);
    ULONG done = 0;
    // Holding the lock does not lift the handle's read-only option.
    EXPECT_NE(0, PartDiskWrite(second, At(0), 512, data.data(), &done, nullptr, nullptr));
    PartDiskFree(first);
    PartDiskFree(second);
    EXPECT_EQ(-ENOENT, PartDiskNew(&first, nullptr, dir.file("absent").c_str(), 512, 0));
}

}  // namespace
