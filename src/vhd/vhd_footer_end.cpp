// The footer at the end of an image about to be served. The image opener
// also takes a footer one byte short, and falls back to the copy at the
// start when the one at the end does not check; a served image needs its
// own footer whole and sound at the end, or its end was cut or damaged.
#include "vhd/vhd_exports.h"

#include "platform/path_guard.h"
#include "vhd/vhd_format.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int Morv_Vhd_CheckEnd(const char* path, uint32_t* missing)
{
    if (path == nullptr || missing == nullptr)
        return -EINVAL;
    *missing = 0;
    const int fd = PAL_OpenGuardedFile(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return fd;
    struct stat st;
    int err = fstat(fd, &st) == 0 ? 0 : -errno;
    // A device's size is the device's: only a file is cut short.
    if (err == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<uint64_t>(st.st_size);
        // Every part of an image is whole sectors: bytes past the last
        // whole sector are what is left of a footer cut short.
        *missing = size % VHD_FOOTER_SIZE == 0 ? 0 : static_cast<uint32_t>(VHD_FOOTER_SIZE - size % VHD_FOOTER_SIZE);
        uint8_t raw[VHD_FOOTER_SIZE];
        vhd_footer footer;
        if (*missing != 0 || size < VHD_FOOTER_SIZE)
            err = -ENODATA;
        else if (pread(fd, raw, sizeof raw, static_cast<off_t>(size - VHD_FOOTER_SIZE)) != VHD_FOOTER_SIZE)
            err = -EIO;
        else {
            vhd_footer_in(raw, &footer);
            err = vhd_validate_footer(&footer) == 0 ? 0 : -EINVAL;
        }
    }
    close(fd);
    return err;
}
