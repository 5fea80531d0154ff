// The process's logs through the flat functions: the default log under
// concurrent writers checked against independent tools, and the slots.
#include "eventlog/log_file.h"
#include "eventlog/log_format.h"
#include "eventlog/eventlog.h"
#include "log_test_support.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using logtest::CountCrLf;
using logtest::ReadWhole;
using logtest::SplitCrLf;

// Drives the process-wide logging functions and compares what they report with the bytes on disk
// and with standard tools. The folder, the default log and the numbered slots are shared by the
// whole process, so SetUp redirects the folder, frees the slots and empties the default log before
// a test counts anything. TearDown frees the slots again while the temporary folder still exists.
// Slot 0 stands for the default log, and CreateSysLog hands out the numbers from 1 up.
class SysLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        SetSysLogFolder(m_dir.path().c_str());
        FreeAllSlots();
        ASSERT_EQ(clearlog(), 0);
    }
    void TearDown() override { FreeAllSlots(); }
    static void FreeAllSlots()
    {
        // Results are ignored on purpose, since freeing an empty slot answers -1. Slot 0 is left
        // out because it can't be freed.
        for (int slot = 1; slot < kLogSlots; ++slot)
            FreeSysLog(slot);
    }
    std::string DefaultPath() const { return m_dir.file("Quarvell.log"); }

    logtest::TempFolder m_dir;
};

// "1 0 YYYY-MM-DD hh:mm:ss w<thread> <seq> <seq*10^12>\r\n"; answers the
// thread and sequence numbers, or false when the line is malformed.
bool ParseWorkerLine(const std::string& line, int* thread, long* seq)
{
    int y, mo, d, h, mi, s, consumed = 0;
    long long big;
    // The nine conversions are the six date and time parts, thread, sequence and product; %n isn't
    // counted in the result and records where the match ended.
    if (std::sscanf(line.c_str(), "1 0 %4d-%2d-%2d %2d:%2d:%2d w%d %ld %lld%n", &y, &mo, &d, &h,
                    &mi, &s, thread, seq, &big, &consumed) != 9)
        return false;
    // sscanf accepts unpadded numbers and extra blanks, so the fixed columns are checked too: the
    // year takes 4 to 7, followed by '-' at 8 and 11 and blanks at 14 and 23. The product exceeds
    // 32 bits from sequence 1 on, so a %I64d cut to 32 bits is noticed.
    return line.compare(consumed, std::string::npos, "\r\n") == 0 && line[8] == '-' &&
           line[11] == '-' && line[14] == ' ' && line[23] == ' ' &&
           big == (long long)*seq * 1000000000000LL &&
           line.find('\r') == line.size() - 2;
}

TEST_F(SysLogTest, ConcurrentWritersMakeWholeLinesThatToolsAgreeOn)
{
    constexpr int kThreads = 8;
    // The longest line is 24 + 3 + 4 + 1 + 16 + 2 = 50 bytes, so 80000 lines stay under 4,000,000
    // bytes. That is below the default rotation size of 8388608; a much larger number here could
    // move lines into a backup and break the counts.
    constexpr int kLinesEach = 10000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            std::string source = "w" + std::to_string(t);
            // The log still reads the %I64 forms of code outside the
            // project, which printf checking does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
            for (int i = 0; i < kLinesEach; ++i)
                SysLog(source.c_str(), 0, "%d %I64d", i, (long long)i * 1000000000000LL);
#pragma GCC diagnostic pop
        });
    }
    for (std::thread& w : workers)
        w.join();

    std::string bytes = ReadWhole(DefaultPath());
    std::vector<std::string> lines = SplitCrLf(bytes);
    ASSERT_EQ(lines.size(), (size_t)kThreads * kLinesEach);
    EXPECT_EQ(CountCrLf(bytes), kThreads * kLinesEach);
    // Nothing may follow the last CR LF, which would be a line written in part.
    EXPECT_EQ(bytes.size(), lines.size() ? bytes.rfind("\r\n") + 2 : 0);

    // Every line well formed; each thread's lines all present, in its order.
    std::vector<long> next(kThreads, 0);
    for (const std::string& line : lines) {
        int thread = -1;
        long seq = -1;
        ASSERT_TRUE(ParseWorkerLine(line, &thread, &seq)) << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
        // Lines of different threads may interleave freely, but within one thread the sequence has
        // to run 0, 1, 2 without a gap or repeat.
        ASSERT_EQ(seq, next[thread]) << line;
        ++next[thread];
    }

    EXPECT_EQ(GetLogLines(), kThreads * kLinesEach);
    // grep splits at LF and counts the lines that end in CR, which gives a count that owes nothing
    // to this project's code.
    logtest::ToolResult grep = logtest::RunTool({"grep", "-c", "\r$", DefaultPath()});
    EXPECT_EQ(grep.output, std::to_string(kThreads * kLinesEach) + "\n");

    char range[1024];
    DWORD length = sizeof range;
    ASSERT_EQ(ReadLogLines(2, 4, range, &length), 0);
    // ReadLogLines counts from 0 with an exclusive end, sed from 1 with an inclusive one, so 2..4
    // and 3,4p name the same two lines.
    logtest::ToolResult sed = logtest::RunTool({"sed", "-n", "3,4p", DefaultPath()});
    ASSERT_EQ(sed.status, 0);
    EXPECT_EQ(std::string(range, length), sed.output);

    std::string copy = m_dir.file("export.log");
    ASSERT_EQ(exportlog(copy.c_str()), 0);
    EXPECT_EQ(logtest::RunTool({"cmp", DefaultPath(), copy}).status, 0);
}

TEST_F(SysLogTest, DefaultLogLinesAndReads)
{
    SysLog(nullptr, 0, "Service started");
    SysLog("disk1", 2, "failed %s\r\nforged line", "read");
    SysLog("", 1, "%s", "");
    std::vector<std::string> lines = SplitCrLf(ReadWhole(DefaultPath()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 4), "0 0 ");
    // The text starts at column 24: 4 characters for the two leading fields, 19 for date and time
    // and 1 blank. A line with neither source nor text is therefore 24 + 2 = 26 bytes.
    EXPECT_EQ(lines[0].substr(24), "Service started\r\n");
    EXPECT_EQ(lines[1].substr(0, 4), "1 2 ");
    EXPECT_EQ(lines[1].substr(24), "disk1 failed read\\r\\nforged line\r\n");
    EXPECT_EQ(lines[2].substr(0, 4), "0 1 ");
    EXPECT_EQ(lines[2].size(), 26u);  // empty text still makes a line
    EXPECT_EQ(GetLogLines(), 3);

    char buffer[4];
    DWORD got = 0;
    ASSERT_EQ(readlogbuffer(0, sizeof buffer, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "0 0 ");

    EXPECT_EQ(clearlog(), 0);
    EXPECT_EQ(GetLogLines(), 0);
}

TEST_F(SysLogTest, LongMessageIsCutToOneLine)
{
    std::string big(40000, 'm');
    SysLog("src", 0, "%s", big.c_str());
    std::string bytes = ReadWhole(DefaultPath());
    ASSERT_EQ(CountCrLf(bytes), 1);
    size_t textStart = bytes.find("src ") + 4;
    // Taking off the CR LF and everything up to the end of "src " leaves the message alone, so the
    // cap applies to the text and not to the whole line.
    EXPECT_EQ(bytes.size() - 2 - textStart, kLogTextMax - 1);
}

TEST_F(SysLogTest, SlotsFillUpAndEmpty)
{
    // Numbers are handed out in rising order from 1 to kLogSlots - 1. After that creation fails
    // with -1, and a freed number, here 3, is given out again.
    for (int expected = 1; expected < kLogSlots; ++expected)
        EXPECT_EQ(CreateSysLog(("slot" + std::to_string(expected) + ".log").c_str()), expected);
    EXPECT_EQ(CreateSysLog("overflow.log"), -1);
    EXPECT_EQ(FreeSysLog(0), -1);
    EXPECT_EQ(FreeSysLog(kLogSlots), -1);
    EXPECT_EQ(FreeSysLog(-1), -1);
    EXPECT_EQ(FreeSysLog(3), 0);
    EXPECT_EQ(FreeSysLog(3), -1);
    EXPECT_EQ(CreateSysLog("again.log"), 3);

    for (int bad : {-1, kLogSlots, 3 + 100}) {
        EXPECT_EQ(GetLogLinesEx(bad), -1);
        EXPECT_EQ(clearlogex(bad), -1);
        EXPECT_EQ(exportlogex(bad, m_dir.file("x").c_str()), -1);
        // SysLogEx returns nothing, so for a bad slot the test can just require that the call
        // comes back.
        SysLogEx(bad, 0, "nowhere");
    }
}

TEST_F(SysLogTest, ExtraLogsWriteWithoutSource)
{
    int slot = CreateSysLog("Depotline.log");
    ASSERT_GE(slot, 1);
    SysLogEx(slot, 0, "api %s %s", "GET", "/servers");
    // This differs from SysLog, where an empty text still makes a line. The count of 1 below
    // depends on it.
    SysLogEx(slot, 1, "%s", "");  // empty text writes nothing
    SysLogEx(0, 2, "into the default log");

    std::vector<std::string> lines = SplitCrLf(ReadWhole(m_dir.file("Depotline.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 4), "0 0 ");
    EXPECT_EQ(lines[0].substr(24), "api GET /servers\r\n");
    EXPECT_EQ(GetLogLinesEx(slot), 1);
    // The one line is that written through slot 0, which shows that the two logs don't mix.
    EXPECT_EQ(GetLogLinesEx(0), 1);

    char buffer[64];
    DWORD length = sizeof buffer;
    ASSERT_EQ(ReadLogLinesEx(slot, 0, 1, buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), lines[0]);
    DWORD got = 0;
    ASSERT_EQ(readlogbufferEx(slot, 0, 4, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "0 0 ");

    std::string copy = m_dir.file("depot-copy.log");
    ASSERT_EQ(exportlogex(slot, copy.c_str()), 0);
    EXPECT_EQ(ReadWhole(copy), ReadWhole(m_dir.file("Depotline.log")));
    EXPECT_EQ(clearlogex(slot), 0);
    EXPECT_EQ(GetLogLinesEx(slot), 0);
}

TEST_F(SysLogTest, OneFileOpenedTwiceIsShared)
{
    int first = CreateSysLog("shared.log");
    int second = CreateSysLog("shared.log");
    ASSERT_GE(first, 1);
    ASSERT_GE(second, 1);
    EXPECT_NE(first, second);
    SysLogEx(first, 0, "one");
    SysLogEx(second, 0, "two");
    EXPECT_EQ(GetLogLinesEx(first), 2);
    // Freeing one of two slots on the same file must not close it for the other: "three" still
    // arrives and the count goes on from 2 to 3.
    EXPECT_EQ(FreeSysLog(first), 0);
    SysLogEx(second, 0, "three");
    EXPECT_EQ(GetLogLinesEx(second), 3);
    EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("shared.log"))), 3);
}

TEST_F(SysLogTest, FreeingWhileOthersWriteIsSafe)
{
    constexpr int kRounds = 50;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::atomic<int> slot{CreateSysLog("busy.log")};
    ASSERT_GE(slot.load(), 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                // The slot may be freed between the load and its use, so SysLogEx and
                // GetLogLinesEx have to cope with a number that has just become invalid.
                SysLogEx(slot.load(), 0, "line %d", i);
                GetLogLinesEx(slot.load());
                ++writes;
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        // Let the writers into the current log before it is freed.
        long seen = writes.load();
        // The wait asks for 8 more writes but is bounded, so a round goes on even if the writers
        // are slow or have used up their 100000 turns.
        for (int spin = 0; spin < 100000 && writes.load() < seen + 8; ++spin)
            std::this_thread::yield();
        int old = slot.load();
        // The new slot is published before the old one is freed, so writers that load it from now
        // on find an open log. Both slots are briefly open on the same file.
        slot.store(CreateSysLog("busy.log"));
        EXPECT_EQ(FreeSysLog(old), 0);
    }
    stop = true;
    for (std::thread& w : writers)
        w.join();
    // Whatever landed, landed as whole lines.
    std::string bytes = ReadWhole(m_dir.file("busy.log"));
    for (const std::string& line : SplitCrLf(bytes))
        EXPECT_EQ(line.compare(0, 4, "0 0 "), 0) << line;
}

TEST_F(SysLogTest, DefaultNameIsASetting)
{
    SetSysLogDefaultName("Depotline.log");
    SysLog(nullptr, 0, "console line");
    // Null brings back the built-in name. The name is process-wide, so leaving it changed would
    // send the default log of later tests to another file.
    SetSysLogDefaultName(nullptr);
    SysLog(nullptr, 0, "service line");
    EXPECT_EQ(CountCrLf(ReadWhole(m_dir.file("Depotline.log"))), 1);
    EXPECT_NE(ReadWhole(DefaultPath()).find("service line"), std::string::npos);
}

}  // namespace
