// Wide-path operations, the directory listing and the narrow path helpers,
// each against a fresh folder under the build tree.
#include "platform/wstring16.h"
#include "platform/winbase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One 16-bit unit is reserved per byte, not per character, so a two-byte UTF-8 letter takes two
// units.
std::u16string Wide(const std::string& narrow)
{
    std::u16string w(narrow.size(), u'\0');
    strtoutf16(w.data(), narrow.c_str(), (int)narrow.size());
    return w;
}

std::string Narrow(const WCHAR* wide)
{
    // MAX_PATH zero bytes are handed over as working room, then the string is trimmed to the
    // length char16tostr returns, so no padding reaches the comparisons.
    std::string s(MAX_PATH, '\0');
    s.resize(char16tostr(s.data(), wide, MAX_PATH));
    return s;
}

class WidePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string base = std::string(TEST_BINARY_DIR) + "/tmp";
        // mkdtemp creates only the last folder of its template, so the parent has to exist first.
        fs::create_directories(base);
        std::string tmpl = base + "/widepath-XXXXXX";
        // mkdtemp overwrites the X's in place, which is why it gets the string's own writable
        // buffer. dir is assigned only after it succeeds.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string At(const std::string& name) const { return dir + "/" + name; }
    void MakeFile(const std::string& name, const std::string& content = "x")
    {
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before the next call looks at it.
        std::ofstream(At(name)) << content;
    }
    static std::string Read(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string, so a comparison with real content
        // also proves that the file exists.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Names listed by FindFirstFileW/FindNextFileW with their records.
    std::map<std::string, WIN32_FIND_DATAW> List(const std::string& path)
    {
        std::map<std::string, WIN32_FIND_DATAW> out;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(Wide(path).c_str(), &data);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // The expectation above only records a failure and goes on, so this return keeps a bad
        // handle out of FindNextFileW and FindClose.
        if (h == INVALID_HANDLE_VALUE || h == nullptr)
            return out;
        do {
            // The record is copied into the map because the next call fills the same data variable
            // again. The size test comes first, so the walk stops without another call once 1000
            // distinct names are held.
            out[Narrow(data.cFileName)] = data;
        } while (out.size() < 1000 && FindNextFileW(h, &data));
        EXPECT_TRUE(FindClose(h));
        return out;
    }

    std::string dir;
};

TEST_F(WidePathTest, AttributesTellMissingFromFileFromDirectory)
{
    MakeFile("file");
    fs::create_directory(At("sub"));
    // A plain file answers 0 rather than some attribute bit, so callers tell missing from present
    // by INVALID_FILE_ATTRIBUTES and not by testing for zero.
    struct Case { std::string name; DWORD expect; } cases[] = {
        {"file", 0}, {"sub", FILE_ATTRIBUTE_DIRECTORY}, {"missing", INVALID_FILE_ATTRIBUTES},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFileAttributesW(Wide(At(c.name)).c_str()), c.expect) << c.name;
}

TEST_F(WidePathTest, CreatesAndRemovesEitherKind)
{
    EXPECT_TRUE(CreateDirectoryW(Wide(At("d1")).c_str()));
    EXPECT_TRUE(CreateDirectoryExW(nullptr, Wide(At("d2")).c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(At("d1")) && fs::is_directory(At("d2")));
    // Creating a folder that is already there is a failure, not a silent success, and errno is
    // left for the caller to read.
    EXPECT_FALSE(CreateDirectoryW(Wide(At("d1")).c_str()));
    EXPECT_EQ(errno, EEXIST);

    MakeFile("f1");
    MakeFile("f2");
    // The pairs are crossed on purpose: DeleteFileW gets a folder and RemoveDirectoryW a file,
    // then each gets its usual kind. Either function must remove both, provided the folder is
    // empty.
    EXPECT_TRUE(DeleteFileW(Wide(At("d1")).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(Wide(At("f1")).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(Wide(At("d2")).c_str()));
    EXPECT_TRUE(DeleteFileW(Wide(At("f2")).c_str()));
    EXPECT_TRUE(fs::is_empty(dir));
    // f2 went two steps earlier, so this second delete has nothing to remove. GetLastError gives
    // the errno value negated.
    EXPECT_FALSE(DeleteFileW(Wide(At("f2")).c_str()));
    EXPECT_EQ(GetLastError(), -ENOENT);
}

TEST_F(WidePathTest, MoveReplacesExistingTarget)
{
    MakeFile("from", "new");
    MakeFile("to", "old");
    EXPECT_TRUE(MoveFileW(Wide(At("from")).c_str(), Wide(At("to")).c_str()));
    EXPECT_FALSE(fs::exists(At("from")));
    EXPECT_EQ(Read(At("to")), "new");
    // The first move took the source away, so repeating it fails on the missing source even though
    // the target exists.
    EXPECT_FALSE(MoveFileW(Wide(At("from")).c_str(), Wide(At("to")).c_str()));
    EXPECT_EQ(errno, ENOENT);
}

// A path is never cut or turned into another name: the operation is refused
// and the path it would otherwise have hit is left alone.
TEST_F(WidePathTest, PathsThatWouldNarrowToAnotherNameAreRefused)
{
    MakeFile("victim");
    std::string fill(MAX_PATH - 1 - dir.size() - 1, 'a');  // dir + '/' + fill = 259 bytes
    // Keeping the name under 255 bytes means that even with the extra "b" it stays within the
    // usual limit for one path component. The refusal of tooLong then comes from the whole path,
    // which is 260 bytes and leaves no room for a terminator in MAX_PATH.
    ASSERT_LT(fill.size(), 255u);
    std::u16string fits = Wide(At(fill));
    std::u16string tooLong = Wide(At(fill + "b"));
    // The low byte of U+0100 is 0, so keeping only low bytes would end the string right after
    // "victim" and hit that file.
    std::u16string cutAtZero = Wide(At("victim")) + u'\x0100' + u"x";
    // The low byte of U+012F is 0x2F, the slash, so keeping only low bytes would give "victim/".
    std::u16string slashLike = Wide(At("victim")) + u'\x012F';

    EXPECT_FALSE(CreateDirectoryW(tooLong.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(fs::exists(At(fill))) << "a cut path was created";
    // No record is supplied, so the refusal has to come before anything is written to one.
    EXPECT_EQ(FindFirstFileW(tooLong.c_str(), nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(tooLong.c_str()), INVALID_FILE_ATTRIBUTES);

    for (const auto& bad : {cutAtZero, slashLike}) {
        EXPECT_FALSE(DeleteFileW(bad.c_str()));
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_FALSE(MoveFileW(bad.c_str(), Wide(At("moved")).c_str()));
    }
    EXPECT_TRUE(fs::exists(At("victim")));

    // The limit is checked from the other side too: 259 bytes plus the terminator fill MAX_PATH
    // exactly and must be accepted.
    EXPECT_TRUE(CreateDirectoryW(fits.c_str()));
    EXPECT_TRUE(fs::is_directory(At(fill)));
}

TEST_F(WidePathTest, Utf8NameRoundTripsThroughListingAndWidePath)
{
    const std::string name = "caf\xC3\xA9";
    MakeFile(name);
    auto entries = List(dir);
    ASSERT_EQ(entries.count(name), 1u);
    const WIN32_FIND_DATAW& data = entries[name];
    // The name is stored byte by byte, with each byte widened as a signed char: 0xC3 is -61, which
    // becomes 0xFFC3 in 16 bits.
    EXPECT_EQ(data.cFileName[3], (WCHAR)0xFFC3);

    // The listed name is used as it came, so narrowing must accept units such as 0xFFC3 while
    // still refusing 0x0100 and 0x012F.
    std::u16string path = Wide(dir + "/") + data.cFileName;
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(fs::exists(At(name)));
}

TEST_F(WidePathTest, ListingAnswersInvalidForMissingAndDotsForEmpty)
{
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(Wide(At("missing")).c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), -ENOENT);

    // An empty folder is not an error: the walk still yields the two dot entries, both marked as
    // directories.
    auto entries = List(dir);
    std::set<std::string> names;
    for (const auto& [n, d] : entries) {
        names.insert(n);
        EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY) << n;
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
}

TEST_F(WidePathTest, ListingFillsSizesTimesAndKinds)
{
    constexpr uint64_t kSize = 0x100000005ull;  // needs the high word
    MakeFile("big", "");
    // truncate extends the file without writing data, so a size of 4 GiB plus 5 is cheap. It
    // splits into a high word of 1 and a low word of 5.
    ASSERT_EQ(truncate(At("big").c_str(), (off_t)kSize), 0);
    // utimensat takes the access time first and the modification time second.
    struct timespec times[2] = {{1600000000, 999999990}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("big").c_str(), times, 0), 0);
    fs::create_directory(At("sub"));

    auto entries = List(dir);
    ASSERT_EQ(entries.size(), 4u);  // ".", "..", "big", "sub"
    const WIN32_FIND_DATAW& big = entries["big"];
    EXPECT_EQ(big.dwFileAttributes, 0u);
    EXPECT_EQ(big.nFileSizeHigh, 1u);
    EXPECT_EQ(big.nFileSizeLow, 5u);
    auto ticks = [](const FILETIME& ft) {
        return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    };
    const uint64_t epoch = 116444736000000000ull;
    // Times are in units of 100 ns, rounded to the nearest: 123456789 ns is 1234567.89 units and
    // becomes 1234568.
    EXPECT_EQ(ticks(big.ftLastWriteTime), 1700000000ull * 10000000 + 1234568 + epoch);
    // Here 999999990 ns is 9999999.9 units, so rounding carries into a full second of 10000000
    // units.
    EXPECT_EQ(ticks(big.ftLastAccessTime), 1600000000ull * 10000000 + 10000000 + epoch);
    // utimensat cannot set a creation time, so there is no exact value to compare with.
    EXPECT_NE(ticks(big.ftCreationTime), 0u);
    EXPECT_EQ(big.dwReserved0, 0u);
    EXPECT_EQ(big.dwReserved1, 0u);
    EXPECT_EQ(entries["sub"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

// Every byte the entry does not use is 0, whatever the record held before.
TEST_F(WidePathTest, ListingClearsTheWholeRecord)
{
    MakeFile("n");
    WIN32_FIND_DATAW data;
    memset(&data, 0xAB, sizeof(data));
    HANDLE h = FindFirstFileW(Wide(dir).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);
    do {
        size_t len = utf16len(data.cFileName);
        for (size_t i = len; i < MAX_PATH; ++i)
            ASSERT_EQ(data.cFileName[i], 0) << i;
        for (WCHAR u : data.cAlternateFileName)
            ASSERT_EQ(u, 0);
        // The record is dirtied again before each step, so FindNextFileW has to clear it by itself
        // and cannot profit from what FindFirstFileW did.
        memset(&data, 0xAB, sizeof(data));
    } while (FindNextFileW(h, &data));
    EXPECT_TRUE(FindClose(h));
}

TEST(FindHandles, NullAndInvalidAreRefused)
{
    WIN32_FIND_DATAW data;
    // The cast gives both list elements the type HANDLE; without it the loop's list type could not
    // be deduced.
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(FindNextFileW(h, &data));
        EXPECT_FALSE(FindClose(h));
    }
}

TEST_F(WidePathTest, NarrowDirectoryOperations)
{
    MakeFile("file");
    EXPECT_TRUE(CreateDirectory(At("d").c_str()));
    EXPECT_FALSE(CreateDirectory(At("d").c_str()));
    // IsDir answers FALSE both for a plain file and for a missing path, so FALSE alone does not
    // mean that the name is free.
    struct Case { std::string name; BOOL isDir; } cases[] = {
        {"d", TRUE}, {"file", FALSE}, {"missing", FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsDir(At(c.name).c_str()), c.isDir) << c.name;
    EXPECT_TRUE(RemoveDirectory(At("d").c_str()));
    // The narrow form also removes a plain file, as its wide counterpart does.
    EXPECT_TRUE(RemoveDirectory(At("file").c_str()));
    EXPECT_FALSE(RemoveDirectory(At("file").c_str()));
}

TEST(ExtractFolder, CutsAtLastSlashAndZeroesTheRest)
{
    // The cut falls on the last slash itself: a trailing slash loses only that slash, a slash at
    // index 0 leaves an empty string, and a name without one stays whole.
    struct Case { std::string in; std::string out; } cases[] = {
        {"/usr/local/bin/targetd", "/usr/local/bin"},
        {"noslash", "noslash"},
        {"/targetd", ""},
        {"a/b/", "a/b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        buf.push_back('\0');
        buf.push_back('#');  // beyond the terminator: untouched
        ExtractFolder(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
        // For the first case the result has 14 characters and the input 22, so bytes 14 to 21 must
        // all be zero, not just the first of them.
        for (size_t i = c.out.size(); i < c.in.size(); ++i)
            EXPECT_EQ(buf[i], '\0') << c.in << " at " << i;
        EXPECT_EQ(buf.back(), '#');
    }
}

TEST_F(WidePathTest, CreateFullDirectoryMakesEveryFolderBeforeASeparator)
{
    // The cases run in order in one folder, and the last one relies on x/y left by the first. Text
    // after the final separator is taken as a file name and not created, and a backslash separates
    // like a slash.
    struct Case {
        std::string path;
        std::vector<std::string> made;
        std::vector<std::string> notMade;
    } cases[] = {
        {"x/y/z.log", {"x", "x/y"}, {"x/y/z.log"}},
        {"a/b/c/", {"a", "a/b", "a/b/c"}, {}},
        {"p\\q", {"p"}, {"p\\q"}},
        {"x/y/w/", {"x/y/w"}, {}},  // existing folders on the way are fine
    };
    for (const auto& c : cases) {
        CreateFullDirectory(At(c.path).c_str());
        for (const auto& m : c.made)
            EXPECT_TRUE(fs::is_directory(At(m))) << c.path << ": " << m;
        for (const auto& m : c.notMade)
            EXPECT_FALSE(fs::exists(At(m))) << c.path << ": " << m;
    }
}

TEST_F(WidePathTest, CreateFullDirectoryUsesTheWholeOfALongPath)
{
    // The two names come to 301 characters with their slash, past MAX_PATH, while each stays short
    // enough for one path component.
    std::string deep = std::string(200, 'd') + "/" + std::string(100, 'e');
    ASSERT_GT(At(deep).size(), 259u);
    CreateFullDirectory(At(deep + "/file").c_str());
    EXPECT_TRUE(fs::is_directory(At(deep)));
}

}  // namespace
