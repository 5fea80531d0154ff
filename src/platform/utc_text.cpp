// UTC time text: written with gmtime_r, read field by field so nothing but
// the form itself passes.
#include "platform/utc_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Turns a time into fixed-width UTC text and parses such text back, with SYSTEMTIME as the middle
// form both ways. Writing splits microseconds into calendar fields, then formats them. Parsing
// moves one cursor through the text: small helpers each consume a piece or fail, and the calendar
// check runs only once the whole text has matched. No state is shared between calls.
constexpr int64_t kMicrosPerSecond = 1000000;

// count digits at *p as a number; advances *p.
bool Digits(const char** p, int count, int* out)
{
    // The terminating zero is not a digit, so short text stops the loop before anything past its
    // end is read. On failure neither *p nor *out changes.
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!isdigit(static_cast<unsigned char>((*p)[i]))) return false;
        value = value * 10 + ((*p)[i] - '0');
    }
    *p += count;
    *out = value;
    return true;
}

// One or two digits at *p as a number (older text left some fields
// unpadded); advances *p.
bool Field(const char** p, int* out)
{
    // A non-digit at the start also gives a count of 1, which Digits then refuses. "7:" is read as
    // 7, "07" as 7.
    const int count = isdigit(static_cast<unsigned char>((*p)[0])) && isdigit(static_cast<unsigned char>((*p)[1])) ? 2 : 1;
    return Digits(p, count, out);
}

bool Expect(const char** p, char c)
{
    if (**p != c) return false;
    ++*p;
    return true;
}

bool LeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1 to 12, since it indexes the table.
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string UtcTimeText(const SYSTEMTIME& time)
{
    char text[64];
    // The remainders hold each number to its column width, whatever the fields contain.
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear % 10000, time.wMonth % 100,
             time.wDay % 100, time.wHour % 100, time.wMinute % 100, time.wSecond % 100, time.wMilliseconds % 1000);
    return text;
}

std::string UtcTimeText(int64_t microseconds)
{
    // Times before 1970 are written as 1970-01-01 00:00:00.000.
    if (microseconds < 0) microseconds = 0;
    const time_t seconds = static_cast<time_t>(microseconds / kMicrosPerSecond);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    SYSTEMTIME time{};
    time.wYear = static_cast<DWORD>(parts.tm_year + 1900);
    time.wMonth = static_cast<DWORD>(parts.tm_mon + 1);
    time.wDay = static_cast<DWORD>(parts.tm_mday);
    time.wHour = static_cast<DWORD>(parts.tm_hour);
    time.wMinute = static_cast<DWORD>(parts.tm_min);
    time.wSecond = static_cast<DWORD>(parts.tm_sec);
    // Evaluated left to right: 1234567 gives 234567 within the second, then 234 milliseconds.
    time.wMilliseconds = static_cast<DWORD>(microseconds % kMicrosPerSecond / 1000);
    return UtcTimeText(time);
}

bool ParseUtcTimeText(const char* text, SYSTEMTIME* out)
{
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    int year, month, day, hour, minute, second, millis = 0;
    if (!Digits(&p, 4, &year) || !Expect(&p, '-') || !Field(&p, &month) || !Expect(&p, '-') || !Field(&p, &day) ||
        !Expect(&p, ' ') || !Field(&p, &hour) || !Expect(&p, ':') || !Field(&p, &minute) || !Expect(&p, ':') ||
        !Field(&p, &second))
        return false;
    // Milliseconds: ".mmm" (1 to 3 digits, as a fraction) or the older " mmm" (a count).
    if ((*p == '.' || (*p == ' ' && isdigit(static_cast<unsigned char>(p[1]))))) {
        // A space counts as a separator only before a digit, which leaves " UTC" for the suffix
        // test below.
        const bool fraction = *p == '.';
        ++p;
        int digits = 0;
        while (digits < 3 && isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
        // A fourth digit is refused, not dropped.
        if (digits == 0 || isdigit(static_cast<unsigned char>(p[digits]))) return false;
        if (!Digits(&p, digits, &millis)) return false;
        // ".5" is scaled twice to 500, while " 5" stays 5.
        if (fraction)
            for (int i = digits; i < 3; ++i) millis *= 10;
    }
    if (strcmp(p, " UTC") == 0) p += 4;
    if (*p != '\0') return false;
    // The month is tested before DaysInMonth uses it. Fields hold digits only, so hour, minute and
    // second need no lower bound.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    SYSTEMTIME time{};
    time.wYear = static_cast<DWORD>(year);
    time.wMonth = static_cast<DWORD>(month);
    time.wDay = static_cast<DWORD>(day);
    time.wHour = static_cast<DWORD>(hour);
    time.wMinute = static_cast<DWORD>(minute);
    time.wSecond = static_cast<DWORD>(second);
    time.wMilliseconds = static_cast<DWORD>(millis);
    *out = time;
    return true;
}

bool ParseUtcTimeText(const char* text, int64_t* microseconds)
{
    SYSTEMTIME time{};
    if (microseconds == nullptr || !ParseUtcTimeText(text, &time)) return false;
    struct tm parts {};
    parts.tm_year = static_cast<int>(time.wYear) - 1900;
    parts.tm_mon = static_cast<int>(time.wMonth) - 1;
    parts.tm_mday = static_cast<int>(time.wDay);
    parts.tm_hour = static_cast<int>(time.wHour);
    parts.tm_min = static_cast<int>(time.wMinute);
    parts.tm_sec = static_cast<int>(time.wSecond);
    // timegm reads the fields as UTC; mktime would apply the local time zone. Accepted years start
    // at 1970, so -1 cannot be a valid result here.
    const time_t seconds = timegm(&parts);
    if (seconds == static_cast<time_t>(-1)) return false;
    *microseconds = static_cast<int64_t>(seconds) * kMicrosPerSecond + static_cast<int64_t>(time.wMilliseconds) * 1000;
    return true;
}
