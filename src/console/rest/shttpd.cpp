/*
 * Gives handlers printf-style output into the request's answer buffer, and lookups in its header
 * block and in URL-encoded text. Header and environment lookups return pointers into text the
 * request record holds, so these last no longer than that text; variables are decoded into the
 * caller's buffer. The answer's position is kept in output.written, which successive prints move
 * forward until the buffer is full.
 */
#include "console/rest/shttpd.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

int shttpd_printf(shttpd_arg* arg, const char* format, ...)
{
    if (arg == nullptr || format == nullptr) return 0;
    shttpd_output& out = arg->output;
    // After a cut answer written equals capacity, so later prints add nothing. With capacity 10
    // and written 4 the room is 6: a text of 5 moves written to 9, one of 6 or more moves it to 10
    // and loses its tail.
    if (out.data == nullptr || out.capacity <= 0 || out.written < 0 || out.written >= out.capacity) return 0;
    const int room = out.capacity - out.written;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(out.data + out.written, static_cast<size_t>(room), format, args);
    va_end(args);
    if (length < 0) return 0;
    // A cut answer fills the buffer to its end, its last byte the terminator.
    const int added = length < room ? length : room;
    out.written += added;
    return added;
}

const char* shttpd_get_header(shttpd_arg* arg, const char* name)
{
    if (arg == nullptr || name == nullptr || arg->request == nullptr || arg->request->headers == nullptr)
        return nullptr;
    const size_t nameLength = std::strlen(name);
    for (const char* line = arg->request->headers; *line != '\0';) {
        const char* end = std::strstr(line, "\r\n");
        const size_t lineLength = end ? static_cast<size_t>(end - line) : std::strlen(line);
        // The length test needs at least one byte after the colon, so "Host:" alone counts as
        // absent while "Host: " is found with an empty value.
        if (lineLength > nameLength + 1 && strncasecmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            const char* value = line + nameLength + 1;
            while (*value == ' ' || *value == '\t') value++;
            return value;
        }
        if (end == nullptr) break;
        line = end + 2;
    }
    return nullptr;
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL-decodes [value, end) into out; "%" without two hex digits stays.
int DecodeValue(const char* value, const char* end, char* out, int size)
{
    int produced = 0;
    for (const char* p = value; p < end && produced < size - 1; p++) {
        if (*p == '+') {
            out[produced++] = ' ';
        } else if (*p == '%' && end - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
            // "%41" gives 4 << 4 | 1 = 65, the letter A. The test for three bytes left keeps both
            // digits inside the value, so a "%4" at its end is copied as it stands.
            out[produced++] = static_cast<char>(HexValue(p[1]) << 4 | HexValue(p[2]));
            p += 2;
        } else {
            out[produced++] = *p;
        }
    }
    out[produced] = '\0';
    return produced;
}

}  // namespace

int shttpd_get_var(const char* name, const char* text, int length, char* out, int size)
{
    if (out == nullptr || text == nullptr || name == nullptr || size <= 0) return -1;
    // Emptied before the search, so a caller that ignores -1 still reads a terminated text.
    out[0] = '\0';
    if (length < 0) return -1;
    const size_t nameLength = std::strlen(name);
    const char* const end = text + length;
    for (const char* pair = text; pair < end;) {
        const char* cut = pair;
        while (cut < end && *cut != '=' && *cut != '&') cut++;
        const char* next = cut;
        while (next < end && *next != '&') next++;
        // The name is compared as raw bytes, letter case included and without decoding; the first
        // match wins.
        if (static_cast<size_t>(cut - pair) == nameLength && std::memcmp(pair, name, nameLength) == 0) {
            if (cut == end || *cut != '=') return 0;
            return DecodeValue(cut + 1, next, out, size);
        }
        if (next == end) break;
        pair = next + 1;
    }
    return -1;
}

int shttpd_get_vars(const char* name, const char* text, int length, char* out, int size)
{
    return shttpd_get_var(name, text, length, out, size);
}

const char* shttpd_get_env(shttpd_arg* arg, const char* name)
{
    if (arg == nullptr || name == nullptr || arg->request == nullptr) return "";
    const char* value = nullptr;
    if (std::strcmp(name, "REQUEST_METHOD") == 0) value = arg->request->method;
    if (std::strcmp(name, "REQUEST_URI") == 0) value = arg->request->uri;
    return value ? value : "";
}
