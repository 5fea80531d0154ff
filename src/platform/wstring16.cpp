// UTF-16 string helpers. Wide and narrow forms convert one unit per byte,
// not by encoding, so UTF-8 names travel through the wide form byte by byte.
#include "platform/wstring16.h"

namespace {

// A byte becomes a unit by sign extension, so narrowing restores the byte.
WCHAR WidenByte(char c)
{
    return (WCHAR)(int16_t)(signed char)c;
}

// Only 'A'..'Z' change: units above 0xFF are not characters of any C locale,
// and handing them to tolower() would be undefined behaviour.
unsigned LowerUnit(unsigned u)
{
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

size_t utf16len(const WCHAR* str)
{
    size_t n = 0;
    while (str[n] != 0)
        ++n;
    return n;
}

size_t char16len(const WCHAR* utf16)
{
    return utf16len(utf16);
}

WCHAR* char16cpy(WCHAR* dest, const WCHAR* source)
{
    size_t i = 0;
    do {
        dest[i] = source[i];
    } while (source[i++] != 0);
    return dest;
}

WCHAR* utf16ncpy(WCHAR* dest, const WCHAR* source, size_t count)
{
    size_t i = 0;
    for (; i < count && source[i] != 0; ++i)
        dest[i] = source[i];
    for (; i < count; ++i)
        dest[i] = 0;
    return dest;
}

WCHAR* char16ncpy(WCHAR* dest, const WCHAR* source, size_t count)
{
    return utf16ncpy(dest, source, count);
}

WCHAR* utf16cat(WCHAR* dst, const WCHAR* src)
{
    char16cpy(dst + utf16len(dst), src);
    return dst;
}

WCHAR* utf16cat2(WCHAR* dst, const char* src)
{
    WCHAR* out = dst + utf16len(dst);
    while (*src != 0)
        *out++ = WidenByte(*src++);
    *out = 0;
    return dst;
}

int char16ncmp(const WCHAR* str1, const WCHAR* str2, size_t maxcount)
{
    for (size_t i = 0; i < maxcount; ++i) {
        if (str1[i] != str2[i] || str1[i] == 0)
            return (int)(uint16_t)str1[i] - (int)(uint16_t)str2[i];
    }
    return 0;
}

int utf8icmp(const WCHAR* cs, const WCHAR* ct)
{
    for (size_t i = 0;; ++i) {
        int a = (int)LowerUnit(cs[i]);
        int b = (int)LowerUnit(ct[i]);
        if (a != b || a == 0)
            return a - b;
    }
}

int utf8icmp2(const WCHAR* cs, const wchar_t* ct)
{
    for (size_t i = 0;; ++i) {
        int a = (int)LowerUnit(cs[i]);
        int b = (int)LowerUnit((uint16_t)ct[i]);
        if (a != b || a == 0)
            return a - b;
    }
}

int strtoutf16(WCHAR* dst, const char* src, int Size)
{
    int n = 0;
    for (; n < Size && src[n] != 0; ++n)
        dst[n] = WidenByte(src[n]);
    return n;
}

int strtochar16(WCHAR* dst, const char* src, int Size)
{
    return strtoutf16(dst, src, Size);
}

int char16tostr(char* dst, const WCHAR* src, int Size)
{
    int n = 0;
    for (; n < Size && src[n] != 0; ++n)
        dst[n] = (char)(uint8_t)src[n];
    return n;
}
