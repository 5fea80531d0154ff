// Text of a log line: the message formatting, the escaping of control
// characters and the fixed line layout.
#pragma once

#include "platform/wintypes.h"
#include <cstdarg>
#include <string>

// One formatted message holds at most kLogTextMax - 1 characters.
constexpr size_t kLogTextMax = 10240;
// A source name longer than this is cut: names are short, and a bounded line
// stays well inside one read chunk of the line scanner.
constexpr size_t kLogSourceMax = 1024;

// Replaces the "I64" size prefix of %I64d, %I64u, %I64x, %I64X and %I64o with
// "ll", so the C library formats 64-bit arguments written for that prefix.
std::string RewriteI64(const char* format);

// Formats into at most kLogTextMax - 1 characters; longer text is cut.
std::string FormatLogText(const char* format, va_list args);

// Writes CR, LF, TAB and every other control byte as \r, \n, \t or \xHH, so
// outside text can never start a line of its own in the log.
std::string EscapeControl(const char* text, size_t maxLength);

// "1 level date time source text\r\n", or "0 level date time text\r\n" when
// the source is null or empty. The source and text are escaped here.
std::string FormatLogLine(const char* source, int level, const SYSTEMTIME& time,
                          const char* text);
