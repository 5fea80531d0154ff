// The sense table and the one function that sets a failure from it.
#include "scsi/scsi_srb.h"
#include "scsi/session_view.h"

#include <cstring>

const UCHAR g_ucSenseCodes[SENSE_ROW_COUNT][5] = {
    {0x84, 0x02, 0x5, 0x20, 0x00},  // invalid command operation code
    {0x84, 0x02, 0x2, 0x04, 0x03},  // not ready, manual intervention required
    {0x84, 0x02, 0x2, 0x3A, 0x00},  // medium not present
    {0x84, 0x02, 0x3, 0x10, 0x00},  // medium error
    {0x84, 0x02, 0x5, 0x24, 0x00},  // invalid field in CDB
    {0x84, 0x02, 0x5, 0x21, 0x00},  // LBA out of range
    {0x84, 0x02, 0x5, 0x55, 0x04},  // insufficient registration resources
    {0x84, 0x02, 0x7, 0x27, 0x00},  // write protected
    {0x84, 0x02, 0x5, 0x1A, 0x00},  // parameter list length error
    {0x84, 0x18, 0x0, 0x00, 0x00},  // reservation conflict
    {0x84, 0x02, 0x5, 0x2A, 0x04},  // invalid release of persistent reservation
    {0x84, 0x02, 0x5, 0x26, 0x00},  // invalid field in parameter list
    {0x84, 0x02, 0x5, 0x64, 0x00},  // illegal mode for this track
    {0x84, 0x02, 0x2, 0x04, 0x04},  // not ready, format in progress
    {0x84, 0x02, 0x6, 0x28, 0x00},  // not ready to ready change
    {0x84, 0x02, 0x5, 0x30, 0x02},  // cannot read medium, incompatible format
    {0x84, 0x02, 0x8, 0x3B, 0x00},  // blank check
    {0x84, 0x02, 0xE, 0x1D, 0x00},  // miscompare during verify
    {0x84, 0x02, 0xA, 0x00, 0x00},  // copy aborted
    {0x84, 0x02, 0x5, 0x26, 0x06},  // too many target descriptors
    {0x84, 0x02, 0x5, 0x26, 0x07},  // unsupported target descriptor type code
    {0x84, 0x02, 0x5, 0x00, 0x00},  // illegal request
    {0x84, 0x02, 0xB, 0x47, 0x05},  // aborted command, protocol service CRC error (data lost in transport)
    {0x84, 0x02, 0x7, 0x27, 0x07},  // space allocation failed write protect
    {0x84, 0x02, 0x2, 0x04, 0x0B},  // not ready, logical unit not accessible, target port in standby state
    {0x84, 0x02, 0x3, 0x11, 0x00},  // medium error, unrecovered read error
    {0x84, 0x02, 0x3, 0x0C, 0x00},  // medium error, write error
};

namespace {

// What a row past the table stands for: the device cannot serve now.
constexpr ULONG kFallbackRow = SENSE_NOT_READY_MANUAL;

}  // namespace

void SetSrbSenseCode(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, ULONG row, ...)
{
    if (srb == nullptr)
        return;
    const UCHAR* entry = g_ucSenseCodes[row < SENSE_ROW_COUNT ? row : kFallbackRow];
    srb->ScsiStatus = entry[1];
    UCHAR fixed[SRB_SENSE_BYTES] = {};
    fixed[0] = 0x70;
    fixed[2] = entry[2] & 0x0F;
    fixed[7] = 6;
    fixed[12] = entry[3];
    fixed[13] = entry[4];
    ULONG length = srb->SenseInfoLength < SRB_SENSE_BYTES ? srb->SenseInfoLength : SRB_SENSE_BYTES;
    memcpy(srb->Sense, fixed, length);
    SessionStoreSense(srb->Session, srb->Sense, length);
}

ULONG SenseRowOf(UCHAR key, UCHAR asc, UCHAR ascq)
{
    for (ULONG row = 0; row < SENSE_ROW_COUNT; ++row) {
        const UCHAR* entry = g_ucSenseCodes[row];
        if (entry[1] == SCSISTAT_CHECK_CONDITION && entry[2] == key && entry[3] == asc && entry[4] == ascq)
            return row;
    }
    return SENSE_ILLEGAL_REQUEST;
}

void SetSrbSenseInformation(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, ULONG information)
{
    if (srb == nullptr || srb->SenseInfoLength < 7)
        return;
    srb->Sense[0] |= 0x80;
    srb->Sense[3] = static_cast<UCHAR>(information >> 24);
    srb->Sense[4] = static_cast<UCHAR>(information >> 16);
    srb->Sense[5] = static_cast<UCHAR>(information >> 8);
    srb->Sense[6] = static_cast<UCHAR>(information);
    SessionStoreSense(srb->Session, srb->Sense, srb->SenseInfoLength);
}

bool IsDataChangingOpcode(UCHAR opcode)
{
    switch (opcode) {
    case 0x04:  // FORMAT UNIT
    case 0x0A: case 0x2A: case 0xAA: case 0x8A:  // WRITE (6, 10, 12, 16)
    case 0x2E: case 0xAE: case 0x8E:             // WRITE AND VERIFY (10, 12, 16)
    case 0x41: case 0x93:                        // WRITE SAME (10, 16)
    case 0x42:                                   // UNMAP
    case 0x89:                                   // COMPARE AND WRITE
    case 0x83:                                   // EXTENDED COPY
    case 0x3F: case 0x9F:                        // WRITE LONG (10, 16)
        return true;
    default:
        return false;
    }
}
