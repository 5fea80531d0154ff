// Loaded into targetd with LD_PRELOAD, it binds the flat image-file functions
// by name from the running program, as a plug-in does, calls each on the
// files of EXPORT_PROBE_DIR, writes what they answered to "probe.txt" there
// and ends the process before the service starts. Without that variable it
// does nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using GetFileSize = int (*)(const char*, int32_t*, int32_t*);
using CreateImageFile = int (*)(const char*);
using BlockDeviceSize = int (*)(int, uint64_t*);

template <typename F>
F Bind(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

__attribute__((constructor)) void Probe()
{
    const char* dir = std::getenv("EXPORT_PROBE_DIR");
    if (dir == nullptr) return;
    const std::string folder = dir;
    FILE* out = std::fopen((folder + "/probe.txt").c_str(), "w");
    if (out == nullptr) _exit(3);

    auto getfilesize = Bind<GetFileSize>("getfilesize");
    auto createimagefile = Bind<CreateImageFile>("createimagefile");
    auto blkdev_get_size = Bind<BlockDeviceSize>("blkdev_get_size");
    std::fprintf(out, "bound %d %d %d\n", getfilesize != nullptr, createimagefile != nullptr,
                 blkdev_get_size != nullptr);
    if (getfilesize != nullptr) {
        int32_t sectors = -1, sectorSize = -1;
        const int rc = getfilesize((folder + "/image.img").c_str(), &sectors, &sectorSize);
        std::fprintf(out, "getfilesize %d %d %d\n", rc, sectors, sectorSize);
    }
    if (createimagefile != nullptr)
        std::fprintf(out, "createimagefile %d\n", createimagefile((folder + "/new.img").c_str()));
    if (blkdev_get_size != nullptr) {
        uint64_t size = 0;
        const int fd = ::open((folder + "/image.img").c_str(), O_RDONLY | O_CLOEXEC);
        const int rc = blkdev_get_size(fd, &size);
        std::fprintf(out, "blkdev_get_size %d %llu\n", rc, static_cast<unsigned long long>(size));
        ::close(fd);
    }
    std::fclose(out);
    _exit(0);
}

}  // namespace
