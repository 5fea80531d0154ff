// Base64 encoding and group-by-group decoding.
#include "configdb/base64.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 'b' gives 27 and '0' gives 52. The padding sign is no symbol and answers -1, so callers test for
// it beforehand.
int symbol_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes one group of four characters into up to three bytes; answers the
// byte count, or -1 when the group is malformed.
int decode_group(const char* g, unsigned char bytes[3])
{
    // decode has already seen that g[0] is not the terminator; testing the rest from left to right
    // stops at the first terminator and reads nothing behind it.
    if (g[1] == '\0' || g[2] == '\0' || g[3] == '\0') return -1;
    if (g[0] == '=' || g[1] == '=') return -1;
    if (g[2] == '=' && g[3] != '=') return -1;
    int v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = g[i] == '=' ? 0 : symbol_value(g[i]);
        if (v[i] < 0) return -1;  // a stray character inside a group
    }
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    uint32_t bits = ((uint32_t)v[0] << 18) | ((uint32_t)v[1] << 12) | ((uint32_t)v[2] << 6) | v[3];
    bytes[0] = (unsigned char)(bits >> 16);
    bytes[1] = (unsigned char)(bits >> 8);
    bytes[2] = (unsigned char)bits;
    if (g[2] == '=') return 1;
    if (g[3] == '=') return 2;
    return 3;
}

int decode(const char* text, unsigned char* out, size_t capacity)
{
    size_t written = 0;
    for (const char* g = text;; g += 4) {
        // A leading '=' is let through so that decode_group refuses it with -1, while a line break
        // here simply ends the text.
        if (*g == '\0' || (*g != '=' && symbol_value(*g) < 0)) break;
        unsigned char bytes[3];
        int n = decode_group(g, bytes);
        if (n < 0) return -1;
        for (int i = 0; i < n && written < capacity; i++) out[written++] = bytes[i];
        // Leaves before the next group is looked at, so malformed text beyond the capacity goes
        // unreported.
        if (written >= capacity) break;
        // Another group could add three bytes, so stopping here keeps the count within int.
        if (written > INT_MAX - 3) break;
    }
    return (int)written;
}

}  // namespace

int base64_encode(const void* data, int count, char** out)
{
    if (count < 1) {
        *out = (char*)std::malloc(1);
        if (!*out) return -1;
        **out = '\0';
        return 0;
    }
    // 64-bit size arithmetic: a count near INT_MAX must not wrap the buffer size.
    const uint64_t groups = ((uint64_t)count + 2) / 3;
    // This limit also bounds count well below INT_MAX, so i += 3 in the loop cannot overflow.
    if (groups * 4 > (uint64_t)INT_MAX) return -1;
    char* text = (char*)std::malloc((size_t)(groups * 4 + 1));
    if (!text) return -1;

    const unsigned char* in = (const unsigned char*)data;
    char* p = text;
    for (int i = 0; i < count; i += 3) {
        int left = count - i;
        // Missing input bytes stay zero: a lone 'M' is 0x4D0000 and becomes "TQ==".
        uint32_t bits = (uint32_t)in[i] << 16;
        if (left > 1) bits |= (uint32_t)in[i + 1] << 8;
        if (left > 2) bits |= in[i + 2];
        *p++ = kAlphabet[(bits >> 18) & 63];
        *p++ = kAlphabet[(bits >> 12) & 63];
        *p++ = left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
        *p++ = left > 2 ? kAlphabet[bits & 63] : '=';
    }
    *p = '\0';
    *out = text;
    return (int)(p - text);
}

int base64_decode(const char* text, void* out)
{
    return decode(text, (unsigned char*)out, SIZE_MAX);
}

int base64_decode_max(const char* text, void* out, size_t capacity)
{
    return decode(text, (unsigned char*)out, capacity);
}
