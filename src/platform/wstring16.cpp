// UTF-16 string helpers. Wide and narrow forms convert one unit per byte,
// not by encoding, so UTF-8 names travel through the wide form byte by byte.
#include "platform/wstring16.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A byte becomes a unit by sign extension, so narrowing restores the byte.
WCHAR WidenByte(char c)
{
    // Going through signed char gives the same unit whether plain char is signed or not: byte 0xC3
    // becomes 0xFFC3, and its low byte is 0xC3 again.
    return (WCHAR)(int16_t)(signed char)c;
}

// Only 'A'..'Z' change: units above 0xFF are not characters of any C locale,
// and handing them to tolower() would be undefined behaviour.
unsigned LowerUnit(unsigned u)
{
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

// Counts units, not characters: a surrogate pair counts as 2. str must not be null.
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
    // The test comes after the copy, so the ending 0 is copied too; dest needs room for the length
    // plus one.
    do {
        dest[i] = source[i];
    } while (source[i++] != 0);
    return dest;
}

// Works like strncpy: exactly count units are written, and there is no ending 0 when source has
// count units or more. With count 4, "ab" gives a, b, 0, 0, while "abcd" gives just its four
// units.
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
    // The copy starts on the old ending 0 of dst. No size is passed, so the caller must have made
    // room for both strings and one 0.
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
        // Equal units that are both 0 end the loop with a difference of 0, so neither string is
        // read past its end.
        if (str1[i] != str2[i] || str1[i] == 0)
            return (int)(uint16_t)str1[i] - (int)(uint16_t)str2[i];
    }
    return 0;
}

// Compares UTF-16 units, not UTF-8 bytes, and ignores case for A to Z only. The order is that of
// the lowered units, so '_' (0x5F) sorts before 'A', which counts as 0x61.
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
        // wchar_t is wider than a unit on Linux; only its low 16 bits take part, so characters up
        // to U+FFFF compare by their full value.
        int b = (int)LowerUnit((uint16_t)ct[i]);
        if (a != b || a == 0)
            return a - b;
    }
}

// Writes no ending 0: the caller places it using the returned count. "abc" with Size 8 returns 3
// and leaves dst[3] as it was.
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

namespace {

// The length of the UTF-8 character at text (no overlong forms, surrogates
// or values past U+10FFFF) within left bytes; 0 when there is none.
size_t Utf8Length(const unsigned char* text, size_t left, uint32_t* cp)
{
    const unsigned char lead = text[0];
    // Leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values past
    // U+10FFFF, so they get length 0 like a stray continuation byte.
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || n > left)
        return 0;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t value = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3F);
    }
    // The smallest value that needs each length, indexed by n. E0 80 80 decodes to 0, below 0x800,
    // and is refused as overlong.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((n > 1 && value < least[n]) || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    *cp = value;
    return n;
}

bool IsUtf8(const unsigned char* text, size_t length)
{
    uint32_t cp = 0;
    for (size_t at = 0; at < length;) {
        const size_t n = Utf8Length(text + at, length - at, &cp);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

}  // namespace

size_t Utf8ToUtf16(const char* text, size_t textMax, WCHAR* out, size_t units)
{
    if (text == nullptr)
        return 0;
    const size_t length = strnlen(text, textMax);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    // The choice is made for the whole text: one bad byte sends all of it down the byte path, so
    // C3 A9 FF becomes three units rather than one character and a stray.
    if (!IsUtf8(bytes, length)) {
        for (; written < length && written < units; ++written) out[written] = bytes[written];
        return written;
    }
    uint32_t cp = 0;
    for (size_t at = 0; at < length;) {
        // This cannot return 0 and stall the loop, because IsUtf8 has just accepted the same
        // bytes.
        at += Utf8Length(bytes + at, length - at, &cp);
        const size_t need = cp >= 0x10000 ? 2 : 1;
        if (written + need > units)
            break;
        if (need == 2) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D give 0xD83D and its lower
            // ten 0x200 give 0xDE00.
            out[written++] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            out[written++] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[written++] = static_cast<WCHAR>(cp);
        }
    }
    return written;
}

size_t Utf16ToUtf8(const WCHAR* in, size_t units, char* out, size_t size)
{
    if (size == 0)
        return 0;
    size_t count = 0;
    bool bytes = true;
    for (; count < units && in[count] != 0; ++count) bytes = bytes && in[count] <= 0xFF;
    std::string text;
    if (bytes) {
        for (size_t i = 0; i < count; ++i) text.push_back(static_cast<char>(in[i]));
        // Units C3 A9 pass and stay those two bytes; a lone E9 is not UTF-8, so it is encoded
        // below, also as C3 A9. Plain ASCII is finished here.
        bytes = IsUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    if (!bytes) {
        text.clear();
        for (size_t i = 0; i < count; ++i) {
            uint32_t cp = in[i];
            // The bound on i + 1 keeps the look-ahead inside the counted units; the pair's second
            // half is consumed by the ++i in the sum.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
                cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
            else if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xFFFD;  // a lone surrogate is no character
            if (cp < 0x80) {
                text.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                text.push_back(static_cast<char>(0xC0 | cp >> 6));
                text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                text.push_back(static_cast<char>(0xE0 | cp >> 12));
                text.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                text.push_back(static_cast<char>(0xF0 | cp >> 18));
                text.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
                text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        }
    }
    // Cut before the first character that does not fit whole.
    size_t end = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    uint32_t cp = 0;
    while (end < text.size()) {
        size_t n = Utf8Length(data + end, text.size() - end, &cp);
        if (n == 0)
            n = 1;
        // One byte is kept for the ending 0, and size is not 0 here, so size - 1 cannot wrap. With
        // size 3, "a" fits but a two-byte character after it would end at 3, past 2, and is left
        // out whole.
        if (end + n > size - 1)
            break;
        end += n;
    }
    memcpy(out, text.data(), end);
    out[end] = '\0';
    return end;
}

// Keeps the low byte of each unit, which undoes WidenByte; a unit such as 0x20AC loses its upper
// half. No ending 0 is written.
int char16tostr(char* dst, const WCHAR* src, int Size)
{
    int n = 0;
    for (; n < Size && src[n] != 0; ++n)
        dst[n] = (char)(uint8_t)src[n];
    return n;
}
