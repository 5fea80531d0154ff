// One log object: counting and ranged reads over files of known content,
// raw reads, clearing, export, relocation and rotation.
#include "eventlog/log_file.h"
#include "eventlog/eventlog.h"
#include "log_test_support.h"

#include <cerrno>
#include <thread>

namespace {

using logtest::CountCrLf;
using logtest::ReadWhole;
using logtest::WriteWhole;

// Runs CLog against real files in a private folder and checks both its return values and the bytes
// left on disk. SetUp points the process-wide log folder at the fixture's folder, which has to
// happen before a CLog is built, because the tests open logs by bare file name. Most tests start
// from LogOver, which writes chosen bytes and then opens the log over them, so line positions are
// known in advance. Expected counts come from CountCrLf, which shares no code with the log.
class CLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        SetSysLogFolder(m_dir.path().c_str());
    }

    // A log over a file whose bytes the test chose.
    std::unique_ptr<CLog> LogOver(const std::string& bytes, const char* name = "t.log")
    {
        WriteWhole(m_dir.file(name), bytes);
        return std::make_unique<CLog>(name);
    }

    std::string ReadRange(CLog& log, DWORD first, DWORD last, DWORD capacity, int* rc)
    {
        // The 'Z' fill shows whether the call wrote a terminator. After a failure the text is
        // measured with strnlen, so a call that left the buffer alone would return a run of Z and
        // not the expected empty string.
        std::vector<char> buffer(capacity + 1, 'Z');
        DWORD length = capacity;
        *rc = log.ReadLogLines(first, last, buffer.data(), &length);
        return std::string(buffer.data(), *rc == 0 ? length : strnlen(buffer.data(), capacity));
    }

    logtest::TempFolder m_dir;
};

// Lines whose CR LFs straddle every position around the 64 KiB chunk end.
std::string BoundaryCrossingFile()
{
    std::string bytes;
    // Lines are 99 to 111 bytes long with their CR LF, so their ends drift against the chunk size.
    // The loop stops after a complete line, at three chunks or slightly more.
    for (int i = 0; bytes.size() < 3 * kLogChunk; ++i)
        bytes += std::string(97 + i % 13, (char)('a' + i % 26)) + "\r\n";
    return bytes;
}

TEST_F(CLogTest, CountsExactlyTheCrLfTerminatedLines)
{
    // With kLogChunk - 1 leading bytes, the CR is at offset kLogChunk - 1 and the LF at kLogChunk,
    // so a count done chunk by chunk has to remember a CR across the border. A lone LF, a lone CR
    // and an unterminated tail add nothing: "a\nb\rc\r\n" is one line.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one", "only\r\n"},
        {"last line without CR LF", "a\r\nb\r\ntail"},
        {"lone LF and CR", "a\nb\rc\r\n"},
        {"empty lines", "\r\n\r\n\r\n"},
        {"CR LF at chunk end", std::string(kLogChunk - 1, 'x') + "\r\n" + "next\r\n"},
        {"CR at chunk end, LF after", std::string(kLogChunk - 1, 'x') + "\r" + "\nnext\r\n"},
        {"chunks without CR LF", std::string(3 * kLogChunk + 5, 'y') + "\r\nz\r\n"},
        {"zero hole before lines", std::string(kLogChunk + 10, '\0') + "a\r\nb\r\n"},
        {"boundary crossing", BoundaryCrossingFile()},
    };
    for (const Case& c : cases) {
        auto log = LogOver(c.bytes);
        EXPECT_EQ(log->GetLogLines(), CountCrLf(c.bytes)) << c.what;
    }
}

TEST_F(CLogTest, ReadsLineRanges)
{
    auto log = LogOver("l0\r\nline1\r\nl2\r\nline 3\r\nl4\r\n");
    struct Case {
        DWORD first, last, capacity;
        int rc;
        std::string expected;
    } cases[] = {
        {2, 4, 100, 0, "l2\r\nline 3\r\n"},
        {0, 1, 100, 0, "l0\r\n"},
        {0, 100, 100, 0, "l0\r\nline1\r\nl2\r\nline 3\r\nl4\r\n"},
        {4, 5, 100, 0, "l4\r\n"},
        {5, 9, 100, 0, ""},
        {3, 3, 100, 0, ""},
        {3, 1, 100, 0, ""},
        {0, 2, 3, -1, ""},           // the first line does not fit
        {0, 3, 11, -1, "l0\r\nline1\r\n"},  // what fitted stays
        {0, 2, 11, 0, "l0\r\nline1\r\n"},   // exactly full
    };
    for (const Case& c : cases) {
        int rc = 99;
        std::string got = ReadRange(*log, c.first, c.last, c.capacity, &rc);
        EXPECT_EQ(rc, c.rc) << c.first << ".." << c.last << " cap " << c.capacity;
        EXPECT_EQ(got, c.expected) << c.first << ".." << c.last << " cap " << c.capacity;
    }
}

TEST_F(CLogTest, FailedRangeReadLeavesLengthAndFreesTheLock)
{
    auto log = LogOver("a rather long first line\r\nsecond\r\n");
    char buffer[8];
    DWORD length = sizeof buffer;
    EXPECT_EQ(log->ReadLogLines(0, 2, buffer, &length), -1);
    // The length stays at the capacity passed in, so after -1 it must not be taken as a byte
    // count. The buffer was never initialised, so the zeros checked next come from the call.
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
    // Another thread can still take the lock.
    int rc = 1;
    // A separate thread is needed because a recursive lock would let its own holder in again. If
    // the lock were still held, join would hang instead of an expectation failing.
    std::thread writer([&] { rc = log->AddLog("src", 1, "after"); });
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log->GetLogLines(), 3);
}

TEST_F(CLogTest, LongLinesAreReadWhole)
{
    std::string longLine = std::string(2 * kLogChunk + 7, 'q') + "\r\n";
    auto log = LogOver("a\r\n" + longLine + "b\r\n");
    int rc = 99;
    // The capacity is exact: the long line plus the 3 bytes of "b\r\n". The long line starts at
    // offset 3 and runs past two chunk borders.
    EXPECT_EQ(ReadRange(*log, 1, 3, (DWORD)longLine.size() + 3, &rc), longLine + "b\r\n");
    EXPECT_EQ(rc, 0);
}

TEST_F(CLogTest, RawReadsAndClearing)
{
    auto log = LogOver("0123456789");
    char buffer[16] = {0};
    DWORD got = 99;
    // The arguments are a byte offset and a count, without regard to lines. A read across the end
    // is cut short, 8 and 16 giving "89", and one that starts past the end succeeds with 0 bytes.
    EXPECT_EQ(log->ReadLogBuffer(3, 4, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "3456");
    EXPECT_EQ(log->ReadLogBuffer(8, 16, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "89");
    EXPECT_EQ(log->ReadLogBuffer(100, 16, buffer, &got), 0);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(log->ClearLog(), 0);
    EXPECT_EQ(ReadWhole(m_dir.file("t.log")), "");
    EXPECT_EQ(log->GetLogLines(), 0);
    // The same object has to go on writing after its file was emptied.
    EXPECT_EQ(log->AddLog(nullptr, 0, "fresh"), 0);
    EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("t.log"))), 1);
}

TEST_F(CLogTest, ExportCopiesBytesAndReportsFailure)
{
    auto log = LogOver(BoundaryCrossingFile());
    std::string copy = m_dir.file("copy.log");
    WriteWhole(copy, "older and longer content that must be replaced entirely");
    ASSERT_EQ(log->ExportLog(copy.c_str()), 0);
    // cmp exits with 0 only for identical files, and RunTool gives -1 when it can't start, so a
    // missing tool also fails here.
    EXPECT_EQ(logtest::RunTool({"cmp", m_dir.file("t.log"), copy}).status, 0);

    std::string nowhere = m_dir.file("missing-folder/copy.log");
    int rc = log->ExportLog(nowhere.c_str());
    EXPECT_LT(rc, 0);
    EXPECT_EQ(log->ExportLog(nullptr), -EINVAL);
}

TEST_F(CLogTest, RelocateMovesOnlyForAnotherPath)
{
    auto log = LogOver("");
    // The path differs from the open one just in case, which counts as the same file: the call
    // succeeds and GetPath keeps the old spelling.
    std::string same = m_dir.file("T.LOG");
    EXPECT_EQ(log->RelocatePath(same.c_str()), 0);
    EXPECT_EQ(log->GetPath(), m_dir.file("t.log"));

    std::string other = m_dir.file("other.log");
    EXPECT_EQ(log->RelocatePath(other.c_str()), 0);
    EXPECT_EQ(log->AddLog("s", 0, "moved"), 0);
    EXPECT_EQ(CountCrLf(ReadWhole(other)), 1);
    EXPECT_EQ(ReadWhole(m_dir.file("t.log")), "");

    std::string bad = m_dir.file("no-such-folder/x.log");
    // A failed move doesn't fall back to the previous file. The log is left without one, and later
    // lines are refused with -1.
    EXPECT_LT(log->RelocatePath(bad.c_str()), 0);
    EXPECT_EQ(log->AddLog("s", 0, "lost"), -1);
}

TEST_F(CLogTest, LogWithoutFileRefusesQuietly)
{
    // The folder is changed after SetUp, so the log can't open its file. Writing and raw reads
    // then report an error, while counting and ranged reads answer as for an empty log.
    SetSysLogFolder(m_dir.file("no-such-folder").c_str());
    CLog log("x.log");
    EXPECT_EQ(log.AddLog(nullptr, 0, "nothing"), -1);
    EXPECT_EQ(log.GetLogLines(), 0);
    char buffer[4];
    DWORD got = 0;
    EXPECT_LT(log.ReadLogBuffer(0, sizeof buffer, buffer, &got), 0);
    DWORD length = sizeof buffer;
    EXPECT_EQ(log.ReadLogLines(0, 1, buffer, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(CLogTest, RotatesPastTheThresholdIntoTheBackup)
{
    auto log = LogOver("");
    const uint64_t threshold = 1000;
    log->SetRotateThreshold(threshold);
    std::string path = m_dir.file("t.log");
    // The size is tested before a line is added, so the line that crosses 1000 bytes still lands
    // in the old file. The next AddLog moves that content to t2.log and starts afresh.
    while (ReadWhole(path).size() <= threshold)
        ASSERT_EQ(log->AddLog("src", 0, "filling the log up to its threshold"), 0);
    std::string before = ReadWhole(path);

    ASSERT_EQ(log->AddLog("src", 0, "first after rotation"), 0);
    EXPECT_EQ(ReadWhole(m_dir.file("t2.log")), before);
    std::string after = ReadWhole(path);
    EXPECT_EQ(CountCrLf(after), 1);
    EXPECT_NE(after.find("first after rotation"), std::string::npos);
}

TEST_F(CLogTest, NoRotationAtTheThresholdItself)
{
    std::string bytes(999, 'x');
    bytes += "\r\n";
    ASSERT_EQ(bytes.size(), 1001u);
    auto log = LogOver(bytes.substr(1));  // exactly 1000 bytes
    // Rotation needs a size above the threshold, so 1000 bytes against 1000 stays put and the file
    // ends with two lines.
    log->SetRotateThreshold(1000);
    ASSERT_EQ(log->AddLog(nullptr, 0, "kept"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("t2.log")));
    EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("t.log"))), 2);
}

TEST_F(CLogTest, DefaultThresholdIsEightMiB)
{
    struct Case {
        uint64_t size;
        bool rotates;
    } cases[] = {{8388608, false}, {8388609, true}};
    for (const Case& c : cases) {
        std::string bytes(c.size - 2, 'x');
        bytes += "\r\n";
        // A backup left by another case would satisfy the existence check below, whatever this
        // case did.
        std::filesystem::remove(m_dir.file("t2.log"));
        auto log = LogOver(bytes);
        ASSERT_EQ(log->AddLog(nullptr, 0, "next"), 0);
        EXPECT_EQ(std::filesystem::exists(m_dir.file("t2.log")), c.rotates) << c.size;
        EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("t.log"))), c.rotates ? 1 : 2) << c.size;
    }
}

TEST_F(CLogTest, FailedRotationKeepsEveryLine)
{
    auto log = LogOver(std::string(100, 'x') + "\r\n");
    log->SetRotateThreshold(10);
    // A folder where the backup would go makes the copy fail.
    std::filesystem::create_directory(m_dir.file("t2.log"));
    // The 102 bytes exceed the threshold of 10, so a rotation is tried. When it fails, the line is
    // appended to the oversized file and AddLog still reports success.
    ASSERT_EQ(log->AddLog(nullptr, 0, "appended"), 0);
    EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("t.log"))), 2);
}

}  // namespace
