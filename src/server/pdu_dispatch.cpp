// The dispatcher of every PDU a receive thread reads, and the answers the
// server gives without a target thread: NOP-In, task management, SendTargets,
// logout, refusals, and the asynchronous message that ends a session.
#include "server/portal_server.h"

#include "common/idle_work.h"
#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/r2t.h"
#include "iscsi/textkeys.h"
#include "scsi/logical_unit.h"
#include "server/pdu_build.h"
#include "server/send_targets.h"
#include "server/socket_util.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <cstring>

namespace {

// Task management function codes and responses (RFC 7143 11.5, 11.6).
enum : uint8_t {
    TMF_ABORT_TASK = 1,
    TMF_ABORT_TASK_SET = 2,
    TMF_CLEAR_ACA = 3,
    TMF_CLEAR_TASK_SET = 4,
    TMF_LUN_RESET = 5,
    TMF_TARGET_WARM_RESET = 6,
    TMF_TARGET_COLD_RESET = 7,
};
enum : uint8_t {
    TMF_RSP_COMPLETE = 0,
    TMF_RSP_NO_TASK = 1,
    TMF_RSP_NO_LUN = 2,
    TMF_RSP_NOT_SUPPORTED = 5,
    TMF_RSP_REJECTED = 255,
};
constexpr uint32_t kAnyTask = 0xFFFFFFFFu;
// How long task management waits for running commands of the target.
constexpr DWORD kTaskDrainMs = 10000;

// The session's super target, held by *ref for the call; null when it is
// gone or disabled.
CISCSITargetEx* holdSuperTarget(const iscsi_session* session, CScopedNodeRef* ref) {
    CISCSITargetEx* superTarget = session->target_ex;
    if (!g_IscsiTargetServer.ReferenceNodeIfValid(SERVER_LIST_TARGET_EXS, superTarget)) return nullptr;
    ref->Reset(&g_IscsiTargetServer, superTarget);
    return superTarget->GetEnabled() ? superTarget : nullptr;
}

// The target that runs the commands of a super target's LUN, and so holds
// its tasks and its reservations: the LUN's volume target (held by *ref for
// the call), or the super target itself for its RAID set. Null: no such LUN.
CISCSITarget* superTargetLunHandler(CISCSITargetEx* superTarget, uint32_t lun, CScopedNodeRef* ref) {
    if (lun >= superTarget->GetLunCount()) return nullptr;
    if (superTarget->IsRaidType()) return superTarget;
    CISCSITarget* volume = superTarget->GetTargetByLun(lun);
    if (volume == nullptr || !g_IscsiTargetServer.ReferenceNodeIfValid(SERVER_LIST_TARGETS, volume)) return nullptr;
    ref->Reset(&g_IscsiTargetServer, volume);
    return volume;
}

// The target that runs a super target's SCSI Command or Data-Out; both held
// for the call. A Data-Out goes where its command went, whatever its own LUN
// field says (it is reserved for unsolicited data). Null: no such LUN.
CISCSITarget* superTargetHandler(const iscsi_pdu_incore* pdu, iscsi_session* session, CScopedNodeRef* superRef,
                                 CScopedNodeRef* volumeRef) {
    CISCSITargetEx* superTarget = holdSuperTarget(session, superRef);
    if (superTarget == nullptr) return nullptr;
    const uint8_t op = bhs::opcode(pdu->bhs);
    const uint32_t itt = bhs::itt(pdu->bhs);
    uint32_t lun = bhs::lun(pdu->bhs);
    ULONG noted = 0;
    if (op == ISCSI_OP_DATA_OUT && superTarget->WriteLun(session, itt, &noted)) lun = noted;
    if (lun >= superTarget->GetLunCount()) return nullptr;
    if (op == ISCSI_OP_SCSI_CMD && bhs::scsi_writes(pdu->bhs)) superTarget->NoteWriteLun(session, itt, lun);
    return superTargetLunHandler(superTarget, lun, volumeRef);
}

// The targets that run a session's commands, each held for the call.
struct LunTargets {
    CScopedNodeRef holds[SUPER_TARGET_MAX_LUNS + 1];
    CISCSITarget* targets[SUPER_TARGET_MAX_LUNS] = {};
    size_t count = 0;

    void Add(CISCSITarget* target) { targets[count++] = target; }
};

// Fills *out with the targets that run the session's commands for the LUN
// the request names (`lunOf` null: for every LUN) and answers their number.
// A plain target has LUN 0 only; a super target's RAID set is one LUN on the
// super target itself. 0: there is no such LUN.
size_t sessionLunTargets(const iscsi_session* session, const iscsi_pdu_incore* lunOf, LunTargets* out) {
    if (session->target_ex == nullptr) {
        CISCSITarget* target = session->target;
        if (target == nullptr || !g_IscsiTargetServer.ReferenceNodeIfValid(SERVER_LIST_TARGETS, target)) return 0;
        out->holds[0].Reset(&g_IscsiTargetServer, target);
        if (lunOf == nullptr || bhs::lun_is_zero(lunOf->bhs)) out->Add(target);
        return out->count;
    }
    CISCSITargetEx* superTarget = holdSuperTarget(session, &out->holds[0]);
    if (superTarget == nullptr) return 0;
    if (lunOf != nullptr) {
        if (CISCSITarget* target = superTargetLunHandler(superTarget, bhs::lun(lunOf->bhs), &out->holds[1]))
            out->Add(target);
        return out->count;
    }
    const ULONG luns = superTarget->IsRaidType() ? 1 : superTarget->GetLunCount();
    for (ULONG lun = 0; lun < luns && lun < SUPER_TARGET_MAX_LUNS; ++lun)
        if (CISCSITarget* target = superTargetLunHandler(superTarget, lun, &out->holds[1 + out->count]))
            out->Add(target);
    return out->count;
}

// Waits (bounded) until the target holds no command of the session (null:
// of any session) with that tag (kAnyTask: any tag).
bool waitForTasks(CISCSITarget* target, const iscsi_session* session, uint32_t itt) {
    return target->WaitForTasks(session, itt, kTaskDrainMs) != FALSE;
}

bool serialBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// ABORT TASK of a task the target does not hold (RFC 7143 11.5.1): a CmdSN
// inside the command window and before the request's own was lost on the
// way and counts as aborted; any other CmdSN is a task that never came or
// has already completed.
uint8_t absentTaskResponse(const iscsi_pdu_incore* pdu, const iscsi_session* session) {
    const uint32_t refCmdSn = bhs::ref_cmd_sn(pdu->bhs);
    const uint32_t cmdSn = bhs::cmd_sn(pdu->bhs);
    const uint32_t expected = __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
    // The last MaxCmdSN announced is one below the session's counter.
    const uint32_t maxAnnounced = __atomic_load_n(&session->max_cmd_sn, __ATOMIC_ACQUIRE) - 1;
    const bool inWindow = !serialBefore(refCmdSn, expected) && !serialBefore(maxAnnounced, refCmdSn);
    return inWindow && serialBefore(refCmdSn, cmdSn) ? TMF_RSP_COMPLETE : TMF_RSP_NO_TASK;
}

}  // namespace

// --- dispatch ----------------------------------------------------------------

iscsi_pdu_incore* CIocpServer::HandlePdu(iscsi_pdu_incore* pdu, iscsi_session* session, ULONG recall,
                                         _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    CScopedNodeRef targetRef;
    CISCSITarget* target = nullptr;
    if (session->target != nullptr &&
        g_IscsiTargetServer.ReferenceNodeIfValid(SERVER_LIST_TARGETS, session->target)) {
        target = session->target;
        targetRef.Reset(&g_IscsiTargetServer, target);
    }
    const uint8_t op = bhs::request_opcode(pdu->bhs);
    CScopedNodeRef superRef, volumeRef;
    if (session->target_ex != nullptr && (op == ISCSI_OP_SCSI_CMD || op == ISCSI_OP_DATA_OUT))
        target = superTargetHandler(pdu, session, &superRef, &volumeRef);
    switch (op) {
    case ISCSI_OP_NOP_OUT:
        if (!AcceptCmdSn(session, pdu) || bhs::itt(pdu->bhs) == kAnyTask) break;
        return iscsi_handle_nop_pdu(pdu, session);
    case ISCSI_OP_SCSI_CMD:
        return HandleScsiCommand(pdu, session, target, recall, ctx, io);
    case ISCSI_OP_TASK_MGMT:
        if (!AcceptCmdSn(session, pdu)) break;
        // The function waits for the tasks it reaches: the partner sends of
        // commands this thread ran (put off until it reads no more) leave
        // first, and so do the answers held for the commands before it.
        idle_work::Run();
        if (ctx != nullptr) SendHeldAnswers(ctx);
        return iscsi_handle_task_pdu(pdu, session, ctx);
    case ISCSI_OP_LOGIN:
        return HandleLoginPdu(pdu, session, ctx);
    case ISCSI_OP_TEXT:
        if (!AcceptCmdSn(session, pdu)) break;
        return HandleTextRequest(pdu, session, ctx);
    case ISCSI_OP_DATA_OUT:
        return HandleDataOut(pdu, session, target, recall, ctx, io);
    case ISCSI_OP_LOGOUT:
        if (!AcceptCmdSn(session, pdu)) break;
        return iscsi_handle_logout_pdu(pdu, session);
    default:
        // SNACK needs error recovery level 1, which is never negotiated.
        return BuildReject(pdu->bhs, session, ISCSI_REJECT_NOT_SUPPORTED);
    }
    free_pdu(pdu);
    return nullptr;
}

// A non-immediate command counts only inside the command window; one outside
// it is dropped without an answer (RFC 7143 4.2.2.1).
BOOL CIocpServer::AcceptCmdSn(iscsi_session* session, const iscsi_pdu_incore* pdu) {
    if (bhs::immediate(pdu->bhs)) return TRUE;
    const uint32_t cmdSn = bhs::cmd_sn(pdu->bhs);
    const uint32_t expected = __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
    // The last MaxCmdSN announced is one below the session's counter.
    const uint32_t maxAnnounced = __atomic_load_n(&session->max_cmd_sn, __ATOMIC_ACQUIRE) - 1;
    if (static_cast<int32_t>(cmdSn - expected) < 0 || static_cast<int32_t>(cmdSn - maxAnnounced) > 0) {
        SysLog("", kLogTrace, "Command dropped outside the command window: cmdsn=%u expcmdsn=%u maxcmdsn=%u", cmdSn, expected,
               maxAnnounced);
        return FALSE;
    }
    __atomic_store_n(&session->exp_cmd_sn, cmdSn + 1, __ATOMIC_RELEASE);
    return TRUE;
}

iscsi_pdu_incore* CIocpServer::HandleScsiCommand(iscsi_pdu_incore* pdu, iscsi_session* session,
                                                 CISCSITarget* target, ULONG recall, _PER_SOCKET_CONTEXT* ctx,
                                                 _PER_IO_CONTEXT* io) {
    if (!AcceptCmdSn(session, pdu)) {
        free_pdu(pdu);
        return nullptr;
    }
    // A new command may take the tag of an aborted one.
    IsAbortedWrite(ctx, bhs::itt(pdu->bhs), true);
    if (target == nullptr || target->IsStopping() || (!bhs::lun_is_zero(pdu->bhs) && session->target_ex == nullptr))
        return iscsi_handle_scsi_pdu_out_of_lun(pdu, session);
    const bool privateDisk =
        target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    if (target->GetSCSIRef() == nullptr && !privateDisk) return iscsi_handle_scsi_pdu_out_of_lun(pdu, session, true);
    const bool write = bhs::scsi_writes(pdu->bhs);
    if (recall == 0 && write && pdu_data_length(pdu) < bhs::expected_length(pdu->bhs)) {
        // The first pass of a write runs here, so its registration with the
        // R2T tracker is in place before any Data-Out of it is read.
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb;
        memset(&srb, 0, sizeof srb);
        iscsi_pdu_incore* answer = target->iscsi_handle_scsi_pdu(pdu, session, 0, &srb);
        if (answer == nullptr) {
            free_pdu(pdu);
            ReleaseIoContext(io);
        }
        return answer;
    }
    return QueueOnTarget(pdu, session, target, recall, ctx, io);
}

bool CIocpServer::IsAbortedWrite(_PER_SOCKET_CONTEXT* ctx, uint32_t itt, bool forget) {
    if (ctx == nullptr) return false;
    for (uint32_t i = 0; i < ctx->AbortedCount; ++i) {
        if (ctx->AbortedItts[i] != itt) continue;
        if (forget) ctx->AbortedItts[i] = ctx->AbortedItts[--ctx->AbortedCount];
        return true;
    }
    return false;
}

iscsi_pdu_incore* CIocpServer::HandleDataOut(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* target,
                                             ULONG recall, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    if (IsAbortedWrite(ctx, bhs::itt(pdu->bhs), false)) {
        free_pdu(pdu);
        return nullptr;
    }
    if (target == nullptr || target->IsStopping() || (!bhs::lun_is_zero(pdu->bhs) && session->target_ex == nullptr))
        return iscsi_handle_scsi_pdu_out_of_lun(pdu, session);
    const bool privateDisk =
        target->GetTargetConfigPtr()->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    if (!privateDisk && target->GetSCSIRef() == nullptr) return iscsi_handle_scsi_pdu_out_of_lun(pdu, session);
    // DataSN is checked here, in the order the connection delivered the PDUs;
    // the target's threads may take them in any order.
    if (session->r2t != nullptr && !session->r2t->CheckDataSequence(pdu))
        SysLog(target->GetTargetNamePtr(), kLogTrace, "Data-Out out of sequence: itt=0x%08x datasn=%u; the command fails",
               bhs::itt(pdu->bhs), bhs::data_sn(pdu->bhs));
    return QueueOnTarget(pdu, session, target, privateDisk ? recall : 0, ctx, io);
}

iscsi_pdu_incore* CIocpServer::QueueOnTarget(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* target,
                                             ULONG recall, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    // A command of the partner server, or of a unit that answers from its own
    // medium, runs here. One
    // that may wait for a partner runs here only when nothing more is to be
    // read and the target is idle: at low queue depths the hand-over to a
    // target thread costs more than the command, at higher ones the target's
    // threads run the commands side by side while this thread reads on.
    bool runHere = ctx != nullptr;
    if (runHere && !target->RunsOnReceiveThread() && !target->IsPartnerSyncSession(session)) {
        runHere = !MoreToRead(ctx);
        // Nothing already answered waits behind a command that may be slow.
        if (runHere) SendHeldAnswers(ctx);
    }
    if (target->QueueScsiPdu(pdu, session, recall, ctx, io, this, runHere) != nullptr) return nullptr;
    // No queued-command record: the initiator retries a BUSY command.
    return BuildScsiStatus(pdu, session, SCSI_STATUS_BUSY, nullptr, 0);
}

// --- answers -----------------------------------------------------------------

iscsi_pdu_incore* CIocpServer::iscsi_handle_scsi_pdu_out_of_lun(iscsi_pdu_incore* pdu, iscsi_session* session,
                                                                bool noLuns) {
    // As SPC asks of a LUN without a unit: INQUIRY answers that no device
    // is there (peripheral qualifier 3, type 0x1F), and a target with no
    // unit at all lists no LUN, so an initiator walking the portal's
    // targets goes on past it.
    if (bhs::opcode(pdu->bhs) == ISCSI_OP_SCSI_CMD && bhs::scsi_reads(pdu->bhs)) {
        const uint8_t* cdb = bhs::cdb(pdu->bhs);
        const uint8_t op = cdb[0];
        if (op == 0x12 && (cdb[1] & 0x01) == 0) {
            uint8_t inquiry[36] = {0x7F, 0x00, 0x05, 0x02, 31};
            return BuildScsiDataIn(pdu, session, inquiry, sizeof inquiry);
        }
        if (op == 0xA0 && noLuns) {
            const uint8_t none[8] = {};
            return BuildScsiDataIn(pdu, session, none, sizeof none);
        }
    }
    // LOGICAL UNIT NOT SUPPORTED: ILLEGAL REQUEST, 0x25/0x00.
    static const uint8_t kSense[3] = {0x05, 0x25, 0x00};
    return BuildScsiStatus(pdu, session, SCSI_STATUS_CHECK_CONDITION, kSense, sizeof kSense);
}

iscsi_pdu_incore* CIocpServer::iscsi_handle_nop_pdu(iscsi_pdu_incore* pdu, iscsi_session* session) {
    const uint32_t length = pdu_data_length(pdu);
    iscsi_pdu_incore* reply = alloc_pdu(0, static_cast<int>(length), 1);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_NOP_IN);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::copy_itt(reply->bhs, pdu->bhs);
    bhs::copy_word(reply->bhs, bhs::kTargetTransferTag, pdu->bhs, bhs::kTargetTransferTag);
    SetCommandWindow(reply, session, ExpCmdSnAfter(pdu, session));
    if (length != 0 && bhs::opcode(pdu->bhs) == ISCSI_OP_NOP_OUT) {
        memcpy(reply->data, pdu->data, length);
        pdu_set_data_length(reply, length);
    }
    return reply;
}

iscsi_pdu_incore* CIocpServer::iscsi_handle_task_pdu(iscsi_pdu_incore* pdu, iscsi_session* session,
                                                     _PER_SOCKET_CONTEXT* ctx) {
    iscsi_pdu_incore* reply = alloc_pdu(0, 0, 0);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_TASK_MGMT_RSP);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::set_response(reply->bhs, RunTaskFunction(pdu, session, ctx));
    bhs::copy_itt(reply->bhs, pdu->bhs);
    SetCommandWindow(reply, session, ExpCmdSnAfter(pdu, session));
    return reply;
}

// Performs the function and answers its response code. Work still running
// is waited for; what cannot be finished is answered "function rejected".
UCHAR CIocpServer::RunTaskFunction(iscsi_pdu_incore* pdu, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx) {
    const uint8_t function = bhs::tmf_function(pdu->bhs);
    // A target reset names no LUN and reaches them all.
    const bool wholeTarget = function == TMF_TARGET_WARM_RESET || function == TMF_TARGET_COLD_RESET;
    LunTargets reached;
    const size_t count = sessionLunTargets(session, wholeTarget ? nullptr : pdu, &reached);
    if (count == 0) return TMF_RSP_NO_LUN;
    CISCSITarget* const* targets = reached.targets;
    const uint32_t refItt = bhs::ref_task_tag(pdu->bhs);
    switch (function) {
    case TMF_ABORT_TASK: {
        // A write still waiting for its Data-Out never runs: its data are
        // dropped on arrival, so it never reaches the unit. The tracker keeps
        // its record until the session ends.
        uint32_t rawItt;
        memcpy(&rawItt, pdu->bhs + bhs::kRefTaskTag, 4);
        if (session->r2t != nullptr && session->r2t->LookupTTT(rawItt) != 0xFFFFFFFFu) {
            if (ctx == nullptr || ctx->AbortedCount >= SERVER_MAX_ABORTED_WRITES) return TMF_RSP_REJECTED;
            if (!IsAbortedWrite(ctx, refItt, false)) ctx->AbortedItts[ctx->AbortedCount++] = refItt;
            return TMF_RSP_COMPLETE;
        }
        // A command already taken by the target cannot be stopped on the unit:
        // it runs to its end and its response goes out before this answer,
        // after which the task no longer exists.
        if (!waitForTasks(targets[0], session, refItt)) return TMF_RSP_REJECTED;
        return absentTaskResponse(pdu, session);
    }
    case TMF_ABORT_TASK_SET:
        return waitForTasks(targets[0], session, kAnyTask) ? TMF_RSP_COMPLETE : TMF_RSP_REJECTED;
    case TMF_CLEAR_TASK_SET:
        return waitForTasks(targets[0], static_cast<const iscsi_session*>(nullptr), kAnyTask) ? TMF_RSP_COMPLETE
                                                                                                : TMF_RSP_REJECTED;
    case TMF_LUN_RESET:
    case TMF_TARGET_WARM_RESET:
    case TMF_TARGET_COLD_RESET:
        for (size_t i = 0; i < count; ++i)
            if (!waitForTasks(targets[i], static_cast<const iscsi_session*>(nullptr), kAnyTask))
                return TMF_RSP_REJECTED;
        for (size_t i = 0; i < count; ++i)
            if (CSCSIRef* unit = targets[i]->GetSCSIRef()) unit->ClearReservationForSession(nullptr);
        return TMF_RSP_COMPLETE;
    default:
        return TMF_RSP_NOT_SUPPORTED;
    }
}

iscsi_pdu_incore* CIocpServer::iscsi_handle_logout_pdu(iscsi_pdu_incore* pdu, iscsi_session* session) {
    iscsi_pdu_incore* reply = alloc_pdu(0, 0, 0);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_LOGOUT_RSP);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::copy_itt(reply->bhs, pdu->bhs);
    SetCommandWindow(reply, session, ExpCmdSnAfter(pdu, session));
    bhs::set_time2retain(reply->bhs, 20);  // Time2Wait stays 0
    CISCSITarget* target = session->target;
    if (target != nullptr && g_IscsiTargetServer.IsTargetValid(target)) {
        char initiator[ISCSI_NAME_MAX], user[ISCSI_NAME_MAX];
        PAL_EscapeText(session->initiator_name, initiator, sizeof initiator);
        PAL_EscapeText(session->conn != nullptr ? session->conn->user_name : "", user, sizeof user);
        SysLog(target->GetTargetNamePtr(), kLogTrace, "Logout request received: initiator=%s user=%s session=%p socket=%llu",
               initiator, user, static_cast<void*>(session),
               static_cast<unsigned long long>(session->conn != nullptr ? session->conn->socket : -1));
        LogVirtualWriteSessions("logout-request", target, 0, session);
    }
    ReleaseNexusReservation(session);
    if (session->conn != nullptr) iscsi_conn_set_state(session->conn, ISCSI_CONN_IDLE);
    return reply;
}

// The reservation goes when the nexus ends, not when the connection is torn
// down later: an initiator that logs in next never finds it still held.
void CIocpServer::ReleaseNexusReservation(iscsi_session* session) {
    if (session == nullptr || session->target == nullptr) return;
    LunTargets used;
    const size_t count = sessionLunTargets(session, nullptr, &used);
    for (size_t i = 0; i < count; ++i) used.targets[i]->ReleaseSessionReservation(session);
}

iscsi_pdu_incore* CIocpServer::iscsi_handle_textcmd_pdu(iscsi_pdu_incore* pdu, iscsi_session* session) {
    return BuildSendTargetsReply(this, pdu, session);
}

// A text answer longer than the initiator may receive goes out in parts:
// C set and a transfer tag on all but the last; the initiator asks for each
// next part with an empty Text Request carrying that tag (RFC 7143 11.11).
iscsi_pdu_incore* CIocpServer::HandleTextRequest(iscsi_pdu_incore* pdu, iscsi_session* session,
                                                 _PER_SOCKET_CONTEXT* ctx) {
    const uint32_t ttt = bhs::ttt(pdu->bhs);
    if (ttt != kAnyTask && ctx != nullptr && ctx->PendingText != nullptr && ttt == ctx->PendingTag)
        return NextTextPart(pdu, session, ctx);
    if (ctx != nullptr) ClearPendingText(ctx);
    iscsi_pdu_incore* whole = iscsi_handle_textcmd_pdu(pdu, session);
    if (whole == nullptr || ctx == nullptr) return whole;
    const uint32_t limit = session->initiator_max_recv != 0 ? session->initiator_max_recv : ISCSI_DEFAULT_MAX_RECV;
    const uint32_t length = pdu_data_length(whole);
    if (length <= limit) return whole;
    ctx->PendingText = static_cast<uint8_t*>(malloc(length));
    if (ctx->PendingText == nullptr) {
        free_pdu(whole);
        return nullptr;
    }
    memcpy(ctx->PendingText, whole->data, length);
    ctx->PendingLength = length;
    ctx->PendingOffset = 0;
    ctx->PendingTag = r2t_next_transfer_tag();
    free_pdu(whole);
    return NextTextPart(pdu, session, ctx);
}

iscsi_pdu_incore* CIocpServer::NextTextPart(iscsi_pdu_incore* pdu, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx) {
    const uint32_t limit = session->initiator_max_recv != 0 ? session->initiator_max_recv : ISCSI_DEFAULT_MAX_RECV;
    const uint32_t left = ctx->PendingLength - ctx->PendingOffset;
    const uint32_t part = left < limit ? left : limit;
    iscsi_pdu_incore* reply = alloc_pdu(0, static_cast<int>(part), 1);
    if (reply == nullptr) return nullptr;
    bhs::set_opcode(reply->bhs, ISCSI_OP_TEXT_RSP);
    bhs::copy_itt(reply->bhs, pdu->bhs);
    SetCommandWindow(reply, session, ExpCmdSnAfter(pdu, session));
    memcpy(reply->data, ctx->PendingText + ctx->PendingOffset, part);
    pdu_set_data_length(reply, part);
    ctx->PendingOffset += part;
    if (ctx->PendingOffset >= ctx->PendingLength) {
        bhs::set_flags(reply->bhs, bhs::kFinal);  // the last part
        bhs::set_ttt(reply->bhs, kAnyTask);
        ClearPendingText(ctx);
    } else {
        bhs::set_flags(reply->bhs, bhs::kTextContinue);  // more follows
        bhs::set_ttt(reply->bhs, ctx->PendingTag);
    }
    return reply;
}

void CIocpServer::ClearPendingText(_PER_SOCKET_CONTEXT* ctx) {
    free(ctx->PendingText);
    ctx->PendingText = nullptr;
    ctx->PendingLength = ctx->PendingOffset = 0;
    ctx->PendingTag = kAnyTask;
}

// --- asynchronous disconnect -------------------------------------------------

// The connection that carries the session, with a reference on both, and
// the pool server that serves it; null when it has gone.
_PER_SOCKET_CONTEXT* CIocpServer::AcquireSessionContext(iscsi_session* session, CIocpServer** owner) {
    _PER_SOCKET_CONTEXT* ctx = nullptr;
    for (CIocpServer* server = &g_IscsiTargetServer; server != nullptr && ctx == nullptr;
         server = server->m_nextPool) {
        {
            CriticalSectionGuard hold(&server->m_contextLock);
            for (_PER_SOCKET_CONTEXT* c = server->m_contexts; c != nullptr; c = c->Next) {
                if (c->Session != session || c->Closing.load() != 0) continue;
                ctx = c;
                if (owner != nullptr) *owner = server;
                ContextAddRef(c);
                // The close thread may end the session meanwhile; our reference
                // keeps the record from being reset under the message.
                iscsi_session_addref(session);
                break;
            }
        }
    }
    return ctx;
}

// An Async Message (RFC 7143 11.9) on the connection's send queue:
// AsyncEvent and its Parameter2 and Parameter3.
void CIocpServer::SendAsyncEvent(_PER_SOCKET_CONTEXT* ctx, iscsi_session* session, uint8_t event,
                                 uint16_t parameter2, uint16_t parameter3) {
    CriticalSectionGuard hold(&m_disconnectLock);
    iscsi_pdu_incore* message = alloc_pdu(0, 0, 0);
    if (message != nullptr) {
        iscsi_conn* conn = &ctx->Conn;
        const bool loggedIn = iscsi_conn_state(conn) == ISCSI_CONN_LOGGED_IN;
        const int flags = loggedIn ? iscsi_session_digest_flags(session) : 0;
        LockSendQueue(ctx, flags);
        bhs::set_opcode(message->bhs, ISCSI_OP_ASYNC);
        bhs::set_flags(message->bhs, bhs::kFinal);
        bhs::set_itt(message->bhs, kAnyTask);
        iscsi_conn_set_stat_sn(conn, conn->stat_sn + 1);
        bhs::set_stat_sn(message->bhs, conn->stat_sn);
        const uint32_t expCmdSn = __atomic_load_n(&session->exp_cmd_sn, __ATOMIC_ACQUIRE);
        bhs::set_exp_cmd_sn(message->bhs, expCmdSn);
        bhs::set_max_cmd_sn(message->bhs, iscsi_session_next_max_cmd_sn(session, expCmdSn));
        bhs::set_async_event(message->bhs, event);
        bhs::set_async_parameter2(message->bhs, parameter2);
        bhs::set_async_parameter3(message->bhs, parameter3);
        // In the connection's send queue, so the message never lands inside
        // a response another thread is writing; the queue frees it.
        QueueLocked(ctx, message, flags);
        UnlockSendQueue(ctx, SendMode::kMayHold);
    }
}

int CIocpServer::SendDisconnect(int socket, iscsi_session* session) {
    if (session == nullptr) return 0;
    _PER_SOCKET_CONTEXT* ctx = AcquireSessionContext(session, nullptr);
    if (ctx == nullptr) return 0;
    // AsyncEvent 3: the target drops all connections; Time2Wait 5 s.
    SendAsyncEvent(ctx, session, 3, 5, 0);
    iscsi_session_release(session);
    ContextRelease(ctx);
    (void)socket;
    return 0;
}

int CIocpServer::LogOutClient(iscsi_session* session, const char* targetName) {
    if (session == nullptr) return 0;
    CIocpServer* owner = nullptr;
    _PER_SOCKET_CONTEXT* ctx = AcquireSessionContext(session, &owner);
    if (ctx == nullptr) return 0;
    char initiator[ISCSI_NAME_MAX];
    PAL_EscapeText(session->initiator_name, initiator, sizeof initiator);
    // AsyncEvent 1: the target requests a logout within Parameter3 seconds,
    // after which it drops the connection (RFC 7143 11.9.1).
    SendAsyncEvent(ctx, session, 1, 0, kLogoutRequestSeconds);
    bool gone = false;
    for (int waited = 0; waited < static_cast<int>(kLogoutRequestSeconds) * 10 && !gone; ++waited) {
        Sleep(100);
        gone = ctx->Closing.load() != 0 || __atomic_load_n(&ctx->Conn.socket, __ATOMIC_ACQUIRE) == ISCSI_NO_SOCKET;
    }
    int result = 0;
    if (gone) {
        SysLog(targetName, kLogWarning, "Initiator %s logged out as asked.", initiator);
    } else {
        SysLog(targetName, kLogWarning, "Initiator %s did not log out within %u s as asked; its connection is dropped.",
               initiator, kLogoutRequestSeconds);
        owner->QueueClose(ctx);
        result = RC_CONNECTION_DROPPED;
    }
    iscsi_session_release(session);
    ContextRelease(ctx);
    return result;
}
