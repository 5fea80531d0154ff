// A file behind an interface, for storage components that must not care
// where their bytes live. Every transfer is positioned; results are 0 or a
// negative error number.
#pragma once

#include "platform/mapped_file.h"
#include "platform/wintypes.h"

#include <atomic>
#include <cerrno>
#include <mutex>

class IFileImpl {
public:
    virtual int CreateFile(DWORD disposition, DWORD flags, DWORD* created) = 0;
    virtual int VirtualRead(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done) = 0;
    virtual int VirtualReadThrough(LARGE_INTEGER offset, DWORD length, void* buffer) = 0;
    virtual int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer,
                             DWORD* done) = 0;
    virtual int GetSize(LARGE_INTEGER* size) = 0;
    // Puts what was written on stable storage; 0 or a negative error.
    virtual int Flush() = 0;
    // Writes the range and puts it on stable storage before returning,
    // leaving the file's other writes where they are (a flush of the whole
    // file would wait for all of them); 0 or a negative error.
    // Reads what a write is about to replace, as VirtualRead, but never
    // reading ahead: pages read ahead come as large folios, and every later
    // small write into one costs the kernel a walk over all of it.
    virtual int ReadBeforeWrite(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done)
    {
        return VirtualRead(offset, length, buffer, done);
    }
    virtual int WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer)
    {
        DWORD done = 0;
        int rc = VirtualWrite(offset, length, buffer, &done);
        if (rc == 0 && done != length)
            rc = -EIO;
        return rc != 0 ? rc : Flush();
    }

protected:
    // Not virtual: objects are destroyed through their own class, never
    // through this interface (hence protected).
    ~IFileImpl() = default;
};

class CWinFile : public IFileImpl {
public:
    static constexpr size_t kPathCapacity = 300;

    // clientPath: a path a client named, opened through the path opener
    // (platform/path_guard.h) where management may, never through a link.
    CWinFile(const char* path, DWORD access, DWORD share, bool clientPath = false);
    CWinFile(const CWinFile&) = delete;
    CWinFile& operator=(const CWinFile&) = delete;

    int CreateFile(DWORD disposition, DWORD flags, DWORD* created) override;
    int VirtualRead(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done) override;
    int VirtualReadThrough(LARGE_INTEGER offset, DWORD length, void* buffer) override;
    int VirtualWrite(LARGE_INTEGER offset, DWORD length, const void* buffer,
                     DWORD* done) override;
    int GetSize(LARGE_INTEGER* size) override;
    int Flush() override;
    int WriteThrough(LARGE_INTEGER offset, DWORD length, const void* buffer) override;
    int ReadBeforeWrite(LARGE_INTEGER offset, DWORD length, void* buffer, DWORD* done) override;
    virtual ~CWinFile();
    virtual int SetSize(LARGE_INTEGER size);
    // Serves later reads within the file's present size from a mapping of
    // it, without a system call each (a page the file no longer holds is
    // read with pread again). With writes too, a write into the file's
    // last page is stored through the mapping, which never grows the file
    // back over a cut; writes below it go through write().
    void MapForReads() { MapWhole(false); }
    void MapForReadsAndWrites() { MapWhole(true); }
    // A file written in order (a journal): every write is stored through
    // the mapping, so writers appending side by side do not queue on the
    // file's inode and page locks.
    void MapForAppends()
    {
        MapWhole(true);
        m_mapped.PreferStores();
    }

    const char* Path() const { return m_path; }
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    int Open(DWORD disposition);
    void Close();
    // The descriptor ReadBeforeWrite reads through, opened at its first
    // call (-1: not yet, -2: none could be).
    int UnreadAheadDescriptor();
    void MapWhole(bool writable);

    CHAR m_path[kPathCapacity];
    HANDLE m_handle;
    DWORD m_access;
    DWORD m_share;
    bool m_clientPath;
    std::atomic<int> m_unreadAhead{-1};
    std::mutex m_unreadAheadLock;  // one opening of m_unreadAhead; nothing is taken under it
    CMappedFile m_mapped;
};
