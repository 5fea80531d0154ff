// The disk command set apart from identification, mode pages and data
// transfers: simple commands, sense, SPC-2 reservations, capacity, LUNs and
// the management-in commands.
#include "scsi/logical_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <cstring>

namespace {

// MgmtIn copies this answer whole and unchanged, so the reply does not depend on the unit's state.
constexpr UCHAR kRtpgAnswer[16] = {0x00, 0x00, 0x00, 0x0C, 0x00, 0xCF, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};

// Service actions of MAINTENANCE IN.
constexpr UCHAR kReportTargetPortGroups = 0x0A;
constexpr UCHAR kReportSupportedOpcodes = 0x0C;

// A command with service actions takes one row for each of them, so an operation code can occur
// several times. Rows of one code must either all carry a service action or all carry 0xFFFF,
// because OneCommandDescriptor judges the form of a request by the first row alone.
struct SupportedCommand {
    UCHAR opcode;
    USHORT serviceAction;  // 0xFFFF: the command has none
    UCHAR cdbLength;
};

// What the base disk unit serves (opcodes refused as invalid are left out).
constexpr SupportedCommand kDiskCommands[] = {
    {0x00, 0xFFFF, 6},  {0x03, 0xFFFF, 6},  {0x08, 0xFFFF, 6},  {0x0A, 0xFFFF, 6},
    {0x12, 0xFFFF, 6},  {0x13, 0xFFFF, 6},  {0x15, 0xFFFF, 6},  {0x16, 0xFFFF, 6},
    {0x17, 0xFFFF, 6},  {0x1A, 0xFFFF, 6},  {0x1B, 0xFFFF, 6},  {0x1E, 0xFFFF, 6},
    {0x25, 0xFFFF, 10}, {0x28, 0xFFFF, 10}, {0x2A, 0xFFFF, 10}, {0x2E, 0xFFFF, 10},
    {0x2F, 0xFFFF, 10}, {0x34, 0xFFFF, 10}, {0x35, 0xFFFF, 10}, {0x41, 0xFFFF, 10},
    {0x42, 0xFFFF, 10}, {0x55, 0xFFFF, 10}, {0x5A, 0xFFFF, 10},
    {0x5E, 0x00, 10},   {0x5E, 0x01, 10},   {0x5E, 0x02, 10},   {0x5E, 0x03, 10},
    {0x5F, 0x00, 10},   {0x5F, 0x01, 10},   {0x5F, 0x02, 10},   {0x5F, 0x03, 10},
    {0x5F, 0x04, 10},   {0x5F, 0x05, 10},   {0x5F, 0x06, 10},
    {0x83, 0x00, 16},   {0x84, 0x03, 16},   {0x88, 0xFFFF, 16}, {0x89, 0xFFFF, 16},
    {0x8A, 0xFFFF, 16}, {0x8F, 0xFFFF, 16}, {0x93, 0xFFFF, 16}, {0x9E, 0x10, 16},
    {0x9E, 0x12, 16},   {0xA0, 0xFFFF, 12}, {0xA3, 0x0A, 12},   {0xA3, 0x0C, 12},
};

// The command timeouts descriptor that follows each command's entry when
// the initiator asks for timeouts (RCTD): no timeouts are known, so both
// are zero ("not specified").
constexpr ULONG kTimeoutsDescriptorBytes = 12;

// The length field does not count its own two bytes, so it holds 10 for a descriptor of 12. The
// full size is returned for callers to advance their position.
ULONG PutTimeoutsDescriptor(UCHAR* out)
{
    memset(out, 0, kTimeoutsDescriptorBytes);
    PutBE16(out, kTimeoutsDescriptorBytes - 2);
    return kTimeoutsDescriptorBytes;
}

// Returns the first row of the operation code, which tells whether the code takes service actions
// but not whether a particular one is served.
const SupportedCommand* FindCommand(UCHAR opcode)
{
    for (const SupportedCommand& c : kDiskCommands)
        if (c.opcode == opcode)
            return &c;
    return nullptr;
}

// One command's entry of REPORT SUPPORTED OPERATION CODES with one-command
// reporting: support 3 (supported, standard) or 1 (not supported). An
// operation code asked for in the wrong form (with a service action it does
// not have, or without the one it needs) is an invalid field: answers 0.
ULONG OneCommandDescriptor(UCHAR opcode, int serviceAction, bool timeouts, UCHAR* out)
{
    const SupportedCommand* any = FindCommand(opcode);
    // A serviceAction of -1 means the initiator named none. 0xA3 asked for with -1 is refused
    // here, and so is 0x28 asked for with any service action. A code missing from the table passes
    // on and is reported as not supported.
    if (any != nullptr && (any->serviceAction != 0xFFFF) != (serviceAction >= 0))
        return 0;
    for (const SupportedCommand& c : kDiskCommands) {
        bool hasAction = c.serviceAction != 0xFFFF;
        if (c.opcode != opcode || (hasAction && c.serviceAction != serviceAction))
            continue;
        out[1] = timeouts ? 0x83 : 0x03;  // CTDP, supported
        PutBE16(out + 2, c.cdbLength);
        out[4] = opcode;
        // The CDB usage map follows the 4-byte header: its first byte is the operation code, and
        // each later byte is marked as fully used. For a command with a service action, the next
        // statement replaces the mark for CDB byte 1 with the action itself.
        memset(out + 5, 0xFF, c.cdbLength - 1);
        if (hasAction)
            out[5] = static_cast<UCHAR>(serviceAction);
        // For 0x28 with its 10-byte CDB this gives 14 bytes, or 26 with the timeouts descriptor.
        ULONG length = 4u + c.cdbLength;
        return timeouts ? length + PutTimeoutsDescriptor(out + length) : length;
    }
    // Reached for an unknown code and also for a known code with an unlisted service action, such
    // as 0x5E with 0x07. Only byte 1 is written, so the caller must pass a zeroed buffer.
    out[1] = 0x01;
    return 4;
}

// Writes the entries behind a 4-byte header and fills the header last, once the total is known.
// Bytes 1 and 4 of each entry are not written and rely on the caller's buffer being zeroed.
ULONG AllCommandsDescriptors(bool timeouts, UCHAR* out)
{
    ULONG at = 4;
    for (const SupportedCommand& c : kDiskCommands) {
        out[at] = c.opcode;
        bool hasAction = c.serviceAction != 0xFFFF;
        PutBE16(out + at + 2, hasAction ? c.serviceAction : 0);
        out[at + 5] = (hasAction ? 0x01 : 0x00) | (timeouts ? 0x02 : 0x00);  // SERVACTV, CTDP
        PutBE16(out + at + 6, c.cdbLength);
        at += 8;
        if (timeouts)
            at += PutTimeoutsDescriptor(out + at);
    }
    // The length excludes the header's own four bytes: 46 rows without timeouts end at 372, so 368
    // is stored.
    PutBE32(out, at - 4);
    return at;
}

}  // namespace

// Codes the disk family completes at once without touching the request.
UCHAR CSCSIRef::TestUnitReady(SRB srb) { return SCSI_CMD_DONE; }
UCHAR CSCSIRef::ReadBlockLimits(SRB srb) { return SCSI_CMD_DONE; }
UCHAR CSCSIRef::WriteFileMarks(SRB srb) { return SCSI_CMD_DONE; }
UCHAR CSCSIRef::Space(SRB srb) { return SCSI_CMD_DONE; }
UCHAR CSCSIRef::SetCDSpeed(SRB srb) { return SCSI_CMD_DONE; }

// Codes it completes at once with no data and no sense.
UCHAR CSCSIRef::RezeroUnit(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::FormatUnit(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::Seek6(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::Seek10(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::StartStopUnit(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::SendDiagnostic(SRB srb) { return DoneWithoutData(srb); }
UCHAR CSCSIRef::ModeSelect10(SRB srb) { return DoneWithoutData(srb); }

UCHAR CSCSIRef::PreventAllowRemoval(SRB srb)
{
    // The status is set after this call, so the command ends GOOD whatever status the request
    // carried before.
    EndWithoutData(srb);
    srb->ScsiStatus = SCSISTAT_GOOD;
    return SCSI_CMD_DONE;
}

// Codes the disk family refuses as invalid commands.
UCHAR CSCSIRef::Erase6(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadFormatCapacities(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::Earse10(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::GetEventStatus(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::LogSelect(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::LogSense(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::StopPlay(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadDiscInfo(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadTrackInfo(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SendOpcInformation(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::CloseSession(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadBuffCaps(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SendCueSheet(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::Blank(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::GetPerformance(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadDVDStruct(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReadCD(SRB srb) { return InvalidScsiCmd(srb); }

UCHAR CSCSIRef::RequestSense(SRB srb)
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDROM || m_mediaType == ISCSI_TARGET_MEDIA_TYPE_SCSI)
        return SCSI_CMD_FAILED;
    ULONG allocation = srb->Cdb[4];
    // The room is checked before the session's sense is fetched, so a request that fails here
    // never reaches SessionTakeSense.
    if (DataInRoom(srb) < allocation)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    UCHAR stored[32];
    ULONG storedLength = SessionTakeSense(srb->Session, stored, sizeof(stored));
    // With an allocation length of 0 the other branch runs with length 0: it writes no byte and
    // reports an empty transfer.
    if (storedLength > 0 && allocation != 0) {
        ULONG copied = Smaller(storedLength, allocation);
        memcpy(srb->Data, stored, copied);
        srb->DataTransferLength = copied;
    } else {
        // No sense stored: fixed-format "no sense".
        ULONG length = Smaller<ULONG>(allocation, 18);
        memset(srb->Data, 0, length);
        if (length > 0)
            srb->Data[0] = 0x70;
        if (length >= 8)
            srb->Data[7] = static_cast<UCHAR>(length - 8);
        srb->DataTransferLength = length;
    }
    // The sense travels as ordinary data here, so none may accompany the status as well.
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// The first session to ask becomes the holder, and asking again as the holder succeeds without
// change. HolderConflicts later tests other sessions' commands against this holder.
UCHAR CSCSIRef::Reserve(SRB srb)
{
    // The upper three bits of byte 1 must be clear, as must the control byte. This is tested
    // before any reservation state is touched.
    if (srb->Cdb[1] > 0x1F || srb->Cdb[5] != 0)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    EndWithoutData(srb);
    // The test for a free unit and the taking of it share one lock; otherwise two sessions could
    // both find it free and both be told they hold it.
    std::lock_guard<std::mutex> guard(m_holderLock);
    if (m_holderSession == nullptr) {
        // Ownership is decided by the session pointer alone; the ISID is stored beside it and must
        // be set and cleared under the same lock.
        m_holderSession = srb->Session;
        memcpy(m_holderIsid, SessionIsid(srb->Session), sizeof(m_holderIsid));
        return SCSI_CMD_DONE;
    }
    if (m_holderSession == srb->Session)
        return SCSI_CMD_DONE;
    srb->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    return SCSI_CMD_FAILED;
}

// Only the holder's call clears the reservation. A release from another session changes nothing
// and still succeeds.
UCHAR CSCSIRef::Release(SRB srb)
{
    if (srb->Cdb[1] > 0x1F || srb->Cdb[3] != 0 || srb->Cdb[4] != 0 || srb->Cdb[5] != 0)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    EndWithoutData(srb);
    std::lock_guard<std::mutex> guard(m_holderLock);
    if (m_holderSession == srb->Session) {
        m_holderSession = nullptr;
        memset(m_holderIsid, 0, sizeof(m_holderIsid));
    }
    return SCSI_CMD_DONE;
}

UCHAR CSCSIRef::ReadCaps(SRB srb)
{
    // Without a block size there is no medium to describe.
    if (m_blockSize == 0)
        return FailCommand(srb, SENSE_MEDIUM_NOT_PRESENT);
    if (DataInRoom(srb) < 8)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    ULONGLONG blocks = BlockCount();
    // The answer carries the address of the last block, not the count: 1000 blocks give 999. An
    // empty unit gives 0, which avoids wrapping below zero but looks the same as a unit of one
    // block.
    ULONGLONG last = blocks == 0 ? 0 : blocks - 1;
    // An address too large for 32 bits is reported as 0xFFFFFFFF, which tells the initiator to use
    // READ CAPACITY(16) instead.
    PutBE32(srb->Data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(last));
    PutBE32(srb->Data + 4, m_blockSize);
    srb->DataTransferLength = 8;
    return SCSI_CMD_DONE;
}

// Serves two service actions of one operation code, chosen by the low five bits of CDB byte 1.
// Both take a 32-bit allocation length from CDB bytes 10 to 13.
UCHAR CSCSIRef::ReadCapsEx(SRB srb)
{
    if (m_blockSize == 0)
        return FailCommand(srb, SENSE_MEDIUM_NOT_PRESENT);
    ULONG allocation = GetBE32(srb->Cdb + 10);
    // An allocation length of 0 asks for no data and is not an error; the
    // initiator then gives no buffer either.
    if ((srb->Cdb[1] & 0x1F) == 0x10 && allocation == 0)
        return DoneWithoutData(srb);
    if (DataInRoom(srb) < 32)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    ULONGLONG blocks = BlockCount();
    switch (srb->Cdb[1] & 0x1F) {
    case 0x10: {  // READ CAPACITY(16)
        UCHAR answer[32] = {};
        PutBE64(answer, blocks == 0 ? 0 : blocks - 1);
        PutBE32(answer + 8, m_blockSize);
        // The answer is cut to the smallest of the expected transfer, the allocation length and
        // 32. An allocation of 12 returns the address and block size but leaves out byte 14.
        ULONG length = Smaller<ULONG>(Smaller(srb->DataTransferLength, allocation), 32);
        // LBPME and LBPRZ, as the provisioning page reports them: blocks
        // unmapped by WRITE SAME read as zeros.
        if (length > 14)
            answer[14] = 0xC0;
        memcpy(srb->Data, answer, length);
        srb->DataTransferLength = length;
        return SCSI_CMD_DONE;
    }
    case 0x12: {  // GET LBA STATUS
        ULONGLONG lba = GetBE64(srb->Cdb + 2);
        // Besides refusing bad addresses, this keeps the subtraction below from wrapping. With no
        // blocks, every address is refused.
        if (lba >= blocks)
            return FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
        // An 8-byte header and a single 16-byte descriptor. The stored length 0x14 is 20, the 24
        // bytes less the length field itself, and the descriptor's status byte stays 0, meaning
        // mapped.
        UCHAR answer[24] = {};
        PutBE32(answer, 0x14);
        PutBE64(answer + 8, lba);
        // One extent runs from the asked address to the end of the unit: address 200 of 1000
        // blocks gives 800. A longer remainder is capped at what 32 bits hold.
        ULONGLONG left = blocks - lba;
        PutBE32(answer + 16, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(left));
        ULONG length = Smaller<ULONG>(24, allocation);
        memcpy(srb->Data, answer, length);
        srb->DataTransferLength = length;
        return SCSI_CMD_DONE;
    }
    default:
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
}

// For a disk with a block size this only checks the address range in the CDB and moves no data.
// Other units complete at once with the request unchanged.
UCHAR CSCSIRef::ReadPosition(SRB srb)
{
    if (m_deviceType != ISCSI_TARGET_TYPE_DISK || m_blockSize == 0)
        return SCSI_CMD_DONE;
    ULONG lba = GetBE32(srb->Cdb + 2);
    ULONG count = GetBE16(srb->Cdb + 7);
    // A count of 0 gets its own test, so a start address at or past the end is refused even when
    // no blocks are named: address 1000 of 1000 blocks fails.
    if (!IsInRange(lba, count) || (count == 0 && lba >= BlockCount()))
        return FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
    return DoneWithoutData(srb);
}

UCHAR CSCSIRef::ReportLUNs(SRB srb)
{
    // A session without a super target, or one whose count hook is not set, reports LUN 0 alone.
    ULONG luns = 1;
    if (CISCSITargetEx* superTarget = SessionTargetEx(srb->Session)) {
        const ScsiUnitHooks& hooks = GetScsiUnitHooks();
        if (hooks.SuperTargetLunCount != nullptr)
            luns = hooks.SuperTargetLunCount(superTarget);
        // Single-level peripheral addressing names LUNs 0 to 255.
        luns = luns == 0 ? 1 : Smaller<ULONG>(luns, 256);
    }
    ULONG length = 8 + 8 * luns;
    // The whole list is written before the transfer length is cut to the allocation length, so the
    // buffer must have room for all of it. Three LUNs need 32 bytes.
    if (DataInRoom(srb) < length)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    memset(srb->Data, 0, length);
    // The list length leaves out the 8-byte header, so three LUNs give 24.
    PutBE32(srb->Data, 8 * luns);
    // The LUN goes into the second byte of its 8-byte entry. The cap of 256 keeps the index within
    // one byte.
    for (ULONG i = 0; i < luns; ++i)
        srb->Data[8 + 8 * i + 1] = static_cast<UCHAR>(i);
    ULONG allocation = GetBE32(srb->Cdb + 6);
    srb->DataTransferLength = Smaller(length, allocation);
    return SCSI_CMD_DONE;
}

// Builds the answer in a zeroed local buffer and copies it out only after the service action, the
// fields and the room have been checked, so a refused request leaves the initiator's buffer
// untouched.
UCHAR CSCSIRef::MgmtIn(SRB srb)
{
    UCHAR serviceAction = srb->Cdb[1] & 0x1F;
    ULONG allocation = GetBE32(srb->Cdb + 6);
    // Sized for the longest answer, every command with its timeouts: 46 rows of 20 bytes plus the
    // 4-byte header make 924. It grows with kDiskCommands, and its zeros supply the bytes that the
    // descriptor functions do not write.
    UCHAR answer[(8 + kTimeoutsDescriptorBytes) * (sizeof(kDiskCommands) / sizeof(kDiskCommands[0])) + 4] = {};
    ULONG length = 0;
    if (serviceAction == kReportTargetPortGroups) {
        memcpy(answer, kRtpgAnswer, sizeof(kRtpgAnswer));
        length = sizeof(kRtpgAnswer);
    } else if (serviceAction == kReportSupportedOpcodes) {
        const bool timeouts = (srb->Cdb[2] & 0x80) != 0;  // RCTD
        // The reporting option selects all commands, one command without a service action, or one
        // with it. Other values leave length at 0, the same mark OneCommandDescriptor uses for a
        // request in the wrong form, so one test below refuses both.
        switch (srb->Cdb[2] & 0x07) {
        case 0:
            length = AllCommandsDescriptors(timeouts, answer);
            break;
        case 1:
            length = OneCommandDescriptor(srb->Cdb[3], -1, timeouts, answer);
            break;
        case 2:
            // The 16-bit field is never negative, so even service action 0 stays distinct from the
            // -1 of the case above.
            length = OneCommandDescriptor(srb->Cdb[3], GetBE16(srb->Cdb + 4), timeouts, answer);
            break;
        default:
            break;
        }
        if (length == 0)
            return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    } else {
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
    if (DataInRoom(srb) < length)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    memcpy(srb->Data, answer, length);
    // The length fields inside the answer keep their full values when the transfer is cut, so the
    // initiator can see how much to ask for next time.
    srb->DataTransferLength = Smaller(length, allocation);
    return SCSI_CMD_DONE;
}
