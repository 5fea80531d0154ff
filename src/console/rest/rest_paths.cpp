#include "console/rest/rest_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Prefixes are constants; this leaves room for the appended "/".
constexpr size_t kPrefixArea = 256;

// The segment after the prefix: its start and length (cut to max), and the
// "/" that ends it (null at the end of the path). False when the path is
// not longer than the prefix.
bool FindSegment(const char* path, const char* prefix, size_t max, const char** start, size_t* length,
                 const char** rest)
{
    if (rest) *rest = nullptr;
    if (path == nullptr || prefix == nullptr) return false;
    const size_t prefixLength = std::strlen(prefix);
    const size_t pathLength = std::strlen(path);
    if (pathLength <= prefixLength) return false;
    size_t skip = prefixLength;
    if (prefixLength == 0 || prefix[prefixLength - 1] != '/') skip++;
    if (skip > pathLength) skip = pathLength;
    const char* begin = path + skip;
    const char* slash = std::strchr(begin, '/');
    size_t full = slash ? static_cast<size_t>(slash - begin) : std::strlen(begin);
    *start = begin;
    *length = full < max ? full : max;
    if (rest) *rest = slash;
    return true;
}

// prefix + "/" in an area of its own; false when it does not fit.
bool WithSlash(const char* prefix, char (&area)[kPrefixArea])
{
    return std::snprintf(area, sizeof area, "%s/", prefix) < static_cast<int>(sizeof area);
}

// The one reading of an ID segment: digits only, no leading zero, from 1
// to the largest signed 64-bit number. The ID, or 0 with the fault in
// words (for every route alike).
int64_t ParseIdSegment(const std::string& segment, std::string* problem)
{
    static const std::string kLargest = "9223372036854775807";
    const bool digits = !segment.empty() && segment.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        if (problem) *problem = "ID \"" + segment + "\" is not a number";
        return 0;
    }
    if (segment[0] == '0') {
        if (problem) *problem = "ID \"" + segment + "\" names nothing (IDs start at 1)";
        return 0;
    }
    if (segment.size() > kLargest.size() || (segment.size() == kLargest.size() && segment > kLargest)) {
        if (problem) *problem = "ID \"" + segment + "\" is beyond the largest ID (" + kLargest + ")";
        return 0;
    }
    return std::strtoll(segment.c_str(), nullptr, 10);
}

}  // namespace

int64_t GetID(const char* path, const char* prefix, const char** rest)
{
    const char* start = nullptr;
    size_t length = 0;
    if (!FindSegment(path, prefix, kRestSegmentSize, &start, &length, rest)) return -1;
    return ParseIdSegment(std::string(start, length), nullptr);
}

int GetLongID(const char* path, char* buffer, const char* prefix, const char** rest)
{
    const char* start = nullptr;
    size_t length = 0;
    if (buffer == nullptr || !FindSegment(path, prefix, kRestSegmentSize - 1, &start, &length, rest)) return -1;
    std::memcpy(buffer, start, length);
    buffer[length] = '\0';
    return 0;
}

int GetChild(const char* path, const char* prefix, const char** child)
{
    if (child) *child = nullptr;
    if (path == nullptr || prefix == nullptr) return -1;
    const size_t prefixLength = std::strlen(prefix);
    if (std::strlen(path) <= prefixLength || path[prefixLength] != '/') return -1;
    if (child) *child = path + prefixLength;
    return 0;
}

bool IsRoot(const char* path, const char* prefix)
{
    if (path == nullptr || prefix == nullptr) return false;
    char slashed[kPrefixArea];
    if (strcasecmp(path, prefix) == 0) return true;
    return WithSlash(prefix, slashed) && strcasecmp(path, slashed) == 0;
}

bool IsChildNodes(const char* path, const char* prefix)
{
    if (path == nullptr || prefix == nullptr) return false;
    char slashed[kPrefixArea];
    if (strcasecmp(path, prefix) == 0) return true;
    return WithSlash(prefix, slashed) && strncasecmp(path, slashed, std::strlen(slashed)) == 0;
}

bool StrictIdSegment(const char* path, const char* prefix, std::string* problem)
{
    const char* start = nullptr;
    size_t length = 0;
    const char* rest = nullptr;
    if (!FindSegment(path, prefix, kRestSegmentSize, &start, &length, &rest)) return true;
    const std::string segment(start, length);
    // The prefix with a trailing "/" names the collection itself.
    if (segment.empty() && rest == nullptr) return true;
    return ParseIdSegment(segment, problem) != 0;
}
