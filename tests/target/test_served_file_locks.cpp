// The locks a served target holds on its files, as another process sees
// them: open file description locks conflict between descriptions even in
// one process, so two holders here stand for two servers.
#include "target/served_file_locks.h"

#include "common/result_codes.h"
#include "support/temp_dir.h"
#include "vhd/vhd_format.h"
#include "vhd/vhd_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace {

using test_support::TempDir;

_ISCSI_TARGET Record(ULONG media, const std::string& file)
{
    _ISCSI_TARGET record{};
    std::snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.locks:disk");
    record.iScsiTargetMediaType = media;
    std::snprintf(record.FileName, sizeof record.FileName, "%s", file.c_str());
    return record;
}

void MakeFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
}

// What a tool that honours such locks (qemu-img) sees: whether a lock of
// that kind over the whole file would be refused.
bool LockRefused(const std::string& path, short type)
{
    const int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    ::close(fd);
    return probe.l_type != F_UNLCK;
}

TEST(ServedFileLocks, ASecondServerIsRefusedEachFileItWritesByName)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::string data = dir.file("vol.cdp"), journal = dir.file("vol.cls");
    for (const std::string& file : {image, data, journal}) ASSERT_NO_FATAL_FAILURE(MakeFile(file));
    struct Case {
        _ISCSI_TARGET record;
        std::string held;
    } cases[] = {{Record(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, image), image},
                 {Record(ISCSI_TARGET_MEDIA_TYPE_CDP, data), data}};
    for (const Case& c : cases) {
        ServedFileLocks first, second;
        ASSERT_EQ(first.Take(c.record), 0);
        EXPECT_TRUE(LockRefused(c.held, F_RDLCK)) << "a reader is kept out of a file being written";
        EXPECT_EQ(second.Take(c.record), RC_FILE_OF_ANOTHER_TARGET);
        EXPECT_EQ(second.HeldElsewhere(), c.held);
        first.Release();
        EXPECT_FALSE(LockRefused(c.held, F_WRLCK)) << "released with the unit";
        EXPECT_EQ(second.Take(c.record), 0) << c.held;
    }
    // The journal, not only the data file, is the CDP disk's: another
    // holder of the journal alone keeps the disk from being served.
    ServedFileLocks journalOnly, disk;
    ASSERT_EQ(journalOnly.Take(Record(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, journal)), 0);
    EXPECT_EQ(disk.Take(Record(ISCSI_TARGET_MEDIA_TYPE_CDP, data)), RC_FILE_OF_ANOTHER_TARGET);
    EXPECT_EQ(disk.HeldElsewhere(), journal);
}

TEST(ServedFileLocks, ADifferencingImagesParentIsSharedForReadingOnly)
{
    TempDir dir;
    const std::string parent = dir.file("base.vhd");
    ASSERT_EQ(vhd_create(parent.c_str(), 8 << 20, HD_TYPE_DYNAMIC, 0), 0);
    for (const char* child : {"a.vhd", "b.vhd"})
        ASSERT_EQ(vhd_snapshot(dir.file(child).c_str(), 0, parent.c_str(), 0), 0) << child;
    ServedFileLocks a, b, base;
    ASSERT_EQ(a.Take(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, dir.file("a.vhd"))), 0);
    EXPECT_EQ(b.Take(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, dir.file("b.vhd"))), 0) << "two readers of one parent";
    EXPECT_TRUE(LockRefused(parent, F_WRLCK));
    EXPECT_FALSE(LockRefused(parent, F_RDLCK));
    EXPECT_EQ(base.Take(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, parent)), RC_FILE_OF_ANOTHER_TARGET)
        << "the parent is not served for writing while children read it";
    EXPECT_EQ(base.HeldElsewhere(), parent);
}

}  // namespace
