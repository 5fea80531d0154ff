// The strangers' gate and the security record, through the flat functions:
// every line written while a stranger's scope is open passes one budget,
// whatever its words; other lines never wait on it; refusals of the same
// words are counted, and the record takes a bounded number a minute. The
// log's minute is shortened to two seconds, as a test may ask.
#include "eventlog/trace_budget.h"
#include "eventlog/eventlog.h"
#include "log_test_support.h"

#include <chrono>
#include <thread>

namespace {

constexpr int kMinuteSeconds = 2;
// Read once by the log, at its first line: set before main.
const bool kShortMinute = ::setenv("QUARVELL_LOG_MINUTE_SECONDS", "2", 1) == 0;

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

class StrangerLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kShortMinute);
        ASSERT_EQ(LogBudgetMinuteMs(), kMinuteSeconds * 1000);
        SetSysLogFolder(m_dir.path().c_str());
        ASSERT_EQ(clearlog(), 0);
        // A budget minute of its own for each case.
        std::this_thread::sleep_for(std::chrono::seconds(kMinuteSeconds));
    }
    std::string Log() const { return logtest::ReadWhole(m_dir.file("Quarvell.log")); }
    std::string Record() const { return logtest::ReadWhole(m_dir.file("QuarvellSecurity.log")); }

    logtest::TempFolder m_dir;
};

TEST_F(StrangerLinesTest, EveryLineAStrangerSetsOffPassesOneBudgetWhateverItsWords)
{
    SysLog(nullptr, kLogInfo, "the administrator's line before");
    {
        StrangerLines stranger(true);
        // Kinds no list names: the gate goes by the thread's state.
        for (int i = 0; i < 200; i++) {
            SysLog("", kLogTrace, "a stranger's trace %d", i);
            SysLog("", kLogWarning, "a stranger's warning %d", i);
            SysLog("", kLogError, "a line of a kind added tomorrow %d", i);
        }
        // A scope inside that says "known" lets its lines through.
        StrangerLines known(false);
        SysLog(nullptr, kLogInfo, "a known session's line");
    }
    for (int i = 0; i < 50; i++) SysLog(nullptr, kLogInfo, "the administrator's line %d", i);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "a stranger's") + Count(log, "a line of a kind added tomorrow"), kTraceLinesPerMinute);
    EXPECT_EQ(Count(log, "a known session's line"), 1u);
    EXPECT_EQ(Count(log, "the administrator's line"), 51u);
    // Once the minute is over, the next stranger's line comes after the count.
    std::this_thread::sleep_for(std::chrono::seconds(kMinuteSeconds));
    SysLogChurn(nullptr, kLogTrace, "the next minute's line");
    const std::string later = Log();
    EXPECT_NE(later.find("300 line(s) that connections not logged in set off in the last minute were not written"),
              std::string::npos) << later;
    EXPECT_NE(later.find("the next minute's line"), std::string::npos);
}

TEST_F(StrangerLinesTest, TheSameRefusalIsCountedAndTheRecordTakesABoundedNumber)
{
    for (int i = 0; i < 50; i++) SysLogSecurity("", kLogWarning, "A login from 192.0.2.1 was refused: the same words.");
    for (uint32_t i = 0; i < kSecurityLinesPerMinute + 100; i++)
        SysLogSecurity("", kLogWarning, "A login from 192.0.2.%u was refused: words of its own.", i);
    std::string record = Record();
    EXPECT_EQ(Count(record, "the same words"), 1u);
    EXPECT_EQ(Count(record, "words of its own"), kSecurityLinesPerMinute - 1) << "one line went to the same words";
    // The default log took them too (no stranger's scope was open).
    EXPECT_EQ(Count(Log(), "the same words"), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(kMinuteSeconds));
    SysLogSecurity("", kLogWarning, "A login from 192.0.2.1 was refused: the same words.");
    record = Record();
    EXPECT_NE(record.find("\"A login from 192.0.2.1 was refused: the same words.\" came 49 more time(s)"),
              std::string::npos) << record;
    EXPECT_NE(record.find("101 refused login(s) of other words in the last minute were counted"), std::string::npos)
        << record;
    EXPECT_EQ(Count(record, "the same words."), 3u) << "the count's line and the next minute's own line";
}

}  // namespace
