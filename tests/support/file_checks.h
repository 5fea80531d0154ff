// What a test reads back from the file system: a name present (a link
// itself counts, dangling or not), a file's whole contents, and whether a
// lock on it stands in another opener's way.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

inline bool NamePresent(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "" when the file cannot be read.
inline std::string FileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a tool that honours such locks (qemu-img, another server) sees:
// whether a lock of that kind over the whole file would be refused. Asked
// through a description of its own, so this process's locks count too.
inline bool LockRefused(const std::string& path, short type)
{
    const int fd = ::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
    ::close(fd);
    return asked && probe.l_type != F_UNLCK;
}

}  // namespace test_support
