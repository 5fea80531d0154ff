// Files through handles: dispositions, positioned and current-position I/O,
// sizes, positioning, copying, and the plug-ins' PAL_ functions.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class FileTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/core-winfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup cannot end the test
        // with an exception.
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const char* name) const { return dir_ + "/" + name; }

    void WriteText(const std::string& path, const std::string& text)
    {
        // The setup writes through plain system calls, so it does not depend on the functions
        // being tested. O_TRUNC lets a test replace the content of an existing file.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    static off_t SizeOf(const std::string& path)
    {
        struct stat st;
        // A missing file gives -1, which keeps it apart from an empty one at 0.
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    static HANDLE Open(const std::string& path, DWORD disposition)
    {
        // Tests below write through handles opened here although only GENERIC_READ is asked for,
        // so the access argument does not make a handle read-only.
        return CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // Seeking by 0 from the current position reports it without moving it.
    static off_t Position(HANDLE h) { return lseek(GetFdFromHandle(h), 0, SEEK_CUR); }

    std::string dir_;
};

std::string ReadAt(HANDLE h, uint64_t offset, DWORD length)
{
    std::string data(length, '\0');
    OVERLAPPED o{};
    SetOverlappedOffset(&o, offset);
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(h, data.data(), length, &count, &o));
    // The string shrinks to the bytes actually read, so comparing it checks count as well as
    // content.
    data.resize(count);
    return data;
}

}  // namespace

TEST_F(FileTest, CreationDispositions)
{
    // Errors are negated errno values: -17 is EEXIST and -2 is ENOENT. In this table
    // TRUNCATE_EXISTING and the number 9 give the same results as OPEN_EXISTING: content is kept
    // and a missing file is an error.
    struct Case {
        DWORD disposition;
        bool exists;
        int error;        // 0 when the open succeeds, else GetLastError()
        off_t sizeAfter;  // -1: no file
    } cases[] = {
        {CREATE_NEW, true, -17, 5},      {CREATE_NEW, false, 0, 0},
        {CREATE_ALWAYS, true, 0, 0},     {CREATE_ALWAYS, false, 0, 0},
        {OPEN_EXISTING, true, 0, 5},     {OPEN_EXISTING, false, -2, -1},
        {OPEN_ALWAYS, true, 0, 5},       {OPEN_ALWAYS, false, 0, 0},
        {TRUNCATE_EXISTING, true, 0, 5}, {TRUNCATE_EXISTING, false, -2, -1},
        {9, true, 0, 5},                 {9, false, -2, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // Each case gets its own name, so a file left by one cannot change whether the next finds
        // one.
        std::string path = Path(("f" + std::to_string(n++)).c_str());
        if (c.exists)
            WriteText(path, "hello");
        HANDLE h = Open(path, c.disposition);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_NE(h, nullptr);
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            // The error is read before SizeOf runs, because its stat call may fail and overwrite
            // errno.
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(SizeOf(path), c.sizeAfter);
    }
}

TEST_F(FileTest, ReadOnlyFileCannotBeOpened)
{
    std::string path = Path("ro");
    WriteText(path, "data");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    if (geteuid() != 0) {
        // The open asks for reading only and is still refused with -13, EACCES, so a file without
        // write permission cannot be opened for reading either.
        EXPECT_EQ(Open(path, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), -13);
        return;
    }
    // Root passes permission bits: the open is tried by a child that gave
    // up root for the unprivileged "nobody" (65534).
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to go first, since after setuid the process may no longer change it. _exit
        // leaves the child without running the test program's exit handlers, and code 2 marks a
        // failed setup.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const bool refused = Open(path, OPEN_EXISTING) == INVALID_HANDLE_VALUE && GetLastError() == -13;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not give up root to try the open";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a file with no write permission was opened, or refused with another error";
}

TEST_F(FileTest, DirectoryFlagRefusesAPlainFile)
{
    std::string path = Path("plain");
    WriteText(path, "x");
    // With this flag the path has to be a folder, so an existing plain file fails with ENOTDIR
    // instead of opening.
    HANDLE h = CreateFile(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), -ENOTDIR);
}

TEST_F(FileTest, PositionedIoLeavesThePosition)
{
    HANDLE h = Open(Path("pos"), CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, "abcdef", 6, &count, nullptr));
    EXPECT_EQ(count, 6u);
    // The write left the position at 6. Moving it to 2 gives a value that neither positioned call
    // could produce by chance.
    ASSERT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);

    OVERLAPPED o{};
    SetOverlappedOffset(&o, 4);
    // The offset in the structure decides where the bytes go, so "XY" replaces "ef" at 4 while the
    // position stays at 2.
    ASSERT_TRUE(WriteFile(h, "XY", 2, &count, &o));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Position(h), 2);
    EXPECT_EQ(ReadAt(h, 0, 6), "abcdXY");
    EXPECT_EQ(ReadAt(h, 3, 100), "dXY");  // short read at the end is a success
    EXPECT_EQ(ReadAt(h, 1000, 10), "");   // beyond the end: TRUE with 0
    EXPECT_EQ(Position(h), 2);

    // The current-position read advances.
    char buf[3] = {};
    // Without an OVERLAPPED the read starts at the current position, 2, and moves it on by the two
    // bytes it returns.
    ASSERT_TRUE(ReadFile(h, buf, 2, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "cd");
    EXPECT_EQ(Position(h), 4);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, OffsetsBeyondFourGiB)
{
    HANDLE h = Open(Path("big"), CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The offset is 5368709123, one times 2^32 plus 1073741827, so both halves are in use. Nothing
    // is written before it, which leaves a hole in the file.
    const uint64_t far = (5ull << 30) + 3;
    OVERLAPPED o{};
    SetOverlappedOffset(&o, far);
    EXPECT_EQ(o.u.s.OffsetHigh, 1u);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, "Z", 1, &count, &o));
    EXPECT_EQ(ReadAt(h, far, 4), "Z");

    LONG high = 0;
    // The return value carries only the low half of the new position, and the high half comes back
    // through the pointer.
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), static_cast<DWORD>(far + 1));
    EXPECT_EQ(high, 1);
    // The high half is also an input: 1 here and 7 as the low distance make 2^32 + 7.
    high = 1;
    EXPECT_EQ(SetFilePointer(h, 7, &high, FILE_BEGIN), 7u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(Position(h), static_cast<off_t>((1ull << 32) + 7));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, SizeAndPositionRules)
{
    HANDLE h = Open(Path("size"), CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &count, nullptr));
    SetFilePointer(h, 3, nullptr, FILE_BEGIN);

    // The size query leaves the position at the end.
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);
    char buf[4];
    // From position 3 this read would have returned four bytes. It gets none because the size
    // query moved the position to the end, so a caller that reads on has to seek first.
    EXPECT_TRUE(ReadFile(h, buf, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);

    // Extending keeps the position and reads back zeros.
    SetFilePointer(h, 8, nullptr, FILE_BEGIN);
    size.QuadPart = 16;
    ASSERT_TRUE(SetFileSizeEx(h, size));
    EXPECT_EQ(Position(h), 8);
    // The file grew from 10 to 16 bytes, so bytes 10 to 15 are the new ones.
    EXPECT_EQ(ReadAt(h, 10, 6), std::string(6, '\0'));

    // Shrinking below the position moves it to the new end.
    size.QuadPart = 5;
    ASSERT_TRUE(SetFileSizeEx(h, size));
    EXPECT_EQ(Position(h), 5);

    // SetFilePointer distance 0, method 2: the low half of the size.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 5u);

    SetFilePointer(h, 2, nullptr, FILE_BEGIN);
    EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 3u);
    // The file is cut at the current position, 3, which the two seeks before it set up as 2 + 1.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(SizeOf(Path("size")), 3);

    LARGE_INTEGER move{}, now{};
    // One byte back from the end of a three-byte file is position 2.
    move.QuadPart = -1;
    EXPECT_TRUE(SetFilePointerEx(h, move, &now, FILE_END));
    EXPECT_EQ(now.QuadPart, 2);
    move.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, move, &now, FILE_BEGIN));
    // A refused seek still writes to the result, which becomes -1, so the old value in it is lost.
    EXPECT_EQ(now.QuadPart, -1);
    // An unknown method fails in the same way as an impossible distance would, with all bits set.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, 7), 0xFFFFFFFFu);

    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, InvalidHandleIsRefused)
{
    // The count starts at 77 so that a 0 afterwards shows that the call itself set it.
    DWORD count = 77;
    char buf[4];
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    count = 77;
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buf, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    LARGE_INTEGER size{};
    EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &size));
    EXPECT_FALSE(SetFileSizeEx(INVALID_HANDLE_VALUE, size));
    EXPECT_FALSE(SetEndOfFile(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), -EBADF);
    EXPECT_EQ(GetFdFromHandle(INVALID_HANDLE_VALUE), -1);
}

// A write that the file-size limit cuts short must fail, not report success
// with fewer bytes. Run in a child so the limit stays there.
TEST_F(FileTest, ShortWriteIsAFailure)
{
    std::string path = Path("limited");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Crossing the size limit raises SIGXFSZ, which by default ends the process. Once it is
        // ignored, the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE h = Open(path, CREATE_ALWAYS);
        DWORD count = 0;
        BOOL ok = WriteFile(h, "0123456789", 10, &count, nullptr);
        // The first four bytes fit and the rest do not, so the count must be all ones and not 4.
        // The checks run in the child and reach the parent only as its exit code.
        _exit(!ok && count == 0xFFFFFFFFu && GetLastError() == -EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The part that fitted is not taken back, so a failed write can still have changed the file.
    EXPECT_EQ(SizeOf(path), 4);
}

TEST_F(FileTest, ConcurrentPositionedWritesLandInPlace)
{
    HANDLE h = Open(Path("shared"), CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int kThreads = 4, kBlocks = 64, kBlock = 512;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([h, t] {
            std::vector<char> data(kBlock, static_cast<char>('a' + t));
            // Each thread takes every fourth block from its own number on, 16 in all, so
            // neighbouring blocks come from different threads and no two write the same one.
            for (int b = t; b < kBlocks; b += kThreads) {
                OVERLAPPED o{};
                SetOverlappedOffset(&o, static_cast<uint64_t>(b) * kBlock);
                DWORD count = 0;
                // The handle is shared, and only the explicit offset keeps the writes apart. With
                // the current position the threads would move each other's place.
                WriteFile(h, data.data(), kBlock, &count, &o);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int b = 0; b < kBlocks; ++b)
        EXPECT_EQ(ReadAt(h, static_cast<uint64_t>(b) * kBlock, kBlock),
                  std::string(kBlock, static_cast<char>('a' + b % kThreads)));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, CopyFileCopiesAndHonoursFailIfExists)
{
    std::string src = Path("src"), dst = Path("dst");
    std::string content(3 << 20, '\0');
    // The pattern runs through every byte value, including zero, so a copy that stopped at a zero
    // byte would be noticed.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    WriteText(src, content);

    ASSERT_TRUE(CopyFile(src.c_str(), dst.c_str(), TRUE));
    HANDLE h = Open(dst, OPEN_EXISTING);
    // Ten bytes more than the content are requested, so surplus data at the end of the copy would
    // show up as well.
    EXPECT_EQ(ReadAt(h, 0, static_cast<DWORD>(content.size()) + 10), content);
    CloseHandle(h);

    WriteText(dst, "keep");
    EXPECT_FALSE(CopyFile(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), -17);
    // The refused copy must leave the four bytes of "keep" as they were.
    EXPECT_EQ(SizeOf(dst), 4);

    // With FALSE the existing target is replaced, and the size goes from 4 bytes to the full 3
    // MiB.
    EXPECT_TRUE(CopyFile(src.c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(SizeOf(dst), static_cast<off_t>(content.size()));

    std::string none = Path("none");
    EXPECT_FALSE(CopyFile(Path("missing").c_str(), none.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), -2);
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(PathFileExists(none.c_str()));
}

TEST_F(FileTest, DeleteAndExists)
{
    std::string file = Path("gone"), sub = Path("sub");
    WriteText(file, "x");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_TRUE(PathFileExists(file.c_str()));
    EXPECT_TRUE(PathFileExists(sub.c_str()));
    EXPECT_TRUE(DeleteFile(file.c_str()));
    // DeleteFile also removes an empty folder, so success does not show that the name was a file.
    EXPECT_TRUE(DeleteFile(sub.c_str()));
    EXPECT_FALSE(PathFileExists(file.c_str()));
    EXPECT_FALSE(DeleteFile(file.c_str()));
    EXPECT_EQ(GetLastError(), -2);
    EXPECT_FALSE(FlushViewOfFile(nullptr, 0));
    EXPECT_FALSE(UnmapViewOfFile(nullptr));
}

TEST_F(FileTest, PalFunctions)
{
    HANDLE h = PAL_CreateFile(Path("pal").c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    EXPECT_EQ(PAL_WriteFile(h, "abcdefgh", 8, &count), 0);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(PAL_GetFilePointer(h), 8u);
    // The last argument picks the origin: 0 is the start, 1 the current position and 2 the end.
    // Any failure, such as the unknown 9, is answered with UINT64_MAX.
    EXPECT_EQ(PAL_SetFilePointer(h, 2, 0), 2u);
    EXPECT_EQ(PAL_SetFilePointer(h, 1, 1), 3u);
    EXPECT_EQ(PAL_SetFilePointer(h, 0, 2), 8u);
    EXPECT_EQ(PAL_SetFilePointer(h, 0, 9), UINT64_MAX);
    PAL_SetFilePointer(h, 6, 0);

    char buf[8] = {};
    // Eight bytes are wanted from position 6 of 8, so only two arrive. The return value is still 0
    // and the count tells how many came.
    EXPECT_EQ(PAL_ReadFile(h, buf, 8, &count), 0);
    EXPECT_EQ(std::string(buf, count), "gh");

    // The Ex forms are positioned and leave the position alone.
    EXPECT_EQ(PAL_WriteFileEx(h, "XY", 1, 2, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(PAL_ReadFileEx(h, buf, 0, 4, &count), 0);
    EXPECT_EQ(std::string(buf, count), "aXYd");
    EXPECT_EQ(PAL_GetFilePointer(h), 8u);
    PAL_CloseHandle(h);

    count = 5;
    // Even a bad handle returns 0, so callers have to look at the count to learn that nothing was
    // read.
    EXPECT_EQ(PAL_ReadFile(INVALID_HANDLE_VALUE, buf, 4, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(FileTest, OpenFileHandleUsesTheGivenFlagsAndMode)
{
    std::string path = Path("owner-only");
    // With the mask cleared, the mode on disk is exactly the one passed in. The mask belongs to
    // the whole process, so it is put back right after the open.
    mode_t old = umask(0);
    HANDLE h = OpenFileHandle(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    umask(old);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &count, nullptr));
    EXPECT_EQ(count, 3u);
    CloseHandle(h);

    // O_EXCL on an existing file and O_NOFOLLOW on a link both fail with
    // the open's own error.
    errno = 0;
    EXPECT_EQ(OpenFileHandle(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EEXIST);
    std::string link = Path("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(OpenFileHandle(link.c_str(), O_RDWR | O_NOFOLLOW, 0600), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, ELOOP);
    // Neither refused open may have touched the file, so its three bytes are still there.
    EXPECT_EQ(SizeOf(path), 3);
}

TEST_F(FileTest, PalReadOnClosedDescriptorReportsAllOnes)
{
    int fd = open(Path("closed").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    HANDLE h = CreateHandle(fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFdFromHandle(h), fd);
    // The descriptor is closed behind the handle's back, so the handle looks valid but its next
    // read fails. Nothing may be opened in between, or the number could be used again.
    close(fd);
    char buf[4];
    DWORD count = 0;
    EXPECT_EQ(PAL_ReadFile(h, buf, 4, &count), 0);
    // A read that fails in the system gives a count of all ones, unlike an invalid handle, which
    // gives 0. The return value is 0 in both cases.
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_EQ(PAL_WriteFile(h, buf, 4, &count), 0);
    EXPECT_EQ(count, 0xFFFFFFFFu);
    CloseHandle(h);
}
