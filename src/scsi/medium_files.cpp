// The medium file check shared by the units that serve files.
#include "scsi/medium_files.h"

#include "vhd/vhd_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool MediumMayBeMade(const _ISCSI_TARGET* target, bool createOption)
{
    if (createOption || target == nullptr) return true;
    // Stored ids start at 1; 0xFFFFFFFF marks a record being added.
    return target->ID == 0 || target->ID == 0xFFFFFFFFu;
}

MediumFileProblem CheckMediumFile(const char* path, uint64_t minimumBytes, const char* role)
{
    MediumFileProblem problem;
    const std::string name = std::string("the ") + role + " " + (path != nullptr ? path : "");
    // A disk is a regular file or a block device: a character device, FIFO
    // or socket serves no blocks, and a later blocking open would wait. Its
    // kind is looked at before it is opened at all.
    struct stat kind;
    if (path != nullptr && ::stat(path, &kind) == 0 &&
        (S_ISCHR(kind.st_mode) || S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode))) {
        problem.error = ENODEV;
        problem.words = name + " is " + (S_ISCHR(kind.st_mode) ? "a character device" : S_ISFIFO(kind.st_mode) ?
                        "a FIFO" : "a socket") + ", not a regular file or a block device that a disk is served from";
        return problem;
    }
    int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) {
        problem.error = path != nullptr ? errno : EINVAL;
        problem.words = name + (problem.error == ENOENT ? " is missing" : std::string(" cannot be read: ") +
                                                                              strerror(problem.error));
        return problem;
    }
    struct stat info;
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (known && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) < minimumBytes) {
        problem.error = ENODATA;
        problem.words = name + " is cut short: it holds " + std::to_string(info.st_size) + " bytes of the " +
                        std::to_string(minimumBytes) + " its record gives";
    }
    return problem;
}

std::string MediumOpenWords(int rc)
{
    switch (rc) {
    case -ENODATA:
        return "is cut short: its size or block table reaches past the end of the file";
    case -EINVAL:
        return "is damaged: its headers or tables do not check (or it is not an image of that kind)";
    case -ENOENT:
        return "is missing";
    case VHD_RC_SNAPSHOT_UNAVAILABLE:
        return "cannot be opened with its snapshots: a snapshot image its list beside it (the .xml file) names is "
               "missing, cut short or damaged, or the list names a current snapshot it does not hold";
    default:
        break;
    }
    if (rc < 0 && rc > -4096)
        return std::string("cannot be opened: ") + strerror(-rc);
    return "cannot be opened (error " + std::to_string(rc) + ")";
}
