// Writes through a file's mapping where a page faults for another reason
// than a cut (a full disk) at the very moment of a cut: the fault is
// answered as it is, and the cut as a cut, never with the file grown back
// over it, even for a write that ends exactly at the file's end. A file
// written in order stores through its mapping and still tells a cut.
#include "platform/mapped_file.h"
#include "support/cut_on_growth.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A tmpfs of the test's own, small enough to fill; unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : folder_(folder)
    {
        ::mkdir(folder.c_str(), 0700);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
        error_ = errno;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted_; }
    std::string Why() const { return strerror(error_); }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

uint64_t SizeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

TEST(MappedFileStore, AFullDiskAtTheMomentOfACutNeverGrowsTheFileBack)
{
    test_support::TempDir dir("mapped");
    const std::string folder = dir.file("small");
    SmallDisk disk(folder);
    ASSERT_TRUE(disk.Mounted()) << "a tmpfs cannot be mounted at " << folder << " (the test needs root): "
                                << disk.Why();
    // A file of 256 KiB whose first half holds data and whose second half
    // is a hole, on a disk then filled to the last page.
    constexpr uint64_t kBytes = 256 * 1024;
    const std::string path = folder + "/image";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, ::ftruncate(fd, kBytes));
    const std::vector<char> half(kBytes / 2, 'd');
    ASSERT_EQ(static_cast<ssize_t>(half.size()), ::pwrite(fd, half.data(), half.size(), 0));
    const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0) << strerror(errno);
    const std::vector<char> chunk(4096, 'f');
    for (int i = 0; i < 1024 && ::write(filler, chunk.data(), chunk.size()) > 0; ++i) {
    }
    ::close(filler);

    CMappedFile mapped;
    ASSERT_TRUE(mapped.Map(fd, kBytes, true)) << "the file could not be mapped";
    const std::vector<char> page(4096, 'w');
    const uint64_t at = kBytes - page.size();  // ends exactly at the file's end
    auto write = [&] {
        return ::pwrite(fd, page.data(), page.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(page.size())
                   ? 0
                   : -errno;
    };
    EXPECT_EQ(-ENOSPC, mapped.StoreWithin(at, page.size(), page.data(), write)) << "a full disk is said as one";
    EXPECT_EQ(kBytes, SizeOf(path));

    // The cut lands right after the store faulted, and frees room.
    test_support::CutBeforeNextWrite(path, 0);
    const int rc = mapped.StoreWithin(at, page.size(), page.data(), write);
    ASSERT_TRUE(test_support::CutWasMade()) << "the faulted store asked nothing more of the file";
    EXPECT_EQ(-kMediumFileCut, rc) << "a write the file lost is not acknowledged";
    EXPECT_EQ(0u, SizeOf(path)) << "the cut file is not grown back with a hole over its data";
    mapped.Unmap();
    ::close(fd);
}

TEST(MappedFileStore, AFileWrittenInOrderStoresThroughItsMappingAndTellsACut)
{
    test_support::TempDir dir("mapped");
    constexpr uint64_t kBytes = 64 * 1024;
    const std::string path = dir.file("journal");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::vector<char> whole(kBytes, 'd');
    ASSERT_EQ(static_cast<ssize_t>(whole.size()), ::pwrite(fd, whole.data(), whole.size(), 0));
    CMappedFile mapped;
    ASSERT_TRUE(mapped.Map(fd, kBytes, true)) << "the file could not be mapped";
    mapped.PreferStores();
    int writes = 0;
    const std::vector<char> page(4096, 'w');
    auto storeAt = [&](uint64_t at) {
        return mapped.StoreWithin(at, page.size(), page.data(), [&] {
            ++writes;
            return ::pwrite(fd, page.data(), page.size(), static_cast<off_t>(at)) ==
                           static_cast<ssize_t>(page.size())
                       ? 0
                       : -errno;
        });
    };
    ASSERT_EQ(0, storeAt(4096));
    EXPECT_EQ(0, writes) << "the page went through write()";
    std::vector<char> back(page.size());
    ASSERT_EQ(static_cast<ssize_t>(back.size()), ::pread(fd, back.data(), back.size(), 4096));
    EXPECT_EQ(page, back) << "the stored page is not in the file";

    ASSERT_EQ(0, ::ftruncate(fd, kBytes / 2));
    EXPECT_EQ(-kMediumFileCut, storeAt(kBytes - 2 * page.size())) << "a store into the part cut away";
    EXPECT_EQ(-kMediumFileCut, storeAt(4096)) << "a store into the part kept, once the cut is known";
    EXPECT_EQ(kBytes / 2, SizeOf(path)) << "the cut file was grown back";
    mapped.Unmap();
    ::close(fd);
}

}  // namespace
