/*
 * Serves a disk medium from one flat file, with transfers done in place before the call returns.
 * Initialize comes first: it opens the descriptor and takes the medium's size from the file, and
 * the range checks rest on that size. ExpandSize alone changes it afterwards. The snapshot calls
 * describe or accept this one object as a node and refuse to make, change or delete others.
 */
#include "plugins/CXImage.h"

#include "common/result_codes.h"
#include "plugins/plugin_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Either the whole length or 0 is reported as done, never a partial count. Both pointers may be
// null.
ULONG Report(ULONG rc, ULONG length, ULONG* done, ULONG* status)
{
    if (done != nullptr)
        *done = rc == 0 ? length : 0;
    if (status != nullptr)
        *status = rc;
    return rc;
}

}  // namespace

CXImage::CXImage(CXImage* parent, const char* name, const char* description) : m_parent(parent)
{
    // A longer name is cut to fit and still ends in 0; a null one leaves the zero-filled member
    // empty.
    if (name != nullptr)
        snprintf(m_name, sizeof(m_name), "%s", name);
    if (description != nullptr)
        snprintf(m_description, sizeof(m_description), "%s", description);
}

CXImage::~CXImage()
{
    if (m_fd >= 0)
        close(m_fd);
}

ULONG CXImage::Initialize(const char* path, ULONGLONG size, ULONG zero, ULONG options,
                          UCHAR* extra)
{
    // An object that is already open is refused, as a second open would overwrite the descriptor
    // and leak the first.
    if (path == nullptr || path[0] == 0 || m_fd >= 0)
        return static_cast<ULONG>(-EINVAL);
    m_readOnly = (options & XIMAGE_OPTION_READ_ONLY) != 0;
    int flags = (m_readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    // O_TRUNC empties an existing file, so the size is 0 until ExpandSize grows it. Read-only wins
    // over create: with both bits set, the file is just opened.
    if ((options & XIMAGE_OPTION_CREATE) && !m_readOnly)
        flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
    m_fd = open(path, flags, 0600);
    if (m_fd < 0)
        return static_cast<ULONG>(-errno);
    uint64_t bytes = 0;
    int rc = PluginDescriptorSize(m_fd, &bytes);
    if (rc != 0)
        return static_cast<ULONG>(rc);
    m_size.store(bytes);
    return 0;
}

ULONG CXImage::ExpandSize(LARGE_INTEGER size)
{
    if (m_fd < 0)
        return EBADF;
    // The sign is tested first because the cast would turn a negative size into a huge one. An
    // equal size is not refused here.
    if (size.QuadPart < 0 || static_cast<ULONGLONG>(size.QuadPart) < m_size.load())
        return static_cast<ULONG>(RC_SIZE_SMALLER);
    if (m_readOnly)
        return EROFS;
    if (ftruncate(m_fd, static_cast<off_t>(size.QuadPart)) != 0)
        return static_cast<ULONG>(errno);
    // Stored only once the file has grown, so a transfer running meanwhile is not let into space
    // that may still fail to appear.
    m_size.store(static_cast<ULONGLONG>(size.QuadPart));
    return 0;
}

bool CXImage::InRange(LARGE_INTEGER offset, ULONGLONG length) const
{
    if (offset.QuadPart < 0)
        return false;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    ULONGLONG size = m_size.load();
    // Subtracting avoids the overflow that start + length could have. With size 4096 and offset
    // 4000, a length of 96 passes and 97 fails; length 0 at offset 4096 passes.
    return start <= size && size - start >= length;
}

ULONG CXImage::Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event,
                    ULONG zero, ULONG* status)
{
    if (m_fd < 0 || buffer == nullptr || !InRange(offset, length))
        return Report(EINVAL, length, done, status);
    size_t moved = 0;
    int rc = PluginReadAt(m_fd, buffer, length, static_cast<uint64_t>(offset.QuadPart), &moved);
    if (rc == 0 && moved < length)  // within the size but past the file's end: a hole
        memset(static_cast<char*>(buffer) + moved, 0, length - moved);
    // The helper's negated errno is turned positive here, unlike in Initialize, which returns it
    // negated.
    return Report(static_cast<ULONG>(-rc), length, done, status);
}

ULONG CXImage::Write(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG* done,
                     void* event, ULONG zero, ULONG* status)
{
    // The range is tested before the read-only flag, so a write outside a read-only image answers
    // EINVAL, not EROFS.
    if (m_fd < 0 || buffer == nullptr || !InRange(offset, length))
        return Report(EINVAL, length, done, status);
    if (m_readOnly)
        return Report(EROFS, length, done, status);
    int rc = PluginWriteAt(m_fd, buffer, length, static_cast<uint64_t>(offset.QuadPart), nullptr);
    return Report(static_cast<ULONG>(-rc), length, done, status);
}

BOOL CXImage::ZeroRange(LARGE_INTEGER offset, ULONGLONG length)
{
    if (m_fd < 0 || m_readOnly || !InRange(offset, length))
        return FALSE;
    return PluginZeroRange(m_fd, static_cast<uint64_t>(offset.QuadPart), length) == 0 ? TRUE
                                                                                      : FALSE;
}

ULONG CXImage::Flush()
{
    if (m_fd < 0)
        return EBADF;
    // fdatasync may leave out timestamps, but it does store a changed file size, which later reads
    // need.
    return fdatasync(m_fd) == 0 ? 0 : static_cast<ULONG>(errno);
}

int CXImage::CreateSnapshot(const char* name, const char* description, ULONG makeCurrent)
{
    return RC_NO_SNAPSHOTS;
}

int CXImage::GetSnapshotInfo(_SNAPSHOT_INFO* info)
{
    if (info == nullptr)
        return PELLARIX_ERR_UNKNOW;
    memset(info, 0, sizeof(*info));
    // The handle is this object's address, so it means something only in this process and while
    // the object lives.
    info->Handle = reinterpret_cast<uintptr_t>(this);
    // Copies as many bytes as the record's field holds, so that field must not grow longer than
    // m_name; the same goes for the description.
    memcpy(info->Name, m_name, sizeof(info->Name));
    memcpy(info->Desp, m_description, sizeof(info->Desp));
    return 0;
}

int CXImage::SetSnapshotInfo(_SNAPSHOT_INFO* info)
{
    return RC_NO_SNAPSHOTS;
}

int CXImage::GetSnapshots(_SNAPSHOT_INFO* array, ULONG* size)
{
    if (size == nullptr)
        return 0;
    *size = 0;
    return 1;
}

int CXImage::SetCurrentNode(CXImage* node)
{
    // Selecting this node succeeds without doing anything, as it is already current; null is
    // refused like another node.
    return node == this ? 0 : RC_NO_SNAPSHOTS;
}

int CXImage::CommitSnapshot()
{
    return RC_NO_SNAPSHOTS;
}

int CXImage::RevertSnapshot()
{
    return RC_NO_SNAPSHOTS;
}

int CXImage::DeleteNode(CXImage* child)
{
    return RC_NO_SNAPSHOTS;
}
