// Reservation changes of a failover pair on the unit's side: a host's
// PERSISTENT RESERVE OUT as the change the pair orders, the ordering
// node's numbering of it, and the host's answer from its outcome.
#include "scsi/pr_changes.h"

#include "common/partner_records.h"
#include "platform/winbase.h"
#include "scsi/logical_unit.h"
#include "scsi/handler_util.h"
#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <cstdio>
#include <cstring>

namespace {

// The latest changes the ordering node keeps to apply again over a
// partner's whole block: more than a pair takes while apart in practice.
constexpr size_t kPrHistoryChanges = 1024;
constexpr ULONG kPrParameterBytes = sizeof(_SCSI_PR_CHANGE::Parameters);

}  // namespace

_SCSI_PR_CHANGE MakePrChange(const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb)
{
    _SCSI_PR_CHANGE change{};
    memcpy(change.SyncSignature, SCSI_SYNC_SIGNATURE, sizeof(change.SyncSignature));
    change.Kind = PR_CHANGE_REQUEST;
    memcpy(change.Cdb, srb->Cdb, sizeof(change.Cdb));
    if (srb->Data != nullptr && srb->DataTransferLength >= kPrParameterBytes)
        memcpy(change.Parameters, srb->Data, kPrParameterBytes);
    snprintf(change.Initiator, sizeof(change.Initiator), "%s", SessionInitiatorName(srb->Session));
    return change;
}

PrAnswer AnswerOf(const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER& srb)
{
    PrAnswer answer;
    answer.status = srb.ScsiStatus;
    if (answer.status == SCSISTAT_CHECK_CONDITION) {
        answer.key = srb.Sense[2] & 0x0F;
        answer.asc = srb.Sense[12];
        answer.ascq = srb.Sense[13];
    }
    return answer;
}

UCHAR AnswerPrChange(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, const PrAnswer& answer)
{
    if (answer.status == SCSISTAT_GOOD)
        return DoneWithDataOut(srb);
    if (answer.status == SCSISTAT_RESERVATION_CONFLICT)
        return ReservationConflict(srb);
    return FailCommand(srb, SenseRowOf(answer.key, answer.asc, answer.ascq));
}

PrAnswer CSCSIRef::ApplyPrChangeLocked(const _SCSI_PR_CHANGE& change)
{
    // The handlers read the CDB and parameters from a request block of
    // their own, which no session's sense is stored from.
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER probe{};
    UCHAR parameters[kPrParameterBytes];
    memcpy(parameters, change.Parameters, sizeof(parameters));
    memcpy(probe.Cdb, change.Cdb, sizeof(change.Cdb));
    probe.Data = parameters;
    probe.DataBuffer = parameters;
    probe.DataTransferLength = sizeof(parameters);
    probe.SenseInfoLength = SRB_SENSE_BYTES;
    char initiator[sizeof(change.Initiator)];
    memcpy(initiator, change.Initiator, sizeof(initiator));
    initiator[sizeof(initiator) - 1] = '\0';
    RunPrAction(&probe, initiator);
    return AnswerOf(probe);
}

PrAnswer CSCSIRef::OrderPrChange(_SCSI_PR_CHANGE* change)
{
    CriticalSectionGuard hold(&m_reservationLock);
    const PrAnswer answer = ApplyPrChangeLocked(*change);
    change->Kind = PR_CHANGE_ORDERED;
    change->Epoch = m_prEpoch;
    change->Sequence = ++m_prOrdered;
    m_prHistory.push_back(*change);
    if (m_prHistory.size() > kPrHistoryChanges)
        m_prHistory.pop_front();
    return answer;
}

bool CSCSIRef::PairTakesPrChange(_SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer)
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (GetFirstNode(0) == nullptr || hooks.ApplicationPrChange == nullptr)
        return false;
    // Held by reference, not under the list lock: the pair asks its partner.
    const auto held = ReferenceApplications();
    for (const auto& entry : held->nodes)
        if (hooks.ApplicationPrChange(entry.first, this, change, fromPartner ? TRUE : FALSE, answer) != 0)
            return true;
    return false;
}
