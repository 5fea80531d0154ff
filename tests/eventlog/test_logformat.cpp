// The text of log lines: layout, the %I64 prefix, escaping and the length cap.
#include "eventlog/log_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the formatting functions as plain text in, text out, with no log file or clock involved.
// Format turns a variable argument list into the va_list that FormatLogText takes, and At builds a
// fixed time so that whole lines can be compared literally. RewriteI64 and EscapeControl are also
// called directly, which shows which step broke when a full line is wrong.
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatLogText(format, args);
    va_end(args);
    return text;
}

SYSTEMTIME At(DWORD year, DWORD month, DWORD day, DWORD hour, DWORD minute, DWORD second)
{
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// The first field is 1 when a source is given and 0 for null or an empty one. The space before the
// text stays even when the text is empty.
TEST(LogFormat, LineLayoutWithAndWithoutSource)
{
    struct Case {
        const char* source;
        int level;
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, 0, "Service started", "0 0 2024-03-05 09:07:03 Service started\r\n"},
        {"", 0, "Service started", "0 0 2024-03-05 09:07:03 Service started\r\n"},
        {"disk1", 2, "Service started", "1 2 2024-03-05 09:07:03 disk1 Service started\r\n"},
        {"t", -5, "", "1 -5 2024-03-05 09:07:03 t \r\n"},
        {nullptr, 1, "", "0 1 2024-03-05 09:07:03 \r\n"},
    };
    SYSTEMTIME t = At(2024, 3, 5, 9, 7, 3);
    for (const Case& c : cases)
        EXPECT_EQ(FormatLogLine(c.source, c.level, t, c.text), c.expected) << c.text;
}

// Backslashes and bytes above 0x7F pass unchanged, so UTF-8 survives. Source and text are both
// escaped, leaving the closing CR LF as the one line break.
TEST(LogFormat, ControlCharactersNeverStartALine)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"bell\x07", "bell\\x07"},
        {"esc\x1b[1m", "esc\\x1B[1m"},
        {"del\x7f", "del\\x7F"},
        {"plain \\ text \xc3\xa9", "plain \\ text \xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeControl(c.in, 100), c.out) << c.in;

    SYSTEMTIME t = At(2024, 1, 2, 3, 4, 5);
    std::string line = FormatLogLine("iqn\r\n1 2 forged", 0, t, "evil\r\n0 0 2024-01-01 00:00:00 x");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), line.size() - 2);
}

// Flags and width are kept. "%%" is consumed as a pair, so the I64 after it is ordinary text.
TEST(LogFormat, I64PrefixBecomesLongLong)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%I64d", "%lld"},
        {"%I64u %I64x %I64X %I64o", "%llu %llx %llX %llo"},
        {"%-20I64d|%08I64u", "%-20lld|%08llu"},
        {"100%% %I64d", "100%% %lld"},
        {"%%I64d", "%%I64d"},
        {"%s I64d %d", "%s I64d %d"},
        {"trailing %", "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RewriteI64(c.in), c.out) << c.in;

    EXPECT_EQ(Format("%I64d %I64u", (long long)INT64_MIN, (unsigned long long)UINT64_MAX),
              "-9223372036854775808 18446744073709551615");
}

TEST(LogFormat, LongTextIsCutNotOverflowed)
{
    std::string big(50000, 'x');
    // The first argument alone exceeds the cap, so nothing of "tail" may appear.
    std::string text = Format("%s%s", big.c_str(), "tail");
    EXPECT_EQ(text.size(), kLogTextMax - 1);
    EXPECT_EQ(text, std::string(kLogTextMax - 1, 'x'));
    EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
