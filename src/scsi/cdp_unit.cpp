// The CDP disk over its store (the journal format is the store's).
#include "scsi/cdp_unit.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/path_guard.h"
#include "platform/winfileobj.h"
#include "plugins/cdp_store.h"
#include "scsi/medium_faults.h"
#include "scsi/medium_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CCDPSCSIRef::~CCDPSCSIRef()
{
    delete m_store;
    for (IFileImpl*& file : m_files) {
        delete static_cast<CWinFile*>(file);
        file = nullptr;
    }
}

ULONG CCDPSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                              LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                              ULONG options, UCHAR* extra)
{
    ULONG rc = CSCSIRef::Initialize(target, first, second, path, size, deviceType, mediaType, authMode,
                                    options, extra);
    if (rc != 0) {
        SysLog(nullptr, kLogError, "CDP: Can't initialize access for datastore %s !", path != nullptr ? path : "");
        return rc;
    }
    // A CDP disk is a disk of 512-byte blocks whatever its device type says.
    m_blockSize = 512;
    const size_t length = path != nullptr ? strlen(path) : 0;
    if (length < 3 || length >= sizeof m_dataPath || m_deviceSize.QuadPart <= 0)
        return static_cast<ULONG>(-EINVAL);
    memcpy(m_dataPath, path, length + 1);
    memcpy(m_classPath, path, length + 1);
    memcpy(m_classPath + length - 3, "cls", 3);
    // A data file named like its journal would be read as one: refused for
    // that, before anything is made.
    if (strcmp(m_dataPath, m_classPath) == 0) {
        SysLog(nullptr, kLogError, "CDP: target %s is not served: its data file %s is named like its own journal (the "
               "data file's name with \"cls\" for its last three letters); a data file's name must end otherwise.",
               TargetName(), m_dataPath);
        return static_cast<ULONG>(RC_CDP_DATA_NAMED_AS_JOURNAL);
    }
    // A pipe or a character device opens, and then fails every transfer:
    // refused before anything is made beside it.
    rc = CheckFileKind(m_dataPath, "data file");
    if (rc == 0)
        rc = CheckFileKind(m_classPath, "journal");
    if (rc != 0)
        return rc;
    // Files made here stay locked until the store holds them open itself.
    std::vector<int> made;
    struct CloseMade {
        std::vector<int>* fds;
        ~CloseMade() { for (int fd : *fds) close(fd); }
    } closeMade{&made};
    if (MediumMayBeMade(target, (options & UNIT_OPTION_CREATE) != 0)) {
        rc = MakeMissingFiles(&made);
    } else {
        // A stored disk's files are there as they were left: a fresh data
        // file would serve zeros, a fresh journal would drop the history.
        rc = CheckStoredFile(m_dataPath, static_cast<uint64_t>(m_deviceSize.QuadPart), "data file");
        if (rc == 0)
            rc = CheckStoredFile(m_classPath, 1, "journal");
    }
    if (rc != 0)
        return rc;
    const ULONG flags = target != nullptr ? target->Params.CDP.CreateFlags : 0;
    const ULONG sparse = target != nullptr ? target->Params.CDP.UseSparse : 0;
    auto* journal = new CWinFile(m_classPath, 0, 0, true);
    m_files[1] = journal;
    auto* data = new CWinFile(m_dataPath, ((flags & 2) << 13) | ((flags & 4) << 9), sparse, true);
    m_files[2] = data;
    m_store = new CCDP(m_files[0], m_files[1], m_files[2]);
    const int opened = m_store->Initialize(m_deviceSize);
    if (opened == 0) {
        // Both files keep their size while served: reads copy from a
        // mapping. The journal's records, appended side by side by every
        // session, are stored in it rather than queueing on the journal's
        // inode and page locks; the disk's writes, anywhere in the file, go
        // through write(), which takes no fault on a page written back.
        data->MapForReadsAndWrites();
        journal->MapForAppends();
    } else {
        const char* why = opened == -ENODATA ? "is cut short"
                          : opened == -EINVAL ? "is damaged (its header does not check)"
                                              : strerror(-opened);
        SysLog(nullptr, kLogError, "CDP: target %s is not served: the journal %s %s.", TargetName(), m_classPath, why);
    }
    return static_cast<ULONG>(opened);
}

// Made here owner-only and never through a link; the store then opens them
// as they are. A new data file is given the disk's whole size (sparse), so
// one cut short later shows at the next start.
ULONG CCDPSCSIRef::MakeMissingFiles(std::vector<int>* held)
{
    for (const char* file : {m_dataPath, m_classPath}) {
        int fd = OpenLockedFile(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool made = fd >= 0;
        if (fd == -EEXIST)
            fd = OpenLockedFile(file, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd == kFileHeldElsewhere)
            return static_cast<ULONG>(RC_FILE_OF_ANOTHER_TARGET);
        if (fd < 0)
            return static_cast<ULONG>(fd);
        // An empty data file found here is one another server made and lost
        // to this one: it is given its size as a new one is.
        struct stat found {};
        const bool empty = !made && fstat(fd, &found) == 0 && found.st_size == 0;
        if ((made || empty) && file == m_dataPath && ftruncate(fd, m_deviceSize.QuadPart) != 0) {
            const int error = errno;
            if (made) PAL_RemoveGuardedFile(file);
            close(fd);
            return static_cast<ULONG>(-error);
        }
        held->push_back(fd);
    }
    return 0;
}

ULONG CCDPSCSIRef::CheckFileKind(const char* path, const char* role)
{
    struct stat info;
    if (::stat(path, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))
        return 0;
    SysLog(nullptr, kLogError, "CDP: target %s is not served: its %s %s is not a regular file or a disk device.",
           TargetName(), role, path);
    return static_cast<ULONG>(-EINVAL);
}

ULONG CCDPSCSIRef::CheckStoredFile(const char* path, uint64_t minimumBytes, const char* role)
{
    MediumFileProblem problem = CheckMediumFile(path, minimumBytes, role);
    if (problem.error == 0)
        return 0;
    SysLog(nullptr, kLogError, "CDP: target %s is not served: %s.", TargetName(), problem.words.c_str());
    return static_cast<ULONG>(-problem.error);
}

UCHAR CCDPSCSIRef::ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE,
                              ULONG*)
{
    const int rc = m_store != nullptr ? m_store->VirtualRead(offset, length, buffer, CDP_TIME_NOW) : -ENODEV;
    if (rc != 0) {
        errno = -rc;
        return SCSI_CMD_FAILED;
    }
    *done = length;
    return SCSI_CMD_DONE;
}

UCHAR CCDPSCSIRef::WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE,
                               ULONG*)
{
    const int rc = m_store != nullptr ? m_store->VirtualWrite(offset, length, buffer) : -ENODEV;
    if (rc != 0) {
        errno = -rc;
        return SCSI_CMD_FAILED;
    }
    *done = length;
    return SCSI_CMD_DONE;
}

// Either file may be the one cut while served: the journal, when the data
// file still holds the whole disk.
const char* CCDPSCSIRef::FileOfFault(int error)
{
    struct stat info;
    if ((error == kMediumFileCut || error == ENODATA) && ::stat(m_dataPath, &info) == 0 &&
        info.st_size >= m_deviceSize.QuadPart)
        return m_classPath;
    return m_dataPath;
}

ULONG CCDPSCSIRef::FlushPendingWrites()
{
    ULONG rc = CSCSIRef::FlushPendingWrites();  // write-back caches first
    if (rc == 0 && m_store != nullptr)
        rc = static_cast<ULONG>(-m_store->Flush());
    return rc;
}
