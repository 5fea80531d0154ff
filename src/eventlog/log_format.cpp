/*
 * Turns a printf-style message into one bounded line of the log. FormatLogText() expands the
 * caller's format and arguments; FormatLogLine() then escapes source and text and joins them
 * behind a flag, level and time. Escaping comes after expansion, so control bytes brought in by an
 * argument are caught too. The functions share no state.
 */
#include "eventlog/log_format.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsPrintfFlagOrWidth(char c)
{
    return std::strchr("-+ #0123456789.*'", c) != nullptr;
}

bool IsIntegerConversion(char c)
{
    return std::strchr("diuxXo", c) != nullptr;
}

}  // namespace

std::string RewriteI64(const char* format)
{
    std::string out;
    out.reserve(std::strlen(format) + 8);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // The test of *p comes first because strchr also finds the terminating NUL, which would
        // carry p past the end.
        while (*p && IsPrintfFlagOrWidth(*p))
            out += *p++;
        // "%08I64x" becomes "%08llx": the next turns of the loop copy the x. "%I64s" stays as it
        // is.
        if (std::strncmp(p, "I64", 3) == 0 && IsIntegerConversion(p[3])) {
            out += "ll";
            p += 3;
        }
    }
    return out;
}

std::string FormatLogText(const char* format, va_list args)
{
    if (!format)
        return std::string();
    std::string fmt = RewriteI64(format);
    char buffer[kLogTextMax];
    int n = std::vsnprintf(buffer, sizeof buffer, fmt.c_str(), args);
    if (n < 0)
        return std::string();
    // vsnprintf returns the length the whole text needs, so a 12000-character message gives n =
    // 12000 but only 10239 characters are in the buffer.
    size_t length = (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1;
    return std::string(buffer, length);
}

std::string EscapeControl(const char* text, size_t maxLength)
{
    std::string out;
    if (!text)
        return out;
    size_t length = strnlen(text, maxLength);
    out.reserve(length + 16);
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so bytes from 0x80 up pass through unchanged instead of comparing as negative.
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7F) {
            out += (char)c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string FormatLogLine(const char* source, int level, const SYSTEMTIME& time,
                          const char* text)
{
    char date[48];
    char clock[48];
    std::snprintf(date, sizeof date, "%02d-%02d-%02d", (int)time.wYear, (int)time.wMonth,
                  (int)time.wDay);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", (int)time.wHour, (int)time.wMinute,
                  (int)time.wSecond);
    std::string body = EscapeControl(text, kLogTextMax);
    bool hasSource = source && *source;
    // The leading digit tells a reader whether a source field stands before the text.
    std::string line = hasSource ? "1 " : "0 ";
    line += std::to_string(level);
    line += ' ';
    line += date;
    line += ' ';
    line += clock;
    line += ' ';
    if (hasSource) {
        line += EscapeControl(source, kLogSourceMax);
        line += ' ';
    }
    line += body;
    line += "\r\n";
    return line;
}
