// Read-only raw image reader: an ISO or any flat image served as a CD/DVD.
#pragma once

#include "platform/wintypes.h"

// 0 with a handle for the image at the (UTF-16) path, else a negative errno.
int OpenImage(HANDLE* handle, const WCHAR* path);
// 0 with the image's size in bytes, else a negative errno.
int GetImageSize(HANDLE handle, LARGE_INTEGER* size);
// 0 with *done = length when the whole range lies in the image; -EINVAL
// for a range past its end (nothing read), else a negative errno.
int ReadImage(HANDLE handle, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
void CloseImage(HANDLE handle);
