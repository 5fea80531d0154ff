// Real paths and relative parent locations.
#include "vhd/vhd_paths.h"

#include "vhd/vhd_image.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// 333 steps of "../" make 999 characters, so the climb alone stays below the 1000 characters at
// which a path is refused.
constexpr size_t kMaxUpSteps = 333;

// Splits at '/' and drops empty pieces: "/a//b/" gives "a" and "b", "/" gives nothing. "." and
// ".." are kept as ordinary components.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

}  // namespace

int vhd_real_path(const char* path, std::string* out)
{
    if (path == nullptr)
        return -EINVAL;
    // The length is checked before and after resolving, because links can make a short path long.
    // In the second case *out has already been written.
    if (strlen(path) >= VHD_MAX_OPEN_PATH)
        return -ENAMETOOLONG;
    char* real = realpath(path, nullptr);
    if (real == nullptr)
        return -errno;
    *out = real;
    free(real);
    return out->size() >= VHD_MAX_OPEN_PATH ? -ENAMETOOLONG : 0;
}

int vhd_real_parent_path(const char* parent, std::string* out, struct stat* st)
{
    int err = vhd_real_path(parent, out);
    if (err != 0)
        return err;
    struct stat own;
    if (st == nullptr)
        st = &own;
    if (stat(out->c_str(), st) != 0)
        return -errno;
    // The status is that of the resolved file, and *st is filled even when the file type is
    // refused.
    return S_ISREG(st->st_mode) || S_ISBLK(st->st_mode) ? 0 : -EINVAL;
}

std::string vhd_directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool vhd_location_confined(const std::string& location)
{
    std::vector<std::string> parts = Components(location);
    if (parts.empty())
        return false;
    // Whole components are compared, so "a..b/c" passes, while "a/../b" fails although it would
    // end inside the base.
    for (const std::string& p : parts)
        if (p == "..")
            return false;
    return true;
}

// Steps up are written "../" so that the library's own parent lookup
// (directory of the child, '/', location) can follow them.
char* relative_path_to(const char* from, const char* to, int* error)
{
    std::string realFrom, realTo;
    int err = vhd_real_path(from, &realFrom);
    if (err == 0)
        err = vhd_real_path(to, &realTo);
    if (err != 0) {
        *error = err;
        return nullptr;
    }
    std::vector<std::string> a = Components(realFrom), b = Components(realTo);
    if (a.empty() || b.empty()) {
        *error = -EINVAL;
        return nullptr;
    }
    // The last component is the file name, so only those before it count as directories. From
    // /v/a/c.vhd to /v/b/p.vhd, fromDirs is 2 and common is 1: one "../", then "b/p.vhd".
    size_t fromDirs = a.size() - 1, toDirs = b.size() - 1, common = 0;
    while (common < fromDirs && common < toDirs && a[common] == b[common])
        ++common;
    if (fromDirs - common > kMaxUpSteps) {
        *error = -ENOMEM;
        return nullptr;
    }
    std::string result;
    for (size_t i = common; i < fromDirs; ++i)
        result += "../";
    for (size_t i = common; i < b.size(); ++i)
        result += (i > common ? "/" : "") + b[i];
    // The caller releases the copy with free(). On success *error is left as it was, so the null
    // result is what tells of failure.
    char* copy = strdup(result.c_str());
    if (copy == nullptr)
        *error = -ENOMEM;
    return copy;
}

int vhd_metadata_path(const char* imagePath, std::string* out)
{
    size_t n = imagePath != nullptr ? strlen(imagePath) : 0;
    // The four characters are cut without a look at what they are: "/v/disk.vhd" becomes
    // "/v/disk.xml".
    if (n < 4)
        return -EINVAL;
    *out = std::string(imagePath, n - 4) + ".xml";
    // A 260-character field holds 259 characters and the terminator.
    return out->size() >= 260 ? -ENAMETOOLONG : 0;
}

bool vhd_same_directory(const char* a, const char* b)
{
    std::string ra, rb;
    // False also means that one of the paths could not be resolved, so it does not prove that the
    // directories differ.
    if (vhd_real_path(a, &ra) != 0 || vhd_real_path(b, &rb) != 0)
        return false;
    return vhd_directory_of(ra) == vhd_directory_of(rb);
}

bool vhd_same_file(const char* a, const char* b)
{
    std::string ra, rb;
    return vhd_real_path(a, &ra) == 0 && vhd_real_path(b, &rb) == 0 && ra == rb;
}
