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
// "year-MM-day HH:MM:SS ms", the day not padded.
std::string Systime2Str(const SYSTEMTIME& time);
// The reverse of Systime2Str; fields not read are 0.
SYSTEMTIME Str2Systime(const char* text);
// A CDP point in time (microseconds since 1970-01-01 00:00 UTC, as the CDP
// journal counts) from a Str2Systime text read as UTC; 0, which no journal
// holds, for text that names no time after 1970.
LONGLONG CdpTimeFromText(const char* text);
// The Systime2Str text of a CDP point in time, to the millisecond.
std::string CdpTimeText(LONGLONG microseconds);
// Two upper-case hex digits a byte.
std::string Bin2Str(const void* bytes, size_t count);
// A fixed-size text field up to its terminator or its end.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
