// Wide-path file and directory operations, the directory listing, and the
// narrow path helpers that the plug-ins use to find and make their folders.
#include "platform/wstring16.h"
#include "platform/winbase.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The listing's handle: the open stream and the narrowed directory path.
struct _FIND_HANDLE {
    DIR* dir;
    CHAR Path[MAX_PATH];
};

// A unit that narrows back to itself (ASCII, or a sign-extended byte) or a
// Latin-1 unit. Anything else would narrow to an unrelated byte, possibly 0
// or '/', and name a different path than the caller gave.
bool NarrowsFaithfully(WCHAR u)
{
    return u <= 0xFF || u >= 0xFF80;
}

// Narrows a wide path into a 260-byte buffer. Paths that do not fit, or that
// hold units with no byte of their own, are refused instead of being cut or
// turned into another name.
bool NarrowPath(LPCWSTR path, CHAR (&out)[MAX_PATH])
{
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    size_t len = 0;
    for (; len < MAX_PATH && path[len] != 0; ++len) {
        if (!NarrowsFaithfully(path[len])) {
            errno = EILSEQ;
            return false;
        }
    }
    if (len == MAX_PATH) {
        errno = ENAMETOOLONG;
        return false;
    }
    int n = char16tostr(out, path, (int)len);
    out[n] = 0;
    return true;
}

FILETIME StatxTimeToFileTime(const struct statx_timestamp& t)
{
    struct timespec ts = {(time_t)t.tv_sec, (long)t.tv_nsec};
    FILETIME ft;
    POSIXTimeSpecToFileTime(&ts, &ft);
    return ft;
}

// Sizes and times of one entry, examined through its joined path; an entry
// that cannot be examined keeps zero sizes and times.
void FillFromStat(const char* dirPath, const char* name, LPWIN32_FIND_DATAW data)
{
    char joined[PATH_MAX];
    int n = snprintf(joined, sizeof(joined), "%s/%s", dirPath, name);
    if (n < 0 || (size_t)n >= sizeof(joined)) {
        errno = ENAMETOOLONG;
        return;
    }
    struct statx sx;
    if (statx(AT_FDCWD, joined, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return;
    data->nFileSizeHigh = (DWORD)(sx.stx_size >> 32);
    data->nFileSizeLow = (DWORD)sx.stx_size;
    // File systems without a birth time: nothing can be created after its
    // last write, so that stands in for it.
    bool hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    data->ftCreationTime = StatxTimeToFileTime(hasBirth ? sx.stx_btime : sx.stx_mtime);
    data->ftLastAccessTime = StatxTimeToFileTime(sx.stx_atime);
    data->ftLastWriteTime = StatxTimeToFileTime(sx.stx_mtime);
    if (S_ISDIR(sx.stx_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
}

void FillFindData(const char* dirPath, const struct dirent* entry, LPWIN32_FIND_DATAW data)
{
    memset(data, 0, sizeof(*data));
    strtoutf16(data->cFileName, entry->d_name, MAX_PATH);
    FillFromStat(dirPath, entry->d_name, data);
    // An entry that cannot be examined still lists as a directory when the
    // stream says it is one.
    if (data->dwFileAttributes == 0 && entry->d_type == DT_DIR)
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
}

bool IsUsableFindHandle(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR path)
{
    CHAR narrow[MAX_PATH];
    if (!NarrowPath(path, narrow))
        return FALSE;
    return mkdir(narrow, 0777) == 0;
}

BOOL CreateDirectoryExW(LPCWSTR templateDir, LPCWSTR path, void* security)
{
    return CreateDirectoryW(path);
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    CHAR narrow[MAX_PATH];
    if (!NarrowPath(lpFileName, narrow))
        return FALSE;
    return remove(narrow) == 0;
}

BOOL RemoveDirectoryW(LPCWSTR path)
{
    return DeleteFileW(path);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    CHAR from[MAX_PATH];
    CHAR to[MAX_PATH];
    if (!NarrowPath(lpExistingFileName, from) || !NarrowPath(lpNewFileName, to))
        return FALSE;
    return rename(from, to) == 0;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    CHAR narrow[MAX_PATH];
    struct stat st;
    if (!NarrowPath(lpFileName, narrow) || stat(narrow, &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
}

BOOL CreateDirectory(LPCSTR path)
{
    return mkdir(path, 0777) == 0;
}

BOOL RemoveDirectory(LPCSTR lpPathName)
{
    return remove(lpPathName) == 0;
}

BOOL IsDir(LPCSTR path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    CHAR narrow[MAX_PATH];
    if (!NarrowPath(lpFileName, narrow))
        return INVALID_HANDLE_VALUE;
    DIR* dir = opendir(narrow);
    if (dir == nullptr)
        return INVALID_HANDLE_VALUE;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
        closedir(dir);
        return nullptr;
    }
    auto* find = new _FIND_HANDLE;
    find->dir = dir;
    memcpy(find->Path, narrow, sizeof(find->Path));
    FillFindData(find->Path, entry, lpFindFileData);
    return find;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    if (!IsUsableFindHandle(hFindFile))
        return FALSE;
    auto* find = static_cast<_FIND_HANDLE*>(hFindFile);
    if (find->dir == nullptr)
        return FALSE;
    struct dirent* entry = readdir(find->dir);
    if (entry == nullptr)
        return FALSE;
    FillFindData(find->Path, entry, lpFindFileData);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    if (!IsUsableFindHandle(hFindFile))
        return FALSE;
    auto* find = static_cast<_FIND_HANDLE*>(hFindFile);
    DIR* dir = find->dir;
    delete find;
    if (dir == nullptr)
        return FALSE;
    closedir(dir);
    return TRUE;
}

void ExtractFolder(char* Path)
{
    if (Path == nullptr)
        return;
    char* slash = strrchr(Path, '/');
    if (slash != nullptr)
        memset(slash, 0, strlen(slash));
}

void CreateFullDirectory(const char* lpFullPath)
{
    if (lpFullPath == nullptr)
        return;
    // The whole path is used, however long: a cut copy would silently make
    // only part of the folders the caller asked for.
    std::string path(lpFullPath);
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\')
            continue;
        std::string folder = path.substr(0, i);
        mkdir(folder.c_str(), 0777);  // existing folders are expected
    }
}

std::string UserConfigFolder()
{
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        return std::string();
    mkdir(base.c_str(), 0700);
    std::string folder = base + "/Quarvell";
    mkdir(folder.c_str(), 0700);
    return folder;
}
