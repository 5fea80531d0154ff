/*
 * Builds time-stamped names for disc images and published targets, and creates the image files.
 * CreateAutoLoaderImage formats a path for the current second, tries to create it exclusively and
 * moves to the next second while the name is taken. The published name is formatted separately and
 * then reduced to a small character set. No state is kept between calls.
 */
#include "scsi/recorder_images.h"

#include "platform/locked_open.h"
#include "platform/winfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

const char RECORDER_PUBLISHED_NAME_PREFIX[] = "iqn.2006-03.com.morvanto";

namespace {

// How many later seconds are tried when images of the current one exist.
constexpr int kImageNameAttempts = 60;

bool IsNameCharacter(char c)
{
    // isalnum is undefined for negative values, which a plain char above 127 can be; the cast
    // prevents that.
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
}

}  // namespace

bool FormatAutoLoaderImagePath(const char* folder, const struct tm& when, char* out, size_t size)
{
    size_t length = strlen(folder);
    const char* separator = length > 0 && folder[length - 1] == '/' ? "" : "/";
    int n = snprintf(out, size, "%s%s%04d-%02d-%02d %02d%02d%02d.iso", folder, separator,
                     when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                     when.tm_min, when.tm_sec);
    // snprintf returns the length it needed without the terminator. Folder "/images" needs 29
    // characters, so a size of 29 is refused and 30 fits.
    return n > 0 && static_cast<size_t>(n) < size;
}

void FormatPublishedDiscName(const char* computer, const struct tm& when, char* out, size_t size)
{
    // With no room there would not even be a terminator for the loop below to stop at.
    if (size == 0)
        return;
    snprintf(out, size, "%s:%s.%04d-%02d-%02d %02d%02d%02d", RECORDER_PUBLISHED_NAME_PREFIX,
             computer, when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
             when.tm_min, when.tm_sec);
    // This also turns the space between date and time into '-', giving an ending like
    // 2024-03-07-140509.
    for (char* p = out; *p != '\0'; ++p)
        if (!IsNameCharacter(*p))
            *p = '-';
}

HANDLE CreateAutoLoaderImage(const char* folder, time_t now, char* path, size_t size,
                             struct tm* used)
{
    for (int attempt = 0; attempt < kImageNameAttempts; ++attempt) {
        time_t at = now + attempt;
        if (localtime_r(&at, used) == nullptr)
            return INVALID_HANDLE_VALUE;
        if (!FormatAutoLoaderImagePath(folder, *used, path, size)) {
            errno = ENAMETOOLONG;
            return INVALID_HANDLE_VALUE;
        }
        // O_EXCL makes the existence check and the creation one step, so two callers cannot end up
        // with the same file.
        HANDLE image =
            OpenLockedFileHandle(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a taken name is worth another second. Any other error, such as a missing folder,
        // returns at once with its errno intact.
        if (image != INVALID_HANDLE_VALUE || errno != EEXIST)
            return image;
    }
    errno = EEXIST;
    return INVALID_HANDLE_VALUE;
}
