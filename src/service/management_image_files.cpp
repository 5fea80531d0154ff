// Flat management functions of image files: a file's size in sectors, a
// new or emptied image file, and the size of an open file or device (the
// device layers' own measure).
#include "service/management.h"

#include "plugins/plugin_io.h"
#include "service/path_confinement.h"
#include "service/server_own_files.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int getfilesize(const char* path, int32_t* sectors, int32_t* sectorSize)
{
    if (path == nullptr || sectors == nullptr || sectorSize == nullptr) return -EINVAL;
    if (int refused = ConfineManagementPath(path, "file size")) return refused;
    // O_NONBLOCK: a FIFO answers at once instead of holding the call.
    const int fd = OpenManagementFile(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return fd;
    uint64_t bytes = 0;
    const int result = PluginDescriptorSize(fd, &bytes);
    ::close(fd);
    if (result != 0) return result;
    if (bytes / 512 > static_cast<uint64_t>(INT32_MAX)) return -EOVERFLOW;
    *sectors = static_cast<int32_t>(bytes / 512);
    *sectorSize = 512;
    return 0;
}

int createimagefile(const char* path)
{
    if (path == nullptr) return -EINVAL;
    if (int refused = ConfineManagementPath(path, "image file")) return refused;
    // Emptying one of the service's own or its targets' files would destroy it.
    if (int refused = GuardManagementPath(path, "new image file")) return refused;
    const int fd = OpenManagementFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fd;
    ::close(fd);
    return 0;
}

int blkdev_get_size(int fd, uint64_t* size)
{
    if (size == nullptr) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    // Only disks and regular files have a size; a pipe, socket or character
    // device (/dev/null) answers -1 and leaves the size alone.
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return -1;
    if (PluginDescriptorSize(fd, size) == 0) return 0;
    if (S_ISBLK(st.st_mode)) *size = 0;
    return -1;
}

}  // extern "C"
