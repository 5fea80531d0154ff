// The files and names of the recorder's auto-loader: image files named
// after the local time in the image folder, and the names under which
// ejected discs are published as CD-ROM targets.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <ctime>

// The name prefix of published discs; the host's name and the eject time
// follow it.
extern const char RECORDER_PUBLISHED_NAME_PREFIX[];

// "<folder>/<year>-<month>-<day> <hour><minute><second>.iso"; a '/' is put
// between them unless the folder ends with one. FALSE when it does not fit.
bool FormatAutoLoaderImagePath(const char* folder, const struct tm& when, char* out,
                               size_t size);

// The published target's name: prefix, ':', the computer name, '.', the time;
// every character but letters, digits, '-', '.' and ':' becomes '-'.
void FormatPublishedDiscName(const char* computer, const struct tm& when, char* out,
                             size_t size);

// Creates a new, empty image in the folder named after `now`, or after the
// next free second when an image of that name exists already: an image in
// the folder is never truncated. The path goes to `path`, the time used to
// `*used`. INVALID_HANDLE_VALUE with errno set when no image could be made.
HANDLE CreateAutoLoaderImage(const char* folder, time_t now, char* path, size_t size,
                             struct tm* used);
