// The one text form of a time on the wire, in the console's answers and on
// its pages: UTC, "YYYY-MM-DD HH:MM:SS.mmm" (every field padded). Requests
// may leave the milliseconds out, give them as a fourth field after a space
// (the older form), or end the text in " UTC" as the pages show it.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <string>

// Microseconds since 1970-01-01 00:00 UTC as text; the microseconds below a
// millisecond are dropped.
std::string UtcTimeText(int64_t microseconds);
// The text of a broken-down UTC time (the fields of a SYSTEMTIME).
std::string UtcTimeText(const SYSTEMTIME& time);
// The reverse: false for text that is not a whole, real time in this form
// (a day that the month lacks, a year before 1970, anything after it).
bool ParseUtcTimeText(const char* text, int64_t* microseconds);
bool ParseUtcTimeText(const char* text, SYSTEMTIME* time);
