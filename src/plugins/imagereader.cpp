// Read-only image reader over a descriptor opened for reading only, so the
// image can never be changed through it.
#include "plugins/imagereader.h"

#include "platform/path_guard.h"
#include "platform/wstring16.h"
#include "plugins/plugin_io.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// The state behind the opaque handle, allocated by OpenImage and freed by CloseImage. The size is
// taken once at open, and ReadImage checks ranges against that value, not the file's current
// length.
struct RawImage {
    int fd = -1;
    uint64_t size = 0;
};

RawImage* AsImage(HANDLE handle)
{
    return static_cast<RawImage*>(handle);
}

}  // namespace

int OpenImage(HANDLE* handle, const WCHAR* path)
{
    if (handle == nullptr || path == nullptr)
        return -EINVAL;
    char narrow[MAX_PATH] = {};
    int units = char16tostr(narrow, path, MAX_PATH);
    if (units <= 0 || units >= MAX_PATH)
        return -ENAMETOOLONG;
    auto* image = new (std::nothrow) RawImage;
    if (image == nullptr)
        return -ENOMEM;
    image->fd = PAL_OpenGuardedFile(narrow, O_RDONLY | O_CLOEXEC, 0);
    // A failed open passes its negative result on as the error; the size is asked for only with a
    // valid descriptor.
    int rc = image->fd < 0 ? image->fd : PluginDescriptorSize(image->fd, &image->size);
    if (rc != 0) {
        // Also works when the open failed, since a negative fd is not closed. *handle stays
        // untouched on failure.
        CloseImage(image);
        return rc;
    }
    *handle = image;
    return 0;
}

int GetImageSize(HANDLE handle, LARGE_INTEGER* size)
{
    RawImage* image = AsImage(handle);
    if (image == nullptr || size == nullptr)
        return -EINVAL;
    size->QuadPart = static_cast<LONGLONG>(image->size);
    return 0;
}

int ReadImage(HANDLE handle, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    RawImage* image = AsImage(handle);
    if (done != nullptr)
        *done = 0;
    if (image == nullptr || buffer == nullptr || offset.QuadPart < 0)
        return -EINVAL;
    uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    // Testing start first keeps the subtraction from wrapping. With size 1000 and start 900,
    // length 100 passes and 101 fails; start 1000 passes only with length 0.
    if (start > image->size || image->size - start < length)
        return -EINVAL;
    size_t moved = 0;
    int rc = PluginReadAt(image->fd, buffer, length, start, &moved);
    if (rc == 0 && moved != length)
        rc = -EIO;  // the file shrank under us
    // A short or failed read leaves *done at 0, even if some bytes reached the buffer.
    if (rc == 0 && done != nullptr)
        *done = length;
    return rc;
}

// Accepts null; otherwise the handle is dead afterwards.
void CloseImage(HANDLE handle)
{
    RawImage* image = AsImage(handle);
    if (image == nullptr)
        return;
    if (image->fd >= 0)
        close(image->fd);
    delete image;
}
