// The order of work for one command, the operation-code table and the
// replication hooks around commands and transfers.
#include "scsi/logical_unit.h"

#include "scsi/handler_util.h"
#include "scsi/pr_conflict.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

bool IsPassThroughMedium(ULONG media)
{
    return media == ISCSI_TARGET_MEDIA_TYPE_CDROM || media == ISCSI_TARGET_MEDIA_TYPE_SCSI;
}

// Codes that change a pass-through device's medium.
bool IsPassThroughWrite(UCHAR opcode)
{
    switch (opcode) {
    case 0x0A: case 0x10: case 0x2A: case 0x2E: case 0x3B: case 0x3F: case 0x41: case 0x50:
    case 0x51:
        return true;
    default:
        return false;
    }
}

// Codes whose CDB the write handlers leave in the 16-byte layout with the
// written range; the after-write step looks only at these.
bool IsWriteOpcode(UCHAR opcode)
{
    switch (opcode) {
    case 0x0A: case 0x2A: case 0x8A: case 0x2E: case 0x41: case 0x93: case 0x89:
        return true;
    default:
        return false;
    }
}

// Codes that change the medium's data (writes, zeroing, unmapping,
// formatting, erasing, tape marks).
bool ChangesMedium(UCHAR opcode)
{
    switch (opcode) {
    case 0x04: case 0x0A: case 0x10: case 0x19: case 0x2A: case 0x2C: case 0x2E: case 0x41: case 0x42:
    case 0x89: case 0x8A: case 0x93:
        return true;
    default:
        return false;
    }
}

// Codes that change who may use the medium (reservations): another
// initiator's would hold off the replication that writes to a replica.
bool ChangesReservations(UCHAR opcode)
{
    return opcode == 0x5F || opcode == 0x16 || opcode == 0x56;
}

std::array<CSCSIRef::ScsiHandler, 192> BuildDiskTable()
{
    std::array<CSCSIRef::ScsiHandler, 192> t;
    t.fill(&CSCSIRef::InvalidScsiCmd);
    t[0x00] = &CSCSIRef::TestUnitReady;
    t[0x01] = &CSCSIRef::RezeroUnit;
    t[0x03] = &CSCSIRef::RequestSense;
    t[0x04] = &CSCSIRef::FormatUnit;
    t[0x05] = &CSCSIRef::ReadBlockLimits;
    t[0x08] = &CSCSIRef::Read6;
    t[0x0A] = &CSCSIRef::Write6;
    t[0x0B] = &CSCSIRef::Seek6;
    t[0x10] = &CSCSIRef::WriteFileMarks;
    t[0x11] = &CSCSIRef::Space;
    t[0x12] = &CSCSIRef::Inquiry;
    t[0x13] = &CSCSIRef::Verify6;
    t[0x15] = &CSCSIRef::ModeSelect6;
    t[0x16] = &CSCSIRef::Reserve;
    t[0x17] = &CSCSIRef::Release;
    t[0x19] = &CSCSIRef::Erase6;
    t[0x1A] = &CSCSIRef::ModeSense6;
    t[0x1B] = &CSCSIRef::StartStopUnit;
    t[0x1D] = &CSCSIRef::SendDiagnostic;
    t[0x1E] = &CSCSIRef::PreventAllowRemoval;
    t[0x23] = &CSCSIRef::ReadFormatCapacities;
    t[0x25] = &CSCSIRef::ReadCaps;
    t[0x28] = &CSCSIRef::Read10;
    t[0x2A] = &CSCSIRef::Write10;
    t[0x2B] = &CSCSIRef::Seek10;
    t[0x2C] = &CSCSIRef::Earse10;
    t[0x2E] = &CSCSIRef::WriteVerify;
    t[0x2F] = &CSCSIRef::Verify10;
    t[0x34] = &CSCSIRef::ReadPosition;
    t[0x35] = &CSCSIRef::SynchronizeCache;
    t[0x41] = &CSCSIRef::WriteSame10;
    t[0x42] = &CSCSIRef::UnMap;
    t[0x43] = &CSCSIRef::ReadToc;
    t[0x46] = &CSCSIRef::GetConfig;
    t[0x4A] = &CSCSIRef::GetEventStatus;
    t[0x4C] = &CSCSIRef::LogSelect;
    t[0x4D] = &CSCSIRef::LogSense;
    t[0x4E] = &CSCSIRef::StopPlay;
    t[0x51] = &CSCSIRef::ReadDiscInfo;
    t[0x52] = &CSCSIRef::ReadTrackInfo;
    t[0x54] = &CSCSIRef::SendOpcInformation;
    t[0x55] = &CSCSIRef::ModeSelect10;
    t[0x5A] = &CSCSIRef::ModeSense10;
    t[0x5B] = &CSCSIRef::CloseSession;
    t[0x5C] = &CSCSIRef::ReadBuffCaps;
    t[0x5D] = &CSCSIRef::SendCueSheet;
    t[0x5E] = &CSCSIRef::PersistentIN;
    t[0x5F] = &CSCSIRef::PersistentOUT;
    t[0x83] = &CSCSIRef::ExtendedCopy;
    t[0x84] = &CSCSIRef::ReceiveCopy;
    t[0x88] = &CSCSIRef::Read16;
    t[0x89] = &CSCSIRef::CompareAndWrite16;
    t[0x8A] = &CSCSIRef::Write16;
    t[0x8F] = &CSCSIRef::Verify16;
    t[0x93] = &CSCSIRef::WriteSame16;
    t[0x9E] = &CSCSIRef::ReadCapsEx;
    t[0xA0] = &CSCSIRef::ReportLUNs;
    t[0xA1] = &CSCSIRef::Blank;
    t[0xA3] = &CSCSIRef::MgmtIn;
    t[0xA4] = &CSCSIRef::ReportKey;
    t[0xAC] = &CSCSIRef::GetPerformance;
    t[0xAD] = &CSCSIRef::ReadDVDStruct;
    t[0xBB] = &CSCSIRef::SetCDSpeed;
    t[0xBE] = &CSCSIRef::ReadCD;
    return t;
}

}  // namespace

const CSCSIRef::ScsiHandler* CSCSIRef::DiskHandlerTable()
{
    static const std::array<ScsiHandler, 192> table = BuildDiskTable();
    return table.data();
}

BOOL CSCSIRef::IsPartnerSyncInitiator(SRB srb) const
{
    if (srb == nullptr || strcmp(SessionInitiatorName(srb->Session), SCSI_PARTNER_SYNC_INITIATOR))
        return FALSE;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    return hooks.SessionIsAuthenticatedPartner != nullptr &&
           hooks.SessionIsAuthenticatedPartner(srb->Session, m_owner);
}

bool CSCSIRef::TakesChangesFrom(const iscsi_session* session) const
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    return hooks.PartnerWriterAllowed == nullptr || hooks.PartnerWriterAllowed(this, session);
}

bool CSCSIRef::IsPairNode() const
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (hooks.ApplicationIsPairNode == nullptr)
        return false;
    const auto held = ReferenceApplications();
    for (const auto& entry : held->nodes)
        if (hooks.ApplicationIsPairNode(entry.first))
            return true;
    return false;
}

ULONG CSCSIRef::ClientAccessKind(SRB srb)
{
    if (const _CLIENTCONFIG* client = SessionClient(srb->Session))
        return client->bAccess;
    int access = SessionConnectionAccess(srb->Session);
    return access < 0 ? ISCSI_ACCESS_REFUSE : static_cast<ULONG>(access);
}

bool CSCSIRef::HolderConflicts(SRB srb)
{
    // The holder is known by its session (its ISID may be all zero).
    if (m_holderSession.load() == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(m_holderLock);
    if (m_holderSession == nullptr || m_holderSession == srb->Session)
        return false;
    return spc_pgr_is_conflicting(srb->Cdb, PR_TYPE_EXCLUSIVE_ACCESS) != 0;
}

UCHAR CSCSIRef::ScsiCommand(SRB srb)
{
    if (srb == nullptr)
        return SCSI_CMD_FAILED;
    UCHAR opcode = srb->Cdb[0];
    if (opcode >= 0xE0 && opcode <= 0xEF)
        return ProcessSnapshotCmd(srb);
    switch (opcode) {
    case 0xF0: return VendorGetState(srb);
    case 0xF2: return SyncDeviceParam(srb);
    case 0xF3: return SyncPRKey(srb);
    case 0xF4: return SyncPRKeyRequest(srb);
    case 0xF5: return ManuallyVerify16(srb);
    case 0xF6: return SyncPRChange(srb);
    default: break;
    }
    // A refusing hook has already set the transfer length and the sense.
    if (!BeforeCommand(srb)) {
        if (srb->ScsiStatus == SCSISTAT_GOOD)
            SetSrbSenseCode(srb, SENSE_NOT_READY_MANUAL);
        return SCSI_CMD_FAILED;
    }
    bool partner = IsPartnerSyncInitiator(srb);
    if (!partner && (SPC_PR_CHECK(srb) || HolderConflicts(srb)))
        return ReservationConflict(srb);
    // Another initiator's write to a replica would leave it differing from
    // its source while the source reads it as equal, and its reservation
    // would stall the source's writes. A virtual-write client's writes stay
    // in its private store (its reservations do not).
    const bool changesMedium = ChangesMedium(opcode) && (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE ||
                                                        ClientAccessKind(srb) != ISCSI_ACCESS_VIRTUAL_WRITE);
    if ((changesMedium || ChangesReservations(opcode)) && !TakesChangesFrom(srb->Session))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);

    ULONG expected = srb->DataTransferLength;
    UCHAR answer;
    if (IsPassThroughMedium(m_mediaType)) {
        if (ClientAccessKind(srb) != ISCSI_ACCESS_READ_WRITE && IsPassThroughWrite(opcode)) {
            srb->DataTransferLength = 0;
            SetSrbSenseCode(srb, SENSE_INVALID_OPCODE);
            return SCSI_CMD_FAILED;
        }
        answer = opcode == 0xA0 ? ScsiCommandToFile(srb) : ScsiCommandToDevice(srb);
    } else {
        answer = ScsiCommandToFile(srb);
    }

    // An answer never carries more than the initiator expects.
    if (srb->DataIn == SRB_DATA_IN && srb->DataTransferLength > expected)
        srb->DataTransferLength = expected;

    // MODE SENSE(6) tells a read-only client that the medium is protected.
    if (answer != SCSI_CMD_FAILED && opcode == 0x1A && srb->DataTransferLength > 2 &&
        (IsPassThroughMedium(m_mediaType) || (m_options & UNIT_OPTION_REPORT_READONLY))) {
        const _CLIENTCONFIG* client = SessionClient(srb->Session);
        if (client != nullptr && (client->bAccess == ISCSI_ACCESS_READ_ONLY ||
                                  client->bAccess == ISCSI_ACCESS_REFUSE ||
                                  (m_options & UNIT_OPTION_READ_ONLY)))
            srb->Data[2] |= 0x80;
    }
    return answer;
}

UCHAR CSCSIRef::ScsiCommandSPTI(SRB srb)
{
    return ScsiCommandToDevice(srb);
}

UCHAR CSCSIRef::ScsiCommandToDevice(SRB srb)
{
    // No pass-through to host devices exists on this platform: the command
    // is refused rather than answered GOOD without reaching the device.
    srb->CdbLength = GetCdbLength(srb->Cdb[0]);
    srb->DataTransferLength = 0;
    SetSrbSenseCode(srb, SENSE_INVALID_OPCODE);
    return SCSI_CMD_FAILED;
}

UCHAR CSCSIRef::ScsiCommandToFile(SRB srb)
{
    UCHAR opcode = srb->Cdb[0];
    if (opcode >= 0xC0)
        return InvalidScsiCmd(srb);
    return (this->*m_pfnScsiCmdHandler[opcode])(srb);
}

UCHAR CSCSIRef::InvalidScsiCmd(SRB srb)
{
    srb->DataTransferLength = 0;
    srb->ScsiStatus = SCSISTAT_GOOD;
    SetSrbSenseCode(srb, SENSE_INVALID_OPCODE);
    return SCSI_CMD_DONE;
}

// The hooks run outside the link lock (a mirror's hook may wait for its
// partner, and holding the lock would serialise every write of the unit);
// the set's references keep an application detached meanwhile alive until
// its call returns.
std::shared_ptr<const CSCSIRef::AttachedApplications> CSCSIRef::ReferenceApplications() const
{
    // Threads spread over the copies in the order they first look.
    static std::atomic<size_t> threads{0};
    thread_local const size_t copy = threads.fetch_add(1, std::memory_order_relaxed) % kApplicationsCopies;
    return m_applications[copy].set.load(std::memory_order_acquire);
}

ULONG CSCSIRef::BeforeRead(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (GetFirstNode(0) == nullptr || IsPartnerSyncInitiator(srb))
        return 0;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    ULONG answer = 0;
    const auto held = ReferenceApplications();
    for (const auto& [node, lun] : held->nodes) {
        if (answer != 0)
            break;
        answer = hooks.ApplicationBeforeRead == nullptr
                     ? 1
                     : hooks.ApplicationBeforeRead(node, lun, offset, length, buffer, done);
        if (answer != 1 && answer != 2)
            answer = 0;
    }
    return answer;
}

BOOL CSCSIRef::BeforeWrite(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (GetFirstNode(0) == nullptr || IsPartnerSyncInitiator(srb))
        return TRUE;
    return RunWriteHooks(false, offset, length, buffer, done);
}

BOOL CSCSIRef::RunWriteHooks(bool after, LARGE_INTEGER offset, ULONG length, void* data, ULONG* done)
{
    if (GetFirstNode(0) == nullptr)
        return TRUE;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    const auto hook = after ? hooks.ApplicationAfterWrite : hooks.ApplicationBeforeWrite;
    BOOL answer = TRUE;
    const auto held = ReferenceApplications();
    for (const auto& [node, lun] : held->nodes) {
        if (!answer)
            break;
        answer = hook != nullptr && hook(node, lun, offset, length, data, done);
    }
    return answer;
}

BOOL CSCSIRef::BeforeCommand(SRB srb)
{
    if (GetFirstNode(0) == nullptr || IsPartnerSyncInitiator(srb))
        return TRUE;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (hooks.ApplicationBeforeScsiCommand == nullptr)
        return TRUE;  // the command hook only ever narrows what a device serves
    // A failover device asks its partner here: the applications are held by
    // reference, not under the list lock, so other commands keep flowing.
    BOOL answer = TRUE;
    const auto held = ReferenceApplications();
    for (const auto& entry : held->nodes) {
        if (!answer)
            break;
        answer = hooks.ApplicationBeforeScsiCommand(entry.first, srb);
    }
    return answer;
}

BOOL CSCSIRef::WriteComplete(SRB srb)
{
    if (srb == nullptr || srb->ScsiStatus != SCSISTAT_GOOD || srb->DataTransferLength == 0)
        return TRUE;
    // Only the write handlers leave the written range in the CDB.
    if (!IsWriteOpcode(srb->Cdb[0]))
        return TRUE;
    ULONGLONG lba = GetBE64(srb->Cdb + 2);
    ULONG count = GetBE32(srb->Cdb + 10);
    if (!IsInRange(lba, count)) {
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_LBA_OUT_OF_RANGE);
        return TRUE;
    }
    // WRITE SAME and COMPARE AND WRITE wrote through inner transfers, which
    // were replicated where they landed.
    const UCHAR opcode = srb->Cdb[0];
    if (opcode == 0x41 || opcode == 0x93 || opcode == 0x89)
        return TRUE;
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * m_blockSize;
    ULONG length = bytes < srb->DataTransferLength ? static_cast<ULONG>(bytes)
                                                    : srb->DataTransferLength;
    // A write that ended inside a block went through as the whole blocks
    // it touched, replicated there.
    if (length % m_blockSize != 0)
        return TRUE;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(lba * m_blockSize);
    return RunAfterWriteHooks(srb, offset, length, srb->Data, &srb->DataTransferLength);
}

BOOL CSCSIRef::RunAfterWriteHooks(SRB srb, LARGE_INTEGER offset, ULONG length, void* data, ULONG* done)
{
    if (GetFirstNode(0) == nullptr || IsPartnerSyncInitiator(srb))
        return TRUE;
    // A virtual-write client's private writes never reached the medium:
    // nothing to replicate.
    if (m_mediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE &&
        (!CanWrite(srb) || IsVirtualWriteClient(srb, "write")))
        return TRUE;
    return RunWriteHooks(true, offset, length, data, done);
}

ULONG CSCSIRef::ReadComplete(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer,
                             ULONG* done)
{
    return 1;
}
