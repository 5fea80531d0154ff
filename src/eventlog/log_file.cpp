#include "eventlog/log_file.h"

#include "eventlog/log_format.h"
#include "eventlog/log_location.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <vector>

namespace {

// The platform's error of the last call, or the fallback when the call
// failed without setting one (a failure must never read as 0).
int FailureCode(int fallback = -EIO)
{
    int error = GetLastError();
    return error != 0 ? error : fallback;
}

// Walks the CR LF-terminated lines of the file in 64 KiB positioned reads and
// hands each line's [start, end) offsets to visit, which answers false to
// stop. Zero bytes before a line (a hole left by a truncation) are skipped;
// text after the last CR LF is not a line. Every chunk advances the offset by
// what was read, so a chunk without a line end can never stall the walk.
template <class Visit>
void ScanLines(HANDLE file, Visit visit)
{
    std::vector<char> chunk(kLogChunk + 1, 0);
    uint64_t offset = 0;
    int64_t lineStart = -1;  // -1: between lines
    bool lastWasCR = false;  // the previous chunk ended inside a line with CR
    for (;;) {
        DWORD got = 0;
        OVERLAPPED ov{};
        SetOverlappedOffset(&ov, offset);
        if (!ReadFile(file, chunk.data(), kLogChunk, &got, &ov) || got == 0 || got > kLogChunk)
            return;
        DWORD i = 0;
        while (i < got) {
            if (lineStart < 0) {
                while (i < got && chunk[i] == 0)
                    ++i;
                if (i == got)
                    break;
                lineStart = (int64_t)(offset + i);
                lastWasCR = false;
            }
            const char* nl = (const char*)std::memchr(&chunk[i], '\n', got - i);
            if (!nl) {
                lastWasCR = chunk[got - 1] == '\r';
                break;
            }
            DWORD j = (DWORD)(nl - chunk.data());
            bool afterCR = j > 0 ? chunk[j - 1] == '\r' : lastWasCR;
            // A lone LF is part of the line; only CR LF ends it.
            if (afterCR) {
                if (!visit((uint64_t)lineStart, offset + j + 1))
                    return;
                lineStart = -1;
            }
            lastWasCR = false;
            i = j + 1;
        }
        offset += got;
    }
}

}  // namespace

CLog::CLog(const char* name)
{
    InitializeCriticalSection(&m_Lock);
    std::string path = LogPathFor(name);
    if (!name || !*name || path.size() >= sizeof m_szPath) {
        errno = ENAMETOOLONG;
        return;
    }
    std::memcpy(m_szPath, path.c_str(), path.size() + 1);
    OpenFile();
}

CLog::~CLog()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    DeleteCriticalSection(&m_Lock);
}

void CLog::OpenFile()
{
    errno = 0;
    m_hFile = CreateFile(m_szPath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CLog::SetRotateThreshold(uint64_t bytes)
{
    CriticalSectionGuard hold(&m_Lock);
    m_rotateThreshold = bytes;
}

void CLog::SetSharedWithOtherProcesses(bool shared)
{
    CriticalSectionGuard hold(&m_Lock);
    m_shared = shared;
}

std::string CLog::GetPath()
{
    CriticalSectionGuard hold(&m_Lock);
    return m_szPath;
}

// Copies a log past its threshold to its backup and empties it; answers the
// offset the next line goes to. A failed copy keeps every line in place.
uint64_t CLog::RotateIfLarge(uint64_t size)
{
    if (size <= m_rotateThreshold)
        return size;
    std::string backup = BackupPathFor(m_szPath);
    if (!CopyFile(m_szPath, backup.c_str(), FALSE))
        return size;
    LARGE_INTEGER zero{};
    if (SetFileSizeEx(m_hFile, zero))
        return 0;
    LARGE_INTEGER end{};
    return SetFilePointerEx(m_hFile, zero, &end, FILE_END) ? (uint64_t)end.QuadPart : size;
}

namespace {

// An advisory lock on the whole file for as long as it lives, when the log
// is shared with another process; taken after the log's own lock.
class FileAppendLock {
public:
    FileAppendLock(HANDLE file, bool shared) : m_fd(shared ? GetFdFromHandle(file) : -1)
    {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileAppendLock()
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_UN);
    }
    FileAppendLock(const FileAppendLock&) = delete;
    FileAppendLock& operator=(const FileAppendLock&) = delete;

private:
    int m_fd;
};

}  // namespace

int CLog::AddLog(const char* source, int level, const char* text)
{
    CriticalSectionGuard hold(&m_Lock);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return -1;
    FileAppendLock shared(m_hFile, m_shared);
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(m_hFile, zero, &end, FILE_END))
        return -1;
    uint64_t at = RotateIfLarge((uint64_t)end.QuadPart);
    SYSTEMTIME now{};
    GetSystemTime(&now);  // the log, like every time the system keeps, is UTC
    std::string line = FormatLogLine(source, level, now, text ? text : "");
    OVERLAPPED ov{};
    SetOverlappedOffset(&ov, at);
    DWORD written = 0;
    WriteFile(m_hFile, line.data(), (DWORD)line.size(), &written, &ov);
    return 0;
}

int CLog::GetLogLines()
{
    CriticalSectionGuard hold(&m_Lock);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    ScanLines(m_hFile, [&count](uint64_t, uint64_t) {
        ++count;
        return true;
    });
    return count;
}

bool CLog::ReadAt(uint64_t offset, char* buffer, DWORD length)
{
    OVERLAPPED ov{};
    SetOverlappedOffset(&ov, offset);
    DWORD got = 0;
    return ReadFile(m_hFile, buffer, length, &got, &ov) && got == length;
}

int CLog::ReadLogLines(DWORD first, DWORD last, char* buffer, DWORD* length)
{
    if (!length || (!buffer && *length != 0))
        return -1;
    DWORD capacity = *length;
    if (capacity)
        std::memset(buffer, 0, capacity);
    CriticalSectionGuard hold(&m_Lock);
    uint64_t total = 0;
    int result = 0;
    if (last > first && m_hFile != INVALID_HANDLE_VALUE) {
        DWORD index = 0;
        ScanLines(m_hFile, [&](uint64_t start, uint64_t end) {
            if (index++ < first)
                return true;
            uint64_t size = end - start;
            if (total + size > capacity) {
                result = -1;
                return false;
            }
            if (!ReadAt(start, buffer + total, (DWORD)size)) {
                std::memset(buffer + total, 0, (size_t)size);
                return false;
            }
            total += size;
            return index < last;
        });
    }
    if (result == 0)
        *length = (DWORD)total;
    return result;
}

int CLog::ReadLogBuffer(DWORD offset, DWORD length, void* buffer, DWORD* read)
{
    if (!read || (!buffer && length != 0))
        return -EINVAL;
    *read = 0;
    CriticalSectionGuard hold(&m_Lock);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return -EBADF;
    OVERLAPPED ov{};
    SetOverlappedOffset(&ov, offset);
    DWORD got = 0;
    errno = 0;
    if (!ReadFile(m_hFile, buffer, length, &got, &ov) || got > length)
        return FailureCode();
    *read = got;
    return 0;
}

// Takes the lock like every other operation, so a line being written can
// never land past the new end of the file.
int CLog::ClearLog()
{
    CriticalSectionGuard hold(&m_Lock);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return -EBADF;
    LARGE_INTEGER zero{};
    errno = 0;
    return SetFileSizeEx(m_hFile, zero) ? 0 : FailureCode();
}

int CLog::ExportLog(const char* destination)
{
    if (!destination || !*destination)
        return -EINVAL;
    CriticalSectionGuard hold(&m_Lock);
    if (m_szPath[0] == 0)
        return -ENOENT;
    errno = 0;
    return CopyFile(m_szPath, destination, FALSE) ? 0 : FailureCode();
}

int CLog::RelocatePath(const char* path)
{
    if (!path || !*path)
        return -EINVAL;
    if (std::strlen(path) >= sizeof m_szPath)
        return -ENAMETOOLONG;
    CriticalSectionGuard hold(&m_Lock);
    if (stricmp(path, m_szPath) == 0)
        return 0;
    std::strcpy(m_szPath, path);
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    OpenFile();
    return m_hFile != INVALID_HANDLE_VALUE ? 0 : FailureCode();
}
