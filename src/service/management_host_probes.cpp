/*
 * Answers questions about the server's own host and makes simple changes to its files, through
 * flat C functions that turn system calls and platform-layer calls into plain result codes. Calls
 * that fail through errno pass it on negated by way of PlatformError; the BOOL calls that change
 * files go through ResultOf. Listing a folder is the one task that spans calls: findfirstfile
 * registers the open search in HostFileSearches, findnextfile reads on by the number given, and
 * findclose ends it. The other functions keep nothing between calls.
 */
#include "service/management_host_probes.h"

#include "service/host_file_searches.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The record size the caller is told, as the record's own field says it.
constexpr DWORD kOsVersionInfoSize = 148;
// Results of the resolver looked at for the IPv6 addresses.
constexpr int kMaxResolverResults = 1024;

// The negated errno of the call that just failed; never 0, so a failure
// cannot read as success.
int PlatformError()
{
    return errno != 0 ? -errno : -EIO;
}

// Reads errno after the platform call has returned, so callers set it to 0 first: a failure that
// sets no errno then answers -EIO instead of the error of some earlier call.
int ResultOf(BOOL done)
{
    return done ? 0 : PlatformError();
}

}  // namespace

extern "C" {

int fileisexist(const char* path)
{
    if (path == nullptr) return -EINVAL;
    // O_PATH asks for no access to the data and never blocks on a FIFO.
    int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return PlatformError();
    ::close(fd);
    return 0;
}

int filepathisexist(const char* path)
{
    if (path == nullptr) return -EINVAL;
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone answers -ENOENT although the
    // link itself is there.
    return ::stat(path, &st) == 0 ? 0 : PlatformError();
}

int getosversion(_OSVERSIONINFOA* info)
{
    if (info == nullptr) return -EINVAL;
    info->dwOSVersionInfoSize = kOsVersionInfoSize;
    GetVersionEx(info);
    return 0;
}

int getdrivetype(const char*)
{
    return 0;
}

int getvolumesize(const char*, uint64_t*)
{
    return 0;
}

int getdiskfreespace(const char* path, uint64_t* available, uint64_t* total, uint64_t* free)
{
    if (path == nullptr || path[0] == '\0' || available == nullptr || total == nullptr || free == nullptr)
        return -EINVAL;
    std::string folder = path;
    struct statvfs space {};
    // Climbs one folder per failed try. With only /data existing, /data/new/disk.img is tried
    // first, then /data/new, then /data, whose file system gives the numbers.
    while (::statvfs(folder.c_str(), &space) != 0) {
        // Only a missing or non-folder component is a reason to climb. Another error, such as a
        // denied search, is answered at once, since a parent could lie on a different file system.
        if (errno != ENOENT && errno != ENOTDIR) return PlatformError();
        const size_t slash = folder.find_last_of('/');
        // A relative path with no slash left has no parent to try; the current folder is not used
        // in its place.
        if (slash == std::string::npos) return -ENOENT;
        // Cutting at the leading slash would leave an empty path, so one character is kept and the
        // root is tried.
        folder.resize(slash == 0 ? 1 : slash);
    }
    // statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is 0. 1000
    // blocks of 4096 bytes give 4096000.
    const uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    *available = static_cast<uint64_t>(space.f_bavail) * unit;
    *total = static_cast<uint64_t>(space.f_blocks) * unit;
    *free = static_cast<uint64_t>(space.f_bfree) * unit;
    return 0;
}

int getlogicaldrives()
{
    return 0;
}

int getdrivetypew()
{
    return 0;
}

int findfirstfileex()
{
    return 0;
}

int getdrivesize()
{
    return GetLastError();
}

MHANDLE findfirstfile(const WCHAR* folder, _WIN32_FIND_DATAW* data)
{
    std::memset(data, 0, sizeof *data);
    HANDLE find = FindFirstFileW(folder, data);
    // A folder without a single entry answers no handle at all.
    if (find == INVALID_HANDLE_VALUE || find == nullptr) return kNoFileSearch;
    // The caller holds the number from Add, not the handle, and must give it to findclose to end
    // the search.
    return HostFileSearches().Add(find);
}

int findnextfile(MHANDLE search, _WIN32_FIND_DATAW* data)
{
    return HostFileSearches().Next(search, data) ? 1 : 0;
}

int findclose(MHANDLE search)
{
    return HostFileSearches().Close(search) ? 1 : 0;
}

int getremotecomputername(char* buffer, DWORD length)
{
    if (buffer == nullptr || length == 0) return -EINVAL;
    DWORD size = length;
    GetComputerNameEx(0, buffer, &size);
    // Ends the text whatever the call wrote: with length 16, index 15 becomes the terminator.
    buffer[length - 1] = '\0';
    return 0;
}

int gethostipaddress(uint32_t* addresses, uint32_t* size)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return PlatformError();
    // A null array counts as capacity 0, so nothing is stored and *size comes back as 0.
    const uint64_t capacity = addresses != nullptr ? *size : 0;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t stored = 0;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (address == loopback) continue;
        // Stopping early is still a success. With *size 10 two addresses fit (8 bytes), the third
        // would need 12, and *size returns as 8.
        if ((static_cast<uint64_t>(stored) + 1) * 4 > capacity) break;
        addresses[stored++] = address;
    }
    ::freeifaddrs(list);
    *size = stored * 4;
    return 0;
}

int gethostipaddress6(uint8_t (*addresses)[16], uint32_t* size)
{
    char host[256] = {};
    // One byte less than the array is offered, so the last zero from the initializer ends a name
    // that was cut.
    if (::gethostname(host, sizeof host - 1) != 0) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type, which
    // would inflate the count.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host, "3260", &hints, &results) != 0) return -1;

    uint64_t count = 0;
    int looked = 0;
    // Both passes use the same limit and family test, so the copying pass cannot store more than
    // was counted and checked here.
    for (addrinfo* it = results; it != nullptr && looked < kMaxResolverResults; it = it->ai_next, ++looked)
        if (it->ai_family == AF_INET6) ++count;
    const uint64_t capacity = addresses != nullptr ? *size : 0;
    *size = static_cast<uint32_t>(count * 16);
    // Three addresses need 48 bytes: with a capacity of 32 the answer is -1, *size is 48 and
    // nothing is copied.
    if (count * 16 > capacity) {
        ::freeaddrinfo(results);
        return -1;
    }
    uint32_t stored = 0;
    looked = 0;
    for (addrinfo* it = results; it != nullptr && looked < kMaxResolverResults; it = it->ai_next, ++looked) {
        if (it->ai_family != AF_INET6) continue;
        std::memcpy(addresses[stored++], &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
    }
    ::freeaddrinfo(results);
    return 0;
}

int createdirectory(const WCHAR* path)
{
    errno = 0;
    return ResultOf(CreateDirectoryW(path));
}

int createdirectoryex(const WCHAR* templatePath, const WCHAR* path)
{
    errno = 0;
    return ResultOf(CreateDirectoryExW(templatePath, path, nullptr));
}

int movefile(const WCHAR* from, const WCHAR* to)
{
    errno = 0;
    return ResultOf(MoveFileW(from, to));
}

DWORD getfileattributes(const WCHAR* path)
{
    return GetFileAttributesW(path);
}

int deletefile(const WCHAR* path)
{
    errno = 0;
    return ResultOf(DeleteFileW(path));
}

}  // extern "C"
