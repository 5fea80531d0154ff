// The file object: dispositions, positioned transfers, sizes, reopening.
#include "platform/winfileobj.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

LARGE_INTEGER At(LONGLONG v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

class WinFileObjTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/plat-winfileobj-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(WinFileObjTest, Dispositions)
{
    struct {
        const char* what;
        bool exists;
        DWORD disposition;
        int result;
        DWORD created;  // 99: left untouched
        LONGLONG size;
    } cases[] = {
        {"open-always on a missing file creates it", false, OPEN_ALWAYS, 0, 2, 0},
        {"open-always on an existing file keeps it", true, OPEN_ALWAYS, 0, 1, 5},
        {"create-always empties an existing file", true, CREATE_ALWAYS, 0, 99, 0},
        {"open-existing on a missing file fails", false, OPEN_EXISTING, -ENOENT, 99, -1},
        {"create-new on an existing file fails", true, CREATE_NEW, -EEXIST, 99, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = Path(("f" + std::to_string(n++)).c_str());
        if (c.exists)
            WriteText(path, "hello");
        CWinFile f(path.c_str(), 0, 0);
        DWORD created = 99;
        EXPECT_EQ(f.CreateFile(c.disposition, 0, &created), c.result) << c.what;
        EXPECT_EQ(created, c.created) << c.what;
        EXPECT_EQ(f.IsOpen(), c.result == 0) << c.what;
        if (c.size >= 0) {
            LARGE_INTEGER size = At(-1);
            EXPECT_EQ(f.GetSize(&size), 0) << c.what;
            EXPECT_EQ(size.QuadPart, c.size) << c.what;
        }
    }
}

TEST_F(WinFileObjTest, ReadWriteResize)
{
    CWinFile f(Path("data").c_str(), 0, 0);
    ASSERT_EQ(f.CreateFile(OPEN_ALWAYS, 0, nullptr), 0);
    const char text[] = "positioned";
    DWORD done = 0;
    ASSERT_EQ(f.VirtualWrite(At(1000), sizeof(text), text, &done), 0);
    EXPECT_EQ(done, sizeof(text));

    char back[sizeof(text)] = {};
    ASSERT_EQ(f.VirtualRead(At(1000), sizeof(back), back, &done), 0);
    EXPECT_EQ(done, sizeof(text));
    EXPECT_STREQ(back, text);

    ASSERT_EQ(f.VirtualRead(At(1 << 20), sizeof(back), back, &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f.VirtualReadThrough(At(0), 4, back), 0);

    ASSERT_EQ(f.SetSize(At(8192)), 0);
    LARGE_INTEGER size = At(0);
    ASSERT_EQ(f.GetSize(&size), 0);
    EXPECT_EQ(size.QuadPart, 8192);
    std::vector<char> tail(4096, 'x');
    ASSERT_EQ(f.VirtualRead(At(4096), 4096, tail.data(), &done), 0);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 4096);

    ASSERT_EQ(f.SetSize(At(1004)), 0);
    ASSERT_EQ(f.VirtualRead(At(1000), sizeof(back), back, &done), 0);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(memcmp(back, "posi", 4), 0);
    EXPECT_LT(f.SetSize(At(-1)), 0);
}

// The transfers a journal uses: a write through lands where an ordinary
// one would; a read before a write (through a second open of the file) sees
// every write made so far, stops at the file's end, and follows a reopen
// onto another file.
TEST_F(WinFileObjTest, WriteThroughAndReadBeforeWriteSeeTheSameFile)
{
    CWinFile f(Path("a").c_str(), 0, 0);
    ASSERT_EQ(f.CreateFile(OPEN_ALWAYS, 0, nullptr), 0);
    std::vector<char> first(8192, 'a');
    ASSERT_EQ(f.WriteThrough(At(4096), 8192, first.data()), 0);
    std::vector<char> back(8192, 0);
    DWORD done = 0;
    ASSERT_EQ(f.VirtualRead(At(4096), 8192, back.data(), &done), 0);
    EXPECT_EQ(done, 8192u);
    EXPECT_EQ(back, first);
    ASSERT_EQ(f.ReadBeforeWrite(At(4096), 8192, back.data(), &done), 0);
    EXPECT_EQ(back, first);
    // Written after the second open: seen too.
    ASSERT_EQ(f.VirtualWrite(At(6000), 4, "late", &done), 0);
    ASSERT_EQ(f.ReadBeforeWrite(At(6000), 4, back.data(), &done), 0);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(memcmp(back.data(), "late", 4), 0);
    ASSERT_EQ(f.ReadBeforeWrite(At(12288 - 10), 100, back.data(), &done), 0);
    EXPECT_EQ(done, 10u);

    // Another file put in its place and the object reopened: that one.
    WriteText(Path("b"), "other");
    ASSERT_EQ(rename(Path("b").c_str(), Path("a").c_str()), 0);
    ASSERT_EQ(f.CreateFile(OPEN_EXISTING, 0, nullptr), 0);
    ASSERT_EQ(f.ReadBeforeWrite(At(0), 100, back.data(), &done), 0);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(memcmp(back.data(), "other", 5), 0);
    CWinFile unopened(Path("never").c_str(), 0, 0);
    EXPECT_EQ(unopened.ReadBeforeWrite(At(0), 4, back.data(), &done), -EBADF);
    EXPECT_EQ(unopened.WriteThrough(At(0), 4, "none"), -EBADF);
}

// A file mapped for reads (and writes) answers as it did through pread and
// pwrite: writes land in the file that other descriptors read, a part
// someone else cut off fails to read and to write (not a fatal bus error,
// and the file is not grown back with holes), and so does the rest until
// the file is opened again, what lies past the mapped
// size is written and read, and a reopen onto another file reads that file.
class MappedWinFile : public WinFileObjTest, public testing::WithParamInterface<bool> {
protected:
    // Three pages of 'a' at path, open and mapped as the case says.
    std::unique_ptr<CWinFile> OpenMapped(const std::string& path)
    {
        WriteText(path, std::string(3 * 4096, 'a'));
        auto f = std::make_unique<CWinFile>(path.c_str(), 0, 0);
        EXPECT_EQ(f->CreateFile(OPEN_EXISTING, 0, nullptr), 0);
        if (GetParam())
            f->MapForReadsAndWrites();
        else
            f->MapForReads();
        return f;
    }
};

TEST_P(MappedWinFile, TransfersAnswerAsTheFileDid)
{
    const std::string path = Path("mapped");
    std::unique_ptr<CWinFile> mapped = OpenMapped(path);
    CWinFile& f = *mapped;
    auto onDisk = [&](size_t at, size_t n) {
        std::ifstream in(path, std::ios::binary);
        std::string text(n, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        in.read(text.data(), static_cast<std::streamsize>(n));
        return text.substr(0, static_cast<size_t>(in.gcount()));
    };
    std::vector<char> back(4096, 0);
    DWORD done = 0;
    ASSERT_EQ(f.VirtualWrite(At(4096 + 10), 5, "fresh", &done), 0);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(onDisk(4096 + 8, 9), "aafreshaa");
    ASSERT_EQ(f.VirtualRead(At(4096), 4096, back.data(), &done), 0);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(std::string(back.data() + 8, 9), "aafreshaa");

    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(f.VirtualRead(At(8192), 4096, back.data(), &done), -kMediumFileCut);
    EXPECT_EQ(done, 0u) << "the cut part is lost, not past the end";
    EXPECT_EQ(f.ReadBeforeWrite(At(8192), 4096, back.data(), &done), -kMediumFileCut);
    EXPECT_EQ(f.VirtualWrite(At(8192), 4, "back", &done), -kMediumFileCut);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(onDisk(0, 3 * 4096).size(), 4096u) << "the file is not grown back with holes";
    // Once the cut is seen nothing of the file is served (a write may have
    // grown it back since, over what it lost) until it is opened again.
    EXPECT_EQ(f.VirtualRead(At(0), 4096, back.data(), &done), -kMediumFileCut);
    EXPECT_EQ(f.VirtualWrite(At(10), 4, "kept", &done), -kMediumFileCut);
    EXPECT_EQ(onDisk(10, 4), "aaaa");
    ASSERT_EQ(f.CreateFile(OPEN_EXISTING, 0, nullptr), 0);
    if (GetParam())
        f.MapForReadsAndWrites();
    else
        f.MapForReads();
    ASSERT_EQ(f.VirtualRead(At(0), 4096, back.data(), &done), 0) << "opened again, what the file holds reads";
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(back[0], 'a');
    ASSERT_EQ(f.VirtualWrite(At(10), 4, "kept", &done), 0) << "and is written";
    EXPECT_EQ(onDisk(10, 4), "kept");

    ASSERT_EQ(f.VirtualWrite(At(5 * 4096), 4, "past", &done), 0);
    EXPECT_EQ(onDisk(5 * 4096, 4), "past");
    ASSERT_EQ(f.VirtualRead(At(5 * 4096), 4, back.data(), &done), 0);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(memcmp(back.data(), "past", 4), 0);

    WriteText(Path("other"), std::string(4096, 'b'));
    ASSERT_EQ(rename(Path("other").c_str(), path.c_str()), 0);
    ASSERT_EQ(f.CreateFile(OPEN_EXISTING, 0, nullptr), 0);
    ASSERT_EQ(f.VirtualRead(At(0), 4096, back.data(), &done), 0);
    EXPECT_EQ(back[0], 'b') << "the old file's mapping went with its close";
}

// A cut within the file's last page leaves that page mapped, its tail
// zeros: the bytes cut off still fail to read and to write.
TEST_P(MappedWinFile, ACutWithinTheLastPageIsACut)
{
    const std::string path = Path("tail");
    std::unique_ptr<CWinFile> mapped = OpenMapped(path);
    CWinFile& f = *mapped;
    std::vector<char> back(4096, 0);
    DWORD done = 0;
    ASSERT_EQ(f.VirtualRead(At(2 * 4096), 4096, back.data(), &done), 0) << "the page is in the page cache";
    for (const off_t shortBy : {512, 2048, 4095}) {
        const off_t cut = 3 * 4096 - shortBy;
        ASSERT_EQ(::truncate(path.c_str(), cut), 0);
        EXPECT_EQ(f.VirtualRead(At(2 * 4096), 4096, back.data(), &done), -kMediumFileCut) << shortBy;
        EXPECT_EQ(f.ReadBeforeWrite(At(2 * 4096), 4096, back.data(), &done), -kMediumFileCut) << shortBy;
        EXPECT_EQ(f.VirtualWrite(At(3 * 4096 - 4), 4, "back", &done), -kMediumFileCut) << shortBy;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, cut) << "not grown back";
        EXPECT_EQ(f.VirtualRead(At(0), 4096, back.data(), &done), -kMediumFileCut) << "served no more once cut";
    }
    ASSERT_EQ(f.CreateFile(OPEN_EXISTING, 0, nullptr), 0);
    ASSERT_EQ(f.VirtualRead(At(0), 4096, back.data(), &done), 0) << "opened again, what the file holds reads";
    EXPECT_EQ(back[0], 'a');
}

INSTANTIATE_TEST_SUITE_P(Mapping, MappedWinFile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ReadsAndWrites") : std::string("Reads");
                         });

TEST_F(WinFileObjTest, UnopenedObjectReportsFailures)
{
    CWinFile f(Path("never").c_str(), 0, 0);
    char buffer[4];
    DWORD done = 7;
    LARGE_INTEGER size = At(0);
    EXPECT_EQ(f.VirtualRead(At(0), 4, buffer, &done), -EBADF);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f.VirtualWrite(At(0), 4, buffer, &done), -EBADF);
    EXPECT_LT(f.GetSize(&size), 0);
    EXPECT_LT(f.SetSize(At(10)), 0);
}

// Reopening closes the old descriptor rather than leaking it.
TEST_F(WinFileObjTest, ReopenDoesNotLeakDescriptors)
{
    auto openCount = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    CWinFile f(Path("again").c_str(), 0, 0);
    ASSERT_EQ(f.CreateFile(OPEN_ALWAYS, 0, nullptr), 0);
    auto before = openCount();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(f.CreateFile(OPEN_ALWAYS, 0, nullptr), 0);
    EXPECT_EQ(openCount(), before);
}

TEST_F(WinFileObjTest, LongPathIsCut)
{
    std::string longPath(400, 'p');
    CWinFile f(longPath.c_str(), 0, 0);
    EXPECT_EQ(strlen(f.Path()), CWinFile::kPathCapacity - 1);
}

}  // namespace
