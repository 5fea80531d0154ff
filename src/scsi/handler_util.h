// Small steps every command handler of a logical unit ends with.
#pragma once

#include "scsi/scsi_srb.h"

#include <algorithm>
#include <cstring>

// Ends a command with a sense row and no data: answer 0.
inline UCHAR FailCommand(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, ULONG row)
{
    srb->DataTransferLength = 0;
    SetSrbSenseCode(srb, row);
    return SCSI_CMD_FAILED;
}

// Ends a command without data and without sense.
inline void EndWithoutData(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    srb->DataTransferLength = 0;
    srb->SenseInfoLength = 0;
}

// Ends a command without data and without sense: answer 1.
inline UCHAR DoneWithoutData(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    EndWithoutData(srb);
    return SCSI_CMD_DONE;
}

// Bytes a data-in handler may write into the block's buffer: the buffer
// holds at least 64 KiB and at least the expected length.
inline ULONG DataInRoom(const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb)
{
    if (srb->Data == nullptr)
        return 0;
    return std::max(srb->DataTransferLength, SRB_MIN_DATA_BUFFER);
}

// Ends a command with RESERVATION CONFLICT: no data and no sense, answer 0.
inline UCHAR ReservationConflict(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    EndWithoutData(srb);
    srb->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    return SCSI_CMD_FAILED;
}

// Ends a command that took data from the initiator: the data were consumed
// (the transfer length stays what arrived), no sense, answer 1.
inline UCHAR DoneWithDataOut(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

template <class T>
inline T Smaller(T a, T b)
{
    return a < b ? a : b;
}

// Answers data built by the handler: copied when the buffer has room, and
// never more of it sent than the CDB's allocation length. No sense; answer 1.
inline UCHAR AnswerData(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, const UCHAR* data, ULONG length,
                        ULONG allocation)
{
    if (DataInRoom(srb) < length)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    memcpy(srb->Data, data, length);
    srb->DataTransferLength = Smaller(length, allocation);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}
