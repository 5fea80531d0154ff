// The computer name, the executable's path, the version record and small
// string helpers.
#include "platform/winbase.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// The host's local name: the host name up to its first '.', as the system's
// own local-name tool prints it. Empty when it cannot be read.
void LocalHostName(char* name, size_t size)
{
    name[0] = '\0';
    if (gethostname(name, size - 1) != 0) {
        name[0] = '\0';
        return;
    }
    name[size - 1] = '\0';
    char* dot = strchr(name, '.');
    if (dot != nullptr)
        *dot = '\0';
}

}  // namespace

// Copies at most *lpnSize bytes, always leaving a terminated string so that
// callers that print the name never read past the buffer.
BOOL GetComputerName(LPSTR lpBuffer, LPDWORD lpnSize)
{
    if (lpBuffer == nullptr || lpnSize == nullptr || *lpnSize == 0)
        return TRUE;
    char name[256];
    LocalHostName(name, sizeof(name));
    size_t n = strnlen(name, *lpnSize - 1);
    memcpy(lpBuffer, name, n);
    lpBuffer[n] = '\0';
    return TRUE;
}

BOOL GetComputerNameEx(int format, LPSTR buffer, LPDWORD size)
{
    return GetComputerName(buffer, size);
}

DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    char path[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0)
        return 0;
    size_t n = std::min(static_cast<size_t>(len), static_cast<size_t>(size) - 1);
    memcpy(buffer, path, n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    return GetModuleFileName(hModule, lpFilename, nSize);
}

// Only the platform id is set; callers test it and nothing else.
BOOL GetVersionEx(LPOSVERSIONINFOA lpVersionInfo)
{
    if (lpVersionInfo != nullptr)
        lpVersionInfo->dwPlatformId = 32;
    return TRUE;
}

void GetSystemInfo(_SYSTEM_INFO* lpSystemInfo)
{
}

int stricmp(const char* dst, const char* src)
{
    return strcasecmp(dst, src);
}

void OutputDebugString(const char* text)
{
}
