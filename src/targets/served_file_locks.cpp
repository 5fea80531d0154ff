#include "targets/served_file_locks.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/pal.h"
#include "platform/path_guard.h"
#include "targets/target_files.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A descriptor locked as the file is served: the lock's kind needs the
// matching access, so a file this process may not write (a write-protected
// image served read-only) is held with a shared lock, which still keeps
// writers out. The descriptor, kFileHeldElsewhere, or another -errno.
int OpenLocked(const std::string& path, bool readOnly)
{
    // O_NONBLOCK: an open never waits (a FIFO is refused later by the unit).
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = readOnly ? -EACCES : OpenLockedFile(path.c_str(), O_RDWR | common, 0);
    if (fd == -EACCES || fd == -EROFS || fd == -ETXTBSY || fd == -EISDIR)
        fd = OpenLockedFile(path.c_str(), O_RDONLY | common, 0);
    return fd;
}

// Text from a record or a path, with its control characters escaped.
std::string Escaped(const std::string& text)
{
    std::vector<char> out(4 * text.size() + 1);
    PAL_EscapeText(text.c_str(), out.data(), out.size());
    return out.data();
}

// Whether a lock elsewhere stands in the way of serving the file (for
// writing, or for reading only).
bool HeldElsewhere(const TargetFile& file)
{
    const int fd = PAL_OpenGuardedFile(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = file.readOnly ? F_RDLCK : F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

int RefuseHeld(const _ISCSI_TARGET& record, const std::string& path)
{
    const std::string name(record.TargetName, strnlen(record.TargetName, sizeof record.TargetName));
    SysLog("", kLogError, "Target %s is not served: its file %s is held by another process (another server serves it); a "
           "file serves one server.", Escaped(name).c_str(), Escaped(path).c_str());
    return RC_FILE_OF_ANOTHER_TARGET;
}

}  // namespace

int RefuseFilesHeldElsewhere(const _ISCSI_TARGET& record)
{
    for (const TargetFile& file : TargetServedFiles(record))
        if (HeldElsewhere(file)) return RefuseHeld(record, file.path);
    return 0;
}

int ServedFileLocks::Take(const _ISCSI_TARGET& record)
{
    m_heldElsewhere.clear();
    for (const TargetFile& file : TargetServedFiles(record)) {
        if (std::find(m_paths.begin(), m_paths.end(), file.path) != m_paths.end()) continue;
        const int fd = OpenLocked(file.path, file.readOnly);
        if (fd == kFileHeldElsewhere) {
            m_heldElsewhere = file.path;
            return RefuseHeld(record, file.path);
        }
        if (fd < 0) continue;
        m_descriptors.push_back(fd);
        m_paths.push_back(file.path);
    }
    return 0;
}

void ServedFileLocks::Release()
{
    // Closing the last descriptor of a description drops its lock.
    for (int fd : m_descriptors) close(fd);
    m_descriptors.clear();
    m_paths.clear();
}
