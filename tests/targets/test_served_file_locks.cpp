// The locks a served target holds on its files, as another process sees
// them: the second server is a child process, since the opener takes this
// process's own lock for its own.
#include "targets/served_file_locks.h"

#include "common/result_codes.h"
#include "support/file_checks.h"
#include "support/temp_dir.h"
#include "vhd/vhd_format.h"
#include "vhd/vhd_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using test_support::LockRefused;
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

// What a second server gets when it takes the record's files: its answer
// and the file it names as held elsewhere.
using Answer = std::pair<int, std::string>;

Answer TakeElsewhere(const _ISCSI_TARGET& record)
{
    int out[2];
    if (::pipe(out) != 0) return {-9999, "pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        // Descriptors inherited from this process share its locks: the
        // second server opens the files anew.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != out[1]) ::close(fd);
        ServedFileLocks second;
        const int rc = second.Take(record);
        char answer[4096] = {};
        std::memcpy(answer, &rc, sizeof rc);
        std::snprintf(answer + sizeof rc, sizeof answer - sizeof rc, "%s", second.HeldElsewhere().c_str());
        const ssize_t wrote = ::write(out[1], answer, sizeof answer);
        ::_exit(wrote == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    ::close(out[1]);
    char answer[4096] = {};
    size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(out[0], answer + got, sizeof answer - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof answer) return {-9999, "the second server's child gave no answer"};
    int rc = 0;
    std::memcpy(&rc, answer, sizeof rc);
    return {rc, std::string(answer + sizeof rc)};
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
        ServedFileLocks first;
        ASSERT_EQ(first.Take(c.record), 0);
        EXPECT_TRUE(LockRefused(c.held, F_RDLCK)) << "a reader is kept out of a file being written";
        EXPECT_EQ(TakeElsewhere(c.record), Answer(RC_FILE_OF_ANOTHER_TARGET, c.held));
        first.Release();
        EXPECT_FALSE(LockRefused(c.held, F_WRLCK)) << "released with the unit";
        EXPECT_EQ(TakeElsewhere(c.record).first, 0) << c.held;
    }
    // The journal, not only the data file, is the CDP disk's: another
    // holder of the journal alone keeps the disk from being served.
    ServedFileLocks journalOnly;
    ASSERT_EQ(journalOnly.Take(Record(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, journal)), 0);
    EXPECT_EQ(TakeElsewhere(Record(ISCSI_TARGET_MEDIA_TYPE_CDP, data)), Answer(RC_FILE_OF_ANOTHER_TARGET, journal));
}

TEST(ServedFileLocks, ADifferencingImagesParentIsSharedForReadingOnly)
{
    TempDir dir;
    const std::string parent = dir.file("base.vhd");
    ASSERT_EQ(vhd_create(parent.c_str(), 8 << 20, HD_TYPE_DYNAMIC, 0), 0);
    for (const char* child : {"a.vhd", "b.vhd"})
        ASSERT_EQ(vhd_snapshot(dir.file(child).c_str(), 0, parent.c_str(), 0), 0) << child;
    ServedFileLocks a;
    ASSERT_EQ(a.Take(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, dir.file("a.vhd"))), 0);
    EXPECT_EQ(TakeElsewhere(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, dir.file("b.vhd"))).first, 0)
        << "two readers of one parent";
    EXPECT_TRUE(LockRefused(parent, F_WRLCK));
    EXPECT_FALSE(LockRefused(parent, F_RDLCK));
    EXPECT_EQ(TakeElsewhere(Record(ISCSI_TARGET_MEDIA_TYPE_VHD, parent)),
              Answer(RC_FILE_OF_ANOTHER_TARGET, parent))
        << "the parent is not served for writing while children read it";
}

}  // namespace
