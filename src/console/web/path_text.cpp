/*
 * Cleans and joins paths as text, and does a few file system tasks. JoinPath, DirName,
 * ResolveAgainst and MakeFolders rely on CleanPath, which drops doubled slashes, "." parts and
 * trailing slashes. CleanPath never looks at the disk, so it removes "link/.." even where link is
 * a symbolic link; RealPath is the function that follows links.
 */
#include "console/web/path_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string CleanPath(const std::string& path)
{
    if (path.empty())
        return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A ".." removes the part before it. Above the root it is dropped, so "/a/../../b"
            // gives "/b"; in a relative path it is kept, so "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += "/";
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& first, const std::string& second)
{
    // Two empty parts give an empty path, not the "." of CleanPath. A rooted second part does not
    // replace the first: "/a" and "/b" give "/a/b".
    if (first.empty())
        return second.empty() ? std::string() : CleanPath(second);
    if (second.empty())
        return CleanPath(first);
    return CleanPath(first + "/" + second);
}

std::string DirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // The slash is kept so that "/a" gives "/"; without it the empty rest would become ".".
    return CleanPath(path.substr(0, slash + 1));
}

std::string TrimBlanks(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string ResolveAgainst(const std::string& base, const std::string& configured)
{
    std::string path = TrimBlanks(configured);
    // A blank setting stays empty, so the caller can tell it from the base folder itself.
    if (path.empty())
        return path;
    if (path[0] == '/')
        return CleanPath(path);
    return JoinPath(base, path);
}

bool isDir(const std::string& path)
{
    struct stat info{};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string RealPath(const std::string& path)
{
    // c_str would end at an embedded zero byte, and a shorter path than the one given would be
    // resolved.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::string();
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

std::string MakeFolders(const std::string& folder, unsigned mode)
{
    std::string path = CleanPath(folder);
    size_t position = 0;
    while (true) {
        // Searching from position + 1 steps over the slash last seen: "/a/b" makes "/a", then
        // "/a/b".
        size_t slash = path.find('/', position + 1);
        std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST also comes back when a plain file has the name; the isDir test after the loop
        // catches that for the last part.
        if (!part.empty() && part != "/" && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return "mkdir " + part + ": " + std::strerror(errno);
        if (slash == std::string::npos)
            break;
        position = slash;
    }
    if (!isDir(path))
        return "mkdir " + path + ": not a directory";
    return std::string();
}

bool ReadWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info{};
    // Folders and devices are refused; the test is on the open descriptor, so it concerns the very
    // file that is read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[65536];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file. After a read error content keeps what was read so far, so
        // check the result before using it.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}
