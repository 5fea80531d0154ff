// Taking a REST path apart. A path is the part of the URL below the level
// the caller handles, for example /targets/7/enable under "/targets".
#pragma once

#include <string>

#include <cstdint>

// Room for one path segment copied as text (GetLongID).
constexpr int kRestSegmentSize = 128;

// The segment after the prefix (and after one separator when the prefix
// does not end in "/") read as an ID as StrictIdSegment reads it: a segment
// that is not one reads as 0. -1 when the path is not longer than the prefix.
// *rest (when asked for) points to the "/" ending the segment, else null.
int64_t GetID(const char* path, const char* prefix, const char** rest);
// The same segment as text into a kRestSegmentSize-byte buffer; 0 or -1.
int GetLongID(const char* path, char* buffer, const char* prefix, const char** rest);
// 0 and *child at the "/" right after the prefix; -1 when there is none.
int GetChild(const char* path, const char* prefix, const char** child);
// path is prefix or prefix + "/" (letter case ignored).
bool IsRoot(const char* path, const char* prefix);
// path is prefix or lies below prefix + "/" (letter case ignored).
bool IsChildNodes(const char* path, const char* prefix);

// Whether the segment after the prefix (as GetID finds it) is a plain
// decimal number: digits only, not empty, no leading zero, not 0 (IDs
// start at 1) and not beyond the largest signed 64-bit number. False with
// the reason in words ("ID \"x\" is not a number") otherwise; every route
// reads its IDs here, so one fault gets one answer.
bool StrictIdSegment(const char* path, const char* prefix, std::string* problem);
