// A read the medium could not fill whole ends with an error, never with
// bytes the medium does not hold: the data buffer may still carry what an
// earlier command of any session left in it.
#include "scsi/logical_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"

UCHAR CSCSIRef::FailRead(SRB srb, int error)
{
    const ULONGLONG lba = GetBE64(srb->Cdb + 2);
    const ULONG count = GetBE32(srb->Cdb + 10);
    FailCommand(srb, MediumFailureSense(true, error));
    // Some back ends leave a negated errno.
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(lba * m_blockSize);
    NoteMediumFailure(true, error < 0 ? -error : error, offset, count * m_blockSize);
    return SCSI_CMD_FAILED;
}
