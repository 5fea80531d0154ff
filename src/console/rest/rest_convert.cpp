#include "console/rest/rest_convert.h"

#include "platform/inetaddr.h"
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
    char text[128];
    std::snprintf(text, sizeof text, "%02d-%02d-%d %02d:%02d:%02d %d", static_cast<int>(time.wYear),
                  static_cast<int>(time.wMonth), static_cast<int>(time.wDay), static_cast<int>(time.wHour),
                  static_cast<int>(time.wMinute), static_cast<int>(time.wSecond),
                  static_cast<int>(time.wMilliseconds));
    return text;
}

SYSTEMTIME Str2Systime(const char* text)
{
    SYSTEMTIME time{};
    if (text == nullptr) return time;
    int fields[7] = {};
    std::sscanf(text, "%d-%d-%d%d:%d:%d%d", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5],
                &fields[6]);
    time.wYear = static_cast<DWORD>(fields[0]);
    time.wMonth = static_cast<DWORD>(fields[1]);
    time.wDay = static_cast<DWORD>(fields[2]);
    time.wHour = static_cast<DWORD>(fields[3]);
    time.wMinute = static_cast<DWORD>(fields[4]);
    time.wSecond = static_cast<DWORD>(fields[5]);
    time.wMilliseconds = static_cast<DWORD>(fields[6]);
    return time;
}

LONGLONG CdpTimeFromText(const char* text)
{
    const SYSTEMTIME time = Str2Systime(text);
    if (time.wYear < 1970 || time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 || time.wDay > 31 ||
        time.wHour > 23 || time.wMinute > 59 || time.wSecond > 60 || time.wMilliseconds > 999)
        return 0;
    time_t seconds = 0;
    SystemTimeToTimet(&time, &seconds);
    if (seconds < 0) return 0;
    return static_cast<LONGLONG>(seconds) * 1000000 + static_cast<LONGLONG>(time.wMilliseconds) * 1000;
}

std::string CdpTimeText(LONGLONG microseconds)
{
    const time_t seconds = static_cast<time_t>(microseconds / 1000000);
    struct tm parts {};
    if (microseconds < 0 || gmtime_r(&seconds, &parts) == nullptr) return "";
    SYSTEMTIME time{};
    time.wYear = static_cast<DWORD>(parts.tm_year + 1900);
    time.wMonth = static_cast<DWORD>(parts.tm_mon + 1);
    time.wDay = static_cast<DWORD>(parts.tm_mday);
    time.wHour = static_cast<DWORD>(parts.tm_hour);
    time.wMinute = static_cast<DWORD>(parts.tm_min);
    time.wSecond = static_cast<DWORD>(parts.tm_sec);
    time.wMilliseconds = static_cast<DWORD>(microseconds % 1000000 / 1000);
    return Systime2Str(time);
}

std::string Bin2Str(const void* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 15];
    }
    return text;
}
