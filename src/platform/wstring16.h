// UTF-16 strings (by code unit), wide paths, directory listing, path helpers.
#pragma once

#include "platform/wintypes.h"

#include <string>

#pragma pack(push, 1)
struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
#pragma pack(pop)
typedef _WIN32_FIND_DATAW WIN32_FIND_DATAW;
typedef _WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);

size_t utf16len(const WCHAR* str);
size_t char16len(const WCHAR* utf16);
WCHAR* char16cpy(WCHAR* dest, const WCHAR* source);
WCHAR* utf16ncpy(WCHAR* dest, const WCHAR* source, size_t count);
WCHAR* char16ncpy(WCHAR* dest, const WCHAR* source, size_t count);
WCHAR* utf16cat(WCHAR* dst, const WCHAR* src);
WCHAR* utf16cat2(WCHAR* dst, const char* src);
int char16ncmp(const WCHAR* str1, const WCHAR* str2, size_t maxcount);
int utf8icmp(const WCHAR* cs, const WCHAR* ct);
int utf8icmp2(const WCHAR* cs, const wchar_t* ct);
int strtoutf16(WCHAR* dst, const char* src, int Size);
int strtochar16(WCHAR* dst, const char* src, int Size);
int char16tostr(char* dst, const WCHAR* src, int Size);
// UTF-8 text (up to textMax bytes or its end) as UTF-16 units, at most
// `units` of them and never half a character; text that is not UTF-8 goes
// byte by byte, each byte a unit. Answers the units written.
size_t Utf8ToUtf16(const char* text, size_t textMax, WCHAR* out, size_t units);
// UTF-16 units up to the first 0 (at most `units`) as UTF-8 into out (size
// bytes with the ending 0), cut before a character that does not fit.
// Units that each hold one byte and together are UTF-8 text (what senders
// that widen each byte send) are taken as those bytes. Answers the bytes
// written before the 0.
size_t Utf16ToUtf8(const WCHAR* in, size_t units, char* out, size_t size);

BOOL CreateDirectoryW(LPCWSTR path);
BOOL CreateDirectoryExW(LPCWSTR templateDir, LPCWSTR path, void* security);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL RemoveDirectoryW(LPCWSTR path);
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
DWORD GetFileAttributesW(LPCWSTR lpFileName);

BOOL CreateDirectory(LPCSTR path);
BOOL RemoveDirectory(LPCSTR lpPathName);
BOOL IsDir(LPCSTR path);

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

void ExtractFolder(char* Path);
void CreateFullDirectory(const char* lpFullPath);
// The user's private configuration folder ($XDG_CONFIG_HOME or ~/.config,
// then "Quarvell"), created 0700; empty when the user has no home.
std::string UserConfigFolder();
