/*
 * Turns a failed transfer of a medium's file into the sense row for the initiator and into an
 * event log line. The sense depends on the direction and errno alone, while the line also depends
 * on a flag that stays set until a transfer goes through. A failure that lasts therefore logs
 * once, not once per command.
 */
#include "scsi/medium_faults.h"

#include "eventlog/eventlog.h"
#include "scsi/scsi_srb.h"

#include <cstring>

ULONG MediumFailureSense(bool read, int error)
{
    // A read that did not fill its transfer holds nothing to send, whatever
    // the reason.
    if (read)
        return SENSE_UNRECOVERED_READ_ERROR;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return SENSE_SPACE_ALLOCATION_FAILED;
    case kMediumFileCut:
    case ENODATA:
    case EIO:
        return SENSE_WRITE_ERROR;
    default:
        return SENSE_MEDIUM_ERROR;
    }
}

void MediumFaultNote::Failed(const char* target, const char* file, bool read, int error, long long offset,
                             ULONG bytes)
{
    // The exchange tests and sets the flag in one step, so of several threads failing together
    // just one sees false and logs. Relaxed order is enough because the flag guards no other data.
    if (m_said.exchange(true, std::memory_order_relaxed))
        return;
    const char* what = read ? "read" : "write";
    // Zero is a short read with no errno, so it must be taken before the last line, where strerror
    // would name it a success.
    if (error == 0) {
        SysLog(nullptr, kLogError,
               "Target %s could not read %u bytes at byte %lld of %s: the medium gave fewer bytes than asked; the read "
               "fails with a medium error rather than answer bytes the medium does not hold.",
               target, bytes, offset, file);
        return;
    }
    if (error == ENODATA) {
        SysLog(nullptr, kLogError,
               "Target %s could not %s %u bytes at byte %lld: %s ends before these data (it was cut short, or its "
               "table names blocks past its end); reads and writes there fail with a medium error.",
               target, what, bytes, offset, file);
        return;
    }
    if (error == kMediumFileCut) {
        SysLog(nullptr, kLogError,
               "Target %s could not %s %u bytes at byte %lld: %s was cut short while served; what it held past "
               "its new end is lost, and the reads and writes that need it fail.",
               target, what, bytes, offset, file);
        return;
    }
    SysLog(nullptr, kLogError, "Target %s could not %s %u bytes at byte %lld of %s (%s); the initiator is told of a medium "
           "error.", target, what, bytes, offset, file, strerror(error));
}
