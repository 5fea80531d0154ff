/*
 * Turns addresses, times, passwords and bytes into text for the REST side, and text back into
 * addresses and times. The functions keep no state between calls. Failure shows only in the
 * returned value, such as the empty text, 0 or an all-zero time, so a caller that must tell bad
 * input apart has to test for it.
 */
#include "console/rest/rest_convert.h"

#include "platform/inetaddr.h"
#include "platform/utc_text.h"
#include "platform/winbase.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

std::string Ip2Str(int family, const void* address)
{
    char text[128] = "";
    if (address == nullptr || (family != STORED_AF_INET && family != STORED_AF_INET6)) return text;
    if (netaddr::inet_ntop(family, address, text, sizeof text) == nullptr) text[0] = '\0';
    return text;
}

int Str2Ip(int family, const char* text, void* address)
{
    if (text == nullptr || address == nullptr) return 0;
    return netaddr::inet_pton(family, text, address);
}

std::string FakePassword(const char* password)
{
    return std::string(password ? std::strlen(password) : 0, '*');
}

std::string Systime2Str(const SYSTEMTIME& time)
{
    static const SYSTEMTIME kNone{};
    return memcmp(&time, &kNone, sizeof time) == 0 ? std::string() : UtcTimeText(time);
}

SYSTEMTIME Str2Systime(const char* text)
{
    SYSTEMTIME time{};
    // Cleared again on failure, so fields the parser may have filled before it gave up never reach
    // the caller.
    if (!ParseUtcTimeText(text, &time)) time = SYSTEMTIME{};
    return time;
}

LONGLONG CdpTimeFromText(const char* text)
{
    int64_t microseconds = 0;
    return ParseUtcTimeText(text, &microseconds) ? static_cast<LONGLONG>(microseconds) : 0;
}

std::string CdpTimeText(LONGLONG microseconds)
{
    return microseconds < 0 ? std::string() : UtcTimeText(static_cast<int64_t>(microseconds));
}

std::string Bin2Str(const void* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    // Read as unsigned so a byte above 127 cannot give a negative index; 0x3A becomes "3" and then
    // "A".
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 15];
    }
    return text;
}
