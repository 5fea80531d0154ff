// The other ends of EXTENDED COPY: a target of this server found by its
// hard serial, reached with the access a login of the copying session
// would get, and held while the copy runs.
#include "server/copy_targets.h"

#include "common/client_records.h"
#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/session.h"
#include "scsi/logical_unit.h"
#include "scsi/unit_seams.h"
#include "server/portal_server.h"
#include "server/target_access.h"
#include "targets/target_client.h"
#include "targets/iscsi_target.h"

#include <cstring>
#include <mutex>

namespace {

// Another initiator writing a target that takes one writer only.
bool HeldByAnotherWriter(CISCSITarget* target, const iscsi_session* session) {
    if (target->GetAllowMultipleInitiator()) return false;
    for (CISCSIClient* c = target->FindFirstClient(); c != nullptr; c = target->FindNextClient(c)) {
        const _CLIENTCONFIG* held = c->GetClientConfigPtr();
        if (held->bAccess == ISCSI_ACCESS_READ_WRITE && strcmp(held->InitiatorName, session->initiator_name) != 0)
            return true;
    }
    return false;
}

// The first target of the server whose record carries the serial, with a
// reference that keeps it alive; null when there is none.
CISCSITarget* AcquireBySerial(const UCHAR* serial) {
    CIocpServer& owner = g_IscsiTargetServer;
    LinkSyncGuard hold(&owner);
    CISCSITarget* found = nullptr;
    for (CISCSITarget* t = owner.FindFirstTarget(); t != nullptr; t = owner.FindNextTarget(t)) {
        if (memcmp(t->GetTargetConfigPtr()->HardSerial, serial, 8) == 0) {
            found = t;
            break;
        }
    }
    if (found != nullptr && !owner.ReferenceNodeIfValid(SERVER_LIST_TARGETS, found)) found = nullptr;
    return found;
}

ISnapshotExImpl* AcquireHook(const UCHAR* serial, const iscsi_session* session, BOOL destination, ULONG* refusal) {
    ULONG row = SENSE_COPY_ABORTED;
    CISCSITarget* target = session != nullptr ? AcquireBySerial(serial) : nullptr;
    if (target != nullptr) {
        row = CopyTargetRefusal(target, session, destination != FALSE);
        // The unit stays until the copy gives it back, whatever a disable
        // asks meanwhile.
        if (row == 0 && !target->BorrowUnit()) row = SENSE_NOT_READY_MANUAL;
        if (row != 0) {
            g_IscsiTargetServer.ReleaseTarget(target);
            target = nullptr;
        }
    }
    if (refusal != nullptr) *refusal = row;
    return target;
}

void ReleaseHook(ISnapshotExImpl* other) {
    auto* target = static_cast<CISCSITarget*>(other);
    target->ReturnUnit();
    g_IscsiTargetServer.ReleaseTarget(target);
}

}  // namespace

ULONG CopyTargetAccess(CISCSITarget* target, const iscsi_session* session) {
    const iscsi_conn* conn = session->conn;
    if (conn == nullptr) return ISCSI_ACCESS_REFUSE;
    _CLIENTCONFIG client;
    FillClientFromConnection(session, static_cast<int>(conn->socket), &client);
    const char* chapName = nullptr;
    return DecideTargetAccess(target, session, &client, &chapName, AccessStep::Copy);
}

ULONG CopyTargetRefusal(CISCSITarget* target, const iscsi_session* session, bool destination) {
    char name[ISCSI_NAME_MAX * 4];
    PAL_EscapeText(session->initiator_name, name, sizeof name);
    const char* targetName = target->GetTargetNamePtr();
    // Volumes of a super target are reached through it, and a target of
    // private images has no unit of its own.
    ULONGLONG owner = 0;
    if ((target->GetRuntimeProperties(&owner) & TARGET_RUNTIME_ATTACHED) || !target->GetIsShared()) {
        SysLog(targetName, kLogWarning, "Extended copy refused: the target has no shared unit. initiator=%s", name);
        return SENSE_COPY_ABORTED;
    }
    const ULONG access = CopyTargetAccess(target, session);
    // A target the session may not reach at all is treated as unknown.
    if (access == ISCSI_ACCESS_REFUSE) {
        SysLog(targetName, kLogWarning, "Extended copy refused: no access for initiator=%s", name);
        return SENSE_COPY_ABORTED;
    }
    if (!target->GetEnabled() || target->IsStopping() || target->GetSCSIRef() == nullptr) {
        SysLog(targetName, kLogWarning, "Extended copy refused: the target is disabled or stopping. initiator=%s", name);
        return SENSE_NOT_READY_MANUAL;
    }
    if (!destination) return 0;
    if (access != ISCSI_ACCESS_READ_WRITE) {
        SysLog(targetName, kLogWarning, "Extended copy refused: initiator=%s may not write the target (access %u)", name,
               access);
        return SENSE_WRITE_PROTECTED;
    }
    if (HeldByAnotherWriter(target, session)) {
        SysLog(targetName, kLogWarning, "Extended copy refused: another initiator writes the single-initiator target. initiator=%s",
               name);
        return SENSE_COPY_ABORTED;
    }
    return 0;
}

void InstallCopyTargets() {
    static std::once_flag once;
    std::call_once(once, [] {
        ScsiUnitHooks hooks = GetScsiUnitHooks();
        hooks.AcquireCopyTarget = AcquireHook;
        hooks.ReleaseCopyTarget = ReleaseHook;
        SetScsiUnitHooks(&hooks);
    });
}
