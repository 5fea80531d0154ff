// Address text conversion of the service (see inetaddr.h for the contract).
#include "platform/inetaddr.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace netaddr {
namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// Value of a hexadecimal digit of either case, or -1.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies a finished text out only when it fits with its terminating zero,
// so a short buffer is never left holding a partial address.
const char* CopyOut(const char* built, size_t length, char* text, socklen_t size)
{
    if (text == nullptr || length + 1 > size) return nullptr;
    std::memcpy(text, built, length + 1);
    return text;
}

int FormatDotted(const BYTE* a, char* out, size_t size)
{
    return std::snprintf(out, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

bool AllZero(const BYTE* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Strict dotted quad: four parts, digits only, no leading zero, each <= 255,
// and nothing after the fourth part.
bool ParseIpv4(const char* p, BYTE out[4])
{
    BYTE parts[4];
    int count = 0;
    for (;;) {
        if (!IsDecimal(*p)) return false;
        if (*p == '0' && IsDecimal(p[1])) return false;
        unsigned value = 0;
        int digits = 0;
        while (IsDecimal(*p)) {
            if (++digits > 3) return false;
            value = value * 10 + unsigned(*p - '0');
            ++p;
        }
        if (value > 255 || count == 4) return false;
        parts[count++] = BYTE(value);
        if (*p == '\0') break;
        if (*p != '.') return false;
        ++p;
    }
    if (count != 4) return false;
    std::memcpy(out, parts, 4);
    return true;
}

// Reads one group of 1 to 4 hex digits at p; answers the digit count (0 when
// there is none, -1 for a fifth digit) and advances p past the digits.
int ReadGroup(const char*& p, unsigned& value)
{
    int digits = 0;
    value = 0;
    for (int v; (v = HexValue(*p)) >= 0; ++p) {
        if (++digits > 4) return -1;
        value = value * 16 + unsigned(v);
    }
    return digits;
}

// Moves the groups written after "::" to the end of the 16 bytes.
void ExpandGap(BYTE buf[16], size_t gap, size_t filled)
{
    size_t tail = filled - gap;
    std::memmove(buf + 16 - tail, buf + gap, tail);
    std::memset(buf + gap, 0, 16 - tail - gap);
}

bool ParseIpv6(const char* p, BYTE out[16])
{
    BYTE buf[16] = {};
    size_t filled = 0;
    long gap = -1;
    if (*p == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    while (*p != '\0') {
        const char* groupStart = p;
        unsigned value;
        int digits = ReadGroup(p, value);
        if (digits <= 0) return false;
        if (*p == '.') {
            // An embedded IPv4 tail ends the text and fills four bytes.
            if (filled > 12 || !ParseIpv4(groupStart, buf + filled)) return false;
            filled += 4;
            break;
        }
        if (filled + 2 > 16) return false;
        buf[filled++] = BYTE(value >> 8);
        buf[filled++] = BYTE(value);
        if (*p == '\0') break;
        if (*p != ':') return false;
        ++p;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = long(filled);
            ++p;
        }
        // A single trailing ':' after the last group is accepted: the loop ends.
    }
    if (gap >= 0) {
        if (filled == 16) return false;
        ExpandGap(buf, size_t(gap), filled);
    } else if (filled != 16) {
        return false;
    }
    std::memcpy(out, buf, 16);
    return true;
}

// The first longest run of zero groups; a single zero group counts as a run.
void LongestZeroRun(const unsigned groups[8], int& start, int& length)
{
    start = -1;
    length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > length) { start = i; length = j - i; }
        i = j;
    }
}

size_t FormatGroups(const BYTE* a, char* out, size_t size)
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
    int runStart, runLength;
    LongestZeroRun(groups, runStart, runLength);
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            n += size_t(std::snprintf(out + n, size - n, "::"));
            i += runLength - 1;
            continue;
        }
        bool afterRun = runStart >= 0 && i == runStart + runLength;
        const char* sep = (i == 0 || afterRun) ? "" : ":";
        n += size_t(std::snprintf(out + n, size - n, "%s%x", sep, groups[i]));
    }
    return n;
}

}  // namespace

int ToSocketFamily(int storedFamily)
{
    if (storedFamily == STORED_AF_INET) return AF_INET;
    if (storedFamily == STORED_AF_INET6) return AF_INET6;
    return -1;
}

int FromSocketFamily(int socketFamily)
{
    if (socketFamily == AF_INET) return STORED_AF_INET;
    if (socketFamily == AF_INET6) return STORED_AF_INET6;
    return -1;
}

const char* inet_ntop4(const BYTE* address, char* text, socklen_t size)
{
    if (address == nullptr) return nullptr;
    char built[kMaxAddressText];
    int n = FormatDotted(address, built, sizeof built);
    return CopyOut(built, size_t(n), text, size);
}

const char* inet_ntop6(const BYTE* a, char* text, socklen_t size)
{
    if (a == nullptr) return nullptr;
    char built[kMaxAddressText];
    size_t n;
    if (AllZero(a, 16)) {
        // The unspecified address has a text of its own; callers print it.
        n = size_t(std::snprintf(built, sizeof built, "::"));
    } else if (AllZero(a, 10) && a[10] == 0xFF && a[11] == 0xFF) {
        n = size_t(std::snprintf(built, sizeof built, "::ffff:"));
        n += size_t(FormatDotted(a + 12, built + n, sizeof built - n));
    } else if (AllZero(a, 12) && (a[12] | a[13] | a[14] | (a[15] & 0xFE)) != 0) {
        // IPv4-compatible: last four bytes as a big-endian number above 1.
        n = size_t(std::snprintf(built, sizeof built, "::"));
        n += size_t(FormatDotted(a + 12, built + n, sizeof built - n));
    } else {
        n = FormatGroups(a, built, sizeof built);
    }
    return CopyOut(built, n, text, size);
}

const char* inet_ntop(int family, const void* address, char* text, socklen_t size)
{
    const BYTE* a = static_cast<const BYTE*>(address);
    if (family == STORED_AF_INET) return inet_ntop4(a, text, size);
    if (family == STORED_AF_INET6) return inet_ntop6(a, text, size);
    return nullptr;
}

int inet_pton(int family, const char* text, void* address)
{
    if (family != STORED_AF_INET && family != STORED_AF_INET6) return -1;
    if (text == nullptr || address == nullptr) return 0;
    BYTE* out = static_cast<BYTE*>(address);
    bool ok = family == STORED_AF_INET ? ParseIpv4(text, out) : ParseIpv6(text, out);
    return ok ? 1 : 0;
}

int ipv6valid(const BYTE* address)
{
    return address != nullptr && !AllZero(address, 16) ? 1 : 0;
}

char* MacToStr(const BYTE* bytes, int count, char* text, size_t size)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t needed = count > 0 ? size_t(count) * 3 : 1;
    if (text == nullptr || size < needed) return nullptr;
    size_t n = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text[n++] = '-';
        text[n++] = kHex[bytes[i] >> 4];
        text[n++] = kHex[bytes[i] & 0x0F];
    }
    text[n] = '\0';
    return text;
}

char* MacToStr(const BYTE* bytes, int count, char* text)
{
    size_t needed = count > 0 ? size_t(count) * 3 : 1;
    return MacToStr(bytes, count, text, needed);
}

namespace {

// Reads two hex digits at p (never past a terminating zero).
bool ReadPair(const char*& p, BYTE& value)
{
    int hi = HexValue(p[0]);
    if (hi < 0) return false;
    int lo = HexValue(p[1]);
    if (lo < 0) return false;
    value = BYTE(hi << 4 | lo);
    p += 2;
    return true;
}

bool ParseMac(const char* p, BYTE mac[6])
{
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p == '-') ++p;
        if (!ReadPair(p, mac[i])) return false;
    }
    // Only more pairs may follow, as in the eight-byte text MacToStr writes.
    for (BYTE ignored; *p != '\0';) {
        if (*p == '-') ++p;
        if (!ReadPair(p, ignored)) return false;
    }
    return true;
}

}  // namespace

int StrToMac(const char* text, BYTE* mac)
{
    if (mac == nullptr) return 0;
    BYTE parsed[6];
    std::memset(mac, 0, 8);
    if (text == nullptr || !ParseMac(text, parsed)) return 0;
    std::memcpy(mac, parsed, 6);
    return 1;
}

}  // namespace netaddr
