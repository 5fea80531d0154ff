// The vendor commands a partner server sends to a logical unit (0xF0 and
// 0xF2 to 0xF6): its state, adopting the partner's serial number, the
// reservation state in both directions, the digest of a block range and
// one reservation change;
// and the push of this unit's reservation state to its applications. They
// are the authenticated partner's channel: to any other session the codes
// do not exist.
#include "scsi/logical_unit.h"

#include "common/partner_records.h"

#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "scsi/handler_util.h"
#include "scsi/partner_claim.h"
#include "scsi/pr_changes.h"
#include "scsi/pr_lists.h"
#include "scsi/unit_seams.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>

const UCHAR SCSI_SYNC_SIGNATURE[8] = {'M', 'O', 'R', 'V', 'S', 'Y', 'N', 'C'};

namespace {

constexpr ULONG kPrKeyMinimumBytes = sizeof(_SCSI_SYNC_PR_KEY) + PARTNER_PR_CLOSING_BYTES;
constexpr ULONG kStateBytes = 4;
constexpr ULONG kDigestBytes = 20;
// The range of 0xF5 is read and digested in pieces of this size.
constexpr ULONG kDigestChunkBytes = 1u << 20;

// Application states.
constexpr ULONG kAppPending = 2;
constexpr ULONG kAppWorking = 3;
constexpr ULONG kAppFailovering = 4;
constexpr ULONG kAppSplit = 6;

ULONGLONG PrKeyBlockBytes(ULONGLONG registrations, ULONGLONG reservations)
{
    return kPrKeyMinimumBytes + sizeof(spc_pr_key) * registrations +
           sizeof(spc_pr_rsrv) * reservations;
}

ULONG ForLog(ULONGLONG value)
{
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(value);
}

bool HasSignature(const UCHAR* tag)
{
    return memcmp(tag, SCSI_SYNC_SIGNATURE, sizeof(SCSI_SYNC_SIGNATURE)) == 0;
}

// Writes the whole block (PrKeyBlockBytes of the lists' counts) into out.
// The caller holds the reservation lock.
void WritePrState(UCHAR* out, PLIST_ENTRY registrations, PLIST_ENTRY reservations,
                  ULONG syncPending, ULONG serviceActive)
{
    _SCSI_SYNC_PR_KEY head = {};
    memcpy(head.SyncSignature, SCSI_SYNC_SIGNATURE, sizeof(head.SyncSignature));
    head.bSyncPending = syncPending;
    head.bServiceActive = serviceActive;
    head.RegistrationCount = ReservationKeyLength(registrations);
    head.ReservationCount = ServiceKeyLength(reservations);
    memset(out, 0, PrKeyBlockBytes(head.RegistrationCount, head.ReservationCount));
    memcpy(out, &head, sizeof(head));
    UCHAR* at = out + sizeof(head);
    for (ULONG i = 0; i < head.RegistrationCount; ++i, at += sizeof(spc_pr_key))
        memcpy(at, GetReservationKeyAt(registrations, i), sizeof(spc_pr_key));
    for (ULONG i = 0; i < head.ReservationCount; ++i, at += sizeof(spc_pr_rsrv))
        memcpy(at, GetServiceKeyAt(reservations, i), sizeof(spc_pr_rsrv));
}

// Replaces both lists by the block's records, each under this unit's port
// name. The block holds every record its head counts; the caller holds the
// reservation lock. A record that cannot be allocated is left out.
void ReadPrState(const UCHAR* block, PLIST_ENTRY registrations, PLIST_ENTRY reservations,
                 const char* port)
{
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, block, sizeof(head));
    SPC_PR_KeyFreeAll(registrations);
    SPC_PR_RsrvReleaseAll(reservations);
    const UCHAR* at = block + sizeof(head);
    for (ULONG i = 0; i < head.RegistrationCount; ++i, at += sizeof(spc_pr_key)) {
        spc_pr_key r;
        memcpy(&r, at, sizeof(r));
        r.initiator[PR_NAME_BYTES - 1] = '\0';
        SPC_PR_Key_Alloc(registrations, r.key, r.initiator, port);
    }
    for (ULONG i = 0; i < head.ReservationCount; ++i, at += sizeof(spc_pr_rsrv)) {
        spc_pr_rsrv r;
        memcpy(&r, at, sizeof(r));
        r.initiator[PR_NAME_BYTES - 1] = '\0';
        SPC_PR_Rsrv_Alloc(reservations, r.key, r.initiator, port, r.scope, r.type);
    }
}

// What the unit's applications tell a partner that asks for the state: one
// with unsynchronised data, or pending, failing over or split, makes the
// state pending (with its pair bits) and ends the walk; one working,
// failing over or split makes it active.
void ReadApplicationStates(CLinkParent& unit, ULONG* syncPending, ULONG* serviceActive)
{
    *syncPending = 0;
    *serviceActive = 0;
    if (unit.GetFirstNode(0) == nullptr)
        return;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    ULONG paired = 0;
    LinkSyncGuard hold(&unit);
    for (CLinkNode* node = unit.GetFirstNode(0); node != nullptr; node = node->GetNextNode()) {
        ULONG dirty = 0;
        ULONG state = hooks.ApplicationStatus != nullptr ? hooks.ApplicationStatus(node, &dirty)
                                                         : kAppPending;
        const ULONG flags = hooks.ApplicationPairFlags != nullptr ? hooks.ApplicationPairFlags(node) : 0;
        const ULONG pairFlags = flags & PARTNER_SYNC_REPLY_BITS;
        // A split side serves its own hosts.
        if (state == kAppWorking || state == kAppFailovering || state == kAppSplit)
            *serviceActive = 1;
        // That a failover application is here says nothing pending.
        paired |= flags & PARTNER_SYNC_PAIRED;
        if (dirty != 0 || pairFlags != 0 || state == kAppFailovering || state == kAppPending ||
            state == kAppSplit) {
            *syncPending = 1 | pairFlags;
            break;
        }
    }
    *syncPending |= paired;
}

// SHA-1 of count blocks from lba, read from the device past the caches and
// the hooks. False when a read fails or memory runs out.
bool DigestBlocks(CSCSIRef& unit, ULONGLONG lba, ULONG count, UCHAR digest[kDigestBytes])
{
    ULONG blockSize = unit.GetBlockSize();
    ULONGLONG offset = lba * blockSize;
    ULONGLONG left = static_cast<ULONGLONG>(count) * blockSize;
    std::unique_ptr<UCHAR[]> buffer(
        new (std::nothrow) UCHAR[Smaller<ULONGLONG>(left, kDigestChunkBytes)]);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (buffer == nullptr || context == nullptr ||
        !EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr))
        return false;
    while (left > 0) {
        ULONG piece = static_cast<ULONG>(Smaller<ULONGLONG>(left, kDigestChunkBytes));
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        ULONG done = 0;
        if (unit.ReadDevice(at, piece, buffer.get(), &done, nullptr, nullptr) != SCSI_CMD_DONE ||
            done != piece || !EVP_DigestUpdate(context.get(), buffer.get(), piece))
            return false;
        offset += piece;
        left -= piece;
    }
    return EVP_DigestFinal_ex(context.get(), digest, nullptr) != 0;
}

}  // namespace

UCHAR CSCSIRef::VendorGetState(SRB srb)
{
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    // No state is reported: the word reads as zeros, never as what the
    // buffer held before.
    ULONG length = srb->Data != nullptr ? Smaller(srb->DataTransferLength, kStateBytes) : 0;
    if (length > 0)
        memset(srb->Data, 0, length);
    srb->DataTransferLength = length;
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// No operation code leads here: a partner's sessions are not carried over.
UCHAR CSCSIRef::SyncSession(SRB srb)
{
    return InvalidScsiCmd(srb);
}

// A claim needs the right to write to the target (an ask does not): it
// speaks for the writes that follow.
UCHAR CSCSIRef::TakePartnerClaim(SRB srb, int act, uint64_t source)
{
    if (act != static_cast<int>(PartnerClaimAct::Ask) && !IsPartnerSyncInitiator(srb) &&
        ClientAccessKind(srb) != ISCSI_ACCESS_READ_WRITE)
        return InvalidScsiCmd(srb);
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    std::string holder;
    const int answer = hooks.PartnerClaim != nullptr ? hooks.PartnerClaim(m_owner, act, source, srb->Session, &holder)
                                                     : PARTNER_CLAIM_TAKEN;
    if (answer == PARTNER_CLAIM_REFUSED) {
        const UCHAR result = ReservationConflict(srb);
        static_assert(PARTNER_CLAIM_SENSE_BYTES <= SRB_SENSE_BYTES);
        srb->SenseInfoLength = MakePartnerClaimRefusalSense(holder.c_str(), srb->Sense);
        return result;
    }
    const UCHAR done = DoneWithDataOut(srb);
    // The source learns that this target may hold no copy of its data.
    if (answer == PARTNER_CLAIM_TAKEN_NEW) srb->ScsiStatus = PARTNER_CLAIM_NEW_STATUS;
    return done;
}

UCHAR CSCSIRef::SyncDeviceParam(SRB srb)
{
    PartnerClaimAct act;
    uint64_t source = 0;
    if (srb != nullptr && srb->Data != nullptr && srb->DataTransferLength >= PARTNER_CLAIM_BLOCK_BYTES &&
        ReadPartnerClaimBlock(srb->Data, &act, &source))
        return TakePartnerClaim(srb, static_cast<int>(act), source);
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    _SCSI_CDB_SYNC_DEVICE_PARAM param;
    if (srb->Data == nullptr || srb->DataTransferLength < sizeof(param))
        return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
    memcpy(&param, srb->Data, sizeof(param));
    // A foreign block is accepted and ignored, so it learns nothing.
    if (!HasSignature(param.SyncSignature))
        return DoneWithDataOut(srb);
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (hooks.AdoptHardSerial != nullptr) {
        int rc = hooks.AdoptHardSerial(m_owner, param.HardSerial);
        if (rc != 0)
            SysLog(TargetName(), kLogWarning,
                   "SyncDeviceParam: the partner's serial number was not saved, error %d.", rc);
    } else if (m_target != nullptr) {
        memcpy(m_target->HardSerial, param.HardSerial, sizeof(param.HardSerial));
    }
    return DoneWithDataOut(srb);
}

UCHAR CSCSIRef::SyncPRKey(SRB srb)
{
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    ULONG received = srb->DataTransferLength;
    if (srb->Data == nullptr || received < kPrKeyMinimumBytes) {
        SysLog(TargetName(), kLogTrace, "SyncPRKey: invalid parameter buffer DataBuf=%p DTL=%u minimum=%u.",
               static_cast<void*>(srb->Data), received, kPrKeyMinimumBytes);
        return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
    }
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, srb->Data, sizeof(head));
    ULONGLONG required = PrKeyBlockBytes(head.RegistrationCount, head.ReservationCount);
    if (received < required) {
        SysLog(TargetName(), kLogTrace,
               "SyncPRKey: parameter length mismatch DTL=%u required=%u p_keys=%u r_keys=%u.",
               received, ForLog(required), head.RegistrationCount, head.ReservationCount);
        return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
    }
    ApplyPartnerPrState(srb->Data, received);
    return DoneWithDataOut(srb);
}

bool CSCSIRef::ApplyPartnerPrState(const void* data, ULONG length)
{
    if (data == nullptr || length < kPrKeyMinimumBytes)
        return false;
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, data, sizeof(head));
    const ULONGLONG bytes = PrKeyBlockBytes(head.RegistrationCount, head.ReservationCount);
    if (length < bytes || !HasSignature(head.SyncSignature))
        return false;
    _SCSI_PR_ORDER_MARK mark{};
    const bool marked = length >= bytes + sizeof(mark) &&
                        memcmp(static_cast<const UCHAR*>(data) + bytes, PR_ORDER_MARK_TAG, sizeof(mark.Tag)) == 0;
    if (marked)
        memcpy(&mark, static_cast<const UCHAR*>(data) + bytes, sizeof(mark));
    ULONG again = 0;
    {
        CriticalSectionGuard hold(&m_reservationLock);
        ReadPrState(static_cast<const UCHAR*>(data), &m_registrations, &m_reservations, TargetName());
        m_prGeneration.fetch_add(1);
        if (marked && mark.Epoch != m_prEpoch) {
            // The block's sender follows another numbering (or none yet):
            // its changes are this unit's from here on.
            m_prFollowEpoch = mark.Epoch;
            m_prFollowSequence = mark.Sequence;
        }
        // The changes this unit ordered that the block does not hold yet
        // follow it here as they follow it on the partner.
        for (const _SCSI_PR_CHANGE& change : m_prHistory) {
            if (marked && mark.Epoch == m_prEpoch && change.Sequence <= mark.Sequence)
                continue;
            ApplyPrChangeLocked(change);
            ++again;
        }
    }
    if (again != 0)
        SysLog(TargetName(), kLogInfo,
               "The partner's reservation state was taken, and %u later change(s) ordered here applied over it.",
               again);
    return true;
}

UCHAR CSCSIRef::SyncPRChange(SRB srb)
{
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    _SCSI_PR_CHANGE change;
    if (srb->Data == nullptr || srb->DataTransferLength < sizeof(change))
        return FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
    memcpy(&change, srb->Data, sizeof(change));
    if (!HasSignature(change.SyncSignature))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_PARAMETERS);
    change.Initiator[sizeof(change.Initiator) - 1] = '\0';
    if (change.Kind == PR_CHANGE_REQUEST) {
        // The partner's host asked: ordered here, with the pair's answer.
        PrAnswer answer;
        if (!PairTakesPrChange(&change, true, &answer))
            return FailCommand(srb, SENSE_NOT_READY_MANUAL);
        return AnswerPrChange(srb, answer);
    }
    if (change.Kind != PR_CHANGE_ORDERED)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_PARAMETERS);
    bool applied = false;
    {
        CriticalSectionGuard hold(&m_reservationLock);
        // A change sent again (its first answer was lost) is taken once.
        if (change.Epoch != m_prFollowEpoch || change.Sequence > m_prFollowSequence) {
            ApplyPrChangeLocked(change);
            m_prFollowEpoch = change.Epoch;
            m_prFollowSequence = change.Sequence;
            applied = true;
        }
    }
    // A whole state this node keeps for a push (it applied changes alone)
    // holds this change too.
    if (applied)
        SyncPrKey(2);
    // Taken: the outcome is the ordering node's already.
    return DoneWithDataOut(srb);
}

UCHAR CSCSIRef::SyncPRKeyRequest(SRB srb)
{
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    ULONG syncPending = 0;
    ULONG serviceActive = 0;
    ReadApplicationStates(*this, &syncPending, &serviceActive);

    // Counted and written under one hold of the lock, so the block always
    // matches its counts.
    ULONG registrations = 0;
    ULONG reservations = 0;
    ULONGLONG size = 0;
    bool fits = false;
    {
        CriticalSectionGuard hold(&m_reservationLock);
        registrations = ReservationKeyLength(&m_registrations);
        reservations = ServiceKeyLength(&m_reservations);
        size = PrKeyBlockBytes(registrations, reservations);
        fits = srb->Data != nullptr && srb->DataTransferLength >= size;
        if (fits)
            WritePrState(srb->Data, &m_registrations, &m_reservations, syncPending, serviceActive);
    }

    if (!fits) {
        SysLog(TargetName(), kLogTrace,
               "SyncPRKeyRequest: invalid response buffer DataBuf=%p DTL=%u need=%u "
               "p_keys=%d r_keys=%d.",
               static_cast<void*>(srb->Data), srb->DataTransferLength, ForLog(size),
               static_cast<int>(registrations), static_cast<int>(reservations));
        return FailCommand(srb, SENSE_INVALID_OPCODE);
    }
    srb->DataTransferLength = static_cast<ULONG>(size);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR CSCSIRef::ManuallyVerify16(SRB srb)
{
    if (!IsPartnerSyncInitiator(srb))
        return InvalidScsiCmd(srb);
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (!CheckBound64(srb, &lba, &count))
        return SCSI_CMD_FAILED;
    if (DataInRoom(srb) < kDigestBytes)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    UCHAR digest[kDigestBytes];
    if (!DigestBlocks(*this, lba, count, digest))
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    memcpy(srb->Data, digest, sizeof(digest));
    srb->DataTransferLength = kDigestBytes;
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

ULONG CSCSIRef::SyncPrKey(ULONG queued)
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (GetFirstNode(0) == nullptr || hooks.ApplicationSyncPrKey == nullptr)
        return 1;
    // The applications are held by reference, not under the list lock: a
    // failover device pushes the block to its partner from here.
    const auto held = ReferenceApplications();
    for (const auto& entry : held->nodes) {
        CLinkNode* node = entry.first;
        ULONGLONG size = 0;
        std::unique_ptr<UCHAR[]> block;
        {
            // The block ends with the mark of the last ordered change it
            // holds, read under the same hold.
            CriticalSectionGuard hold(&m_reservationLock);
            const ULONGLONG bytes =
                PrKeyBlockBytes(ReservationKeyLength(&m_registrations), ServiceKeyLength(&m_reservations));
            size = bytes + sizeof(_SCSI_PR_ORDER_MARK);
            block.reset(new (std::nothrow) UCHAR[size]);
            if (block != nullptr) {
                WritePrState(block.get(), &m_registrations, &m_reservations, 0, 0);
                _SCSI_PR_ORDER_MARK mark{};
                memcpy(mark.Tag, PR_ORDER_MARK_TAG, sizeof(mark.Tag));
                mark.Epoch = m_prFollowEpoch;
                mark.Sequence = m_prFollowSequence;
                memcpy(block.get() + bytes, &mark, sizeof(mark));
            }
        }
        if (block == nullptr) {
            SysLog(TargetName(), kLogError, "SyncPrKey: failed to allocate %u bytes for PR key list.",
                   ForLog(size));
            continue;
        }
        hooks.ApplicationSyncPrKey(node, block.get(), static_cast<ULONG>(size), queued);
    }
    return 1;
}
