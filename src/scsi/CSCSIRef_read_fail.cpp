// A read the medium could not fill whole ends with an error, never with
// bytes the medium does not hold: the data buffer may still carry what an
// earlier command of any session left in it.
#include "scsi/CSCSIRef.h"

#include "eventlog/eventlog.h"
#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"

#include <cerrno>
#include <cstring>

UCHAR CSCSIRef::FailRead(SRB srb, int error)
{
    const ULONGLONG lba = GetBE64(srb->Cdb + 2);
    const ULONG count = GetBE32(srb->Cdb + 10);
    FailCommand(srb, SENSE_UNRECOVERED_READ_ERROR);
    // Said once until a read is whole again, so a cut file read over and
    // over does not flood the log with one line per command.
    if (m_readFailSaid.exchange(true, std::memory_order_relaxed))
        return SCSI_CMD_FAILED;
    // Some back ends leave a negated errno.
    error = error < 0 ? -error : error;
    const char* why = error == ENODATA ? "the file ends before these data"
                      : error != 0     ? strerror(error)
                                       : "the medium gave fewer bytes than asked";
    SysLog(nullptr, 2,
           "Target %s could not read %llu bytes at byte %llu of its disk from %s: %s. Reads of that part fail "
           "with a medium error.",
           TargetName(), static_cast<unsigned long long>(count) * m_blockSize,
           static_cast<unsigned long long>(lba) * m_blockSize, m_path, why);
    return SCSI_CMD_FAILED;
}
