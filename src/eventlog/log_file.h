// One open text log: an append-only file of CR LF-terminated lines with its
// own lock, so lines of concurrent writers never interleave.
#pragma once

#include "platform/wintypes.h"
#include <cstdint>
#include <string>

// Logs larger than this try to rotate into their backup before the next line.
constexpr uint64_t kDefaultRotateSize = 8ull * 1024 * 1024;
// Lines are counted and read in chunks of this many bytes.
constexpr DWORD kLogChunk = 65536;

class CLog {
public:
    // Opens (creating when missing) the file name in the log folder.
    explicit CLog(const char* name);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Appends one line; 0, or -1 when the log has no open file.
    int AddLog(const char* source, int level, const char* text);
    // The number of CR LF-terminated lines.
    int GetLogLines();
    // Copies lines first..last-1 (from 0) into buffer; *length is the
    // capacity on entry and the bytes copied on return. -1 when the next line
    // does not fit (lines copied so far stay, *length unchanged).
    int ReadLogLines(DWORD first, DWORD last, char* buffer, DWORD* length);
    // Up to length raw bytes at offset; 0 or the negative system error.
    int ReadLogBuffer(DWORD offset, DWORD length, void* buffer, DWORD* read);
    // Empties the file; 0 or the negative system error.
    int ClearLog();
    // Copies the file to destination (replacing it); 0 or a negative error.
    int ExportLog(const char* destination);
    // Moves the log to another file path (opened, created when missing);
    // nothing happens when it is the same path in any letter case.
    int RelocatePath(const char* path);

    // Rotation happens once the file is larger than this many bytes.
    void SetRotateThreshold(uint64_t bytes);
    // Another process appends to the same file: each line is appended (and
    // the file rotated) under a lock on the file that both processes take.
    void SetSharedWithOtherProcesses(bool shared);
    std::string GetPath();

private:
    void OpenFile();
    uint64_t RotateIfLarge(uint64_t size);
    bool ReadAt(uint64_t offset, char* buffer, DWORD length);

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    // Guards the file, its path and its rotation; code logs while it holds
    // locks of its own, so this one comes after all of them.
    CRITICAL_SECTION m_Lock;
    CHAR m_szPath[MAX_PATH] = {0};
    uint64_t m_rotateThreshold = kDefaultRotateSize;
    bool m_shared = false;
};
