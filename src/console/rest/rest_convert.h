// Value conversions the REST handlers share: addresses, masked passwords,
// times and byte strings as text.
#pragma once

#include "platform/wintypes.h"

#include <cstring>
#include <string>

// Dotted IPv4 for family 2, IPv6 text for family 30, else the empty text.
std::string Ip2Str(int family, const void* address);
// The address of the text: 1 after writing it, 0 for bad text, -1 for
// another family.
int Str2Ip(int family, const char* text, void* address);
// One "*" per byte of the password.
std::string FakePassword(const char* password);
// A time as the console shows and takes it (platform/utc_text.h: UTC,
// "YYYY-MM-DD HH:MM:SS.mmm"); an all-zero time (none set) is the empty text.
std::string Systime2Str(const SYSTEMTIME& time);
// The reverse; all fields 0 for text that is not such a time.
SYSTEMTIME Str2Systime(const char* text);
// A CDP point in time (microseconds since 1970-01-01 00:00 UTC, as the CDP
// journal counts) from its text; 0, which no journal holds, for text that
// is not a time.
LONGLONG CdpTimeFromText(const char* text);
// The text of a CDP point in time, to the millisecond.
std::string CdpTimeText(LONGLONG microseconds);
// Two upper-case hex digits a byte.
std::string Bin2Str(const void* bytes, size_t count);
// A fixed-size text field up to its terminator or its end.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
